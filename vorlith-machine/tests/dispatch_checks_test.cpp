// The checks a dispatch's steps share, over a real session database and,
// where a controller is needed, the scripted fake app-server: the previous
// connection, the saved history of a paused turn, a turn's terminal status,
// the adoption of a turn's commands, and the host-stop guard of a recovery
// inspection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using nlohmann::json;
using vorlith_codex::app_server::CodexController;
using vorlith_codex::app_server::ThreadSnapshot;
using vorlith_codex::app_server::TurnSnapshot;
using vorlith_codex::app_server::TurnStatus;
using vorlith_machine::machine_attempts::CommandOwner;
using vorlith_machine::machine_attempts::MachineConnection;
using vorlith_machine::machine_attempts::MachineTurnStatus;

// Joins the journal fixture with an asio thread, so one test can call the checks on the database
// and also drive a real controller against the fake. The helpers turn results into strings: a
// success reads as "ok" and a refusal as its own text, and both are compared the same way.
class DispatchChecks : public MachineFixture {
 protected:
  // This test process as a recorded server: its own start, or another.
  MachineConnection own(std::string id, bool same_start) {
    // The identity is read from the running process, so the recorded pid is certainly alive during
    // the test. With same_start false only the start value differs, which makes the record look
    // like an earlier process whose pid now belongs to this one.
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(identity && identity->has_value());
    return MachineConnection{std::move(id), std::string(kGeneration), ::getpid(),
                             same_start ? (*identity)->process_start : "another-start", (*identity)->session_id};
  }
  // Kind and details in seq order. Comparing the whole list before and after a check shows whether
  // the check wrote to the journal, and back() is the newest event.
  std::vector<std::string> events() {
    return rows(*db,
                "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE "
                "'machine_%' ORDER BY seq");
  }
  std::string check() {
    auto ok = check_previous_connection(*db, "d0", kGeneration);
    return ok ? "ok" : ok.error();
  }

  // Leaves the controller uninitialized, because the guard test needs an empty transcript and
  // makes that call itself. Failures throw, since the ASSERT macros cannot be used in a function
  // that returns a value.
  CodexController controller_for(vorlith_testkit::FakeAppServer& fake) {
    auto connection = asio.run(vorlith_codex::app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    auto controller = vorlith_codex::app_server::take_server_requests(std::move(*connection));
    if (!controller) throw std::runtime_error(controller.error().display());
    return std::move(*controller);
  }

  // The fixture outlives the test body, so this thread is still there while local controllers and
  // fakes are destroyed.
  vorlith_codex_test::AsioThread asio;
};

// Walks one attempt through four states: no record, alive with a socket, alive without one, and a
// pid that changed hands. Each live record is ended before the next is made, so each check meets a
// single open connection.
TEST_F(DispatchChecks, PreviousConnectionBlocksOnlyALiveProcessWithoutItsSocket) {
  // None recorded: nothing to do, nothing written.
  const auto before = events();
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(events(), before);

  // A live process with its binding can be reattached.
  const auto bound = own("machine-connection-bound", true);
  // The path is only recorded and the test starts no server there. The "ok" below therefore rests
  // on the record and the live process, not on a successful connect.
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "d0", kGeneration, bound,
                                                                                 std::string_view("/tmp/s.sock"))),
            "ok");
  const auto recorded = events();
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(events(), recorded);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, bound,
                                                                                  "kernel_absence", std::nullopt)),
            "ok");

  // A live process without one stands in the way.
  const auto unbound = own("machine-connection-unbound", true);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "d0", kGeneration, unbound,
                                                                                 std::nullopt)),
            "ok");
  const auto blocked = events();
  // The refusal is a pure read as well: the event list stays as it was, so a blocked dispatch can
  // repeat the check without filling the journal.
  EXPECT_EQ(check(), std::string(kPreviousConnectionAliveText));
  EXPECT_EQ(events(), blocked);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, unbound,
                                                                                  "kernel_absence", std::nullopt)),
            "ok");

  // Its pid now another process: its end is journalled and the check passes.
  const auto replaced = own("machine-connection-replaced", false);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "d0", kGeneration, replaced,
                                                                                 std::string_view("/tmp/s.sock"))),
            "ok");
  // The pid answers, but its start differs from "another-start", so the recorded process counts as
  // ended. No step of the test records an exit for this connection: the event below comes from the
  // check itself.
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(events().back(),
            R"(machine_connection_leader_exited {"connection_id":"machine-connection-replaced","io_drained":null,"source":"kernel_absence"})");
  // Two levels are tested: the load must succeed, and what it yields must be empty. A failed read
  // could not pass for a closed connection.
  auto open = vorlith_machine::machine_attempts::load_native_connection(*db, "d0", kGeneration);
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->has_value());
}

