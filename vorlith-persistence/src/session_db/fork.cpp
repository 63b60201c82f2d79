// Forking a chat session: a new active child whose history is a copy of the
// parent's up to a chosen message, so the child can continue differently
// while the parent stays untouched. Sequence numbers are kept, so message n
// of the child is message n of the parent.
#include "vorlith_build/seams.hpp"
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_persistence::session_db {

namespace {

// Both overloads only view the bytes, so the id or string passed in has to outlive the span.
std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

std::span<const std::uint8_t> bytes_of(const std::string& blob) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
}

// Old id (the stored bytes) to new id, in insertion order. Lookups are
// linear: a fork copies one conversation, and the order is what the tool
// call copy walks.
class IdMap {
 public:
  // Duplicates are not looked for: the old ids come from distinct rows, and `find` would return
  // the first of two.
  void add(std::string old_id, const RowId& new_id) { entries_.emplace_back(std::move(old_id), new_id); }
  // The pointer leads into the vector, so a later `add` may leave it dangling. `copy_messages`
  // looks up turns only after that map is complete.
  const RowId* find(const std::string& old_id) const {
    for (const auto& [from, to] : entries_)
      if (from == old_id) return &to;
    return nullptr;
  }
  const std::vector<std::pair<std::string, RowId>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, RowId>> entries_;
};

struct Parent {
  std::string id_text;  // as the caller gave it
  RowId id{};
};

// Runs a statement that returns no rows (or whose rows are not wanted).
DbResult<void> run(sqlite3* db, std::string_view sql, const std::function<DbResult<void>(Statement&)>& bind) {
  // One step is enough, since an INSERT does its whole work in it. An INSERT from a SELECT that
  // matches nothing also succeeds, so a missing source row is not reported here.
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  if (auto ok = bind(statement); !ok) return ok;
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  return {};
}

// The first column of every row: the ids (and optional turn ids) of the
// rows to copy, read whole before any copy is inserted.
struct IdRow {
  // The raw bytes of the key as stored, not hex text, so they can be bound again unchanged.
  std::string id;
  std::optional<std::string> turn_id;
};

DbResult<std::vector<IdRow>> read_ids(sqlite3* db, std::string_view sql,
                                      const std::function<DbResult<void>(Statement&)>& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  // Gathering the ids first means that no scan of a table is still open while copies are inserted
  // into the same table.
  std::vector<IdRow> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    IdRow id{statement.column_blob(0), std::nullopt};
    // The statement has to select two columns. Queries without a turn id select NULL as the
    // second, which leaves `turn_id` empty.
    if (!statement.column_is_null(1)) id.turn_id = statement.column_blob(1);
    out.push_back(std::move(id));
  }
}

DbResult<void> insert_child(sqlite3* db, const Parent& parent, const RowId& child, std::int64_t parent_seq,
                            std::optional<std::string_view> tile, const std::string& device_id) {
  Statement exists;
  // Asked separately so that a missing parent gets its own message: the MAX query below gives NULL
  // both for an unknown session and for one without messages.
  if (auto ok = exists.prepare(db, "SELECT 1 FROM sessions WHERE id = ?1"); !ok) return ok;
  if (auto ok = exists.bind_blob(1, bytes_of(parent.id)); !ok) return ok;
  auto row = exists.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SessionDbError::integrity("parent session " + parent.id_text + " not found"));

  Statement max_seq;
  if (auto ok = max_seq.prepare(db, "SELECT MAX(seq) FROM messages WHERE session_id = ?1"); !ok) return ok;
  if (auto ok = max_seq.bind_blob(1, bytes_of(parent.id)); !ok) return ok;
  auto max_row = max_seq.step();
  if (!max_row) return std::unexpected(max_row.error());
  // MAX without GROUP BY gives one row even over no messages, with NULL in it, so the null test is
  // what finds an empty parent.
  if (!*max_row || max_seq.column_is_null(0))
    return std::unexpected(SessionDbError::integrity("parent session has no messages to fork from"));
  const std::int64_t largest = max_seq.column_int64(0);
  // Only the largest number is compared. With a largest seq of 5, 6 is refused and 5 is accepted;
  // a number that falls in a gap also passes, and the copy then takes the messages below it.
  if (largest < parent_seq)
    return std::unexpected(SessionDbError::integrity("parent_seq " + std::to_string(parent_seq) +
                                                     " exceeds parent's max seq " + std::to_string(largest)));

  // Copying through SELECT keeps each carried value with its stored type.
  return run(db,
             "INSERT INTO sessions (id, workspace_id, tile_id, persona_id, agent_type, provider, model, "
             "thinking_level, parent_session_id, parent_seq, status, started_at, device_id) "
             "SELECT ?1, workspace_id, ?2, persona_id, agent_type, provider, model, thinking_level, ?3, ?4, "
             "'active', ?5, ?6 FROM sessions WHERE id = ?3",
             [&](Statement& s) -> DbResult<void> {
               // ?3 is used twice, as the row to copy from and as the child's link to its parent.
               // The child starts with its own status, start time and device id. Without a tile it
               // gets NULL; the parent's tile is not inherited.
               for (auto ok : {s.bind_blob(1, bytes_of(child)), tile ? s.bind_text(2, *tile) : s.bind_null(2),
                               s.bind_blob(3, bytes_of(parent.id)), s.bind_int64(4, parent_seq),
                               s.bind_int64(5, unix_time_ms()), s.bind_text(6, device_id)})
                 if (!ok) return ok;
               return {};
             });
}

