// vorlith-tests: one thread
// Branch retry on a real session database file: the budget, the request,
// the pre-dispatch activation and the stop that carries the next attempt's
// plan. Inner operations run inside the test's own BEGIN IMMEDIATE, as the
// wake turn and the cancellation confirmation run them.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using vorlith_core::types::LaunchBranchPayload;
using Rows = std::vector<std::string>;

// Ends at `id=`, so each test appends a quoted fork id such as `'f0'`. The expected text is then
// one row with its columns joined by `|`: status, attempt, dispatch, tile, working directory.
const std::string kFork =
    "SELECT status,attempt,dispatch_id,tile_id,cwd FROM ensemble_forks WHERE run_id='r' AND id=";
// Sorted by id and not by creation, so an expected list stays in the alphabetical order of the job
// ids whatever order a retry writes them in.
const std::string kJobs =
    "SELECT id,kind,status,idempotency_key FROM supervisor_jobs WHERE run_id='r' ORDER BY id";
const std::string kRetryEvents =
    "SELECT fork_id,kind,payload_json FROM supervisor_events WHERE run_id='r' AND kind IN "
    "('branch_retry_requested','flow_stage_rebuild_requested') ORDER BY seq";

// Only an integer that fits counts as stated: a fraction, a string, null, 2^64-1 and a policy that
// is no object all fall back to 2. An integer that was read but lies outside 0 to 5 is an error
// instead, neither clamped nor defaulted.
TEST(RetryBudget, ReadsTheStatedIntegerOrTheDefault) {
  struct Case {
    std::string policy;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "2"},
           {R"({"retry_budget":0})", "0"},
           {R"({"retry_budget":5})", "5"},
           {R"({"retry_budget":1.5})", "2"},
           {R"({"retry_budget":"3"})", "2"},
           {R"({"retry_budget":null})", "2"},
           {R"({"retry_budget":18446744073709551615})", "2"},
           {"[3]", "2"},
           {R"({"retry_budget":6})", "schema: retry budget out of range"},
           {R"({"retry_budget":-1})", "schema: retry budget out of range"},
       }) {
    auto budget = parse_retry_budget(c.policy);
    EXPECT_EQ(budget ? std::to_string(*budget) : budget.error().display(), c.expected) << c.policy;
  }
  // Text that is not JSON is an error, unlike valid JSON of the wrong shape. Only the prefix is
  // compared, because the parser's own message follows it.
  auto broken = parse_retry_budget("{retry");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("schema: invalid policy_json: ")) << broken.error().display();
}

