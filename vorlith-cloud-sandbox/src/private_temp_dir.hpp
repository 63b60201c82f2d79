#pragma once
// Copies of the user's repository (archives, index copies, patches) must not
// be readable by other local users while they sit in the shared temporary
// directory, whatever the umask: they go into a directory only this user can
// enter, removed with everything in it.
#include <stdlib.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlith_cloud_sandbox::detail {

class PrivateTempDir {
 public:
  // A new directory "<prefix>XXXXXX" (mode 0700) under the temporary
  // directory (TMPDIR, else the system's).
  static std::expected<PrivateTempDir, std::error_code> make(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    return PrivateTempDir(std::filesystem::path(pattern));
  }
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace vorlith_cloud_sandbox::detail
