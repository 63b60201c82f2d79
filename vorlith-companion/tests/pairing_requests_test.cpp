// The pending pairing table: which requests a rejection may still reach,
// what the waiting connection receives on its own executor, and what a
// poisoned pairing lock leaves to the next user.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "vorlith_companion/pairing_requests.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_companion::pairing_requests {
namespace {

namespace asio = boost::asio;

using Received = std::optional<std::optional<PairingDecision>>;

const PairingDecision kRejection{std::nullopt, false, false};

// What the receiver gets, on an io_context of this thread. Only for a reply
// that has been answered or closed: an open one would wait for good.
Received receive_now(PairingReplyReceiver& receiver) {
  asio::io_context io;
  // Two layers of optional keep two outcomes apart: the outer one is empty until receive() has
  // returned, the inner one is empty when the reply was closed without a decision.
  Received got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await receiver.receive(); }, asio::detached);
  // The coroutine refers to receiver and got by reference. Both outlive it, because run() returns
  // only when the coroutine has finished and no work is left.
  io.run();
  return got;
}

PendingPairing pending(PairingReplySender sender, std::uint64_t run_id) {
  PendingPairing entry;
  entry.reply = std::move(sender);
  entry.server_nonce = std::string(64, 'a');
  entry.proof = "proof";
  entry.run_id = run_id;
  return entry;
}

bool reply_present(PairingRequests& table, const std::string& id) {
  auto guard = table.lock();
  // A refused lock throws instead of answering false, so a poisoned table cannot pass for a reply
  // that is gone. False covers a missing entry as well as a used reply.
  if (!guard) throw std::runtime_error(guard.error());
  auto it = (*guard)->find(id);
  return it != (*guard)->end() && it->second.reply.has_value();
}

class PairingTable : public ::testing::Test {
 protected:
  // A waiting request of run `run_id` under `id`; its receiving half.
  PairingReplyReceiver park(const std::string& id, std::uint64_t run_id = 1) {
    auto [sender, receiver] = make_pairing_reply();
    auto inserted = table_.insert(id, pending(std::move(sender), run_id));
    if (!inserted) throw std::runtime_error(inserted.error());
    return std::move(receiver);
  }
  // active is the run the server is in, empty when there is none, and run is the one the rejection
  // names: reject("c1", 2, 1) rejects for run 1 while run 2 is active. resolve takes the active
  // run before the id.
  std::expected<void, std::string> reject(const std::string& id, std::optional<std::uint64_t> active, std::uint64_t run,
                                          std::optional<ResolveIdentity> identity = std::nullopt) {
    return table_.resolve(active, id, run, identity);
  }

  PairingRequests table_;
};

TEST_F(PairingTable, ARejectionReachesTheConnectionOnItsOwnThreadOnceAndTheEntryStays) {
  auto receiver = park("c1");
  asio::io_context io;
  Received got;
  std::latch entered(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The latch tells only that the coroutine has started. The rejection may land before or
        // after receive() suspends, and the decision has to arrive in both cases.
        entered.count_down();
        got = co_await receiver.receive();
      },
      asio::detached);
  auto thread = vorlith_platform::spawn_named_thread("pairing-waiter", [&] { io.run(); });
  ASSERT_TRUE(thread);
  entered.wait();

  ASSERT_TRUE(reject("c1", 1, 1));
  ASSERT_TRUE(thread->join_until(std::chrono::steady_clock::now() + vorlith_testkit::kLongWait));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kRejection);

  // Answered: the entry is still there for its connection, its reply gone.
  EXPECT_FALSE(reply_present(table_, "c1"));
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(std::string(kPairingRequestStale)));
  ASSERT_TRUE(table_.remove("c1"));
  ASSERT_TRUE(table_.remove("c1"));
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(std::string(kPairingRequestStale)));
}

TEST_F(PairingTable, ARequestOfAnotherRunOrOfAStoppedServerIsStaleAndNothingIsSent) {
  auto receiver = park("c1", 2);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::uint64_t> active;
    std::uint64_t run;
  };
  // The entry is of run 2, so a rejection could reach it only with id c1, active 2 and run 2.
  // Active 3 with run 3 agree with each other but not with the entry; active 3 with run 2 names
  // the entry's run but not the server's.
  const Case cases[] = {
      {"no run active", "c1", std::nullopt, 2},
      {"the rejection names an earlier run", "c1", 2, 1},
      {"the request is of an earlier run", "c1", 3, 3},
      {"another run is active", "c1", 3, 2},
      {"no such request", "c2", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reject(c.id, c.active, c.run), std::unexpected(std::string(kPairingRequestStale)));
    EXPECT_TRUE(reply_present(table_, "c1"));
  }
  // Dropping the entry closes the reply without a decision: none was sent.
  ASSERT_TRUE(table_.remove("c1"));
  EXPECT_EQ(receive_now(receiver), Received(std::optional<PairingDecision>{}));
}

