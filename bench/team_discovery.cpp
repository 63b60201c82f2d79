// Team discovery over 64 teams of 8 members on a tmux server with 512
// panes (a private TMUX_TMPDIR), beside its floor measured in the same run:
// the bare list-panes call (spawn, read the output, wait) and plain reads of
// the same 64 configuration files. Rounds alternate between the two so that
// both see the same machine. Prints one JSON line.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/teams.hpp"

// Builds real tmux sessions first, reads back the pane ids the server gave them and writes one
// config per session naming those ids, so that discovery has live panes to match. Each round then
// takes four timings in turn: discovery, the project's fixed tmux runner, the bare listing and the
// file reads. One flag, `ok`, carries a failure past the remaining steps to the cleanup, so the
// server is killed and the scratch directory removed before the exit code is chosen. The result is
// printed only when every round succeeded.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTeams = 64;
// Both the windows made in a session and, through the pane listing, the members written to its
// config: 64 * 8 = 512 of each.
constexpr int kMembers = 8;
constexpr int kRounds = 200;
const std::string kTmux = "/usr/bin/tmux";
// Shared by the runner call and the bare listing, so that those two timings ask tmux for the same
// output.
const std::string kFormat = "#{pane_id} #{session_created}";

using bench_support::median;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Both paths lie under the scratch root. The authority built in main is given the same two values,
// which is how it reaches the same private server as `env`.
struct Setup {
  std::string home, sockets;
  std::vector<std::string> env;  // of every tmux the setup and the floor run
};

// `args` must not be empty, since the failure message names its first element. A nonzero exit
// counts as failure just as a failed spawn does, and `out` is written on success alone.
bool run_tmux(const Setup& s, std::vector<std::string> args, std::string* out = nullptr) {
  vorlith_platform::ProcessSpec launch;
  launch.program = kTmux;
  launch.argv = {kTmux};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = s.env;
  auto run = vorlith_platform::run_process(launch, {.timeout = std::chrono::seconds(60)});
  if (!run || run->status != 0) {
    std::fprintf(stderr, "tmux %s failed: %s\n", args.front().c_str(), run ? run->err.c_str() : "spawn");
    return false;
  }
  if (out) *out = run->out;
  return true;
}

// The floor of one tmux listing: spawn it directly, read its output, reap it.
std::size_t bare_list_panes(const Setup& s) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of tmux; the copy that dup2 puts on descriptor 1 does
  // not inherit the flag, so standard output is the one way in. A return of 0 is what the caller
  // takes as failure.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> args{kTmux, "list-panes", "-a", "-F", kFormat};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must be complete before this loop
  // and outlive the spawn. `env` below is copied for the same use, because `s` is const and
  // posix_spawn wants `char*`.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = s.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kTmux.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::size_t total = 0;
  char buffer[65536];
  // End of file comes once no write end is left open: the parent's was closed just above, tmux's
  // goes when it exits. After a failed spawn the first read ends the loop with a total of 0.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  // `pid` names a child only when the spawn succeeded.
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return total;
}

