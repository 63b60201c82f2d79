#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

#ifdef VORLITH_TEST_SEAMS
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace vorlith_persistence::session_db::test_seams {

void crash_point(std::string_view point) {
  const char* wanted = std::getenv(kCrashAtVariable);
  // A crash ends every thread at once: exit_group, not _exit, so that no
  // exit hook (a sanitizer's leak and thread checks) runs as if the
  // process had ended normally.
  if (wanted && point == wanted) ::syscall(SYS_exit_group, kCrashExitStatus);
}

}  // namespace vorlith_persistence::session_db::test_seams
#endif
