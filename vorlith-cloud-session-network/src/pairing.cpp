#include "vorlith_cloud_session_network/pairing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vorlith_cloud_session/credentials.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_cloud_session {
namespace {

namespace record = vorlith_core::record;

constexpr std::size_t kAccessTokenLimit = 65'536;
constexpr std::size_t kUserIdLimit = 128;
constexpr std::size_t kEmailTextLimit = 320;
constexpr std::size_t kNonceLength = 64;
constexpr std::size_t kDeviceKeyLength = 43;  // 32 bytes
constexpr std::size_t kSignatureLength = 86;  // 64 bytes
constexpr std::size_t kDeviceNameLimit = 256;

constexpr std::array<std::string_view, 6> kVerificationKeys{"userId",          "accountEmail", "serverNonce",
                                                            "devicePublicKey", "signature",    "deviceName"};

struct VerificationBody {
  std::string proof;
  std::string server_nonce;
  static const auto& record_description() {
    static const auto d = record::describe<VerificationBody>(
        "VerificationBody", record::UnknownKeys::Reject, record::field("proof", &VerificationBody::proof),
        record::field("serverNonce", &VerificationBody::server_nonce));
    return d;
  }
};

bool is_url_safe_base64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A text of exactly `length` bytes of the URL-safe alphabet.
std::optional<std::string> encoded_bytes(const nlohmann::json& value, std::size_t length) {
  auto text = cloud_json_text(value, length);
  if (!text || text->size() != length || !is_url_safe_base64(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::expected<PairingAccess, CloudAuthError> parse_pairing_access(const CloudSessionObject& session,
                                                                  std::uint16_t status) {
  if (!is_cloud_json_text(session.access_token, kAccessTokenLimit) ||
      !is_cloud_json_text(session.user.id, kUserIdLimit) || !is_cloud_json_text(session.user.email, kEmailTextLimit)) {
    return std::unexpected(CloudAuthError::unreadable(status));
  }
  return PairingAccess{session.access_token, session.user.id, session.user.email};
}

std::expected<PairingVerification, CloudAuthError> parse_pairing_verification(nlohmann::json body,
                                                                              std::uint16_t status,
                                                                              std::string_view expected_user_id,
                                                                              std::string_view expected_email,
                                                                              std::string_view expected_nonce) {
  const auto unreadable = [status] { return std::unexpected(CloudAuthError::unreadable(status)); };
  if (!body.is_object() || body.size() != kVerificationKeys.size() ||
      !std::all_of(kVerificationKeys.begin(), kVerificationKeys.end(),
                   [&](std::string_view key) { return body.contains(key); })) {
    return unreadable();
  }
  auto user_id = cloud_json_text(body["userId"], kUserIdLimit);
  if (!user_id || *user_id != expected_user_id) return unreadable();
  auto email = cloud_json_text(body["accountEmail"], kEmailTextLimit);
  if (!email || *email != expected_email || !is_valid_email(*email)) return unreadable();
  auto nonce = cloud_json_text(body["serverNonce"], kNonceLength);
  if (!nonce || nonce->size() != kNonceLength || *nonce != expected_nonce) return unreadable();
  auto key = encoded_bytes(body["devicePublicKey"], kDeviceKeyLength);
  if (!key) return unreadable();
  auto signature = encoded_bytes(body["signature"], kSignatureLength);
  if (!signature) return unreadable();
  auto name = cloud_json_text(body["deviceName"], kDeviceNameLimit);
  if (!name) return unreadable();
  return PairingVerification{std::move(*user_id), std::move(*email),     std::move(*nonce),
                             std::move(*key),     std::move(*signature), std::move(*name)};
}

std::expected<vorlith_http::Response, CloudAuthError> send_pairing_verification(const CloudHttpClient& client,
                                                                                std::string_view api_origin,
                                                                                std::string_view access_token,
                                                                                std::string_view proof,
                                                                                std::string_view server_nonce) {
  const std::string body = record::to_text(VerificationBody{std::string(proof), std::string(server_nonce)});
  vorlith_http::Request request{std::string(api_origin) + "/v1/companion/pairing-proofs/verify",
                                {{"Content-Type", "application/json"}},
                                body};
  set_cloud_bearer(request, access_token);
  auto reply = client.post(std::move(request));
  if (!reply) return std::unexpected(CloudAuthError::network());
  return std::move(*reply);
}

std::expected<void, std::string> ensure_cloud_session_unchanged(const CloudSessionStore& store,
                                                                std::string_view owner, Deadline deadline) {
  auto guard = lock_token_store_until(store, deadline);
  if (!guard) return std::unexpected(guard.error().display());
  if (auto reached = check_deadline(deadline); !reached) return std::unexpected(reached.error().display());
  auto stored = TokenStore::load(store.layout());
  if (!stored) return std::unexpected(stored.error().display());
  guard->release();
  if (!stored->refresh_token || !stored->store_intent || *stored->store_intent != owner) {
    return std::unexpected(std::string("Cloud account session changed during pairing"));
  }
  return {};
}

}  // namespace vorlith_cloud_session
