// vorlith-tests: one thread
// Retirement payloads: the worktree payload's rules, its binding to the job
// row that carries it, the written texts of both records and their lenient
// reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace {

using namespace vorlith_supervisor;

// Forty lower-case hex letters, one of the two OID lengths the tests see accepted; the other is
// 64. A letter rather than a digit matters, because the upper-case cases need a character that has
// an upper-case form.
const std::string kOid(40, 'c');

// Smallest payload that passes the check, and the base that other tests alter. The branch is
// spelled out by hand instead of built with attempt_branch_name, so the "as enqueued" case also
// pins the name format: run id, fork id, then "attempt-2" for attempt 2. Changing the run id, fork
// id or attempt here means changing the branch too.
RetireWorktreePayload schema_one() {
  RetireWorktreePayload p;
  p.schema_version = 1;
  p.run_id = "run-1";
  p.fork_id = "fork_a";
  p.attempt = 2;
  p.materialized_cwd = "/worktrees/run-1/fork_a";
  p.source_cwd = "/src";
  p.git_common_dir = "/src/.git";
  p.branch = "vorlith/ensemble/run-1/fork_a/attempt-2";
  return p;
}

// Folds both results of the check into one string, "ok" or the displayed error, so that a table
// row can hold either outcome and a failed comparison prints the actual error text.
std::string judged(const RetireWorktreePayload& p) {
  auto ok = check_retirement_branch(p);
  return ok ? "ok" : ok.error().display();
}

TEST(RetirementPayload, RulesOfTheWorktreePayload) {
  const std::string refused = "integrity: non-canonical retirement payload";
  auto upper = kOid;
  // Only one letter changes and the length stays 40, so a refusal can come only from the letter's
  // case.
  upper[7] = 'C';
  struct Case {
    const char* name;
    std::function<void(RetireWorktreePayload&)> change;
    std::string expected;
  };
  // Rebuilds the branch after changing the run id. Without that, "run.1" would be refused for a
  // branch that names another run, and the case would say nothing about the run id's own rule. The
  // inner lambda copies run_id because it outlives this call.
  auto renamed = [](std::string run_id) {
    return [run_id](RetireWorktreePayload& p) {
      p.run_id = run_id;
      p.branch = attempt_branch_name(p.run_id, p.fork_id, p.attempt);
    };
  };
  // Same approach for the attempt number: attempt(1) also sets a branch ending in "attempt-1". The
  // bounds 1 and 1000000 can then pass, and 0 and 1000001 fail on the number alone.
  auto attempt = [](std::int64_t n) {
    return [n](RetireWorktreePayload& p) {
      p.attempt = n;
      p.branch = attempt_branch_name(p.run_id, p.fork_id, p.attempt);
    };
  };
  // Apart from the unchanged payload, each row makes one deviation from schema_one and adjusts
  // whatever depends on it. Schema 1 goes with an unpinned branch and no expected OID, schema 2
  // with a pinned one. The refusals share one text, so a row that broke two rules could pass for
  // the wrong reason.
  const std::vector<Case> cases = {
      {"as enqueued", [](auto&) {}, "ok"},
      {"with a snapshot", [](auto& p) { p.validation_snapshot_oid = std::string(64, 'd'); }, "ok"},
      {"schema 1 pinned", [](auto& p) { p.branch_oid_pinned = true; }, refused},
      {"schema 1 with an expected OID", [](auto& p) { p.expected_branch_oid = kOid; }, refused},
      {"schema 2 pinned with an OID",
       [](auto& p) {
         p.schema_version = 2;
         p.branch_oid_pinned = true;
         p.expected_branch_oid = std::string(64, 'e');
       },
       "ok"},
      {"schema 2 pinned, branch absent",
       [](auto& p) {
         // Pinned without an OID is a valid state of its own: it records that the branch was
         // absent, which differs from not having pinned it at all.
         p.schema_version = 2;
         p.branch_oid_pinned = true;
       },
       "ok"},
      {"schema 2 unpinned", [](auto& p) { p.schema_version = 2; }, refused},
      {"schema 3", [](auto& p) { p.schema_version = 3; }, refused},
      {"expected OID with an upper-case letter",
       [&](auto& p) {
         // Schema 2 and the pin are set first because schema 1 refuses an expected OID whatever
         // its spelling.
         p.schema_version = 2;
         p.branch_oid_pinned = true;
         p.expected_branch_oid = upper;
       },
       refused},
      {"expected OID of 39",
       [](auto& p) {
         p.schema_version = 2;
         p.branch_oid_pinned = true;
         p.expected_branch_oid = std::string(39, 'a');
       },
       refused},
      {"expected OID of 41",
       [](auto& p) {
         p.schema_version = 2;
         p.branch_oid_pinned = true;
         p.expected_branch_oid = std::string(41, 'a');
       },
       refused},
      {"snapshot OID with an upper-case letter", [&](auto& p) { p.validation_snapshot_oid = upper; }, refused},
      {"run id of 200", renamed(std::string(200, 'r')), "ok"},
      {"run id of 201", renamed(std::string(201, 'r')), refused},
      {"run id with a dot", renamed("run.1"), refused},
      {"run id with a slash", renamed("run/1"), refused},
      {"empty run id", renamed(""), refused},
      {"fork id with a space",
       [](auto& p) {
         // The branch is rebuilt with the space in it, so it still agrees with the fork id and
         // only the id's characters are at fault.
         p.fork_id = "fork a";
         p.branch = attempt_branch_name(p.run_id, p.fork_id, p.attempt);
       },
       refused},
      {"attempt 0", attempt(0), refused},
      {"attempt 1", attempt(1), "ok"},
      {"attempt 1000000", attempt(1000000), "ok"},
      {"attempt 1000001", attempt(1000001), refused},
      {"empty worktree", [](auto& p) { p.materialized_cwd.clear(); }, refused},
      {"empty source", [](auto& p) { p.source_cwd.clear(); }, refused},
      {"empty Git directory", [](auto& p) { p.git_common_dir.clear(); }, refused},
      {"branch of another attempt", [](auto& p) { p.branch = "vorlith/ensemble/run-1/fork_a/attempt-3"; }, refused},
      {"branch with a trailing slash", [](auto& p) { p.branch += "/"; }, refused},
  };
  for (const auto& c : cases) {
    // A fresh payload for each row keeps one row's change from leaking into the next.
    auto p = schema_one();
    c.change(p);
    EXPECT_EQ(judged(p), c.expected) << c.name;
  }
}

