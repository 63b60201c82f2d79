// vorlith-tests: one thread
// The native descendants of a dispatch on a real session database file,
// fed with notification params as the app-server sends them: sub-agent
// threads and their depth and bounds, turns and their one move to a final
// status (which retires a sub-agent turn's open interactions), the listing
// and the ownership test; and a record cut short before its commit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_descendants;
using nlohmann::json;
using Rows = std::vector<std::string>;

// Feeds hand-built JSON notifications through record_native_descendants for dispatch d0 and reads
// the resulting rows back with plain SQL. The fixture first gives d0's attempt a running turn,
// because later sub-agent turns take their root from it. Small builders make the params, and the
// helpers reduce an outcome to "ok" or a refusal text, so a test reads as a sequence of steps and
// expected strings. Refused steps are followed by a look at the tables, since a refusal must leave
// no row behind. The last pair of tests runs the same record in a child process that exits before
// the commit.
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";

// Without a parent the parentThreadId key is left out altogether rather than set to null; the
// tests treat those two as different inputs.
json thread_started(const std::string& id, std::optional<std::string> parent, const std::string& cwd = "/wt/f0") {
  json thread{{"id", id}, {"cwd", cwd}, {"preview", ""}};
  if (parent) thread["parentThreadId"] = *parent;
  return json{{"thread", thread}};
}
json turn(const std::string& thread, const std::string& id, std::string_view status = "inProgress") {
  return json{{"threadId", thread}, {"turn", {{"id", id}, {"status", status}, {"items", json::array()}}}};
}

// Tests rely on the state SetUp leaves: the attempt of d0 owns thread "th-d0" and has turn "tu",
// so a thread naming th-d0 as parent lands at depth 1.
class Descendants : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    start_turn();
    run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  }
  std::string report(std::string_view method, const json& params) {
    return outcome(record_native_descendants(*db, "d0", kGeneration, method, params));
  }
  std::string spawn(const std::string& id, std::optional<std::string> parent, const std::string& cwd = "/wt/f0") {
    return report("thread/started", thread_started(id, std::move(parent), cwd));
  }
  std::string start(const std::string& thread, const std::string& id) {
    return report("turn/started", turn(thread, id));
  }
  std::string complete(const std::string& thread, const std::string& id, std::string_view status = "completed") {
    return report("turn/completed", turn(thread, id, status));
  }
  // Rows read as child<parent@depth and sort by depth before name, so "c<th-d0@1" comes ahead of
  // "b<a@2".
  Rows threads() {
    return rows(*db, "SELECT thread_id||'<'||parent_thread_id||'@'||depth FROM machine_native_threads ORDER BY depth,"
                     "thread_id");
  }
  // A turn without a row reads "-", which lets a test show that a refused turn was not stored.
  std::string turn_row(const std::string& thread, const std::string& id) {
    auto found = rows(*db, "SELECT root_turn_id||'|'||status FROM machine_native_turns WHERE thread_id='" + thread +
                               "' AND turn_id='" + id + "'");
    return found.empty() ? "-" : found[0];
  }
  // An error from the query fails the test through EXPECT_TRUE and then reads as false; an ASSERT
  // macro could not be used here because the function returns a value.
  bool active(const std::string& thread, const std::string& id, bool live) {
    auto owned = native_descendants_active(*db, "d0", kGeneration, thread, id, live);
    EXPECT_TRUE(owned) << owned.error().display();
    return owned && *owned;
  }
};

// ------------------------------------------------------------------ threads

TEST_F(Descendants, SubAgentThreadsAreRecordedWithTheirDepth) {
  // A thread with no parent is accepted but not recorded: "plain" is missing from the list checked
  // below.
  EXPECT_EQ(spawn("plain", std::nullopt), "ok");
  json source = thread_started("via-source", std::nullopt);
  // The parent may also come from the nested source metadata alone; it is recorded just as
  // parentThreadId is.
  source["thread"]["source"] = json::parse(R"({"subAgent":{"thread_spawn":{"parent_thread_id":"th-d0"}}})");
  EXPECT_EQ(report("thread/started", source), "ok");
  EXPECT_EQ(spawn("child", "th-d0"), "ok");
  EXPECT_EQ(spawn("grandchild", "child"), "ok");
  // Announcing a known child again with the same parent is accepted and adds no second row.
  EXPECT_EQ(spawn("child", "th-d0"), "ok");
  EXPECT_EQ(threads(), (Rows{"child<th-d0@1", "via-source<th-d0@1", "grandchild<child@2"}));
  // A method that teaches nothing about descendants is accepted even with empty params, so its
  // fields are not demanded.
  EXPECT_EQ(report("item/started", json::object()), "ok");
}

