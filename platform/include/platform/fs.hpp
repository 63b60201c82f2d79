#pragma once
#include <system_error>

// Durable flushing. The desktop platform has a file-control request that
// also drains the drive's write cache; on Linux fsync(2) is the strongest
// flush available: it writes the data and asks the device to flush its
// cache. Making a new directory entry durable is the caller's second step:
// it full-syncs the directory descriptor as well (an fsync of the parent).
namespace vorlith_platform {

// Flushes the file or directory behind `fd` to stable storage, retrying
// while interrupted by a signal. Returns the system error, or none.
std::error_code full_sync(int fd) noexcept;

}  // namespace vorlith_platform
