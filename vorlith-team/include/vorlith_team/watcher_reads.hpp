#pragma once
// The agent watcher's reads below the pinned home: one directory level
// opened without following a link, a listing that draws on the scan's
// entry budget, and the read of one transcript source with size, age and
// byte budgets, a deadline, cancellation and an unchanged-file check.
//
// Unlike the bounded Claude file access, a missing or linked entry is
// skipped instead of failing, files need not be private, large JSON Lines
// transcripts are read as a head and a tail, and every budget is shared by
// the whole scan.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/file_time.hpp"

namespace vorlith_team {

inline constexpr std::uint64_t kWatcherEntryLimit = 4096;
inline constexpr std::size_t kWatcherNameMaxBytes = 512;
inline constexpr std::uint64_t kWatcherFileLimit = 64ull << 20;
inline constexpr std::uint64_t kWatcherWholeFileLimit = 4ull << 20;
inline constexpr std::uint64_t kWatcherTailBytes = 4ull << 20;
inline constexpr std::uint64_t kWatcherHeadBytes = 1ull << 20;
inline constexpr std::uint64_t kWatcherInspectedBudget = 1ull << 30;
inline constexpr std::uint64_t kWatcherReadBudget = 64ull << 20;

// One per watcher scan: made by the scan, updated in place by the reads
// below. The saturating counters stop at their largest value.
struct WatcherScanBudget {
  std::uint64_t entries_scanned = 0;
  std::uint64_t entries_tallied = 0;  // saturating
  std::uint64_t files_inspected = 0;  // saturating
  std::uint64_t inspected_bytes = 0;  // saturating
  std::uint64_t read_bytes = 0;       // saturating
  // Listings cut short by the entry budget, and files left out for a byte
  // budget, growth or a change; saturating.
  std::uint64_t skipped = 0;
  CancelFlag cancel;  // may be null
  Clock::time_point deadline;
  FileTime not_before;  // older files are left out
};

// What the caller names a source by; handed back unchanged.
struct WatcherSourceLabels {
  std::string key;
  std::string path;
  std::string thread_id;
  std::string project;
  std::optional<std::string> workflow;
  bool operator==(const WatcherSourceLabels&) const = default;
};

struct WatcherSourceSnapshot {
  WatcherSourceLabels labels;
  std::string head;  // empty unless a transcript above 4 MiB
  std::string tail;  // whole lines only when the file was cut
  FileTime modified;  // 0/0 when the file system reports an invalid time
  std::uint64_t size = 0;
  std::uint8_t agent_kind = 0;
};

namespace discovery {

// Nothing while the scan may go on; "agent watcher scan cancelled" or
// "agent watcher scan deadline exceeded" otherwise.
std::expected<void, std::string> check_watcher_scan(const WatcherScanBudget& budget);

// One entry of `directory_fd` opened as a directory (owned by the caller);
// none when it is missing, not a directory, or a symbolic link.
std::expected<std::optional<UniqueFd>, std::string> open_watcher_dir(int directory_fd, std::string_view name);

// Whether a listed name may name a watched source: UTF-8, 1 to 512 bytes,
// neither "." nor "..", no character below U+0020 and no U+007F.
bool is_watcher_entry_name(std::string_view name);

// The usable names of the directory, ascending by bytes; `directory_fd`
// stays open. Every listed entry is charged to the budget; once the scan
// has listed 4,096, the rest of the directory is left out.
std::expected<std::vector<std::string>, std::string> scan_watcher_dir(int directory_fd, WatcherScanBudget& budget);

// Reads one source file. Whole-file mode (Amp threads) reads files of at
// most 4 MiB whole; otherwise (JSON Lines transcripts) a file above 4 MiB
// gives its first 1 MiB as head and its last 4 MiB, from the first whole
// line on, as tail. None means skipped: missing, a link, not a regular
// file, too large, too old, over a budget, or changed while read.
std::expected<std::optional<WatcherSourceSnapshot>, std::string> read_watcher_file(
    int directory_fd, std::string_view name, std::uint8_t agent_kind, WatcherSourceLabels labels, bool whole_file,
    WatcherScanBudget& budget);

// The text before the last "." of a file name, or the whole name.
std::string_view name_before_dot(std::string_view name);

}  // namespace discovery
}  // namespace vorlith_team
