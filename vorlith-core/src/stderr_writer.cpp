#include "vorlith_core/stderr_writer.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/io.hpp"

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
  // Not write_all: a non-blocking standard error that is full drops the
  // rest of the line rather than waiting for a reader that may never come.
  while (left > 0) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::write(STDERR_FILENO, p, left); });
    if (n < 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_stderr() { std::lock_guard lock(stderr_mutex()); }

}  // namespace vorlith_core
