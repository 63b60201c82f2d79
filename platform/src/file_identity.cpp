#include "platform/file_identity.hpp"

#include <cerrno>

namespace vorlith_platform {

std::expected<FileIdentity, std::error_code> identity_of_fd(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return FileIdentity::of(st);
}

}  // namespace vorlith_platform
