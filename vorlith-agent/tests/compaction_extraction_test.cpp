// One-shot helpers and memory candidate extraction: the small model, the
// reply readers, the excerpt, and candidates filed in a real session
// database from a loopback provider's answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"
#include "vorlith_agent/autonomous.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

namespace autonomous = vorlith_agent::autonomous;
namespace compaction = vorlith_agent::compaction;
using nlohmann::json;
using vorlith_providers::AgentApiConfig;
using vorlith_providers::ModelResponse;
using vorlith_providers::StopReason;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

using Reply = std::expected<std::string, std::string>;

// Where the provider has a small model of its own, that model replaces the configured one;
// small_model_config then carries the rest over selectively. The key, the conversation id and the
// operation id pass through unchanged, rounds drop from 20 to 1, compaction is switched off, and
// the settings that shape a full conversation are cleared.
TEST(Autonomous, TheSmallModelAndItsConfiguration) {
  AgentApiConfig config;
  config.provider = "openai";
  config.model = "gpt-4.1";
  config.api_key = "k";
  config.persona_id = "devops";
  config.max_rounds = 20;
  config.custom_instructions = "x";
  config.compaction_threshold_pct = 80;
  config.memory_auto_inject = true;
  config.routing_path = "r";
  config.conversation_id = "c";
  config.operation_id = "autonomous-0f8fad5bd9cb469fa16570867728950e";
  EXPECT_EQ(autonomous::default_small_model(config), (std::pair<std::string, std::string>{"openai", "gpt-4o-mini"}));
  const AgentApiConfig small = autonomous::small_model_config(config);
  EXPECT_EQ(small.model, "gpt-4o-mini");
  EXPECT_EQ(small.api_key, "k");
  EXPECT_EQ(small.conversation_id, "c");
  EXPECT_EQ(small.operation_id, "autonomous-0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(small.max_rounds, 1u);
  EXPECT_EQ(small.compaction_enabled, false);
  // These five fields were all filled in above, so a single one still carried over fails the
  // check. The threshold is an optional, so even a stored 0 would count as set.
  EXPECT_FALSE(small.persona_id || small.custom_instructions || small.compaction_threshold_pct ||
               small.memory_auto_inject || small.routing_path);

  config.provider = "anthropic";
  EXPECT_EQ(autonomous::default_small_model(config).second, "claude-haiku-4-5-20251001");
  // For a provider without a small model of its own the configured model stands, so gpt-4.1 comes
  // back here although openai turned the same setting into gpt-4o-mini.
  config.provider = "custom";
  EXPECT_EQ(autonomous::default_small_model(config).second, "gpt-4.1");
}

// The text is trimmed first. If it then starts with a brace it is kept whole, trailing words
// included; otherwise it is cut from the first opening brace to the last closing one, which keeps
// nested objects intact. Without such a pair in that order, as in "} then {", the trimmed text is
// returned as it is.
TEST(Autonomous, ResponseTextNarrowsToTheObject) {
  struct Case {
    std::string text;
    StopReason stop;
    Reply expected;
  };
  // An empty reply is an error, but a blank one trims to a successful empty string, so callers
  // have to handle both. A stop at the token limit is an error even though text arrived, because a
  // cut object cannot be parsed.
  const Case cases[] = {
      {"Sure: ```json\n{\"a\":{\"b\":1}}\n``` done", StopReason::end_turn(), Reply("{\"a\":{\"b\":1}}")},
      {"  {\"a\":1} trailing", StopReason::end_turn(), Reply("{\"a\":1} trailing")},
      {" \n\t ", StopReason::end_turn(), Reply("")},
      {"", StopReason::end_turn(), std::unexpected("No response from API")},
      {"{\"a\":", StopReason::max_tokens(), std::unexpected("Autonomous response was truncated at the output token limit")},
      {"plain words", StopReason::end_turn(), Reply("plain words")},
      {"} then {", StopReason::end_turn(), Reply("} then {")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autonomous::response_text(ModelResponse{c.text, {}, std::nullopt, c.stop}), c.expected) << c.text;
  }
}

// String content is charged as the whole message's JSON length over four, while the message with
// parts is charged part by part. The accented letter takes two bytes in UTF-8 but counts once:
// counting bytes would give the text part 35 / 4 = 8 instead of 30 / 4 = 7.
TEST(Compaction, TheEstimateCountsCharactersAndImages) {
  const std::vector<json> messages{
      json{{"role", "user"}, {"content", "abcdefgh"}},  // {"content":"abcdefgh","role":"user"}: 36 chars
      json{{"role", "user"},
           {"content", json::array({json{{"type", "image"}}, json{{"type", "text"}, {"text", "ééééé"}}})}},
  };
  // 36/4 = 9; 16 + 1024 + len({"text":"ééééé","type":"text"})=30 → 7.
  EXPECT_EQ(compaction::estimate_tokens(messages), 9 + 16 + 1024 + 7);
  // An empty list costs nothing, so there is no base charge for a request.
  EXPECT_EQ(compaction::estimate_tokens({}), 0);
}

// The estimate counts the characters of each message's compact JSON text;
// it must agree with the text the writer produces for every kind of value.
TEST(Compaction, TheEstimateAgreesWithTheWrittenText) {
  // The samples gather the places where a counted length can drift from the written one: escapes
  // and control characters, multibyte characters, numbers such as -0.0 and the largest 64-bit
  // value, and bytes that are not valid UTF-8, on which nlohmann's own dump throws by default.
  const std::vector<json> values{
      json::parse(R"({"a":[1,-2,3.5,1e300,true,false,null,{},[]],"b":"q\"uote\\ \n\t\u0001 é 文 😀"})"),
      json{{"role", "user"}, {"content", std::string("bad \xFF\xC3 bytes")}},
      json{{"k", 0.1}, {"n", -0.0}, {"u", 18446744073709551615ull}, {"s", std::string(1, '\x7f')}},
      json::array(),
      json("plain"),
  };
  for (const auto& value : values) {
    std::int64_t chars = 0;
    // UTF-8 continuation bytes have 10 as their top two bits, so leaving them out counts each
    // character once, whatever its length in bytes.
    for (unsigned char b : vorlith_core::json::dump_compact(value)) chars += (b & 0xC0) != 0x80 ? 1 : 0;
    // The division rounds down: "plain" with its quotes is 7 characters and estimates to 1, and
    // the empty array is 2 characters and estimates to 0.
    EXPECT_EQ(compaction::estimate_tokens(std::span(&value, 1)), chars / 4) << vorlith_core::json::dump_compact(value);
    // One character more or less than a multiple of four shows any miscount.
    json padded = json::array({value, std::string(static_cast<std::size_t>(4 - (chars + 3) % 4), 'x')});
    std::int64_t padded_chars = 0;
    for (unsigned char b : vorlith_core::json::dump_compact(padded)) padded_chars += (b & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(compaction::estimate_tokens(std::span(&padded, 1)), padded_chars / 4);
  }
}

// A role that is missing or not a string becomes unknown. Within a content array a part gives its
// text, or else its content string; parts with neither, and bare strings, are dropped. Content
// that is neither string nor array leaves only the heading, and a blank line closes each message.
TEST(Compaction, TheExcerptRendersRolesAndTexts) {
  const std::vector<json> messages{
      json{{"role", "user"}, {"content", "hi"}},
      json{{"content", json::array({json{{"text", "a"}}, json{{"content", "b"}}, json{{"x", 1}}, "bare"})}},
      json{{"role", 5}, {"content", 7}},
  };
  EXPECT_EQ(compaction::render_excerpt(messages), "## user\nhi\n\n## unknown\na\nb\n\n## unknown\n\n");
}

// Two levels of strictness meet here. A reply that does not parse as a whole yields no candidates
// and one kind of warning, while a well-formed entry with an unacceptable value is dropped
// silently and its neighbours survive.
TEST(Compaction, ExtractorRepliesAreReadStrictly) {
  using vorlith_agent::testing::captured_log;
  const std::string one = R"({"content":"Uses pnpm","kind":"fact","confidence":0.9})";
  struct Case {
    std::string reply;
    std::vector<std::string> contents;
    bool warned;
  };
  // A fence has to be closed, and nothing may follow the JSON. The missing confidence in the fifth
  // case spoils the whole reply. In the last one a, b, the blank entry and c fall to a capitalised
  // kind, a confidence above 1, blank content and an unknown kind; 0 and 1 themselves are allowed.
  // Only three valid entries are kept, so g is lost after d, e and f.
  const Case cases[] = {
      {"```json\n\n{\"candidates\":[" + one + "]}\n```  ", {"Uses pnpm"}, false},
      {"```\n[" + one + "]```", {"Uses pnpm"}, false},
      {"```json\n{\"candidates\":[" + one + "]}", {}, true},
      {"{\"candidates\":[" + one + "]} extra", {}, true},
      {"{\"candidates\":[{\"content\":\"x\",\"kind\":\"fact\"}]}", {}, true},
      {R"({"candidates":[{"content":"a","kind":"Fact","confidence":0.5},{"content":"b","kind":"fact","confidence":1.2},
          {"content":"  ","kind":"fact","confidence":0.5},{"content":"c","kind":"note","confidence":0.5},
          {"content":"d","kind":"event","confidence":0},{"content":"e","kind":"pattern","confidence":1},
          {"content":"f","kind":"decision","confidence":0.5},{"content":"g","kind":"fact","confidence":0.5}]})",
       {"d", "e", "f"},
       false},
  };
  for (const auto& c : cases) {
    // Lines left from an earlier case are taken out first; otherwise its warning would be counted
    // for this one.
    if (auto* log = captured_log()) log->take();
    std::vector<std::string> contents;
    for (const auto& candidate : compaction::parse_extracted_candidates(c.reply)) contents.push_back(candidate.content);
    EXPECT_EQ(contents, c.contents) << c.reply;
    bool warned = false;
    if (auto* log = captured_log()) {
      for (const auto& line : log->take()) {
        // The raw reply has to be quoted in the message too, so that a failed extraction can be
        // diagnosed from the log.
        warned |= line.message.starts_with("[on_pre_compress] extractor returned unparseable JSON: ") &&
                  line.message.find(" (raw=") != std::string::npos;
      }
    }
    EXPECT_EQ(warned, c.warned) << c.reply;
  }
}

