// The per-fork projection of the run view: the raw rows behind one fork
// (machine attempt, flow stage, jobs, validation snapshot, winner and
// review records) turned into the few facts a reader acts on.
#include <algorithm>

#include "run_statement.hpp"
#include "vorlith_supervisor/evidence/branch_evidence.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The join goes through the fork's present dispatch_id, so a machine attempt left from an earlier
// dispatch yields no row. The inner select takes the response event with the highest seq for that
// dispatch and gives NULL when there is none.
constexpr std::string_view kMachineState =
    "SELECT m.phase,(SELECT json_extract(e.payload_json,'$.details.text') FROM supervisor_events e "
    "WHERE e.run_id=f.run_id AND e.fork_id=f.id AND e.kind='machine_response' AND "
    "json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id ORDER BY e.seq DESC LIMIT 1),m.error_text "
    "FROM machine_attempts m JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id WHERE f.run_id=?1 AND f.id=?2";

constexpr std::string_view kStageRow =
    "SELECT s.stage_key,s.is_result,r.status FROM supervisor_flow_stages s JOIN ensemble_runs r ON r.id=s.run_id "
    "WHERE s.run_id=?1 AND s.fork_id=?2";

// Attempt and dispatch must both match the job's payload, so a validation completed for attempt 1
// does not count once the fork is on attempt 2. Equality with NULL is not true in SQL, so a fork
// without a dispatch gets no match.
constexpr std::string_view kCompleteValidation =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND kind='validate_branch' AND "
    "status='complete' AND json_extract(payload_json,'$.attempt')=?3 AND "
    "json_extract(payload_json,'$.dispatch_id')=?4)";

// The winner must be named from both sides, by the run's winner_fork_id and by the fork's own
// flag, and the artifact and git columns must be filled. A row that passes is only a candidate;
// apply_eligible goes on to check evidence and decisions.
constexpr std::string_view kApplyCandidate =
    "SELECT EXISTS(SELECT 1 FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id WHERE r.id=?1 AND "
    "f.id=?2 AND r.status='complete' AND r.winner_fork_id=f.id AND f.winner=1 AND f.status='done' AND "
    "f.artifact_path IS NOT NULL AND f.artifact_sha256 IS NOT NULL AND f.changed_files_json IS NOT NULL AND "
    "f.base_oid IS NOT NULL AND f.git_common_dir IS NOT NULL)";

// What one projection loads more than once: validation snapshots (a 4 MiB
// patch is read and hashed on each load; the caller's memo may span every
// fork of a view, whose stages read their upstreams' snapshots) and the
// fork's patch review target. Nothing is written while the projection
// runs, so a value loaded once holds for the whole call.
struct ProjectionMemo {
  // Borrowed from the caller and must outlive this memo, since loaded values are shared through
  // it.
  ValidationSnapshotMemo& snapshots;
  bool snapshot_loaded = false;
  // Null both before the first load and after a load that gave nothing; snapshot_loaded tells the
  // two apart.
  const ValidationSnapshot* snapshot = nullptr;
  bool target_loaded = false;
  // Keeps a failed load as well as a good one, so each later reader in the same projection sees
  // the same error without another attempt.
  std::optional<DbResult<PatchReviewTarget>> target;
};

// The evidence judgement over the memo's snapshot, loaded on first use;
// without one (no snapshot, or it does not load) the judgement loads it
// itself and reports what that finds.
DbResult<bool> evidence_valid(sqlite3* db, const ForkView& fork, ProjectionMemo& memo) {
  if (!memo.snapshot_loaded) {
    // Set before the lookup, so a lookup that fails is not repeated on the next call; that call
    // goes straight to the fallback at the end.
    memo.snapshot_loaded = true;
    auto job_id = current_validation_snapshot_job_id(db, fork.run_id, fork.id);
    if (job_id) {
      auto snapshot = memo.snapshots.load(db, *job_id);
      if (snapshot) memo.snapshot = *snapshot;
    }
  }
  if (memo.snapshot) return project_validation_evidence_of(db, fork.run_id, fork.id, *memo.snapshot);
  return project_validation_evidence(db, fork.run_id, fork.id, &memo.snapshots);
}

// The reference points into the memo and is valid only as long as the memo is. The optional is
// always filled before it is dereferenced, because the first call stores the result whether it is
// a target or an error.
const DbResult<PatchReviewTarget>& review_target(sqlite3* db, const ForkView& fork, ProjectionMemo& memo) {
  if (!memo.target_loaded) {
    memo.target_loaded = true;
    memo.target = load_patch_review_target(db, fork.run_id, fork.id, &memo.snapshots);
  }
  return *memo.target;
}

