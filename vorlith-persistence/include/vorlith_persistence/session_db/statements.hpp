#pragma once
// The session tables' statement texts that code outside their modules runs
// too (the benchmarks' bare floors time exactly these), one text each: the
// store modules run them from here. Parameters are numbered as the comment
// of each says.

namespace vorlith_persistence::session_db::statements {

// Turns foreign-key enforcement on for a connection.
inline constexpr char kForeignKeysOn[] =
    "PRAGMA foreign_keys = ON;";

// The newest automatic metric of each kind recorded since ?1, newest first.
inline constexpr char kNewestAutoMetrics[] =
    "WITH newest(kind, at) AS (SELECT json_extract(metric_payload_json, '$.kind'), MAX(created_at) FROM "
    "feedback_events WHERE target_kind = 'auto_metric' AND created_at >= ?1 GROUP BY 1) SELECT "
    "fo.metric_payload_json FROM feedback_events fo JOIN newest n ON n.kind = json_extract(fo.metric_payload_json, "
    "'$.kind') AND fo.created_at = n.at WHERE fo.target_kind = 'auto_metric' AND fo.created_at >= ?1 ORDER BY "
    "fo.created_at DESC";

// Ends every delivery lease expired at ?1: pending again before dispatch,
// uncertain after.
inline constexpr char kExpireDeliveryLeases[] =
    "UPDATE routing_deliveries SET lease_owner = NULL, lease_until = NULL, updated_at = ?1, status = CASE WHEN "
    "dispatch_started_at IS NULL THEN 'pending' ELSE 'uncertain' END, available_at = CASE WHEN dispatch_started_at "
    "IS NULL THEN ?1 ELSE available_at END, error_text = CASE WHEN dispatch_started_at IS NULL THEN 'delivery "
    "lease expired before dispatch' ELSE 'delivery result uncertain after lease expiry' END WHERE status = "
    "'leased' AND lease_until <= ?1";

// Leases pending delivery ?1 to ?2 until ?3, updated at ?4.
inline constexpr char kLeaseDelivery[] =
    "UPDATE routing_deliveries SET status = 'leased', attempts = attempts + 1, lease_owner = ?2, lease_until = ?3, "
    "updated_at = ?4, error_text = NULL WHERE id = ?1 AND status = 'pending'";

// The pragmas every session database connection opens with.
inline constexpr char kConnectionPragmas[] =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;";

// The workspace of session ?1.
inline constexpr char kSessionWorkspace[] =
    "SELECT workspace_id FROM sessions WHERE id = ?1";

// The next envelope number of workspace ?1.
inline constexpr char kNextWorkspaceSeq[] =
    "SELECT COALESCE(MAX(workspace_seq), 0) + 1 FROM event_envelopes WHERE workspace_id = ?1";

// The next message number of session ?1.
inline constexpr char kNextMessageSeq[] =
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE session_id = ?1";

// The last observed message of session ?1 while ?2 holds its lease past ?3.
inline constexpr char kObservationLeaseSeq[] =
    "SELECT last_seq FROM om_observation_state\n                 WHERE session_id=?1 AND lease_owner=?2 AND "
    "lease_until>?3";

// Records an observation of a session's messages.
inline constexpr char kInsertObservation[] =
    "INSERT INTO om_observations\n             "
    "(id,workspace_id,session_id,from_seq,to_seq,content,model,provider,created_at)\n             VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// Moves session ?2's observation to ?1 and ends owner ?3's lease.
inline constexpr char kReleaseObservationLease[] =
    "UPDATE om_observation_state SET last_seq=?1,lease_owner=NULL,lease_until=0\n             WHERE session_id=?2 "
    "AND lease_owner=?3";

// The newest top-level session of tile ?2 in workspace ?1 with status ?3.
inline constexpr char kLatestTileSession[] =
    "SELECT id FROM sessions WHERE workspace_id = ?1 AND tile_id IS ?2 AND parent_session_id IS NULL AND status = "
    "?3 ORDER BY started_at DESC LIMIT 1";

// The next turn number of session ?1.
inline constexpr char kNextTurnSeq[] =
    "SELECT COALESCE(MAX(turn_seq), 0) + 1 FROM turns WHERE session_id = ?1";

// The live observations of workspace ?2 matching ?1, best first, at most ?3.
inline constexpr char kSearchObservations[] =
    "SELECT o.content, o.session_id, o.from_seq, o.to_seq, o.created_at, lower(hex(o.id)), o.kind FROM "
    "om_observations_fts JOIN om_observations o ON o.rowid = om_observations_fts.rowid WHERE om_observations_fts "
    "MATCH ?1 AND o.workspace_id = ?2 AND o.retired_at IS NULL ORDER BY rank, o.created_at DESC LIMIT ?3";

// The pending memory candidates of namespace ?1.
inline constexpr char kPendingCandidates[] =
    "SELECT id, content, approval_count, confidence FROM memory_candidates WHERE status = 'pending' AND namespace "
    "= ?1";

// How many memory candidates of namespace ?1 each status has.
inline constexpr char kCandidateStatusCounts[] =
    "SELECT status, COUNT(*) FROM memory_candidates\n                  WHERE namespace = ?1 GROUP BY status";

// The live memory entries of namespace ?1, pinned first then newest, at most
// ?2.
inline constexpr char kListMemoryEntries[] =
    "SELECT lower(hex(id)), namespace, kind, content, source_session_id, source_message_id, confidence, "
    "importance, pinned, superseded_by, created_at, updated_at FROM memory_entries WHERE namespace = ?1 AND "
    "superseded_by IS NULL ORDER BY pinned DESC, updated_at DESC LIMIT ?2";

// Opens turn ?1, number ?3 of session ?2, of generation ?4 at ?5, for runtime
// run ?6.
inline constexpr char kInsertTurn[] =
    "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, runtime_run_id) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6)";

// Records message ?1, number ?4 of session ?2 in turn ?3.
inline constexpr char kInsertMessage[] =
    "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, action_payload_ref, created_at, "
    "client_message_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Records envelope ?1, number ?3 of workspace ?2, from device ?4.
inline constexpr char kInsertEnvelope[] =
    "INSERT INTO event_envelopes (id, workspace_id, workspace_seq, device_id, kind, payload_json, schema_version, "
    "occurred_at, checksum, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, NULL)";

// How many feedback events of kind ?1 arrived since ?2, and their mean score.
inline constexpr char kFeedbackScore[] =
    "SELECT COUNT(*), COALESCE(AVG(score), 0.0) FROM feedback_events WHERE target_kind = ?1 AND created_at >= ?2";

// Records memory candidate ?1 of namespace ?3 with status ?8, approved once.
inline constexpr char kInsertCandidate[] =
    "INSERT INTO memory_candidates (id, workspace_id, namespace, content, kind, importance, confidence, status, "
    "source_kind, source_session_id, source_turn_id, source_span_start, source_span_end, dedupe_hash, "
    "approval_count, promoted_entry_id, rejection_reason, created_at, last_seen_at, reviewed_at, device_id) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1, NULL, ?15, ?16, ?16, ?17, ?18)";

// Records tool call ?1 of message ?2.
inline constexpr char kInsertToolCall[] =
    "INSERT INTO tool_calls (id, message_id, tool_call_id, tool_name, args_json, status, error_kind, "
    "result_artifact_ref, result_inline, latency_ms, started_at, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "NULL, ?8, ?9, ?10, ?11)";

