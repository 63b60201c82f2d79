#pragma once
// Repositories for tests, made with the system's git in a temp dir: the
// machine's own configuration stays out, commits carry a fixed author, and
// the first branch is main. git is looked up in PATH, so a test that
// narrows PATH must make its repositories first.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_testkit/fixture_process.hpp"

namespace vorlith_testkit {

// Runs "git -C dir args..." and returns what it wrote on standard output;
// throws when git fails, so a broken fixture never passes for the behaviour.
inline std::string git_in(const std::string& dir, const std::vector<std::string>& args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-c", "user.name=Tester", "-c", "user.email=tester@example.invalid",
               "-c", "commit.gpgsign=false", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  spec.env = std::move(env);
  auto run = run_fixture_process(spec);
  if (!run || run->status != 0) {
    std::string command = "git -C " + dir;
    for (const auto& a : args) command += " " + a;
    // How it failed, so a failure on a loaded machine says what it met.
    const std::string how = !run            ? "not started: " + run.error().message()
                            : run->timed_out ? "timed out"
                                             : "status " + std::to_string(run->status) + ": " + run->err;
    throw std::runtime_error("git failed: " + command + " (" + how + ")");
  }
  return run->out;
}

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An empty repository on branch main at `dir` (made when missing).
inline std::string init_git_repo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  return dir;
}

// Stages everything and commits it.
inline void commit_all(const std::string& dir, std::string_view message = "commit") {
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "--allow-empty", "-m", std::string(message)});
}

}  // namespace vorlith_testkit
