#pragma once
// The owner's side of one app-server connection: the session's scratch
// directory and the initialize handshake every controller completes before
// its first real request.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/app_server/error.hpp"

namespace vorlith_codex::app_server {

inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::string_view kClientName = "vorlith";
inline constexpr std::string_view kClientVersion = "1.2.0";

class CodexController {
 public:
  explicit CodexController(AppServerConnection connection) : connection_(std::move(connection)) {}

  // Idempotent: on an initialized controller it sends nothing. A failure
  // leaves the controller uninitialized.
  boost::asio::awaitable<std::expected<void, CodexError>> initialize();

  bool initialized() const { return initialized_; }
  // The canonical path bound by bind_server_scratch.
  const std::optional<std::string>& server_scratch() const { return scratch_; }
  AppServerConnection& connection() { return connection_; }

 private:
  friend std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

  AppServerConnection connection_;
  std::optional<std::string> scratch_;
  bool initialized_ = false;
};

// Binds the server's scratch directory; only before initialize, only once,
// only to an existing directory given by an absolute path (links followed).
std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

}  // namespace vorlith_codex::app_server
