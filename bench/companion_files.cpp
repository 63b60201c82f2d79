// Companion file costs, each beside the same work done bare in the same
// run, alternating, compared by medians (one JSON line per pair):
//  - read_companion_token of an existing file beside the system calls it is
//    required to make, issued bare: the directory created if missing (a
//    stat), resolved and opened (realpath, open, fstat), every revalidation
//    (lstat and realpath), the lock file opened, secured (fstat, fchmod,
//    fstat) and flocked, the token file looked at (fstatat), opened, secured
//    and read, everything closed, and the strict parse. Target ratio 1.3.
//  - add_trusted_device to a list of 127 beside a bare read, parse, write of
//    the 128-entry text, fsync, rename and directory fsync. Target ratio
//    1.2; the fsyncs dominate, so both sides are reported in microseconds.
//    Reported beside it, not judged: every system call the add is required
//    to make, issued bare, as the floor the add itself could reach.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_companion/token_file.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace token_file = vorlith_companion::token_file;
namespace trusted = vorlith_companion::trusted_devices;

using bench_support::fail;

std::string resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) fail("bare realpath failed");
  return buffer;
}

// One revalidation: the canonical path looked at, the given path resolved.
void revalidate(const fs::path& given, const std::string& canonical) {
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("bare lstat failed");
  if (resolved(given) != canonical) fail("bare re-resolve failed");
}

void secure(int fd, const fs::path& given, const std::string& canonical) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) fail("bare secure failed");
  revalidate(given, canonical);
}

int open_at(int dir, const char* name, int flags, const fs::path& given, const std::string& canonical) {
  revalidate(given, canonical);
  int fd = ::openat(dir, name, flags | O_NOFOLLOW, 0600);
  if (fd < 0) fail("bare openat failed");
  revalidate(given, canonical);
  return fd;
}

// The system calls read_companion_token makes on an existing file, bare.
std::string bare_token_read(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("bare stat failed");
  const std::string canonical = resolved(dir);
  int d = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0 || ::fstat(d, &st) != 0) fail("bare directory failed");
  revalidate(dir, canonical);
  int lock = open_at(d, "companion.lock", O_RDWR | O_CREAT | O_CLOEXEC, dir, canonical);
  secure(lock, dir, canonical);
  if (::flock(lock, LOCK_EX) != 0) fail("bare flock failed");
  revalidate(dir, canonical);
  revalidate(dir, canonical);
  if (::fstatat(d, "companion.json", &st, AT_SYMLINK_NOFOLLOW) != 0) fail("bare fstatat failed");
  revalidate(dir, canonical);
  int fd = open_at(d, "companion.json", O_RDONLY | O_CLOEXEC, dir, canonical);
  secure(fd, dir, canonical);
  if (::fstat(fd, &st) != 0) fail("bare fstat failed");
  // Read to the end of the file: the data, then the read that finds none.
  std::string bytes(4097, '\0');
  std::size_t have = 0;
  for (ssize_t n; (n = ::read(fd, bytes.data() + have, bytes.size() - have)) != 0; have += static_cast<std::size_t>(n))
    if (n < 0) fail("bare read failed");
  bytes.resize(have);
  ::close(fd);
  revalidate(dir, canonical);
  vorlith_core::json::TextReader reader(bytes);
  if (!reader.skip_value() || !reader.end()) fail("bare parse failed");
  ::close(lock);
  ::close(d);
  return bytes;
}

// A bare rewrite of the list: read and parse the old text, write the new
// one to a temporary file, fsync, rename, fsync the directory.
void bare_list_rewrite(const fs::path& dir, const std::string& next) {
  const fs::path file = dir / "companion-trusted-devices.json";
  const fs::path temp = dir / ".companion-trusted-devices.bare.tmp";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) fail("bare list open failed");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("bare list read failed");
  ::close(fd);
  vorlith_core::json::TextReader reader(bytes);
  if (!reader.skip_value() || !reader.end()) fail("bare list parse failed");
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, next.data(), next.size()) != static_cast<ssize_t>(next.size()) || ::fsync(out) != 0 ||
      ::close(out) != 0 || ::rename(temp.c_str(), file.c_str()) != 0)
    fail("bare list write failed");
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || ::fsync(d) != 0) fail("bare directory fsync failed");
  ::close(d);
}

