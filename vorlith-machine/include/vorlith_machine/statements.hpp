#pragma once
// The machine journal's statement texts that code outside its modules runs
// too (the benchmarks' bare floors time exactly these), one text each: the
// journal's modules run them from here. Parameters are numbered as the
// comment of each says.

namespace vorlith_machine::statements {

// Whether dispatch ?1 has recorded a turn.
inline constexpr char kTurnRecorded[] =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1)";

// Records turn ?3 of thread ?2 for dispatch ?1 at ?4.
inline constexpr char kInsertTurn[] =
    "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,created_at) VALUES(?1,?2,?3,?4)";

// Marks dispatch ?1's attempt running turn ?2, updated at ?3.
inline constexpr char kAttemptRunningTurn[] =
    "UPDATE machine_attempts SET phase='running',turn_id=?2,updated_at=?3 WHERE dispatch_id=?1";

// Records which turn (?2, ?3) of dispatch ?1 owns command item ?4, once, at ?5.
inline constexpr char kInsertCommandOwner[] =
    "INSERT OR IGNORE INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) "
    "VALUES(?1,?2,?3,?4,?5)";

// Whether dispatch ?1 has a control sent or uncertain.
inline constexpr char kOpenControlExists[] =
    "SELECT EXISTS(SELECT 1 FROM machine_controls WHERE dispatch_id=?1 AND state IN ('sent','uncertain'))";

// Machine control ?1 as its checks read it.
inline constexpr char kLoadControl[] =
    "SELECT "
    "job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,payload_json,client_message_id FROM "
    "machine_controls WHERE id=?1";

// Whether job ?1 still carries payload ?2.
inline constexpr char kJobPayloadUnchanged[] =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE id=?1 AND payload_json=?2)";

// Up to two connections opened for dispatch ?2 of run ?1 whose leader has not
// exited, oldest first.
inline constexpr char kOpenConnections[] =
    "SELECT o.payload_json FROM supervisor_events o WHERE o.run_id=?1 AND o.kind='machine_connection_opened' AND "
    "json_extract(o.payload_json,'$.dispatch_id')=?2 AND NOT EXISTS(SELECT 1 FROM supervisor_events x WHERE "
    "x.run_id=?1 AND x.kind='machine_connection_leader_exited' AND json_extract(x.payload_json,'$.dispatch_id')=?2 "
    "AND "
    "json_extract(x.payload_json,'$.details.connection_id')=json_extract(o.payload_json,'$.details.connection_id')) "
    "ORDER BY o.seq LIMIT 2";

// Whether run ?1 recorded connection ?3 of dispatch ?2 attached under
// generation ?4.
inline constexpr char kSocketAttached[] =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND kind='machine_socket_attached' AND "
    "json_extract(payload_json,'$.dispatch_id')=?2 AND json_extract(payload_json,'$.details.connection_id')=?3 AND "
    "json_extract(payload_json,'$.details.generation')=?4)";

// Puts control ?1 back to sent under generation ?2, updated at ?3.
inline constexpr char kResendControl[] =
    "UPDATE machine_controls SET host_generation=?2,state='sent',updated_at=?3 WHERE id=?1";

// Marks dispatch ?1's attempt running again without an error, updated at ?2.
inline constexpr char kAttemptRunningAgain[] =
    "UPDATE machine_attempts SET phase='running',error_text=NULL,updated_at=?2 WHERE dispatch_id=?1";

// Whether run ?1 recorded connection ?2 opened.
inline constexpr char kConnectionOpened[] =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND kind='machine_connection_opened' AND "
    "json_extract(payload_json,'$.details.connection_id')=?2)";

