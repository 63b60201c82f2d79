#pragma once
// The cloud side of pairing a phone with the companion server: the account
// identity taken from a freshly refreshed session, the request that asks
// the account API to verify the phone's pairing proof, the strict check of
// its answer, and the check that the stored session still belongs to the
// owner the pairing began with.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_session {

// The most a verification reply may hold.
inline constexpr std::size_t kPairingReplyLimit = 65'536;

// Borrowed from the session object it was read from.
struct PairingAccess {
  std::string_view access_token;
  std::string_view user_id;
  std::string_view email;
};

// Every failure is CloudAuthError::unreadable(status).
std::expected<PairingAccess, CloudAuthError> parse_pairing_access(const CloudSessionObject& session,
                                                                  std::uint16_t status);

// What the cloud confirmed about the phone. The key and signature are only
// checked for their form here.
struct PairingVerification {
  std::string user_id;            // "userId"
  std::string account_email;      // "accountEmail"
  std::string server_nonce;       // "serverNonce"
  std::string device_public_key;  // "devicePublicKey": 32 bytes, unpadded URL-safe base64
  std::string signature;          // "signature": 64 bytes, unpadded URL-safe base64
  std::string device_name;        // "deviceName"

  bool operator==(const PairingVerification&) const = default;
};

// Exactly the six keys, for the signed-in account and the nonce that was
// sent; every failure is CloudAuthError::unreadable(status).
std::expected<PairingVerification, CloudAuthError> parse_pairing_verification(nlohmann::json body,
                                                                              std::uint16_t status,
                                                                              std::string_view expected_user_id,
                                                                              std::string_view expected_email,
                                                                              std::string_view expected_nonce);

// POST {origin}/v1/companion/pairing-proofs/verify with the access token as
// bearer and {"proof","serverNonce"}; a transport failure is
// CloudAuthError::network(). The reply is the caller's to read.
std::expected<vorlith_http::Response, CloudAuthError> send_pairing_verification(const CloudHttpClient& client,
                                                                                std::string_view api_origin,
                                                                                std::string_view access_token,
                                                                                std::string_view proof,
                                                                                std::string_view server_nonce);

// Succeeds while the store holds a token whose storeIntent is `owner`: the
// pairing's own rotation keeps the owner, whereas a sign-in, a sign-out or
// a clear replaces or removes it. The error is a store message, the
// deadline text, or "Cloud account session changed during pairing".
std::expected<void, std::string> ensure_cloud_session_unchanged(const CloudSessionStore& store,
                                                                std::string_view owner, Deadline deadline);

}  // namespace vorlith_cloud_session
