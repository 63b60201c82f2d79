#pragma once
// What the terminal-action tests share: a stand-in for the front end that
// reads the action texts a run sends and answers them with receipts from its
// own thread (as the backend command carrying a receipt does), and a way to
// run one coroutine to its end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_agent::testing {

// The coroutine's value, its executor run on the calling thread until
// nothing is left to do.
template <class T>
T run_to_end(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context context;
  std::optional<T> value;
  std::exception_ptr thrown;
  boost::asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error, T result) {
    thrown = error;
    if (!error) value = std::move(result);
  });
  context.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

inline vorlith_core::types::TerminalActionReceipt receipt_for(std::string action_id, std::string status = "completed",
                                                             std::string delivery = "confirmed",
                                                             std::string postcondition = "satisfied") {
  vorlith_core::types::TerminalActionReceipt receipt;
  receipt.action_id = std::move(action_id);
  receipt.status = std::move(status);
  receipt.delivery = std::move(delivery);
  receipt.postcondition = std::move(postcondition);
  receipt.observed_at_ms = 1'700'000'000'000;
  return receipt;
}

// Each action text handed to its sink is given to `answer` on the stand-in's
// own thread. `answer` returns the receipt to deliver, or none to withhold
// it; what delivery answered is kept.
class FrontEnd {
 public:
  using Answer = std::function<std::optional<vorlith_core::types::TerminalActionReceipt>(const nlohmann::json&)>;

  explicit FrontEnd(Answer answer) : answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~FrontEnd() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  runtime::agent_loop::ActionSink sink() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      sent_.push_back(text);
      queue_.push_back(std::move(text));
      changed_.notify_all();
    };
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // What each delivery answered, in order.
  std::vector<bool> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto receipt = answer_(nlohmann::json::parse(text, nullptr, false));
      std::optional<bool> taken;
      if (receipt) taken = delivery::action_receipt::deliver_receipt(std::move(*receipt));
      lock.lock();
      if (taken) delivered_.push_back(*taken);
    }
  }

  Answer answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> sent_;
  std::vector<bool> delivered_;
  bool stopping_ = false;
  std::thread thread_;
};

// The action id a sent action text carries.
inline std::string action_id_of(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || !value.contains("action_id") || !value["action_id"].is_string()) return {};
  return value["action_id"].get<std::string>();
}

}  // namespace vorlith_agent::testing
