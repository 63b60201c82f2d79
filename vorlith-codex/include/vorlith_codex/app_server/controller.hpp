#pragma once
// The owner's side of one app-server connection: the session's scratch
// directory and the initialize handshake every controller completes before
// its first real request.
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/error.hpp"

namespace vorlith_codex::controller {
struct CodexTaskIdentity;
}

namespace vorlith_codex::app_server {

inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::string_view kClientName = "vorlith";
inline constexpr std::string_view kClientVersion = "1.2.0";

inline constexpr std::chrono::seconds kCallTimeout{60};

// What the controller's event wait yields.
using CodexEvent = std::variant<CodexNotification, ServerRequest>;

class CodexController {
 public:
  // What taking a connection into use hands over; see take_server_requests.
  CodexController(AppServerConnection connection, EventSubscription events, ServerRequestReceiver requests,
                  ExitSignal::Receiver exit)
      : connection_(std::move(connection)),
        events_(std::move(events)),
        requests_(std::move(requests)),
        exit_(std::move(exit)) {}
  CodexController(CodexController&&) noexcept = default;
  CodexController& operator=(CodexController&&) noexcept = default;

  // Idempotent: on an initialized controller it sends nothing. A failure
  // leaves the controller uninitialized.
  boost::asio::awaitable<std::expected<void, CodexError>> initialize();

  bool initialized() const { return initialized_; }
  // The canonical path bound by bind_server_scratch.
  const std::optional<std::string>& server_scratch() const { return scratch_; }
  AppServerConnection& connection() { return connection_; }
  EventSubscription& events() { return events_; }
  ServerRequestReceiver& server_requests() { return requests_; }
  ExitSignal::Receiver& exit_signal() { return exit_; }
  HostCommandLedger& host_command_ledger() { return host_ledger_; }

  // One request with the 60-second deadline, once initialized: the
  // response's result (null included), or why there is none.
  boost::asio::awaitable<std::expected<nlohmann::json, CodexError>> call(std::string method, nlohmann::json params);

  // The ids of the threads the server has loaded, in byte order: at most
  // 128, over at most 32 pages.
  boost::asio::awaitable<std::expected<std::set<std::string>, CodexError>> list_loaded_threads();

  // The thread's complete history, every turn and item verified, marked
  // fully hydrated; or the first failure, with nothing partial kept.
  boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> read_history(std::string thread_id);

  // The next notification, else the next server request, else the end of
  // the connection, looked at in that order. Falling behind the broadcast
  // is an uncertain outcome; once the server has gone every call answers
  // the disconnection. Abandoning the wait loses nothing.
  boost::asio::awaitable<std::expected<CodexEvent, CodexError>> next_event();

  // The commands the thread keeps running in the background, in the
  // server's order across at most 32 pages.
  boost::asio::awaitable<std::expected<std::vector<BackgroundTerminal>, CodexError>> list_background_terminals(
      std::string thread_id);

  // Proof that the whole server is quiet and the saved thread is where the
  // journal left it: two passes over every loaded thread that must agree,
  // between three identical inventories.
  boost::asio::awaitable<std::expected<void, CodexError>> inspect_idle(controller::CodexTaskIdentity boundary,
                                                                       std::string project_directory);

 private:
  friend std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

  AppServerConnection connection_;
  EventSubscription events_;
  HostCommandLedger host_ledger_;
  ServerRequestReceiver requests_;
  ExitSignal::Receiver exit_;
  std::optional<std::string> scratch_;
  bool initialized_ = false;
};

// Binds the server's scratch directory; only before initialize, only once,
// only to an existing directory given by an absolute path (links followed).
std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

}  // namespace vorlith_codex::app_server
