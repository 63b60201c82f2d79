#include "vorlith_validator/seams.hpp"

#include <mutex>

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
#endif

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
