#pragma once
// The supervised run most tests and benchmarks seed: a best-of-n run of the
// seeded chat in workspace "ws", its forks codex agents in "/src", or a
// flow run of a contract, one fork per stage. Only targets that link the
// supervisor include this header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace vorlith_testkit {

// The workspace "ws" and the chat every seeded run belongs to.
inline constexpr const char* kSupervisedParentSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
)sql";

inline const vorlith_persistence::session_db::RowId kSupervisedParent = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                         0, 0, 0, 0, 0, 0, 0, 1};

// The rows of kSupervisedParentSeed written with the session store's own
// workspace and session statements, on a connection whose lock the caller
// holds.
inline vorlith_persistence::session_db::DbResult<void> seed_supervised_parent(sqlite3* db) {
  namespace session_db = vorlith_persistence::session_db;
  const auto run = [db](std::string_view sql, const auto&... values) -> session_db::DbResult<void> {
    session_db::Statement statement;
    if (auto ok = session_db::prepare_bound(statement, db, sql, values...); !ok) return ok;
    if (auto stepped = statement.step(); !stepped) return std::unexpected(std::move(stepped.error()));
    return {};
  };
  if (auto ok = run(session_db::statements::kUpsertWorkspace, "ws", "ws", nullptr, nullptr, "/work", 1, 1); !ok)
    return ok;
  return run(session_db::statements::kInsertSession, kSupervisedParent, "ws", nullptr, "rozo", "p", "m", nullptr, 1,
             "dev");
}

// Run `run_id` with `forks` forks "{prefix}f{k}" on tiles "{prefix}t{k}",
// dispatches "{prefix}d{k}", labelled "label {k}" with task "task {k}".
inline vorlith_supervisor::SupervisedRunRequest supervised_run(const std::string& run_id, std::size_t forks,
                                                               const std::string& prefix = "") {
  vorlith_supervisor::SupervisedRunRequest run;
  run.id = run_id;
  run.workspace_id = "ws";
  run.prompt = "the shared task";
  run.merge_strategy = "best-of-n";
  run.policy_json = "{}";
  run.parent_session_id = kSupervisedParent;
  run.max_forks = forks;
  for (std::size_t k = 0; k < forks; ++k) {
    const auto n = std::to_string(k);
    vorlith_supervisor::SupervisedForkRequest fork;
    fork.id = prefix + "f" + n;
    fork.run_id = run_id;
    fork.tile_id = prefix + "t" + n;
    fork.label = "label " + n;
    fork.agent_type = "codex";
    fork.task_text = "task " + n;
    fork.cwd = "/src";
    fork.dispatch_id = prefix + "d" + n;
    fork.goal_text = "goal";
    fork.success_criteria_json = R"(["it works"])";
    fork.validator_recipe = "git_integrity";
    fork.ordinal = static_cast<std::int64_t>(k);
    run.forks.push_back(fork);
  }
  return run;
}

// The one-fork run "r": fork "f0" on tile "t0", dispatch "d0", in `cwd`.
inline vorlith_supervisor::SupervisedRunRequest one_fork_run(const std::string& cwd = "/src") {
  auto run = supervised_run("r", 1);
  run.forks[0].label = "label";
  run.forks[0].task_text = "task";
  run.forks[0].cwd = cwd;
  return run;
}

// The policy of a flow run over `c`, as run creation stores it.
inline nlohmann::json flow_run_policy(const vorlith_supervisor::flow_contract::FlowGraphContract& c) {
  return {{"run_kind", "agent-native-flow"},
          {"max_concurrency", c.limits.max_concurrency},
          {"retry_budget", c.limits.retry_budget},
          {"inactivity_ms", c.limits.inactivity_ms},
          {"branch_deadline_ms", c.limits.branch_deadline_ms},
          {"report_cadence_ms", c.limits.report_cadence_ms},
          {"flow_contract", vorlith_core::record::to_value(c)}};
}

// The flow run "r" over `c`: for stage k, fork "f{k}" (tile "t{k}",
// dispatch "d{k}") of the stage's role, agent and criteria, in `cwd`.
inline vorlith_supervisor::SupervisedRunRequest flow_run(const vorlith_supervisor::flow_contract::FlowGraphContract& c,
                                                         const std::string& cwd = "/src") {
  vorlith_supervisor::SupervisedRunRequest run;
  run.id = "r";
  run.workspace_id = "ws";
  run.prompt = c.objective;
  run.merge_strategy = "consensus";
  run.parent_session_id = kSupervisedParent;
  run.max_forks = c.stages.size();
  run.policy_json = vorlith_core::json::dump_compact(flow_run_policy(c));
  for (std::size_t k = 0; k < c.stages.size(); ++k) {
    const auto& s = c.stages[k];
    const auto n = std::to_string(k);
    vorlith_supervisor::SupervisedForkRequest fork;
    fork.id = "f" + n;
    fork.run_id = run.id;
    fork.tile_id = "t" + n;
    fork.label = s.role;
    fork.agent_type = std::string(*vorlith_supervisor::flow_contract::SupervisedAgentType::parse(s.agent_type));
    fork.task_text = s.responsibility;
    fork.cwd = cwd;
    fork.dispatch_id = "d" + n;
    fork.goal_text = c.objective;
    fork.success_criteria_json = vorlith_core::record::to_text(s.success_criteria);
    fork.validator_recipe = s.validator_recipe;
    fork.ordinal = static_cast<std::int64_t>(k);
    run.forks.push_back(fork);
  }
  return run;
}

}  // namespace vorlith_testkit
