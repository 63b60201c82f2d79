#pragma once
// A coding agent for the benchmarks that observe one: a script named
// "codex" that holds its transcript open, as Codex holds its session file,
// running in a tmux session of a private server. HOME and TMUX_TMPDIR of
// this process point into `root`, where the outside programs look.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace bench_support {

// tmux with the private server of `sockets`; whether it succeeded.
inline bool tmux(const std::string& sockets, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "tmux";
  launch.search_path = true;
  launch.argv = {"tmux"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = std::vector<std::string>{"TMUX_TMPDIR=" + sockets, "PATH=/usr/bin:/bin", "HOME=" + sockets};
  auto run = vorlith_platform::run_process(launch, {.timeout = std::chrono::seconds(60)});
  return run && run->status == 0;
}

class FakeCodex {
 public:
  // The transcript's path below the fake HOME; write it before start().
  explicit FakeCodex(const std::filesystem::path& root)
      : sockets_((root / "sockets").string()),
        home_((root / "home").string()),
        rollout_(home_ + "/.codex/sessions/2026/12/15/rollout-bench.jsonl"),
        codex_((root / "bin" / "codex").string()),
        ready_((root / "codex.ready").string()) {
    std::filesystem::create_directories(sockets_);
    std::filesystem::create_directories(std::filesystem::path(rollout_).parent_path());
    std::filesystem::create_directories(std::filesystem::path(codex_).parent_path());
  }
  ~FakeCodex() { tmux(sockets_, {"kill-server"}); }
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  const std::string& transcript() const { return rollout_; }
  const std::string& sockets() const { return sockets_; }

  // Runs the agent in the tmux session `session` and waits until it holds
  // its transcript.
  bool start(const std::string& session) {
    std::ofstream(codex_) << "#!/bin/sh\nexec 3>>'" << rollout_ << "'\ntouch '" << ready_
                          << "'\nwhile :; do sleep 1; done\n";
    std::filesystem::permissions(codex_, std::filesystem::perms::owner_all);
    ::setenv("TMUX_TMPDIR", sockets_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TMUX");
    if (!tmux(sockets_, {"new-session", "-d", "-s", session, "sh -c '" + codex_ + "; true'"})) return false;
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(ready_);
  }

 private:
  std::string sockets_, home_, rollout_, codex_, ready_;
};

}  // namespace bench_support
