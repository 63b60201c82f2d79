// The validate_branch job whole, beside the work it cannot do without, in
// alternating rounds after a warm-up, medians kept, one JSON line each:
// - a git_integrity fork with 200 changed files: run_validation_job beside
//   the store calls (start, renewal, termination, runner load, snapshot
//   row, acknowledgement, result), the capture, the pin, the publication
//   and the anchor's release run bare in the job's order (target within
//   1.1x: the job adds its lease monitor's thread and its first poll);
// - a project fork whose one check is an npm script running `true`: the
//   job beside that floor plus the checkout the snapshots need (made and
//   removed), its two snapshots and the same npm command under bubblewrap
//   run bare (target within 1.2x).
// Every sample gets a database and data root of its own, made untimed; the
// repository and the fork's worktree are shared.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_support.hpp"
#include "bench_validator.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/remote_validation.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/fixtures/validation_forks.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_validator/artifact.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/sandbox.hpp"
#include "vorlith_validator/validation_job.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_validator;
using Clock = std::chrono::steady_clock;

constexpr int kGitRounds = 15;
constexpr int kProjectRounds = 9;
constexpr int kChangedFiles = 200;
constexpr const char* kJob = "validate-d0";
constexpr const char* kOwner = "worker-1";
constexpr const char* kBranch = "vorlith/ensemble/r/f0/attempt-1";
// The job as the host runs it, with the cloud sandbox as its remote side.
const vorlith_cloud_sandbox::e2b_burst::SandboxRemoteValidation kRemote{};

using bench_support::fail;

template <class T, class E>
T take(std::expected<T, E> value, const char* what) {
  if (!value) {
    if constexpr (std::is_same_v<E, std::string>)
      fail(std::string(what) + ": " + value.error());
    else
      fail(std::string(what) + ": " + value.error().display());
  }
  return std::move(*value);
}

template <class E>
void need(std::expected<void, E> value, const char* what) {
  if (!value) {
    if constexpr (std::is_same_v<E, std::string>)
      fail(std::string(what) + ": " + value.error());
    else
      fail(std::string(what) + ": " + value.error().display());
  }
}

template <class... Values>
void run_sql(const SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  Statement statement;
  need(prepare_bound(statement, locked.db(), sql, values...), "prepare");
  (void)take(statement.step(), "step");
}

struct Repository {
  std::string repo;
  std::string worktree;
  std::string common;
  std::string base;
};

// A repository of 200 tracked files and an npm project whose script `ok`
// is `true`; the fork's attempt worktree has every file rewritten.
Repository make_repository(const std::string& root) {
  Repository r{root + "/repo", root + "/worktrees/f0", {}, {}};
  fs::create_directories(r.repo);
  vorlith_testkit::init_git_repo(r.repo);
  for (int i = 0; i < kChangedFiles; ++i)
    vorlith_testkit::write_file(r.repo + "/src/f" + std::to_string(i) + ".txt", "line " + std::to_string(i) + "\n");
  vorlith_testkit::write_file(
      r.repo + "/package.json",
      "{\"name\":\"fixture\",\"version\":\"1.0.0\",\"private\":true,\"scripts\":{\"ok\":\"true\"}}\n");
  vorlith_testkit::write_file(r.repo + "/.gitignore", "node_modules/\n");
  vorlith_testkit::write_file(r.repo + "/.npmrc", "update-notifier=false\nfund=false\naudit=false\n");
  vorlith_testkit::commit_all(r.repo, "base");
  vorlith_testkit::write_file(r.repo + "/node_modules/.package-lock.json", "{}\n");
  vorlith_testkit::git_in(r.repo, {"worktree", "add", "-q", "-b", kBranch, r.worktree});
  r.worktree = fs::canonical(r.worktree).string();
  r.common = fs::canonical(r.repo + "/.git").string();
  for (int i = 0; i < kChangedFiles; ++i)
    vorlith_testkit::write_file(r.worktree + "/src/f" + std::to_string(i) + ".txt",
                                "line " + std::to_string(i) + "\nchanged\n");
  return r;
}

std::string head_of(const std::string& repo) {
  std::string oid;
  if (FILE* pipe = ::popen(("git -C '" + repo + "' rev-parse HEAD").c_str(), "r")) {
    char buffer[128];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) oid.append(buffer, n);
    ::pclose(pipe);
  }
  while (!oid.empty() && (oid.back() == '\n' || oid.back() == ' ')) oid.pop_back();
  if (oid.size() != 40) fail("git rev-parse HEAD");
  return oid;
}

ProjectValidationPlan plan_of(const std::string& base) {
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = base;
  plan.checks = {ValidationCheck{"check-1", "npm", {"run", "--silent", "ok"}, 60000}};
  return plan;
}

