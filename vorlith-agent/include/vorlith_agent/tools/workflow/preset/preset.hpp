#pragma once
// Workflow presets: the model names a built-in flow, states the objective
// and picks the native agent for each seat, and the request is expanded
// into a complete flow graph contract and one fork_explore call. The
// built-in documents are read and validated on every use, so a damaged one
// fails loudly instead of launching a wrong flow. Pure: no database, git or
// clock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::workflow::preset {

// A start_workflow call that names a preset, read from an object or from an
// array holding the fields in this order.
struct Request {
  // Compared exactly: no trimming, case counts.
  std::string preset;
  std::string objective;
  // The seats' agents, read according to the preset.
  nlohmann::json agents;
  // Replaces the flow name.
  std::optional<std::string> name;
  // Replaces the contract's retry budget.
  std::optional<std::uint64_t> retry_budget;

  bool operator==(const Request&) const = default;

  static const auto& record_description() {
    using R = Request;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("Request", rec::UnknownKeys::Reject, rec::field("preset", &R::preset),
                                           rec::field("objective", &R::objective), rec::field("agents", &R::agents),
                                           rec::field("name", &R::name), rec::field("retry_budget", &R::retry_budget));
    return d;
  }
};

// The agents of "single-agent-v1": its one worker's agent type, unchanged.
struct SingleAgent {
  std::string worker;

  bool operator==(const SingleAgent&) const = default;

  static const auto& record_description() {
    using R = SingleAgent;
    namespace rec = vorlith_core::record;
    static const auto d =
        rec::describe<R>("SingleAgent", rec::UnknownKeys::Reject, rec::field("worker", &R::worker));
    return d;
  }
};

// The agents of "peer-review-v1": the author's and the reviewer's agent
// types, unchanged.
struct Agents {
  std::string author;
  std::string reviewer;

  bool operator==(const Agents&) const = default;

  static const auto& record_description() {
    using R = Agents;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("Agents", rec::UnknownKeys::Reject, rec::field("author", &R::author),
                                           rec::field("reviewer", &R::reviewer));
    return d;
  }
};

// The fork_explore call that carries out the preset `call` names, under
// `call`'s id, or the sentence the model is told instead.
std::expected<vorlith_providers::ToolCall, std::string> expand_preset(const vorlith_providers::ToolCall& call);

// Reads `document` in place of the named preset's built-in text; none puts
// the built-in text back (test builds only).
void set_preset_document_for_tests(std::string_view preset, std::optional<std::string> document);

}  // namespace vorlith_agent::tools::workflow::preset
