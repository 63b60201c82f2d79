/*
 * Puts stop reasons and provider errors into words, each by a switch over its kind.
 */
#include "vorlith_providers/types.hpp"

#include <fmt/format.h>

namespace vorlith_providers {

// Kind::Unknown yields just that word, so a log line built from it does not show the reason
// received.
std::string_view StopReason::variant_name() const {
  switch (kind) {
    case Kind::EndTurn: return "EndTurn";
    case Kind::ToolUse: return "ToolUse";
    case Kind::MaxTokens: return "MaxTokens";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

// The status appears for ServerError and ApiError alone, and the last two kinds leave `message`
// out. A RateLimit with message "slow" reads "[RATE_LIMIT] Too many requests. Will retry
// automatically. (slow)".
std::string ProviderError::display() const {
  switch (kind) {
    case Kind::AuthError:
      return fmt::format("[AUTH_ERROR] API key invalid or expired. Please check your API key in Settings. ({})",
                         message);
    case Kind::CreditsExhausted: return fmt::format("[CREDITS_EXHAUSTED] {}", message);
    case Kind::RateLimit: return fmt::format("[RATE_LIMIT] Too many requests. Will retry automatically. ({})", message);
    case Kind::ServerError:
      return fmt::format("[SERVER_ERROR] API server error ({}). Will retry automatically. ({})", status, message);
    case Kind::ApiError: return fmt::format("[API_ERROR] Request failed ({}): {}", status, message);
    case Kind::NetworkError: return fmt::format("[NETWORK_ERROR] {}", message);
    case Kind::ParseError: return fmt::format("[PARSE_ERROR] {}", message);
    case Kind::NoTextInResponse: return "No text in response";
    case Kind::ToolLoopExceeded: return "Tool loop exceeded max iterations";
  }
  return message;
}

}  // namespace vorlith_providers
