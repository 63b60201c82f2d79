#include "private_directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace vorlith_validator {

// Deepest first: the usual case, an attempt below caches that exist, takes
// one mkdir for the directory itself rather than one per ancestor.
std::expected<void, std::error_code> create_private_directories(const std::string& path) {
  namespace fs = std::filesystem;
  if (::mkdir(path.c_str(), kPrivateDirectoryMode) == 0) return {};
  const int error = errno;
  if (error == ENOENT) {
    const auto parent = fs::path(path).parent_path();
    if (parent.empty() || parent == fs::path(path)) return std::unexpected(std::error_code(error, std::generic_category()));
    if (auto made = create_private_directories(parent.string()); !made) return made;
    if (::mkdir(path.c_str(), kPrivateDirectoryMode) == 0) return {};
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  } else if (error != EEXIST) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
  return {};
}

}  // namespace vorlith_validator
