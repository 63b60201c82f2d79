// vorlith-tests: one thread
// Applying a parent's wake decision on a real session database file, as
// the wake turn does: validated and applied action by action inside one
// BEGIN IMMEDIATE, so that any refusal leaves nothing of the decision.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/claim_passes.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/wake/wake_decisions.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using vorlith_core::types::SupervisorAction;
using Rows = std::vector<std::string>;
using Actions = std::vector<SupervisorAction>;

SupervisorAction followup(std::string fork, std::string text = "add tests") {
  return {SupervisorAction::RequestBranchFollowup{std::move(fork), std::move(text)}};
}
SupervisorAction cancel(std::string fork) { return {SupervisorAction::CancelBranch{std::move(fork), "enough"}}; }
SupervisorAction retry(std::string fork) { return {SupervisorAction::RetryBranch{std::move(fork), "again"}}; }
SupervisorAction question(std::string text = "which one?") {
  return {SupervisorAction::RequestUserInput{std::move(text)}};
}
SupervisorAction complete(std::string winner) { return {SupervisorAction::DeclareRunComplete{std::move(winner)}}; }

// Applies `actions` of wake job `job` as the wake turn does.
DbResult<void> decide_on(sqlite3* db, const std::string& job, const Actions& actions, std::int64_t now) {
  // The whole list is checked before the first write, because conflicts between actions, such as a
  // completion next to a retry, can only be seen across the list.
  if (auto ok = validate_wake_actions(db, job, actions); !ok) return ok;
  // The index is part of an action's identity: action 0 of job w gets the key wake-action:w:0 and,
  // where it queues a control job, the id control-w-0. Reordering a decision therefore changes its
  // keys.
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (auto ok = apply_supervisor_actions(db, job, "r", static_cast<std::int64_t>(i), actions[i], now); !ok)
      return ok;
  return {};
}

// Leaves out the events that creating a run writes, so a test sees just what its decisions added.
// Those events still use up sequence numbers: a run of one fork has its first decision event at 3,
// a run of two forks at 4. Run-level events have a null fork, shown as an empty field.
const std::string kDecisionEvents =
    "SELECT seq,COALESCE(fork_id,''),kind,payload_json FROM supervisor_events WHERE run_id='r' AND kind NOT IN "
    "('run_created','branch_dispatch_requested','flow_graph_registered') ORDER BY seq";
// Attempt and dispatch id are included because a retry changes both, while a cancellation changes
// the status and keeps them.
const std::string kForks = "SELECT id,status,attempt,dispatch_id FROM ensemble_forks WHERE run_id='r' ORDER BY ordinal";
const std::string kJobs = "SELECT id,kind,status FROM supervisor_jobs WHERE run_id='r' ORDER BY id";

class WakeDecisions : public SessionDbTest {
 protected:
  WakeDecisions() : SessionDbTest("vorlith-wake-decisions") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // The parent rows go in before any run is created, so a derived fixture has to call this SetUp
    // before its own create().
    exec(*db, kParentSeed);
  }

  void create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // The wake covers events up to 100, far above what creating a run writes. A test that needs an
    // event the wake has not covered must therefore number it 101 or higher.
    wake("w", 100);
  }
  void wake(const std::string& id, std::int64_t event_to_seq) {
    // The job starts out leased until 99999, well after the 5000 at which decide() applies
    // actions. The id also serves as the idempotency key, so a second wake in a test needs a new
    // id.
    run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r','wake_parent',?1,?2,'leased',1,1,'o',99999,1,1)",
        id, R"({"event_to_seq":)" + std::to_string(event_to_seq) + "}");
  }
  void set(const std::string& fork, const std::string& status) {
    run("UPDATE ensemble_forks SET status=?2 WHERE run_id='r' AND id=?1", fork, status);
  }
  void event(std::int64_t seq, const std::string& kind, const std::string& payload = "{}") {
    // The caller picks the sequence number, which lets a test place an event exactly on or just
    // past the end of the wake's range.
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',?1,NULL,?2,?3,1)",
        seq, kind, payload);
  }

  std::string validate(const Actions& actions) {
    // Runs the check alone, without a transaction or an apply step, so many lists can be tried
    // against the same run.
    auto locked = db->lock_connection();
    auto ok = validate_wake_actions(locked.db(), "w", actions);
    return ok ? "ok" : ok.error().display();
  }
  std::string decide(const Actions& actions, const std::string& job = "w") {
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    // An error returned by the lambda makes the transaction roll back, and its text is handed to
    // the test. The fixed time 5000 keeps timestamps repeatable.
    auto ok = run_in_transaction(c, TransactionKind::Immediate, [&] { return decide_on(c, job, actions, 5000); });
    return ok ? "ok" : ok.error().display();
  }
  int total_changes() {
    auto locked = db->lock_connection();
    return sqlite3_total_changes(locked.db());
  }
};

