#pragma once
// What the companion file tests share: a profile directory of their own,
// its identity, raw reads and writes beside the code under test, and a run
// of this test program as a second process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_identity.hpp"
#include "platform/process.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"

extern char** environ;

namespace companion_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::optional<vorlith_platform::FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return vorlith_platform::FileIdentity::of(st);
}

// Deletes the directory and makes a new one at its path. The new one is
// made before the old one goes, so that it cannot be given the old inode
// number back.
inline void recreate(const fs::path& dir) {
  const fs::path fresh = dir.string() + ".fresh";
  fs::create_directory(fresh);
  fs::remove_all(dir);
  fs::rename(fresh, dir);
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

using vorlith_testkit::run_self;

}  // namespace companion_test
