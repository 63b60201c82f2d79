// vorlith-tests: one thread
// start_workflow: an explicit team request checked and turned into the one
// fork_explore call that stands in for it (contract, limits, stages and
// approaches), every refusal in the order the checks run, the preset path,
// and the call carried out through the tool executor into a real session
// database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_db_support.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_agent/tools/workflow/preset/preset.hpp"
#include "vorlith_agent/tools/workflow/workflow.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::testing::process_agent_db;
using vorlith_agent::tools::ToolContext;
using vorlith_agent::tools::ToolResult;
using vorlith_agent::tools::workflow::parse_workflow_request;
using vorlith_providers::ToolCall;
namespace preset = vorlith_agent::tools::workflow::preset;

json role(std::string name, json extra = json::object()) {
  json r{{"role", name},
         {"responsibility", "Do the " + name + " part."},
         {"success_criteria", {name + " done"}},
         {"agent_type", "codex"}};
  for (auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

json request(std::vector<json> roles, json extra = json::object()) {
  json r{{"objective", "Ship the feature."}, {"name", "Team"}, {"roles", json(std::move(roles))}};
  for (auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

std::expected<ToolCall, std::string> parse(json input) {
  return parse_workflow_request(ToolCall{"toolu_1", "start_workflow", std::move(input)});
}

ToolCall produced(json input) {
  auto call = parse(input);
  EXPECT_TRUE(call.has_value()) << call.error() << "\n" << input.dump();
  return call.value_or(ToolCall{});
}

TEST(WorkflowRequest, TwoParallelRolesWithoutKeysBecomeOneForkExploreCall) {
  const ToolCall call = produced(request({role("author"), role("tester", {{"agent_type", "claude"}})}));
  EXPECT_EQ(call.id, "toolu_1");
  EXPECT_EQ(call.name, "fork_explore");
  EXPECT_EQ(vorlith_core::json::dump_compact(call.input["flow_contract"]),
            R"({"completion_policy":"validator-backed-supervisor","coordination_policy":"adaptive-supervisor",)"
            R"("execution_strategy":"parallel-consensus","flow_id":"agent-workflow","flow_name":"Team",)"
            R"("limits":{"branch_deadline_ms":1800000,"inactivity_ms":300000,"max_concurrency":2,)"
            R"("report_cadence_ms":300000,"retry_budget":1},"objective":"Ship the feature.","schema_version":2,)"
            R"("stages":[{"agent_type":"codex","key":"role-0","responsibility":"Do the author part.","role":"author",)"
            R"("success_criteria":["author done"],"validator_recipe":"git_integrity"},)"
            R"({"agent_type":"claude","key":"role-1","responsibility":"Do the tester part.","role":"tester",)"
            R"("success_criteria":["tester done"],"validator_recipe":"git_integrity"}]})");
  EXPECT_EQ(call.input["max_forks"], 2);
  EXPECT_EQ(call.input["merge_strategy"], "consensus");
  EXPECT_EQ(call.input["prompt"], "Ship the feature.");
  EXPECT_EQ(vorlith_core::json::dump_compact(call.input["approaches"][1]),
            R"({"agent_type":"claude","goal":"Ship the feature.","label":"tester","success_criteria":["tester done"],)"
            R"("task":"Do the tester part.","validator_recipe":"git_integrity","writable":true})");

  // Keys given to parallel roles are kept as stage keys; nulls count as absent.
  const ToolCall keyed = produced(request({role("a", {{"key", "first"}, {"depends_on", nullptr}}), role("b")},
                                          {{"execution_strategy", nullptr}, {"max_concurrency", nullptr}}));
  EXPECT_EQ(keyed.input["flow_contract"]["stages"][0]["key"], "first");
  EXPECT_EQ(keyed.input["flow_contract"]["stages"][1]["key"], "role-1");
  EXPECT_FALSE(keyed.input["flow_contract"]["stages"][0].contains("depends_on"));
  EXPECT_EQ(keyed.input["flow_contract"]["limits"]["max_concurrency"], 2);
}

TEST(WorkflowRequest, LimitsFromTheRequestAndTheirDefaults) {
  struct Case {
    std::size_t roles;
    json extra;
    std::uint64_t concurrency;
    std::uint64_t retries;
  };
  const std::vector<Case> cases{
      {3, json::object(), 2, 1},           {1, json::object(), 1, 1},
      {3, {{"max_concurrency", 3}}, 3, 1}, {2, {{"max_concurrency", 1}, {"retry_budget", 5}}, 1, 5},
      {2, {{"retry_budget", 0}}, 2, 0},
  };
  for (const auto& c : cases) {
    json roles = json::array();
    for (std::size_t i = 0; i < c.roles; ++i) roles.push_back(role("r" + std::to_string(i)));
    const ToolCall call = produced(request(roles, c.extra));
    EXPECT_EQ(call.input["max_forks"], c.roles);
    EXPECT_EQ(call.input["flow_contract"]["limits"]["max_concurrency"], c.concurrency) << c.extra;
    EXPECT_EQ(call.input["flow_contract"]["limits"]["retry_budget"], c.retries) << c.extra;
  }
}

TEST(WorkflowRequest, ADependencyGraphCarriesItsDependenciesAndResult) {
  const ToolCall call =
      produced(request({role("author", {{"key", "impl"}, {"depends_on", json::array()}}),
                        role("reviewer", {{"key", "review"}, {"depends_on", {"impl"}}, {"input_from", "impl"}})},
                       {{"execution_strategy", "dependency-graph"}, {"result_stage", "review"}}));
  const json& contract = call.input["flow_contract"];
  EXPECT_EQ(contract["schema_version"], 3);
  EXPECT_EQ(contract["execution_strategy"], "dependency-graph");
  EXPECT_EQ(contract["result_stage"], "review");
  EXPECT_EQ(contract["stages"][0]["depends_on"], json::array());
  EXPECT_FALSE(contract["stages"][0].contains("input_from"));
  EXPECT_EQ(contract["stages"][1]["depends_on"], json::array({"impl"}));
  EXPECT_EQ(contract["stages"][1]["input_from"], "impl");
  EXPECT_EQ(call.input["merge_strategy"], "consensus");
}

TEST(WorkflowRequest, RefusalsInTheOrderTheChecksRun) {
  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back(role("r" + std::to_string(i)));
  const json two = {role("a"), role("b")};
  const json graph_roles = {role("a", {{"key", "a"}, {"depends_on", json::array()}}),
                            role("b", {{"key", "b"}, {"depends_on", {"a"}}})};
  const std::string roles_message = "A workflow requires 1-5 roles";
  const std::string limits = "Workflow limits are outside the supported range";
  const std::string parallel = "Parallel workflows cannot silently ignore dependency fields";
  const std::string dependency = "Dependency workflows require stage keys, dependencies and a result_stage";
  struct Case {
    json input;
    std::string expected;
  };
  json unkeyed_graph = graph_roles;
  unkeyed_graph[1].erase("key");
  json undepending_graph = graph_roles;
  undepending_graph[0].erase("depends_on");
  json missing_name = request(two);
  missing_name.erase("name");
  const std::vector<Case> cases{
      {request(six), roles_message},
      {request(six, {{"retry_budget", 9}}), roles_message},
      {request(json::array()), roles_message},
      {request(two, {{"max_concurrency", 3}}), limits},
      {request(two, {{"max_concurrency", 0}}), limits},
      {request(two, {{"retry_budget", 6}}), limits},
      {request(two, {{"max_concurrency", 0}, {"execution_strategy", "bogus"}}), limits},
      {request(two, {{"execution_strategy", "Parallel-Consensus"}}), "Unknown workflow execution strategy"},
      {request(two, {{"execution_strategy", ""}}), "Unknown workflow execution strategy"},
      {request({role("a", {{"depends_on", json::array()}}), role("b")}), parallel},
      {request({role("a"), role("b", {{"input_from", ""}})}), parallel},
      {request(two, {{"result_stage", "role-0"}}), parallel},
      {request(graph_roles, {{"execution_strategy", "dependency-graph"}}), dependency},
      {request(unkeyed_graph, {{"execution_strategy", "dependency-graph"}, {"result_stage", "b"}}), dependency},
      {request(undepending_graph, {{"execution_strategy", "dependency-graph"}, {"result_stage", "b"}}), dependency},
      {request(two, {{"agents", {{"author", "codex"}}}}),
       "unknown field `agents`, expected one of `objective`, `name`, `roles`, `max_concurrency`, `retry_budget`, "
       "`execution_strategy`, `result_stage`"},
      {missing_name, "missing field `name`"},
      {request(two, {{"max_concurrency", -1}}), "invalid value: integer `-1`, expected u64"},
      {request({role("a", {{"notes", "x"}})}),
       "unknown field `notes`, expected one of `key`, `role`, `responsibility`, `success_criteria`, `agent_type`, "
       "`validator_recipe`, `depends_on`, `input_from`"},
      // The contract's own bounds come last.
      {request({role("a", {{"success_criteria", json::array()}})}), "invalid flow_contract stage at index 0"},
  };
  for (const auto& c : cases) {
    auto call = parse(c.input);
    ASSERT_FALSE(call.has_value()) << c.input.dump();
    EXPECT_EQ(call.error(), c.expected) << c.input.dump();
  }
}

TEST(WorkflowRequest, ThePresetKeyTakesThePresetPathWhateverItHolds) {
  for (const json& input :
       {json{{"preset", nullptr}, {"objective", "x"}, {"name", "n"}, {"roles", {role("a")}}},
        json{{"preset", "peer-review-v1"},
             {"objective", "Add a button."},
             {"agents", {{"author", "codex"}, {"reviewer", "claude"}}}},
        json{{"preset", "single-agent-v1"}, {"objective", "Fix it."}, {"agents", {{"worker", "codex"}}}}}) {
    const ToolCall call{"toolu_1", "start_workflow", input};
    EXPECT_EQ(parse_workflow_request(call), preset::expand_preset(call)) << input.dump();
  }
}

// Through the executor the produced call runs as fork_explore under the
// start_workflow call's id and context, and its run is stored once.
TEST(StartWorkflow, RunsAsTheForkExploreItStandsFor) {
  vorlith_testkit::ScopedEnv backend("VORLITH_ENSEMBLE_EXECUTION_BACKEND", std::nullopt);
  vorlith_testkit::TempDir project("vorlith-workflow-project");
  auto& agent_db = process_agent_db();
  ToolContext context;
  context.turn_binding = agent_db.begin_turn();
  auto snapshot = std::make_shared<vorlith_agent::tools::WorkspaceSnapshot>();
  snapshot->active_project = project.path().string();
  context.snapshot = snapshot;
  const ToolCall call{"call-wf", "start_workflow", request({role("author"), role("tester")})};

  const ToolResult result = vorlith_agent::tools::execute_tool(call, context);
  ASSERT_FALSE(result.is_error) << result.content;
  EXPECT_EQ(result.call_id, "call-wf");
  const json answer = json::parse(result.content);
  const std::string session = vorlith_agent::tools::hex_id(context.turn_binding->session_id());
  const std::string run_id = "ens-" + session + "-call-wf";
  EXPECT_EQ(answer["__action"], "fork_explore");
  EXPECT_EQ(answer["run_id"], run_id);
  EXPECT_EQ(answer["merge_strategy"], "consensus");
  EXPECT_EQ(answer["flow_contract"]["flow_id"], "agent-workflow");
  ASSERT_EQ(answer["forks"].size(), 2u);
  EXPECT_EQ(answer["forks"][0]["label"], "author");
  EXPECT_EQ(answer["forks"][1]["agent_type"], "codex");
  EXPECT_EQ(agent_db.rows("SELECT max_forks, merge_strategy FROM ensemble_runs WHERE id = '" + run_id + "'"),
            std::vector<std::string>{"2|consensus"});
  EXPECT_EQ(
      agent_db.rows("SELECT json_extract(policy_json, '$.run_kind') FROM ensemble_runs WHERE id = '" + run_id + "'"),
      std::vector<std::string>{"agent-native-flow"});
  // The same call again replays the stored run.
  EXPECT_FALSE(vorlith_agent::tools::execute_tool(call, context).is_error);
  EXPECT_EQ(agent_db.rows("SELECT id FROM ensemble_runs WHERE id = '" + run_id + "'").size(), 1u);

  const ToolCall refused{"call-wf2", "start_workflow", request(json::array())};
  EXPECT_EQ(vorlith_agent::tools::execute_tool(refused, context),
            (ToolResult{"call-wf2", "A workflow requires 1-5 roles", true}));
}

}  // namespace
