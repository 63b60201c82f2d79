/*
 * Turns server notifications into typed events, fans them out to subscribers, and carries a
 * one-shot signal that the reader has finished. Broadcasters and subscriptions share one
 * mutex-guarded state: a bounded ring of recent events plus one bell per subscription. Each
 * subscription keeps its own cursor into the numbered stream, so a slow one loses old events and
 * is told how many, while send never waits for it. A bell only says that something changed; the
 * truth is read from the shared state under the lock.
 */
#include "vorlith_codex/app_server/events.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

// Known methods become typed events when their params read cleanly. Unknown methods and unreadable
// params both end as Other with the raw params, so no notification is lost here.
CodexNotification make_notification(const std::string& method, const nlohmann::json& params) {
  namespace n = notification;
  // A read error is of no use to anyone: the event is Other then.
  if (method == "turn/started" || method == "turn/completed") {
    if (auto read = vorlith_core::record::from_value<TurnParams>(params)) {
      if (method == "turn/started") return n::TurnStarted{std::move(*read)};
      return n::TurnCompleted{std::move(*read)};
    }
  } else if (method == "item/started" || method == "item/completed") {
    if (auto read = vorlith_core::record::from_value<ItemParams>(params)) {
      if (method == "item/started") return n::ItemStarted{std::move(*read)};
      return n::ItemCompleted{std::move(*read), params.at("item")};
    }
  } else if (method == "thread/tokenUsage/updated") {
    if (auto read = vorlith_core::record::from_value<TokenUsageParams>(params))
      return n::TokenUsageUpdated{std::move(*read)};
  }
  return n::Other{method, params};
}

// ---------------------------------------------------------------- broadcast

namespace detail {

// Held by shared pointer from both sides, so it outlives whichever goes first. Everything but the
// constant capacity is read and written under the mutex.
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  // The last `capacity` events; the front one has number next - ring.size().
  std::deque<CodexNotification> ring;
  // Number the next event will get. With next at 10 and four events in the ring, these are numbers
  // 6 to 9.
  std::uint64_t next = 0;
  // Messages dropped as too large, ever.
  std::uint64_t dropped = 0;
  // Live broadcasters that share this state. Zero means no further event can come, which
  // subscribers see as the end once they have caught up.
  std::size_t senders = 0;
  std::vector<std::shared_ptr<Bell>> bells;

  void ring_all() {
    // A bell holds one pending ring, and try_send on a full one fails without harm: the waiter
    // looks at the state again anyway, so one ring stands for many changes.
    for (auto& bell : bells) bell->try_send(boost::system::error_code());
  }
};

}  // namespace detail

// Gives the broadcaster a state with itself as the first sender. A default-built or moved-from one
// has no state, and its calls do nothing.
EventBroadcaster EventBroadcaster::create(std::size_t capacity) {
  EventBroadcaster out;
  out.state_ = std::make_shared<detail::BroadcastState>(capacity);
  out.state_->senders = 1;
  return out;
}

EventBroadcaster::EventBroadcaster(const EventBroadcaster& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

EventBroadcaster& EventBroadcaster::operator=(const EventBroadcaster& other) {
  if (this != &other) {
    // The copy counts itself as a sender. The move then releases the old state and takes over that
    // count, so nothing is counted twice.
    EventBroadcaster copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventBroadcaster& EventBroadcaster::operator=(EventBroadcaster&& other) noexcept {
  if (this != &other) {
    // Our share of the old state must be given up first, or its sender count would never reach
    // zero and its subscribers would wait forever.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventBroadcaster::~EventBroadcaster() { release(); }

void EventBroadcaster::release() {
  // Emptying state_ first makes a repeated release harmless. The local pointer is declared before
  // the lock, so the mutex is still alive when the lock lets go of it.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // The last sender wakes everyone, because no later event will do so and waiters must find out
  // that the stream has ended.
  if (--state->senders == 0) state->ring_all();
}

void EventBroadcaster::send(CodexNotification event) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Nobody would ever see it.
  if (state_->bells.empty()) return;
  state_->ring.push_back(std::move(event));
  ++state_->next;
  // The oldest event goes first. A subscriber that had not read it sees the gap from its cursor,
  // so nothing is recorded here.
  if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
  state_->ring_all();
}

void EventBroadcaster::report_dropped() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->dropped;
  state_->ring_all();
}

EventSubscription EventBroadcaster::subscribe(const asio::any_io_executor& executor) const {
  if (!state_) return {};
  auto bell = std::make_shared<detail::Bell>(executor, 1);
  std::lock_guard lock(state_->mutex);
  state_->bells.push_back(bell);
  // The cursor and drop count are taken under the lock that registered the bell. The subscription
  // therefore starts with the next event sent: older ones in the ring are skipped, and none slips
  // in between.
  return EventSubscription(state_, std::move(bell), state_->next, state_->dropped);
}

EventSubscription::EventSubscription(std::shared_ptr<detail::BroadcastState> state, std::shared_ptr<detail::Bell> bell,
                                     std::uint64_t cursor, std::uint64_t dropped_seen)
    : state_(std::move(state)), bell_(std::move(bell)), cursor_(cursor), dropped_seen_(dropped_seen) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    bell_ = std::move(other.bell_);
    cursor_ = other.cursor_;
    dropped_seen_ = other.dropped_seen_;
  }
  return *this;
}

EventSubscription::~EventSubscription() { leave(); }

void EventSubscription::leave() {
  // The bell is taken off the list, so send can again skip its work once no subscription is left.
  // A moved-from subscription has no state and leaves nothing.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  std::erase(state->bells, bell_);
}

namespace {

// Under the broadcast's lock.
std::optional<Received> next_of(detail::BroadcastState& state, std::uint64_t& cursor, std::uint64_t& dropped_seen) {
  // Drops are reported before any event, as one sum since the last report: a total of 5 with 3
  // already seen yields 2.
  if (state.dropped > dropped_seen) {
    const std::uint64_t dropped = state.dropped - dropped_seen;
    dropped_seen = state.dropped;
    return Received(MessagesDropped{dropped});
  }
  // Number of the oldest event still held. With next 10, four events held and cursor 3, first is
  // 6: the caller hears that 3 were lost, the cursor moves to 6, and the following call takes
  // ring[0].
  const std::uint64_t first = state.next - state.ring.size();
  if (cursor < first) {
    const std::uint64_t lost = first - cursor;
    cursor = first;
    return Received(EventLost{lost});
  }
  if (cursor < state.next) return Received(state.ring[static_cast<std::size_t>(cursor++ - first)]);
  // Checked last, so a subscriber gets all events still in the ring before it hears of the end. An
  // empty result below means nothing yet, not the end.
  if (state.senders == 0) return Received(EventsEnded{});
  return std::nullopt;
}

}  // namespace

// Looks at the total since the broadcast began, so it also counts drops from before this
// subscription and those already reported.
bool EventSubscription::any_dropped() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->dropped > 0;
}

