// The keeper of the process groups that must end with the process that
// started it. That process starts one keeper, the first time it needs it,
// with the read end of a pipe as descriptor 3 and every signal blocked.
// Each child that leads such a group writes its pid there before it
// executes its program, and the starter writes it again, marked ended,
// once it has reaped that child. When every copy of the pipe's write end is closed (the starter
// has ended, however it ended: the write end closes on exec in its
// children), the keeper kills every group it still holds and ends.
//
//   vorlith-group-guard keep
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "group_guard.hpp"

int main(int argc, char** argv) {
  namespace guard = vorlith_platform::group_guard;
  if (argc != 2 || std::strcmp(argv[1], "keep") != 0) {
    static const char usage[] = "vorlith-group-guard is started by the host to end its commands with it\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  std::unordered_set<pid_t> groups;
  char pending[sizeof(guard::Notice) * 64];
  std::size_t held = 0;
  for (;;) {
    const ssize_t n = ::read(guard::kKeeperDescriptor, pending + held, sizeof pending - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; held - used >= sizeof(guard::Notice); used += sizeof(guard::Notice)) {
      guard::Notice notice;
      std::memcpy(&notice, pending + used, sizeof notice);
      if (notice.group <= 0) continue;
      if (notice.started)
        groups.insert(notice.group);
      else
        groups.erase(notice.group);
    }
    std::memmove(pending, pending + used, held - used);
    held -= used;
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  return 0;
}