TEST_F(WakeDecisions, TheActionListIsCheckedAsAWhole) {
  create(supervised_run_request("r", 3));
  struct Case {
    Actions actions;
    std::string expected;
  };
  // Two lifecycle actions on one fork are refused even when they are identical. A completion
  // tolerates no lifecycle action and no second completion beside it, but questions may accompany
  // it and may repeat.
  for (const auto& c : std::vector<Case>{
           {{}, "ok"},
           {{followup("f0"), cancel("f0")}, "schema: multiple lifecycle actions for fork"},
           {{retry("f1"), retry("f1")}, "schema: multiple lifecycle actions for fork"},
           {{cancel("f0"), retry("f1"), followup("f2"), question()}, "ok"},
           {{complete("f0"), retry("f1")}, "schema: conflicting supervisor actions"},
           {{complete("f0"), complete("f0")}, "schema: conflicting supervisor actions"},
           {{complete("f0"), question(), question()}, "ok"},
       })
    EXPECT_EQ(validate(c.actions), c.expected) << c.actions.size();
  {
    // The inner scope gives the connection lock back before the test goes on using the database.
    // An unknown job is an error even with an empty list, so an empty decision is not accepted
    // blindly.
    auto locked = db->lock_connection();
    auto missing = validate_wake_actions(locked.db(), "nope", Actions{});
    EXPECT_EQ(missing ? "ok" : missing.error().display(), no_row_error().display());
  }

  // A direction the wake has not covered must be handled first.
  event(100, "user_command_accepted");
  // The end of the range is inclusive: an event at 100 counts as covered by a wake whose
  // event_to_seq is 100.
  EXPECT_EQ(validate({complete("f0")}), "ok");
  event(101, "user_command_accepted");
  // Event 101 is one past the range, so the parent has not seen that command when it declares the
  // run complete.
  EXPECT_EQ(validate({complete("f0")}), "schema: new user direction must be handled before completing this task");
  // The uncovered command holds back completion, not a retry, which keeps the run going.
  EXPECT_EQ(validate({retry("f0")}), "ok");

  // An ended run takes questions only.
  exec(*db, "UPDATE ensemble_runs SET status='complete'");
  EXPECT_EQ(validate({followup("f0")}), "schema: supervisor run is not running");
  EXPECT_EQ(validate({question(), question()}), "ok");
}

