#pragma once
// The pieces every call to the cloud account API is built from: a client
// made for one operation, a bounded reader of its reply, the failure record
// with its fixed user-facing messages, the reading of a server's error body,
// the strict check of an authentication reply, and the storing of a
// sign-in's refresh token for the store intent that sign-in reserved.
//
// Underlying failure texts (transport, body reading, JSON, store) never
// reach a CloudAuthError: they may quote what the user sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_core/secret_string.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_session {

// The most an account or refresh reply may hold.
inline constexpr std::size_t kCloudReplyLimit = 262'144;

struct CloudAuthError {
  std::string message;
  std::optional<std::string> code;  // the server's reason, or "superseded"
  std::uint16_t status = 0;         // 0 when there was no usable reply
  bool retryable = false;
  bool is_superseded = false;  // the sign-in lost its store intent to a newer session change

  static CloudAuthError network();
  static CloudAuthError unreadable(std::uint16_t status);
  static CloudAuthError operation_failed();
  static CloudAuthError superseded();
  // The server's message when it is short, printable and does not repeat
  // `secret` (what the request itself sent); otherwise "Request failed ({})."
  static CloudAuthError from_error_body(nlohmann::json body, std::uint16_t status,
                                        std::optional<std::string_view> secret);

  bool operator==(const CloudAuthError&) const = default;
};

// A blocking client for one account operation, with the time-out each of
// its requests gets from connecting until the body is read.
struct CloudHttpClient {
  vorlith_http::Client client;
  std::chrono::milliseconds timeout;

  // POSTs with the host's User-Agent added.
  std::expected<vorlith_http::Response, vorlith_http::Error> post(vorlith_http::Request request) const;
};

// Never follows redirects; a loopback IPv4 origin is reached without any
// proxy. The error is "Failed to create HTTP client: {}".
std::expected<CloudHttpClient, std::string> build_cloud_http_client(std::string_view api_origin,
                                                                    std::chrono::milliseconds timeout);

// At most `limit` bytes of the reply's body; a declared length over the
// limit is refused before anything is read.
std::expected<std::string, std::string> read_bounded_cloud_response(vorlith_http::Response reply, std::size_t limit);

// The JSON value of a reply body: one value, white space around it allowed.
std::optional<nlohmann::json> parse_cloud_reply(std::string_view body);

// A string of 1 to `max_bytes` bytes without surrounding white space or
// control characters.
std::optional<std::string> cloud_json_text(const nlohmann::json& value, std::size_t max_bytes);
// The same rule for a text already taken out of its reply.
bool is_cloud_json_text(std::string_view text, std::size_t max_bytes);

struct CloudSessionUser {
  std::optional<std::string> display_name;  // "displayName"
  std::string email;                        // "email"
  bool email_verified = false;              // "emailVerified"
  std::string id;                           // "id"
  std::string plan;                         // "plan"

  static const auto& record_description();
  bool operator==(const CloudSessionUser&) const = default;
};

// A signed-in session as the front end sees it; the refresh token is never
// part of it.
struct CloudSessionObject {
  std::string access_token;             // "accessToken"
  std::string access_token_expires_at;  // "accessTokenExpiresAt"
  CloudSessionUser user;                // "user"

  static const auto& record_description();
  nlohmann::json to_json() const;
  bool operator==(const CloudSessionObject&) const = default;
};

struct CloudAuthParts {
  vorlith_core::SecretString refresh_token;
  CloudSessionObject session;
  std::optional<std::string> refresh_token_expires_at;
};

// Every failure is CloudAuthError::unreadable(status); which check failed
// is not told.
std::expected<CloudAuthParts, CloudAuthError> parse_cloud_auth_response(nlohmann::json body, std::uint16_t status);

// Checks a sign-in reply and stores its refresh token while the store still
// holds `store_intent`.
std::expected<CloudSessionObject, CloudAuthError> store_cloud_auth_result(const CloudSessionStore& store,
                                                                          std::string_view store_intent,
                                                                          nlohmann::json body, std::uint16_t status,
                                                                          Deadline deadline);

// Sets "Authorization: Bearer {token}" on a request being built. The HTTP
// client never shows header values in its diagnostics.
void set_cloud_bearer(vorlith_http::Request& request, std::string_view access_token);

}  // namespace vorlith_cloud_session
