#pragma once
// The chat runs that are running now, so that steering reaches a running
// chat and a newer chat supersedes the one before it, and the check of the
// image a chat may carry.
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_agent/chat/run_state.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::backend {

inline constexpr std::string_view kRegistryPoisoned = "active chat registry poisoned";

// Held for as long as a chat command runs its turn. Releasing it closes the
// run for steering and removes the run's entry, unless a newer run has
// taken its place.
class ActiveChatGuard {
 public:
  explicit ActiveChatGuard(runtime::ChatRunHandle run) : run_(std::move(run)) {}
  ActiveChatGuard(ActiveChatGuard&& other) noexcept = default;
  ActiveChatGuard& operator=(ActiveChatGuard&&) = delete;
  ActiveChatGuard(const ActiveChatGuard&) = delete;
  ~ActiveChatGuard();

 private:
  runtime::ChatRunHandle run_;
};

// Enters the run under its run id: "chat run {} is already active" when the
// id is there, else every earlier run is closed for input and removed.
std::expected<ActiveChatGuard, std::string> register_chat_run(runtime::ChatRunHandle run);

// The running chat of `run_id`, or "chat run {} is not active".
std::expected<runtime::ChatRunHandle, std::string> steer_target(std::string_view run_id);

// A JPEG of 3 to 480,000 bytes in canonical padded base64, at most 640,000
// characters: "unsupported or oversized chat image" for the wrong media type
// or size of text, "invalid chat image" for anything else.
std::expected<void, std::string> validate_chat_image(const vorlith_core::types::ChatImage& image);

}  // namespace vorlith_agent::backend
