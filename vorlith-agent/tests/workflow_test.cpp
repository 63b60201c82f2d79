// vorlith-tests: one thread
// A workflow's roles read and turned into stages, approaches and the one
// fork_explore call that stands in for start_workflow; the built-in presets
// expanded into such a call, and every refusal on the way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/orchestration/flow_contract.hpp"
#include "vorlith_agent/tools/workflow/preset/preset.hpp"
#include "vorlith_agent/tools/workflow/roles.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::tools::orchestration::parse_flow_contract;
using vorlith_agent::tools::workflow::build_fork_explore_call;
using vorlith_agent::tools::workflow::Role;
using vorlith_agent::tools::workflow::roles_to_approaches;
using vorlith_agent::tools::workflow::roles_to_stages;
using vorlith_providers::ToolCall;
namespace preset = vorlith_agent::tools::workflow::preset;
namespace fc = vorlith_supervisor::flow_contract;

// The JSON library keeps object members sorted by name, so the result is alphabetical whatever
// order they were inserted in. The expected lists in the tests below therefore have to be
// alphabetical too.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Counts units, not bytes: a two-byte UTF-8 character repeated 200 times gives 400 bytes. The name
// bound test below relies on that difference.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Uses a non-fatal check because gtest's ASSERT macros can't return out of a function with a
// result. On failure the JSON is printed and an empty Role goes back, so the caller's own checks
// run on and fail as well.
Role read_role(const json& value) {
  auto role = vorlith_core::record::from_value<Role>(value);
  EXPECT_TRUE(role.has_value()) << value.dump();
  return role.value_or(Role{});
}

// ------------------------------------------------------------------ roles

TEST(WorkflowRoles, ReadFromObjectsOrArrays) {
  // Five elements are enough for the array form. The last three members may be left off: the
  // validator recipe then becomes "git_integrity", and the dependencies and input stay unset.
  const Role short_array = read_role(json::array({"impl", "implementer", "Build it.", {"builds"}, "codex"}));
  EXPECT_EQ(short_array.key, "impl");
  EXPECT_EQ(short_array.validator_recipe, "git_integrity");
  EXPECT_EQ(short_array.depends_on, std::nullopt);
  EXPECT_EQ(short_array.input_from, std::nullopt);

  // All eight positions in member order: key, role, responsibility, success criteria, agent type,
  // validator recipe, dependencies, input. A null in the key's place leaves the key unset without
  // shifting the others.
  const Role full_array = read_role(json::array(
      {nullptr, "reviewer", "Review it.", {"a", "b"}, "claude", "project_checks_v1", {"impl"}, "impl"}));
  EXPECT_EQ(full_array.key, std::nullopt);
  EXPECT_EQ(full_array.validator_recipe, "project_checks_v1");
  EXPECT_EQ(full_array.depends_on, (std::vector<std::string>{"impl"}));
  EXPECT_EQ(full_array.input_from, "impl");

  // Null on an optional member reads the same as leaving it out. Reading neither trims nor folds
  // case, so the blanks around the responsibility and the agent type survive, and an empty
  // criteria list is accepted at this stage.
  const Role object = read_role(json{{"role", "r"},
                                     {"responsibility", "  keep blanks  "},
                                     {"success_criteria", json::array()},
                                     {"agent_type", " Codex "},
                                     {"key", nullptr},
                                     {"depends_on", nullptr},
                                     {"input_from", nullptr}});
  EXPECT_EQ(object.key, std::nullopt);
  EXPECT_EQ(object.responsibility, "  keep blanks  ");
  EXPECT_EQ(object.agent_type, " Codex ");
  EXPECT_EQ(object.validator_recipe, "git_integrity");
}

