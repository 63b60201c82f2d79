// vorlith-tests: one thread
// Project validation plans and trust records: their rules, their one
// canonical text, and loading them back from fork rows of a real SQLite file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;

// Forty lowercase characters, the shorter of the two lengths the base rule accepts. It has to stay
// above kOneCheckText and kTrustText: constants at namespace scope in one file are initialised in
// the order they are defined, and both texts copy it while they are being built.
const std::string kOid(40, 'a');

// The valid plan that the plan tests start from, each case changing a copy. Its third argument
// holds a two-byte UTF-8 character and a real tab, so the canonical text must show both bytes kept
// raw and a control character escaped. The recipe is not set here although the text expects
// project_checks_v1, so the default of the type is relied on.
ProjectValidationPlan one_check() {
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = kOid;
  plan.checks = {{"unit", "npm", {"test", "--", "--grep=\xC3\xA9\tx/y"}, 60000}};
  return plan;
}

// Written by hand, so the serializer is not compared with its own output. The two UTF-8 bytes
// stand in an ordinary literal because a raw one would keep `\xC3` as four characters; the `\t`
// after them is in a raw literal and stays the two-character JSON escape. The error columns
// expected in the decoding test are counted in this text, so changing its length moves them.
const std::string kOneCheckText =
    R"({"schema_version":1,"recipe":"project_checks_v1","source_base_oid":")" + kOid +
    R"(","checks":[{"id":"unit","program":"npm","args":["test","--","--grep=)"
    "\xC3\xA9"
    R"(\tx/y"],"timeout_ms":60000}]})";

// Turns the optional failure into plain text, so that accepted and refused plans can share one
// expected column in a table.
std::string plan_failure(const ProjectValidationPlan& plan) {
  auto failure = plan.validate();
  return failure ? *failure : "valid";
}

TEST(ValidationPlan, CanonicalTextAndDigest) {
  auto text = one_check().serialize();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kOneCheckText);
  // The digest is SHA-256 over exactly the canonical bytes. A change in key order, spacing or
  // escaping would therefore give every plan a new digest, and digests already stored would no
  // longer match.
  EXPECT_EQ(encode_validation_plan(one_check()), vorlith_core::sha256_hex(kOneCheckText));
  auto decoded = ProjectValidationPlan::decode_canonical(kOneCheckText);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, one_check());
  // The stored form needs the text and its digest to agree. Encoding the loaded plan again must
  // give the same digest, which shows that loading dropped nothing the digest covers.
  auto stored = decode_stored_validation_plan(kOneCheckText, vorlith_core::sha256_hex(kOneCheckText));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(encode_validation_plan(*stored), vorlith_core::sha256_hex(kOneCheckText));
}

