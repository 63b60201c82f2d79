#pragma once
// Lets tests wait for a run's poller to have looked at its pane a number of
// times, instead of sleeping. Compiled in only for test builds.
#ifdef VORLITH_TEST_SEAMS
#include <chrono>
#include <cstdint>

namespace vorlith_pane::test_seams {

// Called by the poller after each capture has been compared (and sent when
// it changed).
void count_capture(std::uint64_t run_id);

// Waits until the run's poller has finished `count` captures; false when
// `limit` passes first.
bool wait_for_captures(std::uint64_t run_id, std::uint64_t count, std::chrono::milliseconds limit);

// Forgets every count, for a test that starts over with new registries
// (whose run ids begin at 1 again).
void reset_captures();

}  // namespace vorlith_pane::test_seams
#endif
