// vorlith-tests: one thread
// The flow contract a fork_explore call carries, judged against its
// approaches: the agent's own family rule by rule in order, the graph
// family through the flow store's decoder, and the accepted contract
// handed back untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/orchestration/flow_contract.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::tools::orchestration::has_unknown_key;
using vorlith_agent::tools::orchestration::parse_flow_contract;

// The count is in units, not bytes, so a multi-byte unit separates the two kinds of limit. For
// example, 500 two-byte characters make a string of 1000 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A schema-2 contract of an author and a reviewer working side by side,
// and the two approaches it maps to.
json native_contract() {
  // Each call builds a fresh value, so a case may change it freely. The cases lean on these
  // numbers: max_concurrency 2 equals the number of approaches, so 3 is one too many, and setting
  // inactivity_ms to 7200000 makes it equal to the deadline. Change a limit here and such cases
  // may stop testing what their names say.
  return json{
      {"schema_version", 2},
      {"flow_id", "login-fix_2"},
      {"flow_name", "Login fix"},
      {"objective", "Fix the login redirect."},
      {"coordination_policy", "adaptive-supervisor"},
      {"execution_strategy", "parallel-consensus"},
      {"completion_policy", "validator-backed-supervisor"},
      {"limits",
       {{"max_concurrency", 2},
        {"retry_budget", 2},
        {"inactivity_ms", 300000},
        {"branch_deadline_ms", 7200000},
        {"report_cadence_ms", 300000}}},
      {"stages",
       json::array({
           {{"key", "author"},
            {"role", "author"},
            {"agent_type", "claude"},
            {"responsibility", "Write the fix."},
            {"success_criteria", {"a", "b"}},
            {"validator_recipe", "git_integrity"}},
           {{"key", "second"},
            {"role", "second opinion"},
            {"agent_type", "codex"},
            {"responsibility", "Write another fix."},
            {"success_criteria", {"tests pass"}},
            {"validator_recipe", "project_checks_v1"}},
       })},
  };
}

std::vector<json> native_approaches() {
  // Entry i belongs to stage i: label repeats the role, task the responsibility, goal the
  // objective, and the criteria, agent type and recipe are the same. An edit to one of these texts
  // has to be made in both builders. A new member here must also be in kApproachMembers, or the
  // allow-list test at the end fails.
  return {
      {{"label", "author"},
       {"task", "Write the fix."},
       {"goal", "Fix the login redirect."},
       {"success_criteria", {"a", "b"}},
       {"agent_type", "claude"},
       {"validator_recipe", "git_integrity"},
       {"writable", true}},
      {{"label", "second opinion"},
       {"task", "Write another fix."},
       {"goal", "Fix the login redirect."},
       {"success_criteria", {"tests pass"}},
       {"agent_type", "codex"},
       {"validator_recipe", "project_checks_v1"},
       {"writable", true}},
  };
}

// The same two seats as schema 1: no policies, limits or recipes.
json schema1_contract() {
  // Derived from the schema-2 contract so that the shared members can't drift apart. The
  // coordination policy stays, since it is not among the members removed.
  json contract = native_contract();
  contract["schema_version"] = 1;
  // These members have to go, not merely be ignored: a schema 1 contract that still has its limits
  // or an execution strategy is refused for its header.
  for (const char* key : {"execution_strategy", "completion_policy", "limits"}) contract.erase(key);
  // Only the stages lose their recipes. The approaches keep theirs, which is how a schema 1
  // contract can meet an approach whose recipe it says nothing about.
  for (auto& stage : contract["stages"]) stage.erase("validator_recipe");
  return contract;
}

// An author, then a reviewer of its frozen result.
json graph_contract() {
  // Keys, not roles, link the stages here: result_stage, depends_on and input_from hold "second"
  // or "author", while the second stage's role is "second opinion".
  json contract = native_contract();
  contract["schema_version"] = 3;
  contract["execution_strategy"] = "dependency-graph";
  contract["result_stage"] = "second";
  // The first stage waits for nothing, yet the empty list must be written out: the decoder reports
  // a missing depends_on as an error.
  contract["stages"][0]["depends_on"] = json::array();
  contract["stages"][1]["depends_on"] = {"author"};
  contract["stages"][1]["input_from"] = "author";
  return contract;
}

