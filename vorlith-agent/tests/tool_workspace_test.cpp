// vorlith-tests: one thread
// The canvas tools' records and refusals, and the canvas as the model reads
// it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "vorlith_agent/tools/builtin/workspace.hpp"
#include "vorlith_agent/tools/dispatch.hpp"

namespace {

using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::WorkspaceSnapshot;
namespace workspace = vorlith_agent::tools::builtin::workspace;

ToolResult run(const std::string& name, json input, const WorkspaceSnapshot* snapshot = nullptr) {
  return workspace::execute(ToolCall{"call-2", name, std::move(input)}, snapshot);
}
ToolResult ok(std::string content) { return {"call-2", std::move(content), false}; }
ToolResult fails(std::string content) { return {"call-2", std::move(content), true}; }

const std::string kTemplateRequired =
    "ai-routing connections require a non-empty 'template': the target agent's next task once the source finishes "
    "(e.g. 'Review the diff and fix any failing tests')";

WorkspaceSnapshot with_connection(std::optional<std::string> transform, std::optional<std::string> template_text) {
  WorkspaceSnapshot s;
  ConnectionInfo c;
  c.id = "c1";
  c.from_tile_id = "a";
  c.to_tile_id = "b";
  c.transform = std::move(transform);
  c.transform_template = std::move(template_text);
  s.connections.push_back(c);
  return s;
}

TEST(CanvasTools, SimpleRecordsAndTheirRequiredIds) {
  struct Case {
    std::string tool;
    json input;
    ToolResult expected;
  };
  const Case cases[] = {
      {"open_file", json::object(), ok(R"({"__action":"open_file","__receipt_required":true,"path":""})")},
      {"open_file", {{"path", "rel/x.md"}}, ok(R"({"__action":"open_file","__receipt_required":true,"path":"rel/x.md"})")},
      {"create_frame", {{"path", 4}}, ok(R"({"__action":"create_frame","__receipt_required":true,"path":""})")},
      {"close_tile", {{"tile_id", "t1"}}, ok(R"({"__action":"close_tile","tile_id":"t1"})")},
      {"close_tile", {{"tile_id", ""}}, fails("Missing required argument: tile_id")},
      {"navigate_to_tile", {{"tile_id", "t1"}},
       ok(R"({"__action":"navigate_to_tile","__receipt_required":true,"tile_id":"t1"})")},
      {"navigate_to_tile", json::object(), fails("Missing required argument: tile_id")},
      {"remove_connection", {{"connection_id", "c1"}},
       ok(R"({"__action":"remove_connection","__receipt_required":true,"connection_id":"c1"})")},
      {"remove_connection", {{"connection_id", 1}}, fails("Missing required argument: connection_id")},
      {"resize_tile", json::object(), fails("Unknown workspace tool: resize_tile")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tool, c.input), c.expected) << c.tool << " " << c.input.dump();
}

TEST(CanvasTools, CreateConnectionChecksInOrderAndFillsDefaults) {
  struct Case {
    std::string label;
    json input;
    ToolResult expected;
  };
  const Case cases[] = {
      {"only the ends: ai-routing without a template", {{"from_tile_id", "a"}, {"to_tile_id", "b"}},
       fails(kTemplateRequired)},
      {"a padded template",
       {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"template", "  Review the diff\u3000\n"}},
       ok(R"({"__action":"create_connection","__receipt_required":true,"cooldown_ms":3000,"flow_kind":null,)"
          R"("from_tile_id":"a","max_rounds":5,"pattern":null,"stop_keyword":null,"template":"Review the diff",)"
          R"("to_tile_id":"b","transform_type":"ai-routing","trigger_type":"on-complete"})")},
      {"everything given",
       {{"from_tile_id", "a"}, {"to_tile_id", "a "}, {"trigger_type", "on-keyword"}, {"transform_type", "raw"},
        {"pattern", " DONE "}, {"template", "   "}, {"stop_keyword", " stop "}, {"max_rounds", 0},
        {"cooldown_ms", 10}, {"flow_kind", {{"k", [] { return json::array({1}); }()}}}},
       ok(R"({"__action":"create_connection","__receipt_required":true,"cooldown_ms":10,"flow_kind":{"k":[1]},)"
          R"("from_tile_id":"a","max_rounds":0,"pattern":"DONE","stop_keyword":" stop ","template":null,)"
          R"("to_tile_id":"a ","transform_type":"raw","trigger_type":"on-keyword"})")},
      {"wrong types are defaults",
       {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"trigger_type", 7}, {"transform_type", "raw"},
        {"max_rounds", -1}, {"cooldown_ms", "10"}},
       ok(R"({"__action":"create_connection","__receipt_required":true,"cooldown_ms":3000,"flow_kind":null,)"
          R"("from_tile_id":"a","max_rounds":5,"pattern":null,"stop_keyword":null,"template":null,)"
          R"("to_tile_id":"b","transform_type":"raw","trigger_type":"on-complete"})")},
      {"no source", {{"to_tile_id", "b"}}, fails("Missing required argument: from_tile_id")},
      {"an empty target", {{"from_tile_id", "a"}, {"to_tile_id", ""}}, fails("Missing required argument: to_tile_id")},
      {"a self-loop", {{"from_tile_id", "a"}, {"to_tile_id", "a"}, {"trigger_type", "bogus"}},
       fails("from_tile_id and to_tile_id must differ (no self-loops)")},
      {"a trigger outside its list", {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"trigger_type", "on_idle"}},
       fails(R"(Invalid value for trigger_type: "on_idle". Allowed: on-complete, on-idle, on-keyword, always)")},
      {"a transform outside its list", {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"transform_type", "Raw"}},
       fails(R"(Invalid value for transform_type: "Raw". Allowed: raw, summary, full-output, prompt-wrap, ai-routing)")},
      {"a keyword trigger with a blank pattern",
       {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"trigger_type", "on-keyword"}, {"transform_type", "raw"},
        {"pattern", "   "}},
       fails("on-keyword connections require a non-empty 'pattern' (keyword or regex)")},
  };
  for (const auto& c : cases) EXPECT_EQ(run("create_connection", c.input), c.expected) << c.label;
}