TEST(ValidationPlan, RulesInTheirOrder) {
  // A check that passes at the lowest timeout and with no arguments, so in the cases with several
  // checks only their number or their ids can be at fault.
  auto check = [](std::string id) { return ValidationCheck{std::move(id), "cargo", {}, 1000}; };
  struct Case {
    const char* name;
    std::function<void(ProjectValidationPlan&)> change;
    std::string expected;
  };
  // Limits are tested from both sides. Nine arguments of 2000 bytes each stay under the 2048
  // allowed for one, yet sum to 18000 and are refused, while eight of 2048 sum to 16384 and pass:
  // the total is bounded as well as the single argument. The argument with NUL is built with an
  // explicit length, because a string made from the bare literal would end at the NUL and hold
  // only "a".
  const std::vector<Case> cases{
      {"schema version 2", [](auto& p) { p.schema_version = 2; }, "unsupported project validation plan schema version: 2"},
      {"upper-case base", [](auto& p) { p.source_base_oid = std::string(39, 'a') + "A"; },
       "source base OID must be a lowercase 40- or 64-character hex digest"},
      {"base of 41 characters", [](auto& p) { p.source_base_oid = std::string(41, 'a'); },
       "source base OID must be a lowercase 40- or 64-character hex digest"},
      {"base of 64 characters", [](auto& p) { p.source_base_oid = std::string(64, 'f'); }, "valid"},
      {"no checks", [](auto& p) { p.checks.clear(); }, "project validation plan must contain 1..=3 checks"},
      {"four checks", [&](auto& p) { p.checks = {check("a"), check("b"), check("c"), check("d")}; },
       "project validation plan must contain 1..=3 checks"},
      {"three checks", [&](auto& p) { p.checks = {check("a"), check("b"), check("c")}; }, "valid"},
      {"id of 64 bytes", [](auto& p) { p.checks[0].id = std::string(64, 'i'); }, "valid"},
      {"id of 65 bytes", [](auto& p) { p.checks[0].id = std::string(65, 'i'); },
       "invalid validation check id: " + std::string(65, 'i')},
      {"upper-case id", [](auto& p) { p.checks[0].id = "Unit"; }, "invalid validation check id: Unit"},
      {"program .", [](auto& p) { p.checks[0].program = "."; }, "invalid validation program: ."},
      {"program ..", [](auto& p) { p.checks[0].program = ".."; }, "invalid validation program: .."},
      {"program ...", [](auto& p) { p.checks[0].program = "..."; }, "valid"},
      {"program node-18", [](auto& p) { p.checks[0].program = "node-18"; }, "valid"},
      {"program with a slash", [](auto& p) { p.checks[0].program = "bin/sh"; }, "invalid validation program: bin/sh"},
      {"no arguments", [](auto& p) { p.checks[0].args.clear(); }, "valid"},
      {"empty argument", [](auto& p) { p.checks[0].args = {""}; }, "valid"},
      {"64 arguments", [](auto& p) { p.checks[0].args.assign(64, "x"); }, "valid"},
      {"65 arguments", [](auto& p) { p.checks[0].args.assign(65, "x"); }, "validation check unit has too many arguments"},
      {"argument of 2048 bytes", [](auto& p) { p.checks[0].args = {std::string(2048, 'x')}; }, "valid"},
      {"argument of 2049 bytes", [](auto& p) { p.checks[0].args = {std::string(2049, 'x')}; },
       "validation check unit argument bounds violated"},
      {"argument with NUL", [](auto& p) { p.checks[0].args = {std::string("a\0b", 3)}; },
       "validation check unit argument bounds violated"},
      {"9 arguments of 2000 bytes", [](auto& p) { p.checks[0].args.assign(9, std::string(2000, 'x')); },
       "validation check unit argument bounds violated"},
      {"8 arguments of 2048 bytes", [](auto& p) { p.checks[0].args.assign(8, std::string(2048, 'x')); }, "valid"},
      {"timeout 999", [](auto& p) { p.checks[0].timeout_ms = 999; },
       "validation check unit timeout must be 1000..=300000 ms"},
      {"timeout 300001", [](auto& p) { p.checks[0].timeout_ms = 300001; },
       "validation check unit timeout must be 1000..=300000 ms"},
      {"timeout 1000", [](auto& p) { p.checks[0].timeout_ms = 1000; }, "valid"},
      {"timeout 300000", [](auto& p) { p.checks[0].timeout_ms = 300000; }, "valid"},
      {"repeated id", [&](auto& p) { p.checks = {check("a"), check("b"), check("a")}; },
       "duplicate validation check id: a"},
      {"repeated id after its own fault", [&](auto& p) {
         // The second check breaks two rules, a repeated id and a timeout of 1. The timeout
         // message must win, so a check's own rules are applied before its id is compared with
         // earlier ones.
         p.checks = {check("a"), check("a")};
         p.checks[1].timeout_ms = 1;
       },
       "validation check a timeout must be 1000..=300000 ms"},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case, so that no change leaks into the next one.
    auto plan = one_check();
    c.change(plan);
    EXPECT_EQ(plan_failure(plan), c.expected) << c.name;
    // serialize() must apply the same rules and give the same message, so a plan that breaks a
    // rule never gets a canonical text.
    auto serialized = plan.serialize();
    EXPECT_EQ(serialized ? std::string("valid") : serialized.error(), c.expected) << c.name;
  }
}