TEST_F(WakeDecisions, QuestionsAreBoundedAndBecomeRunEvents) {
  create(supervised_run_request("r", 1));
  std::string wide;
  // Each character takes three bytes in UTF-8, so the text is 4000 characters and 12000 bytes
  // long. A limit of 4000 counted in bytes would wrongly refuse it.
  for (int i = 0; i < 4000; ++i) wide += "\xE2\x82\xAC";
  // One more character, 4001 in all, is over the limit.
  EXPECT_EQ(decide({question(wide + "x")}), "schema: supervisor action text out of range");
  // Text is trimmed before its length is checked, so whitespace alone counts as empty and is
  // refused.
  EXPECT_EQ(decide({question(" \n\t ")}), "schema: supervisor action text out of range");
  // The second question has 4002 characters as given and 4000 once trimmed, so it passes. This
  // fixes the order: trim first, measure afterwards.
  EXPECT_EQ(decide({question("  first?  "), question(" " + wide + " ")}), "ok");
  auto events = rows(*db, kDecisionEvents);
  ASSERT_EQ(events.size(), 2u);
  // Sequence 3 directly follows the two events from creating a one-fork run, which shows that the
  // two refused decisions used up no number. The stored question is the trimmed text.
  EXPECT_EQ(events[0], R"(3||supervisor_user_input_requested|{"action_key":"wake-action:w:0","question":"first?"})");
  // Compared without printing 12 KB on a mismatch.
  EXPECT_TRUE(events[1] == R"(4||supervisor_user_input_requested|{"action_key":"wake-action:w:1","question":")" +
                               wide + "\"}");
  // A completed run still takes questions.
  exec(*db, "UPDATE ensemble_runs SET status='complete'");
  // Goes through the apply step as well, so an ended run must accept the write of a question and
  // not just its validation.
  EXPECT_EQ(decide({question()}, "w"), "ok");
}

TEST_F(WakeDecisions, AFollowupIsQueuedOncePerActionAndReportedEachTime) {
  create(supervised_run_request("r", 2));
  EXPECT_EQ(decide({followup("f0", " add tests ")}), "ok");
  // The same job and index give the same key, so the second pass finds the job already queued. It
  // must succeed rather than fail on the duplicate.
  EXPECT_EQ(decide({followup("f0", " add tests ")}), "ok");
  // The expected payload is built from the typed value and serialized, so the test follows the
  // encoding and checks the fields. The instruction is stored trimmed.
  const SupervisorControlPayload queued{ControlBranchFollowup{1, "r", "f0", 1, "d0", "t0", "codex", "add tests"}};
  EXPECT_EQ(rows(*db, "SELECT id,idempotency_key,status,payload_json FROM supervisor_jobs WHERE "
                      "kind='branch_followup'"),
            Rows{"control-w-0|wake-action:w:0|pending|" + queued.serialize()});
  const std::string reported =
      R"(|f0|branch_followup_requested|{"action_key":"wake-action:w:0","instruction":"add tests"})";
  // Repeating the action adds no second job but does add a second event. Both events carry the
  // same action_key, so a reader of the log must not take two events for two follow-ups.
  EXPECT_EQ(rows(*db, kDecisionEvents), (Rows{"4" + reported, "5" + reported}));

  // None of these states can take a follow-up, even though two of them, validating and retrying,
  // are not final.
  for (const char* status : {"validating", "done", "retrying"}) {
    set("f1", status);
    EXPECT_EQ(decide({followup("f1")}), "schema: followup branch is not active") << status;
  }
  // A fork outside the run gets an error of its own, distinct from that of a fork in the wrong
  // state.
  EXPECT_EQ(decide({followup("f9")}), "schema: action fork does not belong to wake run");
}

TEST_F(WakeDecisions, ARefusedActionLeavesNothingOfTheDecision) {
  create(supervised_run_request("r", 2));
  set("f1", "validating");
  // Snapshots are taken after the fork was set to validating, so that any later difference comes
  // from the decision.
  const Rows jobs = rows(*db, kJobs), events = rows(*db, kDecisionEvents), forks = rows(*db, kForks);
  // The refused action stands last, behind two acceptable ones. Their event, their cancel job and
  // the new status of f0 must all be absent afterwards.
  EXPECT_EQ(decide({question(), cancel("f0"), followup("f1")}), "schema: followup branch is not active");
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, kDecisionEvents), events);
  EXPECT_EQ(rows(*db, kForks), forks);
}

