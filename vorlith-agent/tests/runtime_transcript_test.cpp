// vorlith-tests: one thread
// Rendering a turn's transcript in the three wire styles, narrowing
// fork_explore for a trusted Companion turn, and the call ids of a message.
#include "vorlith_agent/runtime/transcript.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlith_agent/chat/run_state.hpp"
#include "vorlith_agent/tools/registry.hpp"

namespace {

namespace agent_loop = vorlith_agent::runtime::agent_loop;
using agent_loop::ProviderWireStyle;
using agent_loop::SeqRange;
using agent_loop::ToolResultPair;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::ChatImage;
using vorlith_core::types::ChatMessage;

// The two calls take different tools and different argument keys, so a renderer that mixed them up
// would fail the comparisons. The inner braces build JSON objects: the first call's arguments are
// {"path":"a"}, not an array.
std::vector<ToolCall> two_calls() {
  return {{"c1", "read_file", {{"path", "a"}}}, {"c2", "run_command", {{"command", "ls"}}}};
}
// Results pair with calls by id, c1 with c1 and c2 with c2. One succeeds and one fails, so the
// Anthropic check sees is_error both false and true.
std::vector<ToolResultPair> two_results() {
  auto calls = two_calls();
  return {{ToolResult{"c1", "A", false}, calls[0]}, {ToolResult{"c2", "boom", true}, calls[1]}};
}

// Only the user message nearest the end turns its content into a list of parts; the earlier user
// message, the assistant message and the system message keep plain string content. The system
// message comes last on purpose: it shows that the image goes to the last user message, not to the
// last message.
TEST(Transcript, HistoryCarriesTheImageOnTheLastUserMessageInEachStyle) {
  const std::vector<ChatMessage> history{{"user", "first"}, {"assistant", "ok"}, {"user", "look"}, {"system", "x"}};
  // The data field is already base64 text and must come out unchanged. Anthropic gets it in a
  // field of its own beside the media type, while the other two styles get both joined into one
  // data URL.
  const ChatImage image{"image/jpeg", "QUJD"};
  struct Case {
    ProviderWireStyle style;
    json content;
  };
  // Besides the image, the text part differs too: Responses calls it input_text, the other two
  // call it text. Responses also gives image_url as a bare string, where ChatCompletions wraps it
  // in an object with a url key.
  const Case cases[] = {
      {ProviderWireStyle::Anthropic,
       json::parse(R"([{"type":"text","text":"look"},{"type":"image","source":{"type":"base64",)"
                   R"("media_type":"image/jpeg","data":"QUJD"}}])")},
      {ProviderWireStyle::Responses, json::parse(R"([{"type":"input_text","text":"look"},)"
                                                 R"({"type":"input_image","image_url":"data:image/jpeg;base64,QUJD"}])")},
      {ProviderWireStyle::ChatCompletions,
       json::parse(R"([{"type":"text","text":"look"},)"
                   R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}])")},
  };
  for (const auto& c : cases) {
    auto out = agent_loop::render_history(history, &image, c.style);
    // A fatal check, because the lines below index up to out[3] and would read past the end of a
    // shorter result.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (json{{"role", "user"}, {"content", "first"}}));
    EXPECT_EQ(out[1], (json{{"role", "assistant"}, {"content", "ok"}}));
    EXPECT_EQ(out[2], (json{{"role", "user"}, {"content", c.content}}));
    EXPECT_EQ(out[3], (json{{"role", "system"}, {"content", "x"}}));
  }
  // No user message: the image is not sent.
  const std::vector<ChatMessage> no_user{{"assistant", "hi"}};
  EXPECT_EQ(agent_loop::render_history(no_user, &image, ProviderWireStyle::Anthropic),
            (std::vector<json>{{{"role", "assistant"}, {"content", "hi"}}}));
}

// The comparisons cover the whole message object, so a stray reasoning_content key fails them even
// if it holds null or an empty string.
TEST(Transcript, ReasoningOnlyInChatCompletionsAndOnlyWhenNotEmpty) {
  const std::optional<std::string> reasoning = "thought";
  EXPECT_EQ(agent_loop::render_assistant_message("hi", reasoning, ProviderWireStyle::ChatCompletions),
            (json{{"role", "assistant"}, {"content", "hi"}, {"reasoning_content", "thought"}}));
  for (auto style : {ProviderWireStyle::Anthropic, ProviderWireStyle::Responses})
    EXPECT_EQ(agent_loop::render_assistant_message("hi", reasoning, style),
              (json{{"role", "assistant"}, {"content", "hi"}}));
  // An empty string is still a present optional, so this differs from passing std::nullopt. Both
  // must leave the key out; the nullopt case is checked with the rounds below.
  EXPECT_EQ(agent_loop::render_assistant_message("hi", std::string(), ProviderWireStyle::ChatCompletions),
            (json{{"role", "assistant"}, {"content", "hi"}}));
}