TEST(ValidationPlan, DecodingRefusesAnyOtherText) {
  // Replaces the first occurrence only, in a copy. If `from` does not occur, find() gives npos and
  // replace() throws std::out_of_range, so a case whose pattern has gone stale fails instead of
  // testing the unchanged text.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string prefix = "parse validation plan: ";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The first four cases are valid JSON for the same plan and fail only because their bytes differ
  // from what the serializer writes. Parse errors come with a column counted in bytes: "env" would
  // start at 188 and the error names its closing quote at 192, with the accented character counted
  // as two. The last case would also fail as not canonical, so its message shows that the size is
  // tested before the text is compared.
  const std::vector<Case> cases{
      {"space after a colon", replaced(kOneCheckText, "\"schema_version\":1", "\"schema_version\": 1"),
       "validation plan JSON is not canonical"},
      {"keys reordered",
       replaced(kOneCheckText, R"("schema_version":1,"recipe":"project_checks_v1")",
                R"("recipe":"project_checks_v1","schema_version":1)"),
       "validation plan JSON is not canonical"},
      {"escaped solidus", replaced(kOneCheckText, "x/y", "x\\/y"), "validation plan JSON is not canonical"},
      {"trailing line feed", kOneCheckText + "\n", "validation plan JSON is not canonical"},
      {"extra key", replaced(kOneCheckText, "{\"schema_version\"", "{\"x\":1,\"schema_version\""),
       prefix + "unknown field `x`, expected one of `schema_version`, `recipe`, `source_base_oid`, `checks` at line 1 "
                "column 4"},
      {"extra check key", replaced(kOneCheckText, "\"timeout_ms\"", "\"env\":[],\"timeout_ms\""),
       prefix + "unknown field `env`, expected one of `id`, `program`, `args`, `timeout_ms` at line 1 column 192"},
      {"other recipe", replaced(kOneCheckText, "project_checks_v1", "project_checks_v2"),
       prefix + "unknown variant `project_checks_v2`, expected `project_checks_v1` at line 1 column 48"},
      {"fractional timeout", replaced(kOneCheckText, "60000", "60000.0"),
       prefix + "invalid type: floating point `60000.0`, expected u64 at line 1 column 207"},
      {"trailing text", kOneCheckText + " x", prefix + "trailing characters at line 1 column " + std::to_string(kOneCheckText.size() + 2)},
      {"schema version 2", replaced(kOneCheckText, "\"schema_version\":1", "\"schema_version\":2"),
       "unsupported project validation plan schema version: 2"},
      {"over the bound", kOneCheckText + std::string(kMaxValidationPlanBytes, ' '),
       "validation plan JSON exceeds 327680 bytes"},
  };
  for (const auto& c : cases) {
    auto plan = ProjectValidationPlan::decode_canonical(c.text);
    // An accepted text ends the whole test here, since error() may not be read from a result that
    // holds a plan.
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.expected) << c.name;
  }
}

TEST(ValidationPlan, StoredPlanIsCheckedByDigestBeforeItIsRead) {
  const std::string digest = vorlith_core::sha256_hex(kOneCheckText);
  // The same digest with a to f raised to upper case. It names the same hash value but is refused,
  // because only the lowercase spelling is accepted.
  std::string upper = digest;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  struct Case {
    const char* name;
    std::string text;
    std::string sha256;
    std::string expected;
  };
  // Most rows carry a second fault that would give another message, and so pin the order: form of
  // the digest, size of the text, match of the digest, then the content. The blank text of 327681
  // bytes does not match its digest either, yet the size is reported. In the last row the digest
  // is right for the text with its extra space, so only the canonical form is left to refuse it.
  const std::vector<Case> cases{
      {"upper-case digest of garbage", "not json", upper,
       "validation plan SHA-256 must be 64 lowercase hex characters"},
      {"digest of 63 digits", kOneCheckText, digest.substr(1),
       "validation plan SHA-256 must be 64 lowercase hex characters"},
      {"digest of another text", kOneCheckText, vorlith_core::sha256_hex("other"), "validation plan SHA-256 mismatch"},
      {"over the bound", std::string(kMaxValidationPlanBytes + 1, ' '), digest,
       "validation plan JSON exceeds 327680 bytes"},
      {"canonical form checked after the digest", kOneCheckText + " ", vorlith_core::sha256_hex(kOneCheckText + " "),
       "validation plan JSON is not canonical"},
  };
  for (const auto& c : cases) {
    auto plan = decode_stored_validation_plan(c.text, c.sha256);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.expected) << c.name;
  }
  // The plain message gains its "integrity:" category and its context in this wrapper, not in the
  // decoder, whose errors above come without them.
  EXPECT_EQ(invalid_stored_plan_error("validation plan SHA-256 mismatch").display(),
            "integrity: invalid stored validation plan: validation plan SHA-256 mismatch");
}

