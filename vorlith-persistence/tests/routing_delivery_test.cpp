// vorlith-tests: one thread
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/routing_delivery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;
using Finish = RoutingDeliveryFinish;

// Start of the fixed clock that the tests hand to the calls, in milliseconds. Because no real time
// enters, limits can be tested to the millisecond: a lease taken at kT0 ends at 1'700'000'060'000.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kLease = 60'000;
const std::string kDigest(64, 'c');

// Turns a result into text that can be compared directly. A call that succeeds where an error was
// expected then shows up as "<success>" in the failure message, and no absent error is read.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error().display(); }

// A receipt that confirms `d` in every respect.
nlohmann::json good_receipt(const RoutingDeliveryRecord& d) {
  // The action id is the delivery id behind a fixed prefix, the same name that beginning a
  // dispatch hands out. Both generations equal the record's target incarnation. Keys come out of
  // dump() in alphabetical order, which the replay test relies on to write a differently ordered
  // text.
  return {{"action_id", "routing-delivery-" + d.id},
          {"status", "completed"},
          {"delivery", "confirmed"},
          {"postcondition", "satisfied"},
          {"tile_id", d.target_tile_id},
          {"target_generation", d.target_incarnation},
          {"result_generation", d.target_incarnation},
          {"observed_at_ms", 1'234},
          {"error", nullptr}};
}

// Works on one database file through two connections: `db_` goes to the functions under test,
// while `raw_` reads the table and plants values those functions would not write. Since `raw_` is
// a separate connection, a row it returns has been committed. The helpers default to owner "loop"
// and time kT0, so steps without a time all happen at the same instant.
class RoutingDeliveries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree_.base() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    // SessionDb::open comes first because it provides the tables that the inserts below need.
    ASSERT_EQ(sqlite3_open(db_->path().c_str(), &raw_), SQLITE_OK);
    // "ws2" exists so that a request moved to another workspace is judged by its key and not by a
    // missing workspace.
    exec("INSERT INTO workspaces VALUES ('ws', 'ws', NULL, NULL, '/ws', 1, 1);"
         "INSERT INTO workspaces VALUES ('ws2', 'ws2', NULL, NULL, '/ws2', 1, 1);");
  }
  // TearDown runs even when SetUp failed. `raw_` may then still be null, which sqlite3_close_v2
  // accepts as a no-op.
  void TearDown() override { sqlite3_close_v2(raw_); }

  // Runs SQL on the raw connection. The message is copied before it is freed, because the
  // assertion prints it afterwards. ASSERT returns from this helper and not from the calling test,
  // which goes on with a recorded failure.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }
  std::vector<std::string> rows(const std::string& sql) { return sqlite_rows(raw_, sql); }

  // Builds a valid request. With the defaults, requests that differ in their key alone share one
  // target queue (tile-b, gen-1) and one round scope ("conn" without a flow run). Tests that need
  // several deliveries claimable at once must therefore pass different targets.
  static NewRoutingDelivery request(std::string key, std::string target = "tile-b", std::string incarnation = "gen-1",
                                    std::optional<std::string> flow = std::nullopt, std::string connection = "conn") {
    NewRoutingDelivery d;
    d.workspace_id = "ws";
    d.connection_id = std::move(connection);
    d.flow_run_id = std::move(flow);
    d.source_tile_id = "tile-a";
    d.source_incarnation = "src-gen";
    d.source_output_revision = 3;
    d.source_digest = kDigest;
    d.target_tile_id = std::move(target);
    d.target_incarnation = std::move(incarnation);
    d.target_agent_type = "claude";
    d.idempotency_key = std::move(key);
    // Reads the key back from `d`, since `key` itself was moved from one line above. The key "k"
    // gives the payload "please review k".
    d.payload_text = "please review " + d.idempotency_key;
    return d;
  }

  // Returns a default record when enqueueing fails, so a test goes on with an empty id. EXPECT is
  // used here because the ASSERT macros need a function that returns void.
  RoutingDeliveryRecord enqueue(const NewRoutingDelivery& d, std::int64_t now = kT0) {
    auto enqueued = enqueue_routing_delivery(*db_, d, now);
    EXPECT_TRUE(enqueued) << error_of(enqueued);
    return enqueued ? enqueued->delivery : RoutingDeliveryRecord{};
  }

  // Claims with the fixed lease length, so the lease of each returned record ends at `now` +
  // 60'000. An empty result may mean that nothing was due or that the call failed; in the latter
  // case a failure has been recorded.
  std::vector<RoutingDeliveryRecord> claim(std::string_view owner = "loop", std::uint64_t limit = 20,
                                           std::int64_t now = kT0) {
    auto claimed = claim_routing_deliveries(*db_, owner, limit, kLease, now);
    EXPECT_TRUE(claimed) << error_of(claimed);
    return claimed ? *claimed : std::vector<RoutingDeliveryRecord>{};
  }

  static std::vector<std::string> ids(const std::vector<RoutingDeliveryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  // Ends a delivery with a confirmation, which lets callers write finish(d, {receipt}). It neither
  // claims nor dispatches, so the state of the row is up to the test.
  DbResult<RoutingDeliveryRecord> finish(const RoutingDeliveryRecord& d, Finish::Confirmed confirmed,
                                         std::string_view owner = "loop", std::int64_t now = kT0) {
    return finish_routing_delivery(*db_, d.id, owner, Finish{std::move(confirmed)}, now);
  }

  // Claims `d` (which must be due) and ends it with `outcome`, dispatching
  // first when `dispatch` holds.
  RoutingDeliveryRecord end_with(const RoutingDeliveryRecord& d, Finish outcome, bool dispatch,
                                 std::int64_t now = kT0) {
    // The claim takes up to 20 deliveries, so this also demands that `d` is the only one due.
    // Another claimable row would be leased along with it and fail the comparison. All steps use
    // the same `now`, which keeps the lease live throughout.
    EXPECT_EQ(ids(claim("loop", 20, now)), std::vector<std::string>{d.id});
    if (dispatch) {
      EXPECT_TRUE(begin_routing_delivery_dispatch(*db_, d.id, "loop", now));
    }
    auto finished = finish_routing_delivery(*db_, d.id, "loop", outcome, now);
    EXPECT_TRUE(finished) << error_of(finished);
    return finished ? *finished : RoutingDeliveryRecord{};
  }

  // Takes a pending delivery through the whole normal path: claim, dispatch, then confirmation
  // with a matching receipt.
  RoutingDeliveryRecord deliver(const RoutingDeliveryRecord& d, std::int64_t now = kT0) {
    return end_with(d, Finish{Finish::Confirmed{good_receipt(d).dump()}}, true, now);
  }

  // Members are destroyed in reverse order, so the database handle goes before the directory that
  // holds its file.
  TempTree tree_;
  std::optional<SessionDb> db_;
  sqlite3* raw_ = nullptr;
};

// ------------------------------------------------------------------ enqueue

