#pragma once
// The pipes to a child: a write into its standard input that may find the
// child gone, and the switch to non-blocking ends for an exchange that
// polls.
#include <sys/types.h>

#include <string_view>
#include <system_error>

namespace vorlith_platform {

// One write(2) of `bytes` to `fd`, retried after EINTR. A write after the
// reader closed its end fails with EPIPE and must not end this process with
// SIGPIPE, whatever the process-wide disposition is: the signal is blocked
// on this thread for the write, and a SIGPIPE the write raised is taken off
// the queue before the mask is restored. Returns what write(2) returned,
// errno kept.
ssize_t write_without_sigpipe(int fd, std::string_view bytes);

// Sets O_NONBLOCK on `fd`, keeping its other status flags; the error of the
// failing fcntl(2), else none.
std::error_code set_nonblocking(int fd);

}  // namespace vorlith_platform
