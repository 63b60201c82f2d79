// A Claude Code custom slash command: a markdown file named for the
// command, described by its front matter or by its first content line.
#include "front_matter_walk.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::discovery::claude_commands {

std::optional<CommandEntry> parse_command_file(std::string_view path, DiscoveryScope scope, std::string_view text) {
  std::string_view stem = file_stem(file_name_of(path));
  if (stem.empty() || !vorlith_core::utf8::is_valid(stem)) return std::nullopt;
  CommandEntry entry;
  entry.name = stem;
  entry.scope = scope;
  entry.source_path = path_text(path);
  bool described = false;
  auto body = detail::walk_front_matter(text, [&](std::string_view key, std::string_view value) {
    if (key != "description" || described) return;
    entry.description = value;
    described = true;
  });
  // The body, or the whole text without front matter; a line's "\r" is
  // white space to the first content line either way.
  if (entry.description.empty()) entry.description = first_content_line(body.value_or(text), kCommandDescriptionChars);
  return entry;
}

}  // namespace vorlith_cli_agents::discovery::claude_commands
