#pragma once
// The history reads and searches of the session database and what they
// return: plain values owned by the caller. Ids are 32 lower-case hex
// characters; times are Unix milliseconds; an optional is absent where the
// column is NULL.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

struct RecentSession {
  std::string session_id;
  std::string workspace_id;
  std::string agent_type;
  std::string provider;
  std::string model;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  // The stored content_json texts, unchanged.
  std::optional<std::string> first_user_message_json;
  std::optional<std::string> last_assistant_message_json;
  bool operator==(const RecentSession&) const = default;
};

struct HistoryMessage {
  std::int64_t seq = 0;
  std::string role;
  std::string content_json;
  std::int64_t created_at = 0;
  // True only for the row that stands in for compacted messages.
  bool is_compaction_summary = false;
  bool operator==(const HistoryMessage&) const = default;
};

struct CompactionRecord {
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::string summary_text;
  std::int64_t tokens_summarized = 0;
  std::int64_t tokens_summary = 0;
  std::string summarizer_model;
  std::string summarizer_provider;
  std::int64_t created_at = 0;
  bool operator==(const CompactionRecord&) const = default;
};

// Each column read leniently: a value of another type is absent.
struct FirstUserMessage {
  std::optional<std::int64_t> seq;
  std::optional<std::string> role;
  std::optional<std::string> content_json;
  bool operator==(const FirstUserMessage&) const = default;
};

struct MessageSearchHit {
  std::int64_t rowid = 0;  // of the messages row
  std::string session_id;
  std::string role;
  std::int64_t created_at = 0;
  // The matched message text around the match, matches between "<<" and
  // ">>", "..." where text is left out.
  std::string snippet;
  std::string workspace_id;
  std::optional<std::int64_t> seq;
  bool operator==(const MessageSearchHit&) const = default;
};

struct ToolCallSearchHit {
  std::string tool_call_id;
  std::string tool_name;
  std::string args_json;
  std::optional<std::string> result_inline;
  std::string status;
  std::int64_t started_at = 0;
  std::string session_id;  // of the message that requested the call
  bool operator==(const ToolCallSearchHit&) const = default;
};

struct RecentCompactionRecord {
  std::string id;
  std::string session_id;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::string summary_text;
  std::int64_t tokens_summarized = 0;
  std::int64_t tokens_summary = 0;
  std::string summarizer_model;
  std::string summarizer_provider;
  std::int64_t created_at = 0;
  bool operator==(const RecentCompactionRecord&) const = default;
};

struct RoutingHistoryEntry {
  std::string id;
  std::optional<std::string> session_id;
  std::string workspace_id;
  std::string from_tile_id;
  std::string to_tile_id;
  std::optional<std::string> connection_id;
  std::string trigger_kind;
  std::string decision_kind;
  std::optional<std::string> decision_reason;
  std::string source_router_kind;
  std::int64_t created_at = 0;
  bool operator==(const RoutingHistoryEntry&) const = default;
};

// One routing event with the payload the decision carried.
struct RoutingEventDetail {
  RoutingHistoryEntry event;
  std::optional<std::string> payload_json;
  bool operator==(const RoutingEventDetail&) const = default;
};

// The messages a reloaded conversation shows once a session is compacted:
// the summary of the newest compaction (the last of `compactions`, which are
// in ascending created_at) as a "system" row at its from_seq, then the
// messages after its to_seq in their given order. Older compactions and
// every message up to to_seq are left out. Without compactions the messages
// come back unchanged.
std::vector<HistoryMessage> merge_compaction_summary(std::vector<HistoryMessage> messages,
                                                     std::span<const CompactionRecord> compactions);

// The content_json of the summary row: {"text":"[Compaction Summary] <summary>"}.
std::string compaction_summary_json(const std::string& summary_text);

// None of these writes. Operations that take a session id as text
// refuse a malformed one before locking. Those taking a Connection run on
// one the caller has exclusive use of (the locked connection of a
// SessionDb, or a worker's own), so that it can install a deadline handler
// around them; those taking the SessionDb lock its mutex themselves, and a
// caller that holds it may call only the Connection ones.

// The newest sessions (by started_at) with their first user and last
// assistant message, at most `limit`.
DbResult<std::vector<RecentSession>> list_recent_sessions(Connection& connection, std::int64_t limit);
// Every compaction of the session, oldest first.
DbResult<std::vector<CompactionRecord>> list_compactions(const SessionDb& db, std::string_view session_id);
// The session's messages with start <= seq <= end (unbounded when absent),
// at most `limit` stored messages, with the newest compaction's summary in
// place of the messages it covers.
DbResult<std::vector<HistoryMessage>> list_messages_in_range(const SessionDb& db, std::string_view session_id,
                                                             std::optional<std::int64_t> start_seq,
                                                             std::optional<std::int64_t> end_seq, std::int64_t limit);
// The newest 200 messages, ascending, compaction summary merged likewise.
DbResult<std::vector<HistoryMessage>> list_recent_messages(const SessionDb& db, std::string_view session_id);
DbResult<std::int64_t> count_messages(const SessionDb& db, std::string_view session_id);
// The lowest-seq user message of the turn; none is a Sqlite failure.
DbResult<FirstUserMessage> first_user_message(Connection& connection, const RowId& turn_id);
// Full-text search with an FTS5 query expression, passed on verbatim; best
// rank first. The trigram index matches nothing shorter than three
// characters.
DbResult<std::vector<MessageSearchHit>> search_messages(Connection& connection, std::string_view query,
                                                        std::optional<std::string_view> workspace_id,
                                                        std::int64_t limit);
DbResult<std::vector<ToolCallSearchHit>> search_tool_calls(Connection& connection, std::string_view query,
                                                           std::optional<std::string_view> tool_name,
                                                           std::int64_t limit);
// Routing events from or to the tile, newest first.
DbResult<std::vector<RoutingHistoryEntry>> list_routing_history(Connection& connection, std::string_view tile_id,
                                                                std::int64_t limit);
// The newest routing event of the connection, with its payload; none when
// the connection has none.
DbResult<std::optional<RoutingEventDetail>> last_routing_event(Connection& connection, std::string_view connection_id);
// The newest compactions of every session.
DbResult<std::vector<RecentCompactionRecord>> list_recent_compactions(Connection& connection, std::int64_t limit);

}  // namespace vorlith_persistence::session_db
