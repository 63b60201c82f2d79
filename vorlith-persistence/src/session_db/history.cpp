// Read-only history and search over the chat tables. Every list is
// collected completely before it is returned, so a statement interrupted by
// the caller's deadline handler leaves no partial result behind.
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "session_db/full_text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace {

// The newest messages a recent-history read returns.
constexpr std::int64_t kRecentMessageLimit = 200;

// Every row of `sql` with `values` bound, each made by `read`. Columns are
// read by their declared types: a value of another storage class is not
// converted but fails the operation, or is absent where a reader is lenient.
template <class Read, class... Values>
auto collect(sqlite3* db, std::string_view sql, Read read, const Values&... values)
    -> decltype(collect_rows(std::declval<Statement&>(), read)) {
  // Values are bound in argument order, so the first one after `read` becomes ?1, the next ?2, and
  // so on; a call must list them in the order its SQL numbers them. A failure to prepare or bind
  // is returned before any row is read.
  Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, values...); !ok) return std::unexpected(ok.error());
  return collect_rows(statement, read);
}

// Expects the columns seq, role, content_json, created_at in that order, as both message lists
// select them. The trailing flag of HistoryMessage keeps its default here;
// merge_compaction_summary sets it to true on the one message it makes up itself.
HistoryMessage read_history_message(Row& row) {
  HistoryMessage message;
  message.seq = row.expect<std::int64_t>(0, "seq");
  message.role = row.expect<std::string>(1, "role");
  message.content_json = row.expect<std::string>(2, "content_json");
  message.created_at = row.expect<std::int64_t>(3, "created_at");
  return message;
}

// `first` is the column where the compaction fields begin, so one reader serves two selects.
// list_compactions passes 0; list_recent_compactions passes 2, because two ids come before them,
// and created_at is then read from column 2 + 7 = 9.
CompactionRecord read_compaction(Row& row, int first) {
  CompactionRecord record;
  record.from_seq = row.expect<std::int64_t>(first, "from_seq");
  record.to_seq = row.expect<std::int64_t>(first + 1, "to_seq");
  record.summary_text = row.expect<std::string>(first + 2, "summary_text");
  record.tokens_summarized = row.expect<std::int64_t>(first + 3, "tokens_summarized");
  record.tokens_summary = row.expect<std::int64_t>(first + 4, "tokens_summary");
  record.summarizer_model = row.expect<std::string>(first + 5, "summarizer_model");
  record.summarizer_provider = row.expect<std::string>(first + 6, "summarizer_provider");
  record.created_at = row.expect<std::int64_t>(first + 7, "created_at");
  return record;
}

// The order must match the offsets in read_compaction. A column added in the middle shifts all
// later ones in both selects that splice this list in, so the reader has to change with it.
constexpr std::string_view kCompactionColumns =
    "from_seq, to_seq, summary_text, tokens_summarized, tokens_summary, summarizer_model, summarizer_provider, "
    "created_at";

}  // namespace

// Gives the summary the shape of a message's content: an object with one text field. The summary
// "fixed the build" becomes {"text":"[Compaction Summary] fixed the build"}. append_string does
// the quoting and escaping, so quotes or line breaks in the summary keep the JSON well formed.
std::string compaction_summary_json(const std::string& summary_text) {
  std::string out = "{\"text\":";
  vorlith_core::json::append_string(out, "[Compaction Summary] " + summary_text);
  out += '}';
  return out;
}

