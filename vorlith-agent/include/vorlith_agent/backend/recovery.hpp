#pragma once
// What the recovery commands decide before a store is asked: the identity
// of a Companion action (its canonical request id and the digest of its
// fingerprint), the canonical id of a Companion flow request, and the
// claim of a worker continuation, which first records the evidence of
// workers that ended while nobody watched.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_agent/backend/recovery_args.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"

namespace vorlith_agent::backend {

inline constexpr std::string_view kInvalidCompanionRequestId = "invalid Companion action request id";
inline constexpr std::string_view kInvalidCompanionFingerprint = "invalid Companion action fingerprint";
inline constexpr std::string_view kInvalidCompanionFlowRequestId = "invalid Companion flow request id";
// The longest fingerprint a Companion action may carry, in bytes.
inline constexpr std::size_t kCompanionFingerprintLimitBytes = 524'288;

struct CompanionActionIdentity {
  // Lower-case hyphenated, 36 characters.
  std::string request_id;
  // SHA-256 of the fingerprint's bytes, 64 lower-case hex digits.
  std::string fingerprint_sha256;

  bool operator==(const CompanionActionIdentity&) const = default;
};

// The request id must be a UUID in any of its text forms (32 digits,
// hyphenated, braced, URN; either case) of version 1 to 5 and the RFC 4122
// variant; the fingerprint 1 to 524,288 bytes. Checked in that order.
std::expected<CompanionActionIdentity, std::string> check_companion_action_identity(std::string_view request_id,
                                                                                    std::string_view fingerprint);

// The same request id rule, for the flow a Companion request started:
// the lower-case hyphenated id, or "invalid Companion flow request id".
std::expected<std::string, std::string> canonical_companion_flow_request_id(std::string_view request_id);

// Records the start evidence of every dispatched worker (a worker whose
// evidence cannot be read is a warning, not a failure), then leases the
// oldest due worker set of the session to the claimant; none when nothing
// is due. Failures are the stores' display texts.
std::expected<std::optional<vorlith_persistence::session_db::WorkerContinuationClaim>, std::string>
claim_worker_continuation(const vorlith_persistence::session_db::SessionDb& db, const WorkerClaimArgs& args);

}  // namespace vorlith_agent::backend