// The turn_seq of the turn of message `parent_seq`, when that message
// exists, has a turn, and the turn row exists; otherwise every turn of the
// parent is copied.
DbResult<std::optional<std::int64_t>> last_turn_to_copy(sqlite3* db, const RowId& parent, std::int64_t parent_seq) {
  // The inner join gives no row when the message has no turn or when its turn row is gone, so
  // those cases and a missing message look alike to the caller.
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT t.turn_seq FROM messages m JOIN turns t ON t.id = m.turn_id "
                                      "WHERE m.session_id = ?1 AND m.seq = ?2");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(parent)); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(2, parent_seq); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // A success that holds an empty optional: it tells the caller that there is no limit, which is
  // different from a failed query.
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(statement.column_int64(0));
}

// If message 4 belongs to the turn with turn_seq 2, turns 1 and 2 are copied and turn 3 is left
// out. A turn is copied as a whole, with its token counts and cost, even when `parent_seq` lies in
// its middle.
DbResult<IdMap> copy_turns(sqlite3* db, const RowId& parent, const RowId& child, std::int64_t parent_seq) {
  auto last = last_turn_to_copy(db, parent, parent_seq);
  if (!last) return std::unexpected(last.error());
  auto ids = read_ids(db,
                      *last ? "SELECT id, NULL FROM turns WHERE session_id = ?1 AND turn_seq <= ?2 ORDER BY turn_seq"
                            : "SELECT id, NULL FROM turns WHERE session_id = ?1 ORDER BY turn_seq",
                      [&](Statement& s) -> DbResult<void> {
                        // The second text has no ?2, and SQLite refuses to bind an index that the
                        // statement lacks. So without a last turn, binding stops after the session
                        // id.
                        if (auto ok = s.bind_blob(1, bytes_of(parent)); !ok || !*last) return ok;
                        return s.bind_int64(2, **last);
                      });
  if (!ids) return std::unexpected(ids.error());
  IdMap turns;
  for (const IdRow& old : *ids) {
    // The key has to be new because the parent's row stays in the same table; `turn_seq` is
    // copied, so the order within the session is the same.
    const RowId id = new_row_id();
    auto copied = run(db,
                      "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, ended_at, stop_reason, "
                      "tokens_in, tokens_out, tokens_cache_read, tokens_cache_write, cost_usd) "
                      "SELECT ?1, ?2, turn_seq, generation_id, started_at, ended_at, stop_reason, tokens_in, "
                      "tokens_out, tokens_cache_read, tokens_cache_write, cost_usd FROM turns WHERE id = ?3",
                      [&](Statement& s) -> DbResult<void> {
                        for (auto ok : {s.bind_blob(1, bytes_of(id)), s.bind_blob(2, bytes_of(child)),
                                        s.bind_blob(3, bytes_of(old.id))})
                          if (!ok) return ok;
                        return {};
                      });
    if (!copied) return std::unexpected(copied.error());
    // Recorded only after the insert has succeeded, so the ids that `copy_messages` finds here
    // belong to rows that exist.
    turns.add(old.id, id);
  }
  return turns;
}

