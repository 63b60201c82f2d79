#pragma once
// How the agent records its chat turns in the session database: one
// process-wide hook through which a turn is opened, its messages, tool
// calls, compactions, routing decisions and feedback are written, and the
// turn is closed. Persistence is a side channel of the chat: every
// operation catches its own store failures, logs one "[session-persist]"
// warning and returns an empty result, never failing the chat by itself.
// A poisoned or closed database is not caught: it is the calling thread's
// failure.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/sync.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::session_persist {

using vorlith_persistence::session_db::RowId;
using vorlith_persistence::session_db::SessionDb;

inline constexpr std::string_view kLogTarget = "vorlith_agent::session_persist";

// What a chat turn opens its turn with.
struct TurnBeginRequest {
  std::string workspace_id;
  std::string workspace_path;  // may be empty: no git identity is looked for
  std::string workspace_name;
  std::string agent_type;
  std::string provider;
  std::string model;
  std::optional<std::string> thinking_level;
  std::optional<std::string> tile_id;
  std::optional<std::string> resume_session_id;  // 32 hex digits
  std::optional<std::string> new_session_id;     // 32 hex digits
  // Makes opening idempotent: 1 to 128 bytes, not blank.
  std::optional<std::string> runtime_run_id;
  std::int64_t generation_id = 0;
};

struct TurnOutcome {
  std::optional<std::string> stop_reason;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<double> cost_usd;
};

// One finished tool call, as the tool loop's recorder fills it.
struct ToolCallRecord {
  std::string tool_call_id;
  std::string tool_name;
  std::string args_json;
  std::string status;  // "ok" or "error"
  std::optional<std::string> error_kind;
  std::optional<std::string> result_inline;
  std::optional<std::int64_t> latency_ms;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;

  bool operator==(const ToolCallRecord&) const = default;
};

struct PersistedMessage {
  std::string session_id;  // 32 lower-case hex digits
  std::optional<std::string> client_message_id;
  std::int64_t seq = 0;
  bool inserted = false;  // false: the idempotent append found it stored

  bool operator==(const PersistedMessage&) const = default;
};

struct RoutingEventRecord {
  std::string workspace_id;
  std::string from_tile_id;
  std::string to_tile_id;
  std::string trigger_kind;
  std::string decision_kind;
  std::string source_router_kind;
  std::optional<std::string> connection_id;
  std::optional<std::string> decision_reason;
  std::optional<std::string> payload_json;
};

// The summary that replaced messages from_seq..=to_seq of the turn's session.
struct CompactionRecord {
  std::string summary_text;
  std::string summarizer_model;
  std::string summarizer_provider;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::int64_t tokens_summarized = 0;
  std::int64_t tokens_summary = 0;
};

struct FeedbackInput {
  std::string target_kind;
  std::optional<std::string> target_id_hex;   // 32 hex digits, either case
  std::optional<std::string> session_id_hex;  // 32 hex digits, either case
  std::optional<std::int64_t> score;
  std::optional<std::string> comment;         // stored, never mirrored
  std::optional<std::string> metric_payload;  // JSON text
};

// One opened turn, shared by the chat turn and whatever records into it
// until the turn is finalized. The ids never change; the pending tool
// calls and the highest persisted seq sit behind the state's own mutex,
// which is never held while the database is used.
class PersistTurnState {
 public:
  PersistTurnState(std::string workspace_id, RowId session_id, RowId turn_id)
      : workspace_id_(std::move(workspace_id)), session_id_(session_id), turn_id_(turn_id) {}

  const std::string& workspace_id() const { return workspace_id_; }
  const RowId& session_id() const { return session_id_; }
  const RowId& turn_id() const { return turn_id_; }

  // Raises the highest persisted seq to `seq` when that is larger: what a
  // steering message appended outside the hook reports, so that a later
  // compaction of the turn may end at it.
  void note_persisted_seq(std::int64_t seq);
  std::int64_t last_persisted_seq();
  // Copies of the tool calls waiting for the next assistant message.
  std::vector<ToolCallRecord> pending_tool_calls();

 private:
  friend class SessionDbPersistHook;

  struct Mutable {
    std::vector<ToolCallRecord> pending_tool_calls;
    std::int64_t last_persisted_seq = 0;
  };
  // Throws "state mutex poisoned" when an earlier holder unwound.
  vorlith_core::PoisonMutex<Mutable>::Guard lock();

  const std::string workspace_id_;
  const RowId session_id_;
  const RowId turn_id_;
  vorlith_core::PoisonMutex<Mutable> mutable_;
};

using TurnState = std::shared_ptr<PersistTurnState>;

// The nine operations, in their dispatch order. Callable from any thread.
class SessionPersistHook {
 public:
  virtual ~SessionPersistHook() = default;
  // None when no turn was opened (the reason is logged).
  virtual TurnState begin_turn(const TurnBeginRequest& request) = 0;
  virtual std::optional<PersistedMessage> append_user_message(const TurnState& state, std::string_view content) = 0;
  virtual std::optional<PersistedMessage> append_user_message_idempotent(const TurnState& state,
                                                                         std::string_view content,
                                                                         std::string_view client_message_id) = 0;
  // Also writes the tool calls recorded since the previous assistant message.
  virtual std::optional<PersistedMessage> append_assistant_message(const TurnState& state,
                                                                   std::string_view content) = 0;
  virtual void finalize_turn(const TurnState& state, const TurnOutcome& outcome) = 0;
  virtual void append_routing_event(const RoutingEventRecord& event) = 0;
  virtual void record_compaction(const TurnState& state, const CompactionRecord& compaction) = 0;
  // The error text is the one logged.
  virtual std::expected<void, std::string> insert_feedback(const FeedbackInput& feedback) = 0;
  virtual void record_tool_call(const TurnState& state, const ToolCallRecord& call) = 0;
};

// The hook on the session database. Every tenth finalize_turn of the hook
// starts the health metrics on the background executor.
class SessionDbPersistHook final : public SessionPersistHook {
 public:
  explicit SessionDbPersistHook(SessionDb db) : db_(std::move(db)) {}

  TurnState begin_turn(const TurnBeginRequest& request) override;
  std::optional<PersistedMessage> append_user_message(const TurnState& state, std::string_view content) override;
  std::optional<PersistedMessage> append_user_message_idempotent(const TurnState& state, std::string_view content,
                                                                 std::string_view client_message_id) override;
  std::optional<PersistedMessage> append_assistant_message(const TurnState& state, std::string_view content) override;
  void finalize_turn(const TurnState& state, const TurnOutcome& outcome) override;
  void append_routing_event(const RoutingEventRecord& event) override;
  void record_compaction(const TurnState& state, const CompactionRecord& compaction) override;
  std::expected<void, std::string> insert_feedback(const FeedbackInput& feedback) override;
  void record_tool_call(const TurnState& state, const ToolCallRecord& call) override;

  std::uint64_t finalized_turns() const { return finalized_turns_.load(std::memory_order_relaxed); }

 private:
  SessionDb db_;
  std::atomic<std::uint64_t> finalized_turns_{0};
};

// The metric rows of the last 24 hours and of the recalls since the
// previous run: seven "auto_metric" feedback rows, or none when a query
// fails (the recall counters are then left as they are).
void compute_auto_metrics(const SessionDb& db);

inline constexpr std::int64_t kAutoMetricWindowMs = 86'400'000;

namespace feedback_shadow {
// Appends `line` and a line feed to "feedback.jsonl" in the logs
// directory; every failure is dropped silently.
void append_line(std::string_view line);
}  // namespace feedback_shadow

}  // namespace vorlith_agent::session_persist
