// vorlith-tests: one thread
// The supervisor wake's decision: the tool schema offered for the run's
// current branch states, and the validation of what the model returns
// against the same states.
#include "vorlith_agent/chat/supervisor_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vorlith_agent::chat::parse_supervisor_decision;
using vorlith_agent::chat::supervisor_decision_schema;
using vorlith_core::types::SupervisorAction;
using vorlith_core::types::SupervisorWakeDecision;

// With the defaults a snapshot carries null for validation_outcome and flow, which is how these
// tests build an unvalidated branch of a run without a Flow. The attempt is fixed at 1.
json fork(std::string id, std::string status, json validation = nullptr, json flow = nullptr) {
  return {{"fork_id", std::move(id)}, {"status", std::move(status)}, {"validation_outcome", std::move(validation)},
          {"flow", std::move(flow)},  {"attempt", 1}};
}
// Passing this as the fourth argument of fork() makes the snapshot part of a Flow run. is_result
// is the part that varies, because completion depends on it.
json stage(bool is_result) { return {{"stage_key", "s"}, {"is_result", is_result}, {"dependencies", json::array()}}; }

// Counts pieces, not bytes: 16,000 times "é" is 32,000 bytes of UTF-8 but 16,000 characters, which
// lets the report limit be tested in characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Nothing is checked here, so malformed actions reach the parser exactly as a test wrote them.
json decision(std::string report, json actions) { return {{"report", std::move(report)}, {"actions", std::move(actions)}}; }

// A prefix: the decoder's own message follows it, so tests compare the start of the error unless
// they pin the whole text.
const std::string kSchemaError = "invalid_decision: response must match decision schema: ";
// One message covers three cases below: a report that is too long, too many actions, and a blank
// report that comes with an action.
const std::string kBounds = "invalid_decision: decision bounds violated";
const std::string kOutstanding =
    "invalid_decision: a question is already outstanding; report the current state and let the user's answer arrive "
    "instead of asking again";
// Covers both a fork that is not validated and a validated one that is not the Flow's result
// stage.
const std::string kCompletion = "invalid_decision: completion must name a validated done Flow result stage";
// Also the answer when the run has no snapshots, since no id can then match.
const std::string kOutside = "invalid_decision: fork is outside the current run";
const std::string kState =
    "invalid_decision: that branch state cannot accept this action; choose an action that matches the current branch "
    "status";

// The "type" tags offered in "anyOf", in order.
std::vector<std::string> offered(const json& schema) {
  // Reads the tags from the generated schema itself, so the order of the variants is part of what
  // the callers compare.
  std::vector<std::string> tags;
  for (const auto& v : schema["properties"]["actions"]["items"]["anyOf"])
    tags.push_back(v["properties"]["type"]["enum"][0]);
  return tags;
}
// The result refers into the schema passed in, so it must be used while that schema lives. A
// temporary argument is fine within a single full expression, as in the result stage test below.
const json& variant(const json& schema, const std::string& tag) {
  for (const auto& v : schema["properties"]["actions"]["items"]["anyOf"])
    if (v["properties"]["type"]["enum"][0] == tag) return v;
  // There is no element to refer to here, so a missing variant ends the test with an exception
  // that names the tag.
  throw std::runtime_error("no variant " + tag);
}

