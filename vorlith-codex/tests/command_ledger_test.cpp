// Which turn owns each command: the live ledger the reader fills, its
// observers, the controller's host ledger and the merge before a stop.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio_thread.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using app_server::CodexError;
using app_server::CommandLedger;
using app_server::HostCommandLedger;
using nlohmann::json;

using Call = std::tuple<std::string, std::string, std::string>;

// Counts the calls it gets; refuses when `refuse` is set.
struct CountingObserver {
  std::vector<Call> calls;
  bool refuse = false;
  // The returned function holds a pointer to this object, so the observer must stay where it is
  // while a ledger can call it. `refuse` is read at each call, not when the function is made.
  app_server::CommandObserver callable() {
    return [this](const std::string& thread, const std::string& turn,
                  const std::string& item) -> std::expected<void, std::string> {
      // Stored before the refusal, so a refused call is counted too.
      calls.emplace_back(thread, turn, item);
      if (refuse) return std::unexpected(std::string("refused"));
      return {};
    };
  }
};

// Makes numbered names: "i" and 4096 give "i4096".
std::string id(const char* prefix, std::size_t n) { return prefix + std::to_string(n); }

// Checks both the kind and the exact text, since several refusals share the uncertain kind and
// differ only in wording. The first check must be an ASSERT, because error() may not be read from
// a result that holds a value; it leaves this helper, not the calling test.
void expect_uncertain(const std::expected<void, CodexError>& outcome, std::string_view text) {
  ASSERT_FALSE(outcome.has_value()) << "expected: " << text;
  EXPECT_EQ(outcome.error().kind(), CodexError::Kind::UncertainOutcome);
  EXPECT_EQ(outcome.error().display(), text);
}

// The ledger is keyed by thread and item, with the turn as the value, so a repeat of the same
// triple changes nothing and is not passed on to the observer.
TEST(LiveCommandLedgerTest, AStartedThenCompletedCommandIsOneIdentityAndOneObserverCall) {
  CommandLedger ledger;
  CountingObserver observer;
  ASSERT_TRUE(ledger.install_command_observer(observer.callable()).has_value());
  ledger.observe_command("t", "u", "i");
  ledger.observe_command("t", "u", "i");
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_EQ(observer.calls, (std::vector<Call>{{"t", "u", "i"}}));
  EXPECT_FALSE(ledger.incomplete());

  // The same item id in another thread is another command.
  ledger.observe_command("s", "u", "i");
  EXPECT_EQ(ledger.size(), 2u);
  EXPECT_EQ(observer.calls.size(), 2u);
  EXPECT_FALSE(ledger.incomplete());

  HostCommandLedger host;
  // Verifying also merges, which is how the empty host ledger comes to know both owners below.
  ASSERT_TRUE(CommandLedger::verify_complete(ledger, host).has_value());
  EXPECT_EQ(host.owner("t", "i"), "u");
  EXPECT_EQ(host.owner("s", "i"), "u");
  // An unknown item has no owner, which a caller can tell apart from an item owned by another
  // turn.
  EXPECT_EQ(host.owner("t", "j"), std::nullopt);
}

TEST(LiveCommandLedgerTest, ASecondTurnForACommandMakesTheLedgerIncomplete) {
  CommandLedger ledger;
  CountingObserver observer;
  ASSERT_TRUE(ledger.install_command_observer(observer.callable()).has_value());
  ledger.observe_command("t", "u1", "i");
  ledger.observe_command("t", "u2", "i");
  EXPECT_TRUE(ledger.incomplete());
  // The conflicting report is not passed to the observer: only the first one, for u1, was.
  EXPECT_EQ(observer.calls.size(), 1u);

  HostCommandLedger host;
  expect_uncertain(CommandLedger::verify_complete(ledger, host), app_server::kLiveLedgerIncompleteText);
  // An incomplete live ledger is refused before anything is merged. The host ledger stays empty
  // and unbroken, so the fault remains with the live side.
  EXPECT_TRUE(host.owners().empty());
  EXPECT_FALSE(host.broken());
  // One-way: later commands and confirmations do not restore it.
  ledger.observe_command("t", "u1", "k");
  expect_uncertain(CommandLedger::verify_complete(ledger, host), app_server::kLiveLedgerIncompleteText);
}

