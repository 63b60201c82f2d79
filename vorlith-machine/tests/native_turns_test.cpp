// Closing and reconciling a dispatch's native turns from what its server
// shows, over a real session database and the scripted fake app-server
// (its thread model with sub-agent threads, background terminals and
// server requests): receipt inspection, reconciliation of a turn read back,
// the descendants' tracking, subscription and stop, and idle cleanup.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "native_turns_support.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "platform/process.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/waits.hpp"

extern char** environ;

namespace {

using namespace native_turns_test;
namespace rcpt = vorlith_machine::machine_runtime::receipts;

// ------------------------------------------------------------------ receipts

using Receipts = NativeTurns;

// The cases share one database but each gets its own server model. An outcome becomes one string
// (the error text, "turn <id>" or "none"), so that a refusal, a match and a message never sent
// stay three different results in the table.
TEST_F(Receipts, TheReceiptTurnMustBeTheLastAndFollowTheFrozenBoundary) {
  // The first turn's acknowledgement was lost: no turn id yet.
  run("UPDATE machine_attempts SET phase='turn_starting',turn_id=NULL WHERE dispatch_id='d0'");
  // The client message id picks the turn: cm-0 belongs to t0 and cm-1 to t1, while cm-9 matches
  // neither and gives "none" rather than an error. Only t1 holds the command c1, so a c1 row in
  // the database shows that t1 was accepted.
  const json first = turn("t0", "completed", json::array({user("u0", "cm-0", "earlier")}));
  const json with_receipt = turn("t1", "completed", json::array({user("u1", "cm-1", "do it"), command("c1")}));
  struct Case {
    const char* name;
    json turns;
    std::string thread_cwd;
    std::string host_generation;
    std::string thread_id;
    std::optional<std::string> client_id;
    rcpt::TurnBoundary boundary;
    std::string expected;
  };
  const std::string gen(kGeneration);
  // With turns [t0, t1], After{"t0"} holds because t1 is last and t0 stands directly before it.
  // FirstTurn fails on the same list because t0 exists, and After fails on [t1] because there is
  // no predecessor to compare. Same{"t1"} still fails once t2 follows. The directory "/wt/f0/." is
  // accepted for the worktree "/wt/f0", so another spelling of the same path is no mismatch.
  const std::vector<Case> cases{
      {"after its predecessor", json::array({first, with_receipt}), "/wt/f0", gen, "th-d0", "cm-1", rcpt::After{"t0"},
       "turn t1"},
      {"the same running turn", json::array({first, with_receipt}), "/wt/f0/.", gen, "th-d0", "cm-1", rcpt::Same{"t1"},
       "turn t1"},
      {"a fresh thread's first", json::array({with_receipt}), "/wt/f0", gen, "th-d0", "cm-1", rcpt::FirstTurn{},
       "turn t1"},
      {"not sent", json::array({first, with_receipt}), "/wt/f0", gen, "th-d0", "cm-9", rcpt::After{"t0"}, "none"},
      {"historical", json::array({with_receipt, turn("t2", "completed")}), "/wt/f0", gen, "th-d0", "cm-1",
       rcpt::Same{"t1"}, std::string(rcpt::kHistoricalTurnText)},
      {"first turn of two", json::array({first, with_receipt}), "/wt/f0", gen, "th-d0", "cm-1", rcpt::FirstTurn{},
       std::string(rcpt::kBoundaryText)},
      {"after with one turn", json::array({with_receipt}), "/wt/f0", gen, "th-d0", "cm-1", rcpt::After{"t0"},
       std::string(rcpt::kBoundaryText)},
      {"after another turn", json::array({first, with_receipt}), "/wt/f0", gen, "th-d0", "cm-1", rcpt::After{"tx"},
       std::string(rcpt::kBoundaryText)},
      {"another generation", json::array({with_receipt}), "/wt/f0", "machine-host-other", "th-d0", "cm-1",
       rcpt::FirstTurn{}, std::string(rcpt::kNoLongerOwnsText)},
      {"another thread", json::array({with_receipt}), "/wt/f0", gen, "th-x", "cm-1", rcpt::FirstTurn{},
       std::string(rcpt::kNoLongerOwnsText)},
      {"another project", json::array({with_receipt}), "/wt/other", gen, "th-d0", "cm-1", rcpt::FirstTurn{},
       std::string(rcpt::kProjectMismatchText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves a c1 row behind. Without this delete, the next refused case would
    // find that row and fail its check for no owners.
    run("DELETE FROM machine_command_owners");
    serve(model(json::array({thread("th-d0", c.turns, std::nullopt, c.thread_cwd)})));
    auto found = asio.run(rcpt::inspect_receipt(*db, c.host_generation, "d0", *controller, c.thread_id, "do it",
                                              c.client_id, c.boundary));
    // There are two layers to unpack: the outer one holds an error or a result, and the result may
    // itself be empty when no turn carries the client message id.
    const std::string got = !found    ? found.error().display()
                            : *found ? "turn " + (*found)->id
                                     : std::string("none");
    EXPECT_EQ(got, c.expected);
    // Only a receipt turn's commands become the dispatch's.
    EXPECT_EQ(rows(*db, "SELECT item_id FROM machine_command_owners"),
              got == "turn t1" ? Rows{"c1"} : Rows{});
  }
}

// The generation and the dispatch are deliberately wrong. With a client message id a foreign
// generation is refused, so an empty success here shows that the missing id ends the inspection
// before the ownership check and before any request. receipt_turn then turns the empty result into
// an error for callers that need a turn.
TEST_F(Receipts, WithoutAClientMessageIdNothingIsRead) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))})));
  auto found = asio.run(rcpt::inspect_receipt(*db, "machine-host-other", "no-such-dispatch", *controller, "th-d0",
                                            "do it", std::nullopt, rcpt::FirstTurn{}));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(rcpt::receipt_turn({}).error().display(), rcpt::kTurnMissingText);
}

