// vorlith-tests: one thread
// Project validation reports: the rules against their plan, the overall
// outcome the results derive, the one canonical text, and loading a stored
// report back from a fork row of a real SQLite file.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Status = ValidationCheckStatus;

const std::string kOid(40, 'b');
// The timeout of each planned check. The duration limits in the tables are computed from it, so it
// must itself lie within the 1000 to 300000 ms that a plan allows.
constexpr std::uint64_t kTimeout = 60000;

// Checks "c", or "a", "b", "c" for more than one.
ProjectValidationPlan plan_of(std::size_t checks) {
  ProjectValidationPlan plan{1, ProjectValidationRecipe::ProjectChecksV1, kOid, {}};
  // Three ids, so `checks` must not be above 3, which is also the most a plan may hold.
  const char* ids[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < checks; ++i)
    plan.checks.push_back({checks == 1 ? "c" : ids[i], "make", {"check"}, kTimeout});
  return plan;
}

// Sets only what the status rules look at. The output tails stay empty and the truncated flags
// false, and the default duration of 100 ms is well inside the timeout, so a case fails only for
// what it names.
ValidationCheckResult result(std::string id, Status status, std::optional<std::int32_t> exit_code,
                             std::uint64_t duration = 100) {
  ValidationCheckResult r;
  r.check_id = std::move(id);
  r.status = status;
  r.exit_code = exit_code;
  r.duration_ms = duration;
  return r;
}

// The only shape a skipped result may have: no exit code, no output and a duration of 0.
ValidationCheckResult skipped(std::string id) { return result(std::move(id), Status::Skipped, std::nullopt, 0); }

// Takes the digest from the plan itself, so the report refers to the right plan unless a case
// overwrites it. It runs from 1000 to 2000, which satisfies the timestamp rule.
ProjectValidationReport report_of(const ProjectValidationPlan& plan, std::vector<ValidationCheckResult> results,
                                  ValidationOutcome overall) {
  return {1, *encode_validation_plan(plan), overall, 1000, 2000, std::move(results)};
}

// A report is validated only together with its plan, which supplies the check ids, their order and
// the timeouts.
std::string failure_of(const ProjectValidationReport& report, const ProjectValidationPlan& plan) {
  auto failure = report.validate(plan);
  return failure ? *failure : "valid";
}