// Ends turn ?1 at ?2 for reason ?3 with its token counts and cost.
inline constexpr char kEndTurn[] =
    "UPDATE turns SET ended_at = ?2, stop_reason = ?3, tokens_in = ?4, tokens_out = ?5, tokens_cache_read = NULL, "
    "tokens_cache_write = NULL, cost_usd = ?6 WHERE id = ?1";

// Archives at ?1 the pending memory candidates last seen at ?2 or before.
inline constexpr char kArchiveStaleCandidates[] =
    "UPDATE memory_candidates SET status = 'archived', reviewed_at = ?1 WHERE status = 'pending' AND last_seen_at "
    "<= ?2";

// Records workspace ?1 named ?2 (remote ?3, relative path ?4, path ?5) created
// at ?6, or refreshes it: a name, remote, path or relative path it is given,
// and seen at ?7.
inline constexpr char kUpsertWorkspace[] =
    "INSERT INTO workspaces (id, name, repo_remote_url, relative_path, absolute_path, created_at, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET name = CASE WHEN excluded.name = "
    "excluded.id THEN workspaces.name ELSE excluded.name END, repo_remote_url = COALESCE(excluded.repo_remote_url, "
    "workspaces.repo_remote_url), relative_path = COALESCE(excluded.relative_path, workspaces.relative_path), "
    "absolute_path = CASE WHEN excluded.absolute_path IS NULL OR excluded.absolute_path = '' THEN "
    "workspaces.absolute_path ELSE excluded.absolute_path END, last_seen_at = excluded.last_seen_at";

