// vorlith-tests: one thread
// A terminal action's receipt as the model reads it: which members always
// appear, which are null, which are left out, and the value types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/orchestration/receipt.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::tools::orchestration::render_action_receipt;
using namespace vorlith_core::types;

// Both tests start from this receipt. It sets five members and leaves the rest at their defaults,
// which the first test expects back as null, or as an empty list for the targets.
TerminalActionReceipt bare_receipt() {
  TerminalActionReceipt receipt;
  receipt.action_id = "terminal-action-call-1-1";
  receipt.status = "ok";
  receipt.delivery = "confirmed";
  receipt.postcondition = "observed";
  // Too large for 32 bits, so a narrowing on the way to JSON would show in the rendered number.
  receipt.observed_at_ms = 1765800000000;
  return receipt;
}

// nlohmann's default object is kept sorted by key, so the names come back in byte order and the
// expected lists have to be written alphabetically.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ActionReceiptRendering, AReceiptWithoutResultOrSnapshotHasItsTwelveMembers) {
  const json rendered = render_action_receipt(bare_receipt());
  EXPECT_EQ(keys_of(rendered), (std::vector<std::string>{"action_id", "completion_scope", "delivery", "effect", "error",
                                                         "observed_at_ms", "postcondition", "result_generation",
                                                         "status", "target_generation", "targets", "tile_id"}));
  // The exact text tells a null member from a missing one and shows the empty targets as [].
  EXPECT_EQ(rendered.dump(),
            R"({"action_id":"terminal-action-call-1-1","completion_scope":null,"delivery":"confirmed","effect":null,)"
            R"("error":null,"observed_at_ms":1765800000000,"postcondition":"observed","result_generation":null,)"
            R"("status":"ok","target_generation":null,"targets":[],"tile_id":null})");
  // The text cannot show this: the library stores signed and unsigned integers as different types
  // that print alike.
  EXPECT_TRUE(rendered["observed_at_ms"].is_number_unsigned());
}

TEST(ActionReceiptRendering, EveryValueIsCopiedUnchanged) {
  TerminalActionReceipt receipt = bare_receipt();
  receipt.tile_id = "tile-1";
  receipt.target_generation = "g1";
  receipt.result_generation = "g2";
  // One target with both generations and one with neither, so an unset generation is seen to
  // become null inside the list too.
  receipt.targets = {{"tile-1", "g1", "g2"}, {"tile-2", std::nullopt, std::nullopt}};
  receipt.effect = "typed";
  receipt.completion_scope = "dispatch_only";
  // The null inside the array must survive, although an unset result is dropped as a whole.
  receipt.result = json{{"z", 1}, {"a", json::array({"x", nullptr})}};
  receipt.error = "late";

  WorkspaceSnapshot snapshot;
  TileInfo tile;
  tile.id = "tile-1";
  tile.title = "Worker";
  tile.agent_type = "codex";
  tile.state = "idle";
  // Copied before the output is set below, so this tile keeps an unset recent_output and a false
  // truncation flag. Moving the copy down would give both tiles the same output.
  TileInfo quiet = tile;
  quiet.id = "tile-2";
  tile.recent_output = std::vector<std::string>{"$ make", "ok"};
  tile.recent_output_truncated = true;
  snapshot.tiles = {tile, quiet};
  snapshot.frames = {{"frame-1", "Main", "/work"}};
  PinnedContextInfo at_half;
  at_half.id = "pin-1";
  at_half.kind = "note";
  at_half.title = "Plan";
  at_half.canvas_x = 12.5;
  // JSON has no NaN.
  at_half.canvas_y = std::numeric_limits<double>::quiet_NaN();
  snapshot.pinned_context = {at_half};
  receipt.workspace = snapshot;

  const json rendered = render_action_receipt(receipt);
  EXPECT_EQ(rendered["result"], receipt.result);
  EXPECT_EQ(rendered["targets"],
            json::parse(R"([{"result_generation":"g2","target_generation":"g1","tile_id":"tile-1"},)"
                        R"({"result_generation":null,"target_generation":null,"tile_id":"tile-2"}])"));
  const json& workspace = rendered["workspace"];
  // No attention: left out; connections, though empty, written.
  EXPECT_EQ(keys_of(workspace), (std::vector<std::string>{"active_project", "connections", "frames", "pinned_context",
                                                          "recent_events", "tiles"}));
  EXPECT_EQ(workspace["connections"], json::array());
  EXPECT_EQ(workspace["tiles"][0]["recent_output"], json::array({"$ make", "ok"}));
  EXPECT_EQ(workspace["tiles"][1]["recent_output"], nullptr);
  EXPECT_EQ(workspace["tiles"][1]["recent_output_truncated"], false);
  EXPECT_TRUE(workspace["pinned_context"][0]["canvas_x"].is_number_float());
  EXPECT_EQ(workspace["pinned_context"][0]["canvas_x"].dump(), "12.5");
  // A stored NaN would print as null yet not compare equal to it, so this needs a real null in the
  // rendered value.
  EXPECT_EQ(workspace["pinned_context"][0]["canvas_y"], nullptr);

  // An empty pinned context is left out, and so is a missing result: never
  // written as null.
  receipt.workspace->pinned_context.clear();
  receipt.result = std::nullopt;
  const json without = render_action_receipt(receipt);
  EXPECT_FALSE(without["workspace"].contains("pinned_context"));
  EXPECT_FALSE(without.contains("result"));
}

}  // namespace
