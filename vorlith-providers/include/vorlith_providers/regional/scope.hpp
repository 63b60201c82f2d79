#pragma once
// What every piece of the regional relay shares: the two regions and their
// origins, the account subject, the pinned server trust, region claims, the
// relay's one error, and the scope a relayed chat turn runs in.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_providers/types.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_providers::regional {

// The declaration order is the written order of records.
enum class Region { cn, global };
std::string_view region_name(Region region);

// The relay's one error: every failure inside it is reported as this.
ProviderError unavailable_error();

// The relay's deployment values shared with the cloud service; the origins
// of the two regions are the cloud session's (vorlith_cloud_session::
// deployment()). Release builds use the built-in ones only; test builds can
// replace them (test_seams.hpp).
struct Deployment {
  // A JSON object of exactly two entries "{region}:{kid}" -> base64url Ed25519 public key.
  std::string trust_anchors_json;
  // 25 ASCII characters that mark a signature as a relay request proof.
  std::string domain_label;
};
const Deployment& deployment();

// The API origin of a region, without a trailing "/".
const std::string& api_origin(Region region);

// The "sub" claim of the account token, unverified; every failure is the relay error.
std::expected<std::string, ProviderError> token_subject(std::string_view token);

// Anchor key ("{region}:{kid}") -> base64url public key, sorted by key.
using TrustAnchors = std::map<std::string, std::string>;
// Fails with "Regional public trust invalid".
std::expected<TrustAnchors, std::string> trust_anchors();

// The region a route-hint claim names: none when it names no country.
std::expected<std::optional<Region>, ProviderError> check_region_claim(const nlohmann::json& claim, double now);
std::expected<std::optional<Region>, ProviderError> country_region(const nlohmann::json* country,
                                                                   const nlohmann::json* source, double observed_at,
                                                                   double max_age, double now);

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_now();

// The Ed25519 proof key of a subject: the private key is the 32-byte seed.
struct ProofKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  // base64url without padding, 43 characters: the relay's "proofKey".
  std::string public_key_text;
};

// A grant obtained for one request and reusable by the next while it lasts.
struct CachedGrant {
  std::string grant;
  std::string grant_id;
  std::string access;
  std::string pin_path;
  std::uint64_t expires_at = 0;
};

// The shared state of one relayed chat turn, held by shared pointer by the
// turn and by every provider call it makes. The relay runs on the model
// call's own thread, so its locks are held by that thread only and never
// block an executor.
struct RegionalScope {
  explicit RegionalScope(vorlith_persistence::profile::ProfileLayout profile) : layout(std::move(profile)) {}

  std::string subject;
  std::string outer_run;
  vorlith_persistence::profile::ProfileLayout layout;
  std::string account_token;  // the bearer of the handoff; never logged
  Region region = Region::global;
  bool dispatched = false;
  ProofKey proof_key;
  TrustAnchors anchors;
  // The chat run's cancel flag; may be absent.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Once set, every later regional send of the turn fails.
  std::atomic<bool> blocked{false};
  // Held while one request is prepared, up to its dispatch marking.
  std::mutex run_lock;
  // Guards grant_cache; never held across a network call.
  std::mutex grant_cache_lock;
  std::optional<CachedGrant> grant_cache;

  bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
  bool is_blocked() const { return blocked.load(std::memory_order_acquire); }
};

}  // namespace vorlith_providers::regional
