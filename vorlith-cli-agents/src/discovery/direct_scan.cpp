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
#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_cli_agents::discovery {
namespace {

using vorlith_platform::UniqueFd;

std::optional<std::string> home_root() {
  return vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment());
}

}  // namespace

namespace {

// Reads the file `name` opens to, relative to `dir_fd` (AT_FDCWD for a
// path), into `text` when it is a regular file of bounded size and valid
// UTF-8. A walk passes one buffer for all its files, so its storage is
// allocated once rather than per file.
bool read_text_at(int dir_fd, const char* name, std::string& text) {
  UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDirectReadBytes) return false;
  // The length the status gave is what is read: bytes appended meanwhile
  // belong to the next scan.
  // The length asked for bounds the read, not the one handed to the
  // operation: this standard library hands it the grown capacity when a
  // short string first grows.
  bool failed = false;
  const auto size = static_cast<std::size_t>(st.st_size);
  text.resize_and_overwrite(size, [&](char* data, std::size_t) {
    auto have = vorlith_platform::read_up_to(fd.get(), std::span<char>(data, size));
    failed = !have;
    return have ? *have : 0;
  });
  return !failed && vorlith_core::utf8::is_valid(text);
}

// The markdown walk: the files of `dir` that markdown_files keeps, each
// opened relative to the listed directory, read and parsed in turn.
template <class Entry, class Parse>
void walk_markdown_dir(const std::string& dir, DiscoveryScope scope, Parse parse, std::vector<Entry>& out) {
  if (dir.find('\0') != std::string::npos) return;
  UniqueFd dir_fd(vorlith_platform::retry_eintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
  if (!dir_fd) return;
  std::vector<DirEntry> entries;
  {
    // The listing gets a descriptor of its own, closed with it.
    DIR* d = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{join_path(dir, name), false};
      // The listing's own type answers for everything but links (followed
      // here) and file systems that do not report types.
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st {};
        entry.is_directory = ::fstatat(dir_fd.get(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      } else {
        entry.is_directory = e->d_type == DT_DIR;
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(d);
  }
  auto files = markdown_files(std::move(entries));
  out.reserve(out.size() + files.size());
  std::string text;
  for (const auto& path : files) {
    if (!read_text_at(dir_fd.get(), std::string(file_name_of(path)).c_str(), text)) continue;
    if (auto entry = parse(path, scope, text)) out.push_back(std::move(*entry));
  }
}

}  // namespace

std::optional<std::string> read_config_text(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string text;
  if (!read_text_at(AT_FDCWD, path.c_str(), text)) return std::nullopt;
  return text;
}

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
    if (auto text = read_config_text(path)) parse_claude_mcp_json(path, DiscoveryScope::User, *text, out);
  }
  if (project_root) {
    std::string path = join_path(*project_root, ".mcp.json");
    if (auto text = read_config_text(path)) parse_claude_mcp_json(path, DiscoveryScope::Project, *text, out);
  }
  vorlith_core::log::debug("vorlith_agent::discovery::claude_mcp", "[discovery] claude_mcp scan workspace={} → {} entries",
                           workspace_debug(project_root), out.size());
  if (home) {
    std::string path = join_path(*home, ".codex/config.toml");
    if (auto text = read_config_text(path)) codex_config::parse_codex_config(path, *text, out);
  }
  return out;
}
}  // namespace claude_mcp

}  // namespace vorlith_cli_agents::discovery