// The launch job is found by a derived id rather than a query: dispatch "d1" gives "job-d1".
std::string launch_job_id_of(std::string_view dispatch_id) { return "job-" + std::string(dispatch_id); }

// "cancelled" is left out on purpose of the callers: flow_stage treats it separately, because a
// cancelled fork may still be stopping or may have failed to stop.
bool is_failed_status(std::string_view status) {
  return status == "lost" || status == "stuck" || status == "failed" || status == "timeout";
}

// Only a source preflight failure gets its own reason; every other class, whatever its text, is
// shown as launch_unavailable.
std::string_view launch_failure_reason(std::optional<std::string_view> error_text) {
  return classify_launch_failure(error_text) == LaunchFailureClass::SourcePreflightFailed
             ? "source_preflight_failed"
             : "launch_unavailable";
}

// A fork without a machine attempt is a success with an empty optional, which later sends
// active_stage to the launch job instead.
DbResult<std::optional<ForkMachineState>> load_machine_state(sqlite3* db, const ForkView& fork) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kMachineState, fork.run_id, fork.id); !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<ForkMachineState>{};
  Row row(statement);
  auto phase_text = row.expect<std::string>(0, "phase");
  auto error = row.expect<std::optional<std::string>>(2, "error_text");
  // Errors from both expect calls above are collected here, before either value is used. The
  // response text in column 1 is read after this check, so trouble with it does not fail the
  // projection.
  if (auto failure = row.take_error()) return std::unexpected(std::move(*failure));
  auto phase = read_machine_attempt_phase(phase_text);
  if (!phase) return std::unexpected(SessionDbError::integrity("machine dispatch: invalid projected phase"));
  return std::optional<ForkMachineState>{ForkMachineState{*phase, row.lenient<std::string>(1), std::move(error)}};
}

// Working data for one flow_stage call. Only view is handed out; upstream and run_status feed the
// choice of phase.
struct Stage {
  FlowStageView view;
  std::vector<UpstreamStageRow> upstream;
  std::string run_status;
};

// A fork stored as done is shown as done only if its validation evidence holds and its launch
// inputs were materialized. Otherwise an error goes back, and project_fork_stage decides by its
// kind whether to show an invalid flow state or to fail.
DbResult<void> done_check(sqlite3* db, const ForkView& fork, std::string_view launch_job_id, FlowStageView& stage,
                          ProjectionMemo& memo) {
  auto valid = evidence_valid(db, fork, memo);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!*valid) return std::unexpected(flow_dependency_error("completed stage has invalid validation evidence"));
  if (auto ok = check_stage_inputs_materialized(db, launch_job_id, &memo.snapshots); !ok) return ok;
  stage.phase = "done";
  return {};
}

DbResult<void> failed_stage(sqlite3* db, const ForkView& fork, std::string_view launch_job_id, FlowStageView& stage) {
  stage.phase = "failed";
  auto launch = undispatched_launch_state(db, launch_job_id, fork.run_id, fork.id);
  if (!launch) {
    // No matching launch row is a normal case: the stage stays failed, just without a reason.
    if (is_no_row_error(launch.error())) return {};
    return std::unexpected(std::move(launch.error()));
  }
  if (launch->status == "failed")
    stage.reason = std::string(launch_failure_reason(launch->error_text ? std::optional<std::string_view>(*launch->error_text)
                                                                        : std::nullopt));
  return {};
}

// Asks three questions in a fixed order: has the dispatch started, are the inputs resolved, and
// what is the launch job's status. Each answer makes the later questions pointless.
DbResult<void> launch_stage(sqlite3* db, const ForkView& fork, std::string_view launch_job_id, const Stage& s,
                            FlowStageView& stage, ProjectionMemo& memo) {
  auto launch = launch_job_state(db, launch_job_id, fork.run_id, fork.id);
  if (!launch) return std::unexpected(std::move(launch.error()));
  // After the dispatch has started, only the fork's own status matters, and it separates waiting
  // for input from running.
  if (launch->dispatch_started_at) {
    stage.phase = fork.status == "waiting" ? "waiting_input" : "running";
    return {};
  }
  // Inputs come before the job's status: a pending job whose upstream has not finished reads
  // waiting_dependencies, not queued.
  auto bindings = resolve_stage_input_bindings(db, fork.run_id, fork.id, &memo.snapshots);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  if (!*bindings) {
    // A stopped upstream turns the wait into a block, so the reader does not expect the stage to
    // start by itself.
    if (find_stopped_upstream(s.upstream)) {
      stage.phase = "blocked";
      stage.reason = "upstream_unavailable";
    } else {
      stage.phase = "waiting_dependencies";
    }
    return {};
  }
  if (launch->status == "leased") {
    stage.phase = "preparing";
  } else if (launch->status == "pending") {
    stage.phase = "queued";
  } else {
    // Reached by any job status other than leased or pending while no dispatch has started, so the
    // launch itself is what stands in the way.
    stage.phase = "blocked";
    stage.reason = std::string(launch_failure_reason(
        launch->error_text ? std::optional<std::string_view>(*launch->error_text) : std::nullopt));
  }
  return {};
}

