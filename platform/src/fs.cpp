#include "platform/fs.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorlith_platform {

std::error_code full_sync(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace vorlith_platform