TEST_F(Descendants, ThreadRefusalsLeaveNoRow) {
  ASSERT_EQ(spawn("child", "th-d0"), "ok");
  // The two places that can name a parent disagree here, th-d0 against child, and neither wins.
  json both = thread_started("x", "th-d0");
  both["thread"]["source"] = json::parse(R"({"subAgent":{"thread_spawn":{"parent_thread_id":"child"}}})");
  // A null parent inside the source is a malformed identity, not a thread without a parent, so it
  // is refused instead of being passed over like "plain".
  json null_source = thread_started("x", std::nullopt);
  null_source["thread"]["source"] = json::parse(R"({"subAgent":{"thread_spawn":{"parent_thread_id":null}}})");
  // The two bytes C2 85 are the UTF-8 form of the control character U+0085, so the check has to
  // look past ASCII controls. The escape ends before the z, which is no hex digit.
  const std::string c1 = "a\xC2\x85z";
  struct Case {
    json params;
    std::string expected;
  };
  // Limits are probed one past the edge: an id of 257 bytes, and a workspace path of 4097 bytes
  // (the slash and 4096 letters). The known "child" claimed by the unknown "ghost" is refused for
  // the missing parent, not for changed ownership, so that answer takes precedence.
  const std::vector<Case> cases{
      {both, "native parent metadata conflicts"},
      {null_source, "invalid native execution identity"},
      {thread_started(std::string(257, 'x'), "th-d0"), "invalid native execution identity"},
      {thread_started(c1, "th-d0"), "invalid native execution identity"},
      {json{{"thread", {{"id", 7}, {"cwd", "/wt/f0"}, {"parentThreadId", "th-d0"}}}},
       "invalid native execution identity"},
      {thread_started("x", "th-d0", "wt/f0"), "invalid native child workspace"},
      {thread_started("x", "th-d0", "/" + std::string(4096, 'w')), "invalid native child workspace"},
      {thread_started("x", "th-d0", "/elsewhere"), "native child changed execution workspace or identity"},
      {thread_started("th-d0", "child"), "native child changed execution workspace or identity"},
      {thread_started("x", "x"), "native child changed execution workspace or identity"},
      {thread_started("child", "ghost"), "native child has no owned parent"},
      {thread_started("x", "ghost"), "native child has no owned parent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report("thread/started", c.params), kRefused + c.expected) << c.params.dump().substr(0, 120);
  // Known, but now claimed by another parent.
  ASSERT_EQ(spawn("other", "th-d0"), "ok");
  // Both threads are owned here, so the refusal comes from the parent recorded first: a child
  // keeps it for good, and the list below still shows child under th-d0.
  EXPECT_EQ(spawn("child", "other"), kRefused + "native child ownership changed");
  EXPECT_EQ(threads(), (Rows{"child<th-d0@1", "other<th-d0@1"}));
  // A name of 256 bytes is an identity.
  EXPECT_EQ(spawn(std::string(256, 'y'), "th-d0"), "ok");
}

// Two separate bounds share one refusal text: a chain may reach depth 32, and a dispatch may hold
// 128 threads.
TEST_F(Descendants, DepthAndThreadCountAreBounded) {
  std::string parent = "th-d0";
  for (int depth = 1; depth <= 32; ++depth) {
    const std::string id = "deep-" + std::to_string(depth);
    ASSERT_EQ(spawn(id, parent), "ok") << depth;
    parent = id;
  }
  EXPECT_EQ(spawn("deep-33", parent), kRefused + "native descendants exceeded their bound");
  // The chain above left 32 threads, so i from 32 to 127 adds 96 shallow ones and brings the total
  // to exactly 128.
  for (int i = 32; i < 128; ++i) ASSERT_EQ(spawn("wide-" + std::to_string(i), "th-d0"), "ok") << i;
  EXPECT_EQ(spawn("wide-128", "th-d0"), kRefused + "native descendants exceeded their bound");
  // The thread bound applies to new names: a repeat of a recorded thread is still accepted when
  // the table is full.
  EXPECT_EQ(spawn("wide-127", "th-d0"), "ok");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_native_threads").at(0), "128");
}

// As the app-server announces a sub-agent it spawned: no thread/started,
// but the spawn call's completion names the thread with its sender, and
// the thread's first turn names its root turn.
json spawned(const std::string& sender, json receivers, std::string_view status = "completed",
             std::string_view tool = "spawnAgent") {
  // The receivers come in as raw JSON so that a test can also pass something other than an array,
  // as the case with the bare string "a" does.
  return json{{"threadId", sender},
              {"turnId", "tu"},
              {"item",
               {{"type", "collabAgentToolCall"},
                {"id", "call-1"},
                {"tool", tool},
                {"status", status},
                {"senderThreadId", sender},
                {"receiverThreadIds", std::move(receivers)}}}};
}
// With no root given the key stays absent, which is the case of a first turn that cannot be tied
// to the attempt.
json rooted_turn(const std::string& thread, const std::string& id, std::optional<std::string> root) {
  json params = turn(thread, id);
  if (root) params["turn"]["rootTurnId"] = *root;
  return params;
}

// Covers both orders of arrival, the spawn before the first turn and the first turn before the
// spawn. Either must end in the same kind of row, or a sub-agent's depth would depend on which
// notification came first.
TEST_F(Descendants, ASpawnedSubAgentIsLearntFromItsSpawnOrItsFirstTurn) {
  EXPECT_EQ(report("item/completed", spawned("th-d0", json::array({"a"}))), "ok");
  EXPECT_EQ(report("item/completed", spawned("a", json::array({"b"}))), "ok");
  // Not yet made, or another tool: nothing to learn.
  EXPECT_EQ(report("item/completed", spawned("th-d0", json::array({"x"}), "inProgress")), "ok");
  // The tool decides, not the item type or its status: a completed sendInput names a receiver but
  // creates no thread, so "y" is absent from the list below.
  EXPECT_EQ(report("item/completed", spawned("th-d0", json::array({"y"}), "completed", "sendInput")), "ok");
  EXPECT_EQ(report("item/completed", json{{"item", {{"type", "agentMessage"}}}}), "ok");
  EXPECT_EQ(report("item/completed", spawned("ghost", json::array({"z"}))),
            kRefused + "native child has no owned parent");
  // A receiver list that is a string is refused as a bad identity, although thread "a" exists.
  EXPECT_EQ(report("item/completed", spawned("th-d0", "a")), kRefused + "invalid native execution identity");
  EXPECT_EQ(report("turn/started", rooted_turn("b", "tb", "tu")), "ok");
  EXPECT_EQ(turn_row("b", "tb"), "tu|inProgress");

  // A first turn seen before its spawn: its root turn is the attempt's.
  EXPECT_EQ(report("turn/started", rooted_turn("c", "tc", "tu")), "ok");
  // Thread c was unknown, but its root turn matches the attempt's turn "tu", so it was recorded
  // directly under th-d0 at depth 1.
  EXPECT_EQ(turn_row("c", "tc"), "tu|inProgress");
  // A foreign root turn, and below a missing one, gives no link to the attempt. Neither the turn
  // nor its thread may be stored, as the two checks after these show.
  EXPECT_EQ(report("turn/started", rooted_turn("d", "td", "elsewhere")), kRefused + "native turn has no owned parent");
  EXPECT_EQ(report("turn/started", rooted_turn("e", "te", std::nullopt)), kRefused + "native turn has no owned parent");
  EXPECT_EQ(threads(), (Rows{"a<th-d0@1", "c<th-d0@1", "b<a@2"}));
  EXPECT_EQ(turn_row("d", "td"), "-");

  // The spawn that comes after its first turn changes nothing.
  EXPECT_EQ(report("item/completed", spawned("th-d0", json::array({"c"}))), "ok");
  EXPECT_EQ(threads(), (Rows{"a<th-d0@1", "c<th-d0@1", "b<a@2"}));
}

// The bounds hold on both ways of learning a thread: the chain of 32 grows through spawn calls,
// the other 96 through first turns. The turn id "t" repeats across those threads, so a turn is
// identified together with its thread.
TEST_F(Descendants, SpawnedSubAgentsKeepTheBounds) {
  std::string parent = "th-d0";
  for (int depth = 1; depth <= 32; ++depth) {
    const std::string id = "deep-" + std::to_string(depth);
    ASSERT_EQ(report("item/completed", spawned(parent, json::array({id}))), "ok") << depth;
    parent = id;
  }
  EXPECT_EQ(report("item/completed", spawned(parent, json::array({"deep-33"}))),
            kRefused + "native descendants exceeded their bound");
  for (int i = 32; i < 128; ++i)
    ASSERT_EQ(report("turn/started", rooted_turn("wide-" + std::to_string(i), "t", "tu")), "ok") << i;
  EXPECT_EQ(report("turn/started", rooted_turn("wide-128", "t", "tu")),
            kRefused + "native descendants exceeded their bound");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_native_threads").at(0), "128");
}

// -------------------------------------------------------------------- turns

TEST_F(Descendants, TurnsMoveOnceToAFinalStatus) {
  ASSERT_EQ(spawn("sub", "th-d0"), "ok");
  EXPECT_EQ(start("ghost", "t"), kRefused + "native turn has no owned parent");
  EXPECT_EQ(start("sub", std::string(257, 't')), kRefused + "invalid native execution identity");
  // The status is checked against a known set; "done" is not in it and is refused before any row
  // for "t" could count.
  EXPECT_EQ(complete("sub", "t", "done"), kRefused + "invalid native turn status");

  // A sub-agent turn runs under the attempt's turn.
  EXPECT_EQ(start("sub", "s1"), "ok");
  EXPECT_EQ(turn_row("sub", "s1"), "tu|inProgress");
  EXPECT_EQ(complete("sub", "s1"), "ok");
  EXPECT_EQ(turn_row("sub", "s1"), "tu|completed");
  EXPECT_EQ(complete("sub", "s1"), "ok");
  // A late or repeated start must not reopen a finished turn, so it is accepted and changes
  // nothing. Repeating the same final status is equally harmless, while a different one is refused
  // below.
  EXPECT_EQ(start("sub", "s1"), "ok");
  EXPECT_EQ(turn_row("sub", "s1"), "tu|completed");
  EXPECT_EQ(complete("sub", "s1", "failed"), kRefused + "native completion changed");

  // Completed before it was seen to start: stays final.
  EXPECT_EQ(complete("sub", "s2", "interrupted"), "ok");
  // Notifications can arrive out of order: the completion alone already made the row, and the
  // start that follows must keep "interrupted".
  EXPECT_EQ(start("sub", "s2"), "ok");
  EXPECT_EQ(turn_row("sub", "s2"), "tu|interrupted");

  // A root-thread turn is its own root; a later sub-agent turn runs under
  // the newest root turn in progress.
  EXPECT_EQ(start("th-d0", "tu2"), "ok");
  EXPECT_EQ(turn_row("th-d0", "tu2"), "tu2|inProgress");
  // "sub" ran under tu before; with tu2 now in progress its next turn takes tu2, so the root is
  // chosen per turn and not per thread.
  EXPECT_EQ(start("sub", "s3"), "ok");
  EXPECT_EQ(turn_row("sub", "s3"), "tu2|inProgress");
}

TEST_F(Descendants, TheTurnLedgerIsBounded) {
  ASSERT_EQ(spawn("sub", "th-d0"), "ok");
  // The recursive query writes t1 to t4096 straight into the table, which fills the ledger without
  // 4096 notifications. The thread is recorded first so that these turns have an owner.
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4096) "
      "INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
      "SELECT 'sub','t'||i,'d0','tu','completed' FROM n");
  EXPECT_EQ(start("sub", "t4097"), kRefused + "native turn ledger exceeded its bound");
  // A full ledger refuses new turns but still takes notifications for turns it holds; t4096 is
  // already completed, so this repeat is accepted.
  EXPECT_EQ(complete("sub", "t4096"), "ok");
  EXPECT_EQ(turn_row("sub", "t4097"), "-");
}

