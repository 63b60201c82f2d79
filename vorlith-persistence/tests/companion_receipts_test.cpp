// vorlith-tests: one thread
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/session_db/companion_receipts.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// The base time of these tests, in milliseconds like the other times here.
constexpr std::int64_t kT0 = 1'700'000'000'000;
// 30 * 24 * 60 * 60 * 1000 ms, which is more than 32 bits can hold.
constexpr std::int64_t kThirtyDays = 2'592'000'000;

// Gives a valid digest of 64 digits only when c is a lower-case hex digit; the refusal test passes
// 'A' to get a bad one.
std::string fingerprint(char c) { return std::string(64, c); }

// The functions under test work on db_, while raw_ is a second connection to the same file.
// Through it the tests plant rows that the functions would not write and read back what they
// stored.
class CompanionReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree_.base() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    ASSERT_EQ(sqlite3_open(db_->path().c_str(), &raw_), SQLITE_OK);
  }
  // Also runs when SetUp stopped early; closing a null handle does nothing.
  void TearDown() override { sqlite3_close_v2(raw_); }

  // A failed assertion here ends only this helper, and the calling test goes on. The message is
  // copied first because sqlite3_free releases it.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }
  std::vector<std::string> rows(const std::string& sql) { return sqlite_rows(raw_, sql); }
  std::string count() { return rows("SELECT COUNT(*) FROM companion_action_receipts").at(0); }

  // For claims that are expected to succeed. An error is recorded as a test failure and a default
  // claim is returned, so the caller can still compare. Tests that expect an error call the
  // function directly.
  CompanionActionClaim claim(std::string_view id, std::string_view fp, std::int64_t now = kT0) {
    auto claimed = claim_companion_action_receipt(*db_, id, fp, now);
    EXPECT_TRUE(claimed) << claimed.error().display();
    return claimed ? *claimed : CompanionActionClaim{};
  }

  // `claimed` claimed receipts and `completed` completed ones, created
  // (and completed) in ascending order of their number.
  void fill(int claimed, int completed, std::int64_t created_at = kT0) {
    // One transaction for all rows; otherwise each of the thousands of inserts would commit on its
    // own.
    exec("BEGIN");
    // Receipt done-i is both created and completed at created_at + i, so its number gives its
    // place in the eviction order. The claimed rows all share created_at.
    for (int i = 0; i < completed; ++i)
      exec("INSERT INTO companion_action_receipts VALUES ('done-" + std::to_string(i) + "', '" + fingerprint('a') +
           "', 'completed', 1, " + std::to_string(created_at + i) + ", " + std::to_string(created_at + i) + ")");
    for (int i = 0; i < claimed; ++i)
      exec("INSERT INTO companion_action_receipts VALUES ('open-" + std::to_string(i) + "', '" + fingerprint('a') +
           "', 'claimed', NULL, " + std::to_string(created_at) + ", NULL)");
    exec("COMMIT");
  }

  TempTree tree_;
  std::optional<SessionDb> db_;
  sqlite3* raw_ = nullptr;
};

TEST_F(CompanionReceipts, RefusesAnIdentityBeforeTouchingTheTable) {
  // A receipt the claim would prune, had it reached the table.
  exec("INSERT INTO companion_action_receipts VALUES ('old', '" + fingerprint('a') +
       "', 'claimed', NULL, 0, NULL)");
  struct Case {
    const char* name;
    std::string request_id;
    std::string fingerprint;
  };
  // Only one thing is wrong in each case: the request id is empty, or the fingerprint is not 64
  // lower-case hex digits. The last case has the right length, so only its final letter can give
  // it away.
  const Case cases[] = {
      {"empty request id", "", fingerprint('a')},
      {"upper-case digest", "r", fingerprint('A')},
      {"63 digits", "r", std::string(63, 'a')},
      {"65 digits", "r", std::string(65, 'a')},
      {"letter beyond f", "r", std::string(63, 'a') + "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claimed = claim_companion_action_receipt(*db_, c.request_id, c.fingerprint, kT0);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), SessionDbError::Kind::Schema);
    EXPECT_EQ(claimed.error().display(), "schema: invalid Companion action receipt identity");
    auto abandoned = abandon_companion_action_receipt(*db_, c.request_id, c.fingerprint);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().display(), "schema: invalid Companion action receipt identity");
  }
  // Still there, so none of the refused claims got as far as pruning.
  EXPECT_EQ(rows("SELECT request_id FROM companion_action_receipts"), std::vector<std::string>{"old"});
}