// The machine attempt's phase decides when there is one. Without an attempt, or with a running
// one, the launch job and the fork status decide.
DbResult<void> active_stage(sqlite3* db, const ForkView& fork, std::string_view launch_job_id, const Stage& s,
                            FlowStageView& stage, ProjectionMemo& memo) {
  if (!fork.machine) return launch_stage(db, fork, launch_job_id, s, stage, memo);
  switch (fork.machine->phase) {
    case MachineAttemptPhase::preparing:
    case MachineAttemptPhase::thread_ready:
    case MachineAttemptPhase::turn_starting:
      stage.phase = "preparing";
      return {};
    case MachineAttemptPhase::paused:
    case MachineAttemptPhase::paused_before_start:
      stage.phase = "paused";
      return {};
    case MachineAttemptPhase::uncertain:
      stage.phase = "blocked";
      stage.reason = "execution_uncertain";
      return {};
    // This function is called only for forks stored as running or waiting, so a terminal attempt
    // here means the machine has ended while the fork's status has not moved on yet.
    case MachineAttemptPhase::terminal:
      stage.phase = "validating";
      return {};
    case MachineAttemptPhase::aborted:
      stage.phase = "failed";
      return {};
    // Not settled here, because launch_stage can still tell running from waiting_input by the
    // fork's status.
    case MachineAttemptPhase::running:
      break;
  }
  return launch_stage(db, fork, launch_job_id, s, stage, memo);
}

