// vorlith-tests: one thread
// Creating supervised runs on a real session database file: the rows and
// opening events written, every refusal leaving nothing behind, flow runs
// and their registered graph, the replay check of a repeated request, and
// a creation cut short by the end of its process.
#include "vorlith_build/seams.hpp"
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/runs/replay.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"

extern char** environ;

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using flow_contract::FlowGraphContract;
namespace fs = std::filesystem;

// Two workspaces with one session each. The second pair exists so that a parent can be real and
// still belong to the wrong workspace.
constexpr const char* kSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1),
  ('other','other','/other',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev'),
  (X'00000000000000000000000000000002','other','rozo','p','m','active',1,'dev');
)sql";

// The sixteen bytes equal the blob ids in the seed above: the last byte is 1 for the session in ws
// and 2 for the one in other.
const RowId kParent = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const RowId kOtherParent = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Forty lowercase hex digits, the shorter of the two digest lengths a validation plan accepts as
// its source base.
const std::string kOid(40, 'a');

// `k` names the fork's ids and texts while `ordinal` is passed apart, so a test can let a fork's
// place in the list and its ordinal disagree.
SupervisedForkRequest fork_request(std::size_t k, std::int64_t ordinal) {
  auto n = std::to_string(k);
  SupervisedForkRequest fork;
  fork.id = "f" + n;
  fork.run_id = "r";
  fork.tile_id = "t" + n;
  fork.label = "label " + n;
  fork.agent_type = "codex";
  fork.task_text = "task " + n;
  fork.cwd = "/src";
  fork.dispatch_id = "d" + n;
  fork.goal_text = "goal";
  fork.success_criteria_json = R"(["it works"])";
  fork.validator_recipe = "git_integrity";
  fork.ordinal = ordinal;
  return fork;
}

// By default the ordinals follow the list and max_forks equals its length, which satisfies the
// count rule for one to five forks. Asking for six gives a request that is consistent in itself
// and breaks just the upper bound.
SupervisedRunRequest run_request(std::size_t forks = 2) {
  SupervisedRunRequest run;
  run.id = "r";
  run.workspace_id = "ws";
  run.prompt = "the shared task";
  run.merge_strategy = "best-of-n";
  run.policy_json = "{}";
  run.parent_session_id = kParent;
  run.max_forks = forks;
  for (std::size_t k = 0; k < forks; ++k) run.forks.push_back(fork_request(k, static_cast<std::int64_t>(k)));
  return run;
}

ProjectValidationPlan plan() {
  ProjectValidationPlan p;
  p.schema_version = 1;
  p.source_base_oid = kOid;
  p.checks = {{"unit", "npm", {"test"}, 60000}};
  return p;
}

// The trust carries the encoded text of the plan it approves, so it has to be built from the same
// plan as the fork. Changing the plan afterwards leaves the trust pointing at the old text. `p`
// must be encodable, since the result is dereferenced unchecked.
ProjectValidationTrust trust_for(const ProjectValidationPlan& p, const std::string& cwd = "/src") {
  return {1, "ws", cwd, "/src/.git", kOid, *encode_validation_plan(p), 1700000000000};
}

// Sets the recipe, plan and trust together, since creation demands all three of a project fork;
// the refusal cases then take away or alter one of them.
void make_project_fork(SupervisedForkRequest& fork) {
  fork.validator_recipe = "project_checks_v1";
  fork.validation_plan = plan();
  fork.validation_trust = trust_for(plan());
}

// A flow run request of the contract: one fork per stage, in stage order
// unless `order` says otherwise.
FlowGraphContract three_stages() {
  auto c = preset_contract(flow_contract::peer_review_preset_document());
  // This is a copy of the author stage, taken before the insert below can move the vector's
  // elements. What is not overwritten, such as the criteria and the recipe, stays the author's.
  auto tester = c.stages[0];
  tester.key = "tester";
  tester.role = "tester";
  tester.agent_type = "Claude-Code";
  tester.depends_on = {"author"};
  tester.input_from = "author";
  c.stages.insert(c.stages.begin() + 1, tester);
  // The insert moved the reviewer from index 1 to 2. It lists tester before author so that a test
  // can tell whether edges are stored in the order given here or in stage order.
  c.stages[2].depends_on = {"tester", "author"};
  c.limits.max_concurrency = 3;
  return c;
}

// The scheduler policy is derived from the contract, because registration refuses a run whose
// policy limits differ from the graph's.
std::string flow_policy(const FlowGraphContract& c) {
  nlohmann::json policy = flow_policy_of(c);
  return vorlith_core::json::dump_compact(policy);
}

