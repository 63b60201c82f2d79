#pragma once
// Creating a supervised run: the request the delegation tools build, its
// checks, the run policy's bounds, and the one transaction that writes the
// run, its forks, their opening events and launch jobs, and for a flow run
// its registered stage graph. Everything later relies on the stored
// contract being well formed, so nothing is written unless all of it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"

namespace vorlith_supervisor {

struct SupervisedForkRequest {
  std::string id;
  std::string run_id;
  std::string tile_id;
  std::string label;
  // Any name of a supervised agent; stored as its canonical name.
  std::string agent_type;
  std::string task_text;
  // The source checkout the branch starts from.
  std::string cwd;
  std::string dispatch_id;
  std::string goal_text;
  // A JSON array of 1 to 10 criteria.
  std::string success_criteria_json;
  std::string validator_recipe;
  // Both present for "project_checks_v1", both absent otherwise.
  std::optional<ProjectValidationPlan> validation_plan;
  std::optional<ProjectValidationTrust> validation_trust;
  // 0 .. fork count - 1, each once.
  std::int64_t ordinal = 0;
  bool writable = true;
};

struct SupervisedRunRequest {
  std::string id;
  std::string workspace_id;
  // The shared task every fork works on.
  std::string prompt;
  std::string merge_strategy;
  std::string policy_json;
  std::vector<SupervisedForkRequest> forks;
  vorlith_persistence::session_db::RowId parent_session_id{};
  std::uint64_t max_forks = 0;
};

// The timing bounds of a run policy that later scans read.
struct PolicyBounds {
  std::int64_t inactivity_ms = 0;
  std::int64_t branch_deadline_ms = 0;
  std::int64_t report_cadence_ms = 0;

  bool operator==(const PolicyBounds&) const = default;
};

// The policy's bounds, defaults standing for keys that are absent or not
// integers (and for every key of a policy that is not an object). Schema
// "invalid policy_json: ..." when the text is not JSON, "supervisor policy
// bounds violated" when a value, retry_budget and max_concurrency
// included, is out of its range.
vorlith_persistence::session_db::DbResult<PolicyBounds> supervisor_policy_bounds(std::string_view policy_json);

// One plain name of at most 256 bytes, as a path sees it: a trailing "/"
// or "/." is allowed; a leading "/" or "./", "." and "..", NUL and a
// second name are not.
bool is_bounded_path_component(std::string_view text);

// The contract a flow run's policy carries, checked against the request:
// one stage per fork by ordinal with the fork's role, task, goal, agent,
// criteria, recipe and the run's one source checkout. None for a policy
// without a flow graph. Inside the creation transaction, before any write.
vorlith_persistence::session_db::DbResult<std::optional<flow_contract::FlowGraphContract>>
check_flow_contract_against_run(const SupervisedRunRequest& request);

// Records the checked contract's graph for the run just written: the flow
// run, one stage row per stage, the dependencies and the
// "flow_graph_registered" event.
vorlith_persistence::session_db::DbResult<void> register_flow_graph(sqlite3* db, const SupervisedRunRequest& request,
                                                                    const flow_contract::FlowGraphContract& contract,
                                                                    std::int64_t now);

// Checks the request and creates the run in one transaction; the first
// failed check is a Schema error and leaves no row. `now_ms` stands in for
// the wall clock when given.
vorlith_persistence::session_db::DbResult<void> create_supervised_run(
    const vorlith_persistence::session_db::SessionDb& db, SupervisedRunRequest request,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Called inside the creation transaction after the launch jobs are written
// and before a flow graph is registered (test builds only).
void set_run_creation_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