// One round is the assistant's text, its tool calls and their results. The number of messages it
// adds depends on the style: for these two calls, two in Anthropic, four in Responses and three in
// ChatCompletions. The range list must grow by the same number to stay parallel to the transcript.
TEST(Transcript, RoundsRenderInEachStyle) {
  const auto calls = two_calls();
  const auto results = two_results();
  const std::optional<std::string> reasoning = "why";
  {
    std::vector<json> t;
    // Both vectors start with one entry, so the checks below also show that a round is appended
    // and leaves earlier ranges alone.
    std::vector<SeqRange> r{{true, 1, 2}};
    t.push_back(json::object());
    agent_loop::append_round_messages("", reasoning, calls, results, ProviderWireStyle::Anthropic, t, r);
    ASSERT_EQ(t.size(), 3u);
    // Empty text adds no text block, so the content starts with the first tool_use. The reasoning
    // is passed in but must not appear. Input stays a JSON object here, unlike the string form of
    // arguments in the other styles.
    EXPECT_EQ(t[1], json::parse(R"({"role":"assistant","content":[)"
                                R"({"type":"tool_use","id":"c1","name":"read_file","input":{"path":"a"}},)"
                                R"({"type":"tool_use","id":"c2","name":"run_command","input":{"command":"ls"}}]})"));
    // Both results share a single user message, in call order, instead of taking one message each.
    EXPECT_EQ(t[2], json::parse(R"({"role":"user","content":[)"
                                R"({"type":"tool_result","tool_use_id":"c1","content":"A","is_error":false},)"
                                R"({"type":"tool_result","tool_use_id":"c2","content":"boom","is_error":true}]})"));
    // The two messages added by the round get default ranges, one each, since they carry no
    // sequence numbers. The seeded range 1 to 2 keeps its place at index 0.
    EXPECT_EQ(r, (std::vector<SeqRange>{{true, 1, 2}, {}, {}}));
    // With text, the text block comes first.
    t.clear();
    // Only the transcript was cleared; the range list still holds its three entries, so from here
    // on just the transcript is checked.
    agent_loop::append_round_messages("doing", reasoning, calls, results, ProviderWireStyle::Anthropic, t, r);
    EXPECT_EQ(t[0]["content"][0], (json{{"type", "text"}, {"text", "doing"}}));
  }
  {
    std::vector<json> t;
    std::vector<SeqRange> r;
    agent_loop::append_round_messages("dropped", reasoning, calls, results, ProviderWireStyle::Responses, t, r);
    // Each call is followed at once by its own output, giving call, output, call, output. Neither
    // the round's text nor its reasoning appears, and the failed call shows only as its output
    // text, with no error flag. Arguments are JSON written into a string without spaces.
    EXPECT_EQ(t, (std::vector<json>{
                     json::parse(R"({"type":"function_call","call_id":"c1","name":"read_file",)"
                                 R"("arguments":"{\"path\":\"a\"}"})"),
                     json::parse(R"({"type":"function_call_output","call_id":"c1","output":"A"})"),
                     json::parse(R"({"type":"function_call","call_id":"c2","name":"run_command",)"
                                 R"("arguments":"{\"command\":\"ls\"}"})"),
                     json::parse(R"({"type":"function_call_output","call_id":"c2","output":"boom"})")}));
    EXPECT_EQ(r.size(), 4u);
  }
  {
    std::vector<json> t;
    std::vector<SeqRange> r;
    agent_loop::append_round_messages("", reasoning, calls, results, ProviderWireStyle::ChatCompletions, t, r);
    // With no text the content key stays, holding null. Both calls sit in the one assistant
    // message, and each result follows as a tool message of its own, tied to its call by
    // tool_call_id.
    EXPECT_EQ(t, (std::vector<json>{
                     json::parse(R"({"role":"assistant","content":null,"reasoning_content":"why","tool_calls":[)"
                                 R"({"id":"c1","type":"function","function":{"name":"read_file",)"
                                 R"("arguments":"{\"path\":\"a\"}"}},)"
                                 R"({"id":"c2","type":"function","function":{"name":"run_command",)"
                                 R"("arguments":"{\"command\":\"ls\"}"}}]})"),
                     json::parse(R"({"role":"tool","tool_call_id":"c1","content":"A"})"),
                     json::parse(R"({"role":"tool","tool_call_id":"c2","content":"boom"})")}));
    // Text present: it is the content; no reasoning when there is none.
    t.clear();
    agent_loop::append_round_messages("hi", std::nullopt, calls, results, ProviderWireStyle::ChatCompletions, t, r);
    EXPECT_EQ(t[0]["content"], "hi");
    EXPECT_FALSE(t[0].contains("reasoning_content"));
  }
}

