#pragma once
// The run and fork ids and the attempt number that name an attempt's
// branch, worktree and refs. They become path components and ref name
// components, so only a small alphabet is allowed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorlith_git {

inline constexpr std::size_t kMaxAttemptIdLength = 128;
inline constexpr std::uint64_t kMaxAttempt = 1'000'000;

// 1 to 128 ASCII letters, digits, "_" or "-"; otherwise "invalid {}" with
// `label` ("run id", "fork id").
std::expected<void, std::string> check_attempt_id(std::string_view value, std::string_view label);

}  // namespace vorlith_git
