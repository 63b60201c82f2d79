// The reconnect of an uncertain dispatch to the app-server that outlived
// its service, over a real session database and the scripted fake
// app-server: the attempt ran under an earlier host generation, a new one
// took it over and re-attached to the recorded process, and the saved
// thread and the journal decide what happens. Controls settled by their
// receipts, cancels finished after idle cleanup, every ambiguity refused
// without sending anything, the phase the journal proves, the thread run
// or the event stream that follows, and a host that ends between the steps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_turns_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/first_turn.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_machine/machine_runtime/reconnect.hpp"

namespace {

using namespace native_turns_test;
namespace ma = vorlith_machine::machine_attempts;
namespace rc = vorlith_machine::machine_runtime::reconnect;
using ma::MachineConnection;
using vorlith_machine::machine_attempts::MachineControl;
using vorlith_machine::machine_attempts::MachineControlKind;

// The generation that took the attempt over after the first one stopped.
constexpr std::string_view kNew = "machine-host-00000000-0000-4000-8000-00000000000a";
// The same path goes into the journalled connection, the attachment recorded by take_over and the
// lease, so the three name one endpoint when the reconnect compares them.
constexpr std::string_view kSocket = "/tmp/vorlith-reconnect-test.sock";

// The lease of the re-attached server, as the launcher leaves it.
vorlith_machine::machine_runtime::NativeServerLease reattached_lease(std::string_view generation) {
  // A lease with fresh set to false stands for a server that was already running. The reconnect
  // accepts only such a lease with its connection id filled in; the endpoint test changes one of
  // these fields at a time and gets the same refusal for both.
  vorlith_machine::machine_runtime::NativeServerLease lease;
  lease.dispatch_id = "d0";
  lease.host_generation = std::string(generation);
  lease.connection = kConnection;
  lease.socket = std::string(kSocket);
  lease.fresh = false;
  return lease;
}

// Runs the reconnect of d0 under `generation` over `controller`, which it
// takes for the run and gives back.
std::string run_reconnect(vorlith_codex_test::AsioThread& asio, const ma::SessionDb& db, CodexController& controller,
                          std::string_view generation, const std::string& project, HostStopWatcher& watcher,
                          BlockingPool& pool, vorlith_machine::machine_runtime::NativeServerLease lease) {
  // The handle owns the controller while the replay runs. It is moved back after the replay
  // whether that succeeded or failed, which lets one test run several reconnects over a single
  // controller.
  NativeServerHandle handle{std::move(controller), std::move(lease)};
  // The attempt is read from the database at this moment, so the replay works from whatever the
  // test journalled before the call. Success and failure are folded into one string, "ok" or the
  // error text, so a case can compare a single value.
  auto attempt = ma::load_machine_attempt(db, "d0");
  if (!attempt) return attempt.error().display();
  auto done = asio.run(
      rc::replay_controls(db, std::string(generation), *attempt, NativeLaunchSettings{project}, handle, watcher, pool));
  controller = std::move(handle.controller);
  return done ? "ok" : done.error();
}

// A test goes through fixed steps: edit the journal as the first generation, take_over to make the
// attempt uncertain under kNew, serve_thread to give the fake its saved history, then reconnect.
// Controls must be claimed before take_over, because claim uses the first generation. The
// database, the fake and the controller are shared by these steps, and the assertions read back
// the journal rows and the methods the fake received.
class Reconnect : public NativeTurns {
 protected:
  void SetUp() override {
    NativeTurns::SetUp();
    run("UPDATE machine_attempts SET client_message_id='cm-1' WHERE dispatch_id='d0'");
    relocate(project_);
    // The first generation started the server while the thread was prepared.
    set_phase("preparing");
    // The connection is recorded under the first generation. That record alone does not satisfy a
    // reconnect under kNew, which also needs the attachment event that take_over writes.
    ASSERT_EQ(outcome(ma::record_native_connection(*db, "d0", kGeneration, kConnection, kSocket)), "ok");
    set_phase("running");
  }

