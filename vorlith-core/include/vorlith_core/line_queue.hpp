#pragma once
// Lines for one descriptor written by a thread of their own, so that a
// reader that stops reading never blocks the threads that produce them.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/thread.hpp"

namespace vorlith_core {

// The queue holds at most `capacity` bytes of lines, newlines included,
// counting the lines being written until the write returns. A line that
// does not fit is dropped and counted; once the writer has made room it
// writes "[WARN] [host] {n} log lines were dropped" after what it wrote.
class QueuedLineWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024 * 1024;
  using Deadline = std::chrono::steady_clock::time_point;

  explicit QueuedLineWriter(int fd, std::size_t capacity = kDefaultCapacity);
  // Stops the writer without waiting for the lines still queued.
  ~QueuedLineWriter();
  QueuedLineWriter(const QueuedLineWriter&) = delete;
  QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

  // Starts the writing thread; until then push() only queues.
  std::error_code start(std::string thread_name);

  // Queues `line` and a newline, or drops it when the queue is full.
  void push(std::string_view line);

  // Waits until everything queued so far is written and any drop has been
  // reported, or the deadline passes; true when it all was.
  bool flush(Deadline deadline);

  // The last line: the queue gets `bound` to drain, then the line is
  // written on the caller's thread, waiting at most `bound` again for room
  // (then it is lost). The writing thread starts no write afterwards.
  void write_final(std::string_view line, std::chrono::milliseconds bound);

  struct State;

 private:
  std::shared_ptr<State> state_;
  vorlith_platform::ThreadHandle thread_;
};

// Writes `bytes` to `fd`, each write waiting for room no later than the
// deadline; the rest is dropped at the deadline or on an error.
void write_before(int fd, std::string_view bytes, QueuedLineWriter::Deadline deadline);

}  // namespace vorlith_core
