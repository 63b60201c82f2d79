#pragma once
// What running a fork's project validation plan produced: one result per
// planned check, in plan order, and the overall outcome. A report only
// means something beside its plan, which it names by digest.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"

namespace vorlith_supervisor {

// The outcome of a fork's validation, in this order (the stored
// `validation_outcome` vocabulary).
enum class ValidationOutcome { Passed, GitOnly, Failed, TimedOut, MutatedWorktree, InfrastructureError };

enum class ValidationCheckStatus { Passed, Failed, TimedOut, InfrastructureError, Skipped };

}  // namespace vorlith_supervisor

template <>
struct vorlith_core::record::EnumNames<vorlith_supervisor::ValidationOutcome> {
  using E = vorlith_supervisor::ValidationOutcome;
  static constexpr std::string_view name = "ValidationOutcome";
  static constexpr std::array<std::pair<std::string_view, E>, 6> variants{{{"passed", E::Passed},
                                                                           {"git_only", E::GitOnly},
                                                                           {"failed", E::Failed},
                                                                           {"timed_out", E::TimedOut},
                                                                           {"mutated_worktree", E::MutatedWorktree},
                                                                           {"infrastructure_error", E::InfrastructureError}}};
};

template <>
struct vorlith_core::record::EnumNames<vorlith_supervisor::ValidationCheckStatus> {
  using E = vorlith_supervisor::ValidationCheckStatus;
  static constexpr std::string_view name = "ValidationCheckStatus";
  static constexpr std::array<std::pair<std::string_view, E>, 5> variants{{{"passed", E::Passed},
                                                                           {"failed", E::Failed},
                                                                           {"timed_out", E::TimedOut},
                                                                           {"infrastructure_error", E::InfrastructureError},
                                                                           {"skipped", E::Skipped}}};
};

namespace vorlith_supervisor {

// The largest report text that is read or stored.
inline constexpr std::size_t kMaxValidationReportBytes = 3145728;
// The most of each output stream a check result keeps.
inline constexpr std::size_t kMaxValidationOutputTailBytes = 65536;

// The stored text of an outcome ("passed", "git_only", ...).
std::string_view outcome_text(ValidationOutcome outcome);
// How messages name them: Passed, GitOnly, ..., InfrastructureError.
std::string_view outcome_message_name(ValidationOutcome outcome);
std::string_view status_message_name(ValidationCheckStatus status);

struct ValidationCheckResult {
  std::string check_id;
  ValidationCheckStatus status = ValidationCheckStatus::Passed;
  // Written as null when absent; a text without the key reads, but is
  // never canonical.
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string stdout_tail;
  bool stdout_truncated = false;
  std::string stderr_tail;
  bool stderr_truncated = false;

  bool operator==(const ValidationCheckResult&) const = default;

  static const auto& record_description() {
    using R = ValidationCheckResult;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_object_only<R>(
        "ValidationCheckResult", rec::UnknownKeys::Reject, rec::field("check_id", &R::check_id),
        rec::field("status", &R::status), rec::field("exit_code", &R::exit_code),
        rec::field("duration_ms", &R::duration_ms), rec::field("stdout_tail", &R::stdout_tail),
        rec::field("stdout_truncated", &R::stdout_truncated), rec::field("stderr_tail", &R::stderr_tail),
        rec::field("stderr_truncated", &R::stderr_truncated));
    return d;
  }
};

struct ProjectValidationReport {
  std::uint32_t schema_version = 0;
  std::string plan_sha256;
  ValidationOutcome overall_status = ValidationOutcome::Passed;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  // One per planned check, in plan order.
  std::vector<ValidationCheckResult> results;

  bool operator==(const ProjectValidationReport&) const = default;

  static const auto& record_description() {
    using R = ProjectValidationReport;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_object_only<R>(
        "ProjectValidationReport", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("plan_sha256", &R::plan_sha256), rec::field("overall_status", &R::overall_status),
        rec::field("started_at_ms", &R::started_at_ms), rec::field("ended_at_ms", &R::ended_at_ms),
        rec::field("results", &R::results));
    return d;
  }

  // The message of the first rule the report breaks against `plan`; none
  // when it holds all.
  std::optional<std::string> validate(const ProjectValidationPlan& plan) const;
  // The canonical text of a report valid against `plan`, or the message of
  // its first broken rule.
  std::expected<std::string, std::string> serialize(const ProjectValidationPlan& plan) const;
  // The report of a text that is byte for byte its own canonical text.
  static std::expected<ProjectValidationReport, std::string> decode_canonical(std::string_view text,
                                                                              const ProjectValidationPlan& plan);
};

// The fork's stored report text, verified against `plan` (size and type
// before the text is read, then the rules and the canonical form); none
// when the fork has no report. Inside the caller's transaction.
vorlith_persistence::session_db::DbResult<std::optional<std::string>> load_validation_report(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, const ProjectValidationPlan& plan);

// Integrity "invalid stored validation report: {message}".
vorlith_persistence::session_db::SessionDbError invalid_stored_report_error(std::string_view message);
// Integrity carrying `message` unchanged.
vorlith_persistence::session_db::SessionDbError validation_integrity_error(std::string_view message);

namespace detail {
// The verified text together with the report it decoded to, for callers
// that go on to judge the report itself and need not decode it twice.
struct LoadedValidationReport {
  std::string text;
  ProjectValidationReport report;
};
vorlith_persistence::session_db::DbResult<std::optional<LoadedValidationReport>> load_decoded_validation_report(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, const ProjectValidationPlan& plan);
}  // namespace detail

}  // namespace vorlith_supervisor
