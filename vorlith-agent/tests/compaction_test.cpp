// Transcript compaction: the budget, the range it may replace, and a full
// compaction against a loopback small model, with the candidates it files
// and the compaction it records in the process's session database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime_test_support.hpp"
#include "test_support.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

namespace compaction = vorlith_agent::compaction;
using nlohmann::json;
using vorlith_providers::AgentApiConfig;
using vorlith_agent::runtime::agent_loop::SeqRange;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;
using Outcome = std::expected<bool, vorlith_providers::ProviderError>;

// The threshold is a share of the model's window, 75 % unless configured, with the percentage held
// between 50 and 95.
TEST(CompactionBudget, ThresholdFollowsTheModelWindowAndThePercentage) {
  struct Case {
    std::string model;
    std::optional<std::uint32_t> pct;
    std::int64_t threshold;
  };
  // For a window of 128,000 the default gives 96,000, and 99 is lowered to 95, giving 121,600.
  // Unlisted names get a window of 200,000, where 20 is raised to 50 and gives 100,000. Names are
  // case-sensitive: GPT-4o counts as unlisted, so its default is 150,000.
  const Case cases[] = {
      {"gpt-4o", std::nullopt, 96000}, {"gpt-4o", 99, 121600},           {"gpt-4o", 50, 64000},
      {"unknown", 20, 100000},         {"GPT-4o", std::nullopt, 150000}, {"claude-sonnet-4-6", 95, 950000},
  };
  for (const auto& c : cases) {
    AgentApiConfig config;
    config.model = c.model;
    config.compaction_threshold_pct = c.pct;
    EXPECT_EQ(compaction::compaction_threshold(config), c.threshold) << c.model;
  }
}

