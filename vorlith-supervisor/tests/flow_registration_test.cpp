// vorlith-tests: one thread
// The registration check of flow graphs on a real SQLite file: a run is
// registered the way run creation writes it, then one thing is changed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using flow_contract::FlowGraphContract;

// A third stage, "tester", that also builds on the author: the reviewer
// then depends on both and takes the author's code.
FlowGraphContract three_stages() {
  auto c = preset_contract(flow_contract::peer_review_preset_document());
  // A copy of the author by value, so the tester keeps the author's responsibility and success
  // criteria, and the insert below cannot leave it pointing into moved storage.
  auto tester = c.stages[0];
  tester.key = "tester";
  tester.role = "tester";
  // Written in mixed case on purpose: register_run stores what SupervisedAgentType::parse returns,
  // and a fork row holding "OpenCode" itself is refused in the change table.
  tester.agent_type = "OpenCode";
  tester.validator_recipe = "git_integrity_no_empty_diff";
  tester.depends_on = {"author"};
  tester.input_from = "author";
  // The order becomes author, tester, reviewer, so in run "r" their forks are r-f0, r-f1 and r-f2.
  // The SQL in the change table names those ids directly.
  c.stages.insert(c.stages.begin() + 1, tester);
  // Index 2 is the reviewer now that the tester sits at 1. Its dependencies are listed against
  // stage order, so the edge to r-f1 is written before the edge to r-f0.
  c.stages[2].depends_on = {"tester", "author"};
  c.limits.max_concurrency = 3;
  return c;
}

// Gives the policy as an editable JSON tree. Registration, the re-keyed text and the policy check
// all start from it, so they agree on the same contract.
nlohmann::json policy_of(const FlowGraphContract& c) {
  nlohmann::json policy = flow_policy_of(c);
  return policy;
}

// Fixture that writes a consistent run and asks for the verdict on it as text. Tests then change
// rows directly in SQL, without going through the code that creates runs.
class FlowRegistration : public SessionDbTest {
 protected:
  FlowRegistration() : SessionDbTest("vorlith-flow-registration") {}

  // Registers `c` as run creation does: run, one fork per stage in order,
  // the graph, its stages and its edges.
  void register_run(const FlowGraphContract& c, const std::string& run_id = "r") {
    // The objective goes in as the prompt and the stage count as max_forks. Prompt and merge
    // strategy are compared with the graph later: editing either one ends in "stage contract or
    // source identity changed".
    run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,policy_json) "
        "VALUES(?1,'ws',?2,'consensus','running',?3,1,?4)",
        run_id, c.objective, static_cast<std::int64_t>(c.stages.size()),
        vorlith_core::json::dump_compact(policy_of(c)));
    // The index gives both the fork id and the ordinal, which ties a fork to its place in the
    // contract. Swapping two ordinals later is reported as a changed stage mapping.
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      const auto& s = c.stages[i];
      run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd,"
          "source_cwd,goal_text,success_criteria_json,validator_recipe) "
          "VALUES(?1,?2,?3,?4,?5,?6,'running',1,?7,'/src','/src',?8,?9,?10)",
          fork_id(run_id, i), run_id, "tile-" + fork_id(run_id, i), s.role,
          *flow_contract::SupervisedAgentType::parse(s.agent_type), s.responsibility, static_cast<std::int64_t>(i),
          c.objective, vorlith_core::record::to_text(s.success_criteria), s.validator_recipe);
    }
    // The digest is taken from the contract, not from the policy text, so a policy with other
    // spacing still matches. No base commit is written here or in the fork rows, which keeps both
    // sides equal.
    run("INSERT INTO supervisor_flow_runs(run_id,contract_sha256,source_cwd) VALUES(?1,?2,'/src')", run_id,
        flow_contract::flow_contract_sha256(c));
    // Turns a stage key into its fork id by searching the contract. The id depends on position
    // alone, so a stage may refer to one that comes later. An unknown key gives an empty string,
    // not an error.
    auto fork_of = [&](const std::string& key) {
      for (std::size_t i = 0; i < c.stages.size(); ++i)
        if (c.stages[i].key == key) return fork_id(run_id, i);
      return std::string();
    };
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      const auto& s = c.stages[i];
      // Stays empty for a stage that takes no code from another one. For the tester of
      // three_stages it becomes r-f0, the author's fork.
      std::optional<std::string> input;
      if (s.input_from) input = fork_of(*s.input_from);
      run("INSERT INTO supervisor_flow_stages(run_id,fork_id,stage_key,input_fork_id,is_result) "
          "VALUES(?1,?2,?3,?4,?5)",
          run_id, fork_id(run_id, i), s.key, input, s.key == c.result_stage);
    }
    // Edges are written in a pass of their own, after the stage rows, because a dependency may
    // point to a later stage. The reviewer of three_stages gets two rows: r-f2 to r-f1 and r-f2 to
    // r-f0.
    for (std::size_t i = 0; i < c.stages.size(); ++i)
      for (const auto& d : c.stages[i].depends_on)
        run("INSERT INTO supervisor_flow_dependencies(run_id,fork_id,source_fork_id) VALUES(?1,?2,?3)", run_id,
            fork_id(run_id, i), fork_of(d));
  }

  // Stage 2 of run "r" becomes "r-f2". The run id in front keeps forks of several runs apart in
  // one database.
  static std::string fork_id(const std::string& run_id, std::size_t i) {
    return run_id + "-f" + std::to_string(i);
  }

  // Folds the three outcomes into one string so that a test can compare them alike: the error's
  // display text, "true" for a verified graph, or "false" for a run that has none.
  std::string verify(const std::string& run_id = "r") {
    // Held in a local variable so that the connection stays locked while the check reads through
    // it.
    auto locked = db->lock_connection();
    auto verified = verify_flow_graph_registration(locked.db(), run_id);
    if (!verified) return verified.error().display();
    return *verified ? "true" : "false";
  }

};

