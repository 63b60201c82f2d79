// vorlith-tests: one thread
// The built-in tool catalogue: its golden rendering, the tool lists a turn
// asks for by capability, the three wire styles, and spot checks of schemas
// that a retyped catalogue would get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vorlith_agent/tools/definition.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/json.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::tools::capability_name;
using vorlith_agent::tools::ToolCapability;
using vorlith_agent::tools::ToolDefinition;
using vorlith_core::types::AgentApiConfig;
namespace registry = vorlith_agent::tools::registry;
using enum ToolCapability;

// Sets only the two fields these tests vary; the rest of the config keeps its defaults. The
// default style "responses" is enough for a test that varies only the provider: in the table of
// TheProviderChoosesTheShape, "custom" is the one provider shown giving different shapes for
// different styles.
AgentApiConfig config_for(std::string provider, std::string api_style = "responses") {
  AgentApiConfig config;
  config.provider = std::move(provider);
  config.api_style = std::move(api_style);
  return config;
}

// Defaults to the Anthropic shape because names_of reads a top-level "name" from each entry. An
// empty capability list is valid and must give no tools.
std::vector<json> tools_for(std::initializer_list<ToolCapability> capabilities,
                            const AgentApiConfig& config = config_for("anthropic")) {
  std::vector<ToolCapability> list(capabilities);
  return registry::tool_definitions_for(config, list);
}

// The names of an Anthropic-style list.
std::vector<std::string> names_of(const std::vector<json>& tools) {
  std::vector<std::string> names;
  // at() throws when an entry has no top-level "name". A completions-style list, which nests the
  // name under "function", therefore fails the test instead of yielding blank names.
  for (const auto& tool : tools) names.push_back(tool.at("name").get<std::string>());
  return names;
}

// One definition as the golden file holds it: every field, wire style aside.
json golden_form(const ToolDefinition& definition) {
  // Starts as an explicit array because a default json is null. A tool with nothing required, such
  // as create_terminal, must show [] here.
  json required = json::array();
  for (auto name : definition.required) required.emplace_back(name);
  // nlohmann::json keeps object keys sorted, so the dump does not depend on the order in which
  // these fields are written. The pointers in the spot checks, such as /required or
  // /properties/turns/minimum, start from this object.
  return json{{"capability", capability_name(definition.capability)},
              {"description", definition.description},
              {"name", definition.name},
              {"properties", definition.properties},
              {"required", std::move(required)}};
}

// Searches the catalogue from the front on each call and returns a self-contained json value, so
// callers need not keep the catalogue alive.
json definition_named(std::string_view name) {
  for (const auto& definition : registry::builtin_tool_definitions()) {
    if (definition.name == name) return golden_form(definition);
  }
  // Fatal gtest assertions need a function returning void, so a missing name records a failure and
  // execution goes on. The null returned next contains no pointer and equals none of the expected
  // values, so the callers' own checks fail as well.
  ADD_FAILURE() << "no tool " << name;
  return json();
}

// Calls `f` with every schema nested anywhere in `schema`, itself included,
// and the path that leads to it.
void each_schema(const json& schema, const std::string& path,
                 const std::function<void(const json&, const std::string&)>& f) {
  // Visits the parent before its children. A member adds ".name" to the path and an array's
  // element schema adds "[]", so the role of a stage is reported as
  // fork_explore.flow_contract.stages[].role. A schema with neither "properties" nor "items" ends
  // the recursion.
  f(schema, path);
  if (auto p = schema.find("properties"); p != schema.end()) {
    for (const auto& [name, member] : p->items()) each_schema(member, path + "." + name, f);
  }
  if (auto items = schema.find("items"); items != schema.end()) each_schema(*items, path + "[]", f);
}

// ------------------------------------------------------------ the whole catalogue

