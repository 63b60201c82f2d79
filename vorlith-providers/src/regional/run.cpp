// The regional run: a request pinned durably, granted, exchanged and
// admitted in its region, and marked dispatched before it is handed over.
#include "vorlith_providers/regional.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "platform/random.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_providers/text.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_providers/regional/settlement.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_providers::regional {
namespace {

using nlohmann::json;

// The handoff asks for this much usage and accepts no less than the minimum.
constexpr std::uint64_t kAskedAmountMilli = 5000;
constexpr std::uint64_t kMinimumAmountMilli = 1000;
// A cached grant is reused only while it outlives the next few calls.
constexpr std::uint64_t kGrantMarginSeconds = 5;

std::unexpected<ProviderError> fail() { return std::unexpected(unavailable_error()); }

// A fresh random version-4 UUID, lower-case and hyphenated.
std::expected<std::string, ProviderError> new_run_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!vorlith_platform::fill_random(bytes)) return fail();
  // The high half of byte 6 becomes the version digit: 0xab turns into 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so 0xff turns into 0xbf and the digit is one of 8, 9, a
  // or b. Both changes must come before the hex text is made.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = vorlith_core::hex_lower(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A hyphenated UUID of version 4 with the RFC 4122 variant (bits 10).
bool is_v4_uuid(std::string_view text) {
  // The length is settled first, which makes the fixed positions below valid to read.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  // Positions 14 and 19 open the third and fourth groups, where the version and the variant are.
  // Upper-case digits are accepted too, though new_run_id writes lower case.
  char variant = text[19];
  return text[14] == '4' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

// A missing member and one that is not a string give the same empty result, which callers treat as
// a malformed answer.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool string_member_is(const json& object, std::string_view key, std::string_view expected) {
  const json* value = json_member(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// An integer that is not negative; a float is not one, however whole.
std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The library stores a non-negative number as signed when it was set from a signed integer, so
  // that form has to be accepted as well.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// A bootstrap answer from another country than the cn region's own is
// trusted only for an outer run that was already carried there.
bool owner_already_dispatched(const RegionalScope& scope) {
  // Reads the record from disk. A missing, unreadable or malformed one counts as not dispatched,
  // which makes check_bootstrap refuse.
  auto bytes = read_state_file(scope.layout, owner_record_path(scope.subject, scope.outer_run));
  if (!bytes || !*bytes) return false;
  auto owner = parse_owner(**bytes);
  return owner && owner->dispatched;
}

// Asks the cn region whether it can take the run before a grant is requested. It changes nothing
// in the scope or the pin, so a refusal leaves only what was already written.
std::expected<void, ProviderError> check_bootstrap(RegionalScope& scope) {
  auto nonce = new_request_id();
  if (!nonce) return fail();
  auto answer = post_with_proof(ApiRequest{Region::cn, fmt::format("/v1/regional/bootstrap?nonce={}", *nonce),
                                           std::nullopt, std::nullopt, std::nullopt});
  if (!answer) return fail();
  auto proof = string_member(*answer, "proof");
  if (!proof) return fail();
  auto claims = verify_server_token(*proof, "bootstrap", Region::cn, scope.anchors, unix_now());
  if (!claims) return fail();
  // The fresh nonce must come back in two signed claims. A token issued for an earlier question is
  // therefore refused, even while it is still within its lifetime.
  if (!string_member_is(*claims, "nonce", *nonce) || !string_member_is(*claims, "jti", *nonce) ||
      !string_member_is(*claims, "serviceRegion", "cn")) {
    return fail();
  }
  const json* capabilities = json_member(*claims, "capabilities");
  if (!capabilities || !capabilities->is_array()) return fail();
  bool inference = false;
  // Other capabilities are ignored, and elements that are not strings simply compare unequal.
  for (const auto& capability : *capabilities) inference = inference || capability == "inference";
  if (!inference) return fail();
  // A missing or null country passes, as does "CN". For another value the owner record decides.
  const json* country = json_member(*claims, "trustedCountry");
  if (country && !country->is_null() && *country != "CN" && !owner_already_dispatched(scope)) return fail();
  return {};
}

// Fills the three grant fields only after every check has passed, so a failure leaves the pin as
// it was. The request id is the pin's run id, which prepare_dispatch has already saved; trying the
// same body again after a crash therefore sends the same id.
std::expected<void, ProviderError> obtain_grant(RegionalScope& scope, WirePin& pin) {
  json body{{"amountMilli", kAskedAmountMilli},
            {"minimumAmountMilli", kMinimumAmountMilli},
            {"proofKey", scope.proof_key.public_key_text},
            {"requestId", pin.run_id},
            {"targetRegion", "cn"}};
  auto answer = post_with_proof(
      ApiRequest{Region::global, "/v1/regional/handoff", scope.account_token, std::move(body), std::nullopt});
  if (!answer) return fail();
  auto grant = string_member(*answer, "grant");
  if (!grant) return fail();
  auto claims = verify_server_token(*grant, "handoff", Region::global, scope.anchors, unix_now());
  if (!claims) return fail();
  const json* grant_id = json_member(*answer, "grantId");
  const json* jti = json_member(*claims, "jti");
  // The id in the plain answer must equal the one in the signed claims. The signed one is then
  // stored.
  if (!grant_id || !jti || *jti != *grant_id || !jti->is_string()) return fail();
  // Ties the grant to this subject and to the key that will sign the later proofs.
  if (!string_member_is(*claims, "sub", scope.subject) ||
      !string_member_is(*claims, "proofKey", scope.proof_key.public_key_text)) {
    return fail();
  }
  auto amount = unsigned_member(*claims, "amountMilli");
  // Both ends are allowed: 1000 and 5000 pass, 999 and 5001 do not.
  if (!amount || *amount < kMinimumAmountMilli || *amount > kAskedAmountMilli) return fail();
  if (!string_member_is(*claims, "targetRegion", "cn") || !string_member_is(*claims, "sourceRegion", "global")) {
    return fail();
  }
  auto expires_at = unsigned_member(*claims, "exp");
  if (!expires_at) return fail();
  pin.grant = std::move(*grant);
  pin.grant_id = jti->get<std::string>();
  pin.expires_at = *expires_at;
  return {};
}

// Needs the grant and its id to be present, as both are dereferenced; prepare_cn_run checks them
// before the call. The access token is kept in the pin, and saving it is left to the caller.
std::expected<void, ProviderError> exchange_grant(RegionalScope& scope, WirePin& pin) {
  auto nonce = new_request_id();
  if (!nonce) return fail();
  // Signs the hash of the grant with an empty body hash, since the proof is itself part of the
  // body and could not cover it.
  auto proof = sign_request_proof(scope.proof_key, "exchange", sha256_hex(*pin.grant), "", *nonce);
  json body{{"grant", *pin.grant}, {"proof", proof.to_json()}};
  auto answer =
      post_with_proof(ApiRequest{Region::cn, "/v1/regional/exchange", std::nullopt, std::move(body), std::nullopt});
  if (!answer) return fail();
  const json* user = json_member(*answer, "user");
  if (!user || !string_member_is(*user, "id", scope.subject) || !string_member_is(*answer, "grantId", *pin.grant_id) ||
      !string_member_is(*answer, "region", "cn")) {
    return fail();
  }
  auto access = string_member(*answer, "accessToken");
  if (!access) return fail();
  pin.access = std::move(*access);
  return {};
}

// Needs the access token and the grant id in the pin. The lifecycle token it stores is only in
// memory on return; it reaches the disk with the write in mark_dispatched.
std::expected<void, ProviderError> admit(RegionalScope& scope, WirePin& pin, std::size_t body_bytes,
                                         std::uint32_t max_tokens) {
  json body{{"bodyBytes", body_bytes}, {"bodyHash", pin.body_hash}, {"maxTokens", max_tokens}, {"runId", pin.run_id}};
  // The proof covers these exact bytes; the request writes the same value
  // with the same writer.
  auto bytes = vorlith_core::json::dump_compact_strict(body);
  if (!bytes) return fail();
  // The run id serves as the nonce, which ties the proof to this one run.
  auto proof = sign_request_proof(scope.proof_key, "POST:/v1/regional/runs/admit", *pin.grant_id, sha256_hex(*bytes),
                                  pin.run_id);
  auto answer = post_with_proof(ApiRequest{Region::cn, "/v1/regional/runs/admit", *pin.access, std::move(body), proof});
  if (!answer) return fail();
  if (!string_member_is(*answer, "runId", pin.run_id) || !string_member_is(*answer, "grantId", *pin.grant_id)) {
    return fail();
  }
  auto lifecycle = string_member(*answer, "lifecycleToken");
  if (!lifecycle) return fail();
  pin.lifecycle = std::move(*lifecycle);
  return {};
}

// Settles the request that obtained an expiring cached grant, so its
// usage is accounted for before a new grant is asked for.
std::expected<void, ProviderError> settle_expiring(RegionalScope& scope, const CachedGrant& cached) {
  // The cache holds only the path, so the pin is read again to get its present stage. If it is
  // missing or cannot be settled, the whole preparation fails and no new grant is requested.
  auto bytes = read_state_file(scope.layout, cached.pin_path);
  if (!bytes || !*bytes) return fail();
  auto earlier = parse_wire_pin(**bytes);
  if (!earlier) return fail();
  if (!settle_and_reconcile(scope, cached.pin_path, std::move(*earlier))) return fail();
  return {};
}

// The grant, access token and lifecycle of a cn run, each step recorded in
// the pin before the next is taken.
std::expected<void, ProviderError> prepare_cn_run(RegionalScope& scope, const std::string& pin_path, WirePin& pin,
                                                  std::size_t body_bytes, std::uint32_t max_tokens) {
  // A pin that was saved with a grant in an earlier attempt keeps it and skips both the cache and
  // the handoff.
  if (!pin.grant) {
    std::optional<CachedGrant> cached;
    {
      // The entry is copied so that the lock is not held during the calls and file writes that
      // follow.
      std::lock_guard lock(scope.grant_cache_lock);
      cached = scope.grant_cache;
    }
    // With now at 1000, a grant expiring at 1006 is reused, while one expiring at 1005 is settled
    // and replaced.
    if (cached && cached->expires_at > unix_now() + kGrantMarginSeconds) {
      pin.grant = cached->grant;
      pin.grant_id = cached->grant_id;
      // Taking the access token along with the grant means the exchange below is skipped for a
      // reused grant.
      pin.access = cached->access;
      pin.expires_at = cached->expires_at;
    } else {
      if (cached) {
        if (auto settled = settle_expiring(scope, *cached); !settled) return settled;
      }
      if (auto bootstrapped = check_bootstrap(scope); !bootstrapped) return bootstrapped;
      if (auto granted = obtain_grant(scope, pin); !granted) return granted;
      // Saved before the exchange, so that a crash after this point leaves the grant on record for
      // the next attempt or for recovery.
      if (!write_pin(scope.layout, pin_path, pin)) return fail();
    }
  }
  if (!pin.grant || !pin.grant_id) return fail();
  if (!pin.access) {
    if (auto exchanged = exchange_grant(scope, pin); !exchanged) return exchanged;
    if (!write_pin(scope.layout, pin_path, pin)) return fail();
  }
  // A pin filled from the cache has not been written since, so this write is what records its
  // grant before admission.
  if (!write_pin(scope.layout, pin_path, pin)) return fail();
  // The expiry may be absent from a stored pin, and the cache entry below dereferences it.
  if (!pin.grant || !pin.access || !pin.expires_at) return fail();
  {
    std::lock_guard lock(scope.grant_cache_lock);
    // The entry now names this pin, so when the grant runs out it is this request that
    // settle_expiring settles.
    scope.grant_cache = CachedGrant{*pin.grant, *pin.grant_id, *pin.access, pin_path, *pin.expires_at};
  }
  return admit(scope, pin, body_bytes, max_tokens);
}

// The request is about to be sent: nothing may send it again, and the
// owner and route records say where it went.
std::expected<void, ProviderError> mark_dispatched(RegionalScope& scope, const std::string& pin_path, WirePin& pin) {
  // The pin comes first. Should a later write fail, its stage already makes prepare_dispatch
  // refuse the same body, so a partial failure can block a request but not send it twice.
  pin.stage = "dispatched";
  if (!write_pin(scope.layout, pin_path, pin)) return fail();
  auto owner_path = owner_record_path(scope.subject, scope.outer_run);
  auto bytes = read_state_file(scope.layout, owner_path);
  if (!bytes || !*bytes) return fail();
  auto owner = parse_owner(**bytes);
  // The owner record must already exist and match this run; it is updated here, not created.
  if (!owner || !check_owner(*owner, scope.subject, scope.outer_run)) return fail();
  owner->dispatched = true;
  if (!write_owner(scope.layout, owner_path, *owner)) return fail();
  if (!write_region(scope.layout, route_record_path(scope.subject), scope.region)) return fail();
  return {};
}

// Steps up to the dispatch marking, under the scope's run lock.
std::expected<RegionalDispatch, ProviderError> prepare_dispatch(const std::shared_ptr<RegionalScope>& shared,
                                                                std::string_view body, std::uint32_t max_tokens) {
  RegionalScope& scope = *shared;
  // Held until return, network calls included, so requests of one scope are prepared one after
  // another. Two equal bodies cannot both find the pin missing.
  std::lock_guard run(scope.run_lock);
  if (scope.cancelled() || scope.is_blocked()) return fail();

  // The hash names the pin and is also signed, so the body sent later has to be byte for byte the
  // one given here.
  std::string body_hash = sha256_hex(body);
  std::string pin_path = wire_pin_path(scope.subject, scope.outer_run, body_hash);
  auto existing = read_state_file(scope.layout, pin_path);
  if (!existing) return fail();
  WirePin pin;
  if (!*existing) {
    auto run_id = new_run_id();
    if (!run_id) return fail();
    pin.subject = scope.subject;
    pin.outer = scope.outer_run;
    pin.run_id = std::move(*run_id);
    pin.body_hash = body_hash;
    // The first stage of a new pin. A stored pin still at this stage may be taken up again with
    // its run id.
    pin.stage = "selected";
  } else {
    auto parsed = parse_wire_pin(**existing);
    if (!parsed) return fail();
    pin = std::move(*parsed);
    // A request that may already have reached the model is never sent again.
    if (pin.subject != scope.subject || pin.outer != scope.outer_run || pin.body_hash != body_hash ||
        !is_v4_uuid(pin.run_id) || pin.stage == "dispatched" || pin.stage == "completed" || pin.stage == "settled") {
      return fail();
    }
  }
  // Written before any server is asked for anything, so that its marker lets recovery find the
  // request from the start.
  if (!write_pin(scope.layout, pin_path, pin)) return fail();

  // A global run needs no grant, access token or admission and goes straight to the marking.
  if (scope.region == Region::cn) {
    if (auto prepared = prepare_cn_run(scope, pin_path, pin, body.size(), max_tokens); !prepared) {
      return std::unexpected(prepared.error());
    }
  }
  if (auto marked = mark_dispatched(scope, pin_path, pin); !marked) return std::unexpected(marked.error());
  // Signed for both regions, with an empty grant id where there is none. It must stay ahead of the
  // return, which moves body_hash away.
  auto proof =
      sign_request_proof(scope.proof_key, "POST:/v1/messages", pin.grant_id.value_or(""), body_hash, pin.run_id);
  return RegionalDispatch{shared,        pin.run_id, pin.access,           pin.grant_id,
                          pin.lifecycle, pin_path,   std::move(body_hash), std::move(proof)};
}

}  // namespace

bool aims_at_global_origin(const std::optional<std::string>& base_url) {
  // Without a base URL the answer is false and the call is not treated as regional.
  if (!base_url) return false;
  std::string_view text = *base_url;
  while (text.ends_with('/')) text.remove_suffix(1);
  // Trailing slashes are ignored but nothing else is: an origin followed by a path does not match.
  return text == vorlith_cloud_session::deployment().global_origin;
}

std::expected<RegionalRoute, ProviderError> send_via_region(std::string_view body, const AgentApiConfig& config,
                                                            std::uint32_t max_tokens, const CallContext& ctx) {
  // NotRegional is a normal result, not an error, and nothing has been written or sent when it is
  // returned.
  if (!aims_at_global_origin(config.base_url) || !ctx.regional_scope) return NotRegional{};
  auto dispatch = prepare_dispatch(ctx.regional_scope, body, max_tokens);
  if (!dispatch) return std::unexpected(dispatch.error());
  // An admitted run is never left running unseen.
  if (dispatch->scope->cancelled()) {
    (void)poll_run_state(*dispatch->scope, dispatch->pin_path, dispatch->run_id, dispatch->body_hash, true);
    // Whatever the poll gave, the request is not sent. Its pin was already marked as dispatched,
    // so repeating the body in this outer run is refused too.
    return fail();
  }
  return std::move(*dispatch);
}

// Only builds the request; the body must be the one given to send_via_region, as its hash is in
// the proof.
vorlith_http::Request build_messages_request(const RegionalDispatch& dispatch, std::string_view body) {
  const Region region = dispatch.scope->region;
  vorlith_http::Request request{fmt::format("{}/v1/messages", api_origin(region)),
                                {{"content-type", "application/json"},
                                 {"anthropic-version", "2023-06-01"},
                                 {"x-vorlith-run-id", dispatch.run_id}},
                                body};
  if (region == Region::global) {
    // The account token goes only to the global origin. The cn region gets the access token from
    // the exchange and the proof instead.
    request.headers.push_back({"x-api-key", dispatch.scope->account_token});
  } else {
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", dispatch.access.value_or(""))});
    request.headers.push_back({"x-vorlith-regional-proof",
                               vorlith_core::base64::encode_url(vorlith_core::json::dump_compact(dispatch.messages_proof.to_json()))});
  }
  return request;
}

}  // namespace vorlith_providers::regional