// Folds both outcomes into one string, so a table row needs a single expected text. Only the outer
// result is tested, so a success that holds no contract would read "accepted" as well; tests that
// care about the inner value call the parser themselves. The pointer passed on is never null, so
// the case of no contract can't be tested through this helper.
std::string parse_error(const json& contract, const std::vector<json>& approaches) {
  auto parsed = parse_flow_contract(&contract, approaches);
  if (parsed) return "accepted";
  return parsed.error();
}

// One row of a table. The change gets both sides by reference because a mismatch can be made from
// either, and the expected text is the whole message, compared exactly, or "accepted".
struct Case {
  const char* name;
  std::function<void(json& contract, std::vector<json>& approaches)> change;
  std::string expected;
};

// Rows don't influence each other: contract and approaches are rebuilt for each one, so order in a
// table doesn't matter. The approaches come from native_approaches whichever contract is made,
// which is why all the contract builders keep the same two seats.
void run_cases(const std::vector<Case>& cases, const std::function<json()>& make) {
  for (const auto& c : cases) {
    json contract = make();
    std::vector<json> approaches = native_approaches();
    c.change(contract, approaches);
    // A failed expectation doesn't stop the loop, so one run reports all the rows that differ, and
    // the streamed name tells which row it was.
    EXPECT_EQ(parse_error(contract, approaches), c.expected) << c.name;
  }
}

TEST(FlowContract, NoContractIsNothingAndANonObjectIsRefused) {
  // A null pointer means the call carried no contract. That is a success with an empty optional
  // inside, so the outer and inner states are checked separately.
  auto none = parse_flow_contract(nullptr, native_approaches());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A JSON null is not the same as a null pointer: it is a value that was given, and it is refused
  // like a string, an array or a number.
  for (const json& value : {json(nullptr), json("contract"), json::array(), json(2)})
    EXPECT_EQ(parse_error(value, native_approaches()), "flow_contract must be an object") << value.dump();
}

TEST(FlowContract, AcceptedContractsComeBackUnchanged) {
  // Nothing is normalised: names of agent types in another spelling,
  // blanks around names, escapes and other characters stay as given.
  json contract = native_contract();
  // The approach says "claude", so this passes only if agent types are compared with blanks, case
  // and the "-code" ending set aside. The spelling given here must still come back.
  contract["stages"][0]["agent_type"] = " Claude-Code ";
  contract["flow_name"] = "  Login \"fix\"\n";
  // The approach's task still reads "Write another fix.", and the contract is accepted all the
  // same: in schema 2 a stage's responsibility need not equal the task. The graph family does
  // compare them.
  contract["stages"][1]["responsibility"] = "Écrire \u00e0 nouveau \U0001F600";
  // The form that passes is lower case, with hyphens, and with 4 as the first digit of the third
  // group; the refusal cases below break these one at a time.
  contract["companion_request_id"] = "123e4567-e89b-42d3-a456-426614174000";
  const std::vector<json> approaches = native_approaches();

  auto first = parse_flow_contract(&contract, approaches);
  auto second = parse_flow_contract(&contract, approaches);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(first->has_value());
  // Two dereferences: the first opens the result, the second the optional. Text is compared rather
  // than values because nlohmann's equality treats 2 and 2.0 as the same number, while their dumps
  // differ.
  EXPECT_EQ(vorlith_core::json::dump_compact(**first), vorlith_core::json::dump_compact(contract));
  EXPECT_EQ(vorlith_core::json::dump_compact(**second), vorlith_core::json::dump_compact(**first));

  json schema1 = schema1_contract();
  auto accepted = parse_flow_contract(&schema1, approaches);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(**accepted, schema1);

  json graph = graph_contract();
  auto graph_accepted = parse_flow_contract(&graph, approaches);
  ASSERT_TRUE(graph_accepted.has_value()) << graph_accepted.error();
  EXPECT_EQ(vorlith_core::json::dump_compact(**graph_accepted), vorlith_core::json::dump_compact(graph));
}

