#include "vorlith_build/seams.hpp"
#include "vorlith_validator/seams.hpp"

#include <atomic>

#include <cstdint>
#include <mutex>

#include "platform/build_deadline.hpp"
#include "platform/lowerable_bound.hpp"
#include "vorlith_validator/dependencies.hpp"

namespace vorlith_validator::test_seams {

namespace {
constinit vorlith_platform::LowerableBound node_discovery_limit{kNodeDiscoveryDirectoryLimit};
}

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

void set_node_discovery_directory_limit(std::uint64_t directories) { node_discovery_limit.set(directories); }
#endif

std::uint64_t node_discovery_directory_limit() { return node_discovery_limit.get(); }

std::chrono::nanoseconds quarantine_budget() {
#if defined(VORLITH_TEST_SEAMS)
  if (const auto set = quarantine_budget_ns.load(); set > 0) return std::chrono::nanoseconds(set);
#endif
  // A host under test removes its runtime directories on a machine busy
  // with hundreds of others, where 250 ms can pass before the first entry
  // goes and a validation that passed would be reported as broken.
  return vorlith_platform::build_deadline(kQuarantineBudget, "VORLITH_TEST_QUARANTINE_MS");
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
