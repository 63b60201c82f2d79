// Retiring supervised attempts in a real repository with a real session
// database file: an attempt worktree made by the git layer for fork f0 of
// run r, its retirement job queued by the store and leased by SQL as the
// claim does, and, for a Flow run, its baseline job with the base anchor.
// A git wrapper first on PATH logs every command the job runs; crash cases
// end a forked child at a named step and run the job again.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../vorlith-supervisor/tests/support.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervised_runs/worktree_retirement.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;
using vorlith_testkit::git_in;
using vorlith_testkit::write_file;
using Rows = std::vector<std::string>;

// Names for run r, fork f0, attempt 1, written out by hand instead of being taken from the
// library, so a change in how the library composes an id or a ref name fails these tests.
const std::string kJob = "retire-r-f0-1";
const std::string kBaselineJob = "retire-flow-base-r";
const std::string kBranch = "refs/heads/vorlith/ensemble/r/f0/attempt-1";
// Expected to be absent after a finished retirement and also after a refusal that leaves the
// branch in place.
const std::string kMarker = "refs/vorlith/retired/r/f0/attempt-1";
// This ref holds a tree OID, not a commit: anchor_validation_snapshot pins the tree of the
// attempt's tip and checks it here.
const std::string kAnchor = "refs/vorlith/validation/r/f0/attempt-1/snapshot";
// A wrong owner, an expired lease, a cancelled run and an already completed job all end in this
// one text, because the job's lookup matches no row.
const std::string kNoRow = "sqlite: Query returned no rows";

// Milliseconds since the Unix epoch, the unit lease() stores in lease_until. It reads the system
// clock because the value is kept in the database and compared outside this function.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened reads as an empty string, which logged() relies on when no git
// command has run.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folds success and failure into one string, so a single EXPECT_EQ checks both that a call failed
// and its exact message.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// What runs at each step the job reaches, in this process.
std::function<void(std::string_view)>& seam_action() {
  // The library is given the address of a plain function, which cannot capture, so a test's lambda
  // is kept here for call_seam to find.
  static std::function<void(std::string_view)> action;
  return action;
}
void call_seam(std::string_view point) {
  // With no action set the step passes without effect, so tests that install nothing run the job
  // undisturbed.
  if (seam_action()) seam_action()(point);
}

// The launch job's store calls, as the backend makes them.
class StoreLaunch : public vorlith_git::LaunchJobContext, public vorlith_git::MaterializationContext {
 public:
  // Keeps a reference, so the database must outlive this object. The fixed id job-d0 and owner "o"
  // match the lease SetUp takes just before the worktree is made.
  explicit StoreLaunch(const SessionDb& db) : db_(db) {}
  std::expected<vorlith_core::types::LaunchBranchPayload, std::string> record_worktree(std::string_view cwd) override {
    auto stored = vorlith_supervisor::record_launch_worktree(db_, "job-d0", "o", cwd);
    // The git layer's interface carries errors as text, so a store error is turned into its
    // display string here.
    if (!stored) return std::unexpected(stored.error().display());
    return std::move(*stored);
  }
  std::expected<void, std::string> mark_materialized(std::string_view cwd) override {
    auto marked = vorlith_supervisor::mark_worktree_materialized(db_, "job-d0", "o", cwd);
    if (!marked) return std::unexpected(marked.error().display());
    return {};
  }

 private:
  const SessionDb& db_;
};

class RetirementFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/sub/file.txt", "base\n");
    vorlith_testkit::commit_all(repo_, "base");
    // The commit main stands on. Tests compare main with it afterwards, and the Flow fixtures use
    // it as the registered baseline.
    base_ = git_text(repo_, {"rev-parse", "HEAD"});
    auto opened = SessionDb::open(db_path());
    ASSERT_TRUE(opened) << opened.error().display();
    // Held in an optional so that it can be opened late, and closed with reset() before the crash
    // test replaces the folder beneath it.
    db_.emplace(std::move(*opened));
    supervisor_test::exec(*db_, supervisor_test::kParentSeed);
    vorlith_supervised_runs::set_retirement_seam_for_tests(&call_seam);
  }
  void TearDown() override {
    // Both are globals that outlast the fixture. The actions capture locals of the test body by
    // reference, and those are already gone here, so an action left in place would be called with
    // dangling references by the next test.
    vorlith_supervised_runs::set_retirement_seam_for_tests(nullptr);
    seam_action() = nullptr;
  }

  // The job run as the dispatcher runs it, with this process's database.
  std::string retire(const std::string& job = kJob, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    // The owner must be the "o" that lease() writes. The job id decides what is retired: kJob for
    // the attempt, kBaselineJob for the base anchor.
    return outcome(vorlith_supervised_runs::retire_worktree_job(*db_, job, "o", profile_, cancel));
  }

  // Leased to "o" for an hour, as the claim leases a pending job.
  void lease(const std::string& job) {
    // The row is matched by id alone, whatever its status, so this also revives a completed job.
    // Tests use that to run a finished job a second time.
    supervisor_test::run_bound(*db_,
                               "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?2,"
                               "attempts=attempts+1 WHERE id=?1",
                               job, now_ms() + 3'600'000);
  }
  void sql(const std::string& text) { supervisor_test::exec(*db_, text); }
  Rows rows(const std::string& text) { return supervisor_test::rows(*db_, text); }
  std::string job_row(const std::string& job = kJob) {
    // Gives text such as "leased {...}". The status has no space in it, so the first space
    // separates it from the payload. at(0) throws when the job does not exist.
    return rows("SELECT status||' '||payload_json FROM supervisor_jobs WHERE id='" + job + "'").at(0);
  }

  // A git that cannot be started and one that exits non-zero both give "<failed>". The program is
  // looked up on PATH, so once spy_on_git has run, these calls are logged as well; a test that
  // expects an empty log has to read it before calling ref().
  static std::string git_text(const std::string& dir, const std::vector<std::string>& args) {
    vorlith_platform::ProcessSpec spec;
    spec.program = "git";
    spec.search_path = true;
    spec.argv = {"git", "-C", dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto run = vorlith_testkit::run_fixture_process(spec);
    if (!run || run->status != 0) return "<failed>";
    std::string out = run->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A ref's commit, or "" when it does not exist.
  std::string ref(const std::string& name) {
    // With --verify --quiet a missing ref makes git exit non-zero without printing, and that
    // failure becomes the empty string below.
    const std::string held = git_text(repo_, {"rev-parse", "--verify", "--quiet", name});
    return held == "<failed>" ? "" : held;
  }

  // Every git command run through the wrapper from now on is logged.
  void spy_on_git() {
    // The real binary is located before PATH changes, and the wrapper runs it by absolute path.
    // Running plain "git" from the wrapper would find the wrapper again and never end.
    const std::string real = git_text(repo_, {"--exec-path"}) + "/git";
    // "$*" joins the arguments with spaces, so each command is one line and a test can search for
    // a run of words such as "update-ref --no-deref --stdin".
    write_file(dir_ / "bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\nexec '" + real + "' \"$@\"\n");
    // Without the execute bit the wrapper could not be run in place of git, and the log would stay
    // empty for the wrong reason.
    fs::permissions(dir_ / "bin/git", fs::perms(0755));
    const char* path = ::getenv("PATH");
    path_.emplace("PATH", (dir_ / "bin") + ":" + (path ? path : ""));
  }
  std::string logged() {
    std::string text = read_file(log_);
    // Reading also clears, so each call returns what ran since the one before. Removing a file
    // that is not there is no error for fs::remove.
    fs::remove(log_);
    return text;
  }

  std::string db_path() const { return dir_ / "data/sessions.db"; }

  // The order of these members matters: the paths are built from dir_ and top_ as they are
  // initialised, and destruction runs backwards, so the PATH change and the database go before the
  // folder does.
  vorlith_testkit::TempDir dir_{"vorlith-retire"};
  // Links are resolved up front because the job refuses paths that go through a symlink; a
  // temporary folder reached by a link would otherwise fail every test.
  std::string top_ = *vorlith_platform::canonical_path(dir_.path().string());
  std::string repo_ = top_ + "/source";
  std::string profile_ = top_ + "/profile";
  std::string root_ = profile_ + "/supervised-worktrees";
  std::string attempt_ = root_ + "/r/f0/attempt-1";
  // A sibling of the attempt folder. A leftover without valid git metadata is moved here before it
  // is deleted, so the attempt path is already free while the deletion runs.
  std::string quarantine_ = root_ + "/r/f0/.vorlith-retiring-attempt-1";
  std::string log_ = dir_ / "git.log";
  std::string base_;
  std::optional<SessionDb> db_;
  std::optional<vorlith_testkit::ScopedEnv> path_;
};

// A plain run whose fork f0 worked in its attempt worktree, made by the git
// layer from source "sub", and committed there; its retirement is queued.
class WorktreeRetirement : public RetirementFixture {
 protected:
  void SetUp() override {
    RetirementFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone. Without this check
    // the code below would go on to use an empty db_.
    if (HasFatalFailure()) return;
    auto run = supervisor_test::supervised_run_request("r", 1);
    // A subdirectory, so the attempt's working directory is attempt_/sub and not the worktree's
    // root. The payload then has to name the former while the removal takes the latter.
    run.forks[0].cwd = repo_ + "/sub";
    auto created = vorlith_supervisor::create_supervised_run(*db_, run);
    ASSERT_TRUE(created) << created.error().display();
    lease("job-d0");
    auto identity = vorlith_git::resolve_source_identity(repo_ + "/sub");
    ASSERT_TRUE(identity) << identity.error();
    // The identity is bound to the leased launch job first, and the worktree is then made from
    // that same identity, so the stored source and the real one agree.
    auto bound = vorlith_supervisor::bind_launch_source_identity(*db_, "job-d0", "o", identity->source_cwd,
                                                                 identity->head_oid, identity->git_common_dir);
    ASSERT_TRUE(bound) << bound.error().display();
    fs::create_directories(root_);
    StoreLaunch launch(*db_);
    // One object is passed twice, as it serves both the launch job and the materialization
    // interface.
    auto made = vorlith_git::create_deterministic_worktree(*identity, root_, "r", "f0", 1, launch, launch);
    ASSERT_TRUE(made) << made.error();
    write_file(attempt_ + "/sub/work.txt", "work\n");
    vorlith_testkit::commit_all(attempt_, "work");
    // One commit past base_, so the branch holds work that main lacks. The check for 40 hex digits
    // also catches the empty string ref() gives for a missing branch.
    tip_ = ref(kBranch);
    ASSERT_EQ(tip_.size(), 40u);

    // No agent runs in this test, so the fork's end is written directly before its retirement is
    // queued.
    sql("UPDATE ensemble_forks SET status='done'");
    {
      // The block gives the connection back before the statements after it use the same database.
      auto locked = db_->lock_connection();
      auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", now_ms());
      ASSERT_TRUE(queued) << queued.error().display();
    }
    // The UPDATE in lease() reports nothing when it matches no row, so the id is checked here; a
    // differently named job would otherwise show up later as an unexplained missing row.
    ASSERT_EQ(rows("SELECT count(*) FROM supervisor_jobs WHERE id='" + kJob + "'"), Rows{"1"});
    lease(kJob);
  }

  // The attempt's snapshot anchored by validation and named in the job.
  void anchor_validation_snapshot() {
    // "^{tree}" peels the tip commit to its tree, which is the object a snapshot is.
    const std::string tree = git_text(repo_, {"rev-parse", tip_ + "^{tree}"});
    auto pinned = vorlith_git::pin_validation_snapshot(attempt_, repo_ + "/.git", "r", "f0", 1, tree,
                                                       [] { return false; }, std::chrono::minutes(1));
    ASSERT_TRUE(pinned) << pinned.error();
    ASSERT_EQ(ref(kAnchor), tree);
    // The job was queued before the snapshot existed, so its OID is added to the payload
    // afterwards, as json_set creates or replaces the key.
    supervisor_test::run_bound(
        *db_, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.validation_snapshot_oid',?2) WHERE id=?1",
        kJob, tree);
  }

  void edit_payload(const std::string& path, const std::string& value) {
    // The value is bound as text, so this sets string fields only; a numeric field such as attempt
    // is changed with plain SQL instead.
    supervisor_test::run_bound(*db_,
                               "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,?2,?3) WHERE id=?1",
                               kJob, path, value);
  }

  // The attempt's worktree taken away behind the job's back.
  void remove_worktree_by_hand() {
    // Force takes the worktree even if it has uncommitted files, and prune drops any stale record
    // of it. The branch survives both, so the job still has that to retire.
    git_in(repo_, {"worktree", "remove", "--force", attempt_});
    git_in(repo_, {"worktree", "prune"});
    ASSERT_FALSE(fs::exists(attempt_));
  }

  // Nothing of the attempt is left and its job is complete.
  void expect_all_retired() {
    EXPECT_FALSE(fs::exists(attempt_));
    EXPECT_FALSE(fs::exists(quarantine_));
    EXPECT_EQ(ref(kBranch), "");
    EXPECT_EQ(ref(kMarker), "");
    EXPECT_EQ(ref(kAnchor), "");
    // Git keeps its own record of a worktree, which can outlast the folder, so the folder being
    // gone does not prove this.
    EXPECT_EQ(git_text(repo_, {"worktree", "list", "--porcelain"}).find(attempt_), std::string::npos);
    // IFNULL is needed because joining NULL to a string in SQL gives NULL. "complete -" therefore
    // means finished with the lease released.
    EXPECT_EQ(rows("SELECT status||' '||IFNULL(lease_owner,'-') FROM supervisor_jobs WHERE id='" + kJob + "'"),
              Rows{"complete -"});
  }

  std::string tip_;
};

TEST_F(WorktreeRetirement, RetiresTheWorktreeBranchAndEveryRefOnce) {
  anchor_validation_snapshot();
  // What the job recorded before anything of the branch or the worktree
  // was touched.
  std::string at_pin;
  // Runs inside retire(), after the branch OID is stored and before anything is removed. If the
  // step were never reached, at_pin would stay empty and the searches below would fail.
  seam_action() = [&](std::string_view point) {
    if (point == "pinned") {
      at_pin = job_row();
      EXPECT_TRUE(fs::exists(attempt_));
      EXPECT_EQ(ref(kBranch), tip_);
    }
  };
  EXPECT_EQ(retire(), "ok");
  // The pin has to be in the database before the branch is touched: a rerun after a crash compares
  // the branch with this stored OID instead of trusting whatever the branch points to by then.
  EXPECT_NE(at_pin.find(R"("schema_version":2)"), std::string::npos) << at_pin;
  EXPECT_NE(at_pin.find(R"("branch_oid_pinned":true,"expected_branch_oid":")" + tip_ + "\""), std::string::npos)
      << at_pin;
  expect_all_retired();
  // The source checkout and its main branch are untouched.
  EXPECT_EQ(ref("refs/heads/main"), base_);
  EXPECT_TRUE(fs::exists(repo_ + "/sub/file.txt"));

  // Completion released the lease, so a second call finds no row and does nothing.
  EXPECT_EQ(retire(), kNoRow);
}

