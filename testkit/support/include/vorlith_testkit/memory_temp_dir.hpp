#pragma once
// A private temporary directory in memory (/dev/shm) when the machine offers
// one, else in the usual temporary directory: for a test that makes and
// removes hundreds of thousands of entries, which memory takes in a small
// part of the time a disk's journal does. Removed with its contents.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlith_testkit {

class MemoryTempDir {
 public:
  explicit MemoryTempDir(std::string_view prefix = "vorlith-test") {
    std::error_code error;
    std::filesystem::path parent = "/dev/shm";
    if (!std::filesystem::is_directory(parent, error) || ::access(parent.c_str(), W_OK) != 0)
      parent = std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~MemoryTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `rest` inside the directory, as text.
  std::string operator/(std::string_view rest) const { return (path_ / rest).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlith_testkit
