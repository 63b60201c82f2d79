/*
 * Resolves a path to its absolute, symlink-free form, which requires that it exists.
 */
#include "platform/path.hpp"

#include <cerrno>
#include <cstdlib>

namespace vorlith_platform {

std::expected<std::string, std::error_code> canonical_path(std::string_view path) {
  // c_str() would end at an embedded NUL, so "a\0b" would silently resolve as "a".
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  std::string owned(path);
  char* resolved = ::realpath(owned.c_str(), nullptr);
  if (!resolved) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace vorlith_platform
