#pragma once
// The gate test workers wait at, and the ways they wait there.
#include "vorlith_build/seams.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// A gate that test workers wait on until a test request opens it.
struct TestLatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  unsigned entered = 0;  // workers that reached the gate

  // Counts the caller in and waits until the gate opens.
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    count_in();
    cv.wait(lock, [&] { return open; });
  }

  // Counts the caller in and waits until the gate opens or `bound` passes.
  template <class Rep, class Period>
  void enter_and_wait_for(std::chrono::duration<Rep, Period> bound) {
    std::unique_lock lock(mutex);
    count_in();
    cv.wait_for(lock, bound, [&] { return open; });
  }

  // Counts a worker in and waits until the gate opens or the worker is told
  // to stop; the stop flag notifies no one, so it is polled. With `stuck`,
  // the worker once counted never leaves: one blocked where no stop flag
  // reaches it. Whether the gate was open when the worker left.
  bool hold_worker(const WorkerContext& worker, bool stuck = false) {
    std::unique_lock lock(mutex);
    count_in();
    if (stuck) cv.wait(lock, [] { return false; });
    while (!open && !worker.stop_requested()) cv.wait_for(lock, std::chrono::milliseconds(5));
    return open;
  }

 private:
  void count_in() {
    ++entered;
    cv.notify_all();
  }
};

// Starts a worker of the request's family that holds at the test latch (see
// hold_worker) and then answers whether it was told to stop.
std::optional<HostResponse> start_test_latch_hold(MethodContext& ctx, bool stuck = false);

}  // namespace vorlith_host::router
#endif
