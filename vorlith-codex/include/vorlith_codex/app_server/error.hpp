#pragma once
// What the app-server answers to a request, and the one error type of the
// app-server client.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_codex::app_server {

// The `error` member of a response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  // Null counts as absent.
  std::optional<nlohmann::json> data;

  bool operator==(const JsonRpcError&) const = default;

  static const auto& record_description() {
    static const auto d = vorlith_core::record::describe<JsonRpcError>(
        "JsonRpcError", vorlith_core::record::UnknownKeys::Skip,
        vorlith_core::record::field("code", &JsonRpcError::code),
        vorlith_core::record::field("message", &JsonRpcError::message),
        vorlith_core::record::omit_if_absent(vorlith_core::record::field("data", &JsonRpcError::data)));
    return d;
  }
};

// A response as the reader delivers it, unchecked: either member may be
// absent, and both may be present.
struct AppServerResponse {
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

class CodexError {
 public:
  enum class Kind { InvalidInput, JsonRpc, Protocol, UncertainOutcome, Disconnected };

  static CodexError invalid_input(std::string message) { return CodexError(Kind::InvalidInput, std::move(message)); }
  static CodexError json_rpc(JsonRpcError error) {
    CodexError e(Kind::JsonRpc, {});
    e.rpc_ = std::move(error);
    return e;
  }
  static CodexError protocol(std::string message) { return CodexError(Kind::Protocol, std::move(message)); }
  static CodexError uncertain_outcome(std::string message) {
    return CodexError(Kind::UncertainOutcome, std::move(message));
  }
  static CodexError disconnected() { return CodexError(Kind::Disconnected, {}); }

  Kind kind() const { return kind_; }
  // The server's error, for a JSON-RPC error.
  const std::optional<JsonRpcError>& json_rpc_error() const { return rpc_; }
  // The text callers store and show.
  std::string display() const;

 private:
  CodexError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<JsonRpcError> rpc_;
};

inline constexpr std::string_view kPendingRequestsPoisonedText = "pending requests poisoned";

// Raised in the caller when an earlier holder of the pending requests'
// lock unwound while holding it; never returned as an error.
class PendingRequestsPoisoned : public std::runtime_error {
 public:
  PendingRequestsPoisoned() : std::runtime_error(std::string(kPendingRequestsPoisonedText)) {}
};

}  // namespace vorlith_codex::app_server
