/*
 * Supplies the shared pieces of a validation run: a cancellable time limit for preparation, path
 * resolution that insists on a directory or a regular file, and the folding of check results into
 * one report. The deadline is created once and then polled through its check, with cancellation
 * and expiry both coming back as error strings. The report builder ties the results to their plan
 * through the digest of the encoded plan and derives the overall outcome from them.
 */
#include "vorlith_validator/types.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/io.hpp"
#include "platform/path.hpp"

namespace vorlith_validator {

std::expected<PreparationDeadline, std::string> PreparationDeadline::create(CancelFlag cancel,
                                                                            std::chrono::nanoseconds budget) {
  // A negative budget counts as zero. The deadline then equals the current time, so the check
  // further down refuses it and the caller gets a timeout error instead of an object.
  if (budget < std::chrono::nanoseconds::zero()) budget = std::chrono::nanoseconds::zero();
  budget = std::min<std::chrono::nanoseconds>(budget, kMaxPreparationBudget);
  const auto now = Clock::now();
  // Compares by subtracting from the clock's maximum, because adding first could overflow before
  // the test saw it.
  if (now > Clock::time_point::max() - std::chrono::duration_cast<Clock::duration>(budget))
    return std::unexpected(std::string("validation preparation timeout is out of range"));
  PreparationDeadline deadline(std::move(cancel), now + std::chrono::duration_cast<Clock::duration>(budget));
  if (auto checked = deadline.check(); !checked) return std::unexpected(checked.error());
  return deadline;
}

std::expected<void, std::string> PreparationDeadline::check() const {
  // Cancellation is tested before the clock, so a run that is both cancelled and late reports the
  // cancellation.
  if (cancel_ && cancel_->load(std::memory_order_acquire))
    return std::unexpected(std::string("validation cancelled during dependency preparation"));
  if (Clock::now() >= deadline_)
    return std::unexpected(std::string("validation timed out during dependency preparation"));
  return {};
}

namespace {

std::expected<std::string, std::string> canonical_of_kind(std::string_view path, std::string_view label,
                                                          bool directory) {
  auto resolved = vorlith_platform::canonical_path(path);
  if (!resolved) return std::unexpected(fmt::format("{} unavailable: {}", label, vorlith_platform::describe_os_error(resolved.error())));
  struct stat info {};
  // Runs on the resolved path, so a symlink is judged by the kind of its target.
  if (::stat(resolved->c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("{} unavailable: {}", label, vorlith_platform::describe_os_error(std::error_code(errno, std::generic_category()))));
  }
  if (directory && !S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a directory", label));
  if (!directory && !S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a file", label));
  return std::move(*resolved);
}

}  // namespace

std::expected<std::string, std::string> canonical_directory(std::string_view path, std::string_view label) {
  return canonical_of_kind(path, label, true);
}

std::expected<std::string, std::string> canonical_file(std::string_view path, std::string_view label) {
  return canonical_of_kind(path, label, false);
}

ValidationOutcome overall_status(std::span<const ValidationCheckResult> results) {
  auto any = [&](ValidationCheckStatus status) {
    return std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.status == status; });
  };
  // Order sets precedence: Failed plus TimedOut gives TimedOut, and an InfrastructureError
  // outranks both. Any other status except Passed, Skipped included, gives Failed. An empty list
  // gives Passed.
  if (any(ValidationCheckStatus::InfrastructureError)) return ValidationOutcome::InfrastructureError;
  if (any(ValidationCheckStatus::TimedOut)) return ValidationOutcome::TimedOut;
  if (std::any_of(results.begin(), results.end(),
                  [](const auto& r) { return r.status != ValidationCheckStatus::Passed; }))
    return ValidationOutcome::Failed;
  return ValidationOutcome::Passed;
}

std::int64_t report_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch <= std::chrono::system_clock::duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max());
}

std::expected<ProjectValidationReport, std::string> make_validation_report(const ProjectValidationPlan& plan,
                                                                          std::int64_t started_at_ms,
                                                                          std::vector<ValidationCheckResult> results) {
  auto digest = vorlith_supervisor::encode_validation_plan(plan);
  if (!digest) return std::unexpected(digest.error());
  ProjectValidationReport report;
  report.schema_version = 1;
  report.plan_sha256 = std::move(*digest);
  report.overall_status = overall_status(results);
  report.started_at_ms = started_at_ms;
  // The system clock can be set back during a run; the maximum keeps the end from falling before
  // the start. Started at 5000 with the clock now at 4200, the report ends at 5000.
  report.ended_at_ms = std::max(report_clock_ms(), started_at_ms);
  report.results = std::move(results);
  return report;
}

}  // namespace vorlith_validator
