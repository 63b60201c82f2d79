#include "app_server/reader.hpp"

#include <limits>
#include <utility>

#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_codex::app_server::detail {

namespace asio = boost::asio;
namespace log = vorlith_core::log;

namespace {

void malformed() { log::warn(kLogTarget, "[codex-app-server] malformed or unsupported protocol envelope"); }

// A JSON integer that fits an unsigned 64-bit value.
std::optional<std::uint64_t> response_id(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

void handle_text(std::string_view raw, PendingRequests& pending) {
  auto text = vorlith_core::utf8::trim_white_space(raw);
  if (text.empty()) return;
  nlohmann::json value;
  vorlith_core::json::TextReader reader(text);
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  if (!parsed) {
    log::warn(kLogTarget, "[codex-app-server] protocol JSON parse error: {}", parsed.error().display());
    return;
  }
  if (!value.is_object() || value.empty()) return malformed();
  if (auto method = value.find("method"); method != value.end() && method->is_string()) {
    // Notifications and the server's own requests are not taken yet.
    return;
  }
  auto result = value.find("result");
  auto error = value.find("error");
  if (result == value.end() && error == value.end()) return malformed();
  auto id_member = value.find("id");
  if (id_member == value.end()) return malformed();
  auto id = response_id(*id_member);
  if (!id) return malformed();

  AppServerResponse response;
  if (result != value.end()) response.result = std::move(*result);
  if (error != value.end()) {
    // An error that does not read as one counts as absent.
    if (auto rpc = vorlith_core::record::from_value<JsonRpcError>(*error)) response.error = std::move(*rpc);
  }
  if (!pending.deliver(*id, std::move(response)))
    log::warn(kLogTarget, "[codex-app-server] response for unknown id {}", *id);
}

}  // namespace

asio::awaitable<void> run_reader(TextReceiver incoming, std::shared_ptr<PendingRequests> pending) {
  // However the loop stops, waiting callers are told.
  struct ClosePending {
    std::shared_ptr<PendingRequests> pending;
    ~ClosePending() {
      try {
        pending->close();
      } catch (const PendingRequestsPoisoned&) {
      }
    }
  } close_pending{pending};
  while (auto text = co_await incoming.receive()) handle_text(*text, *pending);
}

}  // namespace vorlith_codex::app_server::detail