// ------------------------------------------------------------------- trust

ProjectValidationTrust trust() {
  // Filled by position, in the key order of kTrustText. Several neighbouring members are strings,
  // so two swapped values would still compile and show only in the comparison with that text.
  return {1, "ws", "/src", "/src/.git", kOid, vorlith_core::sha256_hex(kOneCheckText), 1700000000000};
}

// Built from kOid and kOneCheckText and therefore defined after both. Its plan digest is the real
// one of the sample plan, so a change to that plan's text carries over here and into trust()
// alike.
const std::string kTrustText = R"({"schema_version":1,"workspace_id":"ws","source_cwd":"/src",)"
                               R"("git_common_dir":"/src/.git","source_base_oid":")" + kOid +
                               R"(","validation_plan_sha256":")" + vorlith_core::sha256_hex(kOneCheckText) +
                               R"(","granted_at_ms":1700000000000})";

TEST(ValidationTrust, RulesInTheirOrder) {
  const std::string cwd = "invalid trust source cwd";
  struct Case {
    const char* name;
    std::function<void(ProjectValidationTrust&)> change;
    std::string expected;
  };
  // The path rule looks at whole components: "/a/..b/c.." passes because no component is exactly
  // "..", while "/a/.." fails. Doubled slashes and "." are accepted, but a trailing slash is not,
  // except for the root itself. The path limit counts the leading slash: 1 + 4095 = 4096 bytes
  // pass, one more fails.
  const std::vector<Case> cases{
      {"as built", [](auto&) {}, "valid"},
      {"schema version 2", [](auto& t) { t.schema_version = 2; }, "unsupported project validation trust schema version: 2"},
      {"workspace id of 256 bytes", [](auto& t) { t.workspace_id = std::string(256, 'w'); }, "valid"},
      {"workspace id of 257 bytes", [](auto& t) { t.workspace_id = std::string(257, 'w'); },
       "invalid trust workspace id"},
      {"empty workspace id", [](auto& t) { t.workspace_id.clear(); }, "invalid trust workspace id"},
      {"workspace id with NUL", [](auto& t) { t.workspace_id = std::string("w\0s", 3); }, "invalid trust workspace id"},
      {"root", [](auto& t) { t.source_cwd = "/"; }, "valid"},
      {"doubled slash and dot", [](auto& t) { t.source_cwd = "//a/./b"; }, "valid"},
      {"dot-dot inside a name", [](auto& t) { t.source_cwd = "/a/..b/c.."; }, "valid"},
      {"trailing slash", [](auto& t) { t.source_cwd = "/a/"; }, cwd},
      {"dot-dot component", [](auto& t) { t.source_cwd = "/a/../b"; }, cwd},
      {"dot-dot at the end", [](auto& t) { t.source_cwd = "/a/.."; }, cwd},
      {"relative", [](auto& t) { t.source_cwd = "a"; }, cwd},
      {"empty path", [](auto& t) { t.source_cwd.clear(); }, cwd},
      {"path with NUL", [](auto& t) { t.source_cwd = std::string("/a\0b", 4); }, cwd},
      {"path of 4096 bytes", [](auto& t) { t.source_cwd = "/" + std::string(4095, 'p'); }, "valid"},
      {"path of 4097 bytes", [](auto& t) { t.source_cwd = "/" + std::string(4096, 'p'); }, cwd},
      {"Git directory relative", [](auto& t) { t.git_common_dir = ".git"; }, "invalid trust Git common directory"},
      {"upper-case base", [](auto& t) { t.source_base_oid = std::string(40, 'A'); },
       "source base OID must be a lowercase 40- or 64-character hex digest"},
      {"upper-case plan digest",
       [](auto& t) {
         for (char& c : t.validation_plan_sha256)
           if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
       },
       "trust validation plan SHA-256 must be 64 lowercase hex characters"},
      {"grant at 0", [](auto& t) { t.granted_at_ms = 0; }, "valid"},
      {"grant at -1", [](auto& t) { t.granted_at_ms = -1; }, "invalid trust grant timestamp"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the valid record, so exactly one member differs from it.
    auto t = trust();
    c.change(t);
    auto failure = t.validate();
    EXPECT_EQ(failure ? *failure : "valid", c.expected) << c.name;
  }
  auto text = trust().serialize();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kTrustText);
}

