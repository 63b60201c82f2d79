// The workspace status reading and the git watcher's frames.
// First `inspect_status` (the grant re-check, the configuration screen and
// the two supervised git runs) on a clean repository and on one with 5,000
// changed files, each beside the same two git commands spawned bare and
// waited for, alternating rounds, medians kept; the target is within 1.2x.
// Then, through the built host, the time from a change in one watched
// workspace to its "git.status" frame with 1, 16 and 128 workspaces
// watched, beside the bound of the watcher's own rotation (250 ms alone,
// 100 ms a workspace otherwise). Prints one JSON line per measurement.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_git/host_git.hpp"
#include "vorlith_git/safe_git.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/profile/git_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = vorlith_host_client;
namespace hg = vorlith_git::host_git;
namespace profile = vorlith_persistence::profile;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 60;

using bench_support::fail;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

void make_repo(const std::string& path) {
  fs::create_directories(path);
  sh("git init -q -b main '" + path + "' && git -C '" + path + "' config user.name B && git -C '" + path +
     "' config user.email b@example.com && echo x > '" + path + "/README' && git -C '" + path +
     "' add README && git -C '" + path + "' commit -q -m init");
}

profile::RegisteredGitWorkspace workspace_of(const std::string& path) {
  auto anchor = profile::directory_identity(path);
  if (!anchor) fail("identity");
  auto inspected = profile::inspect_git_repository(path, anchor->device, anchor->inode, "/nonexistent-profile-root");
  if (!inspected) fail("inspect");
  return profile::git_workspace_id(path, anchor->device, anchor->inode, inspected->record, "/nonexistent-profile-root");
}

// The two commands as the reading runs them, started with the ordinary
// process helper in the same environment and waited for.
double bare_ms(const vorlith_git::SafeGit& git, const std::string& dir) {
  static const std::vector<std::string> settings{
      "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "diff.external=", "-c",
      "core.pager=cat", "-c", "color.ui=false"};
  std::vector<std::string> env;
  for (const auto& [k, v] : git.environment) env.push_back(k + "=" + v);
  env.insert(env.end(), {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "GIT_ASKPASS=/usr/bin/false",
                         "SSH_ASKPASS_REQUIRE=never", "GIT_SSH_COMMAND=/usr/bin/ssh -oBatchMode=yes",
                         "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "XDG_CONFIG_HOME=/var/empty",
                         "GIT_OPTIONAL_LOCKS=0"});
  auto command = [&](std::vector<std::string> tail) {
    vorlith_platform::ProcessSpec spec;
    spec.program = git.executable;
    spec.argv = {git.executable};
    spec.argv.insert(spec.argv.end(), settings.begin(), settings.end());
    spec.argv.insert(spec.argv.end(), tail.begin(), tail.end());
    spec.env = env;
    spec.cwd = dir;
    return spec;
  };
  auto probe = command({"--no-pager", "rev-parse", "--is-inside-work-tree"});
  auto status = command({"-c", "core.quotepath=true", "--no-pager", "status", "--porcelain=v1", "--branch",
                         "--untracked-files=all"});
  return bench_support::timed_ms([&] {
    auto a = vorlith_platform::run_process(probe);
    auto b = vorlith_platform::run_process(status);
    if (!a || !b || a->status != 0 || b->status != 0) fail("bare git failed");
  });
}

// The median reading of the clean repository, in milliseconds.
double measure_reading(const vorlith_git::SafeGit& git, const std::string& root) {
  const std::string clean = root + "/clean";
  make_repo(clean);
  const std::string busy = root + "/changed";
  make_repo(busy);
  // 5,000 tracked files, then every one changed: short names keep the
  // listing under the output cap.
  sh("cd '" + busy + "' && for i in $(seq 1 5000); do echo a > f$i; done && git add . && git commit -q -m files && "
     "for i in $(seq 1 5000); do echo b > f$i; done");
  double clean_reading = 0;
  for (const auto& [name, path] : {std::pair{"clean", clean}, std::pair{"changed_5000", busy}}) {
    auto workspace = workspace_of(path);
    std::atomic<bool> cancel{false};
    std::uint64_t entries = 0;
    auto sides = bench_support::alternate(
        kRounds,
        [&] {
          return bench_support::timed_ms([&] {
            auto s = hg::inspect_status(git, workspace, Clock::now() + std::chrono::seconds(30), cancel);
            if (!s) fail(fmt::format("inspect_status failed: {}", hg::error_name(s.error())));
            entries = s->changed_count;
          });
        },
        [&] { return bare_ms(git, path); });
    if (clean_reading == 0) clean_reading = sides.ours;
    bench_support::report_ratio_ms(
        "inspect_status", "bare_git", sides, 1.2,
        bench_support::fields_of(nlohmann::json{{"repository", name}, {"entries", entries}, {"rounds", kRounds}}));
  }
  return clean_reading;
}