// Puts the newest summary in place of the messages it covers. The compactions must run from oldest
// to newest, since the last one is taken and the others are ignored. With messages 1 to 10 and a
// newest compaction from 4 to 7, the result is the summary with seq 4, followed by messages 8, 9
// and 10.
std::vector<HistoryMessage> merge_compaction_summary(std::vector<HistoryMessage> messages,
                                                     std::span<const CompactionRecord> compactions) {
  // A session that was never compacted gets its messages back unchanged, with no summary in front.
  if (compactions.empty()) return messages;
  const CompactionRecord& newest = compactions.back();
  std::vector<HistoryMessage> out;
  out.reserve(messages.size() + 1);
  // The summary goes in front whatever messages were passed, even none, and takes the compaction's
  // from_seq and created_at as its own. A caller can therefore get one entry more than the
  // messages it read.
  out.push_back(HistoryMessage{newest.from_seq, "system", compaction_summary_json(newest.summary_text),
                               newest.created_at, true});
  // Everything up to to_seq goes, even below from_seq: the newest summary is
  // the whole context the model kept of that stretch.
  for (HistoryMessage& message : messages)
    if (message.seq > newest.to_seq) out.push_back(std::move(message));
  // The kept messages stay in the order they came in, so ascending seq is the callers' job.
  return out;
}

// Works on a Connection and takes no lock itself, unlike the readers here that are given a
// SessionDb. Each session brings its first user message and its last assistant message through two
// subqueries, so one statement yields the whole list, latest start first.
DbResult<std::vector<RecentSession>> list_recent_sessions(Connection& connection, std::int64_t limit) {
  return collect(
      connection.get(),
      "SELECT lower(hex(s.id)), s.workspace_id, s.agent_type, s.provider, s.model, s.status,"
      " s.started_at, s.ended_at,"
      " (SELECT content_json FROM messages WHERE session_id = s.id AND role = 'user'"
      "  ORDER BY seq ASC LIMIT 1),"
      " (SELECT content_json FROM messages WHERE session_id = s.id AND role = 'assistant'"
      "  ORDER BY seq DESC LIMIT 1)"
      " FROM sessions s ORDER BY s.started_at DESC LIMIT ?1",
      [](Row& row) {
        RecentSession session;
        // The SQL has already turned the id blob into lower-case hex, so it is read as text.
        session.session_id = row.expect<std::string>(0, "session_id");
        session.workspace_id = row.expect<std::string>(1, "workspace_id");
        session.agent_type = row.expect<std::string>(2, "agent_type");
        session.provider = row.expect<std::string>(3, "provider");
        session.model = row.expect<std::string>(4, "model");
        session.status = row.expect<std::string>(5, "status");
        session.started_at = row.expect<std::int64_t>(6, "started_at");
        session.ended_at = row.expect<std::optional<std::int64_t>>(7, "ended_at");
        // A subquery that finds no message yields NULL, so a session without a user message or
        // without an assistant reply is still listed, with that field absent.
        session.first_user_message_json = row.expect<std::optional<std::string>>(8, "first_user_message_json");
        session.last_assistant_message_json = row.expect<std::optional<std::string>>(9, "last_assistant_message_json");
        return session;
      },
      limit);
}

// Returns the compactions of one session from oldest to newest, the order merge_compaction_summary
// depends on when it takes the last one. An unknown but well-formed session id gives an empty
// list, not an error.
DbResult<std::vector<CompactionRecord>> list_compactions(const SessionDb& session_db, std::string_view session_id) {
  // The hex text is parsed before the lock is taken, so a malformed id is refused without touching
  // the database. The query then compares the id in its binary form.
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = session_db.lock_connection();
  // Compactions recorded in the same millisecond keep the order they were
  // recorded in, so the last of the list is always the newest.
  return collect(
      locked.db(),
      "SELECT " + std::string(kCompactionColumns) +
          " FROM compactions WHERE session_id = ?1 ORDER BY created_at ASC, rowid ASC",
      [](Row& row) { return read_compaction(row, 0); }, *id);
}

