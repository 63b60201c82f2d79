/*
 * Builds and serializes control payloads, and decides whether a payload still describes the job it
 * is attached to. load_control_job_identity reads the job's identity from the database, then
 * applies different rules to a follow-up and a cancel. A cancel that carries a retry plan goes on
 * to check_retry_plan_identity, which rebuilds the derived names and compares the rest with the
 * stored fork and run. In these checks false means the identity does not match, while an error
 * means the database could not give an answer.
 */
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

#include <sqlite3.h>

#include <limits>

#include "vorlith_core/writer.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

SupervisorControlPayload SupervisorControlPayload::cancel(std::string_view run_id, std::string_view fork_id,
                                                          std::int64_t attempt, std::string_view dispatch_id,
                                                          std::string_view tile_id) {
  // Fills the five fields that names_current_attempt later compares. schema_version and retry_plan
  // keep the initial values their type gives them.
  CancelBranch stop;
  stop.run_id = run_id;
  stop.fork_id = fork_id;
  stop.attempt = attempt;
  stop.dispatch_id = dispatch_id;
  stop.tile_id = tile_id;
  return {std::move(stop)};
}

std::string SupervisorControlPayload::serialize() const {
  std::string out;
  out.reserve(128);
  vorlith_core::json::Writer writer(out);
  vorlith_core::record::write(writer, *this);
  return out;
}

vorlith_core::json::Result<SupervisorControlPayload> load_control_payload(std::string_view text) {
  return vorlith_core::record::from_text<SupervisorControlPayload>(text);
}

std::string sanitize_tile_component(std::string_view fork_id) {
  std::string out;
  out.reserve(fork_id.size());
  for (char ch : fork_id) {
    auto c = static_cast<unsigned char>(ch);
    // The continuation bytes of a character already stand in its "-".
    if ((c & 0xC0) == 0x80) continue;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // A multi-byte character yields one '-' from its lead byte, so "aé b" becomes "a--b": one dash
    // for the letter and one for the space. The mapping loses information, since "a.b" and "a-b"
    // both give "a-b", so a fork id cannot be recovered from the result.
    out.push_back(kept ? ch : '-');
  }
  return out;
}

std::string retry_tile_id(std::string_view fork_id, std::int64_t attempt) {
  // Fork "f.1" and attempt 3 give "supervisor-f-1-a3".
  return "supervisor-" + sanitize_tile_component(fork_id) + "-a" + std::to_string(attempt);
}

// The plan must describe the attempt right after the given one. Its ids are compared first,
// without touching the database, and only then are its agent type, directory, ordinal and prompt
// compared with the stored rows.
DbResult<bool> check_retry_plan_identity(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                         std::int64_t attempt, const RetryPlan& plan) {
  if (plan.run_id != run_id || plan.fork_id != fork_id) return false;
  // The maximum is ruled out first because adding one to it would be signed overflow, which is
  // undefined. With attempt 4, only a plan for attempt 5 passes.
  if (attempt == std::numeric_limits<std::int64_t>::max() || plan.attempt != attempt + 1) return false;
  if (plan.dispatch_id != retry_dispatch_id(fork_id, plan.attempt)) return false;
  if (plan.tile_id != retry_tile_id(fork_id, plan.attempt)) return false;

  Statement agrees;
  // SQLite does the comparison, so the query yields one boolean instead of the columns.
  // char(10,10) is two newlines: the expected prompt is the run's prompt, a blank line, then the
  // fork's task text.
  if (auto ok = prepare_cached_bound(agrees, db,
                              "SELECT f.agent_type=?3 AND f.source_cwd=?4 AND f.ordinal=?5 AND "
                              "r.prompt||char(10,10)||f.task_text=?6 FROM ensemble_forks f JOIN ensemble_runs r "
                              "ON r.id=f.run_id WHERE f.run_id=?1 AND f.id=?2",
                              run_id, fork_id, plan.agent_type, plan.cwd, plan.ordinal, plan.prompt);
      !ok)
    return std::unexpected(ok.error());
  auto row = agrees.step();
  if (!row) return std::unexpected(row.error());
  // A missing fork or run is an error here, unlike a mismatch, which gives false.
  if (!*row) return std::unexpected(no_row_error());
  return agrees.required_bool(0);
}

namespace {

// Filled by position from a braced list in load_control_job_identity, so the order of these fields
// must follow the order of the values there. The two status strings could be swapped without a
// compile error.
struct JobIdentity {
  std::string kind;
  std::string run_id;
  std::string run_status;
  std::string fork_status;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::optional<std::string> dispatch_id;
  std::string tile_id;
};

// The attempt a payload names is the fork's current one, byte for byte.
template <class Variant>
bool names_current_attempt(const Variant& p, const JobIdentity& job) {
  // A job with no dispatch id matches no payload, and testing for it before the dereference keeps
  // the empty optional from being read.
  return p.run_id == job.run_id && p.fork_id == job.fork_id && p.attempt == job.attempt && job.dispatch_id &&
         p.dispatch_id == *job.dispatch_id && p.tile_id == job.tile_id;
}

bool is_active(std::string_view status) { return status == "running" || status == "waiting" || status == "stuck"; }

}  // namespace

// An unknown job gives false, not an error. A follow-up needs a running run and an active fork,
// while a cancel is accepted whatever those statuses are, provided its kind, version and attempt
// match.
DbResult<bool> load_control_job_identity(sqlite3* db, std::string_view job_id,
                                         const SupervisorControlPayload& payload) {
  JobIdentity job;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kControlJobIdentity, job_id); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    Row columns(read);
    job = {columns.expect<std::string>(0, "kind"),
           columns.expect<std::string>(1, "run_id"),
           columns.expect<std::string>(2, "status"),
           columns.expect<std::string>(3, "status"),
           columns.expect<std::string>(4, "id"),
           columns.expect<std::int64_t>(5, "attempt"),
           columns.expect<std::optional<std::string>>(6, "dispatch_id"),
           columns.expect<std::string>(7, "tile_id")};
    // Column errors are collected while reading and looked at once here, before job is used in any
    // comparison.
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  if (const auto* followup = std::get_if<SupervisorControlPayload::BranchFollowup>(&payload.value)) {
    return followup->schema_version == 1 && job.kind == job_kind::kBranchFollowup && job.run_status == "running" &&
           is_active(job.fork_status) && names_current_attempt(*followup, job);
  }
  // Whatever is not a follow-up is taken to be a cancel; std::get would throw if the variant held
  // some other alternative.
  const auto& stop = std::get<SupervisorControlPayload::CancelBranch>(payload.value);
  if (stop.schema_version != 1 || job.kind != job_kind::kCancelBranch || !names_current_attempt(stop, job))
    return false;
  // Without a retry plan the matching attempt is enough. With one, the plan's own result becomes
  // the answer.
  if (!stop.retry_plan) return true;
  return check_retry_plan_identity(db, stop.run_id, stop.fork_id, stop.attempt, *stop.retry_plan);
}

}  // namespace vorlith_supervisor
