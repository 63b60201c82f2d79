#pragma once
// What every controller operation shares: the one way a request is sent
// and its response judged, the rule every thread, turn, item and client
// message id must pass, and the inventory of the server's loaded threads.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/error.hpp"

namespace vorlith_codex::controller {

using app_server::CodexController;
using app_server::CodexError;

inline constexpr std::size_t kTaskIdentityMaxBytes = 256;
inline constexpr std::string_view kInvalidTaskIdentityText = "invalid Codex task identity";

// A Codex thread id and a turn id.
struct CodexTaskIdentity {
  std::string thread_id;
  std::string turn_id;

  bool operator==(const CodexTaskIdentity&) const = default;

  // The thread id, then the turn id.
  std::expected<void, CodexError> validate() const;
  // 1 to 256 bytes of UTF-8 without C0 controls, DEL or C1 controls.
  static std::expected<void, CodexError> validate_id(std::string_view id);
};

// The text of an agent message item: none unless the caller says the item
// is one and its `text` is a string.
std::optional<std::string> agent_message_text(bool is_agent_message, const nlohmann::json& item);

}  // namespace vorlith_codex::controller
