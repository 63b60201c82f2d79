#pragma once
// Shared scaffolding of the persistence tests: a temporary tree per test
// with a data root several components deep, file helpers, and git.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorlith_core/log.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace persist_test {

using vorlith_testkit::sqlite_rows;

namespace fs = std::filesystem;

// Keeps every line logged by the process. One backend serves the whole test
// executable, since a process installs its logger once.
class CapturingLog : public vorlith_core::log::Backend {
 public:
  static CapturingLog& installed() {
    // Never destroyed: a thread the code under test left running may still
    // log while the program's statics are torn down at exit.
    static CapturingLog& log = *new CapturingLog;
    static bool once = vorlith_core::log::install(&log, vorlith_core::log::Level::Info);
    (void)once;
    return log;
  }
  bool enabled(vorlith_core::log::Level) const override { return true; }
  void log(const vorlith_core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A fresh directory below /tmp, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    std::string pattern = "/tmp/vorlith-persist-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    base_ = made;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& base() const { return base_; }
  // The data root of the test's profile: three components below the base.
  fs::path data_root() const { return base_ / "home" / "app" / "data"; }
  // A folder for user files, outside the data root.
  fs::path work() const { return base_ / "work"; }

 private:
  fs::path base_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

inline bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

// Runs git with the given arguments (already quoted where needed) in `dir`.
inline void git(const fs::path& dir, const std::string& args) {
  std::string cmd = "git -C " + shell_quote(dir.string()) +
                    " -c user.name=test -c user.email=test@example.invalid -c init.defaultBranch=main " + args +
                    " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// Sets the process umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace persist_test
