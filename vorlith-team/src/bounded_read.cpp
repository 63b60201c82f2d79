// Reading one private file of an outside agent: opened relative to a
// directory already proven, never through a link, never blocking on a
// FIFO, with a byte limit, a deadline and cancellation, and refused when it
// changed while it was read.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "failure_text.hpp"
#include "platform/io.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/authority_test_seams.hpp"

namespace vorlith_team::discovery {
namespace {

constexpr std::size_t kMaxEntryNameBytes = 128;
constexpr std::size_t kReadChunk = 16384;

// The caller has already required a single link before the read, so only the later count is tested
// here. The change time is compared as well as the modification time because a writer can set the
// latter back but not the former. Access time is left out, since reading may itself advance it.
bool same_file_unchanged(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_mode == after.st_mode &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec &&
         before.st_size == after.st_size && after.st_nlink == 1;
}

#ifdef VORLITH_TEST_SEAMS
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::size_t)>& read_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}
#endif

void after_chunk([[maybe_unused]] std::size_t bytes_so_far) {
#ifdef VORLITH_TEST_SEAMS
  // The hook is copied under the lock and called after its release, so it may itself call
  // set_bounded_read_hook without deadlocking on the non-recursive mutex.
  std::function<void(std::size_t)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = read_hook();
  }
  if (hook) hook(bytes_so_far);
#endif
}

}  // namespace

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_bounded_read_hook(std::function<void(std::size_t bytes_so_far)> hook) {
  std::lock_guard lock(hook_mutex());
  read_hook() = std::move(hook);
}
#endif

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
  // Two dots are refused anywhere in the name, so "a..b" fails while "a.b" and ".hidden" pass.
  if (name == "." || name.find("..") != std::string_view::npos) return false;
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative, fall below
  // 0x20 and get non-ASCII names refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;  // NUL is below 0x20
  return true;
}

std::expected<std::string, std::string> read_bounded_private_file(int directory_fd, std::string_view name,
                                                                   std::uint64_t limit,
                                                                   const DiscoverySupervision& supervision,
                                                                   std::string_view label) {
  // openat stops at the first NUL, so such a name would open a different, shorter one.
  if (has_nul(name)) return std::unexpected(std::string("Claude authority path contains NUL"));
  std::string owned(name);
  // Non-blocking, so that opening a FIFO cannot stall the worker.
  UniqueFd file(vorlith_platform::retry_eintr(
      [&] { return ::openat(directory_fd, owned.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }));
  if (!file) return std::unexpected(with_os_error(fmt::format("open bounded {}", label), errno));

  struct stat before {};
  if (::fstat(file.get(), &before) != 0)
    return std::unexpected(with_os_error(fmt::format("inspect bounded {}", label), errno));
  // Judged on the open descriptor, so swapping the name afterwards cannot affect the answer. A
  // FIFO that the non-blocking open let through is refused here, as is a file with a second hard
  // link.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1)
    return std::unexpected(fmt::format("{} is not a private regular file", label));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  // Must come before the reserve below, which would otherwise request whatever size the file
  // reports.
  if (size > limit) return std::unexpected(fmt::format("{} exceeds the byte limit", label));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (auto ok = check_operation(supervision, label); !ok) return std::unexpected(ok.error());
    // One plain read: an interrupted read ends the operation like any
    // other failed read.
    ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(with_os_error(fmt::format("read bounded {}", label), errno));
    if (got == 0) break;
    // The file may have grown since fstat, so the limit is applied again before each append. With
    // a limit and size of 20,000, full reads give 16,384, then 3,616, then 0, which ends the loop.
    if (bytes.size() + static_cast<std::uint64_t>(got) > limit)
      return std::unexpected(fmt::format("{} exceeds the byte limit", label));
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    after_chunk(bytes.size());
  }

  struct stat after {};
  if (::fstat(file.get(), &after) != 0)
    return std::unexpected(with_os_error(fmt::format("reinspect bounded {}", label), errno));
  if (!same_file_unchanged(before, after) || bytes.size() != size)
    return std::unexpected(fmt::format("{} changed during the bounded read", label));
  return bytes;
}

}  // namespace vorlith_team::discovery
