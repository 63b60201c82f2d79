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

// Waits until the run's poller has finished `more` captures beyond those
// it had finished when called; false when `limit` passes first.
bool wait_for_more_captures(std::uint64_t run_id, std::uint64_t more, std::chrono::milliseconds limit);

}  // namespace vorlith_pane::test_seams
#endif