TEST_F(WakeDecisions, CancellationRetryAndCompletionChangeTheRun) {
  create(supervised_run_request("r", 3));
  set("f1", "failed");
  EXPECT_EQ(decide({cancel("f0"), retry("f1")}), "ok");
  // The cancelled fork keeps attempt 1 and dispatch d0. The retried one moves to attempt 2 with a
  // dispatch id built from fork and attempt, retry-f1-2, and f2 is untouched.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|cancelled|1|d0", "f1|running|2|retry-f1-2", "f2|running|1|d2"}));
  // The suffix 0 is the position of the cancellation in the list. The retry at position 1 queues
  // no cancel job.
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='cancel_branch'"), Rows{"control-w-0"});

  // A second wake job gives the next decision its own keys; under w, its position 0 would meet
  // control-w-0 again.
  wake("w2", 100);
  set("f2", "done");
  EXPECT_EQ(decide({complete("f2"), question("merge it?")}, "w2"), "ok");
  EXPECT_EQ(rows(*db, "SELECT status,winner_fork_id FROM ensemble_runs"), Rows{"complete|f2"});
  auto events = rows(*db, kDecisionEvents);
  // Guards the size() - 2 below, which would wrap around on an unsigned size smaller than two.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[events.size() - 2].ends_with(R"(|f2|run_declared_complete|{"winner_fork_id":"f2"})"))
      << events[events.size() - 2];
  // The completion took position 0, so the question has key 1, although the completion event
  // itself carries no action_key.
  EXPECT_TRUE(events.back().ends_with(R"({"action_key":"wake-action:w2:1","question":"merge it?"})"));
}

// ------------------------------------------------------- flow invalidation

// A flow run of author f0 -> tester f1 -> reviewer f2, each taking its code
// from the one before.
class FlowInvalidation : public WakeDecisions {
 protected:
  void SetUp() override {
    WakeDecisions::SetUp();
    // The run must exist before its first stage can be marked done. The two later stages keep the
    // state that creation gave them.
    create(flow_run_request(peer_review_chain()));
    set("f0", "done");
  }
  // The stage's dispatch has reserved inputs.
  void inputs(const std::string& fork, const std::string& dispatch) {
    // The digest is computed from the very text stored as the manifest, so the two columns agree.
    // The attempt is fixed at 1, so this helper suits first attempts only.
    run("INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
        "created_at) VALUES('r',?1,1,?2,'{}',?3,1)",
        fork, dispatch, vorlith_core::sha256_hex("{}"));
  }
};

TEST_F(FlowInvalidation, ConsumersOfARetriedStageAreStoppedOrRebuilt) {
  set("f1", "validating");
  set("f2", "done");
  // Reserved inputs tie a consumer to the old result of f0. Without these rows the retry would
  // leave both stages alone.
  inputs("f1", "d1");
  inputs("f2", "d2");
  EXPECT_EQ(decide({retry("f0")}), "ok");

  // The id is derived from run, fork and the attempt being replaced, so it can be computed again
  // later without looking anything up.
  const auto b_action = flow_rebuild_job_id("r", "f1", 1), c_action = flow_rebuild_job_id("r", "f2", 1);
  EXPECT_TRUE(std::regex_match(b_action, std::regex("flow-rebuild-[0-9a-f]{64}")));
  // The validating stage keeps its status and attempt until its stop has completed. The finished
  // one has nothing to stop and moves straight to attempt 2. Both are reached from f0, although f2
  // takes its code from f1.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|running|2|retry-f0-2", "f1|validating|1|d1", "f2|running|2|retry-f2-2"}));
  EXPECT_EQ(rows(*db, "SELECT id,status FROM supervisor_jobs WHERE kind='cancel_branch'"),
            Rows{"control-" + b_action + "-0|pending"});

  // The sequence of the retry event is read back rather than written as a constant, because the
  // invalidation records must name it as their source revision.
  auto retry_seq = rows(*db, "SELECT seq FROM supervisor_events WHERE kind='branch_retry_requested'");
  ASSERT_EQ(retry_seq.size(), 1u);
  auto invalidated = [&](const std::string& fork, const std::string& dispatch, const std::string& action) {
    // The attempt is 1 for both stages, since the record describes the attempt that became
    // invalid. For f2 that differs from the fork row, which already says 2.
    return R"({"schema_version":1,"run_id":"r","fork_id":")" + fork + R"(","attempt":1,"dispatch_id":")" + dispatch +
           R"(","source_fork_id":"f0","source_revision_seq":)" + retry_seq[0] + R"(,"action_id":")" + action + "\"}";
  };
  Rows kinds;
  for (const auto& row : rows(*db, "SELECT COALESCE(fork_id,''),kind FROM supervisor_events WHERE seq>" +
                                       retry_seq[0] + " ORDER BY seq"))
    kinds.push_back(row);
  // The order within a stage matters: the stop is requested before f1 is recorded as invalid, and
  // f2 is recorded as invalid before its rebuild is requested.
  EXPECT_EQ(kinds, (Rows{"f1|branch_cancel_requested", "f1|flow_stage_invalidated", "f2|flow_stage_invalidated",
                         "f2|flow_stage_rebuild_requested"}));
  EXPECT_EQ(rows(*db, "SELECT fork_id,payload_json FROM supervisor_events WHERE kind='flow_stage_invalidated' ORDER BY "
                      "seq"),
            (Rows{"f1|" + invalidated("f1", "d1", b_action), "f2|" + invalidated("f2", "d2", c_action)}));
  // The invalidation reads back through the flow store.
  auto locked = db->lock_connection();
  auto read = load_stage_invalidation(locked.db(), "r", "f1", "d1");
  // A successful read may still find nothing, so success and presence are asserted separately
  // before the record is used.
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->record.action_id, b_action);
}