json text_message(std::string_view role, std::string text) { return json{{"role", role}, {"content", std::move(text)}}; }
json tool_use(std::string_view id) {
  return json{{"role", "assistant"}, {"content", json::array({json{{"type", "tool_use"}, {"id", id}, {"name", "x"}}})}};
}
// A result travels in a user message and is tied to its call only by the id, so the range has to
// look at ids, not at roles.
json tool_result(std::string_view id) {
  return json{{"role", "user"},
              {"content", json::array({json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r"}}})}};
}

// Both ends of a range are inclusive, and the second argument is the first index that may go. The
// last candidate is the size minus five, which leaves four messages; it moves further back when a
// call inside would lose a result outside.
TEST(CompactionBudget, TheRangeKeepsFourMessagesAndCallsWithTheirResults) {
  using Range = std::optional<compaction::CompactionRange>;
  std::vector<json> t(6, text_message("user", "m"));
  // With six messages the last candidate is index 1, before the start at 2, so there is no range.
  // A seventh message moves it to 2, and the range holds exactly one message.
  EXPECT_EQ(compaction::compaction_range(t, 2), Range());
  t.push_back(text_message("user", "m"));
  EXPECT_EQ(compaction::compaction_range(t, 2), Range({2, 2}));
  EXPECT_EQ(compaction::compaction_range(t, 0), Range({0, 2}));

  // [0 u] [1 use a] [2 result a] [3 use b] | [4 result b] [5..7]: b's call
  // pulls the end back to 2.
  std::vector<json> paired{text_message("user", "q"), tool_use("a"), tool_result("a"), tool_use("b"), tool_result("b"),
                           text_message("assistant", "x"), text_message("user", "y"), text_message("assistant", "z")};
  // Eight messages put the end at index 3, which is b's call while its result at 4 stays. The pair
  // of a lies wholly inside and can go.
  EXPECT_EQ(compaction::compaction_range(paired, 0), Range({0, 2}));
  // The call at the range's first message: nothing can go.
  std::vector<json> first{tool_use("c"), text_message("user", "p"), tool_result("c"), text_message("user", "1"),
                          text_message("user", "2"), text_message("user", "3")};
  EXPECT_EQ(compaction::compaction_range(first, 0), Range());
}

// The stop reason can be chosen, so that max_tokens plays an answer cut off at the output limit.
std::string anthropic_answer(std::string_view text, std::string_view stop = "end_turn") {
  auto event = [](std::string_view type, json data) {
    data["type"] = type;
    return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
  };
  return event("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("message_delta", {{"delta", {{"stop_reason", stop}}}}) + event("message_stop", json::object());
}

// Drives a whole compaction over a transcript held in memory. serve() has to come before run(), as
// it creates the server and points the configuration at it; transcript_ and ranges_ are then
// changed in place and inspected.
class Compact : public ::testing::Test {
 protected:
  // Answers the extractor first, then the summarizer, by the system prompt.
  explicit Compact() = default;

  void serve(std::string extractor, std::string summary, std::string summary_stop = "end_turn") {
    // Emplacing replaces any earlier server, so each call starts with a request count of zero and
    // a new origin. The strings are captured by value because the handler outlives this function's
    // parameters.
    server_.emplace([=](Exchange& exchange) {
      const json body = json::parse(exchange.request().body);
      // Extraction and summary arrive at the same server, and the system prompt tells them apart.
      // Whatever is not the extractor's request gets the summary.
      const bool extracting = body["system"] == std::string(compaction::kExtractorPrompt);
      exchange.start_stream();
      exchange.send_chunk(extracting ? anthropic_answer(extractor) : anthropic_answer(summary, summary_stop));
      exchange.end_stream();
    });
    config_.provider = "anthropic";
    config_.model = "gpt-4o";  // a 128,000-token window: 64,000 at 50 %
    config_.compaction_threshold_pct = 50;
    config_.api_key = "k";
    config_.base_url = server_->origin();
  }

  // A preamble of two, six large ranged messages, four small ones.
  void fill() {
    // The two vectors run in parallel: index i of ranges_ belongs to message i, so both have to
    // grow together.
    transcript_ = {text_message("user", "context"), text_message("assistant", "ok")};
    ranges_ = {SeqRange{}, SeqRange{}};
    for (int i = 0; i < 6; ++i) {
      // Six messages of 44,000 characters come to about 66,000 estimated tokens, just over the
      // threshold of 64,000; five would stay below it.
      transcript_.push_back(text_message(i % 2 ? "assistant" : "user", std::string(44000, 'a' + i)));
      // Only the first two large messages carry sequence numbers, 1 and 2, so the range merged
      // from all six should read 1 to 2.
      ranges_.push_back(i < 2 ? SeqRange{true, i + 1, i + 1} : SeqRange{});
    }
    for (int i = 0; i < 4; ++i) {
      transcript_.push_back(text_message("user", "tail " + std::to_string(i)));
      ranges_.push_back(SeqRange{});
    }
  }

  std::expected<bool, vorlith_providers::ProviderError> run(const vorlith_agent::session_persist::TurnState& binding) {
    boost::asio::io_context io;
    auto client = vorlith_providers::dispatch_model_client();
    auto done = boost::asio::co_spawn(
        io, compaction::compact_if_needed(2, binding, transcript_, ranges_, config_, *client, vorlith_providers::CallContext{}),
        boost::asio::use_future);
    // The coroutine runs on this thread, so the context has to be run before the future is read;
    // get() alone would wait for ever.
    io.run();
    return done.get();
  }

  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  std::optional<LoopbackServer> server_;
  AgentApiConfig config_;
  std::vector<json> transcript_;
  std::vector<SeqRange> ranges_;
};

// About 250 estimated tokens against 64,000: the result is false rather than an error, and the
// server sees no request.
TEST_F(Compact, BelowTheBudgetNothingIsAsked) {
  serve("{}", "s");
  transcript_ = {text_message("user", std::string(1000, 'x'))};
  ranges_ = {SeqRange{}};
  EXPECT_EQ(run(nullptr), Outcome(false));
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Compact, TheRangeIsSummarisedAfterItsCandidatesAreFiled) {
  serve(R"({"candidates":[{"content":"Uses pnpm","kind":"fact","confidence":0.9}]})", "  [Summary] all of it  ");
  auto hook = vorlith_agent::testing::process_hook();
  auto binding = vorlith_agent::testing::open_turn();
  ASSERT_TRUE(hook->append_user_message(binding, R"({"text":"one","type":"User"})"));
  ASSERT_TRUE(hook->append_user_message(binding, R"({"text":"two","type":"User"})"));
  fill();
  const json tail = transcript_.back();

  // The assertions on the outcome and the count come first, because the requests are indexed right
  // after them.
  ASSERT_EQ(run(binding), Outcome(true));
  ASSERT_EQ(server_->request_count(), 2u);
  const json extract = json::parse(server_->requests()[0].body);
  const json summarize = json::parse(server_->requests()[1].body);
  // The small model follows the provider, anthropic, while the budget follows the configured model
  // name, gpt-4o.
  EXPECT_EQ(extract["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(extract["max_tokens"], 1024);
  EXPECT_EQ(summarize["max_tokens"], 2048);
  EXPECT_EQ(summarize["system"], std::string(compaction::kCompactorPrompt));
  // Both requests get the same excerpt of the range, so the extractor sees exactly what the
  // summary will replace.
  EXPECT_EQ(extract["messages"], summarize["messages"]);
  EXPECT_TRUE(extract["messages"][0]["content"].get<std::string>().starts_with("## user\naaaa"));

  // Messages 2..7 went: the preamble, one summary, the four newest.
  ASSERT_EQ(transcript_.size(), 7u);
  // Twelve messages put the end of the range at index 7, so six go and one comes in: 12 - 6 + 1 =
  // 7. The summary is trimmed and gets a prefix in the transcript, but the recorded summary_text
  // below is stored without that prefix.
  EXPECT_EQ(transcript_[2], json({{"role", "user"}, {"content", "[Compaction Summary] [Summary] all of it"}}));
  EXPECT_EQ(transcript_.back(), tail);
  ASSERT_EQ(ranges_.size(), 7u);
  // The summary takes over the merged numbers of the messages it replaced, which keeps ranges_
  // usable for a later compaction.
  EXPECT_EQ(ranges_[2], (SeqRange{true, 1, 2}));

  const std::string session = vorlith_core::hex_lower(binding->session_id());
  // The database is shared by the whole process, so the rows are narrowed to this session.
  // SQLite's hex() writes upper case, hence upper() around the lower-case id.
  EXPECT_EQ(vorlith_agent::testing::db_rows("SELECT from_seq, to_seq, summary_text, summarizer_model FROM compactions "
                                            "WHERE hex(session_id) = upper('" + session + "')"),
            std::vector<std::string>{"1|2|[Summary] all of it|claude-haiku-4-5-20251001"});
  // The claimed 0.9 is lowered to 0.5 here, a higher cap than the 0.4 of a sync turn.
  EXPECT_EQ(vorlith_agent::testing::db_rows("SELECT namespace, confidence, source_kind FROM memory_candidates WHERE "
                                            "hex(source_session_id) = upper('" + session + "')"),
            std::vector<std::string>{"workspace:" + binding->workspace_id() + "|0.5|on_pre_compress"});
}

// Both failures come back as errors, and the transcript is replaced only once a usable summary is
// in hand.
TEST_F(Compact, AnUnusableSummaryLeavesTheTranscriptAsItWas) {
  struct Case {
    std::string summary;
    std::string stop;
    std::string error;
  };
  // Blank text counts as empty after trimming, and a truncated summary is refused even though it
  // has text.
  const Case cases[] = {
      {" \n ", "end_turn", "[PARSE_ERROR] summarizer returned empty text"},
      {"cut", "max_tokens", "[PARSE_ERROR] summarizer response was truncated at the output token limit"},
  };
  for (const auto& c : cases) {
    serve("not json", c.summary, c.stop);
    fill();
    const auto before = transcript_;
    // No binding: no extraction, one request.
    auto outcome = run(nullptr);
    // This has to be an assertion, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_EQ(server_->request_count(), 1u);
    EXPECT_EQ(transcript_, before);
  }
}

}  // namespace
