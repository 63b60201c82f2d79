#pragma once
#include <system_error>

#include "platform/unique_fd.hpp"

// Durable flushing. The desktop platform has a file-control request that
// also drains the drive's write cache; on Linux fsync(2) is the strongest
// flush available: it writes the data and asks the device to flush its
// cache. Making a new directory entry durable is the caller's second step:
// it full-syncs the directory descriptor as well (an fsync of the parent).
namespace vorlith_platform {

// Flushes the file or directory behind `fd` to stable storage, retrying
// while interrupted by a signal. Returns the system error, or none.
std::error_code full_sync(int fd) noexcept;

// full_sync, then the descriptor is closed whatever the flush gave: for a
// directory opened only to make a rename in it durable.
std::error_code full_sync_and_close(UniqueFd fd) noexcept;

}  // namespace vorlith_platform
