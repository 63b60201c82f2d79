#pragma once
// What the safe runner and watcher tests share: repositories made with the
// system's git in temp dirs, their workspace records as a grant would hold
// them, and git executables pinned from a temp dir (a copy of the real one,
// or a small script standing in for it).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "vorlith_git/host_git.hpp"
#include "vorlith_git/safe_git.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace host_git_test {

namespace fs = std::filesystem;
namespace profile = vorlith_persistence::profile;
using vorlith_git::host_git::Clock;

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline void write_file(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A repository on branch main whose commits carry a fixed author.
inline std::string make_repo(const std::string& path, bool with_commit = true) {
  fs::create_directories(path);
  EXPECT_EQ(sh("git init -q -b main '" + path + "'"), 0);
  EXPECT_EQ(sh("git -C '" + path + "' config user.name Tester && git -C '" + path +
               "' config user.email tester@example.com"),
            0);
  if (with_commit) {
    write_file(path + "/README", "hello\n");
    EXPECT_EQ(sh("git -C '" + path + "' add README && git -C '" + path + "' commit -q -m init"), 0);
  }
  return path;
}

// The record a grant of `path` holds, as registration would make it.
inline profile::RegisteredGitWorkspace workspace_of(const std::string& path) {
  auto anchor = profile::directory_identity(path);
  EXPECT_TRUE(anchor);
  auto inspected = profile::inspect_git_repository(path, anchor->device, anchor->inode, "/nonexistent-profile-root");
  EXPECT_TRUE(inspected);
  return profile::git_workspace_id(path, anchor->device, anchor->inode, inspected->record, "/nonexistent-profile-root");
}

inline vorlith_platform::EnvLookup plain_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return std::string("/usr/bin:/bin");
    if (name == "HOME") return std::string("/nonexistent-home");
    return std::nullopt;
  };
}

// A copy of the system's git, pinned where it lies.
inline std::shared_ptr<const vorlith_git::SafeGit> pin_copy_of_git(const vorlith_testkit::TempDir& dir) {
  const std::string copy = dir / "bin/git";
  fs::create_directories(dir / "bin");
  fs::copy_file("/usr/bin/git", copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  auto pinned = vorlith_git::pin_safe_git(copy, plain_env());
  EXPECT_TRUE(pinned);
  return std::make_shared<const vorlith_git::SafeGit>(std::move(*pinned));
}

// A shell script standing in for git, pinned.
inline std::shared_ptr<const vorlith_git::SafeGit> pin_script(const vorlith_testkit::TempDir& dir,
                                                              std::string_view body, std::string name = "fake-git") {
  const std::string path = dir / ("bin/" + name);
  write_file(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms(0755));
  auto pinned = vorlith_git::pin_safe_git(path, plain_env());
  EXPECT_TRUE(pinned);
  return std::make_shared<const vorlith_git::SafeGit>(std::move(*pinned));
}

inline Clock::time_point in_a_minute() { return Clock::now() + std::chrono::minutes(1); }

}  // namespace host_git_test