SupervisedRunRequest flow_request(const FlowGraphContract& c) {
  SupervisedRunRequest run = run_request(c.stages.size());
  run.prompt = c.objective;
  // Registration refuses a flow run with best-of-n, so the strategy that run_request set must be
  // replaced.
  run.merge_strategy = "consensus";
  run.policy_json = flow_policy(c);
  for (std::size_t k = 0; k < c.stages.size(); ++k) {
    const auto& s = c.stages[k];
    // Each field copied below is compared with the stage when the graph is registered, so a stage
    // and its fork must agree on all of them.
    auto& fork = run.forks[k];
    fork.label = s.role;
    fork.task_text = s.responsibility;
    fork.goal_text = c.objective;
    // The fork takes the parsed name, not the contract's spelling: "Claude-Code" becomes "claude".
    // The dereference relies on the stage naming a known agent.
    fork.agent_type = std::string(*flow_contract::SupervisedAgentType::parse(s.agent_type));
    fork.success_criteria_json = vorlith_core::record::to_text(s.success_criteria);
    fork.validator_recipe = s.validator_recipe;
  }
  return run;
}

class RunCreation : public SessionDbTest {
 protected:
  RunCreation() : SessionDbTest("vorlith-run-creation") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kSeed);
  }

  // Each run is created at time 1000, which is why the expected rows repeat that number in their
  // timestamps. The request is taken by value, so the caller can go on using its own.
  std::string create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    return created ? "created" : created.error().display();
  }

  // A difference keeps its reason in the text, so the tests check why a replay differs and not
  // just that it does.
  std::string replay(const SupervisedRunRequest& request) {
    auto check = check_supervised_run_replay(*db, request);
    switch (check.outcome) {
      case ReplayCheck::Outcome::Absent:
        return "absent";
      case ReplayCheck::Outcome::Matches:
        return "matches";
      case ReplayCheck::Outcome::Differs:
        return "differs: " + check.difference;
    }
    // Reached only by a value outside the three enumerators; it matches no expected text, so such
    // a result fails the test.
    return "?";
  }

  // Rows of every table creation writes.
  std::string written() {
    return rows(*db,
                "SELECT (SELECT count(*) FROM ensemble_runs)||'/'||(SELECT count(*) FROM ensemble_forks)||'/'||"
                "(SELECT count(*) FROM supervisor_events)||'/'||(SELECT count(*) FROM supervisor_jobs)||'/'||"
                "(SELECT count(*) FROM supervisor_flow_runs)||'/'||(SELECT count(*) FROM supervisor_flow_stages)")[0];
  }

};

TEST_F(RunCreation, WritesRunForksOpeningEventsAndLaunchJobsInListOrder) {
  auto request = run_request(3);
  // The ordinals run 1, 0, 2 down the list. The events below still come as f0, f1, f2, so the list
  // decides their order and the ordinal is just carried as data.
  request.forks[0].ordinal = 1;
  request.forks[1].ordinal = 0;
  request.forks[2].ordinal = 2;
  // The leading blank and the capitals must go, and the alias must resolve: the stored agent type
  // is "codex".
  request.forks[2].agent_type = " Codex-CLI";
  // Text that is more than blanks is stored untouched. In the launch prompt it follows the shared
  // task after one empty line, with its own blanks and line end in place.
  request.forks[0].task_text = "  task with blanks \n";
  // The space after the colon and the 2.0 show in the stored row that the policy is kept as the
  // caller's text and not written anew from parsed values.
  request.policy_json = R"({"retry_budget": 2.0})";
  ASSERT_EQ(create(request), "created");

  EXPECT_EQ(rows(*db, "SELECT id||'|'||workspace_id||'|'||prompt||'|'||merge_strategy||'|'||status||'|'||max_forks||"
                      "'|'||created_at||'|'||hex(parent_session_id)||'|'||policy_json||'|'||updated_at FROM ensemble_runs"),
            std::vector<std::string>{"r|ws|the shared task|best-of-n|running|3|1000|00000000000000000000000000000001|"
                                     "{\"retry_budget\": 2.0}|1000"});
  EXPECT_EQ(rows(*db, "SELECT seq||'|'||ifnull(fork_id,'-')||'|'||kind||'|'||payload_json||'|'||occurred_at "
                      "FROM supervisor_events ORDER BY seq"),
            (std::vector<std::string>{
                R"(1|-|run_created|{"max_forks":3}|1000)",
                R"(2|f0|branch_dispatch_requested|{"cwd":"/src","dispatch_id":"d0","ordinal":1,"tile_id":"t0"}|1000)",
                R"(3|f1|branch_dispatch_requested|{"cwd":"/src","dispatch_id":"d1","ordinal":0,"tile_id":"t1"}|1000)",
                R"(4|f2|branch_dispatch_requested|{"cwd":"/src","dispatch_id":"d2","ordinal":2,"tile_id":"t2"}|1000)"}));
  EXPECT_EQ(rows(*db, "SELECT id||'|'||fork_id||'|'||kind||'|'||idempotency_key||'|'||status||'|'||attempts||'|'||"
                      "available_at||'|'||created_at||'|'||updated_at FROM supervisor_jobs ORDER BY id"),
            (std::vector<std::string>{"job-d0|f0|launch_branch|launch:d0|pending|0|1000|1000|1000",
                                      "job-d1|f1|launch_branch|launch:d1|pending|0|1000|1000|1000",
                                      "job-d2|f2|launch_branch|launch:d2|pending|0|1000|1000|1000"}));
  // The payload holds everything a launch needs, with its keys in alphabetical order. Comparing
  // the whole text also catches a key that is added or dropped.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'")[0],
            R"({"agent_type":"codex","attempt":1,"cwd":"/src","dispatch_id":"d0","fork_id":"f0","ordinal":1,)"
            R"("prompt":"the shared task\n\n  task with blanks \n","run_id":"r","schema_version":1,"tile_id":"t0"})");
  EXPECT_EQ(rows(*db, "SELECT id||'|'||ordinal||'|'||agent_type||'|'||task_text||'|'||cwd||'|'||source_cwd||'|'||"
                      "dispatch_id||'|'||status||'|'||attempt||'|'||winner||'|'||writable||'|'||started_at||'|'||"
                      "updated_at||'|'||ifnull(validation_plan_json,'-') FROM ensemble_forks WHERE id='f2'"),
            std::vector<std::string>{"f2|2|codex|task 2|/src|/src|d2|running|1|0|1|1000|1000|-"});
  // Creation queues launches and nothing else; no wake of the parent exists before something has
  // happened in the run.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_jobs WHERE kind='wake_parent'"), std::vector<std::string>{"0"});
}

