#include "profile/sys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile::sys {

namespace {
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_one(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int e = errno;
  if (e != ENOENT && is_directory(path)) return 0;
  return e;
}
}  // namespace

int make_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return 0;
  int e = make_one(path, mode);
  if (e != ENOENT) return e;
  if (auto parent = parent_path(path); parent && !parent->empty()) {
    if (int pe = make_directories(*parent, mode); pe != 0) return pe;
  } else if (!parent) {
    return ENOENT;
  }
  return make_one(path, mode);
}

int read_up_to(int fd, std::string& out, std::size_t limit) {
  // Reads straight into the string: a caller that reserved the size from
  // fstat (plus one byte to see the end) gets the whole file in one buffer.
  while (out.size() < limit) {
    if (out.capacity() == out.size()) out.reserve(std::min(limit, std::max<std::size_t>(out.size() * 2, 8192)));
    std::size_t old = out.size();
    std::size_t want = std::min(out.capacity() - old, limit - old);
    out.resize(old + want);
    auto n = vorlith_platform::read_up_to(fd, std::span<char>(out.data() + old, want));
    if (!n) {
      out.resize(old);
      return n.error().value();
    }
    out.resize(old + *n);
    if (*n < want) break;  // a short count is the end of the file
  }
  return 0;
}

int write_all(int fd, std::string_view data) {
  auto ec = vorlith_platform::write_all(fd, data);
  if (!ec) return 0;
  if (ec == vorlith_platform::IoError::wrote_nothing) return -1;
  return ec.value();
}

int clear_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return errno;
  if ((flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return errno;
  return 0;
}

}  // namespace vorlith_persistence::profile::sys
