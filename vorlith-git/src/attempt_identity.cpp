/*
 * Accepts an id only if it is short, non-empty and plain ASCII.
 */
#include "vorlith_git/attempt_identity.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorlith_git {

std::expected<void, std::string> check_attempt_id(std::string_view value, std::string_view label) {
  // Emptiness is tested separately because all_of holds for an empty range. Without "/" and "." an
  // id cannot add a path component or climb with "..".
  const bool valid = !value.empty() && value.size() <= kMaxAttemptIdLength &&
                     std::all_of(value.begin(), value.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  if (!valid) return std::unexpected(fmt::format("invalid {}", label));
  return {};
}

}  // namespace vorlith_git