TEST(CanvasTools, ConnectionChangesAreLogged) {
  auto* log = vorlith_agent::testing::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  ASSERT_FALSE(run("create_connection", {{"from_tile_id", "a"}, {"to_tile_id", "b"}, {"transform_type", "raw"}}).is_error);
  ASSERT_FALSE(run("update_connection", {{"connection_id", "c9"}}).is_error);
  ASSERT_TRUE(run("create_connection", {{"from_tile_id", "a"}, {"to_tile_id", "a"}}).is_error);
  const std::string target = "vorlith_agent::tools::builtin::workspace";
  using vorlith_agent::testing::LogLine;
  using Level = vorlith_core::log::Level;
  EXPECT_EQ(log->take(),
            (std::vector<LogLine>{
                {Level::Info, target,
                 "[agent-tool] create_connection: a→b, trigger=on-complete, transform=raw, max_rounds=5"},
                {Level::Info, target, "[agent-tool] update_connection: conn=c9"}}));
}

TEST(CanvasTools, UpdateConnectionPassesValuesAsGiven) {
  const std::string all_null =
      R"({"__action":"update_connection","__receipt_required":true,"active":false,"connection_id":"c1",)"
      R"("cooldown_ms":null,"max_rounds":null,"pattern":null,"stop_keyword":null,"template":null,)"
      R"("transform_type":null,"trigger_type":null})";
  const auto ai = with_connection("ai-routing", "Fix the tests");
  struct Case {
    std::string label;
    json input;
    std::optional<WorkspaceSnapshot> snapshot;
    ToolResult expected;
  };
  const Case cases[] = {
      {"only active", {{"connection_id", "c1"}, {"active", false}}, with_connection("ai-routing", std::nullopt),
       ok(all_null)},
      {"raw values",
       {{"connection_id", "c1"}, {"active", "yes"}, {"max_rounds", 3}, {"cooldown_ms", -2}, {"pattern", 5},
        {"stop_keyword", " s "}, {"template", " t "}, {"transform_type", "whatever"}, {"trigger_type", {1}}},
       std::nullopt,
       ok(R"({"__action":"update_connection","__receipt_required":true,"active":null,"connection_id":"c1",)"
          R"("cooldown_ms":null,"max_rounds":3,"pattern":5,"stop_keyword":" s ","template":" t ",)"
          R"("transform_type":"whatever","trigger_type":[1]})")},
      {"an empty template on an ai-routing connection", {{"connection_id", "c1"}, {"template", ""}}, ai,
       fails(kTemplateRequired)},
      {"the same empty template turning it raw", {{"connection_id", "c1"}, {"template", ""}, {"transform_type", "raw"}},
       ai,
       ok(R"({"__action":"update_connection","__receipt_required":true,"active":null,"connection_id":"c1",)"
          R"("cooldown_ms":null,"max_rounds":null,"pattern":null,"stop_keyword":null,"template":"",)"
          R"("transform_type":"raw","trigger_type":null})")},
      {"ai-routing for an unknown connection", {{"connection_id", "c2"}, {"transform_type", "ai-routing"}}, ai,
       fails(kTemplateRequired)},
      {"no connection id", {{"active", true}}, ai, fails("Missing required argument: connection_id")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("update_connection", c.input, c.snapshot ? &*c.snapshot : nullptr), c.expected) << c.label;
  }
}