// The role and digest of history message ?3 of dispatch ?2 in run ?1 on thread
// ?4, turn ?5.
inline constexpr char kHistoryMessage[] =
    "SELECT json_extract(payload_json,'$.details.role'),json_extract(payload_json,'$.details.sha256') FROM "
    "supervisor_events WHERE run_id=?1 AND kind='machine_history_message' AND CASE WHEN json_valid(payload_json) "
    "THEN json_extract(payload_json,'$.dispatch_id')=?2 AND json_extract(payload_json,'$.details.message_id')=?3 "
    "AND json_extract(payload_json,'$.thread_id')=?4 AND json_extract(payload_json,'$.turn_id')=?5 ELSE 0 END "
    "LIMIT 1";

// Up to two machine attempts of tile ?1, with their run's workspace and parent
// and the fork's source and status.
inline constexpr char kTileAttempt[] =
    "SELECT m.dispatch_id,r.workspace_id,r.parent_session_id,f.source_cwd,f.status FROM machine_attempts m JOIN "
    "ensemble_forks f ON f.dispatch_id=m.dispatch_id JOIN ensemble_runs r ON r.id=f.run_id WHERE f.tile_id=?1 "
    "LIMIT 2";

// The last event number of run ?1, 0 without events.
inline constexpr char kLastEventSeq[] =
    "SELECT COALESCE(MAX(seq),0) FROM supervisor_events WHERE run_id=?1";

// How many follow-up and cancel jobs of dispatch ?1 are pending.
inline constexpr char kPendingControlJobCount[] =
    "SELECT COUNT(*) FROM supervisor_jobs WHERE json_extract(payload_json,'$.dispatch_id')=?1 AND kind IN "
    "('branch_followup','cancel_branch') AND status='pending'";

// How many interactions of dispatch ?1 are pending, answered or sent.
inline constexpr char kOpenInteractionCount[] =
    "SELECT COUNT(*) FROM machine_interactions WHERE dispatch_id=?1 AND state IN ('pending','answered','sent')";

// Whether native thread ?1 belongs to dispatch ?2.
inline constexpr char kNativeThreadKnown[] =
    "SELECT EXISTS(SELECT 1 FROM machine_native_threads WHERE thread_id=?1 AND dispatch_id=?2)";

// The newest turn in progress on thread ?2 of dispatch ?1.
inline constexpr char kRunningNativeTurn[] =
    "SELECT turn_id FROM machine_native_turns WHERE dispatch_id=?1 AND thread_id=?2 AND status='inProgress' ORDER "
    "BY rowid DESC LIMIT 1";

// How many native turns dispatch ?1 has recorded.
inline constexpr char kNativeTurnCount[] =
    "SELECT COUNT(*) FROM machine_native_turns WHERE dispatch_id=?1";

// Records native turn ?2 of thread ?1 for dispatch ?3 under root turn ?4 with
// status ?5, once.
inline constexpr char kInsertNativeTurn[] =
    "INSERT OR IGNORE INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
    "VALUES(?1,?2,?3,?4,?5)";

// Native turn ?2 of thread ?1: its dispatch, root turn and status.
inline constexpr char kLoadNativeTurn[] =
    "SELECT dispatch_id,root_turn_id,status FROM machine_native_turns WHERE thread_id=?1 AND turn_id=?2";

// Records control ?1 (its own client message id) of job ?2 as sent to dispatch
// ?3.
inline constexpr char kInsertControl[] =
    "INSERT INTO "
    "machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,payload_json,created_at,updated_at,client_message_id) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,'sent',?8,?9,?9,?1)";

// Marks control ?1 uncertain with receipt ?2, updated at ?3.
inline constexpr char kUncertainControl[] =
    "UPDATE machine_controls SET state='uncertain',receipt_json=?2,updated_at=?3 WHERE id=?1";

// Up to two sockets that run ?1 recorded bound for connection ?3 of dispatch
// ?2, oldest first.
inline constexpr char kSocketBindings[] =
    "SELECT json_extract(payload_json,'$.details.socket') FROM supervisor_events WHERE run_id=?1 AND "
    "kind='machine_socket_bound' AND json_extract(payload_json,'$.dispatch_id')=?2 AND "
    "json_extract(payload_json,'$.details.connection_id')=?3 ORDER BY seq LIMIT 2";

