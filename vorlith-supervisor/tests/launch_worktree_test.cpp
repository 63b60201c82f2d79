// vorlith-tests: one thread
// A branch's worktree recorded on a real session database file: binding
// the backend's source identity (ordinary and flow runs, project trust),
// placing the fork in its worktree, stamping it materialised, and the
// cloud branch's source and summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// Forty lower-case hex characters have the shape of a Git object ID. Flow runs check that shape:
// the same letter in capitals is refused further down as an invalid snapshot OID.
const std::string kBase(40, 'b');
const std::string kOtherBase(40, 'c');
constexpr std::int64_t kNow = 5000;

// Folds success and failure into one string, so a single EXPECT_EQ can check either "ok" or the
// exact error text. The value inside a successful result is dropped.
template <class T>
std::string outcome(const DbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// Starts each test with a supervised run of two branches and job-d0 leased to owner "o", since
// binding, placing and marking are refused without a current lease. job-d1 stays unleased until a
// test leases it.
class LaunchWorktree : public SessionDbTest {
 protected:
  LaunchWorktree() : SessionDbTest("vorlith-launch-worktree") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, request(), 1000);
    ASSERT_TRUE(created) << created.error().display();
    lease("job-d0");
  }

  // Virtual so that the flow fixture can seed a different run. SetUp calls it after construction
  // has finished, so the override is the one that runs.
  virtual SupervisedRunRequest request() const { return supervised_run_request("r", 2); }

  // The default expiry of 60000 lies well past kNow (5000). Passing kNow itself gives a lapsed
  // lease: an expiry equal to the current time no longer counts.
  void lease(const std::string& job, std::int64_t until = 60000) {
    run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?2 WHERE id=?1", job, until);
  }

  // The defaults form one valid binding, so a test that changes a single argument knows which one
  // caused the refusal.
  std::string bind(const std::string& base = kBase, const std::string& source = "/src",
                   const std::string& job = "job-d0", const std::string& git_dir = "/src/.git") {
    return outcome(bind_launch_source_identity(*db, job, "o", source, base, git_dir, kNow));
  }

  // A NULL column reads as "-" and the columns are joined by "|", so "-|-" means that nothing has
  // been bound to the fork.
  Rows identity(const std::string& fork = "f0") {
    return rows(*db, "SELECT COALESCE(base_oid,'-'),COALESCE(git_common_dir,'-') FROM ensemble_forks WHERE id='" +
                         fork + "'");
  }
};

TEST_F(LaunchWorktree, BindKeepsTheFirstIdentityOfAnOrdinaryRun) {
  EXPECT_EQ(bind(), "ok");
  // Repeating an identical bind succeeds, so a caller may retry without first checking whether its
  // earlier call took effect.
  EXPECT_EQ(bind(), "ok");
  EXPECT_EQ(identity(), (Rows{kBase + "|/src/.git"}));
  EXPECT_EQ(bind(kOtherBase), "schema: launch identity or lease changed");
  // Ordinary runs take any commit text the backend resolved.
  EXPECT_EQ(bind("ABC"), "schema: launch identity or lease changed");
  EXPECT_EQ(identity(), (Rows{kBase + "|/src/.git"}));
  // The path is compared as text with the frozen source: a trailing slash is enough to fail. This
  // is an integrity error, unlike the schema error for a changed commit or lease.
  EXPECT_EQ(bind(kBase, "/src/"), "integrity: backend-canonical source path does not match the frozen launch source");
  // A lapsed lease or another owner binds nothing.
  lease("job-d1", kNow);
  EXPECT_EQ(bind(kBase, "/src", "job-d1"), "schema: launch identity or lease changed");
  EXPECT_EQ(outcome(bind_launch_source_identity(*db, "job-d0", "x", "/src", kBase, "/src/.git", kNow)),
            "schema: launch identity or lease changed");
  // The refused bind on job-d1 must leave its fork untouched, not just return an error.
  EXPECT_EQ(identity("f1"), (Rows{"-|-"}));
}

