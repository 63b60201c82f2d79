/*
 * Serves the process that runs a validation job: it hands over the data needed to start, and later
 * asks for the branch to be terminated. Both entry points lock the session connection and go
 * through read_job_row, so a caller without a live lease on a validating branch gets an error
 * before anything else happens. Termination can be requested repeatedly; the answer turns true
 * once the cancellation job is complete.
 */
#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The lease test is strict: with lease_until 5000 the row is found at now 4999 and gone at 5000. A
// wrong owner, an expired lease and a fork that left 'validating' all look alike to the caller, as
// no row.
constexpr std::string_view kRunnerJobRow =
    "SELECT f.run_id, f.id, f.agent_type, f.cwd, f.source_cwd, f.git_common_dir, f.attempt, "
    "f.validator_recipe, f.base_oid FROM supervisor_jobs j "
    "JOIN ensemble_forks f ON f.run_id = j.run_id AND f.id = j.fork_id "
    "WHERE j.id = ?1 AND j.kind = 'validate_branch' AND j.status = 'leased' AND j.lease_owner = ?2 "
    "AND j.lease_until > ?3 AND f.status = 'validating'";

// EXISTS yields a row even when the job is absent, so an unknown id reads as false and not as a
// missing row.
constexpr std::string_view kCancelComplete =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE id = ?1 AND kind = 'cancel_branch' AND status = 'complete')";

DbResult<ValidationJobRow> read_job_row(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                        std::int64_t now) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kRunnerJobRow, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  ValidationJobRow job;
  job.run_id = columns.expect<std::string>(0, "run_id");
  job.fork_id = columns.expect<std::string>(1, "fork_id");
  job.agent_type = columns.expect<std::string>(2, "agent_type");
  job.cwd = columns.expect<std::string>(3, "cwd");
  job.source_cwd = columns.expect<std::string>(4, "source_cwd");
  job.git_common_dir = columns.expect<std::optional<std::string>>(5, "git_common_dir");
  job.attempt = columns.expect<std::int64_t>(6, "attempt");
  job.validator_recipe = columns.expect<std::string>(7, "validator_recipe");
  job.base_oid = columns.expect<std::string>(8, "base_oid");
  // The column reads above report no failure one by one; the job may be used only after this
  // check.
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return job;
}

}  // namespace

DbResult<ValidationRunnerStart> load_validation_runner_start(const SessionDb& session_db, std::string_view job_id,
                                                             std::string_view lease_owner,
                                                             std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto job = read_job_row(db, job_id, lease_owner, now_ms.value_or(unix_time_ms()));
  if (!job) return std::unexpected(std::move(job.error()));
  auto contract = load_validation_contract(db, job->run_id, job->fork_id, job->validator_recipe);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto trust = check_validation_trust_identity(db, job->run_id, job->fork_id, job->validator_recipe); !trust)
    return std::unexpected(std::move(trust.error()));
  return ValidationRunnerStart{std::move(*job), std::move(*contract)};
}

DbResult<bool> request_validation_termination(const SessionDb& session_db, std::string_view job_id,
                                              std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool complete = false;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // The clock is read inside the immediate transaction, after any wait for the write lock, so a
    // lease that ran out during the wait is refused.
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    auto job = read_job_row(db, job_id, lease_owner, now);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto ok = enqueue_termination_job(db, job->run_id, job->fork_id, "validation_snapshot", now); !ok) return ok;
    // The id is derived again from run, fork and attempt, so the query follows the cancellation of
    // this attempt.
    auto done = query_bool(db, kCancelComplete, terminate_job(job->run_id, job->fork_id, job->attempt).id);
    if (!done) return std::unexpected(std::move(done.error()));
    // Copied out through the captured flag, which is read only if the transaction succeeded.
    complete = *done;
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return complete;
}

}  // namespace vorlith_supervisor
