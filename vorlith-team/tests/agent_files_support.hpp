#pragma once
// Real files for the agent watcher and agent insight tests: a temporary
// tree removed afterwards, files of given sizes and times, and the
// descriptor of a directory in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "vorlith_team/file_time.hpp"
#include "vorlith_testkit/waits.hpp"

namespace agent_files {

namespace fs = std::filesystem;
using vorlith_testkit::kLongWait;

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-team-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths compared with resolved ones match.
    root_ = fs::canonical(pattern);
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view relative) const { return root_ / relative; }

 private:
  fs::path root_;
};

// The error of a result, or a text saying there was none, so that a check
// of an error never reads the error of a success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void set_modified(const fs::path& path, vorlith_team::FileTime time) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(time.seconds);
  times[0].tv_nsec = static_cast<long>(time.nanoseconds);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

inline vorlith_team::FileTime seconds_ago(std::int64_t seconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<std::int64_t>(now.tv_sec) - seconds, static_cast<std::int64_t>(now.tv_nsec)};
}

inline vorlith_platform::UniqueFd open_dir(const fs::path& path) {
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

}  // namespace agent_files