// Both bounds are inclusive, and an absent one leaves that side open: start falls back to 0, end
// to the largest 64-bit integer. The limit counts rows read from the table before merging, so rows
// that a compaction covers use it up, while the summary comes on top of it.
DbResult<std::vector<HistoryMessage>> list_messages_in_range(const SessionDb& session_db, std::string_view session_id,
                                                             std::optional<std::int64_t> start_seq,
                                                             std::optional<std::int64_t> end_seq, std::int64_t limit) {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  // The lambda ends the lock's scope. list_compactions locks the same SessionDb again below, so
  // this hold has to be released before that call.
  auto messages = [&] {
    auto locked = session_db.lock_connection();
    return collect(locked.db(),
                   "SELECT seq, role, content_json, created_at FROM messages"
                   " WHERE session_id = ?1 AND seq >= ?2 AND seq <= ?3 ORDER BY seq ASC LIMIT ?4",
                   read_history_message, *id, start_seq.value_or(0),
                   end_seq.value_or(std::numeric_limits<std::int64_t>::max()), limit);
  }();
  if (!messages) return std::unexpected(messages.error());
  auto compactions = list_compactions(session_db, session_id);
  if (!compactions) return std::unexpected(compactions.error());
  // The newest summary is merged in whatever range was asked for: a range starting after to_seq
  // gets it in front of its messages too.
  return merge_compaction_summary(std::move(*messages), *compactions);
}

// With 500 messages numbered from 1, the read returns 301 to 500. If the newest compaction reaches
// to 450, the merge leaves its summary and messages 451 to 500.
DbResult<std::vector<HistoryMessage>> list_recent_messages(const SessionDb& session_db, std::string_view session_id) {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  // As in the range read, the lock is held for this query alone and released before
  // list_compactions takes it.
  auto messages = [&] {
    auto locked = session_db.lock_connection();
    return collect(locked.db(),
                   "SELECT seq, role, content_json, created_at FROM messages"
                   " WHERE session_id = ?1 ORDER BY seq DESC LIMIT ?2",
                   read_history_message, *id, kRecentMessageLimit);
  }();
  if (!messages) return std::unexpected(messages.error());
  // The query has to sort descending for its limit to pick the newest rows. Reversing them
  // restores ascending seq, which the merge then preserves.
  std::reverse(messages->begin(), messages->end());
  auto compactions = list_compactions(session_db, session_id);
  if (!compactions) return std::unexpected(compactions.error());
  return merge_compaction_summary(std::move(*messages), *compactions);
}

// Counts the rows stored for the session. Compacted messages are included and the summary is not,
// so the number can differ from the length of a merged list.
DbResult<std::int64_t> count_messages(const SessionDb& session_db, std::string_view session_id) {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = session_db.lock_connection();
  auto counts = collect(
      locked.db(), "SELECT COUNT(*) FROM messages WHERE session_id = ?1",
      [](Row& row) { return row.expect<std::int64_t>(0, "count"); }, *id);
  if (!counts) return std::unexpected(counts.error());
  // COUNT without GROUP BY yields exactly one row even when nothing matches, so front() has an
  // element and an empty session gives 0.
  return counts->front();
}

// Finds the user message with the lowest seq in a turn. The turn id is already binary, so nothing
// is parsed.
DbResult<FirstUserMessage> first_user_message(Connection& connection, const RowId& turn_id) {
  auto found = collect(
      connection.get(),
      "SELECT seq, role, content_json FROM messages"
      " WHERE turn_id = ?1 AND role = 'user' ORDER BY seq ASC LIMIT 1",
      [](Row& row) {
        // Unlike the other readers in this file, this one is lenient: a column of an unexpected
        // type leaves its own field absent, and the rest of the message is still returned.
        return FirstUserMessage{row.lenient<std::int64_t>(0), row.lenient<std::string>(1), row.lenient<std::string>(2)};
      },
      turn_id);
  if (!found) return std::unexpected(found.error());
  // A turn without a user message is an error here, whereas last_routing_event answers a missing
  // row with an empty optional.
  if (found->empty()) return std::unexpected(no_row_error());
  return std::move(found->front());
}

