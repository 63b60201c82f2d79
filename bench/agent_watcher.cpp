// The agent watcher. One scan over 4,000 recent Claude transcripts of
// 64 KiB (the 64 MiB read budget admits the first 1,024 of them) beside its
// floor in the same run: listing the same directories and pread()ing the
// same admitted byte ranges bare. Measured twice: the first scan of fresh
// tables (which also derives each admitted file's state and emits its
// event) and a scan of tables that already hold every file (listing and
// reading only). Beside each, the floor of what the scan must do: the
// same reads into buffers kept until the end, and for a first scan one
// nlohmann parse of each admitted transcript's last line, which decides its
// state. Then, through the built host: the time from an append to
// a transcript to its event frame with a nudge (median of 20), and from
// the last lease's stop to its "stopped" answer. Prints JSON lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_team/team_authority.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = vorlith_host_client;
namespace w = vorlith_cli_agents::watcher;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 40;
constexpr int kPerProject = 100;
constexpr std::size_t kFileBytes = 64 * 1024;
constexpr std::uint64_t kReadBudget = 64ull << 20;
constexpr int kRounds = 15;

using bench_support::fail;

std::string transcript_body() {
  const std::string line =
      nlohmann::json{{"type", "assistant"},
                     {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::string(400, 'x')}}})}}}}
          .dump() +
      "\n";
  std::string body;
  while (body.size() + line.size() <= kFileBytes) body += line;
  body.resize(kFileBytes - 1, ' ');
  body += '\n';
  return body;
}

void write_transcripts(const std::string& home) {
  const std::string body = transcript_body();
  for (int p = 0; p < kProjects; ++p) {
    char project[32];
    std::snprintf(project, sizeof project, "-w-p%02d", p);
    const std::string dir = home + "/.claude/projects/" + project;
    fs::create_directories(dir);
    for (int f = 0; f < kPerProject; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "t%03d.jsonl", f);
      std::ofstream(dir + "/" + name) << body;
    }
  }
}