// Ending the turn has three effects to check together: the open interaction goes stale, its secret
// answer leaves the vault, and the waiting fork runs again.
TEST_F(Descendants, AnEndedSubAgentTurnRetiresItsInteractions) {
  ASSERT_EQ(spawn("sub", "th-d0"), "ok");
  ASSERT_EQ(start("sub", "s1"), "ok");
  const json params{{"threadId", "sub"}, {"turnId", "s1"}, {"itemId", "it"}, {"command", "make"}};
  // The fingerprint is computed from the same method and params that are stored, so the row is
  // consistent with itself. State "answered" with a secret means an answer exists but has not been
  // sent.
  run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
      "params_json,request_sha256,state,contains_secret,answer_nonce,created_at,updated_at) "
      "VALUES('i1','d0',?1,'sub','s1','1',?2,?3,?4,'answered',1,'n',5000,5000)",
      kGeneration, kCommand, vorlith_core::json::dump_compact(params),
      vorlith_machine::machine_interactions::interaction_fingerprint(kCommand, params));
  db->answer_vault()->lock()->emplace("i1", json("secret"));
  // The fork has to be waiting beforehand, or its return to "running" would prove nothing.
  run("UPDATE ensemble_forks SET status='waiting' WHERE dispatch_id='d0'");

  EXPECT_EQ(complete("sub", "s1"), "ok");
  EXPECT_EQ(rows(*db, "SELECT state FROM machine_interactions WHERE id='i1'").at(0), "stale");
  EXPECT_EQ(db->answer_vault()->lock()->count("i1"), 0u);
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE dispatch_id='d0'").at(0), "running");
}

