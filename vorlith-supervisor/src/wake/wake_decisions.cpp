/*
 * Turns the decisions a parent session made in one wake into database changes. The caller
 * validates the whole batch first, then applies the actions one by one with their index, and
 * records the result of the wake in its own row. Follow-ups, cancels and retries act on a single
 * branch, and a retry in a flow run also spreads to the stages downstream of it. This code issues
 * no BEGIN or COMMIT itself, so undoing earlier writes after a failed step is left to the caller.
 */
#include "vorlith_supervisor/wake/wake_decisions.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/action_text.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::SupervisorAction;

namespace {

// The timestamp is ?3 here but ?6 in the reported form, so the two statements can't share one list
// of bound values.
constexpr std::string_view kSilentWakeResult =
    "INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,"
    "created_at) VALUES(?1,?2,NULL,NULL,'',?3)";
constexpr std::string_view kReportedWakeResult =
    "INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,"
    "created_at) VALUES(?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kRebuildReason =
    "Upstream inputs changed. Rebuild this stage from the latest verified inputs.";

constexpr std::string_view kRunStatus =
    "SELECT r.status FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1";
// The comparison is strict: with event_to_seq 40, a user command at 40 was already part of this
// wake, while one at 41 counts as newer. If the payload has no event_to_seq, the comparison yields
// NULL and EXISTS returns 0.
constexpr std::string_view kNewerDirection =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events e JOIN supervisor_jobs j ON j.run_id=e.run_id WHERE j.id=?1 AND "
    "e.kind='user_command_accepted' AND e.seq>json_extract(j.payload_json,'$.event_to_seq'))";
constexpr std::string_view kFollowupFork =
    "SELECT status,tile_id,agent_type,attempt,dispatch_id FROM ensemble_forks WHERE run_id=?1 AND id=?2";
// OR IGNORE skips a row that breaks a uniqueness constraint without raising an error. The one
// value ?6 fills available_at and both timestamps, so the job is due at once.
constexpr std::string_view kInsertFollowup =
    "INSERT OR IGNORE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
    "available_at,created_at,updated_at) VALUES(?1,?2,?3,'branch_followup',?4,?5,'pending',0,?6,?6,?6)";
// MAX without GROUP BY returns one row even if nothing matched, with NULL in it, so getting a row
// doesn't prove that a retry event exists.
constexpr std::string_view kSourceRevision =
    "SELECT MAX(seq) FROM supervisor_events WHERE run_id=?1 AND fork_id=?2 AND kind='branch_retry_requested'";
// Every stage downstream of the source, transitively, in branch order.
constexpr std::string_view kAffectedStages =
    "WITH RECURSIVE downstream(id) AS (SELECT fork_id FROM supervisor_flow_dependencies WHERE run_id=?1 AND "
    "source_fork_id=?2 UNION SELECT d.fork_id FROM supervisor_flow_dependencies d JOIN downstream s ON "
    "d.source_fork_id=s.id WHERE d.run_id=?1) SELECT f.id,f.attempt,f.dispatch_id,f.status,EXISTS(SELECT 1 FROM "
    "supervisor_flow_inputs i WHERE i.dispatch_id=f.dispatch_id),EXISTS(SELECT 1 FROM supervisor_jobs j WHERE "
    "j.run_id=f.run_id AND j.fork_id=f.id AND j.kind='launch_branch' AND CASE WHEN json_valid(j.payload_json) THEN "
    "json_extract(j.payload_json,'$.dispatch_id') END=f.dispatch_id AND (j.status IN ('leased','complete') OR "
    "j.dispatch_started_at IS NOT NULL)) FROM ensemble_forks f JOIN downstream s ON s.id=f.id WHERE f.run_id=?1 AND "
    "f.id<>?2 ORDER BY f.ordinal";

// Returns a pointer into the action, so it is valid only while the action lives. A completion also
// names a fork, its winner, but yields nullptr here because it doesn't steer a branch.
const std::string* fork_of(const SupervisorAction& action) {
  if (const auto* a = std::get_if<SupervisorAction::RequestBranchFollowup>(&action.value)) return &a->fork_id;
  if (const auto* a = std::get_if<SupervisorAction::CancelBranch>(&action.value)) return &a->fork_id;
  if (const auto* a = std::get_if<SupervisorAction::RetryBranch>(&action.value)) return &a->fork_id;
  return nullptr;
}

// Both values are escaped, but name is copied in raw and must be a plain key. With key k, name
// question and text hi, the result is {"action_key":"k","question":"hi"}.
std::string keyed_text_payload(std::string_view action_key, std::string_view name, std::string_view text) {
  std::string out = "{\"action_key\":";
  vorlith_core::json::append_string(out, action_key);
  out += ",\"";
  out += name;
  out += "\":";
  vorlith_core::json::append_string(out, text);
  out += '}';
  return out;
}

// One downstream stage as kAffectedStages returns it. Both flags refer to the current dispatch
// only: has_frozen_inputs means an input row exists for it, and launched means its launch job is
// leased, complete or has a dispatch start time. A launch job that is still pending with no start
// time leaves launched false.
struct AffectedStage {
  std::string id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string status;
  bool has_frozen_inputs = false;
  bool launched = false;
};

// The fork_id, attempt and dispatch_id describe the stage that became outdated, while
// source_fork_id and source_revision_seq point at the retry that caused it.
std::string invalidation_payload(std::string_view run_id, const AffectedStage& stage, std::string_view source_fork_id,
                                 std::int64_t source_revision_seq, std::string_view action_id) {
  std::string out = "{\"schema_version\":1,\"run_id\":";
  vorlith_core::json::append_string(out, run_id);
  out += ",\"fork_id\":";
  vorlith_core::json::append_string(out, stage.id);
  out += ",\"attempt\":" + std::to_string(stage.attempt) + ",\"dispatch_id\":";
  vorlith_core::json::append_string(out, stage.dispatch_id);
  out += ",\"source_fork_id\":";
  vorlith_core::json::append_string(out, source_fork_id);
  out += ",\"source_revision_seq\":" + std::to_string(source_revision_seq) + ",\"action_id\":";
  vorlith_core::json::append_string(out, action_id);
  out += '}';
  return out;
}

// After the parent retried flow stage `source`: each stage that consumed
// its output is stopped or rebuilt from the new inputs.
DbResult<void> invalidate_downstream(sqlite3* db, std::string_view run_id, std::string_view source, std::int64_t now) {
  // The retry must already be in the event log when this runs, because the sequence number of the
  // newest one is what ties each invalidation to its cause.
  std::int64_t source_revision_seq = 0;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kSourceRevision, run_id, source); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto seq = read.required_int64(0);
    if (!seq) return std::unexpected(seq.error());
    source_revision_seq = *seq;
  }
  // Rows are copied out and the statement is closed before the loop starts, since the loop writes
  // to supervisor_jobs, which the query reads. UNION drops repeats: if B and C both feed D, D
  // appears once, and a cycle still ends. The source itself is excluded.
  std::vector<AffectedStage> stages;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kAffectedStages, run_id, source); !ok) return ok;
    auto rows = collect_rows(read, [](Row& row) {
      return AffectedStage{row.expect<std::string>(0, "id"),         row.expect<std::int64_t>(1, "attempt"),
                           row.expect<std::string>(2, "dispatch_id"), row.expect<std::string>(3, "status"),
                           row.expect<bool>(4, "has_frozen_inputs"),  row.expect<bool>(5, "launched")};
    });
    if (!rows) return std::unexpected(rows.error());
    stages = std::move(*rows);
  }
  for (const auto& stage : stages) {
    // These stages get neither an invalidation event nor a rebuild from this pass.
    if (stage.status == "retrying" || stage.status == "cancelled") continue;
    // The lookup is by dispatch, so a second retry of the source doesn't invalidate the same
    // dispatch twice, while a later dispatch of the same stage can be invalidated again.
    auto invalidated = load_stage_invalidation(db, run_id, stage.id, stage.dispatch_id);
    if (!invalidated) return std::unexpected(invalidated.error());
    if (*invalidated) continue;
    // Missing inputs are normal before launch, but after it they mean the records contradict each
    // other, and the whole pass stops with an error.
    if (!stage.has_frozen_inputs) {
      if (stage.launched) return std::unexpected(flow_dependency_error("executing consumer lost its frozen inputs"));
      // It consumed nothing yet and takes the new inputs when it launches.
      continue;
    }
    // The id is built from run, stage and attempt instead of the wake job. It takes the place of
    // the job id in the calls below, which is why both can use action index 0.
    auto action_id = flow_rebuild_job_id(run_id, stage.id, stage.attempt);
    const bool validating = stage.status == "validating";
    // The cancel goes first so that its own request event comes before the invalidation.
    // cancel_pending_rebuild depends on the reverse order, where a cancel event later than the
    // invalidation drops the rebuild.
    if (validating) {
      if (auto ok = apply_cancel_action(db, action_id, run_id, stage.id, 0, kRebuildReason, now, false); !ok)
        return ok;
    }
    // The payload uses the attempt and dispatch read before any rebuild, so it names the run of
    // the stage whose inputs are out of date.
    if (auto seq = append_supervisor_event(db, run_id, stage.id, event_kind::kFlowStageInvalidated,
                                           invalidation_payload(run_id, stage, source, source_revision_seq, action_id),
                                           now);
        !seq)
      return std::unexpected(seq.error());
    // A validating stage is rebuilt once its stop completed.
    if (!validating) {
      if (auto ok = apply_retry_action(db, action_id, run_id, 0, stage.id, kRebuildReason, true, now); !ok) return ok;
    }
  }
  return {};
}