TEST_F(Receipts, AStalledHistoryReadEndsAtItsDeadline) {
  // A rule with "on" but no "reply" swallows the request, so the read stays open until the
  // deadline ends it. Later tests use the same form to stall a resume and the idle proof.
  serve(model(json::array(), json::array({{{"on", "thread/read"}}})));
  auto found = asio.run(rcpt::inspect_receipt(*db, std::string(kGeneration), "d0", *controller, "th-d0", "do it",
                                            std::string("cm-1"), rcpt::FirstTurn{}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), rcpt::kHistoryDeadlineText);
}

// ------------------------------------------------------------- reconciling

TEST_F(Receipts, AnUnfinishedTurnReportsOnlyItsProgress) {
  // The served model has no threads, so whatever the reconciliation reports can come only from the
  // snapshot passed in. The check at the end that no method was called confirms it.
  serve(model(json::array()));
  auto reconcile = [&](TurnSnapshot snapshot) {
    return asio.run(rcpt::reconcile_turn_history(*db, std::string(kGeneration), "d0", *controller, root(),
                                               std::move(snapshot)));
  };
  TurnSnapshot running;
  running.id = "tu";
  running.status = TurnStatus::InProgress;
  // The command and the user message around m2 do not count: the progress is the text of the last
  // agent message, here "latest". The first half of the result stays empty while the turn is
  // unfinished, and nothing enters the history.
  running.items = {agent("m1", "first"), command("c1"), agent("m2", "latest"), user("u", "c", "x")};
  auto reconciled = reconcile(running);
  ASSERT_TRUE(reconciled) << reconciled.error();
  EXPECT_FALSE(reconciled->first);
  EXPECT_EQ(reconciled->second, "latest");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(responses(), Rows{"latest"});

  // The last agent message without text: no excerpt and no progress.
  running.items = {agent("m1", "first"), json{{"type", "agentMessage"}, {"id", "m2"}, {"text", 3}}};
  // The numeric text of m2 does not make the search fall back to "first" from m1. The stored
  // response also keeps the earlier "latest", so a missing excerpt does not erase progress already
  // recorded.
  reconciled = reconcile(running);
  ASSERT_TRUE(reconciled) << reconciled.error();
  EXPECT_FALSE(reconciled->second);
  EXPECT_EQ(responses(), Rows{"latest"});

  // 9,000 two-byte characters: the first 8,000 of them.
  std::string long_text;
  // Each character takes two bytes, so the text has 18,000 bytes and the excerpt ends at byte
  // 16,000, between two characters. A limit counted in bytes would keep only 4,000 characters and
  // fail the count below.
  for (int i = 0; i < 9000; ++i) long_text += "\xC3\xA9";
  running.items = {agent("m3", long_text)};
  reconciled = reconcile(running);
  ASSERT_TRUE(reconciled) << reconciled.error();
  ASSERT_TRUE(reconciled->second);
  EXPECT_EQ(vorlith_core::utf8::count_chars(*reconciled->second), 8000u);
  EXPECT_EQ(*reconciled->second, long_text.substr(0, 16000));
  EXPECT_TRUE(methods().empty());
}

