// vorlith-tests: one thread
// The actor's journal passes over a real session database, run one at a
// time on an actor whose tasks are only recorded: completing cancel jobs
// from stop receipts, closing attempts that never sent a turn, resuming
// paused attempts of running branches with their cooldown, and keeping the
// launch leases of dispatches that have not yet started their turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "machine_support.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/passes.hpp"
#include "vorlith_testkit/captured_log.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using Rows = std::vector<std::string>;
namespace asio = boost::asio;

class Passes : public MachineFixture {
 protected:
  // An actor of the fixture's generation whose tasks never run: the passes
  // only start them, and the test reads what was started.
  MachineActor& actor() {
    if (!actor_) {
      auto [sender, receiver] = make_command_channel();
      sender_.emplace(std::move(sender));
      ActorSetup setup;
      setup.recovery = [this](RecoveryTask task) -> asio::awaitable<void> {
        started.push_back("recovery " + task.candidate.attempt.payload.dispatch_id + " " + task.candidate.source_cwd);
        co_return;
      };
      setup.retirement = [this](RetirementTask task) -> asio::awaitable<void> {
        started.push_back("retirement " + task.attempt.payload.dispatch_id);
        co_return;
      };
      actor_.emplace(ActorStart{*db, std::string(kGeneration), std::move(receiver), stop.watch(), nullptr,
                                std::move(setup), io.get_executor()},
                     io.get_executor());
    }
    return *actor_;
  }
  // The bodies the passes started (run now).
  Rows run_started() {
    io.restart();
    io.poll();
    return started;
  }
  std::string attempt() {
    return rows(*db, "SELECT phase||'|'||host_generation FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  }
  std::string job(const std::string& id) {
    return rows(*db, "SELECT status||'|'||COALESCE(lease_owner,'-') FROM supervisor_jobs WHERE id='" + id + "'").at(0);
  }
  Rows events(std::string_view kind) {
    return rows(*db, "SELECT json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind='" +
                         std::string(kind) + "' ORDER BY seq");
  }
  // The turn ended and its processes stopped, in the attempt and its row.
  void stopped_turn(std::string_view phase) {
    start_turn();
    run("UPDATE machine_attempts SET phase=?1,turn_status='completed',processes_stopped=1 WHERE dispatch_id='d0'",
        phase);
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
        "VALUES('d0','th-d0','tu','completed',1,1,1)");
  }

  asio::io_context io;
  HostStopSignal stop;
  std::optional<CommandSender> sender_;
  std::optional<MachineActor> actor_;
  Rows started;
};

TEST_F(Passes, AStopReceiptCompletesAPendingCancelOfAnAttemptThatAlreadyStopped) {
  stopped_turn("terminal");
  cancel_job("cx");
  stop_receipt_pass(actor());
  EXPECT_EQ(job("cx"), "complete|-");
  EXPECT_EQ(attempt(), "terminal|" + std::string(kGeneration));
  EXPECT_EQ(events("machine_cancel_from_stop_receipt"),
            Rows{R"({"host_generation":")" + std::string(kGeneration) + R"(","job_id":"cx"})"});
}

// A finished attempt keeps no warning of the generation that stopped; one
// closed before its start keeps why it never started, and one whose turn
// failed keeps why it failed (the run that branch ended cancels it after).
TEST_F(Passes, AStopReceiptClearsAFinishedAttemptsWarningAndKeepsAFailedStartsReason) {
  stopped_turn("paused");
  run("UPDATE machine_attempts SET error_text='Host stopped; inspect saved thread before further execution'");
  cancel_job("cx");
  stop_receipt_pass(actor());
  EXPECT_EQ(rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts"), Rows{"terminal|-"});

  run("UPDATE machine_attempts SET phase='paused_before_start',turn_id=NULL,turn_status=NULL,error_text='no server'");
  cancel_job("cy");
  stop_receipt_pass(actor());
  EXPECT_EQ(rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts"), Rows{"aborted|no server"});

  run("UPDATE machine_attempts SET phase='terminal',turn_id='tu',turn_status='failed',error_text='The model "
      "`nope` does not exist'");
  cancel_job("cz");
  stop_receipt_pass(actor());
  EXPECT_EQ(rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts"),
            Rows{"terminal|The model `nope` does not exist"});
}

TEST_F(Passes, AStopReceiptNeedsTheTurnRowsProofOfStop) {
  stopped_turn("terminal");
  run("UPDATE machine_turns SET processes_stopped=0");
  cancel_job("cx");
  stop_receipt_pass(actor());
  EXPECT_EQ(job("cx"), "pending|-");
  EXPECT_TRUE(events("machine_cancel_from_stop_receipt").empty());
}

TEST_F(Passes, AnAttemptClosedBeforeItsStartIsAbortedByAPendingCancel) {
  run("UPDATE machine_attempts SET phase='paused_before_start',processes_stopped=1 WHERE dispatch_id='d0'");
  cancel_job("cx");
  stop_receipt_pass(actor());
  EXPECT_EQ(attempt(), "aborted|" + std::string(kGeneration));
  EXPECT_EQ(job("cx"), "complete|-");
}

class CancellationReceipts : public Passes {
 protected:
  // A cancel sent for the running turn, then the attempt uncertain with
  // the turn's stop recorded as `recorded` (the turn row says `row`).
  std::string sent_cancel(std::string_view recorded, std::string_view row) {
    start_turn();
    run("UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL WHERE id='job-d0'");
    cancel_job("cx");
    auto sent = vorlith_machine::machine_attempts::dispatch_machine_control(*db, "d0", kGeneration, true);
    EXPECT_TRUE(sent && *sent);
    run("UPDATE machine_attempts SET phase='uncertain',turn_status=?1,processes_stopped=1 WHERE dispatch_id='d0'",
        recorded);
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
        "VALUES('d0','th-d0','tu',?1,1,1,1)",
        row);
    return sent && *sent ? (*sent)->id : std::string();
  }
  std::string control() { return rows(*db, "SELECT state FROM machine_controls").at(0); }
};

TEST_F(CancellationReceipts, ACancelWhoseStopIsProvedIsAdoptedByTheGeneration) {
  const std::string id = sent_cancel("interrupted", "interrupted");
  cancellation_receipt_pass(actor());
  EXPECT_EQ(
      events("machine_control_receipt_reconciled"),
      Rows{R"({"control_id":")" + id + R"(","kind":"cancel","previous_host_generation":")" + std::string(kGeneration) +
           R"(","source":"persisted_stop_and_leader_exit","thread_id":"th-d0","turn_id":"tu"})"});
  EXPECT_NE(control(), "sent");
}

TEST_F(CancellationReceipts, AStopRecordedWithAnotherStatusIsNoProof) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  sent_cancel("interrupted", "completed");
  cancellation_receipt_pass(actor());
  EXPECT_TRUE(events("machine_control_receipt_reconciled").empty());
  EXPECT_EQ(control(), "sent");
  EXPECT_EQ(attempt(), "uncertain|" + std::string(kGeneration));
  // The refusal is said where an operator reads it.
  std::vector<vorlith_testkit::LogLine> said;
  for (auto& line : log->take())
    if (line.target == kActorLogTarget) said.push_back(std::move(line));
  EXPECT_EQ(said, (std::vector<vorlith_testkit::LogLine>{
                      {vorlith_core::log::Level::Error, std::string(kActorLogTarget),
                       "native cancellation receipt reconciliation failed: integrity: machine dispatch: recorded "
                       "cancellation lost its exact stop proof"}}));
}