// Three graphs share one database, so this also shows that rows of other runs are not counted
// against the run being checked.
TEST_F(FlowRegistration, RegisteredGraphsVerify) {
  register_run(preset_contract(flow_contract::single_agent_preset_document()), "single");
  register_run(preset_contract(flow_contract::peer_review_preset_document()), "peer");
  register_run(three_stages(), "three");
  EXPECT_EQ(verify("single"), "true");
  EXPECT_EQ(verify("peer"), "true");
  EXPECT_EQ(verify("three"), "true");
}

// A run without a graph is a normal answer, "false", even when its policy is a JSON array. A run
// id that does not exist is an error instead.
TEST_F(FlowRegistration, RunsWithoutAGraph) {
  run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,policy_json) "
      "VALUES('plain','ws','p','consensus','running',1,1,'{}'),"
      "('parallel','ws','p','consensus','running',1,1,"
      "'{\"flow_contract\":{\"schema_version\":2,\"execution_strategy\":\"parallel-consensus\"}}'),"
      "('array','ws','p','consensus','running',1,1,'[1]')");
  EXPECT_EQ(verify("plain"), "false");
  EXPECT_EQ(verify("parallel"), "false");
  EXPECT_EQ(verify("array"), "false");
  EXPECT_EQ(verify("missing"), "sqlite: Query returned no rows");
  // Now the graph row exists while the policy '{}' carries no contract. The two must come and go
  // together, so the earlier "false" turns into an error.
  run("INSERT INTO supervisor_flow_runs(run_id,contract_sha256,source_cwd) VALUES('plain',?1,'/src')",
      std::string(64, 'a'));
  EXPECT_EQ(verify("plain"), "integrity: Flow dependencies: registered graph contract was removed");
}