TEST(ValidationReport, CheckResultsAgainstTheirStatus) {
  const auto plan = plan_of(1);
  struct Case {
    const char* name;
    ValidationCheckResult result;
    ValidationOutcome overall;
    std::string expected;
  };
  // Changes a copy and returns it, so a result with an unusual field can be written in place in
  // the table.
  auto with = [](ValidationCheckResult r, auto change) {
    change(r);
    return r;
  };
  // The status decides which exit codes and durations fit. Passed needs exactly 0; Failed refuses
  // 0 but may have no code; TimedOut must have none; InfrastructureError takes even -9 or no code.
  // A passed check may last up to its timeout of 60000 ms, while a timed out one gets 10000 more:
  // 70000 is valid, 70001 is not. A skip in first place is refused however well formed, since
  // nothing before it can have failed. MutatedWorktree may stand over passed and failed results
  // alike, because the results cannot tell whether the worktree changed.
  const std::vector<Case> cases = {
      {"passed with 0", result("c", Status::Passed, 0), ValidationOutcome::Passed, "valid"},
      {"passed with 1", result("c", Status::Passed, 1), ValidationOutcome::Passed,
       "validation result c has fields inconsistent with status Passed"},
      {"passed without exit code", result("c", Status::Passed, std::nullopt), ValidationOutcome::Passed,
       "validation result c has fields inconsistent with status Passed"},
      {"passed at its timeout", result("c", Status::Passed, 0, kTimeout), ValidationOutcome::Passed, "valid"},
      {"passed past its timeout", result("c", Status::Passed, 0, kTimeout + 1), ValidationOutcome::Passed,
       "validation result c duration exceeds its bound"},
      {"failed with 0", result("c", Status::Failed, 0), ValidationOutcome::Failed,
       "validation result c has fields inconsistent with status Failed"},
      {"failed with 2", result("c", Status::Failed, 2), ValidationOutcome::Failed, "valid"},
      {"failed without exit code", result("c", Status::Failed, std::nullopt), ValidationOutcome::Failed, "valid"},
      {"timed out with exit code", result("c", Status::TimedOut, 137), ValidationOutcome::TimedOut,
       "validation result c has fields inconsistent with status TimedOut"},
      {"timed out within the grace", result("c", Status::TimedOut, std::nullopt, kTimeout + 10000),
       ValidationOutcome::TimedOut, "valid"},
      {"timed out past the grace", result("c", Status::TimedOut, std::nullopt, kTimeout + 10001),
       ValidationOutcome::TimedOut, "validation result c duration exceeds its bound"},
      {"infrastructure error with any exit code", result("c", Status::InfrastructureError, -9, kTimeout + 10000),
       ValidationOutcome::InfrastructureError, "valid"},
      {"first result skipped", skipped("c"), ValidationOutcome::Failed,
       "validation result c has fields inconsistent with status Skipped"},
      {"stdout tail at its bound",
       with(result("c", Status::Passed, 0), [](auto& r) { r.stdout_tail.assign(65536, 'o'); }),
       ValidationOutcome::Passed, "valid"},
      {"stderr tail past its bound",
       with(result("c", Status::Failed, 1), [](auto& r) { r.stderr_tail.assign(65537, 'e'); }),
       ValidationOutcome::Failed, "validation result c output tail exceeds its bound"},
      {"another check id", result("d", Status::Passed, 0), ValidationOutcome::Passed,
       "validation report results must match plan order and check ids"},
      {"mutated worktree over passed results", result("c", Status::Passed, 0), ValidationOutcome::MutatedWorktree,
       "valid"},
      {"mutated worktree over failed results", result("c", Status::Failed, 1), ValidationOutcome::MutatedWorktree,
       "valid"},
      {"Git-only overall", result("c", Status::Passed, 0), ValidationOutcome::GitOnly,
       "validation report overall status GitOnly does not match check results Passed"},
      {"passed overall over a failure", result("c", Status::Failed, 1), ValidationOutcome::Passed,
       "validation report overall status Passed does not match check results Failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of(report_of(plan, {c.result}, c.overall), plan), c.expected) << c.name;
}

TEST(ValidationReport, OverallOutcomeDerivedFromResults) {
  struct Case {
    const char* name;
    std::vector<ValidationCheckResult> results;
    ValidationOutcome derived;
  };
  // The worst result decides, wherever it stands: an infrastructure error outranks a timeout, and
  // a timeout outranks a failure. Skipped results do not affect the outcome, so "failed, skipped"
  // stays Failed. The fourth case also shows that a failure does not oblige later checks to be
  // skipped, since a check that ran and timed out after it is accepted.
  const std::vector<Case> cases = {
      {"failed, skipped",
       {result("a", Status::Failed, 1), skipped("b")},
       ValidationOutcome::Failed},
      {"failed, skipped, skipped",
       {result("a", Status::Failed, 1), skipped("b"), skipped("c")},
       ValidationOutcome::Failed},
      {"passed, timed out, infrastructure error",
       {result("a", Status::Passed, 0), result("b", Status::TimedOut, std::nullopt),
        result("c", Status::InfrastructureError, std::nullopt)},
       ValidationOutcome::InfrastructureError},
      {"failed, timed out",
       {result("a", Status::Failed, 1), result("b", Status::TimedOut, std::nullopt)},
       ValidationOutcome::TimedOut},
      {"all passed",
       {result("a", Status::Passed, 0), result("b", Status::Passed, 0)},
       ValidationOutcome::Passed},
  };
  for (const auto& c : cases) {
    // The ids in the results must be those plan_of gives for that number of checks: "a" and "b"
    // for two, "a" to "c" for three.
    const auto plan = plan_of(c.results.size());
    EXPECT_EQ(failure_of(report_of(plan, c.results, c.derived), plan), "valid") << c.name;
    // Every other overall status but a mutated worktree is refused, naming
    // the derived one.
    for (auto other : {ValidationOutcome::Passed, ValidationOutcome::GitOnly, ValidationOutcome::Failed,
                       ValidationOutcome::TimedOut, ValidationOutcome::InfrastructureError}) {
      // The derived outcome has just been accepted above, so only the others are left to be
      // refused.
      if (other == c.derived) continue;
      EXPECT_EQ(failure_of(report_of(plan, c.results, other), plan),
                "validation report overall status " + std::string(outcome_message_name(other)) +
                    " does not match check results " + std::string(outcome_message_name(c.derived)))
          << c.name;
    }
  }
}

TEST(ValidationReport, ReportRulesInTheirOrder) {
  const auto one = plan_of(1);
  const auto three = plan_of(3);
  // Breaks the lowest timeout of 1000 ms. Validating a report against this plan must give the
  // plan's own message, not one about the report.
  auto bad = plan_of(1);
  bad.checks[0].timeout_ms = 1;
  auto passed = [](const char* id) { return result(id, Status::Passed, 0); };
  struct Case {
    const char* name;
    std::function<void(ProjectValidationReport&)> change;
    // A reference, so the plans declared above must outlive the table. Some cases compare the
    // digest of one plan with another, and the loop builds the report from whichever plan is named
    // here.
    const ProjectValidationPlan& plan;
    std::string expected;
  };
  // The result is for "b", the middle check of `three`, and the cases put a failed "a" in front of
  // it. A skip is allowed at that place, so only the changed field can be refused.
  auto skipped_with = [](auto change) {
    auto r = skipped("b");
    change(r);
    return r;
  };
  // Each change breaks one rule of a report that is otherwise valid. Ending at the very moment of
  // the start is accepted, ending 1 ms earlier is not, and a start of -1 is refused although the
  // end still lies after it. Where a failed result is put in, the overall status is set to Failed
  // too, so that it agrees with the results.
  const std::vector<Case> cases = {
      {"schema 2", [](auto& r) { r.schema_version = 2; }, one,
       "unsupported project validation report schema version: 2"},
      {"upper-case digest",
       [&](auto& r) {
         // The cast to unsigned char is needed because toupper() is undefined for negative values
         // other than EOF. Digits stay as they are; only the letters of the digest change.
         for (auto& c : r.plan_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       one, "validation report plan SHA-256 must be 64 lowercase hex characters"},
      {"another plan's digest", [&](auto& r) { r.plan_sha256 = *encode_validation_plan(three); }, one,
       "validation report references a different plan"},
      {"ended before it started", [](auto& r) { r.ended_at_ms = r.started_at_ms - 1; }, one,
       "validation report timestamps are invalid"},
      {"ended as it started", [](auto& r) { r.ended_at_ms = r.started_at_ms; }, one, "valid"},
      {"started before the epoch", [](auto& r) { r.started_at_ms = -1; }, one,
       "validation report timestamps are invalid"},
      {"two results for one check", [&](auto& r) { r.results.push_back(passed("c")); }, one,
       "validation report must contain exactly one result per planned check"},
      {"results out of plan order",
       [&](auto& r) { r.results = {passed("b"), passed("a"), passed("c")}; }, three,
       "validation report results must match plan order and check ids"},
      {"skipped with a tail",
       [&](auto& r) {
         r.results = {result("a", Status::Failed, 1), skipped_with([](auto& s) { s.stdout_tail = "x"; }), skipped("c")};
         r.overall_status = ValidationOutcome::Failed;
       },
       three, "validation result b has fields inconsistent with status Skipped"},
      {"skipped marked truncated",
       [&](auto& r) {
         r.results = {result("a", Status::Failed, 1), skipped_with([](auto& s) { s.stderr_truncated = true; }),
                      skipped("c")};
         r.overall_status = ValidationOutcome::Failed;
       },
       three, "validation result b has fields inconsistent with status Skipped"},
      {"skipped that took a millisecond",
       [&](auto& r) {
         // The bound on a skipped result's duration is 0, so 1 ms already breaks it. The message
         // is the one about duration, not the one about inconsistent fields.
         r.results = {result("a", Status::Failed, 1), skipped_with([](auto& s) { s.duration_ms = 1; }),
                      skipped("c")};
         r.overall_status = ValidationOutcome::Failed;
       },
       three, "validation result b duration exceeds its bound"},
      {"an invalid plan", [](auto&) {}, bad, "validation check c timeout must be 1000..=300000 ms"},
  };
  for (const auto& c : cases) {
    auto report = report_of(c.plan, {}, ValidationOutcome::Passed);
    report.results.assign(c.plan.checks.size(), {});
    // One passed result per planned check, in plan order and under the plan's ids. This is the
    // valid report that `change` then alters.
    for (std::size_t i = 0; i < c.plan.checks.size(); ++i) report.results[i] = passed(c.plan.checks[i].id.c_str());
    if (c.plan.validate()) report.plan_sha256 = std::string(64, '0');
    c.change(report);
    EXPECT_EQ(failure_of(report, c.plan), c.expected) << c.name;
  }
}

TEST(ValidationReport, CanonicalTextAndDecoding) {
  const auto plan = plan_of(1);
  auto r = result("c", Status::Failed, -2, 1500);
  r.stdout_tail = "line \"1\"\n\x01\xC3\xA9/";
  r.stderr_truncated = true;
  const auto report = report_of(plan, {r}, ValidationOutcome::Failed);
  const std::string digest = *encode_validation_plan(plan);
  // The digest is inserted from the plan and the rest is fixed by hand, key order included. Even
  // empty tails and false flags are written out, so a reader can count on each key being there.
  const std::string text = R"({"schema_version":1,"plan_sha256":")" + digest +
                           R"(","overall_status":"failed","started_at_ms":1000,"ended_at_ms":2000,"results":[)"
                           R"({"check_id":"c","status":"failed","exit_code":-2,"duration_ms":1500,)"
                           R"("stdout_tail":"line \"1\"\n\u0001)"
                           "\xC3\xA9"
                           R"(/","stdout_truncated":false,"stderr_tail":"","stderr_truncated":true}]})";
  auto written = report.serialize(plan);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, text);
  // The plan is needed for decoding too, because the rules that tie the report to it are applied
  // before the report is returned.
  auto decoded = ProjectValidationReport::decode_canonical(text, plan);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, report);

  // Gives "decoded" for an accepted text, so both outcomes can be compared as strings.
  auto refusal = [&](const std::string& input) {
    auto d = ProjectValidationReport::decode_canonical(input, plan);
    return d ? std::string("decoded") : d.error();
  };
  // Works on a copy of `text` and changes the first occurrence only, so a pattern has to be
  // specific enough to hit the right key first.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // A missing exit code reads as absent, but is written as null.
  EXPECT_EQ(refusal(replaced(R"("exit_code":-2,)", "")), "validation report JSON is not canonical");
  // With the key present and null the same report is canonical, and Failed allows a missing exit
  // code, so this one is accepted.
  EXPECT_EQ(refusal(replaced(R"("exit_code":-2,)", R"("exit_code":null,)")), "decoded");
  EXPECT_EQ(refusal(replaced("\"started_at_ms\":1000", "\"started_at_ms\": 1000")),
            "validation report JSON is not canonical");
  EXPECT_EQ(refusal(text + " "), "validation report JSON is not canonical");
  // The opening quote of "status" keeps the search from matching inside "overall_status", which
  // comes first in the text and also says "failed". Only 51 characters are compared: 25 for the
  // prefix and 26 for the variant's name, without the list of expected names that follows.
  EXPECT_EQ(refusal(replaced(R"("status":"failed")", R"("status":"Failed")")).substr(0, 51),
            "parse validation report: unknown variant `Failed`, ");
  EXPECT_EQ(refusal(replaced(R"("schema_version":1,)", R"("schema_version":1,"note":0,)")).substr(0, 46),
            "parse validation report: unknown field `note`,");
  // A repeated key is refused while parsing, even though both values are the same, so it never
  // gets as far as the canonical comparison.
  EXPECT_TRUE(refusal(replaced(R"("ended_at_ms":2000,)", R"("ended_at_ms":2000,"ended_at_ms":2000,)"))
                  .starts_with("parse validation report: duplicate field `ended_at_ms` at line 1 column "));
  // The first "[{" opens the results, so this puts an array where the first result object should
  // be.
  EXPECT_EQ(refusal(replaced("[{", "[[")).substr(0, 40), "parse validation report: invalid type: s");
  // Still 64 lowercase hex characters, so the form of the digest passes and the comparison with
  // the plan has to refuse it.
  EXPECT_EQ(refusal(replaced(R"("plan_sha256":")" + digest, R"("plan_sha256":")" + vorlith_core::sha256_hex("x"))),
            "validation report references a different plan");
  // One byte over the limit. Blank text would not parse either, so the message shows that the size
  // is tested first.
  EXPECT_EQ(refusal(std::string(3145729, ' ')), "validation report JSON exceeds 3145728 bytes");
}