TEST_F(LaunchWorktree, ProjectTrustMustNameTheBackendsGitIdentity) {
  const ProjectValidationPlan plan{
      1, ProjectValidationRecipe::ProjectChecksV1, kBase, {{"unit", "make", {"test"}, 60000}}};
  // The digest is used twice: inside the trust record and in the fork's own column. The three
  // stored values have to agree before a bind is accepted.
  const std::string digest = *encode_validation_plan(plan);
  auto trust = [&](const std::string& cwd) {
    return *ProjectValidationTrust{1, "ws", cwd, "/src/.git", kBase, digest, 1000}.serialize();
  };
  // The digest is optional so that a test can store NULL for it while the plan and the trust stay
  // valid.
  auto project = [&](const std::string& trust_cwd, std::optional<std::string> sha) {
    run("UPDATE ensemble_forks SET validator_recipe='project_checks_v1',validation_plan_json=?1,"
        "validation_plan_sha256=?2,validation_trust_json=?3 WHERE id='f0'",
        *plan.serialize(), sha, trust(trust_cwd));
  };
  project("/elsewhere", digest);
  EXPECT_EQ(bind(), "integrity: validation trust does not match backend Git identity");
  // Both the trust path and the commit are wrong here, yet the plan's error is the one returned,
  // so the plan's base is compared before the trust.
  EXPECT_EQ(bind(kOtherBase), "integrity: validation plan source base OID does not match launch source");
  // A fork without its plan digest is refused before the trust is read.
  project("/src", std::nullopt);
  EXPECT_EQ(bind(), "integrity: stored validation plan SHA-256 has an invalid representation");
  EXPECT_EQ(identity(), (Rows{"-|-"}));
  project("/src", digest);
  EXPECT_EQ(bind(), "ok");
  EXPECT_EQ(identity(), (Rows{kBase + "|/src/.git"}));
}

TEST_F(LaunchWorktree, PlaceThenMarkTheWorktree) {
  // A path of blanks only counts as missing. The next check shows the same answer for an empty
  // owner, while a non-empty but wrong owner gets the lease mismatch error instead.
  EXPECT_EQ(outcome(record_launch_worktree(*db, "job-d0", "o", " \t ", kNow)),
            "schema: invalid launch materialization");
  EXPECT_EQ(outcome(record_launch_worktree(*db, "job-d0", "", "/w/x", kNow)), "schema: invalid launch materialization");
  EXPECT_EQ(outcome(record_launch_worktree(*db, "job-d0", "x", "/w/x", kNow)),
            "schema: launch job lease owner mismatch");
  // Marking needs the bound identity and a move off the source checkout.
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", "/src", kNow)),
            "schema: materialized worktree no longer matches launch lease");
  ASSERT_EQ(bind(), "ok");
  // The identity is bound now and "/src" is the fork's recorded directory, but it is still the
  // source checkout, so there is no separate worktree to stamp.
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", "/src", kNow)),
            "schema: materialized worktree no longer matches launch lease");

  // Kept to show that placing changes the job payload's "cwd" and no other key.
  const auto before = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'")[0];
  auto placed = record_launch_worktree(*db, "job-d0", "o", " /w/x ", kNow);
  ASSERT_TRUE(placed) << placed.error().display();
  // The surrounding spaces survive. Blanks matter only when deciding whether a path was given at
  // all; the stored path is the caller's exact text.
  EXPECT_EQ(placed->cwd, " /w/x ");
  auto expected = nlohmann::json::parse(before);
  expected["cwd"] = " /w/x ";
  const auto after = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'")[0];
  // Compared as parsed JSON, so a different key order in the rewritten text would not fail the
  // test.
  EXPECT_EQ(nlohmann::json::parse(after), expected);
  EXPECT_EQ(rows(*db, "SELECT cwd,source_cwd,state_version FROM ensemble_forks WHERE id='f0'"),
            (Rows{" /w/x |/src|1"}));

  // The trimmed path names a different worktree from the stored " /w/x ", so marking has to repeat
  // the text exactly as it was recorded.
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", "/w/x", kNow)),
            "schema: materialized worktree no longer matches launch lease");
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", " /w/x ", kNow)), "ok");
  // A second mark ten units later succeeds but keeps the first stamp: worktree_materialized_at
  // stays 5000 while updated_at moves to 5010.
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", " /w/x ", kNow + 10)), "ok");
  EXPECT_EQ(rows(*db, "SELECT worktree_materialized_at,updated_at FROM ensemble_forks WHERE id='f0'"),
            (Rows{"5000|5010"}));

  // Once the dispatch started the launch is no longer there to place.
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=4000 WHERE id='job-d0'");
  // Owner "x" is wrong as well, but the answer is "not found": a job whose dispatch has started is
  // ruled out before its owner is compared.
  EXPECT_EQ(outcome(record_launch_worktree(*db, "job-d0", "x", "/w/y", kNow)), "schema: launch job not found");
  EXPECT_EQ(outcome(mark_worktree_materialized(*db, "job-d0", "o", " /w/x ", kNow)),
            "schema: materialized worktree no longer matches launch lease");
}