// The three Anthropic stream events of one text answer.
std::string anthropic_text(std::string_view text) {
  // The type goes both on the event line and into the data. dump() without an indent writes a
  // single line and escapes newlines inside strings, so one data line holds the whole object and
  // the blank line after it ends the event.
  auto event = [](std::string_view type, json data) {
    data["type"] = type;
    return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
  };
  return event("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}}) + event("message_stop", json::object());
}

// Runs the extraction against a real session database and a loopback provider. A test sets up its
// server, builds a task for it and hands that to run(), then reads the resulting rows and
// warnings.
class Extraction : public vorlith_agent::testing::SessionDbFixture {
 protected:
  // An approved entry names its source session, which must exist.
  void SetUp() override {
    // The workspace goes in first because the session row names it. The session id is written as a
    // blob literal from session_, the same id the tasks carry.
    exec("INSERT INTO workspaces (id, name, absolute_path, created_at, last_seen_at) VALUES ('w1', 'w', '/w', 1, 1);"
         "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES "
         "(x'" + vorlith_core::hex_lower(session_) + "', 'w1', 'rozozozez', 'anthropic', 'm', 'active', 1, 'd');");
  }
  // The base URL sends the provider's requests to the loopback server. The model is deliberately
  // not the small one, so a test can see which of the two was requested.
  AgentApiConfig config_for(const LoopbackServer& server) const {
    AgentApiConfig config;
    config.provider = "anthropic";
    config.model = "claude-sonnet-4-6";
    config.api_key = "test-key";
    config.base_url = server.origin();
    return config;
  }
  compaction::SyncTurnExtraction task(const LoopbackServer& server, vorlith_core::types::MemoryAutoApprovePolicy policy) {
    return compaction::SyncTurnExtraction{.user_text = "we use pnpm",
                                          .reply_text = "noted",
                                          .config = config_for(server),
                                          .workspace_id = "w1",
                                          .session_id = session_,
                                          .turn_id = turn_,
                                          .auto_approve = policy};
  }
  // The guard admits one extraction per session at a time, hence the refused second attempt.
  // Ownership moves into the extraction, which has to let go of the session by the time it
  // returns, on failure as well as on success; that is why every test goes through here.
  void run(compaction::SyncTurnExtraction task) {
    auto guard = compaction::SyncTurnGuard::try_acquire(task.session_id);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(compaction::SyncTurnGuard::try_acquire(task.session_id));
    compaction::extract_memory_candidates(*db, std::move(task), std::move(*guard));
    EXPECT_FALSE(compaction::SyncTurnGuard::in_flight(session_));
  }

  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  // These bytes have no letters in their hex form. SQLite's hex() answers in upper case while the
  // queries compare it with hex_lower, so a byte such as 0x0a would make that comparison false.
  compaction::RowId session_{1, 2, 3};
  compaction::RowId turn_{4, 5, 6};
};

TEST_F(Extraction, ASyncTurnFilesCappedCandidatesUnderTheWorkspace) {
  const std::string answer = R"({"candidates":[{"content":"Uses pnpm","kind":"fact","confidence":0.9}]})";
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(anthropic_text(answer));
    exchange.end_stream();
  });
  // The count and the confidence would both allow approval; only the disabled switch keeps the
  // candidate pending.
  run(task(server, {.enabled = false, .min_approval_count = 1, .min_confidence = 0.0}));

  ASSERT_EQ(server.request_count(), 1u);
  const json body = json::parse(server.requests()[0].body);
  EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_TRUE(body["tools"].is_null());
  // Both halves of the turn are rendered as one excerpt and sent as a single user message, not as
  // a user and an assistant message.
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"## user\nwe use pnpm\n\n## assistant\nnoted\n\n"}])"));
  // The size pins the prompt: an edit that changes its length fails here until the number is
  // updated.
  EXPECT_EQ(compaction::kExtractorPrompt.size(), 1063u);
  // The model claimed a confidence of 0.9, but a sync turn files at most 0.4. A confidence of 0.4
  // in the row therefore shows the cap, not the answer.
  EXPECT_EQ(rows("SELECT namespace, content, kind, importance, confidence, status, source_kind, workspace_id, "
                 "hex(source_session_id) = '" + vorlith_core::hex_lower(session_) + "' FROM memory_candidates"),
            (std::vector<std::string>{"workspace:w1|Uses pnpm|fact|0.5|0.4|pending|sync_turn|w1|1"}));
}

