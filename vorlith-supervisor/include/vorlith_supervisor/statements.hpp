#pragma once
// The supervisor store's statement texts that code outside its modules runs
// too (the benchmarks' bare floors time exactly these), one text each: the
// store's modules run them from here. Parameters are numbered as the comment
// of each says.

namespace vorlith_supervisor::statements {

// Flow, validation and retirement.

// Records the frozen snapshot of validation job ?1 (fork ?3 of run ?2, attempt
// ?4, dispatch ?5): commit ?6, Git check passed ?7 with evidence ?8, patch ?9,
// its artifact ?10 with digest ?11, changed files ?12, captured at ?13; a job's
// first snapshot stays.
inline constexpr char kInsertValidationSnapshot[] =
    "INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
    "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,captured_at) VALUES(?1,"
    "?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(job_id) DO NOTHING";

// Marks the artifact of validation job ?1 with digest ?2 published at ?4 (the
// first mark stays) while owner ?3 holds the job's live lease.
inline constexpr char kAcknowledgeValidationArtifact[] =
    "UPDATE supervisor_validation_snapshots SET artifact_published_at=COALESCE(artifact_published_at,?4) WHERE "
    "job_id=?1 AND artifact_sha256=?2 AND EXISTS(SELECT 1 FROM supervisor_jobs WHERE id=?1 AND status='leased' AND "
    "lease_owner=?3 AND lease_until>?4)";

// The Flow input manifest of dispatch ?1: its text, digest, materialised
// commit, run, fork and attempt.
inline constexpr char kFlowInputManifestRow[] =
    "SELECT manifest_json,manifest_sha256,materialized_commit_oid,run_id,fork_id,attempt FROM "
    "supervisor_flow_inputs WHERE dispatch_id=?1";

// Launch job ?1: its run, fork, payload and dispatch start, and the prompt its
// branch starts from (the run's prompt, a blank line, the fork's task).
inline constexpr char kLaunchJobBasePrompt[] =
    "SELECT j.run_id,j.fork_id,j.payload_json,j.dispatch_started_at,r.prompt || char(10) || char(10) || "
    "f.task_text FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='launch_branch'";

// What a winner check of fork ?2 of run ?1 reads first: its recipe and outcome,
// and which of its plan, digest, trust, report and Git evidence are missing.
inline constexpr char kForkWinnerValidation[] =
    "SELECT validator_recipe,validation_outcome,validation_plan_json IS NULL,validation_plan_sha256 IS NULL,"
    "validation_trust_json IS NULL,validation_report_json IS NULL,git_validation_evidence_json IS NULL FROM "
    "ensemble_forks WHERE run_id=?1 AND id=?2";

// How fork ?2 of run ?1 stores its validation plan, the plan's digest and its
// base, checked before any of them is read.
inline constexpr char kForkPlanRepresentation[] =
    "SELECT validation_plan_json IS NULL,typeof(validation_plan_json)='text',length(CAST(validation_plan_json AS "
    "BLOB)),validation_plan_sha256 IS NULL,typeof(validation_plan_sha256)='text',"
    "length(CAST(validation_plan_sha256 AS BLOB)),validation_report_json IS NOT NULL,base_oid IS NULL,"
    "length(CAST(base_oid AS BLOB)),typeof(base_oid)='text' FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// The validation plan, its digest and the base of fork ?2 of run ?1.
inline constexpr char kForkValidationPlan[] =
    "SELECT validation_plan_json,validation_plan_sha256,base_oid FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// How fork ?2 of run ?1 stores its validation trust, checked before it is read.
inline constexpr char kForkTrustRepresentation[] =
    "SELECT validation_trust_json IS NULL,typeof(validation_trust_json)='text',length(CAST(validation_trust_json "
    "AS BLOB)) FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// The validation trust of fork ?2 of run ?1.
inline constexpr char kForkValidationTrust[] =
    "SELECT validation_trust_json FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// The artifact path, digest and changed files fork ?2 of run ?1 records.
inline constexpr char kForkArtifact[] =
    "SELECT artifact_path,artifact_sha256,changed_files_json FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// The Git validation evidence of fork ?2 of run ?1.
inline constexpr char kForkGitEvidence[] =
    "SELECT git_validation_evidence_json FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// How fork ?2 of run ?1 stores its validation report, checked before it is
// read.
inline constexpr char kForkReportRepresentation[] =
    "SELECT validation_report_json IS NULL,typeof(validation_report_json)='text',"
    "length(CAST(validation_report_json AS BLOB)) FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// The validation report of fork ?2 of run ?1.
inline constexpr char kForkValidationReport[] =
    "SELECT validation_report_json FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// Which rows the snapshot of job ?1 may be, after a column list: its own, or
// the one of fork ?3 of run ?2 at attempt ?4 and dispatch ?5.
inline constexpr char kSnapshotRowsOfJob[] =
    " FROM supervisor_validation_snapshots WHERE job_id=?1 OR (run_id=?2 AND fork_id=?3 AND attempt=?4 AND "
    "dispatch_id=?5)";

// Queues retirement job ?1 of the Flow baseline of run ?2 under key ?3 with
// payload ?4, once, at ?5.
inline constexpr char kQueueFlowBaselineRetirement[] =
    "INSERT OR IGNORE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
    "available_at,created_at,updated_at) VALUES(?1,?2,NULL,'retire_flow_baseline',?3,?4,'pending',0,?5,?5,?5)";

// Completes Flow baseline retirement job ?1 at ?2 and clears its lease and
// error.
inline constexpr char kCompleteFlowBaselineJob[] =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,\n"
    "            updated_at=?2,error_text=NULL WHERE id=?1";

// Queues worktree retirement job ?1 of fork ?3 of run ?2 under key ?4 with
// payload ?5, once, at ?6.
inline constexpr char kQueueWorktreeRetirement[] =
    "INSERT OR IGNORE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
    "available_at,created_at,updated_at) VALUES(?1,?2,?3,'retire_worktree',?4,?5,'pending',0,?6,?6,?6)";

// Replaces the payload of job ?1 with ?2.
inline constexpr char kReplaceJobPayload[] =
    "UPDATE supervisor_jobs SET payload_json=?2 WHERE id=?1";

// The next event number of run ?1.
inline constexpr char kNextEventSeq[] =
    "SELECT COALESCE(MAX(seq),0)+1 FROM supervisor_events WHERE run_id=?1";

// Appends event ?2 of run ?1: fork ?3, kind ?4, payload ?5, time ?6.
inline constexpr char kInsertEvent[] =
    "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES(?1,?2,?3,?4,?5,?6)";

// The newest pending parent wake of run ?1, its id and payload.
inline constexpr char kNewestPendingWake[] =
    "SELECT id,payload_json FROM supervisor_jobs WHERE run_id=?1 AND kind='wake_parent' AND status='pending' ORDER "
    "BY created_at DESC LIMIT 1";

// The events of run ?1 numbered ?2 through ?3, in order.
inline constexpr char kEventRange[] =
    "SELECT seq,kind,payload_json,occurred_at,fork_id FROM supervisor_events WHERE run_id=?1 AND seq BETWEEN ?2 "
    "AND ?3 ORDER BY seq";

// Replaces pending wake ?1's payload with ?2, not due before ?3, updated at ?4.
inline constexpr char kWidenPendingWake[] =
    "UPDATE supervisor_jobs SET payload_json=?2,available_at=MAX(available_at,?3),updated_at=?4 WHERE id=?1";

// Completes job ?1 at ?2 and clears its lease and error.
inline constexpr char kCompleteLeasedJob[] =
    "UPDATE supervisor_jobs SET status='complete',lease_until=NULL,lease_owner=NULL,updated_at=?2,error_text=NULL "
    "WHERE id=?1";

// The machine attempt of dispatch ?1 as a native launch reads it.
inline constexpr char kLoadMachineAttempt[] =
    "SELECT "
    "launch_job_id,host_generation,claimant,payload_json,prompt_sha256,phase,thread_id,turn_id,turn_status,configuration_json,error_text,processes_stopped,client_message_id "
    "FROM machine_attempts WHERE dispatch_id=?1";

// Whether launch job ?1 still names fork ?3 of run ?2 as dispatched (?4,
// attempt ?5, tile ?6, cwd ?7) to the Codex agent with the attempt's payload.
inline constexpr char kLaunchStillCurrent[] =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks f JOIN supervisor_jobs j ON j.id=?1 AND j.run_id=f.run_id AND "
    "j.fork_id=f.id WHERE f.run_id=?2 AND f.id=?3 AND f.dispatch_id=?4 AND f.attempt=?5 AND f.tile_id=?6 AND "
    "f.cwd=?7 AND f.agent_type='codex' AND j.payload_json=(SELECT payload_json FROM machine_attempts WHERE "
    "dispatch_id=?4))";

// Fails the pending and leased parent wakes of run ?1 as cancelled at ?2.
inline constexpr char kFailRunWakes[] =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?2,error_text='run "
    "cancelled' WHERE run_id=?1 AND kind='wake_parent' AND status IN ('pending','leased')";

// 1 when run ?1 has a parent session, else 0.
inline constexpr char kRunHasParent[] =
    "SELECT COUNT(*) FROM ensemble_runs WHERE id=?1 AND parent_session_id IS NOT NULL";

// The status of run ?1.
inline constexpr char kRunStatus[] =
    "SELECT status FROM ensemble_runs WHERE id=?1";

// The forks of run ?1 not done or cancelled.
inline constexpr char kLiveForks[] =
    "SELECT id,tile_id,attempt,dispatch_id,status FROM ensemble_forks WHERE run_id=?1 AND status NOT IN "
    "('done','cancelled')";

// Fails the open launch, validation and follow-up jobs of fork ?2 of run ?1
// other than ?3 at ?4, keeping a validation under way.
inline constexpr char kFailForkJobs[] =
    "UPDATE supervisor_jobs SET "
    "status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?4,error_text='cancelled by supervisor' WHERE "
    "run_id=?1 AND fork_id=?2 AND id<>?3 AND kind IN ('launch_branch','validate_branch','branch_followup') AND "
    "status IN ('pending','leased') AND NOT (kind='validate_branch' AND EXISTS(SELECT 1 FROM ensemble_forks f "
    "WHERE f.run_id=?1 AND f.id=?2 AND f.status='validating'))";

// Cancels fork ?2 of run ?1 at ?3 unless it is validating.
inline constexpr char kCancelFork[] =
    "UPDATE ensemble_forks SET status=CASE WHEN status='validating' THEN status ELSE 'cancelled' END,ended_at=CASE "
    "WHEN status='validating' THEN ended_at ELSE COALESCE(ended_at,?3) "
    "END,updated_at=?3,state_version=state_version+1 WHERE run_id=?1 AND id=?2";

// Cancels run ?1 at ?2 if it is running, dismissing it unless it has a parent.
inline constexpr char kCancelRun[] =
    "UPDATE ensemble_runs SET status=CASE WHEN status='running' THEN 'cancelled' ELSE status END,ended_at=CASE "
    "WHEN status='running' THEN ?2 ELSE ended_at END,dismissed_at=CASE WHEN parent_session_id IS NOT NULL THEN "
    "NULL ELSE COALESCE(dismissed_at,?2) END,updated_at=?2 WHERE id=?1";

// Fails at ?1 the open worktree and baseline retirements of cancelled runs.
inline constexpr char kFailCancelledRetirements[] =
    "UPDATE supervisor_jobs SET "
    "status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?1,error_text='workspace retained after task "
    "cancellation' WHERE kind IN ('retire_worktree','retire_flow_baseline') AND status IN ('pending','leased') AND "
    "run_id IN (SELECT id FROM ensemble_runs WHERE status='cancelled')";

// How many controls of dispatch ?1 are sent or uncertain.
inline constexpr char kOpenControlCount[] =
    "SELECT COUNT(*) FROM machine_controls WHERE dispatch_id=?1 AND state IN ('sent','uncertain')";

// Extends to ?4 the live lease of owner ?3 on job ?1 of kind ?2, at ?5.
inline constexpr char kRenewJobLease[] =
    "UPDATE supervisor_jobs SET lease_until=?4,updated_at=?5 WHERE id=?1 AND kind=?2 AND status='leased' AND "
    "lease_owner=?3 AND lease_until>?5";

// The running runs with a parent session, with their policies.
inline constexpr char kRunningParentedRuns[] =
    "SELECT id,policy_json FROM ensemble_runs WHERE status='running' AND parent_session_id IS NOT NULL";

// The running, waiting or stuck forks of run ?1 with their clock times.
inline constexpr char kActiveForks[] =
    "SELECT id,started_at,last_observed_at FROM ensemble_forks WHERE run_id=?1 AND (status='running' OR "
    "status='waiting' OR status='stuck')";

// Whether fork ?2 of run ?1 has a paused machine attempt: it waits for the
// next host to resume it, so its clock is not running. An uncertain
// attempt is not waited for: nothing moves it but a reconciliation that
// may never come, so its branch goes stuck like any other gone quiet.
inline constexpr char kForkPaused[] =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks f JOIN machine_attempts a ON a.dispatch_id=f.dispatch_id WHERE "
    "f.run_id=?1 AND f.id=?2 AND (a.phase='paused' OR a.phase='paused_before_start'))";

// Whether fork ?2 of run ?1 runs a machine attempt waiting on an open
// interaction of its turn or a live descendant turn.
inline constexpr char kForkAwaitsInteraction[] =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks f JOIN machine_attempts a ON a.dispatch_id=f.dispatch_id JOIN "
    "machine_interactions i ON i.dispatch_id=a.dispatch_id WHERE f.run_id=?1 AND f.id=?2 AND a.phase='running' AND "
    "(i.state='pending' OR i.state='answered' OR i.state='sent') AND i.host_generation=a.host_generation AND "
    "((i.thread_id=a.thread_id AND i.turn_id=a.turn_id) OR EXISTS(SELECT 1 FROM machine_native_turns t JOIN "
    "machine_native_threads th ON th.thread_id=t.thread_id AND th.dispatch_id=a.dispatch_id WHERE "
    "t.dispatch_id=a.dispatch_id AND t.thread_id=i.thread_id AND t.turn_id=i.turn_id AND t.root_turn_id=a.turn_id "
    "AND t.status='inProgress' AND t.processes_stopped=0)))";

// The run, fork, attempt and dispatch of validation job ?1.
inline constexpr char kValidateJobIdentity[] =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='validate_branch'";

// The columns of a validation snapshot, in the order its readers take them; a
// FROM and WHERE follow.
inline constexpr char kSnapshotColumns[] =
    "SELECT "
    "job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,artifact_published_at,captured_at";

// Validation job ?1: its run, fork, attempt, dispatch, key and payload.
inline constexpr char kValidateJob[] =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id,j.idempotency_key,j.payload_json FROM supervisor_jobs j "
    "JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='validate_branch'";

// What fork ?2 of run ?1 is validated against: workspace, source, git
// directory, base and plan digest.
inline constexpr char kForkValidationSource[] =
    "SELECT r.workspace_id,f.source_cwd,f.git_common_dir,f.base_oid,f.validation_plan_sha256 FROM ensemble_forks f "
    "JOIN ensemble_runs r ON r.id=f.run_id WHERE f.run_id=?1 AND f.id=?2";

// The snapshot job of fork ?2 of run ?1 for its current attempt and dispatch.
inline constexpr char kCurrentSnapshotJob[] =
    "SELECT s.job_id FROM supervisor_validation_snapshots s JOIN ensemble_forks f ON f.run_id=s.run_id AND "
    "f.id=s.fork_id WHERE s.run_id=?1 AND s.fork_id=?2 AND s.attempt=f.attempt AND s.dispatch_id=f.dispatch_id";

// Run ?1's policy and its Flow contract digest, if it has one.
inline constexpr char kFlowRunPolicy[] =
    "SELECT r.policy_json,g.contract_sha256 FROM ensemble_runs r LEFT JOIN supervisor_flow_runs g ON g.run_id=r.id "
    "WHERE r.id=?1";

// How many forks run ?1 has.
inline constexpr char kForkCount[] =
    "SELECT COUNT(*) FROM ensemble_forks WHERE run_id=?1";

// The Flow stages of run ?1 in fork order.
inline constexpr char kFlowStages[] =
    "SELECT s.stage_key,s.fork_id,s.input_fork_id,s.is_result,f.ordinal FROM supervisor_flow_stages s\n        "
    "JOIN ensemble_forks f ON f.run_id=s.run_id AND f.id=s.fork_id WHERE s.run_id=?1 ORDER BY f.ordinal";

// The forks that fork ?2 of run ?1 depends on.
inline constexpr char kFlowDependencySources[] =
    "SELECT source_fork_id FROM supervisor_flow_dependencies WHERE run_id=?1 AND fork_id=?2 ORDER BY source_fork_id";

// 1 when fork ?2 of run ?1 still matches its Flow run's label ?3, task ?4, goal
// ?5, agent ?6 and recipe ?7.
inline constexpr char kFlowForkMatchesRun[] =
    "SELECT COALESCE(f.label=?3 AND f.task_text=?4 AND f.goal_text=?5 AND r.prompt=?5\n            AND "
    "f.agent_type=?6 AND f.validator_recipe=?7\n            AND f.source_cwd=g.source_cwd AND "
    "r.merge_strategy='consensus'\n            AND ((f.base_oid IS NULL AND f.git_common_dir IS NULL) OR "
    "(f.base_oid=g.base_oid AND f.git_common_dir=g.git_common_dir)),0)\n            FROM ensemble_forks f JOIN "
    "ensemble_runs r ON r.id=f.run_id JOIN supervisor_flow_runs g ON g.run_id=f.run_id\n            WHERE "
    "f.run_id=?1 AND f.id=?2";

// The success criteria of fork ?2 of run ?1.
inline constexpr char kForkSuccessCriteria[] =
    "SELECT success_criteria_json FROM ensemble_forks WHERE run_id=?1 AND id=?2";

// Up to two tmux incarnations recorded for tile ?1.
inline constexpr char kTileIncarnations[] =
    "SELECT tmux_incarnation FROM ensemble_forks WHERE tile_id=?1 AND tmux_incarnation IS NOT NULL LIMIT 2";

// Leases pending job ?1 to ?3 until ?2, at ?4, counting the attempt.
inline constexpr char kLeasePendingJob[] =
    "UPDATE supervisor_jobs SET "
    "status='leased',attempts=attempts+1,lease_until=?2,lease_owner=?3,updated_at=?4,error_text=NULL WHERE id=?1 "
    "AND status='pending'";

// Queues cancel job ?1 of fork ?3 of run ?2 under key ?4 with payload ?5, once,
// at ?6.
inline constexpr char kInsertCancelJob[] =
    "INSERT OR IGNORE INTO "
    "supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,created_at,updated_at) "
    "VALUES(?1,?2,?3,'cancel_branch',?4,?5,'pending',0,?6,?6,?6)";

// Queues launch job ?1 of fork ?3 of run ?2 under key ?4 with payload ?5 at ?6.
inline constexpr char kInsertLaunchJob[] =
    "INSERT INTO "
    "supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,created_at,updated_at) "
    "VALUES(?1,?2,?3,'launch_branch',?4,?5,'pending',0,?6,?6,?6)";

// Records commit ?2 as what the Flow inputs of dispatch ?1 were materialised
// into.
inline constexpr char kRecordMaterializedCommit[] =
    "UPDATE supervisor_flow_inputs SET materialized_commit_oid=?2 WHERE dispatch_id=?1";

// Records running run ?1 of workspace ?2: prompt ?3, strategy ?4, ?5 forks,
// created at ?6, parent ?7, policy ?8.
inline constexpr char kInsertRun[] =
    "INSERT INTO "
    "ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id,policy_json,updated_at) "
    "VALUES(?1,?2,?3,?4,'running',?5,?6,?7,?8,?6)";

// Records the Flow input manifest ?5 (digest ?6) of fork ?2 of run ?1, attempt
// ?3, dispatch ?4, at ?7.
inline constexpr char kInsertFlowInputs[] =
    "INSERT INTO "
    "supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// Marks tile ?1 as no longer fork ?3 of run ?2 (attempt ?4, dispatch ?5) for
// reason ?6, once, at ?7.
inline constexpr char kInsertTombstone[] =
    "INSERT OR IGNORE INTO "
    "supervised_tile_tombstones(tile_id,run_id,fork_id,attempt,dispatch_id,reason,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// The payload of job ?1.
inline constexpr char kJobPayload[] =
    "SELECT payload_json FROM supervisor_jobs WHERE id=?1";

// Queues parent wake ?1 of run ?2 under key ?3 with payload ?4, due at ?5, made
// at ?6.
inline constexpr char kInsertWake[] =
    "INSERT INTO "
    "supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,created_at,updated_at) "
    "VALUES(?1,?2,'wake_parent',?3,?4,'pending',0,?5,?6,?6)";

// Records stage ?3 of run ?1 as fork ?2 fed by fork ?4, the result stage when
// ?5.
inline constexpr char kInsertFlowStage[] =
    "INSERT INTO supervisor_flow_stages(run_id,fork_id,stage_key,input_fork_id,is_result) VALUES(?1,?2,?3,?4,?5)";

// Records run ?1 as a Flow run of contract digest ?2 from source ?3.
inline constexpr char kInsertFlowRun[] =
    "INSERT INTO supervisor_flow_runs(run_id,contract_sha256,source_cwd) VALUES(?1,?2,?3)";

// Records running fork ?1 of run ?2 on tile ?3 (label ?4, agent ?5, task ?6)
// started at ?7, with its place, worktree, dispatch, goal, criteria, recipe and
// validation plan.
inline constexpr char kInsertFork[] =
    "INSERT INTO "
    "ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,winner,started_at,ordinal,cwd,source_cwd,dispatch_id,updated_at,goal_text,success_criteria_json,validator_recipe,writable,validation_plan_json,validation_plan_sha256,validation_trust_json) "
    "VALUES(?1,?2,?3,?4,?5,?6,'running',0,?7,?8,?9,?9,?10,?7,?11,?12,?13,1,?14,?15,?16)";

// Records that fork ?2 of run ?1 takes its input from fork ?3.
inline constexpr char kInsertFlowDependency[] =
    "INSERT INTO supervisor_flow_dependencies(run_id,fork_id,source_fork_id) VALUES(?1,?2,?3)";

// Whether control job ?1's fork has acknowledged the launch of its current
// dispatch and the control names that dispatch.
inline constexpr char kControlForLaunch[] =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs control JOIN supervisor_jobs launch ON launch.run_id=control.run_id "
    "AND launch.fork_id=control.fork_id AND launch.kind='launch_branch' JOIN ensemble_forks f ON f.id=control.fork_id "
    "AND f.run_id=control.run_id WHERE control.id=?1 AND launch.id='job-'||f.dispatch_id AND launch.status='complete' "
    "AND launch.dispatch_started_at IS NOT NULL AND json_valid(control.payload_json) AND "
    "json_extract(control.payload_json,'$.dispatch_id')=f.dispatch_id)";

// Leases dispatched control job ?1 again to ?2 until ?3, at ?4: only from
// previous owner ?5's lease or, for control ?7 in state ?6 'uncertain', from
// the failure that recorded exactly the control's reason.
inline constexpr char kReleaseControlJob[] =
    "UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3,updated_at=?4 WHERE id=?1 AND "
    "dispatch_started_at IS NOT NULL AND ((status='leased' AND lease_owner=?5) OR (status='failed' AND lease_owner "
    "IS NULL AND ?6='uncertain' AND error_text IS NOT NULL AND error_text=(SELECT json_extract(receipt_json,"
    "'$.reason') FROM machine_controls WHERE id=?7)))";

// Control job ?1's kind and run, its run's and fork's status, and the fork's
// id, attempt, dispatch and tile.
inline constexpr char kControlJobIdentity[] =
    "SELECT j.kind,j.run_id,r.status,f.status,f.id,f.attempt,f.dispatch_id,f.tile_id "
    "FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id JOIN ensemble_forks f "
    "ON f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1";

// Launch job ?1's run, fork, status, lease owner, lease end and dispatch
// start, as its acknowledgement checks them.
inline constexpr char kLaunchAckRow[] =
    "SELECT run_id,fork_id,status,lease_owner,lease_until,dispatch_started_at FROM supervisor_jobs WHERE id=?1 AND "
    "kind='launch_branch'";

// Marks fork ?1 of run ?3 changed at ?2.
inline constexpr char kTouchFork[] =
    "UPDATE ensemble_forks SET updated_at=?2,state_version=state_version+1 WHERE id=?1 AND "
    "run_id=?3";

// Marks the active fork of dispatch ?1 observed at ?2, unless it was observed
// less than ?3 ms before.
inline constexpr char kForkActivity[] =
    "UPDATE ensemble_forks SET last_observed_at=?2,updated_at=?2 WHERE dispatch_id=?1 AND status IN "
    "('running','waiting','stuck') AND (last_observed_at IS NULL OR last_observed_at <= ?2 - ?3)";

// The machine journal's leases and follow-ups of control jobs.

// Leases job ?1 to ?2 until ?3 as dispatched at ?4, counting the attempt.
inline constexpr char kLeaseControlJob[] =
    "UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3,dispatch_started_at=?4,updated_at=?4,"
    "attempts=attempts+1 WHERE id=?1";

// Fails job ?1 with error ?2 at ?3 and clears its lease.
inline constexpr char kFailControlJob[] =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,error_text=?2,updated_at=?3 "
    "WHERE id=?1";

// Queues follow-up job ?1 (its own key) of fork ?3 of run ?2 with payload ?4
// at ?5.
inline constexpr char kInsertResumeFollowupJob[] =
    "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
    "created_at,updated_at) VALUES(?1,?2,?3,'branch_followup',?1,?4,'pending',0,?5,?5,?5)";

// The launch requirements: what a launch job's prompt was frozen through.

// Records that launch job ?1 of run ?2 takes the steer directions through
// event ?3, at ?4, or moves an existing record to ?3.
inline constexpr char kUpsertLaunchRequirement[] =
    "INSERT INTO supervisor_launch_requirements(launch_job_id,run_id,through_seq,created_at) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(launch_job_id) DO UPDATE SET through_seq=excluded.through_seq";

// Queues validation job ?1 of fork ?3 of run ?2 under key ?4 with payload ?5,
// once, at ?6.
inline constexpr char kQueueValidationJob[] =
    "INSERT OR IGNORE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
    "available_at,created_at,updated_at) VALUES(?1,?2,?3,'validate_branch',?4,?5,'pending',0,?6,?6,?6)";

// The head of queue ?1: up to ?3 jobs due at ?2 (a retirement queue takes the
// Flow baselines' too; a lapsed validation lease is due again), each only when
// its kind's conditions hold, oldest first. A payload that is not JSON names no
// dispatch rather than failing the read, so one bad row never blocks a queue;
// its own worker refuses it.
inline constexpr char kClaimCandidates[] =
    "SELECT j.id FROM supervisor_jobs j WHERE (j.kind=?1 OR (?1='retire_worktree' AND "
    "j.kind='retire_flow_baseline')) AND (?1 NOT IN ('branch_followup','cancel_branch') OR NOT EXISTS(SELECT 1 FROM "
    "machine_attempts a WHERE a.dispatch_id=CASE WHEN json_valid(j.payload_json) THEN "
    "json_extract(j.payload_json,'$.dispatch_id') END)) AND ((j.status='pending' AND j.available_at<=?2) OR "
    "(?1='validate_branch' AND j.status='leased' AND j.lease_until<=?2)) AND (?1<>'launch_branch' OR EXISTS(SELECT "
    "1 FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id AND f.id=j.fork_id WHERE r.id=j.run_id AND "
    "r.status='running' AND f.status='running')) AND (?1<>'validate_branch' OR EXISTS(SELECT 1 FROM ensemble_forks f "
    "WHERE f.run_id=j.run_id AND f.id=j.fork_id AND f.status='validating')) AND (?1<>'launch_branch' OR NOT "
    "EXISTS(SELECT 1 FROM supervisor_flow_dependencies d LEFT JOIN ensemble_forks u ON u.run_id=d.run_id AND "
    "u.id=d.source_fork_id WHERE d.run_id=j.run_id AND d.fork_id=j.fork_id AND (u.status IS NOT 'done' OR "
    "EXISTS(SELECT 1 FROM supervisor_jobs c WHERE c.run_id=d.run_id AND c.fork_id=d.source_fork_id AND c.kind IN "
    "('branch_followup','cancel_branch') AND c.status IN ('pending','leased'))))) ORDER BY "
    "j.available_at,j.created_at,j.id LIMIT ?3";

// Launch job ?1's run, fork, and the fork's attempt and dispatch.
inline constexpr char kLaunchJobFork[] =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='launch_branch'";

// The result recorded for wake job ?1 and its parent session, named by 32
// lower-case hex digits ?2: the parent's id in lower-case hex, the report
// and the assistant message's seq.
inline constexpr char kWakeResultByHex[] =
    "SELECT lower(hex(parent_session_id)),report,assistant_seq FROM supervisor_wake_results WHERE job_id=?1 AND "
    "lower(hex(parent_session_id))=?2";

// Marks job ?1 dispatched at ?2.
inline constexpr char kMarkJobDispatched[] =
    "UPDATE supervisor_jobs SET dispatch_started_at=?2,updated_at=?2 WHERE id=?1";

// Binds the Flow run ?1 from source ?4 to base ?2 in git directory ?3, unless
// it is bound to another.
inline constexpr char kBindFlowRun[] =
    "UPDATE supervisor_flow_runs SET base_oid=?2,git_common_dir=?3 WHERE run_id=?1 AND source_cwd=?4 AND "
    "(base_oid IS NULL OR (base_oid=?2 AND git_common_dir=?3))";

}  // namespace vorlith_supervisor::statements
