/*
 * Checks a validation report against the plan it was made for, and reads and writes it as
 * canonical JSON. Nearly all rules sit in ProjectValidationReport::validate, which pairs results
 * with planned checks by position, bounds each result by its status and derives the overall
 * outcome again from the results. serialize runs it before writing, and decode_canonical runs
 * serialize on what it parsed, so a decoded report has met the same rules as a written one.
 * Loading from the database looks at the stored value's shape before fetching it and then decodes
 * it with the plan.
 */
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/statements.hpp"

#include <limits>

#include "hex_rules.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Timed-out and failed-to-run checks may overrun their timeout by the time
// it takes to stop them.
constexpr std::uint64_t kStopGraceMs = 10000;

// The comparison subtracts instead of adding, so it cannot overflow itself. With b = 10000 and a
// five below the maximum, the result is the maximum, where a plain sum would wrap to 9994.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The longest duration a result may report. With a timeout of 1000 ms, a passed or failed check
// may report up to 1000, a timed-out one up to 11000 and a skipped one only 0.
std::uint64_t duration_bound(ValidationCheckStatus status, std::uint64_t timeout_ms) {
  switch (status) {
    case ValidationCheckStatus::Passed:
    case ValidationCheckStatus::Failed:
      return timeout_ms;
    case ValidationCheckStatus::TimedOut:
    case ValidationCheckStatus::InfrastructureError:
      return saturating_add(timeout_ms, kStopGraceMs);
    case ValidationCheckStatus::Skipped:
      return 0;
  }
  // Reached only by a value outside the enumerators above; it gets the tightest bound.
  return 0;
}

// Tells whether a result's fields fit its status. earlier_failure matters to Skipped alone.
bool consistent(const ValidationCheckResult& r, bool earlier_failure) {
  switch (r.status) {
    case ValidationCheckStatus::Passed:
      return r.exit_code == 0;
    case ValidationCheckStatus::Failed:
      // An empty exit code also compares unequal to 0, so a failed check may come without one,
      // while Passed needs a code that is present and 0.
      return r.exit_code != 0;
    case ValidationCheckStatus::TimedOut:
      return !r.exit_code;
    case ValidationCheckStatus::InfrastructureError:
      return true;
    case ValidationCheckStatus::Skipped:
      // A check can be skipped only after an earlier one did not pass, and since it never ran it
      // must carry no time, exit code or output.
      return earlier_failure && r.duration_ms == 0 && !r.exit_code && r.stdout_tail.empty() &&
             r.stderr_tail.empty() && !r.stdout_truncated && !r.stderr_truncated;
  }
  return false;
}

// The worst status wins: infrastructure error, then timeout, then failure. Failed, TimedOut,
// Skipped gives TimedOut; Passed, Failed, Skipped gives Failed, as a skipped check counts as not
// passed. GitOnly and MutatedWorktree never come from here.
ValidationOutcome derived_outcome(const std::vector<ValidationCheckResult>& results) {
  bool timed_out = false, not_passed = false;
  for (const auto& r : results) {
    if (r.status == ValidationCheckStatus::InfrastructureError) return ValidationOutcome::InfrastructureError;
    if (r.status == ValidationCheckStatus::TimedOut) timed_out = true;
    if (r.status != ValidationCheckStatus::Passed) not_passed = true;
  }
  if (timed_out) return ValidationOutcome::TimedOut;
  return not_passed ? ValidationOutcome::Failed : ValidationOutcome::Passed;
}

// Looks the value up in the table that the record code keeps for the enum; a value without an
// entry gives an empty view.
template <class E>
std::string_view variant_text(E value) {
  for (const auto& [text, v] : vorlith_core::record::EnumNames<E>::variants)
    if (v == value) return text;
  return {};
}

}  // namespace

std::string_view outcome_text(ValidationOutcome outcome) { return variant_text(outcome); }

// These spellings go into error messages and are kept apart from outcome_text. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a new one.
std::string_view outcome_message_name(ValidationOutcome outcome) {
  switch (outcome) {
    case ValidationOutcome::Passed: return "Passed";
    case ValidationOutcome::GitOnly: return "GitOnly";
    case ValidationOutcome::Failed: return "Failed";
    case ValidationOutcome::TimedOut: return "TimedOut";
    case ValidationOutcome::MutatedWorktree: return "MutatedWorktree";
    case ValidationOutcome::InfrastructureError: return "InfrastructureError";
  }
  return {};
}

std::string_view status_message_name(ValidationCheckStatus status) {
  switch (status) {
    case ValidationCheckStatus::Passed: return "Passed";
    case ValidationCheckStatus::Failed: return "Failed";
    case ValidationCheckStatus::TimedOut: return "TimedOut";
    case ValidationCheckStatus::InfrastructureError: return "InfrastructureError";
    case ValidationCheckStatus::Skipped: return "Skipped";
  }
  return {};
}

