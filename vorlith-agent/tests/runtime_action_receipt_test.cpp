// The receipt registry and the delivery records: ids, waiters and their
// channels, the paths an action may open, and the per-tile records of
// dispatch-only deliveries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "front_end_stand_in.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vorlith_agent::delivery::DeliveryRecord;
using vorlith_agent::delivery::TargetTranscriptCapture;
using vorlith_agent::delivery::TaskDeliveryBaselines;
using vorlith_agent::delivery::TranscriptBaseline;
using vorlith_agent::testing::receipt_for;
using vorlith_agent::testing::run_to_end;
using vorlith_core::types::ActionReceiptTarget;
using vorlith_core::types::TerminalActionReceipt;
using namespace vorlith_agent::delivery::action_receipt;

// Reads the number after the last hyphen, since the call id may hold hyphens of its own:
// "terminal-action-toolu-x-y-8" gives 8. Text without digits there makes stoull throw.
std::uint64_t sequence_of(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

// ------------------------------------------------------------------- ids

TEST(ActionIds, NameTheCallAndCountUpOncePerDraw) {
  // The counter is shared with the other tests of this process, so no fixed number can be
  // expected. The pattern asks for a number from 1 up without leading zeros, and the second id is
  // checked against the first. That holds only while nothing else draws an id between the two
  // calls.
  const std::string first = next_action_id("call_1");
  const std::string second = next_action_id("toolu-x-y");
  EXPECT_TRUE(std::regex_match(first, std::regex("terminal-action-call_1-[1-9][0-9]*"))) << first;
  EXPECT_EQ(second, "terminal-action-toolu-x-y-" + std::to_string(sequence_of(first) + 1));
}

// ------------------------------------------------------ waiters, delivery

TEST(ReceiptRegistry, ADeliveredReceiptReachesItsWaiterOnceAndOnlyWhileItWaits) {
  // The receipt is delivered before anyone calls receive, so the channel has to hold it until
  // then. The effect is set so that the comparison covers more than the id.
  const std::string id = next_action_id("deliver");
  auto receiver = prepare_action(id, json::object());
  auto receipt = receipt_for(id);
  receipt.effect = "sent";
  EXPECT_TRUE(deliver_receipt(receipt));
  EXPECT_EQ(run_to_end(receiver.receive()), receipt);
  // The entry ended with the delivery.
  EXPECT_FALSE(deliver_receipt(receipt));
  // An id that was never registered is answered with false, the same as one whose entry has ended.
  EXPECT_FALSE(deliver_receipt(receipt_for("terminal-action-never-registered-1")));
}

TEST(ReceiptRegistry, ADeliveryWithoutALiveWaiterIsRefused) {
  // The receiver is destroyed at the end of the inner scope, and that alone must end the
  // registration.
  const std::string gone = next_action_id("gone");
  { auto receiver = prepare_action(gone, json::object()); }
  EXPECT_FALSE(deliver_receipt(receipt_for(gone)));

  const std::string unregistered = next_action_id("unregistered");
  // Here the receiver is still alive but its entry is taken away. The wait must then end with an
  // empty result; a channel left open would keep run_to_end waiting.
  auto receiver = prepare_action(unregistered, json::object());
  unregister_waiter(unregistered);
  EXPECT_FALSE(deliver_receipt(receipt_for(unregistered)));
  EXPECT_EQ(run_to_end(receiver.receive()), std::nullopt) << "the channel closed with its entry";

  const std::string closed = next_action_id("closed");
  // Closing by hand returns whatever had arrived, here nothing, and refuses deliveries from then
  // on even though the receiver object still exists.
  auto stopped = prepare_action(closed, json::object());
  EXPECT_EQ(stopped.close(), std::nullopt);
  EXPECT_FALSE(deliver_receipt(receipt_for(closed)));
}

TEST(ReceiptRegistry, AReceiptHandedOverBeforeTheWaiterStoppedIsKept) {
  const std::string id = next_action_id("kept");
  auto receiver = prepare_action(id, json::object());
  // Once deliver_receipt has said true, the sender counts the receipt as taken. Closing must
  // therefore return it, or a receipt that arrives just as the waiter gives up would be lost.
  ASSERT_TRUE(deliver_receipt(receipt_for(id)));
  EXPECT_EQ(receiver.close(), receipt_for(id));
}

TEST(ReceiptRegistry, RegisteringTheSameIdAgainClosesTheFirstChannel) {
  const std::string id = next_action_id("twice");
  // The second registration replaces the entry of the first. The first receiver ends with an empty
  // result instead of waiting for a receipt that now goes to the second one.
  auto first = prepare_action(id, json::object());
  auto second = prepare_action(id, json::object());
  EXPECT_EQ(run_to_end(first.receive()), std::nullopt);
  ASSERT_TRUE(deliver_receipt(receipt_for(id)));
  EXPECT_EQ(run_to_end(second.receive()), receipt_for(id));
}

TEST(ReceiptRegistry, AReceiptFromAnotherThreadWakesTheWaitingCoroutine) {
  const std::string id = next_action_id("thread");
  auto receiver = prepare_action(id, json::object());
  // The context runs on the test's thread alone. The delivery thread is joined inside a handler,
  // so deliver_receipt must not wait for the context to make progress: that would deadlock here.
  asio::io_context context;
  std::optional<TerminalActionReceipt> got;
  std::optional<bool> delivered;
  // Runs after the posted handler has returned, because that handler occupies the context's one
  // thread until the join. Both results can thus be plain locals without a lock.
  asio::co_spawn(context, receiver.receive(), [&](std::exception_ptr error, std::optional<TerminalActionReceipt> r) {
    ASSERT_FALSE(error);
    got = std::move(r);
  });
  // The delivery starts once the coroutine waits: the context's first
  // handler has run by then.
  asio::post(context, [&] { std::thread([&] { delivered = deliver_receipt(receipt_for(id)); }).join(); });
  // Returns when no work is left, that is after the coroutine has finished. If the delivery failed
  // to wake it, run would not end with a receipt in got.
  context.run();
  EXPECT_EQ(delivered, true);
  EXPECT_EQ(got, receipt_for(id));
}

// Cancelling stops one wait, not the registration: the same receiver can still be given a receipt
// afterwards.
TEST(ReceiptRegistry, ACancelledWaitEndsWithoutTakingTheWaiterAway) {
  const std::string id = next_action_id("cancel");
  auto receiver = prepare_action(id, json::object());
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr thrown;
  asio::co_spawn(context, receiver.receive(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto) { thrown = error; }));
  // Posted after the coroutine was spawned, so on this single thread the coroutine is already
  // waiting when the signal fires. Emitted before run, it would find no wait to cancel.
  asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(thrown);
  try {
    // The exception is thrown again to read its code: the wait must end as an aborted operation,
    // not as an empty receipt, which stands for a closed channel.
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The receiver still exists, so the waiter is there.
  EXPECT_TRUE(deliver_receipt(receipt_for(id)));
  // The delivery above came after the cancelled wait, and close hands it out, so the channel
  // stayed usable.
  EXPECT_EQ(receiver.close(), receipt_for(id));
}

// ------------------------------------------------------ workspace paths

class PendingPaths : public ::testing::Test {
 protected:
  // Lays out one real file, a link that leads to it and a link whose target does not exist.
  PendingPaths() {
    fs::create_directory(dir.path() / "project");
    std::ofstream(dir.path() / "project" / "notes.md") << "notes";
    fs::create_symlink(dir.path() / "project" / "notes.md", dir.path() / "link.md");
    fs::create_symlink(dir.path() / "missing.md", dir.path() / "broken.md");
  }
  // The path that the action's registration kept, taken once.
  std::optional<PendingWorkspacePath> kept(const json& action) {
    const std::string id = next_action_id("path");
    // The receiver is stored because a path is no longer handed out once its waiter is gone. As a
    // temporary it would be destroyed at the end of this statement and every case would give an
    // empty result.
    receivers.push_back(prepare_action(id, action));
    return take_pending_workspace_path(id);
  }

  vorlith_testkit::TempDir dir;
  std::vector<ReceiptReceiver> receivers;
};

TEST_F(PendingPaths, OnlyAnAbsoluteExistingPathOfTheExpectedKindIsKeptCanonically) {
  // The expected paths are built from this root as it stands and compared with canonical ones, so
  // the root itself must not run through a symbolic link.
  const std::string root = dir.path().string();
  const std::string file = root + "/project/notes.md";
  const std::string project = root + "/project";
  struct Case {
    std::string label;
    json action;
    std::optional<PendingWorkspacePath> expected;
  };
  // The flag in the expected value tells a directory from a file. In the first case
  // "project/../link.md" becomes "link.md", whose link leads to "project/notes.md". In the second
  // the "." part and the trailing slash disappear. Each refused case breaks one condition:
  // absolute, existing, right kind, text, or an action that opens a path.
  const Case cases[] = {
      {"a file through a link and ..", {{"__action", "open_file"}, {"path", root + "/project/../link.md"}},
       PendingWorkspacePath{file, false}},
      {"a frame's directory", {{"__action", "create_frame"}, {"path", root + "/./project/"}},
       PendingWorkspacePath{project, true}},
      {"a dev environment's directory", {{"__action", "setup_dev_env"}, {"path", project}},
       PendingWorkspacePath{project, true}},
      {"a relative file", {{"__action", "open_file"}, {"path", "project/notes.md"}}, std::nullopt},
      {"a missing file", {{"__action", "open_file"}, {"path", root + "/nothing.md"}}, std::nullopt},
      {"a directory to open as a file", {{"__action", "open_file"}, {"path", project}}, std::nullopt},
      {"a broken link", {{"__action", "open_file"}, {"path", root + "/broken.md"}}, std::nullopt},
      {"a file for a frame", {{"__action", "create_frame"}, {"path", file}}, std::nullopt},
      {"an empty path", {{"__action", "open_file"}, {"path", ""}}, std::nullopt},
      {"a path that is not text", {{"__action", "open_file"}, {"path", 7}}, std::nullopt},
      {"another action", {{"__action", "send_keys"}, {"path", file}}, std::nullopt},
      {"no action", {{"path", file}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.action), c.expected) << c.label;
}

TEST_F(PendingPaths, APathIsHandedOutOnceAndNotAtAllOnceItsWaiterIsGone) {
  const json action = {{"__action", "open_file"}, {"path", (dir.path() / "link.md").string()}};
  const std::string id = next_action_id("once");
  auto receiver = prepare_action(id, action);
  // What is handed out is the link's target, not the path the action named. Taking it empties the
  // stored path and nothing else.
  EXPECT_EQ(take_pending_workspace_path(id),
            (PendingWorkspacePath{(dir.path() / "project" / "notes.md").string(), false}));
  EXPECT_EQ(take_pending_workspace_path(id), std::nullopt);
  // The entry itself stays: the receipt still reaches the waiter.
  EXPECT_TRUE(deliver_receipt(receipt_for(id)));

  const std::string dropped = next_action_id("dropped");
  { auto gone = prepare_action(dropped, action); }
  EXPECT_EQ(take_pending_workspace_path(dropped), std::nullopt);
  // An id without any entry gives the same empty answer as a path already taken.
  EXPECT_EQ(take_pending_workspace_path("terminal-action-unknown-0"), std::nullopt);
}

// ------------------------------------------------------ delivery records

TargetTranscriptCapture capture(std::string action_id, std::string tile, bool worker = false) {
  // A headless worker's capture has no transcript baseline; any other gets one whose path contains
  // the tile, so records of different tiles never compare equal.
  TargetTranscriptCapture c;
  c.action_id = std::move(action_id);
  c.tile_id = std::move(tile);
  c.headless_worker = worker;
  if (!worker) c.baseline = TranscriptBaseline{7, "/t/" + c.tile_id + ".jsonl", 42, vorlith_cli_agents::jsonl::AgentKind::Codex};
  return c;
}

// The middle member is left empty, since these tests look at the tile and its generation.
ActionReceiptTarget target(std::string tile, std::optional<std::string> result_generation) {
  return {std::move(tile), std::nullopt, std::move(result_generation)};
}

TEST(DeliveryRecords, EachTargetTakesTheGenerationTheReceiptGaveIt) {
  // Tile "a" is listed twice and keeps the first generation, "g-a". Tile "own" has no generation
  // in its target but is the receipt's own tile, so it falls back to "g-own". Tile "b" has neither
  // and is not recorded. That leaves two records out of five captures.
  TaskDeliveryBaselines records;
  auto receipt = receipt_for("act-1");
  receipt.tile_id = "own";
  receipt.result_generation = "g-own";
  receipt.targets = {target("a", "g-a"), target("b", std::nullopt), target("own", std::nullopt),
                     target("a", "g-second")};
  records.record(receipt,
                 {capture("act-1", "a"), capture("act-1", "b"), capture("act-1", "own", true),
                  capture("act-other", "c"), capture("act-1", "absent")},
                 500);
  EXPECT_EQ(records.get("a"), (DeliveryRecord{capture("act-1", "a"), "g-a", 500}));
  EXPECT_EQ(records.get("b"), std::nullopt) << "its target has no generation and the receipt is another tile's";
  EXPECT_EQ(records.get("own"), (DeliveryRecord{capture("act-1", "own", true), "g-own", 500}));
  EXPECT_EQ(records.get("c"), std::nullopt) << "a capture of another action";
  // The capture names the right action, but the receipt lists no target for its tile.
  EXPECT_EQ(records.get("absent"), std::nullopt);
  EXPECT_EQ(records.size(), 2u);

  // A later delivery to the same tile replaces its record; settling removes it.
  auto again = receipt_for("act-2");
  // The new record replaces the old one as a whole: capture, generation and time. The size
  // therefore falls to 1 after the single removal.
  again.targets = {target("a", "g-a2")};
  records.record(again, {capture("act-2", "a")}, 900);
  EXPECT_EQ(records.get("a"), (DeliveryRecord{capture("act-2", "a"), "g-a2", 900}));
  records.remove("a");
  EXPECT_EQ(records.get("a"), std::nullopt);
  EXPECT_EQ(records.size(), 1u);
}

TEST(DeliveryRecords, PastTheBoundTheOldestRecordsGo) {
  TaskDeliveryBaselines records;
  // Recorded newest first by name, so the map's order is not the age order.
  for (int i = 0; i < 257; ++i) {
    // Numbers without padding sort differently as text than by value: "tile-10" comes before
    // "tile-2". Eviction must therefore go by the recorded time, which rises by one with each
    // tile.
    const std::string tile = "tile-" + std::to_string(i);
    auto receipt = receipt_for("act-" + tile);
    receipt.targets = {target(tile, "g")};
    records.record(receipt, {capture("act-" + tile, tile)}, 1000 + static_cast<std::uint64_t>(i));
  }
  // The 257th record goes one past the bound of 256, so exactly one is dropped: "tile-0" with time
  // 1000. The next oldest, "tile-1" with 1001, stays.
  EXPECT_EQ(records.size(), TaskDeliveryBaselines::kMaxRecords);
  EXPECT_EQ(records.get("tile-0"), std::nullopt);
  EXPECT_TRUE(records.get("tile-1").has_value());
  EXPECT_TRUE(records.get("tile-256").has_value());

  // Equal times: the first the scan meets goes (the map is ordered by tile).
  TaskDeliveryBaselines tied;
  for (int i = 0; i < 257; ++i) {
    // Starting at 1000 gives each name four digits, so text order and number order agree and
    // "t1000" is the first in the map.
    const std::string tile = "t" + std::to_string(1000 + i);
    auto receipt = receipt_for("act");
    receipt.targets = {target(tile, "g")};
    tied.record(receipt, {capture("act", tile)}, 5);
  }
  // With the same time everywhere, the tie falls on the first name in the map and not on the
  // record just added, so "t1256" survives.
  EXPECT_EQ(tied.size(), 256u);
  EXPECT_EQ(tied.get("t1000"), std::nullopt);
  EXPECT_TRUE(tied.get("t1256").has_value());
}

}  // namespace
