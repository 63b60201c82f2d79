// vorlith-tests: one thread
// The run view, the workspace run list and the fork row mapper, on runs
// made by create_supervised_run with rows changed by SQL.
#include <gtest/gtest.h>

#include "review_support.hpp"
#include "support.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace {

using namespace supervisor_test;
using namespace vorlith_supervisor;
using namespace vorlith_persistence::session_db;

// A sixth fork "f5" of run "r", beside the five run creation allows.
void add_sixth_fork(const SessionDb& db) {
  exec(db,
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd,"
       "dispatch_id,attempt) VALUES('f5','r','t5','label 5','codex','task 5','running',1000,5,'/src','d5',1)");
}

class RunView : public SessionDbTest {
 protected:
  // The name goes to the base fixture, which owns the database that db points to.
  RunView() : SessionDbTest("vorlith-run-view") {}

  void SetUp() override {
    // The base step comes first because it makes db usable; the seed on the next line dereferences
    // it.
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  // This returns void because ASSERT_TRUE needs a void function. A failed assertion leaves this
  // helper but not the calling test, which then goes on without the run.
  void create(const std::string& run_id, std::size_t forks) {
    auto created = create_supervised_run(*db, supervised_run_request(run_id, forks), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // The connection lock lasts until the return, so a test can change rows between two calls. A
  // failed load is reported by EXPECT_TRUE, since the function returns a value, and gives an empty
  // list that also fails the caller's comparison.
  std::vector<std::string> ids(ForkOrder order, const std::string& run_id = "r") {
    auto locked = db->lock_connection();
    // Unlike load_supervised_run, this loader takes the already locked connection and an explicit
    // order, and no workspace id.
    auto forks = load_run_view(locked.db(), run_id, order);
    EXPECT_TRUE(forks) << forks.error().display();
    std::vector<std::string> out;
    if (forks)
      for (const auto& f : *forks) out.push_back(f.id);
    return out;
  }
};

TEST_F(RunView, ARunOfAnotherWorkspaceReadsLikeAMissingOne) {
  create("r", 2);
  // The second workspace really exists, so the refusal below comes from the run belonging to "ws"
  // and not from an unknown workspace.
  exec(*db, "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('other','o','/o',1,1)");
  auto foreign = load_supervised_run(*db, "other", "r");
  auto missing = load_supervised_run(*db, "ws", "nope");
  ASSERT_FALSE(foreign);
  ASSERT_FALSE(missing);
  EXPECT_EQ(foreign.error().display(), "schema: task does not belong to this workspace");
  // Both refusals must read the same, so that a caller cannot tell from the text that the run
  // exists in another workspace.
  EXPECT_EQ(missing.error().display(), foreign.error().display());
}

TEST_F(RunView, RunFieldsAndParentAsLowerCaseHex) {
  create("r", 2);
  // The literal is a 16-byte blob written with upper-case digits. The view must give 32 lower-case
  // digits and keep the leading zeros, so ...0ABC becomes "...0abc".
  exec(*db,
       "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
       "VALUES(X'00000000000000000000000000000ABC','ws','rozo','p','m','active',1,'dev')");
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=X'00000000000000000000000000000ABC' WHERE id='r'");
  auto view = load_supervised_run(*db, "ws", "r");
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->parent_session_id, "00000000000000000000000000000abc");
  EXPECT_EQ(view->status, "running");
  EXPECT_EQ(view->prompt, "the shared task");
  EXPECT_EQ(view->policy_json, "{}");
  EXPECT_EQ(view->forks.size(), 2u);

  // A run without a parent is still readable: NULL becomes an empty optional, not an error and not
  // an empty string.
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=NULL WHERE id='r'");
  auto legacy = load_supervised_run(*db, "ws", "r");
  ASSERT_TRUE(legacy) << legacy.error().display();
  EXPECT_EQ(legacy->parent_session_id, std::nullopt);
}

TEST_F(RunView, ThreeOrdersOfTheSameForks) {
  create("r", 3);
  // Started: f0 latest, f2 earliest; ordinals 0, 1, 2.
  exec(*db,
       "UPDATE ensemble_forks SET started_at=CASE id WHEN 'f0' THEN 30 WHEN 'f1' THEN 20 ELSE 10 END "
       "WHERE run_id='r'");
  // Descending start times 30, 20, 10 give f0, f1, f2, which is also the ordinal order at this
  // point. The ascending check on the next line is what rules out a loader that ignores the start
  // times.
  EXPECT_EQ(ids(ForkOrder::StartedAtDesc), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(ids(ForkOrder::StartedAtAsc), (std::vector<std::string>{"f2", "f1", "f0"}));
  // The new ordinals are f0=1, f1=2 and f2=0, which gives f2, f0, f1. Neither start order gives
  // that sequence, so the check cannot pass by sorting on the wrong column.
  exec(*db, "UPDATE ensemble_forks SET ordinal=CASE id WHEN 'f0' THEN 1 WHEN 'f1' THEN 2 ELSE 0 END");
  EXPECT_EQ(ids(ForkOrder::Ordinal), (std::vector<std::string>{"f2", "f0", "f1"}));
}

TEST_F(RunView, SixForksAreAllListedWithoutCriticFields) {
  create("r", 5);
  add_sixth_fork(*db);
  // The score is a column of the fork row. It must survive although the critic fields are left
  // empty for a run of six forks.
  exec(*db, "UPDATE ensemble_forks SET score=4.5 WHERE id='f3'");
  auto view = load_supervised_run(*db, "ws", "r");
  ASSERT_TRUE(view) << view.error().display();
  // The size is asserted first, because the loop below would pass without checking anything if the
  // list were empty.
  ASSERT_EQ(view->forks.size(), 6u);
  for (const auto& fork : view->forks) {
    EXPECT_EQ(fork.critic_version, std::nullopt);
    EXPECT_EQ(fork.critic_rationale, std::nullopt);
    EXPECT_EQ(fork.critic_recommended, std::nullopt);
    EXPECT_EQ(fork.flow, std::nullopt);
    if (fork.id == "f3") {
      // 4.5 has an exact binary form, so comparing the floating-point value for equality is sound
      // here.
      EXPECT_EQ(fork.score, 4.5);
    }
  }
}

TEST_F(RunView, ARunWithForksCarriesTheCriticVersion) {
  create("r", 2);
  auto view = load_supervised_run(*db, "ws", "r");
  ASSERT_TRUE(view) << view.error().display();
  ASSERT_EQ(view->forks.size(), 2u);
  // This must stop the test when the version is absent, as the next line dereferences it.
  ASSERT_TRUE(view->forks[0].critic_version);
  // Length and equality between the two forks are checked, not the text itself. Contrast this with
  // the run of six forks, where the version is absent.
  EXPECT_EQ(view->forks[0].critic_version->size(), 64u);
  EXPECT_EQ(view->forks[0].critic_version, view->forks[1].critic_version);
  EXPECT_EQ(view->forks[0].critic_recommended, std::nullopt);
}

TEST_F(RunView, ForkRowMapping) {
  create("r", 2);
  // The value 2 must read as true, so the mapper may not test the winner column for being equal to
  // 1.
  exec(*db, "UPDATE ensemble_forks SET winner=2,summary_text='s' WHERE id='f0'");
  auto view = load_supervised_run(*db, "ws", "r");
  ASSERT_TRUE(view) << view.error().display();
  // The fork is picked by id, so the test does not depend on the order in which the view lists its
  // forks. With two forks, the other one must be f0.
  const auto& f0 = view->forks[0].id == "f0" ? view->forks[0] : view->forks[1];
  EXPECT_TRUE(f0.winner);
  EXPECT_EQ(f0.summary_text, "s");
  EXPECT_EQ(f0.score, std::nullopt);
  EXPECT_EQ(f0.ended_at, std::nullopt);
  EXPECT_EQ(f0.artifact_path, std::nullopt);
  EXPECT_EQ(f0.dispatch_id, "d0");
  EXPECT_EQ(f0.attempt, 1);
  EXPECT_EQ(f0.validator_recipe, "git_integrity");

  // A fork without its attempt is not a fork: the whole view fails.
  auto locked = db->lock_connection();
  // The columns are listed by position for the mapper, with NULL in the place of the attempt. The
  // statement is declared after the lock, so it is destroyed before the lock is released.
  Statement statement;
  ASSERT_TRUE(prepare_bound(statement, locked.db(),
                            "SELECT id,run_id,tile_id,label,agent_type,task_text,status,summary_text,score,winner,"
                            "started_at,ended_at,goal_text,success_criteria_json,validator_recipe,writable,"
                            "artifact_path,artifact_sha256,changed_files_json,validation_outcome,"
                            "validation_report_json,git_validation_evidence_json,NULL,dispatch_id FROM "
                            "ensemble_forks WHERE run_id='r'"));
  // One row that cannot be mapped turns the whole collection into an error; the bad row is not
  // skipped.
  auto mapped = collect_rows(statement, [](Row& row) { return read_ensemble_fork_row(row); });
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind(), SessionDbError::Kind::Sqlite);
}

// ------------------------------------------------------------------ lists

TEST_F(RunView, WorkspaceRunsRunningFirstThenNewest) {
  // One fork is enough for each run, as the list is judged by run status, creation time and
  // dismissal.
  for (int k = 0; k < 7; ++k) create("r" + std::to_string(k), 1);
  // r0..r6 created at 1000+k; r1 and r4 running, the others ended.
  for (int k = 0; k < 7; ++k)
    run("UPDATE ensemble_runs SET created_at=?2,status=?3 WHERE id=?1", "r" + std::to_string(k), 1000 + k,
        (k == 1 || k == 4) ? "running" : "complete");
  // The running runs r4 (1004) and r1 (1001) come first, then the ended ones by age: r6, r5, r3.
  // The limit of five cuts off r2 and r0, so the limit must apply after the sorting.
  auto listed = list_workspace_runs(*db, "ws", 5);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> order;
  for (const auto& v : *listed) order.push_back(v.id);
  EXPECT_EQ(order, (std::vector<std::string>{"r4", "r1", "r6", "r5", "r3"}));

  // A limit of 0 is raised to one row; it means neither "no rows" nor "no limit".
  auto one = list_workspace_runs(*db, "ws", 0);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, "r4");

  // Dismissal hides a run even while it is running. With r4 gone, the first place falls to r1, the
  // other running run.
  exec(*db, "UPDATE ensemble_runs SET dismissed_at=5 WHERE id='r4'");
  auto without = list_workspace_runs(*db, "ws", 1);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ(without->front().id, "r1");
}

TEST(StoppedUpstream, OnlyTheFiveStopStatuses) {
  // The status is the one field set; the others keep their defaults, so the answer depends on the
  // status alone.
  auto rows_of = [](const std::string& status) {
    UpstreamStageRow row;
    row.status = status;
    return std::vector<UpstreamStageRow>{row};
  };
  for (const char* status : {"lost", "stuck", "failed", "timeout", "cancelled"})
    EXPECT_TRUE(find_stopped_upstream(rows_of(status))) << status;
  // "Timeout" with a capital letter is among the refused values because the comparison is
  // case-sensitive.
  for (const char* status : {"done", "running", "waiting", "retrying", "validating", "Timeout"})
    EXPECT_FALSE(find_stopped_upstream(rows_of(status))) << status;
}

TEST(UpstreamBinding, MatchesStageForkAndCodeInputRole) {
  UpstreamStageRow row;
  row.stage_key = "author";
  row.fork_id = "f0";
  row.is_input = true;
  FlowInputBinding context;
  context.stage_key = "author";
  context.fork_id = "f0";
  context.is_code_input = false;
  // Stage and fork agree here, but the row is an input and the binding is not the code input, so
  // there is no match.
  EXPECT_EQ(find_upstream_binding({context}, row), nullptr);
  FlowInputBinding code = context;
  code.is_code_input = true;
  code.snapshot_oid = "x";
  // The context binding comes first on purpose: a search that stopped at the first equal stage and
  // fork would return it, without the snapshot "x".
  std::vector<FlowInputBinding> both{context, code};
  ASSERT_NE(find_upstream_binding(both, row), nullptr);
  EXPECT_EQ(find_upstream_binding(both, row)->snapshot_oid, "x");
}

// ------------------------------------------------- visibility and flags

class RunViewFlags : public ReviewFixture<> {
 protected:
  RunViewFlags() : ReviewFixture("vorlith-run-view-flags") {}

