#include "vorlith_core/stderr_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace vorlith_core {
namespace {
std::mutex& stderr_mutex() {
  static std::mutex* m = new std::mutex();  // outlives every thread that may log
  return *m;
}
}  // namespace

void write_stderr_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_stderr() { std::lock_guard lock(stderr_mutex()); }

}  // namespace vorlith_core