TEST_F(RoutingDeliveries, EnqueueRefusesArgumentsWithTheirLabels) {
  // One character above the longest id accepted, 1'024.
  const std::string long_text(1'025, 'x');
  // The length is given because a constructor from the bare literal would stop at the zero byte
  // and leave just "a".
  const std::string nul_text("a\0b", 3);
  struct Case {
    const char* error;
    std::function<void(NewRoutingDelivery&)> change;
  };
  // Apart from the last, every case spoils one field of a valid request, so the label in the
  // message must belong to that field. Blank means more than empty: spaces, line breaks and the
  // ideographic space U+3000 are refused too. The digest cases cover one digit too few, one too
  // many, and the right length with a "g" in it.
  const std::vector<Case> cases = {
      {"schema: invalid routing delivery workspace id", [](auto& d) { d.workspace_id = " \n\t"; }},
      {"schema: invalid routing delivery connection id", [&](auto& d) { d.connection_id = long_text; }},
      {"schema: invalid routing delivery source tile id", [&](auto& d) { d.source_tile_id = nul_text; }},
      {"schema: invalid routing delivery source incarnation", [](auto& d) { d.source_incarnation = ""; }},
      {"schema: invalid routing delivery target tile id", [](auto& d) { d.target_tile_id = "\u3000"; }},
      {"schema: invalid routing delivery target incarnation", [&](auto& d) { d.target_incarnation = long_text; }},
      {"schema: invalid routing delivery target agent type", [](auto& d) { d.target_agent_type = " "; }},
      {"schema: invalid routing delivery idempotency key", [&](auto& d) { d.idempotency_key = nul_text; }},
      {"schema: invalid routing delivery flow run id", [](auto& d) { d.flow_run_id = ""; }},
      {"schema: source output revision cannot be negative", [](auto& d) { d.source_output_revision = -1; }},
      {"schema: source digest must be a SHA-256 hex digest", [](auto& d) { d.source_digest = std::string(63, 'a'); }},
      {"schema: source digest must be a SHA-256 hex digest", [](auto& d) { d.source_digest = std::string(65, 'a'); }},
      {"schema: source digest must be a SHA-256 hex digest",
       [](auto& d) { d.source_digest = std::string(63, 'a') + "g"; }},
      {"schema: routing delivery payload is empty or too large", [](auto& d) { d.payload_text = " \r\n "; }},
      {"schema: routing delivery payload is empty or too large",
       [](auto& d) { d.payload_text = std::string(262'145, 'p'); }},
      // The first failing check is the one reported.
      {"schema: invalid routing delivery workspace id", [](auto& d) {
         d.workspace_id = "";
         d.payload_text = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto d = request("k");
    c.change(d);
    auto enqueued = enqueue_routing_delivery(*db_, d, kT0);
    EXPECT_EQ(error_of(enqueued), c.error);
  }
  // The arguments are judged before anything is stored, so the refused requests leave no row
  // behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM routing_deliveries"), std::vector<std::string>{"0"});

  // The bounds themselves pass.
  auto edge = request(std::string(1'024, 'k'));
  // The key and the target of 1'024 characters, the payload of 262'144 and the revision 0 each lie
  // one step inside a value refused above.
  edge.target_tile_id = std::string(1'024, 't');
  edge.payload_text = std::string(262'144, 'p');
  edge.source_output_revision = 0;
  EXPECT_TRUE(enqueue_routing_delivery(*db_, edge, kT0));
}

TEST_F(RoutingDeliveries, EnqueueStoresTheRowWithDigestsSequenceAndRound) {
  auto d = request("first");
  // Mixed case on purpose: the 32 capital letters must be stored in lower case, so that two
  // spellings of one digest compare as equal.
  d.source_digest = std::string(32, 'A') + std::string(32, 'f');
  auto enqueued = enqueue_routing_delivery(*db_, d, kT0);
  ASSERT_TRUE(enqueued) << error_of(enqueued);
  EXPECT_TRUE(enqueued->inserted);
  const auto& r = enqueued->delivery;
  // The id is 32 lower-case hex digits. The two-process test depends on this width when it cuts
  // ids out of the peer's output.
  EXPECT_EQ(r.id.size(), 32u);
  EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.source_digest, std::string(32, 'a') + std::string(32, 'f'));
  // The request carries no payload digest; enqueueing computes it from the text, and beginning a
  // dispatch checks the text against it later.
  EXPECT_EQ(r.payload_digest, vorlith_core::sha256_hex("please review first"));
  EXPECT_EQ(r.target_sequence, 1);
  EXPECT_EQ(r.logical_round, 1);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.available_at, kT0);
  EXPECT_EQ(r.created_at, kT0);
  EXPECT_EQ(r.updated_at, kT0);
  // These fields belong to the later steps: claiming sets the lease, dispatching its start time,
  // and finishing the receipt or the error.
  EXPECT_FALSE(r.lease_owner || r.lease_until || r.dispatch_started_at || r.acked_at || r.receipt_json ||
               r.error_text || r.flow_run_id);
  // A repeat with the same digest in lower case is the same delivery.
  d.source_digest = r.source_digest;
  // The time is 10 ms later, yet the whole record must equal the first one, updated_at included: a
  // repeat gives back the stored row and does not refresh it.
  auto again = enqueue_routing_delivery(*db_, d, kT0 + 10);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->delivery, r);
}

// The counter belongs to the pair of tile and incarnation. After tile-b has reached 3 under
// "gen-1", its first delivery under "gen-2" is number 1 again.
TEST_F(RoutingDeliveries, TargetSequencesCountPerTargetIncarnation) {
  EXPECT_EQ(enqueue(request("a1")).target_sequence, 1);
  EXPECT_EQ(enqueue(request("a2")).target_sequence, 2);
  EXPECT_EQ(enqueue(request("a3")).target_sequence, 3);
  EXPECT_EQ(enqueue(request("other", "tile-c")).target_sequence, 1);
  EXPECT_EQ(enqueue(request("new gen", "tile-b", "gen-2")).target_sequence, 1);
}

// At enqueue a delivery gets a provisional round, one more than the rows already in its scope,
// which is the connection together with the flow run or its absence. Pending rows count too: "r4"
// finds r1, r2 and the pending r3, and so gets 4.
TEST_F(RoutingDeliveries, ProvisionalRoundsCountTheRoundScope) {
  // Two delivered rows of rounds 1 and 2 and one pending row in the scope.
  EXPECT_EQ(deliver(enqueue(request("r1", "t1"))).logical_round, 1);
  // Each delivery has a target of its own, so none waits behind another and deliver() finds
  // exactly the one it was given.
  EXPECT_EQ(deliver(enqueue(request("r2", "t2"))).logical_round, 2);
  EXPECT_EQ(enqueue(request("r3", "t3")).logical_round, 3);
  // Rows of another flow run on the connection, or of another connection,
  // are another scope.
  enqueue(request("flow", "t4", "gen-1", "run-1"));
  enqueue(request("elsewhere", "t5", "gen-1", std::nullopt, "conn-2"));
  EXPECT_EQ(enqueue(request("r4", "t6")).logical_round, 4);
  // "run-1" already holds one row and gives 2, whereas "run-2" starts a new scope at 1.
  EXPECT_EQ(enqueue(request("flow 2", "t7", "gen-1", "run-1")).logical_round, 2);
  EXPECT_EQ(enqueue(request("flow other", "t8", "gen-1", "run-2")).logical_round, 1);
}

// An idempotency key stands for one fixed request. Sending the same fields again returns the
// delivery in its present state, here already delivered, and does not queue it a second time.
// Changing a field under the same key is an integrity error.
TEST_F(RoutingDeliveries, RepeatedEnqueueReplaysOrRefusesAChangedPayload) {
  auto stored = deliver(enqueue(request("key")));
  ASSERT_EQ(stored.status, "delivered");
  // The same fields return the stored row as it is now.
  auto again = enqueue_routing_delivery(*db_, request("key"), kT0 + 1);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->delivery, stored);

  struct Case {
    const char* name;
    std::function<void(NewRoutingDelivery&)> change;
  };
  // A flow run given where the stored row has none counts as a change as well, so null and a value
  // are told apart.
  const std::vector<Case> cases = {
      {"payload", [](auto& d) { d.payload_text = "something else"; }},
      {"revision", [](auto& d) { d.source_output_revision = 4; }},
      {"flow run given", [](auto& d) { d.flow_run_id = "run-1"; }},
      {"target", [](auto& d) { d.target_incarnation = "gen-2"; }},
      {"workspace", [](auto& d) { d.workspace_id = "ws2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = request("key");
    c.change(d);
    EXPECT_EQ(error_of(enqueue_routing_delivery(*db_, d, kT0)),
              "integrity: routing delivery idempotency key conflicts with immutable payload");
  }
  // Neither the replay nor the refused repeats added a row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM routing_deliveries"), std::vector<std::string>{"1"});
}

// The name "missing" is a well-formed id, so it passes the argument checks and the refusal comes
// from the database. That is why the error kind is compared and not a message of the library's
// own.
TEST_F(RoutingDeliveries, EnqueueIntoAnUnknownWorkspaceIsASqliteFailure) {
  auto d = request("k");
  d.workspace_id = "missing";
  auto enqueued = enqueue_routing_delivery(*db_, d, kT0);
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().kind(), SessionDbError::Kind::Sqlite);
}

// -------------------------------------------------------------------- claim

TEST_F(RoutingDeliveries, ClaimRefusesOwnerLimitAndDuration) {
  // The row gives the first passing case something to lease.
  enqueue(request("k"));
  struct Case {
    std::string owner;
    std::uint64_t limit;
    std::int64_t lease;
    bool passes;
  };
  // The accepted ranges are 1 to 20 deliveries, 5'000 to 300'000 ms, and an owner of up to 200
  // characters that is not blank and holds no zero byte. Refused values sit directly outside: 0
  // and 21, 4'999 and 300'001, 201. The last case finds its row already leased by the case before
  // it, so a claim that takes nothing still counts as success.
  const Case cases[] = {
      {"loop", 0, kLease, false},          {"loop", 21, kLease, false},
      {"loop", 1, 4'999, false},           {"loop", 1, 300'001, false},
      {std::string(201, 'o'), 1, kLease, false}, {" ", 1, kLease, false},
      {std::string("a\0b", 3), 1, kLease, false}, {std::string(200, 'o'), 20, 5'000, true},
      {"loop", 1, 300'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner.size());
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.lease);
    auto claimed = claim_routing_deliveries(*db_, c.owner, c.limit, c.lease, kT0);
    if (c.passes)
      EXPECT_TRUE(claimed) << error_of(claimed);
    else
      EXPECT_EQ(error_of(claimed), "schema: invalid routing delivery lease owner, limit, or duration");
  }
}

// A claim takes due deliveries by due time, but from each target just the earliest open one, so
// prompts for one terminal cannot overtake each other.
TEST_F(RoutingDeliveries, ClaimLeasesInOrderAndOnlyTheHeadOfEachTarget) {
  auto b1 = enqueue(request("b1"), kT0);
  auto b2 = enqueue(request("b2"), kT0);
  auto c1 = enqueue(request("c1", "tile-c"), kT0 + 1);
  auto later = enqueue(request("later", "tile-d"), kT0 + 50);

  auto claimed = claim("loop", 20, kT0 + 10);
  // b1 and b2 fell due at the same moment, yet b2 is left out because b1 is the head of tile-b.
  // "later" is due at kT0 + 50, and the clock stands at kT0 + 10.
  ASSERT_EQ(ids(claimed), (std::vector<std::string>{b1.id, c1.id}));
  EXPECT_EQ(claimed[0].status, "leased");
  EXPECT_EQ(claimed[0].attempts, 1);
  EXPECT_EQ(claimed[0].lease_owner, "loop");
  // The lease runs from the time of the claim, not from the time the delivery was enqueued: kT0 +
  // 10 + 60'000.
  EXPECT_EQ(claimed[0].lease_until, kT0 + 10 + kLease);
  EXPECT_EQ(claimed[0].updated_at, kT0 + 10);
  // b2 waits behind its leased head; "later" is not due yet.
  EXPECT_TRUE(claim("other", 20, kT0 + 20).empty());
  EXPECT_EQ(ids(claim("other", 20, kT0 + 50)), std::vector<std::string>{later.id});
  (void)b2;
}

TEST_F(RoutingDeliveries, ClaimLimitTakesTheEarliestDueFirst) {
  std::vector<std::string> expected;
  // Due times run against the order of insertion: k0 is due at kT0 + 5 and k4 at kT0 + 1. An order
  // by insertion would thus give a different result from the expected order by due time.
  for (int i = 0; i < 5; ++i) expected.push_back(enqueue(request("k" + std::to_string(i), "t" + std::to_string(i)),
                                                         kT0 + 5 - i).id);
  // Reversed, the list reads k4, k3, k2, k1, k0. The claim limited to 2 must take k4 and k3, and
  // the next one the remaining three in the same order.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(ids(claim("loop", 2, kT0 + 10)), (std::vector<std::string>{expected[0], expected[1]}));
  EXPECT_EQ(ids(claim("loop", 20, kT0 + 10)), (std::vector<std::string>{expected[2], expected[3], expected[4]}));
}

// Tells the outcomes that let the next delivery of a target proceed from those that keep it
// waiting. Delivered, failed and cancelled close a sequence number; held and uncertain leave it
// open, so its successor stays pending.
TEST_F(RoutingDeliveries, AnEarlierOpenSequenceHoldsTheQueue) {
  struct Case {
    const char* name;
    Finish outcome;
    bool dispatch;
    bool releases;
  };
  const std::vector<Case> cases = {
      {"delivered", Finish{Finish::Confirmed{}}, true, true},
      {"failed", Finish{Finish::Failed{"gave up"}}, false, true},
      {"cancelled", Finish{Finish::Cancelled{"withdrawn"}}, false, true},
      {"held", Finish{Finish::Held{"not now"}}, false, false},
      {"uncertain", Finish{Finish::Uncertain{"no receipt"}}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target per case keeps a queue that stays blocked from holding up the cases after it.
    const std::string target = "target-" + std::to_string(n++);
    auto first = enqueue(request(target + "-1", target));
    auto second = enqueue(request(target + "-2", target));
    Finish outcome = c.outcome;
    // A receipt has to name the delivery id, which does not exist until the enqueue above. The
    // table therefore holds an empty receipt that is filled in here, on a copy of the outcome.
    if (auto* confirmed = std::get_if<Finish::Confirmed>(&outcome.outcome))
      confirmed->receipt_json = good_receipt(first).dump();
    // The name of a case is at the same time the status expected in the row.
    EXPECT_EQ(end_with(first, outcome, c.dispatch).status, c.name);
    EXPECT_EQ(ids(claim()), c.releases ? std::vector<std::string>{second.id} : std::vector<std::string>{});
    if (c.releases) {
      // Ends the delivery just claimed, so no live lease is carried into the next case.
      ASSERT_TRUE(finish_routing_delivery(*db_, second.id, "loop", Finish{Finish::Failed{"done"}}, kT0));
    }
  }
}

TEST_F(RoutingDeliveries, ARetriedDeliveryKeepsItsPlaceUntilItIsDue) {
  auto first = enqueue(request("one"));
  auto second = enqueue(request("two"));
  // The retry is asked for without a dispatch, while the delivery may still be sent again. It
  // returns to pending with its lease dropped, and the attempt already made stays counted.
  auto retried = end_with(first, Finish{Finish::PreDispatchRetry{"terminal busy", 1'000}}, false);
  EXPECT_EQ(retried.status, "pending");
  EXPECT_EQ(retried.available_at, kT0 + 1'000);
  EXPECT_EQ(retried.error_text, "terminal busy");
  EXPECT_EQ(retried.attempts, 1);
  EXPECT_FALSE(retried.lease_owner || retried.lease_until);
  // At kT0 + 999 the second delivery has long been due, but it still waits behind the first one,
  // whose delay has one millisecond to go.
  EXPECT_TRUE(claim("loop", 20, kT0 + 999).empty());
  auto again = claim("loop", 20, kT0 + 1'000);
  ASSERT_EQ(ids(again), std::vector<std::string>{first.id});
  // The delivery comes back with its old sequence number, so a retry does not move it to the end
  // of the queue. Claiming it raises the attempts to 2 and clears the error text of the earlier
  // try.
  EXPECT_EQ(again[0].target_sequence, 1);
  EXPECT_EQ(again[0].attempts, 2);
  EXPECT_EQ(again[0].error_text, std::nullopt);
  // A delay of 0 is due at once.
  auto now_due = finish_routing_delivery(*db_, first.id, "loop", Finish{Finish::PreDispatchRetry{"x", 0}}, kT0 + 1'000);
  ASSERT_TRUE(now_due) << error_of(now_due);
  // Both deliveries are due at this instant, and the first still goes ahead.
  EXPECT_EQ(ids(claim("loop", 20, kT0 + 1'000)), std::vector<std::string>{first.id});
  (void)second;
}

// Adding the lease or the delay to a time near the end of the 64-bit range must not wrap to a
// negative number, which would make a lease look long expired. From kLast - 10, both + 60'000 and
// + 1'000 stop at kLast.
TEST_F(RoutingDeliveries, LeaseEndsAndRetryTimesSaturate) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  auto d = enqueue(request("k"), kLast - 10);
  auto claimed = claim("loop", 1, kLast - 10);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].lease_until, kLast);
  auto retried =
      finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::PreDispatchRetry{"busy", 1'000}}, kLast - 10);
  ASSERT_TRUE(retried) << error_of(retried);
  EXPECT_EQ(retried->available_at, kLast);
}

// What an expired lease turns into depends on whether dispatch had begun. Without a start time the
// delivery can be queued again; with one, the prompt may have reached the terminal, so it becomes
// uncertain and is not sent a second time.
TEST_F(RoutingDeliveries, ExpiredLeasesReturnToPendingOrBecomeUncertain) {
  auto sent = enqueue(request("sent", "tile-s"));
  auto after_sent = enqueue(request("after sent", "tile-s"));
  ASSERT_EQ(ids(claim()), std::vector<std::string>{sent.id});
  ASSERT_TRUE(begin_routing_delivery_dispatch(*db_, sent.id, "loop", kT0));
  // Claimed one millisecond after "sent", so its lease also ends one millisecond later. That gap
  // lets the next two claims see the two expiries apart.
  auto quiet = enqueue(request("quiet", "tile-q"), kT0 + 1);
  ASSERT_EQ(ids(claim("loop", 20, kT0 + 1)), std::vector<std::string>{quiet.id});

  // At the end of its lease the dispatched delivery becomes uncertain and
  // keeps its queue closed; with nothing due, the claim still commits that.
  const std::int64_t expiry = kT0 + kLease;
  // Three reasons leave nothing to claim: "sent" has just become uncertain, "after sent" waits
  // behind it, and "quiet" is leased until expiry + 1.
  EXPECT_TRUE(claim("next", 20, expiry).empty());
  auto stored = load_routing_delivery(raw_, sent.id);
  ASSERT_TRUE(stored) << error_of(stored);
  EXPECT_EQ(stored->status, "uncertain");
  EXPECT_EQ(stored->error_text, "delivery result uncertain after lease expiry");
  // The due time stays as it was, since an uncertain delivery is not put back in line. The
  // attempts do not change either.
  EXPECT_EQ(stored->available_at, kT0);
  EXPECT_FALSE(stored->lease_owner || stored->lease_until);
  EXPECT_EQ(stored->updated_at, expiry);
  EXPECT_EQ(stored->attempts, 1);

  // The undispatched one goes back to pending, due at once, and the same
  // claim leases it again.
  auto claimed = claim("next", 20, expiry + 1);
  ASSERT_EQ(ids(claimed), std::vector<std::string>{quiet.id});
  EXPECT_EQ(claimed[0].attempts, 2);
  EXPECT_EQ(claimed[0].lease_owner, "next");
  // Going back to pending set the due time to the moment of this claim, which is what makes the
  // delivery claimable within the same call.
  EXPECT_EQ(claimed[0].available_at, expiry + 1);
  EXPECT_EQ(claimed[0].error_text, std::nullopt);
  // The second lease of "quiet" ended at expiry + 1 + 60'000, well before this time at expiry +
  // 120'000, so it is claimed a third time.
  EXPECT_TRUE(claim("other", 20, expiry + 2 * kLease).size() == 1u);  // quiet once more, never the others
  EXPECT_EQ(rows("SELECT status FROM routing_deliveries WHERE id = '" + after_sent.id + "'"),
            std::vector<std::string>{"pending"});
}

// ------------------------------------------------------------------- list

TEST_F(RoutingDeliveries, ListFiltersAndOrdersNewestFirst) {
  // a and b share a creation time, so their order depends on the id alone; c is newer and lies on
  // another connection.
  auto a = enqueue(request("a", "t1"), kT0);
  auto b = enqueue(request("b", "t2"), kT0);
  auto c = enqueue(request("c", "t3", "gen-1", std::nullopt, "conn-2"), kT0 + 1);
  // Leases either a or b, depending on their ids. The status filter below therefore checks the
  // count and the status, not which delivery it is.
  ASSERT_EQ(ids(claim("loop", 1, kT0 + 1)).size(), 1u);
  // Ids differ from run to run, so the tie between a and b has to be worked out here: the larger
  // id is listed first.
  const std::string larger = std::max(a.id, b.id), smaller = std::min(a.id, b.id);

  auto all = list_routing_deliveries(*db_, "ws", std::nullopt, std::nullopt, 500);
  ASSERT_TRUE(all) << error_of(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{c.id, larger, smaller}));
  auto conn = list_routing_deliveries(*db_, "ws", "conn", std::nullopt, 1);
  ASSERT_TRUE(conn);
  // The limit counts after the filter. The newest delivery, c, belongs to "conn-2" and does not
  // use up the single place.
  EXPECT_EQ(ids(*conn), std::vector<std::string>{larger});
  auto leased = list_routing_deliveries(*db_, "ws", std::nullopt, "leased", 10);
  ASSERT_TRUE(leased);
  ASSERT_EQ(leased->size(), 1u);
  EXPECT_EQ(leased->front().status, "leased");
  auto other = list_routing_deliveries(*db_, "ws2", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  struct Case {
    std::string workspace;
    std::optional<std::string_view> connection, status;
    std::uint64_t limit;
    const char* error;
  };
  // The limit runs from 1 to 500, and status names are matched with their case. In the last case
  // both the status and the limit are wrong, and the status is the one reported.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, 10, "schema: invalid routing delivery workspace id"},
      {"ws", " ", std::nullopt, 10, "schema: invalid routing delivery connection id"},
      {"ws", std::nullopt, "done", 10, "schema: invalid routing delivery status"},
      {"ws", std::nullopt, std::nullopt, 0, "schema: routing delivery list limit must be between 1 and 500"},
      {"ws", std::nullopt, std::nullopt, 501, "schema: routing delivery list limit must be between 1 and 500"},
      {"ws", std::nullopt, "Pending", 0, "schema: invalid routing delivery status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(list_routing_deliveries(*db_, c.workspace, c.connection, c.status, c.limit)), c.error);
  }
}

TEST_F(RoutingDeliveries, AStoredValueOfAnotherTypeFailsTheRead) {
  auto d = enqueue(request("k"));
  // SQLite keeps text that cannot be turned into a number as text, even in a numeric column. Its
  // integer read would then quietly yield 0, so the reader has to check the stored type and fail
  // the whole list.
  exec("UPDATE routing_deliveries SET attempts = 'many' WHERE id = '" + d.id + "'");
  auto listed = list_routing_deliveries(*db_, "ws", std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), SessionDbError::Kind::Sqlite);
}

// --------------------------------------------------------------- dispatch

TEST_F(RoutingDeliveries, BeginDispatchSetsTheFenceAndNamesTheTerminalAction) {
  // Values unlike the usual defaults for the tile and the incarnation, so the dispatch must take
  // them from the row.
  auto d = enqueue(request("k", "tile-target", "gen-7"));
  ASSERT_EQ(claim().size(), 1u);
  // Beginning a dispatch records its start time before the caller sends anything. From then on the
  // row shows that the prompt may be under way, which decides later how it may end and what
  // becomes of an expired lease.
  auto dispatch = begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0 + 5);
  ASSERT_TRUE(dispatch) << error_of(dispatch);
  EXPECT_EQ(*dispatch, (RoutingDeliveryDispatch{d.id, "terminal_action", "routing-delivery-" + d.id, "send_prompt",
                                                "tile-target", "gen-7", "claude", "please review k",
                                                d.payload_digest, "conn", 1, 1}));
  // Both times are the one given to this call, kT0 + 5, and not the time of the claim.
  EXPECT_EQ(rows("SELECT dispatch_started_at, updated_at FROM routing_deliveries"),
            std::vector<std::string>{std::to_string(kT0 + 5) + "|" + std::to_string(kT0 + 5)});

  struct Case {
    const char* name;
    std::string id, owner;
    std::int64_t now;
    const char* error;
  };
  // "again" comes from the right owner well within the lease, so it is the start time already set
  // that refuses it; one lease permits one dispatch. The id is reported under the label "delivery
  // id", hence the doubled word in that message.
  const Case cases[] = {
      {"again", d.id, "loop", kT0 + 6, "schema: routing delivery lease expired or dispatch already began"},
      {"unknown", std::string(32, '0'), "loop", kT0, "schema: routing delivery does not exist"},
      {"blank id", " ", "loop", kT0, "schema: invalid routing delivery delivery id"},
      {"blank owner", d.id, "", kT0, "schema: invalid routing delivery lease owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(begin_routing_delivery_dispatch(*db_, c.id, c.owner, c.now)), c.error);
  }
}

// One message covers a delivery that is still pending, one leased by another owner and one whose
// lease has run out, so a caller cannot tell these apart by the text.
TEST_F(RoutingDeliveries, BeginDispatchNeedsTheCallersLiveLease) {
  auto d = enqueue(request("k"));
  const std::string fenced = "schema: routing delivery lease expired or dispatch already began";
  EXPECT_EQ(error_of(begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0)), fenced);  // still pending
  ASSERT_EQ(claim().size(), 1u);
  EXPECT_EQ(error_of(begin_routing_delivery_dispatch(*db_, d.id, "thief", kT0)), fenced);
  // A lease is live as long as the time is below its end. kT0 + 60'000 is already too late, while
  // kT0 + 59'999 in the next line still passes. That last call also shows that the refusals before
  // it changed nothing.
  EXPECT_EQ(error_of(begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0 + kLease)), fenced);
  EXPECT_TRUE(begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0 + kLease - 1));
}

TEST_F(RoutingDeliveries, BeginDispatchRefusesAPayloadThatNoLongerMatchesItsDigest) {
  auto d = enqueue(request("k"));
  ASSERT_EQ(claim().size(), 1u);
  // Written through the raw connection, so the digest stored at enqueue stays and no longer fits
  // the text.
  exec("UPDATE routing_deliveries SET payload_text = 'rm -rf /' WHERE id = '" + d.id + "'");
  auto dispatch = begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0);
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(dispatch.error().kind(), SessionDbError::Kind::Integrity);
  EXPECT_EQ(dispatch.error().display(), "integrity: routing delivery payload digest mismatch");
  // The mismatch is found before the start time is set, so the altered text is not handed out and
  // the row does not count as dispatched.
  EXPECT_EQ(rows("SELECT dispatch_started_at FROM routing_deliveries"), std::vector<std::string>{"NULL"});
}

// ----------------------------------------------------------------- finish

TEST_F(RoutingDeliveries, FinishChecksItsOutcomeBeforeTheDatabase) {
  // With the two quotes added below this makes 65'537 bytes, one above the limit. It is still
  // valid JSON, so it is the size that gets it refused.
  const std::string big(65'537 - 2, 'x');
  struct Case {
    Finish outcome;
    const char* error;
  };
  // The id "unknown" is in no row, so a message about the outcome shows that the outcome was
  // judged before the lookup. Limits are 65'536 bytes for a receipt, 86'400'000 ms for a retry
  // delay and 4'096 characters for an error or reason. The accepted receipt is a mere JSON string:
  // here the text just has to parse, and its fields are read once the row is known.
  const std::vector<Case> cases = {
      {Finish{Finish::Confirmed{""}}, "schema: routing delivery receipt is invalid or too large"},
      {Finish{Finish::Confirmed{"\"" + big + "\""}}, "schema: routing delivery receipt is invalid or too large"},
      {Finish{Finish::Confirmed{"{\"action_id\": \"x\""}}, "schema: routing delivery receipt is invalid or too large"},
      {Finish{Finish::PreDispatchRetry{"busy", 86'400'001}}, "schema: routing delivery retry delay is out of range"},
      {Finish{Finish::PreDispatchRetry{" ", 0}}, "schema: routing delivery retry error is empty or too large"},
      {Finish{Finish::Uncertain{std::string(4'097, 'e')}},
       "schema: routing delivery finish error is empty or too large"},
      {Finish{Finish::Failed{"\n"}}, "schema: routing delivery finish error is empty or too large"},
      {Finish{Finish::Held{""}}, "schema: routing delivery finish reason is empty or too large"},
      {Finish{Finish::Cancelled{std::string(4'097, 'r')}},
       "schema: routing delivery finish reason is empty or too large"},
      // Sizes within bounds reach the database, where nothing is known.
      {Finish{Finish::Confirmed{"\"" + std::string(65'536 - 2, 'x') + "\""}},
       "schema: routing delivery does not exist"},
      {Finish{Finish::PreDispatchRetry{"busy", 86'400'000}}, "schema: routing delivery does not exist"},
      {Finish{Finish::Held{std::string(4'096, 'r')}}, "schema: routing delivery does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(finish_routing_delivery(*db_, "unknown", "loop", c.outcome, kT0)), c.error);
  }
}

// The start of dispatch divides the outcomes into two sets. Before it, a delivery may be retried,
// held, failed or cancelled, but not confirmed or marked uncertain. After it, just those last two
// remain, because the prompt may have gone out and none of the others could then be claimed
// truthfully.
TEST_F(RoutingDeliveries, FinishOutcomesFollowTheDispatchFence) {
  auto d = enqueue(request("k"));
  ASSERT_EQ(claim().size(), 1u);
  const std::string receipt = good_receipt(d).dump();
  const std::string after_fence = "schema: dispatched routing delivery can only be confirmed or marked uncertain";
  EXPECT_EQ(error_of(finish(d, {receipt})), "schema: routing delivery was not dispatched");
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::Uncertain{"?"}}, kT0)),
            "schema: pre-dispatch delivery cannot become uncertain");
  ASSERT_TRUE(begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0));
  // These four pass their own checks with valid texts, so what refuses them is the dispatch that
  // has begun.
  for (const Finish& outcome : {Finish{Finish::PreDispatchRetry{"e", 0}}, Finish{Finish::Held{"r"}},
                                Finish{Finish::Failed{"e"}}, Finish{Finish::Cancelled{"r"}}})
    EXPECT_EQ(error_of(finish_routing_delivery(*db_, d.id, "loop", outcome, kT0)), after_fence);
  // The refusals left the lease in place: the holder can still finish it.
  auto uncertain = finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::Uncertain{"lost"}}, kT0 + 3);
  ASSERT_TRUE(uncertain) << error_of(uncertain);
  EXPECT_EQ(uncertain->status, "uncertain");
  EXPECT_EQ(uncertain->error_text, "lost");
  EXPECT_FALSE(uncertain->lease_owner || uncertain->lease_until);
  EXPECT_EQ(uncertain->updated_at, kT0 + 3);
}

// An outcome is accepted from the owner of the lease while it lasts. These four endings drop the
// lease, so a later finish meets the same mismatch as a stranger's would; a delivered row answers
// differently, as the test of repeated receipts shows.
TEST_F(RoutingDeliveries, FinishNeedsTheCallersLiveLease) {
  const std::string mismatch = "schema: routing delivery lease owner or expiry mismatch";
  struct Case {
    const char* name;
    Finish outcome;
    bool dispatch;
  };
  const std::vector<Case> ended = {
      {"held", Finish{Finish::Held{"r"}}, false},
      {"uncertain", Finish{Finish::Uncertain{"e"}}, true},
      {"failed", Finish{Finish::Failed{"e"}}, false},
      {"cancelled", Finish{Finish::Cancelled{"r"}}, false},
  };
  for (const auto& c : ended) {
    SCOPED_TRACE(c.name);
    // The name doubles as key and target, so the held and uncertain rows do not stand in the way
    // of the cases that follow.
    auto d = enqueue(request(c.name, c.name));
    end_with(d, c.outcome, c.dispatch);
    EXPECT_EQ(error_of(finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::Failed{"x"}}, kT0)), mismatch);
    // A receipt that matches the delivery does not help either once the lease is gone.
    EXPECT_EQ(error_of(finish(d, {good_receipt(d).dump()})), mismatch);
  }
  auto pending = enqueue(request("pending", "t-pending"));
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, pending.id, "loop", Finish{Finish::Failed{"x"}}, kT0)), mismatch);
  ASSERT_EQ(ids(claim("loop", 20, kT0)), std::vector<std::string>{pending.id});
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, pending.id, "thief", Finish{Finish::Failed{"x"}}, kT0)), mismatch);
  // The end of the lease is already outside it: refused at kT0 + 60'000, accepted one millisecond
  // earlier below. The refused tries by "thief" and after the end left the lease of "loop" as it
  // was.
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, pending.id, "loop", Finish{Finish::Failed{"x"}}, kT0 + kLease)),
            mismatch);
  auto failed = finish_routing_delivery(*db_, pending.id, "loop", Finish{Finish::Failed{"x"}}, kT0 + kLease - 1);
  ASSERT_TRUE(failed) << error_of(failed);
  EXPECT_EQ(failed->status, "failed");
}

TEST_F(RoutingDeliveries, ConfirmationStoresTheReceiptAndTheFinalRound) {
  // One delivered row in the scope; the next confirmed one is round 2
  // whatever its provisional round was.
  ASSERT_EQ(deliver(enqueue(request("first", "t1"))).logical_round, 1);
  // This row stays leased to the end of the test and is never confirmed. It raises the provisional
  // round of "third" to 3 but must not count towards the final one.
  enqueue(request("open", "t2"));
  auto third = enqueue(request("third", "t3"));
  ASSERT_EQ(third.logical_round, 3);
  // Both open deliveries are leased at kT0 + 1, which keeps them out of the claims that deliver()
  // makes further down.
  ASSERT_EQ(ids(claim("loop", 20, kT0 + 1)).size(), 2u);
  ASSERT_TRUE(begin_routing_delivery_dispatch(*db_, third.id, "loop", kT0 + 2));
  const std::string receipt = good_receipt(third).dump();
  auto done = finish(third, {receipt}, "loop", kT0 + 3);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(done->status, "delivered");
  // The final round is one more than the delivered rows of the scope. Just "first" has been
  // delivered, so the provisional 3 becomes 2.
  EXPECT_EQ(done->logical_round, 2);
  EXPECT_EQ(done->acked_at, kT0 + 3);
  EXPECT_EQ(done->receipt_json, receipt);
  EXPECT_EQ(done->error_text, std::nullopt);
  EXPECT_FALSE(done->lease_owner || done->lease_until);
  // The start of the dispatch is kept, while the lease fields are cleared.
  EXPECT_EQ(done->dispatch_started_at, kT0 + 2);

  // Confirmed rows of another flow run, or with a flow run when the scope
  // has none, are not counted.
  EXPECT_EQ(deliver(enqueue(request("flow-1", "t4", "gen-1", "run-1")), kT0 + 4).logical_round, 1);
  EXPECT_EQ(deliver(enqueue(request("flow-2", "t5", "gen-1", "run-2")), kT0 + 5).logical_round, 1);
  EXPECT_EQ(deliver(enqueue(request("flow-1b", "t6", "gen-1", "run-1")), kT0 + 6).logical_round, 2);
  // Gives the round that the next confirmation would receive: "first" and "third" are delivered
  // without a flow run, so 2 + 1 = 3. The three flow deliveries and the open one are left out.
  auto round = confirmed_logical_round(raw_, "conn", std::nullopt);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, 3);
}

// A sender may repeat a confirmation whose answer it lost. The same receipt returns the stored row
// unchanged, without a lease and for any owner, whereas other receipts and other outcomes are
// refused.
TEST_F(RoutingDeliveries, AConfirmedDeliveryAcceptsOnlyItsOwnReceiptAgain) {
  auto d = enqueue(request("k"));
  const nlohmann::json receipt = good_receipt(d);
  auto stored = deliver(d);
  ASSERT_EQ(stored.status, "delivered");

  // The same receipt with its keys in another order and spacing, by any owner.
  std::string reordered = "{ \"error\": null, \"observed_at_ms\": 1234, \"result_generation\": \"gen-1\", "
                          "\"target_generation\": \"gen-1\", \"tile_id\": \"tile-b\", "
                          "\"postcondition\": \"satisfied\", \"delivery\": \"confirmed\", "
                          "\"status\": \"completed\", \"action_id\": \"routing-delivery-" + d.id + "\" }";
  // Guards the test itself: were the two texts equal, the comparison by value would not be
  // exercised.
  ASSERT_NE(reordered, *stored.receipt_json);
  for (const char* owner : {"loop", "someone else"}) {
    auto again = finish(d, {reordered}, owner, kT0 + 100);
    ASSERT_TRUE(again) << error_of(again);
    // The row is the same as before although the call came 100 ms later, so the repeat moved
    // neither acked_at nor updated_at.
    EXPECT_EQ(*again, stored);
  }
  auto later = receipt;
  // This receipt confirms the target just as well, but its value differs from the stored one, so
  // it may not replace it.
  later["observed_at_ms"] = 9'999;
  EXPECT_EQ(error_of(finish(d, {later.dump()})), "schema: routing delivery is already terminal");
  auto wrong = receipt;
  // The target check comes before the comparison with the stored receipt, which is why this
  // message differs from the one above.
  wrong["tile_id"] = "tile-x";
  EXPECT_EQ(error_of(finish(d, {wrong.dump()})),
            "schema: routing delivery receipt does not confirm the exact target postcondition");
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::Failed{"x"}}, kT0)),
            "schema: routing delivery is already terminal");
  EXPECT_EQ(error_of(finish_routing_delivery(*db_, d.id, "loop", Finish{Finish::Cancelled{"x"}}, kT0)),
            "schema: routing delivery is already terminal");
}

TEST_F(RoutingDeliveries, AReceiptThatDoesNotConfirmTheTargetLeavesTheLease) {
  auto d = enqueue(request("k"));
  ASSERT_EQ(claim().size(), 1u);
  ASSERT_TRUE(begin_routing_delivery_dispatch(*db_, d.id, "loop", kT0));
  auto receipt = good_receipt(d);
  // The action id and the tile still fit; the generation after the action alone gives the mismatch
  // away.
  receipt["result_generation"] = "gen-2";  // the terminal was replaced meanwhile
  EXPECT_EQ(error_of(finish(d, {receipt.dump()})),
            "schema: routing delivery receipt does not confirm the exact target postcondition");
  // The refusal wrote nothing. The holder keeps its lease and can still finish with the right
  // receipt, as the last line does.
  EXPECT_EQ(rows("SELECT status, lease_owner, receipt_json FROM routing_deliveries"),
            std::vector<std::string>{"leased|loop|NULL"});
  EXPECT_TRUE(finish(d, {good_receipt(d).dump()}));
}

// ---------------------------------------------------------------- receipts

TEST(RoutingReceipt, ConfirmsOnlyTheExactTargetPostcondition) {
  // Built by hand, because the check needs no database: it compares the receipt with the id, the
  // target tile and the incarnation of the record.
  RoutingDeliveryRecord d;
  d.id = std::string(32, 'a');
  d.target_tile_id = "tile-b";
  d.target_incarnation = "gen-1";
  const std::string refused = "schema: routing delivery receipt does not confirm the exact target postcondition";
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;  // discarded: the key is removed
    bool confirms;
  };
  // Each case changes one key of a matching receipt. An error that is null or absent means
  // success, but an empty string already counts as an error. The tile is compared with its case,
  // both generations must be present and equal to the record's, and an observation time of 0 is
  // refused.
  const std::vector<Case> cases = {
      {"as built", "error", nullptr, true},
      {"no error key", "error", nlohmann::json::value_t::discarded, true},
      {"other action id", "action_id", "routing-delivery-" + std::string(32, 'b'), false},
      {"terminal action id", "action_id", "terminal-action-1-2", false},
      {"status", "status", "failed", false},
      {"delivery", "delivery", "unconfirmed", false},
      {"postcondition", "postcondition", "unknown", false},
      {"no tile", "tile_id", nlohmann::json::value_t::discarded, false},
      {"null tile", "tile_id", nullptr, false},
      {"other tile", "tile_id", "tile-a", false},
      {"tile in other case", "tile_id", "Tile-B", false},
      {"target generation", "target_generation", "gen-0", false},
      {"no target generation", "target_generation", nlohmann::json::value_t::discarded, false},
      {"result generation", "result_generation", "gen-2", false},
      {"no result generation", "result_generation", nullptr, false},
      {"observed at 0", "observed_at_ms", 0, false},
      {"error text", "error", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json receipt = good_receipt(d);
    // Null could not serve as the mark for removal, since a key holding null is a case of its own
    // here.
    if (c.value.is_discarded())
      receipt.erase(c.key);
    else
      receipt[c.key] = c.value;
    auto verified = verify_routing_receipt(d, receipt.dump());
    EXPECT_EQ(error_of(verified), c.confirms ? "<success>" : refused);
  }
}

// Separates receipts that cannot be read from those that read well but do not match. The message
// tested here is about the shape: missing or doubled fields, wrong types, or text after the value.
TEST(RoutingReceipt, ReadsTheReceiptShape) {
  RoutingDeliveryRecord d;
  d.id = "id1";
  d.target_tile_id = "tile";
  d.target_incarnation = "gen";
  const std::string shape = "schema: routing delivery receipt shape is invalid";
  // Left without its closing brace so that a case can append further keys. Alone with a brace it
  // lacks observed_at_ms and is refused.
  const std::string head = R"({"action_id":"routing-delivery-id1","status":"completed","delivery":"confirmed",)"
                           R"("postcondition":"satisfied","tile_id":"tile","target_generation":"gen",)"
                           R"("result_generation":"gen")";
  struct Case {
    const char* name;
    std::string text;
    bool confirms;
  };
  // Unknown keys are ignored, however deeply nested. The array form goes by position and needs
  // exactly nine values, the error included even when it is null. observed_at_ms is an unsigned
  // 64-bit integer, so 2^64 - 1 passes while -1, 1.5 and "5" do not. A repeated key is refused
  // even when both values agree.
  const std::vector<Case> cases = {
      {"full front-end receipt",
       head + R"(,"targets":[{"tile_id":"tile"}],"workspace":{"tiles":[[1,{"a":[]}]]},"completion_scope":)"
              R"("dispatch_only","effect":"typed","result":{"x":[1,2]},"observed_at_ms":5})",
       true},
      {"surrounded by white space", " \t\r\n" + head + R"(,"observed_at_ms":5})" + "\n ", true},
      {"array of nine", R"(["routing-delivery-id1","completed","confirmed","satisfied","tile","gen","gen",5,null])",
       true},
      {"array of eight", R"(["routing-delivery-id1","completed","confirmed","satisfied","tile","gen","gen",5])",
       false},
      {"array of ten",
       R"(["routing-delivery-id1","completed","confirmed","satisfied","tile","gen","gen",5,null,1])", false},
      {"no observed_at_ms", head + "}", false},
      {"negative observed_at_ms", head + R"(,"observed_at_ms":-1})", false},
      {"fractional observed_at_ms", head + R"(,"observed_at_ms":1.5})", false},
      {"observed_at_ms as text", head + R"(,"observed_at_ms":"5"})", false},
      {"largest observed_at_ms", head + R"(,"observed_at_ms":18446744073709551615})", true},
      {"status twice", head + R"(,"status":"completed","observed_at_ms":5})", false},
      {"status as number", R"({"action_id":"routing-delivery-id1","status":1})", false},
      {"bare number", "5", false},
      {"trailing text", head + R"(,"observed_at_ms":5} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(verify_routing_receipt(d, c.text)), c.confirms ? "<success>" : shape);
  }
}

// Key order and white space do not matter, but the order of array elements does. Text that does
// not parse equals nothing, not even the same text, so two broken receipts cannot pass for a
// match.
TEST(RoutingReceipt, SameJsonTextComparesValues) {
  EXPECT_TRUE(same_json_text(R"({"a":1,"b":[1,{"c":null}]})", R"( { "b" : [1, {"c": null}], "a": 1 } )"));
  EXPECT_FALSE(same_json_text(R"({"a":1})", R"({"a":2})"));
  EXPECT_FALSE(same_json_text(R"([1,2])", R"([2,1])"));
  EXPECT_FALSE(same_json_text("{", "{"));
}

// ----------------------------------------------------- two processes, one file

// Two claimers in tight loops keep the file's write lock nearly always
// taken, and SQLite's lock is not fair: on a loaded machine one side can wait
// out its whole busy timeout. A claim refused that way rolled back and took
// nothing, so it is tried again; what the test checks is which deliveries
// each side took.
bool lock_wait_ran_out(const SessionDbError& error) {
  // An error that did not come from SQLite yields a null pointer here and counts as a real
  // failure, as does any other SQLite code; the claim loops then stop with it and do not try
  // again.
  const auto* sqlite = error.sqlite_error();
  return sqlite && sqlite->code == SQLITE_BUSY;
}

// The other process of the test below (disabled, so that only that test
// runs it): claims on its own handle of the file until nothing is left, and
// reports each claimed id on its output.
TEST(RoutingDeliveryPeer, DISABLED_ClaimsUntilNothingIsDue) {
  // The parent passes the file in this variable. Started without it, the test skips itself.
  const char* path = std::getenv("VORLITH_TEST_ROUTING_PEER_DB");
  if (!path) GTEST_SKIP() << "runs only as the peer process of the two-process claim test";
  auto db = SessionDb::open(path);
  ASSERT_TRUE(db) << db.error().display();
  // Entered: the parent starts its own claims once it reads this line and
  // answers, so both compete from the first claim on.
  std::printf("ready\n");
  // Output to a pipe is buffered in blocks. Without the flush the parent would wait for this line
  // while this process waits for the answer.
  std::fflush(stdout);
  char go[8];
  // If the parent closes the pipe without answering, fgets returns null and the peer ends with a
  // failure; it does not start claiming.
  ASSERT_TRUE(std::fgets(go, sizeof go, stdin));
  for (;;) {
    // No time is passed, so the library's own clock applies, as in the parent's loop. Small
    // batches of 3 make the two sides take turns at the lock many times.
    auto claimed = claim_routing_deliveries(*db, "peer", 3, kLease);
    if (!claimed && lock_wait_ran_out(claimed.error())) continue;
    ASSERT_TRUE(claimed) << claimed.error().display();
    // Each row has its own target and was due from the start, so an empty claim means that every
    // row is leased by one side or the other.
    if (claimed->empty()) break;
    for (const auto& d : *claimed) std::printf("claimed %s\n", d.id.c_str());
    std::fflush(stdout);
  }
}

TEST_F(RoutingDeliveries, TwoProcessesNeverClaimTheSameDelivery) {
  // Real time, because both sides claim by the clock and not by a time given to them.
  const std::int64_t now = unix_time_ms();
  std::set<std::string> all;
  // 300 different targets make every delivery the head of its queue, so any of them may go to
  // either side.
  for (int i = 0; i < 300; ++i) all.insert(enqueue(request("k" + std::to_string(i), "t" + std::to_string(i)), now).id);

  auto child = vorlith_testkit::run_self(
      "RoutingDeliveryPeer.DISABLED_ClaimsUntilNothingIsDue", {"VORLITH_TEST_ROUTING_PEER_DB=" + db_->path().string()},
      vorlith_platform::StdioSpec{vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe,
                                  vorlith_platform::Stdio::Inherit});

  std::string out;
  // Appends one chunk of the peer's output and reports false at its end or on a read error. A
  // chunk may stop in the middle of a line, so the text is searched in `out` as a whole.
  auto read_more = [&]() {
    char buffer[4096];
    auto n = vorlith_platform::read_some(child.stdout_fd().get(), std::span<char>(buffer, sizeof buffer));
    if (!n || *n == 0) return false;
    out.append(buffer, *n);
    return true;
  };
  while (out.find("ready\n") == std::string::npos) ASSERT_TRUE(read_more()) << out;
  // The call returns an error value, so false means that the answer was written completely.
  ASSERT_FALSE(vorlith_platform::write_all(child.stdin_fd().get(), "go\n"));

  std::vector<std::string> mine;
  for (;;) {
    auto claimed = claim_routing_deliveries(*db_, "parent", 3, kLease);
    if (!claimed && lock_wait_ran_out(claimed.error())) continue;
    ASSERT_TRUE(claimed) << error_of(claimed);
    if (claimed->empty()) break;
    for (const auto& d : *claimed) mine.push_back(d.id);
  }
  // Reads up to the end of the output before waiting. A peer blocked on a full pipe would not
  // exit, and the wait below would not return.
  while (read_more()) {
  }
  EXPECT_EQ(child.wait(), 0) << out;

  std::vector<std::string> theirs;
  // "claimed " is 8 characters long and is followed by the 32 digits of the id. Stepping on by 8
  // moves past the word, so the next search does not find it again.
  for (std::size_t at = 0; (at = out.find("claimed ", at)) != std::string::npos; at += 8)
    theirs.push_back(out.substr(at + 8, 32));
  std::set<std::string> seen;
  // insert() reports false for an id that is already present, so one set catches repeats within a
  // side as well as between the two.
  for (const auto& id : mine) EXPECT_TRUE(seen.insert(id).second) << "claimed twice: " << id;
  for (const auto& id : theirs) EXPECT_TRUE(seen.insert(id).second) << "claimed twice: " << id;
  // Together the two sides took every delivery, so none was lost while they competed.
  EXPECT_EQ(seen, all);
  // One attempt per row shows in the database itself that no delivery was leased twice. The run
  // has to finish within the 60 s lease, since a lapsed lease would let a row be claimed again.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM routing_deliveries WHERE status = 'leased' AND attempts = 1"),
            std::vector<std::string>{"300"});
  // Report both shares, so a run where one side got nothing is visible.
  RecordProperty("parent_claims", static_cast<int>(mine.size()));
  RecordProperty("peer_claims", static_cast<int>(theirs.size()));
}

}  // namespace
