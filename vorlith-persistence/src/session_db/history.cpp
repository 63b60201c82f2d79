// Read-only history and search over the chat tables. Every list is
// collected completely before it is returned, so a statement interrupted by
// the caller's deadline handler leaves no partial result behind.
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "session_db/full_text.hpp"
#include "session_db/statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

namespace {

// The newest messages a recent-history read returns.
constexpr std::int64_t kRecentMessageLimit = 200;

// Reads the columns of the current row by their declared types. A value of
// another storage class is not converted: the first one is kept as the
// row's error and fails the operation; lenient readers make it absent.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(statement) {}

  std::int64_t integer(int index, std::string_view name) {
    return matches(index, SQLITE_INTEGER, name) ? statement_.column_int64(index) : 0;
  }
  std::optional<std::int64_t> optional_integer(int index, std::string_view name) {
    if (statement_.column_is_null(index)) return std::nullopt;
    return integer(index, name);
  }
  std::string text(int index, std::string_view name) {
    return matches(index, SQLITE_TEXT, name) ? statement_.column_text(index) : std::string();
  }
  std::optional<std::string> optional_text(int index, std::string_view name) {
    if (statement_.column_is_null(index)) return std::nullopt;
    return text(index, name);
  }
  std::optional<std::int64_t> lenient_integer(int index) const {
    if (statement_.column_type(index) != SQLITE_INTEGER) return std::nullopt;
    return statement_.column_int64(index);
  }
  std::optional<std::string> lenient_text(int index) const {
    if (statement_.column_type(index) != SQLITE_TEXT) return std::nullopt;
    return statement_.column_text(index);
  }

  std::optional<SessionDbError> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  bool matches(int index, int expected, std::string_view name) {
    const int found = statement_.column_type(index);
    if (found == expected) return true;
    if (!error_)
      error_ = SessionDbError::sqlite({SQLITE_MISMATCH, SQLITE_MISMATCH,
                                       "column " + std::string(name) + " holds " + storage_class_name(found) +
                                           ", expected " + storage_class_name(expected)});
    return false;
  }

  const Statement& statement_;
  std::optional<SessionDbError> error_;
};

using Param = std::variant<std::int64_t, std::string_view, std::span<const std::uint8_t>>;

DbResult<void> prepare_and_bind(Statement& statement, sqlite3* db, std::string_view sql,
                                std::initializer_list<Param> params) {
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  int index = 1;
  for (const Param& param : params) {
    DbResult<void> bound = std::visit(
        [&](const auto& value) -> DbResult<void> {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t>)
            return statement.bind_int64(index, value);
          else if constexpr (std::is_same_v<T, std::string_view>)
            return statement.bind_text(index, value);
          else
            return statement.bind_blob(index, value);
        },
        param);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Every row of the statement, each made by `read`.
template <class Read>
auto collect(sqlite3* db, std::string_view sql, std::initializer_list<Param> params, Read read)
    -> DbResult<std::vector<decltype(read(std::declval<Row&>()))>> {
  using T = decltype(read(std::declval<Row&>()));
  Statement statement;
  if (auto ok = prepare_and_bind(statement, db, sql, params); !ok) return std::unexpected(ok.error());
  std::vector<T> out;
  while (true) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    Row row(statement);
    T value = read(row);
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
    out.push_back(std::move(value));
  }
}

std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

HistoryMessage read_history_message(Row& row) {
  HistoryMessage message;
  message.seq = row.integer(0, "seq");
  message.role = row.text(1, "role");
  message.content_json = row.text(2, "content_json");
  message.created_at = row.integer(3, "created_at");
  return message;
}

CompactionRecord read_compaction(Row& row, int first) {
  CompactionRecord record;
  record.from_seq = row.integer(first, "from_seq");
  record.to_seq = row.integer(first + 1, "to_seq");
  record.summary_text = row.text(first + 2, "summary_text");
  record.tokens_summarized = row.integer(first + 3, "tokens_summarized");
  record.tokens_summary = row.integer(first + 4, "tokens_summary");
  record.summarizer_model = row.text(first + 5, "summarizer_model");
  record.summarizer_provider = row.text(first + 6, "summarizer_provider");
  record.created_at = row.integer(first + 7, "created_at");
  return record;
}