TEST(SupervisorDecisionSchema, EveryVariantWithItsCandidates) {
  // Each status feeds different variants: "a" (running) may get a follow-up or be cancelled, "b"
  // (failed) may be cancelled or retried, "d" (validating) may be cancelled. "c" and "e" may win
  // because "passed" and "git_only" both count as validated, while the rejected "f" is offered
  // nowhere. The snapshot with an empty id and the entry that is not an object are skipped without
  // an error.
  const std::vector<json> forks = {fork("a", "running"),         fork("b", "failed"),
                                   fork("c", "done", "passed"),  fork("d", "validating"),
                                   fork("", "stuck"),            json("not a snapshot"),
                                   fork("e", "done", "git_only"), fork("f", "done", "rejected")};
  const json schema = supervisor_decision_schema(forks, false);
  // Comparing the whole document also catches extra keys. Object key order does not matter, but
  // the arrays must match in order: the question comes first, completion last, and candidate ids
  // keep the order of the snapshots.
  EXPECT_EQ(schema, json::parse(R"({
    "type": "object", "required": ["report", "actions"], "additionalProperties": false,
    "properties": {"report": {"type": "string"}, "actions": {"type": "array", "maxItems": 5, "items": {"anyOf": [
      {"type": "object", "additionalProperties": false, "required": ["type", "question"],
       "properties": {"type": {"type": "string", "enum": ["request_user_input"]}, "question": {"type": "string"}}},
      {"type": "object", "additionalProperties": false, "required": ["type", "fork_id", "instruction"],
       "properties": {"type": {"type": "string", "enum": ["request_branch_followup"]},
                      "fork_id": {"type": "string", "enum": ["a"]}, "instruction": {"type": "string"}}},
      {"type": "object", "additionalProperties": false, "required": ["type", "fork_id", "reason"],
       "properties": {"type": {"type": "string", "enum": ["cancel_branch"]},
                      "fork_id": {"type": "string", "enum": ["a", "b", "d"]}, "reason": {"type": "string"}}},
      {"type": "object", "additionalProperties": false, "required": ["type", "fork_id", "reason"],
       "properties": {"type": {"type": "string", "enum": ["retry_branch"]},
                      "fork_id": {"type": "string", "enum": ["b"]}, "reason": {"type": "string"}}},
      {"type": "object", "additionalProperties": false, "required": ["type", "winner_fork_id"],
       "properties": {"type": {"type": "string", "enum": ["declare_run_complete"]},
                      "winner_fork_id": {"type": "string", "enum": ["c", "e"]}}}
    ]}}}})"));
}

TEST(SupervisorDecisionSchema, AnOutstandingQuestionAndNoCandidatesLeaveOnlyTheReport) {
  // None of these is a candidate outside a Flow: a done fork without validation cannot win, a
  // rejected one cannot either, and a cancelled one is not offered for retry.
  const std::vector<json> done = {fork("a", "done"), fork("b", "done", "rejected"), fork("c", "cancelled")};
  const json schema = supervisor_decision_schema(done, true);
  // With no variant left, the items schema is a closed empty object instead of an empty "anyOf",
  // and maxItems drops from 5 to 0.
  EXPECT_EQ(schema["properties"]["actions"],
            json::parse(R"({"type":"array","maxItems":0,"items":{"type":"object","properties":{},"required":[],)"
                        R"("additionalProperties":false}})"));
  // The actions key stays required, so the model still has to send it, as an empty array.
  EXPECT_EQ(schema["required"], json::array({"report", "actions"}));

  // In a Flow run the same done forks may be retried.
  const std::vector<json> flow = {fork("a", "done", nullptr, stage(false)), fork("b", "done", "rejected", stage(true)),
                                  fork("c", "cancelled", nullptr, stage(false))};
  const json flow_schema = supervisor_decision_schema(flow, true);
  EXPECT_EQ(offered(flow_schema), std::vector<std::string>{"retry_branch"});
  // The cancelled "c" is left out even in a Flow run, and "b" is not offered as winner although it
  // is the result stage, because its validation was rejected.
  EXPECT_EQ(variant(flow_schema, "retry_branch")["properties"]["fork_id"]["enum"], json::array({"a", "b"}));
  // Without the question the user may be asked, first.
  EXPECT_EQ(offered(supervisor_decision_schema(flow, false)),
            (std::vector<std::string>{"request_user_input", "retry_branch"}));
}

TEST(SupervisorDecisionSchema, AFlowRunCompletesOnlyAtItsResultStage) {
  // All three are done and passed, so the stage alone decides. "plain" has no stage, and the
  // presence of Flow forks in the run rules it out as well.
  const std::vector<json> flow = {fork("mid", "done", "passed", stage(false)),
                                  fork("end", "done", "passed", stage(true)), fork("plain", "done", "passed")};
  EXPECT_EQ(variant(supervisor_decision_schema(flow, true), "declare_run_complete")["properties"]["winner_fork_id"]
                   ["enum"],
            json::array({"end"}));
}

