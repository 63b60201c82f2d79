// vorlith-tests: one thread
// The ensemble critic's prompt and the reader of its reply.
#include "vorlith_supervised_runs/critic/ensemble_critic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace critic = vorlith_supervised_runs::ensemble_critic;
using critic::CriticForkOutput;
using critic::RawCriticResponse;
using critic::RawForkScore;

// Counts pieces, not bytes: repeat("é", 6000) is 6000 characters in 12000 bytes, which is what the
// limit tests rely on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Spells out the expected text of one fork, numbered from 1. The body goes in as it is, so one
// that ends in a line break leaves an empty line before the END marker.
std::string block(int n, std::string_view id, std::string_view label, std::string_view body) {
  return "---BEGIN FORK " + std::to_string(n) + " (fork_id: " + std::string(id) + ", label: " + std::string(label) +
         ")---\n" + std::string(body) + "\n---END FORK " + std::to_string(n) + "---\n\n";
}

TEST(EnsembleCritic, TheSystemPromptIsItsEightLines) {
  EXPECT_EQ(critic::kCriticSystemPrompt.size(), 720u);
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character. 720
  // bytes against 716 characters means the prompt holds four continuation bytes, so a non-ASCII
  // character swapped for an ASCII one shows up here.
  for (unsigned char c : critic::kCriticSystemPrompt) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 716u);
  EXPECT_TRUE(critic::kCriticSystemPrompt.starts_with(
      "You are an impartial evaluator comparing responses from multiple AI agents that explored the same task.\n\n"
      "Score each response from 0 to 10"));
  EXPECT_TRUE(critic::kCriticSystemPrompt.ends_with(
      "no markdown fences:\n"
      R"({"scores":[{"fork_id":"...","score":0-10,"rationale":"one sentence"}],"recommended_fork_id":"..."})"));
}

TEST(EnsembleCritic, ThePromptBoundsEachAnswerByCharacters) {
  EXPECT_EQ(critic::build_critic_prompt({}), "Score the following agent responses:\n\n");

  // Both texts are far over 6000 bytes. The first has exactly 6000 characters and must pass whole;
  // the second loses its last character and gains the marker. A limit counted in bytes would cut
  // both, at 3000 characters.
  const std::string exact = repeat("é", 6000);  // two bytes each
  const std::string over = repeat("é", 6001);
  // The braces in a label must come out literally, and neither an empty label nor the padding
  // around the third body may be dropped.
  const std::vector<CriticForkOutput> forks = {{"f1", "L", exact}, {"f2", "Fast {x}", over}, {"f3", "", "  padded \n"}};
  EXPECT_EQ(critic::build_critic_prompt(forks),
            "Score the following agent responses:\n\n" + block(1, "f1", "L", exact) +
                block(2, "f2", "Fast {x}", repeat("é", 6000) + "…[truncated]") + block(3, "f3", "", "  padded \n"));

  // One-byte characters meet the same limit of 6000. The expected text is written out here without
  // block(), so a mistake in that helper cannot hide one in the prompt.
  const std::vector<CriticForkOutput> one = {{"f1", "L", repeat("a", 6001)}};
  EXPECT_EQ(critic::build_critic_prompt(one), "Score the following agent responses:\n\n---BEGIN FORK 1 (fork_id: f1, "
                                              "label: L)---\n" +
                                                  repeat("a", 6000) + "…[truncated]\n---END FORK 1---\n\n");
}

TEST(EnsembleCritic, RepliesInFencesAndProseParse) {
  // The integer 7 and the fraction 3.5 are both valid scores, and the unknown field "extra" is
  // ignored.
  const std::string object =
      R"({"scores":[{"fork_id":"f1","score":7,"rationale":"ok"},{"fork_id":"f2","score":3.5,"rationale":"meh","extra":1}],"recommended_fork_id":"f1"})";
  const RawCriticResponse expected{{{"f1", 7, "ok"}, {"f2", 3.5, "meh"}}, "f1"};
  const std::string replies[] = {
      object,
      "  \n" + object + "\n ",
      "```json\n" + object + "\n```",
      "```json\n\n\n" + object + "```",
      "```\n" + object + "\n```",
      "```json\n" + object,                          // no closing fence: the object is found anyway
      "Here is my verdict: " + object + " Thanks",  // prose around it
  };
  for (const auto& reply : replies) {
    auto parsed = critic::parse_critic_response(reply);
    // The streamed text is evaluated on failure alone, so error() is not read from a successful
    // parse.
    ASSERT_TRUE(parsed) << reply << " -> " << parsed.error();
    EXPECT_EQ(*parsed, expected) << reply;
  }
}