TEST(LiveCommandLedgerTest, HoldsExactly4096IdentitiesThenMarksIncompleteWithoutGrowing) {
  CommandLedger ledger;
  CountingObserver observer;
  ASSERT_TRUE(ledger.install_command_observer(observer.callable()).has_value());
  for (std::size_t n = 0; n < app_server::kCommandLedgerBound; ++n) ledger.observe_command("t", "u", id("i", n));
  // Written as a number and not as the constant, so changing the bound makes this test fail.
  EXPECT_EQ(ledger.size(), 4096u);
  EXPECT_FALSE(ledger.incomplete());
  // A known command may still be seen again once the ledger is full.
  ledger.observe_command("t", "u", "i0");
  EXPECT_FALSE(ledger.incomplete());

  // i0 to i4095 fill the ledger, which makes this the 4097th identity. It is neither stored nor
  // reported to the observer, and the ledger is marked incomplete.
  ledger.observe_command("t", "u", "i4096");
  EXPECT_TRUE(ledger.incomplete());
  EXPECT_EQ(ledger.size(), 4096u);
  EXPECT_EQ(observer.calls.size(), 4096u);
}

// The observer's refusal does not undo the entry: the command is still known, but the ledger can
// no longer vouch for completeness.
TEST(LiveCommandLedgerTest, AnObserverErrorKeepsTheIdentityAndMarksIncomplete) {
  CommandLedger ledger;
  CountingObserver observer;
  observer.refuse = true;
  ASSERT_TRUE(ledger.install_command_observer(observer.callable()).has_value());
  ledger.observe_command("t", "u", "i");
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_TRUE(ledger.incomplete());
}

// Covers three separate reasons for refusing a command observer, each with its own ledger: one is
// already installed, a command has been seen, or the ledger is incomplete. All three give the same
// text.
TEST(LiveCommandLedgerTest, TheCommandObserverGoesInOnceBeforeAnyCommand) {
  const std::string refused(app_server::kCommandObserverOrderText);
  {
    CommandLedger ledger;
    CountingObserver first, second;
    ASSERT_TRUE(ledger.install_command_observer(first.callable()).has_value());
    auto again = ledger.install_command_observer(second.callable());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), refused);
    // The refused second observer has not displaced the first, which alone gets this command.
    ledger.observe_command("t", "u", "i");
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
  }
  {
    CommandLedger ledger;
    CountingObserver late;
    ledger.observe_command("t", "u", "i");
    auto installed = ledger.install_command_observer(late.callable());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), refused);
  }
  {
    // Incomplete with no identity left behind: a lifecycle observer refused.
    CommandLedger ledger;
    ASSERT_TRUE(
        ledger
            .install_lifecycle_observer([](const std::string&, const json&) -> std::expected<void, std::string> {
              return std::unexpected(std::string("no"));
            })
            .has_value());
    ledger.observe_lifecycle("turn/started", json::object());
    // These two lines establish the case. With no identity stored, the refusal that follows can
    // come only from the incomplete mark.
    ASSERT_TRUE(ledger.incomplete());
    ASSERT_EQ(ledger.size(), 0u);
    CountingObserver late;
    auto installed = ledger.install_command_observer(late.callable());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), refused);
  }
}