TEST_F(WorktreeRetirement, BadJobsAreRefusedBeforeAnyGitRuns) {
  // The full row is kept so that each case can be undone. The undecodable case breaks the JSON
  // itself, which json_set could not mend, so the whole text is written back.
  const std::string canonical = job_row();
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
    bool cancelled = false;
  };
  // Cases that break the lease or the run yield the missing row; cases that break the payload
  // yield an integrity error. The last one moves both attempt and branch to 2, so the payload
  // agrees with itself and is caught only because the job id still says attempt 1.
  const Case cases[] = {
      {"cancel flag", "", "retirement cancelled", true},
      {"run cancelled", "UPDATE ensemble_runs SET status='cancelled'", kNoRow},
      {"another owner", "UPDATE supervisor_jobs SET lease_owner='other' WHERE id='" + kJob + "'", kNoRow},
      {"lease expired", "UPDATE supervisor_jobs SET lease_until=1 WHERE id='" + kJob + "'", kNoRow},
      {"undecodable payload", "UPDATE supervisor_jobs SET payload_json='{\"schema_version\":1' WHERE id='" + kJob + "'",
       "integrity: invalid retirement payload"},
      {"branch of another attempt",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.branch','vorlith/ensemble/r/f0/attempt-2') "
       "WHERE id='" + kJob + "'",
       "integrity: non-canonical retirement payload"},
      {"upper-case snapshot OID",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.validation_snapshot_oid','" +
           std::string(40, 'A') + "') WHERE id='" + kJob + "'",
       "integrity: non-canonical retirement payload"},
      {"payload of another attempt",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.attempt',2,'$.branch',"
       "'vorlith/ensemble/r/f0/attempt-2') WHERE id='" + kJob + "'",
       "integrity: retirement payload does not match its durable job identity"},
  };
  spy_on_git();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) sql(c.change);
    auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    EXPECT_EQ(retire(kJob, cancel), c.expected);
    // Has to come before any ref() call, as the fixture's own git commands go through the wrapper
    // too.
    EXPECT_EQ(logged(), "");
    // Puts back what a case may have changed: the run's status here, then the payload, and through
    // lease() the owner, the expiry and the status.
    sql("UPDATE ensemble_runs SET status='running'");
    supervisor_test::run_bound(*db_, "UPDATE supervisor_jobs SET payload_json=?2 WHERE id=?1", kJob,
                               canonical.substr(canonical.find(' ') + 1));
    lease(kJob);
  }
  EXPECT_TRUE(fs::exists(attempt_));
  EXPECT_EQ(ref(kBranch), tip_);
}

