#pragma once
// Deadlines of the delegation tools' waits, and their sleeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

namespace vorlith_agent::tools::builtin::agent {

using Clock = std::chrono::steady_clock;

// `start` plus `timeout_ms`; none when the clock cannot represent it.
inline std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t timeout_ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  if (room < 0 || timeout_ms > static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

// Sleeps `interval`, cut to the time left before `deadline`.
inline void sleep_within(Clock::time_point deadline, Clock::duration interval) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
}

// Whole milliseconds since `start`.
inline std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline bool is_cancelled(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// The states in which an agent is not working (exact words).
inline bool is_resting_state(std::string_view state) {
  return state == "idle" || state == "failed" || state == "stopped" || state == "completed";
}

}  // namespace vorlith_agent::tools::builtin::agent
