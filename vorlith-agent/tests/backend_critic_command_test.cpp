// vorlith-tests: one thread
// The critic call's configuration and its tool's input schema.
#include <gtest/gtest.h>

#include "vorlith_agent/backend/critic_command.hpp"
#include "vorlith_core/hex.hpp"

namespace {

using namespace vorlith_agent::backend;

TEST(CriticCommand, TheToolSchemaGoesOutInByteOrder) {
  // Comparing the dumped text pins the key order as well as the content. Object keys are sorted,
  // but arrays keep the order they were written in: "required" lists score before rationale,
  // although rationale sorts first among the properties.
  EXPECT_EQ(critic_input_schema().dump(),
            R"({"additionalProperties":false,"properties":{"recommended_fork_id":{"type":"string"},)"
            R"("scores":{"items":{"additionalProperties":false,"properties":{"fork_id":{"type":"string"},)"
            R"("rationale":{"type":"string"},"score":{"type":"number"}},"required":["fork_id","score","rationale"],)"
            R"("type":"object"},"type":"array"}},"required":["scores","recommended_fork_id"],"type":"object"})");
}

TEST(CriticCommand, EveryProviderCarriesTheRunsOperationIdOnItsSmallModel) {
  struct Case {
    const char* provider;
    const char* model;
  };
  // The first two providers replace the configured model with a fixed small one, and the other two
  // keep what the caller configured.
  const Case cases[] = {{"anthropic", "claude-haiku-4-5-20251001"},
                        {"openai", "gpt-4o-mini"},
                        {"custom", "configured"},
                        {"opencode-go", "configured"}};
  // The id is derived from the run id alone, so asking again for the same run gives the same id;
  // the second call to critic_config below checks this.
  const std::string id = "critic-" + vorlith_core::sha256_hex("run-7");
  for (const auto& c : cases) {
    CriticArgs args;
    args.run_id = "run-7";
    args.config.provider = c.provider;
    args.config.model = "configured";
    args.config.api_key = "k";
    // A caller's limit of 40 rounds must come back as 1, whatever the provider.
    args.config.max_rounds = 40;
    const auto config = critic_config(args);
    EXPECT_EQ(config.operation_id, id) << c.provider;
    EXPECT_EQ(critic_config(args).operation_id, id) << c.provider;
    EXPECT_EQ(config.model, c.model) << c.provider;
    EXPECT_EQ(config.api_key, "k");
    EXPECT_EQ(config.max_rounds, 1u) << c.provider;
  }
}

}  // namespace
