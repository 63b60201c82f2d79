#pragma once
// The shared vocabulary of supervised runs: the kinds of the events in a
// run's log, the kinds of its queued jobs, and the shapes of job ids and
// idempotency keys. Writers and readers (the store, the machine runtime,
// the parent's wake turn) meet on these texts, so each is spelled here once.
// Ids join their parts with "-", idempotency keys with ":".
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlith_supervisor {

namespace event_kind {
inline constexpr std::string_view kRunCreated = "run_created";
inline constexpr std::string_view kBranchDispatchRequested = "branch_dispatch_requested";
inline constexpr std::string_view kFlowGraphRegistered = "flow_graph_registered";
inline constexpr std::string_view kFlowInputsReserved = "flow_inputs_reserved";
inline constexpr std::string_view kFlowStageRebuildBlocked = "flow_stage_rebuild_blocked";
inline constexpr std::string_view kBranchDispatchFailed = "branch_dispatch_failed";
inline constexpr std::string_view kBranchDispatchRetryScheduled = "branch_dispatch_retry_scheduled";
inline constexpr std::string_view kBranchDispatchUncertain = "branch_dispatch_uncertain";
inline constexpr std::string_view kBranchDispatchAcknowledged = "branch_dispatch_acknowledged";
inline constexpr std::string_view kBranchFollowupIncludedInLaunch = "branch_followup_included_in_launch";
inline constexpr std::string_view kBranchValidationFinished = "branch_validation_finished";
inline constexpr std::string_view kBranchValidationCancelled = "branch_validation_cancelled";
inline constexpr std::string_view kBranchFollowupDeliveryUncertain = "branch_followup_delivery_uncertain";
inline constexpr std::string_view kBranchRetryAbandoned = "branch_retry_abandoned";
inline constexpr std::string_view kSupervisorUserInputRequested = "supervisor_user_input_requested";
inline constexpr std::string_view kBranchFollowupRequested = "branch_followup_requested";
inline constexpr std::string_view kRunDeclaredComplete = "run_declared_complete";
inline constexpr std::string_view kFlowStageInvalidated = "flow_stage_invalidated";
inline constexpr std::string_view kBranchRetryRequested = "branch_retry_requested";
inline constexpr std::string_view kFlowStageRebuildRequested = "flow_stage_rebuild_requested";
inline constexpr std::string_view kBranchCancelRequested = "branch_cancel_requested";
inline constexpr std::string_view kBranchStateChanged = "branch_state_changed";
inline constexpr std::string_view kSupervisorCadenceDue = "supervisor_cadence_due";
inline constexpr std::string_view kUserCommandAccepted = "user_command_accepted";
inline constexpr std::string_view kRunCancelled = "run_cancelled";
// Appended by the machine journal and the critic, read here.
inline constexpr std::string_view kMachineResponse = "machine_response";
inline constexpr std::string_view kMachineTurnDispatchStarted = "machine_turn_dispatch_started";
inline constexpr std::string_view kEnsembleCriticResult = "ensemble_critic_result";
}  // namespace event_kind

namespace job_kind {
inline constexpr std::string_view kLaunchBranch = "launch_branch";
inline constexpr std::string_view kBranchFollowup = "branch_followup";
inline constexpr std::string_view kCancelBranch = "cancel_branch";
inline constexpr std::string_view kWakeParent = "wake_parent";
inline constexpr std::string_view kValidateBranch = "validate_branch";
inline constexpr std::string_view kRetireWorktree = "retire_worktree";
inline constexpr std::string_view kRetireFlowBaseline = "retire_flow_baseline";
}  // namespace job_kind

// A job's id and the idempotency key that makes a repeated insert a no-op.
struct JobName {
  std::string id;
  std::string key;
};

// launch_branch: "job-{dispatch}" / "launch:{dispatch}".
JobName launch_job(std::string_view dispatch_id);
// validate_branch: "validate-{dispatch}" / "validate:{dispatch}".
JobName validate_job(std::string_view dispatch_id);
// The dispatch id of a retried branch's next attempt: "retry-{fork}-{attempt}".
std::string retry_dispatch_id(std::string_view fork_id, std::int64_t attempt);

// The source of supervisor actions that stands where a wake job id stands:
// "user-{run}-{request}" for a user command, "shutdown-{dispatch}" for the
// host's own stop.
std::string user_action_source(std::string_view run_id, std::string_view request_id);
std::string shutdown_action_source(std::string_view dispatch_id);
// A follow-up or cancel control of one action: "control-{source}-{index}" /
// "wake-action:{source}:{index}".
JobName control_job(std::string_view action_source, std::int64_t action_index);
// The cancel_branch job that carries a retry plan: "retry-cancel-{source}-{index}" /
// "wake-action:{source}:{index}:cancel".
JobName retry_cancel_job(std::string_view action_source, std::int64_t action_index);

// The cancel_branch jobs that stop one attempt of a branch, ids
// "{prefix}-{run}-{fork}-{attempt}" and keys "{prefix}:{run}:{fork}:{attempt}:{qualifier}":
// the winner's completion (qualifier: the fork's position among the losers),
// a partial run and a cancelled run (qualifier: the dispatch id).
JobName complete_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                            std::int64_t loser_position);
JobName partial_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                           std::string_view dispatch_id);
JobName run_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                       std::string_view dispatch_id);
// "terminate-{run}-{fork}-{attempt}" / "terminate:{run}:{fork}:{attempt}".
JobName terminate_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt);

// wake_parent: "wake-{run}-{first seq}" / "wake:{run}:{first seq}".
JobName wake_job(std::string_view run_id, std::int64_t first_event_seq);
// retire_worktree: "retire-{run}-{fork}-{attempt}" / "retire:{run}:{fork}:{attempt}".
JobName retire_worktree_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt);
// retire_flow_baseline: "retire-flow-base-{run}" / "flow-baseline:{run}".
JobName retire_flow_baseline_job(std::string_view run_id);

// Whether an id can stand in a Git ref and in a retirement payload as it
// is: 1 to 200 bytes of ASCII letters, digits, "_" and "-". Run and fork
// ids must be such ids, or their branches could never be retired.
bool is_ref_safe_id(std::string_view id);

}  // namespace vorlith_supervisor