std::optional<Received> EventSubscription::poll() {
  if (!state_) return Received(EventsEnded{});
  std::lock_guard lock(state_->mutex);
  return next_of(*state_, cursor_, dropped_seen_);
}

asio::awaitable<Received> EventSubscription::receive() {
  // A ring promises nothing by itself, so the state is polled again after every wait.
  for (;;) {
    if (auto next = poll()) co_return std::move(*next);
    co_await wait();
  }
}

asio::awaitable<void> EventSubscription::wait() {
  if (!state_) co_return;
  std::shared_ptr<detail::Bell> bell;
  {
    // The check and the change of bells share one lock. An event sent before it is seen by the
    // check, and one sent after it rings the new bell, so no wake-up is missed.
    std::lock_guard lock(state_->mutex);
    // Something to take (a loss implies one), or the end.
    if (cursor_ < state_->next || state_->senders == 0 || state_->dropped > dropped_seen_) co_return;
    // A fresh bell for each wait: this Asio leaves a channel whose
    // receive was cancelled refusing try_send, so an old bell might
    // never ring again.
    bell = std::make_shared<detail::Bell>(bell_->get_executor(), 1);
    std::replace(state_->bells.begin(), state_->bells.end(), bell_, bell);
    bell_ = bell;
  }
  // The lock is gone by now, so senders are not blocked while this coroutine sleeps. The local
  // pointer keeps the bell alive meanwhile.
  auto [ec] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  // Only a cancelled wait fails; the bell is never closed.
  if (ec) throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------- exit signal

struct ExitSignal::State {
  explicit State(const asio::any_io_executor& executor) : bell(executor, 1) {}
  // The real answer to whether completion has happened; the bell serves only to wake waiters.
  std::atomic<bool> done{false};
  detail::Bell bell;
};

ExitSignal::Pair ExitSignal::create(const asio::any_io_executor& executor) {
  auto state = std::make_shared<State>(executor);
  return Pair{Sender(state), Receiver(state)};
}

ExitSignal::Sender& ExitSignal::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    complete();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ExitSignal::Sender::complete() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  // Set before the bell closes, so a receiver woken by the close finds it true and does not take
  // the wake-up for a cancellation.
  state->done.store(true, std::memory_order_release);
  // Wakes a waiting receiver and every later wait at once.
  state->bell.close();
}

bool ExitSignal::Receiver::ready() const { return state_ && state_->done.load(std::memory_order_acquire); }

asio::awaitable<void> ExitSignal::Receiver::wait() const {
  // The copy keeps the state alive across the suspension even if this receiver goes away.
  auto state = state_;
  if (!state) co_return;
  while (!state->done.load(std::memory_order_acquire)) {
    auto [ec] = co_await state->bell.async_receive(asio::as_tuple(asio::use_awaitable));
    // Closed means completed; anything else is a cancelled wait.
    if (ec && !state->done.load(std::memory_order_acquire)) throw boost::system::system_error(ec);
  }
}

}  // namespace vorlith_codex::app_server