  // A new journal and no server, for the next case of a table.
  void reset() {
    // The controller goes before the fake it talks to, and the database is closed before its
    // directory is deleted. SetUp is then called by hand, since the test framework runs it once
    // per test. Members initialised in the class, such as project_, scratch_ and claimed_, keep
    // their values across a reset.
    controller.reset();
    fake.reset();
    db.reset();
    std::filesystem::remove_all(path().parent_path());
    SetUp();
  }

  // The first turn was acknowledged: the launch job is done.
  void acknowledged_launch() {
    // Tests about a first turn that was never sent, or whose acknowledgement was lost, leave this
    // out, because there the launch job has to be still open.
    run("UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL WHERE id='job-d0'");
  }

  // The service restarted as `generation`: the attempt is uncertain, and
  // the launcher re-attached to the recorded server's socket.
  void take_over(std::string_view generation = kNew) {
    // Exactly one attempt must be taken, which proves that d0 was unfinished and that nothing else
    // was. The attachment is then recorded under the new generation; without that event the
    // reconnect is refused because the original endpoint has not been verified.
    auto taken = take_over_unfinished_attempts(*db, generation);
    ASSERT_TRUE(taken) << taken.error().display();
    ASSERT_EQ(*taken, 1u);
    ASSERT_EQ(outcome(ma::record_native_socket_attached(*db, "d0", generation, kConnection, kSocket)), "ok");
  }

  // The fake with thread th-d0 of the project holding `turns`; it resumes
  // the thread under the dispatch's limits.
  void serve_thread(json turns, json rules = json::array(), json mutate = json::array()) {
    // The resume answer is added for each served thread, also where a refusal is expected. Those
    // tests therefore prove that no resume was asked for by counting the calls, not by a missing
    // answer.
    rules.push_back(resume_rule());
    serve(model(json::array({thread("th-d0", std::move(turns), std::nullopt, project_)}), std::move(rules),
                std::move(mutate)),
          scratch_);
  }
  json resume_rule() {
    return on("thread/resume", {{"result", thread_ack("th-d0", project_, write_sandbox({project_, scratch_}))}});
  }

  std::string reconnect(std::string_view generation = kNew) {
    auto watcher = stop->watch();
    return run_reconnect(asio, *db, *controller, generation, project_, watcher, pool, reattached_lease(generation));
  }

