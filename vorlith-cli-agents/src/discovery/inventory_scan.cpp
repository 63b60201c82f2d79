// The bounded inventory scan. Reads and listings go through the persistence
// layer's granted reads, beneath the root that holds the path, and are
// charged to the scan's budgets; the deadline is tested before and after
// each of them.
#include "vorlith_cli_agents/discovery/inventory.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"

namespace vorlith_cli_agents::discovery {
namespace {

namespace profile = vorlith_persistence::profile;
using Kind = profile::WorkspaceError;

// Whether `path` is `root` or lies below it, by whole components.
bool lies_under(std::string_view path, std::string_view root) {
  // The byte after the root must be a slash, or the root must end in one: "/w/ab" starts with
  // "/w/a" but does not lie under it.
  if (root.empty() || !path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.back() == '/' || path[root.size()] == '/';
}

// Requires that lies_under(path, root) holds, since it cuts by length without comparing. The root
// itself gives an empty path.
std::string_view relative_to(std::string_view path, std::string_view root) {
  path.remove_prefix(root.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Callers test is_not_found() first, because a missing path is a normal outcome of a scan and not
// a failure.
ScanFailure failure_of(const profile::WorkspaceAuthorityError& e) {
  switch (e.kind) {
    case Kind::InvalidPath:
    case Kind::PrivateState:
    case Kind::NotGranted:
    case Kind::UnsafeLink:
    case Kind::NotFileOrDirectory:
      return ScanFailure::Refused;
    case Kind::FileTooLarge:
      return ScanFailure::TooLarge;
    case Kind::Io:
      // A link where a file was opened without following links.
      if (e.error.code == std::errc::too_many_symbolic_link_levels) return ScanFailure::Refused;
      return ScanFailure::Failed;
    default:
      return ScanFailure::Failed;
  }
}

// Entries of one kind, merged by key: the first of a name stays, unless a
// project entry meets a user entry, which it replaces in place.
template <class Entry, class KeyOf>
std::vector<Entry> merge(std::vector<Entry> entries, KeyOf key_of) {
  std::vector<Entry> merged;
  // Maps a key to an index in `merged`, not to a pointer, because the vector may move its elements
  // as it grows.
  std::map<std::string, std::size_t> at;
  for (auto& entry : entries) {
    auto key = key_of(entry);
    auto found = at.find(key);
    if (found == at.end()) {
      at.emplace(std::move(key), merged.size());
      merged.push_back(std::move(entry));
    } else if (entry.scope == DiscoveryScope::Project && merged[found->second].scope == DiscoveryScope::User) {
      // Replacing in place keeps the position of the first sighting: user a, user b, project a
      // gives project a, user b. Two entries of the same scope and name keep the earlier one.
      merged[found->second] = std::move(entry);
    }
  }
  return merged;
}

// What a granted read gave, as the scan counts it: absent, its failure, or
// the text once it proved to be UTF-8, charged to the byte budget.
ScanResult<std::optional<std::string>> account(ScanContext& context, profile::WorkspaceResult<std::string> read,
                                               bool utf8_checked) {
  if (!read) {
    // Absence is a success without a value, so an optional file that does not exist lets the scan
    // go on.
    if (read.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected(failure_of(read.error()));
  }
  if (!utf8_checked && !vorlith_core::utf8::is_valid(*read)) return std::unexpected(ScanFailure::Failed);
  // The read itself may have used up the time, so the deadline is tested again before the text is
  // charged and handed on.
  if (context.past_deadline()) return std::unexpected(ScanFailure::DeadlineExceeded);
  if (auto failed = context.charge_bytes(read->size())) return std::unexpected(*failed);
  return std::optional<std::string>(std::move(*read));
}

// The markdown files of one directory, each parsed in turn. The directory
// is opened once beneath its root's anchor and its files are read relative
// to it: the same granted read for each file, without walking down from the
// anchor again.
template <class Entry, class Parse>
ScanResult<void> walk_bounded(ScanContext& context, const std::string& dir, DiscoveryScope scope, Parse parse,
                              std::vector<Entry>& out) {
  // A missing directory comes back as an empty listing, which ends below as a success with nothing
  // added.
  auto listed = list_bounded_dir(context, dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (auto& [path, is_dir] : *listed) entries.push_back({std::move(path), is_dir});
  auto files = markdown_files(std::move(entries));
  if (files.empty()) return {};
  const ScanRoot* root = context.root_of(dir);
  if (!root) return std::unexpected(ScanFailure::Refused);
  // The path under the grant is the root's own relative path joined with the part of `dir` below
  // the root: for root "/w" and dir "/w/.claude/agents" that part is ".claude/agents".
  auto opened = profile::open_granted_directory(
      root->grant_path, join_path(root->root_relative_path, relative_to(dir, root->root_path)), root->anchor_device,
      root->anchor_inode);
  if (!opened) {
    // The directory can vanish between the listing and this open; that counts as absent, as it
    // would have in the listing.
    if (opened.error().is_not_found()) return {};
    return std::unexpected(failure_of(opened.error()));
  }
  for (const auto& path : files) {
    if (context.past_deadline()) return std::unexpected(ScanFailure::DeadlineExceeded);
    // This read returns bytes that have not been checked as text, hence the false, which makes
    // account() validate the UTF-8. read_bounded_text passes true for its text read.
    auto text = account(context, profile::read_granted_file(opened->get(), file_name_of(path), kInventoryFileLimit),
                        false);
    if (!text) return std::unexpected(text.error());
    // A file that vanished after the listing is skipped, whereas a failed read above ends the
    // whole walk.
    if (!*text) continue;
    if (auto entry = parse(path, scope, **text)) out.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace

// The workspace is asked before the home, so with home "/h" and workspace "/h/w" the path "/h/w/x"
// is read under the workspace's root. The pointer refers into this context, and null means the
// path lies under neither root.
const ScanRoot* ScanContext::root_of(std::string_view path) const {
  if (workspace_ && lies_under(path, workspace_->root_path)) return &*workspace_;
  if (home_ && lies_under(path, home_->root_path)) return &*home_;
  return nullptr;
}

// The lock makes the addition and the comparison one step for concurrent callers. A total equal to
// the budget still passes, and a sum that overflows counts as over budget.
std::optional<ScanFailure> ScanContext::charge_bytes(std::uint64_t bytes) {
  std::lock_guard lock(budget_mutex_);
  if (__builtin_add_overflow(bytes_, bytes, &bytes_) || bytes_ > kInventoryByteBudget) return ScanFailure::TooLarge;
  return std::nullopt;
}

std::optional<ScanFailure> ScanContext::charge_entries(std::uint64_t entries) {
  std::lock_guard lock(budget_mutex_);
  if (__builtin_add_overflow(entries_, entries, &entries_) || entries_ > kInventoryEntryBudget)
    return ScanFailure::TooLarge;
  return std::nullopt;
}

// Has three outcomes: a failure, a success without a value when the file is absent, and the text.
// Callers must test both levels before using it.
ScanResult<std::optional<std::string>> read_bounded_text(ScanContext& context, std::string_view path) {
  if (context.past_deadline()) return std::unexpected(ScanFailure::DeadlineExceeded);
  const ScanRoot* root = context.root_of(path);
  if (!root) return std::unexpected(ScanFailure::Refused);
  return account(context,
                 profile::read_granted_text_file(*root, relative_to(path, root->root_path), kInventoryFileLimit),
                 true);
}

// Gives each entry's path with a flag that is true for directories. A missing directory gives an
// empty list rather than a failure.
ScanResult<std::vector<std::pair<std::string, bool>>> list_bounded_dir(ScanContext& context, std::string_view path) {
  if (context.past_deadline()) return std::unexpected(ScanFailure::DeadlineExceeded);
  const ScanRoot* root = context.root_of(path);
  if (!root) return std::unexpected(ScanFailure::Refused);
  // Both walks sort what they keep by bytes; the display order is not needed.
  auto listed = profile::list_granted_root_directory(*root, relative_to(path, root->root_path), false);
  std::vector<std::pair<std::string, bool>> out;
  if (!listed) {
    if (listed.error().is_not_found()) return out;
    return std::unexpected(failure_of(listed.error()));
  }
  if (context.past_deadline()) return std::unexpected(ScanFailure::DeadlineExceeded);
  if (auto failed = context.charge_entries(listed->size())) return std::unexpected(*failed);
  // Names and paths draw on the same byte budget as file contents: a 4-byte name with a 20-byte
  // path costs 24 bytes. The sum is charged once, before the entries are handed out.
  std::uint64_t bytes = 0;
  for (const auto& e : *listed)
    if (__builtin_add_overflow(bytes, e.name.size() + e.path.size(), &bytes))
      return std::unexpected(ScanFailure::TooLarge);
  if (auto failed = context.charge_bytes(bytes)) return std::unexpected(*failed);
  out.reserve(listed->size());
  for (auto& e : *listed) out.emplace_back(std::move(e.path), e.is_dir);
  return out;
}

namespace claude_skills {

// Treats each subdirectory as one skill, named after the directory. The first failed listing or
// read ends the scan; entries added before it stay in `out`.
ScanResult<void> scan_dir_bounded(ScanContext& context, std::string_view skills_dir, DiscoveryScope scope,
                                  std::vector<SkillEntry>& out) {
  auto listed = list_bounded_dir(context, skills_dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> dirs;
  for (auto& [path, is_dir] : *listed)
    if (is_dir) dirs.push_back(std::move(path));
  // Sorting makes the output order independent of the order in which the listing arrived.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    std::string name(file_name_of(dir));
    if (name.empty() || !vorlith_core::utf8::is_valid(name)) continue;
    std::string source = join_path(dir, "SKILL.md");
    auto text = read_bounded_text(context, source);
    if (!text) return std::unexpected(text.error());
    // Tries a second file only when SKILL.md is absent: directory "pdf" is looked up as
    // pdf/SKILL.md, then pdf/pdf.md. An empty SKILL.md counts as present and stops the fallback.
    if (!*text) {
      source = join_path(dir, name + ".md");
      text = read_bounded_text(context, source);
      if (!text) return std::unexpected(text.error());
    }
    // When neither file exists the skill is still listed, with an empty description and the
    // directory in place of a file path.
    SkillEntry entry{name, "", scope, dir};
    if (*text) {
      entry.source_path = source;
      auto front = parse_front_matter(**text);
      std::optional<std::string> described;
      if (front)
        for (const auto& [key, value] : front->pairs)
          if (key == "description") {
            // The first `description` wins even when its value is empty; the empty value then
            // leads to the content-line fallback below.
            described = value;
            break;
          }
      // With front matter the fallback looks at the body alone, so a "key: value" line cannot
      // become the description.
      if (described && !described->empty()) entry.description = *described;
      else entry.description = first_content_line(front ? std::string_view(front->body) : std::string_view(**text),
                                                   kSkillDescriptionChars);
    }
    out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace claude_skills

// Collects the kinds one after another, user entries before project entries, and merges each kind
// by key. A single failure gives up the whole inventory, so no partial result is returned.
// `project` must lie under one of the context's roots, or its first listing is refused.
ScanResult<CliInventory> scan_cli_inventory(ScanContext& context, std::optional<std::string_view> project) {
  std::optional<std::string> home;
  if (context.home()) home = context.home()->root_path;
  std::string workspace = workspace_debug(project);
  CliInventory inventory;

  std::vector<SubagentEntry> agents;
  if (home)
    if (auto ok = walk_bounded(context, join_path(*home, ".claude/agents"), DiscoveryScope::User,
                               claude_agents::parse_agent_file, agents); !ok)
      return std::unexpected(ok.error());
  if (project)
    if (auto ok = walk_bounded(context, join_path(*project, ".claude/agents"), DiscoveryScope::Project,
                               claude_agents::parse_agent_file, agents); !ok)
      return std::unexpected(ok.error());
  // The count is taken before merging, so a name present in both scopes is counted twice.
  vorlith_core::log::debug("vorlith_agent::discovery::claude_agents",
                           "[discovery] claude_agents scan workspace={} → {} entries", workspace, agents.size());
  inventory.subagents = merge(std::move(agents), [](const SubagentEntry& e) { return e.name; });

  std::vector<McpServerEntry> servers;
  // Skips the parser for an absent file and reports success; a failed read is passed up and ends
  // the scan.
  auto read_into = [&](const std::string& path, auto parse) -> ScanResult<void> {
    auto text = read_bounded_text(context, path);
    if (!text) return std::unexpected(text.error());
    if (*text) parse(path, **text);
    return {};
  };
  if (home)
    if (auto ok = read_into(join_path(*home, ".claude.json"),
                            [&](const std::string& path, std::string_view text) {
                              claude_mcp::parse_claude_mcp_json(path, DiscoveryScope::User, text, servers);
                            });
        !ok)
      return std::unexpected(ok.error());
  if (project)
    if (auto ok = read_into(join_path(*project, ".mcp.json"),
                            [&](const std::string& path, std::string_view text) {
                              claude_mcp::parse_claude_mcp_json(path, DiscoveryScope::Project, text, servers);
                            });
        !ok)
      return std::unexpected(ok.error());
  // Logged before the Codex file is read, so the count covers the Claude entries alone.
  vorlith_core::log::debug("vorlith_agent::discovery::claude_mcp",
                           "[discovery] claude_mcp scan workspace={} → {} entries", workspace, servers.size());
  if (home)
    if (auto ok = read_into(join_path(*home, ".codex/config.toml"),
                            [&](const std::string& path, std::string_view text) {
                              codex_config::parse_codex_config(path, text, servers);
                            });
        !ok)
      return std::unexpected(ok.error());
  // The provider is part of the key, so a server "git" declared for both gives "claude::git" and
  // "codex::git", and both are kept. A project entry can therefore replace a user entry of its own
  // provider only.
  inventory.mcp_servers = merge(std::move(servers), [](const McpServerEntry& e) {
    return std::string(e.provider == McpProvider::Claude ? "claude" : "codex") + "::" + e.name;
  });

  std::vector<CommandEntry> commands;
  if (home)
    if (auto ok = walk_bounded(context, join_path(*home, ".claude/commands"), DiscoveryScope::User,
                               claude_commands::parse_command_file, commands); !ok)
      return std::unexpected(ok.error());
  if (project)
    if (auto ok = walk_bounded(context, join_path(*project, ".claude/commands"), DiscoveryScope::Project,
                               claude_commands::parse_command_file, commands); !ok)
      return std::unexpected(ok.error());
  vorlith_core::log::debug("vorlith_agent::discovery::claude_commands",
                           "[discovery] claude_commands scan workspace={} → {} entries", workspace, commands.size());
  inventory.commands = merge(std::move(commands), [](const CommandEntry& e) { return e.name; });

  std::vector<SkillEntry> skills;
  if (home)
    if (auto ok = claude_skills::scan_dir_bounded(context, join_path(*home, ".claude/skills"), DiscoveryScope::User,
                                                  skills); !ok)
      return std::unexpected(ok.error());
  if (project)
    if (auto ok = claude_skills::scan_dir_bounded(context, join_path(*project, ".claude/skills"),
                                                  DiscoveryScope::Project, skills); !ok)
      return std::unexpected(ok.error());
  vorlith_core::log::debug("vorlith_agent::discovery::claude_skills",
                           "[discovery] claude_skills scan workspace={} → {} entries", workspace, skills.size());
  inventory.skills = merge(std::move(skills), [](const SkillEntry& e) { return e.name; });
  return inventory;
}

}  // namespace vorlith_cli_agents::discovery