// The root turn is "tu", so a snapshot called "tx" is refused whatever its items say. An id of the
// wrong type is treated like an absent one, and an agent message without text is an error here,
// although it is tolerated while a turn is still running.
TEST_F(Receipts, AFinishedTurnNeedsEveryMessageWholeBeforeAnythingIsStored) {
  serve(model(json::array()));
  struct Case {
    const char* name;
    std::string turn_id;
    std::vector<json> items;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"another turn", "tx", {agent("m1", "x")}, std::string(rcpt::kOtherTurnText)},
      {"no id", "tu", {json{{"type", "agentMessage"}, {"text", "x"}}}, std::string(rcpt::kNoIdentityText)},
      {"numeric id", "tu", {json{{"type", "agentMessage"}, {"id", 4}, {"text", "x"}}}, std::string(rcpt::kNoIdentityText)},
      {"no text", "tu", {json{{"type", "agentMessage"}, {"id", "m1"}}}, std::string(rcpt::kNoTextText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSnapshot finished;
    finished.id = c.turn_id;
    finished.status = TurnStatus::Completed;
    finished.items = c.items;
    auto reconciled = asio.run(
        rcpt::reconcile_turn_history(*db, std::string(kGeneration), "d0", *controller, root(), std::move(finished)));
    ASSERT_FALSE(reconciled);
    EXPECT_EQ(reconciled.error(), c.expected);
  }
  // Checked once after the loop because the cases share the database: a write by any one of the
  // refused snapshots would still be visible here.
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(responses().empty());
  EXPECT_TRUE(methods().empty());
}

// -------------------------------------------------------------- descendants

using NativeDescendants = NativeTurns;

TEST_F(NativeDescendants, TrackingVerifiesParentsFirstAndIgnoresThreadsOfNobody) {
  // The names carry the test: a-grand sorts before its parent z-child, so tracking in listing
  // order would meet the grandchild before its parent had been verified. The thread m-nobody has
  // no parent and another directory. Although its turn is running, it must produce neither a row
  // nor an error.
  ASSERT_EQ(spawn("z-child", "th-d0"), "ok");
  ASSERT_EQ(start("z-child", "zt"), "ok");
  ASSERT_EQ(spawn("a-grand", "z-child"), "ok");
  ASSERT_EQ(start("a-grand", "gt"), "ok");
  // Listed in ascending order: the grandchild before its parent.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")})),
                           thread("a-grand", json::array({turn("gt", "completed", json::array({command("gc")}))}),
                                  "z-child"),
                           thread("m-nobody", json::array({turn("n1", "inProgress")}), std::nullopt, "/elsewhere"),
                           thread("z-child", json::array({turn("zt", "inProgress", json::array({command("zc")}))}),
                                  "th-d0")})));
  EXPECT_EQ(track(), "ok");
  // The finished grandchild turn is replayed; the running child is not.
  EXPECT_EQ(descendant_rows(), (Rows{"a-grand/gt tu completed 0", "z-child/zt tu inProgress 0"}));
  EXPECT_EQ(rows(*db, "SELECT thread_id||'/'||item_id FROM machine_command_owners ORDER BY item_id"),
            (Rows{"a-grand/gc", "z-child/zc"}));
  // Ownership is kept in two places, the database rows checked above and the controller's ledger,
  // which finds the turn from the thread and item ids. Tracking has to fill both.
  EXPECT_EQ(controller->host_command_ledger().owner("z-child", "zc"), "zt");
}

