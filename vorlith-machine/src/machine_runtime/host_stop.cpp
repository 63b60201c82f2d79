/*
 * A stop flag shared by one signal and its watchers through a single mutex-guarded state, which
 * the last owner frees. Each set raises a version number and runs the registered wakes; a watcher
 * compares that version with the one it last saw, so a change made while nobody waits is still
 * noticed. Dropping the signal counts as a change too. The coroutine at the end turns a wake into
 * a channel message and waits until the watcher sees a change.
 */
#include "vorlith_machine/machine_runtime/host_stop.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;

namespace detail {
struct StopState {
  mutable std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t watchers = 0;
  std::uint64_t next_registration = 1;
  std::map<std::uint64_t, std::function<void()>> wakes;

  // The caller holds the mutex, which is not recursive, so a wake must not call back into the
  // signal or a watcher.
  void notify_locked() {
    for (auto& [id, wake] : wakes) wake();
  }
};
}  // namespace detail

HostStopSignal::HostStopSignal() : state_(std::make_shared<detail::StopState>()) {}

HostStopSignal& HostStopSignal::operator=(HostStopSignal&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

HostStopSignal::~HostStopSignal() { drop(); }

void HostStopSignal::drop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->notify_locked();
  }
  // Released after the lock: this may be the state's last owner.
  state_.reset();
}

void HostStopSignal::set(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  // Raised even when the value stays the same, so setting true twice counts as two changes.
  ++state_->version;
  state_->notify_locked();
}

bool HostStopSignal::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::uint64_t HostStopSignal::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

std::size_t HostStopSignal::watcher_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->watchers;
}

HostStopWatcher HostStopSignal::watch() const {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(state_->mutex);
    seen = state_->version;
  }
  // The lock is released first because the constructor takes it again. A set in between, say from
  // version 3 to 4, leaves seen at 3 and is reported as a change.
  return HostStopWatcher(state_, seen);
}

HostStopWatcher::HostStopWatcher(std::shared_ptr<detail::StopState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {
  std::lock_guard lock(state_->mutex);
  ++state_->watchers;
}

// The watcher count moves along unchanged: the source's state is now null, so its drop does
// nothing.
HostStopWatcher::HostStopWatcher(HostStopWatcher&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

HostStopWatcher& HostStopWatcher::operator=(HostStopWatcher&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

HostStopWatcher::~HostStopWatcher() { drop(); }

void HostStopWatcher::drop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->watchers;
  }
  state_.reset();
}

// The copy inherits seen_, so a change this watcher has not marked is also new to the clone.
HostStopWatcher HostStopWatcher::clone() const { return HostStopWatcher(state_, seen_); }

bool HostStopWatcher::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool HostStopWatcher::has_changed() const {
  std::lock_guard lock(state_->mutex);
  // Stays true once the signal is gone, whatever mark_seen() does; changed() then returns without
  // waiting, so a loop around it needs sender_gone() to end.
  return state_->version != seen_ || !state_->sender_alive;
}

bool HostStopWatcher::sender_gone() const {
  std::lock_guard lock(state_->mutex);
  return !state_->sender_alive;
}

void HostStopWatcher::mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
}

std::uint64_t HostStopWatcher::on_change(std::function<void()> wake) const {
  std::lock_guard lock(state_->mutex);
  const auto id = state_->next_registration++;
  state_->wakes.emplace(id, std::move(wake));
  return id;
}

void HostStopWatcher::remove_on_change(std::uint64_t registration) const {
  std::lock_guard lock(state_->mutex);
  state_->wakes.erase(registration);
}

asio::awaitable<void> HostStopWatcher::changed() {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  // Registered before the check, so that a change between the two is not
  // missed.
  const auto registration = on_change([wake] { wake->try_send(boost::system::error_code()); });
  // Unregisters on return, on a throw and when the suspended coroutine is destroyed. It refers to
  // this watcher, which must stay in place until then.
  struct Unregister {
    const HostStopWatcher& watcher;
    std::uint64_t id;
    ~Unregister() { watcher.remove_on_change(id); }
  } unregister{*this, registration};
  // The channel holds one message and further sends are dropped; none is lost, since the version
  // is checked again after each receive.
  while (!has_changed()) {
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
  // Takes the latest version, so going from 3 to 6 gives one return, not three.
  mark_seen();
}

}  // namespace vorlith_machine::machine_runtime