std::vector<std::string> sorted_names(int dir_fd) {
  std::vector<std::string> names;
  int fd = ::dup(dir_fd);
  DIR* d = ::fdopendir(fd);
  if (!d) fail("fdopendir");
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The floor: the same listings, and each admitted file opened, inspected,
// read with pread over the same range and inspected again, in the same
// order, until the same budget is spent.
// With `keep`, each admitted range goes to a buffer of its own that lives
// until the end, as a scan keeps what it read of a file it does not yet
// track until it has compared it.
// With `parse_last`, the lines of each kept range are parsed with nlohmann
// from its end until one is JSON, as a first scan must to learn each
// transcript's state.
std::uint64_t bare_scan(const std::string& home, bool keep = false, bool parse_last = false) {
  int projects = ::open((home + "/.claude/projects").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (projects < 0) fail("open projects");
  std::uint64_t read = 0;
  std::string buffer(kFileBytes, '\0');
  std::vector<std::string> kept;
  for (const auto& project : sorted_names(projects)) {
    int dir = ::openat(projects, project.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const auto& name : sorted_names(dir)) {
      int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat before {}, after {};
      ::fstat(fd, &before);
      if (read + static_cast<std::uint64_t>(before.st_size) <= kReadBudget) {
        char* into = buffer.data();
        if (keep) {
          kept.emplace_back();
          const auto size = static_cast<std::size_t>(before.st_size);
          kept.back().resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
          into = kept.back().data();
        }
        read += static_cast<std::uint64_t>(::pread(fd, into, static_cast<std::size_t>(before.st_size), 0));
        ::fstat(fd, &after);
        // Lines from the end until one is JSON (the padding line is not).
        for (std::string_view range(into, parse_last ? static_cast<std::size_t>(before.st_size) : 0); !range.empty();) {
          auto nl = range.rfind('\n');
          std::string_view line = nl == std::string_view::npos ? range : range.substr(nl + 1);
          range.remove_suffix(nl == std::string_view::npos ? range.size() : range.size() - nl);
          if (!line.empty() && !nlohmann::json::parse(line, nullptr, false).is_discarded()) break;
        }
      }
      ::close(fd);
    }
    ::close(dir);
  }
  ::close(projects);
  return read;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void scan_benchmark(const std::string& home) {
  auto anchor = vorlith_team::discovery::pin_home_anchor(home);
  if (!anchor) fail(anchor.error());
  auto authority = std::make_shared<vorlith_team::TeamAuthority>();
  authority->home_path = home;
  authority->anchor = std::move(*anchor);
  std::size_t events = 0;
  w::HostEventEmitter emit = [&](std::string_view, const std::string&) { ++events; };

  auto scan = [&](std::vector<w::WatcherSource>& sources) {
    w::WatcherScanContext context;
    context.authority = authority;
    context.last_refresh = Clock::now() - w::kTmuxRefreshInterval;
    return bench_support::timed_ms([&] {
      if (auto ok = w::scan_sources(sources, context, emit); !ok) fail(ok.error());
    });
  };
  auto floor = [&] { return bench_support::timed_ms([&] { (void)bare_scan(home); }); };

  // First scans: fresh tables every round.
  events = 0;
  auto first = bench_support::alternate(kRounds, [&] {
    auto sources = w::make_sources();
    return scan(sources);
  }, floor);
  const std::size_t events_per_scan = events / (kRounds + 1);
  // The work a first scan cannot do without: the kept reads and one parse
  // of each admitted transcript's last line.
  events = 0;
  auto first_floor = bench_support::alternate(kRounds, [&] {
    auto sources = w::make_sources();
    return scan(sources);
  }, [&] { return bench_support::timed_ms([&] { (void)bare_scan(home, true, true); }); });
  // Repeat scans: the tables already hold every admitted file.
  auto warm = w::make_sources();
  (void)scan(warm);
  auto repeat = bench_support::alternate(kRounds, [&] { return scan(warm); }, floor);
  auto kept_floor = bench_support::alternate(kRounds, [&] { return scan(warm); }, [&] {
    return bench_support::timed_ms([&] { (void)bare_scan(home, true); });
  });
  using bench_support::field;
  // The first scan was never given a target: it is shown beside its floors.
  bench_support::report_untargeted("agent_watcher_first_scan", first.ours, "ms", "bare_listing_and_pread",
                                   first.baseline,
                                   field("files", kProjects * kPerProject, "%.0f") +
                                       field("admitted_bytes", static_cast<double>(bare_scan(home)), "%.0f") +
                                       field("events", static_cast<double>(events_per_scan), "%.0f") +
                                       field("kept_parsed_floor_ms", first_floor.baseline, "%.2f") +
                                       field("kept_parsed_ratio", first_floor.ours / first_floor.baseline, "%.2f"));
  bench_support::report_ratio_ms("agent_watcher_repeat_scan", "bare_listing_and_pread", repeat, 1.3,
                                 field("kept_floor_ms", kept_floor.baseline, "%.2f") +
                                     field("kept_ratio", kept_floor.ours / kept_floor.baseline, "%.2f"));
}

bool ok(const std::optional<nlohmann::json>& r) { return r && r->value("ok", false); }

std::string lease() { return "agent-watcher-" + client::random_uuid(); }

void host_benchmark(const std::string& root) {
  const std::string home = root + "/host-home";
  fs::create_directories(home + "/.claude/projects/-w-app");
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.env = {{"HOME", home}, {"TMUX_TMPDIR", root + "/tmux"}, {"PATH", "/usr/bin:/bin"}};
  options.unset_env = {"TMUX"};
  fs::create_directories(root + "/tmux");
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  client::HostClient& host = *started;
  if (!ok(host.call("handshake", {{"protocolVersion", 3},
                                  {"appVersion", "bench"},
                                  {"profileKind", "primary"},
                                  {"profileId", "electron-primary-v1"},
                                  {"dataRoot", root + "/profile"}})))
    fail("handshake");

  const std::string path = home + "/.claude/projects/-w-app/abc.jsonl";
  const std::string record = transcript_body().substr(0, 500);
  std::string id = lease();
  if (!ok(host.call("agent_watcher_start", {{"leaseId", id}}))) fail("start");
  if (!host.wait_for_stderr("[watcher] amp seed scan complete")) fail("first scan");
  std::vector<double> append_to_frame;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    std::ofstream(path, std::ios::app) << nlohmann::json{{"type", "assistant"}, {"n", i}}.dump() << "\n";
    (void)host.call("agent_watcher_nudge");
    bool seen = false;
    for (auto& f : host.events())
      if (f.json.value("streamId", "") == "agent-watcher") seen = true;
    host.events().clear();
    while (!seen) {
      auto f = host.read_frame(std::chrono::seconds(30));
      if (!f) fail("no event frame");
      seen = f->json.value("streamId", "") == "agent-watcher";
    }
    append_to_frame.push_back(ms_since(t0));
  }
  std::vector<double> stop_to_stopped;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    auto stopped = host.call("agent_watcher_stop", {{"leaseId", id}});
    stop_to_stopped.push_back(ms_since(t0));
    if (!ok(stopped) || (*stopped)["result"]["state"] != "stopped") fail("stop");
    id = lease();
    if (!ok(host.call("agent_watcher_start", {{"leaseId", id}}))) fail("restart");
  }
  (void)host.call("agent_watcher_stop", {{"leaseId", id}});
  // Neither latency was ever given a target or a floor.
  bench_support::report_untargeted("agent_watcher_append_to_frame", bench_support::median(append_to_frame), "ms", "", 0,
                                   "\"samples\":20,");
  bench_support::report_untargeted("agent_watcher_stop_to_stopped", bench_support::median(stop_to_stopped), "ms", "", 0,
                                   "\"samples\":10,");
  host.close_stdin();
  (void)host.wait_exit();
}

}  // namespace

int main() {
  char root[] = "/tmp/vorlith-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");
  const std::string home = std::string(root) + "/home";
  write_transcripts(home);
  scan_benchmark(home);
  host_benchmark(root);
  fs::remove_all(root);
  return 0;
}