TEST_F(Passes, AnAdmittedAttemptThatNeverSentATurnIsClosedByThePrestartPass) {
  set_phase("uncertain");
  {
    auto locked = db->lock_connection();
    auto launch = vorlith_supervisor::load_persisted_machine_launch(locked.db(), "d0");
    ASSERT_TRUE(launch);
    ASSERT_TRUE(vorlith_machine::machine_attempts::machine_event_details(
        locked.db(), *launch, "machine_launch_admitted", nlohmann::json::object()));
  }
  prestart_pass(actor());
  EXPECT_EQ(attempt().substr(0, attempt().find('|')), "paused_before_start");
  // An active dispatch is left to its task.
}

TEST_F(Passes, APausedAttemptOfARunningBranchIsResumedOnceInItsCooldown) {
  stopped_turn("paused");
  run("UPDATE machine_attempts SET host_generation='machine-host-old' WHERE dispatch_id='d0'");
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-old' WHERE id='job-d0'");
  resume_pass(actor());
  EXPECT_EQ(attempt(), "paused|" + std::string(kGeneration));
  EXPECT_EQ(events("machine_recovery_inspecting"), Rows{R"({"previous_host_generation":"machine-host-old"})"});
  EXPECT_EQ(run_started(), Rows{"recovery d0 /src"});
  // Cooling down: the next sweep looks past it.
  resume_pass(actor());
  EXPECT_EQ(events("machine_recovery_inspecting").size(), 1u);
  expire_cooldowns(actor());
  EXPECT_EQ(actor().recovery_cooldowns().size(), 1u);
}

