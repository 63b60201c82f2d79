#pragma once
// The six sign-in calls of the cloud account: password sign-in,
// registration, e-mail verification, resending the verification mail, and
// sign-in with an Apple or Google authorization code. Each is one blocking
// POST to the API origin, bounded by the request's deadline and 20 s.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/credentials.hpp"
#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"

namespace vorlith_cloud_session {

// The validated fields of one call; the secrets are SecretStrings, so they
// are cleared however the call ends.
struct CloudAuthRequest {
  using Login = LoginFields;
  using Register = RegisterFields;
  using VerifyEmail = VerifyEmailFields;
  using ResendVerification = ResendVerificationFields;
  using Apple = AppleFields;
  using Google = GoogleFields;
  std::variant<Login, Register, VerifyEmail, ResendVerification, Apple, Google> call;
};

// The answer is the result member of the host response, one shape for every
// completed sign-in whichever call made it: {"auth":…,"kind":"authenticated"}
// with the session object under "auth". A registration the cloud holds for
// its e-mail address answers {"email":…,"kind":"verification_required"};
// ResendVerification answers {"status":"ok"}. Every variant but ResendVerification needs the
// store intent reserved for it.
std::expected<nlohmann::json, CloudAuthError> cloud_auth_request(CloudAuthRequest request,
                                                                 std::string_view api_origin,
                                                                 const CloudSessionStore& store,
                                                                 std::optional<std::string> store_intent,
                                                                 Deadline deadline);

}  // namespace vorlith_cloud_session