constexpr std::string_view kCompactionColumns =
    "from_seq, to_seq, summary_text, tokens_summarized, tokens_summary, summarizer_model, summarizer_provider, "
    "created_at";

}  // namespace

std::string compaction_summary_json(const std::string& summary_text) {
  std::string out = "{\"text\":";
  vorlith_core::json::append_string(out, "[Compaction Summary] " + summary_text);
  out += '}';
  return out;
}

std::vector<HistoryMessage> merge_compaction_summary(std::vector<HistoryMessage> messages,
                                                     std::span<const CompactionRecord> compactions) {
  if (compactions.empty()) return messages;
  const CompactionRecord& newest = compactions.back();
  std::vector<HistoryMessage> out;
  out.reserve(messages.size() + 1);
  out.push_back(HistoryMessage{newest.from_seq, "system", compaction_summary_json(newest.summary_text),
                               newest.created_at, true});
  // Everything up to to_seq goes, even below from_seq: the newest summary is
  // the whole context the model kept of that stretch.
  for (HistoryMessage& message : messages)
    if (message.seq > newest.to_seq) out.push_back(std::move(message));
  return out;
}

DbResult<std::vector<RecentSession>> SessionDb::list_recent_sessions(Connection& connection, std::int64_t limit) {
  return collect(connection.get(),
                 "SELECT lower(hex(s.id)), s.workspace_id, s.agent_type, s.provider, s.model, s.status,"
                 " s.started_at, s.ended_at,"
                 " (SELECT content_json FROM messages WHERE session_id = s.id AND role = 'user'"
                 "  ORDER BY seq ASC LIMIT 1),"
                 " (SELECT content_json FROM messages WHERE session_id = s.id AND role = 'assistant'"
                 "  ORDER BY seq DESC LIMIT 1)"
                 " FROM sessions s ORDER BY s.started_at DESC LIMIT ?1",
                 {limit}, [](Row& row) {
                   RecentSession session;
                   session.session_id = row.text(0, "session_id");
                   session.workspace_id = row.text(1, "workspace_id");
                   session.agent_type = row.text(2, "agent_type");
                   session.provider = row.text(3, "provider");
                   session.model = row.text(4, "model");
                   session.status = row.text(5, "status");
                   session.started_at = row.integer(6, "started_at");
                   session.ended_at = row.optional_integer(7, "ended_at");
                   session.first_user_message_json = row.optional_text(8, "first_user_message_json");
                   session.last_assistant_message_json = row.optional_text(9, "last_assistant_message_json");
                   return session;
                 });
}

DbResult<std::vector<CompactionRecord>> SessionDb::list_compactions(std::string_view session_id) const {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = lock_connection();
  // Compactions recorded in the same millisecond keep the order they were
  // recorded in, so the last of the list is always the newest.
  return collect(locked.db(),
                 "SELECT " + std::string(kCompactionColumns) +
                     " FROM compactions WHERE session_id = ?1 ORDER BY created_at ASC, rowid ASC",
                 {bytes_of(*id)}, [](Row& row) { return read_compaction(row, 0); });
}

DbResult<std::vector<HistoryMessage>> SessionDb::list_messages_in_range(std::string_view session_id,
                                                                        std::optional<std::int64_t> start_seq,
                                                                        std::optional<std::int64_t> end_seq,
                                                                        std::int64_t limit) const {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto messages = [&] {
    auto locked = lock_connection();
    return collect(locked.db(),
                   "SELECT seq, role, content_json, created_at FROM messages"
                   " WHERE session_id = ?1 AND seq >= ?2 AND seq <= ?3 ORDER BY seq ASC LIMIT ?4",
                   {bytes_of(*id), start_seq.value_or(0),
                    end_seq.value_or(std::numeric_limits<std::int64_t>::max()), limit},
                   read_history_message);
  }();
  if (!messages) return std::unexpected(messages.error());
  auto compactions = list_compactions(session_id);
  if (!compactions) return std::unexpected(compactions.error());
  return merge_compaction_summary(std::move(*messages), *compactions);
}

