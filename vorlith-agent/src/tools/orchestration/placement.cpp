// The tools that place work on agent terminals: which tile takes it, under
// which id, and which terminal generation the front end's receipt must
// agree with. None of them touches a terminal: each answers an action.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tools/compact_result.hpp"
#include "tools/builtin/agent/deadline.hpp"
#include "tools/builtin/arguments.hpp"
#include "tools/orchestration/handlers.hpp"
#include "tools/tool_names.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"
#include "vorlith_agent/tools/builtin/worker/tile_id.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

namespace args = builtin::arguments;
using builtin::agent::is_resting_state;
using nlohmann::json;
using vorlith_core::log::info;

constexpr std::size_t kMaxAssignmentsPerWave = 6;

std::string text_or(const json& input, std::string_view key, std::string_view fallback) {
  const std::string* value = args::text(input, key);
  return value != nullptr ? *value : std::string(fallback);
}

// Where work goes when the call names no directory.
std::string default_cwd(const DelegationContext& context) {
  if (context.snapshot && context.snapshot->active_project) return *context.snapshot->active_project;
  return "~";
}

// The string elements of an array argument, in order.
std::vector<std::string> string_list(const json& input, std::string_view key) {
  std::vector<std::string> out;
  const json* value = args::member(input, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Both ends of every active connection with a timer or a hand-off under way.
std::set<std::string_view> busy_tiles(const WorkspaceSnapshot& snapshot) {
  std::set<std::string_view> busy;
  for (const auto& connection : snapshot.connections) {
    if (!connection.active || (!connection.timer_fires_at && !connection.in_flight)) continue;
    busy.insert(connection.from_tile_id);
    busy.insert(connection.to_tile_id);
  }
  return busy;
}

json generation_of(const DelegationContext& context, const TileChoice& choice) {
  if (!choice.reused) return nullptr;
  const auto* tile = find_tile(context.snapshot.get(), choice.tile_id);
  if (tile == nullptr || !tile->target_generation) return nullptr;
  return *tile->target_generation;
}

std::string debug_text(std::string_view text) { return fmt::format("{:?}", text); }

std::string debug_option(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_text(*text)) : std::string("None");
}

}  // namespace

TileChoice select_agent_tile(const WorkspaceSnapshot* snapshot, std::string_view agent_type, std::string_view cwd,
                             std::string_view seed) {
  const std::string_view wanted = agent_type == "claude" ? std::string_view("claude-code") : agent_type;
  if (snapshot != nullptr) {
    const auto busy = busy_tiles(*snapshot);
    for (const auto& tile : snapshot->tiles) {
      if (tile.agent_type != wanted || busy.contains(tile.id) || !tile.cwd || *tile.cwd != cwd ||
          !tile.target_generation)
        continue;
      // The transcript's word wins; without one, only a tile whose own state
      // comes from a transcript reader can be trusted to be at rest.
      if (auto live = builtin::agent::resolve_tile_transcript_state(tile.id)) {
        if (!is_resting_state(*live)) continue;
      } else if ((tile.agent_type != "claude-code" && tile.state_source != "jsonl-watcher") ||
                 !is_resting_state(tile.state)) {
        continue;
      }
      return TileChoice{tile.id, true};
    }
  }
  return TileChoice{builtin::worker::tile_id(seed), false};
}

ToolResult spawn_agent(const ToolCall& call, const DelegationContext& context) {
  const std::string agent_type = text_or(call.input, "agent_type", "claude");
  const std::string cwd = text_or(call.input, "cwd", "~");
  const std::string prompt = text_or(call.input, "prompt", "");
  const TileChoice choice = select_agent_tile(context.snapshot.get(), agent_type, cwd, call.id);
  info(kLogTarget, "[agent-tool] spawn_agent: agent={}, cwd={}, tile_id={}, reused={}", agent_type, cwd,
       choice.tile_id, choice.reused);
  return compact_result(call.id, json{{"__action", catalogue::kSpawnAgent},
                                           {"__receipt_required", true},
                                           {"agent_type", agent_type},
                                           {"cwd", cwd},
                                           {"prompt", prompt},
                                           {"reused", choice.reused},
                                           {"target_generation", generation_of(context, choice)},
                                           {"tile_id", choice.tile_id}});
}

ToolResult assign_task(const ToolCall& call, const DelegationContext& context) {
  const std::string* task = args::required_text(call.input, "task");
  if (task == nullptr) return ToolResult::missing_argument(call.id, "task");
  const std::string agent_type = text_or(call.input, "agent_type", "claude");
  const std::string cwd = text_or(call.input, "cwd", default_cwd(context));
  const TileChoice choice = select_agent_tile(context.snapshot.get(), agent_type, cwd, call.id);
  info(kLogTarget, "[agent-tool] assign_task: agent={}, cwd={}, task_len={}, tile_id={}, reused={}", agent_type, cwd,
       task->size(), choice.tile_id, choice.reused);
  return compact_result(call.id, json{{"__action", catalogue::kAssignTask},
                                           {"__receipt_required", true},
                                           {"agent_type", agent_type},
                                           {"cwd", cwd},
                                           {"reused", choice.reused},
                                           {"target_generation", generation_of(context, choice)},
                                           {"task", *task},
                                           {"tile_id", choice.tile_id}});
}