// The golden file was reviewed once against the catalogue's source texts;
// set VORLITH_UPDATE_GOLDEN=1 to rewrite it after a deliberate change, then
// review its diff.
TEST(ToolCatalogue, EveryDefinitionEqualsTheGoldenFile) {
  json all = json::array();
  // Catalogue order is kept, so moving a definition changes the rendering just as editing one
  // does.
  for (const auto& definition : registry::builtin_tool_definitions()) all.push_back(golden_form(definition));
  const std::string rendered = vorlith_core::json::dump_pretty(all) + "\n";
  // Only the variable's presence counts: any value, even an empty one, triggers the rewrite. The
  // temporary stream is destroyed at the end of its statement, which flushes and closes the file
  // before it is opened again below. A rewriting run thus compares the rendering with what it has
  // just written.
  if (std::getenv("VORLITH_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(VORLITH_TOOL_CATALOGUE_GOLDEN, std::ios::binary) << rendered;
  }
  // Binary mode on both the write and the read keeps line endings as they are, so a carriage
  // return in the golden file shows up as a difference.
  std::ifstream file(VORLITH_TOOL_CATALOGUE_GOLDEN, std::ios::binary);
  ASSERT_TRUE(file) << VORLITH_TOOL_CATALOGUE_GOLDEN;
  std::stringstream golden;
  golden << file.rdbuf();
  // Line by line, so a failure names the first line that differs.
  std::istringstream want(golden.str()), got(rendered);
  std::string want_line, got_line;
  // The golden file drives the loop. The counter goes up only after a line has matched, so a
  // reported number is the line to open in the golden file. The assertions are fatal because one
  // inserted line would shift all the lines after it and bury the real difference.
  for (int line = 1; std::getline(want, want_line); ++line) {
    ASSERT_TRUE(std::getline(got, got_line)) << "rendering ends before golden line " << line;
    ASSERT_EQ(got_line, want_line) << "line " << line;
  }
  // The loop stops when the golden file runs out, so extra rendered lines can only be noticed
  // here. An empty golden file also fails at this point, since the loop body never ran.
  EXPECT_FALSE(std::getline(got, got_line)) << "rendering goes on past the golden file: " << got_line;
}

TEST(ToolCatalogue, SeventyUniqueNamesInFiveCapabilityGroups) {
  auto definitions = registry::builtin_tool_definitions();
  // The groups below add up to this total: 32 + 7 + 16 + 13 + 2 = 70. Adding a tool means changing
  // this number, the set size and its group's count.
  ASSERT_EQ(definitions.size(), 70u);
  std::set<std::string_view> names;
  std::map<std::string_view, int> by_capability;
  for (const auto& definition : definitions) {
    // The set drops repeats, so two tools sharing a name would leave 69 entries against 70
    // definitions.
    names.insert(definition.name);
    ++by_capability[capability_name(definition.capability)];
  }
  EXPECT_EQ(names.size(), 70u);
  // Compares whole maps, so a new or vanished group fails as well as a wrong count.
  EXPECT_EQ(by_capability, (std::map<std::string_view, int>{
                               {"Read", 32}, {"Write", 7}, {"Action", 16}, {"Workflow", 13}, {"Routing", 2}}));
}

TEST(ToolCatalogue, EachCallBuildsItsOwnList) {
  auto first = registry::builtin_tool_definitions();
  // Entry 2 is read_file, with four properties and one required name, so clearing it leaves a
  // visible mark. The second list is fetched only after the clearing; if the two shared their
  // property data, it would come back empty.
  first[2].properties.clear();
  first[2].required.clear();
  auto second = registry::builtin_tool_definitions();
  EXPECT_EQ(second[2].name, "read_file");
  EXPECT_EQ(second[2].properties.size(), 4u);
  EXPECT_EQ(second[2].required, std::vector<std::string_view>{"path"});
}

TEST(ToolCatalogue, SchemasUseOnlyTheAllowedKeywords) {
  // A closed list: a schema that starts using another keyword fails until the keyword is added
  // here.
  const std::set<std::string> allowed{"type",      "description", "enum",       "minimum",  "maximum",
                                      "minLength", "maxLength",   "minItems",   "maxItems", "uniqueItems",
                                      "pattern",   "items",       "properties", "required", "additionalProperties"};
  const std::set<std::string> types{"string", "integer", "number", "boolean", "array", "object"};
  // Collects the path of each schema typed "number". Exactly one is expected, so a property
  // changed from "integer" to "number" by mistake shows up in the final comparison.
  std::vector<std::string> numbers;
  for (const auto& definition : registry::builtin_tool_definitions()) {
    // The walk starts at each property, not at the tool itself, because a definition holds its
    // properties and required names as separate fields. Paths therefore begin like
    // "read_file.max_lines".
    for (const auto& [name, schema] : definition.properties.items()) {
      each_schema(schema, std::string(definition.name) + "." + name, [&](const json& s, const std::string& path) {
        for (const auto& [key, value] : s.items()) EXPECT_TRUE(allowed.contains(key)) << path << " has " << key;
        // The empty fallback is not in the set of types, so a schema without "type" fails too.
        EXPECT_TRUE(types.contains(s.value("type", ""))) << path;
        // The fallback here and on the next line is the accepted value itself, so leaving the
        // keyword out passes. Only an explicit uniqueItems of false, or additionalProperties of
        // true, fails.
        EXPECT_EQ(s.value("uniqueItems", true), true) << path;
        EXPECT_EQ(s.value("additionalProperties", false), false) << path;
        if (s["type"] == "number") numbers.push_back(path);
        for (const auto* bound : {"minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems"}) {
          // Tests how the number is stored, not just its value. nlohmann::json keeps a C++ int as
          // a signed number, so a bound assigned from a plain 4 fails here although it equals 4,
          // while a 4 parsed from JSON text is unsigned and passes. Negative and fractional bounds
          // fail as well.
          EXPECT_TRUE(!s.contains(bound) || s[bound].is_number_unsigned()) << path << " " << bound;
        }
        if (auto required = s.find("required"); required != s.end()) {
          // A nested object may only require members it declares. If it has "required" but no
          // "properties", at() throws and the test fails.
          for (const auto& member : *required) EXPECT_TRUE(s.at("properties").contains(member)) << path;
        }
      });
    }
    // The same rule for the tool's own required names, which the walk above never reaches.
    for (auto name : definition.required) EXPECT_TRUE(definition.properties.contains(name)) << definition.name;
  }
  EXPECT_EQ(numbers, std::vector<std::string>{"remember.importance"});
}

// ------------------------------------------------------------ selection by capability

TEST(ToolSelection, CapabilitySetsGiveTheirToolsOnceInCatalogueOrder) {
  std::vector<std::string> catalogue;
  std::map<std::string, ToolCapability> capability_of;
  for (const auto& definition : registry::builtin_tool_definitions()) {
    catalogue.emplace_back(definition.name);
    capability_of[std::string(definition.name)] = definition.capability;
  }
  // The count is the sum of the distinct groups asked for: Read, Action and Workflow give 32 + 16
  // + 13 = 61. Naming a capability twice or in another order must not change it, hence {Read,
  // Read} with 32 and {Workflow, Action, Read} with 61.
  struct Case {
    std::vector<ToolCapability> capabilities;
    std::size_t count;
  };
  const std::vector<Case> cases{
      {{Read, Action, Workflow}, 61},
      {{Read, Write, Action, Workflow}, 68},
      {{Workflow, Action, Read}, 61},
      {{Read}, 32},
      {{Read, Read}, 32},
      {{Read, Routing}, 34},
      {{Routing}, 2},
      {{}, 0},
      {{Write, Write, Write}, 7},
      {{Read, Write, Action, Workflow, Routing}, 70},
  };
  for (const auto& c : cases) {
    auto tools = registry::tool_definitions_for(config_for("anthropic"), c.capabilities);
    auto names = names_of(tools);
    EXPECT_EQ(names.size(), c.count) << testing::PrintToString(names);
    for (const auto& name : names) {
      // Each returned tool must belong to a requested group. Together with the exact count and the
      // no-repeat check below, this shows that the selection is complete.
      EXPECT_NE(std::find(c.capabilities.begin(), c.capabilities.end(), capability_of[name]), c.capabilities.end())
          << name;
    }
    // A subsequence of the catalogue: its order, each tool once.
    auto at = catalogue.begin();
    for (const auto& name : names) {
      // The search resumes where the last match ended and never goes back, so a tool listed
      // earlier in the catalogue than its predecessor is not found.
      at = std::find(at, catalogue.end(), name);
      ASSERT_NE(at, catalogue.end()) << name << " out of order or repeated";
      // Stepping past the match is what exposes a repeat; otherwise the same entry would be found
      // again. The fatal assertion above keeps this from advancing an end iterator.
      ++at;
    }
  }
  auto read = names_of(tools_for({Read}));
  EXPECT_EQ(read.front(), "get_workspace_context");
  EXPECT_EQ(read.back(), "list_custom_commands");
  EXPECT_EQ(names_of(tools_for({Read, Read})), read);
  EXPECT_EQ(names_of(tools_for({Routing})), (std::vector<std::string>{"delegate", "skip_routing"}));
  auto routing_turn = names_of(tools_for({Read, Routing}));
  // The two Routing tools come before the last three Read tools in the catalogue. The result must
  // interleave the groups in that order, not append one group after the other.
  EXPECT_EQ(std::vector<std::string>(routing_turn.end() - 5, routing_turn.end()),
            (std::vector<std::string>{"delegate", "skip_routing", "list_subagents", "list_mcp_servers",
                                      "list_custom_commands"}));
  // Asking for no capability means no tools, not an unfiltered catalogue.
  EXPECT_TRUE(tools_for({}).empty());
}

// ------------------------------------------------------------ wire styles

TEST(ToolRendering, GetWorkspaceContextInTheAnthropicStyle) {
  auto tools = tools_for({Read}, config_for("anthropic"));
  // Fatal, because calling front() on an empty vector is undefined.
  ASSERT_FALSE(tools.empty());
  // Compares the exact text. A tool without parameters must still carry an empty "properties"
  // object and an empty "required" array, not leave them out.
  EXPECT_EQ(
      vorlith_core::json::dump_compact(tools.front()),
      R"({"description":"Get a snapshot of all agent tiles (id, title, type, state, cwd) and active connections. )"
      R"(Use to understand the workspace topology.","input_schema":{"properties":{},"required":[],)"
      R"("type":"object"},"name":"get_workspace_context"})");
}

