// A Claude Code sub-agent definition: a markdown file whose front matter
// names it, describes it and lists its tools and model.
#include "front_matter_walk.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::discovery::claude_agents {
namespace {

using vorlith_core::utf8::trim_white_space;

// "[Read, \"Grep\", , Write]" → Read, Grep, Write.
std::vector<std::string> split_tools(std::string_view value) {
  // Stays empty for blank text or bare brackets such as "[]".
  std::vector<std::string> tools;
  value = trim_white_space(value);
  while (!value.empty() && value.front() == '[') value.remove_prefix(1);
  while (!value.empty() && value.back() == ']') value.remove_suffix(1);
  if (value.empty()) return tools;
  for (;;) {
    auto comma = value.find(',');
    std::string_view piece = trim_white_space(value.substr(0, comma));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    // Quotes are gone by now, so a piece of only blanks or quotes adds no tool.
    if (!piece.empty()) tools.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tools;
}

}  // namespace

std::optional<SubagentEntry> parse_agent_file(std::string_view path, DiscoveryScope scope, std::string_view text) {
  SubagentEntry entry;
  // The callback fills the entry during the walk; body only tells whether there was front matter.
  // A repeated name, description or tools key replaces the earlier value.
  auto body = detail::walk_front_matter(text, [&](std::string_view key, std::string_view value) {
    if (key == "name") entry.name = value;
    else if (key == "description") entry.description = value;
    else if (key == "model") {
      // An empty model leaves the member as it was, so "not given" and "given but blank" look the
      // same.
      if (!value.empty()) entry.model = value;
    } else if (key == "tools") {
      entry.tools = split_tools(value);
    }
  });
  // Without front matter the file is no agent, whereas a command file falls back to its text.
  if (!body) return std::nullopt;
  // The file name stands in for a missing name: "agents/reviewer.md" gives "reviewer". It comes
  // from the path, not the text, so its encoding is checked here.
  if (entry.name.empty()) {
    std::string_view stem = file_stem(file_name_of(path));
    if (stem.empty() || !vorlith_core::utf8::is_valid(stem)) return std::nullopt;
    entry.name = stem;
  }
  entry.scope = scope;
  entry.source_path = path_text(path);
  return entry;
}

}  // namespace vorlith_cli_agents::discovery::claude_agents