// Each object case is the valid base with one defect, so exactly one message can apply. The
// wording is compared whole, including the order in which the known members are listed, so adding
// or reordering a Role member changes the expected text here.
TEST(WorkflowRoles, DecodeFailuresAreTheReadersMessages) {
  const json base{{"role", "r"}, {"responsibility", "t"}, {"success_criteria", {"c"}}, {"agent_type", "codex"}};
  struct Case {
    json value;
    std::string expected;
  };
  json notes = base;
  notes["notes"] = "x";
  json missing = base;
  missing.erase("role");
  json wrong_type = base;
  wrong_type["success_criteria"] = "c";
  json wrong_item = base;
  wrong_item["depends_on"] = {1};
  // The four-element array stops before the agent type, one short of the five that the shortest
  // accepted form has, yet the message counts all eight members of the struct.
  const std::vector<Case> cases{
      {notes,
       "unknown field `notes`, expected one of `key`, `role`, `responsibility`, `success_criteria`, `agent_type`, "
       "`validator_recipe`, `depends_on`, `input_from`"},
      {missing, "missing field `role`"},
      {wrong_type, "invalid type: string \"c\", expected a sequence"},
      {wrong_item, "invalid type: integer `1`, expected a string"},
      {json::array({"k", "r", "t", {"c"}}), "invalid length 4, expected struct Role with 8 elements"},
      {"role", "invalid type: string \"role\", expected struct Role"},
  };
  // The fatal check guards the line after it: error() may be read only when the result holds no
  // value.
  for (const auto& c : cases) {
    auto role = vorlith_core::record::from_value<Role>(c.value);
    ASSERT_FALSE(role.has_value()) << c.value.dump();
    EXPECT_EQ(role.error().display(), c.expected);
  }
  // A repeated member has to be read from text, since a json object holds one value per name and
  // the repetition would be lost before the reader saw it. Only the message is compared, because
  // an error from text can also display a line and column.
  auto repeated = vorlith_core::record::from_text<Role>(
      R"({"role":"a","role":"b","responsibility":"t","success_criteria":[],"agent_type":"codex"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "duplicate field `role`");
}

// Covers the cases the conversions tell apart: a role with its own key and no dependencies, one
// without a key that names both a dependency and an input, and one with neither key nor
// dependencies, whose agent type is in mixed case.
std::vector<Role> three_roles() {
  return {
      Role{"impl", "implementer", "Build it.", {"builds", "tests pass"}, "codex", "git_integrity", std::nullopt,
           std::nullopt},
      Role{std::nullopt, "reviewer", "Review it.", {"verdict"}, "claude", "git_integrity",
           std::vector<std::string>{"impl"}, "impl"},
      Role{std::nullopt, "tester", "Test it.", {"report"}, "Claude-Code", "project_checks_v1", std::nullopt,
           std::nullopt},
  };
}

TEST(WorkflowRoles, StagesPerStrategy) {
  const auto roles = three_roles();
  // The second argument is the index given to the first role, the third says whether the
  // dependency members are written.
  const auto parallel = roles_to_stages(roles, 0, false);
  ASSERT_EQ(parallel.size(), 3u);
  EXPECT_EQ(vorlith_core::json::dump_compact(parallel[0]),
            R"({"agent_type":"codex","key":"impl","responsibility":"Build it.","role":"implementer",)"
            R"("success_criteria":["builds","tests pass"],"validator_recipe":"git_integrity"})");
  // Under parallel-consensus no dependency member appears, even for a role
  // that names some.
  EXPECT_EQ(keys_of(parallel[1]), (std::vector<std::string>{"agent_type", "key", "responsibility", "role",
                                                            "success_criteria", "validator_recipe"}));
  // A role without a key is named "role-" plus the first index plus its place in the list: 0 + 1
  // gives "role-1" here, and 4 + 2 gives "role-6" at the end of this test. The first role keeps
  // "impl" and still uses up index 0.
  EXPECT_EQ(parallel[1]["key"], "role-1");
  EXPECT_EQ(parallel[2]["key"], "role-2");
  EXPECT_EQ(parallel[2]["agent_type"], "Claude-Code");

  // With dependencies on, the two members behave differently when unset: depends_on is still
  // written, as null, while input_from is left out altogether.
  const auto graph = roles_to_stages(roles, 0, true);
  EXPECT_EQ(vorlith_core::json::dump_compact(graph[0]),
            R"({"agent_type":"codex","depends_on":null,"key":"impl","responsibility":"Build it.",)"
            R"("role":"implementer","success_criteria":["builds","tests pass"],"validator_recipe":"git_integrity"})");
  EXPECT_EQ(graph[1]["depends_on"], json({"impl"}));
  EXPECT_EQ(graph[1]["input_from"], "impl");
  EXPECT_FALSE(graph[2].contains("input_from"));

  // Positions count from the first index given.
  EXPECT_EQ(roles_to_stages(roles, 4, false)[2]["key"], "role-6");
}

TEST(WorkflowRoles, ApproachesShareTheGoal) {
  // A role's name becomes the label and its responsibility the task, while the goal is the same
  // text for all. The key, the dependencies and the input have no place in an approach; they live
  // only in the stage of the same position.
  const auto approaches = roles_to_approaches(three_roles(), "Ship the feature.");
  ASSERT_EQ(approaches.size(), 3u);
  EXPECT_EQ(vorlith_core::json::dump_compact(approaches[1]),
            R"({"agent_type":"claude","goal":"Ship the feature.","label":"reviewer",)"
            R"("success_criteria":["verdict"],"task":"Review it.","validator_recipe":"git_integrity","writable":true})");
  for (const auto& approach : approaches) {
    EXPECT_EQ(approach["goal"], "Ship the feature.");
    EXPECT_EQ(approach["writable"], true);
  }
}

// A version 2 contract that is complete apart from the stages passed in. The concurrency limit is
// fixed at 3, so a test that offers fewer than three approaches has to lower it before the limits
// check lets the contract through.
json parallel_contract(const std::vector<json>& stages) {
  return json{{"schema_version", 2},
              {"flow_id", "team"},
              {"flow_name", "Team"},
              {"objective", "Ship the feature."},
              {"coordination_policy", "adaptive-supervisor"},
              {"execution_strategy", "parallel-consensus"},
              {"completion_policy", "validator-backed-supervisor"},
              {"limits",
               {{"max_concurrency", 3},
                {"retry_budget", 1},
                {"inactivity_ms", 60000},
                {"branch_deadline_ms", 600000},
                {"report_cadence_ms", 60000}}},
              {"stages", stages}};
}

// Stages and approaches are both built from the same role list in the same order, which is what
// lets the contract check pair them one to one.
TEST(WorkflowRoles, ThreeRolesBecomeOneForkExploreCall) {
  const auto roles = three_roles();
  const json contract = parallel_contract(roles_to_stages(roles, 0, false));
  auto call = build_fork_explore_call("toolu_01", "Ship the feature.", contract,
                                      roles_to_approaches(roles, "Ship the feature."));
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->id, "toolu_01");
  EXPECT_EQ(call->name, "fork_explore");
  EXPECT_EQ(keys_of(call->input),
            (std::vector<std::string>{"approaches", "flow_contract", "max_forks", "merge_strategy", "prompt"}));
  EXPECT_EQ(call->input["max_forks"], 3);
  EXPECT_EQ(call->input["merge_strategy"], "consensus");
  EXPECT_EQ(call->input["prompt"], "Ship the feature.");
  // The contract travels in the call unchanged; building the call checks it but adds nothing to it
  // and fills in nothing.
  EXPECT_EQ(call->input["flow_contract"], contract);
  ASSERT_EQ(call->input["approaches"].size(), 3u);
  for (const auto& approach : call->input["approaches"]) {
    EXPECT_EQ(approach["writable"], true);
    EXPECT_EQ(approach["goal"], "Ship the feature.");
  }

  // A team working in dependency order, as a graph contract.
  json graph_contract = parallel_contract(roles_to_stages(roles, 0, true));
  graph_contract["schema_version"] = 3;
  graph_contract["execution_strategy"] = "dependency-graph";
  graph_contract["result_stage"] = "role-1";
  // The stages of roles without dependencies arrive with null here. They become empty lists, which
  // makes them the starting points of the graph, and the reviewer then waits for both, the unkeyed
  // tester being "role-2".
  graph_contract["stages"][0]["depends_on"] = json::array();
  graph_contract["stages"][2]["depends_on"] = json::array();
  graph_contract["stages"][1]["depends_on"] = {"impl", "role-2"};
  auto graph_call = build_fork_explore_call("toolu_02", "Ship the feature.", graph_contract,
                                            roles_to_approaches(roles, "Ship the feature."));
  ASSERT_TRUE(graph_call.has_value()) << graph_call.error();
  EXPECT_EQ(graph_call->input["max_forks"], 3);
}

