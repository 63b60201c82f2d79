// vorlith-tests: one thread
// The usage of the newest Claude assistant record in a session tail.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent_files_support.hpp"
#include "vorlith_team/claude_usage.hpp"

namespace {

using agent_files::error_of;
using nlohmann::json;
using vorlith_team::history::ClaudeUsageSummary;
using vorlith_team::history::read_claude_usage_tail;

// Builds one session record. dump() without an indent writes no line breaks, so each record is one
// line and the tests join records with "\n" themselves. A null model leaves the key out instead of
// writing null.
std::string assistant(json usage, json model = "claude-sonnet-4-6") {
  json message = {{"usage", std::move(usage)}};
  if (!model.is_null()) message["model"] = std::move(model);
  return json{{"type", "assistant"}, {"message", std::move(message)}}.dump();
}

constexpr const char* kNoUsage = "No assistant usage found in bounded Claude session tail";

// The newest record is the last line, so the search runs backwards here: the user record is no
// assistant record, "not json" is skipped, and the record with 99 output tokens has a context of
// 0. The first line counts, with 10 + 20 + 5 = 35 context tokens and its own 7 output tokens; the
// 99 are not added.
TEST(ClaudeUsageTail, TheNewestRecordWithANonZeroContextCounts) {
  std::string tail = assistant({{"input_tokens", 10}, {"cache_read_input_tokens", 20},
                                {"cache_creation_input_tokens", 5}, {"output_tokens", 7}},
                               "gpt-4o") +
                     "\n" + assistant({{"input_tokens", 0}, {"output_tokens", 99}}) + "\n" +
                     "not json\n" + R"({"type":"user","message":{"usage":{"input_tokens":1000}}})";
  auto r = read_claude_usage_tail(tail, std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ClaudeUsageSummary{std::nullopt, "gpt-4o", 35, 7, 128'000, false}));
}

TEST(ClaudeUsageTail, FieldsOfTheCountingRecord) {
  struct Case {
    const char* what;
    std::string tail;
    std::optional<std::string> model;
    std::uint64_t context;
    std::uint64_t output;
    std::uint32_t window;
  };
  // A model that is too long, holds a control character or is not a string is dropped, but its
  // record still counts and gets the 200,000 window. The name is matched by case:
  // "Claude-Sonnet-4-6" is kept as written, yet gets 200,000 where the lower-case name gets
  // 1,000,000. In the last case a wrapping sum of UINT64_MAX + 2 would give 1.
  const Case cases[] = {
      {"last line without newline", assistant({{"input_tokens", 3}}, "claude-sonnet-4-6"), "claude-sonnet-4-6", 3, 0,
       1'000'000},
      {"unknown model", assistant({{"input_tokens", 3}, {"output_tokens", 4}}, "Claude-Sonnet-4-6") + "\n",
       "Claude-Sonnet-4-6", 3, 4, 200'000},
      {"model too long", assistant({{"input_tokens", 3}}, std::string(257, 'm')), std::nullopt, 3, 0, 200'000},
      {"model of 256 bytes", assistant({{"input_tokens", 3}}, std::string(256, 'm')), std::string(256, 'm'), 3, 0,
       200'000},
      {"model with a control", assistant({{"input_tokens", 3}}, "a\tb"), std::nullopt, 3, 0, 200'000},
      {"model not a string", assistant({{"input_tokens", 3}}, 5), std::nullopt, 3, 0, 200'000},
      {"negative and fractional counts are 0",
       assistant({{"input_tokens", -5}, {"cache_read_input_tokens", 2.5}, {"cache_creation_input_tokens", 8},
                  {"output_tokens", -1}}),
       "claude-sonnet-4-6", 8, 0, 1'000'000},
      {"sum saturates",
       assistant({{"input_tokens", UINT64_MAX}, {"cache_read_input_tokens", 2}}), "claude-sonnet-4-6", UINT64_MAX,
       0, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The workflow values 12 and true are the same for every case and must come back unchanged
    // beside the usage that was found.
    auto r = read_claude_usage_tail(c.tail, 12, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->model, c.model);
    EXPECT_EQ(r->context_tokens, c.context);
    EXPECT_EQ(r->output_tokens, c.output);
    EXPECT_EQ(r->context_window, c.window);
    EXPECT_EQ(r->workflow_tokens, std::optional<std::uint64_t>(12));
    EXPECT_TRUE(r->workflow_active);
  }
}

TEST(ClaudeUsageTail, WithoutUsageOnlyWorkingWorkflowsGiveAnEmptySummary) {
  // Nothing here counts: a record with a context of 0, an assistant record without a message, and
  // an empty line.
  const std::string tail = assistant({{"input_tokens", 0}}) + "\n{\"type\":\"assistant\"}\n\n";
  struct Case {
    std::optional<std::uint64_t> tokens;
    bool active;
    bool empty_summary;
  };
  // Without usage, a summary needs a token count above 0 or an active workflow. A count of 0 that
  // is not active is an error, just like no count at all.
  const Case cases[] = {
      {std::nullopt, false, false}, {0, false, false}, {0, true, true}, {1200, false, true}, {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    auto r = read_claude_usage_tail(tail, c.tokens, c.active);
    if (!c.empty_summary) {
      EXPECT_EQ(error_of(r), kNoUsage);
      continue;
    }
    ASSERT_TRUE(r);
    // The token count is handed through as given, so 0 stays 0 and an absent count stays absent.
    // With no model known the window is 200,000.
    EXPECT_EQ(*r, (ClaudeUsageSummary{c.tokens, std::nullopt, 0, 0, 200'000, c.active}));
  }
  EXPECT_EQ(error_of(read_claude_usage_tail("", std::nullopt, false)), kNoUsage);
}

}  // namespace