TEST_F(WorktreeRetirement, TheRemovalChecksItsOwnArguments) {
  const vorlith_supervised_runs::RetirementLease lease{*db_, kJob, "o"};
  // Calls the removal directly, since through a job the payload checks would refuse such values
  // first and its own checks would not be reached.
  auto remove = [&](const std::string& run, std::int64_t attempt, std::optional<std::string> pinned) {
    std::optional<std::string_view> view;
    // The view points into the by-value parameter, which lives until the call below has returned.
    if (pinned) view = *pinned;
    return outcome(vorlith_supervised_runs::retire_ensemble_worktree(repo_ + "/sub", repo_ + "/.git", root_, run, "f0",
                                                                    attempt, attempt_ + "/sub", view, lease));
  };
  spy_on_git();
  // An id that is too long, and one with a slash, which would add a level to the path under root_:
  // "r/x" would give root_/r/x/f0.
  EXPECT_EQ(remove(std::string(129, 'r'), 1, tip_), "invalid run id");
  EXPECT_EQ(remove("r/x", 1, tip_), "invalid run id");
  EXPECT_EQ(remove("r", 0, tip_), "invalid attempt");
  EXPECT_EQ(remove("r", 1'000'001, tip_), "invalid attempt");
  std::string upper = tip_;
  // The cast to unsigned char is required because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(remove("r", 1, upper), "invalid expected retirement branch OID");
  // Dropping the first character leaves 39 digits, which is not a full OID.
  EXPECT_EQ(remove("r", 1, tip_.substr(1)), "invalid expected retirement branch OID");
  EXPECT_EQ(logged(), "");
  EXPECT_TRUE(fs::exists(attempt_));
}

