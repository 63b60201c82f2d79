/*
 * Exercises the life of a memory candidate against a real SQLite session database: text
 * normalisation, hashing and similarity first, then submission, archiving, approval, listing and
 * search. The fixture opens a fresh database per test, and the tests set up rows through raw SQL,
 * call the library with a chosen clock value, and compare both the returned outcome and the stored
 * rows. A submission is judged within its namespace by dedupe hash, by optional similarity and by
 * the cap on pending rows, so most tests vary one of these while holding the others still. Failure
 * tests also check which writes survive, since a refusal at the cap and a failed write leave
 * different things behind.
 */
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;
using Outcome = CandidateSubmitOutcome;

// A fixed clock handed to the timed calls, so that expected timestamps and ages are exact. It is
// in milliseconds and large enough that subtracting the stale age stays positive.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Lower case, to compare equal with `lower(hex(...))` in the queries, because SQLite's `hex()`
// yields upper case. The same text also goes into `x'...'` blob literals.
std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

// ----------------------------------------------------------- text rules

TEST(MemoryText, NormalisationAndHash) {
  // `normalised` is the exact text that must be hashed, so each row pins both the normaliser and
  // the hash built on it.
  struct Case {
    std::string input;
    std::string normalised;
  };
  // ASCII punctuation is deleted, not turned into a space: `don't  a-b` becomes `dont ab`. Runs of
  // white space shrink to one space and vanish at the ends. The literals are split before `E` and
  // `e` because a hex escape takes in as many hex digits as follow it, and those letters are hex
  // digits.
  const Case cases[] = {
      {"Use tabs, not spaces!", "use tabs not spaces"},
      {"use tabs not   spaces", "use tabs not spaces"},
      {"don't  a-b\t\n c", "dont ab c"},
      {"  ...  ", ""},
      // Non-ASCII white space separates; non-ASCII punctuation stays; full
      // lower-casing may lengthen a character.
      {"\xC2\xA0Stra\xC3\x9F" "E\xE3\x80\x80\xC2\xBFQu\xC3\xA9?\xE2\x80\x83", "stra\xC3\x9F" "e \xC2\xBFqu\xC3\xA9"},
      {"\xC4\xB0X", "i\xCC\x87x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_memory_text(c.input), c.normalised) << c.input;
    // Hashing the input must equal hashing its normalised form, which is what lets differently
    // typed copies of a sentence meet on one stored hash.
    EXPECT_EQ(memory_dedupe_hash(c.input), vorlith_core::sha256_hex(c.normalised)) << c.input;
  }
  EXPECT_EQ(memory_dedupe_hash("Use tabs, not spaces!"), memory_dedupe_hash("use tabs not   spaces"));
  // Text made only of punctuation normalises to nothing, so such texts share a single hash
  // whatever marks they contain.
  EXPECT_EQ(memory_dedupe_hash("!!!"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MemoryText, Similarity) {
  struct Case {
    std::string a, b;
    double expected;
  };
  // The score is shared trigrams over the union of trigrams, taken from normalised text. For
  // `Prefer pnpm over npm` there are 16 distinct trigrams, the `yarn` text has 17 and 11 are
  // common, giving 11 / (16 + 17 - 11) = 11/22. Texts too short for a trigram score 0 against a
  // different text, while two that normalise to the same text score 1, even when nothing is left
  // of them.
  const Case cases[] = {
      {"run the tests with npm test", "Run tests with npm test", 18.0 / 22.0},
      {"Prefer pnpm over npm", "Prefer yarn over npm", 11.0 / 22.0},
      {"Use tabs, not spaces!", "use tabs not spaces", 1.0},
      {"", "...", 1.0},
      {"ab", "cd", 0.0},
      {"ab", "abcdef", 0.0},
      {"abc", "xyz", 0.0},
      // Trigrams are a set: repeats count once.
      {"aaaa", "aaa", 1.0},
      {"abab", "aba", 0.5},
      // Characters beyond ASCII are whole characters, whichever side has them.
      {"caf\xC3\xA9 au lait", "Cafe au lait", 7.0 / 13.0},
      {"CAF\xC3\x89 AU LAIT", "caf\xC3\xA9 au lait", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(memory_text_similarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // The measure must be symmetric: which text is pending and which is submitted may not change
    // the score.
    EXPECT_DOUBLE_EQ(memory_text_similarity(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(MemoryText, KindsAreExactWords) {
  for (const char* kind : {"fact", "event", "pattern", "decision", "preference", "postmortem"})
    EXPECT_TRUE(is_valid_memory_kind(kind)) << kind;
  // No trimming or case folding happens here, unlike in the dedupe text: a leading space or a
  // capital makes the kind invalid.
  for (const char* kind : {"Fact", " fact", "facts", "", "insight"}) EXPECT_FALSE(is_valid_memory_kind(kind)) << kind;
}

TEST(MemoryText, ObservationIds) {
  // Upper and lower case digits mix in the input; the parsed id holds bytes, so printing it gives
  // one canonical lower-case form.
  auto parsed = parse_observation_id("00FFaB0123456789abcdefABCDEF0a1B");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hex(*parsed), "00ffab0123456789abcdefabcdef0a1b");
  // One digit short, one too long, the right length with a non-hex character, and no text. They
  // share one message, so callers cannot tell a length error from a digit error.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string()}) {
    auto refused = parse_observation_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "schema: invalid observation id");
  }
}

// ------------------------------------------------------------ the store

class MemoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path lies inside the temporary tree, so tests share no rows and start with no
    // candidates.
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // The workspace goes in before the session that names it. The session's id is the one
    // `id_of(1)` yields, which `input()` uses as the source session.
    exec("INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);"
         "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES"
         " (x'00000000000000000000000000000001', 'w', 'chat', 'p', 'm', 'active', 1, 'd');");
  }
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  // The connection guard ends with the helper, so the library calls that follow can take the
  // connection themselves.
  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Each result row comes back as one string, columns joined by `|` and SQL NULL written as
  // `NULL`. Expected values in the tests are spelled in that form.
  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }
  // Builds a candidate that passes validation, so that a test changes just the field it is about.
  // No similarity threshold is set, which leaves exact hash matching as the only way to merge
  // unless a test asks for more.
  static MemoryCandidateInput input(std::string content, std::string namespace_ = "ns", double confidence = 0.5) {
    MemoryCandidateInput in;
    in.namespace_ = std::move(namespace_);
    // The hash has to be taken before the next statement moves `content` away.
    in.dedupe_hash = memory_dedupe_hash(content);
    in.content = std::move(content);
    in.kind = "fact";
    in.source_kind = "manual";
    in.confidence = confidence;
    in.source_session_id = id_of(1);
    return in;
  }
  // A candidate row written directly, as another ingestion path left it.
  void seed(std::uint8_t id, std::string_view content, std::string_view status, std::string_view namespace_ = "ns",
            std::int64_t last_seen = kNow) {
    // Values are pasted between SQL quotes, so seeded text must not contain an apostrophe. The
    // hash is computed as in `input()`, so a later submission of equivalent text finds the row.
    // Pending rows get no `reviewed_at`; other rows get 5, a small value that tests can order
    // against or recognise as untouched.
    exec(fmt::format("INSERT INTO memory_candidates (id, namespace, content, kind, confidence, status, source_kind, "
                     "dedupe_hash, created_at, last_seen_at, reviewed_at, device_id) VALUES "
                     "(x'{}', '{}', '{}', 'fact', 0.5, '{}', 'manual', '{}', 1, {}, {}, 'd')",
                     hex(id_of(id)), namespace_, content, status, memory_dedupe_hash(content), last_seen,
                     status == "pending" ? "NULL" : "5"));
  }
  // `count` pending rows of distinct content in `namespace_`.
  void seed_pending(int count, std::string_view namespace_) {
    // The recursive query counts from 1 to `count`; its first row exists regardless, so `count`
    // must be at least 1. The hashes are plain `h1`, `h2` and so on, not real digests, so
    // submitted text does not match a filler row by hash. Rows are last seen at `kNow`, which
    // keeps archiving from thinning them out, and the status is left to the column default.
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(count) +
                      ") INSERT INTO memory_candidates (id, namespace, content, kind, confidence, source_kind, "
                      "dedupe_hash, created_at, last_seen_at, device_id) SELECT randomblob(16), '" +
                      std::string(namespace_) +
                      "', 'filler ' || i, 'fact', 0.5, 'manual', 'h' || i, 1, " + std::to_string(kNow) +
                      ", 'd' FROM n";
    exec(sql);
  }
  DbResult<Outcome> submit(const MemoryCandidateInput& in, std::int64_t now = kNow) {
    // Passing the time in lets a test separate sightings by a few milliseconds, or place a row
    // right on the stale limit, without sleeping.
    return submit_memory_candidate_at(*db, in, now);
  }

  // Declared before `db` because members are destroyed in reverse order: the database closes
  // before its directory is removed.
  TempTree tree;
  // Empty until `SetUp` has opened the database, since opening can fail and yields a result rather
  // than a ready object.
  std::optional<SessionDb> db;
};

TEST_F(MemoryStore, RequiredTextsAreCheckedInOrder) {
  struct Case {
    // A pointer to member lets one loop blank a different field of an otherwise valid input. The
    // blanks include a tab, a newline and a non-ASCII space, so a check for zero length alone
    // would not pass.
    std::string MemoryCandidateInput::*field;
    std::string blank;
    std::string error;
  };
  const Case cases[] = {
      {&MemoryCandidateInput::namespace_, " \t", "schema: candidate namespace must not be empty"},
      {&MemoryCandidateInput::content, "\xE3\x80\x80", "schema: candidate content must not be empty"},
      {&MemoryCandidateInput::kind, "", "schema: candidate kind must not be empty"},
      {&MemoryCandidateInput::source_kind, "\n", "schema: candidate source_kind must not be empty"},
  };
  for (const auto& c : cases) {
    auto in = input("some fact");
    in.*(c.field) = c.blank;
    auto refused = submit(in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // With the texts missing together, the error must name the namespace: it is checked first, and
  // checking stops there.
  MemoryCandidateInput blank;
  auto refused = submit(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "schema: candidate namespace must not be empty");
  // Validation comes before writing, so the refused submissions leave no row.
  EXPECT_EQ(rows("SELECT count(*) FROM memory_candidates"), std::vector<std::string>{"0"});
}

TEST_F(MemoryStore, SameContentMergesIntoThePendingRow) {
  auto in = input("Use tabs, not spaces!", "ns", 0.4);
  in.workspace_id = "w";
  in.source_turn_id = id_of(7);
  in.source_span_start = 3;
  in.source_span_end = 9;
  auto first = submit(in);
  ASSERT_TRUE(first) << first.error().display();
  auto* inserted = std::get_if<Outcome::Inserted>(&first->value);
  // ASSERT rather than EXPECT, because the pointer is dereferenced below and the later merges need
  // the inserted id.
  ASSERT_NE(inserted, nullptr);
  // The hash and device id are compared inside SQL and so print as 1. In the expected tail
  // `3|9|1|1|NULL`, the span is 3 to 9, the first 1 is the hash comparison and the second is
  // `approval_count`, which starts at 1 for the first sighting.
  EXPECT_EQ(rows("SELECT lower(hex(id)), workspace_id, namespace, content, kind, importance, confidence, status, "
                 "source_kind, lower(hex(source_session_id)), lower(hex(source_turn_id)), source_span_start, "
                 "source_span_end, dedupe_hash = '" +
                 memory_dedupe_hash("use tabs not spaces") +
                 "', approval_count, promoted_entry_id, rejection_reason, created_at, last_seen_at, reviewed_at, "
                 "device_id = '" + db->device_id() + "' FROM memory_candidates"),
            std::vector<std::string>{hex(inserted->id) + "|w|ns|Use tabs, not spaces!|fact|0.5|0.4|pending|manual|" +
                                     hex(id_of(1)) + "|" + hex(id_of(7)) + "|3|9|1|1|NULL|NULL|" +
                                     std::to_string(kNow) + "|" + std::to_string(kNow) + "|NULL|1"});

  auto second = submit(input("use tabs not   spaces", "ns", 0.9), kNow + 5);
  ASSERT_TRUE(second) << second.error().display();
  // Comparing the whole variant checks the alternative, the surviving id and the new count at
  // once. The count includes the first submission, so the second sighting reports 2.
  EXPECT_EQ(second->value, (Outcome{Outcome::Merged{inserted->id, 2}}.value));
  auto third = submit(input("USE TABS NOT SPACES", "ns", 0.1), kNow + 9);
  ASSERT_TRUE(third);
  // This sighting has confidence 0.1, below the stored 0.9. Confidence moves as a maximum, 0.4 to
  // 0.9 and then unchanged, so a weak repeat cannot lower it.
  EXPECT_EQ(third->value, (Outcome{Outcome::Merged{inserted->id, 3}}.value));
  // Only the count, the confidence and the last sighting move.
  EXPECT_EQ(rows("SELECT content, approval_count, confidence, created_at, last_seen_at FROM memory_candidates"),
            std::vector<std::string>{"Use tabs, not spaces!|3|0.9|" + std::to_string(kNow) + "|" +
                                     std::to_string(kNow + 9)});
  // Merging into a pending row writes no feedback; that is kept for duplicates of reviewed
  // candidates and for approvals.
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events"), std::vector<std::string>{"0"});
}

TEST_F(MemoryStore, SemanticMergeAtTheConfiguredThreshold) {
  struct Case {
    std::string pending;
    std::string submitted;
    // Without a value the near-duplicate pass is off, and a score of 18/22 still ends in an
    // insertion.
    std::optional<double> threshold;
    bool merges;
  };
  // The limit is inclusive: a score of 18/22, about 0.82, merges at a threshold of exactly 18/22
  // but not at 0.9. `ABCD` has the trigrams abc and bcd, and `abcdef` adds cde and def, so 2/4
  // merges at 0.5 and not at 0.51. An early skip based on text length must therefore not drop a
  // pair that lands right on the limit.
  const Case cases[] = {
      {"run the tests with npm test", "Run tests with npm test", 0.6, true},
      {"run the tests with npm test", "Run tests with npm test", 18.0 / 22.0, true},
      {"run the tests with npm test", "Run tests with npm test", 0.9, false},
      {"run the tests with npm test", "Run tests with npm test", std::nullopt, false},
      {"Prefer yarn over npm", "Prefer pnpm over npm", 0.6, false},
      {"Prefer yarn over npm", "Prefer pnpm over npm", 0.5, true},
      // A shorter row reaching the threshold exactly (2 of 4 trigrams).
      {"ABCD", "abcdef", 0.5, true},
      {"ABCD", "abcdef", 0.51, false},
  };
  std::uint8_t next = 1;
  for (const auto& c : cases) {
    // Several cases reuse the same texts, so each needs its own namespace; rows left by earlier
    // cases would otherwise match too. `next` also serves as the seeded row's id.
    const std::string space = "case" + std::to_string(next);
    seed(next, c.pending, "pending", space);
    // A closer but older row of another namespace never absorbs it.
    auto in = input(c.submitted, space, 0.8);
    in.similarity_threshold = c.threshold;
    auto outcome = submit(in);
    ASSERT_TRUE(outcome) << outcome.error().display();
    if (c.merges) {
      EXPECT_EQ(outcome->value, (Outcome{Outcome::Merged{id_of(next), 2}}.value)) << c.submitted;
      // One row means nothing was added beside the seeded one. Its confidence rises from the
      // seeded 0.5 to the submitted 0.8.
      EXPECT_EQ(rows("SELECT count(*), max(confidence) FROM memory_candidates WHERE namespace = '" + space + "'"),
                std::vector<std::string>{"1|0.8"});
    } else {
      EXPECT_TRUE(std::holds_alternative<Outcome::Inserted>(outcome->value)) << c.submitted;
      EXPECT_EQ(rows("SELECT count(*) FROM memory_candidates WHERE namespace = '" + space + "'"),
                std::vector<std::string>{"2"});
    }
    ++next;
  }
}

TEST_F(MemoryStore, TheMostSimilarPendingRowWins) {
  // Row 1 shares 28 of 34 trigrams with the submission, about 0.82, while row 2 normalises to the
  // same text and scores 1.0. Seeding the weaker match first means that taking the first row over
  // the threshold would give the wrong id.
  seed(1, "deploy with the staging script first", "pending");
  seed(2, "deploy with the staging script", "pending");
  auto in = input("Deploy with the staging script!!", "ns");
  in.dedupe_hash = "not the stored hash";  // only the near-duplicate pass can find it
  // Low enough for both rows to qualify, so the choice between them rests on the score.
  in.similarity_threshold = 0.3;
  auto outcome = submit(in);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->value, (Outcome{Outcome::Merged{id_of(2), 2}}.value));
}

TEST_F(MemoryStore, ApprovedDuplicateIsOnlyRecordedAsFeedback) {
  seed(9, "Always run the linter", "approved");
  auto outcome = submit(input("always run the linter."));
  ASSERT_TRUE(outcome);
  // The outcome carries the approved row's own id, as no new candidate is created for it.
  EXPECT_EQ(outcome->value, (Outcome{Outcome::DuplicateOfApproved{id_of(9)}}.value));
  EXPECT_EQ(rows("SELECT count(*) FROM memory_candidates"), std::vector<std::string>{"1"});
  // The feedback points at the approved row, takes its session from the submission and scores +1:
  // seeing the text again counts in favour of the approved memory.
  EXPECT_EQ(rows("SELECT target_kind, lower(hex(target_id)), lower(hex(session_id)), score, comment, "
                 "metric_payload_json, created_at, device_id = '" + db->device_id() + "' FROM feedback_events"),
            std::vector<std::string>{"reflection_insight|" + hex(id_of(9)) + "|" + hex(id_of(1)) +
                                     "|1|duplicate_of_approved|NULL|" + std::to_string(kNow) + "|1"});
  // The same text elsewhere is a new candidate.
  auto other = submit(input("always run the linter.", "other"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Outcome::Inserted>(other->value));
}

TEST_F(MemoryStore, RejectedDuplicateIsStoredRejectedWithItsFeedback) {
  seed(3, "Use global installs", "rejected");
  // Both seeded rejections start with `reviewed_at` 5. Moving this one back to 1 makes row 4 the
  // most recently reviewed, so the reported id depends on review time.
  exec("UPDATE memory_candidates SET reviewed_at = 1 WHERE id = x'" + hex(id_of(3)) + "'");
  seed(4, "use global installs!", "rejected");  // reviewed later: the one reported
  auto in = input("USE GLOBAL INSTALLS");
  // A submission without a session is allowed, and its feedback row then stores NULL for the
  // session.
  in.source_session_id.reset();
  auto outcome = submit(in);
  ASSERT_TRUE(outcome);
  auto* rejected = std::get_if<Outcome::DuplicateOfRejected>(&outcome->value);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->existing_id, id_of(4));
  // Unlike an approved duplicate, this one gets a row of its own. It is born rejected, with
  // creation, last sighting and review sharing the submission time.
  EXPECT_EQ(rows("SELECT status, rejection_reason, approval_count, created_at, last_seen_at, reviewed_at "
                 "FROM memory_candidates WHERE id = x'" + hex(rejected->id) + "'"),
            std::vector<std::string>{"rejected|duplicate_of_rejected|1|" + std::to_string(kNow) + "|" +
                                     std::to_string(kNow) + "|" + std::to_string(kNow)});
  // Here the feedback targets the new row, not the earlier rejection returned as `existing_id`,
  // and the score is -1.
  EXPECT_EQ(rows("SELECT lower(hex(target_id)), session_id, score, comment FROM feedback_events"),
            std::vector<std::string>{hex(rejected->id) + "|NULL|-1|duplicate_of_rejected"});
}

TEST_F(MemoryStore, PendingCapRefusesOnlyFreshCandidates) {
  // Leaves room for one more: the next insertion brings the namespace to 200 and must still
  // succeed, and the one after that must fail.
  seed_pending(199, "full");
  auto at_199 = submit(input("the two hundredth", "full"));
  ASSERT_TRUE(at_199) << at_199.error().display();
  EXPECT_TRUE(std::holds_alternative<Outcome::Inserted>(at_199->value));

  // Drains earlier log output, so the `take()` after the refusal returns just the line that
  // refusal wrote.
  CapturingLog::installed().take();
  auto fresh = submit(input("one too many", "full"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().display(), "integrity: pending memory candidate cap reached for namespace full (200)");
  EXPECT_EQ(CapturingLog::installed().take(),
            std::vector<std::string>{
                "vorlith_persistence::session_db|[memory_candidates] namespace 'full' has 200 pending rows; "
                "rejecting fresh candidate"});

  // The duplicate check has to run before the cap check. A merge adds no pending row, so a full
  // namespace must still accept repeats.
  auto duplicate = submit(input("The two hundredth!", "full"));
  ASSERT_TRUE(duplicate);
  EXPECT_TRUE(std::holds_alternative<Outcome::Merged>(duplicate->value));
  auto near = input("the two hundredth one", "full");
  // The extra word leaves 15 of 19 trigrams shared, about 0.79, which clears 0.6. Near-duplicates
  // are thus also looked for before the cap applies.
  near.similarity_threshold = 0.6;
  auto merged = submit(near);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(std::holds_alternative<Outcome::Merged>(merged->value));

  // A duplicate of a rejected row is stored even in a full namespace, because it never becomes
  // pending. The totals below show it: 200 pending as before, and two rejected, the seeded row and
  // the new one.
  seed(50, "was rejected once", "rejected", "full");
  auto rejected = submit(input("Was rejected once", "full"));
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(std::holds_alternative<Outcome::DuplicateOfRejected>(rejected->value));
  EXPECT_EQ(rows("SELECT status, count(*) FROM memory_candidates WHERE namespace = 'full' GROUP BY status"),
            (std::vector<std::string>{"pending|200", "rejected|2"}));

  // Another namespace has its own cap.
  auto elsewhere = submit(input("one too many", "roomy"));
  ASSERT_TRUE(elsewhere);
}

TEST_F(MemoryStore, CapRefusalKeepsTheArchivingAndNothingElse) {
  seed_pending(200, "full");
  // Makes one filler row a millisecond too young to archive. If it went as well, 199 pending rows
  // would remain and the fresh candidate would be accepted.
  exec("UPDATE memory_candidates SET last_seen_at = " + std::to_string(kNow - kMemoryCandidateStaleMs + 1) +
       " WHERE content = 'filler 1'");
  seed(60, "stale one", "pending", "full", kNow - kMemoryCandidateStaleMs);
  // 201 pending; archiving the stale one leaves exactly the cap.
  auto refused = submit(input("fresh", "full"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "integrity: pending memory candidate cap reached for namespace full (200)");
  // The refusal is an expected answer, not a failed write, so the archiving done on the way to it
  // stays committed.
  EXPECT_EQ(rows("SELECT status, reviewed_at FROM memory_candidates WHERE id = x'" + hex(id_of(60)) + "'"),
            std::vector<std::string>{"archived|" + std::to_string(kNow)});
  EXPECT_EQ(rows("SELECT count(*) FROM memory_candidates WHERE content = 'fresh'"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT status FROM memory_candidates WHERE content = 'filler 1'"),
            std::vector<std::string>{"pending"});
}

TEST_F(MemoryStore, AFailedStepLeavesNothingBehind) {
  // Last seen at 0, so the coming submission archives this row first and there is an earlier write
  // to undo.
  seed(70, "a stale thought", "pending", "ns", 0);
  seed(71, "never again", "rejected");
  // The feedback row is the last write of a rejected duplicate; refusing
  // it must take the rejected row and the archiving with it.
  exec("CREATE TEMP TRIGGER refuse_feedback BEFORE INSERT ON main.feedback_events "
       "BEGIN SELECT RAISE(ABORT, 'feedback refused'); END;");
  auto failed = submit(input("Never again!"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: feedback refused");
  EXPECT_EQ(rows("SELECT lower(hex(id)), status FROM memory_candidates ORDER BY id"),
            (std::vector<std::string>{hex(id_of(70)) + "|pending", hex(id_of(71)) + "|rejected"}));
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events"), std::vector<std::string>{"0"});
  {
    auto locked = db->lock_connection();
    // Non-zero means no transaction is open. One left behind would keep its locks and break the
    // next operation that begins its own.
    EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
  }
  // With the obstacle gone the same submission must succeed on the same connection, and the
  // archiving that was undone before now takes effect.
  exec("DROP TRIGGER temp.refuse_feedback");
  auto retried = submit(input("Never again!"));
  ASSERT_TRUE(retried);
  EXPECT_TRUE(std::holds_alternative<Outcome::DuplicateOfRejected>(retried->value));
  EXPECT_EQ(rows("SELECT status FROM memory_candidates WHERE id = x'" + hex(id_of(70)) + "'"),
            std::vector<std::string>{"archived"});
}

TEST_F(MemoryStore, ArchivingStartsExactlyThirtyDaysAfterLastSeen) {
  // The age limit is inclusive: a row last seen exactly the stale period ago is archived, and one
  // seen a millisecond later stays.
  seed(1, "exactly thirty days", "pending", "ns", kNow - kMemoryCandidateStaleMs);
  seed(2, "a millisecond younger", "pending", "ns", kNow - kMemoryCandidateStaleMs + 1);
  // Far older than the limit but already reviewed; only pending rows age out, so its `reviewed_at`
  // keeps the seeded 5.
  seed(3, "approved long ago", "approved", "ns", 0);
  auto archived = archive_stale_memory_candidates(*db, kNow);
  ASSERT_TRUE(archived);
  EXPECT_EQ(*archived, 1);
  EXPECT_EQ(rows("SELECT content, status, reviewed_at FROM memory_candidates ORDER BY id"),
            (std::vector<std::string>{"exactly thirty days|archived|" + std::to_string(kNow),
                                      "a millisecond younger|pending|NULL", "approved long ago|approved|5"}));
  // The cut-off saturates instead of wrapping around.
  auto early = archive_stale_memory_candidates(*db, std::numeric_limits<std::int64_t>::min() + 5);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0);
}

TEST_F(MemoryStore, ApprovalPromotesAndRecordsTheReviewNote) {
  struct Case {
    // Its fields are, in order, content, kind, importance and an explicit comment; an unset one
    // keeps the candidate's value, or leaves the note to be derived from the edits.
    CandidateApproval edits;
    std::optional<std::string> note;  // the feedback comment
    std::string entry;                // kind|content|importance of the entry
  };
  // An explicit comment wins over the derived note, as the last case shows with its edited
  // content. Edits equal to the stored value are not reported, and importance compares with a
  // tolerance, so 0.5000000000000001 counts as unchanged. The note rounds to two places, 0.126 to
  // `0.13`, while the entry keeps 0.126.
  const Case cases[] = {
      {{}, std::nullopt, "fact|remember me|0.5"},
      {{std::nullopt, std::nullopt, std::nullopt, "manual_created"}, "manual_created", "fact|remember me|0.5"},
      {{"remember me well", std::nullopt, 0.8, std::nullopt},
       "approved_with_edits: content edited, importance 0.50 -> 0.80", "fact|remember me well|0.8"},
      {{std::nullopt, "decision", std::nullopt, std::nullopt}, "approved_with_edits: kind fact -> decision",
       "decision|remember me|0.5"},
      {{"remember me", "fact", 0.5000000000000001, std::nullopt}, std::nullopt, "fact|remember me|0.5"},
      {{"x", "event", 0.126, std::nullopt}, "approved_with_edits: content edited, kind fact -> event, "
                                            "importance 0.50 -> 0.13",
       "event|x|0.126"},
      {{"x", std::nullopt, std::nullopt, "auto_approved"}, "auto_approved", "fact|x|0.5"},
  };
  std::uint8_t next = 1;
  for (const auto& c : cases) {
    seed(next, "remember me", "pending", "ns" + std::to_string(next));
    const std::string id_text = hex(id_of(next));
    // Each approval gets its own time, so the review stamp checked below can only come from this
    // call.
    auto approved = approve_memory_candidate_at(*db, id_text, c.edits, kNow + next);
    ASSERT_TRUE(approved) << approved.error().display();
    EXPECT_EQ(approved->candidate_id, id_of(next));
    const std::string entry = hex(approved->entry_id);
    // The entry links back to its candidate and starts unpinned. Its confidence is NULL although
    // the candidate had 0.5: approval does not carry that value over.
    EXPECT_EQ(rows("SELECT namespace, kind, content, importance, lower(hex(source_candidate_id)), confidence, pinned, "
                   "created_at = updated_at, schema_version FROM memory_entries WHERE id = x'" + entry + "'"),
              std::vector<std::string>{"ns" + std::to_string(next) + "|" + c.entry + "|" + id_text + "|NULL|0|1|1"});
    // The link runs both ways: the candidate names the entry it was promoted to, and its status
    // and review time change along with it.
    EXPECT_EQ(rows("SELECT status, reviewed_at, lower(hex(promoted_entry_id)) FROM memory_candidates WHERE id = x'" +
                   id_text + "'"),
              std::vector<std::string>{"approved|" + std::to_string(kNow + next) + "|" + entry});
    EXPECT_EQ(rows("SELECT target_kind, score, comment FROM feedback_events WHERE target_id = x'" + id_text + "'"),
              std::vector<std::string>{"reflection_insight|1|" + c.note.value_or("NULL")});
    ++next;
  }
}

TEST_F(MemoryStore, ApprovalRefusals) {
  seed(1, "already in", "approved");
  seed(2, "dropped", "rejected");
  struct Case {
    std::string id;
    std::string error;
  };
  // The first two ids fail while being parsed, the third is well formed but unknown, and the last
  // two exist with a status other than pending. The status is part of the message, so a caller can
  // see why the row was refused.
  const Case cases[] = {
      {"abc", "schema: session id must be 32 hex chars, got 3 chars"},
      {std::string(31, '0') + "g", "schema: invalid hex char: g"},
      {std::string(32, 'f'), "schema: candidate " + std::string(32, 'f') + " does not exist"},
      {hex(id_of(1)), "schema: candidate " + hex(id_of(1)) +
                          " is not pending (status=approved); only pending candidates can be approved"},
      {"000000000000000000000000000000" "02",
       "schema: candidate 00000000000000000000000000000002 is not pending (status=rejected); only pending "
       "candidates can be approved"},
  };
  for (const auto& c : cases) {
    auto refused = approve_memory_candidate_at(*db, c.id, {}, kNow);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // One look after the whole loop suffices, since no refusal may write anything: no entries, no
  // feedback, and both seeded statuses unchanged.
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM memory_entries), (SELECT count(*) FROM feedback_events), "
                 "(SELECT group_concat(status) FROM memory_candidates)"),
            std::vector<std::string>{"0|0|approved,rejected"});
}

TEST_F(MemoryStore, ApprovalIsAllOrNothing) {
  seed(1, "keep me", "pending");
  exec("CREATE TEMP TRIGGER refuse_feedback BEFORE INSERT ON main.feedback_events "
       "BEGIN SELECT RAISE(ABORT, 'feedback refused'); END;");
  // Fails at the feedback row; the entry and the new status must go with it, or a promoted entry
  // would exist whose candidate could be approved again.
  auto failed = approve_memory_candidate_at(*db, hex(id_of(1)), {}, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: feedback refused");
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM memory_entries), (SELECT status FROM memory_candidates)"),
            std::vector<std::string>{"0|pending"});
}

// Another process holds the write lock and changes what an operation
// checks. The operation must wait for it and judge what it committed,
// rather than read the old state and then fail to write on a stale
// snapshot, or write past a check the other process has invalidated.
TEST_F(MemoryStore, ChecksWaitForAnotherWriterAndSeeItsChange) {
  seed(1, "contested", "pending");
  // Two short of the cap. The other writer adds two, making 200, so the submission is refused only
  // if it counts the rows committed while it waited.
  seed_pending(198, "crowded");
  struct Case {
    std::string name;
    std::string other_sql;
    // Wraps calls with different result types into one shape that keeps only the error, which is
    // what the loop compares.
    std::function<DbResult<void>()> operation;
    std::string error;
  };
  const Case cases[] = {
      {"approval of a candidate rejected meanwhile",
       "UPDATE memory_candidates SET status = 'rejected', reviewed_at = 1 WHERE id = x'" + hex(id_of(1)) + "'",
       [&]() -> DbResult<void> {
         auto approved = approve_memory_candidate_at(*db, hex(id_of(1)), {}, kNow);
         if (!approved) return std::unexpected(approved.error());
         return {};
       },
       "schema: candidate " + hex(id_of(1)) +
           " is not pending (status=rejected); only pending candidates can be approved"},
      {"submission into a namespace filled meanwhile",
       "INSERT INTO memory_candidates (id, namespace, content, kind, confidence, source_kind, dedupe_hash, "
       "created_at, last_seen_at, device_id) VALUES (randomblob(16), 'crowded', 'elsewhere', 'fact', 0.5, 'manual', "
       "'x', 1, " + std::to_string(kNow) + ", 'd'), (randomblob(16), 'crowded', 'elsewhere 2', 'fact', 0.5, "
       "'manual', 'y', 1, " + std::to_string(kNow) + ", 'd')",
       [&]() -> DbResult<void> {
         auto submitted = submit(input("one more", "crowded"));
         if (!submitted) return std::unexpected(submitted.error());
         return {};
       },
       "integrity: pending memory candidate cap reached for namespace crowded (200)"},
  };
  for (const auto& c : cases) {
    sqlite3* other = nullptr;
    // A second connection to the same file stands in for the other process, as SQLite's file locks
    // apply between connections.
    ASSERT_EQ(sqlite3_open_v2(db->path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // `BEGIN IMMEDIATE` takes the write lock at once. The change is made but stays invisible to
    // the operation until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, ("BEGIN IMMEDIATE; " + c.other_sql).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);

    // `entered` opens when the operation waits for the lock, or when it
    // ends without ever waiting.
    struct Waiting {
      std::latch entered{1};
      // Holds the operation inside its busy handler until the other writer has committed.
      std::latch released{1};
      std::atomic<bool> signalled{false};
      void enter() {
        // Both the busy handler and the end of the worker call this. The exchange lets only the
        // first through, because counting a latch below zero is undefined behaviour.
        if (!signalled.exchange(true)) entered.count_down();
      }
    } waiting;
    // SQLite calls this on the worker's thread when the lock is taken. The first call reports the
    // wait and parks there; later calls return at once, and returning 1 tells SQLite to try again.
    // It captures nothing, as SQLite needs a plain function pointer, so its state arrives through
    // `context`.
    auto handler = [](void* context, int) -> int {
      auto* w = static_cast<Waiting*>(context);
      if (!w->signalled.load()) {
        w->enter();
        w->released.wait();
      }
      return 1;
    };
    {
      // The guard must be gone before the worker starts, since the operation needs this
      // connection.
      auto locked = db->lock_connection();
      sqlite3_busy_handler(locked.db(), handler, &waiting);
    }
    DbResult<void> outcome;
    auto worker = vorlith_platform::spawn_named_thread(
        "memory-test",
        [&] {
          outcome = c.operation();
          // Covers an operation that finishes without meeting the lock; otherwise the wait below
          // would hang instead of letting the checks fail.
          waiting.enter();
        },
        nullptr);
    ASSERT_TRUE(worker);
    // Past this point the operation is either parked on the lock or finished, so the commit cannot
    // slip in before it has started.
    waiting.entered.wait();
    // EXPECT on purpose: returning early here would leave the worker parked while the latches it
    // uses are destroyed.
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // Only after the COMMIT, so that the retried lock attempt finds the lock free and the change
    // in place.
    waiting.released.count_down();
    worker->join();
    sqlite3_close(other);
    {
      auto locked = db->lock_connection();
      // A connection has one busy handler, and setting a timeout replaces it. Without this the
      // connection would keep a pointer to `waiting`, which ends with this loop pass.
      sqlite3_busy_timeout(locked.db(), kBusyTimeoutMs);
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().display(), c.error) << c.name;
  }
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM memory_entries), (SELECT count(*) FROM feedback_events), "
                 "(SELECT count(*) FROM memory_candidates WHERE content = 'one more')"),
            std::vector<std::string>{"0|0|0"});
}

TEST_F(MemoryStore, ListingRowsReadBackInColumnOrder) {
  auto in = input("Keep the changelog current", "ns", 0.75);
  in.workspace_id = "w";
  // Values are chosen to differ where they can, and `source_span_start` stays unset next to a set
  // end, so mixed-up columns or a NULL read as 0 would show.
  in.importance = 0.25;
  in.source_turn_id = id_of(8);
  in.source_span_end = 12;
  auto submitted = submit(in);
  ASSERT_TRUE(submitted);
  const RowId id = std::get<Outcome::Inserted>(submitted->value).id;
  // Approving first fills `promoted_entry_id` and `reviewed_at`, which would otherwise be read
  // back only as NULL.
  auto approved = approve_memory_candidate_at(*db, hex(id), {}, kNow + 1);
  ASSERT_TRUE(approved);

  auto locked = db->lock_connection();
  sqlite3_stmt* statement = nullptr;
  // The reader takes columns by position, so this shared column list and the reader must change
  // together.
  const std::string sql = "SELECT " + std::string(kMemoryCandidateColumns) + " FROM memory_candidates";
  ASSERT_EQ(sqlite3_prepare_v2(locked.db(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // Has to happen while the statement stands on its row. The record is examined after the
  // finalize, when SQLite's own column text is no longer valid, so it must own its strings.
  const MemoryCandidateRecord r = read_memory_candidate_record(statement);
  sqlite3_finalize(statement);
  EXPECT_EQ(r.id, hex(id));
  EXPECT_EQ(r.workspace_id, "w");
  EXPECT_EQ(r.namespace_, "ns");
  EXPECT_EQ(r.content, "Keep the changelog current");
  EXPECT_EQ(r.kind, "fact");
  EXPECT_EQ(r.importance, 0.25);
  EXPECT_EQ(r.confidence, 0.75);
  EXPECT_EQ(r.status, "approved");
  EXPECT_EQ(r.source_kind, "manual");
  EXPECT_EQ(r.source_session_id, hex(id_of(1)));
  EXPECT_EQ(r.source_turn_id, hex(id_of(8)));
  // An unset start stays empty even though the end is 12; the two are stored independently.
  EXPECT_EQ(r.source_span_start, std::nullopt);
  EXPECT_EQ(r.source_span_end, 12);
  EXPECT_EQ(r.dedupe_hash, memory_dedupe_hash("keep the changelog current"));
  EXPECT_EQ(r.approval_count, 1);
  EXPECT_EQ(r.promoted_entry_id, hex(approved->entry_id));
  EXPECT_EQ(r.rejection_reason, std::nullopt);
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.last_seen_at, kNow);
  EXPECT_EQ(r.reviewed_at, kNow + 1);
  EXPECT_EQ(r.device_id, db->device_id());
}

TEST_F(MemoryStore, ListAndSearchActiveEntries) {
  // Entry 2 is pinned but has the oldest update in `a`, so it leads only if pinning outranks
  // recency. Entry 3 mentions ninja and was updated later than entry 1, yet is superseded, so it
  // must be missing from both the listing and the search.
  exec("INSERT INTO memory_entries (id, namespace, kind, content, source_session_id, confidence, importance, pinned, "
       "superseded_by, created_at, updated_at, device_id) VALUES "
       "(x'" + hex(id_of(1)) + "', 'a', 'fact', 'the build uses ninja', NULL, NULL, 0.5, 0, NULL, 1, 10, 'd'),"
       "(x'" + hex(id_of(2)) + "', 'a', 'pattern', 'ninja builds run in parallel', x'" + hex(id_of(1)) +
       "', 0.9, NULL, 1, NULL, 2, 5, 'd'),"
       "(x'" + hex(id_of(3)) + "', 'a', 'fact', 'the old ninja rule', NULL, NULL, NULL, 0, x'" + hex(id_of(1)) +
       "', 3, 30, 'd'),"
       "(x'" + hex(id_of(4)) + "', 'b', 'event', 'ninja was upgraded', NULL, NULL, NULL, 0, NULL, 4, 20, 'd'),"
       "(x'" + hex(id_of(5)) + "', 'a', 'fact', 'newest in a', NULL, NULL, NULL, 0, NULL, 5, 40, 'd');");

  auto listed = list_memory_entries(*db, "a", 10);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  // Pinned first, then most recently updated; the superseded entry never.
  EXPECT_EQ(ids, (std::vector<std::string>{hex(id_of(2)), hex(id_of(5)), hex(id_of(1))}));
  const auto& pinned = listed->front();
  EXPECT_EQ(pinned.namespace_, "a");
  EXPECT_EQ(pinned.kind, "pattern");
  EXPECT_EQ(pinned.source_session_id, hex(id_of(1)));
  EXPECT_EQ(pinned.source_message_id, std::nullopt);
  EXPECT_EQ(pinned.confidence, 0.9);
  EXPECT_EQ(pinned.importance, std::nullopt);
  EXPECT_TRUE(pinned.pinned);
  EXPECT_EQ(pinned.superseded_by, std::nullopt);
  EXPECT_EQ(pinned.created_at, 2);
  EXPECT_EQ(pinned.updated_at, 5);
  // The limit applies after ordering and filtering, and here cuts three matching entries to one.
  auto limited = list_memory_entries(*db, "a", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  struct Case {
    std::vector<std::string> namespaces;
    std::vector<std::string> ids;
  };
  // An empty namespace list means no restriction, while a list holding only an unknown name finds
  // nothing. The name with a double quote checks that such characters do not break the filter: `b`
  // beside it must still match.
  const Case cases[] = {
      {{}, {hex(id_of(2)), hex(id_of(1)), hex(id_of(4))}},
      {{"a"}, {hex(id_of(2)), hex(id_of(1))}},
      {{"b", "c\"quoted"}, {hex(id_of(4))}},
      {{"none"}, {}},
  };
  for (const auto& c : cases) {
    auto hits = search_memory_entries(*db, "\"ninja\"", c.namespaces, 10);
    ASSERT_TRUE(hits) << hits.error().display();
    std::vector<std::string> found;
    for (const auto& h : *hits) found.push_back(h.id);
    // The pinned entry heads the hits; the others follow in rank order.
    ASSERT_EQ(found.size(), c.ids.size());
    // Only the pinned entry's place is asserted. The order of the rest depends on the search rank,
    // so both lists are sorted before they are compared.
    if (!found.empty() && c.ids.front() == hex(id_of(2))) {
      EXPECT_EQ(found.front(), hex(id_of(2)));
    }
    std::sort(found.begin(), found.end());
    auto expected = c.ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
  auto hits = search_memory_entries(*db, "\"parallel\"", {}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The match is wrapped in `<<` and `>>`; the text fits the snippet window, so no `...` appears.
  EXPECT_EQ(hits->front().snippet, "ninja builds run in <<parallel>>");
  EXPECT_EQ(hits->front().kind, "pattern");
  EXPECT_TRUE(hits->front().pinned);
  // The query reaches the full-text engine as an expression, so an unclosed quote is a syntax
  // error reported as an SQLite error, not as an empty result.
  auto bad = search_memory_entries(*db, "\"unterminated", {}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SessionDbError::Kind::Sqlite);
}

// The index's tokens are trigrams, one per character position: the snippet
// window is wide enough for a long match and the words around it.
TEST_F(MemoryStore, SearchSnippetsKeepWholeMatchesAndTheirWords) {
  // Long enough on both sides of `version bump` for the snippet to be cut at its start and its
  // end.
  const std::string long_note =
      "Before a release, update the changelog, tag the commit, and keep the version bump in a commit of its own "
      "after the release notes are merged into the main branch";
  exec("INSERT INTO memory_entries (id, namespace, kind, content, created_at, updated_at, device_id) VALUES "
       "(x'" + hex(id_of(1)) + "', 'a', 'fact', 'Always run the integration tests before merging', 1, 1, 'd'),"
       "(x'" + hex(id_of(2)) + "', 'a', 'fact', '" + long_note + "', 2, 2, 'd');");
  struct Case {
    std::string query;
    std::string snippet;
  };
  // The first text has 47 characters, hence 45 trigrams, and fits whole. In the second, 64
  // overlapping trigrams span 66 characters, since the last one reaches two past its start. The
  // cut counts characters rather than words, which is why it begins with the `g` of `tag` and ends
  // inside `after`.
  const Case cases[] = {
      {"\"integration tests\"", "Always run the <<integration tests>> before merging"},
      // A longer text is still cut to the window, 64 character positions.
      {"\"version bump\"", "...g the commit, and keep the <<version bump>> in a commit of its own aft..."},
  };
  for (const auto& c : cases) {
    auto hits = search_memory_entries(*db, c.query, {}, 10);
    ASSERT_TRUE(hits) << hits.error().display();
    // Each phrase occurs in just one of the two entries, so a single hit also shows that the
    // quoted words are matched as one phrase.
    ASSERT_EQ(hits->size(), 1u) << c.query;
    EXPECT_EQ(hits->front().snippet, c.snippet) << c.query;
  }
}

}  // namespace
