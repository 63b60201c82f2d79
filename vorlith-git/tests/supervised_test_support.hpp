#pragma once
// What the tests of supervised git work share: a supervision with a test's
// own timeout, reading a whole file, a holder of the repository lock in
// another process, and the fork of a child that ends at a crash point.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace supervised_test {

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline vorlith_git::GitSupervision supervision_for(
    std::chrono::steady_clock::duration timeout,
    vorlith_git::GitSupervision::CancelCheck cancelled = [] { return false; }) {
  auto supervision = vorlith_git::GitSupervision::start(std::move(cancelled), timeout);
  EXPECT_TRUE(supervision) << supervision.error();
  return std::move(*supervision);
}

// Another process holding the lock file until its standard input closes.
class Holder {
 public:
  explicit Holder(const std::string& lock_file) {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/usr/bin/flock";
    launch.argv = {"flock", "-x", lock_file, "/bin/sh", "-c", "echo held; read line"};
    auto spawned = vorlith_platform::spawn_process(launch, {vorlith_platform::Stdio::Pipe,
                                                            vorlith_platform::Stdio::Pipe,
                                                            vorlith_platform::Stdio::Null});
    if (!spawned) throw std::runtime_error(spawned.error().message());
    child_ = std::move(*spawned);
    char said[5] = {};
    auto got = vorlith_platform::read_up_to(child_.stdout_fd().get(), said);
    if (!got || *got != sizeof said) throw std::runtime_error("the holder never took the lock");
  }

  void release() {
    child_.stdin_fd().reset();
    child_.wait();
  }

 private:
  vorlith_platform::ChildProcess child_;
};

// Runs `work` in a forked child told to end at `crash_point`; true when the
// child ended there (and not otherwise).
inline bool crashes_at(const char* crash_point, const std::function<void()>& work) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setenv(seams::kCrashAtVariable, crash_point, 1);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == seams::kCrashExitStatus;
}

// The exact standard output of git as the user runs it in `dir`.
inline std::string git_out(const std::string& dir, std::vector<std::string_view> args,
                    std::optional<std::string> input = std::nullopt) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-C", dir};
  for (auto arg : args) spec.argv.emplace_back(arg);
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(5);
  limits.max_stdout = 16u << 20;
  limits.stdin_data = std::move(input);
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run || run->status != 0) throw std::runtime_error("git failed: " + std::string(args.front()));
  return run->out;
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The git found first on PATH for a test's lifetime: a script that notes
// each run's arguments in a log, then runs the real git, except that a run
// whose arguments contain `matching` runs `instead` (the real git being
// "$REAL").
class SpyGit {
 public:
  explicit SpyGit(const std::filesystem::path& dir, std::string_view instead = "exec \"$REAL\" \"$@\"",
                  std::string_view matching = " cat-file --batch")
      : log_((dir / "runs.log").string()) {
    if (const char* path = std::getenv("PATH")) saved_ = path;
    std::string real;
    std::string_view rest(saved_);
    while (real.empty() && !rest.empty()) {
      const auto colon = rest.find(':');
      const std::string candidate = std::string(rest.substr(0, colon)) + "/git";
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate;
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    const std::filesystem::path bin = dir / "spy-bin";
    std::filesystem::create_directories(bin);
    vorlith_testkit::write_file((bin / "git").string(),
                                "#!/bin/sh\nREAL='" + real + "'\nprintf '%s\\n' \"$*\" >> '" + log_ +
                                    "'\ncase \"$*\" in\n  *\"" + std::string(matching) + "\"*)\n    " +
                                    std::string(instead) + "\n    ;;\nesac\nexec \"$REAL\" \"$@\"\n");
    std::filesystem::permissions(bin / "git", std::filesystem::perms(0755));
    ::setenv("PATH", (bin.string() + ":" + saved_).c_str(), 1);
  }
  ~SpyGit() { ::setenv("PATH", saved_.c_str(), 1); }

  // The logged runs whose arguments contain `what`.
  std::vector<std::string> runs_with(std::string_view what) const {
    std::vector<std::string> found;
    std::istringstream lines(read_whole(log_));
    for (std::string line; std::getline(lines, line);)
      if (line.find(what) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  std::string log_;
  std::string saved_;
};

// A hook of the user's that never ends on its own: it notes its pid and
// process group, then sleeps (ten minutes, so nothing is left for long should
// a run fail to end it). The test waits for the note, then sees the hook's
// whole process group gone once the run that started it was ended. The hook
// notes its group itself: by the time the test reads the note the run may
// already have ended the hook, and a pid that is gone has no group to ask.
class EndlessHook {
 public:
  EndlessHook(const std::string& hooks_dir, const std::string& name, const std::string& note)
      : note_(note) {
    // The fifth field of the hook's stat is its group; the command name
    // before it is the hook's file name, which has no spaces.
    vorlith_testkit::write_file(hooks_dir + "/" + name, "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$$ $5\" > '" +
                                                            note + ".tmp'\nmv '" + note + ".tmp' '" + note +
                                                            "'\nexec sleep 600\n");
    std::filesystem::permissions(hooks_dir + "/" + name, std::filesystem::perms(0755));
  }

  // The hook's pid and process group once it has started (within a minute).
  std::optional<std::pair<pid_t, pid_t>> started() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = read_whole(note_);
      if (!text.empty()) {
        std::istringstream fields(text);
        long pid = 0, group = 0;
        if (fields >> pid >> group && pid > 0 && group > 0)
          return std::pair{static_cast<pid_t>(pid), static_cast<pid_t>(group)};
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Whether a process of `group` still runs (a zombie does not count),
  // after waiting up to a minute for a kill to land.
  static bool group_alive(pid_t group) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (!running_in(group)) return false;
      if (std::chrono::steady_clock::now() >= until) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static bool running_in(pid_t group) {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string stat = read_whole(it->path().string() + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // ") S ppid pgrp ..."
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      long parent = 0, pgrp = 0;
      if (fields >> state >> parent >> pgrp && pgrp == group && state != "Z" && state != "X") return true;
    }
    return false;
  }

  std::string note_;
};

}  // namespace supervised_test
