#pragma once
// The log lines a test process writes, kept for the test to read: one log
// back end for the whole test process (a process can install only one).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_core/log.hpp"

namespace vorlith_testkit {

struct LogLine {
  vorlith_core::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << vorlith_core::log::level_name(line.level) << " " << line.target << ": " << line.message;
}

class CapturedLog : public vorlith_core::log::Backend {
 public:
  bool enabled(vorlith_core::log::Level) const override { return true; }
  void log(const vorlith_core::log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
    logged_.notify_all();
  }
  void flush() override {}
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Waits until a line not yet taken satisfies `match`; false when none
  // did within `timeout`. Lets a test act at the moment code logs a step.
  bool wait_for(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (match(line)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<LogLine> lines_;
};

// Null when some other back end got installed first.
inline CapturedLog* captured_log() {
  // Never destroyed: a thread the code under test left running may still
  // log while the program's statics are torn down at exit.
  static CapturedLog& log = *new CapturedLog;
  static bool installed = vorlith_core::log::install(&log, vorlith_core::log::Level::Info);
  return installed ? &log : nullptr;
}

}  // namespace vorlith_testkit
