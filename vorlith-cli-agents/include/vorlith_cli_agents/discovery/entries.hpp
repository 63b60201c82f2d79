#pragma once
// What the discovery scans find in the user's and a project's configuration
// of outside coding agents: sub-agents, MCP servers, custom commands and
// skills. Each entry writes its keys in its declared order.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_cli_agents::discovery {

// Where an entry was found: under the user's home or under the project root.
enum class DiscoveryScope { User, Project };
// Whose configuration declared an MCP server.
enum class McpProvider { Claude, Codex };

struct SubagentEntry {
  std::string name;
  std::string description;
  DiscoveryScope scope = DiscoveryScope::User;
  std::string source_path;
  std::vector<std::string> tools;
  std::optional<std::string> model;  // written as null when absent

  bool operator==(const SubagentEntry&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<SubagentEntry>(
        "SubagentEntry", r::UnknownKeys::Skip, r::field("name", &SubagentEntry::name),
        r::field("description", &SubagentEntry::description), r::field("scope", &SubagentEntry::scope),
        r::field("source_path", &SubagentEntry::source_path), r::field("tools", &SubagentEntry::tools),
        r::field("model", &SubagentEntry::model));
    return d;
  }
};

struct McpServerEntry {
  std::string name;
  DiscoveryScope scope = DiscoveryScope::User;
  std::string source_path;
  McpProvider provider = McpProvider::Claude;
  std::optional<std::string> command;  // written as null when absent
  std::vector<std::string> args;

  bool operator==(const McpServerEntry&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<McpServerEntry>(
        "McpServerEntry", r::UnknownKeys::Skip, r::field("name", &McpServerEntry::name),
        r::field("scope", &McpServerEntry::scope), r::field("source_path", &McpServerEntry::source_path),
        r::field("provider", &McpServerEntry::provider), r::field("command", &McpServerEntry::command),
        r::field("args", &McpServerEntry::args));
    return d;
  }
};

struct CommandEntry {
  std::string name;
  DiscoveryScope scope = DiscoveryScope::User;
  std::string source_path;
  std::string description;

  bool operator==(const CommandEntry&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<CommandEntry>(
        "CommandEntry", r::UnknownKeys::Skip, r::field("name", &CommandEntry::name),
        r::field("scope", &CommandEntry::scope), r::field("source_path", &CommandEntry::source_path),
        r::field("description", &CommandEntry::description));
    return d;
  }
};

struct SkillEntry {
  std::string name;
  std::string description;
  DiscoveryScope scope = DiscoveryScope::User;
  std::string source_path;

  bool operator==(const SkillEntry&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<SkillEntry>(
        "SkillEntry", r::UnknownKeys::Skip, r::field("name", &SkillEntry::name),
        r::field("description", &SkillEntry::description), r::field("scope", &SkillEntry::scope),
        r::field("source_path", &SkillEntry::source_path));
    return d;
  }
};

}  // namespace vorlith_cli_agents::discovery

namespace vorlith_core::record {

template <>
struct EnumNames<vorlith_cli_agents::discovery::DiscoveryScope> {
  static constexpr std::string_view name = "DiscoveryScope";
  static constexpr std::array<std::pair<std::string_view, vorlith_cli_agents::discovery::DiscoveryScope>, 2> variants{{
      {"user", vorlith_cli_agents::discovery::DiscoveryScope::User},
      {"project", vorlith_cli_agents::discovery::DiscoveryScope::Project},
  }};
};

template <>
struct EnumNames<vorlith_cli_agents::discovery::McpProvider> {
  static constexpr std::string_view name = "McpProvider";
  static constexpr std::array<std::pair<std::string_view, vorlith_cli_agents::discovery::McpProvider>, 2> variants{{
      {"claude", vorlith_cli_agents::discovery::McpProvider::Claude},
      {"codex", vorlith_cli_agents::discovery::McpProvider::Codex},
  }};
};

}  // namespace vorlith_core::record
