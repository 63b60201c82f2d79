#pragma once
// The dispatcher with the services it reaches spelled out, so a test can
// give it a capture of its own and a map of delivery records of its own.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"

namespace vorlith_agent::runtime::agent_loop {

struct DispatchServices {
  // The pre-delivery transcript baselines of an action's targets.
  std::function<std::vector<delivery::TargetTranscriptCapture>(const nlohmann::json& action, std::string_view action_id)>
      capture;
  delivery::TaskDeliveryBaselines* baselines = nullptr;
};

// The process's own: the transcript capture and task_delivery_baselines().
const DispatchServices& process_dispatch_services();

boost::asio::awaitable<tools::ToolResult> dispatch_terminal_action(tools::ToolResult result,
                                                                   std::chrono::steady_clock::duration timeout,
                                                                   const vorlith_providers::ToolCall& call, ActionSink sink,
                                                                   const DispatchServices& services);

}  // namespace vorlith_agent::runtime::agent_loop