// ------------------------------------------------------------------ queries

TEST_F(Descendants, ListedDeepestAndNewestFirst) {
  ASSERT_EQ(spawn("a", "th-d0"), "ok");
  ASSERT_EQ(spawn("b", "a"), "ok");
  // Starts are interleaved across depths on purpose: a1, b1, tu, a2, b2. Depth sorts first, then
  // the later start within a depth, and the root turn tu is left out because it is not a
  // descendant.
  for (const auto& [thread, id] : std::vector<std::pair<std::string, std::string>>{
           {"a", "a1"}, {"b", "b1"}, {"th-d0", "tu"}, {"a", "a2"}, {"b", "b2"}})
    ASSERT_EQ(start(thread, id), "ok");
  ASSERT_EQ(complete("a", "a1"), "ok");
  auto listed = list_native_descendants(*db, "d0", kGeneration);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> order;
  for (const auto& d : *listed) order.push_back(d.turn_id + "@" + std::to_string(d.depth) + ":" + d.status);
  EXPECT_EQ(order, (Rows{"b2@2:inProgress", "b1@2:inProgress", "a2@1:inProgress", "a1@1:completed"}));
}

// The last argument asks for a turn that is still live. The finished s2 is therefore owned without
// it and not with it, and an unknown turn is not owned either way.
TEST_F(Descendants, OwnershipFollowsTheAttemptsTurn) {
  ASSERT_EQ(spawn("sub", "th-d0"), "ok");
  ASSERT_EQ(start("sub", "s1"), "ok");
  ASSERT_EQ(start("sub", "s2"), "ok");
  ASSERT_EQ(complete("sub", "s2"), "ok");
  EXPECT_TRUE(active("th-d0", "tu", true));
  EXPECT_TRUE(active("sub", "s1", true));
  EXPECT_TRUE(active("sub", "s2", false));
  EXPECT_FALSE(active("sub", "s2", true));
  EXPECT_FALSE(active("sub", "unknown", false));
  // Stopped processes end liveness too, even though the row of s1 still says inProgress.
  run("UPDATE machine_native_turns SET processes_stopped=1 WHERE turn_id='s1'");
  EXPECT_FALSE(active("sub", "s1", true));

  // Before the first turn is acknowledged, a turn of the attempt's thread in
  // progress roots the descendants.
  set_phase("turn_starting");
  // With no turn on the attempt itself, the root has to come from the turn of th-d0 that is in
  // progress. Once "first" completes, s3 loses that root and is no longer active, although s3
  // never ended.
  set_turn(std::nullopt);
  ASSERT_EQ(start("th-d0", "first"), "ok");
  ASSERT_EQ(start("sub", "s3"), "ok");
  EXPECT_TRUE(active("sub", "s3", true));
  ASSERT_EQ(complete("th-d0", "first"), "ok");
  EXPECT_FALSE(active("sub", "s3", true));
}

