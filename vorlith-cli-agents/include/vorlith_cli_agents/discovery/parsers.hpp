#pragma once
// The parsers both discovery families share (the direct scans behind the
// agent's discovery tools and the bounded CLI inventory scan): pure
// functions of a file's text, and the part of the markdown directory walk
// that decides which files are read and in what order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_cli_agents/discovery/entries.hpp"

namespace vorlith_cli_agents::discovery {

// Commands describe themselves in at most this many characters, skills in
// at most kSkillDescriptionChars.
inline constexpr std::size_t kCommandDescriptionChars = 120;
inline constexpr std::size_t kSkillDescriptionChars = 160;

// A markdown file's flat "key: value" header between two "---" lines.
struct FrontMatter {
  std::vector<std::pair<std::string, std::string>> pairs;  // file order, duplicates kept
  std::string body;                                        // the lines after the closing "---"
  bool operator==(const FrontMatter&) const = default;
};

// None for an empty text, a first line that is not "---", or a header that
// never closes.
std::optional<FrontMatter> parse_front_matter(std::string_view text);

// The first trimmed line that is neither empty nor a heading ("#…"), cut to
// `max_chars` characters; empty when there is none.
std::string first_content_line(std::string_view text, std::size_t max_chars);

// The extension of a file name: after its last ".", none for a name whose
// only "." leads it and for "..".
std::optional<std::string_view> file_extension(std::string_view file_name);
// The file name without its extension.
std::string_view file_stem(std::string_view file_name);
// The last component of a path.
std::string_view file_name_of(std::string_view path);
// `rest` below `base`: `base` unchanged when `rest` is empty, `rest` when
// `base` is empty, one "/" between them otherwise.
std::string join_path(std::string_view base, std::string_view rest);
// A path as entries show it: each invalid UTF-8 sequence becomes U+FFFD.
std::string path_text(std::string_view path);

// One entry of a listed directory.
struct DirEntry {
  std::string path;
  bool is_directory = false;  // what the entry names, links followed
};

// The markdown files of a listing (not directories, extension exactly
// "md"), in ascending bytewise order: the files a walk reads, in turn.
std::vector<std::string> markdown_files(std::vector<DirEntry> entries);

namespace claude_agents {
// None without front matter, or when neither the front matter nor the file
// stem gives a name.
std::optional<SubagentEntry> parse_agent_file(std::string_view path, DiscoveryScope scope, std::string_view text);
}  // namespace claude_agents

namespace claude_commands {
// None when the file stem is empty or not UTF-8.
std::optional<CommandEntry> parse_command_file(std::string_view path, DiscoveryScope scope, std::string_view text);
}  // namespace claude_commands

namespace claude_mcp {
// Appends the servers of `mcpServers` in ascending bytewise order of their
// names. Invalid JSON adds nothing and logs "[discovery] failed to parse {}"
// at warning level.
void parse_claude_mcp_json(std::string_view path, DiscoveryScope scope, std::string_view text,
                           std::vector<McpServerEntry>& out);
}  // namespace claude_mcp

namespace codex_config {
// Appends the tables of `mcp_servers` (user scope) in ascending bytewise
// order of their keys. Invalid TOML adds nothing and logs "[discovery]
// failed to parse codex config.toml" at warning level.
void parse_codex_config(std::string_view path, std::string_view text, std::vector<McpServerEntry>& out);
}  // namespace codex_config

}  // namespace vorlith_cli_agents::discovery