TEST(ValidationReport, OutputThatIsNotUtf8IsNotWritten) {
  const auto plan = plan_of(1);
  auto r = result("c", Status::Failed, 1);
  // The byte 0xFF cannot occur in UTF-8. JSON text has to be valid Unicode, so serialize() refuses
  // the report and names the check instead of writing altered output. Whoever fills the tails must
  // therefore make them valid UTF-8 first.
  r.stderr_tail = "bad \xFF byte";
  auto written = report_of(plan, {r}, ValidationOutcome::Failed).serialize(plan);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "serialize validation report: output of c is not valid UTF-8");
}

// One run with a single fork "p", whose report column is not set by the insert. The tests write
// that column directly, so that they can also store values serialize() would never produce.
class StoredValidationReport : public SessionDbTest {
 protected:
  StoredValidationReport() : SessionDbTest("vorlith-validation-report") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db,
         "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
         "VALUES('r','ws','p','consensus','running',1,1);"
         "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,"
         "validator_recipe) VALUES('p','r','t','l','codex','t','done',1,'project_checks_v1');");
  }

  // For values written as SQL, such as an empty literal. The text goes into the statement
  // unchanged.
  void store(const std::string& sql_value) {
    exec(*db, "UPDATE ensemble_forks SET validation_report_json=" + sql_value + " WHERE id='p'");
  }
  // Here `value` is bound to the ?1 that `sql_value` must contain, so quotes and other characters
  // in a report need no escaping. Wrapping ?1 in a cast changes the stored type but not the bytes.
  void store(const std::string& sql_value, const std::string& value) {
    run("UPDATE ensemble_forks SET validation_report_json=" + sql_value + " WHERE id='p'", value);
  }

  // What comes back on success is the report's text, not a decoded object, so the tests can
  // compare it byte for byte. An unset column gives "none".
  std::string load(const std::string& fork = "p") {
    auto locked = db->lock_connection();
    auto loaded = load_validation_report(locked.db(), "r", fork, plan);
    if (!loaded) return loaded.error().display();
    return *loaded ? **loaded : "none";
  }

  // Both load() and the reports built in the test use this plan, so the digests agree and the
  // loader has no reason to refuse them on that account.
  ProjectValidationPlan plan = plan_of(1);
};

