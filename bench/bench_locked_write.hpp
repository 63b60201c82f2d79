#pragma once
// The bare form of one refresh-token store replace, for the benchmarks that
// hold the store against its floor: the lock file taken, a temporary written
// and synced, renamed over the document, the directory synced.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench_support {

inline void bare_locked_write(const std::filesystem::path& dir, const std::string& payload) {
  const auto lock = dir / "cloud-refresh.lock";
  const auto target = dir / "cloud-refresh.json";
  const auto temporary = dir / ".cloud-refresh.json.tmp";
  int l = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l < 0 || ::flock(l, LOCK_EX) != 0) throw std::runtime_error("bare lock failed");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
    throw std::runtime_error("bare write failed");
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || ::fsync(d) != 0) throw std::runtime_error("bare directory sync failed");
  ::close(d);
  ::flock(l, LOCK_UN);
  ::close(l);
}

}  // namespace bench_support
