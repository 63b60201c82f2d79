#include "platform/fs.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/io.hpp"

namespace vorlith_platform {

std::error_code full_sync(int fd) noexcept {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return std::error_code(errno, std::system_category());
  return {};
}

std::error_code full_sync_and_close(UniqueFd fd) noexcept {
  std::error_code error = full_sync(fd.get());
  fd.reset();
  return error;
}

}  // namespace vorlith_platform