// The byte 0xff is never valid in UTF-8, and nlohmann's dump() throws on such a string by default.
// The round must still be rendered, with an empty arguments string, instead of letting the
// exception end the turn.
TEST(Transcript, ArgumentsThatCannotBeWrittenBecomeEmpty) {
  std::vector<ToolCall> calls{{"c1", "x", json(std::string("\xff"))}};
  std::vector<ToolResultPair> results{{ToolResult{"c1", "r", false}, calls[0]}};
  std::vector<json> t;
  std::vector<SeqRange> r;
  agent_loop::append_round_messages("", std::nullopt, calls, results, ProviderWireStyle::Responses, t, r);
  EXPECT_EQ(t[0]["arguments"], "");
}

// Spaces around the text are kept as they are. Each item covers exactly one sequence number, so
// its range starts and ends there: seq 7 gives 7 to 7. The gap between 7 and 9 is not filled.
TEST(Transcript, SteeringItemsArePlainUserMessagesAtTheirSeq) {
  const std::vector<vorlith_agent::runtime::SteerItem> items{{"  also this ", 7}, {"and that", 9}};
  std::vector<json> t;
  std::vector<SeqRange> r;
  agent_loop::append_steering_messages(items, t, r);
  EXPECT_EQ(t, (std::vector<json>{{{"role", "user"}, {"content", "  also this "}},
                                  {{"role", "user"}, {"content", "and that"}}}));
  EXPECT_EQ(r, (std::vector<SeqRange>{{true, 7, 7}, {true, 9, 9}}));
}

// The smallest schema that narrowing accepts here: the five properties it touches, plus a required
// list at the top and inside flow_contract. The inner list starts empty, so finding
// companion_request_id there later proves that narrowing added it.
json fork_explore_schema() {
  return json::parse(R"({"type":"object","required":["prompt"],"properties":{
      "prompt":{"type":"string"},"merge_strategy":{"type":"string"},"max_forks":{"type":"integer"},
      "approaches":{"type":"array"},
      "flow_contract":{"type":"object","required":[],"properties":{"companion_request_id":{"type":"string"}}}}})");
}
// Only the number of stages matters to these tests; each one is just an object holding its index
// as name.
json request(std::size_t stages) {
  json r{{"companion_request_id", "req-1"}, {"objective", "Ship it"}, {"stages", json::array()}};
  for (std::size_t i = 0; i < stages; ++i) r["stages"].push_back({{"name", i}});
  return r;
}

// Narrowing turns free arguments into fixed ones: a single-value enum leaves the model one choice
// for prompt, merge strategy, fork count and request id. The three definitions hold the same
// schema at the place each wire style uses.
TEST(CompanionNarrowing, PinsForkExploreToTheRequestInEveryStyle) {
  const json definitions[] = {
      {{"name", "fork_explore"}, {"description", "d"}, {"input_schema", fork_explore_schema()}},
      {{"type", "function"}, {"name", "fork_explore"}, {"parameters", fork_explore_schema()}},
      {{"type", "function"}, {"function", {{"name", "fork_explore"}, {"parameters", fork_explore_schema()}}}},
  };
  const json before = definitions[0];
  for (const auto& definition : definitions) {
    auto narrowed = agent_loop::narrow_tool_for_companion(definition, request(3));
    ASSERT_TRUE(narrowed) << definition.dump();
    // The schema is looked up where each style keeps it: input_schema, then top-level parameters,
    // then parameters inside function. The reference points into narrowed, so it is valid only
    // within this pass of the loop.
    const json& schema = narrowed->contains("input_schema") ? (*narrowed)["input_schema"]
                         : narrowed->contains("parameters") ? (*narrowed)["parameters"]
                                                            : (*narrowed)["function"]["parameters"];
    // JSON arrays compare in order, so this also fixes the sequence: prompt, already required,
    // stays first and the other three follow.
    EXPECT_EQ(schema["required"], json::parse(R"(["prompt","flow_contract","approaches","max_forks"])"));
    const json& p = schema["properties"];
    EXPECT_EQ(p["prompt"]["enum"], json::array({"Ship it"}));
    EXPECT_EQ(p["merge_strategy"]["enum"], json::array({"consensus"}));
    // The count comes from the request's stages: three stages pin max_forks to 3, and approaches
    // to a minimum and maximum of 3 items, so the two cannot disagree.
    EXPECT_EQ(p["max_forks"]["enum"], json::array({3}));
    EXPECT_EQ(p["approaches"]["minItems"], 3);
    EXPECT_EQ(p["approaches"]["maxItems"], 3);
    EXPECT_EQ(p["flow_contract"]["required"], json::array({"companion_request_id"}));
    EXPECT_EQ(p["flow_contract"]["properties"]["companion_request_id"],
              json::parse(R"({"type":"string","enum":["req-1"],"description":"Immutable phone companion request id."})"));
  }
  EXPECT_EQ(definitions[0], before);
}

