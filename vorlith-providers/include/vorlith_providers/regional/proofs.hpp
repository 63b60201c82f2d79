#pragma once
// Trust in both directions: the subject's proof key and the request proofs
// it signs, the check of server tokens against the pinned anchors, and the
// one routine every regional API call goes through.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_providers/regional/records.hpp"

namespace vorlith_providers::regional {

// Loads the subject's 32-byte seed, or creates it once (process-wide lock).
std::expected<ProofKey, ProviderError> load_or_create_proof_seed(const ProfileLayout& layout,
                                                                 std::string_view subject);

struct RequestProof {
  std::uint64_t issued_at = 0;
  std::string nonce;
  std::string public_key;  // base64url
  std::string signature;   // base64url of the 64-byte signature
  // {"issuedAt":…,"nonce":…,"publicKey":…,"signature":…}
  nlohmann::json to_json() const;
};

// The compact 8-element transcript a proof signs.
std::string proof_transcript(std::string_view operation, std::string_view token, std::string_view body_hash,
                             std::string_view nonce, std::uint64_t issued_at);
RequestProof sign_request_proof(const ProofKey& key, std::string_view operation, std::string_view token,
                                std::string_view body_hash, std::string_view nonce);

// The claims of a verified server token of `kind` issued by `issuer`.
std::expected<nlohmann::json, ProviderError> verify_server_token(std::string_view token, std::string_view kind,
                                                                 Region issuer, const TrustAnchors& anchors,
                                                                 std::uint64_t now);

struct ApiRequest {
  Region region = Region::cn;
  std::string path;
  std::optional<std::string> bearer;
  std::optional<nlohmann::json> body;  // POST with compact JSON when present, else GET
  std::optional<RequestProof> proof;
};

// The response body as JSON; every failure is the relay error.
std::expected<nlohmann::json, ProviderError> post_with_proof(const ApiRequest& request);

}  // namespace vorlith_providers::regional
