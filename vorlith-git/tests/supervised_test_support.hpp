#pragma once
// What the tests of supervised git work share: a supervision with a test's
// own timeout, reading a whole file, a holder of the repository lock in
// another process, and the fork of a child that ends at a crash point.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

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

}  // namespace supervised_test
