#include "vorlith_agent/tools/builtin/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vorlith_cli_agents/last_response.hpp"
#include "tools/builtin/arguments.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_terminal/capture.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::terminal {

namespace {

using nlohmann::json;

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr NamedKey kNamedKeys[] = {
    {"up", "\x1b[A"},       {"down", "\x1b[B"},     {"right", "\x1b[C"},      {"left", "\x1b[D"},
    {"home", "\x1b[H"},     {"end", "\x1b[F"},      {"pageup", "\x1b[5~"},    {"pagedown", "\x1b[6~"},
    {"delete", "\x1b[3~"},  {"tab", "\t"},          {"backtab", "\x1b[Z"},    {"shift+tab", "\x1b[Z"},
    {"enter", "\r"},        {"return", "\r"},       {"esc", "\x1b"},          {"escape", "\x1b"},
    {"space", " "},         {"backspace", "\x7f"},  {"ctrl+a", "\x01"},       {"ctrl+c", "\x03"},
    {"ctrl+d", "\x04"},     {"ctrl+e", "\x05"},     {"ctrl+k", "\x0b"},       {"ctrl+l", "\x0c"},
    {"ctrl+r", "\x12"},     {"ctrl+u", "\x15"},     {"ctrl+w", "\x17"},       {"ctrl+z", "\x1a"},
};

std::string_view key_bytes(std::string_view name) {
  for (const auto& key : kNamedKeys) {
    if (key.name == name) return key.bytes;
  }
  return name;
}

ToolResult record(std::string call_id, const json& object) {
  return {std::move(call_id), vorlith_core::json::dump_compact(object), false};
}

json opt_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

template <class T>
json opt_number(const std::optional<T>& value) {
  return value ? json(static_cast<std::uint64_t>(*value)) : json(nullptr);
}

const TileInfo* find_tile(const WorkspaceSnapshot* workspace, std::string_view id) {
  if (workspace == nullptr) return nullptr;
  for (const auto& tile : workspace->tiles) {
    if (tile.id == id) return &tile;
  }
  return nullptr;
}

std::string joined_output(const std::vector<std::string>& lines) {
  if (lines.empty()) return "(no output captured)";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

ToolResult read_terminal_output(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  const std::string* tile_id = arguments::required_text(call.input, "tile_id");
  if (tile_id == nullptr) return ToolResult::error(call.id, "tile_id is required");
  std::uint64_t requested = kDefaultOutputLines;
  std::size_t returned_max = kDefaultOutputLines;
  if (auto max_lines = arguments::count(call.input, "max_lines")) {
    requested = *max_lines;
    returned_max = *max_lines == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*max_lines, kMaxOutputLines));
  }
  const TileInfo* tile = find_tile(workspace, *tile_id);

  json out = json::object();
  out["requested_max_lines"] = requested;
  out["returned_max_lines"] = returned_max;
  out["tile_id"] = *tile_id;
  auto captured = vorlith_terminal::capture_tmux_pane(*tile_id, returned_max);
  if (captured) {
    const std::size_t total = captured->size();
    auto lines = tail_lines(returned_max, std::move(*captured));
    out["agent_type"] = tile ? tile->agent_type : "unknown";
    out["captured_line_count"] = total;
    out["line_count"] = lines.size();
    out["output"] = joined_output(lines);
    out["source"] = "live";
    out["state"] = tile ? tile->state : "unknown";
    out["total_line_count"] = total;
    out["truncated"] = lines.size() < total;
    out["lines"] = std::move(lines);
    return record(call.id, out);
  }
  if (tile == nullptr) {
    return ToolResult::error(call.id, fmt::format("Tile not found and live capture failed: {} ({})", *tile_id,
                                                  captured.error().display()));
  }
  const std::size_t captured_count =
      tile->recent_output ? tile->recent_output->size() : static_cast<std::size_t>(tile->recent_output_line_count.value_or(0));
  const std::uint64_t total =
      tile->recent_output_total_lines ? static_cast<std::uint64_t>(*tile->recent_output_total_lines) : captured_count;
  auto lines = tail_lines(returned_max, recent_output_lines(*tile));
  out["agent_type"] = tile->agent_type;
  out["captured_line_count"] = captured_count;
  out["line_count"] = lines.size();
  out["live_error"] = captured.error().display();
  out["output"] = joined_output(lines);
  out["source"] = "snapshot";
  out["state"] = tile->state;
  out["total_line_count"] = total;
  out["truncated"] = lines.size() < total || tile->recent_output_truncated;
  out["lines"] = std::move(lines);
  return record(call.id, out);
}

