// vorlith-tests: one thread
// Closing an attempt before its first turn and reopening a paused one, on a
// real session database file: the pause and cancel closings with their
// launch, cancel job and fork changes, the uncertain attempt admitted
// without a turn, the restart of a paused launch and the same-thread
// resume job, and a child process that ends at the seams of both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_attempts;
using Rows = std::vector<std::string>;

// The helpers flatten results and rows of attempt d0 into short strings, so one comparison covers
// a value, an error text or several columns at once.
class Recovery : public MachineFixture {
 protected:
  // Gives "true" when the attempt is closed, "false" when the closing does not apply, and the
  // error text on a refusal. With pause false, an open attempt is closed for a waiting
  // cancellation but not for a pause.
  std::string prestart(bool pause) {
    auto closed = prestart_machine_attempt(*db, "d0", kGeneration, pause);
    return closed ? (*closed ? "true" : "false") : closed.error().display();
  }
  // Gives the phase the attempt was reopened in, or the error text on a refusal.
  std::string activate() {
    auto done = activate_machine_recovery(*db, "d0", kGeneration);
    return done ? std::string(as_str(done->phase)) : done.error().display();
  }
  // phase|processes_stopped|error_text|client_message_id
  std::string attempt() {
    // COALESCE is needed because joining with NULL makes the whole string NULL. A fresh pause
    // reads "paused_before_start|1|-|-". If the row is missing, at(0) throws and the test fails.
    return rows(*db, "SELECT phase||'|'||processes_stopped||'|'||COALESCE(error_text,'-')||'|'||"
                     "COALESCE(client_message_id,'-') FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  // status|lease_owner|error_text
  std::string job(const std::string& id = "job-d0") {
    return rows(*db, "SELECT status||'|'||COALESCE(lease_owner,'-')||'|'||COALESCE(error_text,'-') FROM "
                     "supervisor_jobs WHERE id='" + id + "'")
        .at(0);
  }
  // state_version shows whether a fork change was really stored: a pause followed by a restart
  // goes from 0 to 1 to 2.
  std::string fork() { return rows(*db, "SELECT status||'|'||state_version FROM ensemble_forks WHERE id='f0'").at(0); }
  Rows events() {
    // Leaves out other kinds such as user_command_accepted. An event whose payload has no details
    // would make its joined row NULL, so such events are removed before this is read.
    return rows(*db, "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE "
                     "'machine_%' ORDER BY seq");
  }
  // Counts events of all kinds, unlike events(), so that an unexpected one of another kind shows
  // up as well.
  std::size_t event_count() { return rows(*db, "SELECT seq FROM supervisor_events").size(); }
  void add_event(std::string_view kind, const std::string& payload) {
    // Takes the next free seq of run 'r', starting at 1 when the run has no events yet.
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',(SELECT "
        "COALESCE(MAX(seq),0)+1 FROM supervisor_events WHERE run_id='r'),'f0',?1,?2,1)",
        kind, payload);
  }
  void cancel_job(std::string_view status = "pending") {
    // The payload comes from the real serializer, so the code under test can parse it and match it
    // to d0. The job id is fixed as 'cx', which later queries rely on.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES('cx','r','f0','cancel_branch','key:cx',?1,?2,1000,1000,1000)",
        vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), status);
  }
  void control_row(std::string_view state) {
    // A control names a thread and an expected turn, so its presence counts as evidence that the
    // attempt was executing.
    run("INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,"
        "payload_json,created_at,updated_at) VALUES('ctl','job-d0','d0',?1,'th-d0','tu','steer',?2,'{}',1,1)",
        kGeneration, state);
  }
  // The runtime admitted the launch and then lost track of it.
  void uncertain_admitted() {
    // The event has null thread and turn ids: admitted, but no turn known. Without it an uncertain
    // attempt is not closed.
    add_event("machine_launch_admitted", R"({"details":{},"dispatch_id":"d0","thread_id":null,"turn_id":null})");
    set_phase("uncertain");
  }
  // Paused after turn "tu" on "th-d0" with the turn's stop recorded.
  void paused_after_turn() {
    // Sets up what activation of a paused turn checks: thread, turn, the process stop on the
    // attempt, and a matching stopped row in machine_turns. The fork is updated directly, so its
    // state_version stays 0 and the first activation makes it 1.
    set_thread("th-d0");
    set_turn("tu");
    run("UPDATE machine_attempts SET phase='paused',processes_stopped=1,turn_status='interrupted'");
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
        "VALUES('d0','th-d0','tu','interrupted',1,1,1)");
    run("UPDATE ensemble_forks SET status='waiting' WHERE id='f0'");
  }
};