// Tests set a fork's state with SQL, call `retry`, and read back the rows. When the old attempt
// may still be executing, the retry only queues a stop; `stored_plan` then takes the plan out of
// that stop job and `activate` plays the confirmation that starts the next attempt.
class BranchRetry : public SessionDbTest {
 protected:
  BranchRetry() : SessionDbTest("vorlith-branch-retry") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  void create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }
  // Writes status and attempt only. The dispatch id stays as it was, so a test that moves a fork
  // to another attempt by hand has to set that itself where it matters.
  void set(const std::string& fork, const std::string& status, std::int64_t attempt = 1) {
    run("UPDATE ensemble_forks SET status=?2,attempt=?3 WHERE run_id='r' AND id=?1", fork, status, attempt);
  }
  // The fork's launch reached its terminal.
  void dispatched(const std::string& fork, const std::string& dispatch) {
    // Both marks are set, on the launch job and on the fork. The fork's mark alone does not make
    // an attempt count as dispatched, as the test with the unreadable payload shows.
    run("UPDATE supervisor_jobs SET status='complete',dispatch_started_at=2000 WHERE id=?1", "job-" + dispatch);
    run("UPDATE ensemble_forks SET pty_creation_started_at=2000 WHERE run_id='r' AND id=?1", fork);
  }

  // The operations expect the caller to hold the connection lock and an open immediate
  // transaction, so `locked` has to outlive the transaction. An error comes back as its display
  // text, which lets a test compare success and failure in one string.
  std::string inner(const std::function<DbResult<void>(sqlite3*)>& body) {
    auto locked = db->lock_connection();
    sqlite3* connection = locked.db();
    auto ok = run_in_transaction(connection, TransactionKind::Immediate, [&] { return body(connection); });
    return ok ? "ok" : ok.error().display();
  }
  // The padded reason checks trimming: events and tombstones must show `try again`. `job` and
  // `index` name the stop job, `retry-cancel-{job}-{index}`, so the defaults give
  // `retry-cancel-w-0`; a later retry in the same test passes another job name to stand for
  // another wake.
  std::string retry(const std::string& fork, bool automatic = false, const std::string& job = "w",
                    std::int64_t index = 0) {
    return inner(
        [&](sqlite3* c) { return apply_retry_action(c, job, "r", index, fork, "  try again ", automatic, 5000); });
  }
  // "true", "false" or the error.
  std::string activate(const RetryPlan& plan) {
    // The transaction body can only return success or an error, so the boolean leaves through this
    // captured variable. A `false` is therefore a committed no-op and not a failure.
    std::string answer;
    auto text = inner([&](sqlite3* c) -> DbResult<void> {
      auto activated = activate_branch_retry(c, plan, 6000);
      if (!activated) return std::unexpected(activated.error());
      answer = *activated ? "true" : "false";
      return {};
    });
    return text == "ok" ? answer : text;
  }
  RetryPlan stored_plan(const std::string& job_id) {
    auto text = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='" + job_id + "'");
    EXPECT_EQ(text.size(), 1u);
    auto payload = load_control_payload(text.empty() ? "" : text[0]);
    EXPECT_TRUE(payload);
    const auto* stop = payload ? std::get_if<ControlCancelBranch>(&payload->value) : nullptr;
    EXPECT_TRUE(stop && stop->retry_plan);
    // The checks above do not end the test, so an empty plan is returned when the payload holds
    // none; the caller's comparison then fails instead of reading a missing value.
    return stop && stop->retry_plan ? *stop->retry_plan : RetryPlan{};
  }
  // SQLite counts the rows changed since the connection was opened, so two equal readings mean
  // that no insert, update or delete happened in between.
  int total_changes() {
    auto locked = db->lock_connection();
    return sqlite3_total_changes(locked.db());
  }
};

// No launch of this fork was dispatched, so there is nothing to stop: one call fences the old
// tile, moves the fork to attempt 2 and queues its launch.
TEST_F(BranchRetry, AnUndispatchedAttemptIsReplacedAtOnce) {
  create(supervised_run_request("r", 1));
  // A fork id that is no path component: its tile is sanitised.
  exec(*db,
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,winner,started_at,ordinal,cwd,"
       "source_cwd,dispatch_id,updated_at,goal_text,success_criteria_json,validator_recipe,writable) SELECT 'fork.é',"
       "run_id,'t-e',label,agent_type,'task e','failed',winner,started_at,1,cwd,source_cwd,'d1',updated_at,goal_text,"
       "success_criteria_json,validator_recipe,writable FROM ensemble_forks WHERE id='f0'");
  EXPECT_EQ(retry("fork.é"), "ok");
  // Only the tile name is sanitised; the dispatch id keeps the fork id as written. In `fork.é` the
  // dot and the `é` become one dash each, giving `fork--`, and `-a2` adds the third dash.
  // Replacing byte by byte would give four, since `é` takes two bytes in UTF-8.
  EXPECT_EQ(rows(*db, kFork + "'fork.é'"), Rows{"running|2|retry-fork.é-2|supervisor-fork---a2|/src"});
  const std::string prompt = "the shared task\n\ntask e";
  EXPECT_EQ(rows(*db, "SELECT idempotency_key,status,payload_json FROM supervisor_jobs WHERE id='job-retry-fork.é-2'"),
            Rows{"launch:retry-fork.é-2|pending|" +
                 encode_launch_branch_payload(LaunchBranchPayload{1, "r", "fork.é", "retry-fork.é-2", 2, 1,
                                                                  "supervisor-fork---a2", "codex", "/src", prompt})});
  EXPECT_EQ(rows(*db, kRetryEvents),
            Rows{R"(fork.é|branch_retry_requested|{"attempt":2,"dispatch_id":"retry-fork.é-2",)"
                 R"("previous_dispatch_id":"d1","reason":"try again"})"});
  // The fence names the tile, attempt and dispatch that were replaced, not the new ones, so the
  // new tile `supervisor-fork---a2` stays usable.
  EXPECT_EQ(rows(*db, "SELECT tile_id,attempt,dispatch_id,reason FROM supervised_tile_tombstones"),
            Rows{"t-e|1|d1|try again"});
  // The new attempt may fail and be retried in turn.
  set("fork.é", "failed", 2);
  EXPECT_EQ(retry("fork.é", false, "w2"), "ok");
  EXPECT_EQ(rows(*db, kFork + "'fork.é'"), Rows{"running|3|retry-fork.é-3|supervisor-fork---a3|/src"});
}

