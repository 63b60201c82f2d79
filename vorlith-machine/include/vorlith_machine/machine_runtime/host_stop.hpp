#pragma once
// The host-stop signal of one host generation: a watched boolean, false at
// the start. The service holds the one sender; the actor and each of its
// tasks hold a watcher, read its value at fixed checks and wait for its
// changes. A sender that goes away is a change too, so nothing waits for a
// stop that can no longer come.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vorlith_machine::machine_runtime {

namespace detail {
struct StopState;
}

class HostStopWatcher;

class HostStopSignal {
 public:
  HostStopSignal();
  HostStopSignal(HostStopSignal&& other) noexcept = default;
  HostStopSignal& operator=(HostStopSignal&& other) noexcept;
  HostStopSignal(const HostStopSignal&) = delete;
  HostStopSignal& operator=(const HostStopSignal&) = delete;
  // The sender goes: every watcher sees a change.
  ~HostStopSignal();

  // Stores `value` and tells every watcher, even when it is the same.
  void set(bool value) const;
  bool value() const;
  // How many times the value was set.
  std::uint64_t version() const;
  // How many watchers are alive.
  std::size_t watcher_count() const;
  HostStopWatcher watch() const;

 private:
  void drop();
  std::shared_ptr<detail::StopState> state_;
};

// One watcher; moved, never copied (clone() makes another that has seen
// what this one has seen).
class HostStopWatcher {
 public:
  HostStopWatcher(HostStopWatcher&& other) noexcept;
  HostStopWatcher& operator=(HostStopWatcher&& other) noexcept;
  HostStopWatcher(const HostStopWatcher&) = delete;
  HostStopWatcher& operator=(const HostStopWatcher&) = delete;
  ~HostStopWatcher();

  HostStopWatcher clone() const;

  bool value() const;
  // The value was set since this watcher last looked, or the sender is gone.
  bool has_changed() const;
  bool sender_gone() const;
  // Takes the current version as seen.
  void mark_seen();

  // Calls `wake` (on the thread that sets the value or drops the sender,
  // under the signal's lock: it must only post or signal) at every change
  // until the returned registration is removed.
  std::uint64_t on_change(std::function<void()> wake) const;
  void remove_on_change(std::uint64_t registration) const;

  // Completes at the next change not yet seen (at once when there is one)
  // and marks it seen. Cancellable.
  boost::asio::awaitable<void> changed();

 private:
  friend class HostStopSignal;
  explicit HostStopWatcher(std::shared_ptr<detail::StopState> state, std::uint64_t seen);
  void drop();
  std::shared_ptr<detail::StopState> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace vorlith_machine::machine_runtime