// Gives each test a database with one run and two forks: "p" with the project_checks_v1 recipe and
// a base OID, "g" with a Git-only recipe and a NULL base. Neither insert names the trust or plan
// columns, which the tests count on being NULL at first.
class StoredValidationRecords : public SessionDbTest {
 protected:
  StoredValidationRecords() : SessionDbTest("vorlith-validation-records") {}

  // The base setup comes first because the inserts go through its `db`.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db,
         "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
         "VALUES('r','ws','p','consensus','running',2,1);"
         "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,validator_recipe,"
         "base_oid) VALUES('p','r','t1','l','codex','t','running',1,'project_checks_v1','" + kOid + "'),"
         "('g','r','t2','l','codex','t','running',1,'git_integrity',NULL);");
  }

  // Sets the fork's trust column to `value` (a bound text) or `sql_value`.
  void set_trust(const std::string& fork, const std::string& sql_value,
                 const std::optional<std::string>& value = std::nullopt) {
    // The connection stays locked until the statement has run; the statement is declared after the
    // lock and so is destroyed before it is released. `sql_value` becomes part of the SQL, so it
    // can be NULL, a literal or a cast around ?1. The fork is numbered ?2 explicitly, which keeps
    // its place when `sql_value` does not use ?1 at all.
    auto locked = db->lock_connection();
    Statement statement;
    ASSERT_TRUE(prepare_bound(statement, locked.db(),
                              "UPDATE ensemble_forks SET validation_trust_json=" + sql_value + " WHERE id=?2", value,
                              fork));
    ASSERT_TRUE(statement.step());
  }

  // Folds the outcomes into one string: the displayed error, "none" for an absent trust, or
  // whether the loaded record equals trust(). `recipe` is passed on as the caller's claim and may
  // differ from the one in the row.
  std::string load(const std::string& fork, const std::string& recipe) {
    auto locked = db->lock_connection();
    auto loaded = load_validation_trust(locked.db(), "r", fork, recipe);
    if (!loaded) return loaded.error().display();
    if (!*loaded) return "none";
    return **loaded == trust() ? "trust" : "other trust";
  }

};