TEST(RetirementPayload, BoundToItsJobRow) {
  // Arguments after the payload are the row's job id, run id, fork id and idempotency key, in that
  // order. All are strings, so swapping two would still compile.
  auto identity = [](const RetireWorktreePayload& p, std::string id, std::string run, std::string fork,
                     std::string key) {
    auto ok = check_retire_job_identity(p, id, run, fork, key);
    return ok ? "ok" : ok.error().display();
  };
  const std::string refused = "integrity: retirement payload does not match its durable job identity";
  const auto p = schema_one();
  // The matching row for attempt 2: the job id joins its parts with hyphens, the key with colons.
  // The refusals further down each put one of the five inputs out of step with the other four.
  EXPECT_EQ(identity(p, "retire-run-1-fork_a-2", "run-1", "fork_a", "retire:run-1:fork_a:2"), "ok");
  // A row of attempt 2 with a payload of attempt 3 that holds on its own.
  auto three = p;
  three.attempt = 3;
  three.branch = attempt_branch_name(three.run_id, three.fork_id, 3);
  // Shows that the altered payload passes its own rules, so the refusal on the next line comes
  // from the comparison with the row and not from the payload itself.
  ASSERT_EQ(judged(three), "ok");
  EXPECT_EQ(identity(three, "retire-run-1-fork_a-2", "run-1", "fork_a", "retire:run-1:fork_a:2"), refused);
  EXPECT_EQ(identity(p, "retire-run-1-fork_a-2", "run-2", "fork_a", "retire:run-1:fork_a:2"), refused);
  EXPECT_EQ(identity(p, "retire-run-1-fork_a-2", "run-1", "fork_b", "retire:run-1:fork_a:2"), refused);
  EXPECT_EQ(identity(p, "retire-run-1-fork_a-2", "run-1", "fork_a", "retire:run-1:fork_a:3"), refused);
  EXPECT_EQ(identity(p, "retire-run-1-fork_a-3", "run-1", "fork_a", "retire:run-1:fork_a:2"), refused);
}

