// vorlith-tests: one thread
// Flow graph contracts: their strict reading, canonical text and digest,
// the validation rules, the agent type table and the built-in presets.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/vocabulary/success_criteria.hpp"

namespace {

using namespace vorlith_supervisor::flow_contract;

// Builds a stage that meets the per-stage rules as it stands, so a test names only the key and the
// links that matter to it. The key is woven into role and responsibility: stage("b", {"a"}, "a")
// has role "role b" and takes its code from a. Without links the stage is a root with no code
// input.
FlowGraphStage stage(std::string key, std::vector<std::string> depends_on = {},
                     std::optional<std::string> input_from = std::nullopt) {
  FlowGraphStage s;
  s.key = std::move(key);
  // Reads s.key and not the parameter, which was moved from on the line above and no longer has a
  // content to rely on.
  s.role = "role " + s.key;
  s.agent_type = "codex";
  s.responsibility = "work of " + s.key;
  s.success_criteria = {"done"};
  s.validator_recipe = "git_integrity";
  s.depends_on = std::move(depends_on);
  s.input_from = std::move(input_from);
  return s;
}

// Stage b builds on stage a and is the result.
FlowGraphContract two_stages() {
  FlowGraphContract c;
  c.schema_version = 3;
  c.flow_id = "flow-1";
  c.flow_name = "Flow";
  c.objective = "Do it.";
  c.coordination_policy = "adaptive-supervisor";
  c.execution_strategy = "dependency-graph";
  c.completion_policy = "validator-backed-supervisor";
  // Filled by position, in the order the limits object has in kOrdered: max_concurrency,
  // retry_budget, inactivity_ms, branch_deadline_ms, report_cadence_ms. The concurrency equals the
  // number of stages, so the validation cases need only 3 to go beyond it.
  c.limits = {2, 2, 300000, 7200000, 300000};
  // b names a twice on purpose: a stage with dependencies must also say which one of them supplies
  // its code, and a root must name none.
  c.stages = {stage("a"), stage("b", {"a"}, "a")};
  c.result_stage = "b";
  return c;
}

// A text that does not parse is recorded as a test failure, yet the test goes on with a JSON null,
// because EXPECT_TRUE does not leave the function. The error is only asked for when the check
// fails, so a good value is not queried for one.
nlohmann::json value_of(std::string_view text) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  EXPECT_TRUE(value) << value.error().display();
  return value ? *value : nlohmann::json();
}

// Folds both results into one string, so a table of cases compares with a single EXPECT_EQ. A
// value that should have been refused shows up as "accepted" in place of the reader's text.
std::string failure_of(const nlohmann::json& value) {
  auto contract = FlowGraphContract::from_value(value);
  return contract ? std::string("accepted") : contract.error();
}

// The exact bytes of two_stages() in canonical form: fixed member order, no spaces, and an unset
// optional left out instead of written as null. Stage a therefore has no input_from and the
// contract no companion_request_id. The tests also hash this text and change copies of its parsed
// value, so it has to stay in step with two_stages().
constexpr std::string_view kOrdered =
    R"({"schema_version":3,"flow_id":"flow-1","flow_name":"Flow","objective":"Do it.",)"
    R"("coordination_policy":"adaptive-supervisor","execution_strategy":"dependency-graph",)"
    R"("completion_policy":"validator-backed-supervisor","limits":{"max_concurrency":2,"retry_budget":2,)"
    R"("inactivity_ms":300000,"branch_deadline_ms":7200000,"report_cadence_ms":300000},"stages":[)"
    R"({"key":"a","role":"role a","agent_type":"codex","responsibility":"work of a","success_criteria":["done"],)"
    R"("validator_recipe":"git_integrity","depends_on":[]},)"
    R"({"key":"b","role":"role b","agent_type":"codex","responsibility":"work of b","success_criteria":["done"],)"
    R"("validator_recipe":"git_integrity","depends_on":["a"],"input_from":"a"}],"result_stage":"b"})";

