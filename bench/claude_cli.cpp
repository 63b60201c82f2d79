// The coding-agent CLI methods against what they stand on, in one run:
// - claude_cross_session_status with a fake `claude` that runs one printf,
//   beside spawning the same script bare with run_process (target: within
//   1.3x). The host runs as a throwaway user, whose home holds the fake: the
//   Claude authority only trusts the effective user's own directories. It
//   needs root; without it that measurement is skipped.
// - list_cli_inventory over 500 sub-agent files of 1 KiB, beside plain
//   reads of the same files (target: within 2x), and beside its floor: the
//   same request to a host whose home holds no definitions, plus the system
//   calls the granted reads' checks need, done bare.
// Prints one JSON line with the medians and their ratios.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/throwaway_user.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = vorlith_host_client;
constexpr int kRounds = 40;
constexpr int kAgents = 500;

using bench_support::fail;

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

client::HostClient start(client::ClientOptions options, const std::string& root) {
  options.stderr_mode = client::StderrMode::Discard;
  auto host = client::HostClient::start(std::move(options));
  if (!host) fail("host did not start");
  nlohmann::json params = {{"protocolVersion", 3}, {"appVersion", "0.9.1"}, {"profileKind", "primary"},
                           {"profileId", "electron-primary-v1"}, {"dataRoot", root}};
  auto r = host->call("handshake", params);
  if (!r || !r->value("ok", false)) fail("handshake failed");
  return std::move(*host);
}

// One request's round trip: sent, and its answer's frame read back whole
// (not parsed, which is the client's cost, not the host's).
double call_ms(client::HostClient& host, const char* method, const nlohmann::json& params, const char* expect) {
  std::string payload;
  // A worker that has written its answer may not have ended yet when the
  // next request comes; the family is busy until then, and a client asks
  // again, as it would.
  double ms = bench_support::timed_ms([&] {
    do {
      auto id = host.send_request(method, params);
      if (!id) fail("request not sent");
      auto body = host.read_payload(std::chrono::minutes(1));
      if (!body) fail(std::string(method) + " answered nothing");
      payload.assign(body->data(), body->size());
    } while (payload.find("_busy\"") != std::string::npos);
  });
  if (payload.find("\"ok\":true") == std::string::npos || payload.find(expect) == std::string::npos)
    fail(std::string(method) + " answered " + payload.substr(0, 200));
  return ms;
}

// The status call against the bare spawn, or none without root.
std::optional<bench_support::Sides> status_sides() {
  auto& user = vorlith_testkit::ThrowawayUser::get(VORLITH_HOST_BINARY);
  if (!user.made()) return std::nullopt;
  std::string home = user.home();
  std::string fake = home + "/.local/bin/claude";
  for (const auto& dir : {home + "/.local", home + "/.local/bin", home + "/data", home + "/data/profile"}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::chown(dir.c_str(), user.uid(), user.gid());
  }
  write(fake, "#!/bin/sh\nprintf '2.1.224 (Claude Code)\\n'\n", 0755);
  ::chown(fake.c_str(), user.uid(), user.gid());

  client::ClientOptions options;
  options.binary = "/usr/bin/setpriv";
  options.args = user.setpriv_args();
  options.args.push_back(user.host_binary());
  options.env["HOME"] = home;
  options.cwd = home;
  auto host = start(options, home + "/data/profile");
  nlohmann::json params = {{"includeSessions", false}};

  vorlith_platform::ProcessSpec bare{.program = fake, .argv = {fake, "--version"}};
  bare.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb", "NO_COLOR=1"};
  auto sides = bench_support::alternate(
      kRounds, [&] { return call_ms(host, "claude_cross_session_status", params, "\"supported\":true"); },
      [&] {
        return bench_support::timed_ms([&] {
          auto r = vorlith_platform::run_process(bare);
          if (!r || r->status != 0) fail("bare run failed");
        });
      },
      3);
  host.close_stdin();
  host.wait_exit(std::chrono::minutes(1));
  return sides;
}

