#pragma once
// The inside of a text channel, for the transport, which waits on a channel
// and on the WebSocket at once.
#include <atomic>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "vorlith_codex/app_server/channel.hpp"

namespace vorlith_codex::app_server::detail {

// An item with an error code is the end marker that the last sender leaves
// when there is room for it; when there is none, `senders_gone` tells the
// receiver once it has emptied the queue (no sender is left to fill it again).
using RawChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct TextChannelState {
  TextChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(executor, capacity) {}

  RawChannel channel;
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> receiver_gone{false};
  // The receiver has seen the end.
  bool ended = false;

  void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender();
  // What one taken item means for the receiver.
  TextReceiver::Polled take(boost::system::error_code ec, std::string text);
};

}  // namespace vorlith_codex::app_server::detail