// ------------------------------------------------------------------ prestart

TEST_F(Recovery, PauseBeforeTheFirstTurnClosesTheAttemptAndReleasesTheLaunch) {
  // No cancellation is waiting and no pause is asked for, so nothing is closed and no event is
  // written.
  EXPECT_EQ(prestart(false), "false");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(prestart(true), "true");
  EXPECT_EQ(attempt(), "paused_before_start|1|-|-");
  // The job ends as failed with this exact text. Activation later compares it as the receipt of
  // the pause, so the wording is part of the contract between the two functions.
  EXPECT_EQ(job(), "failed|-|Host paused before turn dispatch");
  EXPECT_EQ(rows(*db, "SELECT lease_until IS NULL FROM supervisor_jobs WHERE id='job-d0'"), Rows{"1"});
  EXPECT_EQ(fork(), "waiting|1");
  EXPECT_EQ(events(), Rows{R"(machine_launch_paused_before_start {"cancel_job_id":null,"turn_dispatched":false})"});
  // Already closed: true, and nothing more.
  EXPECT_EQ(prestart(true), "true");
  EXPECT_EQ(prestart(false), "true");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(fork(), "waiting|1");
}

TEST_F(Recovery, APendingCancellationWinsOverThePause) {
  cancel_job();
  {
    auto pending = check_prestart_cancellation(*db, "d0", kGeneration);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_TRUE(*pending);
  }
  // The call asks for a pause, yet the waiting cancellation decides: the attempt is aborted and
  // the event names the cancel job.
  EXPECT_EQ(prestart(true), "true");
  EXPECT_EQ(attempt(), "aborted|1|-|-");
  EXPECT_EQ(job(), "failed|-|cancelled by supervisor");
  EXPECT_EQ(events().at(0), R"(machine_launch_aborted {"cancel_job_id":"cx","turn_dispatched":false})");
  // The closing also settles the cancel job itself, with one attempt counted and a dispatch time
  // set, so it is not left waiting for a worker.
  EXPECT_EQ(rows(*db, "SELECT status||'|'||attempts||'|'||(dispatch_started_at IS NOT NULL) FROM supervisor_jobs "
                      "WHERE id='cx'"),
            Rows{"complete|1|1"});
  EXPECT_EQ(prestart(false), "true");
  // An aborted attempt is final; unlike a paused one it cannot be reopened.
  EXPECT_EQ(activate(), kRefused + "task is not paused for recovery");
}

TEST_F(Recovery, PrestartDoesNotApplyOnceATurnMayHaveStarted) {
  set_thread("th-d0");
  set_turn("tu");
  // Phases at or past a turn give a plain "false", not an error: the caller has to stop the
  // attempt another way.
  for (std::string_view phase : {"running", "paused", "terminal"}) {
    set_phase(phase);
    EXPECT_EQ(prestart(true), "false") << phase;
  }
  // The boundary is the phase, not the turn id: turn_starting already counts as crossed although
  // no turn id is recorded yet.
  set_phase("turn_starting");
  set_turn(std::nullopt);
  EXPECT_EQ(prestart(true), "false");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(job(), "leased|" + std::string(kGeneration) + "|-");
}

TEST_F(Recovery, ExecutionEvidenceForbidsClosingBeforeStart) {
  set_thread("th-d0");
  // A thread without a turn may still be closed, so the refusals below come from the control row
  // and then from the turn id.
  set_phase("thread_ready");
  control_row("acknowledged");
  EXPECT_EQ(prestart(true), kRefused + "prestart closure conflicts with execution evidence");
  // Removing the control leaves the turn id as the sole evidence for the second refusal.
  run("DELETE FROM machine_controls");
  set_turn("tu");
  EXPECT_EQ(prestart(true), kRefused + "prestart closure conflicts with execution evidence");
  EXPECT_EQ(rows(*db, "SELECT phase FROM machine_attempts"), Rows{"thread_ready"});
  EXPECT_EQ(fork(), "running|0");
}