// The last two members have defaults, so a passing case can stop after its forks and a failing one
// adds the flag and the error.
struct ParseCase {
  const char* label;
  json value;
  std::vector<json> forks;
  bool pending = false;
  std::string error = {};  // empty: the decision passes
};

TEST(SupervisorDecisionParse, ValidationInOrder) {
  // The last snapshot has an id but no status, for the case of an action on a fork whose status is
  // unknown.
  const std::vector<json> plain = {fork("run", "running"), fork("done", "done"), fork("ok", "done", "passed"),
                                   fork("stuck", "stuck"), {{"fork_id", "bare"}}};
  const std::vector<json> flow = {fork("d", "done", "passed", stage(false)), fork("r", "done", "passed", stage(true))};
  // The type is added to whatever fields are given, so a case can leave out or change a field
  // without repeating the rest.
  auto act = [](std::string type, json fields = json::object()) {
    fields["type"] = std::move(type);
    return fields;
  };
  const json ask = act("request_user_input", {{"question", "which?"}});
  // Valid against the plain forks, so in a list it serves as the action that passes before the one
  // under test.
  const json follow_run = act("request_branch_followup", {{"fork_id", "run"}, {"instruction", "go"}});
  auto retry = [&](std::string id) { return act("retry_branch", {{"fork_id", std::move(id)}, {"reason", "again"}}); };
  auto cancel = [&](std::string id) { return act("cancel_branch", {{"fork_id", std::move(id)}, {"reason", "stop"}}); };
  auto complete = [&](std::string id) { return act("declare_run_complete", {{"winner_fork_id", std::move(id)}}); };

  // The bounds come first: six cancels of the unknown "x" give the bounds error, not the outside
  // error. After that the actions are checked in list order and the first failure wins, so
  // cancelling "ghost" hides the forbidden question behind it. Each action is judged against the
  // given snapshots alone, which is why the list of five may both follow up and cancel "run".
  const ParseCase cases[] = {
      {"a report alone", decision("All quiet.", json::array()), plain},
      {"a blank report without actions", decision(" \n ", json::array()), plain},
      {"16,000 characters", decision(repeat("é", 16'000), json::array()), plain},
      {"16,001 characters", decision(repeat("é", 16'001), json::array()), plain, false, kBounds},
      {"a blank report with an action", decision("  ", json::array({follow_run})), plain, false, kBounds},
      {"five actions", decision("r", json::array({follow_run, ask, cancel("run"), retry("stuck"), complete("ok")})),
       plain},
      {"six actions, before any is inspected",
       decision("r", json::array({cancel("x"), cancel("x"), cancel("x"), cancel("x"), cancel("x"), cancel("x")})),
       plain, false, kBounds},
      {"a question while one is outstanding", decision("r", json::array({follow_run, ask})), plain, true, kOutstanding},
      {"a question when none is", decision("r", json::array({ask})), {}, false},
      {"retry of a done fork", decision("r", json::array({retry("done")})), plain, false, kState},
      {"retry of a done fork in a Flow run", decision("r", json::array({retry("d")})), flow},
      {"retry of a running fork", decision("r", json::array({retry("run")})), plain, false, kState},
      {"cancel of a fork without status", decision("r", json::array({cancel("bare")})), plain},
      {"cancel of a done fork", decision("r", json::array({cancel("done")})), plain, false, kState},
      {"follow-up of a fork outside the run", decision("r", json::array({act("request_branch_followup",
                                                                              {{"fork_id", "ghost"},
                                                                               {"instruction", "go"}})})),
       plain, false, kOutside},
      {"any fork action without snapshots", decision("r", json::array({cancel("run")})), {}, false, kOutside},
      {"completion by a validated done fork", decision("r", json::array({complete("ok")})), plain},
      {"completion by an unvalidated fork", decision("r", json::array({complete("done")})), plain, false,
       kCompletion},
      {"completion off the Flow's result stage", decision("r", json::array({complete("d")})), flow, false,
       kCompletion},
      {"completion at the Flow's result stage", decision("r", json::array({complete("r")})), flow},
      {"the first failure is reported", decision("r", json::array({cancel("ghost"), ask})), plain, true, kOutside},
  };
  for (const auto& c : cases) {
    auto parsed = parse_supervisor_decision(c.value, c.forks, c.pending);
    if (c.error.empty()) {
      // The assertion ends the whole test at the first wrong case, because reading the report of a
      // failed result below would be undefined.
      ASSERT_TRUE(parsed) << c.label << ": " << parsed.error();
      // Returned unchanged: texts are not trimmed.
      EXPECT_EQ(parsed->report, c.value["report"].get<std::string>()) << c.label;
      // The count is enough here; the contents of decoded actions are compared in the last test of
      // this suite.
      EXPECT_EQ(parsed->actions.size(), c.value["actions"].size()) << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error(), c.error) << c.label;
    }
  }
}

TEST(SupervisorDecisionParse, ShapeErrorsNameTheDecoderMessage) {
  // The fork is running and would accept a cancel, so the cancel_branch cases below fail on their
  // shape and not on the branch state.
  const std::vector<json> forks = {fork("a", "running")};
  // The first five break the outer object: wrong kind of value, a missing key, an extra key, a
  // wrong type. The others break one action: an unknown type, a missing reason, an unknown field,
  // no type at all, and a question that is a number.
  const json cases[] = {
      json("report"),
      json::array({"r", json::array()}),
      {{"report", "r"}},
      {{"report", "r"}, {"actions", json::array()}, {"extra", 1}},
      {{"report", 5}, {"actions", json::array()}},
      decision("r", json::array({{{"type", "pause_branch"}, {"fork_id", "a"}}})),
      decision("r", json::array({{{"type", "cancel_branch"}, {"fork_id", "a"}}})),
      decision("r", json::array({{{"type", "cancel_branch"}, {"fork_id", "a"}, {"reason", "x"}, {"why", "y"}}})),
      decision("r", json::array({{{"fork_id", "a"}, {"reason", "x"}}})),
      decision("r", json::array({{{"type", "request_user_input"}, {"question", 3}}})),
  };
  for (const auto& value : cases) {
    auto parsed = parse_supervisor_decision(value, forks, false);
    ASSERT_FALSE(parsed) << value.dump();
    EXPECT_TRUE(parsed.error().starts_with(kSchemaError)) << parsed.error();
    // A bare prefix would tell the model nothing about its mistake, so some decoder text has to
    // follow.
    EXPECT_GT(parsed.error().size(), kSchemaError.size()) << value.dump();
  }
  // The one message compared in full. Its list of variants has its own order, with the follow-up
  // first, unlike the schema, which offers the question first.
  EXPECT_EQ(parse_supervisor_decision(decision("r", json::array({{{"type", "pause_branch"}, {"fork_id", "a"}}})), forks,
                                      false)
                .error(),
            kSchemaError +
                "unknown variant `pause_branch`, expected one of `request_branch_followup`, `cancel_branch`, "
                "`retry_branch`, `request_user_input`, `declare_run_complete`");
}

TEST(SupervisorDecisionParse, TheDecodedActions) {
  const std::vector<json> forks = {fork("a", "running")};
  // The spaces around the report and the instruction are deliberate: they must come back as sent.
  auto parsed = parse_supervisor_decision(
      decision(" Progress. ", json::array({{{"type", "request_branch_followup"}, {"fork_id", "a"}, {"instruction", " add tests "}},
                                           {{"question", "ok?"}, {"type", "request_user_input"}}})),
      forks, false);
  ASSERT_TRUE(parsed) << parsed.error();
  // Compares the whole value, so the kind of each action, its fields and the order of the list all
  // have to match.
  EXPECT_EQ(*parsed, (SupervisorWakeDecision{
                         " Progress. ",
                         {SupervisorAction{SupervisorAction::RequestBranchFollowup{"a", " add tests "}},
                          SupervisorAction{SupervisorAction::RequestUserInput{"ok?"}}}}));
}

}  // namespace