TEST_F(WorktreeRetirement, WhatIsNotTheAttemptsOwnIsRefusedAndKept) {
  // Each case leaves the attempt worktree (or what stands in its place)
  // as it was.
  git_in(attempt_, {"checkout", "-q", "-b", "elsewhere"});
  // The refusals share one fixture, and each change is undone before the next. The successful run
  // at the end shows that no refusal left anything behind that blocks a later one.
  EXPECT_EQ(retire(), "refusing to remove mismatched worktree: deterministic worktree uses an unexpected branch");
  EXPECT_TRUE(fs::exists(attempt_ + "/sub/work.txt"));
  // The branch was pinned but not moved.
  EXPECT_EQ(ref(kBranch), tip_);
  EXPECT_EQ(ref(kMarker), "");
  EXPECT_NE(job_row().find(R"("expected_branch_oid":")" + tip_), std::string::npos);
  git_in(attempt_, {"checkout", "-q", "vorlith/ensemble/r/f0/attempt-1"});

  // The parent of the attempt folder, which would take every attempt of the fork with it. Being
  // inside root_ is not enough; the path must be the very one derived from run, fork and attempt.
  edit_payload("$.materialized_cwd", root_ + "/r/f0");
  EXPECT_EQ(retire(), "retirement cwd is not the deterministic owned path");
  edit_payload("$.materialized_cwd", attempt_ + "/sub");

  // A real repository with a commit, so the refusal comes from comparing identities and not from
  // failing to open the source.
  const std::string other = top_ + "/other";
  vorlith_testkit::init_git_repo(other);
  vorlith_testkit::commit_all(other, "other");
  edit_payload("$.source_cwd", other);
  EXPECT_EQ(retire(), "retirement repository identity mismatch");
  edit_payload("$.source_cwd", repo_ + "/sub");

  EXPECT_TRUE(fs::exists(attempt_ + "/sub/work.txt"));
  EXPECT_EQ(ref(kBranch), tip_);
  EXPECT_EQ(retire(), "ok");
  expect_all_retired();
}

TEST_F(WorktreeRetirement, LeftoversAtTheAttemptPath) {
  // Without the registered worktree the job takes its path for partial leftovers, which the cases
  // below walk through one at a time.
  remove_worktree_by_hand();
  // Looking for .git beneath a regular file fails with "not a directory". The text is taken from
  // the platform helper, so the test does not depend on its wording.
  const std::string not_a_directory = vorlith_platform::describe_os_error(std::make_error_code(std::errc::not_a_directory));

  write_file(attempt_, "a file\n");
  EXPECT_EQ(retire(), "invalid partial git metadata: " + not_a_directory);
  EXPECT_TRUE(fs::is_regular_file(attempt_));
  fs::remove(attempt_);

  // The link's target exists, so following it would succeed and reach a folder that is not the
  // attempt's. That folder is checked at the end.
  fs::create_directories(top_ + "/elsewhere");
  fs::create_symlink(top_ + "/elsewhere", attempt_);
  EXPECT_EQ(retire(), "retirement path contains a symlink");
  EXPECT_TRUE(fs::is_symlink(attempt_));
  // fs::remove on a symlink deletes the link and leaves its target.
  fs::remove(attempt_);

  fs::create_directories(attempt_);
  fs::create_symlink(top_ + "/elsewhere", attempt_ + "/.git");
  const std::string unsafe = retire();
  EXPECT_TRUE(unsafe.starts_with("refusing to remove unsafe git metadata: ")) << unsafe;
  EXPECT_TRUE(fs::is_symlink(attempt_ + "/.git"));
  fs::remove(attempt_ + "/.git");

  write_file(attempt_ + "/left/over.txt", "x\n");
  // With both the attempt path and the quarantine present, moving one onto the other could mix or
  // overwrite content, so the job stops and keeps both.
  fs::create_directories(quarantine_);
  EXPECT_EQ(retire(), "partial worktree quarantine already exists");
  EXPECT_TRUE(fs::exists(attempt_ + "/left/over.txt"));
  fs::remove(quarantine_);

  // A plain leftover goes through the quarantine and is removed whole.
  bool quarantined = false;
  seam_action() = [&](std::string_view point) {
    // Both halves are needed: the file is found under the new name and the old path is gone, so
    // the folder was moved and not copied.
    if (point == "quarantined") quarantined = fs::exists(quarantine_ + "/left/over.txt") && !fs::exists(attempt_);
  };
  EXPECT_EQ(retire(), "ok");
  EXPECT_TRUE(quarantined);
  expect_all_retired();
  EXPECT_TRUE(fs::exists(top_ + "/elsewhere"));
}

TEST_F(WorktreeRetirement, ALinkInsideTheQuarantineIsNotFollowed) {
  remove_worktree_by_hand();
  const std::string canaries = top_ + "/canaries";
  write_file(canaries + "/one.txt", "1\n");
  write_file(canaries + "/deep/two.txt", "2\n");
  // Only the quarantine exists, the state a run leaves when it ends between the move and the
  // deletion. The job has to finish it, unlike the case where the attempt path is present as well.
  write_file(quarantine_ + "/kept/file.txt", "x\n");
  // A deletion that followed this link would empty the canaries folder, whose files are read back
  // below.
  fs::create_directory_symlink(canaries, quarantine_ + "/kept/link");
  EXPECT_EQ(retire(), "ok");
  expect_all_retired();
  EXPECT_EQ(read_file(canaries + "/one.txt"), "1\n");
  EXPECT_EQ(read_file(canaries + "/deep/two.txt"), "2\n");
}

TEST_F(WorktreeRetirement, ACommitAfterThePinStopsEveryRun) {
  seam_action() = [&](std::string_view point) {
    if (point != "pinned") return;
    // The commit lands between the pin and the removal, so the branch no longer has the stored OID
    // when the job checks it.
    write_file(attempt_ + "/sub/late.txt", "late\n");
    vorlith_testkit::commit_all(attempt_, "late");
  };
  EXPECT_EQ(retire(), "retirement branch does not match its pinned OID");
  // Cleared so that the second run meets the late commit without adding another.
  seam_action() = nullptr;
  const std::string late = ref(kBranch);
  EXPECT_NE(late, tip_);
  // The second run keeps the OID stored by the first. Pinning afresh would accept the late commit
  // and delete work nobody had accounted for.
  EXPECT_EQ(retire(), "retirement branch does not match its pinned OID");
  EXPECT_EQ(ref(kBranch), late);
  EXPECT_EQ(ref(kMarker), "");
  EXPECT_TRUE(fs::exists(attempt_ + "/sub/late.txt"));
}

// The job ends at each durable step in a child; the rerun finishes it.
// Every step starts from the fixture as SetUp left it: a copy of its
// folder taken once and put back in the same place, as the repository,
// its worktree and the database name their absolute paths. Building the
// fixture afresh for each step took most of the test's time.
TEST_F(WorktreeRetirement, ARerunFinishesAfterACrashAtEveryStep) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  const char* points[] = {"validation-anchor", "pinned", "captured", "worktree-removed", "marker-deleted",
                          "quarantined"};
  // Symlinks are copied as links, so the copy does not pull in what they point to.
  constexpr auto kCopy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  // Closed before the copy, so the database files are not taken while a connection has them open.
  db_.reset();
  vorlith_testkit::TempDir saved{"vorlith-retire-fixture"};
  const fs::path fixture = saved.path() / "fixture";
  fs::copy(dir_.path(), fixture, kCopy);
  for (const char* point : points) {
    SCOPED_TRACE(point);
    // The connection must go before its files are deleted; the new one is opened on the restored
    // copy.
    db_.reset();
    fs::remove_all(dir_.path());
    fs::copy(fixture, dir_.path(), kCopy);
    auto opened = SessionDb::open(db_path());
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    anchor_validation_snapshot();
    // A run with an intact worktree does not pass through the quarantine, so for this step the
    // worktree is swapped for a plain leftover folder.
    if (std::string_view(point) == "quarantined") {
      remove_worktree_by_hand();
      write_file(attempt_ + "/left.txt", "x\n");
    }
    const std::string path = db_path();
    // The child opens its own connection, as a SQLite connection must not be used across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The variable is set in the child alone, so the rerun in the parent does not crash as well.
    // Leaving through _exit skips destructors, which would otherwise delete the temporary folder
    // the parent still uses.
    if (child == 0) {
      ::setenv(seams::kCrashAtVariable, (std::string("retire:") + point).c_str(), 1);
      auto db = SessionDb::open(path);
      if (db) (void)vorlith_supervised_runs::retire_worktree_job(*db, kJob, "o", profile_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 0 when the job returns without reaching the step, so a misspelled or
    // skipped step fails here instead of passing as a crash.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == seams::kCrashExitStatus) << status;
    // The lease ran out; the claim puts the job back and leases it anew.
    sql("UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL WHERE id='" + kJob + "'");
    lease(kJob);
    EXPECT_EQ(retire(), "ok");
    expect_all_retired();
  }
}

// A Flow run "r" with one stage fork f0 that ended in its own worktree on
// the registered baseline, whose worktree job is complete; its baseline
// job is leased and its base anchor set in the repository.
class BaselineRetirement : public RetirementFixture {
 protected:
  void SetUp() override {
    RetirementFixture::SetUp();
    if (HasFatalFailure()) return;
    // No agent or launch runs in this fixture: the rows are made by the store and then moved by
    // SQL to the state a finished run would have. The attempt is recorded as materialized, though
    // no worktree is on disk.
    auto created = vorlith_supervisor::create_supervised_run(
        *db_, supervisor_test::flow_run_request(supervisor_test::preset_contract(
                  vorlith_supervisor::flow_contract::single_agent_preset_document())),
        1000);
    ASSERT_TRUE(created) << created.error().display();
    common_ = repo_ + "/.git";
    supervisor_test::run_bound(*db_, "UPDATE supervisor_flow_runs SET base_oid=?1,git_common_dir=?2", base_, common_);
    // The parameters are numbered, not positional: ?1 is the git directory, ?2 the attempt path
    // and ?3 the base commit.
    supervisor_test::run_bound(*db_,
                               "UPDATE ensemble_forks SET status='failed',cwd=?2,git_common_dir=?1,base_oid=?3,"
                               "worktree_materialized_at=2",
                               common_, attempt_, base_);
    sql("UPDATE ensemble_runs SET status='partial'; UPDATE supervisor_jobs SET status='complete'");
    {
      // The worktree job is queued as usual and marked complete below without being run, so the
      // baseline job finds nothing of the run still waiting.
      auto locked = db_->lock_connection();
      auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", 3);
      ASSERT_TRUE(queued) << queued.error().display();
    }
    sql("UPDATE supervisor_jobs SET status='complete' WHERE id='" + kJob + "'");
    // The payload is the store's own serialization of the registered baseline, so job and
    // registration agree exactly. The lambda lets the connection go as it returns, before
    // run_bound needs it.
    const std::string payload = [&] {
      auto locked = db_->lock_connection();
      return vorlith_supervisor::load_registered_flow_baseline(locked.db(), "r")->serialize();
    }();
    supervisor_test::run_bound(*db_,
                               "INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,"
                               "attempts,available_at,created_at,updated_at) VALUES(?1,'r','retire_flow_baseline',"
                               "'flow-baseline:r',?2,'pending',0,1,1,1)",
                               kBaselineJob, payload);
    lease(kBaselineJob);
    base_ref_ = "refs/vorlith/flow-runs/r/base";
    git_in(repo_, {"update-ref", base_ref_, base_});
  }

  std::string baseline_status() {
    return rows("SELECT status||' '||IFNULL(lease_owner,'-') FROM supervisor_jobs WHERE id='" + kBaselineJob + "'")
        .at(0);
  }

  // The run's registered baseline and its job moved to `oid` together.
  void rebase_registration(const std::string& oid) {
    // All three records move together and stay consistent with one another, so a refusal can only
    // come from the job noticing a difference from what it read earlier.
    supervisor_test::run_bound(*db_, "UPDATE supervisor_flow_runs SET base_oid=?1", oid);
    supervisor_test::run_bound(*db_, "UPDATE ensemble_forks SET base_oid=?1", oid);
    supervisor_test::run_bound(
        *db_, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.base_oid',?2) WHERE id=?1",
        kBaselineJob, oid);
  }

  std::string common_;
  std::string base_ref_;
};

TEST_F(BaselineRetirement, TheBaseAnchorIsDeletedOnceAndTheJobCompleted) {
  spy_on_git();
  EXPECT_EQ(retire(kBaselineJob), "ok");
  EXPECT_EQ(ref(base_ref_), "");
  EXPECT_EQ(baseline_status(), "complete -");
  const std::string commands = logged();
  // The deletion goes through a ref transaction on stdin, and --no-deref makes it act on the named
  // ref itself and not on one it might point to.
  EXPECT_NE(commands.find("update-ref --no-deref --stdin"), std::string::npos) << commands;
  EXPECT_EQ(retire(kBaselineJob), kNoRow);

  // Already gone: the job completes without a ref transaction.
  lease(kBaselineJob);
  // lease() has revived the completed job, so this run gets past the lookup and finds the ref
  // absent, which it takes as done.
  EXPECT_EQ(retire(kBaselineJob), "ok");
  EXPECT_EQ(baseline_status(), "complete -");
  EXPECT_EQ(logged().find("update-ref"), std::string::npos);
}

TEST_F(BaselineRetirement, AMovedAnchorIsKept) {
  write_file(repo_ + "/more.txt", "more\n");
  vorlith_testkit::commit_all(repo_, "more");
  const std::string moved = ref("HEAD");
  // The ref now differs from the registered base. Deleting it by name alone would drop a commit
  // this job does not own, so the old value has to match.
  git_in(repo_, {"update-ref", base_ref_, moved});
  EXPECT_EQ(retire(kBaselineJob), "Flow baseline retirement reference changed");
  EXPECT_EQ(ref(base_ref_), moved);
  // The refusal leaves the lease as it was and does not mark the job complete.
  EXPECT_EQ(baseline_status(), "leased o");
}

TEST_F(BaselineRetirement, AJobChangedBeforeItsCompletionStaysLeased) {
  write_file(repo_ + "/more.txt", "more\n");
  vorlith_testkit::commit_all(repo_, "more");
  const std::string other = ref("HEAD");
  seam_action() = [&](std::string_view point) {
    // The ref is already gone at this step but the job is still open. Completion compares the job
    // with what was read at the start, so a registration changed in between is not acknowledged by
    // mistake.
    if (point == "base-ref-deleted") rebase_registration(other);
  };
  EXPECT_EQ(retire(kBaselineJob), "integrity: Flow dependencies: baseline retirement acknowledgement changed");
  EXPECT_EQ(baseline_status(), "leased o");
}

TEST_F(BaselineRetirement, ARepositoryRecordedThroughALinkIsRefused) {
  fs::create_directory_symlink(repo_, top_ + "/linked");
  const std::string linked = top_ + "/linked/.git";
  // The link leads to the same repository, and the run, the fork and both payloads are all given
  // the linked path. The records agree with each other, so the refusal rests on the path no longer
  // equalling its resolved form.
  supervisor_test::run_bound(*db_, "UPDATE supervisor_flow_runs SET git_common_dir=?1", linked);
  supervisor_test::run_bound(*db_, "UPDATE ensemble_forks SET git_common_dir=?1", linked);
  for (const std::string& job : {kBaselineJob, kJob})
    supervisor_test::run_bound(
        *db_, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.git_common_dir',?2) WHERE id=?1", job,
        linked);
  EXPECT_EQ(retire(kBaselineJob), "Flow baseline repository path changed");
  EXPECT_EQ(ref(base_ref_), base_);
}

TEST_F(BaselineRetirement, AJobChangedWhileWaitingForTheLockIsRefused) {
  write_file(repo_ + "/more.txt", "more\n");
  vorlith_testkit::commit_all(repo_, "more");
  const std::string other = ref("HEAD");
  // Another process holds the repository lock for a moment; while the job
  // waits for it the run's baseline is registered anew.
  seam_action() = [&](std::string_view point) {
    if (point == "baseline-waiting") rebase_registration(other);
  };
  vorlith_platform::ProcessSpec holder;
  holder.program = "/usr/bin/flock";
  // flock prints "held" only once it has the lock, then keeps it for one second while the shell
  // sleeps.
  holder.argv = {"flock", "-x", common_ + "/vorlith-supervisor.lock", "/bin/sh", "-c", "echo held; sleep 1"};
  auto child = vorlith_platform::spawn_process(
      holder, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Null});
  ASSERT_TRUE(child);
  char said[5] = {};
  // Reads the five bytes of "held\n", so the job starts only when the lock is certainly taken and
  // is bound to wait for it.
  ASSERT_TRUE(vorlith_platform::read_up_to(child->stdout_fd().get(), said));
  // The job reads its records again once it has the lock; acting on what it read before waiting
  // would delete the anchor of a baseline that has been replaced.
  EXPECT_EQ(retire(kBaselineJob), "Flow baseline retirement changed while waiting for Git");
  child->wait();
  EXPECT_EQ(ref(base_ref_), base_);
  EXPECT_EQ(baseline_status(), "leased o");
}

TEST_F(BaselineRetirement, ALeaseThatCannotBeRenewedStopsGit) {
  // The ref transaction is held long enough for the keeper to renew; by
  // then the job belongs to someone else.
  const std::string real = git_text(repo_, {"--exec-path"}) + "/git";
  // The wrapper acts only when an argument is update-ref: it hands the job to another owner,
  // sleeps, and only then starts the real git. Stopping it during the sleep leaves the ref
  // untouched.
  write_file(dir_ / "bin/git",
             "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = update-ref ]; then sqlite3 '" + db_path() +
                 "' \"UPDATE supervisor_jobs SET lease_owner='other' WHERE id='" + kBaselineJob +
                 "'\"; sleep 8; fi; done\nexec '" + real + "' \"$@\"\n");
  fs::permissions(dir_ / "bin/git", fs::perms(0755));
  const char* path = ::getenv("PATH");
  path_.emplace("PATH", (dir_ / "bin") + ":" + (path ? path : ""));
  // The failed renewal reaches the caller as a cancellation, not as a lease error.
  EXPECT_EQ(retire(kBaselineJob), "supervised snapshot cancelled");
  EXPECT_EQ(ref(base_ref_), base_);
}

TEST_F(BaselineRetirement, ARerunAfterACrashAfterTheRefDeletionCompletes) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  const std::string path = db_path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(seams::kCrashAtVariable, "retire:base-ref-deleted", 1);
    auto db = SessionDb::open(path);
    if (db) (void)vorlith_supervised_runs::retire_worktree_job(*db, kBaselineJob, "o", profile_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == seams::kCrashExitStatus) << status;
  // Deleting the ref and completing the job are two separate writes, so a crash can leave the ref
  // gone with the job still leased. The rerun must accept the missing ref.
  EXPECT_EQ(ref(base_ref_), "");
  EXPECT_EQ(baseline_status(), "leased o");
  sql("UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL WHERE id='" + kBaselineJob + "'");
  lease(kBaselineJob);
  EXPECT_EQ(retire(kBaselineJob), "ok");
  EXPECT_EQ(baseline_status(), "complete -");
}

