/*
 * Writes the rows of a session's history, such as turns, tool calls and compactions, and reads
 * counts of them for metrics. The functions that take a SessionDb lock its connection themselves
 * and keep it until they return, so a lookup and the insert that depends on it run under one lock.
 * The supervisor wake insert takes a bare connection instead, and leaves locking and transactions
 * to its caller. A write prepares its statement, binds it and steps it once, and the first failure
 * becomes the result.
 */
#include "vorlith_persistence/session_db/turns.hpp"

#include <sqlite3.h>

#include <cstring>
#include <span>

#include "profile/text.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_persistence::session_db {

namespace {

// The span borrows the id's bytes, so the id has to outlive the bind that reads them.
std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

// An absent value becomes SQL NULL, so "not reported" stays distinct from zero. The binder runs
// only when there is a value.
template <class T, class Bind>
DbResult<void> bind_optional(Statement& statement, int index, const std::optional<T>& value, Bind bind) {
  return value ? bind(statement, index, *value) : statement.bind_null(index);
}

// Only an absent value gives NULL; a string that is present but empty still goes through
// bind_text.
DbResult<void> bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

DbResult<void> bind_optional_int(Statement& statement, int index, const std::optional<std::int64_t>& value) {
  return value ? statement.bind_int64(index, *value) : statement.bind_null(index);
}

// The number is read here and used by a later insert, so the connection has to stay locked between
// the two. Otherwise two turns opened at once could be given the same number.
DbResult<std::int64_t> next_turn_seq(sqlite3* db, const RowId& session_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, statements::kNextTurnSeq); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // A query that yields no row is reported as an error, not taken as sequence zero.
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_int64(0);
}

// Expects the caller to hold the connection lock, and hands out the new id only once the row is
// stored.
DbResult<RowId> insert_turn(sqlite3* db, const TurnOpening& opening) {
  auto turn_seq = next_turn_seq(db, opening.session_id);
  if (!turn_seq) return std::unexpected(turn_seq.error());
  const RowId id = new_row_id();
  Statement insert;
  if (auto ok = insert.prepare(db, statements::kInsertTurn); !ok) return std::unexpected(ok.error());
  // The braced list is built before the loop starts, so all six binds run even when an early one
  // fails. The loop then returns the first failure in parameter order, and the step is not
  // reached.
  for (auto ok : {insert.bind_blob(1, bytes_of(id)), insert.bind_blob(2, bytes_of(opening.session_id)),
                  insert.bind_int64(3, *turn_seq), insert.bind_int64(4, opening.generation_id),
                  insert.bind_int64(5, opening.started_at), bind_optional_text(insert, 6, opening.runtime_run_id)})
    if (!ok) return std::unexpected(ok.error());
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return id;
}

// Copies no more than the smaller of the two sizes, so neither buffer is overrun. A 10-byte blob
// fills the first 10 bytes of the id and leaves the other 6 zero.
RowId row_id_of(const std::string& blob) {
  RowId id{};
  std::memcpy(id.data(), blob.data(), std::min(blob.size(), id.size()));
  return id;
}

// One row of aggregates; each column read as the caller says.
DbResult<void> query_row(sqlite3* db, std::string_view sql, std::int64_t since,
                         const std::function<void(Statement&)>& read) {
  // The bound is always parameter 1, so a query passed here has to use ?1 for its starting time.
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  if (auto ok = statement.bind_int64(1, since); !ok) return ok;
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  // The statement ends with this function, so the callback has to copy out what it needs while the
  // row is current.
  read(statement);
  return {};
}

