/*
 * Holds the cryptography and the transport of the regional calls. A subject's Ed25519 key is
 * rebuilt from a 32-byte seed kept in its state directory; requests are signed with it over a
 * fixed transcript, and tokens from the servers are checked against the anchors the caller passes
 * in. The resulting proof and credentials travel through one HTTP function, which accepts only
 * regional paths and hands back parsed JSON. Returned failures all end as unavailable_error, with
 * detail left to the log, while a failure inside key handling or signing is thrown as bad_alloc.
 */
#include "vorlith_providers/regional/proofs.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <span>

#include <fmt/format.h>

#include "vorlith_providers/text.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_providers::regional {
namespace {

constexpr std::string_view kLogTarget = "vorlith_agent::provider::regional";
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kTokenLimit = 8192;
constexpr std::size_t kResponseLimit = 65'536;
constexpr std::uint64_t kTokenLifetimeLimit = 300;
// The allowance is given to the issue time only; verify_server_token applies none to the expiry.
constexpr std::uint64_t kClockSkew = 5;
constexpr auto kApiTimeout = std::chrono::seconds(20);
constexpr std::string_view kProofHeader = "x-vorlith-regional-proof";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Ed25519 from a 32-byte seed cannot be refused; only allocation can fail.
Pkey private_key_of(const std::array<std::uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::bad_alloc();
  return key;
}

// The copy has no bound of its own, so the seed must be exactly as long as key.seed, 32 bytes.
// Both callers in load_or_create_proof_seed ensure it: one checks the size of the file, the other
// creates the string with kSeedBytes.
ProofKey derive_key(const std::string& seed) {
  ProofKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  Pkey pkey = private_key_of(key.seed);
  // OpenSSL reads this as the room available and writes back the bytes produced, hence the second
  // comparison after the call.
  std::size_t length = key.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &length) != 1 || length != key.public_key.size())
    throw std::bad_alloc();
  // This text is what obtain_grant sends and later compares with the grant's proofKey claim, and
  // what each proof carries. Encoding it once here keeps the spelling identical in all of them.
  key.public_key_text =
      vorlith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size()));
  return key;
}

// Gives false for a wrong size, a failed allocation and a bad signature alike, so callers cannot
// tell them apart.
bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != kSignatureBytes) return false;
  auto key_bytes = bytes_of(public_key);
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call; naming a digest makes the initialisation fail.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  auto signed_bytes = bytes_of(message);
  auto signature_bytes = bytes_of(signature);
  // Compared with 1 and not used as a truth value: OpenSSL may return a negative number for an
  // error, which would otherwise read as success.
  return EVP_DigestVerify(ctx.get(), signature_bytes.data(), signature_bytes.size(), signed_bytes.data(),
                          signed_bytes.size()) == 1;
}

// Serialised, and broken for good once a holder unwound while holding it:
// the seed file it was writing may be half made.
vorlith_core::PoisonMutex<bool>& seed_lock() {
  // One lock for the whole process, whatever the subject, created on first use.
  static vorlith_core::PoisonMutex<bool> lock;
  return lock;
}

std::unexpected<ProviderError> refuse() { return std::unexpected(unavailable_error()); }