// A Flow stage attempt with its real worktree and its input receipt: the
// input commit and handoff anchors its launch reserved go with it.
class FlowAttemptRetirement : public BaselineRetirement {
 protected:
  void SetUp() override {
    BaselineRetirement::SetUp();
    if (HasFatalFailure()) return;
    // Only the attempt's job is under test here; the baseline job is set aside and its anchor
    // should stay.
    sql("UPDATE supervisor_jobs SET status='complete' WHERE id='" + kBaselineJob + "'");
    // The branch starts at base_ and gets no commit, so tip_ equals base_ in this fixture.
    git_in(repo_, {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-1", attempt_, base_});
    tip_ = ref(kBranch);
    // The source is changed in the fork's row and in the payload alike, so the two still agree.
    supervisor_test::run_bound(*db_, "UPDATE ensemble_forks SET source_cwd=?1", repo_);
    supervisor_test::run_bound(
        *db_, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.source_cwd',?2) WHERE id=?1", kJob,
        repo_);
    // The base fixture had marked this job complete, so it is leased again to be run.
    lease(kJob);

    // One upstream input frozen at the source's tree, with its context.
    vorlith_supervisor::FlowInputManifest manifest;
    manifest.schema_version = 1;
    manifest.context_version = 1;
    manifest.run_id = "r";
    manifest.fork_id = "f0";
    manifest.attempt = 1;
    manifest.dispatch_id = "d0";
    vorlith_supervisor::FlowInputBinding input;
    input.stage_key = "upstream";
    input.fork_id = "up";
    input.attempt = 1;
    input.dispatch_id = "dup";
    input.validation_job_id = "validate-up";
    // The tree of HEAD, not the commit; the input commit further down is written from it.
    input.snapshot_oid = git_text(repo_, {"rev-parse", "HEAD^{tree}"});
    input.artifact_path = "validation-artifacts/up.patch";
    input.artifact_sha256 = std::string(64, 'c');
    input.base_oid = base_;
    input.git_common_dir = common_;
    input.source_cwd = repo_;
    input.public_summary = "what upstream did";
    input.is_code_input = true;
    manifest.inputs.push_back(input);
    // Kept so that a test can alter one field and store the manifest again.
    manifest_ = manifest;
    const std::string text = vorlith_supervisor::serialize_flow_input_manifest(manifest);
    // The digest covers the exact text that is stored, so text and digest must be written together
    // whenever either changes.
    const std::string digest = vorlith_core::sha256_hex(text);
    supervisor_test::run_bound(*db_,
                               "INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,"
                               "manifest_sha256,created_at) VALUES('r','f0',1,'d0',?1,?2,1)",
                               text, digest);
    auto handoff = vorlith_supervisor::build_flow_handoff(manifest, digest);
    // Two outcomes are told apart: an error, and a handoff that was built without failure but is
    // empty.
    ASSERT_TRUE(handoff && *handoff) << (handoff ? "none" : handoff.error().display());
    auto supervision = vorlith_git::GitSupervision::start([] { return false; }, std::chrono::minutes(1));
    ASSERT_TRUE(supervision);
    auto commit = vorlith_git::write_flow_input_commit(repo_, base_, input.snapshot_oid, true, *supervision);
    ASSERT_TRUE(commit) << commit.error();
    const std::vector<std::string> commits{*commit};
    auto reserved = vorlith_git::reserve_flow_input_anchors(repo_, "r", "f0", 1, commits, (*handoff)->record,
                                                            *supervision);
    ASSERT_TRUE(reserved) << reserved.error();
    input_ref_ = "refs/vorlith/flow-inputs/r/f0/attempt-1/input-0";
    handoff_ref_ = "refs/vorlith/flow-inputs/r/f0/attempt-1/handoff";
    // Confirms that the hand-written ref names are the ones reserved. ref() gives "" for a wrong
    // name, which would make the later checks for deletion pass for nothing.
    ASSERT_EQ(ref(input_ref_), *commit);
    ASSERT_FALSE(ref(handoff_ref_).empty());
  }

  void expect_all_retired() {
    EXPECT_FALSE(fs::exists(attempt_));
    EXPECT_EQ(ref(kBranch), "");
    EXPECT_EQ(ref(kMarker), "");
    EXPECT_EQ(ref(input_ref_), "");
    EXPECT_EQ(ref(handoff_ref_), "");
    EXPECT_EQ(rows("SELECT status FROM supervisor_jobs WHERE id='" + kJob + "'"), Rows{"complete"});
  }

  vorlith_supervisor::FlowInputManifest manifest_;
  std::string tip_, input_ref_, handoff_ref_;
};

TEST_F(FlowAttemptRetirement, TheInputAndHandoffAnchorsGoWithTheAttempt) {
  EXPECT_EQ(retire(), "ok");
  expect_all_retired();
  // The base anchor is the baseline job's to delete.
  EXPECT_EQ(ref(base_ref_), base_);
}

TEST_F(FlowAttemptRetirement, ARerunAfterACrashPastTheAnchorsFinishes) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  const std::string path = db_path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(seams::kCrashAtVariable, "retire:flow-anchors", 1);
    auto db = SessionDb::open(path);
    if (db) (void)vorlith_supervised_runs::retire_worktree_job(*db, kJob, "o", profile_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == seams::kCrashExitStatus) << status;
  // The anchors go before the worktree, so a crash at this step leaves the folder without its
  // input refs. The rerun has to treat the missing anchors as done and carry on with the rest.
  EXPECT_EQ(ref(input_ref_), "");
  EXPECT_TRUE(fs::exists(attempt_));
  sql("UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL WHERE id='" + kJob + "'");
  lease(kJob);
  EXPECT_EQ(retire(), "ok");
  expect_all_retired();
}

TEST_F(FlowAttemptRetirement, AnInputOfAnotherRepositoryIsRefusedBeforeGit) {
  manifest_.inputs[0].git_common_dir = "/elsewhere/.git";
  const std::string text = vorlith_supervisor::serialize_flow_input_manifest(manifest_);
  // The digest is computed anew for the altered text, so the receipt is intact and the foreign
  // repository is the one thing left to refuse.
  supervisor_test::run_bound(*db_, "UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2", text,
                             vorlith_core::sha256_hex(text));
  spy_on_git();
  EXPECT_EQ(retire(), "integrity: Flow dependencies: retiring input belongs to another repository");
  // Read before ref() below, which would itself add a line to the log.
  EXPECT_EQ(logged(), "");
  EXPECT_FALSE(ref(input_ref_).empty());
}

// A Flow run's attempt is retired only with its input receipt.
TEST_F(BaselineRetirement, AFlowAttemptWithoutAReceiptIsRefusedBeforeGit) {
  sql("UPDATE supervisor_jobs SET status='complete' WHERE id='" + kBaselineJob + "'");
  // This fixture stores no input receipt, so leasing the worktree job is enough to set up the
  // case.
  lease(kJob);
  spy_on_git();
  EXPECT_EQ(retire(), "integrity: Flow dependencies: retiring Flow attempt has no input receipt");
  EXPECT_EQ(logged(), "");
}

}  // namespace