TEST(ToolRendering, TheProviderChoosesTheShape) {
  // This fragment and the next are shared by the three expected texts, which then differ only in
  // their wrapping: "input_schema" or "parameters", and flat or nested under "function".
  const std::string p = R"({"path":{"description":"Absolute path to the git repository","type":"string"}})";
  const std::string d = R"("description":"Push commits to the remote repository.")";
  const std::string anthropic =
      "{" + d + R"(,"input_schema":{"properties":)" + p + R"(,"required":["path"],"type":"object"},"name":"git_push"})";
  const std::string responses = "{" + d + R"(,"name":"git_push","parameters":{"properties":)" + p +
                                R"(,"required":["path"],"type":"object"},"type":"function"})";
  const std::string completions = R"({"function":{)" + d + R"(,"name":"git_push","parameters":{"properties":)" + p +
                                  R"(,"required":["path"],"type":"object"}},"type":"function"})";
  // Names match by exact case: "Anthropic" gets the completions shape, just like "mistral" and the
  // empty provider. For "custom", only the exact style "completions" selects that shape;
  // "Completions" and an empty style give responses. The rows for openai, mistral and anthropic
  // show the provider overriding the configured style.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"custom", "completions", completions},
      {"custom", "Completions", responses},
      {"custom", "", responses},
      {"custom", "responses", responses},
      {"openai", "completions", responses},
      {"openai", "responses", responses},
      {"Anthropic", "responses", completions},
      {"", "responses", completions},
      {"mistral", "responses", completions},
      {"mistral", "completions", completions},
      {"anthropic", "completions", anthropic},
      {"vorlith-cloud", "responses", anthropic},
      {"opencode-go", "completions", anthropic},
  };
  for (const auto& [provider, style, expected] : cases) {
    auto tools = tools_for({Write}, config_for(provider, style));
    ASSERT_EQ(tools.size(), 7u);
    // git_push is the second Write tool in catalogue order, so a Write tool added before it shifts
    // this index. The quotes in the message make an empty provider or style visible.
    EXPECT_EQ(vorlith_core::json::dump_compact(tools[1]), expected) << "'" << provider << "' / '" << style << "'";
  }
}