// A decision's shadow id pairs the legacy router's choice with the
// sub-turn's. Sub-turns have recorded themselves under more than one
// router kind; each of them counts.
constexpr std::string_view kParitySql =
    "WITH pairs AS ("
    " SELECT json_extract(payload_json, '$.shadow_event_id') AS sid, decision_kind, source_router_kind"
    " FROM routing_events"
    " WHERE created_at >= ?1 AND json_extract(payload_json, '$.shadow_event_id') IS NOT NULL),"
    " grouped AS ("
    " SELECT sid,"
    " MAX(CASE WHEN source_router_kind = 'ai-router' THEN decision_kind END) AS legacy,"
    " MAX(CASE WHEN source_router_kind IN ('vorlithagent-subturn', 'shadow-subturn', 'rozozozez-subturn')"
    " THEN decision_kind END) AS subturn"
    " FROM pairs GROUP BY sid)"
    " SELECT COALESCE(SUM(CASE WHEN legacy IS NOT NULL AND subturn IS NOT NULL AND legacy = subturn"
    " THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN legacy IS NOT NULL AND subturn IS NOT NULL THEN 1 ELSE 0 END), 0)"
    " FROM grouped";

}  // namespace

// Opening is repeatable per runtime run id: a second call with the same run id, session and
// generation returns the turn already stored, while a differing session or generation is an
// integrity error. Without a run id there is nothing to match on, and each call inserts a new
// turn.
DbResult<RowId> open_turn(const SessionDb& session_db, const TurnOpening& opening) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  if (!opening.runtime_run_id) return insert_turn(db, opening);

  const std::string& run_id = *opening.runtime_run_id;
  // The limit counts bytes, not characters. Trimming serves the blank check alone; the run id is
  // looked up and stored exactly as given.
  if (run_id.size() > kRuntimeRunIdLimit || profile::text::trim_white_space(run_id).empty())
    return std::unexpected(SessionDbError::schema("runtime_run_id must be 1..=128 bytes"));
  Statement lookup;
  if (auto ok = lookup.prepare(db, "SELECT id, session_id, generation_id FROM turns WHERE runtime_run_id = ?1"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = lookup.bind_text(1, run_id); !ok) return std::unexpected(ok.error());
  auto row = lookup.step();
  if (!row) return std::unexpected(row.error());
  // The lock taken above still holds here, so another caller of this function on the same
  // SessionDb cannot insert the run id between the lookup and this insert.
  if (!*row) return insert_turn(db, opening);
  const std::string session = lookup.column_blob(1);
  // The sizes are compared first, so memcmp does not read past a stored blob of another length.
  const bool same_session = session.size() == opening.session_id.size() &&
                            std::memcmp(session.data(), opening.session_id.data(), session.size()) == 0;
  if (!same_session || lookup.column_int64(2) != opening.generation_id)
    return std::unexpected(SessionDbError::integrity("runtime_run_id " + run_id + " is already bound to another turn"));
  // The stored row is left as the first call wrote it; a repeat with a later started_at does not
  // change it.
  return row_id_of(lookup.column_blob(0));
}

// Ends the turn and, if it was interrupted, makes its dormant workers available for resumption.
// Both updates share one transaction, so a failure in the second does not leave an interrupted
// turn ended with its workers still dormant.
DbResult<void> finalize_turn(const SessionDb& session_db, const TurnEnding& ending) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<void> {
    Statement update;
    if (auto ok = update.prepare(db, statements::kEndTurn); !ok) return ok;
    // Wraps the member call so that bind_optional can take it as a plain callable.
    auto real = [](Statement& s, int i, double v) { return s.bind_double(i, v); };
    for (auto ok : {update.bind_blob(1, bytes_of(ending.turn_id)), update.bind_int64(2, ending.ended_at),
                    bind_optional_text(update, 3, ending.stop_reason), bind_optional_int(update, 4, ending.tokens_in),
                    bind_optional_int(update, 5, ending.tokens_out), bind_optional(update, 6, ending.cost_usd, real)})
      if (!ok) return ok;
    if (auto done = update.step(); !done) return std::unexpected(done.error());
    // An UPDATE that matches no row is no SQL error, so an unknown id shows up only in this count.
    // It has to be read before the next write on the connection, which would replace it.
    if (sqlite3_changes(db) == 0)
      return std::unexpected(SessionDbError::schema("finalize_turn: no turn matched the given id"));
    // An absent stop reason also compares unequal and returns here, with the workers left dormant.
    if (ending.stop_reason != kInterruptedStopReason) return {};

    // Only a turn whose delegations all run headless may have its workers
    // resumed without it; a cancelled worker stays cancelled.
    Statement rearm;
    // Of three dormant workers in a 'headless' turn, one of them cancelled, two become pending. In
    // a turn with any other delegation_recovery none do.
    if (auto ok = rearm.prepare(db, "UPDATE worker_tasks SET continuation_status = 'pending', updated_at = ?2 "
                                    "WHERE turn_id = ?1 AND continuation_status = 'dormant' "
                                    "AND status != 'cancelled' "
                                    "AND EXISTS (SELECT 1 FROM turns WHERE id = ?1 "
                                    "AND delegation_recovery = 'headless')");
        !ok)
      return ok;
    for (auto ok : {rearm.bind_blob(1, bytes_of(ending.turn_id)), rearm.bind_int64(2, ending.ended_at)})
      if (!ok) return ok;
    // No row count is checked here, because an interrupted turn without dormant workers is an
    // ordinary case.
    if (auto done = rearm.step(); !done) return std::unexpected(done.error());
    return {};
  });
}