// ------------------------------------------------------------ frames

nlohmann::json call(client::HostClient& host, std::string_view method, const nlohmann::json& params) {
  auto r = host.call(method, params);
  if (!r || !r->value("ok", false)) fail(fmt::format("{} failed: {}", method, r ? r->dump() : "no answer"));
  return (*r)["result"];
}

// A change waits for its workspace's turn: every watched workspace takes one
// turn of a wait (250 ms alone, 100 ms among several) and one reading, so the
// rotation's bound is their sum over the workspaces.
void measure_frames(const std::string& root, int count, int rounds, double reading_ms) {
  const std::string profile_root = root + fmt::format("/profile-{}", count);
  fs::create_directories(profile_root);
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  auto& host = *started;
  call(host, "handshake", {{"protocolVersion", 3},
                           {"appVersion", "bench"},
                           {"profileKind", "primary"},
                           {"profileId", "electron-primary-v1"},
                           {"dataRoot", profile_root}});
  std::vector<std::string> paths, streams;
  for (int i = 0; i < count; ++i) {
    const std::string path = root + fmt::format("/watched-{}-{}", count, i);
    make_repo(path);
    call(host, "workspace_register_open", {{"path", path}, {"directory", true}});
    call(host, "workspace_register_git", {{"path", path}});
    auto lease = call(host, "git_watch_start", {{"path", path}});
    paths.push_back(path);
    streams.push_back("git:" + lease["runId"].get<std::string>() + ":" + lease["workspaceId"].get<std::string>());
  }
  // A reading that outlasts its 250 ms (a loaded machine) reports nothing;
  // a round that sees no frame within a minute counts as missed.
  std::map<std::string, int> seen;
  auto next_frame_on = [&](const std::string& stream) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      auto frame = host.read_frame(left);
      if (!frame) return false;
      if (frame->is_response()) continue;
      auto id = frame->json.value("streamId", "");
      ++seen[id];
      if (id == stream) return true;
    }
  };
  // Frames that came while the leases were taken.
  for (const auto& frame : host.events()) ++seen[frame.json.value("streamId", "")];
  host.events().clear();
  // Every workspace's first state, before anything is timed.
  for (const auto& stream : streams)
    if (seen[stream] == 0 && !next_frame_on(stream)) fail("no first frame");

  std::vector<double> latencies;
  int missed = 0;
  for (int r = 0; r < rounds; ++r) {
    const int i = (r * 7) % count;
    auto t0 = Clock::now();
    std::ofstream(paths[i] + fmt::format("/new-{}", r)) << "n";
    if (!next_frame_on(streams[i])) {
      ++missed;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double wait_ms = count == 1 ? 250 : 100;
  const double bound_ms = count * (wait_ms + reading_ms);
  bench_support::print_result(
      {.benchmark = "git_status_frame_latency",
       .figure = bench_support::median(latencies),
       .unit = "ms",
       .target = bench_support::Target::at_most(bound_ms),
       .floor = "",
       .floor_figure = 0,
       .fields = bench_support::fields_of(
           nlohmann::json{{"workspaces", count},
                          {"rounds", rounds},
                          {"missed", missed},
                          {"max_ms", latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end())},
                          {"rotation_waits_ms", count * wait_ms},
                          {"reading_median_ms", reading_ms}})});
  host.close_stdin();
  (void)host.wait_exit(std::chrono::seconds(60));
}

}  // namespace

int main() {
  auto git = vorlith_git::pin_safe_git();
  if (!git) fail("/usr/bin/git cannot be pinned");
  const bench_support::ScratchDir scratch("vorlith-bench-git");
  const std::string root = fs::canonical(scratch.base).string();
  const double reading_ms = measure_reading(*git, root);
  measure_frames(root, 1, 20, reading_ms);
  measure_frames(root, 16, 10, reading_ms);
  measure_frames(root, 128, 4, reading_ms);
  return 0;
}