TEST_F(Recovery, AnUncertainAttemptClosesOnlyWhenNoTurnOrProcessRemains) {
  uncertain_admitted();
  // A started turn dispatch means a turn may exist even though none is recorded, so the attempt
  // stays uncertain.
  add_event("machine_turn_dispatch_started", R"({"dispatch_id":"d0"})");
  EXPECT_EQ(prestart(true), "false");
  run("DELETE FROM supervisor_events WHERE kind='machine_turn_dispatch_started'");

  // The phase goes back to preparing while the connection is recorded, then to uncertain again.
  // The connection has no recorded exit yet, which by itself blocks the closing.
  set_phase("preparing");
  const MachineConnection process{"c1", std::string(kGeneration), 50, "s", 1};
  ASSERT_EQ(outcome(record_native_connection(*db, "d0", kGeneration, process, std::nullopt)), "ok");
  set_phase("uncertain");
  EXPECT_EQ(prestart(true), "false");
  // Records the exit of the same connection, which takes away the process obstacle; the next
  // "false" therefore comes from the deleted admission event.
  ASSERT_EQ(outcome(record_native_leader_exit(*db, "d0", kGeneration, process, "child_wait", true)), "ok");

  // Not admitted at all: not closed either.
  run("DELETE FROM supervisor_events WHERE kind='machine_launch_admitted'");
  EXPECT_EQ(prestart(true), "false");
  add_event("machine_launch_admitted", R"({"details":{},"dispatch_id":"d0","thread_id":null,"turn_id":null})");

  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  // A launch job leased by another host is a refusal, not "false": everything else allows the
  // pause, but the job is not this host's to release.
  EXPECT_EQ(prestart(true), kRefused + "unstarted recovery launch lease changed");
  run("UPDATE supervisor_jobs SET lease_owner=?1 WHERE id='job-d0'", kGeneration);
  const auto before = events().size();
  EXPECT_EQ(prestart(true), "true");
  EXPECT_EQ(attempt(), "paused_before_start|1|-|-");
  const Rows all = events();
  // Keeps the events added by the closing itself, since the setup above has already written some.
  const Rows added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // The reconciliation, with its proof, comes before the pause event, so a reader of the log sees
  // why an uncertain attempt could be closed.
  EXPECT_EQ(added, (Rows{R"(machine_prestart_reconciled {"native_connections_closed":true,)"
                         R"("proof":"admitted_without_turn_dispatch"})",
                         R"(machine_launch_paused_before_start {"cancel_job_id":null,"turn_dispatched":false})"}));
}

TEST_F(Recovery, AnUncertainCancellationNeedsNoLaunchLease) {
  uncertain_admitted();
  // The same foreign lease that refuses a pause in the test before; a cancellation is let through.
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  cancel_job();
  EXPECT_EQ(prestart(false), "true");
  EXPECT_EQ(attempt(), "aborted|1|-|-");
  // A job no longer held by this host keeps its row.
  EXPECT_EQ(job(), "leased|machine-host-other|-");
}

TEST_F(Recovery, TheCancellationCheckStopsAtTheTurnBoundary) {
  auto none = check_prestart_cancellation(*db, "d0", kGeneration);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  set_thread("th-d0");
  set_phase("turn_starting");
  // Past the boundary the check is an error rather than "false", so a caller cannot mistake it for
  // "no cancellation, go on".
  EXPECT_EQ(outcome(check_prestart_cancellation(*db, "d0", kGeneration)),
            kRefused + "prestart cancellation check crossed turn boundary");
}

// ------------------------------------------------------------------ recovery