// The flow stage of a fork of a registered flow run; none for a run that
// is not one. Schema and Integrity errors are the caller's to absorb.
DbResult<std::optional<FlowStageView>> flow_stage(sqlite3* db, const ForkView& fork, ProjectionMemo& memo) {
  auto registered = verify_flow_graph_registration(db, fork.run_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) return std::optional<FlowStageView>{};
  // The launch job id, the input manifest and the cancel lookups below are all keyed by the
  // dispatch, so a registered stage cannot be judged without one.
  if (!fork.dispatch_id) return std::unexpected(flow_dependency_error("stage lost dispatch"));
  const std::string& dispatch_id = *fork.dispatch_id;
  const std::string launch_job_id = launch_job_id_of(dispatch_id);

  Stage s;
  {
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kStageRow, fork.run_id, fork.id); !ok)
      return std::unexpected(ok.error());
    auto found = statement.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(no_row_error());
    Row row(statement);
    s.view.stage_key = row.expect<std::string>(0, "stage_key");
    s.view.is_result = row.expect<bool>(1, "is_result");
    s.run_status = row.expect<std::string>(2, "status");
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
  auto upstream = load_upstream_stage_rows(db, fork.run_id, fork.id);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  s.upstream = std::move(*upstream);
  s.view.phase = "queued";

  // Having no manifest is allowed. The identity checks are then skipped and the upstream rows
  // reach the view as they were loaded.
  auto manifest = load_flow_input_manifest(db, dispatch_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (*manifest) {
    const auto& m = (*manifest)->manifest;
    // The count is compared because the loop below only walks the upstream rows. With upstreams A
    // and B and a manifest of A, B and C, each row would find its binding and the extra input
    // would go unnoticed.
    if (m.run_id != fork.run_id || m.fork_id != fork.id || m.attempt != fork.attempt ||
        m.inputs.size() != s.upstream.size())
      return std::unexpected(flow_dependency_error("projected inputs changed stage identity"));
    for (auto& row : s.upstream) {
      const auto* binding = find_upstream_binding(m.inputs, row);
      if (!binding) return std::unexpected(flow_dependency_error("projected input changed dependency"));
      row.input = StageInputView{binding->attempt, binding->dispatch_id, binding->snapshot_oid,
                                 binding->artifact_sha256};
    }
  }
  for (const auto& row : s.upstream)
    s.view.dependencies.push_back(
        StageDependencyView{row.stage_key, row.fork_id, row.label, row.attempt, row.status, row.is_input, row.input});

  auto pending_cancel = has_pending_cancel(db, fork.run_id, fork.id, dispatch_id);
  if (!pending_cancel) return std::unexpected(std::move(pending_cancel.error()));
  const bool pc = *pending_cancel;
  const std::string& r = s.run_status;
  const std::string& f = fork.status;
  // Kept as a lambda so the query runs only on the two cancelled paths that need it, and only
  // after a pending cancel has been ruled out.
  auto failed_cancel = [&]() { return has_failed_cancel_job(db, fork.run_id, fork.id, dispatch_id); };
  FlowStageView& stage = s.view;

  // Moves the view out, so it may be called once, as the last step. The helpers write to s.view
  // through the stage reference, and they finish as arguments before the move happens.
  auto finish = [&](DbResult<void> ok) -> DbResult<std::optional<FlowStageView>> {
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::optional<FlowStageView>{std::move(s.view)};
  };

  // In a cancelled run the order sets the priority: a pending cancel hides everything else,
  // finished work stays done, and a failed stop is reported before a failed or cancelled fork
  // status.
  if (r == "cancelled") {
    if (pc) {
      stage.phase = "stopping";
      return finish({});
    }
    if (f == "done") return finish(done_check(db, fork, launch_job_id, stage, memo));
    auto failed = failed_cancel();
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (*failed) {
      stage.phase = "blocked";
      stage.reason = "stop_failed";
      return finish({});
    }
    if (is_failed_status(f)) return finish(failed_stage(db, fork, launch_job_id, stage));
    if (f == "cancelled") {
      stage.phase = "cancelled";
      return finish({});
    }
    // The fork still has an active status in a cancelled run. If its launch was dispatched,
    // something may still be running, so it is stopping; if not, there is nothing to stop and it
    // counts as cancelled.
    auto started = launch_dispatch_started(db, launch_job_id, fork.run_id, fork.id);
    if (!started) return std::unexpected(std::move(started.error()));
    stage.phase = *started ? "stopping" : "cancelled";
    return finish({});
  }
  // The fork was cancelled although its run was not. With neither a pending nor a failed cancel it
  // falls through, since a running run may be rebuilding it; the plain cancelled answer comes
  // further down.
  if (f == "cancelled") {
    if (pc) {
      stage.phase = "stopping";
      return finish({});
    }
    auto failed = failed_cancel();
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (*failed) {
      stage.phase = "blocked";
      stage.reason = "stop_failed";
      return finish({});
    }
  }
  if (r == "running") {
    if (f == "retrying") {
      stage.phase = "rebuilding";
      return finish({});
    }
    // Asked before the fork's final status is looked at, so a true answer shows even a done or
    // failed fork as rebuilding and skips its evidence check.
    auto invalidated = no_later_stop_events(db, fork.run_id, fork.id, dispatch_id);
    if (!invalidated) return std::unexpected(std::move(invalidated.error()));
    if (*invalidated) {
      stage.phase = "rebuilding";
      return finish({});
    }
  }
  if (f == "done") return finish(done_check(db, fork, launch_job_id, stage, memo));
  if (is_failed_status(f)) return finish(failed_stage(db, fork, launch_job_id, stage));
  if (f == "running" || f == "waiting") return finish(active_stage(db, fork, launch_job_id, s, stage, memo));
  if (f == "cancelled") {
    stage.phase = "cancelled";
    return finish({});
  }
  if (f == "validating") {
    stage.phase = "validating";
    return finish({});
  }
  // A status not handled above is an error rather than a guess. "retrying" also ends here when the
  // run is neither running nor cancelled.
  return std::unexpected(flow_dependency_error("unknown projected stage status"));
}

// Separates errors about the stored data, which become an invalid flow state in the view, from
// other kinds, which must fail the projection.
bool absorbed(const SessionDbError& error) {
  return error.kind() == SessionDbError::Kind::Schema || error.kind() == SessionDbError::Kind::Integrity;
}

// Each failed read answers false, so a database error withholds the apply action instead of
// failing the whole view. The single EXISTS query goes first and spares most forks the evidence
// work.
bool apply_eligible(sqlite3* db, const ForkView& fork, ProjectionMemo& memo) {
  auto candidate = query_bool(db, kApplyCandidate, fork.run_id, fork.id);
  if (!candidate || !*candidate) return false;
  auto winning = check_winner_validation(db, fork.run_id, fork.id, &memo.snapshots);
  if (!winning || !*winning) return false;
  // Rejected: load_patch_review_state over the memo's review target.
  const auto& target = review_target(db, fork, memo);
  if (!target) return false;
  auto decisions = load_patch_review_decisions(db, *target);
  // One rejection anywhere in the list is enough; a decision recorded after it does not lift it.
  if (!decisions || std::find(decisions->begin(), decisions->end(), PatchReviewAction::Rejected) != decisions->end())
    return false;
  auto applied = winner_patch_applied(db, fork.run_id, fork.id);
  return applied && !*applied;
}