TEST_F(NativeDescendants, TrackingRefusesChildrenThatLeftTheirRootTurnOrChain) {
  // What was journalled before tracking runs: no child at all, a started child, one whose
  // processes are marked stopped, or such a stopped child whose dispatch has since moved on to
  // another root turn.
  enum class Journal { nothing, running, stopped, stopped_under_old_root };
  struct Case {
    const char* name;
    Journal journal;
    std::string status;  // of the child's last turn in the server
    std::optional<std::string> parent;  // none: neither marker; default: the root thread
    std::optional<std::string> cwd;     // default: the worktree
    std::string expected;
  };
  // A placeholder, since the real root thread id depends on the case and is known only inside the
  // loop. There it is replaced, while "ghost" and an absent parent pass through unchanged.
  const std::string root_parent = "root";
  // The first two cases differ only in what the server shows. A stopped child of an older root is
  // left alone once its turn has completed, but is refused if that turn is running.
  const std::vector<Case> cases{
      {"stopped under an older root", Journal::stopped_under_old_root, "completed", root_parent, {}, "ok"},
      {"running again under an older root", Journal::stopped_under_old_root, "inProgress", root_parent, {},
       std::string(ds::kOtherRootText)},
      {"stopped child active again", Journal::stopped, "inProgress", root_parent, {},
       std::string(ds::kActiveAgainText)},
      {"lost both parent markers", Journal::running, "inProgress", std::nullopt, {}, std::string(ds::kLostParentText)},
      {"off the chain", Journal::running, "inProgress", std::string("ghost"), {}, std::string(ds::kLostChainText)},
      {"another workspace", Journal::running, "inProgress", root_parent, std::string("/elsewhere"),
       std::string(ds::kChangedWorkspaceText)},
      {"turn never journalled", Journal::nothing, "inProgress", root_parent, {}, std::string(ds::kNoRootReceiptText)},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a dispatch of its own; thread ids are unique across dispatches.
    const std::string run_id = "k" + std::to_string(k++);
    // For the first case this gives dispatch k0-d0, worktree /wt/k0-f0, root thread th-k0-d0 and
    // child c-k0-d0.
    const std::string d = run_id + "-d0";
    const std::string worktree = "/wt/" + run_id + "-f0";
    const std::string root_thread = "th-" + d;
    const std::string child = "c-" + d;
    add_run(run_id, 1);
    dispatch(d);
    const bool older_root = c.journal == Journal::stopped_under_old_root;
    // The order matters for the older root: the attempt has to name turn "old" while the child is
    // spawned and started, and moves to "tu" only afterwards. Were "tu" set from the start, the
    // child would belong to the current root and the case would test a plain stopped child
    // instead.
    run("UPDATE machine_attempts SET phase='running',thread_id=?1,turn_id=?2 WHERE dispatch_id=?3", root_thread,
        std::string_view(older_root ? "old" : "tu"), d);
    if (c.journal != Journal::nothing) {
      ASSERT_EQ(spawn(child, root_thread, d, worktree), "ok");
      ASSERT_EQ(start(child, "ct", d), "ok");
    }
    if (c.journal == Journal::stopped || older_root)
      run("UPDATE machine_native_turns SET processes_stopped=1 WHERE dispatch_id=?1", d);
    if (older_root) run("UPDATE machine_attempts SET turn_id='tu' WHERE dispatch_id=?1", d);

    std::optional<std::string> parent = c.parent;
    if (parent == root_parent) parent = root_thread;
    serve(model(json::array({thread(root_thread, json::array({turn("tu", "inProgress")}), std::nullopt, worktree),
                             thread(child, json::array({turn("ct", c.status)}), parent, c.cwd.value_or(worktree))})));
    EXPECT_EQ(track(d, {root_thread, "tu"}), c.expected);
    // The thread's replay, before the refusal, stays recorded.
    if (c.journal == Journal::nothing)
      EXPECT_EQ(rows(*db, "SELECT thread_id FROM machine_native_threads WHERE dispatch_id='" + d + "'"), Rows{child});
  }
}