TEST(FlowContract, BoundsAtTheirLimitsPass) {
  // Most values here have a partner in the refusal tables one step further on: 128 against 129
  // bytes, 200 against 201 characters, 5 against 6 retries, 10 against 11 criteria. Move a limit
  // and both places need the change.
  json contract = native_contract();
  contract["flow_name"] = repeat("\u00e9", 200);  // 200 characters, 400 bytes
  contract["flow_id"] = repeat("a", 128);
  // The euro sign takes three bytes, so 42 of them and two letters give 126 + 2 = 128. Unlike
  // flow_id, which refuses even a dot, a key may hold such characters.
  contract["stages"][0]["key"] = repeat("\xe2\x82\xac", 42) + "ab";  // any bytes, 128 of them
  contract["stages"][0]["role"] = repeat("r", 200);
  contract["stages"][1]["success_criteria"] = json::array();
  for (int i = 0; i < 10; ++i) contract["stages"][1]["success_criteria"].push_back(repeat("\u00e9", 500));
  // Replaces the whole object. The deadline is one millisecond above the inactivity limit, the
  // smallest gap that works, because equal values are refused.
  contract["limits"] = {{"max_concurrency", 2},
                        {"retry_budget", 5},
                        {"inactivity_ms", 86400000},
                        {"branch_deadline_ms", 86400001},
                        {"report_cadence_ms", 3600000}};
  std::vector<json> approaches = native_approaches();
  // The label has to follow the new role, since the two are compared exactly. The long key needs
  // no counterpart, as an approach has none.
  approaches[0]["label"] = repeat("r", 200);
  approaches[1]["success_criteria"] = contract["stages"][1]["success_criteria"];
  EXPECT_EQ(parse_error(contract, approaches), "accepted");
}

