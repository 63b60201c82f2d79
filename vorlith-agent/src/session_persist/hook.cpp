#include <algorithm>
#include <stdexcept>

#include "vorlith_agent/background.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/routing_events.hpp"
#include "vorlith_persistence/session_db/turns.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::session_persist {
namespace {

namespace sdb = vorlith_persistence::session_db;

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  vorlith_core::log::warn(kLogTarget, format, std::forward<Args>(args)...);
}

std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

sdb::NewMessage message_of(const PersistTurnState& state, std::string_view role, std::string_view content) {
  sdb::NewMessage message;
  message.session_id = state.session_id();
  message.turn_id = state.turn_id();
  message.role = std::string(role);
  message.content_json = std::string(content);
  return message;
}

// 32 hex digits of either case to the 16 id bytes.
std::optional<RowId> parse_hex_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  RowId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// ------------------------------------------------------------ turn state

vorlith_core::PoisonMutex<PersistTurnState::Mutable>::Guard PersistTurnState::lock() {
  auto guard = mutable_.lock();
  if (guard.poisoned()) throw std::runtime_error("state mutex poisoned");
  return guard;
}

void PersistTurnState::note_persisted_seq(std::int64_t seq) {
  auto state = lock();
  state->last_persisted_seq = std::max(state->last_persisted_seq, seq);
}

std::int64_t PersistTurnState::last_persisted_seq() { return lock()->last_persisted_seq; }

std::vector<ToolCallRecord> PersistTurnState::pending_tool_calls() { return lock()->pending_tool_calls; }

// ------------------------------------------------------------ turns

TurnState SessionDbPersistHook::begin_turn(const TurnBeginRequest& request) {
  const std::int64_t now = sdb::unix_time_ms();
  std::optional<sdb::WorkspaceGitIdentity> git;
  if (!request.workspace_path.empty()) git = sdb::inspect_workspace_git_identity(request.workspace_path);

  sdb::WorkspaceRecord workspace;
  workspace.id = request.workspace_id;
  workspace.name = request.workspace_name;
  workspace.absolute_path = request.workspace_path;
  if (git) {
    workspace.repo_remote_url = git->repo_remote_url;
    workspace.relative_path = git->relative_path;
  }
  workspace.created_at = now;
  workspace.last_seen_at = now;
  if (auto upserted = sdb::upsert_workspace(db_, workspace); !upserted) {
    warn("[session-persist] upsert_workspace failed: {}", upserted.error().display());
    return nullptr;
  }

  sdb::SessionSpec wanted{request.workspace_id, request.tile_id,       request.agent_type,
                        request.provider,     request.model,         request.thinking_level};
  auto session = sdb::ensure_session(db_, wanted, request.resume_session_id, request.new_session_id);
  if (!session) {
    warn("[session-persist] ensure_session failed: {}", session.error().display());
    return nullptr;
  }

  auto turn = sdb::open_turn(db_, sdb::TurnOpening{*session, request.generation_id, request.runtime_run_id, now});
  if (!turn) {
    warn("[session-persist] insert_turn failed: {}", turn.error().display());
    return nullptr;
  }
  return std::make_shared<PersistTurnState>(request.workspace_id, *session, *turn);
}

void SessionDbPersistHook::finalize_turn(const TurnState& state, const TurnOutcome& outcome) {
  sdb::TurnEnding ending{state->turn_id(), outcome.stop_reason, outcome.tokens_in, outcome.tokens_out,
                         outcome.cost_usd, sdb::unix_time_ms()};
  if (auto finalized = sdb::finalize_turn(db_, ending); !finalized)
    warn("[session-persist] finalize_turn failed: {}", finalized.error().display());

  // Counted whether or not the turn was written, so exactly one of any ten
  // calls starts a run.
  const std::uint64_t count = finalized_turns_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % 10 == 0) background::spawn_blocking("compute_auto_metrics", [db = db_] { compute_auto_metrics(db); });
}

// ------------------------------------------------------------ messages

std::optional<PersistedMessage> SessionDbPersistHook::append_user_message(const TurnState& state,
                                                                          std::string_view content) {
  auto appended = sdb::append_message(db_, message_of(*state, "user", content), std::nullopt);
  if (!appended) {
    warn("[session-persist] append_message(user) failed: {}", appended.error().display());
    return std::nullopt;
  }
  state->lock()->last_persisted_seq = appended->seq;
  return PersistedMessage{hex(state->session_id()), std::nullopt, appended->seq, true};
}

std::optional<PersistedMessage> SessionDbPersistHook::append_user_message_idempotent(
    const TurnState& state, std::string_view content, std::string_view client_message_id) {
  auto appended = sdb::validate_client_message_id(db_, message_of(*state, "user", content), client_message_id);
  if (!appended) {
    warn("[session-persist] append_message(user/idempotent) failed: {}", appended.error().display());
    return std::nullopt;
  }
  // A replayed message keeps its older seq; the bound never goes back.
  state->note_persisted_seq(appended->seq);
  return PersistedMessage{hex(state->session_id()), std::string(client_message_id), appended->seq,
                          appended->inserted};
}