// Shows the order of the checks as well as their messages. The first contract breaks two rules at
// once, a limit of 3 for two approaches and three stages for two approaches, and the limit is what
// gets reported.
TEST(WorkflowRoles, TheContractCheckIsTheOnlyFailure) {
  const auto roles = three_roles();
  json contract = parallel_contract(roles_to_stages(roles, 0, false));
  auto two_approaches = roles_to_approaches(std::span(roles).first(2), "Ship the feature.");
  auto call = build_fork_explore_call("toolu_01", "Ship the feature.", contract, two_approaches);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), "invalid Agent-native flow limits");  // max_concurrency 3 for two

  // With the limit brought down to 2, the count mismatch between three stages and two approaches
  // is the only thing left to refuse.
  contract["limits"]["max_concurrency"] = 2;
  call = build_fork_explore_call("toolu_01", "Ship the feature.", contract, two_approaches);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), "flow_contract stages must map one-to-one to approaches");
}

// ---------------------------------------------------------------- presets

ToolCall preset_call(json input) { return ToolCall{"toolu_7", "start_workflow", std::move(input)}; }

// The objective carries leading blanks and a trailing newline; expansion trims them, so the tests
// expect "Fix the login redirect." as prompt, objective and goal. Neither a name nor a retry
// budget is given, which leaves both to the built-in document.
json single_request() {
  return json{{"preset", "single-agent-v1"}, {"objective", "  Fix the login redirect.\n"}, {"agents", {{"worker", "codex"}}}};
}