// Needs no database or server: the check takes a history and an attempt and decides from these two
// alone.
TEST(DispatchHistory, APausedTurnMustEndTheCompleteHistoryAsRecorded) {
  auto turn = [](std::string id, TurnStatus status) {
    TurnSnapshot t;
    t.id = std::move(id);
    t.status = status;
    return t;
  };
  // The defaults describe a complete history of the recorded thread, so a case spells out only
  // what it breaks.
  auto history = [](std::vector<TurnSnapshot> turns, bool complete = true, std::string id = "th") {
    ThreadSnapshot h;
    h.id = std::move(id);
    h.cwd = "/p";
    h.turns = std::move(turns);
    h.fully_hydrated = complete;
    return h;
  };
  vorlith_machine::machine_attempts::MachineAttempt paused;
  paused.thread_id = "th";
  paused.turn_id = "tu";
  paused.turn_status = MachineTurnStatus::interrupted;
  auto without_thread = paused;
  without_thread.thread_id.reset();

  struct Case {
    const char* name;
    ThreadSnapshot history;
    vorlith_machine::machine_attempts::MachineAttempt attempt;
    std::string expected;
  };
  // The texts show how close cases are told apart. In "newer turn" the paused "tu" is present, but
  // "t2" follows it, so this is newer work and not an absent turn. In "still running" "tu" is last
  // but in progress, which also counts as newer work. Only a last "tu" that ended differently,
  // here completed instead of interrupted, is a changed status.
  const std::vector<Case> cases{
      {"matches", history({turn("t0", TurnStatus::Completed), turn("tu", TurnStatus::Interrupted)}), paused,
       "interrupted"},
      {"incomplete", history({turn("tu", TurnStatus::Interrupted)}, false), paused,
       std::string(kHistoryMismatchText)},
      {"other thread", history({turn("tu", TurnStatus::Interrupted)}, true, "th2"), paused,
       std::string(kHistoryMismatchText)},
      {"no thread recorded", history({turn("tu", TurnStatus::Interrupted)}), without_thread,
       std::string(kHistoryMismatchText)},
      {"no turns", history({}), paused, std::string(kPausedTurnAbsentText)},
      {"newer turn", history({turn("tu", TurnStatus::Interrupted), turn("t2", TurnStatus::Completed)}), paused,
       std::string(kNewerWorkText)},
      {"still running", history({turn("tu", TurnStatus::InProgress)}), paused, std::string(kNewerWorkText)},
      {"status changed", history({turn("tu", TurnStatus::Completed)}), paused, std::string(kPausedStatusChangedText)},
  };
  for (const auto& c : cases) {
    auto result = check_recovery_history(c.history, c.attempt);
    // A success becomes the text of its status, so one comparison covers the accepted case and the
    // refusals. EXPECT lets the later cases run after a mismatch.
    const std::string got =
        result ? std::string(vorlith_supervisor::native_turn_status_value(*result)) : result.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // The three ended states map one to one. InProgress has no terminal counterpart and gives an
  // error, so a running turn cannot be stored as ended.
  EXPECT_EQ(terminal_turn_status(TurnStatus::Completed), MachineTurnStatus::completed);
  EXPECT_EQ(terminal_turn_status(TurnStatus::Interrupted), MachineTurnStatus::interrupted);
  EXPECT_EQ(terminal_turn_status(TurnStatus::Failed), MachineTurnStatus::failed);
  EXPECT_EQ(terminal_turn_status(TurnStatus::InProgress).error(), kTurnInProgressText);
}

// The steps build on each other: rows and ledger entries of one adoption stay for the next, so the
// later counts include the earlier ones.
TEST_F(DispatchChecks, CommandOwnersAreAdoptedInTheJournalThenTheLedger) {
  start_turn();
  // The fake's model holds no threads and the controller is never initialized here. The commands
  // come from the turn passed in, not from the server.
  vorlith_testkit::FakeAppServer fake(json::array({{{"model", {{"threads", json::array()}}}}}));
  auto controller = controller_for(fake);
  auto owner_rows = [&] { return rows(*db, "SELECT item_id FROM machine_command_owners ORDER BY item_id"); };
  auto adopt = [&](std::vector<json> items) {
    TurnSnapshot turn;
    turn.id = "tu";
    turn.status = TurnStatus::Completed;
    turn.items = std::move(items);
    auto done = adopt_command_owners(*db, kGeneration, "d0", controller, "th-d0", turn);
    return done ? std::string("ok") : done.error().display();
  };
  auto command = [](json id) { return json{{"type", "commandExecution"}, {"id", std::move(id)}}; };

  // Item order, commands only, a missing or non-string id as "".
  TurnSnapshot listed;
  listed.id = "tu";
  listed.items = {command("c1"), json{{"type", "agentMessage"}, {"id", "m"}}, json{{"type", "commandExecution"}},
                  command(7), json("text")};
  // Five items give three owners: "c1", the command without an id and the one whose id is the
  // number 7. The agent message and the bare string are passed over without an error.
  EXPECT_EQ(command_owner_items("th-d0", listed),
            (std::vector<CommandOwner>{{"th-d0", "tu", "c1"}, {"th-d0", "tu", ""}, {"th-d0", "tu", ""}}));

  // A command without an id: the journal refuses the whole batch and the
  // ledger is not touched.
  EXPECT_EQ(adopt({command("c1"), json{{"type", "commandExecution"}}}), "integrity: machine dispatch: invalid identity");
  // The listing does not drop a nameless command but carries it as "", and that value makes the
  // journal refuse. "c1" is valid, yet it has no row either.
  EXPECT_TRUE(owner_rows().empty());
  EXPECT_TRUE(controller.host_command_ledger().owners().empty());

  // 256 bytes pass both; 257 are refused by the journal first.
  const std::string longest(256, 'a');
  EXPECT_EQ(adopt({command("c1"), command(longest)}), "ok");
  // The long id sorts first because 'a' comes before 'c'.
  EXPECT_EQ(owner_rows(), (std::vector<std::string>{longest, "c1"}));
  EXPECT_EQ(controller.host_command_ledger().owner("th-d0", longest), "tu");
  EXPECT_EQ(controller.host_command_ledger().owner("th-d0", "c1"), "tu");
  EXPECT_EQ(adopt({command(std::string(257, 'b'))}), "integrity: machine dispatch: invalid identity");

  // An id the journal keeps but the ledger refuses (a C1 control): the
  // journal's rows stay, the ledger stops at it.
  const std::string c1_control = "x\xC2\x85y";
  // The text has no "integrity:" prefix, which tells the ledger's refusal from the journal's.
  EXPECT_EQ(adopt({command("c2"), command(c1_control)}), "invalid Codex task identity");
  // Four rows: the 256-byte id, "c1", "c2" and the id with the control character. The 257-byte id
  // added none.
  EXPECT_EQ(owner_rows().size(), 4u);
  // The ledger takes the items one by one: "c2" came before the refused id and is kept. After such
  // a failure the journal knows one command more than the ledger.
  EXPECT_EQ(controller.host_command_ledger().owner("th-d0", "c2"), "tu");
  EXPECT_FALSE(controller.host_command_ledger().owner("th-d0", c1_control));
}

TEST_F(DispatchChecks, GuardSendsNothingOnceTheHostStopsAndDropsARequestWhenItDoes) {
  vorlith_testkit::FakeAppServer fake(
      json::array({{{"on", "thread/read"}}, {{"model", {{"threads", json::array()}}}}}));
  auto controller = controller_for(fake);
  HostStopSignal signal;

  // Already stopping: nothing is sent.
  {
    // The watcher is taken before the signal changes, and the guard must still see the stop. The
    // empty transcript proves that not even the initialize request went out.
    auto watcher = signal.watch();
    signal.set(true);
    auto initialized = asio.run(recovery::initialize_until_stop(watcher, controller));
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(), recovery::kHostStoppedText);
    EXPECT_TRUE(fake.received_texts().empty());
    // Cleared for the next part, whose new watcher has to start with no stop in force.
    signal.set(false);
  }

  auto watcher = signal.watch();
  auto initialized = asio.run(recovery::initialize_until_stop(watcher, controller));
  // The refused attempt left the controller usable: the same one now initializes.
  ASSERT_TRUE(initialized) << initialized.error();

  // The server holds thread/read until the signal changes.
  auto reading = boost::asio::co_spawn(
      asio.io(),
      [&]() -> boost::asio::awaitable<std::string> {
        auto read = co_await recovery::read_history_until_stop(watcher, controller, "th");
        co_return read ? std::string("read") : read.error();
      },
      boost::asio::use_future);
  // The stop must come while the request is in flight. Without waiting for thread/read in the
  // transcript, the signal could win and the test would only repeat the case above.
  ASSERT_TRUE(fake.wait_for_transcript([](const std::vector<json>& lines) {
    for (const auto& line : lines)
      if (line.contains("text") && line["text"].get<std::string>().find("thread/read") != std::string::npos)
        return true;
    return false;
  }));
  signal.set(true);
  ASSERT_EQ(reading.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  EXPECT_EQ(reading.get(), recovery::kHostStoppedText);

  // Resume is guarded the same way.
  auto resumed = boost::asio::co_spawn(
      asio.io(),
      [&]() -> boost::asio::awaitable<std::string> {
        vorlith_codex::controller::scope::ThreadScope scope;
        scope.cwd = "/";
        auto done = co_await recovery::resume_thread_until_stop(watcher, controller, "th", scope);
        co_return done ? std::string("resumed") : done.error();
      },
      boost::asio::use_future);
  // The signal is still set, so the resume meets a stop that is already in force and must end with
  // the same text.
  ASSERT_EQ(resumed.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  EXPECT_EQ(resumed.get(), recovery::kHostStoppedText);
}

}  // namespace
