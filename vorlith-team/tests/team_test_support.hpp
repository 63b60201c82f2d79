#pragma once
// Real temporary trees for the team tests: directories, files with chosen
// modes, links, environments handed in as tables, and stand-ins for tmux
// written as shell scripts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"
#include "platform/io.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/authority_test_seams.hpp"
#include "vorlith_testkit/waits.hpp"

namespace team_test {

namespace fs = std::filesystem;
using vorlith_testkit::kLongWait;

// A private directory, by its canonical path, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-team-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    char resolved[PATH_MAX];
    EXPECT_NE(::realpath(pattern.c_str(), resolved), nullptr);
    path_ = resolved;
  }
  ~TempDir() {
    std::error_code ignored;
    // Directories a test made unreadable are opened again so they can go.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(std::string_view rest) const { return (path_ / rest).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::string make_dir(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

inline std::string make_file(const std::string& path, mode_t mode, std::string_view content = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

inline void make_link(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline std::string os_error(int error_number) {
  return vorlith_platform::describe_os_error(std::error_code(error_number, std::system_category()));
}

inline vorlith_platform::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Keeps the machine's own tmux out of a resolution for the life of the
// guard: only the candidates given (none by default) follow PATH.
class FixedCandidates {
 public:
  explicit FixedCandidates(std::vector<std::string> candidates = {}) {
    vorlith_team::discovery::test_seams::set_fixed_tmux_candidates(std::move(candidates));
  }
  ~FixedCandidates() { vorlith_team::discovery::test_seams::set_fixed_tmux_candidates(std::nullopt); }
  FixedCandidates(const FixedCandidates&) = delete;
  FixedCandidates& operator=(const FixedCandidates&) = delete;
};

}  // namespace team_test
