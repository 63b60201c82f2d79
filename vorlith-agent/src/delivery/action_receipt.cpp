#include "vorlith_agent/delivery/action_receipt.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/path.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::delivery::action_receipt {

namespace asio = boost::asio;

namespace detail {

// One receipt, handed over at most once. `wake` is the completion of a
// pending receive; whoever takes it out (a delivery, the closing sender, a
// cancellation) calls it after letting go of the mutex.
struct ReceiptChannel {
  std::mutex mutex;
  std::optional<TerminalActionReceipt> receipt;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void(boost::system::error_code)> wake;
};

}  // namespace detail

namespace {

using detail::ReceiptChannel;

// The registry's half of a channel. Dropping it without sending closes the
// channel, which ends a pending receive with no receipt.
class ReceiptSender {
 public:
  explicit ReceiptSender(std::shared_ptr<ReceiptChannel> channel) : channel_(std::move(channel)) {}
  ReceiptSender(ReceiptSender&&) noexcept = default;
  ReceiptSender& operator=(ReceiptSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ReceiptSender(const ReceiptSender&) = delete;
  ReceiptSender& operator=(const ReceiptSender&) = delete;
  ~ReceiptSender() { close(); }

  bool waiter_live() const {
    std::lock_guard lock(channel_->mutex);
    return !channel_->receiver_gone;
  }

  // True when the waiter was there to take it.
  bool send(TerminalActionReceipt receipt) {
    auto channel = std::move(channel_);
    std::function<void(boost::system::error_code)> wake;
    {
      std::lock_guard lock(channel->mutex);
      channel->sender_gone = true;
      if (channel->receiver_gone) return false;
      channel->receipt = std::move(receipt);
      wake = std::move(channel->wake);
      channel->wake = nullptr;
    }
    if (wake) wake({});
    return true;
  }

 private:
  void close() {
    if (!channel_) return;
    auto channel = std::move(channel_);
    std::function<void(boost::system::error_code)> wake;
    {
      std::lock_guard lock(channel->mutex);
      channel->sender_gone = true;
      wake = std::move(channel->wake);
      channel->wake = nullptr;
    }
    if (wake) wake({});
  }

  std::shared_ptr<ReceiptChannel> channel_;
};

struct PendingTerminalAction {
  std::optional<PendingWorkspacePath> workspace_path;
  ReceiptSender reply;
};

using Registry = std::map<std::string, PendingTerminalAction, std::less<>>;

// Never destroyed: a detached task may still reach it while the process
// ends. Poison is ignored: every change under the lock is a single map
// operation that happens whole or not at all, so a holder that unwound left
// the map sound, and a lock failure must not end the process.
vorlith_core::PoisonMutex<Registry>& registry() {
  static auto* instance = new vorlith_core::PoisonMutex<Registry>();
  return *instance;
}

std::atomic<std::uint64_t> action_counter{0};

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<PendingWorkspacePath> workspace_path_of(const nlohmann::json& action) {
  const std::string* kind = string_member(action, "__action");
  if (kind == nullptr) return std::nullopt;
  bool directory = false;
  if (*kind == "create_frame" || *kind == "setup_dev_env") {
    directory = true;
  } else if (*kind != "open_file") {
    return std::nullopt;
  }
  const std::string* path = string_member(action, "path");
  if (path == nullptr || !path->starts_with('/')) return std::nullopt;
  auto canonical = vorlith_platform::canonical_path(*path);
  if (!canonical) return std::nullopt;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  if (!vorlith_core::utf8::is_valid(*canonical)) return std::nullopt;
  return PendingWorkspacePath{std::move(*canonical), directory};
}

}  // namespace

// ------------------------------------------------------------ the receiver

ReceiptReceiver::ReceiptReceiver(std::shared_ptr<detail::ReceiptChannel> channel) : channel_(std::move(channel)) {}

ReceiptReceiver& ReceiptReceiver::operator=(ReceiptReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReceiptReceiver::~ReceiptReceiver() { release(); }

void ReceiptReceiver::release() {
  if (!channel_) return;
  (void)close();
  channel_.reset();
}

std::optional<TerminalActionReceipt> ReceiptReceiver::close() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  return std::exchange(channel_->receipt, std::nullopt);
}

ReceiptReceiver::Polled ReceiptReceiver::poll() {
  if (!channel_) return {std::nullopt, true};
  std::lock_guard lock(channel_->mutex);
  Polled out;
  out.receipt = std::exchange(channel_->receipt, std::nullopt);
  out.closed = !out.receipt && channel_->sender_gone;
  return out;
}

asio::awaitable<std::optional<TerminalActionReceipt>> ReceiptReceiver::receive() {
  auto channel = channel_;
  if (!channel) co_return std::nullopt;
  auto initiate = [channel](auto handler) {
    using Handler = decltype(handler);
    // Tracked, so the executor's run() waits for the receipt.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto holder = std::make_shared<Handler>(std::move(handler));
    // Whoever ends the wait may be on another thread: the coroutine resumes
    // on its own executor.
    auto wake = [executor, holder](boost::system::error_code ec) mutable {
      asio::post(executor, [holder = std::move(holder), ec]() mutable { std::move(*holder)(ec); });
    };
    std::unique_lock lock(channel->mutex);
    if (channel->receipt || channel->sender_gone) {
      lock.unlock();
      wake({});
      return;
    }
    channel->wake = std::move(wake);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<ReceiptChannel>(channel)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto channel = weak.lock();
        if (!channel) return;
        std::function<void(boost::system::error_code)> wake;
        {
          std::lock_guard lock(channel->mutex);
          wake = std::move(channel->wake);
          channel->wake = nullptr;
        }
        if (wake) wake(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(initiate,
                                                                                                asio::use_awaitable);
  std::lock_guard lock(channel->mutex);
  co_return std::exchange(channel->receipt, std::nullopt);
}

// ------------------------------------------------------------ the registry

std::string next_action_id(std::string_view call_id) {
  const std::uint64_t n = action_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("terminal-action-{}-{}", call_id, n);
}

ReceiptReceiver prepare_action(std::string action_id, const nlohmann::json& action) {
  auto workspace_path = workspace_path_of(action);
  auto channel = std::make_shared<ReceiptChannel>();
  // Closed channels are dropped after the lock is let go.
  std::vector<PendingTerminalAction> dropped;
  {
    auto guard = registry().lock();
    for (auto it = guard->begin(); it != guard->end();) {
      if (it->second.reply.waiter_live()) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = guard->erase(it);
    }
    PendingTerminalAction entry{std::move(workspace_path), ReceiptSender(channel)};
    auto [it, inserted] = guard->try_emplace(std::move(action_id), std::move(entry));
    if (!inserted) {
      dropped.push_back(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  return ReceiptReceiver(std::move(channel));
}

std::optional<PendingWorkspacePath> take_pending_workspace_path(std::string_view action_id) {
  std::optional<PendingTerminalAction> dropped;
  auto guard = registry().lock();
  auto it = guard->find(action_id);
  if (it == guard->end()) return std::nullopt;
  if (!it->second.reply.waiter_live()) {
    dropped.emplace(std::move(it->second));
    guard->erase(it);
    return std::nullopt;
  }
  return std::exchange(it->second.workspace_path, std::nullopt);
}

void unregister_waiter(std::string_view action_id) {
  std::optional<PendingTerminalAction> dropped;
  auto guard = registry().lock();
  auto it = guard->find(action_id);
  if (it == guard->end()) return;
  dropped.emplace(std::move(it->second));
  guard->erase(it);
}

bool deliver_receipt(TerminalActionReceipt receipt) {
  std::optional<PendingTerminalAction> entry;
  {
    auto guard = registry().lock();
    auto it = guard->find(receipt.action_id);
    if (it == guard->end()) return false;
    entry.emplace(std::move(it->second));
    guard->erase(it);
  }
  return entry->reply.send(std::move(receipt));
}

}  // namespace vorlith_agent::delivery::action_receipt