// Returns the first failure, or nullopt for a valid report. The plan is validated first, since the
// bounds and ids below are taken from it.
std::optional<std::string> ProjectValidationReport::validate(const ProjectValidationPlan& plan) const {
  if (auto failure = plan.validate()) return failure;
  if (schema_version != 1)
    return "unsupported project validation report schema version: " + std::to_string(schema_version);
  if (!is_lower_sha256(plan_sha256))
    return std::string("validation report plan SHA-256 must be 64 lowercase hex characters");
  // The digest is computed anew from the plan, which ties the report to that exact content: a
  // change to one timeout is enough to make it differ.
  auto digest = encode_validation_plan(plan);
  if (!digest) return std::move(digest.error());
  if (*digest != plan_sha256) return std::string("validation report references a different plan");
  // Equal times are accepted, so a run may last 0 ms.
  if (started_at_ms < 0 || ended_at_ms < started_at_ms) return std::string("validation report timestamps are invalid");
  // Equal sizes are also what keeps plan.checks[i] in range in the loop below.
  if (results.size() != plan.checks.size())
    return std::string("validation report must contain exactly one result per planned check");
  bool earlier_failure = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& result = results[i];
    const auto& check = plan.checks[i];
    if (result.check_id != check.id)
      return std::string("validation report results must match plan order and check ids");
    if (result.duration_ms > duration_bound(result.status, check.timeout_ms))
      return "validation result " + result.check_id + " duration exceeds its bound";
    if (result.stdout_tail.size() > kMaxValidationOutputTailBytes ||
        result.stderr_tail.size() > kMaxValidationOutputTailBytes)
      return "validation result " + result.check_id + " output tail exceeds its bound";
    if (!consistent(result, earlier_failure))
      return "validation result " + result.check_id + " has fields inconsistent with status " +
             std::string(status_message_name(result.status));
    // Set after the result's own test, so a check cannot excuse its own skipping: Skipped in first
    // place is refused. Skipped also sets it, so a run of skipped checks after one failure is
    // accepted.
    if (result.status != ValidationCheckStatus::Passed) earlier_failure = true;
  }
  auto derived = derived_outcome(results);
  // MutatedWorktree is accepted whatever the checks say, because no check status expresses it. All
  // other outcomes must equal the derived one, so GitOnly is refused in a report.
  if (overall_status != ValidationOutcome::MutatedWorktree && overall_status != derived)
    return "validation report overall status " + std::string(outcome_message_name(overall_status)) +
           " does not match check results " + std::string(outcome_message_name(derived));
  return std::nullopt;
}

std::expected<std::string, std::string> ProjectValidationReport::serialize(const ProjectValidationPlan& plan) const {
  if (auto failure = validate(plan)) return std::unexpected(std::move(*failure));
  // Output tails are captured bytes; a text that is not UTF-8 would be no
  // JSON at all once written.
  for (const auto& result : results)
    if (!vorlith_core::utf8::is_valid(result.stdout_tail) || !vorlith_core::utf8::is_valid(result.stderr_tail))
      return std::unexpected("serialize validation report: output of " + result.check_id + " is not valid UTF-8");
  return vorlith_core::record::to_text(*this);
}

std::expected<ProjectValidationReport, std::string> ProjectValidationReport::decode_canonical(
    std::string_view text, const ProjectValidationPlan& plan) {
  if (text.size() > kMaxValidationReportBytes)
    return std::unexpected("validation report JSON exceeds " + std::to_string(kMaxValidationReportBytes) + " bytes");
  auto report = vorlith_core::record::from_text<ProjectValidationReport>(text);
  if (!report) return std::unexpected("parse validation report: " + report.error().display());
  // Serializing again validates the report against the plan and also yields the text to compare
  // with, so this one call does both.
  auto canonical = report->serialize(plan);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (*canonical != text) return std::unexpected(std::string("validation report JSON is not canonical"));
  return std::move(*report);
}

namespace detail {

// Returns nullopt when the stored report is NULL, but an error when the row itself is missing. The
// first query reads only facts about the value; the second fetches it once those are acceptable.
DbResult<std::optional<LoadedValidationReport>> load_decoded_validation_report(sqlite3* db, std::string_view run_id,
                                                                               std::string_view fork_id,
                                                                               const ProjectValidationPlan& plan) {
  {
    // Nullness, type and size first: an oversized value is never read.
    Statement shape;
    if (auto ok = prepare_cached_bound(shape, db,
                                statements::kForkReportRepresentation,
                                run_id, fork_id);
        !ok)
      return std::unexpected(ok.error());
    auto row = shape.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_row_error());
    auto is_null = shape.required_bool(0);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    auto is_text = shape.required_bool(1);
    if (!is_text) return std::unexpected(std::move(is_text.error()));
    auto length = shape.optional_int64(2);
    if (!length) return std::unexpected(std::move(length.error()));
    // NULL has to be settled before the length is looked at, because a NULL report may have no
    // length without being damaged.
    if (*is_null) return std::nullopt;
    if (!*length) return std::unexpected(SessionDbError::integrity("stored validation report length is missing"));
    if (!*is_text || **length > static_cast<std::int64_t>(kMaxValidationReportBytes))
      return std::unexpected(SessionDbError::integrity("stored validation report exceeds its size bound"));
  }
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkValidationReport, run_id,
                              fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  auto text = statement.required_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto report = ProjectValidationReport::decode_canonical(*text, plan);
  // A decoding failure concerns stored data, so it is reported as an integrity error and not as a
  // parse error.
  if (!report) return std::unexpected(invalid_stored_report_error(report.error()));
  return LoadedValidationReport{std::move(*text), std::move(*report)};
}

}  // namespace detail

// Runs the full decoding even though only the text is returned, so the caller gets a text already
// checked against the plan.
DbResult<std::optional<std::string>> load_validation_report(sqlite3* db, std::string_view run_id,
                                                            std::string_view fork_id,
                                                            const ProjectValidationPlan& plan) {
  auto loaded = detail::load_decoded_validation_report(db, run_id, fork_id, plan);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::nullopt;
  return std::move((*loaded)->text);
}

SessionDbError invalid_stored_report_error(std::string_view message) {
  return SessionDbError::integrity("invalid stored validation report: " + std::string(message));
}

// Passes the message on without a prefix, unlike invalid_stored_report_error.
SessionDbError validation_integrity_error(std::string_view message) {
  return SessionDbError::integrity(std::string(message));
}

}  // namespace vorlith_supervisor