  // The text is read from the journal instead of being repeated as a literal, so the user message
  // in the fake's history matches what the dispatch was asked to send.
  std::string prompt() {
    return rows(*db, "SELECT json_extract(payload_json,'$.prompt') FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  }
  // The next due control of d0, claimed by the first generation.
  MachineControl claim() {
    // This only journals the control as sent: no controller is involved, so the fake never sees
    // the first generation's send. Failures throw because the fatal assertion macros need a
    // function that returns void. The kind follows from the turn: a follow-up claimed while "tu"
    // runs is a steer, and one claimed after end_turn is a continue.
    auto sent = ma::dispatch_machine_control(*db, "d0", kGeneration, false);
    if (!sent) throw std::runtime_error(sent.error().display());
    if (!*sent) throw std::runtime_error("no control is due");
    return **sent;
  }
  // The attempt's turn ended with its processes stopped.
  void end_turn() {
    // The attempt and its turn row are changed together, so both give the same account of the
    // stop. A follow-up job claimed after this becomes a continue.
    run("UPDATE machine_attempts SET turn_status='completed',processes_stopped=1 WHERE dispatch_id='d0'");
    run("UPDATE machine_turns SET status='completed',processes_stopped=1,ended_at=1 WHERE dispatch_id='d0' AND "
        "turn_id='tu'");
  }
  // `n` steers of turn "tu" the first generation left sent, each with its
  // own job; client message ids "c100", "c101", ... and instructions
  // "more c100", ...
  void sent_steers(int n) {
    // The rows are inserted directly, so a case can leave many controls sent at once. With n = 65
    // the ids run from c100 to c164 and the creation times from 2000 to 2064, so text order and
    // time order agree.
    for (int i = 0; i < n; ++i) {
      const std::string id = "c" + std::to_string(100 + i);
      followup_job("job-" + id, 1000, "more " + id);
      // The lease ends 600'000 ms, ten minutes, from now, so the jobs still count as held while
      // the case runs.
      run("UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3,dispatch_started_at=1900 WHERE "
          "id=?1",
          "job-" + id, kGeneration, vorlith_persistence::session_db::unix_time_ms() + 600'000);
      // The parameter ?1 fills both the control's id and its client message id, which is why a
      // history item carrying "c100" is the receipt of control "c100". The expected turn is "tu"
      // for each steer.
      run("INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,"
          "payload_json,created_at,updated_at,client_message_id) VALUES(?1,?2,'d0',?3,'th-d0','tu','steer','sent',?4,"
          "?5,?5,?1)",
          id, "job-" + id, kGeneration, followup_payload("more " + id), std::int64_t{2000 + i});
    }
  }

  // Nothing that may carry input reached the server.
  std::size_t inputs_sent() { return count(methods(), "turn/start") + count(methods(), "turn/steer"); }
  // phase|turn|turn_status|processes_stopped
  std::string state() {
    // Joining a NULL with || makes the whole result NULL, so missing columns are turned into "-"
    // first. An attempt whose first turn has no known id reads "uncertain|-|-|0".
    return rows(*db,
                "SELECT phase||'|'||COALESCE(turn_id,'-')||'|'||COALESCE(turn_status,'-')||'|'||processes_stopped "
                "FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  std::string error_text() {
    return rows(*db, "SELECT COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  }
  // The generation shows who settled the control: one acknowledged by the reconnect carries kNew
  // even if the first generation sent it.
  std::string control(const std::string& id) {
    return rows(*db, "SELECT host_generation||' '||state FROM machine_controls WHERE id='" + id + "'").at(0);
  }
  // An empty result means that the reconnect ended before it resolved a working phase, either by
  // refusing or by finishing a cancel. Otherwise there is one entry for each reconciled
  // connection.
  Rows reconciled_phases() {
    return rows(*db,
                "SELECT json_extract(payload_json,'$.details.phase') FROM supervisor_events WHERE "
                "kind='machine_connection_reconciled' ORDER BY seq");
  }

  // The directories are declared before the strings taken from them, because members are
  // initialised in declaration order. They exist before SetUp runs, which already needs project_.
  vorlith_testkit::TempDir project_dir_{"vorlith-project"};
  vorlith_testkit::TempDir scratch_dir_{"vorlith-scratch"};
  std::string project_ = project_dir_.path().string();
  std::string scratch_ = scratch_dir_.path().string();
  std::optional<HostStopSignal> stop{std::in_place};
  BlockingPool pool;
  // The id (and client message id) of a control a table case claimed.
  std::string claimed_;
};

// ------------------------------------------------------------- hand-over

TEST_F(Reconnect, WithoutAThreadThePhaseBecomesPreparingAndTheThreadRunStartsIt) {
  // With the turn row, the thread id and the turn id gone, the journal shows a launch that stopped
  // before its thread existed. Starting a thread and sending the first input is then no repeat, so
  // this is the one case here where input is expected.
  run("DELETE FROM machine_turns");
  run("UPDATE machine_attempts SET phase='preparing',thread_id=NULL,turn_id=NULL WHERE dispatch_id='d0'");
  take_over();
  const json reply = agent("a1", "done");
  // The history holds the finished turn from the start, while turn/start answers "inProgress" and
  // then pushes turn/completed. The run thus sees the turn begin and end, and a read of the thread
  // afterwards finds the reply and the input's receipt.
  serve(
      model(json::array({thread(
                "th-new", json::array({turn("tu-1", "completed", json::array({user("u1", "cm-1", prompt()), reply}))}),
                std::nullopt, project_)}),
            json::array(
                {on("thread/start", {{"result", thread_ack("th-new", project_, write_sandbox({project_, scratch_}))}}),
                 on("turn/start", {{"result", {{"turn", turn("tu-1", "inProgress")}}}},
                    json::array({{{"send",
                                   {{"method", "turn/completed"},
                                    {"params", {{"threadId", "th-new"}, {"turn", turn("tu-1", "completed")}}}}}}}))})),
      scratch_);
  EXPECT_EQ(reconnect(), "ok");
  EXPECT_EQ(reconciled_phases(), Rows{"preparing"});
  const Rows all = methods();
  // No history was read before the thread existed.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "thread/start");
  EXPECT_EQ(count(all, "thread/start"), 1u);
  EXPECT_EQ(count(all, "turn/start"), 1u);
  // The id that SetUp stored in the attempt goes out with the input. It is the receipt by which a
  // later reconnect could recognise this turn in the saved thread.
  EXPECT_EQ(sent("turn/start").at(0)["clientUserMessageId"], "cm-1");
  EXPECT_EQ(state(), "terminal|tu-1|completed|1");
}

TEST_F(Reconnect, ARunningTurnIsObservedAgainUntilItsAttemptIsTerminal) {
  acknowledged_launch();
  take_over();
  // The journal still has "tu" running while the saved thread has it completed. The reconciled
  // phase comes from the journal, and the end of the turn and its response are then taken from the
  // thread after a single resume.
  serve_thread(
      json::array({turn("tu", "completed", json::array({user("u1", "cm-1", prompt()), agent("a1", "all done")}))}));
  EXPECT_EQ(reconnect(), "ok");
  EXPECT_EQ(reconciled_phases(), Rows{"running"});
  EXPECT_EQ(state(), "terminal|tu|completed|1");
  EXPECT_EQ(responses(), Rows{"all done"});
  EXPECT_EQ(count(methods(), "thread/resume"), 1u);
  EXPECT_EQ(inputs_sent(), 0u);
}

TEST_F(Reconnect, AFirstTurnWhoseAcknowledgementWasLostIsAcknowledgedByItsReceipt) {
  run("DELETE FROM machine_turns");
  run("UPDATE machine_attempts SET phase='thread_ready',turn_id=NULL WHERE dispatch_id='d0'");
  // dispatch_first_turn gets no controller and no server is up yet, so just the journal's side of
  // the send happens. That leaves a first turn marked as starting with no turn id, as when the
  // host dies before the acknowledgement arrives.
  auto watcher = stop->watch();
  auto dispatched =
      dispatch_first_turn(std::make_shared<std::atomic<bool>>(false), watcher, *db, "d0", kGeneration, std::nullopt);
  ASSERT_TRUE(dispatched) << dispatched.error();
  take_over();
  // The match is by client message id: "cm-1" in turn "tu-1" proves that the server received the
  // input, so the reconnect can journal the acknowledgement and take over that turn id without
  // sending.
  serve_thread(
      json::array({turn("tu-1", "completed", json::array({user("u1", "cm-1", prompt()), agent("a1", "ok")}))}));
  EXPECT_EQ(reconnect(), "ok");
  EXPECT_EQ(reconciled_phases(), Rows{"turn_starting"});
  EXPECT_EQ(events("machine_turn_acknowledged").size(), 1u);
  EXPECT_EQ(state(), "terminal|tu-1|completed|1");
  EXPECT_EQ(inputs_sent(), 0u);
}

TEST_F(Reconnect, AFirstTurnWithoutItsReceiptIsNeverSentAgain) {
  run("DELETE FROM machine_turns");
  run("UPDATE machine_attempts SET phase='thread_ready',turn_id=NULL WHERE dispatch_id='d0'");
  auto watcher = stop->watch();
  ASSERT_TRUE(
      dispatch_first_turn(std::make_shared<std::atomic<bool>>(false), watcher, *db, "d0", kGeneration, std::nullopt));
  take_over();
  // An empty history does not prove that the input was lost, as the server may not have saved it
  // yet. Sending it again could run the prompt twice, so the attempt stays uncertain and keeps the
  // reason in its error text.
  serve_thread(json::array());
  EXPECT_EQ(reconnect(), rc::kReceiptNotYetText);
  EXPECT_EQ(state(), "uncertain|-|-|0");
  EXPECT_EQ(error_text(), rc::kReceiptNotYetText);
  EXPECT_EQ(inputs_sent(), 0u);
}

// --------------------------------------------------------------- controls

TEST_F(Reconnect, ACancelOfTheCurrentTurnFinishesTheDispatchAfterCleanup) {
  // Left sent by the first generation, or still a pending job.
  for (const bool sent_before : {true, false}) {
    SCOPED_TRACE(sent_before ? "sent" : "pending");
    if (!sent_before) reset();
    acknowledged_launch();
    cancel_job();
    std::optional<MachineControl> sent;
    // When the control was claimed, its row exists before the take-over; otherwise there is just
    // the pending job, and the reconnect itself must create the control. Both paths have to end in
    // the same state.
    if (sent_before) sent = claim();
    take_over();
    serve_thread(json::array({turn("tu", "inProgress", json::array({user("u1", "cm-1", prompt())}))}));
    EXPECT_EQ(reconnect(), "ok");
    EXPECT_EQ(state(), "terminal|tu|interrupted|1");
    const std::string id = rows(*db, "SELECT id FROM machine_controls WHERE kind='cancel'").at(0);
    if (sent) {
      // The id must be unchanged: the reconnect finishes the control it found instead of adding a
      // second one.
      EXPECT_EQ(id, sent->id);
    }
    EXPECT_EQ(control(id), std::string(kNew) + " acknowledged");
    EXPECT_EQ(job("cx").substr(0, 9), "complete|");
    // The first generation only journalled its cancel, so the single interrupt counted here was
    // sent by the reconnect. An interrupt carries no input and is not part of inputs_sent.
    EXPECT_EQ(count(methods(), "turn/interrupt"), 1u);
    EXPECT_EQ(inputs_sent(), 0u);
    // The event stream did not start: the connection was never reconciled
    // into a working phase.
    EXPECT_TRUE(reconciled_phases().empty());
  }
}

TEST_F(Reconnect, ASteerIsSettledByItsReceiptInItsOwnTurnAndObservationResumes) {
  acknowledged_launch();
  const MachineControl steer = [&] {
    followup_job("fu", 1000, "more");
    return claim();
  }();
  ASSERT_EQ(steer.kind, MachineControlKind::steer);
  take_over();
  // The receipt counts because it lies in "tu", the turn the steer was meant for, and that turn is
  // still the last in the thread. The refusal table below breaks these two conditions one at a
  // time.
  serve_thread(json::array({turn("tu", "completed",
                                 json::array({user("u1", "cm-1", prompt()),
                                              user("u2", *steer.client_message_id, "more"), agent("a1", "done")}))}));
  EXPECT_EQ(reconnect(), "ok");
  EXPECT_EQ(control(steer.id), std::string(kNew) + " acknowledged");
  EXPECT_EQ(state(), "terminal|tu|completed|1");
  EXPECT_EQ(inputs_sent(), 0u);
}

TEST_F(Reconnect, AContinueIsSettledByTheTurnAfterItsOwnAndBecomesTheRunningTurn) {
  acknowledged_launch();
  end_turn();
  followup_job("fu", 1000, "more");
  const MachineControl next = claim();
  ASSERT_EQ(next.kind, MachineControlKind::continue_);
  take_over();
  // The continue was claimed after "tu" ended, and its receipt is in "t2", the very next turn.
  // That position lets the reconnect make "t2" the attempt's turn, so the recorded response is the
  // one from "t2".
  serve_thread(json::array(
      {turn("tu", "completed", json::array({user("u1", "cm-1", prompt())})),
       turn("t2", "completed", json::array({user("u2", *next.client_message_id, "more"), agent("a2", "continued")}))}));
  EXPECT_EQ(reconnect(), "ok");
  EXPECT_EQ(control(next.id), std::string(kNew) + " acknowledged");
  EXPECT_EQ(state(), "terminal|t2|completed|1");
  EXPECT_EQ(responses(), Rows{"continued"});
  EXPECT_EQ(inputs_sent(), 0u);
}

TEST_F(Reconnect, UnresolvedControlsThatCannotBeProvenAreNeverReplayed) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<json()> turns;
    std::string expected;
  };
  // The item repeats what sent_steers journals: for "c100" the client message id is "c100" and the
  // text is "more c100".
  const auto user_of = [](const std::string& id) { return user("u-" + id, id, "more " + id); };
  const std::vector<Case> cases{
      {"two steers, both received", [&] { sent_steers(2); },
       [&] {
         return json::array(
             {turn("tu", "inProgress", json::array({user("u1", "cm-1", prompt()), user_of("c100"), user_of("c101")}))});
       },
       std::string(rc::kOrderedReconciliationText)},
      {"64 steers load and are too many to order", [&] { sent_steers(64); },
       [&] { return json::array({turn("tu", "inProgress")}); }, std::string(rc::kOrderedReconciliationText)},
      {"65 steers", [&] { sent_steers(65); }, [&] { return json::array({turn("tu", "inProgress")}); },
       kRefused + std::string(rc::kTooManyControlsText)},
      {"a steer without its receipt", [&] { sent_steers(1); },
       [&] { return json::array({turn("tu", "inProgress", json::array({user("u1", "cm-1", prompt())}))}); },
       std::string(rc::kControlReceiptUnobservableText)},
      {"a steer whose receipt is in an older turn", [&] { sent_steers(1); },
       [&] {
         // The receipt is in the steer's own turn "tu", but "tv" has followed, so "tu" is no
         // longer the current turn and the steer is not settled.
         return json::array({turn("tu", "completed", json::array({user_of("c100")})), turn("tv", "inProgress")});
       },
       std::string(rc::kReceiptOtherTurnText)},
      {"a steer whose receipt is in a newer turn", [&] { sent_steers(1); },
       [&] {
         // Here the receipt is in the last turn, "tv", while the steer expected "tu". The text
         // differs from the case above because it is the receipt that lies outside the expected
         // turn.
         return json::array({turn("tu", "completed"), turn("tv", "inProgress", json::array({user_of("c100")}))});
       },
       std::string(rc::kReceiptBoundaryText)},
      {"a cancel of a turn that is no longer the last",
       [&] {
         // The cancel was claimed against "tu". With "tv" now last, an interrupt could stop work
         // that the cancel never named, so none may follow from it.
         cancel_job();
         claim();
       },
       [&] {
         return json::array({turn("tu", "completed"), turn("tv", "inProgress")});
       },
       std::string(rc::kCancelMismatchText)},
      {"a continue whose receipt does not follow its turn",
       [&] {
         end_turn();
         followup_job("fu", 1000, "more");
         claimed_ = claim().id;
       },
       [&] {
         // "tx" stands between "tu" and "t2", so the receipt is two turns after the one the
         // continue followed, and it must be in the next one.
         return json::array({turn("tu", "completed"), turn("tx", "completed"),
                             turn("t2", "completed", json::array({user("u2", claimed_, "more")}))});
       },
       std::string(rc::kReceiptBoundaryText)},
      {"a continue while the attempt still has a turn",
       [&] {
         end_turn();
         followup_job("fu", 1000, "more");
         claimed_ = claim().id;
         // The thread has the same shape as in the test where a continue is settled: "t2" directly
         // follows "tu" and holds the receipt. The turn id set on the attempt is the difference,
         // and it is enough to refuse.
         run("UPDATE machine_attempts SET turn_id='tu' WHERE dispatch_id='d0'");
       },
       [&] {
         return json::array(
             {turn("tu", "completed"), turn("t2", "completed", json::array({user("u2", claimed_, "more")}))});
       },
       std::string(rc::kReceiptBoundaryText)},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) reset();
    first = false;
    acknowledged_launch();
    // The preparation runs before the take-over, so its controls belong to the first generation.
    // The history is built afterwards by calling turns, by which time claimed_ holds the id of the
    // control just claimed.
    c.prepare();
    take_over();
    // The snapshot is taken after the take-over, so a difference could come only from the
    // reconnect. Comparing ids and states shows that no control was added, settled or failed.
    const std::string before = rows(*db, "SELECT group_concat(id||' '||state,',') FROM machine_controls").at(0);
    serve_thread(c.turns());
    EXPECT_EQ(reconnect(), c.expected);
    EXPECT_EQ(inputs_sent(), 0u);
    EXPECT_EQ(count(methods(), "thread/resume"), 0u);
    EXPECT_EQ(rows(*db, "SELECT group_concat(id||' '||state,',') FROM machine_controls").at(0), before);
    EXPECT_EQ(rows(*db, "SELECT phase FROM machine_attempts").at(0), "uncertain");
  }
}

// ------------------------------------------------------------------ checks

TEST_F(Reconnect, TheJournalAndTheSavedThreadMustAgreeBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<json()> turns;
    std::string expected;
  };
  // Without a turn id, the receipt of the first input is the remaining link between the attempt
  // and a turn of the thread.
  const auto no_turn = [&] {
    run("UPDATE machine_attempts SET turn_id=NULL WHERE dispatch_id='d0'");
    run("DELETE FROM machine_turns");
  };
  const std::vector<Case> cases{
      {"no turn id, two turns, the first input received", no_turn,
       [&] {
         // "cm-1" is found in "t1", but "t2" came after it with nothing in the journal to explain
         // it. Taking "t1" as the current turn would ignore "t2", so a receipt alone is not
         // enough.
         return json::array(
             {turn("t1", "completed", json::array({user("u1", "cm-1", prompt())})), turn("t2", "inProgress")});
       },
       std::string(rc::kInitialReceiptBoundaryText)},
      {"no turn id, two turns, no receipt", no_turn,
       [&] {
         return json::array({turn("t1", "completed"), turn("t2", "inProgress")});
       },
       std::string(rc::kInitialReceiptMissingText)},
      {"a newer turn than the attempt's", [] {},
       [&] {
         // The attempt names "tu" and has no open control that could have started "tv", so the
         // newer turn has an unknown source.
         return json::array({turn("tu", "completed"), turn("tv", "inProgress")});
       },
       std::string(rc::kNewerOrMissingText)},
      {"an attempt that is not uncertain", [&] { set_phase("running"); },
       [&] { return json::array({turn("tu", "inProgress")}); }, kRefused + std::string(rc::kRequiresUncertainText)},
      {"no attachment under this generation",
       [&] { run("DELETE FROM supervisor_events WHERE kind='machine_socket_attached'"); },
       [&] { return json::array({turn("tu", "inProgress")}); },
       kRefused + "original native endpoint has not been verified"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) reset();
    first = false;
    acknowledged_launch();
    take_over();
    // Unlike in the controls table, the preparation follows the take-over. Done earlier, the
    // "running" phase would be turned uncertain again, and the deleted attachment event would be
    // replaced by a new one.
    c.prepare();
    serve_thread(c.turns());
    EXPECT_EQ(reconnect(), c.expected);
    EXPECT_EQ(inputs_sent(), 0u);
    EXPECT_EQ(count(methods(), "thread/resume"), 0u);
    EXPECT_TRUE(reconciled_phases().empty());
  }
}

TEST_F(Reconnect, TheRecordedEndpointAndTheSavedProjectAreRequired) {
  acknowledged_launch();
  take_over();
  serve_thread(json::array({turn("tu", "inProgress")}));
  auto watcher = stop->watch();
  // Three refusals run over the same controller and fake, so the counts at the end cover them
  // together. They leave the attempt uncertain with its turn, as it was after the take-over.
  auto fresh = reattached_lease(kNew);
  fresh.fresh = true;
  EXPECT_EQ(run_reconnect(asio, *db, *controller, kNew, project_, watcher, pool, std::move(fresh)),
            rc::kOriginalEndpointText);
  auto nameless = reattached_lease(kNew);
  nameless.connection.connection_id.clear();
  EXPECT_EQ(run_reconnect(asio, *db, *controller, kNew, project_, watcher, pool, std::move(nameless)),
            rc::kOriginalEndpointText);
  // A thread saved in another directory is not the dispatch's.
  vorlith_testkit::TempDir elsewhere{"vorlith-elsewhere"};
  EXPECT_EQ(
      run_reconnect(asio, *db, *controller, kNew, elsewhere.path().string(), watcher, pool, reattached_lease(kNew)),
      rc::kSavedProjectText);
  EXPECT_EQ(count(methods(), "thread/resume"), 0u);
  EXPECT_EQ(inputs_sent(), 0u);
  EXPECT_EQ(state(), "uncertain|tu|-|0");
}

TEST_F(Reconnect, ATurnAddedBeforeTheResumeEndsObservationAndTheAttemptIsUncertainAgain) {
  acknowledged_launch();
  take_over();
  // The fake swaps in this history after the first thread/turns/list. The first read sees "tu"
  // alone and resolves the phase to running; a later read finds "tv" as well. That is why a
  // reconciled event exists although the attempt ends uncertain.
  const json added = json::array({turn("tu", "inProgress"), turn("tv", "inProgress")});
  serve_thread(
      json::array({turn("tu", "inProgress")}), json::array(),
      json::array({{{"after", 1}, {"method", "thread/turns/list"}, {"thread", "th-d0"}, {"set", {{"turns", added}}}}}));
  EXPECT_EQ(reconnect(), rc::kThreadChangedText);
  EXPECT_EQ(reconciled_phases(), Rows{"running"});
  EXPECT_EQ(state(), "uncertain|tu|-|0");
  EXPECT_EQ(error_text(), rc::kThreadChangedText);
  EXPECT_EQ(inputs_sent(), 0u);
}

// ------------------------------------------------------------ crash cases

// The generation after the one that ended at a seam.
constexpr std::string_view kThird = "machine-host-00000000-0000-4000-8000-00000000000b";

// Runs only in the child (without its variables it does nothing): the
// reconnect under kNew on its own connection to the parent's fake.
TEST(ReconnectCrashChild, DISABLED_RunsTheReconnect) {
  // The DISABLED_ prefix keeps this out of an ordinary run, and the check covers a run that
  // includes disabled tests. The parent has to set the project variable as well, since it is
  // turned into a string below without a check.
  if (std::getenv(kCrashDb) == nullptr) GTEST_SKIP();
  CrashChild child;
  HostStopSignal stop;
  auto watcher = stop.watch();
  BlockingPool pool;
  const std::string done = run_reconnect(child.asio, *child.db, *child.controller, kNew, std::getenv(kCrashProject),
                                         watcher, pool, reattached_lease(kNew));
  // The seam should end the process inside the call above. Coming this far is a failure, and the
  // parent sees it too because it requires the seam's own exit status.
  ADD_FAILURE() << "the seam did not end the process: " << done;
}

TEST_F(Reconnect, AHostEndingAfterASettlementOrThePhaseLeavesTheRepeatNothingToSend) {
  // The first seam needs a control to settle, so its case leaves a steer sent; the second has
  // none, and the phase is resolved directly. After both, the attempt must already be running
  // under kNew.
  struct Case {
    const char* seam;
    bool with_steer;
  };
  const std::vector<Case> cases{{"reconnect.after_control_reconciliation", true},
                                {"reconnect.after_phase_resolution", false}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seam);
    if (!first) reset();
    first = false;
    acknowledged_launch();
    std::optional<MachineControl> steer;
    if (c.with_steer) {
      followup_job("fu", 1000, "more");
      steer = claim();
    }
    take_over();
    json items = json::array({user("u1", "cm-1", prompt())});
    if (steer) items.push_back(user("u2", *steer->client_message_id, "more"));
    items.push_back(agent("a1", "done"));
    serve_thread(json::array({turn("tu", "completed", items)}));

    ::setenv(kCrashProject, project_.c_str(), 1);
    // The child works on the same database and the same fake as this test. What it sent before it
    // died is therefore counted by inputs_sent here, and the journal shows what it had committed.
    ASSERT_EQ(run_crash_child("ReconnectCrashChild.DISABLED_RunsTheReconnect", "reconnect", c.seam),
              kMachineSeamExitStatus);
    // Running under the generation that died, with nothing sent.
    EXPECT_EQ(state(), "running|tu|-|0");
    EXPECT_EQ(rows(*db, "SELECT host_generation FROM machine_attempts").at(0), kNew);
    if (steer) {
      EXPECT_EQ(control(steer->id), std::string(kNew) + " acknowledged");
    }
    EXPECT_EQ(inputs_sent(), 0u);

    // The next generation takes it over and repeats the reconnect.
    take_over(kThird);
    EXPECT_EQ(state(), "uncertain|tu|-|0");
    EXPECT_EQ(reconnect(kThird), "ok");
    EXPECT_EQ(state(), "terminal|tu|completed|1");
    if (steer) {
      // The settled steer still carries kNew: a finished control is not adopted by the third
      // generation, and its receipt, though still in the thread, is not settled a second time.
      EXPECT_EQ(control(steer->id), std::string(kNew) + " acknowledged");
    }
    EXPECT_EQ(inputs_sent(), 0u);
  }
}

}  // namespace
