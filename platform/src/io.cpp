#include "platform/io.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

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
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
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

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) noexcept {
  ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::string describe_os_error(std::error_code ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace vorlith_platform
