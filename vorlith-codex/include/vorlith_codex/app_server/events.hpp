#pragma once
// What the reader makes of the server's notifications, how they reach the
// controller (a broadcast that never makes the reader wait), and the
// signal that the reader has ended.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_codex::app_server {

// The params of item/started and item/completed.
struct ItemParams {
  std::string threadId;
  std::string turnId;
  ItemIdentity item;

  bool operator==(const ItemParams&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<ItemParams>("ItemParams", r::UnknownKeys::Skip, r::field("threadId", &ItemParams::threadId),
                                r::field("turnId", &ItemParams::turnId), r::field("item", &ItemParams::item));
    return d;
  }
};

// The params of thread/tokenUsage/updated.
struct TokenUsageParams {
  std::string threadId;
  std::string turnId;
  TokenUsage tokenUsage;

  bool operator==(const TokenUsageParams&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<TokenUsageParams>(
        "TokenUsageParams", r::UnknownKeys::Skip, r::field("threadId", &TokenUsageParams::threadId),
        r::field("turnId", &TokenUsageParams::turnId), r::field("tokenUsage", &TokenUsageParams::tokenUsage));
    return d;
  }
};

namespace notification {
struct TurnStarted {
  TurnParams params;
  bool operator==(const TurnStarted&) const = default;
};
struct ItemStarted {
  ItemParams params;
  bool operator==(const ItemStarted&) const = default;
};
struct ItemCompleted {
  ItemParams params;
  // The item as received, for the members its identity does not read
  // (an agent message's text).
  nlohmann::json item;
  bool operator==(const ItemCompleted&) const = default;
};
struct TurnCompleted {
  TurnParams params;
  bool operator==(const TurnCompleted&) const = default;
};
struct TokenUsageUpdated {
  TokenUsageParams params;
  bool operator==(const TokenUsageUpdated&) const = default;
};
// Any other method, or one of the above whose params did not read.
struct Other {
  std::string method;
  nlohmann::json params;
  bool operator==(const Other&) const = default;
};
}  // namespace notification

using CodexNotification =
    std::variant<notification::TurnStarted, notification::ItemStarted, notification::ItemCompleted,
                 notification::TurnCompleted, notification::TokenUsageUpdated, notification::Other>;

// The typed event of one notification; never fails.
CodexNotification make_notification(const std::string& method, const nlohmann::json& params);

inline constexpr std::size_t kEventBroadcastCapacity = 256;

namespace detail {
struct BroadcastState;
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace detail

// One subscriber's next step.
struct EventLost {
  std::uint64_t count = 0;
  bool operator==(const EventLost&) const = default;
};
struct EventsEnded {
  bool operator==(const EventsEnded&) const = default;
};
// Messages over the transport's bound that the server sent since the last
// look: their content is gone, so no notification stands for them.
struct MessagesDropped {
  std::uint64_t count = 0;
  bool operator==(const MessagesDropped&) const = default;
};
using Received = std::variant<CodexNotification, EventLost, EventsEnded, MessagesDropped>;

// What the controller's events say of a dropped message: the turn it
// belonged to can no longer be followed, while the connection still can
// stop it.
inline constexpr std::string_view kMessageDroppedText =
    "Codex App Server sent a message over 16 MiB; it was dropped and the turn stopped";

class EventSubscription;

// The sending side; copies share it. Holds the last 256 notifications; a
// send never waits. When every sender is gone, subscribers see the end once
// they have taken what is left.
class EventBroadcaster {
 public:
  EventBroadcaster() = default;
  static EventBroadcaster create(std::size_t capacity = kEventBroadcastCapacity);
  EventBroadcaster(const EventBroadcaster& other);
  EventBroadcaster& operator=(const EventBroadcaster& other);
  EventBroadcaster(EventBroadcaster&& other) noexcept = default;
  EventBroadcaster& operator=(EventBroadcaster&& other) noexcept;
  ~EventBroadcaster();

  void send(CodexNotification event) const;
  // A message too large to read was dropped: every subscriber learns it
  // before its next notification, however far behind it is.
  void report_dropped() const;
  // Sees what is sent from now on.
  EventSubscription subscribe(const boost::asio::any_io_executor& executor) const;
  void release();
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(std::shared_ptr<detail::BroadcastState> state, std::shared_ptr<detail::Bell> bell,
                    std::uint64_t cursor, std::uint64_t dropped_seen);
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription();

  // The next notification in order; when the subscriber fell too far
  // behind, first how many it lost (once), then the oldest still held.
  // Dropped messages are told first of all, once.
  boost::asio::awaitable<Received> receive();
  // The same without waiting; none when nothing is there yet.
  std::optional<Received> poll();
  // Until poll has something to give; takes nothing, so a wait called off
  // loses nothing.
  boost::asio::awaitable<void> wait();
  bool valid() const { return state_ != nullptr; }
  // Whether the server ever sent a message too large to read, told or not.
  bool any_dropped() const;

 private:
  void leave();

  std::shared_ptr<detail::BroadcastState> state_;
  std::shared_ptr<detail::Bell> bell_;
  std::uint64_t cursor_ = 0;
  std::uint64_t dropped_seen_ = 0;
};

// Completes once, when the reader ends (also when its sender is dropped).
class ExitSignal {
 public:
  struct State;
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { complete(); }
    void complete();

   private:
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool valid() const { return state_ != nullptr; }
    bool ready() const;
    // Until the signal has completed.
    boost::asio::awaitable<void> wait() const;

   private:
    std::shared_ptr<State> state_;
  };
  struct Pair {
    Sender sender;
    Receiver receiver;
  };
  static Pair create(const boost::asio::any_io_executor& executor);
};

}  // namespace vorlith_codex::app_server