TEST(FlowContract, AgentNativeHeaderPolicyLimitsAndIdentity) {
  // One message stands for a group of rules, so a row shows which group refused the contract but
  // not which rule in it; each row therefore breaks as little as it can. The 2.0 rows check that
  // an integer type is required, as a plain comparison with 2 would let them through.
  const std::string header = "invalid Agent-native flow_contract header";
  const std::string policy = "invalid Agent-native flow execution policy";
  const std::string limits = "invalid Agent-native flow limits";
  const std::string companion = "invalid flow_contract companion request id";
  // Blank means more than ASCII blanks: the flow_name row mixes a space, a tab and the wide space
  // U+3000, and is still refused.
  const std::string identity = "invalid Agent-native flow identity or objective";
  run_cases(
      {
          {"schema 1 with limits", [](json& c, auto&) { c["schema_version"] = 1; }, header},
          {"no schema_version", [](json& c, auto&) { c.erase("schema_version"); }, header},
          {"schema_version 2.0", [](json& c, auto&) { c["schema_version"] = 2.0; }, header},
          {"schema_version \"2\"", [](json& c, auto&) { c["schema_version"] = "2"; }, header},
          {"schema_version 4", [](json& c, auto&) { c["schema_version"] = 4; }, header},
          {"unknown member", [](json& c, auto&) { c["result_stage"] = "author"; }, header},
          {"other coordination", [](json& c, auto&) { c["coordination_policy"] = "fixed"; }, header},
          {"no coordination", [](json& c, auto&) { c.erase("coordination_policy"); }, header},
          {"sequential", [](json& c, auto&) { c["execution_strategy"] = "sequential"; }, policy},
          {"no completion policy", [](json& c, auto&) { c.erase("completion_policy"); }, policy},
          {"limits an array", [](json& c, auto&) { c["limits"] = json::array({2, 2, 300000, 7200000, 300000}); },
           "flow_contract limits must be an object"},
          {"no limits", [](json& c, auto&) { c.erase("limits"); }, "flow_contract limits must be an object"},
          {"inactivity equals deadline", [](json& c, auto&) { c["limits"]["inactivity_ms"] = 7200000; }, limits},
          {"concurrency above approaches", [](json& c, auto&) { c["limits"]["max_concurrency"] = 3; }, limits},
          {"concurrency 0", [](json& c, auto&) { c["limits"]["max_concurrency"] = 0; }, limits},
          {"retry budget 2.0", [](json& c, auto&) { c["limits"]["retry_budget"] = 2.0; }, limits},
          {"retry budget 6", [](json& c, auto&) { c["limits"]["retry_budget"] = 6; }, limits},
          {"retry budget -1", [](json& c, auto&) { c["limits"]["retry_budget"] = -1; }, limits},
          {"inactivity 29999", [](json& c, auto&) { c["limits"]["inactivity_ms"] = 29999; }, limits},
          {"cadence above an hour", [](json& c, auto&) { c["limits"]["report_cadence_ms"] = 3600001; }, limits},
          {"missing limit", [](json& c, auto&) { c["limits"].erase("report_cadence_ms"); }, limits},
          {"extra limit", [](json& c, auto&) { c["limits"]["max_forks"] = 2; }, limits},
          {"companion upper case",
           [](json& c, auto&) { c["companion_request_id"] = "123E4567-E89B-42D3-A456-426614174000"; }, companion},
          {"companion without hyphens",
           [](json& c, auto&) { c["companion_request_id"] = "123e4567e89b42d3a456426614174000"; }, companion},
          {"companion version 7",
           [](json& c, auto&) { c["companion_request_id"] = "123e4567-e89b-72d3-a456-426614174000"; }, companion},
          {"companion a number", [](json& c, auto&) { c["companion_request_id"] = 7; }, companion},
          {"companion null", [](json& c, auto&) { c["companion_request_id"] = nullptr; }, companion},
          {"flow_id with a dot", [](json& c, auto&) { c["flow_id"] = "a.b"; }, identity},
          {"flow_id of 129 bytes", [](json& c, auto&) { c["flow_id"] = repeat("a", 129); }, identity},
          {"no flow_id", [](json& c, auto&) { c.erase("flow_id"); }, identity},
          {"flow_name of 201 characters", [](json& c, auto&) { c["flow_name"] = repeat("\u00e9", 201); }, identity},
          {"blank flow_name", [](json& c, auto&) { c["flow_name"] = " \u3000\t"; }, identity},
          {"blank objective", [](json& c, auto&) { c["objective"] = "   "; }, identity},
          {"objective of 8001 characters", [](json& c, auto&) { c["objective"] = repeat("o", 8001); }, identity},
      },
      native_contract);
}

