#pragma once
// Test-only crash points inside the session database's transactions;
// release builds have none.
#include <string_view>

namespace vorlith_persistence::session_db::test_seams {

// The environment variable that names the crash point a test wants.
inline constexpr const char* kCrashAtVariable = "VORLITH_TEST_CRASH_AT";
// The exit status of a process ended at a crash point.
inline constexpr int kCrashExitStatus = 86;

// Ends the process at once, as a crash would (no unwinding, nothing
// committed or flushed), when VORLITH_TEST_CRASH_AT equals `point`.
void crash_point(std::string_view point);

}  // namespace vorlith_persistence::session_db::test_seams
