#pragma once
// The read side of the supervisor store: one supervised run with its forks,
// each fork enriched with its native machine state, its flow stage, which
// of its stored evidence may be shown, which follow-up actions are open to
// it and the ensemble critic's current verdict. Nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_persistence/session_db/native_history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

struct sqlite3;

namespace vorlith_supervisor {

class ValidationSnapshotMemo;

using vorlith_persistence::session_db::MachineAttemptPhase;

// What the fork's native dispatch is doing.
struct ForkMachineState {
  MachineAttemptPhase phase = MachineAttemptPhase::preparing;
  // details.text of the newest machine_response event of the dispatch.
  std::optional<std::string> last_response;
  std::optional<std::string> error;

  bool operator==(const ForkMachineState&) const = default;
};

// The upstream output a stage's launch froze.
struct StageInputView {
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string snapshot_oid;
  std::string artifact_sha256;

  bool operator==(const StageInputView&) const = default;
};

struct StageDependencyView {
  std::string stage_key;
  std::string fork_id;
  std::string role;
  std::int64_t attempt = 0;
  std::string status;
  bool is_code_input = false;
  std::optional<StageInputView> input;

  bool operator==(const StageDependencyView&) const = default;
};

struct FlowStageView {
  std::uint32_t schema_version = 1;
  // Absent only in the invalid-flow-state stage.
  std::optional<std::string> stage_key;
  bool is_result = false;
  std::string phase;
  std::optional<std::string> reason;
  std::vector<StageDependencyView> dependencies;

  bool operator==(const FlowStageView&) const = default;
};

// The stored text of a machine phase ("preparing", "thread_ready", ...).
std::string_view machine_phase_text(MachineAttemptPhase phase);

// The stage as the JSON readers get it: schema_version, stage_key,
// is_result, phase, reason and dependencies (each with its frozen input
// or null); absent values are null.
nlohmann::json flow_stage_to_json(const FlowStageView& stage);

// The stage shown when the fork's flow rows contradict each other.
FlowStageView invalid_flow_state_stage();

// One fork as readers see it: its ensemble_forks row and what the stage
// projection and the critic overlay add.
struct ForkView {
  std::string id;
  std::string run_id;
  std::string tile_id;
  std::string label;
  std::string agent_type;
  std::string task_text;
  std::string status;
  std::optional<std::string> summary_text;
  std::optional<double> score;
  bool winner = false;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::string goal_text;
  std::string success_criteria_json;
  std::string validator_recipe;
  bool writable = false;
  std::optional<std::string> artifact_path;
  std::optional<std::string> artifact_sha256;
  std::optional<std::string> changed_files_json;
  std::optional<std::string> validation_outcome;
  std::optional<std::string> validation_report_json;
  std::optional<std::string> git_validation_evidence_json;
  std::int64_t attempt = 0;
  std::optional<std::string> dispatch_id;

  std::optional<ForkMachineState> machine;
  std::optional<FlowStageView> flow;
  std::optional<std::string> critic_version;
  std::optional<std::string> critic_rationale;
  std::optional<bool> critic_recommended;

  bool validation_evidence_valid = false;
  bool apply_eligible = false;
  bool fix_request_eligible = false;
  bool winner_patch_applied = false;
  bool patch_review_opened = false;
  bool patch_rejected = false;
  bool fix_after_validation_requested = false;
};

// The fork record of the flow and evidence store is this same record.
using SupervisedForkView = ForkView;

struct SupervisedRunView {
  std::string id;
  std::string workspace_id;
  std::string prompt;
  std::string merge_strategy;
  std::string status;
  std::int64_t max_forks = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> winner_fork_id;
  std::string policy_json;
  // 32 lower-case hex digits.
  std::optional<std::string> parent_session_id;
  std::vector<ForkView> forks;
};

// The order of a run's fork list: newest first (task tools), oldest first
// (recovery listing) or flow order (the wake turn).
enum class ForkOrder { StartedAtDesc, StartedAtAsc, Ordinal };

// One row of the fork query (24 columns, see load_run_view); the first
// column that cannot be read is left on `row` as its error.
ForkView read_ensemble_fork_row(vorlith_persistence::session_db::Row& row);

// The run of `workspace_id` with its forks newest first. A run of another
// workspace reads exactly like a missing one: Schema "task does not belong
// to this workspace". The run row and the forks are read under two holds
// of the lock.
vorlith_persistence::session_db::DbResult<SupervisedRunView> load_supervised_run(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view workspace_id, std::string_view run_id);

// The run's forks in `order`, each projected, with the critic overlay for
// a run of 1 to 5 forks. On a connection whose lock the caller holds.
vorlith_persistence::session_db::DbResult<std::vector<ForkView>> load_run_view(sqlite3* db, std::string_view run_id,
                                                                               ForkOrder order);

// The workspace's runs that are not dismissed, running ones first, then
// newest first, at most max(limit, 1).
vorlith_persistence::session_db::DbResult<std::vector<SupervisedRunView>> list_workspace_runs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view workspace_id, std::int64_t limit);

// ------------------------------------------------------ stage projection

// Fills the fork's machine state, flow stage and flags. Schema and
// Integrity errors of the flow stage become the invalid-flow-state stage;
// an unknown machine phase and database errors are returned.
vorlith_persistence::session_db::DbResult<void> project_fork_stage(sqlite3* db, ForkView& fork);
// The same, validation snapshots taken through `snapshots`, which a view
// shares between its forks.
vorlith_persistence::session_db::DbResult<void> project_fork_stage(sqlite3* db, ForkView& fork,
                                                                   ValidationSnapshotMemo& snapshots);

// One upstream stage of a flow stage.
struct UpstreamStageRow {
  std::string stage_key;
  std::string fork_id;
  std::string label;
  std::int64_t attempt = 0;
  std::string status;
  bool is_input = false;
  std::optional<StageInputView> input;
};

// One row of the upstream query of the projection.
UpstreamStageRow read_upstream_stage_row(vorlith_persistence::session_db::Row& row);

// The upstream stages of the fork's stage in upstream ordinal order.
vorlith_persistence::session_db::DbResult<std::vector<UpstreamStageRow>> load_upstream_stage_rows(
    sqlite3* db, std::string_view run_id, std::string_view fork_id);

// The first binding of the same upstream stage, fork and code-input role.
const FlowInputBinding* find_upstream_binding(const std::vector<FlowInputBinding>& bindings,
                                              const UpstreamStageRow& row);

// Whether some upstream is lost, stuck, failed, timed out or cancelled.
bool find_stopped_upstream(const std::vector<UpstreamStageRow>& rows);

}  // namespace vorlith_supervisor