std::optional<PersistedMessage> SessionDbPersistHook::append_assistant_message(const TurnState& state,
                                                                               std::string_view content) {
  auto appended = sdb::append_message(db_, message_of(*state, "assistant", content), std::nullopt);
  if (!appended) {
    // The recorded tool calls wait for the next assistant message.
    warn("[session-persist] append_message(assistant) failed: {}", appended.error().display());
    return std::nullopt;
  }
  std::vector<ToolCallRecord> calls;
  {
    auto locked = state->lock();
    locked->last_persisted_seq = appended->seq;
    calls = std::exchange(locked->pending_tool_calls, {});
  }
  for (auto& call : calls) {
    sdb::NewToolCall row{appended->id,         std::move(call.tool_call_id), std::move(call.tool_name),
                         std::move(call.args_json), std::move(call.status),  std::move(call.error_kind),
                         std::move(call.result_inline), call.latency_ms,     call.started_at,
                         call.ended_at};
    if (auto inserted = sdb::insert_tool_call(db_, row); !inserted)
      warn("[session-persist] append_tool_call flush failed: {}", inserted.error().display());
  }
  return PersistedMessage{hex(state->session_id()), std::nullopt, appended->seq, true};
}

void SessionDbPersistHook::record_tool_call(const TurnState& state, const ToolCallRecord& call) {
  state->lock()->pending_tool_calls.push_back(call);
}

// ------------------------------------------------------------ other records

void SessionDbPersistHook::append_routing_event(const RoutingEventRecord& event) {
  const std::int64_t now = sdb::unix_time_ms();
  // A name equal to the id and an empty path never overwrite what a chat
  // turn stored; a workspace without a row gets one named by its id. The
  // event's own failure says what matters, so this one is not logged.
  sdb::WorkspaceRecord workspace;
  workspace.id = event.workspace_id;
  workspace.name = event.workspace_id;
  workspace.created_at = now;
  workspace.last_seen_at = now;
  (void)sdb::upsert_workspace(db_, workspace);

  sdb::NewRoutingEvent row;
  row.created_at = now;
  row.workspace_id = event.workspace_id;
  row.from_tile_id = event.from_tile_id;
  row.to_tile_id = event.to_tile_id;
  row.trigger_kind = event.trigger_kind;
  row.decision_kind = event.decision_kind;
  row.source_router_kind = event.source_router_kind;
  row.connection_id = event.connection_id;
  row.decision_reason = event.decision_reason;
  row.payload_json = event.payload_json;
  if (auto appended = sdb::append_routing_event(db_, row); !appended)
    warn("[session-persist] append_routing_event failed: {}", appended.error().display());
}

void SessionDbPersistHook::record_compaction(const TurnState& state, const CompactionRecord& compaction) {
  // Only messages whose storage this turn has seen may be covered.
  const std::int64_t last = state->last_persisted_seq();
  if (last < 1) {
    warn("[session-persist] record_compaction skipped: no persisted messages yet");
    return;
  }
  if (compaction.from_seq < 1 || compaction.to_seq < compaction.from_seq) {
    warn("[session-persist] record_compaction skipped: invalid range [{}, {}]", compaction.from_seq,
         compaction.to_seq);
    return;
  }
  if (compaction.to_seq > last) {
    warn("[session-persist] record_compaction skipped: range [{}, {}] exceeds last persisted seq {}",
         compaction.from_seq, compaction.to_seq, last);
    return;
  }
  sdb::NewCompaction row{hex(state->session_id()),    compaction.from_seq,          compaction.to_seq,
                         compaction.summary_text,     compaction.tokens_summarized, compaction.tokens_summary,
                         compaction.summarizer_model, compaction.summarizer_provider, sdb::unix_time_ms()};
  if (auto inserted = sdb::insert_compaction(db_, row); !inserted)
    warn("[session-persist] insert_compaction failed: {}", inserted.error().display());
}

std::expected<void, std::string> SessionDbPersistHook::insert_feedback(const FeedbackInput& feedback) {
  auto fail = [](std::string text) -> std::expected<void, std::string> {
    warn("[session-persist] {}", text);
    return std::unexpected(std::move(text));
  };
  sdb::NewFeedback row;
  row.target_kind = feedback.target_kind;
  if (feedback.target_id_hex) {
    row.target_id = parse_hex_id(*feedback.target_id_hex);
    if (!row.target_id) return fail("feedback target_id_hex must be 32 hex chars");
  }
  if (feedback.session_id_hex) {
    row.session_id = parse_hex_id(*feedback.session_id_hex);
    if (!row.session_id) return fail("feedback session_id_hex must be 32 hex chars");
  }
  row.score = feedback.score;
  row.comment = feedback.comment;
  row.metric_payload_json = feedback.metric_payload;
  if (auto inserted = sdb::insert_feedback(db_, row); !inserted)
    return fail("insert_feedback failed: " + inserted.error().display());

  // The row is the record; the shadow line is best effort.
  nlohmann::json payload = nullptr;
  if (feedback.metric_payload) {
    payload = nlohmann::json::parse(*feedback.metric_payload, nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
  }
  nlohmann::json shadow = {{"metric_payload", std::move(payload)},
                           {"score", feedback.score ? nlohmann::json(*feedback.score) : nlohmann::json(nullptr)},
                           {"session_id", optional_json(feedback.session_id_hex)},
                           {"target_id", optional_json(feedback.target_id_hex)},
                           {"target_kind", feedback.target_kind},
                           {"ts", sdb::unix_time_ms()}};
  auto line = vorlith_core::json::dump_compact_strict(shadow);
  if (!line) {
    warn("[session-persist] serialize feedback shadow line failed: {}", "a text is not valid UTF-8");
    return {};
  }
  background::spawn_blocking("feedback_shadow::append_line",
                             [line = std::move(*line)] { feedback_shadow::append_line(line); });
  return {};
}

}  // namespace vorlith_agent::session_persist