TEST_F(StoredValidationRecords, TrustIsLoadedOnlyInItsExactForm) {
  const std::string representation = "integrity: project validation trust has invalid SQLite representation";
  const std::string stored = "integrity: invalid stored validation trust: ";
  // A NULL column means "none" only under a Git-only recipe. For project checks the same NULL is
  // an error two lines below, and a fork that does not exist is an SQLite error rather than
  // "none".
  EXPECT_EQ(load("g", "git_integrity"), "none");
  EXPECT_EQ(load("missing", "git_integrity"), "sqlite: Query returned no rows");
  EXPECT_EQ(load("p", "project_checks_v1"), representation);

  set_trust("p", "?1", kTrustText);
  EXPECT_EQ(load("p", "project_checks_v1"), "trust");
  // The recipe the caller names decides, not the row's.
  EXPECT_EQ(load("p", "git_integrity"), "integrity: Git-only row contains validation trust");
  // An empty string is not NULL, so it already counts as trust that a Git-only row must not have.
  set_trust("g", "''");
  EXPECT_EQ(load("g", "git_integrity_no_empty_diff"), "integrity: Git-only row contains validation trust");

  struct Case {
    const char* name;
    std::string sql_value;
    std::optional<std::string> value;
    std::string expected;
  };
  std::string reordered = kTrustText;
  // 38 is the length of the replaced part: 18 bytes for the schema version, 1 for the comma and 19
  // for the workspace id. The new text is equally long, so only the order changes.
  reordered.replace(reordered.find(R"("schema_version":1,"workspace_id":"ws")"), 38,
                    R"("workspace_id":"ws","schema_version":1)");
  std::string spaced = kTrustText;
  spaced.replace(spaced.find(",\"source_cwd\""), 1, ", ");
  std::string early = kTrustText;
  // Replaces the 13 digits of the timestamp. The result is still in canonical form, so the refusal
  // can come only from the timestamp rule.
  early.replace(early.find("1700000000000"), 13, "-1");
  std::string extra = kTrustText;
  // Swaps the closing brace for an extra key and a new brace. The comma lands on column size(),
  // the key's quotes on size() + 1 and size() + 3, and the parser reports the second one.
  extra.replace(extra.size() - 1, 1, ",\"x\":1}");
  // NULL, empty, blob and oversized values get one shared message about representation, before any
  // JSON is read. Padding the valid text to exactly 16384 bytes passes that gate, and the added
  // spaces then fail as not canonical; 16385 bytes do not get that far.
  const std::vector<Case> cases{
      {"NULL", "NULL", std::nullopt, representation},
      {"empty text", "''", std::nullopt, representation},
      {"blob", "CAST(?1 AS BLOB)", kTrustText, representation},
      {"text of 16385 bytes", "?1", std::string(16385, ' '), representation},
      {"text of 16384 bytes", "?1", kTrustText + std::string(16384 - kTrustText.size(), ' '),
       stored + "validation trust JSON is not canonical"},
      {"keys reordered", "?1", reordered, stored + "validation trust JSON is not canonical"},
      {"space after a comma", "?1", spaced, stored + "validation trust JSON is not canonical"},
      {"rule broken", "?1", early, stored + "invalid trust grant timestamp"},
      {"extra key", "?1", extra,
       stored + "parse validation trust: unknown field `x`, expected one of `schema_version`, `workspace_id`, "
                "`source_cwd`, `git_common_dir`, `source_base_oid`, `validation_plan_sha256`, `granted_at_ms` at "
                "line 1 column " + std::to_string(kTrustText.size() + 3)},
  };
  for (const auto& c : cases) {
    set_trust("p", c.sql_value, c.value);
    EXPECT_EQ(load("p", "project_checks_v1"), c.expected) << c.name;
  }
}

TEST_F(StoredValidationRecords, PlanRowIsReadAsItIsStored) {
  // Joins the three columns of the row with "|" and spells a missing base as "NULL", so one
  // comparison covers them all.
  auto row_of = [&](const std::string& fork) -> std::string {
    auto locked = db->lock_connection();
    auto row = load_validation_plan_row(locked.db(), "r", fork);
    if (!row) return row.error().display();
    return row->plan_json + "|" + row->plan_sha256 + "|" + row->base_oid.value_or("NULL");
  };
  EXPECT_EQ(row_of("p"), "sqlite: invalid column type null at index 0");
  EXPECT_EQ(row_of("missing"), "sqlite: Query returned no rows");
  // There is no WHERE, so both forks get these values. The digest is a blob here, which moves the
  // type error from column 0, the plan text, to column 1, the digest.
  exec(*db, "UPDATE ensemble_forks SET validation_plan_json='{}',validation_plan_sha256=X'00'");
  EXPECT_EQ(row_of("p"), "sqlite: invalid column type blob at index 1");
  exec(*db, "UPDATE ensemble_forks SET validation_plan_sha256='abc'");
  // Neither "{}" nor "abc" is a valid plan or digest, yet the row loads: this function checks only
  // column types and leaves the rules to decode_stored_validation_plan. A NULL base is allowed, as
  // fork "g" shows.
  EXPECT_EQ(row_of("p"), "{}|abc|" + kOid);
  EXPECT_EQ(row_of("g"), "{}|abc|NULL");
}

}  // namespace
