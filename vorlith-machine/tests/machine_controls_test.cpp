// vorlith-tests: one thread
// Machine controls on a real session database file: which control job a
// dispatch turns into a control and what it writes, loading with the job's
// payload confirmed, the acknowledgement of steer, continue and cancel
// receipts with their replays and refusals, the end of a turn, the
// confirmation of a finished control from the journal, and a child process
// that ends at the seams of dispatch.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_machine/machine_control_recovery.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_attempts;
using Rows = std::vector<std::string>;
using vorlith_supervisor::SupervisorControlPayload;

// A change made while the test holds the connection's lock.
void raw(sdb::SessionDb::Locked& locked, const std::string& sql) {
  // ASSERT_EQ returns from this helper alone, so after a failed statement the calling test is
  // marked failed but still runs on.
  ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Fixture with one attempt, d0, running turn tu in thread th-d0. Its readers join several columns
// into one string, so a single comparison also catches a column that changed unexpectedly.
class Controls : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    start_turn();
    // The job that launched the attempt must be complete before a control may be sent; while it is
    // still leased, a dispatch finds nothing. Its lease is cleared along with the status.
    run("UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL WHERE id='job-d0'");
  }
  // Gives nullopt both when nothing is eligible and when the dispatch is refused, but a refusal
  // also fails the test. Tests that expect a refusal use dispatch_outcome instead.
  std::optional<MachineControl> dispatch(bool cancel_only = false) {
    auto sent = dispatch_machine_control(*db, "d0", kGeneration, cancel_only);
    EXPECT_TRUE(sent) << sent.error().display();
    return sent ? *sent : std::nullopt;
  }
  // Folds the three possible results into one string: the error text of a refusal, "absent" for a
  // success without a control, or job and kind, such as "fu steer".
  std::string dispatch_outcome() {
    auto sent = dispatch_machine_control(*db, "d0", kGeneration, false);
    if (!sent) return sent.error().display();
    return *sent ? (*sent)->job_id + " " + std::string(as_str((*sent)->kind)) : "absent";
  }
  // Steer, continue and cancel receipts all go through this one call. No kind is passed, so the
  // control's id decides how the receipt is treated.
  std::string ack(const std::string& id, std::string_view turn, std::string_view thread = "th-d0") {
    return outcome(record_steer_control(*db, id, kGeneration, thread, turn));
  }
  // status|lease_owner|attempts|dispatched
  std::string job(const std::string& id) {
    // A fifth field, error_text, follows the four named above. In SQLite, joining with NULL makes
    // the whole string NULL, hence the COALESCE on nullable columns. An untouched job reads
    // "pending|-|0|0|-".
    return rows(*db, "SELECT status||'|'||COALESCE(lease_owner,'-')||'|'||attempts||'|'||(dispatch_started_at IS "
                     "NOT NULL)||'|'||COALESCE(error_text,'-') FROM supervisor_jobs WHERE id='" + id + "'")
        .at(0);
  }
  // phase|turn_id|turn_status|processes_stopped
  std::string attempt() {
    // A running turn reads "running|tu|-|0": no turn status yet, and processes not recorded as
    // stopped.
    return rows(*db, "SELECT phase||'|'||COALESCE(turn_id,'-')||'|'||COALESCE(turn_status,'-')||'|'||"
                     "processes_stopped FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  // A control without a receipt reads "sent -"; after a receipt the stored JSON follows the state,
  // so its exact text is part of the comparison.
  std::string control(const std::string& id) {
    return rows(*db, "SELECT state||' '||COALESCE(receipt_json,'-') FROM machine_controls WHERE id='" + id + "'").at(0);
  }
  // The argument is a LIKE pattern, and the default takes in the whole family of control events.
  // Sorting by seq keeps the order in which they were journaled, and the vector's size shows
  // whether a replay wrote a second event.
  Rows events(std::string_view like = "machine_control%") {
    return rows(*db, "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE '" +
                         std::string(like) + "' ORDER BY seq");
  }
  // message_id|role|text of the recorded native history.
  Rows history() {
    return rows(*db, "SELECT json_extract(payload_json,'$.details.message_id')||'|'||json_extract(payload_json,"
                     "'$.details.role')||'|'||json_extract(payload_json,'$.details.text') FROM supervisor_events "
                     "WHERE kind='machine_history_message' ORDER BY seq");
  }
  // The turn ended with its processes stopped.
  void end_turn(std::string_view status = "completed") {
    // The stop is kept in two places and both are set here. A dispatch checks the attempt's flag
    // before it continues, while reconciling a continuation looks for the stopped original turn in
    // machine_turns. The turn is fixed as tu, so call this before a newer turn becomes current.
    run("UPDATE machine_attempts SET turn_status=?1,processes_stopped=1 WHERE dispatch_id='d0'", status);
    run("INSERT OR REPLACE INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,"
        "ended_at) VALUES('d0','th-d0','tu',?1,1,1,1)",
        status);
  }
  // Adds the turn without status or end time. OR IGNORE leaves a conflicting row as it is, so a
  // turn that has already ended is not reset.
  void turn_row(std::string_view turn) {
    run("INSERT OR IGNORE INTO machine_turns(dispatch_id,thread_id,turn_id,created_at) VALUES('d0','th-d0',?1,1)",
        turn);
  }
  // Leaves the follow-up's control open while its job is already failed, and adds the cancel job
  // cx-sup. The exact error text matters: a job that failed with the reason in its control's
  // receipt is leased again on reconciliation, and this one is not.
  void cancel_by_supervisor(const std::string& job_id) {
    run("UPDATE supervisor_jobs SET status='failed',error_text='cancelled by supervisor',lease_owner=NULL,"
        "lease_until=NULL WHERE id=?1",
        job_id);
    cancel_job("cx-sup", 5000);
  }
};

// ------------------------------------------------------------------ dispatch

TEST_F(Controls, ACancellationIsPickedBeforeAFollowup) {
  // The follow-up is the older job, 900 against 1000, so creation order alone would choose it. The
  // kind of job has to outrank age.
  followup_job("fu", 900);
  cancel_job("cx", 1000);
  EXPECT_EQ(dispatch_outcome(), "cx cancel");
}

// While fu1's steer awaits its receipt, a second follow-up has to wait, but a cancellation still
// gets through. fu2 keeps zero attempts, so being passed over costs it nothing.
TEST_F(Controls, ASentSteerLeavesOnlyCancellationsEligible) {
  followup_job("fu1", 900);
  followup_job("fu2", 950);
  EXPECT_EQ(dispatch_outcome(), "fu1 steer");
  EXPECT_EQ(dispatch_outcome(), "absent");
  cancel_job();
  EXPECT_EQ(dispatch_outcome(), "cx cancel");
  EXPECT_EQ(job("fu2"), "pending|-|0|0|-");
}

// With cancel_only set, a waiting follow-up counts as nothing to send: the call succeeds with no
// value and the job is neither leased nor charged an attempt.
TEST_F(Controls, CancelOnlyNeverPicksAFollowup) {
  followup_job("fu");
  auto sent = dispatch(true);
  EXPECT_FALSE(sent);
  EXPECT_EQ(job("fu"), "pending|-|0|0|-");
}

// Creation order would give fu-none (100), fu-late (800), fu-early (900). The request events turn
// this round: fu-early comes first although it is the youngest, and fu-none, without an event,
// does not win by age.
TEST_F(Controls, FollowupsAreOrderedByResumeJobThenRequestThenCreation) {
  followup_job("fu-late", 800);
  followup_job("fu-early", 900);
  followup_job("fu-none", 100);
  // fu-early was requested before fu-late; fu-none has no request event.
  for (auto [key, seq] : {std::pair{"fu-early", 1}, std::pair{"fu-late", 2}})
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',(SELECT "
        "COALESCE(MAX(seq),0)+1 FROM supervisor_events WHERE run_id='r'),'f0','branch_followup_requested',?1,?2)",
        std::string(R"({"action_key":")") + key + "\"}", seq);
  EXPECT_EQ(dispatch_outcome(), "fu-early steer");
  // The first steer is still open and would hold back the next follow-up, so its control is
  // removed and its job made pending again before the second round.
  run("DELETE FROM machine_controls");
  run("UPDATE supervisor_jobs SET status='pending',dispatch_started_at=NULL,lease_owner=NULL WHERE id='fu-early'");
  followup_job("resume", 2000);
  // This row is what marks the job as a resume job. It is now the youngest, at 2000, and has no
  // request event, yet it goes ahead of fu-early.
  run("INSERT INTO machine_resume_jobs(job_id,dispatch_id,prior_turn_id,through_seq) VALUES('resume','d0','tu',0)");
  EXPECT_EQ(dispatch_outcome(), "resume steer");
}

