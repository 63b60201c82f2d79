#pragma once
// What the terminal component's tests share: an event sink that records
// what terminals report, the process's captured log lines, temporary
// directories, scoped environment changes, and a tmux server of the test's
// own.
#include "vorlith_build/seams.hpp"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlith_core/base64.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_pty/event_sink.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/waits.hpp"

namespace pty_test {

using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;

inline std::string base64_decode(const std::string& text) {
  return vorlith_core::base64::decode(text).value_or("<invalid base64>");
}

// Records every event in order; tests wait on it for what they expect.
class RecordingSink final : public vorlith_pty::EventSink {
 public:
  struct Event {
    std::string name;
    std::optional<std::string> payload;
  };

  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(events_, [&](const Event& e) { return e.name == name; }));
  }

  // The decoded bytes of every "pty-output-{tile}" event, in order.
  std::string output(const std::string& tile) const {
    std::lock_guard lock(mutex_);
    return output_locked(tile);
  }

  // Waits until `done` holds for the events so far; false after `limit`,
  // which only fails a stuck test.
  template <class Predicate>
  bool wait_until(Predicate done, std::chrono::seconds limit = kLongWait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

  bool wait_for(const std::string& name) const {
    return wait_until([&](const std::vector<Event>& events) {
      return std::ranges::any_of(events, [&](const Event& e) { return e.name == name; });
    });
  }

  bool wait_for_output(const std::string& tile, const std::string& text) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLongWait, [&] { return output_locked(tile).find(text) != std::string::npos; });
  }

 private:
  std::string output_locked(const std::string& tile) const {
    std::string out;
    for (const auto& e : events_)
      if (e.name == "pty-output-" + tile && e.payload) out += base64_decode(*e.payload);
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Keeps every line logged by the process as "LEVEL|target|message". One backend
// serves the whole test executable, since a process installs its logger once.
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
    lines_.push_back(std::string(vorlith_core::log::level_name(r.level)) + "|" + std::string(r.target) + "|" +
                     std::string(r.message));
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

using vorlith_testkit::ScopedEnv;

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests whose subject is not the deadline of a tmux command give their
// commands the tests' long wait (a loaded machine can slow tmux past it).
class GenerousTmuxDeadline {
#ifdef VORLITH_TEST_SEAMS
  vorlith_pty::ScopedTmuxCommandDeadlineForTests deadline_{kLongWait};
#endif
};

inline std::string new_incarnation() {
  auto bytes = vorlith_core::uuid::new_v4();
  return bytes ? vorlith_core::uuid::format_hyphenated(*bytes) : std::string();
}

// A tmux server of the test's own: its socket lives in a private
// TMUX_TMPDIR, and an outer tmux client's TMUX is hidden. No test of it is
// about the deadline of a tmux command.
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
  GenerousTmuxDeadline deadline_;
};

}  // namespace pty_test
