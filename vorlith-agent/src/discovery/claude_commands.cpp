// A Claude Code custom slash command: a markdown file named for the
// command, described by its front matter or by its first content line.
#include "vorlith_agent/discovery/parsers.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::discovery::claude_commands {

std::optional<CommandEntry> parse_command_file(std::string_view path, DiscoveryScope scope, std::string_view text) {
  std::string_view stem = file_stem(file_name_of(path));
  if (stem.empty() || !vorlith_core::utf8::is_valid(stem)) return std::nullopt;
  CommandEntry entry;
  entry.name = stem;
  entry.scope = scope;
  entry.source_path = path_text(path);
  if (auto fm = parse_front_matter(text)) {
    for (const auto& [key, value] : fm->pairs) {
      if (key != "description") continue;
      entry.description = value;
      break;
    }
    if (entry.description.empty()) entry.description = first_content_line(fm->body, kCommandDescriptionChars);
  } else {
    entry.description = first_content_line(text, kCommandDescriptionChars);
  }
  return entry;
}

}  // namespace vorlith_agent::discovery::claude_commands