TEST_F(FlowInvalidation, AConsumerWithoutInputsIsLeftAloneUnlessItLaunched) {
  EXPECT_EQ(decide({retry("f0")}), "ok");
  // No inputs were reserved, so nothing ties the consumers to the old result: they stay on d1 and
  // d2 at attempt 1.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|running|2|retry-f0-2", "f1|running|1|d1", "f2|running|1|d2"}));
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='flow_stage_invalidated'"), Rows{"0"});
}

TEST_F(FlowInvalidation, ALaunchedConsumerThatLostItsInputsFailsTheDecision) {
  // A leased launch job means f2 is already executing, while no inputs row says what it was given.
  // That contradiction is an error, unlike the unlaunched case above.
  exec(*db, "UPDATE supervisor_jobs SET status='leased' WHERE id='job-d2'");
  const Rows jobs = rows(*db, kJobs), events = rows(*db, kDecisionEvents), forks = rows(*db, kForks);
  // The question comes first so that the failed retry has an earlier action whose event must
  // vanish with it.
  EXPECT_EQ(decide({question(), retry("f0")}),
            "integrity: Flow dependencies: executing consumer lost its frozen inputs");
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, kDecisionEvents), events);
  EXPECT_EQ(rows(*db, kForks), forks);
}

// ------------------------------------------------------------------ crash

// The other process of the test below (disabled, so that only that test
// runs it): applies the first action of a decision and ends itself before
// the second, as a host killed mid-decision would.
TEST(WakeDecisionCrash, DISABLED_EndsBetweenActions) {
  // The variable carries the database path and also serves as the switch: running disabled tests
  // by hand skips this one.
  const char* path = std::getenv("VORLITH_TEST_WAKE_DECISION_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  if (!db) ::_exit(1);
  auto locked = db->lock_connection();
  sqlite3* c = locked.db();
  const Actions actions{followup("f0"), retry("f1")};
  (void)run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Exit codes tell the parent how far the child came: 1 for a failed open or a transaction that
    // returned, 2 for validation, 3 for the first action, 42 for the intended end. _exit runs no
    // destructors, so neither a rollback nor a close happens and SQLite must discard the open
    // transaction itself.
    if (auto ok = validate_wake_actions(c, "w", actions); !ok) ::_exit(2);
    if (auto ok = apply_supervisor_actions(c, "w", "r", 0, actions[0], 5000); !ok) ::_exit(3);
    ::_exit(42);
  });
  ::_exit(1);
}