ToolResult get_terminal_status(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  if (workspace == nullptr) return ToolResult::error(call.id, "Workspace context not available");
  const std::string* given = arguments::text(call.input, "tile_id");
  const std::string tile_id = given ? *given : std::string();
  const TileInfo* tile = find_tile(workspace, tile_id);
  if (tile == nullptr) return ToolResult::error(call.id, fmt::format("Tile not found: {}", tile_id));
  json out = json::object();
  out["agent_type"] = tile->agent_type;
  out["cwd"] = opt_text(tile->cwd);
  out["id"] = tile->id;
  out["state"] = tile->state;
  out["title"] = tile->title;
  return record(call.id, out);
}

ToolResult inspect_agent(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  auto target = resolve_target(call, workspace, true);
  if (!target) return std::move(target.error());
  const TileInfo& tile = **target;
  // A failed capture is not the model's concern here: the reported lines
  // stand in for it.
  auto captured = vorlith_terminal::capture_tmux_pane(tile.id, kInspectLines);
  json out = json::object();
  out["agent_type"] = tile.agent_type;
  out["cwd"] = opt_text(tile.cwd);
  out["output_digest"] = opt_text(tile.output_digest);
  out["output_revision"] = opt_number(tile.output_revision);
  out["recent_output"] = captured ? std::move(*captured) : recent_output_lines(tile);
  out["state"] = tile.state;
  out["target_generation"] = opt_text(tile.target_generation);
  out["tile_id"] = tile.id;
  out["title"] = tile.title;
  return record(call.id, out);
}