TEST(CanvasHelpers, TheTemplateRuleLooksOnlyWhenTransformOrTemplateIsGiven) {
  const auto ai = with_connection("ai-routing", "Fix the tests");
  const auto ai_blank = with_connection("ai-routing", " \t");
  const auto raw = with_connection("raw", std::nullopt);
  struct Case {
    std::string label;
    json input;
    const WorkspaceSnapshot* snapshot;
    bool missing;
  };
  const Case cases[] = {
      {"a blank template on ai-routing", {{"template", "  "}}, &ai, true},
      {"a new trigger only", {{"trigger_type", "always"}}, &ai_blank, false},
      {"creating ai-routing without a template", {{"transform_type", "ai-routing"}}, nullptr, true},
      {"creating raw", {{"transform_type", "raw"}}, nullptr, false},
      {"a template given to a raw connection", {{"template", ""}}, &raw, false},
      {"ai-routing on a connection with a template", {{"transform_type", "ai-routing"}}, &ai, false},
      {"ai-routing on a connection with a blank one", {{"transform_type", "ai-routing"}}, &ai_blank, true},
      {"a template that is not text", {{"template", 5}}, &ai, false},
      {"a template that is not text, blank stored", {{"template", 5}}, &ai_blank, true},
      {"not an object", json::array({"template"}), &ai_blank, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspace::ai_routing_template_missing(c.input, "c1", c.snapshot), c.missing) << c.label;
}

TEST(CanvasHelpers, AnInvalidValueIsQuotedWithEscapes) {
  const std::string_view allowed[] = {"x", "y"};
  EXPECT_EQ(workspace::invalid_value_error("id", "mode", "say \"hi\"\\\n", allowed),
            (ToolResult{"id", R"(Invalid value for mode: "say \"hi\"\\\n". Allowed: x, y)", true}));
}

TEST(CanvasHelpers, TheSnapshotIsWrittenPrettyWithoutAbsentParts) {
  WorkspaceSnapshot s;
  s.tiles.emplace_back();
  s.tiles.back().id = "t1";
  EXPECT_EQ(workspace::snapshot_json(s),
            "{\n"
            "  \"active_project\": null,\n"
            "  \"tiles\": [\n"
            "    {\n"
            "      \"id\": \"t1\",\n"
            "      \"title\": \"\",\n"
            "      \"agent_type\": \"\",\n"
            "      \"state\": \"\",\n"
            "      \"cwd\": null,\n"
            "      \"frame_id\": null,\n"
            "      \"state_source\": null,\n"
            "      \"state_age_ms\": null,\n"
            "      \"target_generation\": null,\n"
            "      \"output_revision\": null,\n"
            "      \"output_digest\": null,\n"
            "      \"recent_output\": null,\n"
            "      \"recent_output_line_count\": null,\n"
            "      \"recent_output_total_lines\": null,\n"
            "      \"recent_output_truncated\": false,\n"
            "      \"agent_name\": null\n"
            "    }\n"
            "  ],\n"
            "  \"frames\": [],\n"
            "  \"connections\": [],\n"
            "  \"recent_events\": null\n"
            "}");

  WorkspaceSnapshot pinned;
  pinned.attention.emplace();
  pinned.pinned_context.emplace_back();
  pinned.pinned_context.back().canvas_x = std::numeric_limits<double>::quiet_NaN();
  pinned.pinned_context.back().canvas_y = 2.5;
  pinned.recent_events = std::vector<json>{json{{"b", 1}, {"a", json::array()}}};
  const std::string text = workspace::snapshot_json(pinned);
  EXPECT_NE(text.find("\"attention\": {\n    \"focused_tile_id\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"canvas_x\": null,\n      \"canvas_y\": 2.5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"recent_events\": [\n    {\n      \"a\": [],\n      \"b\": 1\n    }\n  ]"), std::string::npos)
      << text;
}

TEST(CanvasTools, TheExecutorDispatchesTheTerminalAndCanvasTools) {
  const auto terminal = vorlith_agent::tools::find_handler("read_terminal_output");
  const auto canvas = vorlith_agent::tools::find_handler("open_file");
  ASSERT_NE(terminal, nullptr);
  ASSERT_NE(canvas, nullptr);
  for (std::string_view name : {"get_terminal_status", "inspect_agent", "read_agent_output", "send_keys",
                                "send_to_terminal", "create_terminal", "operate_terminal", "restart_agent",
                                "close_terminal"})
    EXPECT_EQ(vorlith_agent::tools::find_handler(name), terminal) << name;
  for (std::string_view name : {"create_frame", "close_tile", "navigate_to_tile", "create_connection",
                                "update_connection", "remove_connection"})
    EXPECT_EQ(vorlith_agent::tools::find_handler(name), canvas) << name;
  // The handler sees the call's snapshot.
  vorlith_agent::tools::ToolContext context;
  context.snapshot = std::make_shared<const WorkspaceSnapshot>(with_connection("ai-routing", std::nullopt));
  EXPECT_EQ(vorlith_agent::tools::execute_tool(ToolCall{"call-2", "update_connection",
                                                        {{"connection_id", "c1"}, {"template", " "}}},
                                               context),
            fails(kTemplateRequired));
}

}  // namespace