TEST(FlowContract, CanonicalTextNormalisesOrderSpaceAndNullOptionals) {
  EXPECT_EQ(two_stages().to_canonical_json(), kOrdered);
  // Differs from kOrdered only in what the canonical form ignores: member order, white space and
  // optionals given as null. The order inside the stages array is kept, since list order is part
  // of the contract and of its digest.
  constexpr std::string_view shuffled = R"( {
    "result_stage": "b", "companion_request_id": null,
    "stages": [
      {"depends_on": [], "key": "a", "input_from": null, "validator_recipe": "git_integrity",
       "success_criteria": ["done"], "responsibility": "work of a", "agent_type": "codex", "role": "role a"},
      {"input_from": "a", "depends_on": ["a"], "validator_recipe": "git_integrity", "success_criteria": ["done"],
       "responsibility": "work of b", "agent_type": "codex", "role": "role b", "key": "b"}
    ],
    "limits": {"report_cadence_ms": 300000, "branch_deadline_ms": 7200000, "inactivity_ms": 300000,
               "retry_budget": 2, "max_concurrency": 2},
    "completion_policy": "validator-backed-supervisor", "execution_strategy": "dependency-graph",
    "coordination_policy": "adaptive-supervisor", "objective": "Do it.", "flow_name": "Flow",
    "flow_id": "flow-1", "schema_version": 3 } )";
  auto contract = FlowGraphContract::from_value(value_of(shuffled));
  ASSERT_TRUE(contract) << contract.error();
  EXPECT_EQ(*contract, two_stages());
  EXPECT_EQ(contract->to_canonical_json(), kOrdered);
  // The digest is SHA-256 over the canonical text, not over the text that was read, so two
  // spellings of one contract share it. As lower-level proof of the format, its hex form has 64
  // digits.
  EXPECT_EQ(flow_contract_sha256(*contract), vorlith_core::sha256_hex(kOrdered));
  EXPECT_EQ(flow_contract_sha256(*contract).size(), 64u);

  // The same contract read from text as a preset member decodes alike.
  auto preset = Preset::parse(R"({"preset":"p","description":"d","contract":)" + std::string(shuffled) + "}");
  ASSERT_TRUE(preset) << preset.error().display();
  EXPECT_EQ(preset->contract, two_stages());
}