// Fork f0 of run r validating attempt 1 of dispatch d0, its job leased by
// kOwner and its branch's termination complete; a project fork with the
// plan and its trust when `project`.
SessionDb seed(const std::string& data, const Repository& r, bool project) {
  fs::create_directories(data);
  auto db = take(SessionDb::open(data + "/sessions.db"), "open");
  {
    auto locked = db.lock_connection();
    bench_support::seed_parent(locked.db());
    bench_support::run(locked.db(), vorlith_supervisor::statements::kInsertRun, "r", "ws", "p", "best-of-n",
                       std::int64_t{3}, std::int64_t{1}, bench_support::kParent, R"({"retry_budget":0})");
  }
  // Validating in its worktree of `r`, with the plan and its trust when
  // project-checked: the store reaches that only through a launch and a
  // finished branch, and records a plan and its trust only as a run is
  // created, from a plan checked against a live source.
  vorlith_supervisor::fixtures::WorktreeFork fork;
  fork.run_id = "r";
  fork.fork_id = "f0";
  fork.tile_id = "t0";
  fork.dispatch_id = "d0";
  fork.cwd = r.worktree;
  fork.source_cwd = r.repo;
  fork.git_common_dir = r.common;
  fork.base_oid = r.base;
  if (project) {
    const auto plan = plan_of(r.base);
    const auto digest = take(vorlith_supervisor::encode_validation_plan(plan), "plan digest");
    fork.validator_recipe = "project_checks_v1";
    fork.validation_plan_json = take(plan.serialize(), "plan");
    fork.validation_plan_sha256 = digest;
    fork.validation_trust_json =
        take(vorlith_supervisor::ProjectValidationTrust{1, "ws", r.repo, r.common, r.base, digest, 1000}.serialize(),
             "trust");
  }
  {
    auto locked = db.lock_connection();
    need(vorlith_supervisor::fixtures::insert_validating_fork(locked.db(), fork), "fork");
  }
  const auto job = vorlith_supervisor::validate_job("d0");
  run_sql(db, vorlith_supervisor::statements::kQueueValidationJob, job.id, "r", "f0", job.key,
          vorlith_supervisor::validation_job_payload("r", "f0", 1, "d0"), std::int64_t{1});
  run_sql(db, vorlith_supervisor::statements::kLeasePendingJob, job.id, unix_time_ms() + 600000, std::string(kOwner),
          std::int64_t{1});
  const auto terminate = vorlith_supervisor::terminate_job("r", "f0", 1);
  run_sql(db, vorlith_supervisor::statements::kInsertCancelJob, terminate.id, "r", "f0", terminate.key,
          vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), std::int64_t{1});
  {
    auto locked = db.lock_connection();
    bench_support::complete_pending_job(locked.db(), terminate.id);
  }
  return db;
}

void expect_outcome(const SessionDb& db, const std::string& outcome) {
  auto locked = db.lock_connection();
  const auto state = take(vorlith_supervisor::load_validation_job_state(locked.db(), kJob), "job state");
  if (state.validation_outcome != outcome) fail("the fork's outcome is not " + outcome);
}

// The store calls, the capture, the pin, the publication and the anchor's
// release in the job's order, without its thread, its events or its
// checks; `project` stands for the checks' part of the work.
template <class Project>
void bare_job(const SessionDb& db, const std::string& data, const Repository& r,
              std::optional<ProjectValidationReport> report, Project&& project) {
  auto start = take(vorlith_supervisor::load_validation_runner_start(db, kJob, kOwner), "runner start");
  (void)take(vorlith_supervisor::renew_validation_lease(db, kJob, kOwner), "renewal");
  if (!take(vorlith_supervisor::request_validation_termination(db, kJob, kOwner), "termination"))
    fail("termination not complete");
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  if (take(vorlith_supervisor::load_validation_job_for_runner(db, kJob, kOwner), "runner load"))
    fail("snapshot already stored");
  auto captured = take(vorlith_git::capture_validation_snapshot(
                           r.worktree, r.common, "r", "f0", 1, start.job.validator_recipe, r.base, [] { return false; },
                           deadline - Clock::now()),
                       "capture");
  ValidationAnchorGuard guard(r.common, "r", "f0", 1, captured.snapshot_oid);
  auto snapshot = take(store_validation_snapshot(captured, db, kJob, kOwner, std::move(guard)), "snapshot row");
  need(vorlith_git::pin_validation_snapshot(
           r.worktree, r.common, "r", "f0", 1, snapshot.snapshot_oid, [] { return false; }, deadline - Clock::now()),
       "pin");
  const std::string destination = (fs::path(data) / snapshot.artifact_path).string();
  (void)take(publish_validation_artifact(data + "/validation-artifacts", destination, snapshot.artifact_sha256,
                                         snapshot.patch),
             "publish");
  need(vorlith_supervisor::acknowledge_validation_artifact(db, kJob, kOwner, snapshot.artifact_sha256), "acknowledge");
  project(snapshot.snapshot_oid);
  (void)take(vorlith_supervisor::store_validation_result(db, kJob, kOwner, std::move(report)), "result");
  (void)vorlith_git::release_validation_anchor(r.common, "r", "f0", 1, snapshot.snapshot_oid);
}

