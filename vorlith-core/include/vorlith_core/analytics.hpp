#pragma once
// Native analytics: a closed allow-list of product events about the host's
// own work, handed to the front end as event frames. Every event passes the
// gate; accepted events wait in a bounded queue for the one writer thread,
// and an overloaded queue drops and counts rather than slowing the caller.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlith_core::analytics {

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::uint64_t kQueuedBytesLimit = 262'144;
inline constexpr std::size_t kEventSizeLimit = 2'048;

bool is_allowed_tool_name(std::string_view name);

// The tool names analytics may carry. The agent's tool catalogue sits above
// this library and cannot hand them down; the agent's tests hold the two
// lists equal, so a new tool is not reported as not allowed.
std::span<const std::string_view> allowed_tool_names() noexcept;

// A copy of the properties when the event passes the allow-list, else none.
std::optional<nlohmann::json> sanitize_event(std::string_view name, const nlohmann::json& properties);

// The length of {"name":...,"properties":...} written compactly.
std::size_t event_size(std::string_view name, const nlohmann::json& properties);

struct AnalyticsQueueItem {
  std::string name;
  nlohmann::json properties;
  std::uint64_t size = 0;
};

// A bounded multi-producer queue with a non-blocking offer and a receive
// with a deadline.
class AnalyticsQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  enum class Receive { Item, TimedOut, Closed };

  Offer try_send(AnalyticsQueueItem item);
  Receive receive_until(std::chrono::steady_clock::time_point deadline, AnalyticsQueueItem& out);
  // The receiving side is gone: later offers fail.
  void close_receiver();
  // Ends the current and every later wait of the receiver at once (as a
  // time-out when nothing is queued), so it notices a stop without polling.
  void wake_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AnalyticsQueueItem> items_;
  bool receiver_gone_ = false;
  bool woken_ = false;
};

struct AnalyticsEmitterState {
  std::shared_ptr<AnalyticsQueue> queue = std::make_shared<AnalyticsQueue>();
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> enabled{true};

  // Counts a drop; reports the total on standard error at powers of two.
  void count_drop();
};

// Puts an accepted event on the queue without waiting.
void emit(AnalyticsEmitterState& state, std::string_view name, const nlohmann::json& properties);

// The process-wide emitter: filled once, never emptied. False when it was
// already filled.
bool install_emitter(std::shared_ptr<AnalyticsEmitterState> state);

// Records an event through the process-wide emitter. Refused events are
// reported on standard error by name (or "[invalid]").
void track(std::string_view name, const nlohmann::json& properties);

}  // namespace vorlith_core::analytics
