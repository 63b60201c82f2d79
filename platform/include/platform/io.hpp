#pragma once
// Whole reads and writes over descriptors, written once so that no caller
// carries its own EINTR loop.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/unique_fd.hpp"

namespace vorlith_platform {

// Calls `f` again while it fails with -1 and errno EINTR; returns the last
// result (errno still holds the cause of a failure).
template <class F>
auto retry_eintr(F&& f) {
  for (;;) {
    auto r = f();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// The one failure that has no errno: a write that accepted no bytes.
enum class IoError { wrote_nothing = 1 };
const std::error_category& io_category() noexcept;
std::error_code make_error_code(IoError e) noexcept;

// A system error as the host reports it everywhere: "Broken pipe (os error 32)".
std::string describe_os_error(std::error_code ec);

// Writes every byte, continuing after partial and interrupted writes. On a
// non-blocking descriptor that is full it waits with poll until it can go on.
// Returns the system error, IoError::wrote_nothing, or none.
std::error_code write_all(int fd, std::string_view bytes) noexcept;
// The same for consecutive pieces, gathered into as few writes as the
// descriptor takes (at most 16 pieces).
std::error_code write_all(int fd, std::span<const std::string_view> pieces) noexcept;

// What a bounded write did: the bytes that went out, and why it stopped
// short of the end (none when everything went out).
struct BoundedWrite {
  std::size_t written = 0;
  std::error_code error;
};

// Writes the pieces (at most 16) to a non-blocking descriptor, waiting with
// poll while it is full: until `deadline` (std::errc::timed_out), or until
// `cancel_fd`, when given, is readable (std::errc::operation_canceled). A
// descriptor that can take bytes is always written, whatever the deadline
// or `cancel_fd` say, so a deadline already passed means "what goes without
// waiting". A blocking descriptor blocks in write as write_all does.
BoundedWrite write_all_until(int fd, std::span<const std::string_view> pieces,
                             std::chrono::steady_clock::time_point deadline, int cancel_fd = -1) noexcept;

// A non-blocking way to write `fd` that changes nothing for other holders of
// it: a pipe or terminal gets a description of its own (reopened by its
// /proc name) and is returned; a socket, or a pipe that cannot be reopened,
// gets the flag on `fd` itself and nothing is returned (write `fd`); anything
// else (a file, /dev/null) is left as it is and nothing is returned.
UniqueFd nonblocking_writer(int fd) noexcept;

// A descriptor that becomes readable, for good, once raised: what a writer
// waiting in write_all_until is told to give up by.
class Alarm {
 public:
  Alarm() noexcept;
  void raise() noexcept;
  // -1 when it could not be made; waits then end only at their deadline.
  int fd() const noexcept { return fd_ ? fd_.get() : -1; }

 private:
  UniqueFd fd_;
};

// A wake-up that one thread waits for beside a descriptor of its own (a
// process's exit, a socket): any thread may wake it, and a wait takes every
// wake raised before it, so none raised between two waits is lost.
class WakeSignal {
 public:
  WakeSignal() noexcept;
  void wake() const noexcept;

  // None of the three: the wait failed (interrupted, say).
  struct Waited {
    bool woken = false;
    bool ready = false;
    bool timed_out = false;
  };
  // Until woken, `fd` readable (-1 for none) or `timeout` passed (none: no
  // limit). Without a wake descriptor of its own (it could not be made)
  // a wait lasts at most 50 ms, so its caller still looks at what changed.
  Waited wait(int fd, std::optional<std::chrono::milliseconds> timeout) const noexcept;

 private:
  UniqueFd fd_;
};

// Reads until the buffer is full or the input ends; a short count means end
// of input. A non-blocking descriptor with nothing to read is waited for.
std::expected<std::size_t, std::error_code> read_up_to(int fd, std::span<char> buffer) noexcept;

// read_up_to from `offset` on, leaving the descriptor's position alone: one
// system call where a seek and a read would take two.
std::expected<std::size_t, std::error_code> pread_up_to(int fd, std::span<char> buffer, off_t offset) noexcept;

// One read, retried only while interrupted: whatever is available now.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) noexcept;

}  // namespace vorlith_platform

template <>
struct std::is_error_code_enum<vorlith_platform::IoError> : std::true_type {};
