#pragma once
// What the terminal component's tests share: temporary directories, scoped
// environment changes, and a tmux server of the test's own.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_core/uuid.hpp"
#include "vorlith_pty/tmux.hpp"

namespace pty_test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlith-pty-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) one variable and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Outside programs offer nothing to wait on; their state is looked at until
// it holds or the limit passes.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

inline std::string new_incarnation() {
  auto bytes = vorlith_core::uuid::new_v4();
  return bytes ? vorlith_core::uuid::format_hyphenated(*bytes) : std::string();
}

// A tmux server of the test's own: its socket lives in a private
// TMUX_TMPDIR, and an outer tmux client's TMUX is hidden.
class TmuxTest : public ::testing::Test {
 protected:
  TmuxTest() : tmux_tmpdir_("TMUX_TMPDIR", sockets_.path().string()), outer_tmux_("TMUX", std::nullopt) {}
  ~TmuxTest() override { (void)vorlith_pty::run_tmux({"kill-server"}); }

  // Runs tmux and returns its standard output; a failure fails the test.
  std::string tmux(const std::vector<std::string>& args) {
    auto run = vorlith_pty::run_tmux(args);
    if (!run) {
      ADD_FAILURE() << "tmux could not run: " << run.error();
      return {};
    }
    EXPECT_EQ(run->status, 0) << "tmux " << args.front() << ": " << run->err;
    return run->out;
  }
  std::string tmux_line(const std::vector<std::string>& args) {
    std::string out = tmux(args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void new_session(const std::string& name, const std::optional<std::string>& incarnation = std::nullopt) {
    tmux({"new-session", "-d", "-s", name, "sleep 600"});
    if (incarnation) tmux({"set-option", "-t", "=" + name + ":", "@vorlith_incarnation", *incarnation});
  }
  std::string session_id(const std::string& name) {
    return tmux_line({"display-message", "-p", "-t", "=" + name + ":", "#{session_id}"});
  }
  bool has_session(const std::string& name) {
    auto present = vorlith_pty::tmux_has_session_exact(name);
    EXPECT_TRUE(present.has_value()) << present.error();
    return present.value_or(false);
  }

 private:
  TempDir sockets_;
  ScopedEnv tmux_tmpdir_;
  ScopedEnv outer_tmux_;
};

}  // namespace pty_test