// The observer gets the method name and the parameters unchanged and in order. Installing it
// follows the same rule as for commands, but the refusal has a text of its own.
TEST(LiveCommandLedgerTest, TheLifecycleObserverSeesEachNotificationAndGoesInBeforeExecution) {
  CommandLedger ledger;
  std::vector<std::pair<std::string, json>> seen;
  ASSERT_TRUE(ledger
                  .install_lifecycle_observer(
                      [&](const std::string& method, const json& params) -> std::expected<void, std::string> {
                        seen.emplace_back(method, params);
                        return {};
                      })
                  .has_value());
  ledger.observe_lifecycle("thread/started", json::parse(R"({"thread":{"id":"t"}})"));
  ledger.observe_lifecycle("turn/completed", json::parse(R"({"threadId":"t"})"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "thread/started");
  EXPECT_EQ(seen[1].second, json::parse(R"({"threadId":"t"})"));
  EXPECT_FALSE(ledger.incomplete());

  const std::string refused(app_server::kLifecycleObserverOrderText);
  auto noop = [](const std::string&, const json&) -> std::expected<void, std::string> { return {}; };
  auto twice = ledger.install_lifecycle_observer(noop);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), refused);

  // A single ordinary command is enough to close the door, even though no lifecycle observer was
  // ever installed here.
  CommandLedger after_command;
  after_command.observe_command("t", "u", "i");
  auto late = after_command.install_lifecycle_observer(noop);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), refused);

  CommandLedger after_conflict;
  after_conflict.observe_command("t", "u1", "i");
  after_conflict.observe_command("t", "u2", "i");
  ASSERT_TRUE(after_conflict.incomplete());
  EXPECT_FALSE(after_conflict.install_lifecycle_observer(noop).has_value());
}

// A thrown exception is treated differently from a returned error. The error only marks the ledger
// incomplete; the exception reaches the caller and makes each later use shown here throw.
TEST(LiveCommandLedgerTest, AnObserverThatThrowsPoisonsTheLedgerForLaterCallers) {
  CommandLedger ledger;
  ASSERT_TRUE(ledger
                  .install_command_observer([](const std::string&, const std::string&,
                                               const std::string&) -> std::expected<void, std::string> {
                    throw std::runtime_error("observer failed");
                  })
                  .has_value());
  EXPECT_THROW(ledger.observe_command("t", "u", "i"), std::runtime_error);
  // A try block instead of EXPECT_THROW, so that the message can be checked too. Without
  // ADD_FAILURE a call that did not throw would pass unnoticed.
  try {
    ledger.observe_command("t", "u", "j");
    ADD_FAILURE() << "a poisoned ledger was used";
  } catch (const app_server::CommandLedgerPoisoned& poisoned) {
    EXPECT_STREQ(poisoned.what(), "command ledger poisoned");
  }
  HostCommandLedger host;
  // Verification throws as well and does not return an uncertain outcome, so callers have to
  // expect both. The cast discards the result, which is never produced.
  EXPECT_THROW((void)CommandLedger::verify_complete(ledger, host), app_server::CommandLedgerPoisoned);
}

TEST(HostCommandLedgerTest, RecordsOneOwnerPerCommandAndBreaksOnAnother) {
  HostCommandLedger host;
  ASSERT_TRUE(CommandLedger::record(host, "t", "u", "i").has_value());
  ASSERT_TRUE(CommandLedger::record(host, "t", "u", "i").has_value());
  EXPECT_EQ(host.owners().size(), 1u);
  EXPECT_FALSE(host.broken());

  expect_uncertain(CommandLedger::record(host, "t", "v", "i"), app_server::kHostLedgerChangedText);
  EXPECT_TRUE(host.broken());
  // The first owner stays in place; the conflicting turn v does not replace it.
  EXPECT_EQ(host.owner("t", "i"), "u");

  // A merge that itself succeeds cannot confirm a stop after the break.
  CommandLedger live;
  // The merge is carried out even though the ledger is already broken: k gets its owner, and only
  // then does the break turn the result into an error.
  live.observe_command("t", "u", "k");
  expect_uncertain(CommandLedger::verify_complete(live, host), app_server::kHostLedgerBrokenText);
  EXPECT_EQ(host.owner("t", "k"), "u");
}

TEST(HostCommandLedgerTest, Holds4096IdentitiesAndBreaksOnThe4097th) {
  HostCommandLedger host;
  // Fills the ledger with i0 to i4095. The index is printed on failure, so an early refusal shows
  // where it happened.
  for (std::size_t n = 0; n < app_server::kCommandLedgerBound; ++n)
    ASSERT_TRUE(CommandLedger::record(host, "t", "u", id("i", n)).has_value()) << n;
  ASSERT_TRUE(CommandLedger::record(host, "t", "u", "i0").has_value());
  EXPECT_FALSE(host.broken());
  // Running out of room gives the same text as a changed owner, and it breaks the ledger for good.
  expect_uncertain(CommandLedger::record(host, "t", "u", "i4096"), app_server::kHostLedgerChangedText);
  EXPECT_TRUE(host.broken());
  EXPECT_EQ(host.owners().size(), 4096u);
}