TEST_F(Extraction, AutoApprovalFollowsTheCountAndTheSubmittedConfidence) {
  const std::string answer = R"({"candidates":[{"content":"Uses pnpm","kind":"fact","confidence":0.9}]})";
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(anthropic_text(answer));
    exchange.end_stream();
  });
  // 0.4 is what a sync turn submits at most: 0.45 never approves.
  run(task(server, {.enabled = true, .min_approval_count = 1, .min_confidence = 0.45}));
  EXPECT_EQ(rows("SELECT status FROM memory_candidates"), std::vector<std::string>{"pending"});
  // The row has to go, since a repeated candidate raises the count of the existing one and the
  // next step expects to start from 1.
  exec("DELETE FROM memory_candidates");

  // The confidence now just meets the minimum, 0.4 against 0.4, so only the count of 1 out of 2
  // holds approval back.
  run(task(server, {.enabled = true, .min_approval_count = 2, .min_confidence = 0.4}));
  EXPECT_EQ(rows("SELECT status, approval_count FROM memory_candidates"), std::vector<std::string>{"pending|1"});
  // The same answer does not file a second row: it lifts the count to 2, which approves the
  // candidate and creates the memory entry.
  run(task(server, {.enabled = true, .min_approval_count = 2, .min_confidence = 0.4}));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT status, approval_count FROM memory_candidates"), std::vector<std::string>{"approved|2"});
  EXPECT_EQ(rows("SELECT content, namespace FROM memory_entries"), std::vector<std::string>{"Uses pnpm|workspace:w1"});
}

// The failure ends in a single warning and no rows, not in an exception; run() checks that the
// session is free again afterwards.
TEST_F(Extraction, AProviderFailureIsLoggedAndReleasesTheSession) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(500, "text/plain", "down"); });
  auto failing = task(server, {});
  failing.workspace_id.reset();
  run(std::move(failing));
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[on_pre_compress] extractor call failed: ")) << lines[0];
  EXPECT_TRUE(rows("SELECT 1 FROM memory_candidates").empty());
}

// The answer is a bare array, which is accepted like the object form. Its confidence of 0.3 lies
// under the sync turn cap and is stored unchanged.
TEST_F(Extraction, WithoutAWorkspaceCandidatesGoToTheSessionReflectionNamespace) {
  LoopbackServer server([](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(anthropic_text(R"([{"content":"Likes terse answers","kind":"preference","confidence":0.3}])"));
    exchange.end_stream();
  });
  auto bare = task(server, {});
  bare.workspace_id.reset();
  run(std::move(bare));
  EXPECT_EQ(rows("SELECT namespace, confidence, workspace_id FROM memory_candidates"),
            std::vector<std::string>{"reflection:session|0.3|NULL"});
}

}  // namespace