TEST_F(StoredValidationReport, LoadedOnlyInItsExactForm) {
  // The column is still NULL, which counts as no report rather than an error. A missing fork, in
  // contrast, is an error of the query.
  EXPECT_EQ(load(), "none");
  EXPECT_EQ(load("missing"), "sqlite: Query returned no rows");

  const std::string text = *report_of(plan, {result("c", Status::Passed, 0)}, ValidationOutcome::Passed).serialize(plan);
  store("?1", text);
  EXPECT_EQ(load(), text);

  // A failed check may have no exit code; the key must still be there.
  std::string without_exit =
      *report_of(plan, {result("c", Status::Failed, std::nullopt)}, ValidationOutcome::Failed).serialize(plan);
  store("?1", without_exit);
  EXPECT_EQ(load(), without_exit);
  // 17 is the length of the removed key with its value and comma: 11 + 1 + 4 + 1. The rest is
  // still valid JSON and describes the same report, so the refusal comes from the canonical
  // comparison: writing it again would put the null back.
  without_exit.erase(without_exit.find(R"("exit_code":null,)"), 17);
  store("?1", without_exit);
  EXPECT_EQ(load(), "integrity: invalid stored validation report: validation report JSON is not canonical");

  store("?1", "{");
  // 70 characters cover both prefixes, 45 for the stored report and 25 for the parser. The
  // parser's own wording after them is left open.
  EXPECT_EQ(load().substr(0, 70), "integrity: invalid stored validation report: parse validation report: ");

  // Refused from the column's size and type alone: these values are not
  // reports, and reading them would say so instead.
  store("?1", std::string(3145729, '{'));
  EXPECT_EQ(load(), "integrity: stored validation report exceeds its size bound");
  // The bytes are those of a valid report, but their type is blob. The answer is the same size
  // message as above, because one test covers both type and length.
  store("CAST(?1 AS BLOB)", text);
  EXPECT_EQ(load(), "integrity: stored validation report exceeds its size bound");
  // An empty string passes the type and size test and is not taken for "no report"; it reaches the
  // parser and fails there. Only NULL means that nothing was stored.
  store("''");
  EXPECT_EQ(load().substr(0, 70), "integrity: invalid stored validation report: parse validation report: ");
}

}  // namespace
