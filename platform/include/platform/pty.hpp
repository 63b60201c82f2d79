#pragma once
// Pseudo-terminals. The host keeps the master; the slave is opened by the
// child itself (see ProcessSpec::controlling_tty), so no copy of the slave
// stays open in the host and the master sees the hang-up when the child's
// session ends.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace vorlith_platform {

struct PtyPair {
  UniqueFd master;  // read-write, close-on-exec, blocking
  std::string slave_path;
};

// A new PTY pair whose window is rows x cols (pixel sizes 0).
std::expected<PtyPair, std::error_code> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size of the terminal behind `fd` (pixel sizes 0).
std::error_code resize_pty(int fd, std::uint16_t rows, std::uint16_t cols);

}  // namespace vorlith_platform