// Two conditions are broken one at a time: first the launching job is still leased, then the
// attempt is in turn_starting. Neither is an error. The dispatch reports nothing to send and
// leaves the job, the controls and the journal unchanged.
TEST_F(Controls, NoControlIsSentWhenTheAttemptOrLaunchIsNotReady) {
  followup_job("fu");
  run("UPDATE supervisor_jobs SET status='leased' WHERE id='job-d0'");
  EXPECT_EQ(dispatch_outcome(), "absent");
  run("UPDATE supervisor_jobs SET status='complete' WHERE id='job-d0'");
  set_phase("turn_starting");
  EXPECT_EQ(dispatch_outcome(), "absent");
  EXPECT_EQ(job("fu"), "pending|-|0|0|-");
  EXPECT_TRUE(rows(*db, "SELECT id FROM machine_controls").empty());
  EXPECT_TRUE(events().empty());
}

// Once the turn has a status, a follow-up can no longer steer it and has to start a new turn. That
// is refused while the old turn's processes may still run, and the refusal leaves the job pending
// for a later try.
TEST_F(Controls, AFollowupAfterTheTurnEndedNeedsItsProcessesStopped) {
  followup_job("fu");
  run("UPDATE machine_attempts SET turn_status='completed',processes_stopped=0");
  EXPECT_EQ(dispatch_outcome(), kRefused + "continuation requires old process stop");
  EXPECT_EQ(job("fu"), "pending|-|0|0|-");
  end_turn();
  EXPECT_EQ(dispatch_outcome(), "fu continue");
  // Sending the continuation clears the old turn's id and status and sets the stop flag back to 0,
  // so the stop of tu cannot be taken for a stop of the turn about to start.
  EXPECT_EQ(attempt(), "turn_starting|-|-|0");
}