TEST_F(NativeDescendants, TheSourceNamesTheParentWhenParentThreadIdIsAbsent) {
  ASSERT_EQ(spawn("c", "th-d0"), "ok");
  ASSERT_EQ(start("c", "ct"), "ok");
  json child = thread("c", json::array({turn("ct", "failed")}));
  // The thread above is built without a parent, which leaves this nested field as the only link to
  // th-d0. The turn was journalled as started, so the status "failed" in the row shows that the
  // child was accepted and its turn replayed.
  child["source"] = {{"subAgent", {{"thread_spawn", {{"parent_thread_id", "th-d0"}}}}}};
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")})), child})));
  EXPECT_EQ(track(), "ok");
  EXPECT_EQ(descendant_rows(), Rows{"c/ct tu failed 0"});
}

TEST_F(NativeDescendants, SubscriptionRequiresTheSameTurnBeforeAndAfterTheResume) {
  ASSERT_EQ(spawn("c", "th-d0"), "ok");
  ASSERT_EQ(start("c", "ct"), "ok");
  const json threads = json::array({thread("th-d0", json::array({turn("tu", "inProgress")})),
                                    thread("c", json::array({turn("ct", "inProgress")}), "th-d0")});
  serve(model(threads));
  EXPECT_EQ(subscribe(), "ok");
  EXPECT_EQ(count(methods(), "thread/resume"), 1u);

  // A newer turn appears once the resume is answered.
  const json newer = json::array({{{"after", 1},
                                   {"method", "thread/resume"},
                                   {"thread", "c"},
                                   {"set", {{"turns", json::array({turn("ct", "completed"), turn("ct2", "inProgress")})}}}}});
  // The change is applied after the first resume of c. The check before the resume therefore still
  // sees ct as the last turn, and only the check after it can notice ct2.
  serve(model(threads, json::array(), newer));
  EXPECT_EQ(subscribe(), ds::kNewerTurnText);

  // Its working directory changes with the resume.
  const json moved = json::array(
      {{{"after", 1}, {"method", "thread/resume"}, {"thread", "c"}, {"set", {{"cwd", "/wt/f0/sub"}}}}});
  // The new directory lies inside the worktree and is refused all the same: what counts is that it
  // differs from the one seen before the resume.
  serve(model(threads, json::array(), moved));
  EXPECT_EQ(subscribe(), ds::kChangedDuringText);

  // A server that never answers the resume.
  serve(model(threads, json::array({{{"on", "thread/resume"}}})));
  EXPECT_EQ(subscribe(), ds::kSubscriptionDeadlineText);

  // Stopped or finished children are not subscribed.
  run("UPDATE machine_native_turns SET processes_stopped=1");
  // The server still shows ct as running, so it is the journal's stopped mark that keeps the child
  // out. The zero below covers only requests since this serve call, as the earlier subscriptions
  // did send resumes.
  serve(model(threads));
  EXPECT_EQ(subscribe(), "ok");
  EXPECT_EQ(count(methods(), "thread/resume"), 0u);
}

TEST_F(NativeDescendants, StopWithoutPermissionEndsAtTheFirstRunningChildDeepestFirst) {
  ASSERT_EQ(spawn("c", "th-d0"), "ok");
  ASSERT_EQ(start("c", "ct"), "ok");
  ASSERT_EQ(spawn("g", "c"), "ok");
  ASSERT_EQ(start("g", "gt"), "ok");
  ASSERT_EQ(complete("g", "gt"), "ok");
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")})),
                           thread("c", json::array({turn("ct", "inProgress")}), "th-d0"),
                           thread("g", json::array({turn("gt", "completed")}), "c")})));
  // The grandchild's turn had completed, so it could be stopped without permission. The running
  // child c then ends the stop with an error. The refusal does not undo earlier work: the mark on
  // g stays, and a later stop can build on it.
  EXPECT_EQ(stop(false), ds::kChildRunningText);
  // The grandchild, deeper, was stopped before.
  EXPECT_EQ(descendant_rows(), (Rows{"c/ct tu inProgress 0", "g/gt tu completed 1"}));
  EXPECT_EQ(count(methods(), "turn/interrupt"), 0u);
}