// Table of single changes to a registered three-stage run, each with the exact verdict. The
// messages also pin which check speaks first, so reordering checks in the verifier can change
// results here.
TEST_F(FlowRegistration, PolicyAndContractChanges) {
  const std::string prefix = "integrity: Flow dependencies: ";
  auto contract = three_stages();
  // Keys reordered, white space added, null optionals written out.
  nlohmann::json rekeyed = policy_of(contract);
  rekeyed["flow_contract"]["companion_request_id"] = nullptr;
  // Stage 0 is the author, which takes no input, so null means the same as leaving the key out. On
  // the tester it would change the contract and its digest.
  rekeyed["flow_contract"]["stages"][0]["input_from"] = nullptr;
  const std::string rekeyed_text = rekeyed.dump(3);

  struct Case {
    const char* name;
    std::string sql;  // on run 'r'
    // The whole text verify() must return, including the prefix for errors.
    std::string expected;
  };
  // Columns in parser messages count characters of the stored text: '{"run_kind":' is 12 long, so
  // its end is column 12, and in '[] x' the stray x is column 4. Schema 3 or the graph strategy
  // alone is enough to have the contract judged as a graph, hence an error and not "false" when
  // the other is altered. A base commit on the forks passes if the graph row has the same one, and
  // fails if it is absent there or different.
  const std::vector<Case> cases{
      {"contract re-keyed and spaced", "UPDATE ensemble_runs SET policy_json=?1", "true"},
      {"policy not JSON", "UPDATE ensemble_runs SET policy_json='{\"run_kind\":'",
       prefix + "EOF while parsing a value at line 1 column 12"},
      {"no run_kind", "UPDATE ensemble_runs SET policy_json=json_remove(policy_json,'$.run_kind')",
       prefix + "graph requires an Agent-native Flow policy"},
      {"another run_kind", "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.run_kind','parallel')",
       prefix + "graph requires an Agent-native Flow policy"},
      {"graph by strategy only, schema 2",
       "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.flow_contract.schema_version',2)",
       prefix + "Invalid Flow graph identity, execution policy or bounds"},
      {"schema 3 under another strategy",
       "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.flow_contract.execution_strategy','parallel')",
       prefix + "Invalid Flow graph identity, execution policy or bounds"},
      {"contract with an unknown key",
       "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.flow_contract.extra',1)",
       prefix + "unknown field `extra`, expected one of `schema_version`, `flow_id`, `flow_name`, `objective`, "
                "`coordination_policy`, `execution_strategy`, `completion_policy`, `limits`, `stages`, "
                "`result_stage`, `companion_request_id`"},
      {"retry budget written 2.0",
       "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.retry_budget',2.0)",
       prefix + "graph limits differ from scheduler policy"},
      {"scheduler limit missing",
       "UPDATE ensemble_runs SET policy_json=json_remove(policy_json,'$.report_cadence_ms')",
       prefix + "graph limits differ from scheduler policy"},
      {"one criterion changed",
       "UPDATE ensemble_runs SET policy_json=json_set(policy_json,'$.flow_contract.stages[0].success_criteria[0]',"
       "'Something else.')",
       prefix + "registered graph identity changed"},
      {"graph not registered", "DELETE FROM supervisor_flow_runs", prefix + "registered graph identity changed"},
      {"extra fork",
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal) "
       "VALUES('extra','r','tx','l','codex','t','running',1,3)",
       prefix + "run contains unmapped stages"},
      {"result stage row deleted", "DELETE FROM supervisor_flow_stages WHERE stage_key='reviewer'",
       prefix + "stage mapping is incomplete"},
      {"ordinals swapped", "UPDATE ensemble_forks SET ordinal=CASE ordinal WHEN 0 THEN 1 WHEN 1 THEN 0 ELSE 2 END",
       prefix + "stage mapping changed"},
      {"result flag moved",
       "UPDATE supervisor_flow_stages SET is_result=0 WHERE stage_key='reviewer';"
       "UPDATE supervisor_flow_stages SET is_result=1 WHERE stage_key='tester'",
       prefix + "stage mapping changed"},
      {"code input moved", "UPDATE supervisor_flow_stages SET input_fork_id='r-f1' WHERE stage_key='reviewer'",
       prefix + "stage mapping changed"},
      {"code input dropped", "UPDATE supervisor_flow_stages SET input_fork_id=NULL WHERE stage_key='tester'",
       prefix + "stage mapping changed"},
      {"dependency row deleted",
       "DELETE FROM supervisor_flow_dependencies WHERE fork_id='r-f2' AND source_fork_id='r-f1'",
       prefix + "dependency mapping changed"},
      {"goal edited", "UPDATE ensemble_forks SET goal_text='other' WHERE id='r-f1'",
       prefix + "stage contract or source identity changed"},
      {"role edited", "UPDATE ensemble_forks SET label='other' WHERE id='r-f2'",
       prefix + "stage contract or source identity changed"},
      {"agent type stored as written", "UPDATE ensemble_forks SET agent_type='OpenCode' WHERE id='r-f1'",
       prefix + "stage contract or source identity changed"},
      {"recipe edited", "UPDATE ensemble_forks SET validator_recipe='git_integrity' WHERE id='r-f1'",
       prefix + "stage contract or source identity changed"},
      {"prompt edited", "UPDATE ensemble_runs SET prompt='other'", prefix + "stage contract or source identity changed"},
      {"merge strategy", "UPDATE ensemble_runs SET merge_strategy='vote'",
       prefix + "stage contract or source identity changed"},
      {"fork source moved", "UPDATE ensemble_forks SET source_cwd='/elsewhere' WHERE id='r-f0'",
       prefix + "stage contract or source identity changed"},
      {"fork base set, graph none",
       "UPDATE ensemble_forks SET base_oid='" + std::string(40, 'a') + "',git_common_dir='/src/.git' WHERE id='r-f0'",
       prefix + "stage contract or source identity changed"},
      {"fork and graph base equal",
       "UPDATE ensemble_forks SET base_oid='" + std::string(40, 'a') + "',git_common_dir='/src/.git';"
       "UPDATE supervisor_flow_runs SET base_oid='" + std::string(40, 'a') + "',git_common_dir='/src/.git'",
       "true"},
      {"fork base differs from graph",
       "UPDATE ensemble_forks SET base_oid='" + std::string(40, 'a') + "',git_common_dir='/src/.git';"
       "UPDATE supervisor_flow_runs SET base_oid='" + std::string(40, 'b') + "',git_common_dir='/src/.git'",
       prefix + "stage contract or source identity changed"},
      {"criteria reordered",
       "UPDATE ensemble_forks SET success_criteria_json=(SELECT json_group_array(value) FROM (SELECT value FROM "
       "json_each(success_criteria_json) ORDER BY key DESC)) WHERE id='r-f0'",
       prefix + "stage contract or source identity changed"},
      {"criteria with trailing white space", "UPDATE ensemble_forks SET success_criteria_json=success_criteria_json||"
                                             "' \n' WHERE id='r-f0'",
       "true"},
      {"criteria an object", "UPDATE ensemble_forks SET success_criteria_json='{\"a\":1}' WHERE id='r-f1'",
       prefix + "invalid type: map, expected a sequence at line 1 column 0"},
      {"criteria with trailing text", "UPDATE ensemble_forks SET success_criteria_json='[] x' WHERE id='r-f1'",
       prefix + "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty tables because the same ids are inserted again. Stage and
    // dependency rows have no statement here, so the reset relies on them going with the rows they
    // belong to.
    exec(*db, "DELETE FROM supervisor_flow_runs; DELETE FROM ensemble_forks; DELETE FROM ensemble_runs;");
    register_run(contract);
    // Proves the run was good before the change, so a different verdict below comes from that
    // change. A failure here ends the whole test, whereas the last check lets the remaining cases
    // run.
    ASSERT_EQ(verify(), "true");
    // Only the re-keyed case has a parameter, and it receives the JSON text. The others go through
    // exec, which also takes several statements in one string, as the moved result flag needs.
    if (c.sql.find("?1") != std::string::npos) {
      run(c.sql, rekeyed_text);
    } else {
      exec(*db, c.sql);
    }
    EXPECT_EQ(verify(), c.expected);
  }
}