TEST_F(Controls, ADispatchLeasesTheJobAndWritesTheControlAndItsEvent) {
  followup_job("fu");
  const std::int64_t before = sdb::unix_time_ms();
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  // The hex part differs from run to run, so the form is checked by pattern and later expectations
  // are built from sent->id.
  EXPECT_TRUE(std::regex_match(sent->id, std::regex("machine-control-[0-9a-f]{32}")));
  EXPECT_EQ(sent->client_message_id, sent->id);
  EXPECT_EQ(sent->state, "sent");
  EXPECT_EQ(sent->expected_turn_id, "tu");
  EXPECT_EQ(sent->thread_id, "th-d0");
  EXPECT_EQ(job("fu"), "leased|" + std::string(kGeneration) + "|1|1|-");
  // Both times come from the stored row, so their difference is exact however slowly the test
  // runs: 120,000 ms, or two minutes. The start time itself can only be checked against a lower
  // bound.
  auto lease = std::stoll(rows(*db, "SELECT lease_until-dispatch_started_at FROM supervisor_jobs WHERE id='fu'").at(0));
  EXPECT_EQ(lease, 120'000);
  EXPECT_GE(std::stoll(rows(*db, "SELECT dispatch_started_at FROM supervisor_jobs WHERE id='fu'").at(0)), before);
  // The control keeps its own copy of the job's payload. Loading later compares the two, so they
  // must start out equal.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM machine_controls").at(0), followup_payload("more"));
  EXPECT_EQ(events(), Rows{"machine_control_dispatch_started {\"control_id\":\"" + sent->id +
                           "\",\"job_id\":\"fu\",\"kind\":\"steer\"}"});
  // A steer joins the running turn and leaves the attempt as it was, unlike a continuation, which
  // moves it to turn_starting.
  EXPECT_EQ(attempt(), "running|tu|-|0");
}

// ---------------------------------------------------------------------- load

TEST_F(Controls, LoadingChecksTheGenerationAndTheJobsPayload) {
  followup_job("fu");
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  // The lock is held to the end of the test, so the edits below use raw on the same connection.
  auto locked = db->lock_connection();
  EXPECT_EQ(outcome(load_machine_control(locked.db(), sent->id, "other")), kRefused + "control Host generation changed");
  EXPECT_EQ(outcome(load_machine_control(locked.db(), "missing", kGeneration)), "sqlite: Query returned no rows");
  // Makes SQLite skip CHECK constraints on this connection, so that a kind outside the known ones
  // can be stored and the loader's own check is reached.
  raw(locked, "PRAGMA ignore_check_constraints=ON");
  raw(locked, "UPDATE machine_controls SET kind='pause'");
  EXPECT_EQ(outcome(load_machine_control(locked.db(), sent->id, kGeneration)), kRefused + "invalid control kind");
  // The valid kind is put back first, so that the payload is the one thing wrong in the last load.
  raw(locked, "UPDATE machine_controls SET kind='steer'");
  raw(locked, "PRAGMA ignore_check_constraints=OFF");
  // Only the job's copy is edited. The control still holds the text it was sent with, and the
  // mismatch makes the load refuse.
  raw(locked, "UPDATE supervisor_jobs SET payload_json='" + followup_payload("edited") + "' WHERE id='fu'");
  EXPECT_EQ(outcome(load_machine_control(locked.db(), sent->id, kGeneration)), kRefused + "control payload changed");
}

// --------------------------------------------------------------- acknowledge

TEST_F(Controls, ASteerReceiptIsRecordedOnceAndItsReplayMustMatch) {
  followup_job("fu", 1000, "also add tests");
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  // A receipt for the wrong turn does not use up the control: the correct one right after it is
  // still accepted.
  EXPECT_EQ(ack(sent->id, "other"), kRefused + "control targeted another turn");
  EXPECT_EQ(ack(sent->id, "tu"), "ok");
  // The same receipt again counts as a replay and succeeds without writing more, as the single
  // event and single history message below show. A different turn after acknowledgement is refused
  // as a changed receipt, not as a wrong target.
  EXPECT_EQ(ack(sent->id, "tu"), "ok");
  EXPECT_EQ(ack(sent->id, "tu2"), kRefused + "control replay receipt changed");
  EXPECT_EQ(control(sent->id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
  // The first nine characters are "complete|", so only the status is compared and the lease and
  // attempt count are left out.
  EXPECT_EQ(job("fu").substr(0, 9), "complete|");
  EXPECT_EQ(events("machine_control_ack%"),
            Rows{"machine_control_acknowledged {\"control_id\":\"" + sent->id +
                 "\",\"job_id\":\"fu\",\"kind\":\"steer\",\"result_turn_id\":\"tu\"}"});
  // The follow-up's text enters the native history on its receipt, under an id made of "input:"
  // and the control's id.
  EXPECT_EQ(history(),
            Rows{"input:" + sent->id + "|user|also add tests"});
}

TEST_F(Controls, AReceiptTurnIdMustBeOneTo256Bytes) {
  followup_job("fu");
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  EXPECT_EQ(ack(sent->id, ""), kRefused + "invalid control turn receipt");
  EXPECT_EQ(ack(sent->id, std::string(257, 't')), kRefused + "invalid control turn receipt");
  // No such control exists, yet the error is about the turn id: its length is checked before the
  // control is looked up.
  EXPECT_EQ(ack("missing", std::string(257, 't')), kRefused + "invalid control turn receipt");
}

// A resume job carries the requirements up to an event number. Here through_seq is 10 and steer-a
// was accepted at seq 5, so the resume already includes it. Acknowledging the continuation
// therefore also completes steer-a, which would otherwise be sent a second time.
TEST_F(Controls, AContinuationNeedsANewTurnAndCompletesTheIncludedSteers) {
  end_turn();
  followup_job("resume", 2000, "resume the task");
  run("INSERT INTO machine_resume_jobs(job_id,dispatch_id,prior_turn_id,through_seq) VALUES('resume','d0','tu',10)");
  followup_job("steer-a", 1500);
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',5,'f0',"
      "'user_command_accepted',?1,1)",
      std::string(R"({"direct_deliveries":[{"fork_id":"f0","job_id":"steer-a"}],"direction":{"fork_id":"f0","operation":"steer"},"request_id":"q1"})"));
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->job_id, "resume");
  EXPECT_EQ(sent->kind, MachineControlKind::continue_);
  // A continuation must report a turn other than the one it continues. The old turn's id is
  // refused, and the control stays open for the correct receipt.
  EXPECT_EQ(ack(sent->id, "tu"), kRefused + "continuation did not create an exact new turn");
  EXPECT_EQ(ack(sent->id, "tu2"), "ok");
  EXPECT_EQ(attempt(), "running|tu2|-|0");
  // Zero attempts and no dispatch time: steer-a was completed through the resume job without
  // having been sent itself.
  EXPECT_EQ(job("steer-a"), "complete|-|0|0|-");
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_followup_included_in_resume'"),
            Rows{R"({"job_id":"steer-a","requirements_seq":10,"resume_job_id":"resume"})"});
  // The receipt also creates the row of the new turn; the test inserted only tu.
  EXPECT_EQ(rows(*db, "SELECT turn_id FROM machine_turns WHERE turn_id='tu2'"), Rows{"tu2"});
  EXPECT_EQ(history(), Rows{"input:" + sent->id + "|user|resume the task"});
}

