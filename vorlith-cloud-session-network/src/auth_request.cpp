#include "vorlith_cloud_session_network/auth_request.hpp"

#include <utility>

#include "auth_timeout.hpp"
#include "vorlith_core/secret_record.hpp"
#include "vorlith_core/secret_string.hpp"

namespace vorlith_cloud_session {
namespace {

namespace record = vorlith_core::record;
using vorlith_core::SecretString;

constexpr std::string_view kPlatform = "desktop";

// The request bodies, members in the order the cloud expects them.
struct LoginBody {
  std::string email;
  SecretString password;
  static const auto& record_description() {
    static const auto d = record::describe<LoginBody>("LoginBody", record::UnknownKeys::Reject,
                                                      record::field("email", &LoginBody::email),
                                                      record::field("password", &LoginBody::password));
    return d;
  }
};

struct RegisterBody {
  std::string email;
  SecretString password;
  std::optional<std::string> locale;
  static const auto& record_description() {
    static const auto d = record::describe<RegisterBody>(
        "RegisterBody", record::UnknownKeys::Reject, record::field("email", &RegisterBody::email),
        record::field("password", &RegisterBody::password), record::field("locale", &RegisterBody::locale));
    return d;
  }
};

struct VerifyEmailBody {
  std::string email;
  SecretString code;
  static const auto& record_description() {
    static const auto d = record::describe<VerifyEmailBody>("VerifyEmailBody", record::UnknownKeys::Reject,
                                                            record::field("email", &VerifyEmailBody::email),
                                                            record::field("code", &VerifyEmailBody::code));
    return d;
  }
};

struct ResendVerificationBody {
  std::string email;
  std::optional<std::string> locale;
  static const auto& record_description() {
    static const auto d = record::describe<ResendVerificationBody>(
        "ResendVerificationBody", record::UnknownKeys::Reject, record::field("email", &ResendVerificationBody::email),
        record::field("locale", &ResendVerificationBody::locale));
    return d;
  }
};

struct AppleBody {
  SecretString authorization_code;
  SecretString nonce;
  std::optional<std::string> locale;
  std::string platform{kPlatform};
  static const auto& record_description() {
    static const auto d = record::describe<AppleBody>(
        "AppleBody", record::UnknownKeys::Reject, record::field("authorizationCode", &AppleBody::authorization_code),
        record::field("nonce", &AppleBody::nonce), record::field("locale", &AppleBody::locale),
        record::field("platform", &AppleBody::platform));
    return d;
  }
};

struct GoogleBody {
  SecretString authorization_code;
  SecretString code_verifier;
  std::string redirect_uri;
  SecretString nonce;
  std::optional<std::string> locale;
  std::string platform{kPlatform};
  static const auto& record_description() {
    static const auto d = record::describe<GoogleBody>(
        "GoogleBody", record::UnknownKeys::Reject, record::field("authorizationCode", &GoogleBody::authorization_code),
        record::field("codeVerifier", &GoogleBody::code_verifier),
        record::field("redirectUri", &GoogleBody::redirect_uri), record::field("nonce", &GoogleBody::nonce),
        record::field("locale", &GoogleBody::locale), record::field("platform", &GoogleBody::platform));
    return d;
  }
};

// What one variant sends: its path, its encoded body, and the secret a
// server message must not repeat.
struct Call {
  std::string_view path;
  std::string body;
  SecretString secret;
  bool is_register = false;
  bool is_resend = false;
};

template <class Body>
std::string encode(const Body& body) {
  return record::to_text(body);
}

Call prepare(CloudAuthRequest::Login&& f) {
  Call call{"/v1/auth/login", {}, f.password};
  call.body = encode(LoginBody{std::move(f.email), std::move(f.password)});
  return call;
}
Call prepare(CloudAuthRequest::Register&& f) {
  Call call{"/v1/auth/register", {}, f.password};
  call.is_register = true;
  call.body = encode(RegisterBody{std::move(f.email), std::move(f.password), std::move(f.locale)});
  return call;
}
Call prepare(CloudAuthRequest::VerifyEmail&& f) {
  Call call{"/v1/auth/verify-email", {}, f.code};
  call.body = encode(VerifyEmailBody{std::move(f.email), std::move(f.code)});
  return call;
}
Call prepare(CloudAuthRequest::ResendVerification&& f) {
  Call call{"/v1/auth/resend-verification", {}, {}};
  call.is_resend = true;
  call.body = encode(ResendVerificationBody{std::move(f.email), std::move(f.locale)});
  return call;
}
Call prepare(CloudAuthRequest::Apple&& f) {
  Call call{"/v1/auth/apple", {}, f.authorization_code};
  call.body = encode(AppleBody{std::move(f.authorization_code), std::move(f.nonce), std::move(f.locale)});
  return call;
}
Call prepare(CloudAuthRequest::Google&& f) {
  Call call{"/v1/auth/google", {}, f.authorization_code};
  call.body = encode(GoogleBody{std::move(f.authorization_code), std::move(f.pkce_verifier), std::move(f.redirect_uri),
                                std::move(f.nonce), std::move(f.locale)});
  return call;
}

// A registration the cloud holds until the e-mail address is confirmed:
// exactly {"status":"verification_required","email":…}. None when the reply
// is a sign-in; the unreadable error when it claims to be one but is not.
std::optional<std::expected<nlohmann::json, CloudAuthError>> verification_required(const nlohmann::json& value,
                                                                                   std::uint16_t status) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("status");
  if (found == value.end() || *found != "verification_required") return std::nullopt;
  auto email = value.find("email");
  if (value.size() != 2 || email == value.end() || !email->is_string() ||
      !is_valid_email(email->get_ref<const std::string&>())) {
    return std::unexpected(CloudAuthError::unreadable(status));
  }
  return nlohmann::json::object({{"email", *email}, {"kind", "verification_required"}});
}

}  // namespace

