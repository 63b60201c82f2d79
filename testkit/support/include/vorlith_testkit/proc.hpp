#pragma once
// Reading another process's /proc files from a test. The process may end at
// any moment, between the open and the read included: the kernel then
// answers ESRCH or ENOENT, or a short read. A stream over such a file throws
// from deep inside the standard library (its buffer's underflow reports a
// failed read by exception whatever the stream's mask says), which turns
// "the process has gone" into a failed test. Everything here answers instead.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_testkit {

// The whole of `path` (at most `limit` bytes), or nothing when it cannot be
// opened or read: for /proc files of another process, nothing means gone.
inline std::optional<std::string> read_proc_path(const std::string& path, std::size_t limit = 1 << 20) {
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    const auto got = vorlith_platform::read_some(fd.get(), std::span<char>(chunk, sizeof chunk));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    text.append(chunk, std::min(*got, limit - text.size()));
  }
  return text;
}

// /proc/<pid>/<name>, or nothing once the process has gone.
inline std::optional<std::string> read_proc(pid_t pid, std::string_view name, std::size_t limit = 1 << 20) {
  return read_proc_path("/proc/" + std::to_string(pid) + "/" + std::string(name), limit);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …), or nothing when
// the process has gone (or its stat cannot be read whole).
inline std::optional<char> process_state(pid_t pid) {
  const auto stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: the state follows the
  // last closing one.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// Field `index` (1-based, as proc(5) numbers them) of /proc/<pid>/stat.
inline std::optional<long long> process_stat_field(pid_t pid, int index) {
  const auto stat = read_proc(pid, "stat");
  if (!stat || index < 3) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 2;
  for (int field = 3; field < index; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  try {
    return std::stoll(stat->substr(at));
  } catch (...) {
    return std::nullopt;
  }
}

// Ended: no longer listed, or a zombie waiting for its parent.
inline bool process_gone(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

}  // namespace vorlith_testkit
