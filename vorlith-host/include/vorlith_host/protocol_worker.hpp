#pragma once
// The protocol thread: sets up the shared output and the router, then reads
// request frames from standard input one at a time until the input ends, a
// frame fails, a response cannot be written or shutdown was prepared.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlith_host {

// Success, or failure with the text the main thread reports.
using ProtocolOutcome = std::expected<void, std::string>;

// A channel with exactly one slot. The protocol thread holds the only
// sender; when the sender is dropped without sending, the receiver learns
// that no result will come.
class ResultChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    void send(ProtocolOutcome outcome);

   private:
    std::shared_ptr<ResultChannel> channel_;
  };

  enum class Poll { Value, Empty, Disconnected };

  // The channel and its only sender.
  static std::pair<std::shared_ptr<ResultChannel>, Sender> make() {
    auto channel = std::shared_ptr<ResultChannel>(new ResultChannel());
    return {channel, Sender(channel)};
  }
  // Takes the value without blocking.
  Poll try_take(std::optional<ProtocolOutcome>& out);

 private:
  ResultChannel() = default;
  friend class Sender;
  std::mutex mutex_;
  std::optional<ProtocolOutcome> value_;
  bool sender_alive_ = true;
};

struct ProtocolIo {
  int input_fd = 0;
  int output_fd = 1;
};

// The body of the protocol thread. Sends exactly one outcome.
void run_protocol_worker(ResultChannel::Sender sender, ProtocolIo io = {});

}  // namespace vorlith_host
