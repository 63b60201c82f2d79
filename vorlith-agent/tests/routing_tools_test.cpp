// vorlith-tests: one thread
// The routing tools: the connections of the turn's snapshot, the routing
// history of a real session database, and the action texts of delegate and
// skip_routing, called directly and through the executor's dispatch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_db_support.hpp"
#include "vorlith_agent/tools/builtin/routing.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/json.hpp"

namespace {

using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::FlowProvenance;
using vorlith_core::types::WorkspaceSnapshot;
namespace routing = vorlith_agent::tools::builtin::routing;
namespace session_persist = vorlith_agent::session_persist;

// The id is the same one that ok and fails put into their results, so a whole result can be
// compared at once.
ToolCall call(std::string name, json input) { return ToolCall{"call-r", std::move(name), std::move(input)}; }
ToolResult ok(std::string content) { return {"call-r", std::move(content), false}; }
ToolResult fails(std::string content) { return {"call-r", std::move(content), true}; }

// One database serves every test in the process, and rows stay there from one test to the next.
// Tests that count or look up events therefore use tile and connection ids of their own.
vorlith_agent::testing::ProcessAgentDb& agent_db() { return vorlith_agent::testing::process_agent_db(); }

// A routing event through the persistence hook: its workspace row is made
// on the way, its session is null and its time is now.
void hook_event(std::string from, std::string to, std::optional<std::string> connection,
                std::optional<std::string> reason, std::optional<std::string> payload) {
  // Only the tiles, connection, reason and payload vary between events. An argument of nullopt
  // leaves its field unset, which the tools later show as null.
  session_persist::RoutingEventRecord event;
  event.workspace_id = "routing-tools-ws";
  event.from_tile_id = std::move(from);
  event.to_tile_id = std::move(to);
  event.trigger_kind = "ai-router";
  event.decision_kind = "forwarded";
  event.source_router_kind = "ai-router";
  event.connection_id = std::move(connection);
  event.decision_reason = std::move(reason);
  event.payload_json = std::move(payload);
  agent_db().hook->append_routing_event(event);
}

TEST(RoutingTools, ListConnectionsWritesEveryKeyAndFiltersActiveOnes) {
  WorkspaceSnapshot snapshot;
  // Just the ids and round numbers are set here, so the other fields show what the tool writes for
  // defaults: false for active and null for the rest.
  ConnectionInfo bare;
  bare.id = "c-bare";
  bare.from_tile_id = "a";
  bare.to_tile_id = "b";
  bare.round = 1;
  bare.max_rounds = 5;
  // Starting from a copy of bare keeps the tiles and rounds equal, and the fields set below are
  // the ones that differ.
  ConnectionInfo full = bare;
  full.id = "c-full";
  full.active = true;
  full.flow_kind = "pipeline";
  full.trigger = "on-complete";
  full.trigger_pattern = "done";
  full.transform = "ai-routing";
  full.transform_template = "Review";
  full.cooldown_ms = 3000;
  full.stop_keyword = "STOP";
  // The values are positional. The expected JSON below shows them as flow_id, run_seq and
  // edited_by_user, in that order.
  full.flow_provenance = FlowProvenance{"flow-1", 4, true};
  full.timer_fires_at = 1700000000000;
  full.in_flight = "req-1";
  full.last_decision = json{{"kind", "forwarded"}};
  snapshot.connections = {bare, full};

  auto all = routing::list_connections(call("list_connections", json::object()), &snapshot);
  ASSERT_FALSE(all.is_error) << all.content;
  auto value = json::parse(all.content);
  // Parsing the text and printing it again must give the same text, which pins the pretty layout
  // without spelling it out here.
  EXPECT_EQ(all.content, vorlith_core::json::dump_pretty(value));
  EXPECT_EQ(value["active_only"], false);
  EXPECT_EQ(value["count"], 2);
  ASSERT_EQ(value["connections"].size(), 2u);
  // Comparing parsed values ignores key order and spacing, but a key that is missing is not equal
  // to one that is null, so every null has to be written out.
  EXPECT_EQ(value["connections"][0],
            json::parse(R"({"id":"c-bare","from_tile_id":"a","to_tile_id":"b","active":false,"round":1,
              "max_rounds":5,"trigger":null,"trigger_pattern":null,"transform":null,"transform_template":null,
              "cooldown_ms":null,"stop_keyword":null,"flow_kind":null,"flow_provenance":null,"timer_fires_at":null,
              "in_flight":null,"last_decision":null})"));
  EXPECT_EQ(value["connections"][0].size(), 17u);
  EXPECT_EQ(value["connections"][1],
            json::parse(R"({"id":"c-full","from_tile_id":"a","to_tile_id":"b","active":true,"round":1,
              "max_rounds":5,"trigger":"on-complete","trigger_pattern":"done","transform":"ai-routing",
              "transform_template":"Review","cooldown_ms":3000,"stop_keyword":"STOP","flow_kind":"pipeline",
              "flow_provenance":{"edited_by_user":true,"flow_id":"flow-1","run_seq":4},
              "timer_fires_at":1700000000000,"in_flight":"req-1","last_decision":{"kind":"forwarded"}})"));

  struct Case {
    json flag;
    std::vector<std::string> ids;
  };
  // Only the boolean true turns the filter on. The string "true" and the number 1 are not errors;
  // they act like false and list both connections.
  const Case cases[] = {{true, {"c-full"}}, {false, {"c-bare", "c-full"}}, {"true", {"c-bare", "c-full"}},
                        {1, {"c-bare", "c-full"}}};
  for (const auto& c : cases) {
    // The double braces build an object: nlohmann reads a list of pairs that each begin with a
    // string as keys and values.
    auto result = json::parse(routing::list_connections(call("list_connections", {{"active_only", c.flag}}), &snapshot).content);
    std::vector<std::string> ids;
    for (const auto& connection : result["connections"]) ids.push_back(connection["id"]);
    EXPECT_EQ(ids, c.ids) << c.flag.dump();
    // The reply reports the filter that was applied, not the raw input, so 1 and "true" come back
    // as false. A JSON number or string never equals a boolean in this comparison.
    EXPECT_EQ(result["active_only"], c.flag == true) << c.flag.dump();
    EXPECT_EQ(result["count"], c.ids.size()) << c.flag.dump();
  }

  // With no active connection the filter leaves an empty array and a count of 0, which is a normal
  // result and not an error.
  WorkspaceSnapshot idle;
  idle.connections = {bare};
  EXPECT_EQ(json::parse(routing::list_connections(call("list_connections", {{"active_only", true}}), &idle).content),
            json::parse(R"({"active_only":true,"connections":[],"count":0})"));
  // A null snapshot is an error, unlike a snapshot that holds no connections.
  EXPECT_EQ(routing::list_connections(call("list_connections", json::object()), nullptr),
            fails("list_connections requires a workspace snapshot; called outside of a chat invocation?"));
}

TEST(RoutingTools, InspectionWithoutTheSessionDatabaseOrItsArgument) {
  const std::string no_db = "SessionDB is not available. Routing inspection tools require the desktop runtime.";
  // The argument is valid here, so the absent database is the only possible cause of the error.
  EXPECT_EQ(routing::inspect_routing_history(call("inspect_routing_history", {{"tile_id", "t"}}), std::nullopt),
            fails(no_db));
  EXPECT_EQ(routing::explain_last_routing_decision(call("explain_last_routing_decision", {{"connection_id", "c"}}),
                                                   std::nullopt),
            fails(no_db));
  const std::optional<vorlith_persistence::session_db::SessionDb> db = agent_db().db;
  // An absent, blank, empty or non-string tile_id gives the same message. The database is present
  // this time, so the argument alone is at fault.
  for (json input : {json::object(), json{{"tile_id", "  "}}, json{{"tile_id", 7}}, json{{"tile_id", ""}}})
    EXPECT_EQ(routing::inspect_routing_history(call("inspect_routing_history", input), db),
              fails("inspect_routing_history requires a 'tile_id' argument"))
        << input.dump();
  // An explicit null counts as absent, and a mix of space and tab as blank.
  for (json input : {json::object(), json{{"connection_id", " \t"}}, json{{"connection_id", nullptr}}})
    EXPECT_EQ(routing::explain_last_routing_decision(call("explain_last_routing_decision", input), db),
              fails("explain_last_routing_decision requires a 'connection_id' argument"))
        << input.dump();
}

TEST(RoutingTools, HistoryLimitsAreClampedAndATrimmedTileMatches) {
  // The rows below are inserted by plain SQL, which does not create the workspace they name. This
  // event goes through the hook, which does.
  hook_event("seed-a", "seed-b", std::nullopt, std::nullopt, std::nullopt);  // the workspace row
  // Adds 120 events with times 1001 to 1120. Even rows have tile-many as their source and odd rows
  // as their target, 60 each, so a result of 100 rows is possible only if the lookup matches both
  // sides.
  agent_db().rows(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
      " INSERT INTO routing_events (id, session_id, workspace_id, from_tile_id, to_tile_id, connection_id,"
      " trigger_kind, decision_kind, decision_reason, source_router_kind, payload_json, created_at)"
      " SELECT randomblob(16), NULL, 'routing-tools-ws', CASE WHEN i % 2 = 0 THEN 'tile-many' ELSE 'other' END,"
      " CASE WHEN i % 2 = 0 THEN 'other' ELSE 'tile-many' END, 'c-many', 'ai-router', 'forwarded', NULL,"
      " 'ai-router', NULL, 1000 + i FROM n");
  const std::optional<vorlith_persistence::session_db::SessionDb> db = agent_db().db;
  struct Case {
    json limit;  // null: left out
    std::size_t rows;
  };
  // Whole numbers from 0 up are clamped to 1 to 100, so 0 gives 1 and 500 gives 100. A negative
  // number, a fraction, a string or no limit at all gives the default of 20.
  const Case cases[] = {{0, 1}, {1, 1}, {7, 7}, {100, 100}, {500, 100}, {-3, 20}, {2.5, 20}, {"5", 20}, {nullptr, 20}};
  for (const auto& c : cases) {
    // The blanks and newline around the id must be trimmed before the lookup; the reply then
    // carries the trimmed form.
    json input = {{"tile_id", "  tile-many \n"}};
    if (!c.limit.is_null()) input["limit"] = c.limit;
    auto result = routing::inspect_routing_history(call("inspect_routing_history", input), db);
    ASSERT_FALSE(result.is_error) << result.content;
    auto value = json::parse(result.content);
    EXPECT_EQ(value["tile_id"], "tile-many") << c.limit.dump();
    EXPECT_EQ(value["count"], c.rows) << c.limit.dump();
    ASSERT_EQ(value["events"].size(), c.rows) << c.limit.dump();
    // The newest event comes first whatever the limit: row 120 has the time 1000 + 120.
    EXPECT_EQ(value["events"][0]["created_at"], 1120) << c.limit.dump();
  }
}

TEST(RoutingTools, HistoryAndExplanationShowNullColumnsAsNull) {
  // Every optional column of this event is null, while the next event fills all but the session,
  // which the hook leaves null.
  hook_event("null-from", "null-to", std::nullopt, std::nullopt, std::nullopt);
  hook_event("full-from", "full-to", "c-explained", "because", R"({"round":2})");
  const std::optional<vorlith_persistence::session_db::SessionDb> db = agent_db().db;

  auto history = json::parse(
      routing::inspect_routing_history(call("inspect_routing_history", {{"tile_id", "null-to"}}), db).content);
  // The id null-to occurs in this one event only, so the count holds even with rows from other
  // tests in the database.
  ASSERT_EQ(history["count"], 1);
  const json& event = history["events"][0];
  // The history leaves the payload out altogether. The explanation further down has the same
  // columns plus payload_json, which makes 12 keys.
  EXPECT_EQ(event.size(), 11u) << event.dump();
  EXPECT_TRUE(event["session_id"].is_null());
  EXPECT_TRUE(event["connection_id"].is_null());
  EXPECT_TRUE(event["decision_reason"].is_null());
  EXPECT_FALSE(event.contains("payload_json"));
  // Two hex characters for each byte turn a 16-byte id into 32 characters.
  EXPECT_EQ(event["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["workspace_id"], "routing-tools-ws");
  EXPECT_EQ(event["from_tile_id"], "null-from");

  auto explained = routing::explain_last_routing_decision(
      call("explain_last_routing_decision", {{"connection_id", " c-explained "}}), db);
  ASSERT_FALSE(explained.is_error) << explained.content;
  auto row = json::parse(explained.content);
  EXPECT_EQ(explained.content, vorlith_core::json::dump_pretty(row));
  // The payload comes back as the stored text, a JSON string holding JSON, and is not parsed into
  // an object.
  EXPECT_EQ(row["payload_json"], R"({"round":2})");
  EXPECT_EQ(row["decision_reason"], "because");
  EXPECT_EQ(row["connection_id"], "c-explained");
  EXPECT_TRUE(row["session_id"].is_null());
  EXPECT_EQ(row.size(), 12u);

  // An event without a payload still has the payload_json key in its explanation, set to null.
  // This differs from the history, where the key does not exist.
  hook_event("x", "y", "c-no-payload", std::nullopt, std::nullopt);
  auto bare = json::parse(routing::explain_last_routing_decision(
                              call("explain_last_routing_decision", {{"connection_id", "c-no-payload"}}), db)
                              .content);
  EXPECT_TRUE(bare["payload_json"].is_null());
  EXPECT_TRUE(bare["decision_reason"].is_null());

  // An id with no events is a successful answer with a hint, not an error. The text is compared
  // exactly, including the trimmed id.
  EXPECT_EQ(routing::explain_last_routing_decision(
                call("explain_last_routing_decision", {{"connection_id", "  never-fired "}}), db),
            ok("{\n  \"connection_id\": \"never-fired\",\n  \"hint\": \"no routing_events row matches this "
               "connection_id; either it never fired or events were rotated out\",\n  \"result\": \"no_event\"\n}"));
}

TEST(RoutingTools, DelegateAndSkipAnswerWithCompactActionTexts) {
  struct Case {
    std::string tool;
    json input;
    ToolResult expected;
  };
  // Only an empty or non-string value counts as missing, so a payload of two spaces passes
  // unchanged, where the inspection tools would treat such an id as blank. A reason of 3 or "" is
  // dropped from a delegate action, but skip_routing requires one. The target is checked before
  // the payload: with 5 and "" the error names target_tile_id. An input that is an array has no
  // arguments at all.
  const Case cases[] = {
      {"delegate", {{"target_tile_id", "t2"}, {"payload", "Do it"}, {"reason", "plan"}},
       ok(R"({"__action":"routing_delegate","payload":"Do it","reason":"plan","target_tile_id":"t2"})")},
      {"delegate", {{"target_tile_id", "t2"}, {"payload", "  "}},
       ok(R"({"__action":"routing_delegate","payload":"  ","target_tile_id":"t2"})")},
      {"delegate", {{"target_tile_id", "t2"}, {"payload", "p"}, {"reason", 3}},
       ok(R"({"__action":"routing_delegate","payload":"p","target_tile_id":"t2"})")},
      {"delegate", {{"target_tile_id", "t2"}, {"payload", "p"}, {"reason", ""}},
       ok(R"({"__action":"routing_delegate","payload":"p","target_tile_id":"t2"})")},
      {"delegate", {{"target_tile_id", "t2"}, {"payload", ""}}, fails("Missing required argument: payload")},
      {"delegate", {{"target_tile_id", "t2"}}, fails("Missing required argument: payload")},
      {"delegate", {{"payload", "p"}}, fails("Missing required argument: target_tile_id")},
      {"delegate", {{"target_tile_id", 5}, {"payload", ""}}, fails("Missing required argument: target_tile_id")},
      {"skip_routing", {{"reason", "just chatter"}}, ok(R"({"__action":"routing_skip","reason":"just chatter"})")},
      {"skip_routing", {{"reason", " "}}, ok(R"({"__action":"routing_skip","reason":" "})")},
      {"skip_routing", {{"reason", ""}}, fails("Missing required argument: reason")},
      {"skip_routing", json::array(), fails("Missing required argument: reason")},
  };
  for (const auto& c : cases) {
    // The tool name picks the function to call directly; anything other than delegate goes to
    // skip_routing, so a row for a third tool would need its own branch.
    auto direct = c.tool == "delegate" ? routing::delegate(call(c.tool, c.input)) : routing::skip_routing(call(c.tool, c.input));
    EXPECT_EQ(direct, c.expected) << c.tool << " " << c.input.dump();
    // The executor's table reaches the same handler.
    EXPECT_EQ(vorlith_agent::tools::execute_tool(call(c.tool, c.input), {}), c.expected) << c.tool << " " << c.input.dump();
  }
}

TEST(RoutingTools, TheExecutorDispatchesTheInspectionTools) {
  hook_event("dispatch-from", "dispatch-to", "c-dispatch", std::nullopt, std::nullopt);
  vorlith_agent::tools::ToolContext context;
  auto snapshot = std::make_shared<WorkspaceSnapshot>();
  // The snapshot is the only context field set here. The two inspection calls below still find the
  // event written through the hook, so the executor gets the database without the test passing it.
  context.snapshot = snapshot;
  auto listed = vorlith_agent::tools::execute_tool(call("list_connections", json::object()), context);
  // The snapshot is present but empty, so the answer is an empty list and not the error for a
  // missing snapshot.
  EXPECT_EQ(listed, ok("{\n  \"active_only\": false,\n  \"connections\": [],\n  \"count\": 0\n}"));
  auto history =
      vorlith_agent::tools::execute_tool(call("inspect_routing_history", {{"tile_id", "dispatch-to"}}), context);
  ASSERT_FALSE(history.is_error) << history.content;
  // The lookup goes by the target tile and the check reads the source tile, so the value must come
  // from the stored row and cannot be an echo of the input.
  EXPECT_EQ(json::parse(history.content)["events"][0]["from_tile_id"], "dispatch-from");
  auto explained =
      vorlith_agent::tools::execute_tool(call("explain_last_routing_decision", {{"connection_id", "c-dispatch"}}), context);
  ASSERT_FALSE(explained.is_error) << explained.content;
  // Here too the checked tile appears nowhere in the call, which names just the connection.
  EXPECT_EQ(json::parse(explained.content)["to_tile_id"], "dispatch-to");
}

}  // namespace
