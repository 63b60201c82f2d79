/*
 * Checks the identities of threads, turns and items, sends one JSON-RPC call and turns its reply
 * into a value or an error, and lists a thread's background processes. The listing is built on the
 * other two: it goes through call() for each page and puts ids from the caller and from the server
 * through validate_id(). Failures come back as CodexError values, and a listing that fails midway
 * returns none of the entries it had gathered.
 */
#include "vorlith_codex/controller.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "controller/pages.hpp"
#include "vorlith_codex/controller/quiescence.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_codex::controller {

namespace asio = boost::asio;

// The limit counts bytes, not characters. Control characters are judged on decoded code points, so
// U+0085 is refused although its UTF-8 form is the two bytes C2 85, while U+00E9 passes. An empty
// id and broken UTF-8 give the same error.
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
  // Refused before anything is sent, so initialization has to be complete before the first call().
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

namespace vorlith_codex::app_server {

boost::asio::awaitable<std::expected<std::vector<BackgroundTerminal>, CodexError>>
CodexController::list_background_terminals(std::string thread_id) {
  const auto failure = [](std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); };
  constexpr std::string_view kPaginationBound = "background process inventory exceeded its pagination bound";
  using controller::CodexTaskIdentity;
  if (auto valid = CodexTaskIdentity::validate_id(thread_id); !valid) co_return std::unexpected(valid.error());
  std::vector<BackgroundTerminal> terminals;
  std::unordered_set<std::string> item_ids;
  std::unordered_set<std::string> process_ids;
  std::unordered_set<std::string> cursors;
  // A default json is null, so the first page is asked for with a null cursor.
  nlohmann::json cursor;
  for (int page = 1; page <= controller::kBackgroundTerminalPagesMax; ++page) {
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = thread_id;
    params["cursor"] = cursor;
    params["limit"] = controller::kBackgroundTerminalPageLimit;
    auto result = co_await call("thread/backgroundTerminals/list", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto listed = controller::detail::read_page_data<BackgroundTerminal>(*result);
    if (!listed) co_return failure("invalid process inventory: " + listed.error());
    for (auto& terminal : *listed) {
      if (auto valid = CodexTaskIdentity::validate_id(terminal.itemId); !valid) co_return std::unexpected(valid.error());
      if (auto valid = CodexTaskIdentity::validate_id(terminal.processId); !valid)
        co_return std::unexpected(valid.error());
      // The sets live outside the page loop, so an id that returns on a later page is caught too.
      // Item ids and process ids are kept apart: an item and a process may share a text.
      if (!item_ids.insert(terminal.itemId).second || !process_ids.insert(terminal.processId).second)
        co_return failure("background process inventory repeated an identity");
      terminals.push_back(std::move(terminal));
    }
    auto next = result->find("nextCursor");
    if (next == result->end() || next->is_null()) co_return terminals;
    if (!next->is_string() || next->get_ref<const std::string&>().empty())
      co_return failure("background process inventory has an invalid cursor");
    // A cursor seen before would walk the same pages again. The last permitted page must come
    // without a cursor, because a cut-off list would otherwise pass for a complete one.
    if (!cursors.insert(next->get<std::string>()).second || page == controller::kBackgroundTerminalPagesMax)
      co_return failure(std::string(kPaginationBound));
    cursor = *next;
  }
  // With a bound of at least one page the loop returns by itself; this covers a bound that lets no
  // page be read.
  co_return failure(std::string(kPaginationBound));
}

}  // namespace vorlith_codex::app_server