// The type is tested before get_ref, which throws on a value that is not a string. A missing
// member and one of another type both count as unequal.
bool is_string_equal(const nlohmann::json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<nlohmann::json> decode_json_object(std::string_view segment) {
  auto bytes = vorlith_core::base64::decode_url(segment);
  if (!bytes) return std::nullopt;
  auto value = parse_json_text(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The transport resolves "." and ".." segments before sending, so a path
// holding one would reach another path than the one checked.
bool has_dot_segment(std::string_view path) {
  // Only the path part matters, so the query is cut off first. With "/v1/../x" the segments are
  // "", "v1" and "..", which gives true; with "/v1/a?b=/../" only "" and "v1" and "a" are looked
  // at, which gives false.
  path = path.substr(0, path.find('?'));
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == path.npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The relay reports every failure as its one error and logs nothing of its
// own; the cause is kept at debug level for whoever runs the host with it.
std::expected<nlohmann::json, ProviderError> fail_call(std::string_view path, std::string_view cause) {
  vorlith_core::log::debug(kLogTarget, "regional call {} failed: {}", path, cause);
  return refuse();
}

}  // namespace

std::expected<ProofKey, ProviderError> load_or_create_proof_seed(const ProfileLayout& layout,
                                                                 std::string_view subject) {
  // Held across both the read and the write. Otherwise two callers in this process could each find
  // no seed, and the later write would replace the key the first one had already returned.
  auto guard = seed_lock().lock();
  if (guard.poisoned()) {
    vorlith_core::log::warn(kLogTarget, "proof seed lock is broken");
    return refuse();
  }
  const std::string path = proof_seed_path(subject);
  auto existing = read_state_file(layout, path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An empty optional means there is no file yet, and only then is a new seed made; a failed read
  // has already returned above.
  if (*existing) {
    // Never repaired or replaced: a new seed would silently give the subject another proof key.
    if ((*existing)->size() != kSeedBytes) {
      vorlith_core::log::warn(kLogTarget, "proof seed at {} has {} bytes", path, (*existing)->size());
      return refuse();
    }
    return derive_key(**existing);
  }

  std::string seed(kSeedBytes, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    vorlith_core::log::warn(kLogTarget, "secure random source failed");
    return refuse();
  }
  // The seed must be on disk before a key made from it is handed out. A key used first and lost on
  // a failed write could not be derived again by the next call.
  if (auto written = vorlith_persistence::profile::write_private_file(layout, path, seed); !written) {
    return std::unexpected(map_profile_error(written.error()));
  }
  return derive_key(seed);
}

nlohmann::json RequestProof::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["issuedAt"] = issued_at;
  object["nonce"] = nonce;
  object["publicKey"] = public_key;
  object["signature"] = signature;
  return object;
}

// Builds a JSON array of seven strings followed by the time as a bare number, so each string can
// be followed by a comma without a check for the last one. An exchange at time 1000 gives
// [label,"vorlith","cn","exchange",token,"",nonce,1000]. Writing the elements as JSON strings
// keeps their borders distinct. Order and spelling are what gets signed, so changing either
// changes every signature.
std::string proof_transcript(std::string_view operation, std::string_view token, std::string_view body_hash,
                             std::string_view nonce, std::uint64_t issued_at) {
  std::string text = "[";
  for (std::string_view element :
       {std::string_view(deployment().domain_label), std::string_view("vorlith"), std::string_view("cn"), operation,
        token, body_hash, nonce}) {
    vorlith_core::json::append_string(text, element);
    text += ',';
  }
  text += std::to_string(issued_at);
  text += ']';
  return text;
}

// The token argument is only signed, not stored in the proof: callers pass a hash of the grant for
// an exchange and the grant id for later calls. The receiver has to know it, the operation and the
// body hash from the request itself.
RequestProof sign_request_proof(const ProofKey& key, std::string_view operation, std::string_view token,
                                std::string_view body_hash, std::string_view nonce) {
  RequestProof proof;
  // Read once, because the transcript and the proof must hold the same time; a second reading
  // could fall in the next second and spoil the signature.
  proof.issued_at = unix_now();
  proof.nonce = std::string(nonce);
  proof.public_key = key.public_key_text;

  const std::string transcript = proof_transcript(operation, token, body_hash, nonce, proof.issued_at);
  Pkey pkey = private_key_of(key.seed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  std::array<unsigned char, kSignatureBytes> signature{};
  std::size_t length = signature.size();
  auto message = bytes_of(transcript);
  // One-shot signing with a null digest, as Ed25519 requires. Any failure here is treated like a
  // failed allocation, so a returned proof always has a full 64-byte signature.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    throw std::bad_alloc();
  }
  proof.signature = vorlith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(signature.data()), length));
  return proof;
}

// Works from the outside in: size and shape, header, anchor, signature, and only then the claims.
// The payload is not decoded until its signature has been verified, and that order should be kept.
// On success the claims are returned for the caller to compare with its own request.
std::expected<nlohmann::json, ProviderError> verify_server_token(std::string_view token, std::string_view kind,
                                                                 Region issuer, const TrustAnchors& anchors,
                                                                 std::uint64_t now) {
  // Each kind has one issuer; a token can never borrow the other region's anchor.
  if ((kind == "bootstrap" && issuer != Region::cn) || (kind == "handoff" && issuer != Region::global)) {
    return refuse();
  }
  if (token.size() > kTokenLimit) return refuse();
  const std::size_t first = token.find('.');
  if (first == token.npos) return refuse();
  const std::size_t second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b.c" goes on, while "a.b" and "a.b.c.d" are refused.
  if (second == token.npos || token.find('.', second + 1) != token.npos) return refuse();
  const std::string_view header_segment = token.substr(0, first);
  const std::string_view payload_segment = token.substr(first + 1, second - first - 1);
  const std::string_view signature_segment = token.substr(second + 1);

  auto header = decode_json_object(header_segment);
  if (!header) return refuse();
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return refuse();
  // Anchors are keyed by region name and key id together, so the id in the header can only select
  // among the keys of the expected issuer.
  auto anchor = anchors.find(fmt::format("{}:{}", region_name(issuer), kid->get_ref<const std::string&>()));
  if (anchor == anchors.end()) return refuse();
  if (!is_string_equal(*header, "alg", "EdDSA") || !is_string_equal(*header, "typ", "vorlith-regional-v1")) {
    return refuse();
  }

  auto public_key = vorlith_core::base64::decode_url(anchor->second);
  auto signature = vorlith_core::base64::decode_url(signature_segment);
  if (!public_key || !signature) return refuse();
  // What is signed is the encoded text up to the second dot, for "a.b.c" the part "a.b", not the
  // decoded JSON.
  if (!verify_ed25519(*public_key, token.substr(0, second), *signature)) return refuse();

  auto claims = decode_json_object(payload_segment);
  if (!claims) return refuse();
  auto iat = claims->find("iat");
  auto exp = claims->find("exp");
  // Negative numbers and fractions are refused here, so the conversions to uint64 below keep their
  // values.
  if (iat == claims->end() || exp == claims->end() || !iat->is_number_unsigned() || !exp->is_number_unsigned()) {
    return refuse();
  }
  if (!is_string_equal(*claims, "app", "vorlith") || !is_string_equal(*claims, "kind", kind) ||
      !is_string_equal(*claims, "iss", fmt::format("vorlith-regional:{}", region_name(issuer))) ||
      !is_string_equal(*claims, "aud", "vorlith:cn")) {
    return refuse();
  }
  const auto issued = iat->get<std::uint64_t>();
  const auto expires = exp->get<std::uint64_t>();
  // The first comparison also guards the subtraction, which would wrap round if the expiry came
  // before the issue time. A lifetime of exactly 300 is accepted.
  if (issued >= expires || expires - issued > kTokenLifetimeLimit) return refuse();
  // With now at 1000, an issue time of 1005 passes and 1006 does not; an expiry of 1001 passes and
  // 1000 does not.
  if (issued > now + kClockSkew || now >= expires) return refuse();
  // Only the presence of a string is checked at this point; obtain_grant compares it with its
  // subject.
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return refuse();
  return std::move(*claims);
}

// Sends a POST when there is a body and a GET when there is none. Bearer and proof are added
// independently, so a call may carry either, both or neither.
std::expected<nlohmann::json, ProviderError> post_with_proof(const ApiRequest& request) {
  const std::string& path = request.path;
  // Nothing but the regional API: a credential never goes to another path.
  if ((!path.starts_with("/v1/") && path != "/_cn/route-hint") || has_dot_segment(path)) {
    return fail_call(path, "path outside the regional API");
  }

  vorlith_http::ClientOptions options;
  options.total_timeout = kApiTimeout;
  // A redirect is the answer: a relay call never carries its credentials elsewhere.
  options.max_redirects = 0;
  auto client = vorlith_http::Client::build(options);
  if (!client) return fail_call(path, client.error());

  vorlith_http::Request http_request;
  http_request.url = api_origin(request.region) + path;
  // Declared outside the block so that the text is still alive when the request is sent below.
  std::string body;
  if (request.body) {
    auto text = vorlith_core::json::dump_compact_strict(*request.body);
    if (!text) return fail_call(path, "body is not valid UTF-8");
    body = std::move(*text);
    http_request.headers.push_back({"content-type", "application/json"});
    http_request.body = body;
  }
  if (request.bearer) http_request.headers.push_back({"Authorization", fmt::format("Bearer {}", *request.bearer)});
  if (request.proof) {
    auto text = vorlith_core::json::dump_compact_strict(request.proof->to_json());
    if (!text) return fail_call(path, "proof is not valid UTF-8");
    // Encoded as base64url so that the JSON fits in a header value whatever it contains.
    http_request.headers.push_back({std::string(kProofHeader), vorlith_core::base64::encode_url(*text)});
  }

  auto response = request.body ? client->post(http_request, nullptr) : client->get(http_request, nullptr);
  if (!response) return fail_call(path, response.error().message);
  // As redirects are not followed, a 302 also ends here as a failed call.
  if (const auto status = response->status(); status < 200 || status > 299) {
    return fail_call(path, fmt::format("status {}", status));
  }
  // Asking for one byte beyond the limit tells a body of exactly 65536 bytes, which is accepted,
  // from a longer one.
  auto text = response->read_text(kResponseLimit + 1);
  if (!text) return fail_call(path, text.error().message);
  if (text->size() > kResponseLimit) return fail_call(path, "response body too large");
  auto value = parse_json_text(*text);
  if (!value) return fail_call(path, fmt::format("response body is not JSON: {}", value.error()));
  return std::move(*value);
}

}  // namespace vorlith_providers::regional