TEST(ToolRendering, EveryStyleCarriesTheSameSchemas) {
  auto reference = registry::builtin_tool_definitions();
  // Asking for all five capabilities returns the full catalogue in its own order, so entry i of
  // each list can be compared with entry i of the reference.
  auto anthropic = tools_for({Read, Write, Action, Workflow, Routing}, config_for("anthropic"));
  auto responses = tools_for({Read, Write, Action, Workflow, Routing}, config_for("openai"));
  auto completions = tools_for({Read, Write, Action, Workflow, Routing}, config_for("custom", "completions"));
  ASSERT_EQ(anthropic.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    auto want = golden_form(reference[i]);
    // Built from the definition itself, so the three comparisons show that no style drops or
    // alters a property or a required name. They compare json values, where key order plays no
    // part.
    json parameters{{"type", "object"}, {"properties", want["properties"]}, {"required", want["required"]}};
    EXPECT_EQ(anthropic[i],
              (json{{"name", want["name"]}, {"description", want["description"]}, {"input_schema", parameters}}));
    EXPECT_EQ(responses[i], (json{{"type", "function"},
                                  {"name", want["name"]},
                                  {"description", want["description"]},
                                  {"parameters", parameters}}));
    EXPECT_EQ(completions[i],
              (json{{"type", "function"},
                    {"function",
                     {{"name", want["name"]}, {"description", want["description"]}, {"parameters", parameters}}}}));
  }
}