// The system calls the granted reads cannot do without, done bare: the
// home anchor opened and inspected, the walk down to the definitions, each
// listed entry's own status (links are refused), and for each file an open
// that follows no link, its status, the read to its end, its status again
// to see it unchanged, and the close; then the UTF-8 check of each text.
std::size_t checked_reads(const std::string& home, std::string& buffer) {
  struct stat st {};
  int anchor = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (anchor < 0 || ::fstat(anchor, &st) != 0) fail("anchor");
  int claude = ::openat(anchor, ".claude", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int agents = ::openat(claude, "agents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = ::fdopendir(::fcntl(agents, F_DUPFD_CLOEXEC, 0));
  if (!d) fail("listing");
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) fail("entry");
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::size_t total = 0;
  for (const auto& name : names) {
    int fd = ::openat(agents, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("open");
    std::size_t have = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data() + have, buffer.size() - have)) > 0;) have += static_cast<std::size_t>(n);
    if (::fstat(fd, &st) != 0) fail("reinspect");
    ::close(fd);
    if (!vorlith_core::utf8::is_valid(std::string_view(buffer.data(), have))) fail("utf8");
    total += have;
  }
  ::close(agents);
  ::close(claude);
  ::close(anchor);
  return total;
}

struct InventorySides {
  bench_support::Sides target;  // beside plain reads
  bench_support::Sides floor;   // beside the round trip and checked reads
};

InventorySides inventory_sides(const std::string& dir) {
  std::string home = dir + "/home";
  std::vector<std::string> files;
  for (int i = 0; i < kAgents; ++i) {
    std::string text = "---\nname: agent" + std::to_string(i) + "\ndescription: benchmark agent\n---\n";
    text.resize(1024, 'x');
    files.push_back(home + "/.claude/agents/agent" + std::to_string(i) + ".md");
    write(files.back(), text);
  }
  fs::create_directories(dir + "/data/profile");
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.env = {{"HOME", home}, {"VORLITH_CLI_DISCOVERY", "1"}};
  auto host = start(options, dir + "/data/profile");
  nlohmann::json params = {{"workspacePath", nullptr}};
  std::string buffer(4096, '\0');
  auto sides = bench_support::alternate(
      kRounds, [&] { return call_ms(host, "list_cli_inventory", params, "agent499"); },
      [&] {
        return bench_support::timed_ms([&] {
          std::size_t total = 0;
          for (const auto& f : files) {
            int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) fail("open failed");
            ssize_t n = 0;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
            ::close(fd);
          }
          if (total != files.size() * 1024) fail("short read");
        });
      },
      3);
  // The floor: a host whose home holds no definitions answers the same
  // request through the same worker (the round trip, dispatch and answer),
  // and the checked reads are done bare beside it.
  fs::create_directories(dir + "/empty-home");
  fs::create_directories(dir + "/empty-data/profile");
  client::ClientOptions empty_options = options;
  empty_options.env["HOME"] = dir + "/empty-home";
  auto empty_host = start(empty_options, dir + "/empty-data/profile");
  auto floor = bench_support::alternate(
      kRounds, [&] { return call_ms(host, "list_cli_inventory", params, "agent499"); },
      [&] {
        return call_ms(empty_host, "list_cli_inventory", params, "\"subagents\":[]") +
               bench_support::timed_ms([&] {
                 if (checked_reads(home, buffer) != files.size() * 1024) fail("short checked read");
               });
      },
      3);
  empty_host.close_stdin();
  empty_host.wait_exit(std::chrono::minutes(1));
  host.close_stdin();
  host.wait_exit(std::chrono::minutes(1));
  return {sides, floor};
}

}  // namespace

int main() {
  char root[] = "/tmp/vorlith-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");
  auto status = status_sides();
  auto inventory = inventory_sides(root);
  fs::remove_all(root);

  bench_support::report_ratio_ms(
      "claude_cli.inventory", "plain_reads", inventory.target, 2.0,
      bench_support::field("inventory_floor_ms", inventory.floor.baseline) +
          bench_support::field("inventory_floor_ratio", inventory.floor.ours / inventory.floor.baseline, "%.2f"));
  if (status)
    bench_support::report_ratio_ms("claude_cli.status", "bare_spawn", *status, 1.3);
  else
    bench_support::print_result({.benchmark = "claude_cli.status",
                                 .figure = 0,
                                 .unit = "ms",
                                 .target = bench_support::Target::ratio_at_most(1.3),
                                 .floor = "",
                                 .floor_figure = 0,
                                 .fields = bench_support::field("skipped", "needs root for the throwaway user")});
  return 0;
}