TEST_F(WakeDecisions, ADecisionCutShortLeavesNothingAndAppliesTheSameAgain) {
  create(supervised_run_request("r", 2));
  set("f1", "failed");
  auto state = [&] {
    Rows all;
    // The three queries are joined in a fixed order, so one comparison covers forks, jobs and
    // events.
    for (const auto& query : {kForks, kJobs, kDecisionEvents}) {
      auto part = rows(*db, query);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const Rows before = state();
  // Closes this process's connection before another process writes to the same file.
  db.reset();

  auto child = vorlith_testkit::run_self("WakeDecisionCrash.DISABLED_EndsBetweenActions", {std::string("VORLITH_TEST_WAKE_DECISION_DB=") + path().string()});
  // Without exactly 42 the child may never have written anything, and the unchanged state below
  // would prove nothing.
  ASSERT_EQ(child.wait(), 42);

  open();
  EXPECT_EQ(state(), before);
  // The same job and positions are used again. If part of the first attempt had survived, its keys
  // would already be taken or f1 would no longer be failed.
  EXPECT_EQ(decide({followup("f0"), retry("f1")}), "ok");
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE id IN ('control-w-0','job-retry-f1-2') ORDER BY id"),
            (Rows{"control-w-0", "job-retry-f1-2"}));
}

// ---------------------------------------------------------- stage rebuilds

// f1 and f2 were validating when f0 was retried: both are stopped; the
// stops complete as the backend's control completion would leave them.
class StageRebuilds : public FlowInvalidation {
 protected:
  void SetUp() override {
    FlowInvalidation::SetUp();
    set("f1", "validating");
    set("f2", "validating");
    inputs("f1", "d1");
    inputs("f2", "d2");
    // The retry queues one stop for each of the two validating stages. The statements after it
    // play the part of those stops finishing.
    ASSERT_EQ(decide({retry("f0")}), "ok");
    exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='cancel_branch'");
    // The times 10 and 20 put f1 ahead of f2 in a pass that takes the oldest first.
    exec(*db, "UPDATE ensemble_forks SET status='cancelled',updated_at=CASE id WHEN 'f1' THEN 10 ELSE 20 END WHERE "
              "id IN ('f1','f2')");
  }
  std::string resume(std::int64_t now = 7000) {
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    // The pass gets a transaction of its own, as a decision does. Its time is passed in because it
    // ends up on the wake job the pass queues.
    auto ok = run_in_transaction(c, TransactionKind::Immediate, [&] { return resume_pending_rebuilds(c, now); });
    return ok ? "ok" : ok.error().display();
  }
  Rows blocked() {
    return rows(*db, "SELECT fork_id,payload_json FROM supervisor_events WHERE kind='flow_stage_rebuild_blocked' "
                     "ORDER BY seq");
  }
  // Attempt 1 is the one that was invalidated, so the id stays the same after the stage has moved
  // to attempt 2.
  std::string stop_of(const std::string& fork) { return "control-" + flow_rebuild_job_id("r", fork, 1) + "-0"; }
};

TEST_F(StageRebuilds, CompletedStopsAreRebuiltOnce) {
  // A stop still leased keeps its stage out of the pass.
  run("UPDATE supervisor_jobs SET status='leased' WHERE id=?1", stop_of("f2"));
  EXPECT_EQ(resume(), "ok");
  // Just f1 is rebuilt; f2 stays cancelled at attempt 1 until its own stop is complete, and the
  // waiting stage does not make the pass fail.
  EXPECT_EQ(rows(*db, "SELECT id,status,attempt FROM ensemble_forks WHERE id IN ('f1','f2') ORDER BY id"),
            (Rows{"f1|running|2", "f2|cancelled|1"}));
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='launch_branch' AND fork_id='f1' AND "
                      "status='pending'"),
            Rows{"1"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='flow_stage_rebuild_requested' AND "
                      "fork_id='f1'"),
            Rows{"1"});
  EXPECT_TRUE(blocked().empty());
}

