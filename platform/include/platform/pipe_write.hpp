#pragma once
// A write into a child's standard input that may find the child gone.
#include <sys/types.h>

#include <string_view>

namespace vorlith_platform {

// One write(2) of `bytes` to `fd`, retried after EINTR. A write after the
// reader closed its end fails with EPIPE and must not end this process with
// SIGPIPE, whatever the process-wide disposition is: the signal is blocked
// on this thread for the write, and a SIGPIPE the write raised is taken off
// the queue before the mask is restored. Returns what write(2) returned,
// errno kept.
ssize_t write_without_sigpipe(int fd, std::string_view bytes);

}  // namespace vorlith_platform