DbResult<std::vector<MessageSearchHit>> search_messages(Connection& connection, std::string_view query,
                                                        std::optional<std::string_view> workspace_id,
                                                        std::int64_t limit) {
  // FTS5 consumes ORDER BY rank itself here (both joins are unique
  // look-ups), so the scan stops at the limit and snippets are built for
  // the returned rows only. The statements spell the snippet width out.
  static_assert(kSnippetTokens == 64);
  // One reader serves both search statements, so they must select the same seven columns in the
  // same order.
  auto read = [](Row& row) {
    MessageSearchHit hit;
    hit.rowid = row.expect<std::int64_t>(0, "rowid");
    hit.session_id = row.expect<std::string>(1, "sid");
    hit.role = row.expect<std::string>(2, "role");
    hit.created_at = row.expect<std::int64_t>(3, "created_at");
    hit.snippet = row.expect<std::string>(4, "snip");
    hit.workspace_id = row.expect<std::string>(5, "workspace_id");
    hit.seq = row.expect<std::optional<std::int64_t>>(6, "seq");
    return hit;
  };
  // With a workspace the parameters are query, workspace, limit; without one the limit moves up to
  // second place.
  if (workspace_id)
    return collect(connection.get(), statements::kSearchMessagesInWorkspace, read, query, *workspace_id, limit);
  return collect(connection.get(), statements::kSearchMessages, read, query, limit);
}

// Matches against the full-text index, then joins back to the tool call by rowid for its columns
// and to the message for the session id. The query is an FTS5 expression, so one with bad syntax
// comes back as an error rather than an empty list.
DbResult<std::vector<ToolCallSearchHit>> search_tool_calls(Connection& connection, std::string_view query,
                                                           std::optional<std::string_view> tool_name,
                                                           std::int64_t limit) {
  // The text stops right after the MATCH condition so that either ending can be appended: a
  // further AND, or the ordering at once.
  const std::string select =
      "SELECT tc.tool_call_id, tc.tool_name, tc.args_json, tc.result_inline, tc.status, tc.started_at,"
      " lower(hex(m.session_id))"
      " FROM tool_calls_fts"
      " JOIN tool_calls tc ON tc.rowid = tool_calls_fts.rowid"
      " JOIN messages m ON m.id = tc.message_id"
      " WHERE tool_calls_fts MATCH ?1";
  auto read = [](Row& row) {
    ToolCallSearchHit hit;
    hit.tool_call_id = row.expect<std::string>(0, "tool_call_id");
    hit.tool_name = row.expect<std::string>(1, "tool_name");
    hit.args_json = row.expect<std::string>(2, "args_json");
    hit.result_inline = row.expect<std::optional<std::string>>(3, "result_inline");
    hit.status = row.expect<std::string>(4, "status");
    hit.started_at = row.expect<std::int64_t>(5, "started_at");
    hit.session_id = row.expect<std::string>(6, "session_id");
    return hit;
  };
  // The name must be equal as a whole; it is not part of the full-text match. The filter takes ?2,
  // which pushes the limit to ?3. Both variants order by rank, which puts FTS5's best match first.
  if (tool_name)
    return collect(connection.get(), select + " AND tc.tool_name = ?2 ORDER BY rank LIMIT ?3", read, query, *tool_name,
                   limit);
  return collect(connection.get(), select + " ORDER BY rank LIMIT ?2", read, query, limit);
}

// Lists events where the tile is at either end. ?1 appears twice in the condition but is bound
// once, and an event from a tile to itself is one row, so it is listed once.
DbResult<std::vector<RoutingHistoryEntry>> list_routing_history(Connection& connection, std::string_view tile_id,
                                                                std::int64_t limit) {
  return collect(
      connection.get(),
      "SELECT lower(hex(id)),"
      " CASE WHEN session_id IS NULL THEN NULL ELSE lower(hex(session_id)) END,"
      " workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind,"
      " decision_reason, source_router_kind, created_at"
      " FROM routing_events WHERE from_tile_id = ?1 OR to_tile_id = ?1"
      " ORDER BY created_at DESC LIMIT ?2",
      [](Row& row) {
        RoutingHistoryEntry entry;
        entry.id = row.expect<std::string>(0, "id");
        // SQLite's hex() turns NULL into an empty string. The CASE in the query keeps NULL as
        // NULL, so an event without a session gives an absent id instead of an empty one.
        entry.session_id = row.expect<std::optional<std::string>>(1, "session_id");
        entry.workspace_id = row.expect<std::string>(2, "workspace_id");
        entry.from_tile_id = row.expect<std::string>(3, "from_tile_id");
        entry.to_tile_id = row.expect<std::string>(4, "to_tile_id");
        entry.connection_id = row.expect<std::optional<std::string>>(5, "connection_id");
        entry.trigger_kind = row.expect<std::string>(6, "trigger_kind");
        entry.decision_kind = row.expect<std::string>(7, "decision_kind");
        entry.decision_reason = row.expect<std::optional<std::string>>(8, "decision_reason");
        entry.source_router_kind = row.expect<std::string>(9, "source_router_kind");
        entry.created_at = row.expect<std::int64_t>(10, "created_at");
        return entry;
      },
      tile_id, limit);
}