TEST_F(StageRebuilds, AStageThatCannotBeRebuiltIsBlockedOnce) {
  // Takes away the stored graph and the policy but keeps the invalidations and the completed
  // stops, so the stages are still candidates that cannot be rebuilt.
  exec(*db, "DELETE FROM supervisor_flow_dependencies");
  exec(*db, "DELETE FROM supervisor_flow_inputs");
  exec(*db, "DELETE FROM supervisor_flow_stages");
  exec(*db, "DELETE FROM supervisor_flow_runs");
  exec(*db, "UPDATE ensemble_runs SET policy_json='{}'");
  // A stage that cannot be rebuilt is recorded as blocked and does not fail the pass. An error
  // here would roll the record back and the stage would come up again.
  EXPECT_EQ(resume(), "ok");
  const std::string lost = R"(","error":"integrity: Flow dependencies: pending rebuild lost its graph"})";
  EXPECT_EQ(blocked(), (Rows{R"(f1|{"dispatch_id":"d1)" + lost, R"(f2|{"dispatch_id":"d2)" + lost}));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id IN ('f1','f2')"), (Rows{"cancelled", "cancelled"}));
  // Two blocked stages share one pending wake, available from the time of the pass. The fixture's
  // own wake is leased and so not counted.
  EXPECT_EQ(rows(*db, "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent' AND status='pending'"),
            Rows{"7000"});
  // The blocked event marks a stage as handled, so a later pass adds no second one.
  EXPECT_EQ(resume(8000), "ok");
  EXPECT_EQ(blocked().size(), 2u);
}

TEST_F(StageRebuilds, AnUndecodableStopReceiptBlocksItsStage) {
  // The text is valid JSON but not a valid control payload, so the failure comes from decoding it.
  run("UPDATE supervisor_jobs SET payload_json='{\"kind\":1}' WHERE id=?1", stop_of("f1"));
  EXPECT_EQ(resume(), "ok");
  EXPECT_EQ(blocked(),
            Rows{R"(f1|{"dispatch_id":"d1","error":"integrity: Flow dependencies: rebuild stop receipt is invalid"})"});
  // The bad receipt costs only its own stage: f2 comes later in the same pass and is still
  // rebuilt.
  EXPECT_EQ(rows(*db, "SELECT id,status,attempt FROM ensemble_forks WHERE id IN ('f1','f2') ORDER BY id"),
            (Rows{"f1|cancelled|1", "f2|running|2"}));
}

