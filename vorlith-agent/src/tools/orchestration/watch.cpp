// Stopping an agent (a Ctrl-C the front end types) and checking whether it
// has finished, without ever waiting: the strongest evidence answers, the
// completion of a delivered task first, then the agent's transcript, then
// the workspace snapshot.
#include <fmt/format.h>

#include "tools/compact_result.hpp"
#include "tools/builtin/agent/deadline.hpp"
#include "tools/builtin/arguments.hpp"
#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"
#include "vorlith_core/log.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::orchestration {

namespace args = builtin::arguments;
using nlohmann::json;
using vorlith_core::log::info;

ToolResult cancel_agent(const ToolCall& call, const DelegationContext&) {
  const std::string* tile_id = args::required_text(call.input, "tile_id");
  if (tile_id == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  info(kLogTarget, "[agent-tool] cancel_agent: tile={}", *tile_id);
  return compact_result(call.id, json{{"__action", catalogue::kSendKeys},
                                           {"__receipt_required", true},
                                           {"data", "\x03"},
                                           {"tile_id", *tile_id}});
}

ToolResult wait_for_agent(const ToolCall& call, const DelegationContext& context) {
  const std::string* tile_arg = args::required_text(call.input, "tile_id");
  if (tile_arg == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  const std::string& tile_id = *tile_arg;

  if (auto observed = builtin::agent::observe_task_completion(tile_id)) {
    info(kLogTarget, "[agent-tool] wait_for_agent: tile={}, status={} (source=dispatch-fence)", tile_id,
         builtin::agent::verdict_text(observed->verdict));
    return compact_result(call.id, observed->to_json(), observed->is_error());
  }
  if (!context.snapshot) return ToolResult::error(call.id, "Workspace context not available");

  const auto* tile = find_tile(context.snapshot.get(), tile_id);
  auto state = builtin::agent::resolve_tile_transcript_state(tile_id);
  const std::string_view source = state ? "live" : "snapshot";
  if (!state && tile != nullptr) state = tile->state;

  if (state && builtin::agent::is_resting_state(*state)) {
    info(kLogTarget, "[agent-tool] wait_for_agent: tile={}, state={} (done, source={})", tile_id, *state, source);
    return compact_result(call.id,
                               json{{"source", source}, {"state", *state}, {"status", "done"}, {"tile_id", tile_id}});
  }
  if (tile != nullptr) {
    info(kLogTarget, "[agent-tool] wait_for_agent: tile={}, state={} (still working, source={})", tile_id, *state,
         source);
    return compact_result(call.id, json{{"message", "Agent is still running. Call wait_for_agent again to recheck."},
                                             {"source", source},
                                             {"state", *state},
                                             {"status", "still_working"},
                                             {"tile_id", tile_id}});
  }
  info(kLogTarget, "[agent-tool] wait_for_agent: tile={} not in snapshot (newly spawned)", tile_id);
  return compact_result(call.id, json{{"message", "Agent was just spawned and is starting up. Tell the user the "
                                                       "agent is launching."},
                                           {"status", "launching"},
                                           {"tile_id", tile_id}});
}

}  // namespace vorlith_agent::tools::orchestration