DbResult<std::vector<HistoryMessage>> SessionDb::list_recent_messages(std::string_view session_id) const {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto messages = [&] {
    auto locked = lock_connection();
    return collect(locked.db(),
                   "SELECT seq, role, content_json, created_at FROM messages"
                   " WHERE session_id = ?1 ORDER BY seq DESC LIMIT ?2",
                   {bytes_of(*id), kRecentMessageLimit}, read_history_message);
  }();
  if (!messages) return std::unexpected(messages.error());
  std::reverse(messages->begin(), messages->end());
  auto compactions = list_compactions(session_id);
  if (!compactions) return std::unexpected(compactions.error());
  return merge_compaction_summary(std::move(*messages), *compactions);
}

DbResult<std::int64_t> SessionDb::count_messages(std::string_view session_id) const {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = lock_connection();
  auto counts = collect(locked.db(), "SELECT COUNT(*) FROM messages WHERE session_id = ?1", {bytes_of(*id)},
                        [](Row& row) { return row.integer(0, "count"); });
  if (!counts) return std::unexpected(counts.error());
  return counts->front();
}

DbResult<FirstUserMessage> SessionDb::first_user_message(Connection& connection, const RowId& turn_id) {
  auto found = collect(connection.get(),
                       "SELECT seq, role, content_json FROM messages"
                       " WHERE turn_id = ?1 AND role = 'user' ORDER BY seq ASC LIMIT 1",
                       {bytes_of(turn_id)}, [](Row& row) {
                         return FirstUserMessage{row.lenient_integer(0), row.lenient_text(1), row.lenient_text(2)};
                       });
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(no_row_error());
  return std::move(found->front());
}

DbResult<std::vector<MessageSearchHit>> SessionDb::search_messages(Connection& connection, std::string_view query,
                                                                   std::optional<std::string_view> workspace_id,
                                                                   std::int64_t limit) {
  // FTS5 consumes ORDER BY rank itself here (both joins are unique
  // look-ups), so the scan stops at the limit and snippets are built for
  // the returned rows only.
  const std::string select =
      "SELECT m.rowid, lower(hex(m.session_id)) AS sid, m.role, m.created_at,"
      " snippet(messages_fts, 0, '<<', '>>', '...', " +
      std::to_string(kSnippetTokens) +
      ") AS snip, s.workspace_id, m.seq"
      " FROM messages_fts"
      " JOIN messages m ON m.rowid = messages_fts.rowid"
      " JOIN sessions s ON s.id = m.session_id"
      " WHERE messages_fts MATCH ?1";
  auto read = [](Row& row) {
    MessageSearchHit hit;
    hit.rowid = row.integer(0, "rowid");
    hit.session_id = row.text(1, "sid");
    hit.role = row.text(2, "role");
    hit.created_at = row.integer(3, "created_at");
    hit.snippet = row.text(4, "snip");
    hit.workspace_id = row.text(5, "workspace_id");
    hit.seq = row.optional_integer(6, "seq");
    return hit;
  };
  if (workspace_id)
    return collect(connection.get(), select + " AND s.workspace_id = ?2 ORDER BY rank LIMIT ?3",
                   {query, *workspace_id, limit}, read);
  return collect(connection.get(), select + " ORDER BY rank LIMIT ?2", {query, limit}, read);
}

DbResult<std::vector<ToolCallSearchHit>> SessionDb::search_tool_calls(Connection& connection, std::string_view query,
                                                                      std::optional<std::string_view> tool_name,
                                                                      std::int64_t limit) {
  const std::string select =
      "SELECT tc.tool_call_id, tc.tool_name, tc.args_json, tc.result_inline, tc.status, tc.started_at,"
      " lower(hex(m.session_id))"
      " FROM tool_calls_fts"
      " JOIN tool_calls tc ON tc.rowid = tool_calls_fts.rowid"
      " JOIN messages m ON m.id = tc.message_id"
      " WHERE tool_calls_fts MATCH ?1";
  auto read = [](Row& row) {
    ToolCallSearchHit hit;
    hit.tool_call_id = row.text(0, "tool_call_id");
    hit.tool_name = row.text(1, "tool_name");
    hit.args_json = row.text(2, "args_json");
    hit.result_inline = row.optional_text(3, "result_inline");
    hit.status = row.text(4, "status");
    hit.started_at = row.integer(5, "started_at");
    hit.session_id = row.text(6, "session_id");
    return hit;
  };
  if (tool_name)
    return collect(connection.get(), select + " AND tc.tool_name = ?2 ORDER BY rank LIMIT ?3",
                   {query, *tool_name, limit}, read);
  return collect(connection.get(), select + " ORDER BY rank LIMIT ?2", {query, limit}, read);
}

