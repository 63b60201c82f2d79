#pragma once
// The direct discovery scans behind the agent's list_subagents,
// list_mcp_servers and list_custom_commands: they read the user's home
// (HOME, else the user database) and an optional project root, taken as
// given, straight from the file system. They never fail: what cannot be
// read is left out. They list user entries first, then project entries, and
// do not merge entries of the same name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_cli_agents/discovery/entries.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"

namespace vorlith_cli_agents::discovery {

// A configuration file larger than this is left unread.
inline constexpr std::uint64_t kMaxDirectReadBytes = 64ull << 20;

// The text of a regular file of at most kMaxDirectReadBytes that is valid
// UTF-8; none for anything else. Opening never waits (a FIFO is refused
// rather than waited on) and links are followed.
std::optional<std::string> read_config_text(const std::string& path);

namespace claude_agents {
std::vector<SubagentEntry> scan(std::optional<std::string_view> project_root);
}
namespace claude_mcp {
std::vector<McpServerEntry> scan(std::optional<std::string_view> project_root);
}
namespace claude_commands {
std::vector<CommandEntry> scan(std::optional<std::string_view> project_root);
}

// The project root as the scans' log lines show it: quoted, or none.
std::string workspace_debug(std::optional<std::string_view> project_root);

}  // namespace vorlith_cli_agents::discovery
