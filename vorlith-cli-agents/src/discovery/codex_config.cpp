// MCP servers that Codex declares in its config.toml's `mcp_servers` table.
#include <algorithm>
#include <toml++/toml.h>

#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_cli_agents::discovery::codex_config {
namespace {
// Parses one TOML text and appends an McpServerEntry for each table under `mcp_servers`, in
// ascending name order, marked as user scope and Codex. Text that does not parse logs a warning
// and leaves the output as it was.
constexpr std::string_view kTarget = "vorlith_agent::discovery::codex_config";
}

void parse_codex_config(std::string_view path, std::string_view text, std::vector<McpServerEntry>& out) {
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error&) {
    vorlith_core::log::warn(kTarget, "[discovery] failed to parse codex config.toml");
    return;
  }
  const toml::table* servers = doc["mcp_servers"].as_table();
  if (!servers) return;
  // The names are views of keys that `doc` owns, so `doc` must outlive this vector. Values that
  // are not tables are left out.
  std::vector<std::pair<std::string_view, const toml::table*>> tables;
  for (const auto& [key, node] : *servers) {
    if (const toml::table* t = node.as_table()) tables.emplace_back(key.str(), t);
  }
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t added = 0;
  for (const auto& [name, server] : tables) {
    McpServerEntry entry;
    entry.name = name;
    entry.scope = DiscoveryScope::User;
    entry.source_path = path_text(path);
    entry.provider = McpProvider::Codex;
    // value_exact does no conversion: `command = 5` leaves the command at its default instead of
    // becoming the text "5".
    if (auto command = (*server)["command"].value_exact<std::string>()) entry.command = std::move(*command);
    if (const toml::array* args = (*server)["args"].as_array()) {
      for (const auto& arg : *args) {
        if (auto s = arg.value_exact<std::string>()) entry.args.push_back(std::move(*s));
      }
    }
    out.push_back(std::move(entry));
    ++added;
  }
  vorlith_core::log::debug(kTarget, "[discovery] codex_config scan → {} mcp_server entries", added);
}

}  // namespace vorlith_cli_agents::discovery::codex_config
