#include "vorlith_agent/agent_globals.hpp"

#include <atomic>

namespace vorlith_agent::agent_globals {
namespace {

// Set once, read without a lock: readers see no value or the installed
// one. The installed value is never freed, since threads still running
// while the process exits may read it.
template <class T>
class OnceCell {
 public:
  void install(std::shared_ptr<T> value) {
    auto* fresh = new std::shared_ptr<T>(std::move(value));
    const std::shared_ptr<T>* expected = nullptr;
    if (!slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
  }
  std::shared_ptr<T> get() const {
    const auto* value = slot_.load(std::memory_order_acquire);
    return value ? *value : nullptr;
  }

 private:
  std::atomic<const std::shared_ptr<T>*> slot_{nullptr};
};

OnceCell<session_persist::SessionPersistHook>& persist_cell() {
  static OnceCell<session_persist::SessionPersistHook> cell;
  return cell;
}

OnceCell<memory_hook::MemoryHook>& memory_cell() {
  static OnceCell<memory_hook::MemoryHook> cell;
  return cell;
}

}  // namespace

void install_session_persist_hook(std::shared_ptr<session_persist::SessionPersistHook> hook) {
  persist_cell().install(std::move(hook));
}

void install_memory_hook(std::shared_ptr<memory_hook::MemoryHook> hook) { memory_cell().install(std::move(hook)); }

std::shared_ptr<session_persist::SessionPersistHook> session_persist_hook() { return persist_cell().get(); }

std::shared_ptr<memory_hook::MemoryHook> memory_hook() { return memory_cell().get(); }

}  // namespace vorlith_agent::agent_globals