// ------------------------------------------------------------ spot checks

TEST(ToolSchemas, SpotChecksThatCatchARetypedCatalogue) {
  struct Case {
    std::string tool;
    std::string pointer;
    json expected;
  };
  // Braces decide what each expected value is: {"task"} is an array holding one string, while
  // {{"type", "string"}} is an object, because its elements are all pairs that begin with a
  // string. Empty values are written as json::array() or json::object() so their kind is explicit.
  const std::vector<Case> cases{
      {"start_workflow", "/properties/objective/minLength", 1},
      {"start_workflow", "/properties/objective/maxLength", 8000},
      {"start_workflow", "/properties/agents/additionalProperties", false},
      {"start_workflow", "/properties/roles/items/additionalProperties", false},
      {"assign_tasks", "/properties/assignments/maxItems", 6},
      {"assign_tasks", "/properties/assignments/items/required", {"task"}},
      {"fork_explore", "/required", {"prompt", "approaches"}},
      {"fork_explore", "/properties/flow_contract/properties/schema_version/enum", {2, 3}},
      {"fork_explore", "/properties/flow_contract/properties/coordination_policy/enum", {"adaptive-supervisor"}},
      {"fork_explore", "/properties/approaches/items/properties/writable/enum", {true}},
      {"fork_explore",
       "/properties/max_forks",
       {{"type", "integer"}, {"description", "Max forks to allow (1-5, default 3)."}}},
      // The one object whose "required" differs from the order of its members.
      {"fork_explore",
       "/properties/flow_contract/properties/stages/items/required",
       {"key", "role", "agent_type", "responsibility", "success_criteria", "validator_recipe"}},
      {"update_connection",
       "/properties/trigger_type",
       {{"type", "string"}, {"enum", {"on-complete", "on-idle", "on-keyword", "always"}}}},
      {"update_connection", "/properties/pattern", {{"type", "string"}}},
      {"create_connection",
       "/properties/trigger_type",
       {{"type", "string"},
        {"description",
         "When to trigger: on-complete (agent stops), on-idle (response ends), on-keyword (pattern "
         "match), always. Default: on-complete"}}},
      {"run_shell_command", "/required", {"command", "cwd"}},
      {"read_file", "/properties/max_bytes/minimum", 4},
      {"read_file", "/properties/max_bytes/maximum", 8192},
      {"read_file",
       "/properties/max_lines",
       {{"type", "integer"}, {"description", "Maximum lines to read (default 200; ignored for byte pages)"}}},
      {"get_agent_history", "/properties/turns/minimum", 1},
      {"get_agent_history", "/properties/turns/maximum", 50},
      {"send_keys", "/properties/keys/items", {{"type", "string"}}},
      {"create_terminal", "/required", json::array()},
      {"get_workspace_context", "/properties", json::object()},
  };
  for (const auto& c : cases) {
    auto definition = definition_named(c.tool);
    auto pointer = json::json_pointer(c.pointer);
    // Checked first because at() throws on a path that does not exist. Being fatal, it ends the
    // test at the first missing tool or path and names it.
    ASSERT_TRUE(definition.contains(pointer)) << c.tool << c.pointer;
    // An object is compared whole, so a key too many fails: update_connection's "pattern" must
    // have a type and nothing else. Numbers compare by value, so the signed literals in the table
    // match bounds stored as unsigned.
    EXPECT_EQ(definition.at(pointer), c.expected) << c.tool << c.pointer;
  }
  // get() copies the text out before the temporary definition is destroyed. Only key phrases are
  // checked here; the full wording is held by the golden file.
  auto terminal_output = definition_named("read_terminal_output")["description"].get<std::string>();
  EXPECT_NE(terminal_output.find(R"(source="live")"), std::string::npos);
  EXPECT_NE(terminal_output.find(R"(source="snapshot")"), std::string::npos);
  EXPECT_NE(definition_named("ask_agent")["description"].get<std::string>().find("send_to_terminal → wait_for_agent"),
            std::string::npos);
}

