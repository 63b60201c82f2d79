// The companion manager on its own: configuring the profile once, and the
// checks an approval passes before its decision reaches the connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "server_support.hpp"
#include "vorlith_companion/manager.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace companion_server_test;
using vorlith_companion::CompanionManager;
using vorlith_companion::configure_companion_profile;
namespace pr = vorlith_companion::pairing_requests;

// Turns success into "ok", so one EXPECT_EQ covers both outcomes and a mismatch prints the actual
// error text.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// Member order matters: profile_ and other_ are built from dir_, so it has to be declared first.
// Destruction runs in reverse, so the manager is gone before the temporary directory.
class CompanionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profile_);
    fs::create_directories(other_);
    // The manager's range includes both ends: if 9300 is returned, it may use 9300, 9301 and 9302.
    // A result of 0 means no range was found and ends the test here.
    manager_.first_port = free_range(3);
    ASSERT_NE(manager_.first_port, 0);
    manager_.last_port = static_cast<std::uint16_t>(manager_.first_port + 2);
  }
  void TearDown() override {
    // Also runs after a failed ASSERT, so a server left running is stopped before its directory
    // goes away. The result is ignored because a test may have stopped the server already.
    if (manager_.state) (void)manager_.stop(std::nullopt);
  }

  vorlith_testkit::TempDir dir_{"companion-manager"};
  fs::path profile_ = dir_.path() / "profile";
  fs::path other_ = dir_.path() / "other";
  CompanionManager manager_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(CompanionManagerTest, AnUnconfiguredManagerReportsStoppedAndRefusesTheRest) {
  // Asking whether a server runs is answered with the default summary even without a profile. The
  // other calls share one refusal text.
  EXPECT_EQ(manager_.is_running(), CompanionRunSummary{});
  EXPECT_EQ(manager_.pairing_info().error(), "Companion service requires a completed Host handshake");
  EXPECT_EQ(error_of(manager_.stop(std::nullopt)), "Companion service requires a completed Host handshake");
  EXPECT_EQ(error_of(manager_.restart(sink_)), "Companion service requires a completed Host handshake");
  EXPECT_EQ(vorlith_companion::companion_start(manager_, sink_).error(),
            "Companion service requires a completed Host handshake");
}

TEST_F(CompanionManagerTest, TheProfileIsConfiguredOnceForOneDirectory) {
  EXPECT_EQ(error_of(configure_companion_profile(manager_, "relative/profile")),
            "Companion profile path must be absolute");
  EXPECT_EQ(error_of(configure_companion_profile(manager_, "")), "Companion profile path must be absolute");
  // A refused path must leave nothing behind, otherwise the valid call below would find the
  // manager already configured.
  EXPECT_FALSE(manager_.profile_directory);
  EXPECT_FALSE(manager_.state);

  ASSERT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  // Kept to show by pointer comparison that later calls, accepted or refused, do not swap the
  // state object.
  const auto state = manager_.state;
  {
    auto guard = state->lock();
    EXPECT_EQ(guard->profile_path, profile_);
    EXPECT_TRUE(guard->profile_identity && guard->profile_identity->same_object(*companion_test::identity_of(profile_)));
  }
  EXPECT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  EXPECT_EQ(manager_.state, state);
  EXPECT_EQ(error_of(configure_companion_profile(manager_, other_)), "Companion profile is already configured");

  // The same path naming another directory.
  fs::rename(profile_, dir_.path() / "moved");
  // The first directory still exists as "moved", so the new one cannot receive its inode number.
  // The path is equal but the identity differs, and that alone must be enough for a refusal.
  fs::create_directories(profile_);
  EXPECT_EQ(error_of(configure_companion_profile(manager_, profile_)), "Companion profile is already configured");
  EXPECT_EQ(manager_.state, state);
}

// A start holds the manager lock across its file and socket work; without a
// run, the summary does not wait for it.
TEST_F(CompanionManagerTest, TheRunSummaryFollowsStartAndStopAndWithoutARunTakesNoLock) {
  ASSERT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  // Declared outside the block that holds the lock, because the destructor of a future from
  // std::async waits for its task. Inside the block, a summary that did wait for the lock would
  // hang the test instead of failing it.
  std::future<CompanionRunSummary> summary;
  bool answered = false;
  {
    auto held = manager_.state->lock();
    summary = std::async(std::launch::async, [this] { return manager_.is_running(); });
    // On a timeout this only records false. The lock is released at the end of the block, so the
    // get() below can still finish.
    answered = summary.wait_for(vorlith_testkit::kLongWait) == std::future_status::ready;
  }
  EXPECT_TRUE(answered) << "waited for the lock";
  EXPECT_EQ(summary.get(), CompanionRunSummary{});
  auto status = vorlith_companion::companion_start(manager_, sink_);
  ASSERT_TRUE(status) << status.error();
  const auto running = manager_.is_running();
  EXPECT_TRUE(running.running);
  // The first start of a fresh manager is run 1. The approval tests below rely on that number when
  // they build their requests by hand.
  EXPECT_EQ(running.run_id, 1u);
  EXPECT_GE(running.port, manager_.first_port);
  EXPECT_LE(running.port, manager_.last_port);
  ASSERT_EQ(error_of(manager_.stop(std::nullopt)), "ok");
  EXPECT_EQ(manager_.is_running(), CompanionRunSummary{});
}

