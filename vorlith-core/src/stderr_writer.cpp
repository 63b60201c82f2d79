#include "vorlith_core/stderr_writer.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vorlith_core/line_queue.hpp"
#include "vorlith_core/log_sanitizer.hpp"

namespace vorlith_core {
namespace {

using Clock = std::chrono::steady_clock;

// Allocated once and never freed: the process leaves through _exit while
// other threads may still log.
struct StderrLines {
  std::mutex start_mutex;
  std::atomic<QueuedLineWriter*> queue{nullptr};
  std::mutex direct_mutex;  // lines written on the caller's thread
};

StderrLines& lines() {
  static StderrLines* s = new StderrLines();
  return *s;
}

void write_direct(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(lines().direct_mutex);
  // Bounded: a standard error nobody reads must not hold the caller forever.
  write_before(STDERR_FILENO, line, Clock::now() + kStderrExitBound);
}

}  // namespace

std::error_code start_stderr_writer() {
  auto& s = lines();
  std::lock_guard lock(s.start_mutex);
  if (s.queue.load(std::memory_order_acquire) != nullptr) return {};
  auto* queue = new QueuedLineWriter(STDERR_FILENO);
  if (auto ec = queue->start("vorlith-log-writer")) {
    delete queue;
    return ec;
  }
  s.queue.store(queue, std::memory_order_release);
  return {};
}

void write_stderr_line(std::string_view message) {
  std::string line = sanitize_log_text(message);
  if (auto* queue = lines().queue.load(std::memory_order_acquire)) queue->push(line);
  else write_direct(line);
}

void write_final_stderr_line(std::string_view message) {
  std::string line = sanitize_log_text(message);
  if (auto* queue = lines().queue.load(std::memory_order_acquire)) queue->write_final(line, kStderrExitBound);
  else write_direct(line);
}

void flush_stderr_lines() {
  if (auto* queue = lines().queue.load(std::memory_order_acquire)) (void)queue->flush(Clock::now() + kStderrExitBound);
}

}  // namespace vorlith_core
