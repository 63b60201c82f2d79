// Refresh-token store costs, each beside its bare floor measured in the
// same run, alternating, compared by medians (one JSON line per pair):
//  - a sign-in's two writes (reserve an intent, then store the token for
//    it) beside the bare system calls they need: twice open the lock file,
//    flock, write a temporary, fsync, rename, fsync the directory. Target
//    ratio at most 1.3.
//  - the presence check beside a bare open, fstat, read and strict parse of
//    the same file. Target ratio at most 1.5.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_locked_write.hpp"
#include "bench_support.hpp"
#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_core/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = vorlith_cloud_session;
using Clock = std::chrono::steady_clock;

using bench_support::fail;

struct Scratch : bench_support::ScratchDir {
  Scratch() : data_root(base / "home" / "app" / "data"), plain(base / "plain") { fs::create_directories(plain); }
  fs::path data_root, plain;
};

using bench_support::bare_locked_write;

bool bare_present(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("bare open failed");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("bare fstat failed");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("bare read failed");
  ::close(fd);
  vorlith_core::json::TextReader reader(bytes);
  if (!reader.skip_value() || !reader.end()) fail("bare parse failed");
  return bytes.find("\"refreshToken\":\"t") != std::string::npos;
}

// The system calls a private-file read is required to make, bare: the data
// root confirmed as a private directory (open, fstat, close), the link check
// of the target (lstat), its open without blocking, the type check (fstat),
// blocking again (two fcntl), its mode forced (fchmod), the size (fstat), the
// read up to end of file, then the parse. What token_present cannot go below.
bool required_steps_present(const fs::path& data_root, const fs::path& file) {
  int dir = ::open(data_root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) fail("steps directory failed");
  ::close(dir);
  if (::lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) fail("steps lstat failed");
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("steps open failed");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd, 0600) != 0)
    fail("steps harden failed");
  if (::fstat(fd, &st) != 0) fail("steps size failed");
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) fail("steps read failed");
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
  }
  bytes.resize(have);
  ::close(fd);
  vorlith_core::json::TextReader reader(bytes);
  if (!reader.skip_value() || !reader.end()) fail("steps parse failed");
  return bytes.find("\"refreshToken\":\"t") != std::string::npos;
}

}  // namespace

int main() {
  Scratch scratch;
  cloud::CloudSessionStore store(cloud::ProfileLayout::primary(scratch.data_root));
  const std::string token(512, 't');
  const std::string expiry = "2026-12-31T00:00:00Z";
  const std::string reserved = R"({"storeIntent":"0e4f5c52-8a5f-4c57-9d3e-a3b1f7f0c2d1"})";
  const std::string signed_in = R"({"refreshToken":")" + token + R"(","refreshTokenExpiresAt":")" + expiry +
                                R"(","storeIntent":"7c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"})";

  auto sign_in = [&] {
    return bench_support::timed_ms([&] {
      auto intent = cloud::reserve_store_intent_until(store, Clock::now() + std::chrono::seconds(60));
      if (!intent) fail("reserve failed");
      auto stored = cloud::store_refresh_token(store, *intent, token, expiry);
      if (!stored || !*stored) fail("store failed");
    });
  };
  auto bare_sign_in = [&] {
    return bench_support::timed_ms([&] {
      bare_locked_write(scratch.plain, reserved);
      bare_locked_write(scratch.plain, signed_in);
    });
  };
  bool ok = bench_support::report_us("reserve_then_store", "bare_lock_write_fsync_rename_x2",
                   bench_support::alternate(200, sign_in, bare_sign_in, 5), 1.3);

  const auto plain_file = scratch.plain / "cloud-refresh.json";
  auto present = [&] {
    return bench_support::timed_ms([&] {
      auto p = cloud::token_present(store);
      if (!p || !*p) fail("token_present failed");
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      if (!bare_present(plain_file)) fail("bare present failed");
    });
  };
  // The store's own file, so both read what token_present reads.
  const auto store_file = store.layout().profile_root() / cloud::kTokenStoreFile;
  auto steps = [&] {
    return bench_support::timed_ms([&] {
      if (!required_steps_present(scratch.data_root, store_file)) fail("required steps failed");
    });
  };
  const auto m = bench_support::rotate(2000, {present, bare, steps}, 50);
  ok &= bench_support::report_us("token_present", "bare_open_fstat_read_parse", {m[0], m[1]}, 1.5);
  // Reported, not judged: how close token_present comes to the steps it must take.
  bench_support::report_untargeted("token_present", m[0] * 1000, "us", "required_system_calls_bare", m[2] * 1000,
                                   bench_support::field("floor_ratio_to_baseline", m[2] / m[1], "%.2f"));
  return ok ? 0 : 1;
}
