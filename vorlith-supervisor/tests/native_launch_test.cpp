// vorlith-tests: one thread
// The native launch guard on a real session database file: the persisted
// machine_attempts row of a codex fork's launch, checked against itself,
// the caller's host generation and the supervisor's rows, and whether the
// execution is provably stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;

// Reduces a result to "ok" or its error text, so tests can compare both outcomes as strings.
template <class T>
std::string outcome(const DbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// The defaults describe a running attempt with a thread and a turn. Tests change single fields to
// break one condition at a time; an empty optional is stored as NULL, except for the prompt
// digest.
struct AttemptRow {
  std::string payload_json;
  // Left empty, attempt() derives it from the payload's prompt. Set it to store a digest that does
  // not fit.
  std::optional<std::string> prompt_sha256;
  std::string phase = "running";
  std::optional<std::string> thread_id = "th";
  std::optional<std::string> turn_id = "tu";
  std::optional<std::string> turn_status;
  std::optional<std::string> configuration;
  std::int64_t processes_stopped = 0;
};

AttemptRow row_of(std::string payload_json) {
  AttemptRow row;
  row.payload_json = std::move(payload_json);
  return row;
}

class NativeLaunch : public SessionDbTest {
 protected:
  NativeLaunch() : SessionDbTest("vorlith-native-launch") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 1), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // The raw text is kept beside the decoded payload because the launch check compares bytes: two
    // texts that decode alike can still differ.
    job_payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0);
    auto decoded = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(job_payload);
    ASSERT_TRUE(decoded);
    payload = *decoded;
  }

  // The machine row of dispatch d0, rewriting an earlier one.
  void attempt(const AttemptRow& a) {
    // A payload that cannot be decoded has no prompt to hash, so 64 zeros fill the column and the
    // broken row can still be stored for the test.
    auto prompt = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(a.payload_json);
    std::string digest =
        a.prompt_sha256.value_or(prompt ? vorlith_core::sha256_hex(prompt->prompt) : std::string(64, '0'));
    // The upsert lets a test call attempt() repeatedly for the same dispatch. The IDs and host
    // generation "g1" are fixed here, so a mismatch in those has to come from the payload, the
    // caller or the supervisor's rows.
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
        "prompt_sha256,phase,thread_id,turn_id,turn_status,configuration_json,processes_stopped,created_at,updated_at) "
        "VALUES('d0','job-d0','r','f0','g1','c',?1,?2,?3,?4,?5,?6,?7,?8,1,1) ON CONFLICT(dispatch_id) DO UPDATE SET "
        "payload_json=?1,prompt_sha256=?2,phase=?3,thread_id=?4,turn_id=?5,turn_status=?6,configuration_json=?7,"
        "processes_stopped=?8",
        a.payload_json, digest, a.phase, a.thread_id, a.turn_id, a.turn_status, a.configuration, a.processes_stopped);
  }
  // Uses the job's own text unchanged, which makes this the row that passes verification.
  AttemptRow current() const { return row_of(job_payload); }

  std::string verify(const std::string& generation = "g1") {
    auto locked = db->lock_connection();
    return outcome(verify_native_launch_current(locked.db(), "d0", generation));
  }
  // "yes", "no" or the error.
  std::string stopped() {
    auto locked = db->lock_connection();
    // A failed load returns its error text, so it cannot be mistaken for a "no" from the stop
    // check.
    auto loaded = load_persisted_machine_launch(locked.db(), "d0");
    if (!loaded) return loaded.error().display();
    auto answer = native_execution_stopped(locked.db(), *loaded);
    if (!answer) return answer.error().display();
    return *answer ? "yes" : "no";
  }

  std::string job_payload;
  vorlith_core::types::LaunchBranchPayload payload;
};