TEST_F(BranchRetry, APreDispatchRetryRetiresTheOldWorktree) {
  create(supervised_run_request("r", 1));
  set("f0", "stuck");
  // A working directory apart from the source directory, together with a git directory, is what
  // gives this attempt a worktree to retire. The retire job is named after attempt 1, and the fork
  // goes back to `/src`.
  exec(*db, "UPDATE ensemble_forks SET cwd='/wt/f0',git_common_dir='/src/.git'");
  exec(*db, "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
            "created_at,updated_at) VALUES('validate-d0','r','f0','validate_branch','v','{}','leased',1,1,1)");
  EXPECT_EQ(retry("f0"), "ok");
  // The old launch and the leased validation both fail, while the new launch stays pending. Were
  // `job-d0` left open, attempt 1 could still start beside attempt 2.
  EXPECT_EQ(rows(*db, kJobs), (Rows{"job-d0|launch_branch|failed|launch:d0",
                                    "job-retry-f0-2|launch_branch|pending|launch:retry-f0-2",
                                    "retire-r-f0-1|retire_worktree|pending|retire:r:f0:1",
                                    "validate-d0|validate_branch|failed|v"}));
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"running|2|retry-f0-2|supervisor-f0-a2|/src"});
}

// A retry in two steps. The request only marks the fork and queues a stop that carries the whole
// next attempt; the fork keeps its old identity until the plan is activated.
TEST_F(BranchRetry, ADispatchedAttemptIsStoppedWithThePlanOfTheNext) {
  create(supervised_run_request("r", 2));
  set("f0", "failed");
  dispatched("f0", "d0");
  EXPECT_EQ(retry("f0", false, "w", 3), "ok");
  // Still attempt 1 with `d0` and `t0`: the stop has to find the execution it is meant to end.
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"retrying|1|d0|t0|/src"});
  EXPECT_EQ(rows(*db, "SELECT id,idempotency_key,status FROM supervisor_jobs WHERE kind='cancel_branch'"),
            Rows{"retry-cancel-w-3|wake-action:w:3:cancel|pending"});
  RetryPlan plan{"r", "f0", 2, "retry-f0-2", "supervisor-f0-a2", "codex", "/src", 0, "the shared task\n\ntask 0"};
  EXPECT_EQ(stored_plan("retry-cancel-w-3"), plan);
  ControlCancelBranch stop;
  stop.run_id = "r";
  stop.fork_id = "f0";
  stop.attempt = 1;
  stop.dispatch_id = "d0";
  stop.tile_id = "t0";
  stop.retry_plan = plan;
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='retry-cancel-w-3'"),
            Rows{SupervisorControlPayload{stop}.serialize()});
  // `retrying` is not a retryable status, so a second request cannot queue another plan for the
  // same attempt 2 while the first stop is pending.
  EXPECT_EQ(retry("f0", false, "w2"), "schema: branch state is not retryable");

  // The confirmed stop activates the plan once.
  EXPECT_EQ(activate(plan), "true");
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"running|2|retry-f0-2|supervisor-f0-a2|/src"});
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='job-retry-f0-2'"), Rows{"pending"});
  int before = total_changes();
  // A confirmation may be repeated. The fork already runs attempt 2, so the same plan answers
  // `false` and writes no row, rather than queueing a second launch.
  EXPECT_EQ(activate(plan), "false");
  EXPECT_EQ(total_changes(), before);
}

