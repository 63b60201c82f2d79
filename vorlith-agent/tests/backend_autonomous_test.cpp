// The autonomous step below the host: the configuration its model call
// gets (the operation id), the terminal tail at character boundaries, and
// its two log lines against a scripted model on a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorlith_agent/backend/autonomous_step.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace backend = vorlith_agent::backend;
namespace http = vorlith_testkit::http;
using vorlith_core::types::AgentApiConfig;

// Builds the smallest set of arguments the tests share. The limit of 20 iterations reappears in
// the expected "Step 1/20" log line, so changing it here breaks that test.
backend::AutonomousArgs args_for(std::string provider, std::optional<std::string> operation_id) {
  backend::AutonomousArgs args;
  args.operationId = std::move(operation_id);
  args.goal = "g";
  args.terminalState = "idle";
  args.maxIterations = 20;
  args.config.provider = std::move(provider);
  args.config.model = "m";
  args.config.api_key = "k";
  return args;
}

TEST(AutonomousOperationId, EveryUuidFormBecomesTheSameHexId) {
  // The same UUID in braces, with hyphens, as 32 bare digits and as a URN, in both letter cases.
  // Each must reduce to 32 lowercase hex digits behind the "autonomous-" prefix, so one operation
  // keeps one id however the caller spells it.
  const char* forms[] = {
      "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* provider : {"anthropic", "vorlith-cloud", "opencode-go", "custom"}) {
    for (const char* form : forms) {
      const auto args = args_for(provider, form);
      auto config = backend::autonomous_operation_id(args);
      ASSERT_TRUE(config) << provider << " " << form << ": " << config.error();
      EXPECT_EQ(config->operation_id, "autonomous-0f8fad5bd9cb469fa16570867728950e") << provider << " " << form;
      // Everything else is the arguments' configuration, which keeps none.
      AgentApiConfig rest = *config;
      // Clearing the id on a copy lets a single comparison cover the remaining fields, so a field
      // changed by accident fails here. The line after it shows that the id goes into the returned
      // configuration and not into the caller's arguments.
      rest.operation_id.reset();
      EXPECT_EQ(rest, args.config);
      EXPECT_FALSE(args.config.operation_id);
    }
  }
}

// In the table an empty error means the call succeeds and returns the configuration unchanged,
// with no operation id added.
TEST(AutonomousOperationId, WithoutOneOnlyTheCloudProvidersAreRefused) {
  struct Case {
    const char* provider;
    std::optional<std::string> operation_id;
    std::optional<std::string> error;
  };
  const std::string cloud = "Cloud autonomous operation requires an operation ID; update the desktop client";
  // An id that is present must parse whatever the provider, and an empty string counts as present:
  // "vorlith-cloud" with "" gets the invalid-id message, not the one for a missing id. The last
  // two rows are near misses, a brace that is not closed and one digit too many.
  const Case cases[] = {
      {"anthropic", std::nullopt, std::nullopt},
      {"openai", std::nullopt, std::nullopt},
      {"Vorlith-Cloud", std::nullopt, std::nullopt},  // names compare exactly
      {"vorlith-cloud", std::nullopt, cloud},
      {"opencode-go", std::nullopt, cloud},
      {"anthropic", "x", "invalid autonomous operation ID"},
      {"vorlith-cloud", "", "invalid autonomous operation ID"},
      {"anthropic", "{0f8fad5b-d9cb-469f-a165-70867728950e", "invalid autonomous operation ID"},
      {"anthropic", "0f8fad5b-d9cb-469f-a165-70867728950e0", "invalid autonomous operation ID"},
  };
  for (const auto& c : cases) {
    const auto args = args_for(c.provider, c.operation_id);
    auto config = backend::autonomous_operation_id(args);
    if (c.error) {
      // Comparing with std::unexpected checks in one step that the call failed and that the
      // message matches.
      EXPECT_EQ(config, std::unexpected(*c.error)) << c.provider << " " << c.operation_id.value_or("(none)");
    } else {
      ASSERT_TRUE(config) << c.provider;
      EXPECT_EQ(*config, args.config) << c.provider;
    }
  }
}

