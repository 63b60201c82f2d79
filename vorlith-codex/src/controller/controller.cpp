#include "vorlith_codex/controller.hpp"

#include <fmt/format.h>

#include "vorlith_core/utf8.hpp"

namespace vorlith_codex::controller {

namespace asio = boost::asio;

std::expected<void, CodexError> CodexTaskIdentity::validate_id(std::string_view id) {
  const auto invalid = [] { return std::unexpected(CodexError::invalid_input(std::string(kInvalidTaskIdentityText))); };
  if (id.empty() || id.size() > kTaskIdentityMaxBytes) return invalid();
  for (std::string_view rest = id; !rest.empty();) {
    auto c = vorlith_core::utf8::decode(rest);
    if (!c) return invalid();
    if (c->value < 0x20 || (c->value >= 0x7F && c->value <= 0x9F)) return invalid();
    rest.remove_prefix(c->length);
  }
  return {};
}

std::expected<void, CodexError> CodexTaskIdentity::validate() const {
  if (auto thread = validate_id(thread_id); !thread) return thread;
  return validate_id(turn_id);
}

std::optional<std::string> agent_message_text(bool is_agent_message, const nlohmann::json& item) {
  if (!is_agent_message || !item.is_object()) return std::nullopt;
  auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

boost::asio::awaitable<std::expected<nlohmann::json, CodexError>> CodexController::call(std::string method,
                                                                                       nlohmann::json params) {
  if (!initialized_) co_return std::unexpected(CodexError::protocol("Controller has not initialized"));
  auto response = co_await connection_.request(method, std::move(params), kCallTimeout);
  if (!response) co_return std::unexpected(CodexError::protocol(std::move(response.error())));
  // An error wins over a result sent beside it; its data is not kept.
  if (response->error) {
    auto error = std::move(*response->error);
    error.data.reset();
    co_return std::unexpected(CodexError::json_rpc(std::move(error)));
  }
  if (!response->result) co_return std::unexpected(CodexError::protocol(fmt::format("{} response has no result", method)));
  co_return std::move(*response->result);
}

}  // namespace vorlith_codex::app_server