TEST_F(BranchRetry, ActivationFreezesTheDirectionsAcceptedSoFar) {
  create(supervised_run_request("r", 1));
  set("f0", "failed");
  dispatched("f0", "d0");
  EXPECT_EQ(retry("f0"), "ok");
  // The direction arrives between the request and the activation, so the prompt inside the stored
  // plan cannot contain it yet.
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',40,NULL,"
      "'user_command_accepted',?1,1)",
      R"({"direction":{"operation":"steer","instruction":"add tests"}})");
  EXPECT_EQ(activate(stored_plan("retry-cancel-w-0")), "true");
  // The new launch job records the last event its prompt covers, here sequence 40, which fixes
  // what this attempt was told.
  EXPECT_EQ(rows(*db, "SELECT launch_job_id,through_seq FROM supervisor_launch_requirements"),
            Rows{"job-retry-f0-2|40"});
  auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-retry-f0-2'");
  ASSERT_EQ(payload.size(), 1u);
  // The payload is compared as JSON text, so line breaks appear as the two characters `\n`, and
  // the closing quote and brace show that the update ends the prompt.
  EXPECT_TRUE(payload[0].ends_with("\\nUpdate 40:\\nadd tests\\n\"}")) << payload[0];
}

// The row in `machine_attempts` is enough to make the retry go through a stop, although neither
// the job nor the fork carries a dispatch mark.
TEST_F(BranchRetry, ANativeAttemptIsReplacedOnlyOnceProvablyStopped) {
  create(supervised_run_request("r", 1));
  set("f0", "failed");
  auto job_payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0);
  auto decoded = vorlith_core::record::from_text<LaunchBranchPayload>(job_payload);
  ASSERT_TRUE(decoded);
  run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,thread_id,turn_id,processes_stopped,created_at,updated_at) VALUES('d0','job-d0','r','f0',"
      "'g1','c',?1,?2,'running','th','tu',0,1,1)",
      job_payload, vorlith_core::sha256_hex(decoded->prompt));
  // Never dispatched through a terminal, but the native dispatch exists.
  EXPECT_EQ(retry("f0"), "ok");
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"retrying|1|d0|t0|/src"});
  auto plan = stored_plan("retry-cancel-w-0");
  // Activation checks the execution itself: with the phase `running` and its processes not stopped
  // it is an error, not `false`. The refusal leaves fork and plan usable, so the same plan
  // succeeds once the attempt is aborted with its processes stopped.
  EXPECT_EQ(activate(plan), "integrity: native retry requires exact stopped execution");
  exec(*db, "UPDATE machine_attempts SET phase='aborted',thread_id=NULL,turn_id=NULL,processes_stopped=1");
  EXPECT_EQ(activate(plan), "true");
}

// The extra job is marked as dispatched, but its payload `{` cannot be parsed, so it cannot be
// tied to the current attempt. The retry neither stops on it nor takes it as proof of a dispatch,
// and replaces the attempt at once.
TEST_F(BranchRetry, AnUnreadableLaunchPayloadNeitherCountsNorFailsTheRetry) {
  create(supervised_run_request("r", 1));
  set("f0", "failed");
  run("UPDATE ensemble_forks SET pty_creation_started_at=2000 WHERE id='f0'");
  exec(*db, "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
            "created_at,updated_at,dispatch_started_at) VALUES('old','r','f0','launch_branch','old','{','complete',1,1,"
            "1,2000)");
  EXPECT_EQ(retry("f0"), "ok");
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"running|2|retry-f0-2|supervisor-f0-a2|/src"});
}

