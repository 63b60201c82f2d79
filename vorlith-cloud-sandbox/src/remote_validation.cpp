#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/remote_validation.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/thread.hpp"
#include "vorlith_cloud_sandbox/sandbox_reports.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {
namespace {

namespace record = vorlith_core::record;
namespace sup = vorlith_supervisor;

constexpr std::string_view kBackendVariable = "VORLITH_VALIDATOR_BACKEND";
constexpr std::string_view kRemoteBackend = "e2b-sandbox";

// The report as a sandbox sends it. Unlike the stored report, which is
// read from its canonical object only, the sandbox may also send the
// positional array form; the members and their names are the same.
struct SandboxCheckResult {
  std::string check_id;
  sup::ValidationCheckStatus status = sup::ValidationCheckStatus::Passed;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string stdout_tail;
  bool stdout_truncated = false;
  std::string stderr_tail;
  bool stderr_truncated = false;

  static const auto& record_description() {
    using R = SandboxCheckResult;
    static const auto d = record::describe<R>(
        "ValidationCheckResult", record::UnknownKeys::Reject, record::field("check_id", &R::check_id),
        record::field("status", &R::status), record::field("exit_code", &R::exit_code),
        record::field("duration_ms", &R::duration_ms), record::field("stdout_tail", &R::stdout_tail),
        record::field("stdout_truncated", &R::stdout_truncated), record::field("stderr_tail", &R::stderr_tail),
        record::field("stderr_truncated", &R::stderr_truncated));
    return d;
  }
};

struct SandboxReport {
  std::uint32_t schema_version = 0;
  std::string plan_sha256;
  sup::ValidationOutcome overall_status = sup::ValidationOutcome::Passed;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::vector<SandboxCheckResult> results;

  static const auto& record_description() {
    using R = SandboxReport;
    static const auto d = record::describe<R>(
        "ProjectValidationReport", record::UnknownKeys::Reject, record::field("schema_version", &R::schema_version),
        record::field("plan_sha256", &R::plan_sha256), record::field("overall_status", &R::overall_status),
        record::field("started_at_ms", &R::started_at_ms), record::field("ended_at_ms", &R::ended_at_ms),
        record::field("results", &R::results));
    return d;
  }
};

// The host report keeps its times as signed milliseconds.
std::expected<std::int64_t, std::string> as_milliseconds(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(
        vorlith_core::json::invalid_value(vorlith_core::json::Unexpected::of_unsigned(value), "i64"));
  return static_cast<std::int64_t>(value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool remote_backend_selected() {
  const char* value = std::getenv(kBackendVariable.data());
  if (!value || !vorlith_core::utf8::is_valid(value)) return false;
  return equals_ignoring_ascii_case(vorlith_core::utf8::trim_white_space(value), kRemoteBackend);
}

#ifdef VORLITH_TEST_SEAMS
std::mutex g_hook_mutex;
std::function<void()> g_session_thread_hook;

void run_session_thread_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_session_thread_hook;
  }
  if (hook) hook();
}
#endif

}  // namespace

std::expected<nlohmann::json, std::string> serialize_sandbox_validation_plan(const sup::ProjectValidationPlan& plan) {
  // The host plan's own record writes exactly the sandbox plan's members.
  nlohmann::json value = record::to_value(plan);
  // The writer copies texts as they are; the one way its output fails to
  // read back is a text that is not valid UTF-8.
  if (value.is_null()) return std::unexpected(std::string("text is not valid UTF-8"));
  return value;
}

std::expected<sup::ProjectValidationReport, std::string> read_sandbox_validation_report(const nlohmann::json& value) {
  auto read = record::from_value<SandboxReport>(value);
  if (!read) return std::unexpected(read.error().display());
  auto started = as_milliseconds(read->started_at_ms);
  if (!started) return std::unexpected(std::move(started.error()));
  auto ended = as_milliseconds(read->ended_at_ms);
  if (!ended) return std::unexpected(std::move(ended.error()));
  sup::ProjectValidationReport report;
  report.schema_version = read->schema_version;
  report.plan_sha256 = std::move(read->plan_sha256);
  report.overall_status = read->overall_status;
  report.started_at_ms = *started;
  report.ended_at_ms = *ended;
  report.results.reserve(read->results.size());
  for (auto& r : read->results) {
    report.results.push_back(sup::ValidationCheckResult{std::move(r.check_id), r.status, r.exit_code, r.duration_ms,
                                                        std::move(r.stdout_tail), r.stdout_truncated,
                                                        std::move(r.stderr_tail), r.stderr_truncated});
  }
  return report;
}