TEST(FlowContract, CanonicalStringsUseShortEscapesAndKeepEverythingElseRaw) {
  auto c = two_stages();
  c.objective = "tab\there \x01 a/b \xC3\xA9 \"q\" \\ \x7F\r\n\b\f";
  c.companion_request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string text = c.to_canonical_json();
  // The expected text alternates raw and ordinary literals: in a raw literal \t is a backslash and
  // a letter, as the output has it, while the bytes C3 A9 and 7F can only be spelled by escapes in
  // an ordinary one.
  EXPECT_NE(text.find(R"("objective":"tab\there \u0001 a/b )"
                      "\xC3\xA9"
                      R"( \"q\" \\ )"
                      "\x7F"
                      R"(\r\n\b\f")"),
            std::string::npos)
      << text;
  // The optional request id is the last member when it is set, directly after result_stage.
  EXPECT_TRUE(text.ends_with(R"("result_stage":"b","companion_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"))
      << text;
}

TEST(FlowContract, DigestFollowsEveryValueAndOrderInsideLists) {
  auto base = two_stages();
  // a and b are independent and c needs both, so either order of a and b, in the stage list or in
  // c's dependencies, describes the same graph. That leaves order as the sole difference in two of
  // the three variants.
  base.stages = {stage("a"), stage("b"), stage("c", {"a", "b"}, "a")};
  base.result_stage = "c";
  // The comparison starts from a contract that passes validation, so the digests differ for a
  // meaningful contract and not for a malformed one.
  ASSERT_EQ(base.validate(), std::nullopt);
  auto reordered = base;
  // The same set of dependencies in another order still gives another digest: nothing is sorted
  // before hashing.
  reordered.stages[2].depends_on = {"b", "a"};
  auto criterion = base;
  criterion.stages[0].success_criteria = {"done."};
  auto stage_order = base;
  std::swap(stage_order.stages[0], stage_order.stages[1]);
  for (const auto* other : {&reordered, &criterion, &stage_order})
    EXPECT_NE(flow_contract_sha256(*other), flow_contract_sha256(base)) << other->to_canonical_json();
}

// Reading checks shape only: key names, types, integer ranges and array lengths. The rules about
// content, such as which schema version is accepted, belong to validate() and are tested apart
// from this.
TEST(FlowContract, StrictReadingRefusesWithTheReaderTexts) {
  const nlohmann::json valid = value_of(kOrdered);
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string expected;
  };
  // The edges behind some cases: 4294967296 is 2^32, one more than a u32 holds; 300000.0 has a
  // whole value but is refused for being a float; a limits array with 4 elements and one with 6
  // fail with different texts. An unknown key is answered with the list of known keys in member
  // order, optional ones included.
  const std::vector<Case> cases{
      {"sixth limit", [](auto& v) { v["limits"]["max_forks"] = 2; },
       "unknown field `max_forks`, expected one of `max_concurrency`, `retry_budget`, `inactivity_ms`, "
       "`branch_deadline_ms`, `report_cadence_ms`"},
      {"unknown stage key", [](auto& v) { v["stages"][0]["model"] = "x"; },
       "unknown field `model`, expected one of `key`, `role`, `agent_type`, `responsibility`, `success_criteria`, "
       "`validator_recipe`, `depends_on`, `input_from`"},
      {"unknown contract key", [](auto& v) { v["x"] = 1; },
       "unknown field `x`, expected one of `schema_version`, `flow_id`, `flow_name`, `objective`, "
       "`coordination_policy`, `execution_strategy`, `completion_policy`, `limits`, `stages`, `result_stage`, "
       "`companion_request_id`"},
      {"schema version past u32", [](auto& v) { v["schema_version"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"negative retry budget", [](auto& v) { v["limits"]["retry_budget"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"float milliseconds", [](auto& v) { v["limits"]["inactivity_ms"] = 300000.0; },
       "invalid type: floating point `300000.0`, expected u64"},
      {"stage without depends_on", [](auto& v) { v["stages"][0].erase("depends_on"); },
       "missing field `depends_on`"},
      {"criteria not texts", [](auto& v) { v["stages"][0]["success_criteria"] = nlohmann::json::array({1}); },
       "invalid type: integer `1`, expected a string"},
      {"limits as a short array", [](auto& v) { v["limits"] = nlohmann::json::array({1, 2, 30000, 60000}); },
       "invalid length 4, expected struct FlowGraphLimits with 5 elements"},
      {"limits as a long array",
       [](auto& v) { v["limits"] = nlohmann::json::array({1, 2, 30000, 60000, 60000, 1}); },
       "invalid length 6, expected fewer elements in array"},
      {"contract not an object", [](auto& v) { v = "x"; },
       "invalid type: string \"x\", expected struct FlowGraphContract"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over to the next one.
    nlohmann::json v = valid;
    c.change(v);
    EXPECT_EQ(failure_of(v), c.expected) << c.name;
  }

  // The array form in key order reads like the object.
  nlohmann::json positional = nlohmann::json::array();
  for (const char* key : {"schema_version", "flow_id", "flow_name", "objective", "coordination_policy",
                          "execution_strategy", "completion_policy", "limits", "stages", "result_stage"})
    positional.push_back(valid[key]);
  // The array form needs a slot for the optional last member too, which the object form may leave
  // out. Ten elements are therefore one short of eleven.
  EXPECT_EQ(failure_of(positional), "invalid length 10, expected struct FlowGraphContract with 11 elements");
  // A null fills the slot of companion_request_id and reads as unset, so the result equals
  // two_stages().
  positional.push_back(nullptr);
  auto read = FlowGraphContract::from_value(positional);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, two_stages());
}

TEST(FlowContract, ValueOverTheBoundIsRefusedBeforeAnyKeyIsRead) {
  nlohmann::json v = value_of(kOrdered);
  v["unknown_padding"] = "";
  // Measured with the padding key present but empty. Each 'x' then adds one byte, which makes the
  // following sizes exact: one byte over the bound, then precisely on it.
  const std::size_t base = vorlith_core::json::dump_compact(v).size();
  v["unknown_padding"] = std::string(kMaxContractBytes - base + 1, 'x');
  ASSERT_EQ(vorlith_core::json::dump_compact(v).size(), kMaxContractBytes + 1);
  EXPECT_EQ(failure_of(v), "Flow graph contract exceeds 32 KiB");
  // On the bound the size check passes and the unknown key is reported instead. The pair of
  // results shows that the size is checked first and that the bound itself is still allowed.
  v["unknown_padding"] = std::string(kMaxContractBytes - base, 'x');
  EXPECT_EQ(failure_of(v), "unknown field `unknown_padding`, expected one of `schema_version`, `flow_id`, "
                           "`flow_name`, `objective`, `coordination_policy`, `execution_strategy`, "
                           "`completion_policy`, `limits`, `stages`, `result_stage`, `companion_request_id`");
}

TEST(FlowContract, ValidationReportsTheFirstBrokenRule) {
  const std::string bounds = "Invalid Flow graph identity, execution policy or bounds";
  const std::string stage_text = "Invalid or duplicate Flow stage";
  const std::string canonical_id = "Companion request id must be canonical";
  // Makes n characters of two bytes each, to tell limits in characters from limits in bytes. A
  // flow name of 200 such characters (400 bytes) passes, while a criterion of 300 (600 bytes)
  // fails against a limit of 500 bytes.
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(FlowGraphContract&)> change;
    // Empty when the changed contract is still valid.
    std::optional<std::string> expected;
  };
  // Cases sit on both sides of a limit where they can, and some fix the order of the rules. With
  // result_stage "a", stage b does not contribute to the result either, but the terminal-stage
  // text wins. Other spellings of a UUID are told to be canonical; only a text that is no UUID is
  // called invalid.
  const std::vector<Case> cases{
      {"as built", [](auto&) {}, std::nullopt},
      {"schema version 2", [](auto& c) { c.schema_version = 2; }, bounds},
      {"parallel strategy", [](auto& c) { c.execution_strategy = "parallel-consensus"; }, bounds},
      {"flow id of 128 bytes", [](auto& c) { c.flow_id = std::string(128, 'F'); }, std::nullopt},
      {"flow id of 129 bytes", [](auto& c) { c.flow_id = std::string(129, 'F'); }, bounds},
      {"flow id with a space", [](auto& c) { c.flow_id = "a b"; }, bounds},
      {"flow id with a non-ASCII letter", [](auto& c) { c.flow_id = "caf\xC3\xA9"; }, bounds},
      {"flow name of 200 two-byte characters", [&](auto& c) { c.flow_name = chars(200); }, std::nullopt},
      {"flow name of 201 characters", [&](auto& c) { c.flow_name = chars(201); }, bounds},
      {"blank objective", [](auto& c) { c.objective = " \t\xE3\x80\x80"; }, bounds},
      {"deadline 604800001", [](auto& c) { c.limits.branch_deadline_ms = 604800001; }, bounds},
      {"deadline 604800000 after a day of inactivity",
       [](auto& c) {
         // 604800000 ms is seven days and 86400000 ms is one. Both values are accepted together,
         // and one more millisecond of deadline is refused in the case before.
         c.limits.branch_deadline_ms = 604800000;
         c.limits.inactivity_ms = 86400000;
       },
       std::nullopt},
      {"inactivity equal to the deadline", [](auto& c) { c.limits.inactivity_ms = c.limits.branch_deadline_ms; },
       bounds},
      {"retry budget 6", [](auto& c) { c.limits.retry_budget = 6; }, bounds},
      {"max concurrency 0", [](auto& c) { c.limits.max_concurrency = 0; }, bounds},
      {"max concurrency above the stages", [](auto& c) { c.limits.max_concurrency = 3; }, bounds},
      {"report cadence 59999", [](auto& c) { c.limits.report_cadence_ms = 59999; }, bounds},
      {"no stages", [](auto& c) { c.stages.clear(); }, bounds},
      {"companion id canonical", [](auto& c) { c.companion_request_id = "0f8fad5b-d9cb-469f-a165-70867728950e"; },
       std::nullopt},
      {"companion id upper case",
       [](auto& c) { c.companion_request_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, canonical_id},
      {"companion id braced", [](auto& c) { c.companion_request_id = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; },
       canonical_id},
      {"companion id of 32 digits", [](auto& c) { c.companion_request_id = "0f8fad5bd9cb469fa16570867728950e"; },
       canonical_id},
      {"companion id as a URN",
       [](auto& c) { c.companion_request_id = "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"; }, canonical_id},
      {"companion id version 0", [](auto& c) { c.companion_request_id = "0f8fad5b-d9cb-069f-a165-70867728950e"; },
       canonical_id},
      {"companion id version 6", [](auto& c) { c.companion_request_id = "0f8fad5b-d9cb-669f-a165-70867728950e"; },
       canonical_id},
      {"companion id variant c", [](auto& c) { c.companion_request_id = "0f8fad5b-d9cb-469f-c165-70867728950e"; },
       canonical_id},
      {"companion id no UUID", [](auto& c) { c.companion_request_id = "xyz"; }, "Invalid companion request id"},
      {"duplicate stage key", [](auto& c) { c.stages[1].key = "a"; }, stage_text},
      {"agent type Claude-Code", [](auto& c) { c.stages[0].agent_type = "Claude-Code"; }, std::nullopt},
      {"unknown agent type", [](auto& c) { c.stages[0].agent_type = "gpt"; }, stage_text},
      {"unknown recipe", [](auto& c) { c.stages[0].validator_recipe = "tests"; }, stage_text},
      {"eleven criteria", [](auto& c) { c.stages[0].success_criteria.assign(11, "x"); }, stage_text},
      {"criterion of 500 bytes", [](auto& c) { c.stages[0].success_criteria = {std::string(500, 'x')}; },
       std::nullopt},
      {"criterion of 300 two-byte characters", [&](auto& c) { c.stages[0].success_criteria = {chars(300)}; },
       stage_text},
      {"bad last role and bad first dependency",
       [](auto& c) {
         // The wrong dependency is in the first stage and the blank role in the last. The role is
         // reported, so the stage texts are checked for the whole list before any dependency is
         // looked at.
         c.stages[0].depends_on = {"nowhere"};
         c.stages[1].role = " ";
       },
       stage_text},
      {"self dependency",
       [](auto& c) {
         // The code input is among the dependencies here, which leaves the reference to itself as
         // the only fault.
         c.stages[0].depends_on = {"a"};
         c.stages[0].input_from = "a";
       },
       "Invalid dependencies or code input for stage a"},
      {"dependency twice", [](auto& c) { c.stages[1].depends_on = {"a", "a"}; },
       "Invalid dependencies or code input for stage b"},
      {"dependencies without code input", [](auto& c) { c.stages[1].input_from.reset(); },
       "Invalid dependencies or code input for stage b"},
      {"code input without dependencies", [](auto& c) { c.stages[0].input_from = "b"; },
       "Invalid dependencies or code input for stage a"},
      {"two stages wrong names the first",
       [](auto& c) {
         // Both stages break the same rule. The text names a, the first in list order.
         c.stages[0].input_from = "b";
         c.stages[1].input_from.reset();
       },
       "Invalid dependencies or code input for stage a"},
      {"code input outside the dependencies",
       [](auto& c) {
         // Stage b stays correct with two dependencies and code from one of them. Only c is wrong:
         // it has a code input but depends on nothing.
         c.stages.push_back(stage("c"));
         c.stages[1].depends_on = {"a", "c"};
         c.stages[1].input_from = "a";
         c.stages[2].input_from = "a";
       },
       "Invalid dependencies or code input for stage c"},
      {"A and B depend on each other",
       [](auto& c) {
         // Each stage is well formed by itself, so the per-stage rule passes and the cycle is what
         // remains to be found.
         c.stages[0].depends_on = {"b"};
         c.stages[0].input_from = "b";
       },
       "Flow dependencies contain a cycle"},
      {"two independent stages",
       [](auto& c) {
         // b is still a terminal stage and a valid result, but a no longer leads to it.
         c.stages[1].depends_on.clear();
         c.stages[1].input_from.reset();
       },
       "Every Flow stage must contribute to the result stage"},
      {"result stage depended on", [](auto& c) { c.result_stage = "a"; }, "Flow result must identify a terminal stage"},
      {"result stage names no stage", [](auto& c) { c.result_stage = "z"; },
       "Flow result must identify a terminal stage"},
  };
  for (const auto& c : cases) {
    auto contract = two_stages();
    c.change(contract);
    EXPECT_EQ(contract.validate(), c.expected) << c.name;
  }
}

TEST(FlowContract, ValidationBoundsTheCanonicalText) {
  auto c = two_stages();
  // One at a time suits a chain, and it stays within the stage count however many stages are
  // added.
  c.limits.max_concurrency = 1;
  c.stages.clear();
  std::string previous;
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    // The first stage is a root and each later one builds on the stage before, so the five form a
    // chain in which a to d all contribute to e. No graph rule can fail before the size rule.
    auto s = previous.empty() ? stage(key) : stage(key, {previous}, previous);
    // Each text keeps to its own limit; only the sum is too large. A stage carries 4000 + 10 * 500
    // = 9000 letters, so five carry 45000, well over 32 KiB.
    s.responsibility = std::string(4000, 'r');
    s.success_criteria.assign(10, std::string(500, 'x'));
    c.stages.push_back(s);
    previous = key;
  }
  c.result_stage = "e";
  ASSERT_GT(c.to_canonical_json().size(), kMaxContractBytes);
  EXPECT_EQ(c.validate(), "Flow graph contract exceeds 32 KiB");
  // With four criteria a stage carries 4000 + 4 * 500 = 6000 letters. Five stages make 30000, and
  // the remaining keys and punctuation fit under the bound.
  for (auto& s : c.stages) s.success_criteria.resize(4);
  ASSERT_LE(c.to_canonical_json().size(), kMaxContractBytes);
  EXPECT_EQ(c.validate(), std::nullopt);
}

TEST(FlowContract, SupervisedAgentTypes) {
  // Names are trimmed, matched without regard to case and mapped from their aliases, as in E2B to
  // e2b-sandbox. Trimming covers the wide space and the no-break space too. The match is on the
  // whole name, so "claude-code-extra" finds nothing. The literal before "amp" is split because
  // the a would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
      {"claude", "claude"},      {"  Claude-Code\t", "claude"}, {"codex", "codex"},   {"CODEX-CLI", "codex"},
      {"opencode", "opencode"},  {"Amp", "amp"},                {"E2B", "e2b-sandbox"}, {"e2b-sandbox", "e2b-sandbox"},
      {"\xE3\x80\x80" "amp\xC2\xA0", "amp"},
      {"", std::nullopt},        {" \t ", std::nullopt},        {"claude code", std::nullopt},
      {"gemini", std::nullopt},  {"claude-code-extra", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(SupervisedAgentType::parse(text), expected) << text;
}

TEST(FlowContract, SuccessCriteriaCheck) {
  using vorlith_supervisor::check_success_criteria;
  // The check returns something only when it finds a fault, so EXPECT_FALSE means accepted. An
  // empty list is accepted here.
  EXPECT_FALSE(check_success_criteria({}));
  EXPECT_FALSE(check_success_criteria({"a", std::string(500, 'x')}));
  // The limit is per criterion: 500 bytes pass above and 501 do not, even next to a good entry.
  EXPECT_TRUE(check_success_criteria({"a", std::string(501, 'x')}));
  // Blank includes the Unicode em space, not just ASCII white space.
  EXPECT_TRUE(check_success_criteria({"a", " \n\xE2\x80\x83"}));
}

// ----------------------------------------------------------------- presets

TEST(FlowPresets, DocumentsReadAsTheirPresetsAndValidate) {
  struct Expected {
    std::string_view document;
    std::string_view name;
    std::vector<std::string> keys;
    std::string result;
  };
  // Both built-in documents go through the same checks. The stage keys are compared as a list, so
  // their order counts as well.
  for (const auto& e : {Expected{single_agent_preset_document(), kSingleAgentPresetName, {"worker"}, "worker"},
                        Expected{peer_review_preset_document(), kPeerReviewPresetName, {"author", "reviewer"},
                                 "reviewer"}}) {
    auto preset = Preset::parse(e.document);
    ASSERT_TRUE(preset) << preset.error().display();
    EXPECT_EQ(preset->preset, e.name);
    EXPECT_FALSE(preset->description.empty());
    std::vector<std::string> keys;
    for (const auto& s : preset->contract.stages) keys.push_back(s.key);
    EXPECT_EQ(keys, e.keys);
    EXPECT_EQ(preset->contract.result_stage, e.result);
    // Parsing does not validate, so the document's contract is validated in a step of its own.
    EXPECT_EQ(preset->contract.validate(), std::nullopt) << e.name;
    // Two-space indented with a final line feed: the writer's own text.
    EXPECT_EQ(std::string(e.document), vorlith_core::record::to_pretty_text(*preset) + "\n");
  }
  auto peer = Preset::parse(peer_review_preset_document());
  ASSERT_TRUE(peer);
  // Index 1 is the reviewer because the loop above has already fixed the key order as author,
  // reviewer.
  const auto& reviewer = peer->contract.stages[1];
  EXPECT_EQ(reviewer.depends_on, std::vector<std::string>{"author"});
  EXPECT_EQ(reviewer.input_from, "author");
  EXPECT_EQ(peer->contract.stages[0].agent_type, "claude");
  EXPECT_EQ(peer->contract.limits, (FlowGraphLimits{2, 2, 300000, 7200000, 300000}));
  EXPECT_EQ(peer->contract.objective, "Implement and independently review the requested change.");
}

TEST(FlowPresets, ReadingRefusesWithPositions) {
  const std::string contract = std::string(kOrdered);
  struct Case {
    std::string text;
    std::string expected;
  };
  // The columns are counted from 1. The text before the contract is 43 characters long, so the
  // contract ends at column size + 43. The comma and "x" follow, and the closing quote of that key
  // is at size + 47. In the second case the brace, a space and the stray x put the fault at size +
  // 46. A missing field is reported at the closing brace.
  const std::vector<Case> cases{
      {R"({"preset":"p","description":"d","contract":)" + contract + R"(,"x":1})",
       "unknown field `x`, expected one of `preset`, `description`, `contract` at line 1 column " +
           std::to_string(contract.size() + 47)},
      {R"({"preset":"p","description":"d","contract":)" + contract + "} x",
       "trailing characters at line 1 column " + std::to_string(contract.size() + 46)},
      {R"({"preset":"p","preset":"q"})", "duplicate field `preset` at line 1 column 22"},
      {R"({"preset":"p","contract":)" + contract + "}",
       "missing field `description` at line 1 column " + std::to_string(contract.size() + 26)},
      {R"(["p","d"])", "invalid length 2, expected struct Preset with 3 elements at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto preset = Preset::parse(c.text);
    ASSERT_FALSE(preset) << c.text;
    EXPECT_EQ(preset.error().display(), c.expected);
  }
  // The array form works for a preset too, and white space around the whole document is no
  // trailing text.
  auto positional = Preset::parse("\n [\"p\", \"d\", " + contract + "]\n");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->contract, two_stages());
}

TEST(FlowPresets, ContractIsReadWithoutBoundOrValidation) {
  auto c = two_stages();
  // Large enough to break both the objective's own rule and the 32 KiB bound. Inside a preset
  // neither stops the reading, and validate() reports the field rule first, so a caller has to
  // validate what it parsed.
  c.objective = std::string(40000, 'o');
  auto preset = Preset::parse(R"({"preset":"p","description":"d","contract":)" + c.to_canonical_json() + "}");
  ASSERT_TRUE(preset) << preset.error().display();
  EXPECT_EQ(preset->contract.objective.size(), 40000u);
  EXPECT_EQ(preset->contract.validate(), "Invalid Flow graph identity, execution policy or bounds");
}

}  // namespace
