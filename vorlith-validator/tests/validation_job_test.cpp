// The validate_branch job and its checkout step against a real SQLite file
// and a real repository whose fork f0 of run r has its attempt worktree:
// the Git-only road whole, the wait for the branch's termination, a
// cancellation arriving before or during the job, reruns after a failure or
// a crash past the snapshot's record (a spy git shows they hash nothing), a
// run that finds its result already committed, and the project-check
// step's burst reports, source checks and local runs in the sandbox.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/remote_validation.hpp"
#include "vorlith_cloud_sandbox/sandbox_reports.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/gate.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_validator/seams.hpp"
#include "vorlith_validator/validation_job.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace std::chrono_literals;
using vorlith_testkit::git_in;
using vorlith_testkit::write_file;

constexpr const char* kJob = "validate-d0";
constexpr const char* kOwner = "worker-1";
constexpr const char* kBranch = "vorlith/ensemble/r/f0/attempt-1";
constexpr const char* kAnchor = "refs/vorlith/validation/r/f0/attempt-1/snapshot";

std::string git_out(const std::string& dir, const std::string& args) {
  std::string out;
  if (FILE* pipe = ::popen(("git -C '" + dir + "' " + args + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class... Values>
void run_sql(const SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  Statement statement;
  auto ok = prepare_bound(statement, locked.db(), sql, values...);
  ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  auto done = statement.step();
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

std::vector<std::string> rows(const SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  return vorlith_testkit::sqlite_rows(locked.db(), sql);
}

// The analytics events the job sends, read from the process's emitter.
std::shared_ptr<vorlith_core::analytics::AnalyticsEmitterState> emitter() {
  static auto state = [] {
    auto made = std::make_shared<vorlith_core::analytics::AnalyticsEmitterState>();
    vorlith_core::analytics::install_emitter(made);
    return made;
  }();
  return state;
}

std::vector<std::string> drain_events() {
  std::vector<std::string> names;
  vorlith_core::analytics::AnalyticsQueueItem item;
  while (emitter()->queue->receive_until(std::chrono::steady_clock::now(), item) ==
         vorlith_core::analytics::AnalyticsQueue::Receive::Item) {
    emitter()->queued_bytes -= item.size;
    names.push_back(item.name + " " + item.properties.dump());
  }
  return names;
}

class ValidationJob : public ::testing::Test {
 protected:
  void SetUp() override {
    emitter();
    drain_events();
    fs::create_directories(repo);
    vorlith_testkit::init_git_repo(repo);
    write_file(repo + "/a.txt", "alpha\n");
    write_file(repo + "/sub/b.txt", "beta\n");
    write_file(repo + "/package.json",
               "{\"name\":\"fixture\",\"version\":\"1.0.0\",\"private\":true,\"scripts\":{\"ok\":\"true\","
               "\"edit\":\"echo more >> a.txt\",\"fail\":\"echo ran; echo broken >&2; exit 3\"}}\n");
    write_file(repo + "/.gitignore", "node_modules/\n");
    vorlith_testkit::commit_all(repo, "base");
    // The source's installed (here: no) dependencies the checks are offered.
    write_file(repo + "/node_modules/.package-lock.json", "{}\n");
    base = git_out(repo, "rev-parse HEAD");
    git_in(repo, {"worktree", "add", "-q", "-b", kBranch, worktree});
    worktree = fs::canonical(worktree).string();
    common = fs::canonical(repo + "/.git").string();
    fs::create_directories(data);
  }
  void TearDown() override {
    test_seams::set_hook({});
    drain_events();
  }

  // Fork f0 of run r validating attempt 1 of dispatch d0 under `recipe`,
  // its job leased by kOwner; its branch's termination complete when
  // `terminated`.
  void seed(bool terminated = true) {
    auto opened = SessionDb::open(data + "/sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    {
      auto locked = db->lock_connection();
      auto ok = execute_batch(locked.db(), R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id,policy_json)
  VALUES('r','ws','p','best-of-n','running',3,1,X'00000000000000000000000000000001','{"retry_budget":0}');
)sql");
      ASSERT_TRUE(ok) << ok.error().display();
    }
    run_sql(*db,
            "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,ordinal,"
            "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe) VALUES('f0','r','t0','l','codex','t',"
            "'validating',1,1,0,'d0',?1,?2,?3,?4,'git_integrity')",
            worktree, repo, common, base);
    const auto job = vorlith_supervisor::validate_job("d0");
    run_sql(*db,
            "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
            "available_at,lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r','f0','validate_branch',?2,?3,"
            "'leased',1,1,?4,?5,1,1)",
            job.id, job.key, vorlith_supervisor::validation_job_payload("r", "f0", 1, "d0"), std::string(kOwner),
            unix_time_ms() + 60000);
    if (terminated) complete_termination();
  }

  // What the control path does once the branch's processes are gone.
  void complete_termination() {
    const auto terminate = vorlith_supervisor::terminate_job("r", "f0", 1);
    run_sql(*db,
            "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
            "available_at,created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?2,?3,'complete',1,1,1,1) "
            "ON CONFLICT(id) DO UPDATE SET status='complete'",
            terminate.id, terminate.key,
            vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }

  // A fresh database and data root with the fork seeded again, for a test
  // that walks a table of cases.
  void reset() {
    test_seams::set_hook({});
    drain_events();
    db.reset();
    fs::remove_all(data);
    fs::create_directories(data);
    seed();
  }

  // The run's cancellation of the branch, as the supervisor queues it.
  void request_cancellation() {
    const auto cancel = vorlith_supervisor::run_cancel_job("r", "f0", 1, "d0");
    run_sql(*db,
            "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
            "available_at,created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?2,?3,'pending',0,1,1,1)",
            cancel.id, cancel.key,
            vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }

  // Puts a git first on PATH that notes each run's arguments, then runs the
  // real one.
  void spy_git() {
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    write_file(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + (dir / "git-runs") + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin + "/git", fs::perms::owner_all);
    spy_path.emplace("PATH", bin + ":" + std::getenv("PATH"));
  }
  int hash_object_runs() const {
    std::istringstream runs(read_whole(dir / "git-runs"));
    int count = 0;
    // The subcommand follows the hardening options, so it is found as a word.
    for (std::string line; std::getline(runs, line);) count += (" " + line + " ").find(" hash-object ") != std::string::npos;
    return count;
  }

  std::expected<vorlith_git::ValidationEvidence, std::string> run(ValidationJobTimes times = {}) {
    return run_validation_job(*db, vorlith_cloud_sandbox::e2b_burst::SandboxRemoteValidation{}, kJob, kOwner, data, nullptr, times);
  }

  vorlith_testkit::TempDir dir{"vorlith-validation-job"};
  std::string repo = dir / "repo";
  std::string worktree = dir / "worktrees/f0";
  std::string data = dir / "data";
  std::string base;
  std::string common;
  std::optional<SessionDb> db;
  std::optional<vorlith_testkit::ScopedEnv> spy_path;
};

// A hook that, once the job reaches `at`, queues the branch's cancellation
// and holds the job until the lease monitor has renewed after it (and so
// raised the job's flags): the cancellation arrives in the middle of the job.
class CancellationAt {
 public:
  CancellationAt(test_seams::Point at, std::function<void()> cancel) : at_(at), cancel_(std::move(cancel)) {}
  void operator()(test_seams::Point point, std::string_view) {
    if (point == test_seams::Point::LeaseRenewing) {
      ++renewals_;
      return;
    }
    if (point != at_ || fired_.exchange(true)) return;
    cancel_();
    // The first renewal begun after the insert reads it; the one after
    // that begins once its flags are set.
    const int seen = renewals_.load();
    reached_ = vorlith_testkit::wait_until([&] { return renewals_.load() >= seen + 2; });
  }
  bool reached() const { return reached_; }

 private:
  test_seams::Point at_;
  std::function<void()> cancel_;
  std::atomic<bool> fired_{false};
  std::atomic<int> renewals_{0};
  bool reached_ = false;
};

template <class T>
std::string outcome_of(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

std::string evidence_text(const std::expected<vorlith_git::ValidationEvidence, std::string>& evidence) {
  if (!evidence) return evidence.error();
  return vorlith_git::ValidationEvidence::to_value(*evidence).dump();
}

TEST_F(ValidationJob, AGitOnlyForkIsFrozenPublishedAndPassedWithoutACheckout) {
  seed();
  write_file(worktree + "/a.txt", "changed\n");
  write_file(worktree + "/new.txt", "new\n");
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(evidence_text(evidence),
            R"({"changed_files":["a.txt","new.txt"],"command":"private-index snapshot + git diff <base_oid> <snapshot_oid> --check","exit_code":0,"output":"","success":true})");
  EXPECT_EQ(rows(*db, "SELECT status || ' ' || validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"done git_only"});
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='validate-d0'"),
            std::vector<std::string>{"complete"});
  const auto stored = rows(*db, "SELECT artifact_path || ' ' || artifact_sha256 FROM supervisor_validation_snapshots");
  ASSERT_EQ(stored.size(), 1u);
  const auto path = stored[0].substr(0, stored[0].find(' '));
  const auto sha = stored[0].substr(stored[0].find(' ') + 1);
  EXPECT_EQ(path, "validation-artifacts/r/f0/1-" + sha + ".patch");
  EXPECT_EQ(vorlith_core::sha256_hex(read_whole(data + "/" + path)), sha);
  EXPECT_EQ(git_out(repo, std::string("rev-parse --verify --quiet ") + kAnchor), "");
  EXPECT_FALSE(fs::exists(data + "/validation-checkouts"));
  EXPECT_EQ(drain_events(), (std::vector<std::string>{
                                R"(validation_started {"check_count":0,"recipe":"git_integrity"})",
                                R"(validation_passed {"check_count":0,"outcome":"git_only","recipe":"git_integrity"})"}));
}

TEST_F(ValidationJob, ABranchNeverConfirmedTerminatedTimesOutHavingQueuedOneTermination) {
  seed(false);
  ValidationJobTimes times;
  times.termination_wait = 300ms;
  EXPECT_EQ(evidence_text(run(times)),
            "validation timed out waiting for confirmed branch termination: cancel_branch job terminate-r-f0-1 is not "
            "complete; the front end confirms it with supervisor_confirm_cancel_job (after "
            "supervisor_claim_control_jobs and supervisor_begin_control_dispatch) while the validation waits");
  EXPECT_EQ(rows(*db, "SELECT id || ' ' || kind FROM supervisor_jobs WHERE kind='cancel_branch'"),
            std::vector<std::string>{"terminate-r-f0-1 cancel_branch"});
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), std::vector<std::string>{"validating"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"0"});
}

TEST_F(ValidationJob, ALeaseTakenByAnotherOwnerIsRefusedBeforeAnyWork) {
  seed();
  run_sql(*db, "UPDATE supervisor_jobs SET lease_owner='someone-else' WHERE id='validate-d0'");
  EXPECT_EQ(evidence_text(run()), "sqlite: Query returned no rows");
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_jobs WHERE kind='cancel_branch'"),
            std::vector<std::string>{"1"});
}

TEST_F(ValidationJob, AForkWithoutItsGitDirectoryFailsAfterTheWait) {
  seed();
  run_sql(*db, "UPDATE ensemble_forks SET git_common_dir=NULL WHERE id='f0'");
  EXPECT_EQ(evidence_text(run()), "missing canonical git identity");
}

// The branch's cancellation queued before the job starts, or while it is
// about to capture: either way the capture gives way and the fork ends
// cancelled without a snapshot or an outcome.
TEST_F(ValidationJob, ABranchCancelledBeforeOrWhileItsCaptureEndsCancelledWithoutAnOutcome) {
  for (const bool while_capturing : {false, true}) {
    SCOPED_TRACE(while_capturing ? "while capturing" : "before the job");
    reset();
    auto cancel = std::make_shared<CancellationAt>(test_seams::Point::SnapshotCapturing,
                                                   [this] { request_cancellation(); });
    if (while_capturing)
      test_seams::set_hook([cancel](test_seams::Point point, std::string_view at) { (*cancel)(point, at); });
    else
      request_cancellation();
    EXPECT_EQ(evidence_text(run()),
              R"({"changed_files":[],"command":"bounded frozen snapshot capture","exit_code":null,"output":"validation cancelled before frozen snapshot capture","success":false})");
    if (while_capturing) {
      EXPECT_TRUE(cancel->reached());
    }
    EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"0"});
    EXPECT_EQ(git_out(repo, std::string("rev-parse --verify --quiet ") + kAnchor), "");
    EXPECT_EQ(drain_events(),
              std::vector<std::string>{R"(validation_started {"check_count":0,"recipe":"git_integrity"})"});
  }
}

struct Interrupted {};

TEST_F(ValidationJob, ARerunAfterPublicationReusesTheStoredSnapshotAndReportsOnce) {
  seed();
  write_file(worktree + "/a.txt", "changed\n");
  spy_git();
  test_seams::set_hook([](test_seams::Point point, std::string_view) {
    if (point == test_seams::Point::ArtifactPublished) throw Interrupted{};
  });
  EXPECT_THROW((void)run(), Interrupted);
  test_seams::set_hook({});
  // The capture hashed the changed file; the rerun must hash nothing.
  const int hashed = hash_object_runs();
  EXPECT_GT(hashed, 0);
  const auto first = rows(*db, "SELECT snapshot_oid || ' ' || captured_at FROM supervisor_validation_snapshots");
  ASSERT_EQ(first.size(), 1u);
  // What the branch's worktree holds now must not matter: the frozen tree stands.
  write_file(worktree + "/late.txt", "late\n");
  std::atomic<int> captures{0};
  test_seams::set_hook([&](test_seams::Point point, std::string_view) {
    if (point == test_seams::Point::SnapshotCapturing) ++captures;
  });
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(captures.load(), 0);
  EXPECT_EQ(hash_object_runs(), hashed);
  EXPECT_EQ(evidence->changed_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(rows(*db, "SELECT snapshot_oid || ' ' || captured_at FROM supervisor_validation_snapshots"), first);
  EXPECT_EQ(rows(*db, "SELECT validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"git_only"});
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"(validation_passed {"check_count":0,"outcome":"git_only","recipe":"git_integrity"})");
}

#if defined(VORLITH_TEST_SEAMS)
// The job of a crash case: runs the job on the database and data root the
// parent names and ends the process where VORLITH_TEST_CRASH_AT says.
TEST(ValidationJobCrash, DISABLED_Run) {
  const char* data = std::getenv("VORLITH_TEST_DATA_ROOT");
  const char* at = std::getenv("VORLITH_TEST_CRASH_AT");
  ASSERT_TRUE(data && at);
  auto opened = SessionDb::open(std::string(data) + "/sessions.db");
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string where(at);
  const auto point = where == "stored"      ? test_seams::Point::SnapshotStored
                     : where == "published" ? test_seams::Point::ArtifactPublished
                     : where == "checking"  ? test_seams::Point::CheckoutPrepared
                                            : test_seams::Point::ChecksReported;
  test_seams::set_hook([point](test_seams::Point reached, std::string_view) {
    if (reached == point) ::_exit(42);
  });
  (void)run_validation_job(*opened, vorlith_cloud_sandbox::e2b_burst::SandboxRemoteValidation{}, kJob, kOwner, data, nullptr);
  ::_exit(0);
}

TEST_F(ValidationJob, AJobCutAfterItsSnapshotOrItsPublicationIsFinishedByTheRerunWithoutACapture) {
  for (const std::string at : {"stored", "published"}) {
    SCOPED_TRACE(at);
    reset();
    write_file(worktree + "/a.txt", at + "\n");
    auto child = vorlith_testkit::run_self("ValidationJobCrash.DISABLED_Run",
                                           {"VORLITH_TEST_DATA_ROOT=" + data, "VORLITH_TEST_CRASH_AT=" + at});
    ASSERT_EQ(child.wait(), 42);
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"1"});
    std::atomic<int> captures{0};
    test_seams::set_hook([&](test_seams::Point point, std::string_view) {
      if (point == test_seams::Point::SnapshotCapturing) ++captures;
    });
    spy_git();
    const int hashed = hash_object_runs();
    const auto evidence = run();
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(captures.load(), 0);
    EXPECT_EQ(hash_object_runs(), hashed);
    EXPECT_EQ(evidence->changed_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(rows(*db, "SELECT validation_outcome FROM ensemble_forks WHERE id='f0'"),
              std::vector<std::string>{"git_only"});
    EXPECT_EQ(rows(*db, "SELECT artifact_published_at IS NOT NULL FROM supervisor_validation_snapshots"),
              std::vector<std::string>{"1"});
    const auto events = drain_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"(validation_passed {"check_count":0,"outcome":"git_only","recipe":"git_integrity"})");
  }
}
#endif

// The validation checkouts under `data`, by name.
std::vector<std::string> checkouts_in(const std::string& data) {
  std::vector<std::string> names;
  if (fs::exists(data + "/validation-checkouts"))
    for (const auto& entry : fs::directory_iterator(data + "/validation-checkouts"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A project fork: its approved plan of npm scripts and the trust that
// names this source checkout.
void make_project_fork(const SessionDb& db, const std::string& repo, const std::string& common,
                       const std::string& base, const std::vector<std::string>& scripts) {
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = base;
  for (const auto& script : scripts)
    plan.checks.push_back(ValidationCheck{"check-" + std::to_string(plan.checks.size() + 1),
                                          "npm",
                                          {"run", "--silent", script},
                                          60000});
  const auto digest = *vorlith_supervisor::encode_validation_plan(plan);
  const auto trust = *vorlith_supervisor::ProjectValidationTrust{1, "ws", repo, common, base, digest, 1000}.serialize();
  run_sql(db,
          "UPDATE ensemble_forks SET validator_recipe='project_checks_v1', validation_plan_json=?1,"
          "validation_plan_sha256=?2, validation_trust_json=?3 WHERE id='f0'",
          *plan.serialize(), digest, trust);
}

TEST_F(ValidationJob, AProjectForksPassingCheckRunsOnACheckoutThatIsRemovedAgain) {
  seed();
  make_project_fork(*db, repo, common, base, {"ok"});
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_TRUE(evidence->success);
  EXPECT_EQ(rows(*db, "SELECT status || ' ' || validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"done passed"});
  EXPECT_TRUE(fs::is_empty(data + "/validation-checkouts"));
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{
                R"(validation_started {"check_count":1,"recipe":"project_checks_v1"})",
                R"(validation_passed {"check_count":1,"outcome":"passed","recipe":"project_checks_v1"})"}));
}

// The answer is the validation's outcome, not the snapshot step's: a
// failing check is named with its exit code and output, and the checks
// after it never ran.
TEST_F(ValidationJob, AProjectForksFailingCheckIsAnsweredAsTheFailure) {
  seed();
  write_file(worktree + "/a.txt", "changed\n");
  make_project_fork(*db, repo, common, base, {"ok", "fail", "ok"});
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(evidence_text(evidence),
            R"({"changed_files":["a.txt"],"command":"npm run --silent fail","exit_code":3,"output":"ran\nbroken\n","success":false})");
  EXPECT_EQ(rows(*db, "SELECT status || ' ' || validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"failed failed"});
}

TEST_F(ValidationJob, AProjectForksCheckThatEditsItsSourcesIsAMutatedWorktree) {
  seed();
  make_project_fork(*db, repo, common, base, {"edit"});
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  // The check itself exited 0; the validation did not pass.
  EXPECT_FALSE(evidence->success);
  EXPECT_EQ(evidence->command, "npm run --silent edit");
  EXPECT_EQ(evidence->exit_code, 0);
  EXPECT_EQ(rows(*db, "SELECT validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"mutated_worktree"});
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            R"(validation_failed {"check_count":1,"outcome":"mutated_worktree","recipe":"project_checks_v1"})");
}

// The cancellation arrives once the snapshot is published, before any
// check: the plan still goes to the validator with its stop set, no
// checkout is made, and the store, seeing the intent, ends the fork
// cancelled with that report in its record and no outcome event.
TEST_F(ValidationJob, AProjectForkCancelledBeforeItsChecksGetsTheValidatorsReportWithoutACheckout) {
  seed();
  make_project_fork(*db, repo, common, base, {"ok", "ok"});
  auto cancel = std::make_shared<CancellationAt>(test_seams::Point::ArtifactPublished,
                                                 [this] { request_cancellation(); });
  std::atomic<int> prepared{0};
  test_seams::set_hook([cancel, &prepared](test_seams::Point point, std::string_view at) {
    if (point == test_seams::Point::CheckoutPrepared) ++prepared;
    (*cancel)(point, at);
  });
  const auto evidence = run();
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(evidence_text(evidence),
            R"({"changed_files":[],"command":"npm run --silent ok","exit_code":null,"output":"validation cancelled","success":false})");
  EXPECT_TRUE(cancel->reached());
  EXPECT_EQ(prepared.load(), 0);
  EXPECT_FALSE(fs::exists(data + "/validation-checkouts"));
  EXPECT_EQ(rows(*db, "SELECT status || ' ' || coalesce(validation_outcome, '-') FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"cancelled -"});
  EXPECT_EQ(rows(*db,
                 "SELECT json_extract(payload_json, '$.completion.report_sha256') IS NOT NULL FROM supervisor_events "
                 "WHERE kind='branch_validation_cancelled'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(drain_events(),
            std::vector<std::string>{R"(validation_started {"check_count":2,"recipe":"project_checks_v1"})"});
}

// Two runs of one job under the same lease, the second finishing while the
// first is between its checks and its store: the first finds the same
// completion committed, returns its evidence and sends no outcome. Only a
// race (a retry of a job whose answer was lost while it still ran) reaches
// this; the seam between the monitor's join and the store lets it happen.
TEST_F(ValidationJob, ARunFindingItsResultAlreadyCommittedReturnsTheEvidenceWithoutAnOutcome) {
  seed();
  write_file(worktree + "/a.txt", "changed\n");
  std::optional<std::expected<vorlith_git::ValidationEvidence, std::string>> second;
  test_seams::set_hook([&](test_seams::Point point, std::string_view) {
    if (point == test_seams::Point::ResultStoring && !second) {
      second.emplace(std::unexpected(std::string("running")));
      *second = run();
    }
  });
  const auto first = run();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(*second) << second->error();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(evidence_text(first), evidence_text(*second));
  EXPECT_EQ(rows(*db, "SELECT status || ' ' || validation_outcome FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"done git_only"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='branch_validation_finished'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(drain_events(), (std::vector<std::string>{
                                R"(validation_started {"check_count":0,"recipe":"git_integrity"})",
                                R"(validation_started {"check_count":0,"recipe":"git_integrity"})",
                                R"(validation_passed {"check_count":0,"outcome":"git_only","recipe":"git_integrity"})"}));
}

#if defined(VORLITH_TEST_SEAMS)
// Cut while its checks had a checkout, or after they reported and before
// the store: the rerun takes the stored snapshot, runs the checks again on
// a checkout of its own and reports one outcome. A checkout the cut run
// still held stays behind; the step removes its checkout before it returns
// a report, so a run cut after that leaves none.
TEST_F(ValidationJob, AJobCutDuringOrAfterItsChecksIsFinishedByTheRerunCheckingAgain) {
  struct Case {
    std::string at;
    std::size_t left_behind;
  };
  for (const auto& c : std::vector<Case>{{"checking", 1}, {"checked", 0}}) {
    SCOPED_TRACE(c.at);
    reset();
    make_project_fork(*db, repo, common, base, {"ok"});
    write_file(worktree + "/a.txt", c.at + "\n");
    auto child = vorlith_testkit::run_self("ValidationJobCrash.DISABLED_Run",
                                           {"VORLITH_TEST_DATA_ROOT=" + data, "VORLITH_TEST_CRASH_AT=" + c.at});
    ASSERT_EQ(child.wait(), 42);
    const auto left = checkouts_in(data);
    EXPECT_EQ(left.size(), c.left_behind);
    EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), std::vector<std::string>{"validating"});
    std::atomic<int> captures{0};
    std::atomic<int> made{0};
    test_seams::set_hook([&](test_seams::Point point, std::string_view) {
      if (point == test_seams::Point::SnapshotCapturing) ++captures;
      if (point == test_seams::Point::CheckoutPrepared) ++made;
    });
    const auto evidence = run();
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(captures.load(), 0);
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(evidence->changed_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(rows(*db, "SELECT status || ' ' || validation_outcome FROM ensemble_forks WHERE id='f0'"),
              std::vector<std::string>{"done passed"});
    EXPECT_EQ(checkouts_in(data), left);
    EXPECT_EQ(drain_events(),
              (std::vector<std::string>{
                  R"(validation_started {"check_count":1,"recipe":"project_checks_v1"})",
                  R"(validation_passed {"check_count":1,"outcome":"passed","recipe":"project_checks_v1"})"}));
  }
}
#endif

// ------------------------------------------------------- the checkout step

class CheckoutStep : public ValidationJob {
 protected:
  void SetUp() override {
    ValidationJob::SetUp();
    seed();
    auto started = ValidationLease::start(*db, kJob, kOwner, nullptr);
    ASSERT_TRUE(started) << started.error();
    lease.emplace(std::move(*started));
    tree = git_out(repo, "rev-parse HEAD^{tree}");
    row = {"r", "f0", "codex", worktree, repo, common, 1, "project_checks_v1", base};
    plan.schema_version = 1;
    plan.source_base_oid = base;
    plan.checks = {ValidationCheck{"check-1", "npm", {"run", "--silent", "ok"}, 60000}};
  }
  void TearDown() override {
    lease.reset();
    ValidationJob::TearDown();
  }

  std::expected<ProjectValidationReport, std::string> prepare(std::string_view snapshot = {}) {
    return prepare_validation_checkout(vorlith_cloud_sandbox::e2b_burst::SandboxRemoteValidation{}, data, common, row, plan, snapshot.empty() ? tree : snapshot, *lease,
                                       std::chrono::steady_clock::now() + 5min);
  }
  std::vector<std::string> checkouts() const { return checkouts_in(data); }
  vorlith_cloud_sandbox::e2b_burst::SandboxReportKey key(const ProjectValidationPlan& p) const {
    return {"r", "f0", *vorlith_supervisor::encode_validation_plan(p), 1};
  }
  // A report that holds against `p`: the validator's own for a stopped run.
  ProjectValidationReport cancelled_report(const ProjectValidationPlan& p) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    auto report = run_project_checks(p, row, stop);
    EXPECT_TRUE(report) << report.error();
    return *report;
  }

  std::optional<ValidationLease> lease;
  std::string tree;
  vorlith_supervisor::ValidationJobRow row;
  ProjectValidationPlan plan;
};

TEST_F(CheckoutStep, ACancelledRunStillGetsAReportWithoutAnyCheckout) {
  plan.checks.push_back(ValidationCheck{"check-2", "npm", {"run", "--silent", "ok"}, 60000});
  const auto report = cancelled_report(plan);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].status, ValidationCheckStatus::InfrastructureError);
  EXPECT_EQ(report.results[0].stderr_tail, "validation cancelled");
  EXPECT_EQ(report.results[1].status, ValidationCheckStatus::Skipped);
  EXPECT_EQ(report.overall_status, ValidationOutcome::InfrastructureError);
  EXPECT_TRUE(checkouts().empty());
}

// Something changed the checkout between its creation and its first
// snapshot: no check may run on it, and the sources count as mutated.
TEST_F(CheckoutStep, ACheckoutThatDiffersBeforeItsChecksRunsNoneAndIsAMutatedWorktree) {
  plan.checks = {ValidationCheck{"check-1", "npm", {"run", "--silent", "edit"}, 60000}};
  std::string edited;
  test_seams::set_hook([&](test_seams::Point point, std::string_view cwd) {
    if (point != test_seams::Point::CheckoutPrepared) return;
    edited = std::string(cwd) + "/a.txt";
    write_file(edited, "tampered\n");
  });
  const auto report = prepare();
  ASSERT_TRUE(report) << report.error();
  ASSERT_FALSE(edited.empty());
  ASSERT_EQ(report->results.size(), 1u);
  EXPECT_EQ(report->results[0].status, ValidationCheckStatus::InfrastructureError);
  EXPECT_EQ(report->results[0].stderr_tail, "validation cancelled");
  EXPECT_EQ(report->overall_status, ValidationOutcome::MutatedWorktree);
  EXPECT_TRUE(checkouts().empty());
}

TEST_F(CheckoutStep, ABurstReportForTheSameAttemptAndPlanIsTakenOnceWithoutACheckout) {
  auto& reports = vorlith_cloud_sandbox::e2b_burst::SandboxValidationReports::process();
  auto other = plan;
  other.checks[0].timeout_ms = 1000;
  const auto seeded = cancelled_report(plan);
  ASSERT_TRUE(reports.insert(key(plan), seeded));
  ASSERT_TRUE(reports.insert(key(other), cancelled_report(other)));
  auto taken = prepare(std::string(40, 'z'));  // never looked at: the burst answers first
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, seeded);
  EXPECT_TRUE(checkouts().empty());
  EXPECT_FALSE(reports.take(key(plan)));
  EXPECT_TRUE(reports.take(key(other)));
  // The entry is gone, so the next validation checks the snapshot itself.
  EXPECT_EQ(outcome_of(prepare(std::string(40, 'z'))), "invalid frozen snapshot object id");
}

TEST_F(CheckoutStep, ABurstReportThatDoesNotFitThePlanIsDroppedAndTheChecksRun) {
  auto& reports = vorlith_cloud_sandbox::e2b_burst::SandboxValidationReports::process();
  auto broken = cancelled_report(plan);
  broken.results.clear();
  ASSERT_TRUE(reports.insert(key(plan), broken));
  EXPECT_EQ(outcome_of(prepare(std::string(40, 'z'))), "invalid frozen snapshot object id");
  EXPECT_FALSE(reports.take(key(plan)));
}

TEST_F(CheckoutStep, TheSourceCheckoutMustStillBeTheApprovedCommitAndDirectory) {
  write_file(repo + "/moved.txt", "m\n");
  vorlith_testkit::commit_all(repo, "moved on");
  EXPECT_EQ(outcome_of(prepare()), "source base changed before dependency provisioning");
  EXPECT_TRUE(checkouts().empty());
  git_in(repo, {"reset", "-q", "--hard", base});
  row.source_cwd = repo + "/sub";
  EXPECT_EQ(outcome_of(prepare()), "source and frozen validation cwd do not match");
  EXPECT_TRUE(checkouts().empty());
}

TEST_F(CheckoutStep, PassingChecksPassAndAChecksEditOfATrackedFileIsAMutatedWorktree) {
  auto passed = prepare();
  ASSERT_TRUE(passed) << passed.error();
  ASSERT_EQ(passed->results.size(), 1u);
  EXPECT_EQ(passed->overall_status, ValidationOutcome::Passed)
      << passed->results[0].stdout_tail << passed->results[0].stderr_tail;
  EXPECT_TRUE(checkouts().empty());
  plan.checks = {ValidationCheck{"check-1", "npm", {"run", "--silent", "edit"}, 60000}};
  auto edited = prepare();
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->overall_status, ValidationOutcome::MutatedWorktree);
  EXPECT_TRUE(checkouts().empty());
}

// Where the checks run: the remote validator is chosen by the variable
// (trimmed, any case) or by a fork that itself ran in a cloud sandbox. No
// cloud is configured here, so the remote road ends in its own error and
// never in a local report.
TEST_F(CheckoutStep, TheRemoteValidatorIsChosenByTheVariableOrTheForksSandbox) {
  struct Case {
    std::optional<std::string> variable;
    std::string agent_type;
    bool remote;
  };
  for (const auto& c : std::vector<Case>{{" E2B-SANDBOX ", "codex", true},
                                         {"e2b", "codex", false},
                                         {std::nullopt, "e2b-sandbox", true}}) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " " + c.agent_type);
    vorlith_testkit::ScopedEnv backend("VORLITH_VALIDATOR_BACKEND", c.variable);
    row.agent_type = c.agent_type;
    auto report = prepare();
    if (c.remote) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error(), "Vorlith Cloud session token is required for E2B sandbox execution");
    } else {
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(report->overall_status, ValidationOutcome::Passed);
    }
    EXPECT_TRUE(checkouts().empty());
  }
}

}  // namespace
}  // namespace vorlith_validator