// Names both seats of the peer review, which the preset requires: dropping either one is refused
// when the agents are read.
json peer_request(std::string author, std::string reviewer) {
  return json{{"preset", "peer-review-v1"},
              {"objective", "Add a logout button."},
              {"agents", {{"author", author}, {"reviewer", reviewer}}}};
}

// For requests that are expected to succeed. A refusal is recorded with its text and an empty call
// is returned; tests that expect a refusal call expand_preset themselves.
ToolCall expand(json input) {
  auto call = preset::expand_preset(preset_call(std::move(input)));
  EXPECT_TRUE(call.has_value()) << call.error();
  return call.value_or(ToolCall{});
}

// The synthesized call is always one the dispatcher's own check accepts.
void expect_accepted_by_dispatcher(const ToolCall& call) {
  // The call is const, so indexing only reads and never inserts: both members must already be
  // present. The approaches are copied out into the vector form that the parser takes.
  std::vector<json> approaches = call.input["approaches"];
  auto checked = parse_flow_contract(&call.input["flow_contract"], approaches);
  // Being fatal inside a helper, this ends the helper only; the test that called it goes on to its
  // next line.
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // The outer result says whether the check passed, and the inner value is the contract itself,
  // hence the two dereferences. Equality shows that the check hands the contract back as it was
  // given.
  EXPECT_EQ(**checked, call.input["flow_contract"]);
}