TEST(FlowContract, AgentNativeStagesAgainstTheirApproaches) {
  // Stages are named in two ways. Faults within a stage give its index, while a mismatch with the
  // approach gives the stage's key, so the second stage appears as "second" and not by its role.
  const std::string stage0 = "invalid flow_contract stage at index 0";
  const std::string stage1 = "invalid flow_contract stage at index 1";
  const std::string author_mismatch = "flow_contract stage author does not match its supervised approach";
  const std::string second_mismatch = "flow_contract stage second does not match its supervised approach";
  run_cases(
      {
          {"stages an object", [](json& c, auto&) { c["stages"] = json::object(); },
           "flow_contract stages must be an array"},
          {"no stages", [](json& c, auto&) { c.erase("stages"); }, "flow_contract stages must be an array"},
          {"3 stages for 2 approaches", [](json& c, auto&) { c["stages"].push_back(c["stages"][1]); },
           "flow_contract stages must map one-to-one to approaches"},
          {"no approaches: the limits count them first",
           [](json& c, std::vector<json>& a) {
             // With no approaches, max_concurrency 2 is already above their number 0, so the
             // limits message comes before the stage count is looked at. The schema 1 table has
             // the same case without limits and reaches the count rule.
             c["stages"] = json::array();
             a.clear();
           },
           "invalid Agent-native flow limits"},
          {"stage 1 a string", [](json& c, auto&) { c["stages"][1] = "reviewer"; },
           "flow_contract stages[1] must be an object"},
          {"extra stage member", [](json& c, auto&) { c["stages"][1]["depends_on"] = json::array(); },
           "flow_contract stages[1] has unknown fields"},
          {"criteria missing", [](json& c, auto&) { c["stages"][1].erase("success_criteria"); },
           "flow_contract stages[1] has invalid criteria"},
          {"criteria a string", [](json& c, auto&) { c["stages"][0]["success_criteria"] = "a"; },
           "flow_contract stages[0] has invalid criteria"},
          {"key of stage 0 repeated", [](json& c, auto&) { c["stages"][1]["key"] = "author"; }, stage1},
          {"empty key", [](json& c, auto&) { c["stages"][0]["key"] = ""; }, stage0},
          {"key of 129 bytes", [](json& c, auto&) { c["stages"][0]["key"] = repeat("k", 129); }, stage0},
          {"key a number", [](json& c, auto&) { c["stages"][0]["key"] = 1; }, stage0},
          {"blank role", [](json& c, auto&) { c["stages"][0]["role"] = "  "; }, stage0},
          {"role of 201 characters", [](json& c, auto&) { c["stages"][0]["role"] = repeat("r", 201); }, stage0},
          {"responsibility of 4001 characters",
           [](json& c, auto&) { c["stages"][1]["responsibility"] = repeat("\u00e9", 4001); }, stage1},
          {"no responsibility", [](json& c, auto&) { c["stages"][1].erase("responsibility"); }, stage1},
          {"unknown agent", [](json& c, auto&) { c["stages"][0]["agent_type"] = "gemini"; }, stage0},
          {"no criteria items", [](json& c, auto&) { c["stages"][0]["success_criteria"] = json::array(); }, stage0},
          {"eleven criteria",
           [](json& c, auto&) { c["stages"][0]["success_criteria"] = json(std::vector<std::string>(11, "x")); },
           stage0},
          {"blank criterion", [](json& c, auto&) { c["stages"][0]["success_criteria"][1] = "\n"; }, stage0},
          {"criterion of 501 characters",
           [](json& c, auto&) { c["stages"][0]["success_criteria"][1] = repeat("c", 501); }, stage0},
          {"criterion a number", [](json& c, auto&) { c["stages"][0]["success_criteria"][1] = 2; }, stage0},
          {"role Author, label author", [](json& c, auto&) { c["stages"][0]["role"] = "Author"; }, author_mismatch},
          {"criteria in another order",
           [](json&, std::vector<json>& a) { a[0]["success_criteria"] = {"b", "a"}; }, author_mismatch},
          {"approach criteria a string", [](json&, std::vector<json>& a) { a[0]["success_criteria"] = "a"; },
           author_mismatch},
          {"another agent", [](json&, std::vector<json>& a) { a[1]["agent_type"] = "claude"; }, second_mismatch},
          {"approach agent unknown", [](json&, std::vector<json>& a) { a[1]["agent_type"] = "robot"; },
           second_mismatch},
          {"other recipe", [](json&, std::vector<json>& a) { a[1]["validator_recipe"] = "git_integrity"; },
           second_mismatch},
          {"stage recipe missing", [](json& c, auto&) { c["stages"][1].erase("validator_recipe"); },
           second_mismatch},
          {"stage recipe unknown",
           [](json& c, std::vector<json>& a) {
             // Both sides get the same unknown name, so they agree and the refusal can't come from
             // a difference. Equality is not enough: the recipe must also be a known one.
             c["stages"][1]["validator_recipe"] = "lint";
             a[1]["validator_recipe"] = "lint";
           },
           second_mismatch},
          {"first failure wins",
           [](json& c, auto&) {
             // Both stages are broken, the second so badly that it isn't an object. The answer is
             // still the first stage's mismatch, so stage 0 is compared with its approach before
             // the shape of stage 1 is judged.
             c["stages"][0]["role"] = "Author";
             c["stages"][1] = 5;
           },
           author_mismatch},
      },
      native_contract);
}