TEST_F(CompanionReceipts, ClaimInFlightReplayAndConflict) {
  const std::string fp = fingerprint('1');
  EXPECT_EQ(claim("req", fp), CompanionActionClaim::claimed());
  EXPECT_EQ(rows("SELECT state, accepted, created_at, completed_at FROM companion_action_receipts"),
            std::vector<std::string>{"claimed|NULL|" + std::to_string(kT0) + "|NULL"});
  EXPECT_EQ(claim("req", fp), CompanionActionClaim::in_flight());
  // The same request id with another fingerprint is a different action. It conflicts while the
  // first is in flight and, as checked below, after it has completed.
  EXPECT_EQ(claim("req", fingerprint('2')), CompanionActionClaim::conflict());

  // A refused action is a result too: it is stored as 0, apart from the NULL of an open claim, and
  // replayed as false.
  ASSERT_TRUE(complete_companion_action_receipt(*db_, "req", fp, false, kT0 + 5));
  EXPECT_EQ(rows("SELECT state, accepted, completed_at FROM companion_action_receipts"),
            std::vector<std::string>{"completed|0|" + std::to_string(kT0 + 5)});
  EXPECT_EQ(claim("req", fp), CompanionActionClaim::replay(false));
  EXPECT_EQ(claim("req", fingerprint('2')), CompanionActionClaim::conflict());

  // A second receipt, completed with true, shows that the replay returns the stored outcome and
  // not a fixed one.
  EXPECT_EQ(claim("yes", fp), CompanionActionClaim::claimed());
  ASSERT_TRUE(complete_companion_action_receipt(*db_, "yes", fp, true, kT0));
  EXPECT_EQ(claim("yes", fp), CompanionActionClaim::replay(true));
}

TEST_F(CompanionReceipts, CompletionAndAbandonmentRefusals) {
  const std::string fp = fingerprint('1');
  EXPECT_EQ(claim("done", fp), CompanionActionClaim::claimed());
  ASSERT_TRUE(complete_companion_action_receipt(*db_, "done", fp, true, kT0));
  // A repeat with the same outcome is accepted and changes nothing.
  ASSERT_TRUE(complete_companion_action_receipt(*db_, "done", fp, true, kT0 + 99));
  // Still kT0 and not kT0 + 99: the first completion time stands.
  EXPECT_EQ(rows("SELECT accepted, completed_at FROM companion_action_receipts WHERE request_id = 'done'"),
            std::vector<std::string>{"1|" + std::to_string(kT0)});
  EXPECT_EQ(claim("open", fp), CompanionActionClaim::claimed());

  struct Case {
    const char* request_id;
    std::string fingerprint;
    bool accepted;
    const char* error;
  };
  // The fingerprint has to match before the outcome counts: "done" with the other fingerprint is a
  // payload conflict although its outcome is the stored one. Completion never creates a receipt,
  // so "never" fails as well.
  const Case cases[] = {
      {"done", fp, false, "integrity: Companion action receipt done result conflict"},
      {"done", fingerprint('2'), true, "integrity: Companion action receipt done payload conflict"},
      {"open", fingerprint('2'), true, "integrity: Companion action receipt open payload conflict"},
      {"never", fp, true, "integrity: Companion action receipt never was not claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto completed = complete_companion_action_receipt(*db_, c.request_id, c.fingerprint, c.accepted, kT0);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().display(), c.error);
  }

  auto other = abandon_companion_action_receipt(*db_, "open", fingerprint('2'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "integrity: Companion action receipt open payload conflict");
  // A completed or unknown receipt is no error here: the answer is false and nothing is deleted.
  // Only the open claim, given its own fingerprint, is removed and answers true.
  EXPECT_EQ(abandon_companion_action_receipt(*db_, "done", fp), false);
  EXPECT_EQ(abandon_companion_action_receipt(*db_, "never", fp), false);
  EXPECT_EQ(abandon_companion_action_receipt(*db_, "open", fp), true);
  EXPECT_EQ(rows("SELECT request_id, state FROM companion_action_receipts"),
            std::vector<std::string>{"done|completed"});
  // Abandoned, the request id can be claimed afresh.
  EXPECT_EQ(claim("open", fingerprint('2')), CompanionActionClaim::claimed());
}

TEST_F(CompanionReceipts, StoredStatesTheTableShouldNeverHold) {
  // Written past the table's checks, as a damaged or foreign file could hold.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("INSERT INTO companion_action_receipts VALUES ('odd', '" + fingerprint('1') +
       "', 'paused', NULL, " + std::to_string(kT0) + ", NULL)");
  // Completed, but with NULL where the accepted result belongs, so there is nothing to replay.
  exec("INSERT INTO companion_action_receipts VALUES ('blank', '" + fingerprint('1') +
       "', 'completed', NULL, " + std::to_string(kT0) + ", " + std::to_string(kT0) + ")");
  const std::string fp = fingerprint('1');

  auto claimed_odd = claim_companion_action_receipt(*db_, "odd", fp, kT0);
  ASSERT_FALSE(claimed_odd);
  EXPECT_EQ(claimed_odd.error().display(), "integrity: invalid Companion action receipt state: paused");
  auto claimed_blank = claim_companion_action_receipt(*db_, "blank", fp, kT0);
  ASSERT_FALSE(claimed_blank);
  EXPECT_EQ(claimed_blank.error().display(), "integrity: completed Companion action blank has no result");
  auto completed_odd = complete_companion_action_receipt(*db_, "odd", fp, true, kT0);
  ASSERT_FALSE(completed_odd);
  EXPECT_EQ(completed_odd.error().display(), "integrity: invalid Companion action receipt state: paused");
  // A NULL result does not equal true, so this is a conflict and not a harmless repeat.
  auto completed_blank = complete_companion_action_receipt(*db_, "blank", fp, true, kT0);
  ASSERT_FALSE(completed_blank);
  EXPECT_EQ(completed_blank.error().display(), "integrity: Companion action receipt blank result conflict");
  // Unlike a completed receipt, which gives false, an unknown state is reported as an error.
  auto abandoned = abandon_companion_action_receipt(*db_, "odd", fp);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().display(),
            "integrity: Companion action receipt odd could not be abandoned from state paused");
  // Both odd rows are still there: they were reported, neither repaired nor deleted.
  EXPECT_EQ(count(), "2");
}

