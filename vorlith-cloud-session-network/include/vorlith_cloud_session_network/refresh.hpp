#pragma once
// The exchange of the stored refresh token for a new session: one POST to
// the account API under the refresh-flight lock, the reply checked as
// strictly as a sign-in's, and the new refresh token written back only
// while the store still holds the one that was sent.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_session {

// Why a refresh failed, as the front end is told: only a transient failure
// is worth asking again.
enum class RefreshFailureReason { MissingCredential, Rejected, Transient };

// "missing_credential", "rejected", "transient".
std::string_view refresh_failure_text(RefreshFailureReason reason);
constexpr bool is_retryable(RefreshFailureReason reason) { return reason == RefreshFailureReason::Transient; }

// The JSON value of a 2xx refresh reply, read up to kCloudReplyLimit bytes.
// The error texts may quote the body and stay inside the host.
std::expected<nlohmann::json, std::string> parse_cloud_refresh_response(vorlith_http::Response reply);

// The time left until the deadline, rounded up to whole milliseconds, or
// "Cloud refresh deadline exceeded".
std::expected<std::chrono::milliseconds, std::string> check_cloud_refresh_deadline(Deadline deadline);

// One refresh of the stored session, holding the flight lock from before
// the store is read until the rotation is written. A 401 or 403 removes
// the token that was sent (if the store still holds it); every other
// failure leaves the store alone. A rotation that lost to a newer session
// change drops the new token and still answers with the session.
std::expected<CloudSessionObject, RefreshFailureReason> refresh_cloud_session(std::string_view api_origin,
                                                                              const CloudSessionStore& store,
                                                                              Deadline deadline);

}  // namespace vorlith_cloud_session
