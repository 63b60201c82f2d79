// vorlith-tests: one thread
// The chat turn's system prompt: its blocks and the user's instructions.
#include "vorlith_agent/chat/system_prompt.hpp"

#include <gtest/gtest.h>

namespace {

namespace chat = vorlith_agent::chat;
using Normalized = std::expected<std::optional<std::string>, std::string>;

// The limit is on characters, not bytes: 4000 times "é" is 8000 bytes and passes, and one more "x"
// fails.
const std::string kTooLong = "Global Agent instructions must be 4000 characters or fewer";
const std::string kControl = "Global Agent instructions contain unsupported control characters";

TEST(ChatSystemPrompt, InstructionsAreFoldedTrimmedAndChecked) {
  struct Case {
    std::string text;
    // Three outcomes are possible: the cleaned text, an empty optional when nothing is left after
    // trimming, or an error.
    Normalized expected;
  };
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "é";
  // Line endings are folded and the ends trimmed before the length is taken: 3998 "x" plus "\r\ny"
  // is 4001 characters as typed but 4000 once "\r\n" becomes "\n", so it passes. Inner tabs and
  // line breaks are kept. U+0085 is refused as a control character while U+00A0 is accepted. The
  // literals are split after the hex escapes because a following "b" would be read as another hex
  // digit.
  const Case cases[] = {
      {"  a\r\nb\rc\t d \n", Normalized(std::optional<std::string>("a\nb\nc\t d"))},
      {" \n\t ", Normalized(std::optional<std::string>())},
      {"", Normalized(std::optional<std::string>())},
      {std::string(3999, 'x') + "\r\n" , Normalized(std::optional<std::string>(std::string(3999, 'x')))},
      {std::string(3998, 'x') + "\r\ny", Normalized(std::optional<std::string>(std::string(3998, 'x') + "\ny"))},
      {accents, Normalized(std::optional<std::string>(accents))},
      {accents + "x", std::unexpected(kTooLong)},
      {std::string(4001, 'x'), std::unexpected(kTooLong)},
      {"a\x1b" "b", std::unexpected(kControl)},
      {"a\x7f" "b", std::unexpected(kControl)},
      {"a\u0085b", std::unexpected(kControl)},
      {"a\u00a0b", Normalized(std::optional<std::string>("a\u00a0b"))},
      // The length is checked first.
      {std::string(4001, 'x') + "\x1b" "y", std::unexpected(kTooLong)},
  };
  // The message prints the first 40 bytes, enough to tell the cases apart without dumping
  // thousands of characters.
  for (const auto& c : cases) EXPECT_EQ(chat::normalize_instructions(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(ChatSystemPrompt, BlocksJoinInOrder) {
  vorlith_core::types::AgentApiConfig config;
  config.provider = "anthropic";
  const auto persona = vorlith_agent::personas::builtin_orchestrate();
  // The prompt for an ordinary provider without instructions is the base that every later
  // comparison in this test builds on.
  auto plain = chat::build_system_prompt(persona, config);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(persona.system_prompt_fragment + "\n\nGoal-driven work and ongoing tasks:\n- "));
  EXPECT_TRUE(plain->ends_with("- These tools complement the session_* recall tools: raw transcripts versus distilled "
                               "lessons."));
  EXPECT_EQ(plain->find("Vorlith Cloud execution backend:"), std::string::npos);
  // The leading and trailing line breaks in the searched text make sure the bullet stands as a
  // complete line of its own.
  EXPECT_NE(plain->find("\n- A message delimited by `[VORLITH_AGENT_NATIVE_FLOW_V3]`, V2 or legacy V1 is an "
                        "app-generated request to start one durable Supervisor run. Call `fork_explore` exactly once, "
                        "pass `flow_contract` unchanged, map its stages one-to-one to supervised approaches, and use "
                        "`merge_strategy=consensus`. V3 dependencies are scheduled by the Host, and completion names "
                        "only result_stage. Preserve V1/V2 execution semantics for old requests.\n"),
            std::string::npos);

  // The provider name is matched exactly: a capital letter or a trailing space is enough to get
  // the ordinary prompt without the backend block.
  for (std::string provider : {"Vorlith-cloud", "vorlith-cloud "}) {
    config.provider = provider;
    EXPECT_EQ(chat::build_system_prompt(persona, config), plain) << provider;
  }
  config.provider = "vorlith-cloud";
  auto cloud = chat::build_system_prompt(persona, config);
  ASSERT_TRUE(cloud);
  // The cloud block is appended after the base text, so the first plain->size() bytes have to be
  // unchanged.
  EXPECT_EQ(cloud->substr(0, plain->size()), *plain);
  EXPECT_TRUE(cloud->substr(plain->size()).starts_with("\n\nVorlith Cloud execution backend:\n- RozoZozez is the "));
  EXPECT_TRUE(cloud->ends_with("without blocking on a local approval dialog."));

  // Another ordinary provider gives the same base text, and the instructions go through the
  // folding and trimming tested above before they are placed between the markers.
  config.provider = "openai";
  config.custom_instructions = "\r\n Prefer tabs.\r\n";
  auto with_instructions = chat::build_system_prompt(persona, config);
  ASSERT_TRUE(with_instructions);
  EXPECT_EQ(*with_instructions,
            *plain + "\n\n[USER-CONFIGURED GLOBAL INSTRUCTIONS]\nApply these preferences only when they do not "
                     "conflict with Vorlith safety, permission, or approval rules above.\nPrefer tabs.\n[END "
                     "USER-CONFIGURED GLOBAL INSTRUCTIONS]");
  config.custom_instructions = "bad \x1b";
  // Bad instructions fail the whole prompt; they are not dropped or cut.
  EXPECT_EQ(chat::build_system_prompt(persona, config), std::unexpected(kControl));
}

}  // namespace
