#pragma once
// A private temporary directory for one test, by its canonical path (so a
// path a child process prints compares equal), removed with its contents.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlith_testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vorlith-test")
      : TempDir(std::filesystem::temp_directory_path(), prefix) {}

  // In memory (/dev/shm) when the machine offers it, else where the plain
  // constructor puts it: for a test that makes and removes hundreds of
  // thousands of entries, which memory takes in a small part of the time a
  // disk's journal does.
  static TempDir in_memory(std::string_view prefix = "vorlith-test") {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0) return TempDir(shm, prefix);
    return TempDir(prefix);
  }

  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `rest` inside the directory, as text.
  std::string operator/(std::string_view rest) const { return (path_ / rest).string(); }

 private:
  TempDir(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }

  std::filesystem::path path_;
};

}  // namespace vorlith_testkit
