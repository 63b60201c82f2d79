#include "vorlith_agent/tools/builtin/session.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "tools/builtin/arguments.hpp"
#include "tools/tool_names.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/history.hpp"

namespace vorlith_agent::tools::builtin::session {
namespace {

namespace sdb = vorlith_persistence::session_db;
using vorlith_providers::ToolCall;

using arguments::member;
using arguments::text_view;

// The "limit" argument.
std::int64_t limit_arg(const ToolCall& call, std::int64_t fallback, std::int64_t max) {
  return arguments::clamped_count(call.input, "limit", fallback, max);
}

std::optional<std::int64_t> seq_arg(const ToolCall& call, std::string_view name) {
  const auto* value = member(call.input, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// The trimmed query, or the tool's own refusal.
std::expected<std::string, std::string> query_arg(const ToolCall& call, std::string_view tool) {
  const auto raw = text_view(call.input, "query");
  const std::string_view query = raw ? vorlith_core::utf8::trim_white_space(*raw) : std::string_view();
  if (query.empty()) return std::unexpected(fmt::format("{} requires a non-empty 'query' argument", tool));
  if (vorlith_core::utf8::count_chars(query) < 3)
    return std::unexpected(
        fmt::format("{} query must be at least 3 characters (FTS5 trigram tokenizer requirement)", tool));
  return std::string(query);
}

nlohmann::json opt_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json opt_int(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

ToolResult execute_search(const ToolCall& call, const Db& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  auto query = query_arg(call, catalogue::kSessionSearch);
  if (!query) return ToolResult::error(call.id, std::move(query.error()));
  const auto workspace = text_view(call.input, "workspace_id");
  const std::int64_t limit = limit_arg(call, 20, 100);
  auto hits = [&] {
    auto locked = db->lock_connection();
    return sdb::search_messages(locked.connection(), *query, workspace, limit);
  }();
  if (!hits) return ToolResult::error(call.id, fmt::format("session_search failed: {}", hits.error().display()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& hit : *hits) {
    list.push_back(nlohmann::json{{"created_at", hit.created_at},
                                  {"role", hit.role},
                                  {"seq", opt_int(hit.seq)},
                                  {"session_id", hit.session_id},
                                  {"snippet", hit.snippet},
                                  {"workspace_id", hit.workspace_id}});
  }
  return ToolResult::json(call.id, nlohmann::json{{"count", list.size()}, {"hits", std::move(list)}, {"query", *query}});
}

ToolResult execute_tool_call_search(const ToolCall& call, const Db& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  auto query = query_arg(call, catalogue::kToolCallSearch);
  if (!query) return ToolResult::error(call.id, std::move(query.error()));
  const auto tool_name = text_view(call.input, "tool_name");
  const std::int64_t limit = limit_arg(call, 20, 100);
  auto hits = [&] {
    auto locked = db->lock_connection();
    return sdb::search_tool_calls(locked.connection(), *query, tool_name, limit);
  }();
  if (!hits) return ToolResult::error(call.id, fmt::format("tool_call_search failed: {}", hits.error().display()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& hit : *hits) {
    list.push_back(nlohmann::json{{"args_json", hit.args_json},
                                  {"result_inline", opt_text(hit.result_inline)},
                                  {"session_id", hit.session_id},
                                  {"started_at", hit.started_at},
                                  {"status", hit.status},
                                  {"tool_call_id", hit.tool_call_id},
                                  {"tool_name", hit.tool_name}});
  }
  return ToolResult::json(call.id, nlohmann::json{{"count", list.size()}, {"hits", std::move(list)}, {"query", *query}});
}

ToolResult execute_recent(const ToolCall& call, const Db& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  const std::int64_t limit = limit_arg(call, 10, 50);
  auto sessions = [&] {
    auto locked = db->lock_connection();
    return sdb::list_recent_sessions(locked.connection(), limit);
  }();
  if (!sessions) return ToolResult::error(call.id, fmt::format("session_recent failed: {}", sessions.error().display()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : *sessions) {
    list.push_back(nlohmann::json{{"agent_type", s.agent_type},
                                  {"ended_at", opt_int(s.ended_at)},
                                  {"first_user_message_json", opt_text(s.first_user_message_json)},
                                  {"last_assistant_message_json", opt_text(s.last_assistant_message_json)},
                                  {"model", s.model},
                                  {"provider", s.provider},
                                  {"session_id", s.session_id},
                                  {"started_at", s.started_at},
                                  {"status", s.status},
                                  {"workspace_id", s.workspace_id}});
  }
  return ToolResult::json(call.id, nlohmann::json{{"count", list.size()}, {"sessions", std::move(list)}});
}

ToolResult execute_recall(const ToolCall& call, const Db& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  const auto raw = text_view(call.input, "session_id");
  const std::string session_id(raw ? vorlith_core::utf8::trim_white_space(*raw) : std::string_view());
  if (session_id.empty()) return ToolResult::error(call.id, "session_recall requires a 'session_id' argument (32-char hex)");
  const auto messages = sdb::list_messages_in_range(*db, session_id, seq_arg(call, "start_seq"),
                                                    seq_arg(call, "end_seq"), limit_arg(call, 200, 500));
  if (!messages) return ToolResult::error(call.id, fmt::format("session_recall failed: {}", messages.error().display()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : *messages) {
    list.push_back(nlohmann::json{{"content_json", m.content_json},
                                  {"created_at", m.created_at},
                                  {"is_compaction_summary", m.is_compaction_summary},
                                  {"role", m.role},
                                  {"seq", m.seq}});
  }
  return ToolResult::json(call.id,
                          nlohmann::json{{"count", list.size()}, {"messages", std::move(list)}, {"session_id", session_id}});
}

}  // namespace vorlith_agent::tools::builtin::session
