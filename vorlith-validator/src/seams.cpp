#include "vorlith_validator/seams.hpp"

#include <atomic>

#include <cstdint>
#include <mutex>

#include "vorlith_validator/dependencies.hpp"

namespace vorlith_validator::test_seams {

#if defined(VORLITH_TEST_SEAMS)
namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(Point, std::string_view)>& hook_slot() {
  static std::function<void(Point, std::string_view)> hook;
  return hook;
}
}  // namespace

void set_hook(std::function<void(Point, std::string_view)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

namespace {
std::atomic<std::int64_t> quarantine_budget_ns{0};
}

void set_quarantine_budget(std::chrono::nanoseconds budget) { quarantine_budget_ns.store(budget.count()); }
#endif

std::chrono::nanoseconds quarantine_budget() {
#if defined(VORLITH_TEST_SEAMS)
  if (const auto set = quarantine_budget_ns.load(); set > 0) return std::chrono::nanoseconds(set);
#endif
  return kQuarantineBudget;
}

void reached([[maybe_unused]] Point point, [[maybe_unused]] std::string_view path) {
#if defined(VORLITH_TEST_SEAMS)
  std::function<void(Point, std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(point, path);
#endif
}

}  // namespace vorlith_validator::test_seams