std::optional<RemoteValidationResult> remote_validation_if_selected(const std::filesystem::path& source,
                                                                    const sup::ProjectValidationPlan& plan,
                                                                    const TwoFlagStop& stop) {
  if (!remote_backend_selected()) return std::nullopt;
  return run_remote_validation(source, plan, stop);
}

std::expected<CloudSessionOutcome, std::string> remote_validation_thread(const CloudEndpoint& endpoint,
                                                                         const CloudForkEnvelope& envelope,
                                                                         const TwoFlagStop& stop) {
#ifdef VORLITH_TEST_SEAMS
  run_session_thread_hook();
#endif
  return run_cloud_agent_session_blocking(endpoint, envelope, [&stop] { return stop(); });
}

RemoteValidationResult run_remote_validation(const std::filesystem::path& source,
                                             const sup::ProjectValidationPlan& plan, const TwoFlagStop& stop) {
  auto endpoint = resolve_cloud_endpoint(std::nullopt, std::nullopt);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto snapshot = snapshot_repository_for_cloud(source);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  auto plan_value = serialize_sandbox_validation_plan(plan);
  if (!plan_value) return std::unexpected(fmt::format("serialize validation plan for E2B: {}", plan_value.error()));
  auto sandbox_plan = read_sandbox_validation_plan(*plan_value);
  if (!sandbox_plan)
    return std::unexpected(fmt::format("serialize validation plan for E2B: {}", sandbox_plan.error()));

  CloudForkEnvelope envelope;
  envelope.approach_name = "remote-validation";
  envelope.base_archive_tgz_b64 = std::move(snapshot->archive);
  envelope.base_patch = std::move(snapshot->patch);
  envelope.validation_plan = std::move(*sandbox_plan);

  std::optional<std::expected<CloudSessionOutcome, std::string>> outcome;
  auto thread = vorlith_platform::spawn_named_thread(
      "", [&] { outcome = remote_validation_thread(*endpoint, envelope, stop); },
      [](std::string_view, std::string_view what) {
        vorlith_core::log::error("vorlith_cloud_sandbox", "[e2b] remote validation thread failed: {}", what);
      });
  if (!thread)
    return std::unexpected(fmt::format("E2B remote validation thread failed to start: {}", thread.error().message()));
  thread->join();
  if (thread->panicked() || !outcome) return std::unexpected(std::string("E2B remote validation thread panicked"));
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  if (!(*outcome)->report) return std::unexpected(std::string("E2B sandbox did not return a validation.report event"));

  auto report = read_sandbox_validation_report(*(*outcome)->report);
  if (!report) return std::unexpected(fmt::format("invalid E2B validation report JSON: {}", report.error()));
  if (auto broken = report->validate(plan))
    return std::unexpected(fmt::format("E2B validation report failed plan verification: {}", *broken));
  return std::move(*report);
}

std::optional<sup::ProjectValidationReport> SandboxRemoteValidation::take_burst_report(std::string_view run_id,
                                                                                      std::string_view fork_id,
                                                                                      std::string_view plan_sha256,
                                                                                      std::int64_t attempt) const {
  return SandboxValidationReports::process().take(
      {std::string(run_id), std::string(fork_id), std::string(plan_sha256), attempt});
}

std::optional<RemoteValidationResult> SandboxRemoteValidation::run(const std::filesystem::path& cwd,
                                                                   const sup::ProjectValidationPlan& plan,
                                                                   bool required, vorlith_validator::CancelFlag stop,
                                                                   vorlith_validator::CancelFlag cancellation) const {
  const TwoFlagStop either(std::move(stop), std::move(cancellation));
  if (required) return run_remote_validation(cwd, plan, either);
  return remote_validation_if_selected(cwd, plan, either);
}

#ifdef VORLITH_TEST_SEAMS
namespace test_seams {
void set_session_thread_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_session_thread_hook = std::move(hook);
}
}  // namespace test_seams
#endif

}  // namespace vorlith_cloud_sandbox::e2b_burst
