/*
 * Keeps a receipt per request id so that a repeated Companion action is recognised instead of
 * being run twice. A caller claims an id with the fingerprint of its payload, then either
 * completes it with the result or abandons it. Receipts move from 'claimed' to 'completed', and a
 * completed one supplies the stored answer when the request comes again. Each operation holds the
 * connection lock throughout, and claiming and completing also run in an immediate transaction.
 * Old receipts are removed while claiming, which bounds the table by age and by number.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/session_db/companion_receipts.hpp"

#include <sqlite3.h>

#include <limits>
#include <optional>
#include <string>

#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_persistence::session_db {

namespace {

constexpr std::string_view kInvalidIdentity = "invalid Companion action receipt identity";

// The fingerprint must be 64 lower-case hex digits, since it is later compared as plain text and a
// different letter case would look like another payload. The request id just has to be non-empty.
bool valid_identity(std::string_view request_id, std::string_view fingerprint) {
  if (request_id.empty() || fingerprint.size() != 64) return false;
  for (char c : fingerprint)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty accepted means the column is NULL, as it is from the claim until completion.
struct StoredReceipt {
  std::string fingerprint;
  std::string state;
  std::optional<std::int64_t> accepted;
};

// Three outcomes: an error when the query fails, an empty optional when the id has no receipt, or
// the receipt itself.
DbResult<std::optional<StoredReceipt>> find_receipt(sqlite3* db, std::string_view request_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT fingerprint_sha256, state, accepted FROM companion_action_receipts "
                                      "WHERE request_id = ?1");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, request_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredReceipt>{};
  StoredReceipt stored{statement.column_text(0), statement.column_text(1), std::nullopt};
  // SQLite reads a NULL integer column as 0, which would look like a refused action, so NULL is
  // tested first.
  if (!statement.column_is_null(2)) stored.accepted = statement.column_int64(2);
  return std::optional<StoredReceipt>(std::move(stored));
}

// One statement without result rows; the number of rows it changed.
DbResult<int> run(sqlite3* db, std::string_view sql, const auto& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  // The count belongs to the latest change on this connection, so callers must hold the connection
  // lock from the statement until it has been read.
  return sqlite3_changes(db);
}

// An aggregate without GROUP BY yields one row even for an empty table, so there is no separate
// no-row case.
DbResult<std::int64_t> count_receipts(sqlite3* db) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT COUNT(*) FROM companion_action_receipts"); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  return statement.column_int64(0);
}

std::string invalid_state(std::string_view state) {
  return "invalid Companion action receipt state: " + std::string(state);
}

}  // namespace

// Answers claimed when the caller should perform the action, replay with the stored result when it
// is done, in flight when another claim is open, and conflict when the id was used with a
// different fingerprint.
DbResult<CompanionActionClaim> claim_companion_action_receipt(const SessionDb& session_db, std::string_view request_id,
                                                              std::string_view fingerprint,
                                                              std::optional<std::int64_t> now_ms) {
  if (!valid_identity(request_id, fingerprint))
    return std::unexpected(SessionDbError::schema(std::string(kInvalidIdentity)));
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  // Subtracting the retention from a very small now would overflow a signed integer. The cutoff
  // then stays at the minimum, and since no created_at is below that, nothing is pruned.
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + kCompanionReceiptRetentionMs
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - kCompanionReceiptRetentionMs;

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  CompanionActionClaim outcome;
  // An immediate transaction takes the write lock at the start, so another connection cannot
  // insert the same id between the lookup and the insert.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Pruning comes before the lookup, so an expired receipt no longer blocks its id, whatever its
    // state. The comparison is strict: a receipt created exactly at the cutoff stays.
    auto pruned = run(db, "DELETE FROM companion_action_receipts WHERE created_at < ?1",
                      [&](Statement& s) { return s.bind_int64(1, cutoff); });
    if (!pruned) return std::unexpected(pruned.error());

    auto stored = find_receipt(db, request_id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      const StoredReceipt& receipt = **stored;
      // The fingerprint is compared before the state, so a stored result is never replayed for a
      // different payload.
      if (receipt.fingerprint != fingerprint) {
        outcome = CompanionActionClaim::conflict();
      } else if (receipt.state == "completed") {
        if (!receipt.accepted)
          return std::unexpected(SessionDbError::integrity("completed Companion action " + std::string(request_id) +
                                                           " has no result"));
        outcome = CompanionActionClaim::replay(*receipt.accepted != 0);
      } else if (receipt.state == "claimed") {
        outcome = CompanionActionClaim::in_flight();
      } else {
        return std::unexpected(SessionDbError::integrity(invalid_state(receipt.state)));
      }
      return {};  // the pruning above is kept
    }

    auto count = count_receipts(db);
    if (!count) return std::unexpected(count.error());
    if (*count >= kCompanionReceiptCapacity) {
      // Claimed receipts belong to actions that may still be running, so
      // only completed ones are evicted, oldest completion first.
      auto evicted = run(db,
                         "DELETE FROM companion_action_receipts WHERE request_id IN ("
                         "SELECT request_id FROM companion_action_receipts WHERE state = 'completed' "
                         "ORDER BY completed_at ASC, created_at ASC, request_id ASC LIMIT ?1)",
                         [&](Statement& s) { return s.bind_int64(1, *count - kCompanionReceiptEvictionTarget); });
      if (!evicted) return std::unexpected(evicted.error());
      // Fewer completed receipts may exist than were asked for, so the rows are counted again. If
      // open claims alone fill the table, the new claim is refused.
      count = count_receipts(db);
      if (!count) return std::unexpected(count.error());
      if (*count >= kCompanionReceiptCapacity)
        return std::unexpected(SessionDbError::integrity("Companion action receipt capacity reached"));
    }

#ifdef VORLITH_TEST_SEAMS
    // Between the purge and the insert: both or neither may be durable.
    test_seams::crash_point("companion_claim.before_insert");
#endif
    auto inserted = run(db,
                        "INSERT INTO companion_action_receipts (request_id, fingerprint_sha256, state, accepted, "
                        "created_at, completed_at) VALUES (?1, ?2, 'claimed', NULL, ?3, NULL)",
                        [&](Statement& s) -> DbResult<void> {
                          if (auto ok = s.bind_text(1, request_id); !ok) return ok;
                          if (auto ok = s.bind_text(2, fingerprint); !ok) return ok;
                          return s.bind_int64(3, now);
                        });
    if (!inserted) return std::unexpected(inserted.error());
    // Set after the insert has succeeded, and returned only if the whole transaction succeeds, so
    // a caller is not told to act on a claim that was not stored.
    outcome = CompanionActionClaim::claimed();
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

// Repeating a completion with the same result succeeds without changing the row, so a caller may
// retry it. A missing receipt, another fingerprint or a different result is an integrity error.
DbResult<void> complete_companion_action_receipt(const SessionDb& session_db, std::string_view request_id,
                                                 std::string_view fingerprint, bool accepted,
                                                 std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  const std::string id(request_id);
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto stored = find_receipt(db, request_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored)
      return std::unexpected(SessionDbError::integrity("Companion action receipt " + id + " was not claimed"));
    const StoredReceipt& receipt = **stored;
    if (receipt.fingerprint != fingerprint)
      return std::unexpected(SessionDbError::integrity("Companion action receipt " + id + " payload conflict"));
    if (receipt.state == "claimed") {
      auto changed = run(db,
                         "UPDATE companion_action_receipts SET state = 'completed', accepted = ?2, "
                         "completed_at = ?3 WHERE request_id = ?1 AND state = 'claimed'",
                         [&](Statement& s) -> DbResult<void> {
                           if (auto ok = s.bind_text(1, request_id); !ok) return ok;
                           if (auto ok = s.bind_int64(2, accepted ? 1 : 0); !ok) return ok;
                           return s.bind_int64(3, now);
                         });
      if (!changed) return std::unexpected(changed.error());
      // The state is part of the WHERE clause, so a count other than one means the row is no
      // longer the claimed receipt read above.
      if (*changed != 1)
        return std::unexpected(
            SessionDbError::integrity("Companion action receipt " + id + " changed during completion"));
      return {};
    }
    if (receipt.state == "completed") {
      // Stored values are compared as truth values, so any non-zero number matches accepted =
      // true. A completed row without a result falls through to the conflict error.
      if (receipt.accepted && (*receipt.accepted != 0) == accepted) return {};
      return std::unexpected(SessionDbError::integrity("Companion action receipt " + id + " result conflict"));
    }
    return std::unexpected(SessionDbError::integrity(invalid_state(receipt.state)));
  });
}

// Gives up a claim so that the id can be claimed again. True means the claim was deleted; false
// means there was no receipt or the action had already completed.
DbResult<bool> abandon_companion_action_receipt(const SessionDb& session_db, std::string_view request_id,
                                                std::string_view fingerprint) {
  if (!valid_identity(request_id, fingerprint))
    return std::unexpected(SessionDbError::schema(std::string(kInvalidIdentity)));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Matching id, fingerprint and state in one DELETE makes check and removal a single step, so no
  // explicit transaction is needed. The lookup further down only explains why nothing was deleted.
  auto deleted = run(db,
                     "DELETE FROM companion_action_receipts WHERE request_id = ?1 AND fingerprint_sha256 = ?2 "
                     "AND state = 'claimed'",
                     [&](Statement& s) -> DbResult<void> {
                       if (auto ok = s.bind_text(1, request_id); !ok) return ok;
                       return s.bind_text(2, fingerprint);
                     });
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted == 1) return true;

  auto stored = find_receipt(db, request_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  const StoredReceipt& receipt = **stored;
  const std::string id(request_id);
  if (receipt.fingerprint != fingerprint)
    return std::unexpected(SessionDbError::integrity("Companion action receipt " + id + " payload conflict"));
  // A completed receipt is left in place, so later requests can still be answered from it.
  if (receipt.state == "completed") return false;
  return std::unexpected(SessionDbError::integrity("Companion action receipt " + id +
                                                   " could not be abandoned from state " + receipt.state));
}

}  // namespace vorlith_persistence::session_db
