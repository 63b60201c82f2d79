#pragma once
// The inside of a text channel: a bounded Asio channel with its room
// counted beside it.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "app_server/wakeup.hpp"
#include "vorlith_codex/app_server/channel.hpp"

namespace vorlith_codex::app_server::detail {

// An item with an error code is the end marker that the last sender leaves;
// `senders_gone` also tells a receiver that has emptied the queue that
// nothing more will come. The receiver never waits on the raw channel
// itself, only on the wake-up that every text and the end ring, so a send
// resumes a waiting receiver on the sender's own stack when both run on
// one executor.
using RawChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One sender waiting for room. Granted under the permit lock, so a sender
// that gives up can tell whether the room was already handed to it.
struct PermitWaiter {
  explicit PermitWaiter(const boost::asio::any_io_executor& executor) : bell(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  bool granted = false;
};

// Room in the queue is counted beside it: a sender first takes a permit
// (one free place), then puts its text in, which cannot fail for lack of
// room. A permit held between the two steps is a reservation no other
// sender can take. The raw channel has one place more than the permits,
// for the end marker.
struct TextChannelState {
  TextChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(executor, capacity + 1), wakeup(executor), executor(executor), permits(capacity) {}

  RawChannel channel;
  // Woken by each text put in, by the end and by the receiver closing.
  Wakeup wakeup;
  boost::asio::any_io_executor executor;
  std::mutex permit_mutex;
  std::size_t permits;
  std::deque<std::shared_ptr<PermitWaiter>> waiters;
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> receiver_gone{false};
  // The receiver has seen the end.
  bool ended = false;

  void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender();
  // What one taken item means for the receiver; a taken text frees its
  // place for the next permit.
  TextReceiver::Polled take(boost::system::error_code ec, std::string text);
  // The next text or the end without waiting; Empty when neither is there.
  TextReceiver::Polled poll();
  // Waits for the next text or the end; Empty when the wait was called off
  // or the receiver closed under it.
  static boost::asio::awaitable<TextReceiver::Polled> wait_next(std::shared_ptr<TextChannelState> state);

  // A free place without waiting; false when none is free or the receiver
  // is gone.
  bool try_acquire();
  // Waits for a free place; false once the receiver is gone. Cancelling
  // the wait gives back a place granted meanwhile.
  boost::asio::awaitable<bool> acquire();
  // Gives one place back, to the longest waiting sender first.
  void release_permit();
  // The receiver is gone: every waiting sender fails.
  void fail_waiters();
};

}  // namespace vorlith_codex::app_server::detail