DbResult<std::vector<RoutingHistoryEntry>> SessionDb::list_routing_history(Connection& connection,
                                                                           std::string_view tile_id,
                                                                           std::int64_t limit) {
  return collect(connection.get(),
                 "SELECT lower(hex(id)),"
                 " CASE WHEN session_id IS NULL THEN NULL ELSE lower(hex(session_id)) END,"
                 " workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind,"
                 " decision_reason, source_router_kind, created_at"
                 " FROM routing_events WHERE from_tile_id = ?1 OR to_tile_id = ?1"
                 " ORDER BY created_at DESC LIMIT ?2",
                 {tile_id, limit}, [](Row& row) {
                   RoutingHistoryEntry entry;
                   entry.id = row.text(0, "id");
                   entry.session_id = row.optional_text(1, "session_id");
                   entry.workspace_id = row.text(2, "workspace_id");
                   entry.from_tile_id = row.text(3, "from_tile_id");
                   entry.to_tile_id = row.text(4, "to_tile_id");
                   entry.connection_id = row.optional_text(5, "connection_id");
                   entry.trigger_kind = row.text(6, "trigger_kind");
                   entry.decision_kind = row.text(7, "decision_kind");
                   entry.decision_reason = row.optional_text(8, "decision_reason");
                   entry.source_router_kind = row.text(9, "source_router_kind");
                   entry.created_at = row.integer(10, "created_at");
                   return entry;
                 });
}

DbResult<std::optional<RoutingEventDetail>> SessionDb::last_routing_event(Connection& connection,
                                                                         std::string_view connection_id) {
  auto rows = collect(connection.get(),
                      "SELECT lower(hex(id)),"
                      " CASE WHEN session_id IS NULL THEN NULL ELSE lower(hex(session_id)) END,"
                      " workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind,"
                      " decision_reason, source_router_kind, payload_json, created_at"
                      " FROM routing_events WHERE connection_id = ?1"
                      " ORDER BY created_at DESC LIMIT 1",
                      {connection_id}, [](Row& row) {
                        RoutingEventDetail detail;
                        RoutingHistoryEntry& entry = detail.event;
                        entry.id = row.text(0, "id");
                        entry.session_id = row.optional_text(1, "session_id");
                        entry.workspace_id = row.text(2, "workspace_id");
                        entry.from_tile_id = row.text(3, "from_tile_id");
                        entry.to_tile_id = row.text(4, "to_tile_id");
                        entry.connection_id = row.optional_text(5, "connection_id");
                        entry.trigger_kind = row.text(6, "trigger_kind");
                        entry.decision_kind = row.text(7, "decision_kind");
                        entry.decision_reason = row.optional_text(8, "decision_reason");
                        entry.source_router_kind = row.text(9, "source_router_kind");
                        detail.payload_json = row.optional_text(10, "payload_json");
                        entry.created_at = row.integer(11, "created_at");
                        return detail;
                      });
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<RoutingEventDetail>();
  return std::optional<RoutingEventDetail>(std::move(rows->front()));
}

DbResult<std::vector<RecentCompactionRecord>> SessionDb::list_recent_compactions(Connection& connection,
                                                                                 std::int64_t limit) {
  return collect(connection.get(),
                 "SELECT lower(hex(id)), lower(hex(session_id)), " + std::string(kCompactionColumns) +
                     " FROM compactions ORDER BY created_at DESC LIMIT ?1",
                 {limit}, [](Row& row) {
                   RecentCompactionRecord record;
                   record.id = row.text(0, "id");
                   record.session_id = row.text(1, "session_id");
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
                 });
}

}  // namespace vorlith_persistence::session_db
