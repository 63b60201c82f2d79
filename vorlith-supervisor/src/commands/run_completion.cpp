// Completing a supervised run with its winner: who may win, and how every
// other branch is stopped in the same transaction.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

DbResult<bool> exists(sqlite3* db, std::string_view sql, std::string_view a, std::string_view b) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, a, b); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_bool(0);
}

struct StageFork {
  std::string id;
  std::string status;
  std::string launch_job_id;
};

// Every stage of a flow run must be finished, validated, built on its
// materialised inputs and settled before the result stage may win.
DbResult<void> check_flow_completion(sqlite3* db, std::string_view run_id, std::string_view winner_fork_id) {
  auto is_result = exists(db,
                          "SELECT EXISTS(SELECT 1 FROM supervisor_flow_stages WHERE run_id=?1 AND fork_id=?2 AND "
                          "is_result=1)",
                          run_id, winner_fork_id);
  if (!is_result) return std::unexpected(is_result.error());
  if (!*is_result) return std::unexpected(flow_dependency_error("completion must name the configured result stage"));

  std::vector<StageFork> stages;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db,
                                "SELECT f.id,f.status,'job-'||f.dispatch_id FROM ensemble_forks f JOIN "
                                "supervisor_flow_stages s ON s.run_id=f.run_id AND s.fork_id=f.id WHERE f.run_id=?1",
                                run_id);
        !ok)
      return ok;
    auto rows = collect_rows(read, [](Row& row) {
      return StageFork{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "status"),
                       row.expect<std::string>(2, "launch_job_id")};
    });
    if (!rows) return std::unexpected(rows.error());
    stages = std::move(*rows);
  }
  for (const auto& stage : stages) {
    if (stage.status != "done") return std::unexpected(flow_dependency_error("a required stage is not validated"));
    auto validated = check_winner_validation(db, run_id, stage.id);
    if (!validated) return std::unexpected(validated.error());
    if (!*validated) return std::unexpected(flow_dependency_error("a required stage is not validated"));
    if (auto ok = check_stage_inputs_materialized(db, stage.launch_job_id); !ok) return ok;

    Statement launch;
    if (auto ok = prepare_cached_bound(launch, db,
                                "SELECT j.status='complete' AND j.dispatch_started_at IS NOT NULL AND NOT EXISTS("
                                "SELECT 1 FROM supervisor_jobs c WHERE c.run_id=?2 AND c.fork_id=?3 AND c.kind IN "
                                "('branch_followup','cancel_branch') AND c.status IN ('pending','leased')) "
                                "FROM supervisor_jobs j WHERE j.id=?1",
                                stage.launch_job_id, run_id, stage.id);
        !ok)
      return ok;
    auto row = launch.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto settled = launch.required_bool(0);
    if (!settled) return std::unexpected(settled.error());
    if (!*settled)
      return std::unexpected(flow_dependency_error("a required stage has an unsettled launch or control"));
  }
  return {};
}

DbResult<void> check_winner_outcome(sqlite3* db, std::string_view run_id, std::string_view winner_fork_id,
                                    bool flow) {
  auto done = exists(db, "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND status='done')",
                     run_id, winner_fork_id);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(SessionDbError::schema("winner must be a validated done branch"));
  auto has_passed = run_has_passed_fork(db, run_id);
  if (!has_passed) return std::unexpected(has_passed.error());
  const auto ineligible = SessionDbError::schema("winner has no eligible validation outcome");
  auto outcome = effective_validation_outcome(db, run_id, winner_fork_id);
  if (!outcome) {
    if (is_no_row_error(outcome.error())) return std::unexpected(ineligible);
    return std::unexpected(outcome.error());
  }
  if (*outcome == "passed") return {};
  if (*outcome != "git_only") return std::unexpected(ineligible);
  if (*has_passed && !flow)
    return std::unexpected(SessionDbError::schema("a project-validated passed fork outranks Git-only candidates"));
  return {};
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (v == value) return true;
  return false;
}

}  // namespace

DbResult<void> declare_run_complete(sqlite3* db, std::string_view run_id, std::string_view winner_fork_id,
                                    std::string_view job_id, std::int64_t now) {
  {
    Statement run;
    if (auto ok = prepare_cached_bound(run, db,
                                "SELECT status,winner_fork_id FROM ensemble_runs WHERE id=?1 AND "
                                "parent_session_id IS NOT NULL",
                                run_id);
        !ok)
      return ok;
    auto row = run.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema("supervised run not found"));
    Row columns(run);
    auto status = columns.expect<std::string>(0, "status");
    auto winner = columns.expect<std::optional<std::string>>(1, "winner_fork_id");
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
    if (status == "complete" && winner == winner_fork_id) return {};
    if (status != "running") return std::unexpected(SessionDbError::schema("supervised run is terminal"));
  }
  auto flow = verify_flow_graph_registration(db, run_id);
  if (!flow) return std::unexpected(flow.error());
  if (*flow)
    if (auto ok = check_flow_completion(db, run_id, winner_fork_id); !ok) return ok;
  if (auto ok = check_winner_outcome(db, run_id, winner_fork_id, *flow); !ok) return ok;

  auto others = collect_sibling_forks(db, run_id, winner_fork_id);
  if (!others) return std::unexpected(others.error());
  for (std::size_t position = 0; position < others->size(); ++position) {
    const auto& fork = (*others)[position];
    if (auto ok = fail_open_fork_jobs(db, run_id, fork.id, job_id, now); !ok) return ok;
    const bool active = is_one_of(fork.status, {"running", "waiting", "stuck"});
    // Branches that already ended keep how they ended but are stopped all
    // the same, so their processes end and their worktrees are retired.
    if (active || is_one_of(fork.status, {"failed", "timeout", "lost", "validating"})) {
      if (auto ok = insert_tile_tombstone(db, run_id, fork.id, fork.tile_id, fork.attempt, fork.dispatch_id,
                                          "run_completed", now);
          !ok)
        return ok;
      auto job = complete_cancel_job(run_id, fork.id, fork.attempt, static_cast<std::int64_t>(position));
      if (auto ok = insert_cancel_job(db, job, run_id, fork.id, fork.attempt, fork.dispatch_id, fork.tile_id, now);
          !ok)
        return ok;
    }
    if (active || fork.status == "retrying") {
      if (auto ok = run_statement(db,
                        "UPDATE ensemble_forks SET status='cancelled',ended_at=COALESCE(ended_at,?3),updated_at=?3,"
                        "state_version=state_version+1 WHERE run_id=?1 AND id=?2",
                        run_id, fork.id, now);
          !ok)
        return ok;
    }
  }
  if (auto ok = run_statement(db, "UPDATE ensemble_forks SET winner=(id=?2) WHERE run_id=?1", run_id, winner_fork_id);
      !ok)
    return ok;
  return run_statement(db,
                       "UPDATE ensemble_runs SET winner_fork_id=?2,status='complete',ended_at=?3,updated_at=?3,"
                       "state_version=state_version+1 WHERE id=?1 AND status='running'",
                       run_id, winner_fork_id, now);
}

}  // namespace vorlith_supervisor