TEST_F(CompanionManagerTest, ARunningServerKeepsItsProfile) {
  ASSERT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  auto status = vorlith_companion::companion_start(manager_, sink_);
  ASSERT_TRUE(status) << status.error();
  // Checked before the path itself.
  EXPECT_EQ(error_of(configure_companion_profile(manager_, "relative")),
            "Cannot replace the Companion profile while the server is running");
  // The very profile in use is refused too, although the same call succeeds while no server runs.
  EXPECT_EQ(error_of(configure_companion_profile(manager_, profile_)),
            "Cannot replace the Companion profile while the server is running");
  // The refused calls must not have stopped or restarted the run.
  EXPECT_EQ(manager_.is_running().run_id, 1u);
}

// Walks one request through the refusals in turn, changing one condition at a time so that each
// message can be tied to its cause.
TEST_F(CompanionManagerTest, AnApprovalNeedsAFreshVerifiedRequestOfTheSameSession) {
  ASSERT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  ASSERT_TRUE(vorlith_companion::companion_start(manager_, sink_));
  std::shared_ptr<pr::PairingRequests> table;
  {
    auto guard = manager_.state->lock();
    // Copies the shared pointer out under the lock, so the table can be used after the manager's
    // lock is released.
    table = guard->pairing_requests;
  }
  const std::string id(64, 'a');
  // The sender goes into the request, while the test keeps the receiver and so plays the waiting
  // connection.
  auto reply = pr::make_pairing_reply();
  pr::PendingPairing pending;
  pending.reply.emplace(std::move(reply.sender));
  pending.run_id = 1;
  ASSERT_TRUE(table->insert(id, std::move(pending)));
  auto approve = [&](std::uint64_t run, std::string_view intent) {
    return error_of(manager_.approve_pairing(id, run, true, intent));
  };

  // The run matches, but the entry has no verification yet.
  EXPECT_EQ(approve(1, "intent-a"), "Pairing request is not verified");
  {
    auto locked = table->lock();
    ASSERT_TRUE(locked);
    // The id was inserted above, so the index finds that entry and does not create a new one.
    auto& entry = (**locked)[id];
    entry.verification = pr::PairingVerification{"u1", "a@b.co", "nonce", "key", "sig", "Phone"};
    entry.verified_store_intent = "intent-a";
  }
  // Only the intent differs from the stored one, which has its own message. A wrong run and an
  // unknown id both count as stale.
  EXPECT_EQ(approve(1, "intent-b"), "Pairing account session changed");
  EXPECT_EQ(approve(2, "intent-a"), "Pairing request is stale");
  EXPECT_EQ(error_of(manager_.approve_pairing(std::string(64, 'b'), 1, true, "intent-a")), "Pairing request is stale");
  // The connection stopped waiting: the send fails.
  {
    // Moving the receiver into a local destroys it at the closing brace, which leaves the sender
    // without a listener.
    auto gone = std::move(reply.receiver);
  }
  EXPECT_EQ(approve(1, "intent-a"), "Pairing request is stale");
  // The reply is used up.
  EXPECT_EQ(approve(1, "intent-a"), "Pairing request is stale");
}

TEST_F(CompanionManagerTest, AnApprovalReachesAWaitingConnectionOnce) {
  ASSERT_EQ(error_of(configure_companion_profile(manager_, profile_)), "ok");
  ASSERT_TRUE(vorlith_companion::companion_start(manager_, sink_));
  std::shared_ptr<pr::PairingRequests> table;
  {
    auto guard = manager_.state->lock();
    table = guard->pairing_requests;
  }
  const std::string id(64, 'c');
  // This receiver stays alive to the end of the test, so the first approval can be delivered. The
  // second finds the reply already spent.
  auto reply = pr::make_pairing_reply();
  pr::PendingPairing pending;
  pending.reply.emplace(std::move(reply.sender));
  pending.run_id = 1;
  pending.verification = pr::PairingVerification{"u1", "a@b.co", "nonce", "key", "sig", "Phone"};
  pending.verified_store_intent = "intent-a";
  ASSERT_TRUE(table->insert(id, std::move(pending)));
  EXPECT_EQ(error_of(manager_.approve_pairing(id, 1, true, "intent-a")), "ok");
  EXPECT_EQ(error_of(manager_.approve_pairing(id, 1, true, "intent-a")), "Pairing request is stale");
  // A stop empties the table: the request is gone with its run.
  EXPECT_EQ(error_of(manager_.stop(1)), "ok");
  // The test's own shared pointer keeps the table alive after the stop, so it can still be
  // inspected.
  auto locked = table->lock();
  ASSERT_TRUE(locked);
  EXPECT_TRUE((*locked)->empty());
}

}  // namespace