TEST(RetirementPayload, WrittenTexts) {
  // The common start of both worktree texts. Comparison is by exact string, so field order and the
  // absence of spaces are part of what is checked.
  const std::string head =
      R"({"schema_version":1,"run_id":"run-1","fork_id":"fork_a","attempt":2,)"
      R"("materialized_cwd":"/worktrees/run-1/fork_a","source_cwd":"/src","git_common_dir":"/src/.git",)"
      R"("branch":"vorlith/ensemble/run-1/fork_a/attempt-2",)";
  auto p = schema_one();
  // The two optional OIDs are written differently when empty: expected_branch_oid appears as null,
  // while validation_snapshot_oid is left out entirely.
  EXPECT_EQ(p.serialize(), head + R"("branch_oid_pinned":false,"expected_branch_oid":null})");
  p.validation_snapshot_oid = kOid;
  EXPECT_EQ(p.serialize(),
            head + R"("branch_oid_pinned":false,"expected_branch_oid":null,"validation_snapshot_oid":")" + kOid + "\"}");
  // Fills the remaining optional fields, so the round trip would expose one that is written but
  // not read back.
  p.schema_version = 2;
  p.branch_oid_pinned = true;
  p.expected_branch_oid = kOid;
  auto read = RetireWorktreePayload::parse(p.serialize());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, p);

  // Positional initialisation: version, run id, source, Git directory, base OID, contract hash.
  // The text below lists them in the same order.
  FlowBaselineRetirement baseline{1, "run-1", "/src", "/src/.git", kOid, std::string(64, 'f')};
  const std::string baseline_text = R"({"schema_version":1,"run_id":"run-1","source_cwd":"/src",)"
                                    R"("git_common_dir":"/src/.git","base_oid":")" +
                                    kOid + R"(","contract_sha256":")" + std::string(64, 'f') + "\"}";
  EXPECT_EQ(baseline.serialize(), baseline_text);
  auto baseline_read = FlowBaselineRetirement::parse(baseline_text);
  ASSERT_TRUE(baseline_read) << baseline_read.error().display();
  EXPECT_EQ(*baseline_read, baseline);
}