TEST_F(Recovery, APausedLaunchStartsOverWithItsJobHeldAgain) {
  ASSERT_EQ(prestart(true), "true");
  // The clock is read before and after the activation, so the new lease end must lie between the
  // two readings plus kRecoveryLeaseMs. This avoids depending on how long the call takes.
  const std::int64_t before = sdb::unix_time_ms();
  EXPECT_EQ(activate(), "preparing");
  const auto row = attempt();
  // The attempt had no client message id, so a new one is made: the prefix and 32 lowercase hex
  // digits. The stop flag and the error text are reset with it.
  EXPECT_TRUE(std::regex_match(row, std::regex("preparing\\|0\\|-\\|machine-input-[0-9a-f]{32}"))) << row;
  EXPECT_EQ(job(), "leased|" + std::string(kGeneration) + "|-");
  const auto lease = std::stoll(rows(*db, "SELECT lease_until FROM supervisor_jobs WHERE id='job-d0'").at(0));
  EXPECT_GE(lease, before + kRecoveryLeaseMs);
  EXPECT_LE(lease, sdb::unix_time_ms() + kRecoveryLeaseMs);
  EXPECT_EQ(fork(), "running|2");
  // Read after the activation and still equal to the previous hash in the event: with no new
  // command the prompt does not change.
  const std::string sha = rows(*db, "SELECT prompt_sha256 FROM machine_attempts").at(0);
  EXPECT_EQ(events().back(),
            R"(machine_recovery_activated {"previous_client_message_id":null,"previous_phase":"paused_before_start",)"
            R"("previous_prompt_sha256":")" + sha + "\"}");
  // The restarted attempt is the current launch again.
  EXPECT_EQ(prestart(true), "true");
  // The first 22 characters are "paused_before_start|1|"; the rest holds the generated message id
  // and is left out.
  EXPECT_EQ(attempt().substr(0, 22), "paused_before_start|1|");
}

TEST_F(Recovery, AnUnchangedPromptKeepsItsMessageAndAChangedOneGetsANewOne) {
  set_thread("th-d0");
  set_phase("thread_ready");
  // A message id that already exists, so that reuse can be told from a newly made one.
  run("UPDATE machine_attempts SET client_message_id='machine-input-old'");
  ASSERT_EQ(prestart(true), "true");
  // The attempt has a thread, so it reopens as thread_ready; one without a thread goes back to
  // preparing.
  EXPECT_EQ(activate(), "thread_ready");
  EXPECT_EQ(attempt(), "thread_ready|0|-|machine-input-old");

  const std::string old_sha = rows(*db, "SELECT prompt_sha256 FROM machine_attempts").at(0);
  ASSERT_EQ(prestart(true), "true");
  // A steer command for the whole run, with no fork named, changes the prompt that the next
  // activation builds. The changed prompt must not go out under the old message id.
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',900,NULL,"
      "'user_command_accepted',?1,1)",
      R"({"direction":{"operation":"steer","instruction":"add tests"}})");
  EXPECT_EQ(activate(), "thread_ready");
  const auto row = attempt();
  EXPECT_TRUE(std::regex_match(row, std::regex("thread_ready\\|0\\|-\\|machine-input-[0-9a-f]{32}"))) << row;
  EXPECT_NE(rows(*db, "SELECT prompt_sha256 FROM machine_attempts").at(0), old_sha);
  // The rebuilt payload is written to both the attempt and its launch job; the two must stay
  // identical.
  EXPECT_EQ(rows(*db, "SELECT a.payload_json=j.payload_json FROM machine_attempts a JOIN supervisor_jobs j ON "
                      "j.id=a.launch_job_id"),
            Rows{"1"});
  // Two activations have been logged by now, so the latest is picked. It keeps the replaced id,
  // which the attempt row no longer holds.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.previous_client_message_id') FROM "
                      "supervisor_events WHERE kind='machine_recovery_activated' ORDER BY seq DESC LIMIT 1"),
            Rows{"machine-input-old"});
}

TEST_F(Recovery, APausedLaunchWhoseReceiptChangedIsNotRestarted) {
  ASSERT_EQ(prestart(true), "true");
  const auto count = event_count();
  // A single added full stop is enough to refuse: the receipt is compared as exact text.
  run("UPDATE supervisor_jobs SET error_text='Host paused before turn dispatch.' WHERE id='job-d0'");
  EXPECT_EQ(activate(), kRefused + "paused launch receipt changed");
  // The text is right again but the status is not failed, so the other half of the receipt is
  // tested alone.
  run("UPDATE supervisor_jobs SET error_text='Host paused before turn dispatch',status='complete' WHERE id='job-d0'");
  EXPECT_EQ(activate(), kRefused + "paused launch receipt changed");
  // The fork update made before the refusal is rolled back too.
  EXPECT_EQ(fork(), "waiting|1");
  EXPECT_EQ(attempt(), "paused_before_start|1|-|-");
  EXPECT_EQ(event_count(), count);
}