TEST(WorkflowPresets, SingleAgent) {
  const ToolCall call = expand(single_request());
  EXPECT_EQ(call.id, "toolu_7");
  EXPECT_EQ(call.name, "fork_explore");
  EXPECT_EQ(call.input["max_forks"], 1);
  EXPECT_EQ(call.input["merge_strategy"], "consensus");
  EXPECT_EQ(call.input["prompt"], "Fix the login redirect.");

  // Everything the request left out comes from the preset: the name "Agent task", a retry budget
  // of 2, and the times in milliseconds, where 300000 is five minutes and 7200000 is two hours.
  const json& contract = call.input["flow_contract"];
  EXPECT_EQ(keys_of(contract),
            (std::vector<std::string>{"completion_policy", "coordination_policy", "execution_strategy", "flow_id",
                                      "flow_name", "limits", "objective", "result_stage", "schema_version",
                                      "stages"}));
  EXPECT_EQ(contract["objective"], "Fix the login redirect.");
  EXPECT_EQ(contract["flow_name"], "Agent task");
  EXPECT_EQ(contract["limits"], (json{{"max_concurrency", 1},
                                      {"retry_budget", 2},
                                      {"inactivity_ms", 300000},
                                      {"branch_deadline_ms", 7200000},
                                      {"report_cadence_ms", 300000}}));
  ASSERT_EQ(contract["stages"].size(), 1u);
  const json& stage = contract["stages"][0];
  // A graph stage with nothing before it lists its dependencies as an empty array, not null, and
  // has no input_from member at all.
  EXPECT_EQ(keys_of(stage), (std::vector<std::string>{"agent_type", "depends_on", "key", "responsibility", "role",
                                                      "success_criteria", "validator_recipe"}));
  EXPECT_EQ(stage["depends_on"], json::array());

  ASSERT_EQ(call.input["approaches"].size(), 1u);
  const json& approach = call.input["approaches"][0];
  EXPECT_EQ(approach["label"], "task owner");
  // The approach repeats its stage: task and criteria are compared with the stage's own values, so
  // the two halves of the call can't drift apart without this failing.
  EXPECT_EQ(approach["task"], stage["responsibility"]);
  EXPECT_EQ(approach["goal"], "Fix the login redirect.");
  EXPECT_EQ(approach["success_criteria"], stage["success_criteria"]);
  EXPECT_EQ(approach["agent_type"], "codex");
  EXPECT_EQ(approach["validator_recipe"], "git_integrity");
  EXPECT_EQ(approach["writable"], true);
  expect_accepted_by_dispatcher(call);

  // The request's own choices: agent text as given, name and retry budget.
  json request = single_request();
  // Blanks are treated differently by member. The name is trimmed to "Login", while the agent type
  // keeps its blanks and capitals in both the stage and the approach, and the dispatcher's check
  // still accepts that spelling.
  request["agents"]["worker"] = " Claude-Code ";
  request["name"] = "  Login  ";
  request["retry_budget"] = 4;
  const ToolCall chosen = expand(request);
  EXPECT_EQ(chosen.input["flow_contract"]["stages"][0]["agent_type"], " Claude-Code ");
  EXPECT_EQ(chosen.input["approaches"][0]["agent_type"], " Claude-Code ");
  EXPECT_EQ(chosen.input["flow_contract"]["flow_name"], "Login");
  EXPECT_EQ(chosen.input["flow_contract"]["limits"]["retry_budget"], 4);
  expect_accepted_by_dispatcher(chosen);

  // The array form, absent members as nulls.
  const ToolCall from_array = expand(json::array({"single-agent-v1", "Fix the login redirect.", {{"worker", "codex"}},
                                                  nullptr, nullptr}));
  // The objective is already trimmed in the array form, so after expansion the two inputs must be
  // identical down to the last member. The positions are preset, objective, agents, name and retry
  // budget.
  EXPECT_EQ(from_array.input, call.input);
}