TEST_F(PairingTable, AFailedVerificationRejectsOnlyTheRequestItClaimedOrVerified) {
  auto claimed_receiver = park("claimed");
  auto verified_receiver = park("verified");
  {
    auto guard = table_.lock();
    ASSERT_TRUE(guard);
    (*guard)->at("claimed").claim = PairingClaim{"claim-1", "intent-1"};
    // A verified entry has no claim left. The id and intent it was claimed with sit in the two
    // verified fields, the state complete_companion_pairing leaves behind, and a rejection is
    // matched against those instead.
    auto& verified = (*guard)->at("verified");
    verified.verification = PairingVerification{"u1", "a@b.co", std::string(64, 'a'), "k", "s", "phone"};
    verified.verified_claim_id = "claim-2";
    verified.verified_store_intent = "intent-2";
  }
  const std::string stale(kPairingRequestStale);
  struct Case {
    const char* name;
    std::string id;
    ResolveIdentity identity;
  };
  // Id and intent have to match together, and a missing intent is a mismatch, not a wildcard:
  // claim-1 with no intent is refused although claim-1 holds the entry.
  const Case refused[] = {
      {"an older claim", "claimed", {"claim-0", "intent-0"}},
      {"the claim id under another store intent", "claimed", {"claim-1", "intent-0"}},
      {"the claim id without a store intent", "claimed", {"claim-1", std::nullopt}},
      {"the verified claim id of another request", "claimed", {"claim-2", "intent-2"}},
      {"the claim of another request", "verified", {"claim-1", "intent-1"}},
      {"the verified claim id under another store intent", "verified", {"claim-2", "intent-1"}},
      {"the verified claim id without a store intent", "verified", {"claim-2", std::nullopt}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reject(c.id, 1, 1, c.identity), std::unexpected(stale));
    EXPECT_TRUE(reply_present(table_, c.id));
  }
  EXPECT_TRUE(reject("claimed", 1, 1, ResolveIdentity{"claim-1", "intent-1"}));
  EXPECT_TRUE(reject("verified", 1, 1, ResolveIdentity{"claim-2", "intent-2"}));
  EXPECT_EQ(receive_now(claimed_receiver), Received(kRejection));
  EXPECT_EQ(receive_now(verified_receiver), Received(kRejection));
}

TEST_F(PairingTable, AConnectionThatStoppedWaitingUsesUpTheReply) {
  {
    auto receiver = park("c1");
  }
  // The receiver died at the end of the block, so the decision has nobody to reach and the
  // rejection reports stale, yet it takes the reply out of the entry. The second rejection below
  // then finds no reply to use.
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(std::string(kPairingRequestStale)));
  EXPECT_FALSE(reply_present(table_, "c1"));
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(std::string(kPairingRequestStale)));
}

TEST_F(PairingTable, DroppingAnEntryEndsItsConnectionsWaitWithoutADecision) {
  auto replaced = park("c1");
  auto current = park("c1");
  auto other = park("c2");
  EXPECT_EQ(receive_now(replaced), Received(std::optional<PairingDecision>{}));
  table_.clear();
  EXPECT_EQ(receive_now(current), Received(std::optional<PairingDecision>{}));
  EXPECT_EQ(receive_now(other), Received(std::optional<PairingDecision>{}));
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(std::string(kPairingRequestStale)));
}

TEST_F(PairingTable, AWaitTheConnectionGaveUpLeavesTheReplyOpen) {
  using namespace asio::experimental::awaitable_operators;
  auto receiver = park("c1");
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        // The || cancels the loser and resumes after both have ended. Index 0 is the receive and 1
        // the timer, which expires at once while no decision exists.
        auto first = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
        timer_won = first.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(reply_present(table_, "c1"));
  ASSERT_TRUE(reject("c1", 1, 1));
  EXPECT_EQ(receive_now(receiver), Received(kRejection));
}

// The decision lands while the raced timer's completion is already queued
// ahead of it: the timer wins, and the decision waits for the next receive.
TEST_F(PairingTable, ADecisionThatArrivesAsTheWaitIsGivenUpIsKeptForTheNextReceive) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, receiver] = make_pairing_reply();
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::hours(1));
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // as_tuple makes the cancelled wait return its error as a value. Without it the wait would
        // throw, which || does not count as a win, and the receive would go on to take the
        // decision.
        auto first = co_await (receiver.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = first.index();
      },
      asio::detached);
  // poll() runs the coroutine until it is suspended on both waits and then returns; run() would
  // stay for the timer's hour.
  io.poll();
  ASSERT_FALSE(winner);
  // cancel() queues the timer's completion first, and send() queues the decision's wake-up after
  // it. The other way round the decision could win, and the race would go untested.
  timer.cancel();
  ASSERT_TRUE(std::move(sender).send(kRejection));
  // The two pending waits kept the context from stopping in poll(), so it can run again without
  // restart().
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(receive_now(receiver), Received(kRejection));
}

TEST_F(PairingTable, AHolderThatFailedPoisonsTheLockForEveryLaterUser) {
  auto receiver = park("c1");
  auto thread = vorlith_platform::spawn_named_thread(
      "pairing-holder",
      [&] {
        // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
        // If the lock were refused, nothing would be thrown and the panicked() check would fail.
        auto guard = table_.lock();
        if (guard) throw std::runtime_error("failed while holding the pairing lock");
      },
      [](std::string_view, std::string_view) {});
  ASSERT_TRUE(thread);
  thread->join();
  ASSERT_TRUE(thread->panicked());

  const std::string poisoned(kPairingLockPoisoned);
  EXPECT_EQ(reject("c1", 1, 1), std::unexpected(poisoned));
  EXPECT_EQ(table_.remove("c1"), std::unexpected(poisoned));
  auto [sender, ignored] = make_pairing_reply();
  EXPECT_EQ(table_.insert("c2", pending(std::move(sender), 1)), std::unexpected(poisoned));
  auto guard = table_.lock();
  EXPECT_FALSE(guard);
  // The stop of a run still empties it.
  table_.clear();
  // receive_now comes back only if clear() dropped the sender in spite of the poison.
  EXPECT_EQ(receive_now(receiver), Received(std::optional<PairingDecision>{}));
}

}  // namespace
}  // namespace vorlith_companion::pairing_requests