TEST(EnsembleCritic, ScoresAreClampedNotRefused) {
  // -2 rises to 0, 7.5 stays and 12 drops to 10. The recommended id is a single space: it is not
  // empty, is not trimmed, and need not match a scored fork.
  auto parsed = critic::parse_critic_response(
      R"({"scores":[{"fork_id":"a","score":-2,"rationale":""},{"fork_id":"b","score":7.5,"rationale":""},)"
      R"({"fork_id":"c","score":12,"rationale":""}],"recommended_fork_id":" "})");
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<double> scores;
  for (const auto& s : parsed->scores) scores.push_back(s.score);
  EXPECT_EQ(scores, (std::vector<double>{0, 7.5, 10}));
  EXPECT_EQ(parsed->recommended_fork_id, " ");
}

TEST(EnsembleCritic, EachFailureHasItsOwnText) {
  struct Case {
    std::string reply;
    std::string error_prefix;  // the whole error unless it ends with ": "
  };
  // The cases also fix the order of the checks: with both the scores and the recommendation empty,
  // the scores are reported, and a repeated "scores" key fails the parse before its empty array is
  // noticed. The last reply lacks its outer brace but has an inner one, so it counts as a broken
  // object and not as a missing one.
  const Case cases[] = {
      {"", "critic returned no JSON object"},
      {"I cannot decide.", "critic returned no JSON object"},
      {"```json\n```", "critic returned no JSON object"},
      {R"({"scores":[],"recommended_fork_id":""})", "critic returned empty scores array"},
      {R"({"scores":[{"fork_id":"a","score":1,"rationale":"r"}],"recommended_fork_id":""})",
       "critic returned empty recommended_fork_id"},
      {R"({"scores":[{"fork_id":"a","score":1,"rationale":"r"}],"recommended_fork_id":"a"} see {note})",
       "critic JSON parse failed: "},
      {R"({"scores":[{"fork_id":"a","score":1}],"recommended_fork_id":"a"})", "critic JSON parse failed: "},
      {R"({"scores":[{"fork_id":"a","score":"high","rationale":"r"}],"recommended_fork_id":"a"})",
       "critic JSON parse failed: "},
      {R"({"scores":[],"scores":[],"recommended_fork_id":"a"})", "critic JSON parse failed: "},
      {R"({"scores":[{"fork_id":"a","score":1,"rationale":"r"}],"recommended_fork_id":"a")",
       "critic JSON parse failed: "},
  };
  for (const auto& c : cases) {
    auto parsed = critic::parse_critic_response(c.reply);
    ASSERT_FALSE(parsed) << c.reply;
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.reply << " -> " << parsed.error();
      // The prefix alone is not enough: the parser's own message must follow it.
      EXPECT_GT(parsed.error().size(), c.error_prefix.size()) << c.reply;
    } else {
      EXPECT_EQ(parsed.error(), c.error_prefix) << c.reply;
    }
  }
  // The parser's message names what was wrong and where.
  auto missing = critic::parse_critic_response(R"({"scores":[{"fork_id":"a","score":1}],"recommended_fork_id":"a"})");
  // Column 36 is the brace that closes the score object, the point where the field is known to be
  // missing.
  EXPECT_EQ(missing.error(), "critic JSON parse failed: missing field `rationale` at line 1 column 36");
  auto trailing = critic::parse_critic_response(
      R"({"scores":[{"fork_id":"a","score":1,"rationale":"r"}],"recommended_fork_id":"a"} see {note})");
  // The text is taken up to the last brace, the one in {note}. The object ends at column 80, the
  // space is skipped, and column 82 is the "s" of "see".
  EXPECT_EQ(trailing.error(), "critic JSON parse failed: trailing characters at line 1 column 82");
}

}  // namespace
