#pragma once
// The built-in workflow presets: a named flow graph the agent can start a
// supervised flow with instead of writing a contract. Each is a JSON
// document held in the program; reading one checks its shape only, and the
// caller validates the contract before and after filling it in.
#include <string>
#include <string_view>

#include "vorlith_core/json.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"

namespace vorlith_supervisor::flow_contract {

struct Preset {
  std::string preset;
  std::string description;
  FlowGraphContract contract;

  bool operator==(const Preset&) const = default;

  static const auto& record_description() {
    using R = Preset;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("Preset", rec::UnknownKeys::Reject, rec::field("preset", &R::preset),
                                           rec::field("description", &R::description),
                                           rec::field("contract", &R::contract));
    return d;
  }

  // Reads one preset document: white space around the value, nothing else;
  // errors carry the reader's position.
  static vorlith_core::json::Result<Preset> parse(std::string_view text);
};

// "single-agent-v1": one native agent carries out the task.
inline constexpr std::string_view kSingleAgentPresetName = "single-agent-v1";
// "peer-review-v1": an author, then an independent reviewer of its result.
inline constexpr std::string_view kPeerReviewPresetName = "peer-review-v1";

// The two documents, two-space indented with a final line feed.
std::string_view single_agent_preset_document();
std::string_view peer_review_preset_document();

}  // namespace vorlith_supervisor::flow_contract
