#pragma once
// The two configuration records that cross the front-end boundary: the front
// end's own settings document (config.json in the profile), which the host
// stores without interpreting, and the model and agent configuration that
// accompanies every agent command.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct PersistedWorkspace {
  std::string id;
  std::string name;
  std::string path;

  bool operator==(const PersistedWorkspace&) const = default;

  static const auto& record_description() {
    using R = PersistedWorkspace;
    static const auto d =
        record::describe<R>("PersistedWorkspace", record::UnknownKeys::Skip, record::field("id", &R::id),
                            record::field("name", &R::name), record::field("path", &R::path));
    return d;
  }
};

struct PersistedConfig {
  std::uint32_t version = 0;
  std::vector<PersistedWorkspace> workspaces;
  std::optional<std::string> activeWorkspaceId;
  bool claudeHooksEnabled = false;

  bool operator==(const PersistedConfig&) const = default;

  static const auto& record_description() {
    using R = PersistedConfig;
    static const auto d = record::describe<R>(
        "PersistedConfig", record::UnknownKeys::Skip, record::field("version", &R::version),
        record::field("workspaces", &R::workspaces), record::field("activeWorkspaceId", &R::activeWorkspaceId),
        record::defaulted("claudeHooksEnabled", &R::claudeHooksEnabled));
    return d;
  }
};

// The agent's built-in skill set.
enum class AgentSkill { orchestrate, devops, full };

struct AgentApiConfig {
  std::string provider;
  // Matters for the "custom" provider only, where "completions" selects the
  // chat-completions protocol.
  std::string api_style = "responses";
  // Held in memory only: never logged, never written by the host.
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;
  std::uint32_t max_rounds = 20;
  AgentSkill skill = AgentSkill::full;
  std::optional<std::string> persona_id;
  std::optional<std::string> custom_instructions;
  // None means the consumer's own default.
  std::optional<bool> memory_auto_inject;
  std::optional<bool> compaction_enabled;
  std::optional<std::uint32_t> compaction_threshold_pct;
  std::optional<std::string> routing_path;
  // Never read from or written to JSON: set by the code that builds the
  // record for a cloud chat turn, sent as a request header.
  std::optional<std::string> conversation_id;
  // Never read from or written to JSON: the id a backend command gives its
  // one model call ("autonomous-…" for an autonomous step). It travels with
  // the configuration to the provider; no request header carries it.
  std::optional<std::string> operation_id;

  bool operator==(const AgentApiConfig&) const = default;

  // `base_url` may be null but must be there in the array form, so an array
  // holds 5 to 13 elements. The defaults of `api_style`, `max_rounds` and
  // `skill` apply to a missing key only: null is refused for them.
  static const auto& record_description() {
    using R = AgentApiConfig;
    static const auto d = record::describe<R>(
        "AgentApiConfig", record::UnknownKeys::Skip, record::field("provider", &R::provider),
        record::defaulted("api_style", &R::api_style, [] { return std::string("responses"); }),
        record::field("api_key", &R::api_key), record::field("model", &R::model),
        record::field("base_url", &R::base_url),
        record::defaulted("max_rounds", &R::max_rounds, [] { return std::uint32_t{20}; }),
        record::defaulted("skill", &R::skill, [] { return AgentSkill::full; }),
        record::defaulted("persona_id", &R::persona_id),
        record::defaulted("custom_instructions", &R::custom_instructions),
        record::defaulted("memory_auto_inject", &R::memory_auto_inject),
        record::defaulted("compaction_enabled", &R::compaction_enabled),
        record::defaulted("compaction_threshold_pct", &R::compaction_threshold_pct),
        record::defaulted("routing_path", &R::routing_path));
    return d;
  }
};

}  // namespace vorlith_core::types

template <>
struct vorlith_core::record::EnumNames<vorlith_core::types::AgentSkill> {
  using E = vorlith_core::types::AgentSkill;
  static constexpr std::string_view name = "AgentSkill";
  static constexpr std::array<std::pair<std::string_view, E>, 3> variants{
      {{"orchestrate", E::orchestrate}, {"devops", E::devops}, {"full", E::full}}};
};
