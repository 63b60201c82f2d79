#include "vorlith_team/watcher_reads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"
#include "directory_scan.hpp"

namespace vorlith_team::discovery {
namespace {

using vorlith_platform::describe_os_error;


void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

// Absent entries, entries below a non-directory and links are not sources.
bool means_absent(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP;
}

FileTime modification_time(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return {};
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool same_snapshot(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         modification_time(a) == modification_time(b);
}

// Reads up to `length` bytes from `offset` on.
std::expected<std::string, int> read_length(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes;
  int error = 0;
  // Not zero-filled first: a scan reads up to 64 MiB this way. The length
  // asked for bounds the read, not the one handed to the operation: this
  // standard library hands it the grown capacity when a short string first
  // grows.
  const auto want = static_cast<std::size_t>(length);
  bytes.resize_and_overwrite(want, [&](char* data, std::size_t) -> std::size_t {
    auto got = vorlith_platform::pread_up_to(fd, std::span<char>(data, want), static_cast<off_t>(offset));
    if (!got) {
      error = got.error().value();
      return 0;
    }
    return *got;
  });
  if (error != 0) return std::unexpected(error);
  return bytes;
}

}  // namespace

std::expected<void, std::string> check_watcher_scan(const WatcherScanBudget& budget) {
  return check_operation(DiscoverySupervision{budget.cancel, budget.deadline}, "agent watcher scan");
}

std::expected<std::optional<UniqueFd>, std::string> open_watcher_dir(int directory_fd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected("Claude authority path contains NUL");
  std::string owned(name);
  UniqueFd fd(::openat(directory_fd, owned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return std::optional<UniqueFd>(std::move(fd));
  if (means_absent(errno)) return std::optional<UniqueFd>();
  return std::unexpected(with_os_error("open fixed agent watcher directory", errno));
}

bool is_watcher_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kWatcherNameMaxBytes || name == "." || name == "..") return false;
  if (!vorlith_core::utf8::is_valid(name)) return false;
  // In UTF-8 every byte below 0x80 is its own character.
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::expected<std::vector<std::string>, std::string> scan_watcher_dir(int directory_fd, WatcherScanBudget& budget) {
  std::vector<std::string> names;
  auto scanned = for_each_directory_name(
      directory_fd, {"duplicate agent watcher directory", "scan fixed agent watcher directory"},
      [&] { return check_watcher_scan(budget); },
      [&](std::string_view name) -> std::expected<ScanStep, std::string> {
        if (auto ok = check_watcher_scan(budget); !ok) return std::unexpected(ok.error());
        if (budget.entries_scanned >= kWatcherEntryLimit) {
          add_saturating(budget.skipped, 1);
          return ScanStep::Stop;
        }
        ++budget.entries_scanned;
        add_saturating(budget.entries_tallied, 1);
        if (is_watcher_entry_name(name)) names.emplace_back(name);
        return ScanStep::Next;
      });
  if (!scanned) return std::unexpected(scanned.error());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::optional<WatcherSourceSnapshot>, std::string> read_watcher_file(
    int directory_fd, std::string_view name, std::uint8_t agent_kind, WatcherSourceLabels labels, bool whole_file,
    WatcherScanBudget& budget) {
  using Outcome = std::expected<std::optional<WatcherSourceSnapshot>, std::string>;
  const Outcome skipped = std::optional<WatcherSourceSnapshot>();
  auto skip_counted = [&]() -> Outcome {
    add_saturating(budget.skipped, 1);
    return skipped;
  };

  if (name.find('\0') != std::string_view::npos) return std::unexpected("Claude authority path contains NUL");
  std::string owned(name);
  // Non-blocking, so that a FIFO in a source's place cannot stall the scan.
  UniqueFd fd(::openat(directory_fd, owned.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (means_absent(errno)) return skipped;
    return std::unexpected(with_os_error("open fixed agent watcher file", errno));
  }
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return std::unexpected(with_os_error("inspect agent watcher snapshot", errno));
  if (!S_ISREG(first.st_mode) || first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > kWatcherFileLimit)
    return skipped;
  const auto size = static_cast<std::uint64_t>(first.st_size);
  const FileTime modified = modification_time(first);
  if (auto ok = check_watcher_scan(budget); !ok) return std::unexpected(ok.error());
  if (modified < budget.not_before) return skipped;
  if (size > kWatcherInspectedBudget || budget.inspected_bytes > kWatcherInspectedBudget - size) return skip_counted();
  add_saturating(budget.inspected_bytes, size);
  add_saturating(budget.files_inspected, 1);

  auto over_read_budget = [&](std::uint64_t cost) {
    return cost > kWatcherReadBudget || budget.read_bytes > kWatcherReadBudget - cost;
  };

  WatcherSourceSnapshot snapshot;
  if (whole_file) {
    if (size > kWatcherWholeFileLimit) return skipped;
    if (auto ok = check_watcher_scan(budget); !ok) return std::unexpected(ok.error());
    if (over_read_budget(size)) return skip_counted();
    add_saturating(budget.read_bytes, size);
    // One byte more than the size shows a file that grew.
    auto bytes = read_length(fd.get(), 0, size + 1);
    if (!bytes) return std::unexpected(with_os_error("read bounded Amp snapshot", bytes.error()));
    if (bytes->size() > size) return skip_counted();
    snapshot.tail = std::move(*bytes);
  } else {
    if (auto ok = check_watcher_scan(budget); !ok) return std::unexpected(ok.error());
    const std::uint64_t tail_length = std::min(size, kWatcherTailBytes);
    const bool cut = size > kWatcherTailBytes;
    const std::uint64_t cost = tail_length + (cut ? kWatcherHeadBytes : 0);
    if (over_read_budget(cost)) return skip_counted();
    add_saturating(budget.read_bytes, cost);
    if (cut) {
      auto head = read_length(fd.get(), 0, kWatcherHeadBytes);
      if (!head) return std::unexpected(with_os_error("read agent watcher JSONL head", head.error()));
      snapshot.head = std::move(*head);
    }
    auto tail = read_length(fd.get(), size - tail_length, tail_length);
    if (!tail) return std::unexpected(with_os_error("read agent watcher JSONL tail", tail.error()));
    if (cut) {
      // The tail starts inside a line; only whole lines are kept.
      auto newline = tail->find('\n');
      if (newline == std::string::npos)
        tail->clear();
      else
        tail->erase(0, newline + 1);
    }
    snapshot.tail = std::move(*tail);
  }

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return std::unexpected(with_os_error("reinspect agent watcher snapshot", errno));
  if (!same_snapshot(first, second)) return skip_counted();
  if (auto ok = check_watcher_scan(budget); !ok) return std::unexpected(ok.error());

  snapshot.labels = std::move(labels);
  snapshot.modified = modified;
  snapshot.size = size;
  snapshot.agent_kind = agent_kind;
  return std::optional<WatcherSourceSnapshot>(std::move(snapshot));
}

std::string_view name_before_dot(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace vorlith_team::discovery
