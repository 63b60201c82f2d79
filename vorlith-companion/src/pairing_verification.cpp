/*
 * Verifies a phone's pairing request against the signed-in cloud account and records the outcome
 * in the pending entry. A claim first reserves the entry and copies out its nonce and proof, so
 * the network work runs without the store, manager or table locks. The cloud step then refreshes
 * and rotates the stored token, sends the proof, and checks that the session has not changed.
 * Completion takes the locks again, matches the claim, checks the device signature and looks up
 * trust. Failures on the way reject the claimed request, so the waiting connection gets an answer.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_companion/pairing_verification.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_cloud_session_network/refresh.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/secret_record.hpp"
#include "vorlith_core/secret_string.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion::pairing_verification {

namespace {

namespace cs = vorlith_cloud_session;
namespace record = vorlith_core::record;
using pairing_requests::kPairingRequestStale;

// Bounds both the claim id and the store intent, in bytes, when a claim is made.
constexpr std::size_t kClaimTextLimit = 128;
constexpr std::size_t kProofLimit = 8192;
constexpr std::size_t kNonceLength = 64;
// Upper bounds per request, combined with the time left on the job: with 40 s left the refresh
// gets 15 s, with 5 s left it gets 5 s.
constexpr std::chrono::milliseconds kRefreshTimeoutCap{15'000};
constexpr std::chrono::milliseconds kVerifyTimeoutCap{20'000};

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Does nothing unless the build defines the test seams.
void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Timeouts, rate limiting and server errors may pass on their own: 429 and 503 are retryable, 400
// and 404 are not.
bool is_retryable_status(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

cs::CloudAuthError with_status(std::string message, std::uint16_t status, bool retryable) {
  return cs::CloudAuthError{std::move(message), std::nullopt, status, retryable, false};
}

// The refresh request's JSON body. The token stays in a SecretString until it is serialized for
// sending.
struct RefreshBody {
  vorlith_core::SecretString refresh_token;
  static const auto& record_description() {
    static const auto d = record::describe<RefreshBody>("RefreshBody", record::UnknownKeys::Reject,
                                                        record::field("refreshToken", &RefreshBody::refresh_token));
    return d;
  }
};

// Steps of the verification that may fail with a cloud error; they hold the
// refresh-flight lock from first to last.
std::expected<PairingVerification, cs::CloudAuthError> verify_with_cloud(const VerificationJob& job) {
  const auto& store = *job.store;
  // Malformed jobs stop here, before any lock or network use. The size comparison after trimming
  // refuses an intent with white space around it, whatever the UUID parser accepts.
  if (!vorlith_core::uuid::parse(job.store_intent) ||
      vorlith_core::utf8::trim_white_space(job.store_intent).size() != job.store_intent.size() ||
      !cs::is_cloud_json_text(job.proof, kProofLimit) || !is_lower_hex(job.server_nonce, kNonceLength))
    return std::unexpected(cs::CloudAuthError::operation_failed());

  auto flight = cs::lock_refresh_flight(store, job.deadline);
  if (!flight) return std::unexpected(cs::CloudAuthError::network());

  auto owned = cs::load_owned_refresh_token(store, job.deadline);
  if (!owned) return std::unexpected(cs::CloudAuthError::operation_failed());
  // The account may have changed between claim and verification; the proof must not be sent with
  // another account's session.
  if (owned->owner != job.store_intent) return std::unexpected(cs::CloudAuthError::superseded());
  // A view into `owned`, which must therefore outlive the clear and rotate calls that use it to
  // name the token that was sent.
  const std::string_view sent = owned->refresh_token.view();

  auto left = cs::check_cloud_refresh_deadline(job.deadline);
  if (!left) return std::unexpected(cs::CloudAuthError::network());
  auto client = cs::build_cloud_http_client(job.api_origin, std::min(*left, kRefreshTimeoutCap));
  if (!client) return std::unexpected(cs::CloudAuthError::operation_failed());

  std::string body = record::to_text(RefreshBody{owned->refresh_token});
  // The serialized body contains the refresh token in plain text, so it is wiped on whichever path
  // leaves the function.
  vorlith_core::CleanseOnExit clear_body(body);
  auto reply = client->post(vorlith_http::Request{job.api_origin + "/v1/auth/refresh",
                                                  {{"Content-Type", "application/json"}},
                                                  body});
  if (!reply) return std::unexpected(cs::CloudAuthError::network());
  const std::uint16_t refresh_status = reply->status();

  if (refresh_status == 401 || refresh_status == 403) {
    // A refusal that arrives too late may answer an older state of the
    // account than the one stored now: it clears nothing.
    if (!cs::check_deadline(job.deadline)) return std::unexpected(cs::CloudAuthError::network());
    (void)cs::clear_owned_refresh_token(store, sent, job.store_intent, job.deadline);
    return std::unexpected(with_status("Cloud session is no longer authorized.", refresh_status, false));
  }
  if (refresh_status < 200 || refresh_status > 299) {
    (void)cs::read_bounded_cloud_response(std::move(*reply), cs::kCloudReplyLimit);
    return std::unexpected(
        with_status("Cloud session refresh failed.", refresh_status, is_retryable_status(refresh_status)));
  }
  auto value = cs::parse_cloud_refresh_response(std::move(*reply));
  if (!value) {
    auto unreadable = cs::CloudAuthError::unreadable(refresh_status);
    // The service reported success but the replacement token cannot be read, so the caller is not
    // invited to retry with the old one.
    unreadable.retryable = false;
    return std::unexpected(std::move(unreadable));
  }
  auto parts = cs::parse_cloud_auth_response(std::move(*value), refresh_status);
  if (!parts) return std::unexpected(std::move(parts.error()));
  vorlith_core::CleanseOnExit clear_access(parts->session.access_token);

  std::optional<std::string_view> expiry;
  if (parts->refresh_token_expires_at) expiry = *parts->refresh_token_expires_at;
  // The new token is stored before the pairing reply is even requested, so a later failure in
  // verification does not lose it. An error means the store operation failed; a false result means
  // the stored session is no longer the one refreshed, which is reported as superseded.
  auto rotated = cs::rotate_owned_refresh_token(store, sent, job.store_intent, parts->refresh_token.view(), expiry,
                                                job.deadline);
  if (!rotated) return std::unexpected(cs::CloudAuthError::operation_failed());
  if (!*rotated) return std::unexpected(cs::CloudAuthError::superseded());
  // Where a crash leaves the rotated token stored and the phone unverified.
  crash_point("companion_pairing.after_rotate");

  auto access = cs::parse_pairing_access(parts->session, refresh_status);
  if (!access) return std::unexpected(std::move(access.error()));
  // Checked right before the proof goes out, since the session may have changed after the
  // rotation.
  if (!cs::ensure_cloud_session_unchanged(store, job.store_intent, job.deadline))
    return std::unexpected(cs::CloudAuthError::superseded());

  // Measured again because the refresh used up time: if 30 s were left and it took 14 s,
  // verification gets 16 s rather than its 20 s cap.
  left = cs::check_cloud_refresh_deadline(job.deadline);
  if (!left) return std::unexpected(cs::CloudAuthError::network());
  auto verify_client = cs::build_cloud_http_client(job.api_origin, std::min(*left, kVerifyTimeoutCap));
  if (!verify_client) return std::unexpected(cs::CloudAuthError::operation_failed());
  auto verify_reply =
      cs::send_pairing_verification(*verify_client, job.api_origin, access->access_token, job.proof, job.server_nonce);
  if (!verify_reply) return std::unexpected(std::move(verify_reply.error()));
  // Read before the reply is moved from on the next line.
  const std::uint16_t status = verify_reply->status();
  // The body is read before the status is judged, so an unreadable body is reported as such even
  // for a rejected status.
  auto text = cs::read_bounded_cloud_response(std::move(*verify_reply), cs::kPairingReplyLimit);
  if (!text) return std::unexpected(cs::CloudAuthError::unreadable(status));
  if (status < 200 || status > 299)
    return std::unexpected(
        with_status("Companion pairing verification was rejected.", status, is_retryable_status(status)));
  auto parsed = cs::parse_cloud_reply(*text);
  if (!parsed) return std::unexpected(cs::CloudAuthError::unreadable(status));
  // The user id and email come from the refreshed session and the nonce from the job, so the reply
  // is parsed with values it did not supply itself.
  auto verification =
      cs::parse_pairing_verification(std::move(*parsed), status, access->user_id, access->email, job.server_nonce);
  if (!verification) return std::unexpected(std::move(verification.error()));

  // The request may have outlasted the deadline or the session; a positive reply counts only if
  // both still hold.
  if (!cs::check_cloud_refresh_deadline(job.deadline)) return std::unexpected(cs::CloudAuthError::network());
  if (!cs::ensure_cloud_session_unchanged(store, job.store_intent, job.deadline))
    return std::unexpected(cs::CloudAuthError::superseded());
  // Let go before returning, so that the completion waits for the store lock without holding the
  // refresh flight.
  flight->release();
  return std::move(*verification);
}

// The completion under the store lock, after the session is checked once
// more against the claim's owner.
std::expected<bool, std::string> complete_under_store_lock(const VerificationJob& job,
                                                           const PairingVerification& verification) {
  // The store lock comes first, and the manager and table locks are taken inside the completion,
  // the same order as in the claim. Holding it to the end keeps the session compared below in
  // place until the entry is updated.
  auto held = cs::lock_token_store_until(*job.store, job.deadline);
  if (!held) return std::unexpected(held.error().display());
  // Waiting for the lock can itself use up the remaining time.
  if (auto reached = cs::check_deadline(job.deadline); !reached) return std::unexpected(reached.error().display());
  auto stored = cs::TokenStore::load(job.store->layout());
  if (!stored) return std::unexpected(stored.error().display());
  if (!stored->refresh_token || !stored->store_intent || *stored->store_intent != job.store_intent)
    return failure("Cloud account session changed during pairing");
  return complete_companion_pairing(job.manager, job.connection_id, job.run_id, job.claim_id, verification,
                                    job.store_intent);
}

// Settles the pending entry before reporting the failure, so the connection is not left waiting.
// If the reply was already sent, the rejection has no effect.
std::unexpected<VerificationFailure> fail(const VerificationJob& job, std::string_view code, bool retryable) {
  reject_claimed_pairing(job.manager, job.connection_id, job.run_id, job.claim_id, job.store_intent);
  return std::unexpected(VerificationFailure{code, retryable});
}

// Decodes a canonical unpadded URL-safe base64 text of exactly `length` bytes.
std::optional<std::string> decode_exact(std::string_view text, std::size_t length) {
  auto bytes = vorlith_core::base64::decode_url(text);
  // Encoding again must give the same text. For 32 bytes that is 43 characters, or 258 bits for
  // 256 bits of data; a text with either spare bit set cannot pass, even if the decoder accepts
  // it.
  if (!bytes || bytes->size() != length || vorlith_core::base64::encode_url(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

std::expected<PairingClaim, std::string> claim_companion_pairing_verification(
    const cs::CloudSessionStore& store, Deadline deadline, const CompanionManager& manager,
    std::string_view connection_id, std::uint64_t run_id, std::string_view claim_id) {
  // Declared in lock order, so they are released in reverse.
  auto held = cs::lock_token_store_until(store, deadline);
  if (!held) return std::unexpected(held.error().display());
  if (auto reached = cs::check_deadline(deadline); !reached) return std::unexpected(reached.error().display());
  auto stored = cs::TokenStore::load(store.layout());
  if (!stored) return std::unexpected(stored.error().display());
  if (!stored->refresh_token || stored->refresh_token->empty()) return failure("No stored cloud session. Sign in again.");
  if (!stored->store_intent || stored->store_intent->empty()) return failure("Cloud account session is not initialized");
  // Refers into `stored`, so it is copied into both the entry and the returned claim.
  const std::string& store_intent = *stored->store_intent;

  if (!manager.state) return failure(kHandshakeRequired);
  auto state = manager.state->lock();
  if (state.poisoned()) return failure(kManagerLockPoisoned);
  if (store_intent.size() > kClaimTextLimit || claim_id.empty() || claim_id.size() > kClaimTextLimit)
    return failure("Pairing verification claim is invalid");
  if (!state->server) return failure("Companion server is stopped");
  // A request from before a server restart carries the old run id and is stale.
  if (state->server->run_id != run_id) return failure(kPairingRequestStale);
  auto table = state->pairing_requests->lock();
  if (!table) return std::unexpected(std::move(table.error()));
  auto found = (**table).find(connection_id);
  if (found == (**table).end()) return failure(kPairingRequestStale);
  auto& pending = found->second;
  // One claim per request: an entry already claimed, verified or answered is refused, so two
  // verifications cannot run for the same reply.
  if (pending.run_id != run_id || pending.verification || pending.claim || !pending.reply)
    return failure(kPairingRequestStale);
  // Completion and rejection compare both values, which ties the later steps to this claim and
  // this account.
  pending.claim = pairing_requests::PairingClaim{std::string(claim_id), store_intent};
  return PairingClaim{pending.server_nonce, pending.proof, pending.run_id, store_intent};
}

std::expected<nlohmann::json, VerificationFailure> run_companion_pairing_verification(const VerificationJob& job) {
  auto verification = verify_with_cloud(job);
  // Only this stage passes on a retryable flag; the later failures are final.
  if (!verification) return fail(job, kPairingErrorCode, verification.error().retryable);
  auto completed = complete_under_store_lock(job, *verification);
  // Any completion error is reported under the stale code, including a failed signature; the
  // detailed text is not passed on.
  if (!completed) return fail(job, kPairingStaleCode, false);
  auto record = companion_device_key_record(*completed, *verification);
  if (!record) return fail(job, kPairingErrorCode, false);
  return std::move(*record);
}

std::expected<bool, std::string> complete_companion_pairing(const CompanionManager& manager,
                                                            std::string_view connection_id, std::uint64_t run_id,
                                                            std::string_view claim_id,
                                                            const PairingVerification& verification,
                                                            std::string_view store_intent) {
  if (!manager.state) return failure(kHandshakeRequired);
  auto state = manager.state->lock();
  if (state.poisoned()) return failure(kManagerLockPoisoned);
  if (!state->server) return failure("Companion server is stopped");
  auto table = state->pairing_requests->lock();
  if (!table) return std::unexpected(std::move(table.error()));
  // The running server's id serves as the active run, so an entry left from an earlier run is not
  // found.
  auto* pending = pairing_requests::find_fresh(**table, state->server->run_id, connection_id, run_id);
  // The entry may have been replaced under the same connection id during the cloud calls. The
  // nonce and the full claim must still match, and a verification may be recorded once.
  if (!pending || pending->server_nonce != verification.server_nonce || store_intent.empty() ||
      pending->verification || !pending->claim ||
      *pending->claim != pairing_requests::PairingClaim{std::string(claim_id), std::string(store_intent)})
    return failure(kPairingRequestStale);

  // Sizes of an Ed25519 public key and signature. The signature is checked here against the
  // entry's own nonce, whatever the cloud reply said.
  auto key = decode_exact(verification.device_public_key, 32);
  auto signature = decode_exact(verification.signature, 64);
  if (!key || !signature || !verify_pairing_signature(*key, *signature, pending->server_nonce))
    return failure("Pairing verification failed");

  if (!manager.profile_directory) return failure("Companion profile is not configured");
  if (!manager.profile_identity) return failure("Companion profile identity is unavailable");
  // Looked up before the entry is changed, so an error here leaves the claim in place for the
  // rejection to match.
  auto trusted = trusted_devices::is_trusted_device(*manager.profile_directory, manager.profile_identity,
                                                    verification.user_id, verification.device_public_key);
  if (!trusted) return std::unexpected(std::move(trusted.error()));

  // The claim gives way to the verified id and intent. A later resolve can still match this
  // identity through those fields, while a new claim is refused.
  pending->claim.reset();
  pending->verification = verification;
  pending->verified_store_intent = std::string(store_intent);
  pending->verified_claim_id = std::string(claim_id);
  // A device already trusted is approved at once. Otherwise the reply stays in the entry, waiting
  // for a later decision.
  if (*trusted && pending->reply) {
    auto reply = std::move(*pending->reply);
    pending->reply.reset();
    (void)std::move(reply).send(pairing_requests::PairingDecision{verification, true, false});
  }
  return *trusted;
}

// The identity keeps a late failure from rejecting a newer request on the same connection. A stale
// result is ignored: the request is already settled or gone.
void reject_claimed_pairing(const CompanionManager& manager, std::string_view connection_id, std::uint64_t run_id,
                            std::string_view claim_id, std::string_view store_intent) {
  (void)manager.resolve_pairing(connection_id, run_id, pairing_requests::ResolveIdentity{claim_id, store_intent});
}

std::expected<nlohmann::json, std::string> companion_device_key_record(bool auto_approved,
                                                                       const PairingVerification& verification) {
  auto key = vorlith_core::base64::decode_url(verification.device_public_key);
  if (!key || key->size() != 32) return failure(kInvalidDeviceKey);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest.data());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fingerprint;
  // The fingerprint is the first 8 of the digest's 32 bytes as colon-separated pairs, 23
  // characters in all. A byte 0x0A becomes "0A": the high nibble is written first and leading
  // zeros are kept.
  for (std::size_t i = 0; i < 8; ++i) {
    if (i != 0) fingerprint.push_back(':');
    fingerprint.push_back(kHex[digest[i] >> 4]);
    fingerprint.push_back(kHex[digest[i] & 0xF]);
  }
  return nlohmann::json{{"autoApproved", auto_approved},
                        {"userId", verification.user_id},
                        {"deviceName", verification.device_name},
                        {"accountEmail", verification.account_email},
                        {"fingerprint", std::move(fingerprint)}};
}

bool verify_pairing_signature(std::string_view public_key, std::string_view signature, std::string_view server_nonce) {
  // The sizes are checked first because the raw pointers below carry no bounds of their own.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL requires a null digest here and the one-shot verify call
  // below.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::string message;
  message.reserve(kPairingContextLabel.size() + server_nonce.size());
  // The signed message is the label followed directly by the nonce as text, not decoded from hex.
  // Any change to these bytes makes existing signers' signatures fail.
  message.append(kPairingContextLabel).append(server_nonce);
  // Ed25519 verification in OpenSSL refuses S >= L (RFC 8032).
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace vorlith_companion::pairing_verification
