// The history of one delegated task and the progress of all of them. A
// native task's evidence is its dispatch journal and a visible task's is
// its agent's transcript; a native task's history is never answered from a
// terminal.
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "tools/compact_result.hpp"
#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_agent/tools/orchestration/native_journal.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::int64_t kMaxTurns = 50;
constexpr std::int64_t kDefaultTurns = 5;
constexpr std::size_t kProgressLimit = 50;
constexpr std::size_t kRecentOutputLines = 3;
constexpr std::size_t kRecentOutputChars = 800;

constexpr std::string_view kTileIdError = "tile_id is required and must identify one exact task";
constexpr std::string_view kTurnsError = "turns must be an integer from 1 to 50";
constexpr std::string_view kBeforeSeqError = "before_seq must be a positive journal sequence";
constexpr std::string_view kDispatchIdError = "dispatch_id must identify the expected native attempt";
constexpr std::string_view kWorkspaceIdError = "workspace_id must identify the workspace returned with the task";

// A present key, whatever its value (null included).
const json* present(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

// A string of 1 to 256 bytes.
std::optional<std::string> bounded_id(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxIdBytes) return std::nullopt;
  return text;
}

std::optional<std::int64_t> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

struct HistoryArguments {
  std::string tile_id;
  std::int64_t turns = kDefaultTurns;
  std::optional<std::int64_t> before_seq;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> workspace_id;
};

std::expected<HistoryArguments, std::string_view> read_history_arguments(const json& input) {
  HistoryArguments out;
  const json* tile = present(input, "tile_id");
  auto tile_id = tile ? bounded_id(*tile) : std::nullopt;
  if (!tile_id) return std::unexpected(kTileIdError);
  out.tile_id = std::move(*tile_id);
  if (const json* turns = present(input, "turns")) {
    auto n = integer(*turns);
    if (!n || *n < 1 || *n > kMaxTurns) return std::unexpected(kTurnsError);
    out.turns = *n;
  }
  if (const json* before = present(input, "before_seq")) {
    auto n = integer(*before);
    if (!n || *n < 1) return std::unexpected(kBeforeSeqError);
    out.before_seq = *n;
  }
  if (const json* dispatch = present(input, "dispatch_id")) {
    out.dispatch_id = bounded_id(*dispatch);
    if (!out.dispatch_id) return std::unexpected(kDispatchIdError);
  }
  if (const json* workspace = present(input, "workspace_id")) {
    out.workspace_id = bounded_id(*workspace);
    if (!out.workspace_id) return std::unexpected(kWorkspaceIdError);
  }
  return out;
}

json transcript_history_json(std::string_view tile_id, const vorlith_cli_agents::history::SessionHistory& history) {
  json turns = json::array();
  for (const auto& turn : history.turns)
    turns.push_back(json{{"role", turn.role}, {"text", turn.text}, {"tool_calls", turn.tool_calls}});
  return json{{"tile_id", tile_id},
              {"source", history.source},
              {"turns", std::move(turns)},
              {"turns_returned", history.turns_returned},
              {"scan_bytes", history.scan_bytes},
              {"malformed_records", history.malformed_records},
              {"scan_truncated", history.scan_truncated},
              {"content_truncated", history.content_truncated},
              {"incomplete_line", history.incomplete_line},
              {"complete_transcript", history.complete_transcript},
              {"tool_calls_scope", history.tool_calls_scope}};
}

// The tile's last lines, joined and cut to what an entry shows.
std::string recent_output(const vorlith_core::types::TileInfo& tile) {
  if (!tile.recent_output || tile.recent_output->empty()) return {};
  const auto& lines = *tile.recent_output;
  const std::size_t first = lines.size() > kRecentOutputLines ? lines.size() - kRecentOutputLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  return std::string(vorlith_core::utf8::first_chars(joined, kRecentOutputChars));
}

json visible_entry(const vorlith_core::types::TileInfo& tile) {
  return json{{"agent_type", tile.agent_type},
              {"cwd", tile.cwd ? json(*tile.cwd) : json(nullptr)},
              {"id", tile.id},
              {"recent_output", recent_output(tile)},
              {"source", "workspace_snapshot"},
              {"state", tile.state},
              {"title", tile.title}};
}

}  // namespace

