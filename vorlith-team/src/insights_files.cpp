#include "insights_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/insights.hpp"
#include "directory_scan.hpp"

namespace vorlith_team::insights {
namespace {

std::string os_error(int error_number) {
  return vorlith_platform::describe_os_error(std::error_code(error_number, std::generic_category()));
}


FileTime file_time(const struct statx_timestamp& t) {
  // A time the system cannot represent counts as the epoch.
  if (t.tv_nsec >= 1'000'000'000u) return {};
  return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

bool means_absent(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP;
}

enum class EntryKind { Directory, File };

std::expected<std::optional<UniqueFd>, std::string> open_entry(int directory_fd, std::string_view name,
                                                               EntryKind kind) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected("invalid Claude insight name");
  if (!is_safe_name(name)) return std::optional<UniqueFd>();
  std::string owned(name);
  // Non-blocking, so that a FIFO in a file's place cannot stall the open.
  int flags = kind == EntryKind::Directory ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                           : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(directory_fd, owned.c_str(), flags));
  if (!fd) {
    if (means_absent(errno)) return std::optional<UniqueFd>();
    return std::unexpected(fmt::format("open fixed Claude insight {}: {}",
                                       kind == EntryKind::Directory ? "directory" : "file", os_error(errno)));
  }
  if (kind == EntryKind::File) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

std::expected<void, std::string> check_context(const InsightContext& context) {
  return discovery::check_operation(DiscoverySupervision{context.cancel, context.deadline}, "Claude insight");
}

std::expected<FileSnapshot, std::string> inspect(int fd, std::string_view what) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return std::unexpected(discovery::with_os_error(what, errno));
  FileSnapshot snapshot;
  snapshot.device = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  snapshot.inode = stx.stx_ino;
  snapshot.mode = stx.stx_mode;
  snapshot.size = stx.stx_size;
  snapshot.modified = file_time(stx.stx_mtime);
  snapshot.created = (stx.stx_mask & STATX_BTIME) ? file_time(stx.stx_btime) : snapshot.modified;
  return snapshot;
}

std::expected<std::optional<UniqueFd>, std::string> open_project_dir(const HomeAnchor& anchor,
                                                                     std::string_view workspace_path) {
  auto name = project_directory_name(workspace_path);
  if (!name) return std::unexpected(name.error());
  if (!anchor.descriptor || !anchor.descriptor->valid())
    return std::unexpected(discovery::with_os_error("duplicate fixed insight home", EBADF));
  UniqueFd home(::fcntl(anchor.descriptor->get(), F_DUPFD_CLOEXEC, 3));
  if (!home) return std::unexpected(discovery::with_os_error("duplicate fixed insight home", errno));
  struct stat st {};
  if (::fstat(home.get(), &st) != 0) return std::unexpected(discovery::with_os_error("inspect fixed insight home", errno));
  if (!S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != anchor.device ||
      static_cast<std::uint64_t>(st.st_ino) != anchor.inode || st.st_mode != anchor.mode)
    return std::unexpected("fixed insight home identity changed");

  UniqueFd current = std::move(home);
  for (std::string_view step : {std::string_view(".claude"), std::string_view("projects"), std::string_view(*name)}) {
    auto next = open_directory(current.get(), step);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::optional<UniqueFd>();
    current = std::move(**next);
  }
  return std::optional<UniqueFd>(std::move(current));
}

std::expected<std::optional<UniqueFd>, std::string> open_directory(int directory_fd, std::string_view name) {
  return open_entry(directory_fd, name, EntryKind::Directory);
}

std::expected<std::optional<UniqueFd>, std::string> open_regular_file(int directory_fd, std::string_view name) {
  return open_entry(directory_fd, name, EntryKind::File);
}

std::expected<std::vector<std::string>, std::string> scan_directory(int directory_fd, InsightContext& context) {
  std::vector<std::string> names;
  auto scanned = discovery::for_each_directory_name(
      directory_fd, {"duplicate Claude insight directory", "scan Claude insight directory"},
      [&] { return check_context(context); },
      [&](std::string_view name) -> std::expected<discovery::ScanStep, std::string> {
        if (context.entries_seen == std::numeric_limits<std::uint64_t>::max())
          return std::unexpected("Claude insight entry overflow");
        if (context.entries_seen >= kEntryLimit) return std::unexpected("Claude insight entry limit exceeded");
        ++context.entries_seen;
        if (vorlith_core::utf8::is_valid(name) && is_safe_name(name)) names.emplace_back(name);
        return discovery::ScanStep::Next;
      });
  if (!scanned) return std::unexpected(scanned.error());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::vector<SessionFileEntry>, std::string> list_session_files(int directory_fd,
                                                                            InsightContext& context) {
  auto names = scan_directory(directory_fd, context);
  if (!names) return std::unexpected(names.error());
  std::vector<SessionFileEntry> files;
  for (auto& name : *names) {
    if (!session_id_of(name)) continue;
    auto fd = open_regular_file(directory_fd, name);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) continue;
    auto snapshot = inspect((*fd)->get(), "inspect Claude insight file");
    if (!snapshot) return std::unexpected(snapshot.error());
    files.push_back(SessionFileEntry{std::move(name), *snapshot});
  }
  return files;
}

void sort_session_files(std::vector<SessionFileEntry>& files) {
  std::sort(files.begin(), files.end(), [](const SessionFileEntry& a, const SessionFileEntry& b) {
    if (a.file.modified != b.file.modified) return a.file.modified > b.file.modified;
    return a.name < b.name;
  });
}

std::expected<void, std::string> recheck_file(int fd, const FileSnapshot& listed) {
  auto now = inspect(fd, "reinspect Claude insight file");
  if (!now) return std::unexpected(now.error());
  if (!S_ISREG(now->mode) || !now->same_content_identity(listed))
    return std::unexpected("Claude insight file changed while reading");
  return {};
}

std::expected<std::string, std::string> read_tail(int directory_fd, std::string_view name,
                                                  const FileSnapshot& listed, std::uint64_t limit,
                                                  InsightContext& context) {
  auto opened = open_regular_file(directory_fd, name);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected("Claude insight file disappeared");
  UniqueFd fd = std::move(**opened);
  auto before = inspect(fd.get(), "inspect Claude insight file");
  if (!before) return std::unexpected(before.error());
  if (!before->same_content_identity(listed)) return std::unexpected("Claude insight file changed before reading");

  const std::uint64_t n = std::min(limit, listed.size);
  if (n > std::numeric_limits<std::uint64_t>::max() - context.bytes_read)
    return std::unexpected("Claude insight byte overflow");
  context.bytes_read += n;
  if (context.bytes_read > kTailReadBudget) return std::unexpected("Claude insight aggregate read limit exceeded");
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());

