#pragma once
// The chat turn's own rows: opening and closing a turn, the tool calls of
// an assistant message, the compactions of a session, and the counts the
// agent's health metrics are made of.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

inline constexpr std::size_t kRuntimeRunIdLimit = 128;

// What opening a turn needs. With a runtime run id, opening is idempotent:
// the turn already bound to that run is taken again when its session and
// generation are the same, and refused when they differ.
struct TurnOpening {
  RowId session_id{};
  std::int64_t generation_id = 0;
  std::optional<std::string> runtime_run_id;  // 1 to 128 bytes, not blank
  std::int64_t started_at = 0;
};

// How a turn ended; absent figures are stored as NULL.
struct TurnEnding {
  RowId turn_id{};
  std::optional<std::string> stop_reason;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<double> cost_usd;
  std::int64_t ended_at = 0;
};

// The stop reason of a turn abandoned mid-way: its headless worker
// continuations go back to pending.
inline constexpr std::string_view kInterruptedStopReason = "interrupted";

// What a supervisor wake adds to its parent session: the turn `turn_id`
// numbered `turn_seq`, stopped as 'supervisor_wake', holding the user
// message `user_message_id` at `first_seq` and the assistant message
// `assistant_message_id` after it, both referring to `action_payload_ref`
// and all stamped `at`.
struct SupervisorWakeExchange {
  RowId session_id{};
  RowId turn_id{};
  std::int64_t turn_seq = 0;
  RowId user_message_id{};
  RowId assistant_message_id{};
  std::int64_t first_seq = 0;
  std::string user_content_json;
  std::string assistant_content_json;
  std::string action_payload_ref;
  std::int64_t at = 0;
};

// The turn a supervisor wake adds to its parent session, opened and ended
// at once, with its two messages (the trusted event as the user's, the
// report as the assistant's); no envelope is logged. On a connection whose
// lock the caller holds, inside its immediate transaction, which also
// records the wake's result.
DbResult<void> insert_supervisor_wake_exchange(sqlite3* db, const SupervisorWakeExchange& exchange);

// One `tool_calls` row of an assistant message.
struct NewToolCall {
  RowId message_id{};
  std::string tool_call_id;
  std::string tool_name;
  std::string args_json;
  std::string status;
  std::optional<std::string> error_kind;
  std::optional<std::string> result_inline;
  std::optional<std::int64_t> latency_ms;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
};

// One `compactions` row: the summary that replaced messages
// from_seq..=to_seq of a session.
struct NewCompaction {
  std::string session_id_hex;  // 32 hex digits
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::string summary_text;  // not empty
  std::int64_t tokens_summarized = 0;
  std::int64_t tokens_summary = 0;
  std::string summarizer_model;
  std::string summarizer_provider;
  std::int64_t created_at = 0;
};

// The stored figures since a point in time, read together under one lock.
struct AutoMetricCounts {
  std::int64_t compactions = 0;
  double avg_summary_chars = 0;
  std::int64_t forks = 0;
  std::int64_t turns = 0;
  // Routing decisions that a legacy router and a sub-turn both made for
  // one shadow event id: how many such ids, and how many agreed.
  std::int64_t parity_matches = 0;
  std::int64_t parity_pairs = 0;
};

// Opens a turn of the session with the next turn_seq, or, for a runtime
// run id already stored, takes its turn again when the session and
// generation match (Integrity when they do not). A run id longer than 128
// bytes or blank is refused (Schema). No transaction: the lock serialises
// the look-up and the insert against the connection's users.
DbResult<RowId> open_turn(const SessionDb& db, const TurnOpening& opening);
// Ends the turn, clearing its cache token counts, in one deferred
// transaction; an interrupted turn whose delegations run headless also
// makes its dormant, not cancelled worker continuations pending. An id no
// turn has is Schema and changes nothing.
DbResult<void> finalize_turn(const SessionDb& db, const TurnEnding& ending);
// One tool call of an assistant message, with a new id; no result file.
DbResult<RowId> insert_tool_call(const SessionDb& db, const NewToolCall& call);
// One compaction with a new id, after checking the session id, the range
// (from_seq >= 0, to_seq >= from_seq) and that the summary is not empty.
DbResult<RowId> insert_compaction(const SessionDb& db, const NewCompaction& compaction);
// The compactions, their average summary length, forks, turns and routing
// parity from `since` on, read under one lock; the first failing query
// fails the whole.
DbResult<AutoMetricCounts> auto_metric_counts(const SessionDb& db, std::int64_t since);

}  // namespace vorlith_persistence::session_db