// A dependency whose stage carries no row is missing before a later row's
// key is compared.
TEST_F(FlowRegistration, MissingDependencyIsFoundBeforeALaterRowsKey) {
  auto c = preset_contract(flow_contract::peer_review_preset_document());
  // The reviewer first: the graph rules do not fix the order of stages.
  std::swap(c.stages[0], c.stages[1]);
  // Confirms that the swapped order is a legal contract; otherwise the verdicts below would say
  // nothing about the registration. The reviewer is now r-f0 and its dependency, the author, r-f1.
  ASSERT_EQ(c.validate(), std::nullopt);
  register_run(c);
  ASSERT_EQ(verify(), "true");
  // Two changes at once. The cleared input alone would be a changed stage mapping, as for the
  // tester in the table above. With no row keyed "author" left, the reviewer's dependency cannot
  // be found, and that is reported first.
  exec(*db, "UPDATE supervisor_flow_stages SET input_fork_id=NULL WHERE stage_key='reviewer';"
            "UPDATE supervisor_flow_stages SET stage_key='writer' WHERE stage_key='author';");
  EXPECT_EQ(verify(), "integrity: Flow dependencies: missing dependency");
}

// Checks the policy text alone, with no database rows. The result has two layers: the outer one
// tells success from error, the inner optional tells a graph from no graph.
TEST_F(FlowRegistration, PolicyCheckReturnsTheContract) {
  auto contract = three_stages();
  auto checked = check_flow_policy_matches_graph(vorlith_core::json::dump_compact(policy_of(contract)));
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(checked->has_value());
  // The first star unwraps the result, the second the optional. Equality shows that the contract
  // survives the way through policy JSON and back.
  EXPECT_EQ(**checked, contract);
  // A null contract counts as no graph: the call succeeds with an empty optional. The space after
  // the closing brace is accepted too.
  auto none = check_flow_policy_matches_graph(R"({"flow_contract":null} )");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
