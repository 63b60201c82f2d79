// The routing commands through the built host, against a scripted model:
// invoke_routing_agent (the coordinator's text unchanged), invoke_routing_subturn
// (its prompt, system text, loop limits, decisions, handoff override,
// telemetry line and routing event) and record_routing_veto (its event,
// workspace row and a crash between its two writes); their argument records.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/params.hpp"
#include "backend/run_command_args.hpp"
#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using backend_invoke_test::invoke;
using nlohmann::json;
namespace http = vorlith_testkit::http;
using http::ScriptedAnswer;
using http::ScriptedCall;
using http::WireStyle;

// Expected word for word in the system text when the connection cannot be found in the request,
// and also when its flow_kind is not one of the known spellings, as the "Watcher" case shows.
const std::string kCustomIntent =
    "CUSTOM CONNECTION: infer the receiving stage's next useful action from the trigger, transform, target role, and "
    "shared objective in the source content.";
// Expected when no written task reaches the prompt. The text is compared byte for byte, so a
// change to the host's wording has to be repeated here along with the length of 238 checked below.
const std::string kDefaultHandoff =
    "Handoff task for the target: none was written for this connection. Default: the target continues the shared "
    "work, using the source's latest result as the input for its next step. Forward any completed result, plan, code, "
    "review, or error.";

// Binary mode keeps the bytes as they are on disk, which the exact prompt comparisons need. A file
// that cannot be opened gives an empty string instead of an error, so a wrong path shows up later
// as a mismatch.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The count is of copies, not bytes. With "é", which takes two bytes in UTF-8, 4000 copies make
// 4000 characters but 8000 bytes, and the tests use that gap to tell the two ways of measuring
// apart.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A message's text, whether the request carried it as a string or as
// text blocks.
std::string text_of(const json& content) {
  if (content.is_string()) return content;
  // Blocks of another type, such as tool calls and tool results, are passed over, so the result
  // holds plain text alone.
  std::string out;
  for (const auto& block : content)
    if (block.value("type", "") == "text") out += block.value("text", "");
  return out;
}

// The subscript on a const json object does not insert a missing key, so the request must really
// have a system entry before this is called.
std::string system_of(const json& body) { return text_of(body["system"]); }
// The text of every message the request carried (with a snapshot the loop
// sends the canvas's context ahead of the sub-turn's message).
std::string user_message_of(const json& body) {
  // Message texts are joined with nothing between them. An exact comparison therefore also proves
  // that no other message carried text, while tests with a snapshot search inside the result.
  std::string out;
  for (const auto& message : body["messages"]) out += text_of(message["content"]);
  return out;
}

// A request with no tools key and one with an empty list both give an empty result, so the wrap-up
// check in the loop test accepts either form.
std::vector<std::string> tool_names_of(const json& body) {
  std::vector<std::string> names;
  if (body.contains("tools"))
    for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
  return names;
}

json tile(std::string id, std::optional<std::string> agent_name = std::nullopt) {
  json t = {{"id", id}, {"title", "Tile " + id}, {"agent_type", "claude"}, {"state", "idle"}, {"cwd", nullptr}};
  // Without a name the key is left out altogether instead of being null, which is the form the
  // default "target agent" wording is tested with.
  if (agent_name) t["agent_name"] = *agent_name;
  return t;
}

json connection(std::string id, std::string from, std::string to, json extra = json::object()) {
  // Round 0 of 9 deliberately differs from the 2 of 5 in subturn_args: a prompt that says "Round:
  // 2/5" must have taken its numbers from the arguments, not from the snapshot.
  json c = {{"id", id},      {"from_tile_id", from}, {"to_tile_id", to},
            {"round", 0},    {"max_rounds", 9},      {"active", true}};
  // Extra keys are written last, so they add to the defaults or replace them; {"flow_kind":
  // "watcher"} adds a key, while {"round", 3} would overwrite the 0.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
  return c;
}

// The project path stays null unless a test gives one; the telemetry test passes a repository path
// and expects its events under that directory's workspace id.
json snapshot(json tiles, json connections, json active_project = nullptr) {
  return {{"active_project", active_project}, {"tiles", tiles}, {"connections", connections}};
}

// A firing of connection c1 from t1 to t2, round 2 of 5, no snapshot.
json subturn_args(const http::ScriptedProvider& model, std::string content = "done") {
  // triggerKind, workspace and shadowEventId are optional and left out here, and the tests add
  // them when needed. Without triggerKind the host reports "on-complete". The config sends the
  // host to the scripted model, so an answer must be pushed before the command runs.
  return json{{"sourceContent", std::move(content)},
              {"sourceTileId", "t1"},
              {"targetTileId", "t2"},
              {"connectionId", "c1"},
              {"round", 2},
              {"maxRounds", 5},
              {"config", model.config()},
              {"shadow", false}};
}

json routing_args(const http::ScriptedProvider& model) {
  return json{{"sourceContent", "the plan"}, {"sourceName", "Planner"}, {"targetName", "Coder"},
              {"round", 1},                  {"maxRounds", 3},          {"config", model.config()}};
}

// The default id suits a script with one call. A script with several calls in the same
// conversation passes different ids, as "call-2" does below, so that results can be matched to
// their calls.
ScriptedAnswer calling(std::string name, json input, std::string id = "call-1") {
  return ScriptedAnswer::calling({ScriptedCall{std::move(id), std::move(name), std::move(input)}});
}
// An answer without a tool call ends the agent loop, so it closes a script that began with calls.
ScriptedAnswer saying(std::string text) { return ScriptedAnswer::saying({std::move(text)}); }