// Needs the finished map from `copy_turns`: the stored turn ids are the parent's and have to be
// replaced by the child's. The limit includes `parent_seq` itself, so with 3 the messages numbered
// up to and including 3 are copied.
DbResult<IdMap> copy_messages(sqlite3* db, const RowId& parent, const RowId& child, std::int64_t parent_seq,
                              const IdMap& turns) {
  auto ids = read_ids(db, "SELECT id, turn_id FROM messages WHERE session_id = ?1 AND seq <= ?2 ORDER BY seq",
                      [&](Statement& s) -> DbResult<void> {
                        if (auto ok = s.bind_blob(1, bytes_of(parent)); !ok) return ok;
                        return s.bind_int64(2, parent_seq);
                      });
  if (!ids) return std::unexpected(ids.error());
  IdMap messages;
  for (const IdRow& old : *ids) {
    const RowId id = new_row_id();
    // A message whose turn was not copied belongs to no turn in the child.
    const RowId* turn = old.turn_id ? turns.find(*old.turn_id) : nullptr;
    auto copied = run(db,
                      "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, action_payload_ref, "
                      "created_at) SELECT ?1, ?2, ?3, seq, role, content_json, action_payload_ref, created_at "
                      "FROM messages WHERE id = ?4",
                      [&](Statement& s) -> DbResult<void> {
                        // Without a copied turn the column is set to NULL; keeping the old id
                        // would tie the child's message to a turn of the parent.
                        for (auto ok : {s.bind_blob(1, bytes_of(id)), s.bind_blob(2, bytes_of(child)),
                                        turn ? s.bind_blob(3, bytes_of(*turn)) : s.bind_null(3),
                                        s.bind_blob(4, bytes_of(old.id))})
                          if (!ok) return ok;
                        return {};
                      });
    if (!copied) return std::unexpected(copied.error());
    // The map keeps the order of seq, which is the order in which the tool calls are copied next.
    messages.add(old.id, id);
  }
  return messages;
}

DbResult<void> copy_tool_calls(sqlite3* db, const IdMap& messages) {
  // A tool call row names its message and not its session, so the calls to copy are found through
  // the copied messages; those of later messages are not reached.
  for (const auto& [old_message, new_message] : messages.entries()) {
    auto ids = read_ids(db, "SELECT id, NULL FROM tool_calls WHERE message_id = ?1",
                        [&](Statement& s) { return s.bind_blob(1, bytes_of(old_message)); });
    if (!ids) return std::unexpected(ids.error());
    for (const IdRow& old : *ids) {
      // Only the row's own id and its message are replaced. `tool_call_id` is a separate column
      // and is carried over, along with the status, arguments and results.
      auto copied = run(db,
                        "INSERT INTO tool_calls (id, message_id, tool_call_id, tool_name, args_json, status, "
                        "error_kind, result_artifact_ref, result_inline, latency_ms, started_at, ended_at) "
                        "SELECT ?1, ?2, tool_call_id, tool_name, args_json, status, error_kind, result_artifact_ref, "
                        "result_inline, latency_ms, started_at, ended_at FROM tool_calls WHERE id = ?3",
                        [&](Statement& s) -> DbResult<void> {
                          for (auto ok : {s.bind_blob(1, bytes_of(new_row_id())), s.bind_blob(2, bytes_of(new_message)),
                                          s.bind_blob(3, bytes_of(old.id))})
                            if (!ok) return ok;
                          return {};
                        });
      if (!copied) return copied;
    }
  }
  return {};
}

}  // namespace

DbResult<std::string> fork_session(const SessionDb& session_db, std::string_view parent_session_id,
                                   std::int64_t parent_seq, std::optional<std::string_view> child_tile_id) {
  // A negative number is refused before the lock is taken or the id parsed. 0 passes this test;
  // whether it fits the parent is decided in `insert_child`.
  if (parent_seq < 0) return std::unexpected(SessionDbError::schema("parent_seq must be >= 0"));
  auto parsed = parse_session_id_hex(parent_session_id);
  if (!parsed) return std::unexpected(parsed.error());
  // Keeps the caller's text next to the parsed bytes: the bytes are bound in the queries, the text
  // appears in the error for a missing parent.
  const Parent parent{std::string(parent_session_id), *parsed};
  // Chosen before the transaction because all four copy steps and the returned text have to name
  // the same child.
  const RowId child = new_row_id();

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Immediate: the copy reads the parent first, and a reader cannot become
  // a writer while another connection writes; it has to wait its turn.
  auto written = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // The order follows the references: the session row first, then its turns, then the messages
    // that point at turns, then the tool calls that point at messages. Each map is passed to the
    // step after it. A failed step returns its error at once, and the later ones do not run.
    if (auto ok = insert_child(db, parent, child, parent_seq, child_tile_id, session_db.device_id()); !ok) return ok;
    auto turns = copy_turns(db, parent.id, child, parent_seq);
    if (!turns) return std::unexpected(turns.error());
    auto messages = copy_messages(db, parent.id, child, parent_seq, *turns);
    if (!messages) return std::unexpected(messages.error());
    if (auto calls = copy_tool_calls(db, *messages); !calls) return calls;
#ifdef VORLITH_TEST_SEAMS
    // Sits after the last copy and before the function given to the transaction returns, so a test
    // can stop the process with everything copied but the transaction still open. Other builds do
    // not contain it.
    test_seams::crash_point("fork_session.copied");
#endif
    return {};
  });
  if (!written) return std::unexpected(written.error());
  // Hex text, the form in which this function takes the parent's id, so the result can itself be
  // forked.
  return vorlith_core::hex_lower(child);
}

}  // namespace vorlith_persistence::session_db