TEST_F(NativeDescendants, StopWithPermissionInterruptsEachChildAndRetiresItsInteractions) {
  ASSERT_EQ(spawn("c", "th-d0"), "ok");
  ASSERT_EQ(start("c", "ct"), "ok");
  ASSERT_EQ(spawn("s", "th-d0"), "ok");
  ASSERT_EQ(start("s", "st"), "ok");
  ASSERT_EQ(complete("s", "st"), "ok");
  // Since s is already marked as stopped, the single interrupt counted below has to be the one for
  // c.
  run("UPDATE machine_native_turns SET processes_stopped=1 WHERE thread_id='s'");
  interaction("i-child", "c", "ct", 1, "answered");
  interaction("i-root", "th-d0", "tu", 2, "pending");
  json child = thread("c", json::array({turn("ct", "inProgress", json::array({command("cc")}))}), "th-d0");
  // The terminal's itemId names the command item cc in the child's turn, which links the running
  // process to that child. This is what leads to the one terminate request.
  child["terminals"] = json::array({{{"itemId", "cc"}, {"processId", "p-cc"}}});
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")})), child,
                           thread("s", json::array({turn("st", "completed")}), "th-d0")})));
  EXPECT_EQ(stop(true), "ok");
  // The last column records the stop, not the status. The row of c still says inProgress because
  // tracking read the status before the interrupt, and only a later tracking would replace it.
  EXPECT_EQ(descendant_rows(), (Rows{"c/ct tu inProgress 1", "s/st tu completed 1"}));
  const auto sent = methods();
  EXPECT_EQ(count(sent, "turn/interrupt"), 1u);
  EXPECT_EQ(count(sent, "thread/backgroundTerminals/terminate"), 1u);
  EXPECT_EQ(interaction_state("i-child"), "stale");
  // Making an interaction stale must also drop its answer from the vault. The answer of i-root
  // stays, because the stop of the children does not settle the root turn's own interactions.
  EXPECT_EQ(db->answer_vault()->lock()->count("i-child"), 0u);
  // The root turn's own interaction is not the children's.
  EXPECT_EQ(interaction_state("i-root"), "pending");
  EXPECT_EQ(db->answer_vault()->lock()->count("i-root"), 1u);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_processes_stopped'"), Rows{"0"});
}

TEST_F(NativeDescendants, AStopRefusesAJournalledCommandOwnerThatBreaksTheIdentityRule) {
  ASSERT_EQ(spawn("c", "th-d0"), "ok");
  ASSERT_EQ(start("c", "ct"), "ok");
  // Written by direct SQL, as char(1) puts a control character into the item id. The stop has
  // permission here, so only the identity check can refuse it, and it does so before an interrupt
  // is sent or the child is marked.
  run("INSERT INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) "
      "VALUES('d0','c','ct','cc'||char(1),1)");
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")})),
                           thread("c", json::array({turn("ct", "inProgress")}), "th-d0")})));
  EXPECT_THAT(stop(true), ::testing::HasSubstr(vorlith_codex::controller::kInvalidTaskIdentityText));
  EXPECT_EQ(count(methods(), "turn/interrupt"), 0u);
  EXPECT_EQ(descendant_rows(), (Rows{"c/ct tu inProgress 0"}));
}

// ------------------------------------------------------------- idle cleanup

using IdleCleanup = NativeTurns;

TEST_F(IdleCleanup, AnotherStatusThanExpectedIsRefusedBeforeAnyWrite) {
  // The turn holds a message on purpose: if the status were compared only after storing, m1 would
  // show up in the history.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "x")}))}))})));
  EXPECT_EQ(cleanup(TurnStatus::Interrupted), kStatusChangedText);
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(stop_state(), "0 0 -");
}

