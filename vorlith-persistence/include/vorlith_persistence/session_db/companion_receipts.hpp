#pragma once
// Durable idempotency records of the actions a paired companion device asks
// the workspace to perform: a request id is claimed with its payload's
// fingerprint, then completed with the outcome that later repeats replay.
#include <cstdint>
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

}  // namespace vorlith_persistence::session_db