std::size_t plain_reads(const std::vector<std::string>& paths) {
  std::size_t total = 0;
  std::vector<char> buffer(262145);
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // The last read of a file returns 0, so even a config that fits the buffer whole costs two
    // reads.
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  return total;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and `root`
  // may be taken from it only afterwards.
  char pattern[] = "/tmp/vorlith-bench-teams-XXXXXX";
  if (!::mkdtemp(pattern)) bench_support::fail("no scratch directory");
  const fs::path root = pattern;
  Setup s{(root / "home").string(), (root / "sockets").string(), {}};
  fs::create_directories(fs::path(s.home) / ".claude" / "teams");
  // tmux makes its socket directory inside TMUX_TMPDIR, so this one has to exist before the first
  // command.
  fs::create_directories(s.sockets);
  s.env = {"HOME=" + s.home, "TMUX_TMPDIR=" + s.sockets, "LC_ALL=C"};

  // 64 sessions of 8 windows each: 512 panes, one tmux command a session.
  bool ok = true;
  for (int t = 0; ok && t < kTeams; ++t) {
    const std::string session = "team" + std::to_string(t);
    std::vector<std::string> make{"new-session", "-d", "-s", session, "sleep 3600"};
    // Counts from 1 because new-session already opens the first window. The lone ";" is an
    // argument of its own, which tmux itself reads as a command separator; no shell sees it.
    for (int m = 1; m < kMembers; ++m) make.insert(make.end(), {";", "new-window", "-d", "-t", session, "sleep 3600"});
    ok = run_tmux(s, make);
  }
  std::string listing;
  ok = ok && run_tmux(s, {"list-panes", "-a", "-F", "#{session_name} #{pane_id}"}, &listing);
  std::vector<std::vector<std::string>> panes(kTeams);
  std::size_t pane_count = 0;
  // Pane ids are the server's choice, so they are read back. "team12 %97" has its space at 6:
  // substr(4, 2) gives team 12, and the rest, "%97", goes to panes[12]. A last line without a
  // newline is still taken.
  for (std::size_t at = 0; ok && at < listing.size();) {
    auto end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    auto space = line.find(' ');
    int team = std::stoi(line.substr(4, space - 4));
    panes[static_cast<std::size_t>(team)].push_back(line.substr(space + 1));
    ++pane_count;
  }

  std::vector<std::string> configs;
  for (int t = 0; ok && t < kTeams; ++t) {
    std::string name = "team-" + std::to_string(t);
    nlohmann::json members = nlohmann::json::array();
    // substr(1) drops the "%": pane "%97" of team 12 becomes "agent-97@team-12". Ids are unique
    // within a server, so the agent names are too.
    for (const auto& pane : panes[static_cast<std::size_t>(t)])
      members.push_back({{"agentId", "agent-" + pane.substr(1) + "@" + name},
                         {"name", "agent-" + pane.substr(1)},
                         {"tmuxPaneId", pane},
                         {"color", "blue"},
                         {"backendType", "tmux"},
                         {"isActive", true},
                         {"cwd", "/home/user/projects/" + name}});
    nlohmann::json config{{"name", name},
                          {"description", "A team that works on " + name},
                          {"leadAgentId", "agent-lead@" + name},
                          {"members", members}};
    fs::path file = fs::path(s.home) / ".claude" / "teams" / name / "config.json";
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement. It must be, before the times
    // are set below, or a later flush would move the modification time back to now.
    std::ofstream(file) << config.dump(2);
    // Newer than every session, so every member is live.
    timespec times[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    configs.push_back(file.string());
  }

  // Stands in for the process environment, so that discovery looks at the scratch home and the
  // private server, not at the user's own.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return s.home;
    if (name == "TMUX_TMPDIR") return s.sockets;
    if (name == "PATH") return "/usr/bin";
    return std::nullopt;
  };
  auto authority = vorlith_team::discovery::build_team_authority(lookup);
  if (!authority) std::fprintf(stderr, "authority: %s\n", authority.error().c_str());
  // The order matters: `*authority` may be read only once it holds a value, and the rounds
  // dereference `tmux` without asking again.
  ok = ok && authority && (*authority)->tmux;

  // The pinned runner's own listing, to tell its cost from the rest of
  // discovery (directory walk, bounded reads, parsing, validation).
  std::vector<double> discovery_us, list_us, read_us, runner_us;
  std::size_t teams_found = 0, members_found = 0;
  for (int round = 0; ok && round < kRounds; ++round) {
    auto start = Clock::now();
    auto teams = vorlith_team::discovery::detect_claude_teams(**authority, Clock::now() + std::chrono::seconds(2));
    discovery_us.push_back(micros_since(start));
    if (!teams) {
      std::fprintf(stderr, "discovery failed: %s\n", teams.error().c_str());
      ok = false;
      break;
    }
    teams_found = teams->size();
    // Reset each round, so the printed counts are those of the last round and not a sum over 200.
    members_found = 0;
    for (const auto& t : *teams) members_found += t.members.size();

    start = Clock::now();
    auto run = vorlith_team::discovery::run_fixed_tmux(*(*authority)->tmux, s.home, {"list-panes", "-a", "-F", kFormat},
                                                       Clock::now() + std::chrono::seconds(2), nullptr);
    runner_us.push_back(micros_since(start));
    if (!run || run->status != 0) {
      std::fprintf(stderr, "runner failed: %s\n", run ? "status" : run.error().c_str());
      ok = false;
      break;
    }

    start = Clock::now();
    bool listed = bare_list_panes(s) > 0;
    list_us.push_back(micros_since(start));
    start = Clock::now();
    bool read = plain_reads(configs) > 0;
    read_us.push_back(micros_since(start));
    // Zero bytes from either half of the floor ends the loop and fails the run, so an empty floor
    // never enters a printed ratio.
    ok = listed && read;
  }

  (void)run_tmux(s, {"kill-server"});
  // Follows kill-server, which needs the socket under `root` to reach the server. With an error
  // code, a failed removal does not throw and leaves the exit code alone.
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) return 1;

  // The floor is the sum of two medians: with a listing of 3000 us and reads of 500 us it is 3500,
  // and discovery meets 1.5 up to 5250. The runner's median `u` is printed for comparison and
  // stays out of the ratio.
  const double d = median(discovery_us), l = median(list_us), r = median(read_us), u = median(runner_us);
  bench_support::print_result({.benchmark = "team_discovery",
                               .figure = d,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(1.5),
                               .floor = "bare_list_panes_and_plain_reads",
                               .floor_figure = l + r,
                               .fields = bench_support::field("teams", static_cast<double>(teams_found), "%.0f") +
                                         bench_support::field("members", static_cast<double>(members_found), "%.0f") +
                                         bench_support::field("panes", static_cast<double>(pane_count), "%.0f") +
                                         bench_support::field("rounds", kRounds, "%.0f") +
                                         bench_support::field("bare_list_panes_p50_us", l, "%.1f") +
                                         bench_support::field("plain_reads_p50_us", r, "%.1f") +
                                         bench_support::field("runner_list_panes_p50_us", u, "%.1f")});
  return 0;
}
