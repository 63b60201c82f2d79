// vorlith-tests: one thread
// The Claude Code stops kept to be looked at again: one per tile, the newer
// in place of the older, and no more than the limit in all.
#include <gtest/gtest.h>

#include <string>

#include "vorlith_supervised_runs/terminal_signals.hpp"

namespace {

using vorlith_supervised_runs::kPendingStopLimit;
using vorlith_supervised_runs::PendingClaudeStops;

PendingClaudeStops::Entry stop_of(const std::string& tile, std::uint64_t second) {
  return {vorlith_supervisor::stop_hook_activity(tile, second), PendingClaudeStops::Clock::now()};
}

TEST(PendingClaudeStops, OneStopPerTileAndNoMoreThanTheLimit) {
  PendingClaudeStops pending;
  for (std::size_t i = 0; i < kPendingStopLimit; ++i)
    ASSERT_TRUE(pending.keep(stop_of("t-" + std::to_string(i), 100))) << i;
  EXPECT_EQ(pending.size(), kPendingStopLimit);
  // Another tile's stop finds no room; a kept tile's newer stop replaces its older one.
  EXPECT_FALSE(pending.keep(stop_of("t-new", 100)));
  EXPECT_TRUE(pending.keep(stop_of("t-0", 200)));
  EXPECT_EQ(pending.size(), kPendingStopLimit);

  auto taken = pending.take();
  EXPECT_EQ(pending.size(), 0u);
  ASSERT_EQ(taken.size(), kPendingStopLimit);
  EXPECT_EQ(taken[0].stop.tile_id, "t-0");
  EXPECT_EQ(taken[0].stop.observed_at, 200'999);
  for (const auto& entry : taken) EXPECT_NE(entry.stop.tile_id, "t-new");
  EXPECT_TRUE(pending.keep(stop_of("t-new", 100)));
}

}  // namespace