// The host generation control ?1 was sent under.
inline constexpr char kControlHostGeneration[] = "SELECT host_generation FROM machine_controls WHERE id=?1";

// Settles control ?1 in state ?2 with receipt ?3, updated at ?4.
inline constexpr char kSettleControl[] =
    "UPDATE machine_controls SET state=?2,receipt_json=?3,updated_at=?4 WHERE id=?1";

// Whether dispatch ?1 has a command owned by a turn other than ?2 that no
// machine turn records.
inline constexpr char kUnrecordedCommandTurn[] =
    "SELECT EXISTS(SELECT 1 FROM machine_command_owners o WHERE o.dispatch_id=?1 AND o.turn_id<>?2 AND NOT "
    "EXISTS(SELECT 1 FROM machine_turns t WHERE t.dispatch_id=o.dispatch_id AND t.thread_id=o.thread_id AND "
    "t.turn_id=o.turn_id))";

// Whether command item ?4 is owned by turn (?2, ?3) of dispatch ?1.
inline constexpr char kOwnerKnown[] =
    "SELECT EXISTS(SELECT 1 FROM machine_command_owners WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND "
    "item_id=?4)";

// Records pending interaction ?1 of dispatch ?2 under generation ?3 on thread
// ?4, turn ?5: request ?6, method ?7, params ?8 (digest ?9), context ?11,
// at ?10.
inline constexpr char kInsertInteraction[] =
    "INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
    "params_json,request_sha256,state,created_at,updated_at,context_json) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'pending',?10,?10,?11)";

// Records native thread ?1 of dispatch ?2 under parent ?3 in ?4 at depth ?5,
// once.
inline constexpr char kInsertNativeThread[] =
    "INSERT OR IGNORE INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
    "VALUES(?1,?2,?3,?4,?5)";

// Up to ?4 history messages of dispatch ?2 in run ?1 before event ?3 (every
// one when ?3 is null), newest first. A history event whose payload no
// longer reads cannot say whose it is: it is taken, so that the page
// reports the corruption instead of hiding it.
inline constexpr char kHistoryRows[] =
    "SELECT seq,payload_json FROM supervisor_events WHERE run_id=?1 AND kind='machine_history_message' AND "
    "CASE WHEN json_valid(payload_json) THEN json_extract(payload_json,'$.dispatch_id')=?2 ELSE 1 END AND "
    "(?3 IS NULL OR seq<?3) ORDER BY seq DESC LIMIT ?4";

// Opens the savepoint that a launch job's acknowledgement is settled in.
inline constexpr char kOpenLaunchCompletion[] = "SAVEPOINT machine_launch_completion";

// Keeps what the launch job's settlement wrote and closes its savepoint.
inline constexpr char kReleaseLaunchCompletion[] = "RELEASE machine_launch_completion";

// Undoes what the launch job's settlement wrote, keeping its savepoint open.
inline constexpr char kRollbackLaunchCompletion[] = "ROLLBACK TO machine_launch_completion";