ToolResult get_agent_history(const ToolCall& call, const DelegationContext& context) {
  auto arguments = read_history_arguments(call.input);
  if (!arguments) return ToolResult::error(call.id, std::string(arguments.error()));
  const HistoryArguments& a = *arguments;
  if (a.before_seq && !a.dispatch_id)
    return ToolResult::error(call.id, "Native history pagination requires the previous dispatch_id");
  const auto* tile = find_tile(context.snapshot.get(), a.tile_id);

  if (context.session_db) {
    NativeHistoryQuery query;
    query.tile_id = a.tile_id;
    query.dispatch_id = a.dispatch_id;
    query.workspace_id = a.workspace_id;
    if (tile != nullptr) query.cwd = tile->cwd;
    query.parent_session_id = context.parent_session_id;
    query.before_seq = a.before_seq;
    query.turns = static_cast<std::size_t>(a.turns);
    auto page = native_history_page(*context.session_db, query);
    if (!page) return ToolResult::error(call.id, std::move(page.error()));
    if (*page) return compact_result(call.id, native_history_json(**page));
  }

  if (a.before_seq || a.dispatch_id || a.workspace_id)
    return ToolResult::error(call.id, "Native history is unavailable for this exact task. Refresh inspect_run; do "
                                      "not substitute another terminal or log.");
  if (tile == nullptr)
    return ToolResult::error(call.id, "History target is not in the visible workspace or an owned native task; "
                                      "refresh get_workspace_context or inspect_run");
  const auto transcript = builtin::agent::resolve_tile_jsonl(a.tile_id);
  if (!transcript)
    return ToolResult::error(call.id, "Could not resolve the exact task log. Refresh task status; native tasks use "
                                      "their persisted dispatch history, not terminal output.");
  auto history = vorlith_cli_agents::history::read_session_history(transcript->path, transcript->kind,
                                                                   static_cast<std::size_t>(a.turns));
  if (!history) return ToolResult::error(call.id, std::move(history.error()));
  // The agent may have moved to another session file during the read.
  const auto again = builtin::agent::resolve_tile_jsonl(a.tile_id);
  if (!again || again->kind != transcript->kind ||
      std::filesystem::path(again->path) != std::filesystem::path(transcript->path))
    return ToolResult::error(call.id, "Agent session changed while reading history; refresh its task identity");
  return compact_result(call.id, transcript_history_json(a.tile_id, *history));
}

ToolResult get_agent_progress(const ToolCall& call, const DelegationContext& context) {
  std::optional<std::string> workspace_id;
  if (const json* given = present(call.input, "workspace_id")) {
    workspace_id = bounded_id(*given);
    if (!workspace_id) return ToolResult::error(call.id, "workspace_id must identify a task workspace");
  }
  const auto& db = context.session_db;
  if (!context.snapshot && (!db || (!context.parent_session_id && !workspace_id)))
    return ToolResult::error(call.id, "Workspace context not available");
  if (context.snapshot && !db && workspace_id) return ToolResult::error(call.id, "Native task history is unavailable");

  json agents = json::array();
  std::set<std::string> seen;
  bool native_truncated = false;
  bool visible_truncated = false;
  if (db) {
    auto rows = list_native_fork_tiles(*db, workspace_id, context.parent_session_id);
    if (!rows) return ToolResult::error(call.id, std::move(rows.error()));
    native_truncated = rows->size() >= kNativeForkRows;
    for (std::size_t i = 0; i < rows->size() && i < kProgressLimit; ++i) {
      const auto& row = (*rows)[i];
      seen.insert(row.tile_id);
      vorlith_core::types::TileInfo shaped;
      shaped.id = row.tile_id;
      shaped.title = row.label;
      shaped.cwd = row.cwd;
      if (auto entry = native_task_progress(*db, shaped, context.parent_session_id)) agents.push_back(std::move(*entry));
    }
  }
  if (!workspace_id && context.snapshot) {
    for (const auto& tile : context.snapshot->tiles) {
      if (tile.agent_type == "shell" || !seen.insert(tile.id).second) continue;
      if (agents.size() >= kProgressLimit) {
        visible_truncated = true;
        break;
      }
      std::optional<json> native;
      if (db) native = native_task_progress(*db, tile, context.parent_session_id);
      agents.push_back(native ? std::move(*native) : visible_entry(tile));
    }
  }
  return compact_result(call.id, json{{"agents", std::move(agents)},
                                           {"limit", kProgressLimit},
                                           {"native_tasks_truncated", native_truncated},
                                           {"visible_tasks_truncated", visible_truncated},
                                           {"workspace_id", workspace_id ? json(*workspace_id) : json(nullptr)}});
}

}  // namespace vorlith_agent::tools::orchestration