TEST_F(Controls, ACancelNeedsTheStopAndSupersedesTheOtherOpenControls) {
  followup_job("fu");
  auto steer = dispatch();
  ASSERT_TRUE(steer);
  cancel_job();
  auto cancel = dispatch();
  ASSERT_TRUE(cancel);
  // The right turn id is not enough for a cancellation. Until the stop of the turn's processes is
  // recorded, the receipt is refused and the control stays open.
  EXPECT_EQ(ack(cancel->id, "tu"), kRefused + "cancellation is missing verified process stop");
  end_turn("interrupted");
  EXPECT_EQ(ack(cancel->id, "tu"), "ok");
  EXPECT_EQ(attempt(), "terminal|tu|interrupted|1");
  // The attempt is now terminal, so the unanswered steer can no longer take effect. It is closed
  // with a receipt that names the cancel control which replaced it.
  EXPECT_EQ(control(steer->id), "superseded {\"cancel_control_id\":\"" + cancel->id + "\"}");
  EXPECT_EQ(control(cancel->id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
}

// The host stopped after the cancel was sent: the takeover left the attempt
// uncertain with its warning, and the cancel's receipt finishes it clean.
TEST_F(Controls, ACancelSettledAfterARestartLeavesNoWarningOnTheFinishedAttempt) {
  cancel_job();
  auto cancel = dispatch();
  ASSERT_TRUE(cancel);
  end_turn("interrupted");
  // Only phase and error text change. The attempt keeps its host generation, so the receipt below,
  // sent under kGeneration, still matches.
  run("UPDATE machine_attempts SET phase='uncertain',error_text=?1 WHERE dispatch_id='d0'",
      std::string(vorlith_machine::machine_runtime::kTakeoverErrorText));
  EXPECT_EQ(ack(cancel->id, "tu"), "ok");
  EXPECT_EQ(attempt(), "terminal|tu|interrupted|1");
  // "-" stands for NULL: reaching terminal has to remove the takeover warning as well as change
  // the phase.
  EXPECT_EQ(rows(*db, "SELECT COALESCE(error_text,'-') FROM machine_attempts"), Rows{"-"});
}

// The steer did arrive, so its words belong in the history and its receipt is kept. The job,
// however, was already failed by the supervisor, and completing it would undo that decision. The
// control therefore ends superseded instead of acknowledged.
TEST_F(Controls, AFollowupTheSupervisorCancelledEndsSupersededWithItsJobUntouched) {
  followup_job("fu", 1000, "late words");
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  cancel_by_supervisor("fu");
  const std::string before = job("fu");
  {
    // Loading accepts a control whose job has lost its lease, as long as generation and payload
    // match. The block gives the lock back before the receipt is recorded through the database
    // object.
    auto locked = db->lock_connection();
    EXPECT_EQ(outcome(load_machine_control(locked.db(), sent->id, kGeneration)), "ok");
  }
  EXPECT_EQ(ack(sent->id, "tu"), "ok");
  EXPECT_EQ(job("fu"), before);
  EXPECT_EQ(control(sent->id), R"(superseded {"thread_id":"th-d0","turn_id":"tu"})");
  EXPECT_EQ(events("machine_control_superseded").size(), 1u);
  EXPECT_EQ(history(), Rows{"input:" + sent->id + "|user|late words"});
}

// ------------------------------------------------------------------ turn end

TEST_F(Controls, ATurnEndMustNameTheCurrentTurn) {
  // The stop is on record before the turn ends, so the check at the end of the test finds both an
  // ended turn and stopped processes.
  run("UPDATE machine_attempts SET processes_stopped=1");
  turn_row("tu");
  using vorlith_supervisor::MachineTurnStatus;
  // Thread and turn are wrong one at a time, so both are shown to be compared. The two refusals
  // leave the turn open, since the correct end is still accepted after them.
  EXPECT_EQ(outcome(record_turn_end(*db, "d0", kGeneration, "th-x", "tu", MachineTurnStatus::completed)),
            kRefused + "turn end identity changed");
  EXPECT_EQ(outcome(record_turn_end(*db, "d0", kGeneration, "th-d0", "tu-x", MachineTurnStatus::completed)),
            kRefused + "turn end identity changed");
  EXPECT_EQ(outcome(record_turn_end(*db, "d0", kGeneration, "th-d0", "tu", MachineTurnStatus::completed)), "ok");
  auto stopped = check_turn_stopped_for_control(*db, "d0", "th-d0", "tu");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
}

// ------------------------------------------------------------- history check

TEST_F(Controls, AFinishedSteerIsConfirmedFromTheJournal) {
  followup_job("fu");
  auto sent = dispatch();
  ASSERT_TRUE(sent);
  turn_row("tu");
  ASSERT_EQ(ack(sent->id, "tu"), "ok");
  auto locked = db->lock_connection();
  auto confirmed = control_history(locked.db(), sent->id, sent->payload);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  EXPECT_TRUE(*confirmed);
  raw(locked, R"(UPDATE machine_controls SET receipt_json='{"extra":1,"thread_id":"th-d0","turn_id":"tu"}')");
  confirmed = control_history(locked.db(), sent->id, sent->payload);
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(*confirmed);
  // Constraints are off so that the broken JSON can be stored even where the table would reject
  // it.
  raw(locked, "PRAGMA ignore_check_constraints=ON");
  raw(locked, "UPDATE machine_controls SET receipt_json='{'");
  EXPECT_EQ(outcome(control_history(locked.db(), sent->id, sent->payload)),
            kRefused + "invalid historical control receipt");
}

// ----------------------------------------------------------------- reconcile

constexpr std::string_view kNew = "machine-host-00000000-0000-4000-8000-00000000000a";
// An owner that is neither the generation that sent the control nor kNew, which reconciles it.
constexpr std::string_view kThird = "machine-host-00000000-0000-4000-8000-00000000000b";

// Tests here go in a fixed order: open_control sends a control under the old generation, take_over
// moves the attempt to kNew, and reconcile settles the control from the snapshot. The dispatch has
// to come first, because it is made under kGeneration against a running attempt.
class Reconcile : public Controls {
 protected:
  void SetUp() override {
    Controls::SetUp();
    // The process is journaled while the thread is prepared.
    set_phase("preparing");
    ASSERT_EQ(outcome(record_native_connection(*db, "d0", kGeneration, connection, std::string_view(kSocket))), "ok");
    // Back to running, the phase in which a dispatch sends controls.
    set_phase("running");
  }
  // A control of the old generation that is sent (or, with a reason,
  // whose delivery failed), snapshotted as the runtime would.
  MachineControl open_control(const std::string& job_id, std::optional<std::string> reason = std::nullopt) {
    // The dispatch must pick the job the test means, so the job id is checked before its rows are
    // edited.
    auto sent = dispatch();
    EXPECT_TRUE(sent);
    EXPECT_EQ(sent->job_id, job_id);
    if (reason) {
      // The same reason goes into the control's receipt and the job's error text. Reconciliation
      // relies on the two being equal to tell that the job failed through this delivery and not
      // for another cause.
      run("UPDATE machine_controls SET state='uncertain',receipt_json=json_object('reason',?2) WHERE id=?1", sent->id,
          *reason);
      run("UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,error_text=?2 WHERE id=?1",
          job_id, *reason);
    }
    auto locked = db->lock_connection();
    auto snapshot = load_machine_control(locked.db(), sent->id, kGeneration);
    EXPECT_TRUE(snapshot);
    return *snapshot;
  }
  // The host restarted as kNew, found the attempt uncertain and reattached.
  void take_over() {
    // The attempt now belongs to kNew, while the control row keeps the old generation until it is
    // reconciled. The connection also still names kGeneration, the host under which it was
    // recorded.
    run("UPDATE machine_attempts SET phase='uncertain',error_text='host restarted',host_generation=?1", kNew);
    ASSERT_EQ(outcome(record_native_socket_attached(*db, "d0", kNew, connection, kSocket)), "ok");
  }
  // The turn is the one in which the control's message was found: tu for a steer, a new turn such
  // as tu2 for a continuation.
  std::string reconcile(const MachineControl& snapshot, std::string_view turn = "tu") {
    return outcome(reconcile_uncertain_controls(*db, "d0", kNew, connection, snapshot, "th-d0", turn));
  }
  // phase|error_text
  std::string attempt_error() {
    return rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts").at(0);
  }
  std::string generation(const std::string& id) {
    return rows(*db, "SELECT host_generation||' '||state FROM machine_controls WHERE id='" + id + "'").at(0);
  }

  static constexpr std::string_view kSocket = "/tmp/vorlith-machine-test.sock";
  // ControlCrashChild builds the same connection from literals in another process, so change both
  // together.
  MachineConnection connection{"machine-connection-1", std::string(kGeneration), 4242, "start-77", 4242};
};

// Settling a failed delivery undoes the failure in one call: the job goes from failed to complete,
// the control moves to the new generation as acknowledged, and the attempt returns to running
// without its error text.
TEST_F(Reconcile, AnUncertainSteerWhoseJobFailedWithItsReasonIsReleasedAndAcknowledged) {
  followup_job("fu");
  const MachineControl snapshot = open_control("fu", "delivery failed: broken pipe");
  take_over();
  ASSERT_EQ(reconcile(snapshot), "ok");
  EXPECT_EQ(generation(snapshot.id), std::string(kNew) + " acknowledged");
  EXPECT_EQ(job("fu").substr(0, 9), "complete|");
  EXPECT_EQ(attempt_error(), "running|-");
  // The control row no longer shows which host sent it, so the event keeps the old generation.
  EXPECT_EQ(events("machine_control_receipt_reconciled"),
            Rows{"machine_control_receipt_reconciled {\"connection_id\":\"machine-connection-1\",\"control_id\":\"" +
                 snapshot.id + "\",\"kind\":\"steer\",\"previous_host_generation\":\"" + std::string(kGeneration) +
                 "\",\"thread_id\":\"th-d0\",\"turn_id\":\"tu\"}"});
}

TEST_F(Reconcile, AJobWhoseFailureOrLeaseNoLongerMatchesIsRefused) {
  followup_job("fu");
  const MachineControl snapshot = open_control("fu", "delivery failed");
  take_over();
  // The receipt still says "delivery failed", so the job's failure no longer matches it and must
  // not be reversed.
  run("UPDATE supervisor_jobs SET error_text='something else' WHERE id='fu'");
  // Job, attempt and control joined into one string, to show that the refusal changed none of the
  // columns read.
  const std::string before = job("fu") + attempt_error() + generation(snapshot.id);
  EXPECT_EQ(reconcile(snapshot), kRefused + "native control lease was reassigned or its receipt changed");
  EXPECT_EQ(job("fu") + attempt_error() + generation(snapshot.id), before);
  // A sent control: the previous generation's lease is taken over, a third
  // owner's is not.
  run("UPDATE machine_controls SET state='sent',receipt_json=NULL");
  run("UPDATE supervisor_jobs SET status='leased',lease_owner=?1,error_text=NULL WHERE id='fu'", kThird);
  // The control row was edited, so the first snapshot would be refused as changed. A fresh one
  // leaves the lease owner as the only thing under test, and the lock is released when the lambda
  // returns, before reconcile runs.
  auto locked_snapshot = [&] {
    auto locked = db->lock_connection();
    return *load_machine_control(locked.db(), snapshot.id, kGeneration);
  };
  EXPECT_EQ(reconcile(locked_snapshot()), kRefused + "native control lease was reassigned or its receipt changed");
  // With the lease back at the generation that sent the control, the new host may take it over and
  // the same call succeeds.
  run("UPDATE supervisor_jobs SET lease_owner=?1 WHERE id='fu'", kGeneration);
  EXPECT_EQ(reconcile(locked_snapshot()), "ok");
}

TEST_F(Reconcile, TheAttemptStaysUncertainWhileAnotherControlIsOpen) {
  followup_job("fu");
  const MachineControl steer = open_control("fu");
  cancel_job();
  auto cancel = dispatch();
  ASSERT_TRUE(cancel);
  take_over();
  ASSERT_EQ(reconcile(steer), "ok");
  // The steer is settled and the error text cleared, but the cancel is still sent without a
  // receipt. Going back to running now would hide that open control.
  EXPECT_EQ(attempt_error(), "uncertain|-");
}

TEST_F(Reconcile, ReconciliationNeedsTheUncertainAttemptAndAnUnchangedControl) {
  followup_job("fu");
  const MachineControl snapshot = open_control("fu");
  take_over();
  // Only an uncertain attempt may be reconciled; one already running has been settled or was never
  // in doubt.
  set_phase("running");
  EXPECT_EQ(reconcile(snapshot), kRefused + "native receipt reconciliation no longer owns uncertain execution");
  set_phase("uncertain");
  // The snapshot says sent while the row now says uncertain. A control that changed since it was
  // read must be read again, because the evidence was gathered for its earlier state.
  run("UPDATE machine_controls SET state='uncertain',receipt_json='{\"reason\":\"x\"}'");
  EXPECT_EQ(reconcile(snapshot), kRefused + "native control changed during receipt inspection");
  MachineControl unknown = snapshot;
  unknown.id = "machine-control-missing";
  EXPECT_EQ(reconcile(unknown), "sqlite: Query returned no rows");
  // After three failed calls the control still belongs to the old generation.
  EXPECT_EQ(generation(snapshot.id), std::string(kGeneration) + " uncertain");
}

TEST_F(Reconcile, AContinuationNeedsNoCurrentTurnAndItsStoppedOriginalTurn) {
  // The turn has ended, so the follow-up below goes out as a continuation and not as a steer.
  end_turn();
  followup_job("fu");
  const MachineControl snapshot = open_control("fu");
  ASSERT_EQ(snapshot.kind, MachineControlKind::continue_);
  take_over();
  // A continuation may set the current turn only while there is none. tu-other stands for a turn
  // that began in the meantime and must not be replaced by tu2.
  set_turn("tu-other");
  EXPECT_EQ(reconcile(snapshot, "tu2"), kRefused + "continuation already has a different current turn");
  // The first obstacle is removed before the second is set, so each refusal has one cause. The
  // flag cleared next is in machine_turns, the record of the original turn.
  set_turn(std::nullopt);
  run("UPDATE machine_turns SET processes_stopped=0");
  EXPECT_EQ(reconcile(snapshot, "tu2"), kRefused + "continuation has no original stopped turn");
  run("UPDATE machine_turns SET processes_stopped=1");
  EXPECT_EQ(reconcile(snapshot, "tu2"), "ok");
  EXPECT_EQ(attempt(), "running|tu2|-|0");
}

// The supervisor's cancellation is respected across a restart too. The control moves to kNew and
// is closed, but the failed job is neither leased nor completed. The snapshot predates the
// cancellation and still fits, because only the job changed.
TEST_F(Reconcile, AFollowupTheSupervisorCancelledIsNotLeasedAgainAndEndsSuperseded) {
  followup_job("fu");
  const MachineControl snapshot = open_control("fu");
  cancel_by_supervisor("fu");
  take_over();
  const std::string before = job("fu");
  MachineControl current = snapshot;
  ASSERT_EQ(reconcile(current), "ok");
  EXPECT_EQ(job("fu"), before);
  EXPECT_EQ(generation(snapshot.id), std::string(kNew) + " superseded");
}

TEST_F(Reconcile, TheRuntimesReadsFindControlsAndStoppedTurns) {
  cancel_job();
  auto cancel = dispatch();
  ASSERT_TRUE(cancel);
  end_turn("interrupted");
  auto locked = db->lock_connection();
  // Returns the control's id with the generation that sent it, the pair load_machine_controls
  // takes. A turn without an open cancel gives an empty optional, not an error.
  auto open = open_cancel_controls(locked.db(), "d0", "th-d0", "tu");
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, std::pair(cancel->id, std::string(kGeneration)));
  auto none = open_cancel_controls(locked.db(), "d0", "th-d0", "tu-x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto stopped = turn_stopped_with_status(locked.db(), "d0", "th-d0", "tu", "interrupted");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  // The turn is stopped but was interrupted, so asking for completed gives false: stop and status
  // must both match.
  stopped = turn_stopped_with_status(locked.db(), "d0", "th-d0", "tu", "completed");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  auto loaded = load_machine_controls(locked.db(), {{cancel->id, std::string(kGeneration)}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(serialize_machine_control(loaded->at(0)), serialize_machine_control(*cancel));
  // One missing control fails the whole call; the one that could be loaded is not returned on its
  // own.
  EXPECT_EQ(outcome(load_machine_controls(locked.db(), {{cancel->id, std::string(kGeneration)}, {"gone", "g"}})),
            "sqlite: Query returned no rows");
  const auto value = serialize_machine_control(*cancel);
  EXPECT_EQ(value["payload"]["retry_plan"], nullptr);
  EXPECT_EQ(value["kind"], "cancel");
  EXPECT_EQ(value["client_message_id"], cancel->id);
}

// --------------------------------------------------------------------- crash

// The other process of the crash test below (disabled, so that only it runs
// it): dispatches and ends at the seam VORLITH_TEST_CONTROL_SEAM.
TEST(ControlCrashChild, DISABLED_EndsAtTheSeam) {
  // The seam number also selects the path. Below 10 it is a ControlSeam reached by a dispatch; 10
  // to 19 is a ReconcileSeam plus 10; from 20 it is a ControlSeam plus 20, reached by the
  // acknowledgement inside a reconciliation. Exit 1 means missing setup, 3 an unreadable control
  // and 2 that the seam was not hit, so none of them passes for the 42 the parent expects.
  const char* path = std::getenv("VORLITH_TEST_MACHINE_CONTROL_DB");
  const char* where = std::getenv("VORLITH_TEST_CONTROL_SEAM");
  if (!path || !where) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  if (!db) ::_exit(1);
  const int seam = std::atoi(where);
  if (seam < 10) {
    set_control_seam_for_tests(static_cast<ControlSeam>(seam), &end_process);
    (void)dispatch_machine_control(*db, "d0", kGeneration, false);
  } else if (seam < 20) {
    set_reconcile_seam_for_tests(static_cast<ReconcileSeam>(seam - 10), &end_process);
  } else {
    set_control_seam_for_tests(static_cast<ControlSeam>(seam - 20), &end_process);
  }
  if (seam >= 10) {
    const char* control_id = std::getenv("VORLITH_TEST_CONTROL_ID");
    if (!control_id) ::_exit(1);
    // Declared outside the block so that the snapshot outlives the lock, which is released before
    // the reconciliation starts.
    std::optional<MachineControl> snapshot;
    {
      auto locked = db->lock_connection();
      auto loaded = load_machine_control(locked.db(), control_id, kGeneration);
      if (!loaded) ::_exit(3);
      snapshot = std::move(*loaded);
    }
    MachineConnection connection{"machine-connection-1", std::string(kGeneration), 4242, "start-77", 4242};
    (void)reconcile_uncertain_controls(*db, "d0", kNew, connection, *snapshot, "th-d0", "tu");
  }
  ::_exit(2);
}

class ControlCrash : public Controls {
 protected:
  int crash(ControlSeam seam) { return crash_at(static_cast<int>(seam), ""); }
  int crash_at(int seam, const std::string& control_id) {
    // The parent closes its database first and reopens it once the child has ended. What the test
    // then reads comes from the file, not from a connection opened before the crash.
    db.reset();
    auto child = vorlith_testkit::run_self(
        "ControlCrashChild.DISABLED_EndsAtTheSeam",
        {"VORLITH_TEST_MACHINE_CONTROL_DB=" + path().string(), "VORLITH_TEST_CONTROL_SEAM=" + std::to_string(seam),
         "VORLITH_TEST_CONTROL_ID=" + control_id});
    const int status = child.wait();
    open();
    return status;
  }
};

// The job lease and the control insert must become visible together. A lease kept without its
// control would block the job, and a control without a lease could be sent twice. The same job
// goes through both crashes, and its attempt count is still 0 before the real dispatch.
TEST_F(ControlCrash, ADispatchCutShortLeavesNothingAndTheRepeatSucceedsOnce) {
  followup_job("fu");
  for (auto seam : {ControlSeam::dispatch_after_job_lease, ControlSeam::dispatch_after_control_insert}) {
    SCOPED_TRACE(static_cast<int>(seam));
    ASSERT_EQ(crash(seam), 42);
    EXPECT_EQ(job("fu"), "pending|-|0|0|-");
    EXPECT_TRUE(rows(*db, "SELECT id FROM machine_controls").empty());
    EXPECT_EQ(attempt(), "running|tu|-|0");
  }
  EXPECT_EQ(dispatch_outcome(), "fu steer");
  EXPECT_EQ(dispatch_outcome(), "absent");
}

// Starts the same child as ControlCrash but builds on Reconcile, whose setup and take_over the
// test needs.
class ReconcileCrash : public Reconcile {
 protected:
  int crash_at(int seam, const std::string& control_id) {
    db.reset();
    auto child = vorlith_testkit::run_self(
        "ControlCrashChild.DISABLED_EndsAtTheSeam",
        {"VORLITH_TEST_MACHINE_CONTROL_DB=" + path().string(), "VORLITH_TEST_CONTROL_SEAM=" + std::to_string(seam),
         "VORLITH_TEST_CONTROL_ID=" + control_id});
    const int status = child.wait();
    open();
    return status;
  }
};

TEST_F(ReconcileCrash, AReconciliationCutShortLeavesTheControlJobAndAttempt) {
  followup_job("fu");
  const MachineControl snapshot = open_control("fu", "delivery failed");
  take_over();
  const std::string before = job("fu") + attempt_error() + generation(snapshot.id);
  // The offsets match the ranges the child decodes. The last seam lies in the acknowledgement, so
  // even a job already completed there has to return to its failed state when the process ends.
  for (int seam : {10 + static_cast<int>(ReconcileSeam::after_job_lease),
                   10 + static_cast<int>(ReconcileSeam::after_control_update),
                   20 + static_cast<int>(ControlSeam::acknowledge_after_job_completion)}) {
    SCOPED_TRACE(seam);
    ASSERT_EQ(crash_at(seam, snapshot.id), 42);
    EXPECT_EQ(job("fu") + attempt_error() + generation(snapshot.id), before);
  }
  EXPECT_EQ(reconcile(snapshot), "ok");
  EXPECT_EQ(generation(snapshot.id), std::string(kNew) + " acknowledged");
  EXPECT_EQ(attempt_error(), "running|-");
  // The repeat is refused because the attempt is running again. Together with the single event
  // below, this shows that three cut attempts and one success settle the control once.
  EXPECT_EQ(reconcile(snapshot), kRefused + "native receipt reconciliation no longer owns uncertain execution");
  EXPECT_EQ(events("machine_control_receipt_reconciled").size(), 1u);
}

}  // namespace
