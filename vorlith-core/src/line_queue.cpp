#include "vorlith_core/line_queue.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/io.hpp"

namespace vorlith_core {

using Clock = std::chrono::steady_clock;

struct QueuedLineWriter::State {
  int fd;
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;  // lines, a drop to report, or the stop
  std::condition_variable idle;  // nothing queued, nothing being written
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool writing = false;
  bool stopped = false;

  bool quiet() const { return lines.empty() && !writing && dropped == 0; }

  std::string drop_report() const { return fmt::format("[WARN] [host] {} log lines were dropped\n", dropped); }

  void run() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopped || !lines.empty() || dropped > 0; });
        if (stopped) return;
        // Whole lines, at most PIPE_BUF bytes a write unless one line is
        // longer: such a write reaches a pipe in one piece, so a line
        // written beside it (the final one) lands between lines.
        while (!lines.empty() && (chunk.empty() || chunk.size() + lines.front().size() <= PIPE_BUF)) {
          chunk += std::move(lines.front());
          lines.pop_front();
        }
        writing = true;
      }
      // A write error loses the chunk; the lines after it may still go through.
      if (!chunk.empty()) (void)vorlith_platform::write_all(fd, chunk);
      std::string report;
      {
        std::lock_guard lock(mutex);
        bytes -= chunk.size();
        // Everything queued before the drops is written now; lines queued
        // after them carry the report ahead of themselves (push).
        if (lines.empty() && dropped > 0) {
          report = drop_report();
          dropped = 0;
        }
      }
      if (!report.empty()) (void)vorlith_platform::write_all(fd, report);
      std::lock_guard lock(mutex);
      writing = false;
      if (quiet()) idle.notify_all();
    }
  }
};

QueuedLineWriter::QueuedLineWriter(int fd, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->capacity = capacity;
}

QueuedLineWriter::~QueuedLineWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
  // A thread still blocked on a reader that never reads finishes on its own;
  // it shares the state, so nothing it touches goes away under it.
  if (thread_.joinable()) (void)thread_.join_until(Clock::now() + std::chrono::seconds(1));
}

std::error_code QueuedLineWriter::start(std::string thread_name) {
  auto thread = vorlith_platform::spawn_named_thread(std::move(thread_name), [state = state_] { state->run(); });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  return {};
}

void QueuedLineWriter::push(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  {
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    if (st.stopped) return;
    // The first line that fits after a drop brings the report with it, so
    // the report sits where the lines went missing.
    std::string report = st.dropped > 0 ? st.drop_report() : std::string();
    if (report.size() + text.size() > st.capacity - st.bytes) {
      ++st.dropped;
      return;
    }
    if (!report.empty()) {
      st.dropped = 0;
      st.bytes += report.size();
      st.lines.push_back(std::move(report));
    }
    st.bytes += text.size();
    st.lines.push_back(std::move(text));
  }
  state_->wake.notify_one();
}

bool QueuedLineWriter::flush(Deadline deadline) {
  std::unique_lock lock(state_->mutex);
  // Without a thread, or after the final line, nothing more will be written.
  if (!thread_.joinable() || state_->stopped) return state_->quiet();
  return state_->idle.wait_until(lock, deadline, [&] { return state_->quiet(); });
}

void QueuedLineWriter::write_final(std::string_view line, std::chrono::milliseconds bound) {
  (void)flush(Clock::now() + bound);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
  // The writer ends once it sees the stop; joined, it is not left behind as
  // a finished thread nobody waited for when the process exits. One stuck
  // on a reader that never reads is let go after the bound.
  if (thread_.joinable()) (void)thread_.join_until(Clock::now() + bound);
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  write_before(state_->fd, text, Clock::now() + bound);
}

void write_before(int fd, std::string_view bytes, QueuedLineWriter::Deadline deadline) {
  while (!bytes.empty()) {
    std::int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    pollfd p{fd, POLLOUT, 0};
    int ready = vorlith_platform::retry_eintr([&] { return ::poll(&p, 1, wait_ms); });
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
    // No more than PIPE_BUF at a time: once poll reports room, such a write
    // to a pipe does not block.
    std::size_t size = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::write(fd, bytes.data(), size); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vorlith_core