TEST_F(Passes, AnAttemptClosedForAFailedStartIsNotStartedAgain) {
  run("UPDATE machine_attempts SET phase='paused_before_start',processes_stopped=1,"
      "error_text='native socket unavailable' WHERE dispatch_id='d0'");
  run("UPDATE ensemble_forks SET status='waiting' WHERE id='f0'");
  run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  resume_pass(actor());
  EXPECT_TRUE(run_started().empty());
  EXPECT_TRUE(actor().recovery_cooldowns().empty());
  EXPECT_TRUE(events("machine_recovery_inspecting").empty());
  EXPECT_EQ(attempt(), "paused_before_start|" + std::string(kGeneration));
}

class BoundServers : public Passes {
 protected:
  // The dispatch's server journalled with its socket bound, as a launch
  // leaves it.
  void bind_server(const std::string& dispatch_id = "d0") {
    const vorlith_machine::machine_attempts::MachineConnection connection{
        "machine-connection-" + dispatch_id, std::string(kGeneration), 4242, "start-77", 4242};
    const std::string socket = (dir.path() / (dispatch_id + ".sock")).string();
    ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, dispatch_id, kGeneration,
                                                                                  connection, socket)),
              "ok");
  }
};

TEST_F(BoundServers, AnUncertainAttemptWithABoundServerIsPickedForRecoveryOnceInItsCooldown) {
  bind_server();
  set_phase("uncertain");
  recovery_pass(actor());
  EXPECT_EQ(run_started(), Rows{"recovery d0 /src"});
  recovery_pass(actor());
  EXPECT_EQ(run_started().size(), 1u);
}

TEST_F(BoundServers, AFinishedAttemptsBoundServerIsRetiredOneAtATime) {
  bind_server();
  stopped_turn("terminal");
  retirement_pass(actor());
  EXPECT_EQ(actor().retirement_slot().has_value(), true);
  EXPECT_EQ(run_started(), Rows{"retirement d0"});
  // The slot holds its task until the actor reaps it: nothing more starts.
  actor().recovery_cooldowns().clear();
  retirement_pass(actor());
  EXPECT_EQ(run_started().size(), 1u);
}

TEST_F(Passes, OnlyLaunchesNotYetRunningHaveTheirLeaseRenewed) {
  for (const char* phase : {"turn_starting", "running"}) {
    SCOPED_TRACE(phase);
    if (std::string_view(phase) == "running")
      start_turn();
    else
      set_phase(phase);
    // Half a pass lease ahead: still held when the pass comes, however busy
    // the machine, and short of what a renewal would give.
    const std::string soon =
        std::to_string(vorlith_persistence::session_db::unix_time_ms() + kPassLaunchLeaseMs / 2);
    run("UPDATE supervisor_jobs SET lease_until=?1 WHERE id='job-d0'", soon);
    actor_.reset();
    actor().start_dispatch_task(
        vorlith_supervisor::load_persisted_machine_launch(db->lock_connection().db(), "d0").value());
    const auto before = vorlith_persistence::session_db::unix_time_ms();
    lease_pass(actor());
    const auto until = std::stoll(rows(*db, "SELECT lease_until FROM supervisor_jobs WHERE id='job-d0'").at(0));
    if (std::string_view(phase) == "running")
      EXPECT_EQ(std::to_string(until), soon);
    else
      EXPECT_GE(until, before + kPassLaunchLeaseMs);
    EXPECT_EQ(attempt(), std::string(phase) + "|" + std::string(kGeneration));
  }
}

TEST_F(Passes, ALaunchWhoseLeaseWasTakenTurnsUncertainWithTheReason) {
  set_phase("preparing");
  actor().start_dispatch_task(
      vorlith_supervisor::load_persisted_machine_launch(db->lock_connection().db(), "d0").value());
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  lease_pass(actor());
  EXPECT_EQ(attempt(), "uncertain|" + std::string(kGeneration));
  EXPECT_EQ(rows(*db, "SELECT error_text FROM machine_attempts WHERE dispatch_id='d0'"),
            Rows{"launch lease lost: schema: job lease owner mismatch"});
  // The other owner's lease is left as it was.
  EXPECT_EQ(job("job-d0"), "leased|machine-host-other");
}

