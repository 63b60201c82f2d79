#pragma once
// What the turn interruption takes from a turn's items besides the idle
// proof and the background terminal inventory (both controller calls).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlith_codex::controller {

// Pages of one background terminal inventory, and the limit sent with each.
inline constexpr int kBackgroundTerminalPagesMax = 32;
inline constexpr int kBackgroundTerminalPageLimit = 100;
// Passes over the loaded threads in one idle inspection.
inline constexpr int kIdlePasses = 2;

struct AgentMessage {
  std::string item_id;
  std::string text;
  bool operator==(const AgentMessage&) const = default;
};

// Every agent message item with a string id and a string text, in order.
std::vector<AgentMessage> agent_messages(const std::vector<nlohmann::json>& items);

}  // namespace vorlith_codex::controller