// The author always takes stage 0 and the reviewer stage 1, whichever agent fills the seat; the
// stage order and the reviewer's input from "author" belong to the preset.
TEST(WorkflowPresets, PeerReviewSwapsOnlyTheAgents) {
  const ToolCall defaults = expand(peer_request("claude", "codex"));
  const ToolCall swapped = expand(peer_request("codex", "claude"));
  EXPECT_EQ(defaults.input["max_forks"], 2);
  EXPECT_EQ(defaults.input["merge_strategy"], "consensus");
  const json& stages = swapped.input["flow_contract"]["stages"];
  EXPECT_EQ(stages[0]["agent_type"], "codex");
  EXPECT_EQ(stages[1]["agent_type"], "claude");
  EXPECT_EQ(stages[1]["input_from"], "author");
  EXPECT_FALSE(stages[0].contains("input_from"));
  EXPECT_EQ(swapped.input["approaches"][0]["agent_type"], "codex");
  EXPECT_EQ(swapped.input["approaches"][1]["agent_type"], "claude");
  EXPECT_EQ(swapped.input["approaches"][0]["label"], "implementation owner");
  EXPECT_EQ(swapped.input["approaches"][1]["label"], "independent reviewer");

  // Puts the four agent types back and compares the whole input. Had any other text or limit
  // followed the choice of agent, it would still differ here, without the test having to list
  // every member.
  json restored = swapped.input;
  restored["flow_contract"]["stages"][0]["agent_type"] = "claude";
  restored["flow_contract"]["stages"][1]["agent_type"] = "codex";
  restored["approaches"][0]["agent_type"] = "claude";
  restored["approaches"][1]["agent_type"] = "codex";
  EXPECT_EQ(restored, defaults.input);
  expect_accepted_by_dispatcher(defaults);
  expect_accepted_by_dispatcher(swapped);
}

// Expansion can refuse at several levels, and the start of the message tells which: the request's
// own shape, the preset name, the agents object that the chosen preset expects, or the finished
// contract.
TEST(WorkflowPresets, Refusals) {
  const std::string bounds = "Invalid Flow graph identity, execution policy or bounds";
  const std::string unknown =
      "Unknown workflow preset; use single-agent-v1, peer-review-v1 or explicit custom roles";
  // Takes the request by value, so every case starts from a fresh valid one and differs from it in
  // a single member, replaced if present and added if not.
  auto with = [](json request, const char* key, json value) {
    request[key] = std::move(value);
    return request;
  };
  json no_objective = single_request();
  no_objective.erase("objective");
  json extra_member = single_request();
  extra_member["roles"] = json::array();
  struct Case {
    json request;
    std::string expected;
  };
  // The preset name must match exactly, with no trimming or case folding. A retry budget of -1 or
  // 2.5 already fails as a number when the request is read, while 6 reads well and is stopped only
  // by the contract's bounds. A blank name is refused too; it does not fall back to the preset's
  // own name.
  const std::vector<Case> cases{
      {with(single_request(), "preset", "Single-agent-v1"), unknown},
      {with(single_request(), "preset", " single-agent-v1"), unknown},
      {with(single_request(), "preset", "single-agent-v1 "), unknown},
      {with(single_request(), "preset", "custom"), unknown},
      {no_objective, "Invalid preset request: missing field `objective`"},
      {extra_member,
       "Invalid preset request: unknown field `roles`, expected one of `preset`, `objective`, `agents`, `name`, "
       "`retry_budget`"},
      {with(single_request(), "retry_budget", -1),
       "Invalid preset request: invalid value: integer `-1`, expected u64"},
      {with(single_request(), "retry_budget", 2.5),
       "Invalid preset request: invalid type: floating point `2.5`, expected u64"},
      {json("single-agent-v1"), "Invalid preset request: invalid type: string \"single-agent-v1\", expected struct "
                                "Request"},
      {with(single_request(), "agents", {{"worker", "codex"}, {"reviewer", "claude"}}),
       "Invalid single-agent choice: unknown field `reviewer`, expected `worker`"},
      {with(single_request(), "agents", nullptr), "Invalid single-agent choice: invalid type: null, expected struct "
                                                  "SingleAgent"},
      {with(peer_request("claude", "codex"), "agents", {{"author", "claude"}}),
       "Invalid peer-review agents: missing field `reviewer`"},
      {with(peer_request("claude", "codex"), "agents", {{"author", 1}, {"reviewer", "codex"}}),
       "Invalid peer-review agents: invalid type: integer `1`, expected a string"},
      // Refused by the second validation of the filled-in contract.
      {with(single_request(), "objective", "   "), bounds},
      {with(single_request(), "objective", repeat("o", 8001)), bounds},
      {with(single_request(), "name", repeat("n", 201)), bounds},
      {with(single_request(), "name", " \t "), bounds},
      {with(single_request(), "retry_budget", 6), bounds},
      {peer_request("claude", "gemini"), "Invalid or duplicate Flow stage"},
  };
  for (const auto& c : cases) {
    auto call = preset::expand_preset(preset_call(c.request));
    ASSERT_FALSE(call.has_value()) << c.request.dump();
    EXPECT_EQ(call.error(), c.expected) << c.request.dump();
  }
  // At the bound the name passes once trimmed.
  const ToolCall named = expand(with(single_request(), "name", " " + repeat("\u00e9", 200) + " "));
  EXPECT_EQ(named.input["flow_contract"]["flow_name"], repeat("\u00e9", 200));
}

