#pragma once
// A directory of its own for a private git index, made exclusively with
// mode 0700 in the system temporary directory and removed with everything
// in it when it goes, whatever the outcome: no other user can plant a file
// or a link where git will write the index.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/random.hpp"

namespace vorlith_git::detail {

class PrivateIndexDir {
 public:
  // Named `name_prefix` and `random_chars` random letters and digits;
  // failures read "{error_prefix}: {reason}".
  static std::expected<PrivateIndexDir, std::string> create(std::string_view name_prefix, std::size_t random_chars,
                                                            std::string_view error_prefix) {
    std::string base;
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) {
      base = tmpdir;
    } else {
      std::error_code error;
      base = std::filesystem::temp_directory_path(error).string();
      if (error) return std::unexpected(fmt::format("{}: {}", error_prefix, error.message()));
    }
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> bytes(random_chars);
    for (int attempt = 0;; ++attempt) {
      if (auto drawn = vorlith_platform::fill_random(bytes); !drawn)
        return std::unexpected(fmt::format("{}: {}", error_prefix, drawn.error().message()));
      std::string path = base + "/" + std::string(name_prefix);
      for (auto byte : bytes) path += kAlphabet[byte % kAlphabet.size()];
      if (::mkdir(path.c_str(), 0700) == 0) return PrivateIndexDir(std::move(path));
      if (errno != EEXIST || attempt >= 64)
        return std::unexpected(
            fmt::format("{}: {}", error_prefix, std::error_code(errno, std::system_category()).message()));
    }
  }

  PrivateIndexDir(PrivateIndexDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  PrivateIndexDir(const PrivateIndexDir&) = delete;
  PrivateIndexDir& operator=(const PrivateIndexDir&) = delete;
  PrivateIndexDir& operator=(PrivateIndexDir&&) = delete;
  ~PrivateIndexDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // Git creates the index itself.
  std::string index() const { return path_ + "/index"; }

 private:
  explicit PrivateIndexDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace vorlith_git::detail