ToolResult assign_tasks(const ToolCall& call, const DelegationContext& context) {
  const json* listed = args::member(call.input, "assignments");
  if (listed == nullptr || !listed->is_array() || listed->empty())
    return ToolResult::missing_argument(call.id, "assignments");
  if (listed->size() > kMaxAssignmentsPerWave)
    return ToolResult::error(call.id, fmt::format("assign_tasks accepts at most {} assignments per wave; split this "
                                                  "work into bounded batches and observe each wave before starting "
                                                  "the next",
                                                  kMaxAssignmentsPerWave));
  const std::string fallback_cwd = default_cwd(context);
  // Within one wave a reused tile takes one assignment only.
  std::set<std::string> taken;
  json assignments = json::array();
  for (std::size_t index = 0; index < listed->size(); ++index) {
    const json& element = (*listed)[index];
    const std::string* task = args::required_text(element, "task");
    if (task == nullptr)
      return ToolResult::error(call.id, fmt::format("Missing required field 'task' in assignments[{}]", index));
    const std::string agent_type = text_or(element, "agent_type", "claude");
    const std::string cwd = text_or(element, "cwd", fallback_cwd);
    const std::string seed = fmt::format("{}-{}", call.id, index);
    TileChoice choice = select_agent_tile(context.snapshot.get(), agent_type, cwd, seed);
    if (choice.reused && !taken.insert(choice.tile_id).second)
      choice = TileChoice{builtin::worker::tile_id(seed), false};
    assignments.push_back(json{{"agent_type", agent_type},
                               {"cwd", cwd},
                               {"reused", choice.reused},
                               {"target_generation", generation_of(context, choice)},
                               {"task", *task},
                               {"tile_id", choice.tile_id}});
  }
  info(kLogTarget, "[agent-tool] assign_tasks: {} assignments", assignments.size());
  return compact_result(call.id, json{{"__action", catalogue::kAssignTasks},
                                           {"__receipt_required", true},
                                           {"assignments", std::move(assignments)}});
}

ToolResult broadcast_to_agents(const ToolCall& call, const DelegationContext& context) {
  const std::string* message = args::required_text(call.input, "message");
  if (message == nullptr) return ToolResult::missing_argument(call.id, "message");
  const std::vector<std::string> types = string_list(call.input, "agent_types");
  std::optional<std::string> cwd;
  if (const std::string* given = args::text(call.input, "cwd")) cwd = *given;

  json targets = json::array();
  if (context.snapshot) {
    for (const auto& tile : context.snapshot->tiles) {
      if (tile.agent_type == "shell") continue;
      if (!types.empty() && std::find(types.begin(), types.end(), tile.agent_type) == types.end()) continue;
      if (cwd && (!tile.cwd || *tile.cwd != *cwd)) continue;
      if (!tile.target_generation) continue;
      const auto live = builtin::agent::resolve_tile_transcript_state(tile.id);
      if (!is_resting_state(live ? *live : tile.state)) continue;
      targets.push_back(json{{"agent_type", tile.agent_type},
                             {"cwd", tile.cwd ? json(*tile.cwd) : json(nullptr)},
                             {"target_generation", *tile.target_generation},
                             {"tile_id", tile.id}});
    }
  }
  if (targets.empty())
    return ToolResult::error(call.id, "No available Agent matched the broadcast scope with an exact terminal "
                                      "generation. Refresh context or assign explicit tasks instead.");
  info(kLogTarget, "[agent-tool] broadcast_to_agents: message_len={}, targets={}, types={}, cwd={}", message->size(),
       targets.size(), types, debug_option(cwd));
  return compact_result(call.id, json{{"__action", catalogue::kBroadcastToAgents},
                                           {"__receipt_required", true},
                                           {"agent_types", types},
                                           {"cwd", cwd ? json(*cwd) : json(nullptr)},
                                           {"message", *message},
                                           {"targets", std::move(targets)}});
}

ToolResult create_note(const ToolCall& call, const DelegationContext&) {
  const std::string* title = args::text(call.input, "title");
  return compact_result(call.id, json{{"__action", catalogue::kCreateNote},
                                           {"__receipt_required", true},
                                           {"content", text_or(call.input, "content", "")},
                                           {"title", title != nullptr ? json(*title) : json(nullptr)}});
}

ToolResult setup_dev_env(const ToolCall& call, const DelegationContext&) {
  return compact_result(call.id, json{{"__action", catalogue::kSetupDevEnv},
                                           {"__receipt_required", true},
                                           {"commands", string_list(call.input, "commands")},
                                           {"path", text_or(call.input, "path", "")}});
}

}  // namespace vorlith_agent::tools::orchestration