// Sends an instruction to a running branch by queueing a job and logging an event. The branch's
// tile, agent type, attempt and dispatch are copied into the payload, which pins the follow-up to
// the attempt that is current now.
DbResult<void> apply_followup(sqlite3* db, std::string_view wake_job_id, std::string_view run_id, std::int64_t index,
                              const SupervisorAction::RequestBranchFollowup& followup, std::int64_t now) {
  auto instruction = bounded_action_text(followup.instruction);
  if (!instruction) return std::unexpected(instruction.error());
  ControlBranchFollowup payload;
  std::string status;
  {
    Statement read;
    // Searching by run and fork together makes a fork of another run look missing, so an action
    // can't reach outside its own run.
    if (auto ok = prepare_cached_bound(read, db, kFollowupFork, run_id, followup.fork_id); !ok) return ok;
    auto found = read.step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(SessionDbError::schema("action fork does not belong to wake run"));
    // A column that fails to convert is noted in the Row instead of being returned, so take_error
    // has to be checked before the values are used.
    Row row(read);
    status = row.expect<std::string>(0, "status");
    payload.tile_id = row.expect<std::string>(1, "tile_id");
    payload.agent_type = row.expect<std::string>(2, "agent_type");
    payload.attempt = row.expect<std::int64_t>(3, "attempt");
    payload.dispatch_id = row.expect<std::string>(4, "dispatch_id");
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
  // Other states are refused, including validating and done, because the instruction is meant for
  // a branch that is still at work.
  if (status != "running" && status != "waiting" && status != "stuck")
    return std::unexpected(SessionDbError::schema("followup branch is not active"));
  payload.schema_version = 1;
  payload.run_id = std::string(run_id);
  payload.fork_id = followup.fork_id;
  payload.instruction = *instruction;
  // The id and key come from the wake job and the position of the action, so two follow-ups in one
  // batch get separate jobs.
  auto job = control_job(wake_job_id, index);
  if (auto ok = run_statement(db, kInsertFollowup, job.id, run_id, followup.fork_id, job.key,
                              SupervisorControlPayload{std::move(payload)}.serialize(), now);
      !ok)
    return ok;
  auto seq = append_supervisor_event(db, run_id, followup.fork_id, event_kind::kBranchFollowupRequested,
                                     keyed_text_payload(job.key, "instruction", *instruction), now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

}  // namespace

// Checks the batch as a whole before anything is written. Questions alone are allowed in any run
// state; one other action in the list requires a running run. For example, a question plus a
// cancel is refused on a partial run, but the question alone passes.
DbResult<void> validate_wake_actions(sqlite3* db, std::string_view wake_job_id,
                                     std::span<const SupervisorAction> actions) {
  std::string status;
  {
    // The run is looked up before the empty-list shortcut, so an unknown wake job is an error even
    // when there are no actions.
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kRunStatus, wake_job_id); !ok) return ok;
    auto found = read.step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(no_row_error());
    auto text = read.required_text(0);
    if (!text) return std::unexpected(text.error());
    status = std::move(*text);
  }
  if (actions.empty()) return {};
  bool only_questions = true, completes = false;
  std::size_t completions = 0, fork_actions = 0;
  for (const auto& action : actions) {
    bool question = std::holds_alternative<SupervisorAction::RequestUserInput>(action.value);
    only_questions = only_questions && question;
    if (std::holds_alternative<SupervisorAction::DeclareRunComplete>(action.value)) {
      completes = true;
      ++completions;
    }
    if (fork_of(action)) ++fork_actions;
  }
  if (!only_questions && status != "running")
    return std::unexpected(SessionDbError::schema("supervisor run is not running"));
  // Completion is refused if the user has spoken since the events this wake covered; otherwise the
  // run could end with that command unanswered. Other actions don't need this check.
  if (completes) {
    Statement newer;
    if (auto ok = prepare_cached_bound(newer, db, kNewerDirection, wake_job_id); !ok) return ok;
    auto row = newer.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto exists = newer.required_bool(0);
    if (!exists) return std::unexpected(exists.error());
    if (*exists)
      return std::unexpected(SessionDbError::schema("new user direction must be handled before completing this task"));
  }
  // One completion plus a cancel gives completions 1 and fork_actions 1, which is refused. One
  // completion plus a question passes, as a question doesn't touch a branch.
  if (completions > 1 || (completions == 1 && fork_actions > 0))
    return std::unexpected(SessionDbError::schema("conflicting supervisor actions"));
  // The views point into the actions, which outlive the set. A cancel and a retry for the same
  // fork clash just like two cancels, because the kind isn't part of the key.
  std::unordered_set<std::string_view> forks;
  for (const auto& action : actions)
    if (const auto* fork = fork_of(action); fork && !forks.insert(*fork).second)
      return std::unexpected(SessionDbError::schema("multiple lifecycle actions for fork"));
  return {};
}