TEST_F(RunCreation, ProjectForkStoresItsPlanDigestAndTrust) {
  auto request = run_request(1);
  make_project_fork(request.forks[0]);
  ASSERT_EQ(create(request), "created");
  // The digest is taken over the very text that is stored, so it can be checked later from the row
  // alone.
  auto expected_plan = *plan().serialize();
  EXPECT_EQ(rows(*db, "SELECT validation_plan_json||'|'||validation_plan_sha256||'|'||validation_trust_json "
                      "FROM ensemble_forks"),
            std::vector<std::string>{expected_plan + "|" + vorlith_core::sha256_hex(expected_plan) + "|" +
                                     *trust_for(plan()).serialize()});
}

TEST_F(RunCreation, RefusalsComeInOrderAndLeaveNoRows) {
  struct Case {
    const char* name;
    std::function<void(SupervisedRunRequest&)> change;
    std::string expected;
  };
  // Returns a change that sets the second fork's criteria. The inner lambda copies `text`, because
  // it is called long after this parameter is gone.
  auto criteria = [](std::string text) {
    return [text](SupervisedRunRequest& r) { r.forks[1].success_criteria_json = text; };
  };
  const std::vector<Case> cases = {
      {"merge strategy", [](auto& r) { r.merge_strategy = "best"; }, "schema: unknown ensemble merge_strategy: best"},
      {"six forks",
       [](auto& r) {
         // Rebuilding the request also sets max_forks to 6, so the two numbers agree and the limit
         // of five is the rule that fails.
         r = run_request(6);
       },
       "schema: fork count 6 must be 1..=5 and equal max_forks 6"},
      {"no forks", [](auto& r) { r.forks.clear(); }, "schema: fork count 0 must be 1..=5 and equal max_forks 2"},
      {"max_forks other", [](auto& r) { r.max_forks = 3; }, "schema: fork count 2 must be 1..=5 and equal max_forks 3"},
      {"policy not JSON", [](auto& r) { r.policy_json = "{"; },
       "schema: invalid policy_json: EOF while parsing an object at line 1 column 1"},
      {"policy array", [](auto& r) { r.policy_json = "[]"; }, "schema: policy_json must be a JSON object"},
      {"inactivity at the default deadline", [](auto& r) { r.policy_json = R"({"inactivity_ms":7200000})"; },
       "schema: supervisor policy bounds violated"},
      {"max_concurrency 0", [](auto& r) { r.policy_json = R"({"max_concurrency":0})"; },
       "schema: supervisor policy bounds violated"},
      {"blank prompt", [](auto& r) { r.prompt = " \n"; }, "schema: required run strings must be nonempty"},
      {"run id with slash", [](auto& r) { r.id = "a/b"; }, "schema: invalid supervised run id"},
      {"run id a name and a slash", [](auto& r) { r.id = "r/"; }, "schema: invalid supervised run id"},
      {"run id with a dot", [](auto& r) { r.id = "r.x"; }, "schema: invalid supervised run id"},
      {"empty agent type before blank strings",
       [](auto& r) {
         // The bad agent type sits in the second fork and the blank label in the first. The agent
         // error wins, so the agent types of all forks are checked before the strings of the first
         // one.
         r.forks[1].agent_type = "";
         r.forks[0].label = "";
       },
       "schema: unsupported supervised agent_type: "},
      {"fork id a/b", [](auto& r) { r.forks[1].id = "a/b"; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"fork id ..", [](auto& r) { r.forks[1].id = ".."; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"fork id empty", [](auto& r) { r.forks[1].id = ""; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"fork id 257 bytes", [](auto& r) { r.forks[1].id = std::string(257, 'f'); },
       "schema: fork and dispatch ids must be bounded path components"},
      {"fork id f.x", [](auto& r) { r.forks[1].id = "f.x"; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"fork id with a trailing slash", [](auto& r) { r.forks[1].id = "f/"; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"dispatch id two names", [](auto& r) { r.forks[1].dispatch_id = "d/e"; },
       "schema: fork and dispatch ids must be bounded path components"},
      {"negative ordinal", [](auto& r) { r.forks[1].ordinal = -1; },
       "schema: invalid or duplicate supervised fork identity"},
      {"ordinal at the count", [](auto& r) { r.forks[1].ordinal = 2; },
       "schema: invalid or duplicate supervised fork identity"},
      {"duplicate tile", [](auto& r) { r.forks[1].tile_id = "t0"; },
       "schema: invalid or duplicate supervised fork identity"},
      {"other run id", [](auto& r) { r.forks[1].run_id = "q"; },
       "schema: invalid or duplicate supervised fork identity"},
      {"blank goal", [](auto& r) { r.forks[1].goal_text = "\t"; }, "schema: required fork strings must be nonempty"},
      {"read-only", [](auto& r) { r.forks[1].writable = false; },
       "schema: read-only supervised branches are not supported"},
      {"criteria trailing text", criteria(R"(["a"] x)"),
       "schema: invalid success criteria: trailing characters at line 1 column 7"},
      {"criteria of numbers", criteria("[1]"),
       "schema: invalid success criteria: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"501-byte criterion", criteria("[\"" + std::string(501, 'c') + "\"]"),
       "schema: invalid supervised branch contract"},
      {"blank criterion", criteria(R"(["ok"," "])"), "schema: invalid supervised branch contract"},
      {"no criteria", criteria("[]"), "schema: invalid supervised branch contract"},
      {"eleven criteria", criteria(R"(["1","2","3","4","5","6","7","8","9","10","11"])"),
       "schema: invalid supervised branch contract"},
      {"unknown recipe", [](auto& r) { r.forks[1].validator_recipe = "lint"; },
       "schema: invalid supervised branch contract"},
      {"Git-only fork with trust", [](auto& r) { r.forks[1].validation_trust = trust_for(plan()); },
       "schema: Git-only validation cannot carry a project validation plan"},
      {"project fork without plan",
       [](auto& r) {
         // The fork is first made complete and then loses one part, so the missing part is the
         // sole reason for the refusal.
         make_project_fork(r.forks[1]);
         r.forks[1].validation_plan.reset();
       },
       "schema: project_checks_v1 requires an immutable validation plan"},
      {"project fork without trust",
       [](auto& r) {
         make_project_fork(r.forks[1]);
         r.forks[1].validation_trust.reset();
       },
       "schema: project_checks_v1 requires immutable validation trust"},
      {"invalid plan",
       [](auto& r) {
         make_project_fork(r.forks[1]);
         // "HEAD" names a revision but is no hex digest. The plan itself is refused before its
         // trust, which still carries the old plan, is compared.
         r.forks[1].validation_plan->source_base_oid = "HEAD";
       },
       "schema: invalid validation plan: source base OID must be a lowercase 40- or 64-character hex digest"},
      {"trust of another cwd",
       [](auto& r) {
         make_project_fork(r.forks[1]);
         r.forks[1].validation_trust = trust_for(plan(), "/elsewhere");
       },
       "schema: validation trust does not match the fork contract"},
      {"trust of another workspace",
       [](auto& r) {
         make_project_fork(r.forks[1]);
         r.forks[1].validation_trust->workspace_id = "other";
       },
       "schema: validation trust does not match the fork contract"},
      {"parent of another workspace", [](auto& r) { r.parent_session_id = kOtherParent; },
       "schema: parent session belongs to a different workspace"},
      {"parent missing", [](auto& r) { r.parent_session_id[0] = 9; }, "schema: parent session does not exist"},
  };
  // Each case starts from a fresh request but shares one database, so a row left behind by one
  // refusal would also show in the cases after it.
  for (const auto& c : cases) {
    auto request = run_request();
    c.change(request);
    EXPECT_EQ(create(request), c.expected) << c.name;
    EXPECT_EQ(written(), "0/0/0/0/0/0") << c.name;
  }
  // The edges that pass.
  auto accepted = run_request();
  // The longest criterion that passes: 500 bytes here, against the 501 refused above.
  accepted.forks[1].success_criteria_json = "[\"" + std::string(500, 'c') + "\"]";
  // A dispatch id may hold a dot and end in a slash, while the fork ids "f.x" and "f/" are refused
  // above: fork ids follow a narrower rule than one bounded path component.
  accepted.forks[1].dispatch_id = "d.1/";
  // None of these values is an integer in the signed 64-bit range, so each is treated as not given
  // and its default applies. The text is accepted, unlike an integer that is out of bounds.
  accepted.policy_json = R"({"retry_budget":2.0,"inactivity_ms":"x","max_concurrency":18446744073709551615})";
  EXPECT_EQ(create(accepted), "created");
}

TEST_F(RunCreation, DuplicateIdsAcrossRunsAreDatabaseErrorsThatLeaveNoRows) {
  ASSERT_EQ(create(run_request()), "created");
  // Just the second fork's id is renamed, so f0, d0 and the other ids collide with rows of the
  // first run. The checks within a request cannot see that; the failure comes from the database,
  // and the run row written for r2 must vanish with it.
  auto again = run_request();
  again.id = "r2";
  for (auto& fork : again.forks) fork.run_id = "r2";
  again.forks[1].id = "g1";
  auto outcome = create(again);
  EXPECT_TRUE(outcome.starts_with("sqlite: ")) << outcome;
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM ensemble_runs WHERE id='r2'"), std::vector<std::string>{"0"});
}

TEST(PolicyBounds, DefaultsAndRanges) {
  struct Case {
    const char* policy;
    std::string expected;
  };
  // Results read inactivity/deadline/cadence. Inactivity must stay below the deadline: against the
  // default of 7200000, 7199999 passes and 7200000 does not. A value that is no signed 64-bit
  // integer, such as 600000.0, null or 2^63, falls back to its default, while -1 is an integer and
  // is refused. Text that parses to something other than an object gives the defaults here; it is
  // creation that refuses "[]".
  const std::vector<Case> cases = {
      {"{}", "300000/7200000/300000"},
      {"[]", "300000/7200000/300000"},
      {"7", "300000/7200000/300000"},
      {R"({"inactivity_ms":30000,"branch_deadline_ms":60000,"report_cadence_ms":3600000})", "30000/60000/3600000"},
      {R"({"inactivity_ms":29999})", "schema: supervisor policy bounds violated"},
      {R"({"inactivity_ms":7200000})", "schema: supervisor policy bounds violated"},
      {R"({"inactivity_ms":7199999})", "7199999/7200000/300000"},
      {R"({"branch_deadline_ms":604800001})", "schema: supervisor policy bounds violated"},
      {R"({"report_cadence_ms":59999})", "schema: supervisor policy bounds violated"},
      {R"({"retry_budget":6})", "schema: supervisor policy bounds violated"},
      {R"({"retry_budget":-1})", "schema: supervisor policy bounds violated"},
      {R"({"retry_budget":2.0,"inactivity_ms":600000.0})", "300000/7200000/300000"},
      {R"({"max_concurrency":0})", "schema: supervisor policy bounds violated"},
      {R"({"max_concurrency":9223372036854775808})", "300000/7200000/300000"},
      {R"({"report_cadence_ms":null,"inactivity_ms":true})", "300000/7200000/300000"},
      {"{", "schema: invalid policy_json: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto bounds = supervisor_policy_bounds(c.policy);
    std::string got = bounds ? std::to_string(bounds->inactivity_ms) + "/" + std::to_string(bounds->branch_deadline_ms) +
                                   "/" + std::to_string(bounds->report_cadence_ms)
                             : bounds.error().display();
    EXPECT_EQ(got, c.expected) << c.policy;
  }
}

TEST(BoundedPathComponent, OneOrdinaryName) {
  // What counts is the number of names after parsing, so "a/", "a/." and "a//" are still one name,
  // while "./a" and "a/.." are two parts. The length limit is 256 bytes. The last entry passes its
  // length because a plain literal would end at the zero byte and arrive as "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},      {"a/", true},   {"a/.", true},  {"a//", true},  {"fork.1", true},  {std::string(256, 'x'), true},
      {"", false},      {".", false},   {"..", false},  {"./a", false}, {"/a", false},     {"/", false},
      {"a/b", false},   {"../a", false}, {"a/..", false}, {"./", false}, {std::string(257, 'x'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_bounded_path_component(text), expected) << text;
}

// ------------------------------------------------------------------ flows

TEST_F(RunCreation, FlowRunRegistersItsGraph) {
  auto contract = three_stages();
  auto request = flow_request(contract);
  // The contract spells this agent "Claude-Code", so the test also shows that registration accepts
  // the normalised name as equal to it.
  ASSERT_EQ(request.forks[1].agent_type, "claude");
  ASSERT_EQ(create(request), "created");
  // Input and dependency are separate facts: the reviewer depends on tester and author but takes
  // its input from the author's fork f0. It is also the stage that gives the flow's result.
  EXPECT_EQ(rows(*db, "SELECT stage_key||'|'||fork_id||'|'||ifnull(input_fork_id,'-')||'|'||is_result "
                      "FROM supervisor_flow_stages ORDER BY rowid"),
            (std::vector<std::string>{"author|f0|-|0", "tester|f1|f0|0", "reviewer|f2|f0|1"}));
  // Edges are stored stage by stage, each in the order of its depends_on list, hence f2>f1 before
  // f2>f0.
  EXPECT_EQ(rows(*db, "SELECT fork_id||'>'||source_fork_id FROM supervisor_flow_dependencies ORDER BY rowid"),
            (std::vector<std::string>{"f1>f0", "f2>f1", "f2>f0"}));
  auto sha = flow_contract::flow_contract_sha256(contract);
  EXPECT_EQ(rows(*db, "SELECT contract_sha256||'|'||source_cwd||'|'||ifnull(base_oid,'-') FROM supervisor_flow_runs"),
            std::vector<std::string>{sha + "|/src|-"});
  // The graph's event is the fifth, after the run's own and one for each of three forks.
  EXPECT_EQ(rows(*db, "SELECT seq||'|'||ifnull(fork_id,'-')||'|'||kind||'|'||payload_json||'|'||occurred_at "
                      "FROM supervisor_events WHERE seq=5"),
            std::vector<std::string>{"5|-|flow_graph_registered|{\"contract_sha256\":\"" + sha +
                                     "\",\"result_stage\":\"reviewer\"}|1000"});
  // The check works on the raw connection, so the lock is held in a named variable that outlives
  // the call.
  auto locked = db->lock_connection();
  auto verified = verify_flow_graph_registration(locked.db(), "r");
  ASSERT_TRUE(verified) << verified.error().display();
  // No error and a true answer are two separate results: the call can succeed and still report
  // false.
  EXPECT_TRUE(*verified);
}

TEST_F(RunCreation, FlowRunThatDoesNotMatchItsContractIsRefused) {
  struct Case {
    const char* name;
    std::function<void(SupervisedRunRequest&)> change;
    std::string expected;
  };
  // Two texts cover most cases: the first for a run that does not fit the graph as a whole, the
  // second for a single fork that does not fit its stage.
  const std::string graph = "integrity: Flow dependencies: graph does not match the supervised run";
  const std::string differs = "integrity: Flow dependencies: stage role, acceptance or project differs from its fork";
  const std::vector<Case> cases = {
      {"best-of-n", [](auto& r) { r.merge_strategy = "best-of-n"; }, graph},
      {"other prompt", [](auto& r) { r.prompt = "another objective"; }, graph},
      {"role other than label", [](auto& r) { r.forks[1].label = "checker"; }, differs},
      {"forks of two checkouts", [](auto& r) { r.forks[2].cwd = "/other"; }, differs},
      {"criteria added",
       [](auto& r) {
         // The list is decoded, extended and encoded again, so the criteria remain valid JSON that
         // passes the branch checks, and only the comparison with the stage can refuse them.
         auto list = *vorlith_core::record::from_text<std::vector<std::string>>(r.forks[0].success_criteria_json);
         list.push_back("one more");
         r.forks[0].success_criteria_json = vorlith_core::record::to_text(list);
       },
       differs},
      {"other agent", [](auto& r) { r.forks[1].agent_type = "amp"; }, differs},
      {"forks listed out of stage order but with their ordinals",
       [](auto& r) {
         // The ordinals are still 0, 1 and 2 without a repeat, so the identity check passes. The
         // author's fork now claims the tester's place, and that is what registration refuses.
         std::swap(r.forks[0].ordinal, r.forks[1].ordinal);
       },
       differs},
      {"policy limits other than the contract's",
       [](auto& r) {
         auto policy = nlohmann::json::parse(r.policy_json);
         // The value is within the policy bounds; it is refused because it no longer equals the
         // limit in the contract.
         policy["retry_budget"] = 1;
         r.policy_json = policy.dump();
       },
       "integrity: Flow dependencies: graph limits differ from scheduler policy"},
  };
  for (const auto& c : cases) {
    auto request = flow_request(three_stages());
    c.change(request);
    EXPECT_EQ(create(request), c.expected) << c.name;
    EXPECT_EQ(written(), "0/0/0/0/0/0") << c.name;
  }
}

TEST_F(RunCreation, FlowRegistrationFailureRollsTheWholeRunBack) {
  // The last insert of the graph fails; everything written before it goes.
  exec(*db, "CREATE TRIGGER refuse_edges BEFORE INSERT ON supervisor_flow_dependencies "
            "BEGIN SELECT RAISE(ABORT,'edge refused'); END;");
  // RAISE(ABORT) undoes just the statement that fired the trigger, so the zero counts depend on
  // creation rolling back its whole transaction.
  EXPECT_EQ(create(flow_request(three_stages())), "sqlite: edge refused");
  EXPECT_EQ(written(), "0/0/0/0/0/0");
}

// ----------------------------------------------------------------- replay

TEST_F(RunCreation, ReplayComparesTheImmutableContract) {
  // The stored run has a Git-only fork first and a project fork second, so one run serves both
  // kinds of comparison. Its policy and criteria contain blanks that the equal requests leave out.
  auto stored = run_request(2);
  stored.policy_json = R"({"retry_budget": 2, "max_concurrency": 2})";
  stored.forks[1].agent_type = "codex";
  stored.forks[0].success_criteria_json = R"(["a", "b"])";
  make_project_fork(stored.forks[1]);
  ASSERT_EQ(create(stored), "created");

  struct Case {
    const char* name;
    std::function<void(SupervisedRunRequest&)> change;
    std::string expected;
  };
  const std::string run_differs = "differs: immutable supervised run contract differs";
  // Some fields are compared by value: JSON spacing and key order do not matter, and "codex-cli"
  // equals "codex". Array order does matter, and so does 2 against 2.0. An unreadable or
  // incomplete request is reported as a difference with its reason, not as a separate error.
  const std::vector<Case> cases = {
      {"identical", [](auto&) {}, "matches"},
      {"policy re-keyed and spaced", [](auto& r) { r.policy_json = R"({"max_concurrency":2,"retry_budget":2})"; },
       "matches"},
      {"criteria spaced", [](auto& r) { r.forks[0].success_criteria_json = "[ \"a\",\"b\" ]"; }, "matches"},
      {"policy 2.0 for 2", [](auto& r) { r.policy_json = R"({"retry_budget":2.0,"max_concurrency":2})"; }, run_differs},
      {"policy not JSON", [](auto& r) { r.policy_json = "{"; },
       "differs: integrity: invalid canonical replay JSON: EOF while parsing an object at line 1 column 1"},
      {"other prompt", [](auto& r) { r.prompt = "other"; }, run_differs},
      {"other parent", [](auto& r) { r.parent_session_id = kOtherParent; }, run_differs},
      {"codex-cli alias", [](auto& r) { r.forks[1].agent_type = "codex-cli"; }, "matches"},
      {"unknown agent", [](auto& r) { r.forks[1].agent_type = "robot"; },
       "differs: immutable supervised fork contract differs at ordinal 1"},
      {"other tile and dispatch ids",
       [](auto& r) {
         // Tile and dispatch ids are not part of the contract, so a repeat that brings new ones
         // still matches.
         r.forks[0].tile_id = "x";
         r.forks[1].dispatch_id = "y";
       },
       "matches"},
      {"three forks", [](auto& r) {
         // max_forks grows with the list, so the run itself already differs and the forks are
         // never compared. The request further down keeps max_forks at 2 and gets the fork count
         // message instead.
         r.forks.push_back(fork_request(2, 2));
         r.max_forks = 3;
       },
       run_differs},
      {"forks out of ordinal order", [](auto& r) { std::swap(r.forks[0], r.forks[1]); },
       "differs: immutable supervised fork contract differs at ordinal 1"},
      {"criteria reordered", [](auto& r) { r.forks[0].success_criteria_json = R"(["b","a"])"; },
       "differs: immutable supervised fork contract differs at ordinal 0"},
      {"other check", [](auto& r) { r.forks[1].validation_plan->checks[0].timeout_ms = 1; },
       "differs: project validation plan or trust identity differs"},
      {"other grant time only", [](auto& r) { r.forks[1].validation_trust->granted_at_ms = 5; }, "matches"},
      {"no plan", [](auto& r) { r.forks[1].validation_plan.reset(); },
       "differs: schema: project replay proposal has no plan"},
      {"no trust", [](auto& r) { r.forks[1].validation_trust.reset(); },
       "differs: schema: project replay proposal has no trust identity"},
      {"Git-only with trust", [](auto& r) { r.forks[0].validation_trust = trust_for(plan()); },
       "differs: Git-only validation contract contains project authority"},
      {"unknown id", [](auto& r) { r.id = "zzz"; }, "absent"},
  };
  for (const auto& c : cases) {
    // Each change works on a copy of the stored request, and the replay check writes nothing here
    // that a later case depends on.
    auto request = stored;
    c.change(request);
    EXPECT_EQ(replay(request), c.expected) << c.name;
  }

  // The working directory moves to the worktree; the source stays.
  exec(*db, "UPDATE ensemble_forks SET cwd='/worktrees/f0', dispatch_id='retry-f0-2', attempt=2 WHERE id='f0'");
  // The dispatch id and attempt number moved on as well, as they do in a retry. None of this turns
  // the original request into a different one.
  EXPECT_EQ(replay(stored), "matches");

  // A stored run of two forks against a request of three whose max_forks says two.
  auto three = stored;
  three.forks.push_back(fork_request(2, 2));
  // max_forks still says 2, so the run's own fields match and the difference is found when the
  // forks are counted.
  EXPECT_EQ(replay(three), "differs: fork count differs");

  exec(*db, "UPDATE ensemble_forks SET validation_trust_json=NULL WHERE id='f1'");
  // The plan is still stored here, so the missing trust is what gets reported. Once the plan is
  // removed too, the plan is named although both are gone, which shows that it is looked at first.
  EXPECT_EQ(replay(stored), "differs: integrity: stored project trust missing");
  exec(*db, "UPDATE ensemble_forks SET validation_plan_json=NULL WHERE id='f1'");
  EXPECT_EQ(replay(stored), "differs: integrity: stored project plan missing");
}

TEST_F(RunCreation, ReplayOfALegacyRunIsTheColumnTypeError) {
  // The row leaves out the columns that supervised creation fills, so they are null. Reading the
  // first of them fails, and the replay must report that as a difference: "absent" would invite a
  // creation under an id already taken.
  exec(*db, "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
            "VALUES('r','ws','the shared task','best-of-n','running',2,1)");
  EXPECT_EQ(replay(run_request()), "differs: sqlite: invalid column type null at index 1");
}

TEST_F(RunCreation, ReplayIsAbsentEvenWhenForksOfTheIdsExistElsewhere) {
  // This run takes the fork ids that run_request would use. The replay looks up the run id alone,
  // so the answer is "absent", even though creating the request now would collide on f0.
  auto other = run_request();
  other.id = "elsewhere";
  for (auto& fork : other.forks) fork.run_id = "elsewhere";
  ASSERT_EQ(create(other), "created");
  EXPECT_EQ(replay(run_request()), "absent");
}

TEST(CanonicalReplayJson, OneTextPerValue) {
  EXPECT_EQ(canonical_replay_json(R"( {"b": [1, 2.5, {"d":null,"c":true}], "a": "\u00e9"} )").value(),
            "{\"a\":\"\xC3\xA9\",\"b\":[1,2.5,{\"c\":true,\"d\":null}]}");
  // The integer and the fraction keep separate texts; the replay case with policy 2.0 for 2 rests
  // on this.
  EXPECT_NE(canonical_replay_json("2").value(), canonical_replay_json("2.0").value());
  EXPECT_EQ(canonical_replay_json("[1] x").error().display(),
            "integrity: invalid canonical replay JSON: trailing characters at line 1 column 5");
}

// ------------------------------------------------------------------ crash

#if defined(VORLITH_TEST_SEAMS)
// The other process of the test below (disabled, so that only that test
// runs it): ends itself inside the creation transaction, after the launch
// jobs and before the flow graph.
TEST(RunCreationCrash, DISABLED_EndsBeforeRegistration) {
  // The path comes from the environment. Without it, as when disabled tests are run on request,
  // the test skips itself before it can end the process.
  const char* path = std::getenv("VORLITH_TEST_RUN_CREATION_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // _exit ends the process at once, with no destructors and no rollback, so the open transaction
  // is left just as a crash would leave it. It has to be set before creation starts.
  set_run_creation_seam_for_tests([] { ::_exit(42); });
  auto db = SessionDb::open(path);
  // If opening fails, or creation returns without reaching the seam, control goes on to the exit
  // with status 1, which the parent tells apart from 42.
  if (db) (void)create_supervised_run(*db, flow_request(three_stages()), 1000);
  ::_exit(1);
}

TEST_F(RunCreation, CreationEndedBeforeRegistrationLeavesNoRow) {
  // Closes the parent's connection first, so the child is alone on the database file.
  db.reset();
  auto child = vorlith_testkit::run_self("RunCreationCrash.DISABLED_EndsBeforeRegistration", {std::string("VORLITH_TEST_RUN_CREATION_DB=") + path().string()});
  // Status 42 proves that the child got as far as the seam. Without this check the zero counts
  // below would also hold for a child that never began.
  ASSERT_EQ(child.wait(), 42);

  // Opening the file again lets SQLite discard what the ended transaction left, so no cleanup by
  // the application is needed.
  open();
  EXPECT_EQ(written(), "0/0/0/0/0/0");
  auto request = flow_request(three_stages());
  EXPECT_EQ(replay(request), "absent");
  // The same ids are free again after the crash: the request goes from absent to created to
  // matching, and the counts are those of one complete flow run.
  EXPECT_EQ(create(request), "created");
  EXPECT_EQ(replay(request), "matches");
  EXPECT_EQ(written(), "1/3/5/3/1/3");
}
#endif

}  // namespace