// Puts a test's text in place of a built-in document for one scope.
class ReplacedDocument {
 public:
  // The name is copied into the object because the destructor needs it again, when the text behind
  // the view may be gone.
  ReplacedDocument(std::string_view name, std::string text) : name_(name) {
    preset::set_preset_document_for_tests(name_, std::move(text));
  }
  // Passing no text takes the replacement away. Doing it in the destructor covers a fatal check
  // that leaves the test early, so a damaged document can't leak into the tests that run after it.
  ~ReplacedDocument() { preset::set_preset_document_for_tests(name_, std::nullopt); }
  // A copy would take the replacement away when it was destroyed, while the first object was still
  // meant to hold it in place.
  ReplacedDocument(const ReplacedDocument&) = delete;
  ReplacedDocument& operator=(const ReplacedDocument&) = delete;

 private:
  std::string name_;
};

// Gives an editable value of a built-in document, so a test can change one member and write the
// rest back as it was. Text that isn't JSON makes the parse throw, which fails the test.
json builtin(std::string_view document) { return json::parse(document); }

// Folds both outcomes into one string, with "expanded" standing for success, so a single
// comparison covers either and prints the refusal when they differ.
std::string expansion_error(const json& request) {
  auto call = preset::expand_preset(preset_call(request));
  return call ? "expanded" : call.error();
}

TEST(WorkflowPresets, DamagedBuiltInDocumentsFailLoudly) {
  // Both documents are read once, before anything is replaced, and stay const; each block below
  // edits a copy, so no damage carries over from one block to the next.
  const json peer = builtin(fc::peer_review_preset_document());
  const json single = builtin(fc::single_agent_preset_document());
  const json request = peer_request("claude", "codex");

  {
    // The reader's own message and position, unchanged.
    const std::string cut = "{\n  \"preset\": \"peer-review-v1\",\n  \"description\"";
    const std::string reading = fc::Preset::parse(cut).error().display();
    EXPECT_NE(reading.find(" at line 3 column "), std::string::npos) << reading;
    ReplacedDocument damaged(fc::kPeerReviewPresetName, cut);
    EXPECT_EQ(expansion_error(request), "Invalid bundled peer-review preset: " + reading);
  }
  {
    json extra = peer;
    extra["version"] = 2;
    ReplacedDocument damaged(fc::kPeerReviewPresetName, extra.dump(2));
    const std::string error = expansion_error(request);
    // Only the start is compared: finding the text at position 0 means the error begins with it.
    // The line and column that follow depend on how the edited document is laid out.
    EXPECT_EQ(error.rfind("Invalid bundled peer-review preset: unknown field `version`, expected one of `preset`, "
                          "`description`, `contract` at line ",
                          0),
              0u)
        << error;
  }
  {
    // This document reads without error, but it is the other preset's. The name inside it must
    // agree with the preset it was looked up for.
    ReplacedDocument wrong(fc::kPeerReviewPresetName, std::string(fc::single_agent_preset_document()));
    EXPECT_EQ(expansion_error(request), "Invalid bundled peer-review preset identity");
  }
  {
    json blank = single;
    // A description of nothing but whitespace is refused under the same identity error as a wrong
    // name.
    blank["description"] = " \n ";
    ReplacedDocument wrong(fc::kSingleAgentPresetName, blank.dump(2));
    EXPECT_EQ(expansion_error(single_request()), "Invalid bundled single-agent preset identity");
  }
  {
    json out_of_bounds = peer;
    // The request gives no retry budget of its own, so the document's 9 stays in the contract and
    // breaks the bounds. The message is the general contract one, without the prefix that names a
    // bundled preset.
    out_of_bounds["contract"]["limits"]["retry_budget"] = 9;
    ReplacedDocument damaged(fc::kPeerReviewPresetName, out_of_bounds.dump(2));
    EXPECT_EQ(expansion_error(request), "Invalid Flow graph identity, execution policy or bounds");
  }
  {
    // A sound graph, but not the two seats the agents are chosen for.
    json three = peer;
    // Copies the reviewer's stage and hangs it behind the reviewer, giving the chain author,
    // reviewer, final. The result stage moves to the new end as well, so that the refusal is about
    // the number of seats and not about a broken graph.
    json final_stage = three["contract"]["stages"][1];
    final_stage["key"] = "final";
    final_stage["depends_on"] = {"reviewer"};
    final_stage["input_from"] = "reviewer";
    three["contract"]["stages"].push_back(final_stage);
    three["contract"]["result_stage"] = "final";
    ReplacedDocument damaged(fc::kPeerReviewPresetName, three.dump(2));
    EXPECT_EQ(expansion_error(request), "Invalid bundled peer-review stages");
  }
  {
    json renamed = single;
    // The result stage is renamed along with the key, so the contract still points at a stage that
    // exists and the refusal comes from the key the preset expects.
    renamed["contract"]["stages"][0]["key"] = "solo";
    renamed["contract"]["result_stage"] = "solo";
    ReplacedDocument damaged(fc::kSingleAgentPresetName, renamed.dump(2));
    EXPECT_EQ(expansion_error(single_request()), "Invalid bundled single-agent stage");
  }
  // Each replacement touched its own preset only, and is gone again.
  EXPECT_EQ(expansion_error(request), "expanded");
  EXPECT_EQ(expansion_error(single_request()), "expanded");
}