  const std::uint64_t start = listed.size - n;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
    return std::unexpected(discovery::with_os_error("seek Claude insight file", errno));
  std::string tail(static_cast<std::size_t>(n), '\0');
  auto got = vorlith_platform::read_up_to(fd.get(), std::span<char>(tail.data(), tail.size()));
  if (!got) return std::unexpected(discovery::with_os_error("read Claude insight tail", got.error().value()));
  if (*got != tail.size()) return std::unexpected("read Claude insight tail: unexpected end of file");
  if (start > 0) {
    // Only whole lines are kept.
    auto newline = tail.find('\n');
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
  }
  if (auto ok = recheck_file(fd.get(), listed); !ok) return std::unexpected(ok.error());
  return tail;
}

void for_each_line_from_last(std::string_view text, const std::function<bool(std::string_view)>& line) {
  // A final newline ends the last line; it does not start an empty one.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  for (;;) {
    std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    if (!line(text.substr(start, end - start))) return;
    if (newline == std::string_view::npos) return;
    end = newline;
  }
}

FileTime wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return FileTime{seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
}

std::int64_t nanoseconds_between(FileTime a, FileTime b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  __int128 difference =
      (static_cast<__int128>(a.seconds) - b.seconds) * 1'000'000'000 + (a.nanoseconds - b.nanoseconds);
  if (difference > kMax) return kMax;
  if (difference < kMin) return kMin;
  return static_cast<std::int64_t>(difference);
}

}  // namespace vorlith_team::insights