TEST_F(StageRebuilds, APassHandlesAtMostTwentyStagesOldestFirst) {
  // 23 more stopped stages like f1, each with its own invalidation and
  // completed stop, all newer than f1 and f2.
  exec(*db, "CREATE TEMP TABLE fork_copy AS SELECT * FROM ensemble_forks WHERE id='f1'");
  exec(*db, "CREATE TEMP TABLE event_copy AS SELECT * FROM supervisor_events WHERE fork_id='f1' AND "
            "kind='flow_stage_invalidated'");
  run("CREATE TEMP TABLE stop_copy AS SELECT * FROM supervisor_jobs WHERE id=?1", stop_of("f1"));
  // Each round edits the one row in every template table and inserts it, which copies the columns
  // without listing them here.
  for (int k = 0; k < 23; ++k) {
    const std::string fork = "c" + std::to_string(k);
    // The times 100 to 122 follow the 10 and 20 of f1 and f2 and rise with k, which fixes the
    // order the assertions expect.
    run("UPDATE fork_copy SET id=?1,dispatch_id=?2,tile_id=?3,updated_at=?4", fork, "d" + fork, "t" + fork,
        std::int64_t{100 + k});
    exec(*db, "INSERT INTO ensemble_forks SELECT * FROM fork_copy");
    // The next sequence number is taken from the real table, which already holds the event of the
    // round before. The action id in the payload must match the stop's id: act-c0 belongs to
    // control-act-c0-0.
    run("UPDATE event_copy SET fork_id=?1,seq=(SELECT MAX(seq)+1 FROM supervisor_events WHERE run_id='r'),"
        "payload_json=json_set(payload_json,'$.dispatch_id',?2,'$.action_id',?3)",
        fork, "d" + fork, "act-" + fork);
    exec(*db, "INSERT INTO supervisor_events SELECT * FROM event_copy");
    run("UPDATE stop_copy SET id=?1,idempotency_key=?1,fork_id=?2", "control-act-" + fork + "-0", fork);
    exec(*db, "INSERT INTO supervisor_jobs SELECT * FROM stop_copy");
  }
  // Without the graph every candidate is blocked, which marks it handled.
  exec(*db, "DELETE FROM supervisor_flow_dependencies");
  exec(*db, "DELETE FROM supervisor_flow_inputs");
  exec(*db, "DELETE FROM supervisor_flow_stages");
  exec(*db, "DELETE FROM supervisor_flow_runs");
  exec(*db, "UPDATE ensemble_runs SET policy_json='{}'");
  auto blocked_forks = [&] {
    Rows forks;
    for (const auto& row : blocked()) forks.push_back(row.substr(0, row.find('|')));
    return forks;
  };
  EXPECT_EQ(resume(), "ok");
  Rows first = {"f1", "f2"};
  // Two original stages and 18 copies make the 20 of the first pass, so it ends with c17.
  for (int k = 0; k < 18; ++k) first.push_back("c" + std::to_string(k));
  EXPECT_EQ(blocked_forks(), first);
  EXPECT_EQ(resume(8000), "ok");
  Rows all = first;
  // The second pass takes the remaining five, c18 to c22, after the earlier ones.
  for (int k = 18; k < 23; ++k) all.push_back("c" + std::to_string(k));
  EXPECT_EQ(blocked_forks(), all);
  // With 25 stages handled, a third pass finds no candidate and adds nothing.
  EXPECT_EQ(resume(9000), "ok");
  EXPECT_EQ(blocked().size(), 25u);
}

void end_rebuild_pass() { ::_exit(42); }

// The other process of the test below: ends inside the pass once its first
// candidate was handled.
TEST(StageRebuildCrash, DISABLED_EndsAfterTheFirstCandidate) {
  const char* path = std::getenv("VORLITH_TEST_REBUILD_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  if (!db) ::_exit(1);
  // The hook is set in the child process alone, so passes in the parent run to their end. If it is
  // not reached, the child exits with 2 instead of 42.
  set_rebuild_pass_seam_for_tests(&end_rebuild_pass);
  auto locked = db->lock_connection();
  sqlite3* c = locked.db();
  (void)run_in_transaction(c, TransactionKind::Immediate, [&] { return resume_pending_rebuilds(c, 7000); });
  ::_exit(2);
}

TEST_F(StageRebuilds, ACrashInsideThePassLeavesNothingOfIt) {
  auto state = [&] {
    // Whole rows are compared, so even a changed timestamp left over from the interrupted pass
    // would show.
    Rows all = rows(*db, "SELECT * FROM ensemble_forks ORDER BY id");
    for (auto& r : rows(*db, "SELECT * FROM supervisor_jobs ORDER BY id")) all.push_back(r);
    for (auto& r : rows(*db, "SELECT * FROM supervisor_events ORDER BY seq")) all.push_back(r);
    return all;
  };
  const Rows before = state();
  db.reset();
  auto child = vorlith_testkit::run_self("StageRebuildCrash.DISABLED_EndsAfterTheFirstCandidate",
                                         {std::string("VORLITH_TEST_REBUILD_DB=") + path().string()});
  ASSERT_EQ(child.wait(), 42);
  open();
  EXPECT_EQ(state(), before);
  // The first candidate must be free to be handled again: its rebuild was lost with the
  // transaction, so both stages are rebuilt now.
  EXPECT_EQ(resume(), "ok");
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id IN ('f1','f2') ORDER BY id"),
            (Rows{"running", "running"}));
}

}  // namespace