TEST(HostCommandLedgerTest, TheMergeKeepsVerifiedIdentitiesAndStopsAtAConflict) {
  HostCommandLedger host;
  ASSERT_TRUE(CommandLedger::record(host, "t", "u", "verified").has_value());
  CommandLedger live;
  live.observe_command("t", "u", "seen");
  // The host now holds both sources: "verified", recorded directly, and "seen", taken from the
  // live ledger.
  ASSERT_TRUE(CommandLedger::verify_complete(live, host).has_value());
  EXPECT_EQ(host.owners().size(), 2u);

  // The server later reports a command the controller verified under
  // another turn.
  live.observe_command("t", "v", "verified");
  // The live ledger had never met "verified" before, so turn v is no conflict for it. The
  // contradiction with turn u shows only when the two ledgers are merged.
  EXPECT_FALSE(live.incomplete());
  expect_uncertain(CommandLedger::verify_complete(live, host), app_server::kHostLedgerChangedText);
  EXPECT_TRUE(host.broken());
  // The text is still the one for a changed owner, not the one for a broken ledger: the merge
  // meets the same conflict again and stops there, before the broken state is reported.
  expect_uncertain(CommandLedger::verify_complete(live, host), app_server::kHostLedgerChangedText);
}

// Each of i2 and i3 differs from i1 in just one part, the turn or the thread, so a filter that
// ignored either would return too much. Turn v exists only in thread t, which makes the last query
// empty.
TEST(HostCommandLedgerTest, OwnedCommandItemsAreThoseOfOneThreadAndTurn) {
  HostCommandLedger host;
  ASSERT_TRUE(CommandLedger::record(host, "t", "u", "i1").has_value());
  ASSERT_TRUE(CommandLedger::record(host, "t", "v", "i2").has_value());
  ASSERT_TRUE(CommandLedger::record(host, "s", "u", "i3").has_value());
  EXPECT_EQ(app_server::owned_command_items(host.owners(), "t", "u"), (std::set<std::string>{"i1"}));
  EXPECT_EQ(app_server::owned_command_items(host.owners(), "s", "u"), (std::set<std::string>{"i3"}));
  EXPECT_TRUE(app_server::owned_command_items(host.owners(), "s", "v").empty());
}

TEST(ConnectionCommandLedgerTest, EachConnectionCarriesItsOwnLiveLedger) {
  vorlith_testkit::FakeAppServer fake;
  // Declared after the fake server and before the connections. Destruction runs in reverse, so the
  // connections go first, then the thread, then the server.
  vorlith_codex_test::AsioThread asio;
  auto first = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_NE(first->command_ledger(), nullptr);
  // Compares the pointers: two connections to one server must not share a ledger.
  ASSERT_NE(first->command_ledger(), second->command_ledger());

  auto noop_lifecycle = [](const std::string&, const json&) -> std::expected<void, std::string> { return {}; };
  CountingObserver observer;
  // Both observers can go in as long as no command has been seen; installing one does not block
  // the other.
  ASSERT_TRUE(app_server::install_lifecycle_observer(*first, noop_lifecycle).has_value());
  ASSERT_TRUE(app_server::install_command_observer(*first, observer.callable()).has_value());
  auto again = app_server::install_command_observer(*first, observer.callable());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), app_server::kCommandObserverOrderText);
  // The other connection's ledger is untouched.
  EXPECT_TRUE(app_server::install_command_observer(*second, observer.callable()).has_value());

  // The same observer is installed on both connections, yet it is called once: the command reaches
  // only the first ledger.
  first->command_ledger()->observe_command("t", "u", "i");
  EXPECT_EQ(observer.calls.size(), 1u);
}

}  // namespace
