#pragma once
// A private temporary directory for one test, by its canonical path (so a
// path a child process prints compares equal), removed with its contents.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlith_testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vorlith-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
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
  std::filesystem::path path_;
};

}  // namespace vorlith_testkit
