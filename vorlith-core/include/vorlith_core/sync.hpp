#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlith_core {

// A mutex that becomes poisoned when a guard is released while its thread is
// unwinding from an exception, so later holders can tell that the guarded
// state may be half-updated. Each owner decides what poison means for it.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonMutex& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Whether an earlier holder unwound while holding the lock.
    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(*this); }
  // The guard when no one holds the lock; none, without waiting, when
  // someone does.
  std::optional<Guard> try_lock() {
    Guard guard(*this, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return guard;
  }
  // Safe from any thread, with or without the lock.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace vorlith_core
