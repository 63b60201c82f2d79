#pragma once
// The bounded queues of texts between the transport and the layers above.
// A channel has any number of senders (copies of one TextSender) and one
// receiver. When every sender is gone the receiver still takes what was
// queued and then sees the end; when the receiver is gone every send, also
// one waiting for room, fails.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorlith_codex::app_server {

namespace detail {
struct TextChannelState;
}

enum class TrySend { Sent, Full, Closed };

// One reserved place in a channel: no other sender can take it. Sending
// through it never waits; dropping it unused gives the place back.
class TextPermit {
 public:
  explicit TextPermit(std::shared_ptr<detail::TextChannelState> state) : state_(std::move(state)) {}
  TextPermit(TextPermit&& other) noexcept = default;
  TextPermit& operator=(TextPermit&& other) noexcept;
  TextPermit(const TextPermit&) = delete;
  TextPermit& operator=(const TextPermit&) = delete;
  ~TextPermit();

  // Uses the place; false when the receiver has gone meanwhile (the text
  // is dropped).
  bool send(std::string text) &&;

 private:
  std::shared_ptr<detail::TextChannelState> state_;
};

class TextSender {
 public:
  // The state's sender count already includes this one.
  struct Counted {};

  TextSender() = default;
  explicit TextSender(std::shared_ptr<detail::TextChannelState> state);
  TextSender(std::shared_ptr<detail::TextChannelState> state, Counted) : state_(std::move(state)) {}
  TextSender(const TextSender& other);
  TextSender& operator=(const TextSender& other);
  TextSender(TextSender&& other) noexcept = default;
  TextSender& operator=(TextSender&& other) noexcept;
  ~TextSender();

  // Waits for room; false once the receiver is gone (the text is dropped)
  // or when this sender was already released.
  boost::asio::awaitable<bool> send(std::string text) const;
  // Without waiting.
  TrySend try_send(std::string text) const;
  // Waits for a place and keeps it; none once the receiver is gone or when
  // this sender was already released.
  boost::asio::awaitable<std::optional<TextPermit>> reserve() const;
  // A place if one is free now; none when the channel is full or gone.
  std::optional<TextPermit> try_reserve() const;
  // Gives up this sender; the last one to go ends the channel.
  void release();
  bool valid() const { return state_ != nullptr; }

 private:
  friend class WeakTextSender;
  std::shared_ptr<detail::TextChannelState> state_;
};

// Does not keep the channel open: a sender only while some other sender
// still is one.
class WeakTextSender {
 public:
  WeakTextSender() = default;
  explicit WeakTextSender(const TextSender& sender) : state_(sender.state_) {}
  std::optional<TextSender> upgrade() const;

 private:
  std::weak_ptr<detail::TextChannelState> state_;
};

class TextReceiver {
 public:
  struct Polled {
    enum class Status { Text, Empty, Ended } status = Status::Empty;
    std::string text;
  };

  TextReceiver() = default;
  explicit TextReceiver(std::shared_ptr<detail::TextChannelState> state);
  TextReceiver(TextReceiver&&) noexcept = default;
  TextReceiver& operator=(TextReceiver&& other) noexcept;
  TextReceiver(const TextReceiver&) = delete;
  TextReceiver& operator=(const TextReceiver&) = delete;
  ~TextReceiver();

  // The next text in order; none once every sender is gone and everything
  // queued has been taken.
  boost::asio::awaitable<std::optional<std::string>> receive();
  // The same without waiting.
  Polled poll();
  // Waits like receive(), and tells the end apart from a wait that was
  // called off or a receiver closed under it: that one comes back Empty.
  boost::asio::awaitable<Polled> next();
  // Fails every send from now on, including those waiting for room.
  void close();

 private:
  std::shared_ptr<detail::TextChannelState> state_;
};

struct TextChannel {
  TextSender sender;
  TextReceiver receiver;
};

// Holds at most `capacity` texts.
TextChannel make_text_channel(const boost::asio::any_io_executor& executor, std::size_t capacity);

}  // namespace vorlith_codex::app_server