// The sessions of workspace ?1 (skipping session ?2) that need observing at
// ?3: unleased, held by an observed agent, with at least ?4 characters of
// answered conversation not yet observed.
inline constexpr char kSessionsNeedingObservation[] =
    // Unleased sessions of the workspace held by an agent that is observed:
    // the desktop agent, imported native sessions and chat turns.
    "WITH eligible AS ("
    " SELECT s.id AS session_id, COALESCE(st.last_seq, 0) AS last_seq FROM sessions s"
    " LEFT JOIN om_observation_state st ON st.session_id = s.id"
    " WHERE s.workspace_id = ?1 AND s.agent_type IN ('vorlithagent', 'codex', 'rozozozez') AND s.id <> ?2"
    " AND COALESCE(st.lease_until, 0) <= ?3),"
    // One pass over their conversation, per turn: whether it was answered
    // (at any seq), and the text and newest time of its unobserved part.
    " per_turn AS ("
    " SELECT m.session_id AS session_id, m.turn_id AS turn_id, max(m.role = 'assistant') AS answered,"
    " sum(CASE WHEN m.seq > e.last_seq THEN COALESCE(length(json_extract(m.content_json, '$.text')), 0) END)"
    " AS chars,"
    " max(CASE WHEN m.seq > e.last_seq THEN m.created_at END) AS newest"
    " FROM eligible e JOIN messages m ON m.session_id = e.session_id"
    " WHERE m.role IN ('user', 'assistant') AND m.turn_id IS NOT NULL"
    " GROUP BY m.session_id, m.turn_id)"
    " SELECT p.session_id FROM per_turn p JOIN turns t ON t.id = p.turn_id"
    " WHERE t.stop_reason = 'end_turn' AND p.answered AND p.newest IS NOT NULL"
    " GROUP BY p.session_id HAVING sum(p.chars) >= ?4"
    " ORDER BY max(p.newest) DESC LIMIT 1";

// The ids of the deliveries a claim may lease at ?1, at most ?2, in claim
// order. Only the earliest open delivery of a target can pass the second
// test, so one claim never returns two deliveries of the same target.
inline constexpr char kRoutingDueSelection[] =
    "SELECT d.id FROM routing_deliveries AS d "
    "WHERE d.status = 'pending' AND d.available_at <= ?1 "
    "AND NOT EXISTS (SELECT 1 FROM routing_deliveries AS o "
    "WHERE o.target_tile_id = d.target_tile_id "
    "AND o.target_incarnation = d.target_incarnation AND o.status = 'leased') "
    "AND NOT EXISTS (SELECT 1 FROM routing_deliveries AS o "
    "WHERE o.target_tile_id = d.target_tile_id "
    "AND o.target_incarnation = d.target_incarnation "
    "AND o.status IN ('pending', 'leased', 'held', 'uncertain') "
    "AND o.target_sequence < d.target_sequence) "
    "ORDER BY d.available_at ASC, d.created_at ASC, d.id ASC LIMIT ?2";

// Opens active session ?1 of workspace ?2 for tile ?3, held by agent ?4 of
// provider ?5 on model ?6 at thinking level ?7, started at ?8 on device ?9.
inline constexpr char kInsertSession[] =
    "INSERT INTO sessions (id, workspace_id, tile_id, agent_type, provider, model, thinking_level, status, "
    "started_at, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, ?9)";

