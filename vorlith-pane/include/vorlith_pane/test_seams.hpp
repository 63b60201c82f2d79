#pragma once
// Lets tests wait for a run's poller to have looked at its pane a number of
// times, instead of sleeping, and widen the poller's bound on its tmux work.
// Compiled in only for test builds.
#include <chrono>
#include <cstdint>

namespace vorlith_pane::test_seams {

// Called by the poller after each capture has been compared (and sent when
// it changed).
void count_capture(std::uint64_t run_id);

// Waits until the run's poller has finished `more` captures beyond those
// it had finished when called; false when `limit` passes first.
bool wait_for_more_captures(std::uint64_t run_id, std::uint64_t more, std::chrono::milliseconds limit);

// The bound of each of the poller's tmux steps (a lease renewal, a capture)
// is a second; on a loaded machine a renewal's several tmux commands can
// take longer, which ends the run. Tests whose subject is not that bound
// widen it; zero gives the second back.
void set_poll_step_bound(std::chrono::milliseconds bound);

// The bound a poller step gets: the one set above, else `product`.
std::chrono::milliseconds poll_step_bound(std::chrono::milliseconds product);

}  // namespace vorlith_pane::test_seams