ToolResult read_agent_output(const vorlith_providers::ToolCall& call) {
  const std::string* cwd = arguments::required_text(call.input, "cwd");
  if (cwd == nullptr) return ToolResult::error(call.id, "cwd is required");
  const std::string* session = arguments::text(call.input, "tmux_session");
  auto reply = vorlith_cli_agents::resolve_agent_last_response(
      *cwd, std::nullopt, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (!reply) return ToolResult::error(call.id, std::move(reply.error()));
  return {call.id, std::string(vorlith_core::utf8::first_chars(*reply, kMaxReplyChars)), false};
}

ToolResult send_keys(const vorlith_providers::ToolCall& call) {
  const std::string* tile_id = arguments::required_text(call.input, "tile_id");
  if (tile_id == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  const json* keys = arguments::member(call.input, "keys");
  std::string data;
  bool any = false;
  if (keys != nullptr && keys->is_array()) {
    for (const auto& key : *keys) {
      if (!key.is_string()) continue;
      any = true;
      data += key_bytes(key.get_ref<const std::string&>());
    }
  }
  if (!any) return ToolResult::missing_argument(call.id, "keys");
  json out = json::object();
  out["__action"] = catalogue::kSendKeys;
  out["__receipt_required"] = true;
  out["data"] = std::move(data);
  out["tile_id"] = *tile_id;
  return record(call.id, out);
}

ToolResult send_to_terminal(const vorlith_providers::ToolCall& call) {
  const std::string* tile_id = arguments::required_text(call.input, "tile_id");
  if (tile_id == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  const std::string* command = arguments::required_text(call.input, "command");
  if (command == nullptr) return ToolResult::missing_argument(call.id, "command");
  json out = json::object();
  out["__action"] = catalogue::kSendToTerminal;
  out["__receipt_required"] = true;
  if (const std::string* hint = arguments::text(call.input, "agent_type")) {
    out["agent_type_hint"] = *hint == "claude" ? std::string("claude-code") : *hint;
  }
  out["command"] = *command;
  out["tile_id"] = *tile_id;
  return record(call.id, out);
}

ToolResult create_terminal(const vorlith_providers::ToolCall& call) {
  const std::string* cwd = arguments::text(call.input, "cwd");
  const std::string* command = arguments::text(call.input, "command");
  json out = json::object();
  out["__action"] = catalogue::kCreateTerminal;
  out["__receipt_required"] = true;
  out["command"] = command ? json(*command) : json(nullptr);
  out["cwd"] = cwd ? *cwd : std::string("~");
  return record(call.id, out);
}

ToolResult operate_terminal(const vorlith_providers::ToolCall& call) {
  const std::string* tile_id = arguments::required_text(call.input, "tile_id");
  if (tile_id == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  const std::string* goal = arguments::required_text(call.input, "goal");
  if (goal == nullptr) return ToolResult::missing_argument(call.id, "goal");
  json out = json::object();
  out["__action"] = catalogue::kOperateTerminal;
  out["goal"] = *goal;
  out["tile_id"] = *tile_id;
  return record(call.id, out);
}

ToolResult terminal_operation(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace,
                              std::string_view operation) {
  auto target = resolve_target(call, workspace, false);
  if (!target) return std::move(target.error());
  if (operation == catalogue::kRestartAgent && (*target)->agent_type == "shell") {
    return ToolResult::error(call.id, "The selected terminal is a shell, not an Agent");
  }
  return action_request(call.id, **target, operation);
}

}  // namespace

ToolResult execute(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  const std::string& name = call.name;
  if (name == catalogue::kReadTerminalOutput) return read_terminal_output(call, workspace);
  if (name == catalogue::kGetTerminalStatus) return get_terminal_status(call, workspace);
  if (name == catalogue::kInspectAgent) return inspect_agent(call, workspace);
  if (name == catalogue::kReadAgentOutput) return read_agent_output(call);
  if (name == catalogue::kSendKeys) return send_keys(call);
  if (name == catalogue::kSendToTerminal) return send_to_terminal(call);
  if (name == catalogue::kCreateTerminal) return create_terminal(call);
  if (name == catalogue::kOperateTerminal) return operate_terminal(call);
  if (name == catalogue::kRestartAgent || name == catalogue::kCloseTerminal)
    return terminal_operation(call, workspace, name);
  return ToolResult::error(call.id, fmt::format("Unknown terminal tool: {}", name));
}

std::expected<const TileInfo*, ToolResult> resolve_target(const vorlith_providers::ToolCall& call,
                                                          const WorkspaceSnapshot* workspace,
                                                          bool allow_last_interacted) {
  auto fail = [&](std::string message) { return std::unexpected(ToolResult::error(call.id, std::move(message))); };
  if (workspace == nullptr) return fail("Workspace context is unavailable");
  if (const std::string* given = arguments::text(call.input, "tile_id")) {
    const std::string_view trimmed = vorlith_core::utf8::trim_white_space(*given);
    if (!trimmed.empty()) {
      if (const TileInfo* tile = find_tile(workspace, trimmed)) return tile;
      return fail(fmt::format("Terminal target '{}' is not present in the current workspace", trimmed));
    }
  }
  if (!workspace->attention) return fail("No terminal was specified and current user attention is unavailable");
  const auto& attention = *workspace->attention;
  std::vector<const TileInfo*> selected;
  for (const auto& id : attention.selected_tile_ids) {
    if (const TileInfo* tile = find_tile(workspace, id)) selected.push_back(tile);
  }
  if (selected.size() == 1) return selected.front();
  if (selected.size() > 1) {
    std::string candidates;
    for (const TileInfo* tile : selected) {
      if (!candidates.empty()) candidates += ", ";
      candidates += fmt::format("{} ({})", tile->title, tile->id);
    }
    return fail(fmt::format("Terminal target is ambiguous; selected candidates: {}", candidates));
  }
  if (attention.focused_tile_id) {
    if (const TileInfo* tile = find_tile(workspace, *attention.focused_tile_id)) return tile;
  }
  if (allow_last_interacted && attention.last_interacted_tile_id) {
    if (const TileInfo* tile = find_tile(workspace, *attention.last_interacted_tile_id)) return tile;
  }
  return fail("No unique terminal target is selected or focused");
}

ToolResult action_request(std::string call_id, const TileInfo& tile, std::string_view operation) {
  if (!tile.target_generation) {
    return ToolResult::error(std::move(call_id),
                             fmt::format("Terminal '{}' is still attaching; inspect it again before acting", tile.id));
  }
  json out = json::object();
  out["__action"] = "terminal_action";
  out["__receipt_required"] = true;
  out["agent_type"] = tile.agent_type;
  out["operation"] = operation;
  out["target_generation"] = *tile.target_generation;
  out["tile_id"] = tile.id;
  return record(std::move(call_id), out);
}

std::vector<std::string> recent_output_lines(const TileInfo& tile) {
  return tile.recent_output ? *tile.recent_output : std::vector<std::string>{};
}

std::vector<std::string> tail_lines(std::size_t count, std::vector<std::string> lines) {
  if (count >= lines.size()) return lines;
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace vorlith_agent::tools::builtin::terminal