TEST(FlowContract, SchemaOneAllowsOnlyItsOwnMembers) {
  run_cases(
      {
          {"recipe on a stage", [](json& c, auto&) { c["stages"][0]["validator_recipe"] = "git_integrity"; },
           "flow_contract stages[0] has unknown fields"},
          {"execution strategy", [](json& c, auto&) { c["execution_strategy"] = "parallel-consensus"; },
           "invalid Agent-native flow_contract header"},
          {"no stages for no approaches",
           [](json& c, std::vector<json>& a) {
             // The counts agree, 0 and 0, and the contract is still refused: one-to-one also
             // requires at least one stage.
             c["stages"] = json::array();
             a.clear();
           },
           "flow_contract stages must map one-to-one to approaches"},
          {"six stages for six approaches",
           [](json& c, std::vector<json>& a) {
             // Two seats plus four make six on both sides, so the counts agree here too, and the
             // refusal shows that there is an upper bound on the number of stages.
             for (int i = 0; i < 4; ++i) {
               json stage = c["stages"][1];
               // Distinct keys, extra-0 to extra-3, keep the repeated-key rule out of this case.
               stage["key"] = "extra-" + std::to_string(i);
               c["stages"].push_back(stage);
               a.push_back(a[1]);
             }
           },
           "flow_contract stages must map one-to-one to approaches"},
          // Recipes are not compared in schema 1.
          {"approach recipe differs", [](json&, std::vector<json>& a) { a[0]["validator_recipe"] = "x"; },
           "accepted"},
      },
      schema1_contract);
}

// A contract that holds every rule, padded with four-byte characters to
// exactly `bytes` compact bytes: a responsibility of 1000 of them, then the
// objective (of at most 8000 characters).
json contract_of_size(std::size_t bytes) {
  json contract = native_contract();
  // The objective alone can't fill the contract: 8000 characters of four bytes are 32000, which is
  // 768 short of 32768. These 4000 bytes take up the slack and leave the objective below its own
  // limit.
  contract["stages"][1]["responsibility"] = repeat("\U0001F600", 1000);
  contract["objective"] = "";
  // Measured with an empty objective in place, so its name and quotes are already counted and each
  // byte added later grows the dump by one.
  const std::size_t base = vorlith_core::json::dump_compact(contract).size();
  // The subtraction is unsigned, so bytes must not be smaller than base, or the fill wraps round
  // to a huge number.
  const std::size_t fill = bytes - base;
  // The remainder is made up with one-byte letters. A fill of 10, for instance, gives two
  // four-byte characters and "oo", 8 + 2 bytes.
  contract["objective"] = repeat("\U0001F600", fill / 4) + repeat("o", fill % 4);
  return contract;
}

TEST(FlowContract, TheCompactContractIsBoundedAt32KiB) {
  json at_bound = contract_of_size(32768);
  // The size is asserted first, because the verdict says something about the bound only if the
  // builder hit it exactly. 32768 is 32 times 1024, and that size itself still passes.
  ASSERT_EQ(vorlith_core::json::dump_compact(at_bound).size(), 32768u);
  EXPECT_EQ(parse_error(at_bound, native_approaches()), "accepted");
  json over = contract_of_size(32769);
  ASSERT_EQ(vorlith_core::json::dump_compact(over).size(), 32769u);
  EXPECT_EQ(parse_error(over, native_approaches()), "flow_contract exceeds 32 KiB");
}

