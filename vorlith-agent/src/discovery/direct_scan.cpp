// The direct scans: plain file system reads from the user's home and a
// project root that the model chose. The root is outside input, so a file
// is read only when it is a regular file of bounded size, opened without
// waiting: a FIFO named like a definition must not hold the tool thread,
// and a link to a device must not fill memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/environment.hpp"
#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/discovery/scans.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/authority.hpp"

namespace vorlith_agent::discovery {
namespace {

using vorlith_platform::UniqueFd;

// Without a home the scans skip their user-scope files and still read the project's.
std::optional<std::string> home_root() {
  return vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment());
}

}  // namespace

std::optional<std::string> read_config_text(const std::string& path) {
  // c_str() ends at the first NUL, so a path holding one would open a different file from the one
  // the string names.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks look at the open descriptor, not the path, so the file examined is the file read
  // even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDirectReadBytes) return std::nullopt;
  // One byte past the bound tells a file that grew beyond it while read.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  // A buffer left partly empty means the end was reached. A 10-byte file gets 11 bytes of room,
  // reads 10 and stops. Had it grown to 30, the buffer would fill at 11 and at 22, then stop with
  // 30 of 44 used. Growth is capped at one byte over the bound, and filling that last byte refuses
  // the file.
  for (;;) {
    auto n = vorlith_platform::read_up_to(fd.get(), std::span<char>(text.data() + have, text.size() - have));
    if (!n) return std::nullopt;
    have += *n;
    if (have < text.size()) break;
    if (text.size() > kMaxDirectReadBytes) return std::nullopt;
    text.resize(std::min<std::size_t>(text.size() * 2, kMaxDirectReadBytes + 1));
  }
  // Cuts the unused zero bytes, which would otherwise count as content.
  text.resize(have);
  if (!vorlith_core::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// A directory that cannot be opened gives the same empty list as an empty one. Entries come in
// readdir order, which is not sorted; markdown_files does the sorting.
std::vector<DirEntry> list_dir(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (dir.find('\0') != std::string::npos) return entries;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return entries;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.path = join_path(dir, name);
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory. When stat fails, as on a
    // dangling link, the entry is still listed, as a non-directory.
    entry.is_directory = ::stat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return entries;
}

// Writes the root for the scans' log lines: none without quotes when absent, otherwise quoted with
// quotes and backslashes escaped, so a root really called none stays distinct.
std::string workspace_debug(std::optional<std::string_view> project_root) {
  if (!project_root) return "none";
  std::string out = "\"";
  for (char c : *project_root) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace claude_agents {
// User entries come before project ones, and nothing here merges them: an agent defined in both
// places appears twice, told apart by its scope.
std::vector<SubagentEntry> scan(std::optional<std::string_view> project_root) {
  std::vector<SubagentEntry> out;
  if (auto home = home_root()) walk_markdown_dir(join_path(*home, ".claude/agents"), DiscoveryScope::User, parse_agent_file, out);
  if (project_root)
    walk_markdown_dir(join_path(*project_root, ".claude/agents"), DiscoveryScope::Project, parse_agent_file, out);
  vorlith_core::log::debug("vorlith_agent::discovery::claude_agents", "[discovery] claude_agents scan workspace={} → {} entries",
                           workspace_debug(project_root), out.size());
  return out;
}
}  // namespace claude_agents

namespace claude_commands {
std::vector<CommandEntry> scan(std::optional<std::string_view> project_root) {
  std::vector<CommandEntry> out;
  if (auto home = home_root())
    walk_markdown_dir(join_path(*home, ".claude/commands"), DiscoveryScope::User, parse_command_file, out);
  if (project_root)
    walk_markdown_dir(join_path(*project_root, ".claude/commands"), DiscoveryScope::Project, parse_command_file, out);
  vorlith_core::log::debug("vorlith_agent::discovery::claude_commands",
                           "[discovery] claude_commands scan workspace={} → {} entries", workspace_debug(project_root),
                           out.size());
  return out;
}
}  // namespace claude_commands

namespace claude_mcp {
std::vector<McpServerEntry> scan(std::optional<std::string_view> project_root) {
  std::vector<McpServerEntry> out;
  auto home = home_root();
  if (home) {
    std::string path = join_path(*home, ".claude.json");
    // A file that is absent, too large or not UTF-8 adds no entries, and the scan goes on to the
    // next source.
    if (auto text = read_config_text(path)) parse_claude_mcp_json(path, DiscoveryScope::User, *text, out);
  }
  if (project_root) {
    std::string path = join_path(*project_root, ".mcp.json");
    if (auto text = read_config_text(path)) parse_claude_mcp_json(path, DiscoveryScope::Project, *text, out);
  }
  vorlith_core::log::debug("vorlith_agent::discovery::claude_mcp", "[discovery] claude_mcp scan workspace={} → {} entries",
                           workspace_debug(project_root), out.size());
  // Codex servers join the same list after the log line above, so the count logged there covers
  // the two JSON files only.
  if (home) {
    std::string path = join_path(*home, ".codex/config.toml");
    if (auto text = read_config_text(path)) codex_config::parse_codex_config(path, *text, out);
  }
  return out;
}
}  // namespace claude_mcp

}  // namespace vorlith_agent::discovery