// The contract object written for the call is the document's contract with
// the request filled in, member for member as the record writes itself.
TEST(WorkflowPresets, TheContractIsTheDocumentsFilledIn) {
  auto document = fc::Preset::parse(fc::peer_review_preset_document());
  ASSERT_TRUE(document.has_value());
  // A typed copy of the document's contract, edited by hand in just the places a request may fill:
  // objective, name, agents and retry budget. Everything else must come through from the document
  // untouched.
  fc::FlowGraphContract expected = document->contract;
  expected.objective = "Add a logout button.";
  expected.flow_name = "Logout";
  expected.stages[0].agent_type = "codex";
  expected.stages[1].agent_type = "claude";
  expected.limits.retry_budget = 4;
  json request = peer_request("codex", "claude");
  request["retry_budget"] = 4;
  request["name"] = " Logout ";
  const ToolCall call = expand(request);
  // Comparing the written text is stricter than comparing values, since the JSON library treats 4
  // and 4.0 as equal although they are written differently.
  EXPECT_EQ(vorlith_core::json::dump_compact(call.input["flow_contract"]),
            vorlith_core::json::dump_compact(vorlith_core::record::to_value(expected)));

  // A companion request id in a document is carried into the contract.
  json with_companion = builtin(fc::peer_review_preset_document());
  with_companion["contract"]["companion_request_id"] = "123e4567-e89b-42d3-a456-426614174000";
  // Lives until the end of the test, so the expansion below reads the replaced document, while the
  // one above has already run on the built-in text. The expected contract is reused with only the
  // id added.
  ReplacedDocument replaced(fc::kPeerReviewPresetName, with_companion.dump(2));
  expected.companion_request_id = "123e4567-e89b-42d3-a456-426614174000";
  const ToolCall companion_call = expand(request);
  EXPECT_EQ(vorlith_core::json::dump_compact(companion_call.input["flow_contract"]),
            vorlith_core::json::dump_compact(vorlith_core::record::to_value(expected)));
  expect_accepted_by_dispatcher(companion_call);
}

}  // namespace