// A refusal is an empty optional, not an exception and not the unchanged definition, so a caller
// can never offer the wide tool by mistake. Each case departs from an accepted pair in one
// respect, so a failure points to one check.
TEST(CompanionNarrowing, AnythingUnexpectedDropsTheTool) {
  const json good{{"name", "fork_explore"}, {"input_schema", fork_explore_schema()}};
  // These are copies of the good definition, so erasing a key from one leaves the others whole.
  auto without_required = good;
  without_required["input_schema"].erase("required");
  auto contract_without_required = good;
  contract_without_required["input_schema"]["properties"]["flow_contract"].erase("required");
  auto missing_property = good;
  missing_property["input_schema"]["properties"].erase("max_forks");
  auto bad_objective = request(3);
  bad_objective["objective"] = 5;
  struct Case {
    const char* label;
    json definition;
    json request;
  };
  const Case cases[] = {
      {"six stages", good, request(6)},
      {"no stages", good, request(0)},
      {"objective not a string", good, bad_objective},
      {"request not an object", good, json::array()},
      {"schema without required", without_required, request(3)},
      {"flow_contract without required", contract_without_required, request(3)},
      {"a property missing", missing_property, request(3)},
      {"another tool", {{"name", "read_file"}, {"input_schema", fork_explore_schema()}}, request(3)},
      {"no schema", {{"name", "fork_explore"}}, request(3)},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(agent_loop::narrow_tool_for_companion(c.definition, c.request)) << c.label;
  // Shows that the good definition does pass, so the refusals above come from each case's change.
  // It also marks the upper limit: five stages are accepted, six are not.
  ASSERT_TRUE(agent_loop::narrow_tool_for_companion(good, request(5)));
}

// Ties the hand-written schema above to the registry's real one. If the catalogue's fork_explore
// lost a property or a required list that narrowing needs, the tool would silently vanish from
// Companion turns; here the count drops to 0 instead.
TEST(CompanionNarrowing, TheCatalogueForkExploreNarrowsInEveryStyle) {
  using vorlith_agent::tools::ToolCapability;
  const ToolCapability all[] = {ToolCapability::Read, ToolCapability::Write, ToolCapability::Action,
                                ToolCapability::Workflow, ToolCapability::Routing};
  for (const char* provider : {"anthropic", "openai", "other"}) {
    vorlith_core::types::AgentApiConfig config;
    config.provider = provider;
    std::size_t kept = 0;
    for (const auto& definition : vorlith_agent::tools::registry::tool_definitions_for(config, all)) {
      if (agent_loop::narrow_tool_for_companion(definition, request(2))) ++kept;
    }
    // Other tools give an empty optional and are not counted, so 1 means that fork_explore was
    // listed once and could be narrowed.
    EXPECT_EQ(kept, 1u) << provider;
  }
}

TEST(CallIds, EachStyleNamesItsIds) {
  EXPECT_EQ(agent_loop::message_call_ids(json::parse(R"({"type":"function_call","call_id":"a"})")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(agent_loop::message_call_ids(json::parse(R"({"role":"tool","tool_call_id":"b","content":"x"})")),
            std::vector<std::string>{"b"});
  // An id that is not a string is skipped without ending the scan, so d is still found after the
  // 7.
  EXPECT_EQ(agent_loop::message_call_ids(
                json::parse(R"({"role":"assistant","tool_calls":[{"id":"c"},{"id":7},{"id":"d"}]})")),
            (std::vector<std::string>{"c", "d"}));
  // Blocks of other types are passed over, and the ids keep the order of the content list.
  EXPECT_EQ(agent_loop::message_call_ids(json::parse(
                R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"e"},{"type":"text","text":"t"},)"
                R"({"type":"tool_result","tool_use_id":"f"},{"type":"tool_result","tool_use_id":"g"}]})")),
            (std::vector<std::string>{"e", "f", "g"}));
  EXPECT_EQ(agent_loop::message_call_ids(json::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"h"}]})")),
            std::vector<std::string>{"h"});
  // Messages of an unexpected shape give an empty list instead of throwing: first one that is not
  // an object, then one with a numeric call_id and string content.
  EXPECT_TRUE(agent_loop::message_call_ids(json::array({1})).empty());
  EXPECT_TRUE(agent_loop::message_call_ids(json::parse(R"({"call_id":1,"content":"x"})")).empty());
}

}  // namespace