TEST(AutonomousTail, TheTailStartsOnTheFirstBoundaryAtOrAfterTheCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    const char* name;
    std::string output;
    std::string tail;
  };
  // The limit is 2000 bytes, so the cut falls at the size minus 2000. For "a" + emoji + 1997 b's
  // the size is 2002 and the cut is at byte 2, inside the emoji at bytes 1 to 4; the tail moves on
  // to byte 5 and holds 1997 bytes. In the last row the size is 2004 and the cut at byte 4 is
  // where the emoji starts, so all 2000 bytes stay.
  const Case cases[] = {
      {"short", "abc", "abc"},
      {"empty", "", ""},
      {"on a boundary", emoji + std::string(2000, 'a'), std::string(2000, 'a')},
      {"one byte into a character", "a" + emoji + std::string(1997, 'b'), std::string(1997, 'b')},
      {"two bytes into a character", "aa" + emoji + std::string(1997, 'b'), std::string(1997, 'b')},
      {"three bytes into a character", "aaa" + emoji + std::string(1997, 'b'), std::string(1997, 'b')},
      {"a character at the cut kept whole", "aaaa" + emoji + std::string(1996, 'b'), emoji + std::string(1996, 'b')},
  };
  for (const auto& c : cases) {
    const auto tail = backend::terminal_tail(c.output);
    EXPECT_EQ(tail, c.tail) << c.name;
    // Moving forward from the cut can only shorten the tail. Moving back to keep a split character
    // would exceed the limit.
    EXPECT_LE(tail.size(), backend::kTerminalTailBytes) << c.name;
  }
}

TEST(AutonomousStep, LogsTheStepAndTheStartOfTheAction) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  // A proxy set in the environment could carry the model call away from the loopback server, so
  // this comes before the call.
  http::ProxyEnvironmentCleared no_proxies;
  http::ScriptedProvider model(http::WireStyle::Anthropic);
  // With 250 characters of reason the action is 279 bytes long, enough to show that its log line
  // is cut at 200.
  std::string reason(250, 'r');
  const std::string action = R"({"type":"failed","reason":")" + reason + R"("})";
  model.push(http::ScriptedAnswer::saying({"Thinking. " + action}));

  auto args = args_for("anthropic", std::nullopt);
  args.config = *vorlith_core::record::from_value<AgentApiConfig>(model.config());
  // One byte over the tail limit, so the logged output_len=2001 shows that the full length is
  // reported and not that of the shortened tail.
  args.terminalOutput = std::string(2001, 'o');
  // Iterations count from zero here but from one in the log, hence "Step 1/20".
  args.iteration = 0;
  std::vector<std::string> tokens;
  backend::ModelCallContext ctx{std::make_shared<std::atomic<bool>>(false),
                                [&tokens](std::string token) { tokens.push_back(std::move(token)); }};
  // Drops whatever the setup logged, so that the lines collected afterwards belong to the step.
  log->take();
  auto answer = backend::invoke_autonomous_step(args, ctx);
  ASSERT_TRUE(answer) << answer.error();
  // The answer is just the JSON action cut out of the model's text, while the token callback
  // receives the whole text, including the words before the action.
  EXPECT_EQ(*answer, action);
  EXPECT_EQ(tokens, std::vector<std::string>{"Thinking. " + action});

  std::vector<vorlith_testkit::LogLine> ours;
  // Other components may log during the model call, so lines are kept by target before the exact
  // comparison. Their order still matters: the step is logged ahead of its action.
  for (auto& line : log->take())
    if (line.target == backend::kAutonomousLogTarget) ours.push_back(std::move(line));
  using vorlith_core::log::Level;
  const std::string target(backend::kAutonomousLogTarget);
  EXPECT_EQ(ours, (std::vector<vorlith_testkit::LogLine>{
                      {Level::Info, target, "[autonomous] Step 1/20: state=idle, output_len=2001"},
                      {Level::Info, target, "[autonomous] Action: " + action.substr(0, 200)},
                  }));
}

}  // namespace