TEST_F(IdleCleanup, ACleanupStoresMessagesSettlesInteractionsAndRecordsTheStopThenTheEnd) {
  // Both interactions belong to the root turn and are tied to the server requests 7 and 8 below.
  // The server announces that 7 is resolved, so that one ends as "resolved". Nothing settles 8, so
  // the cleanup makes it "stale" and removes its answer.
  interaction("i-resolved", "th-d0", "tu", 7, "sent");
  interaction("i-answered", "th-d0", "tu", 8, "answered");
  const json request7{{"id", 7},
                      {"method", kCommandApproval},
                      {"params", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "c7"}}}};
  const json request8{{"id", 8},
                      {"method", kCommandApproval},
                      {"params", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "c8"}}}};
  const json resolved{{"method", "serverRequest/resolved"}, {"params", {{"threadId", "th-d0"}, {"requestId", 7}}}};
  const json rules = json::array({{{"on", "initialize"},
                                   {"reply", {{"result", json::object()}}},
                                   {"then", json::array({{{"send", request7}}, {{"send", request8}}, {{"send", resolved}}})}}});
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed",
                                                              json::array({agent("m1", "one"), user("u", "c", "x"),
                                                                           agent("m2", "two"), agent("m3", "three")}))}))}),
              rules));
  // The requests and the notice arrive on the connection in their own time. Cleaning up before the
  // notice for request 7 is in could settle its interaction on incomplete information, so the test
  // first waits for both requests and one resolved state.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    auto all = vorlith_codex::app_server::server_requests_snapshot(controller->connection());
    return all && all->size() == 2 &&
           std::any_of(all->begin(), all->end(), [](const auto& r) {
             return r.state == vorlith_codex::app_server::ServerRequestState::Resolved;
           });
  }));
  EXPECT_EQ(cleanup(TurnStatus::Completed), "completed");
  EXPECT_EQ(history(), (Rows{"item:m1 one", "item:m2 two", "item:m3 three"}));
  EXPECT_EQ(interaction_state("i-resolved"), "resolved");
  EXPECT_EQ(interaction_state("i-answered"), "stale");
  EXPECT_EQ(db->answer_vault()->lock()->count("i-answered"), 0u);
  EXPECT_EQ(stop_state(), "1 1 completed");
  // The turn's requests are forgotten.
  auto left = vorlith_codex::app_server::server_requests_snapshot(controller->connection());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // A repeat repeats every step without a second history row.
  EXPECT_EQ(cleanup(std::nullopt), "completed");
  // The rows are keyed by item id, such as "item:m1", so storing the same three messages again
  // leaves three rows rather than six.
  EXPECT_EQ(history().size(), 3u);
}

TEST_F(IdleCleanup, ATurnWithoutMessagesStoresNone) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))})));
  // No status is expected in advance, so a running turn is accepted. The cleanup interrupts it
  // once and records the resulting "interrupted", not the inProgress it first saw.
  EXPECT_EQ(cleanup(std::nullopt), "interrupted");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(stop_state(), "1 1 interrupted");
  EXPECT_EQ(count(methods(), "turn/interrupt"), 1u);
}

TEST_F(IdleCleanup, AServerThatIsNotProvenIdleKeepsTheTurnOpen) {
  // A command of another thread keeps running.
  json other = thread("other", json::array({turn("o1", "completed")}), std::nullopt, "/elsewhere");
  other["terminals"] = json::array({{{"itemId", "oc"}, {"processId", "p-oc"}}});
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")})), other})));
  // The thread "other" has a completed turn and lies outside the worktree, yet its terminal blocks
  // the cleanup. Idleness is a property of the whole server, not just of the dispatch's own
  // threads.
  EXPECT_EQ(cleanup(std::nullopt), "native server still has background commands");
  EXPECT_EQ(stop_state(), "0 0 -");

  // The idle proof never arrives: the inventory answers the descendants'
  // tracking, then no more.
  const json stall = json::array({{{"on", "thread/loaded/list"}, {"times", 1}, {"reply", {{"result", {{"data", json::array({"th-d0"})}}}}}},
                                  {{"on", "thread/loaded/list"}}});
  // The first rule answers one thread/loaded/list, enough for the tracking to pass. The next
  // request falls to the second rule, which has no reply. Without the first rule the run would
  // already stall in the tracking and never reach the idle proof.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}), stall));
  EXPECT_EQ(cleanup(std::nullopt), kIdleTimedOutText);
  EXPECT_EQ(stop_state(), "0 0 -");
}