TEST_F(Recovery, APausedTurnGetsOneResumeJob) {
  paused_after_turn();
  // The seq of 700 comes back below as through_seq, the last command the resume job takes into
  // account.
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',700,NULL,"
      "'user_command_accepted',?1,1)",
      R"({"direction":{"operation":"steer","instruction":"add tests"}})");
  EXPECT_EQ(activate(), "running");
  const std::string id = resume_job_id("d0", "th-d0", "tu");
  EXPECT_TRUE(std::regex_match(id, std::regex("machine-resume-[0-9a-f]{64}"))) << id;
  // The id is a hash of the dispatch, thread and turn ids as a JSON array, with nothing random in
  // it. Repeating the activation therefore leads to the same job instead of a second one.
  EXPECT_EQ(id, "machine-resume-" + vorlith_core::sha256_hex(R"(["d0","th-d0","tu"])"));
  // The id is also the idempotency key, and the job waits as pending with no attempts made.
  EXPECT_EQ(rows(*db, "SELECT id||'|'||idempotency_key||'|'||kind||'|'||status||'|'||attempts FROM supervisor_jobs "
                      "WHERE kind='branch_followup'"),
            Rows{id + "|" + id + "|branch_followup|pending|0"});
  EXPECT_EQ(rows(*db, "SELECT job_id||'|'||dispatch_id||'|'||prior_turn_id||'|'||through_seq FROM "
                      "machine_resume_jobs"),
            Rows{id + "|d0|tu|700"});
  const auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='" + id + "'").at(0);
  auto control = vorlith_supervisor::load_control_payload(payload);
  ASSERT_TRUE(control);
  // std::get throws if the payload holds another kind of control, which fails the test.
  const auto& followup = std::get<vorlith_supervisor::ControlBranchFollowup>(control->value);
  EXPECT_EQ(followup.agent_type, "codex");
  EXPECT_EQ(followup.dispatch_id, "d0");
  EXPECT_TRUE(followup.instruction.starts_with(kContinuationInstruction)) << followup.instruction;
  EXPECT_NE(followup.instruction.find("add tests"), std::string::npos) << followup.instruction;
  EXPECT_EQ(attempt(), "running|1|-|-");
  EXPECT_EQ(fork(), "running|1");

  // Paused again on the same turn: the phase only.
  run("UPDATE machine_attempts SET phase='paused',error_text='waiting'");
  // The resume job for this turn exists already, so the phase returns to running and the waiting
  // text is cleared, but no job is added. The activation is still logged, which gives two events
  // below.
  EXPECT_EQ(activate(), "running");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup'"), Rows{"1"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_resume_jobs"), Rows{"1"});
  EXPECT_EQ(attempt(), "running|1|-|-");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='machine_recovery_activated'"), Rows{"2"});
}

TEST_F(Recovery, RecoveryRefusals) {
  paused_after_turn();
  // Each step below breaks one condition, checks the refusal and mends it before the next. Keep
  // that order when adding a case, or an earlier refusal will hide the new one.
  const auto count = event_count();
  cancel_job();
  EXPECT_EQ(activate(), kRefused + "task no longer authorizes recovery");
  // A leased cancellation blocks recovery just as a pending one does; once it is complete, the
  // next check is reached.
  run("UPDATE supervisor_jobs SET status='leased' WHERE id='cx'");
  EXPECT_EQ(activate(), kRefused + "task no longer authorizes recovery");
  run("UPDATE supervisor_jobs SET status='complete' WHERE id='cx'");
  control_row("sent");
  EXPECT_EQ(activate(), kRefused + "recovery must reconcile pending protocol receipts first");
  // An acknowledged control is settled and no obstacle after a turn, unlike before the first turn,
  // where it counts as execution evidence.
  run("UPDATE machine_controls SET state='acknowledged'");
  // The attempt still says its processes stopped; the turn's own row must say so too.
  run("UPDATE machine_turns SET processes_stopped=0");
  EXPECT_EQ(activate(), kRefused + "recovery has no exact stopped turn receipt");
  run("UPDATE machine_turns SET processes_stopped=1");
  run("UPDATE ensemble_runs SET status='cancelled' WHERE id='r'");
  EXPECT_EQ(activate(), kRefused + "task no longer authorizes recovery");
  run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  run("UPDATE machine_attempts SET processes_stopped=0");
  EXPECT_EQ(activate(), kRefused + "recovery has no process stop receipt");
  // No refusal has left an event or a resume job behind.
  EXPECT_EQ(event_count(), count);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup'"), Rows{"0"});
  set_phase("running");
  run("UPDATE machine_attempts SET processes_stopped=1");
  EXPECT_EQ(activate(), kRefused + "task is not paused for recovery");
}