TEST_F(LaunchWorktree, CloudBranchSourceAndSummary) {
  // The source is offered for a running fork; the same lookup comes back empty once the status is
  // changed to 'stuck' below.
  exec(*db, "UPDATE ensemble_forks SET status='running'; UPDATE ensemble_runs SET status='running'");
  ASSERT_EQ(bind(), "ok");
  auto source = load_e2b_branch_source(*db, "r", "f0", 1);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ(**source, (std::pair<std::string, std::string>{"label 0", kBase}));
  source = load_e2b_branch_source(*db, "r", "f1", 1);
  ASSERT_TRUE(source && *source);
  // Nothing was bound to f1, and its missing base comes back as an empty string rather than as an
  // error.
  EXPECT_EQ((*source)->second, "");
  // The star opens the DbResult, so this checks for a successful lookup that found no branch.
  // Attempt 2 does not match the fork's current attempt.
  EXPECT_FALSE(*load_e2b_branch_source(*db, "r", "f0", 2));
  exec(*db, "UPDATE ensemble_forks SET status='stuck' WHERE id='f0'");
  EXPECT_FALSE(*load_e2b_branch_source(*db, "r", "f0", 1));

  // Characters, not bytes: the cut keeps 16384 whole two-byte letters.
  std::string long_summary;
  for (int i = 0; i < 20000; ++i) long_summary += "\xC3\xA9";
  // Read before the summary is written, to show at the end that storing one moves neither
  // state_version nor updated_at.
  const auto version = rows(*db, "SELECT state_version,updated_at FROM ensemble_forks WHERE id='f0'");
  // The leading blanks are removed before the cut. If they were counted, the text would hold 3
  // one-byte and 16381 two-byte characters, 32765 bytes instead of the expected 32768.
  EXPECT_EQ(outcome(set_fork_summary(*db, "r", "f0", 1, "  \n" + long_summary + " ")), "ok");
  EXPECT_EQ(rows(*db, "SELECT length(summary_text),length(CAST(summary_text AS BLOB)) FROM ensemble_forks WHERE "
                      "id='f0'"),
            (Rows{"16384|32768"}));
  // A blank summary and one for another attempt both report "ok" without replacing the stored
  // text, so "ok" does not prove that anything was written.
  EXPECT_EQ(outcome(set_fork_summary(*db, "r", "f0", 1, " \t\n")), "ok");
  EXPECT_EQ(outcome(set_fork_summary(*db, "r", "f0", 9, "another attempt")), "ok");
  EXPECT_EQ(rows(*db, "SELECT length(summary_text) FROM ensemble_forks WHERE id='f0'"), Rows{"16384"});
  EXPECT_EQ(rows(*db, "SELECT state_version,updated_at FROM ensemble_forks WHERE id='f0'"), version);
}

// Runs on a flow preset, where the source identity belongs to the whole graph and is shared by its
// stages, not bound fork by fork.
class FlowLaunchWorktree : public LaunchWorktree {
 protected:
  SupervisedRunRequest request() const override {
    return flow_run_request(preset_contract(flow_contract::peer_review_preset_document()));
  }
};

TEST_F(FlowLaunchWorktree, BindSetsTheGraphBaselineOnce) {
  EXPECT_EQ(bind(std::string(40, 'B')), "schema: invalid snapshot OID");
  // The Git directory must be an absolute path. As the next check shows, neither refusal leaves a
  // partly bound identity.
  EXPECT_EQ(bind(kBase, "/src", "job-d0", "relative/.git"),
            "integrity: Flow dependencies: source identity must be absolute");
  EXPECT_EQ(identity(), (Rows{"-|-"}));
  EXPECT_EQ(bind(), "ok");
  EXPECT_EQ(bind(), "ok");
  EXPECT_EQ(rows(*db, "SELECT base_oid,git_common_dir FROM supervisor_flow_runs"), (Rows{kBase + "|/src/.git"}));
  // Every stage starts from the graph's baseline.
  EXPECT_EQ(identity("f1"), (Rows{kBase + "|/src/.git"}));
  lease("job-d1");
  // job-d1 holds a valid lease, so the refusal comes from the baseline that job-d0 fixed for the
  // graph. Binding the same commit is accepted just after.
  EXPECT_EQ(bind(kOtherBase, "/src", "job-d1"),
            "integrity: Flow dependencies: graph source conflicts with a stage baseline");
  EXPECT_EQ(bind(kBase, "/src", "job-d1"), "ok");
}

}  // namespace

namespace {

TEST_F(LaunchWorktree, AnOrdinaryLaunchHasNoFlowCheckout) {
  auto locked = db->lock_connection();
  auto checkout = load_flow_input_checkout(locked.db(), "job-d0");
  ASSERT_TRUE(checkout) << checkout.error().display();
  // An ordinary launch is a success with an empty optional, which callers have to keep apart from
  // a failed lookup.
  EXPECT_FALSE(*checkout);
}

TEST_F(FlowLaunchWorktree, AStageCheckoutNeedsItsInputs) {
  ASSERT_EQ(bind(), "ok");
  auto locked = db->lock_connection();
  auto checkout = load_flow_input_checkout(locked.db(), "job-d1");
  // The downstream stage was never given its inputs: nothing to check
  // out against.
  EXPECT_EQ(checkout ? (*checkout ? "checkout" : "none") : checkout.error().display(),
            "integrity: Flow dependencies: stage inputs were not reserved");
}

}  // namespace