// Records memory entry ?1 of namespace ?2 (kind ?3, content ?4, from session
// ?5, importance ?6) at ?7 on device ?8, promoted from candidate ?9.
inline constexpr char kInsertApprovedEntry[] =
    "INSERT INTO memory_entries (id, namespace, kind, content, source_session_id, source_message_id, confidence, "
    "importance, pinned, superseded_by, created_at, updated_at, device_id, schema_version, source_candidate_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, 0, NULL, ?7, ?7, ?8, 1, ?9)";

// The live memory entries matching ?1, pinned first then best, at most ?2,
// each with a snippet of 64 tokens around its match.
inline constexpr char kSearchMemoryEntries[] =
    "SELECT lower(hex(m.id)), m.namespace, m.kind, m.content, snippet(memory_fts, 0, '<<', '>>', '...', 64), "
    "m.importance, m.pinned, m.created_at, m.updated_at FROM memory_fts JOIN memory_entries m ON m.rowid = "
    "memory_fts.rowid WHERE memory_fts MATCH ?1 AND m.superseded_by IS NULL ORDER BY m.pinned DESC, rank LIMIT ?2";

// The same, of the namespaces in the JSON array ?3 only.
inline constexpr char kSearchMemoryEntriesInNamespaces[] =
    "SELECT lower(hex(m.id)), m.namespace, m.kind, m.content, snippet(memory_fts, 0, '<<', '>>', '...', 64), "
    "m.importance, m.pinned, m.created_at, m.updated_at FROM memory_fts JOIN memory_entries m ON m.rowid = "
    "memory_fts.rowid WHERE memory_fts MATCH ?1 AND m.superseded_by IS NULL AND m.namespace IN (SELECT value FROM "
    "json_each(?3)) ORDER BY m.pinned DESC, rank LIMIT ?2";

// Every column of routing delivery ?1.
inline constexpr char kLoadRoutingDelivery[] =
    "SELECT id, workspace_id, connection_id, flow_run_id, source_tile_id, source_incarnation, source_output_revision, "
    "source_digest, target_tile_id, target_incarnation, target_agent_type, target_sequence, logical_round, "
    "idempotency_key, payload_text, payload_digest, status, attempts, available_at, lease_owner, lease_until, "
    "dispatch_started_at, acked_at, receipt_json, error_text, created_at, updated_at FROM routing_deliveries WHERE "
    "id = ?1";

// Leases session ?1, observed up to message ?2, to owner ?3 until ?4.
inline constexpr char kLeaseObservationWindow[] =
    "INSERT INTO om_observation_state (session_id, last_seq, lease_owner, lease_until) VALUES (?1, ?2, ?3, ?4) ON "
    "CONFLICT(session_id) DO UPDATE SET lease_owner = excluded.lease_owner, lease_until = excluded.lease_until";

// Records feedback event ?1 of kind ?2 on target ?3 of session ?4: score ?5,
// comment ?6, metric payload ?7, at ?8 on device ?9.
inline constexpr char kInsertFeedbackEvent[] =
    "INSERT INTO feedback_events (id, target_kind, target_id, session_id, score, comment, metric_payload_json, "
    "created_at, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The messages matching ?1, best first, at most ?2: each with its session,
// role, time, a snippet of 64 tokens around its match, its session's
// workspace and its number.
inline constexpr char kSearchMessages[] =
    "SELECT m.rowid, lower(hex(m.session_id)) AS sid, m.role, m.created_at, snippet(messages_fts, 0, '<<', '>>', "
    "'...', 64) AS snip, s.workspace_id, m.seq FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN "
    "sessions s ON s.id = m.session_id WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT ?2";

// The same, of workspace ?2 only, at most ?3.
inline constexpr char kSearchMessagesInWorkspace[] =
    "SELECT m.rowid, lower(hex(m.session_id)) AS sid, m.role, m.created_at, snippet(messages_fts, 0, '<<', '>>', "
    "'...', 64) AS snip, s.workspace_id, m.seq FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN "
    "sessions s ON s.id = m.session_id WHERE messages_fts MATCH ?1 AND s.workspace_id = ?2 ORDER BY rank LIMIT ?3";

}  // namespace vorlith_persistence::session_db::statements