// Applies a single action and expects validate_wake_actions to have accepted the batch. The index
// must be the action's position in that batch, since job ids and keys are derived from it.
DbResult<void> apply_supervisor_actions(sqlite3* db, std::string_view wake_job_id, std::string_view run_id,
                                        std::int64_t index, const SupervisorAction& action, std::int64_t now) {
  if (const auto* question = std::get_if<SupervisorAction::RequestUserInput>(&action.value)) {
    auto text = bounded_action_text(question->question);
    if (!text) return std::unexpected(text.error());
    // A question creates no job. Only the key of the control job name is used, to label an event
    // that belongs to the run and to no fork.
    auto key = control_job(wake_job_id, index).key;
    auto seq = append_supervisor_event(db, run_id, std::nullopt, event_kind::kSupervisorUserInputRequested,
                                       keyed_text_payload(key, "question", *text), now);
    if (!seq) return std::unexpected(seq.error());
    return {};
  }
  if (const auto* followup = std::get_if<SupervisorAction::RequestBranchFollowup>(&action.value))
    return apply_followup(db, wake_job_id, run_id, index, *followup, now);
  if (const auto* cancel = std::get_if<SupervisorAction::CancelBranch>(&action.value)) {
    // The final false keeps finished branches as they are: cancelling a branch that is done
    // succeeds without a change.
    auto reason = bounded_action_text(cancel->reason);
    if (!reason) return std::unexpected(reason.error());
    return apply_cancel_action(db, wake_job_id, run_id, cancel->fork_id, index, *reason, now, false);
  }
  if (const auto* retry = std::get_if<SupervisorAction::RetryBranch>(&action.value)) {
    // The retry has to come before invalidate_downstream, which looks up the newest retry event of
    // this fork.
    if (auto ok = apply_retry_action(db, wake_job_id, run_id, index, retry->fork_id, retry->reason, false, now); !ok)
      return ok;
    auto flow = verify_flow_graph_registration(db, run_id);
    if (!flow) return std::unexpected(flow.error());
    // Runs without a registered flow graph have no downstream stages to rebuild, so the retry
    // alone is enough.
    if (!*flow) return {};
    return invalidate_downstream(db, run_id, retry->fork_id, now);
  }
  // The other four kinds have returned by now. std::get throws if a new kind is added to the
  // variant without its own branch above.
  const auto& complete = std::get<SupervisorAction::DeclareRunComplete>(action.value);
  // The run is marked complete first, so a refused completion leaves no event claiming it
  // happened.
  if (auto ok = declare_run_complete(db, run_id, complete.winner_fork_id, wake_job_id, now); !ok) return ok;
  std::string payload = "{\"winner_fork_id\":";
  vorlith_core::json::append_string(payload, complete.winner_fork_id);
  payload += '}';
  auto seq =
      append_supervisor_event(db, run_id, complete.winner_fork_id, event_kind::kRunDeclaredComplete, payload, now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

// Without a message the report argument is ignored and an empty report is stored, with NULL for
// the message id and sequence.
DbResult<void> record_wake_result(sqlite3* db, std::string_view wake_job_id, const RowId& parent_session_id,
                                  const std::optional<WakeReportMessage>& message, std::string_view report,
                                  std::int64_t now) {
  if (!message) return run_statement(db, kSilentWakeResult, wake_job_id, parent_session_id, now);
  return run_statement(db, kReportedWakeResult, wake_job_id, parent_session_id, message->message_id, message->seq,
                       report, now);
}

}  // namespace vorlith_supervisor
