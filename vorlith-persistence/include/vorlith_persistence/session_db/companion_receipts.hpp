#pragma once
// Durable idempotency records of the actions a paired companion device asks
// the workspace to perform: a request id is claimed with its payload's
// fingerprint, then completed with the outcome that later repeats replay.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Receipts created more than this before a claim are deleted by it.
inline constexpr std::int64_t kCompanionReceiptRetentionMs = 2'592'000'000;
// A claim of a new request is refused while this many receipts remain.
inline constexpr std::int64_t kCompanionReceiptCapacity = 8'192;
// At capacity, the oldest completed receipts go until this many are left.
inline constexpr std::int64_t kCompanionReceiptEvictionTarget = 6'144;

struct CompanionActionClaim {
  enum class Kind { Claimed, Replay, Conflict, InFlight };
  Kind kind = Kind::Claimed;
  bool accepted = false;  // the stored outcome, for Replay only

  static CompanionActionClaim claimed() { return {Kind::Claimed, false}; }
  static CompanionActionClaim replay(bool accepted) { return {Kind::Replay, accepted}; }
  static CompanionActionClaim conflict() { return {Kind::Conflict, false}; }
  static CompanionActionClaim in_flight() { return {Kind::InFlight, false}; }

  bool operator==(const CompanionActionClaim&) const = default;
};

// The store's operations; each takes the database's lock itself.

// Claims `request_id` for the action whose payload has the SHA-256
// `fingerprint` (64 lower-case hex digits), after pruning receipts older
// than 30 days: Claimed, or Replay of a completed receipt, Conflict with
// another fingerprint, InFlight while an equal claim is not completed.
// `now_ms` stands in for the wall clock.
DbResult<CompanionActionClaim> claim_companion_action_receipt(const SessionDb& db, std::string_view request_id,
                                                              std::string_view fingerprint,
                                                              std::optional<std::int64_t> now_ms = std::nullopt);
// Records the outcome of a claimed action; repeating it with the same
// outcome changes nothing.
DbResult<void> complete_companion_action_receipt(const SessionDb& db, std::string_view request_id,
                                                 std::string_view fingerprint, bool accepted,
                                                 std::optional<std::int64_t> now_ms = std::nullopt);
// Deletes a receipt still in state 'claimed', so the request id can be
// claimed afresh; false when there was none to delete.
DbResult<bool> abandon_companion_action_receipt(const SessionDb& db, std::string_view request_id,
                                                std::string_view fingerprint);

}  // namespace vorlith_persistence::session_db