TEST(FlowContract, GraphContractsGoToTheFlowStoreDecoder) {
  using vorlith_supervisor::flow_contract::FlowGraphContract;
  // Schema 3 holding only agent-native members: the decoder's own message,
  // whatever it is.
  json schema3 = native_contract();
  // Only the number changes; the strategy stays parallel-consensus. The integer 3 is thus enough
  // on its own to send a contract to the decoder.
  schema3["schema_version"] = 3;
  auto decoded = FlowGraphContract::from_value(schema3);
  ASSERT_FALSE(decoded.has_value());
  // Two separate promises: the decoder's message is passed on as it is, and its present wording is
  // the one below. If the decoder is reworded, only the second expectation fails.
  EXPECT_EQ(parse_error(schema3, native_approaches()), decoded.error());
  EXPECT_EQ(parse_error(schema3, native_approaches()), "missing field `depends_on`");

  // The graph family has its own wording and compares more than schema 2 does: goal with objective
  // and task with responsibility must be equal as well. Agent types are again matched by meaning,
  // so " CLAUDE-code" passes for "claude".
  const std::string bounds = "Invalid Flow graph identity, execution policy or bounds";
  const std::string author = "Flow graph stage author does not match its supervised approach";
  const std::string second = "Flow graph stage second does not match its supervised approach";
  run_cases(
      {
          {"schema 2 with dependency-graph", [](json& c, auto&) { c["schema_version"] = 2; }, bounds},
          {"schema 3.0 is not schema 3",
           [](json& c, auto&) {
             // Both changes are needed. The dependency-graph strategy alone leads to the decoder,
             // as the schema 2 row shows, so it is replaced too; then 3.0 is left to the agent's
             // own header rule, which refuses it.
             c["schema_version"] = 3.0;
             c["execution_strategy"] = "parallel-consensus";
           },
           "invalid Agent-native flow_contract header"},
          {"a cycle",
           [](json& c, auto&) {
             // The second stage already depends on the author, so this edge closes the loop. The
             // input is set to the same stage, keeping it among the stage's dependencies as
             // graph_contract does.
             c["stages"][0]["depends_on"] = json::array({"second"});
             c["stages"][0]["input_from"] = "second";
           },
           "Flow dependencies contain a cycle"},
          {"over 32 KiB", [](json& c, auto&) { c["padding"] = repeat("p", 32768); },
           "Flow graph contract exceeds 32 KiB"},
          {"3 approaches", [](json&, std::vector<json>& a) { a.push_back(a[1]); },
           "Flow graph stages must map one-to-one to approaches"},
          {"goal is not the objective", [](json&, std::vector<json>& a) { a[0]["goal"] = "Something else"; },
           author},
          {"label is not the role", [](json&, std::vector<json>& a) { a[1]["label"] = "Second opinion"; }, second},
          {"task is not the responsibility", [](json&, std::vector<json>& a) { a[1]["task"] = "Review."; },
           second},
          {"other agent", [](json&, std::vector<json>& a) { a[0]["agent_type"] = "codex-cli"; }, author},
          {"other recipe", [](json&, std::vector<json>& a) { a[0]["validator_recipe"] = "project_checks_v1"; },
           author},
          {"no recipe", [](json&, std::vector<json>& a) { a[0].erase("validator_recipe"); }, author},
          {"criteria reordered", [](json&, std::vector<json>& a) { a[0]["success_criteria"] = {"b", "a"}; },
           author},
          {"same agent in other words",
           [](json&, std::vector<json>& a) { a[0]["agent_type"] = " CLAUDE-code"; }, "accepted"},
      },
      graph_contract);
}

TEST(FlowContract, UnknownKeysAgainstAnAllowList) {
  const std::vector<json> approaches = native_approaches();
  EXPECT_FALSE(has_unknown_key(approaches[0], vorlith_agent::tools::orchestration::kApproachMembers));
  json extra = approaches[0];
  // One member more than the list allows is enough to turn the answer, even though all the others
  // are known.
  extra["model"] = "x";
  EXPECT_TRUE(has_unknown_key(extra, vorlith_agent::tools::orchestration::kApproachMembers));
  EXPECT_FALSE(has_unknown_key(json::object(), {"a"}));
  // Names are compared with case: "A" is unknown where only "a" is allowed. The double braces
  // build an object with one member.
  EXPECT_TRUE(has_unknown_key(json{{"A", 1}}, {"a"}));
  // An array has no keys, so none is unknown. The result false therefore doesn't show that the
  // value is an object; a caller has to check that itself.
  EXPECT_FALSE(has_unknown_key(json::array({"x"}), {"a"}));
}

}  // namespace