// -------------------------------------------------------------------- crash

[[noreturn]] void end_process() { ::_exit(42); }

// Exit statuses tell the outcomes apart: 42 from the seam, 1 if the database did not open, 2 if
// the record returned without reaching the seam. _exit runs no destructors, so nothing in the
// child tidies up the open transaction.
TEST(DescendantsCrashChild, DISABLED_EndsBeforeTheCommit) {
  const char* path = std::getenv("VORLITH_TEST_MACHINE_DESCENDANTS_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  if (!db) ::_exit(1);
  // The hook has to be set before the record call, and it is set in the child process, so the
  // parent's own records run without it.
  set_descendant_insert_seam_for_tests(&end_process);
  (void)record_native_descendants(*db, "d0", kGeneration, "thread/started", thread_started("sub", "th-d0"));
  ::_exit(2);
}

// The parent gives up its connection before the child opens the file and reopens it after the
// child has ended, so the rows it reads come from the file. The record must then work as if for
// the first time.
TEST_F(Descendants, ARecordCutShortBeforeItsCommitLeavesNoRow) {
  db.reset();
  auto child = vorlith_testkit::run_self("DescendantsCrashChild.DISABLED_EndsBeforeTheCommit",
                                         {"VORLITH_TEST_MACHINE_DESCENDANTS_DB=" + path().string()});
  ASSERT_EQ(child.wait(), 42);
  open();
  EXPECT_EQ(threads(), Rows{});
  EXPECT_EQ(spawn("sub", "th-d0"), "ok");
  EXPECT_EQ(spawn("sub", "th-d0"), "ok");
  EXPECT_EQ(threads(), Rows{"sub<th-d0@1"});
}

}  // namespace