TEST(RetirementPayload, LenientReading) {
  // Parsing and judging are separate steps. A text that cannot be read returns the parser's error;
  // one that can returns the verdict followed by the optional fields that are set, so a payload
  // that reads well but breaks a rule shows both.
  auto read = [](std::string_view text) -> std::string {
    auto p = RetireWorktreePayload::parse(text);
    if (!p) return p.error().display();
    return judged(*p) + (p->branch_oid_pinned ? " pinned" : "") +
           (p->expected_branch_oid ? " expected " + *p->expected_branch_oid : "") +
           (p->validation_snapshot_oid ? " snapshot " + *p->validation_snapshot_oid : "");
  };
  // The eight required fields, 190 characters long. The columns expected below depend on that
  // length: with the opening brace, the appended comma is column 192 and the repeated "attempt"
  // key ends at 201.
  const std::string fields =
      R"("schema_version":1,"run_id":"run-1","fork_id":"fork_a","attempt":2,"materialized_cwd":"/w",)"
      R"("source_cwd":"/src","git_common_dir":"/src/.git","branch":"vorlith/ensemble/run-1/fork_a/attempt-2")";
  EXPECT_EQ(read("{" + fields + "}"), "ok");
  EXPECT_EQ(read(" \n{" + fields + "}\t\r\n"), "ok");
  // Unknown fields are skipped whatever their value and may even repeat; only a known field counts
  // as a duplicate.
  EXPECT_EQ(read(R"({"note":[1,{"x":2}],)" + fields + R"(,"note":[3]})"), "ok");
  EXPECT_EQ(read("{" + fields + R"(,"expected_branch_oid":null,"validation_snapshot_oid":")" + kOid + "\"}"),
            "ok snapshot " + kOid);
  EXPECT_EQ(read("{" + fields + R"(,"attempt":2})"), "duplicate field `attempt` at line 1 column 201");
  EXPECT_EQ(read(R"({"schema_version":1})"), "missing field `run_id` at line 1 column 20");
  EXPECT_EQ(read("{" + fields + "} x"), "trailing characters at line 1 column 194");
  EXPECT_EQ(read(R"(["x"])"), "invalid type: string \"x\", expected i64 at line 1 column 4");
  EXPECT_EQ(read("true"), "invalid type: boolean `true`, expected struct RetireWorktreePayload at line 1 column 4");

  // The same payload by position. Its eight values are enough because the last three of the eleven
  // have defaults.
  const std::string array =
      R"([1,"run-1","fork_a",2,"/w","/src","/src/.git","vorlith/ensemble/run-1/fork_a/attempt-2")";
  EXPECT_EQ(read(array + "]"), "ok");
  // Parsing accepts a pinned schema 1 payload; the refusal comes from the check afterwards.
  EXPECT_EQ(read(array + R"(,true,")" + kOid + R"("])"), "integrity: non-canonical retirement payload pinned expected " + kOid);
  EXPECT_EQ(read(array + R"(,false,null,")" + kOid + R"("])"), "ok snapshot " + kOid);
  EXPECT_EQ(read(R"([1,"run-1"])"),
            "invalid length 2, expected struct RetireWorktreePayload with 11 elements at line 1 column 11");

  // Everything after the version number, so the number can be varied alone. The value starts at
  // column 19, hence "1.0" ends at 21.
  const std::string version_tail = R"(,"run_id":"r","fork_id":"f","attempt":1,"materialized_cwd":"/w",)"
                                   R"("source_cwd":"/s","git_common_dir":"/g","branch":"b"})";
  EXPECT_EQ(read(R"({"schema_version":1.0)" + version_tail),
            "invalid type: floating point `1.0`, expected i64 at line 1 column 21");
  EXPECT_EQ(read(R"({"schema_version":"1")" + version_tail),
            "invalid type: string \"1\", expected i64 at line 1 column 21");
  // One above the largest i64, yet still reported as an integer. The next case is 2^64, which no
  // longer fits an unsigned 64-bit integer and is reported as floating point.
  EXPECT_EQ(read(R"({"schema_version":9223372036854775808)" + version_tail),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37");
  EXPECT_EQ(read(R"({"schema_version":18446744073709551616)" + version_tail),
            "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 38");
  // Cuts off the closing brace to append one more field. The flag may be missing but not null,
  // unlike expected_branch_oid.
  EXPECT_EQ(read(R"({"schema_version":1)" + version_tail.substr(0, version_tail.size() - 1) +
                 R"(,"branch_oid_pinned":null})"),
            "invalid type: null, expected a boolean at line 1 column 160");

  auto baseline = [](std::string_view text) -> std::string {
    auto b = FlowBaselineRetirement::parse(text);
    return b ? "read" : b.error().display();
  };
  EXPECT_EQ(baseline(R"(["1"])"), "invalid type: string \"1\", expected u32 at line 1 column 4");
  // 2^32, one above the largest u32: the baseline's version is narrower than the worktree
  // payload's.
  EXPECT_EQ(baseline(R"([4294967296])"), "invalid value: integer `4294967296`, expected u32 at line 1 column 11");
  EXPECT_EQ(baseline(R"([1,"r","/s","/g","b"])"),
            "invalid length 5, expected struct FlowBaselineRetirement with 6 elements at line 1 column 21");
  EXPECT_EQ(baseline(R"({"schema_version":1,"run_id":"r","source_cwd":"/s","git_common_dir":"/g","base_oid":"b",)"
                     R"("contract_sha256":"c","extra":{}})"),
            "read");
}

}  // namespace