// Offered only for a failed validation whose patch is not applied, in a run whose running policy
// loads and still has retries. As in apply_eligible, a read that fails counts as no.
bool fix_request_eligible(sqlite3* db, const ForkView& fork, ProjectionMemo& memo) {
  const auto& target = review_target(db, fork, memo);
  if (!target) return false;
  if (target->validation_outcome != "failed" || target->winner_patch_applied) return false;
  auto policy = load_running_run_policy(db, fork.run_id);
  if (!policy) return false;
  auto budget = parse_retry_budget(*policy);
  // The budget may equal the current attempt: with a budget of 2, attempt 2 can still ask for a
  // fix and attempt 3 cannot.
  if (!budget || *budget < target->attempt) return false;
  auto decisions = load_patch_review_decisions(db, *target);
  if (!decisions) return false;
  // An earlier fix request blocks a second one for the same target. An empty list passes.
  return std::none_of(decisions->begin(), decisions->end(), [](PatchReviewAction a) {
    return a == PatchReviewAction::Rejected || a == PatchReviewAction::FixRequested;
  });
}

// Flags are only ever raised here. If the target or its decisions do not load, the fork keeps the
// values it came in with.
void load_review_flags(sqlite3* db, ForkView& fork, ProjectionMemo& memo) {
  const auto& target = review_target(db, fork, memo);
  if (!target) return;
  auto decisions = load_patch_review_decisions(db, *target);
  if (!decisions) return;
  for (auto action : *decisions) {
    if (action == PatchReviewAction::Opened) fork.patch_review_opened = true;
    if (action == PatchReviewAction::Rejected) fork.patch_rejected = true;
    if (action == PatchReviewAction::FixRequested) fork.fix_after_validation_requested = true;
  }
}

}  // namespace

// For a single fork, with a memo that lives for this call. Callers that project several forks
// should share one through the other overload.
DbResult<void> project_fork_stage(sqlite3* db, ForkView& fork) {
  ValidationSnapshotMemo snapshots;
  return project_fork_stage(db, fork, snapshots);
}

DbResult<void> project_fork_stage(sqlite3* db, ForkView& fork, ValidationSnapshotMemo& snapshots) {
  auto machine = load_machine_state(db, fork);
  if (!machine) return std::unexpected(std::move(machine.error()));
  // Must be stored before flow_stage runs, because active_stage reads the attempt from the fork
  // itself.
  fork.machine = std::move(*machine);

  ProjectionMemo memo{snapshots, false, nullptr, false, std::nullopt};
  auto stage = flow_stage(db, fork, memo);
  if (stage) {
    fork.flow = std::move(*stage);
  } else if (absorbed(stage.error())) {
    // Damaged flow data replaces only the flow part, so the rest of the fork is still projected.
    fork.flow = invalid_flow_state_stage();
  } else {
    return std::unexpected(std::move(stage.error()));
  }

  auto visible = query_bool(db, kCompleteValidation, fork.run_id, fork.id, fork.attempt, fork.dispatch_id);
  if (!visible) return std::unexpected(std::move(visible.error()));
  // Until validation has completed for this very attempt and dispatch, the result fields may
  // belong to an earlier one, so they are removed from the view. The database row is untouched.
  if (!*visible) {
    fork.artifact_path.reset();
    fork.artifact_sha256.reset();
    fork.changed_files_json.reset();
    fork.validation_outcome.reset();
    fork.validation_report_json.reset();
    fork.git_validation_evidence_json.reset();
  }

  // Reuses the snapshot if flow_stage already loaded it. An error that could matter to the flow
  // phase is simply false here.
  auto valid = evidence_valid(db, fork, memo);
  fork.validation_evidence_valid = valid && *valid;
  fork.apply_eligible = apply_eligible(db, fork, memo);
  fork.fix_request_eligible = fix_request_eligible(db, fork, memo);
  auto applied = winner_patch_applied(db, fork.run_id, fork.id);
  // An error reads as not applied here, while apply_eligible treats the same error as a reason to
  // refuse.
  fork.winner_patch_applied = applied && *applied;
  load_review_flags(db, fork, memo);
  return {};
}

}  // namespace vorlith_supervisor
