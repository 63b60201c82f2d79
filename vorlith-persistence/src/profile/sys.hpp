#pragma once
// Small system-call helpers shared by the profile and workspace sources.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/io.hpp"

namespace vorlith_persistence::profile::sys {

using vorlith_platform::retry_eintr;

// mkdir -p: creates the directory and its missing ancestors with `mode`
// (the umask applies). An existing directory (links followed) is accepted,
// also when another thread or process makes it meanwhile. Returns 0 or the
// error number.
int make_directories(const std::string& path, mode_t mode);

// Reads until the end of the file or until `limit` bytes are held, retrying
// interrupted reads. Returns 0 or the error number.
int read_up_to(int fd, std::string& out, std::size_t limit);

// Writes all of `data`, retrying interrupted and partial writes. Returns 0,
// the error number, or -1 when a write transferred nothing.
int write_all(int fd, std::string_view data);

// Clears O_NONBLOCK on a descriptor that was opened non-blocking only so
// that a FIFO could not stall the open. Returns 0 or the error number.
int clear_nonblocking(int fd);

}  // namespace vorlith_persistence::profile::sys