TEST_F(BranchRetry, TheBudgetAndTheStatusDecideWhetherABranchMayBeRetried) {
  create(supervised_run_request("r", 3));
  set("f0", "failed", 3);
  set("f1", "failed", 2);
  set("f2", "done");
  // Attempt 2 may still become 3, but attempt 3 may not become 4: two retries after the first
  // attempt.
  EXPECT_EQ(retry("f0"), "schema: branch retry budget exhausted");
  EXPECT_EQ(retry("f1"), "ok");
  EXPECT_EQ(retry("f2"), "schema: branch state is not retryable");
  EXPECT_EQ(retry("nope"), "schema: action fork does not belong to wake run");
  EXPECT_EQ(retry("f2", true), "integrity: automatic rebuild requires a dependency graph");
  // The budget is read from the run's row at each retry. A value out of range refuses even a first
  // retry, whereas 1.5 below falls back to the default and lets the same fork through.
  exec(*db, R"(UPDATE ensemble_runs SET policy_json='{"retry_budget":6}')");
  set("f0", "failed", 1);
  EXPECT_EQ(retry("f0"), "schema: retry budget out of range");
  exec(*db, R"(UPDATE ensemble_runs SET policy_json='{"retry_budget":1.5}')");
  EXPECT_EQ(retry("f0"), "ok");
  // Calls the operation directly because `retry` fixes the reason. `f2` is done and so not
  // retryable either; getting the text error shows that the reason is checked before the branch
  // state.
  EXPECT_EQ(inner([](sqlite3* c) { return apply_retry_action(c, "w", "r", 0, "f2", " \n ", false, 5000); }),
            "schema: supervisor action text out of range");
}

// In a flow run a stage that is `done` may be retried, which a plain run refuses. The reason also
// reaches the new attempt's prompt, as a revision request at its end.
TEST_F(BranchRetry, AFlowStageIsRedoneWithItsRevisionRequest) {
  create(flow_run_request(preset_contract(flow_contract::peer_review_preset_document())));
  set("f0", "done");
  EXPECT_EQ(retry("f0"), "ok");
  EXPECT_EQ(rows(*db, kRetryEvents),
            Rows{R"(f0|branch_retry_requested|{"attempt":2,"context_version":1,"dispatch_id":"retry-f0-2",)"
                 R"("previous_dispatch_id":"d0","reason":"try again"})"});
  auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-retry-f0-2'");
  ASSERT_EQ(payload.size(), 1u);
  auto decoded = vorlith_core::record::from_text<LaunchBranchPayload>(payload[0]);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->prompt.ends_with("\n\nRevision request for this attempt:\ntry again")) << decoded->prompt;
  // Automatic rebuilds use none of the parent's budget; manual retries do.
  set("f0", "done", 2);
  exec(*db, "UPDATE ensemble_forks SET dispatch_id='retry-f0-2' WHERE id='f0'");
  EXPECT_EQ(retry("f0", false, "w2"), "ok");
  set("f0", "done", 3);
  exec(*db, "UPDATE ensemble_forks SET dispatch_id='retry-f0-3' WHERE id='f0'");
  EXPECT_EQ(retry("f0", false, "w3"), "schema: branch retry budget exhausted");
  // The same fork at attempt 3 was just refused as a manual retry. The automatic flag passes the
  // budget check, and the fork moves on to attempt 4.
  EXPECT_EQ(retry("f0", true, "rebuild"), "ok");
  EXPECT_EQ(rows(*db, kFork + "'f0'"), Rows{"running|4|retry-f0-4|supervisor-f0-a4|/src"});
}

}  // namespace
