#include "vorlith_persistence/session_db/test_seams.hpp"

#ifdef VORLITH_TEST_SEAMS
#include <unistd.h>

#include <cstdlib>

namespace vorlith_persistence::session_db::test_seams {

void crash_point(std::string_view point) {
  const char* wanted = std::getenv(kCrashAtVariable);
  if (wanted && point == wanted) ::_exit(kCrashExitStatus);
}

}  // namespace vorlith_persistence::session_db::test_seams
#endif
