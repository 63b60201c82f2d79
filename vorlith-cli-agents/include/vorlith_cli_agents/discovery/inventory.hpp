#pragma once
// The bounded inventory scan behind list_cli_inventory: the same sources and
// parsers as the direct scans, read only through granted roots (the user's
// home and a granted project) under a deadline and byte and entry budgets,
// plus Claude Code's skills; each kind merged so that a project entry takes
// the place of a user entry of the same name. A missing file or directory is
// normal; every other failed read ends the scan.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_cli_agents/discovery/entries.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_cli_agents::discovery {

inline constexpr std::uint64_t kInventoryFileLimit = 262'144;
inline constexpr std::uint64_t kInventoryByteBudget = 1'048'576;
inline constexpr std::uint64_t kInventoryEntryBudget = 4096;

enum class ScanFailure {
  Refused,           // outside both roots, or the granted access refused it
  TooLarge,          // a file, a listing or a budget too large
  DeadlineExceeded,  // the deadline passed before or after a read or listing
  Failed,            // anything else
};

// A directory root the scan reads through; its root_path is the prefix that
// decides which paths belong to it.
using ScanRoot = vorlith_persistence::profile::GrantedRoot;

class ScanContext {
 public:
  ScanContext(std::optional<ScanRoot> home, std::optional<ScanRoot> workspace,
              std::chrono::steady_clock::time_point deadline)
      : home_(std::move(home)), workspace_(std::move(workspace)), deadline_(deadline) {}

  const std::optional<ScanRoot>& home() const { return home_; }
  const std::optional<ScanRoot>& workspace() const { return workspace_; }
  bool past_deadline() const { return std::chrono::steady_clock::now() >= deadline_; }
  // The root whose directory holds `path` (the workspace first), or none.
  const ScanRoot* root_of(std::string_view path) const;

  std::optional<ScanFailure> charge_bytes(std::uint64_t bytes);
  std::optional<ScanFailure> charge_entries(std::uint64_t entries);

 private:
  std::optional<ScanRoot> home_;
  std::optional<ScanRoot> workspace_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex budget_mutex_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
};

struct CliInventory {
  std::vector<SubagentEntry> subagents;
  std::vector<McpServerEntry> mcp_servers;
  std::vector<CommandEntry> commands;
  std::vector<SkillEntry> skills;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<CliInventory>(
        "CliInventory", r::UnknownKeys::Skip, r::field("subagents", &CliInventory::subagents),
        r::field("mcp_servers", &CliInventory::mcp_servers), r::field("commands", &CliInventory::commands),
        r::field("skills", &CliInventory::skills));
    return d;
  }
};

template <class T>
using ScanResult = std::expected<T, ScanFailure>;

// The file's text, none when it does not exist.
ScanResult<std::optional<std::string>> read_bounded_text(ScanContext& context, std::string_view path);
// (path, is-directory) of each entry, in no particular order; empty when the
// directory does not exist.
ScanResult<std::vector<std::pair<std::string, bool>>> list_bounded_dir(ScanContext& context, std::string_view path);

namespace claude_skills {
ScanResult<void> scan_dir_bounded(ScanContext& context, std::string_view skills_dir, DiscoveryScope scope,
                                  std::vector<SkillEntry>& out);
}  // namespace claude_skills

ScanResult<CliInventory> scan_cli_inventory(ScanContext& context, std::optional<std::string_view> project);

}  // namespace vorlith_cli_agents::discovery