// The next due control job of dispatch ?1 at ?2 (?3 1 while a control of it
// is open, ?4 its attempt's phase, ?5 1 for cancellations only): its id,
// kind and payload. Cancellations first, then a resume job, then follow-ups
// in the order their requests were journaled. The requests' first events are
// gathered once for the runs of the due jobs and looked up by key: a run
// with many pending follow-ups otherwise read every request event again for
// each of them. The key is compared as text, as the job's key column
// compares it.
inline constexpr char kNextDueControlJob[] =
    "WITH due AS MATERIALIZED (SELECT j.id,j.kind,j.payload_json,j.run_id,j.idempotency_key,j.created_at,"
    "EXISTS(SELECT 1 FROM machine_resume_jobs q WHERE q.job_id=j.id) AS resumed FROM supervisor_jobs j WHERE "
    "j.kind IN ('branch_followup','cancel_branch') AND j.status='pending' AND j.available_at<=?2 AND "
    "j.dispatch_started_at IS NULL AND json_extract(j.payload_json,'$.dispatch_id')=?1 AND ((?3=0 AND "
    "?4='running') OR j.kind='cancel_branch') AND (?5=0 OR j.kind='cancel_branch')), "
    "requested AS MATERIALIZED (SELECT e.run_id AS run_id,CAST(json_extract(e.payload_json,'$.action_key') AS "
    "TEXT) AS action_key,MIN(e.seq) AS seq FROM supervisor_events e WHERE e.run_id IN (SELECT run_id FROM due) "
    "AND e.kind='branch_followup_requested' GROUP BY 1,2) "
    "SELECT d.id,d.kind,d.payload_json FROM due d ORDER BY (d.kind='cancel_branch') DESC, d.resumed DESC, "
    "COALESCE((SELECT r.seq FROM requested r WHERE r.run_id=d.run_id AND r.action_key=d.idempotency_key),"
    "9223372036854775807), d.created_at, d.id LIMIT 1";

// The ids of up to 320 open interactions, of workspace ?1 unless it is null,
// whose attempt still runs their turn or a live descendant of it under their
// generation, oldest first.
inline constexpr char kOpenInteractionIds[] =
    "SELECT i.id FROM machine_interactions i JOIN machine_attempts a ON a.dispatch_id=i.dispatch_id JOIN "
    "ensemble_runs r ON r.id=a.run_id WHERE i.state IN ('pending','answered','sent') AND (?1 IS NULL OR "
    "r.workspace_id=?1) AND a.host_generation=i.host_generation AND ((i.thread_id=a.thread_id AND "
    "i.turn_id=a.turn_id) OR EXISTS(SELECT 1 FROM machine_native_turns t JOIN machine_native_threads th ON "
    "th.thread_id=t.thread_id AND th.dispatch_id=t.dispatch_id WHERE t.dispatch_id=i.dispatch_id AND "
    "t.thread_id=i.thread_id AND t.turn_id=i.turn_id AND t.root_turn_id=a.turn_id AND t.status='inProgress' AND "
    "t.processes_stopped=0)) ORDER BY i.created_at,i.id LIMIT 320";

// Whether run ?1 still runs with a fork serving dispatch ?2 that is running,
// waiting or stuck, and no cancellation of the dispatch waits.
inline constexpr char kDispatchServed[] =
    "SELECT EXISTS(SELECT 1 FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id WHERE r.id=?1 AND "
    "r.status='running' AND f.dispatch_id=?2 AND f.status IN ('running','waiting','stuck')) AND NOT EXISTS(SELECT 1 "
    "FROM supervisor_jobs WHERE kind='cancel_branch' AND status IN ('pending','leased') AND "
    "json_extract(payload_json,'$.dispatch_id')=?2)";

// Where an interaction of fork ?2 of run ?1 is listed: its workspace, the
// workspace's name and the fork's label.
inline constexpr char kInteractionListingPlace[] =
    "SELECT r.workspace_id,w.name,f.label FROM ensemble_runs r JOIN workspaces w ON w.id=r.workspace_id JOIN "
    "ensemble_forks f ON f.run_id=r.id WHERE r.id=?1 AND f.id=?2";

// Interaction ?1 as its readers check it.
inline constexpr char kLoadInteraction[] =
    "SELECT id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,params_json,request_sha256,"
    "state,answer_nonce,response_json,contains_secret,context_json FROM machine_interactions WHERE id=?1";

// Marks interaction ?1 answered with nonce ?2 and response ?3 (holding a
// secret when ?4), updated at ?5.
inline constexpr char kAnswerInteraction[] =
    "UPDATE machine_interactions SET state='answered',answer_nonce=?2,response_json=?3,contains_secret=?4,"
    "updated_at=?5 WHERE id=?1";

}  // namespace vorlith_machine::statements