void print(const char* name, int rounds, const bench_support::Sides& sides, double target) {
  bench_support::report_ratio_ms(name, "floor", sides, target,
                                 bench_support::field("changed_files", static_cast<double>(kChangedFiles), "%.0f") +
                                     bench_support::field("rounds", static_cast<double>(rounds), "%.0f"));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-validation-job");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string tmpdir = root + "/tmpdir";
  fs::create_directories(tmpdir);
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  Repository r = make_repository(root);
  r.base = head_of(r.repo);
  int sample = 0;
  auto next_data = [&] { return root + "/data-" + std::to_string(++sample); };

  // Git only.
  {
    auto ours = [&] {
      const auto data = next_data();
      const auto db = seed(data, r, false);
      const double ms =
          bench_support::timed_ms([&] { (void)take(run_validation_job(db, kRemote, kJob, kOwner, data, nullptr), "job"); });
      expect_outcome(db, "git_only");
      return ms;
    };
    auto floor = [&] {
      const auto data = next_data();
      const auto db = seed(data, r, false);
      const double ms =
          bench_support::timed_ms([&] { bare_job(db, data, r, std::nullopt, [](const std::string&) {}); });
      expect_outcome(db, "git_only");
      return ms;
    };
    print("validation_job_git_only", kGitRounds, bench_support::alternate(kGitRounds, ours, floor, 1), 1.1);
  }

  // One npm check.
  {
    const auto plan = plan_of(r.base);
    ProjectValidationReport passed;
    passed.schema_version = 1;
    passed.plan_sha256 = take(vorlith_supervisor::encode_validation_plan(plan), "plan digest");
    passed.overall_status = ValidationOutcome::Passed;
    passed.started_at_ms = passed.ended_at_ms = unix_time_ms();
    ValidationCheckResult result;
    result.check_id = "check-1";
    result.exit_code = 0;
    passed.results = {result};
    if (auto broken = passed.validate(plan)) fail("report: " + *broken);

    auto ours = [&] {
      const auto data = next_data();
      const auto db = seed(data, r, true);
      const double ms =
          bench_support::timed_ms([&] { (void)take(run_validation_job(db, kRemote, kJob, kOwner, data, nullptr), "job"); });
      expect_outcome(db, "passed");
      return ms;
    };
    auto floor = [&] {
      const auto data = next_data();
      const auto db = seed(data, r, true);
      const double ms = bench_support::timed_ms([&] {
        bare_job(db, data, r, passed, [&](const std::string& tree) {
          const auto deadline = Clock::now() + std::chrono::minutes(10);
          auto supervision =
              take(vorlith_git::GitSupervision::start([] { return false; }, deadline - Clock::now()), "supervision");
          auto checkout = take(vorlith_git::ValidationCheckout::create(data + "/validation-checkouts", r.worktree,
                                                                       r.common, "r", "f0", 1, tree, supervision),
                               "checkout");
          const std::vector<std::string> exclusions = {"node_modules"};
          if (take(vorlith_git::capture_snapshot_excluding(
                       checkout, exclusions, [] { return false; }, deadline - Clock::now()),
                   "first snapshot") != tree)
            fail("checkout differs");
          PreparedValidation prepared;
          prepared.worktree = checkout.cwd();
          prepared.worktree_root = checkout.root();
          prepared.source_root = r.repo;
          prepared.search_roots = {"/usr/bin"};
          prepared.read_roots = {"/usr/lib/node_modules/npm"};
          prepared.real_home = take(real_account_home(), "home");
          prepared.sandbox_exec = std::string(kSandboxLauncher);
          prepared.runtime_dir = data + "/bare-runtime";
          auto placeholder = take(create_validator_placeholder(prepared), "placeholder");
          const auto command = build_check_command(prepared, validator_sandbox_parameters(prepared, placeholder),
                                                   "/usr/bin/npm", {"run", "--silent", "ok"});
          vorlith_platform::ProcessSpec bare;
          bare.program = command.program;
          bare.argv = command.argv;
          bare.env = command.env;
          bare.cwd = command.cwd;
          bare.new_session = true;
          if (bench_support::run_check_command_bare(bare, command) != 0) fail("bare bubblewrap run failed");
          (void)take(vorlith_git::capture_snapshot_excluding(
                         checkout, exclusions, [] { return false; }, deadline - Clock::now()),
                     "second snapshot");
          need(vorlith_git::ValidationCheckout::remove(std::move(checkout)), "checkout removal");
        });
      });
      expect_outcome(db, "passed");
      return ms;
    };
    print("validation_job_project", kProjectRounds, bench_support::alternate(kProjectRounds, ours, floor, 1), 1.2);
  }
  return 0;
}
