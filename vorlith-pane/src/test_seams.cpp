#include "vorlith_build/seams.hpp"
#include "vorlith_pane/test_seams.hpp"

#ifdef VORLITH_TEST_SEAMS
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace vorlith_pane::test_seams {
namespace {

struct Captures {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::uint64_t> by_run;
};

// Never destroyed: pollers may still count while the process ends.
Captures& captures() {
  static auto* c = new Captures;
  return *c;
}

std::atomic<std::int64_t> poll_step_bound_ms{0};

}  // namespace

void count_capture(std::uint64_t run_id) {
  auto& c = captures();
  {
    std::lock_guard lock(c.mutex);
    ++c.by_run[run_id];
  }
  c.changed.notify_all();
}

bool wait_for_more_captures(std::uint64_t run_id, std::uint64_t more, std::chrono::milliseconds limit) {
  auto& c = captures();
  std::unique_lock lock(c.mutex);
  const std::uint64_t target = c.by_run[run_id] + more;
  return c.changed.wait_for(lock, limit, [&] { return c.by_run[run_id] >= target; });
}

void set_poll_step_bound(std::chrono::milliseconds bound) {
  poll_step_bound_ms.store(bound.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds poll_step_bound(std::chrono::milliseconds product) {
  const std::int64_t set = poll_step_bound_ms.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds(set) : product;
}

}  // namespace vorlith_pane::test_seams
#endif