TEST(ToolSchemas, TheRoutingToolsCarryTheRoutingAgentsTexts) {
  // Each row gives name, capability, full description and required names. Optional parameters do
  // not appear in the last column: list_connections accepts active_only yet requires nothing.
  const std::vector<std::tuple<std::string, std::string, std::string, json>> cases{
      {"list_connections", "Read",
       "List the routing connections currently in the workspace (from canvas state, not the SessionDB log). Each "
       "entry has id, from_tile_id, to_tile_id, active flag, and round/max_rounds. Pass `active_only: true` to filter "
       "to live connections. Use this to ground reasoning about routing topology before inspecting individual "
       "decisions.",
       json::array()},
      {"inspect_routing_history",
       "Read",
       "List recent routing_events involving `tile_id` (either as source or target), most recent first. Each row "
       "includes from/to tiles, connection_id, decision_kind (forwarded / skipped / error), decision_reason, "
       "source_router_kind, and timestamp. payload_json is excluded — call `explain_last_routing_decision` for the "
       "actual forwarded content of one connection.",
       {"tile_id"}},
      {"explain_last_routing_decision",
       "Read",
       "Pull the most recent routing_events row for `connection_id`, including payload_json (the actual forwarded "
       "content or skip reason). Returns `result: 'no_event'` when the connection has never fired or events have "
       "rotated out. Use this to understand why a specific connection's last decision went the way it did.",
       {"connection_id"}},
      {"delegate",
       "Routing",
       "Forward content to a connected agent. Call exactly once per routing sub-turn, then stop. The runtime takes "
       "the first delegate or skip_routing call as the sub-turn's decision; subsequent calls are ignored.",
       {"target_tile_id", "payload"}},
      {"skip_routing",
       "Routing",
       "Decide that the source content is not worth forwarding (e.g. it's a pure user-facing question or empty "
       "chatter). Call exactly once per routing sub-turn, then stop.",
       {"reason"}},
  };
  for (const auto& [name, capability, description, required] : cases) {
    auto definition = definition_named(name);
    // These checks are not fatal, so one wrong tool does not hide the results for the rest.
    EXPECT_EQ(definition["capability"], capability) << name;
    EXPECT_EQ(definition["description"], description) << name;
    // Array order counts: delegate must list target_tile_id before payload.
    EXPECT_EQ(definition["required"], required) << name;
  }
  EXPECT_EQ(definition_named("delegate")["properties"]["payload"]["description"],
            "The target stage's next executable brief. Preserve the shared objective and technical evidence, follow "
            "the connection intent (review, pipeline, watcher, or custom), strip UI artifacts, and match the source "
            "language.");
  // Equality with the whole object means the 1-100 range is stated in the description alone, with
  // no "minimum" or "maximum" keyword beside it.
  EXPECT_EQ(definition_named("inspect_routing_history")["properties"]["limit"],
            (json{{"type", "integer"}, {"description", "Max events to return (1-100, default 20)."}}));
}

}  // namespace