// Every system call add_trusted_device is required to make, bare: what the
// naive rewrite above leaves out (the lock file opened, secured and
// flocked, the revalidations around each step, the list looked at before it
// is opened, the temporary secured, the installed file secured again).
void bare_required_add(const fs::path& dir, const std::string& next) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("steps stat failed");
  const std::string canonical = resolved(dir);
  int d = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0 || ::fstat(d, &st) != 0) fail("steps directory failed");
  revalidate(dir, canonical);
  int lock = open_at(d, "companion-trusted-devices.lock", O_RDWR | O_CREAT | O_CLOEXEC, dir, canonical);
  secure(lock, dir, canonical);
  if (::flock(lock, LOCK_EX) != 0) fail("steps flock failed");
  revalidate(dir, canonical);
  revalidate(dir, canonical);
  if (::fstatat(d, "companion-trusted-devices.json", &st, AT_SYMLINK_NOFOLLOW) != 0) fail("steps fstatat failed");
  revalidate(dir, canonical);
  int fd = open_at(d, "companion-trusted-devices.json", O_RDONLY | O_CLOEXEC, dir, canonical);
  if (::fstat(fd, &st) != 0) fail("steps fstat failed");
  std::string bytes(262145, '\0');
  std::size_t have = 0;
  for (ssize_t n; (n = ::read(fd, bytes.data() + have, bytes.size() - have)) != 0; have += static_cast<std::size_t>(n))
    if (n < 0) fail("steps read failed");
  bytes.resize(have);
  ::close(fd);
  vorlith_core::json::TextReader reader(bytes);
  if (!reader.skip_value() || !reader.end()) fail("steps parse failed");
  revalidate(dir, canonical);
  if (::stat(dir.c_str(), &st) != 0) fail("steps stat failed");
  int out = open_at(d, ".companion-trusted-devices.steps.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dir, canonical);
  secure(out, dir, canonical);
  if (::write(out, next.data(), next.size()) != static_cast<ssize_t>(next.size()) || ::fsync(out) != 0)
    fail("steps write failed");
  revalidate(dir, canonical);
  revalidate(dir, canonical);
  if (::renameat(d, ".companion-trusted-devices.steps.tmp", d, "companion-trusted-devices.json") != 0)
    fail("steps rename failed");
  revalidate(dir, canonical);
  int installed = open_at(d, "companion-trusted-devices.json", O_RDONLY | O_CLOEXEC, dir, canonical);
  secure(installed, dir, canonical);
  revalidate(dir, canonical);
  if (::fsync(d) != 0) fail("steps directory fsync failed");
  revalidate(dir, canonical);
  ::close(installed);
  ::close(out);
  ::close(lock);
  ::close(d);
}

void put(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("put failed");
  ::close(fd);
}

trusted::TrustedDevice device(int i) {
  std::array<std::uint8_t, 32> key{};
  key.fill(static_cast<std::uint8_t>(i));
  return {"account-" + std::to_string(i), trusted::encode_device_public_key(key), "Phone " + std::to_string(i),
          1765843200 + i};
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-companion");
  const fs::path ours_dir = scratch.base / "ours";
  const fs::path bare_dir = scratch.base / "bare";
  fs::create_directories(ours_dir);
  fs::create_directories(bare_dir);

  // The token: created once, then read as it is.
  auto token = token_file::read_companion_token(ours_dir, std::nullopt);
  if (!token) fail("first token read failed");
  fs::copy_file(ours_dir / "companion.json", bare_dir / "companion.json");
  auto read_ours = [&] {
    return bench_support::timed_ms([&] {
      auto again = token_file::read_companion_token(ours_dir, std::nullopt);
      if (!again || *again != *token) fail("read_companion_token failed");
    });
  };
  auto read_bare = [&] {
    return bench_support::timed_ms([&] {
      if (bare_token_read(bare_dir).size() != 49) fail("bare token read failed");
    });
  };
  bool ok = bench_support::report_us("read_companion_token", "bare_required_system_calls_and_parse",
                   bench_support::alternate(2000, read_ours, read_bare, 50), 1.3);

  // The list: 127 devices put back untimed before every add of a 128th.
  std::vector<trusted::TrustedDevice> devices;
  for (int i = 0; i < 127; ++i) devices.push_back(device(i));
  const std::string list_127 = vorlith_core::record::to_pretty_text(trusted::TrustedFile{1, devices});
  const auto added = device(127);
  devices.push_back(added);
  const std::string list_128 = vorlith_core::record::to_pretty_text(trusted::TrustedFile{1, devices});
  auto identity = [&]() -> std::optional<vorlith_platform::FileIdentity> {
    struct stat st {};
    if (::stat(ours_dir.c_str(), &st) != 0) fail("stat failed");
    return vorlith_platform::FileIdentity::of(st);
  }();
  auto add_ours = [&] {
    put(ours_dir / trusted::kTrustedFileName, list_127);
    return bench_support::timed_ms([&] {
      if (!trusted::add_trusted_device(ours_dir, identity, added)) fail("add_trusted_device failed");
    });
  };
  auto add_bare = [&] {
    put(bare_dir / trusted::kTrustedFileName, list_127);
    return bench_support::timed_ms([&] { bare_list_rewrite(bare_dir, list_128); });
  };
  const fs::path steps_dir = scratch.base / "steps";
  fs::create_directories(steps_dir);
  auto add_steps = [&] {
    put(steps_dir / trusted::kTrustedFileName, list_127);
    return bench_support::timed_ms([&] { bare_required_add(steps_dir, list_128); });
  };
  const auto m = bench_support::rotate(200, {add_ours, add_bare, add_steps}, 5);
  ok &= bench_support::report_us("add_trusted_device", "bare_read_parse_write_fsync_rename_dir_fsync", {m[0], m[1]}, 1.2);
  // Reported, not judged: how close the add comes to every step it must take.
  bench_support::report_untargeted("add_trusted_device", m[0] * 1000, "us", "required_system_calls_bare", m[2] * 1000,
                                   bench_support::field("floor_ratio_to_baseline", m[2] / m[1], "%.2f"));
  {
    auto listed = trusted::list_trusted_devices(ours_dir, identity);
    if (!listed || listed->size() != 128 || listed->back() != added) fail("the added device failed");
  }
  return ok ? 0 : 1;
}