// Checks the parts that the failures of these commands share, then returns the message for the
// caller to compare. A response with no ok key counts as a success here and so fails the first
// check.
std::string error_message(const json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"]["code"], "backend_error") << response.dump();
  EXPECT_EQ(response["error"]["retryable"], false) << response.dump();
  return response["error"].value("message", "");
}

// GoogleTest builds a new fixture object for each test, so the host and the script of model
// answers are not shared, and row counts can be compared as absolute numbers.
class Routing : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to send
  // commands to a host that did not complete its handshake.
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }

  std::vector<std::string> rows(const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened read-only and without the create flag, so a database the host never made is an error
    // instead of a new empty file. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_EQ(sqlite3_open_v2(host.file("sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The host may be writing at the same moment.
    sqlite3_busy_timeout(db, 60'000);
    auto out = vorlith_testkit::sqlite_rows(db, sql);
    sqlite3_close(db);
    return out;
  }

  // The telemetry lines once there are `count` of them (or the wait ends).
  std::vector<json> telemetry(std::size_t count) {
    std::vector<json> lines;
    vorlith_testkit::wait_until([&] {
      // Each poll reads the file again from its start, so the lines of the poll before must go or
      // they would be counted twice.
      lines.clear();
      std::ifstream in(host.file("logs/routing-decisions.jsonl"));
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
      // Lines beyond the wanted count are returned too, which lets a caller that compares the size
      // notice an extra one that is already there.
      return lines.size() >= count;
    });
    // When the wait runs out this returns whatever was read last, perhaps nothing, so callers
    // check the size before they index.
    return lines;
  }

  json decision_of(const json& args) {
    auto response = invoke(host, "invoke_routing_subturn", args);
    EXPECT_TRUE(response.value("ok", false)) << response.dump();
    // The response is not const, so a missing result reads as null and is rejected by the caller's
    // comparison instead of being undefined behaviour.
    return response["result"];
  }

  // Members are constructed in the order they are declared and destroyed in reverse, so this one
  // is in force before the host is built and until after it is gone. Moving it below the host
  // would change that.
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  http::ScriptedProvider model{WireStyle::Anthropic};
};

TEST_F(Routing, ArgumentRecordsTakeOptionalAndUnknownKeysAndRefuseBadOnesBeforeAnyModelCall) {
  json minimal = routing_args(model);
  json null_tile = minimal;
  null_tile["sourceTileId"] = nullptr;
  json noted = minimal;
  noted["note"] = {1, 2};
  // The same record as an array of eleven values in field order, with nulls standing in the places
  // of the optional fields.
  json positional = json::array({"the plan", "Planner", "Coder", nullptr, nullptr, nullptr, 1, 3, model.config(),
                                 nullptr, nullptr});
  for (const json& args : {minimal, null_tile, noted, positional}) {
    model.push(saying("Brief for the coder"));
    auto response = invoke(host, "invoke_routing_agent", args);
    EXPECT_EQ(response["result"], "Brief for the coder") << args.dump() << response.dump();
  }
  // Four accepted forms make four model requests. The number is kept so that the check after the
  // refused cases can show that none of them reached the model.
  const std::size_t calls = model.request_count();
  ASSERT_EQ(calls, 4u);

  json no_shadow = subturn_args(model);
  no_shadow.erase("shadow");
  json float_round = subturn_args(model);
  // A whole number written as a float is still the wrong type, whereas -1 and 4294967296 are
  // integers outside the range and are reported as invalid values.
  float_round["round"] = 1.0;
  json negative_round = subturn_args(model);
  negative_round["round"] = -1;
  json big_round = subturn_args(model);
  // This is 2 to the power of 32, one more than the largest unsigned 32-bit number, 4294967295, so
  // it is the smallest value refused for being too large.
  big_round["round"] = std::uint64_t{4294967296};
  json text_shadow = subturn_args(model);
  text_shadow["shadow"] = "false";
  // The path is null here and refused; the veto tests below pass an empty string, which is
  // accepted and means no project.
  json veto = {{"from_tile_id", "t1"},      {"to_tile_id", "t2"},           {"connection_id", "c1"},
               {"workspace_path", nullptr}, {"trigger_kind", "on-complete"}, {"decision_reason", "no"}};
  // Drops the trailing null. Even an optional value must have its place when the record is given
  // as an array, so ten elements are refused.
  json short_routing = positional;
  short_routing.erase(short_routing.size() - 1);
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string error;  // ends with "…": a prefix
  };
  const Case cases[] = {
      {"sub-turn without shadow", "invoke_routing_subturn", no_shadow,
       "invalid backend arguments: missing field `shadow`"},
      {"fractional round", "invoke_routing_subturn", float_round, "invalid backend arguments: invalid type: …"},
      {"negative round", "invoke_routing_subturn", negative_round, "invalid backend arguments: invalid value: …"},
      {"round past 32 bits", "invoke_routing_subturn", big_round, "invalid backend arguments: invalid value: …"},
      {"shadow as text", "invoke_routing_subturn", text_shadow, "invalid backend arguments: invalid type: …"},
      {"veto with a null path", "record_routing_veto", veto,
       "invalid backend arguments: invalid type: null, expected a string"},
      {"routing array of ten", "invoke_routing_agent", short_routing,
       "invalid backend arguments: invalid length 10, expected struct RoutingArgs with 11 elements"},
      {"routing as a string", "invoke_routing_agent", "the plan",
       "invalid backend arguments: invalid type: string \"the plan\", expected struct RoutingArgs"},
  };
  for (const auto& c : cases) {
    const std::string message = error_message(invoke(host, c.command, c.args));
    // The marker "…" is three bytes in UTF-8, so its size is taken from the string instead of
    // being written as 1. Searching backwards from position 0 can match only at the start, which
    // makes it a prefix test.
    if (c.error.ends_with("…"))
      EXPECT_EQ(message.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u)
          << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.error) << c.name;
  }
  EXPECT_EQ(model.request_count(), calls);
  // The four accepted coordinator calls ran before this, so the zero also says that
  // invoke_routing_agent stores no routing event.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM routing_events"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM event_envelopes"), (std::vector<std::string>{"0"}));
}

