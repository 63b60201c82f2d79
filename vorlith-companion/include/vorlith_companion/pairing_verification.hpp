#pragma once
// Verifying a phone's pairing through the user's cloud account. The front
// end asks for it once it learns of a pending pairing request: the request
// is claimed for one verification, the stored cloud session is refreshed,
// the cloud confirms the phone's proof against the connection's nonce and
// names the phone's key, the phone's Ed25519 signature over that nonce is
// checked, and the request is marked verified (or answered at once when the
// phone is already trusted for the account). Every failure after the claim
// rejects the waiting phone.
//
// Lock order: the refresh-token store lock, then the companion manager
// lock, then the pairing lock. The claim and the completion hold all three;
// a failure's rejection takes only the last two. The refresh-flight lock
// is held across both cloud requests and released before the completion.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_cloud_session_network/pairing.hpp"
#include "vorlith_companion/manager.hpp"

namespace vorlith_companion::pairing_verification {

using vorlith_cloud_session::Deadline;
using vorlith_cloud_session::PairingVerification;

// The first part of the message a phone signs, followed by the 64 bytes of
// the connection's nonce text. The phone application signs with the same
// constant; changing it breaks every phone.
inline constexpr std::string_view kPairingContextLabel = "vorlith-companion-pairing-v1:";
static_assert(kPairingContextLabel.size() == 29);

inline constexpr std::string_view kInvalidDeviceKey = "Invalid Companion device key";

// What a claim hands to the verification: copies of the pending request's
// nonce, proof and run, and the stored session's owner mark.
struct PairingClaim {
  std::string server_nonce;
  std::string proof;
  std::uint64_t run_id = 0;
  std::string store_intent;
};

// Marks the pending request of `connection_id` as claimed by `claim_id` and
// the stored session's storeIntent. Changes nothing on failure; the error
// text is for the log only.
std::expected<PairingClaim, std::string> claim_companion_pairing_verification(
    const vorlith_cloud_session::CloudSessionStore& store, Deadline deadline, const CompanionManager& manager,
    std::string_view connection_id, std::uint64_t run_id, std::string_view claim_id);

// Everything one verification works with; it shares only the manager's
// state and the store with the rest of the host.
struct VerificationJob {
  std::string connection_id;
  std::string claim_id;
  std::string store_intent;
  std::string api_origin;
  std::string server_nonce;
  std::string proof;
  CompanionManager manager;
  Deadline deadline;
  std::shared_ptr<const vorlith_cloud_session::CloudSessionStore> store;
  std::uint64_t run_id = 0;
};

// How a verification failed, as the front end is told: "companion_pairing_error"
// or "companion_pairing_stale", and whether asking again may succeed.
struct VerificationFailure {
  std::string_view code;
  bool retryable = false;
  bool operator==(const VerificationFailure&) const = default;
};

inline constexpr std::string_view kPairingErrorCode = "companion_pairing_error";
inline constexpr std::string_view kPairingStaleCode = "companion_pairing_stale";

// The whole verification of a claimed request: the device key record on
// success; on failure the waiting phone has been rejected. Blocks for at
// most the job's deadline (and the brief trusted-device lock).
std::expected<nlohmann::json, VerificationFailure> run_companion_pairing_verification(const VerificationJob& job);

// Checks the phone's key and signature against the claimed request and
// records the verification in it; approves a trusted phone at once.
// Answers whether it did.
std::expected<bool, std::string> complete_companion_pairing(const CompanionManager& manager,
                                                            std::string_view connection_id, std::uint64_t run_id,
                                                            std::string_view claim_id,
                                                            const PairingVerification& verification,
                                                            std::string_view store_intent);

// Rejects the waiting phone when its request is still claimed by, or was
// verified by, this verification; whatever else happened is left alone.
void reject_claimed_pairing(const CompanionManager& manager, std::string_view connection_id, std::uint64_t run_id,
                            std::string_view claim_id, std::string_view store_intent);

// {"accountEmail","autoApproved","deviceName","fingerprint","userId"}; the
// fingerprint is the first 8 bytes of the SHA-256 of the key as upper-case
// hex pairs joined by ":". Fails with kInvalidDeviceKey.
std::expected<nlohmann::json, std::string> companion_device_key_record(bool auto_approved,
                                                                       const PairingVerification& verification);

// Whether `signature` (64 bytes) is an Ed25519 signature under `public_key`
// (32 bytes) of the context label followed by `server_nonce`.
bool verify_pairing_signature(std::string_view public_key, std::string_view signature, std::string_view server_nonce);

}  // namespace vorlith_companion::pairing_verification