// Gives the newest event of a connection with its payload, or an empty optional if there is none;
// having no event yet is not an error.
DbResult<std::optional<RoutingEventDetail>> last_routing_event(Connection& connection, std::string_view connection_id) {
  auto rows = collect(
      connection.get(),
      "SELECT lower(hex(id)),"
      " CASE WHEN session_id IS NULL THEN NULL ELSE lower(hex(session_id)) END,"
      " workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind,"
      " decision_reason, source_router_kind, payload_json, created_at"
      " FROM routing_events WHERE connection_id = ?1"
      " ORDER BY created_at DESC LIMIT 1",
      [](Row& row) {
        RoutingEventDetail detail;
        // The reference lets the shared fields be filled as in list_routing_history. The columns
        // agree up to 9; payload_json then takes 10, which moves created_at to 11.
        RoutingHistoryEntry& entry = detail.event;
        entry.id = row.expect<std::string>(0, "id");
        entry.session_id = row.expect<std::optional<std::string>>(1, "session_id");
        entry.workspace_id = row.expect<std::string>(2, "workspace_id");
        entry.from_tile_id = row.expect<std::string>(3, "from_tile_id");
        entry.to_tile_id = row.expect<std::string>(4, "to_tile_id");
        entry.connection_id = row.expect<std::optional<std::string>>(5, "connection_id");
        entry.trigger_kind = row.expect<std::string>(6, "trigger_kind");
        entry.decision_kind = row.expect<std::string>(7, "decision_kind");
        entry.decision_reason = row.expect<std::optional<std::string>>(8, "decision_reason");
        entry.source_router_kind = row.expect<std::string>(9, "source_router_kind");
        detail.payload_json = row.expect<std::optional<std::string>>(10, "payload_json");
        entry.created_at = row.expect<std::int64_t>(11, "created_at");
        return detail;
      },
      connection_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<RoutingEventDetail>();
  return std::optional<RoutingEventDetail>(std::move(rows->front()));
}

// Covers all sessions, newest compaction first, so every record also carries the id of its
// session.
DbResult<std::vector<RecentCompactionRecord>> list_recent_compactions(Connection& connection, std::int64_t limit) {
  return collect(
      connection.get(),
      "SELECT lower(hex(id)), lower(hex(session_id)), " + std::string(kCompactionColumns) +
          " FROM compactions ORDER BY created_at DESC LIMIT ?1",
      [](Row& row) {
        RecentCompactionRecord record;
        record.id = row.expect<std::string>(0, "id");
        record.session_id = row.expect<std::string>(1, "session_id");
        // The two ids fill columns 0 and 1, so the shared fields start at 2. They are then carried
        // over one by one; a field added to CompactionRecord needs a line here as well, or it is
        // silently left at its default.
        CompactionRecord body = read_compaction(row, 2);
        record.from_seq = body.from_seq;
        record.to_seq = body.to_seq;
        record.summary_text = std::move(body.summary_text);
        record.tokens_summarized = body.tokens_summarized;
        record.tokens_summary = body.tokens_summary;
        record.summarizer_model = std::move(body.summarizer_model);
        record.summarizer_provider = std::move(body.summarizer_provider);
        record.created_at = body.created_at;
        return record;
      },
      limit);
}

}  // namespace vorlith_persistence::session_db
