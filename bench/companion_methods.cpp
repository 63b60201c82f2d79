// The companion methods through the built host, each beside its floor:
// - companion_status against a host_status round trip on the same host plus
//   the bare token read (open, read, parse of companion.json) and the walk
//   of the interfaces with the outbound-address probe; target 1.5x. A second
//   floor makes the token read's system calls bare as the host makes them:
//   the private directory opened and checked by path before each step, the
//   lock file opened, secured and locked, the token file opened, secured
//   and read, the directory checked again;
// - companion_push_state of a 100 KB snapshot with one phone admitted
//   against a host_status round trip carrying a 100 KB params value (which
//   host_status never reads) plus the bare read of the snapshot's text with
//   the host's strict reader and its compact dump; target 1.5x.
// Prints one JSON line with the medians and ratios; exits 1 when a target is
// missed.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/network.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/phone_client.hpp"

namespace {

constexpr int kRounds = 41;
constexpr double kTarget = 1.5;

using bench_support::fail;

std::string read_whole(const std::filesystem::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("cannot open " + path.string());
  char buffer[4096];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The profile directory checked by path: its lstat and its resolution.
void check_directory(const std::filesystem::path& dir) {
  struct stat st{};
  char resolved[PATH_MAX];
  if (::lstat(dir.c_str(), &st) != 0 || !::realpath(dir.c_str(), resolved)) fail("directory check failed");
}

// The token read's system calls made bare, in the host's order.
std::string token_read_syscalls(const std::filesystem::path& dir) {
  struct stat st{};
  check_directory(dir);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) fail("cannot open the profile directory");
  ::fstat(dfd, &st);
  check_directory(dir);
  check_directory(dir);
  int lock = ::openat(dfd, "companion.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) fail("cannot open the lock file");
  check_directory(dir);
  ::fstat(lock, &st);
  ::fchmod(lock, 0600);
  ::fstat(lock, &st);
  check_directory(dir);
  ::flock(lock, LOCK_EX);
  check_directory(dir);
  check_directory(dir);
  ::fstatat(dfd, "companion.json", &st, AT_SYMLINK_NOFOLLOW);
  check_directory(dir);
  check_directory(dir);
  int fd = ::openat(dfd, "companion.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot open the token file");
  check_directory(dir);
  ::fstat(fd, &st);
  ::fchmod(fd, 0600);
  ::fstat(fd, &st);
  check_directory(dir);
  ::fstat(fd, &st);
  std::string out(4097, '\0');
  std::size_t got = 0;
  for (;;) {
    auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  check_directory(dir);
  ::close(lock);
  ::close(dfd);
  return out;
}

nlohmann::json snapshot_of(std::size_t bytes) {
  nlohmann::json tiles = nlohmann::json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    nlohmann::json tile = {{"id", "tile-" + std::to_string(i)}, {"title", std::string(200, 'x')}};
    size += tile.dump().size() + 1;
    tiles.push_back(std::move(tile));
  }
  return {{"type", "state"}, {"ts", 1},   {"frames", nlohmann::json::array()}, {"tiles", tiles},
          {"flows", nlohmann::json::array()}, {"recentWorkspaces", nlohmann::json::array()}};
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-companion-methods");
  const auto root = scratch.base / "profile";
  std::filesystem::create_directories(root);
  bench_support::BenchHost host("companion_methods", root.string());

  auto started = nlohmann::json::parse(host.round_trip("companion_start", nlohmann::json::object()));
  if (!started.value("ok", false)) fail("companion_start failed: " + started.dump());
  const auto& status = started["result"];

  const auto token_path = root / "companion.json";
  auto companion_status = [&] {
    return bench_support::timed_ms([&] {
      auto r = host.round_trip("companion_status", nlohmann::json::object());
      if (!r.contains(R"("ok":true)")) fail("companion_status failed: " + r);
    });
  };
  auto status_floor = [&] {
    return bench_support::timed_ms([&] { host.round_trip("host_status", nlohmann::json::object()); }) +
           bench_support::timed_ms([&] {
             auto token = nlohmann::json::parse(read_whole(token_path));
             auto addresses = vorlith_platform::up_ipv4_interface_addresses();
             auto primary = vorlith_platform::outbound_ipv4_address("192.0.2.1", 80);
             if (!token.contains("token") || (addresses.empty() && !primary && token.empty())) std::abort();
           });
  };
  auto status_syscall_floor = [&] {
    return bench_support::timed_ms([&] { host.round_trip("host_status", nlohmann::json::object()); }) +
           bench_support::timed_ms([&] {
             auto token = nlohmann::json::parse(token_read_syscalls(root));
             auto addresses = vorlith_platform::up_ipv4_interface_addresses();
             auto primary = vorlith_platform::outbound_ipv4_address("192.0.2.1", 80);
             if (!token.contains("token") || (addresses.empty() && !primary && token.empty())) std::abort();
           });
  };
  const auto status_sides = bench_support::rotate(kRounds, {companion_status, status_floor, status_syscall_floor}, 3);

  auto phone = vorlith_testkit::PhoneClient::connect(static_cast<std::uint16_t>(status.value("port", 0)));
  if (!phone) fail("the phone cannot connect");
  if (!phone->authenticate(status.value("token", ""))) fail("the phone was not admitted");
  const auto snapshot = snapshot_of(100 * 1024);
  const nlohmann::json push_params = {{"snapshot", snapshot}};
  const nlohmann::json padded_params = {{"padding", snapshot}};
  auto push = [&] {
    double ms = bench_support::timed_ms([&] {
      auto r = host.round_trip("companion_push_state", push_params);
      if (!r.contains(R"("ok":true)")) fail("companion_push_state failed: " + r);
    });
    // Every snapshot is read before the next, so the phone never lags.
    if (phone->read().kind != vorlith_testkit::PhoneFrame::Kind::Text) fail("the phone lost a snapshot");
    return ms;
  };
  const std::string snapshot_text = snapshot.dump();
  auto push_floor = [&] {
    return bench_support::timed_ms([&] { host.round_trip("host_status", padded_params); }) +
           bench_support::timed_ms([&] {
             vorlith_core::json::TextReader reader(snapshot_text);
             nlohmann::json value;
             if (!reader.parse_value(value) || !reader.end()) std::abort();
             auto text = value.dump();
             if (text.empty()) std::abort();
           });
  };
  const auto push_sides = bench_support::rotate(kRounds, {push, push_floor}, 3);
  host.round_trip("companion_stop", nlohmann::json::object());

  const double status_ratio = status_sides[1] > 0 ? status_sides[0] / status_sides[1] : 0;
  const double push_ratio = push_sides[1] > 0 ? push_sides[0] / push_sides[1] : 0;
  const double syscall_ratio = status_sides[2] > 0 ? status_sides[0] / status_sides[2] : 0;
  bench_support::report_ratio_ms("companion_methods.companion_status", "status_floor",
                                 {status_sides[0], status_sides[1]}, kTarget,
                                 bench_support::field("status_syscall_floor_ms", status_sides[2]) +
                                     bench_support::field("status_syscall_ratio", syscall_ratio, "%.2f"));
  bench_support::report_ratio_ms("companion_methods.push_state", "push_floor", {push_sides[0], push_sides[1]}, kTarget);
  return status_ratio <= kTarget && push_ratio <= kTarget ? 0 : 1;
}
