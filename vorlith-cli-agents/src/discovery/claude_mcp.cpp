// MCP servers that Claude Code declares in a JSON document's `mcpServers`.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_cli_agents::discovery::claude_mcp {
namespace {
// Turns the text of one JSON document into McpServerEntry records appended to the caller's vector.
// Text that does not parse is logged and adds nothing, while a document without an `mcpServers`
// object adds nothing silently.
constexpr std::string_view kTarget = "vorlith_agent::discovery::claude_mcp";
}

void parse_claude_mcp_json(std::string_view path, DiscoveryScope scope, std::string_view text,
                           std::vector<McpServerEntry>& out) {
  // With exceptions off, bad JSON comes back as a discarded value, so that state is tested before
  // the lookups below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    vorlith_core::log::warn(kTarget, "[discovery] failed to parse {}", path_text(path));
    return;
  }
  if (!doc.is_object()) return;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return;
  // The object's map already holds its names in ascending byte order.
  for (const auto& [name, server] : servers->items()) {
    McpServerEntry entry;
    entry.name = name;
    entry.scope = scope;
    entry.source_path = path_text(path);
    entry.provider = McpProvider::Claude;
    // A server that is not an object still yields an entry with its name. Non-string arguments are
    // dropped: ["-y", 3, "x"] becomes -y, x.
    if (server.is_object()) {
      if (auto c = server.find("command"); c != server.end() && c->is_string()) entry.command = c->get<std::string>();
      if (auto a = server.find("args"); a != server.end() && a->is_array()) {
        for (const auto& arg : *a) {
          if (arg.is_string()) entry.args.push_back(arg.get<std::string>());
        }
      }
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace vorlith_cli_agents::discovery::claude_mcp