std::expected<nlohmann::json, CloudAuthError> cloud_auth_request(CloudAuthRequest request,
                                                                 std::string_view api_origin,
                                                                 const CloudSessionStore& store,
                                                                 std::optional<std::string> store_intent,
                                                                 Deadline deadline) {
  const bool is_resend = std::holds_alternative<CloudAuthRequest::ResendVerification>(request.call);
  if (!is_resend && !store_intent) return std::unexpected(CloudAuthError::operation_failed());

  auto timeout = detail::sign_in_timeout(deadline, Deadline::clock::now());
  if (!timeout) return std::unexpected(CloudAuthError::network());
  auto client = build_cloud_http_client(api_origin, *timeout);
  if (!client) return std::unexpected(CloudAuthError::operation_failed());

  Call call = std::visit([](auto& fields) { return prepare(std::move(fields)); }, request.call);
  // The body carries the secret as plain text until the reply is read.
  vorlith_core::CleanseOnExit clear_body(call.body);

  vorlith_http::Request http_request{std::string(api_origin) + std::string(call.path),
                                     {{"Content-Type", "application/json"}},
                                     call.body};
  auto reply = client->post(std::move(http_request));
  if (!reply) return std::unexpected(CloudAuthError::network());
  const std::uint16_t status = reply->status();

  auto text = read_bounded_cloud_response(std::move(*reply), kCloudReplyLimit);
  if (!text) return std::unexpected(CloudAuthError::unreadable(status));
  vorlith_core::CleanseOnExit clear_text(*text);
  auto value = parse_cloud_reply(*text);
  if (!value) return std::unexpected(CloudAuthError::unreadable(status));

  if (status < 200 || status > 299) {
    std::optional<std::string_view> secret;
    if (!call.secret.empty()) secret = call.secret.view();
    return std::unexpected(CloudAuthError::from_error_body(std::move(*value), status, secret));
  }

  if (call.is_resend) {
    if (value->is_object() && value->size() == 1 && value->contains("status") && (*value)["status"] == "ok") {
      return nlohmann::json::object({{"status", "ok"}});
    }
    return std::unexpected(CloudAuthError::unreadable(status));
  }
  if (call.is_register) {
    if (auto pending = verification_required(*value, status)) return std::move(*pending);
  }
  auto session = store_cloud_auth_result(store, *store_intent, std::move(*value), status, deadline);
  if (!session) return std::unexpected(std::move(session.error()));
  return nlohmann::json::object({{"auth", session->to_json()}, {"kind", "authenticated"}});
}

}  // namespace vorlith_cloud_session
