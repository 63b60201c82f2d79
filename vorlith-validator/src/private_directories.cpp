#include "private_directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace vorlith_validator {

std::expected<void, std::error_code> create_private_directories(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path built;
  for (const auto& component : fs::path(path)) {
    built /= component;
    if (component.empty() || component == "/" ) continue;
    if (::mkdir(built.c_str(), kPrivateDirectoryMode) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(std::error_code(error, std::generic_category()));
    struct stat st{};
    if (::stat(built.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
  }
  return {};
}

}  // namespace vorlith_validator