TEST(MachineAttemptTexts, PhasesAndTurnStatusesReadOnlyTheirExactTexts) {
  EXPECT_EQ(read_machine_attempt_phase("paused_before_start"), MachineAttemptPhase::paused_before_start);
  EXPECT_EQ(read_machine_attempt_phase("thread_ready"), MachineAttemptPhase::thread_ready);
  // Matching is case-sensitive, and a near miss such as "complete" for "completed" reads as
  // nothing rather than as the closest value.
  EXPECT_EQ(read_machine_attempt_phase("Running"), std::nullopt);
  EXPECT_EQ(read_machine_turn_status("interrupted"), MachineTurnStatus::interrupted);
  EXPECT_EQ(read_machine_turn_status("complete"), std::nullopt);
  // Each status has to survive being written out and read back.
  for (auto s : {MachineTurnStatus::completed, MachineTurnStatus::interrupted, MachineTurnStatus::failed})
    EXPECT_EQ(read_machine_turn_status(native_turn_status_value(s)), s);
}

TEST_F(NativeLaunch, ACurrentLaunchIsReturnedWhole) {
  auto row = current();
  row.turn_status = "completed";
  // The JSON text null is a stored configuration, unlike an SQL NULL. It must come back as a
  // present value holding JSON null, as checked below.
  row.configuration = "null";
  attempt(row);
  auto locked = db->lock_connection();
  auto loaded = verify_native_launch_current(locked.db(), "d0", "g1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->launch_job_id, "job-d0");
  EXPECT_EQ(loaded->payload, payload);
  EXPECT_EQ(loaded->phase, MachineAttemptPhase::running);
  EXPECT_EQ(loaded->turn_status, MachineTurnStatus::completed);
  ASSERT_TRUE(loaded->configuration);
  EXPECT_TRUE(loaded->configuration->is_null());
  EXPECT_FALSE(loaded->processes_stopped);
  // A dispatch without a row gives the store's ordinary no-row error, not an integrity error.
  EXPECT_EQ(outcome(load_persisted_machine_launch(locked.db(), "d9")), no_row_error().display());
}

TEST_F(NativeLaunch, APersistedLaunchMustKeepItsFingerprint) {
  const std::string changed = "integrity: machine dispatch: persisted launch fingerprint changed";
  auto upper = current();
  upper.prompt_sha256 = vorlith_core::sha256_hex(payload.prompt);
  // Still the same hash value, but the fingerprint is compared as text and expected in lower case.
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : *upper.prompt_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  attempt(upper);
  EXPECT_EQ(verify(), changed);

  auto other = payload;
  // The prompt and so its digest still fit. What fails is the payload naming "d9" inside the row
  // of dispatch "d0".
  other.dispatch_id = "d9";
  attempt(row_of(encode_launch_branch_payload(other)));
  EXPECT_EQ(verify(), changed);

  auto edited = current();
  // One added space gives a different digest, which stands for a prompt edited after it was
  // stored.
  edited.prompt_sha256 = vorlith_core::sha256_hex(payload.prompt + " ");
  attempt(edited);
  EXPECT_EQ(verify(), changed);

  // Most of the payload's fields are missing, so it cannot be decoded and is reported as corrupt
  // rather than as a changed fingerprint.
  attempt(row_of(R"({"dispatch_id":"d0"})"));
  EXPECT_EQ(verify(), "integrity: machine dispatch: corrupt persisted launch");
}

TEST_F(NativeLaunch, AnotherGenerationIsRefusedBeforeAnySupervisorRowIsRead) {
  attempt(current());
  EXPECT_EQ(verify(), "ok");
  // With the fork no longer codex the supervisor check would fail too.
  exec(*db, "UPDATE ensemble_forks SET agent_type='claude'");
  // The generation and the fork are both wrong here, and the generation is what gets reported.
  // With the right generation, the next check reaches the fork and fails there.
  EXPECT_EQ(verify("g2"), "integrity: machine dispatch: Host generation changed");
  EXPECT_EQ(verify(), "integrity: machine dispatch: branch attempt or canonical launch changed");
}

TEST_F(NativeLaunch, TheSupervisorRowsMustDescribeTheSameLaunchByteForByte) {
  const std::string changed = "integrity: machine dispatch: branch attempt or canonical launch changed";
  // The persisted text in declared order, the job's as run creation wrote it.
  attempt(row_of(encode_launch_branch_payload(payload)));
  // Guards the test itself: if both encodings were the same text, the refusal below would not show
  // that bytes are compared.
  ASSERT_NE(encode_launch_branch_payload(payload), job_payload);
  EXPECT_EQ(verify(), changed);

  attempt(current());
  EXPECT_EQ(verify(), "ok");
  for (const char* change : {"UPDATE ensemble_forks SET attempt=2", "UPDATE ensemble_forks SET tile_id='t9'",
                             "UPDATE ensemble_forks SET cwd='/elsewhere'"}) {
    // Each change is undone before the next, so every refusal has a single cause. ROLLBACK TO
    // leaves the savepoint open, which is why RELEASE follows.
    exec(*db, "SAVEPOINT s");
    exec(*db, change);
    EXPECT_EQ(verify(), changed) << change;
    exec(*db, "ROLLBACK TO s; RELEASE s");
  }
  EXPECT_EQ(verify(), "ok");
}

TEST_F(NativeLaunch, OnlyProvablyEndedTurnsCountAsStopped) {
  auto row = current();
  row.phase = "terminal";
  row.turn_status = "completed";
  attempt(row);
  EXPECT_EQ(stopped(), "no");  // processes not stopped

  // The attempt's own row now claims a finished turn and stopped processes, but that claim is not
  // enough without a matching machine_turns row.
  row.processes_stopped = 1;
  attempt(row);
  EXPECT_EQ(stopped(), "no");  // no turn row proves the end
  // The thread and turn must be the "th" and "tu" that AttemptRow puts in the attempt by default.
  exec(*db, "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at) "
            "VALUES('d0','th','tu','completed',1,1)");
  EXPECT_EQ(stopped(), "yes");
  exec(*db, "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at) "
            "VALUES('d0','th','tu2',NULL,1,1)");
  EXPECT_EQ(stopped(), "no");  // another turn still runs
  exec(*db, "DELETE FROM machine_turns WHERE turn_id='tu2'");

  row.turn_status.reset();
  attempt(row);
  EXPECT_EQ(stopped(), "no");  // terminal without a turn status

  // A paused attempt counts as stopped on the same evidence as a terminal one. Changing just the
  // phase to "running" turns the answer back to "no".
  row.phase = "paused";
  row.turn_status = "completed";
  attempt(row);
  EXPECT_EQ(stopped(), "yes");
  row.phase = "running";
  attempt(row);
  EXPECT_EQ(stopped(), "no");
}

TEST_F(NativeLaunch, AnAbortedAttemptIsStoppedOnlyWhenNothingEverStarted) {
  for (const char* phase : {"aborted", "paused_before_start"}) {
    // Clears what the previous phase left behind. Its last insert, the dispatch event, is not
    // removed at the end of the pass and would make the next phase's first answer "no".
    exec(*db, "DELETE FROM machine_controls; DELETE FROM machine_command_owners; DELETE FROM supervisor_events WHERE "
              "kind='machine_turn_dispatch_started'");
    AttemptRow row = current();
    row.phase = phase;
    // The thread ID stays set: having a thread does not count as having started, but a turn would.
    row.turn_id.reset();
    row.processes_stopped = 1;
    attempt(row);
    EXPECT_EQ(stopped(), "yes") << phase;

    // Even a rejected control is evidence that a turn may have existed, so the attempt is no
    // longer provably unstarted. The command owner and the dispatch event below are each tried
    // alone for the same reason.
    exec(*db, "INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,"
              "state,payload_json,created_at,updated_at) VALUES('c','job-d0','d0','g1','th','tu','steer','rejected',"
              "'{}',1,1)");
    EXPECT_EQ(stopped(), "no") << phase;
    exec(*db, "DELETE FROM machine_controls");

    exec(*db, "INSERT INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) "
              "VALUES('d0','th','tu','i',1)");
    EXPECT_EQ(stopped(), "no") << phase;
    exec(*db, "DELETE FROM machine_command_owners");

    exec(*db, "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',90,'f0',"
              "'machine_turn_dispatch_started','{\"dispatch_id\":\"d0\"}',1)");
    EXPECT_EQ(stopped(), "no") << phase;
  }
}

}  // namespace