TEST_F(CompanionReceipts, PrunesReceiptsOlderThanThirtyDaysToTheMillisecond) {
  const std::string fp = fingerprint('1');
  EXPECT_EQ(claim("oldest", fp, kT0), CompanionActionClaim::claimed());
  ASSERT_TRUE(complete_companion_action_receipt(*db_, "oldest", fp, true, kT0));
  // Created 1 ms after "oldest", to stand on the other side of the limit.
  EXPECT_EQ(claim("edge", fp, kT0 + 1), CompanionActionClaim::claimed());

  // Now is 30 days and 1 ms after "oldest", exactly 30 days after "edge".
  const std::int64_t now = kT0 + 1 + kThirtyDays;
  // The cutoff is now - 30 days = kT0 + 1. "oldest", at kT0, lies before it and goes; "edge" lies
  // exactly on it and stays. This one claim both prunes the table and finds its own receipt still
  // open.
  EXPECT_EQ(claim("edge", fp, now), CompanionActionClaim::in_flight());
  EXPECT_EQ(rows("SELECT request_id FROM companion_action_receipts ORDER BY request_id"),
            std::vector<std::string>{"edge"});
  // A pruned receipt is gone for completion, and claims afresh.
  auto completed = complete_companion_action_receipt(*db_, "oldest", fp, true, now);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().display(), "integrity: Companion action receipt oldest was not claimed");
  EXPECT_EQ(claim("oldest", fp, now), CompanionActionClaim::claimed());
}

TEST_F(CompanionReceipts, EvictsTheOldestCompletedReceiptsAtCapacity) {
  // 5,192 claimed and 3,000 completed receipts fill the table to exactly 8,192. All are recent, so
  // age removes none of them.
  fill(8'192 - 3'000, 3'000);
  ASSERT_EQ(count(), "8192");
  // 8,192 - 2,048 + 1 = 6,145 rows remain after this claim.
  EXPECT_EQ(claim("new", fingerprint('1')), CompanionActionClaim::claimed());
  // 2,048 completed receipts went, oldest completion first; no claimed one.
  EXPECT_EQ(count(), "6145");
  // 5,192 old claims and the new one. "new" sorts before "open-0", so MIN shows that it is among
  // them.
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(request_id) FROM companion_action_receipts WHERE state = 'claimed'"),
            std::vector<std::string>{"5193|new"});
  // 3,000 - 2,048 = 952 are left. done-0 to done-2047 went, so the oldest survivor is done-2048,
  // completed at kT0 + 2,048.
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(completed_at) FROM companion_action_receipts WHERE state = 'completed'"),
            std::vector<std::string>{"952|" + std::to_string(kT0 + 2'048)});
  // Below capacity again, a claim evicts nothing.
  EXPECT_EQ(claim("next", fingerprint('1')), CompanionActionClaim::claimed());
  // Exactly one more than before: the claim added its row and removed none.
  EXPECT_EQ(count(), "6146");
}

TEST_F(CompanionReceipts, RefusesAtCapacityWhenNothingCanBeEvicted) {
  // Created at the very time of the claim below, so these rows cannot age out, and as open claims
  // they cannot be evicted.
  fill(8'192, 0, kT0 + kThirtyDays);
  // One more receipt that the claim prunes first: the refusal undoes that too.
  exec("INSERT INTO companion_action_receipts VALUES ('stale', '" + fingerprint('a') +
       "', 'claimed', NULL, 0, NULL)");
  auto claimed = claim_companion_action_receipt(*db_, "new", fingerprint('1'), kT0 + kThirtyDays);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind(), SessionDbError::Kind::Integrity);
  EXPECT_EQ(claimed.error().display(), "integrity: Companion action receipt capacity reached");
  // 8,192 open claims and "stale". Pruning "stale" alone would still leave the table full, so the
  // claim fails and its deletion is rolled back.
  EXPECT_EQ(count(), "8193");
  // The one row is "stale", back in place; "new" was not stored.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM companion_action_receipts WHERE request_id IN ('stale', 'new')"),
            std::vector<std::string>{"1"});
  // A known request is still answered at capacity: it needs no new row.
  EXPECT_EQ(claim("open-7", fingerprint('a'), kT0 + kThirtyDays), CompanionActionClaim::in_flight());
}

}  // namespace