TEST_F(Recovery, APausedLaunchWithExecutionEvidenceIsNotRestarted) {
  ASSERT_EQ(prestart(true), "true");
  // The evidence is added after the pause, so activation has to check for it again and cannot rely
  // on the check made at closing.
  set_thread("th-d0");
  control_row("acknowledged");
  EXPECT_EQ(activate(), kRefused + "prestart recovery conflicts with execution evidence");
}

TEST_F(Recovery, TheWaitingReasonIsCutAndThePhaseKept) {
  ASSERT_EQ(prestart(true), "true");
  std::string reason;
  // Alternates a one-byte and a two-byte character: 2500 characters in 3750 bytes. The limit
  // counts characters, so 2000 of them, or 3000 bytes, remain. A cut at 2000 bytes would split a
  // character in half.
  for (int i = 0; i < 2500; ++i) reason += (i % 2) ? "\xC3\xA9" : "a";
  ASSERT_EQ(outcome(record_machine_recovery_waiting(*db, "d0", kGeneration, reason)), "ok");
  const std::string cut(vorlith_core::utf8::first_chars(reason, 2000));
  EXPECT_EQ(rows(*db, "SELECT error_text FROM machine_attempts"), Rows{cut});
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.reason') FROM supervisor_events WHERE "
                      "kind='machine_recovery_waiting'"),
            Rows{cut});
  EXPECT_EQ(rows(*db, "SELECT phase FROM machine_attempts"), Rows{"paused_before_start"});
  // A reason can be recorded while the attempt is paused; an aborted one refuses it.
  run("UPDATE machine_attempts SET phase='aborted'");
  EXPECT_EQ(outcome(record_machine_recovery_waiting(*db, "d0", kGeneration, "x")),
            kRefused + "task is not paused for recovery");
}

TEST_F(Recovery, TheMaterializedWorktreeSourceAndLeaseReaders) {
  // These readers take the raw connection, so one lock is held across the calls.
  auto locked = db->lock_connection();
  auto source = materialized_worktree_source(locked.db(), "d0");
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(*source, (std::pair<std::string, std::string>{"/src", "/src/.git"}));
  // An unknown id is a missing-row error in both readers, not an empty pair or a false "not held".
  EXPECT_EQ(outcome(materialized_worktree_source(locked.db(), "nope")), sdb::no_row_error().display());
  auto held = launch_lease_held(locked.db(), "job-d0", kGeneration);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(outcome(launch_lease_held(locked.db(), "nope", kGeneration)), sdb::no_row_error().display());
}

// ------------------------------------------------------------------ crash

// The other process of the crash tests below (disabled, so that only they
// run it): closes or activates and ends at the seam VORLITH_TEST_RECOVERY_SEAM.
TEST(RecoveryCrashChild, DISABLED_EndsAtTheSeam) {
  const char* path = std::getenv("VORLITH_TEST_MACHINE_RECOVERY_DB");
  const char* where = std::getenv("VORLITH_TEST_RECOVERY_SEAM");
  // Skips when the variables are absent, so running disabled tests by hand does no harm.
  if (!path || !where) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  // _exit ends the process without destructors or exit handlers, as a crash would. Status 1 means
  // the database did not open, 2 that the call returned without stopping at the seam; the parent
  // expects 42.
  if (!db) ::_exit(1);
  const int seam = std::atoi(where);
  set_recovery_seam_for_tests(static_cast<RecoverySeam>(seam), &end_process);
  // Chooses the function by the numeric order of the enum: the prestart seams must stay below
  // activation_after_fork, and the activation seams from there on.
  if (seam < static_cast<int>(RecoverySeam::activation_after_fork))
    (void)prestart_machine_attempt(*db, "d0", kGeneration, true);
  else
    (void)activate_machine_recovery(*db, "d0", kGeneration);
  ::_exit(2);
}