// Runs the argument reader in the test's own process, with no host. Unlike the routing records
// above, which let an unknown "note" pass, this record refuses keys it does not know.
TEST(RunCommandArgs, RefusesKeysItDoesNotHaveAndReadsEveryCommandForm) {
  using vorlith_host::router::read_backend_args;
  using vorlith_host::router::RunCommandArgs;
  namespace types = vorlith_core::types;
  auto args = [](json command) {
    return json{{"workspace_id", "w"}, {"run_id", "r"}, {"request_id", "q"}, {"command", std::move(command)}};
  };

  auto steer = read_backend_args<RunCommandArgs>(args({{"operation", "steer"}, {"instruction", "go"}}));
  // Reading through the arrow needs a value to be there, so a failed read has to stop the test at
  // this point.
  ASSERT_TRUE(steer) << steer.error();
  // Comparing whole variants checks both which alternative was chosen and its fields; the fork id
  // that was left out must come back as an empty optional.
  EXPECT_EQ(steer->command.value, (decltype(steer->command.value){types::RunCommand::Steer{"go", std::nullopt}}));
  // The values sit in an array under a single "args" key and are read by position: "w", "r", "q",
  // then the command object.
  auto positional = read_backend_args<RunCommandArgs>(
      json{{"args", json::array({"w", "r", "q", {{"operation", "retry"}, {"fork_id", "f"}, {"reason", "flaky"}}})}});
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->request_id, "q");
  EXPECT_EQ(positional->command.value, (decltype(positional->command.value){types::RunCommand::Retry{"f", "flaky"}}));
  auto cancel = read_backend_args<RunCommandArgs>(args({{"operation", "cancel"}}));
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_TRUE(std::holds_alternative<types::RunCommand::Cancel>(cancel->command.value));

  json noted = args({{"operation", "cancel"}});
  noted["note"] = "x";
  json no_request = args({{"operation", "cancel"}});
  no_request.erase("request_id");
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // Keys are checked against the chosen operation: "reason" is accepted for a retry above, yet
  // refused for a steer. The plain array of three shows that a bare array is also read by position
  // and must be complete.
  const Case cases[] = {
      {"an extra key", noted,
       "invalid backend arguments: unknown field `note`, expected one of `workspace_id`, `run_id`, `request_id`, "
       "`command`"},
      {"a steer with a reason", args({{"operation", "steer"}, {"instruction", "go"}, {"reason", "r"}}),
       "invalid backend arguments: unknown field `reason`, expected `instruction` or `fork_id`"},
      {"a missing request id", no_request, "invalid backend arguments: missing field `request_id`"},
      {"an array of three", json::array({"w", "r", "q"}),
       "invalid backend arguments: invalid length 3, expected struct RunCommandArgs with 4 elements"},
  };
  for (const auto& c : cases) {
    auto read = read_backend_args<RunCommandArgs>(c.args);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  auto unknown = read_backend_args<RunCommandArgs>(args({{"operation", "pause"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("invalid backend arguments: unknown variant `pause`", 0), 0u) << unknown.error();
}

TEST_F(Routing, TheSubturnPromptQuotesFourThousandCharactersOfTheSource) {
  // Exactly at the limit in characters but 8000 bytes long, so a limit counted in bytes would cut
  // it and fail the first check.
  const std::string whole = repeat("é", 4000);
  model.push(saying("nothing to do"));
  model.push(saying("nothing to do"));
  decision_of(subturn_args(model, whole));
  decision_of(subturn_args(model, whole + "é"));
  // One request per sub-turn, because each answer makes no tool call. The bodies at index 0 and 1
  // are therefore the 4000 and the 4001 character prompts.
  ASSERT_EQ(model.request_count(), 2u);

  const std::string exact = user_message_of(model.bodies().at(0));
  // "Decide" has to follow the source directly, so neither a lost character nor an added notice
  // can go unseen.
  EXPECT_NE(exact.find("\n\nSource output:\n" + whole + "\n\nDecide: "), std::string::npos) << exact;
  EXPECT_EQ(exact.find("[Source content truncated"), std::string::npos);

  const std::string cut = user_message_of(model.bodies().at(1));
  // With 4001 characters the last "é" is dropped and the notice gives the full length. Cutting in
  // the middle of the two-byte character would break this match.
  EXPECT_NE(cut.find("\n\nSource output:\n" + whole +
                     "\n\n[Source content truncated to first 4000 chars; full length is 4001 chars.]\n\nDecide: "),
            std::string::npos)
      << cut;
}

TEST_F(Routing, WithoutASnapshotThePromptNamesDefaultAgentsAndTheDefaultHandoff) {
  model.push(saying("ok"));
  decision_of(subturn_args(model, "built the parser"));
  ASSERT_EQ(model.request_count(), 1u);
  const json body = model.bodies().at(0);
  // Guards the constant in this test against an accidental edit; the length is in bytes.
  EXPECT_EQ(kDefaultHandoff.size(), 238u);
  // Compared as a whole: without a snapshot no context text is sent ahead. The source id is shown
  // as "?" although the arguments name t1, while the target id is taken from the arguments.
  EXPECT_EQ(user_message_of(body),
            "Connection c1 (on-complete) just fired.\nSource agent: source agent (tile_id=?).\nTarget agent: target "
            "agent (tile_id=t2).\nRound: 2/5.\n" +
                kDefaultHandoff +
                "\n\nSource output:\nbuilt the parser\n\nDecide: call `delegate(target_tile_id, payload)` or "
                "`skip_routing(reason)`.");
  // The system text is the instructions file followed by the intent. No connection can be looked
  // up without a snapshot, so the custom intent applies.
  EXPECT_EQ(system_of(body), read_file(VORLITH_ROUTING_SUBTURN_INSTRUCTIONS) +
                                 "\n\nCurrent connection intent:\n" + kCustomIntent);
}

TEST_F(Routing, TheSnapshotNamesTheTilesAndTheConnectionsKindAndTaskShapeThePrompt) {
  const std::string instructions = read_file(VORLITH_ROUTING_SUBTURN_INSTRUCTIONS);
  struct Case {
    const char* flow_kind;
    std::string intent;
  };
  // The kind selects the intent paragraph by exact spelling. "Watcher" with a capital is not
  // recognised and falls back to the custom text.
  const Case cases[] = {
      {"watcher",
       "WATCHER: forward only a material risk, failure, completion signal, or required intervention. Produce a "
       "concise corrective or verification action; skip routine progress that needs no response."},
      {"pipeline",
       "PIPELINE: turn the completed stage into an executable continuation for the target. Carry decisions, "
       "artifacts, constraints, and verification evidence; do not turn it into a review request unless review is the "
       "target role."},
      {"peer-review",
       "PEER REVIEW: send concrete work or feedback to the opposite role. Ask for verification or revision as "
       "appropriate for the direction. Preserve actionable findings."},
      {"Watcher", kCustomIntent},
  };
  for (const auto& c : cases) {
    json args = subturn_args(model);
    args["triggerKind"] = "on-idle";
    // Connection c0 joins the same two tiles, comes first and is a watcher. A lookup by tiles, or
    // one that took the first entry, would give the watcher text in every case, so this proves
    // that c1 is found by its id.
    args["workspace"] = snapshot(json::array({tile("t1", "Planner"), tile("t2")}),
                                 json::array({connection("c0", "t1", "t2", {{"flow_kind", "watcher"}}),
                                              connection("c1", "t1", "t2", {{"flow_kind", c.flow_kind}})}));
    model.push(saying("ok"));
    decision_of(args);
    // The model keeps the requests of the earlier cases, so the latest one belongs to this case.
    const json body = model.bodies().back();
    EXPECT_EQ(system_of(body), instructions + "\n\nCurrent connection intent:\n" + c.intent) << c.flow_kind;
    // A found tile without a name keeps the default name but shows its id.
    EXPECT_NE(user_message_of(body).find("Connection c1 (on-idle) just fired.\nSource agent: Planner "
                                         "(tile_id=t1).\nTarget agent: target agent (tile_id=t2).\nRound: 2/5.\n"),
              std::string::npos)
        << c.flow_kind << ": " << user_message_of(body);
  }

  json args = subturn_args(model);
  // The connection is used although the tile list is empty. Its task is trimmed before it is
  // quoted, from "  Write tests \n" to "Write tests", and it replaces the default handoff
  // paragraph.
  args["workspace"] = snapshot(json::array(), json::array({connection(
                                                  "c1", "t1", "t2", {{"transform_template", "  Write tests \n"}})}));
  model.push(saying("ok"));
  decision_of(args);
  EXPECT_NE(user_message_of(model.bodies().back())
                .find("Round: 2/5.\nHandoff task for the target (set when this connection was created): Write "
                      "tests\nForward unless the source output is empty: build the payload around this task and "
                      "include the source evidence it needs.\n\nSource output:\ndone"),
            std::string::npos)
      << user_message_of(model.bodies().back());
}

TEST_F(Routing, TheLoopOffersReadAndRoutingToolsAtTwoThousandTokensForThreeRounds) {
  // The catalogue's Read and Routing tools, in its order.
  std::vector<std::string> expected;
  // The expected names come from the golden catalogue and keep its order, so a tool added there
  // with one of these capabilities is expected here without an edit.
  for (const auto& tool : json::parse(read_file(VORLITH_TOOL_CATALOGUE_GOLDEN)))
    if (tool["capability"] == "Read" || tool["capability"] == "Routing") expected.push_back(tool["name"]);
  // Makes sure the filter found the routing tools, so that the comparisons below cannot pass on an
  // empty list.
  ASSERT_NE(std::find(expected.begin(), expected.end(), "delegate"), expected.end());

  // Every answer asks for another round; the fourth is over the budget and
  // its wrap-up (without tools) asks again.
  for (int i = 0; i < 5; ++i) model.push(calling("list_connections", json::object(), "call-" + std::to_string(i)));
  const std::string message = error_message(invoke(host, "invoke_routing_subturn", subturn_args(model)));
  EXPECT_EQ(message, "[PARSE_ERROR] Agent reached the maximum of 3 tool rounds before completing");
  ASSERT_EQ(model.request_count(), 5u);
  const auto bodies = model.bodies();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bodies[i]["max_tokens"], 2048) << i;
    EXPECT_EQ(tool_names_of(bodies[i]), expected) << i;
  }
  EXPECT_TRUE(tool_names_of(bodies[4]).empty()) << bodies[4].dump();

  // A provider failure is the loop's text after the same prefix.
  ScriptedAnswer broken;
  broken.status = 500;
  broken.error_body = R"({"error":{"message":"the model is down"}})";
  model.push(broken);
  const std::string failed = error_message(invoke(host, "invoke_routing_subturn", subturn_args(model)));
  // Two prefixes are expected: the sub-turn's own, then the provider error's. The coordinator
  // command further down gives the second alone.
  EXPECT_EQ(failed.rfind("[PARSE_ERROR] [SERVER_ERROR] API server error (500).", 0), 0u) << failed;

  // Neither failure left a telemetry line or a routing event: the next
  // decision's are the only ones.
  model.push(saying("nothing"));
  // A successful decision serves as a marker: once its line has arrived, anything the two failures
  // had recorded would make the counts below larger than one.
  decision_of(subturn_args(model));
  EXPECT_EQ(telemetry(1).size(), 1u);
  EXPECT_EQ(rows("SELECT decision_reason FROM routing_events"), (std::vector<std::string>{"no_action_called"}));
}

TEST_F(Routing, TheFirstRoutingCallIsTheDecision) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    json expected;  // latency_ms left out
  };
  // Fills in the fields of an expected result; the ones that do not apply to a decision must be
  // present as null, not absent.
  auto decision = [](const char* kind, json target, json payload, json skip, json forward, int calls) {
    return json{{"decision", kind},          {"forwarded_target_tile_id", target}, {"forwarded_payload", payload},
                {"skip_reason", skip},       {"forward_reason", forward},          {"tool_calls_made", calls}};
  };
  // The cases fix these rules: a delegate's target is taken as given, even t9 when the connection
  // leads to t2; a later skip does not undo the first call but still raises the count to 2; a call
  // refused by the tool is not counted and leaves the decision at "no_action_called".
  const Case cases[] = {
      {"delegate to another tile",
       {calling("delegate", {{"target_tile_id", "t9"}, {"payload", "p"}}), saying("done")},
       decision("forward", "t9", "p", nullptr, nullptr, 1)},
      {"delegate with a reason, then skip",
       {calling("delegate", {{"target_tile_id", "t2"}, {"payload", "p"}, {"reason", "ready"}}),
        calling("skip_routing", {{"reason", "changed my mind"}}, "call-2"), saying("done")},
       decision("forward", "t2", "p", nullptr, "ready", 2)},
      {"skip", {calling("skip_routing", {{"reason", "r"}}), saying("done")},
       decision("skip", nullptr, nullptr, "r", nullptr, 1)},
      {"no call", {saying("I would rather not")}, decision("skip", nullptr, nullptr, "no_action_called", nullptr, 0)},
      {"a skip the tool refuses for its missing reason", {calling("skip_routing", json::object()), saying("done")},
       decision("skip", nullptr, nullptr, "no_action_called", nullptr, 0)},
  };
  for (const auto& c : cases) {
    // Answers are used in the order they are pushed, and each script ends with plain text, so a
    // case leaves nothing over for the next one.
    for (const auto& answer : c.answers) model.push(answer);
    json result = decision_of(subturn_args(model));
    // Must stop here if the result is no object, because erasing a key from another kind of value
    // throws.
    ASSERT_TRUE(result.is_object()) << c.name;
    EXPECT_TRUE(result["latency_ms"].is_number_unsigned()) << c.name << ": " << result.dump();
    // The latency differs from run to run, so its type is checked and it is then removed before
    // the exact comparison.
    result.erase("latency_ms");
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST_F(Routing, AWrittenHandoffTaskTurnsASkipIntoAForwardToTheTarget) {
  auto args_with_task = [&](std::string content) {
    json args = subturn_args(model, std::move(content));
    // The tile list is empty, so the override needs just the connection with its task; the target
    // t2 is known from the arguments.
    args["workspace"] = snapshot(
        json::array(), json::array({connection("c1", "t1", "t2", {{"transform_template", "  Write tests "}})}));
    return args;
  };
  // The model answers without a routing call, which alone would be a skip for "no_action_called".
  // The written task turns it into a forward, and the old reason is kept inside forward_reason.
  model.push(saying("nothing to forward"));
  auto response = invoke(host, "invoke_routing_subturn", args_with_task("done"));
  ASSERT_TRUE(response.value("ok", false)) << response.dump();
  // The answer's bytes: keys in byte order, nulls written.
  std::string text = response["result"].dump();
  const auto latency = text.find("\"latency_ms\":");
  ASSERT_NE(latency, std::string::npos);
  // Replaces the number between the colon and the next comma, so "latency_ms":12, becomes
  // "latency_ms":…, for the comparison. This needs another key after it, which skip_reason
  // provides.
  text.replace(latency, text.find(',', latency) - latency, "\"latency_ms\":…");
  const std::string expected =
      R"x({"decision":"forward","forward_reason":"written handoff task overrides skip (no_action_called)",)x"
      R"x("forwarded_payload":"Write tests\n\nSource output:\ndone","forwarded_target_tile_id":"t2",)x"
      R"x("latency_ms":…,"skip_reason":null,"tool_calls_made":0})x";
  EXPECT_EQ(text, expected);

  // An explicit skip is overridden as well. Its reason is quoted, its call is counted, and the
  // source is trimmed from "  chatter  " to "chatter" in the payload.
  model.push(calling("skip_routing", {{"reason", "only chatter"}}));
  model.push(saying("done"));
  json reasoned = decision_of(args_with_task("  chatter  "));
  EXPECT_EQ(reasoned["forward_reason"], "written handoff task overrides skip (only chatter)");
  EXPECT_EQ(reasoned["forwarded_payload"], "Write tests\n\nSource output:\nchatter");
  EXPECT_EQ(reasoned["tool_calls_made"], 1);

  model.push(saying("nothing"));
  // A source of nothing but white space has nothing to hand over, so the override does not apply
  // and the skip stands with no payload.
  json blank = decision_of(args_with_task(" \n\t "));
  EXPECT_EQ(blank["decision"], "skip");
  EXPECT_EQ(blank["skip_reason"], "no_action_called");
  EXPECT_EQ(blank["forwarded_payload"], nullptr);
}

TEST_F(Routing, EachDecisionIsATelemetryLineAndARoutingEvent) {
  vorlith_testkit::TempDir repo("routing-repo");
  ASSERT_EQ(std::system(("git init -q " + repo.path().string()).c_str()), 0);
  // At 250 characters the payload is longer than the 200 character preview, and with two bytes per
  // letter it also shows that the cut is made by characters.
  const std::string payload = repeat("ü", 250);

  // Six characters but eight bytes, so the different measures of input length below give different
  // numbers.
  json forward = subturn_args(model, "résumé");
  forward["shadow"] = true;
  forward["shadowEventId"] = "ev-7";
  forward["workspace"] = snapshot(json::array({tile("t1"), tile("t2")}),
                                  json::array({connection("c1", "t1", "t2", {{"flow_kind", "pipeline"}})}),
                                  repo.path().string());
  model.push(calling("delegate", {{"target_tile_id", "t2"}, {"payload", payload}, {"reason", "ready"}}));
  model.push(saying("done"));
  const json forwarded = decision_of(forward);

  json skip = subturn_args(model, "hi");
  skip["triggerKind"] = "on-idle";
  model.push(calling("skip_routing", {{"reason", "chatter"}}));
  model.push(saying("done"));
  const json skipped = decision_of(skip);

  // Both commands have already returned, yet their lines may still be on the way to the file,
  // hence the wait for two.
  const auto lines = telemetry(2);
  ASSERT_EQ(lines.size(), 2u);
  // The order the two appends ran in is not the commands' order.
  const json& shadow_line = lines[0]["shadow_compare_to"] == "ev-7" ? lines[0] : lines[1];
  // Comparing addresses finds the other line. It works because shadow_line is a reference into the
  // same vector, not a copy.
  const json& plain_line = &shadow_line == &lines[0] ? lines[1] : lines[0];
  // Twelve is the number of keys in the list below, so together the two checks rule out an extra
  // key.
  EXPECT_EQ(shadow_line.size(), 12u);
  // The order of keys has to be read from the raw text, since a parsed json object sorts them by
  // name.
  const std::string raw = read_file(host.file("logs/routing-decisions.jsonl"));
  const std::string first_line = raw.substr(0, raw.find('\n'));
  // Keys in the record's order, as written.
  std::size_t at = 0;
  for (const char* key : {"ts", "connection_id", "from_tile_id", "to_tile_id", "source_router_kind", "decision_kind",
                          "decision_reason", "input_chars", "output_chars", "latency_ms", "session_id",
                          "shadow_compare_to"}) {
    // Each search starts where the key before was found, so a key that stands too early in the
    // line is not found and fails.
    const auto found = first_line.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(found, std::string::npos) << key << " in " << first_line;
    // After a miss the old position is kept, so the remaining keys are still checked in a useful
    // way.
    at = found == std::string::npos ? at : found;
  }

  EXPECT_EQ(shadow_line["connection_id"], "c1");
  EXPECT_EQ(shadow_line["from_tile_id"], "t1");
  EXPECT_EQ(shadow_line["to_tile_id"], "t2");
  EXPECT_EQ(shadow_line["source_router_kind"], "shadow-subturn");
  EXPECT_EQ(shadow_line["decision_kind"], "forwarded");
  EXPECT_EQ(shadow_line["decision_reason"], "ready");
  EXPECT_EQ(shadow_line["input_chars"], 6);
  EXPECT_EQ(shadow_line["output_chars"], 250);
  // The answer, the telemetry line and the stored event must carry the same measurement, not one
  // taken anew for each.
  EXPECT_EQ(shadow_line["latency_ms"], forwarded["latency_ms"]);
  EXPECT_EQ(shadow_line["session_id"], nullptr);

  // Without a snapshot the source tile is not found: no from tile.
  EXPECT_EQ(plain_line["from_tile_id"], "");
  EXPECT_EQ(plain_line["to_tile_id"], "t2");
  EXPECT_EQ(plain_line["source_router_kind"], "rozozozez-subturn");
  EXPECT_EQ(plain_line["decision_kind"], "skipped");
  EXPECT_EQ(plain_line["decision_reason"], "chatter");
  EXPECT_EQ(plain_line["output_chars"], 0);
  EXPECT_EQ(plain_line["shadow_compare_to"], nullptr);

  const std::string workspace =
      vorlith_persistence::session_db::WorkspaceIdentity::from_directory(repo.path());
  // Sorting by trigger puts "on-complete" before "on-idle", so the forward is the first row
  // whichever event was stored first.
  const auto events = rows(
      "SELECT workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind, decision_reason, "
      "source_router_kind, session_id IS NULL FROM routing_events ORDER BY trigger_kind");
  // The shadow flag decides the router kind that is stored. Without an active project the event
  // goes to "no-project", and the source tile that was not found is an empty string, seen as two
  // bars in a row.
  EXPECT_EQ(events, (std::vector<std::string>{
                        workspace + "|t1|t2|c1|on-complete|forwarded|ready|shadow-subturn|1",
                        "no-project||t2|c1|on-idle|skipped|chatter|rozozozez-subturn|1",
                    }));
  const auto payloads = rows("SELECT payload_json FROM routing_events ORDER BY trigger_kind");
  ASSERT_EQ(payloads.size(), 2u);
  // The two lengths are measured differently: input_len is 8, the bytes of "résumé", while
  // output_len is 250, the characters of a payload of 500 bytes. The telemetry line's input_chars
  // for the same source is 6.
  EXPECT_EQ(json::parse(payloads[0]), (json{{"round", 2},
                                            {"max_rounds", 5},
                                            {"input_len", 8},
                                            {"output_len", 250},
                                            {"latency_ms", forwarded["latency_ms"]},
                                            {"shadow", true},
                                            {"shadow_event_id", "ev-7"},
                                            {"flow_kind", "pipeline"},
                                            {"preview", repeat("ü", 200)}}));
  EXPECT_EQ(json::parse(payloads[1]), (json{{"round", 2},
                                            {"max_rounds", 5},
                                            {"input_len", 2},
                                            {"output_len", 0},
                                            {"latency_ms", skipped["latency_ms"]},
                                            {"shadow", false},
                                            {"shadow_event_id", nullptr},
                                            {"flow_kind", nullptr},
                                            {"preview", ""}}));
  // Each decision also has an envelope under its workspace. How the repository's id sorts against
  // "no-project" is not fixed, so the expected rows are put in order with min and max.
  EXPECT_EQ(rows("SELECT workspace_id, kind FROM event_envelopes ORDER BY workspace_id"),
            (std::vector<std::string>{
                std::min(workspace, std::string("no-project")) + "|routing_decision",
                std::max(workspace, std::string("no-project")) + "|routing_decision",
            }));
}

TEST_F(Routing, TheCoordinatorsTextIsTheAnswerUnchanged) {
  // The leading "SKIP:" is not interpreted, and in the next answer the outer spaces and the line
  // break survive, so whoever calls the command receives the model's exact text.
  model.push(saying("SKIP: only a question"));
  EXPECT_EQ(invoke(host, "invoke_routing_agent", routing_args(model))["result"], "SKIP: only a question");
  model.push(saying("  Implement the plan below.\n"));
  EXPECT_EQ(invoke(host, "invoke_routing_agent", routing_args(model))["result"], "  Implement the plan below.\n");

  ScriptedAnswer broken;
  broken.status = 500;
  broken.error_body = R"({"error":{"message":"the model is down"}})";
  model.push(broken);
  const std::string message = error_message(invoke(host, "invoke_routing_agent", routing_args(model)));
  EXPECT_EQ(message.rfind("[SERVER_ERROR] API server error (500).", 0), 0u) << message;
  EXPECT_NE(message.find("the model is down"), std::string::npos) << message;
}

json veto_args(std::string workspace_path) {
  // An empty path stands for no project; a directory's path gives the event that directory's
  // workspace.
  return json{{"from_tile_id", "t1"},
              {"to_tile_id", "t2"},
              {"connection_id", "c1"},
              {"workspace_path", std::move(workspace_path)},
              {"trigger_kind", "on-complete"},
              {"decision_reason", "not now"}};
}

TEST_F(Routing, AVetoIsARoutingEventOfItsWorkspace) {
  auto response = invoke(host, "record_routing_veto", veto_args(""));
  ASSERT_TRUE(response.value("ok", false)) << response.dump();
  EXPECT_EQ(response["result"], nullptr);
  // A veto is stored without a payload, so the last column, the null test, reads 1.
  EXPECT_EQ(rows("SELECT workspace_id, from_tile_id, to_tile_id, connection_id, trigger_kind, decision_kind, "
                 "decision_reason, source_router_kind, payload_json IS NULL FROM routing_events"),
            (std::vector<std::string>{"no-project|t1|t2|c1|on-complete|vetoed|not now|veto-frontend|1"}));
  EXPECT_EQ(rows("SELECT id, name FROM workspaces"), (std::vector<std::string>{"no-project|no-project"}));
  const auto envelopes = rows("SELECT workspace_id, workspace_seq, kind, payload_json FROM event_envelopes");
  ASSERT_EQ(envelopes.size(), 1u);
  // Numbering starts at 1 within the workspace.
  EXPECT_EQ(envelopes[0].rfind("no-project|1|routing_decision|", 0), 0u) << envelopes[0];
  // The payload is cut out after the last bar in the row, so it has to stay the last column
  // selected and its JSON must hold no bar.
  EXPECT_EQ(json::parse(envelopes[0].substr(envelopes[0].rfind('|') + 1))["decision_kind"], "vetoed");

  vorlith_testkit::TempDir dir("routing-veto");
  const std::string path = dir.path().string();
  const std::string id = vorlith_persistence::session_db::WorkspaceIdentity::from_directory(dir.path());
  ASSERT_TRUE(invoke(host, "record_routing_veto", veto_args(path)).value("ok", false));
  // A workspace seen for the first time gets its id as its name, along with the path it was given.
  EXPECT_EQ(rows("SELECT name, absolute_path FROM workspaces WHERE id = '" + id + "'"),
            (std::vector<std::string>{id + "|" + path}));
  {
    // A second, writable connection renames the workspace while the host is running. It is closed
    // before the next command, so it holds no lock when the host writes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(host.file("sessions.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60'000);
    vorlith_testkit::sqlite_rows(db, "UPDATE workspaces SET name = 'My Project' WHERE id = '" + id + "'");
    sqlite3_close(db);
  }
  ASSERT_TRUE(invoke(host, "record_routing_veto", veto_args(path)).value("ok", false));
  // The second veto meets an existing row and must leave its name alone; setting the name again on
  // conflict would bring the id back.
  EXPECT_EQ(rows("SELECT name FROM workspaces WHERE id = '" + id + "'"), (std::vector<std::string>{"My Project"}));
  // The sequence counts per workspace: this one has 1 and 2 although "no-project" already used a 1
  // of its own.
  EXPECT_EQ(rows("SELECT workspace_seq FROM event_envelopes WHERE workspace_id = '" + id + "' ORDER BY workspace_seq"),
            (std::vector<std::string>{"1", "2"}));
}

TEST(RoutingVetoWithoutDatabase, ReadsItsArgumentsThenSaysTheDatabaseIsMissing) {
  testkit::TestProfile profile;
  // A directory where the database file belongs makes it impossible for SQLite to open it. It must
  // be in place before the handshake hands the host this profile; the handshake still succeeds.
  std::filesystem::create_directory(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto call = [&](json args) {
    return p.call("backend_invoke", json{{"command", "record_routing_veto"}, {"args", std::move(args)}});
  };
  EXPECT_EQ(call(veto_args(""))["error"]["message"], "session db not available");
  // The database is still missing here, yet the argument error is reported, so the arguments are
  // read first.
  EXPECT_EQ(call(json::object())["error"]["message"], "invalid backend arguments: missing field `from_tile_id`");
}

TEST(RoutingVetoCrash, AnEndBetweenItsWritesLeavesNoEventAndTheRepeatStoresOne) {
  testkit::TestProfile profile;
  const json args = veto_args("");
  {
    // With this variable set, the host ends itself between writing the workspace row and storing
    // the event, with exit code 86.
    testkit::HostProcess p(testkit::host_options({{"VORLITH_TEST_EXIT_AFTER_VETO_UPSERT", "1"}}));
    ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
    // Sent without waiting for an answer, because the process ends before it could give one.
    p.send_request("backend_invoke", json{{"command", "record_routing_veto"}, {"args", args}});
    EXPECT_EQ(p.wait_exit(), 86) << p.stderr_text();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((profile.root + "/sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The host's native execution service can outlive it and may still be
  // writing the file at this moment.
  sqlite3_busy_timeout(db, 60'000);
  // The event and its envelope must both be absent; one without the other would mean a half-stored
  // veto.
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT COUNT(*) FROM routing_events"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT COUNT(*) FROM event_envelopes"),
            (std::vector<std::string>{"0"}));
  // The workspace row may stand: it was written first.
  EXPECT_LE(vorlith_testkit::sqlite_rows(db, "SELECT id FROM workspaces").size(), 1u);
  // Closed before the second host starts; the pointer is used again for the later look at the same
  // file.
  sqlite3_close(db);

  {
    // The same profile without the variable, so the repeated veto runs against whatever the
    // interrupted one left, including a workspace row that may already exist.
    testkit::HostProcess p(testkit::host_options());
    ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
    auto response = p.call("backend_invoke", json{{"command", "record_routing_veto"}, {"args", args}});
    EXPECT_EQ(response["result"], nullptr) << response.dump();
    // Closing its input lets the host finish by itself. Waiting for exit code 0 makes sure it has
    // ended before the file is read.
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
  }
  ASSERT_EQ(sqlite3_open_v2((profile.root + "/sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The host's native execution service can outlive it and may still be
  // writing the file at this moment.
  sqlite3_busy_timeout(db, 60'000);
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT workspace_id, decision_kind FROM routing_events"),
            (std::vector<std::string>{"no-project|vetoed"}));
  // A single envelope numbered 1 shows that the interrupted attempt used up no sequence number.
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT workspace_seq FROM event_envelopes"),
            (std::vector<std::string>{"1"}));
  sqlite3_close(db);
}

}  // namespace
