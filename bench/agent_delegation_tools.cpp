// The delegation tools that look at agent terminals, each beside the
// outside programs they cannot do without, in the same run, rounds
// alternating so both sides see the same machine:
// - spawn_agent over 20 idle "claude-code" tiles in one directory whose
//   agents (fake Codex agents in tmux sessions of a private server) are all
//   at work by their transcripts, so every tile is checked, beside 20 bare
//   runs of the chain that finds a tile's transcript (tmux list-panes, ps
//   twice, lsof) (target: within 1.2x);
// - one await_agents pass over 10 such tiles whose agents rest, beside 10
//   bare chains and state reads (target: within 1.2x).
// Prints one JSON line per measurement.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_agents.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace jsonl = vorlith_cli_agents::jsonl;
using bench_support::alternate;
using bench_support::timed_ms;

const std::string kWorking = R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n";
const std::string kResting = kWorking + R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"done"}})" "\n";

// `count` fake Codex agents in sessions "<prefix>-<i>" of the private tmux
// server under `root`, each holding its own transcript `content` open.
class Agents {
 public:
  Agents(const fs::path& root, std::string prefix, int count, const std::string& content)
      : sockets_((root / "sockets").string()), prefix_(std::move(prefix)) {
    const fs::path home = root / "home";
    fs::create_directories(sockets_);
    ::setenv("TMUX_TMPDIR", sockets_.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TMUX");
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix_ + "-" + std::to_string(i);
      const fs::path rollout = home / ".codex/sessions/2026/12/15" / ("rollout-" + name + ".jsonl");
      fs::create_directories(rollout.parent_path());
      std::ofstream(rollout) << content;
      const fs::path bin = root / "bin" / name;
      fs::create_directories(bin);
      const fs::path ready = root / (name + ".ready");
      std::ofstream(bin / "codex") << "#!/bin/sh\nexec 3>>'" << rollout.string() << "'\ntouch '" << ready.string()
                                   << "'\nwhile :; do sleep 1; done\n";
      fs::permissions(bin / "codex", fs::perms::owner_all);
      bench_support::tmux(sockets_, {"new-session", "-d", "-s", name, "sh -c '" + (bin / "codex").string() + "; true'"});
      for (int n = 0; n < 6000 && !fs::exists(ready); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      names_.push_back(name);
    }
  }
  ~Agents() { bench_support::tmux(sockets_, {"kill-server"}); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string sockets_, prefix_;
  std::vector<std::string> names_;
};

// Standard output of one program found through PATH.
std::string run(std::vector<std::string> argv) {
  vorlith_platform::ProcessSpec launch;
  launch.program = argv.front();
  launch.search_path = true;
  launch.argv = std::move(argv);
  auto ran = vorlith_platform::run_process(launch, {.timeout = std::chrono::seconds(60)});
  return ran ? ran->out : std::string();
}

// The programs behind one tile's transcript: its pane, the process table
// twice (the agent below the pane, then its kind), and its open files.
std::size_t bare_chain(const std::string& session) {
  std::string pane = run({"tmux", "list-panes", "-t", session, "-F", "#{pane_pid}"});
  std::size_t sink = pane.size();
  sink += run({"ps", "-eo", "pid=,ppid=,comm="}).size();
  const std::string table = run({"ps", "-eo", "pid=,ppid=,comm="});
  sink += table.size();
  // The agent is the pane's child or the pane itself; either holds the file.
  std::string pid = pane.substr(0, pane.find('\n'));
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at);
    const std::string line = table.substr(at, end - at);
    unsigned child = 0, parent = 0;
    char comm[64] = {};
    if (std::sscanf(line.c_str(), "%u %u %63s", &child, &parent, comm) == 3 && std::to_string(parent) == pid &&
        std::string(comm) == "codex")
      pid = std::to_string(child);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sink + run({"lsof", "-p", pid, "-Fn"}).size();
}

vorlith_core::types::WorkspaceSnapshot snapshot_of(const std::vector<std::string>& names) {
  vorlith_core::types::WorkspaceSnapshot snapshot;
  for (const auto& name : names) {
    vorlith_core::types::TileInfo tile;
    tile.id = name;
    tile.title = name;
    tile.agent_type = "claude-code";
    tile.state = "idle";
    tile.cwd = "/work/project";
    tile.target_generation = "gen-" + name;
    snapshot.tiles.push_back(std::move(tile));
  }
  return snapshot;
}

void spawn_benchmark(const fs::path& root) {
  Agents agents(root, "spawn", 20, kWorking);
  vorlith_agent::tools::orchestration::DelegationContext context;
  context.snapshot = std::make_shared<const vorlith_core::types::WorkspaceSnapshot>(snapshot_of(agents.names()));
  const vorlith_providers::ToolCall call{"call_1", "spawn_agent", nlohmann::json{{"cwd", "/work/project"}}};
  std::size_t sink = 0;
  bool reused = false;
  auto ours = [&] {
    return timed_ms([&] {
      auto result = vorlith_agent::tools::orchestration::execute(call, context);
      reused = reused || result.content.find("\"reused\":true") != std::string::npos;
      sink += result.content.size();
    });
  };
  auto floor = [&] {
    return timed_ms([&] {
      for (const auto& name : agents.names()) sink += bare_chain(name);
    });
  };
  const auto measured = alternate(15, ours, floor, 2);
  if (reused) std::fprintf(stderr, "a working agent's tile was reused\n");
  bench_support::report_ratio_ms("agent_delegation_tools.spawn_agent", "bare_transcript_chains", measured, 1.2,
                                 "\"tiles\":20,\"rounds\":15,");
  if (sink == 42) std::puts("");
}

void await_benchmark(const fs::path& root) {
  Agents agents(root, "await", 10, kResting);
  nlohmann::json tiles = agents.names();
  const vorlith_providers::ToolCall call{"call_2", "await_agents",
                                         nlohmann::json{{"tile_ids", tiles}, {"timeout_ms", 0}}};
  vorlith_agent::tools::orchestration::DelegationContext context;
  std::size_t sink = 0;
  bool all_done = true;
  auto ours = [&] {
    return timed_ms([&] {
      auto result = vorlith_agent::tools::orchestration::execute(call, context);
      all_done = all_done && !result.is_error;
      sink += result.content.size();
    });
  };
  auto floor = [&] {
    return timed_ms([&] {
      for (const auto& name : agents.names()) {
        sink += bare_chain(name);
        sink += jsonl::read_transcript_state(fs::path(::getenv("HOME")) / ".codex/sessions/2026/12/15" /
                                                 ("rollout-" + name + ".jsonl"),
                                             jsonl::AgentKind::Codex)
                    .state.size();
      }
    });
  };
  const auto measured = alternate(15, ours, floor, 2);
  if (!all_done) std::fprintf(stderr, "an agent at rest was not reported done\n");
  bench_support::report_ratio_ms("agent_delegation_tools.await_agents_pass", "bare_chains_and_state_reads", measured,
                                 1.2, "\"tiles\":10,\"rounds\":15,");
  if (sink == 42) std::puts("");
}

}  // namespace

int main() {
  vorlith_testkit::TempDir scratch("vorlith-bench-delegation-tools");
  const fs::path root = fs::canonical(scratch.path());
  spawn_benchmark(root / "spawn");
  await_benchmark(root / "await");
  return 0;
}