  // The view is loaded anew on every call, so SQL changes made between calls are seen. The fork is
  // returned by value and outlives the view. An unknown id records a failure and gives a default
  // ForkView.
  ForkView fork(const std::string& id) {
    auto view = load_supervised_run(*db, "ws", "r");
    EXPECT_TRUE(view) << view.error().display();
    if (view)
      for (auto& f : view->forks)
        if (f.id == id) return f;
    ADD_FAILURE() << "no fork " << id;
    return {};
  }
};

TEST_F(RunViewFlags, TheDoneWinnerOfACompleteRunMayBeApplied) {
  auto g = fork("g");
  EXPECT_TRUE(g.validation_evidence_valid);
  EXPECT_TRUE(g.apply_eligible);
  EXPECT_FALSE(g.winner_patch_applied);
  EXPECT_FALSE(fork("p").apply_eligible);  // not the winner
  EXPECT_FALSE(fork("x").apply_eligible);
}

TEST_F(RunViewFlags, ApplyNeedsEveryCondition) {
  // Each statement spoils one condition while the others still hold, so a condition that the code
  // forgot to check shows up as its own failure.
  const std::vector<std::string> breaks = {
      "UPDATE ensemble_runs SET status='partial'",
      "UPDATE ensemble_forks SET winner=0 WHERE id='g'",
      "UPDATE ensemble_forks SET base_oid=NULL WHERE id='g'",
      "UPDATE ensemble_forks SET git_common_dir=NULL WHERE id='g'",
      "UPDATE ensemble_forks SET changed_files_json=NULL WHERE id='g'",
      "UPDATE ensemble_runs SET winner_patch_applied_at=5",
  };
  for (const auto& sql : breaks) {
    // The savepoint lets the change be read and then undone. ROLLBACK TO restores the rows but
    // keeps the savepoint open, so RELEASE must follow to end it.
    exec(*db, "SAVEPOINT s");
    exec(*db, sql);
    EXPECT_FALSE(fork("g").apply_eligible) << sql;
    exec(*db, "ROLLBACK TO s; RELEASE s");
  }
  // This shows that the rollbacks restored the row. Otherwise one early change could have made
  // every later check pass.
  EXPECT_TRUE(fork("g").apply_eligible);
}

TEST_F(RunViewFlags, APatchRejectionEndsApplyAndIsShown) {
  // The review is opened before the decision is recorded, and it is opened for the hash of the
  // patch itself.
  auto opened = open_patch_review(*db, "r", "g", patch_sha256(), 40);
  ASSERT_TRUE(opened) << opened.error().display();
  auto rejected = record_patch_review_decision(*db, "r", "g", PatchReviewAction::Rejected, std::nullopt, 50);
  ASSERT_TRUE(rejected) << rejected.error().display();
  auto g = fork("g");
  EXPECT_FALSE(g.apply_eligible);
  EXPECT_TRUE(g.patch_rejected);
  // The rejection does not erase the opening, so both flags are true together.
  EXPECT_TRUE(g.patch_review_opened);
  EXPECT_FALSE(g.fix_after_validation_requested);
}

TEST_F(RunViewFlags, AFixMayBeRequestedForAFailedTargetOfARunningRun) {
  EXPECT_FALSE(fork("x").fix_request_eligible);  // the run is complete
  // Status and budget change together here. The last update then touches the budget alone, so its
  // refusal can come from nothing else.
  exec(*db, "UPDATE ensemble_runs SET status='running',policy_json='{\"retry_budget\":1}'");
  EXPECT_TRUE(fork("x").fix_request_eligible);
  EXPECT_FALSE(fork("g").fix_request_eligible);  // not failed
  exec(*db, "UPDATE ensemble_runs SET policy_json='{\"retry_budget\":0}'");
  EXPECT_FALSE(fork("x").fix_request_eligible);  // beyond the budget
}

TEST_F(RunViewFlags, EvidenceOfAnotherAttemptIsHiddenThoughStored) {
  // The stored evidence is left as it is; changing the status of the validation job is enough to
  // make the view withhold all six fields.
  exec(*db, "UPDATE supervisor_jobs SET status='leased' WHERE fork_id='p' AND kind='validate_branch'");
  auto p = fork("p");
  EXPECT_EQ(p.artifact_path, std::nullopt);
  EXPECT_EQ(p.artifact_sha256, std::nullopt);
  EXPECT_EQ(p.changed_files_json, std::nullopt);
  EXPECT_EQ(p.validation_outcome, std::nullopt);
  EXPECT_EQ(p.validation_report_json, std::nullopt);
  EXPECT_EQ(p.git_validation_evidence_json, std::nullopt);
  // The column is read directly to show that the view hides the value and does not delete it.
  auto stored = rows(*db, "SELECT validation_outcome FROM ensemble_forks WHERE id='p'");
  EXPECT_EQ(stored, Rows{"passed"});
  // Fork g serves as the control: its job was not touched, so its evidence must still be visible.
  auto g = fork("g");
  EXPECT_EQ(g.validation_outcome, "git_only");
  EXPECT_TRUE(g.artifact_path.has_value());
}

}  // namespace
