#pragma once
// Repositories for tests, made with the system's git in a temp dir: the
// machine's own configuration stays out, commits carry a fixed author, and
// the first branch is main. Commands go through the shell, so a test that
// narrows PATH must make its repositories first.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlith_testkit {

// Single-quoted for the shell.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs `args` (already quoted where needed) as "git -C dir ..."; throws
// when git fails, so a broken fixture never passes for the behaviour.
inline void git_in(const std::string& dir, const std::string& args) {
  const std::string command =
      "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=Tester "
      "-c user.email=tester@example.invalid -c commit.gpgsign=false -C " +
      shell_quote(dir) + " " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("git failed: " + command);
}

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An empty repository on branch main at `dir` (made when missing).
inline std::string init_git_repo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, "init -q -b main");
  return dir;
}

// Stages everything and commits it.
inline void commit_all(const std::string& dir, std::string_view message = "commit") {
  git_in(dir, "add -A");
  git_in(dir, "commit -q --allow-empty -m " + shell_quote(message));
}

}  // namespace vorlith_testkit
