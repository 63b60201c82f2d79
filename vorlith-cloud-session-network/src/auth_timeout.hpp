#pragma once
// How long one sign-in call may take: the time left until the request's
// deadline, at most 20 s; none when the deadline is already reached.
#include <chrono>
#include <optional>

#include "vorlith_cloud_session/token_store.hpp"

namespace vorlith_cloud_session::detail {

inline constexpr std::chrono::milliseconds kSignInTimeoutCap{20'000};

inline std::optional<std::chrono::milliseconds> sign_in_timeout(Deadline deadline, Deadline now) {
  if (deadline <= now) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return left < kSignInTimeoutCap ? left : kSignInTimeoutCap;
}

}  // namespace vorlith_cloud_session::detail