class RecoveryCrash : public Recovery {
 protected:
  // Closes this process's handle before the child opens the file and reopens it afterwards, so the
  // later reads come from the file and not from an old connection. The name passed on must match
  // the disabled test above.
  int crash(RecoverySeam seam) {
    db.reset();
    auto child = vorlith_testkit::run_self(
        "RecoveryCrashChild.DISABLED_EndsAtTheSeam",
        {"VORLITH_TEST_MACHINE_RECOVERY_DB=" + path().string(),
         "VORLITH_TEST_RECOVERY_SEAM=" + std::to_string(static_cast<int>(seam))});
    const int status = child.wait();
    open();
    return status;
  }
  // Joins the attempt, launch job, fork and the counts of events and jobs, so a partly stored
  // change in one of them shows as a difference.
  std::string state() {
    return attempt() + "#" + job() + "#" + fork() + "#" + std::to_string(event_count()) + "#" +
           rows(*db, "SELECT COUNT(*) FROM supervisor_jobs").at(0);
  }
};

TEST_F(RecoveryCrash, APrestartClosingCutShortLeavesNothing) {
  // The cancel job is needed to reach the seam after the cancel lease; its own row is compared as
  // well.
  cancel_job();
  const auto before = state() + job("cx");
  for (auto seam : {RecoverySeam::prestart_after_attempt, RecoverySeam::prestart_after_launch_job,
                    RecoverySeam::prestart_between_events, RecoverySeam::prestart_after_cancel_lease}) {
    SCOPED_TRACE(static_cast<int>(seam));
    // A status other than 42 means the seam was not hit, and an unchanged state would then prove
    // nothing.
    ASSERT_EQ(crash(seam), 42);
    EXPECT_EQ(state() + job("cx"), before);
  }
  // After four cut attempts the same closing still succeeds, and the waiting cancellation still
  // decides its outcome.
  EXPECT_EQ(prestart(true), "true");
  EXPECT_EQ(attempt(), "aborted|1|-|-");
}

TEST_F(RecoveryCrash, AnUncertainPrestartCutBetweenItsEventsLeavesNothing) {
  uncertain_admitted();
  const auto before = state();
  // Covers the path of an uncertain attempt, which writes a reconciliation event before the pause
  // event; neither may remain alone.
  ASSERT_EQ(crash(RecoverySeam::prestart_between_events), 42);
  EXPECT_EQ(state(), before);
}

TEST_F(RecoveryCrash, AnActivationCutShortLeavesNothingAndIsRepeatedWithTheSameIds) {
  paused_after_turn();
  const auto before = state();
  // One cut comes after the fork change and one after the resume job is added. Both must vanish,
  // as the changes belong to a single transaction.
  for (auto seam : {RecoverySeam::activation_after_fork, RecoverySeam::activation_after_resume_job}) {
    SCOPED_TRACE(static_cast<int>(seam));
    ASSERT_EQ(crash(seam), 42);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_resume_jobs"), Rows{"0"});
  }
  EXPECT_EQ(activate(), "running");
  // The stored job id equals the one computed from the ids alone, so the crashes have not altered
  // it.
  EXPECT_EQ(rows(*db, "SELECT job_id FROM machine_resume_jobs"), Rows{resume_job_id("d0", "th-d0", "tu")});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup'"), Rows{"1"});
}

TEST_F(RecoveryCrash, ARestartCutShortLeavesThePausedLaunch) {
  ASSERT_EQ(prestart(true), "true");
  const auto before = state();
  // The same seam as above, but reached from a launch paused before its first turn instead of from
  // a paused turn.
  ASSERT_EQ(crash(RecoverySeam::activation_after_fork), 42);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(activate(), "preparing");
}

}  // namespace