// ------------------------------------------------------------ crash cases
// This test program, started again as a child that runs one operation over
// the same database and the same fake server and ends at a seam inside it.

// Runs only in the child (without its variables it does nothing).
TEST(NativeTurnsCrashChild, DISABLED_RunsTheOperation) {
  if (std::getenv(kCrashDb) == nullptr) GTEST_SKIP();
  CrashChild child;
  auto& opened = child.db;
  auto& controller = child.controller;
  const std::string what = std::getenv(kCrashRun);
  const CodexTaskIdentity root{"th-d0", "tu"};
  // Every value other than "stop" runs the cleanup. Both operations use the same generation,
  // dispatch and root turn as the parent, so the parent can repeat exactly what was cut short.
  if (what == "stop") {
    auto done = child.asio.run(ds::stop_descendants(*opened, std::string(kGeneration), "d0", *controller, root, true));
    EXPECT_TRUE(done) << done.error();
  } else {
    auto done = child.asio.run(cleanup_idle(*opened, std::string(kGeneration), "d0", *controller, root, std::nullopt));
    EXPECT_TRUE(done) << done.error();
  }
  // Reached only when the operation returned, which means that the named seam was not passed. The
  // parent expects the seam's exit status.
  ADD_FAILURE() << "the seam did not end the process";
}

class NativeTurnsCrash : public NativeTurns {
 protected:
  int crash_at(const std::string& what, const std::string& seam) {
    // The filter repeats the suite and test name of the child above as text, so renaming that test
    // requires changing this string too.
    return run_crash_child("NativeTurnsCrashChild.DISABLED_RunsTheOperation", what, seam);
  }
};

TEST_F(NativeTurnsCrash, AStopThatEndsAfterItsFirstChildIsCompletedByARepeat) {
  ASSERT_EQ(spawn("a", "th-d0"), "ok");
  ASSERT_EQ(start("a", "at"), "ok");
  ASSERT_EQ(spawn("b", "th-d0"), "ok");
  ASSERT_EQ(start("b", "bt"), "ok");
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")})),
                           thread("a", json::array({turn("at", "inProgress")}), "th-d0"),
                           thread("b", json::array({turn("bt", "inProgress")}), "th-d0")})));
  ASSERT_EQ(crash_at("stop", "descendants.after_child_stop"), kMachineSeamExitStatus);
  // Newest first: b was stopped and stays so.
  EXPECT_EQ(descendant_rows(), (Rows{"a/at tu inProgress 0", "b/bt tu inProgress 1"}));
  // The child and the parent talk to the same fake server, whose record already holds the
  // interrupt for b. Taking the count now lets the last check measure only what the repeat adds.
  const auto interrupts = count(methods(), "turn/interrupt");
  EXPECT_EQ(stop(true), "ok");
  // The repeat's tracking saw b's interruption end its turn.
  EXPECT_EQ(descendant_rows(), (Rows{"a/at tu inProgress 1", "b/bt tu interrupted 1"}));
  // Only a was interrupted by the repeat.
  EXPECT_EQ(count(methods(), "turn/interrupt"), interrupts + 1);
}

TEST_F(NativeTurnsCrash, ACleanupThatEndsAfterTheStopReceiptIsCompletedByARepeat) {
  serve(model(json::array({thread(
      "th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "one"), agent("m2", "two")}))}))})));
  ASSERT_EQ(crash_at("cleanup", "cleanup.after_stop_receipt"), kMachineSeamExitStatus);
  // The dash means that no end has been recorded yet, while the stop already has. Both messages
  // are in the history by then, so the repeat has only the end left to add and must not duplicate
  // them.
  EXPECT_EQ(stop_state(), "1 1 -");
  EXPECT_EQ(history(), (Rows{"item:m1 one", "item:m2 two"}));
  EXPECT_EQ(cleanup(std::nullopt), "completed");
  EXPECT_EQ(stop_state(), "1 1 completed");
  EXPECT_EQ(history(), (Rows{"item:m1 one", "item:m2 two"}));
}

}  // namespace