DbResult<RowId> insert_tool_call(const SessionDb& session_db, const NewToolCall& call) {
  const RowId id = new_row_id();
  auto locked = session_db.lock_connection();
  Statement insert;
  if (auto ok = insert.prepare(locked.db(), statements::kInsertToolCall); !ok) return std::unexpected(ok.error());
  // The numbers are placeholder positions in kInsertToolCall, so the two have to change together.
  // SQLite reads a placeholder left unbound as NULL and reports nothing.
  for (auto ok : {insert.bind_blob(1, bytes_of(id)), insert.bind_blob(2, bytes_of(call.message_id)),
                  insert.bind_text(3, call.tool_call_id), insert.bind_text(4, call.tool_name),
                  insert.bind_text(5, call.args_json), insert.bind_text(6, call.status),
                  bind_optional_text(insert, 7, call.error_kind), bind_optional_text(insert, 8, call.result_inline),
                  bind_optional_int(insert, 9, call.latency_ms), insert.bind_int64(10, call.started_at),
                  bind_optional_int(insert, 11, call.ended_at)})
    if (!ok) return std::unexpected(ok.error());
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return id;
}

// The session id, range and summary are checked before the connection is locked, so refused input
// does not touch the database.
DbResult<RowId> insert_compaction(const SessionDb& session_db, const NewCompaction& compaction) {
  auto session = parse_session_id_hex(compaction.session_id_hex);
  if (!session) return std::unexpected(session.error());
  // A range of one message is valid: [5, 5] passes, while [5, 4] and [-1, 3] are refused. to_seq
  // needs no sign check of its own, since it may not be below from_seq.
  if (compaction.from_seq < 0 || compaction.to_seq < compaction.from_seq)
    return std::unexpected(SessionDbError::schema("invalid compaction range [" + std::to_string(compaction.from_seq) +
                                                  ", " + std::to_string(compaction.to_seq) + "]"));
  if (compaction.summary_text.empty())
    return std::unexpected(SessionDbError::schema("compaction summary_text must not be empty"));
  const RowId id = new_row_id();
  auto locked = session_db.lock_connection();
  Statement insert;
  if (auto ok = insert.prepare(locked.db(),
                               "INSERT INTO compactions (id, session_id, from_seq, to_seq, summary_text, "
                               "tokens_summarized, tokens_summary, summarizer_model, summarizer_provider, created_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      !ok)
    return std::unexpected(ok.error());
  for (auto ok : {insert.bind_blob(1, bytes_of(id)), insert.bind_blob(2, bytes_of(*session)),
                  insert.bind_int64(3, compaction.from_seq), insert.bind_int64(4, compaction.to_seq),
                  insert.bind_text(5, compaction.summary_text), insert.bind_int64(6, compaction.tokens_summarized),
                  insert.bind_int64(7, compaction.tokens_summary), insert.bind_text(8, compaction.summarizer_model),
                  insert.bind_text(9, compaction.summarizer_provider), insert.bind_int64(10, compaction.created_at)})
    if (!ok) return std::unexpected(ok.error());
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return id;
}

// Stores a turn that is already over, with one user and one assistant message. No transaction is
// opened here: if a later insert fails, the earlier rows stay unless the caller has a transaction
// open and rolls it back.
DbResult<void> insert_supervisor_wake_exchange(sqlite3* db, const SupervisorWakeExchange& exchange) {
  // ?4 fills both started_at and ended_at, so the turn is never visible as open. An open turn
  // would keep the session's worker sets from being claimed.
  constexpr std::string_view kTurn =
      "INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at,ended_at,stop_reason) "
      "VALUES(?1,?2,?3,0,?4,?4,'supervisor_wake')";
  constexpr std::string_view kUser =
      "INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,action_payload_ref,created_at) "
      "VALUES(?1,?2,?3,?4,'user',?5,?6,?7)";
  constexpr std::string_view kAssistant =
      "INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,action_payload_ref,created_at) "
      "VALUES(?1,?2,?3,?4,'assistant',?5,?6,?7)";
  const auto& e = exchange;
  // Values go to ?1, ?2 and so on in call order, so the arguments of each call below have to
  // follow the numbering in its SQL text.
  auto run = [db](std::string_view sql, const auto&... values) -> DbResult<void> {
    Statement statement;
    if (auto ok = prepare_bound(statement, db, sql, values...); !ok) return ok;
    if (auto done = statement.step(); !done) return std::unexpected(done.error());
    return {};
  };
  // The turn goes in first because both messages carry its id.
  if (auto ok = run(kTurn, e.turn_id, e.session_id, e.turn_seq, e.at); !ok) return ok;
  if (auto ok = run(kUser, e.user_message_id, e.session_id, e.turn_id, e.first_seq, e.user_content_json,
                    e.action_payload_ref, e.at);
      !ok)
    return ok;
  // The reply takes the number after the user message: a first_seq of 7 gives 7 and 8, and the
  // caller must have both free. The two share one created_at, so seq alone tells their order.
  return run(kAssistant, e.assistant_message_id, e.session_id, e.turn_id, e.first_seq + 1, e.assistant_content_json,
             e.action_payload_ref, e.at);
}

// Five reads under one lock, each including rows stamped exactly at since. If one fails, the
// counts gathered so far are dropped.
DbResult<AutoMetricCounts> auto_metric_counts(const SessionDb& session_db, std::int64_t since) {
  AutoMetricCounts counts;
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // The returned reader keeps a reference to its target; query_row runs it before returning, while
  // counts is still alive.
  auto integer = [](std::int64_t& out) { return [&out](Statement& s) { out = s.column_int64(0); }; };
  if (auto ok = query_row(db, "SELECT COUNT(*) FROM compactions WHERE created_at >= ?1", since,
                          integer(counts.compactions));
      !ok)
    return std::unexpected(ok.error());
  // AVG over no rows is NULL, which COALESCE turns into 0.0. For text, LENGTH counts characters,
  // not bytes, so summaries of 100 and 300 characters give 200.0.
  if (auto ok = query_row(db, "SELECT COALESCE(AVG(LENGTH(summary_text)), 0.0) FROM compactions WHERE created_at >= ?1",
                          since, [&](Statement& s) { counts.avg_summary_chars = s.column_double(0); });
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = query_row(db,
                          "SELECT COUNT(*) FROM sessions WHERE parent_session_id IS NOT NULL AND started_at >= ?1",
                          since, integer(counts.forks));
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = query_row(db, "SELECT COUNT(*) FROM turns WHERE started_at >= ?1", since, integer(counts.turns)); !ok)
    return std::unexpected(ok.error());
  // A shadow id is a pair only when both sides have a decision. If one id has equal decisions, a
  // second has differing ones and a third has just the legacy side, the result is 1 match out of 2
  // pairs.
  if (auto ok = query_row(db, kParitySql, since,
                          [&](Statement& s) {
                            counts.parity_matches = s.column_int64(0);
                            counts.parity_pairs = s.column_int64(1);
                          });
      !ok)
    return std::unexpected(ok.error());
  return counts;
}

}  // namespace vorlith_persistence::session_db