TEST_F(CancellationReceipts, ASentControlsJobIsHeldForTwoMinutesWhileItsTurnRuns) {
  sent_cancel("interrupted", "interrupted");
  run("UPDATE machine_attempts SET phase='running' WHERE dispatch_id='d0'");
  run("UPDATE supervisor_jobs SET status='leased',lease_owner=?1,lease_until=1 WHERE id='cx'", kGeneration);
  // A control job of another generation is not this service's to hold.
  cancel_job("cy");
  run("UPDATE supervisor_jobs SET status='leased',lease_owner='machine-host-other',lease_until=1 WHERE id='cy'");
  actor().start_dispatch_task(
      vorlith_supervisor::load_persisted_machine_launch(db->lock_connection().db(), "d0").value());
  const auto before = vorlith_persistence::session_db::unix_time_ms();
  lease_pass(actor());
  const auto until = std::stoll(rows(*db, "SELECT lease_until FROM supervisor_jobs WHERE id='cx'").at(0));
  EXPECT_GE(until, before + 120'000);
  EXPECT_LE(until, vorlith_persistence::session_db::unix_time_ms() + 120'000);
  EXPECT_EQ(rows(*db, "SELECT lease_until FROM supervisor_jobs WHERE id='cy'"), Rows{"1"});
}

}  // namespace

namespace {

// The bound on dispatches the actor runs at once, met by the sweep: two
// uncertain attempts with bound servers waiting for recovery ("d0" and
// "s-d0"), a paused attempt of a running branch ("p-d0") left by an earlier
// generation, and `active` dispatches of other runs running.
class ActiveBound : public BoundServers {
 protected:
  void SetUp() override {
    BoundServers::SetUp();
    bind_server();
    set_phase("uncertain");
    add_run("s", 1);
    dispatch("s-d0");
    bind_server("s-d0");
    run("UPDATE machine_attempts SET phase='uncertain' WHERE dispatch_id='s-d0'");
    add_run("p", 1);
    dispatch("p-d0");
    start_turn("p-d0");
    run("UPDATE machine_attempts SET phase='paused',turn_status='completed',processes_stopped=1,"
        "host_generation='machine-host-old' WHERE dispatch_id='p-d0'");
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
        "VALUES('p-d0','th-p-d0','tu','completed',1,1,1)");
    run("UPDATE supervisor_jobs SET lease_owner='machine-host-old' WHERE id='job-p-d0'");
  }
  // A run has at most five forks: runs "q0", "q1", ... of up to five.
  void running(std::size_t active) {
    for (std::size_t run = 0; run * 5 < active; ++run) {
      const std::string run_id = "q" + std::to_string(run);
      const std::size_t forks = std::min<std::size_t>(5, active - run * 5);
      add_run(run_id, forks);
      for (std::size_t k = 0; k < forks; ++k) {
        const std::string id = run_id + "-d" + std::to_string(k);
        dispatch(id);
        actor().start_dispatch_task(
            vorlith_supervisor::load_persisted_machine_launch(db->lock_connection().db(), id).value());
      }
    }
    ASSERT_EQ(actor().active_dispatches().size(), active);
  }
  std::string paused() {
    return rows(*db, "SELECT phase||'|'||host_generation FROM machine_attempts WHERE dispatch_id='p-d0'").at(0);
  }
  Rows recoveries() {
    Rows out;
    for (const auto& line : run_started())
      if (line.starts_with("recovery ")) out.push_back(line.substr(0, line.find(' ', 9)));
    return out;
  }
};

TEST_F(ActiveBound, WithRoomTheSweepRecoversBothAndResumesThePausedAttempt) {
  running(kMaxActiveDispatches - 3);
  sweep_pass(actor());
  EXPECT_EQ(recoveries(), (Rows{"recovery d0", "recovery s-d0", "recovery p-d0"}));
  EXPECT_EQ(paused(), "paused|" + std::string(kGeneration));
  EXPECT_EQ(actor().active_dispatches().size(), kMaxActiveDispatches);
}

TEST_F(ActiveBound, NineActiveDispatchesLeaveRoomForOneRecoveryAndNoResumeThatSweep) {
  running(kMaxActiveDispatches - 1);
  sweep_pass(actor());
  EXPECT_EQ(actor().active_dispatches().size(), kMaxActiveDispatches);
  const Rows first = recoveries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0] == "recovery d0" || first[0] == "recovery s-d0") << first[0];
  // The resume pass found no room: the paused attempt was not looked at.
  EXPECT_EQ(paused(), "paused|machine-host-old");
  EXPECT_TRUE(events("machine_recovery_inspecting").empty());

  // Full: the next sweep starts nothing, whatever cooldown has passed.
  actor().recovery_cooldowns().clear();
  sweep_pass(actor());
  EXPECT_EQ(recoveries().size(), 1u);
  EXPECT_EQ(paused(), "paused|machine-host-old");
  EXPECT_EQ(actor().active_dispatches().size(), kMaxActiveDispatches);
}

}  // namespace
