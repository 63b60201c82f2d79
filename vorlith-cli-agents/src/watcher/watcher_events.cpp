// The event one change becomes, its bounds, and its hand-over to the host.
#include <filesystem>
#include <string>
#include <vector>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::watcher {
namespace {

constexpr std::string_view kWorkflowMarker = "/subagents/workflows/";

// The first path component (the root first) that names a workflow run.
std::optional<std::string> workflow_run_of(std::string_view path) {
  for (const auto& component : std::filesystem::path(std::string(path))) {
    const std::string& name = component.native();
    if (name.size() >= 3 && name.starts_with("wf_") && vorlith_core::utf8::is_valid(name)) return name;
  }
  return std::nullopt;
}

// A conversation's own sub-agent, "/claude/P/S/subagents/F": reported as
// a workflow's sub-agents are, apart from the conversation, with no run.
bool is_claude_subagent_path(std::string_view path) {
  std::vector<std::string> components;
  for (const auto& component : std::filesystem::path(std::string(path))) components.push_back(component.native());
  return components.size() == 6 && components[0] == "/" && components[1] == "claude" && components[4] == "subagents";
}

}  // namespace

vorlith_core::AgentWatcherEvent build_event(const WatcherChange& change, std::uint8_t kind,
                                            const SessionBinding& binding, bool seed) {
  vorlith_core::AgentWatcherEvent event;
  event.tmux_session = binding.tmux_session;
  event.status = change.status;
  event.thread_id = change.thread_id;
  event.updated_at_ms = change.updated_at_ms;
  event.project_dir = change.project;
  event.agent_name = std::string(agent_name(kind));
  event.is_seed = seed;
  event.exact_binding = binding.exact;
  const std::string path = vorlith_core::utf8::decode_lossy(change.path);
  if (path.find(kWorkflowMarker) != std::string::npos) {
    event.is_workflow_subagent = true;
    event.workflow_run_id = workflow_run_of(change.path);
  } else {
    event.is_workflow_subagent = kind == kClaude && is_claude_subagent_path(path);
  }
  return event;
}

std::optional<std::string> checked_event_text(const vorlith_core::AgentWatcherEvent& event) {
  std::string text = vorlith_core::record::to_text(event);
  if (!event.validate(text.size())) {
    vorlith_core::log::warn(kLogTarget, "[watcher] Rejected unsafe or oversized watcher event");
    return std::nullopt;
  }
  return text;
}

bool emit_event(const HostEventEmitter& emit, const vorlith_core::AgentWatcherEvent& event) {
  auto text = checked_event_text(event);
  if (!text) return false;
  if (emit) emit("agent-watcher-event", *text);
  return true;
}

}  // namespace vorlith_cli_agents::watcher
