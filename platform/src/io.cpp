#include "platform/io.hpp"
#include "platform/pipe_write.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vorlith_platform {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorlith_platform.io"; }
  std::string message(int value) const override {
    switch (static_cast<IoError>(value)) {
      case IoError::wrote_nothing:
        return "failed to write whole buffer";
    }
    return "unknown io error";
  }
};

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// Waits until `fd` is ready for `events`; readiness includes errors and
// hang-ups, which the following read or write then reports.
std::error_code wait_ready(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return last_error();
  return {};
}

}  // namespace

const std::error_category& io_category() noexcept {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoError e) noexcept { return {static_cast<int>(e), io_category()}; }

namespace {

// Moves past the `n` bytes a vectored write took: whole pieces are dropped
// and a piece taken in part starts after what was written.
void skip_written(iovec*& next, std::size_t& count, std::size_t n) {
  while (count > 0 && n >= next->iov_len) {
    n -= next->iov_len;
    ++next;
    --count;
  }
  if (count > 0) {
    next->iov_base = static_cast<char*>(next->iov_base) + n;
    next->iov_len -= n;
  }
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
      if (auto ec = wait_ready(fd, POLLOUT)) return ec;
      continue;
    }
    if (n == 0) return IoError::wrote_nothing;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_all(int fd, std::span<const std::string_view> pieces) noexcept {
  constexpr std::size_t kMaxPieces = 16;
  if (pieces.size() > kMaxPieces) return std::make_error_code(std::errc::invalid_argument);
  iovec vectors[kMaxPieces];
  std::size_t count = 0;
  for (auto piece : pieces)
    if (!piece.empty()) vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  iovec* next = vectors;
  while (count > 0) {
    ssize_t n = retry_eintr([&] { return ::writev(fd, next, static_cast<int>(count)); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
      if (auto ec = wait_ready(fd, POLLOUT)) return ec;
      continue;
    }
    if (n == 0) return IoError::wrote_nothing;
    skip_written(next, count, static_cast<std::size_t>(n));
  }
  return {};
}

BoundedWrite write_all_until(int fd, std::span<const std::string_view> pieces,
                             std::chrono::steady_clock::time_point deadline, int cancel_fd) noexcept {
  constexpr std::size_t kMaxPieces = 16;
  BoundedWrite outcome;
  if (pieces.size() > kMaxPieces) {
    outcome.error = std::make_error_code(std::errc::invalid_argument);
    return outcome;
  }
  iovec vectors[kMaxPieces];
  std::size_t count = 0;
  for (auto piece : pieces)
    if (!piece.empty()) vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  iovec* next = vectors;
  while (count > 0) {
    ssize_t n = retry_eintr([&] { return ::writev(fd, next, static_cast<int>(count)); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        outcome.error = last_error();
        return outcome;
      }
      // Full: wait for room, the deadline or the cancellation, whichever
      // comes first. A deadline already passed still polls once, so room
      // that is there is used.
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
      int ready = retry_eintr([&] { return ::poll(p, cancel_fd >= 0 ? 2 : 1, timeout); });
      if (ready < 0) {
        outcome.error = last_error();
        return outcome;
      }
      if (p[0].revents != 0) continue;  // room, or an error the next write reports
      if (cancel_fd >= 0 && p[1].revents != 0) {
        outcome.error = std::make_error_code(std::errc::operation_canceled);
        return outcome;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.error = std::make_error_code(std::errc::timed_out);
        return outcome;
      }
      continue;  // a wait cut at its 60-second cap
    }
    if (n == 0) {
      outcome.error = IoError::wrote_nothing;
      return outcome;
    }
    outcome.written += static_cast<std::size_t>(n);
    skip_written(next, count, static_cast<std::size_t>(n));
  }
  return outcome;
}

std::expected<std::size_t, std::error_code> read_up_to(int fd, std::span<char> buffer) noexcept {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data() + done, buffer.size() - done); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
      if (auto ec = wait_ready(fd, POLLIN)) return std::unexpected(ec);
      continue;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::size_t, std::error_code> pread_up_to(int fd, std::span<char> buffer, off_t offset) noexcept {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = retry_eintr(
        [&] { return ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done)); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
      if (auto ec = wait_ready(fd, POLLIN)) return std::unexpected(ec);
      continue;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) noexcept {
  ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::string describe_os_error(std::error_code ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

UniqueFd nonblocking_writer(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd own(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) return own;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return {};
}

Alarm::Alarm() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Alarm::raise() noexcept {
  if (!fd_) return;
  std::uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);
}

WakeSignal::WakeSignal() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::wake() const noexcept {
  if (!fd_) return;
  const std::uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);
}

WakeSignal::Waited WakeSignal::wait(int fd, std::optional<std::chrono::milliseconds> timeout) const noexcept {
  constexpr std::chrono::milliseconds kWithoutWake{50};
  if (!fd_) timeout = timeout ? std::min(*timeout, kWithoutWake) : kWithoutWake;
  pollfd fds[2] = {{fd_ ? fd_.get() : -1, POLLIN, 0}, {fd, POLLIN, 0}};
  const int limit = timeout ? static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, INT32_MAX)) : -1;
  Waited waited;
  const int n = ::poll(fds, 2, limit);
  waited.timed_out = n == 0;
  if (n <= 0) return waited;
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    (void)::read(fd_.get(), &count, sizeof count);
    waited.woken = true;
  }
  waited.ready = fd >= 0 && fds[1].revents != 0;
  return waited;
}

ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    timespec now{0, 0};
    retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &now); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

}  // namespace vorlith_platform
