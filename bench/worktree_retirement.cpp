// The retirement jobs beside their floors, in one run, alternating, medians
// kept; one JSON line each.
//
// retire_worktree_job of a plain run's attempt whose worktree holds 10,000
// files (the worktree added and the job leased untimed before each sample)
// beside the git runs that cannot be left out, started bare through the same
// process runner: the capture's ref transaction, `worktree remove --force`,
// `worktree prune` and the marker's deletion. The target is within 1.2x.
//
// retire_worktree_job of a finished Flow run's baseline job (the base anchor
// set and the job leased untimed) beside its ref read (symbolic-ref and
// rev-parse), the ref transaction that deletes it and the completion
// statement, run bare. The target is within 1.3x. A third side adds the
// repository check's one git run, which the job cannot leave out, to show
// the floor.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/worktree_retirement.hpp"
#include "vorlith_supervisor/fixtures/job_states.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

constexpr int kWorktreeRounds = 7;
constexpr int kBaselineRounds = 41;
constexpr int kFiles = 10'000;
constexpr std::int64_t kFarLease = 4'000'000'000'000;

using bench_support::fail;

// git from PATH as the user runs it; `allowed` is the exit accepted.
std::string git(const std::string& dir, std::vector<std::string> args, std::optional<std::string> input = {},
                int allowed = 0) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(10);
  limits.max_stdout = 16u << 20;
  limits.stdin_data = std::move(input);
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run || (run->status != 0 && run->status != allowed)) fail("git " + args.front() + " failed");
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Repository {
  std::string top;
  std::string repo;
  std::string common;
  std::string profile;
  std::string root;
  std::string base;
};

Repository make_repository(const fs::path& scratch) {
  Repository r;
  fs::create_directories(scratch);
  r.top = fs::canonical(scratch).string();
  r.repo = r.top + "/source";
  r.common = r.repo + "/.git";
  r.profile = r.top + "/profile";
  r.root = r.profile + "/supervised-worktrees";
  fs::create_directories(r.repo);
  fs::create_directories(r.root);
  git(r.repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = fs::path(r.repo) / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) fail("cannot write the tree");
    std::fprintf(out, "file %d\n", i);
    std::fclose(out);
  }
  git(r.repo, {"add", "-A"});
  git(r.repo, {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false",
               "commit", "-q", "-m", "base"});
  r.base = git(r.repo, {"rev-parse", "HEAD"});
  return r;
}

void worktrees(const fs::path& scratch) {
  const Repository r = make_repository(scratch / "worktrees");
  auto opened = SessionDb::open((scratch / "worktrees.db").string());
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  (void)bench_support::seed_one_fork_machine_run(db);

  int next = 0;
  // A fresh attempt worktree of all the files on its own branch.
  auto add_attempt = [&] {
    const int n = ++next;
    const std::string dir = r.root + "/r/f0/attempt-" + std::to_string(n);
    git(r.repo, {"worktree", "add", "-q", "-b", vorlith_supervisor::attempt_branch_name("r", "f0", n), dir, r.base});
    return n;
  };
  auto ours = [&] {
    const int n = add_attempt();
    vorlith_supervisor::RetireWorktreePayload payload;
    payload.schema_version = 1;
    payload.run_id = "r";
    payload.fork_id = "f0";
    payload.attempt = n;
    payload.materialized_cwd = r.root + "/r/f0/attempt-" + std::to_string(n);
    payload.source_cwd = r.repo;
    payload.git_common_dir = r.common;
    payload.branch = vorlith_supervisor::attempt_branch_name("r", "f0", n);
    const auto job = vorlith_supervisor::retire_worktree_job("r", "f0", n);
    const std::string& id = job.id;
    {
      auto locked = db.lock_connection();
      bench_support::run(locked.db(), vorlith_supervisor::statements::kQueueWorktreeRetirement, id, "r", "f0",
                         job.key, payload.serialize(), std::int64_t{1});
      bench_support::run(locked.db(), vorlith_supervisor::statements::kLeasePendingJob, id, kFarLease, "o",
                         std::int64_t{1});
    }
    return bench_support::timed_ms([&] {
      auto done = vorlith_supervised_runs::retire_worktree_job(db, id, "o", r.profile);
      if (!done) fail(done.error());
    });
  };
  auto bare = [&] {
    const int n = add_attempt();
    const std::string dir = r.root + "/r/f0/attempt-" + std::to_string(n);
    const std::string branch = "refs/heads/" + vorlith_supervisor::attempt_branch_name("r", "f0", n);
    const std::string marker = "refs/vorlith/retired/r/f0/attempt-" + std::to_string(n);
    return bench_support::timed_ms([&] {
      git(r.repo, {"update-ref", "--no-deref", "--stdin"},
          "create " + marker + " " + r.base + "\ndelete " + branch + " " + r.base + "\n");
      git(r.repo, {"worktree", "remove", "--force", dir});
      git(r.repo, {"worktree", "prune"});
      git(r.repo, {"update-ref", "-d", marker, r.base});
    });
  };
  bench_support::report_us("retire_worktree_job (10,000-file attempt worktree)",
                           "ref transaction, worktree remove --force, worktree prune, marker deletion bare",
                           bench_support::alternate(kWorktreeRounds, ours, bare), 1.2);

  // The floor: how many git processes each side starts (counted once,
  // untimed, through a logging wrapper first on PATH) and what starting
  // one that does nearly nothing costs.
  const std::string real = git(r.repo, {"--exec-path"}) + "/git";
  const std::string wrapper_dir = r.top + "/spy";
  const std::string log = r.top + "/spy.log";
  fs::create_directories(wrapper_dir);
  {
    std::FILE* out = std::fopen((wrapper_dir + "/git").c_str(), "w");
    if (!out) fail("cannot write the wrapper");
    std::fprintf(out, "#!/bin/sh\necho x >> '%s'\nexec '%s' \"$@\"\n", log.c_str(), real.c_str());
    std::fclose(out);
    fs::permissions(wrapper_dir + "/git", fs::perms(0755));
  }
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto count = [&](auto&& side) {
    fs::remove(log);
    ::setenv("PATH", (wrapper_dir + ":" + saved).c_str(), 1);
    side();
    ::setenv("PATH", saved.c_str(), 1);
    std::FILE* in = std::fopen(log.c_str(), "r");
    int lines = 0;
    for (int c; in && (c = std::fgetc(in)) != EOF;)
      if (c == '\n') ++lines;
    if (in) std::fclose(in);
    return lines - 1;  // the worktree add of the untimed setup
  };
  const int ours_runs = count(ours);
  const int bare_runs = count(bare);
  std::vector<double> single;
  for (int i = 0; i < 41; ++i) single.push_back(bench_support::timed_ms([&] { git(r.repo, {"rev-parse", "--git-dir"}); }));
  // The count of git runs is shown, not judged.
  bench_support::report_untargeted(
      "git runs per retirement", static_cast<double>(ours_runs), "git runs", "bare", static_cast<double>(bare_runs),
      bench_support::field("single_git_run_median_us", bench_support::median(single) * 1000, "%.1f"));
  std::fflush(stdout);
}

void baseline(const fs::path& scratch) {
  fs::create_directories(scratch / "baseline");
  const std::string top = fs::canonical(scratch / "baseline").string();
  const std::string repo = top + "/source";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false",
             "commit", "-q", "--allow-empty", "-m", "base"});
  const std::string base = git(repo, {"rev-parse", "HEAD"});
  const std::string common = repo + "/.git";
  const std::string ref = "refs/vorlith/flow-runs/r/base";

  auto opened = SessionDb::open((scratch / "baseline.db").string());
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  bench_support::create_flow_run(db, bench_support::flow_contract_of(
                                         {bench_support::flow_stage("plan", {}, std::nullopt),
                                          bench_support::flow_stage("build", {"plan"}, "plan"),
                                          bench_support::flow_stage("test", {"build"}, "build"),
                                          bench_support::flow_stage("review", {"test"}, "test"),
                                          bench_support::flow_stage("ship", {"review"}, "review")}));
  std::string payload;
  {
    auto locked = db.lock_connection();
    // The run's baseline registered through the store's own binding.
    bench_support::run(locked.db(), vorlith_supervisor::statements::kBindFlowRun, "r", base, common, "/src");
    // The run partial after its first stage ran in its worktree on the
    // registered baseline and every stage failed: the store reaches that
    // only through launches that ran.
    if (auto partial = vorlith_supervisor::fixtures::mark_run_partial_with_failed_forks(locked.db(), "r"); !partial)
      fail(partial.error().display());
    if (auto placed = vorlith_supervisor::fixtures::place_fork_in_worktree(
            locked.db(), "r", "f0", {.cwd = "/wt/f0", .git_common_dir = common, .base_oid = base, .materialized_at = 2});
        !placed)
      fail(placed.error().display());
    // Every job of the run done as after the run ended, leased and
    // completed through the store's own statements.
    for (int k = 0; k < 5; ++k)
      bench_support::complete_pending_job(locked.db(), vorlith_supervisor::launch_job("d" + std::to_string(k)).id);
    if (auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", 3); !queued)
      fail(queued.error().display());
    bench_support::complete_pending_job(locked.db(), vorlith_supervisor::retire_worktree_job("r", "f0", 1).id);
    auto registered = vorlith_supervisor::load_registered_flow_baseline(locked.db(), "r");
    if (!registered) fail(registered.error().display());
    payload = registered->serialize();
    const auto job = vorlith_supervisor::retire_flow_baseline_job("r");
    bench_support::run(locked.db(), vorlith_supervisor::statements::kQueueFlowBaselineRetirement, job.id, "r",
                       job.key, payload, std::int64_t{1});
    bench_support::complete_pending_job(locked.db(), job.id);
  }
  // The anchor set and the job leased again: the store never leases a
  // completed job.
  auto prepare = [&] {
    git(repo, {"update-ref", ref, base});
    auto locked = db.lock_connection();
    if (auto leased = vorlith_supervisor::fixtures::lease_job_again(locked.db(), "retire-flow-base-r", "o", kFarLease);
        !leased)
      fail(leased.error().display());
  };
  // The job's completion statement in a transaction of its own.
  auto complete_bare = [&] {
    using namespace vorlith_persistence::session_db;
    auto locked = db.lock_connection();
    auto done = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      Statement complete;
      if (auto ok = prepare_bound(complete, locked.db(), vorlith_supervisor::statements::kCompleteFlowBaselineJob,
                                  "retire-flow-base-r", std::int64_t{5});
          !ok)
        return ok;
      if (auto stepped = complete.step(); !stepped) return std::unexpected(stepped.error());
      return {};
    });
    if (!done) fail(done.error().display());
  };
  auto ours = [&] {
    prepare();
    return bench_support::timed_ms([&] {
      auto done = vorlith_supervised_runs::retire_worktree_job(db, "retire-flow-base-r", "o", top + "/profile");
      if (!done) fail(done.error());
    });
  };
  auto bare = [&] {
    prepare();
    return bench_support::timed_ms([&] {
      git(common, {"symbolic-ref", "--quiet", ref}, std::nullopt, 1);
      git(common, {"rev-parse", "--verify", "--quiet", ref});
      git(common, {"update-ref", "--no-deref", "--stdin"}, "delete " + ref + " " + base + "\n");
      complete_bare();
    });
  };
  // The same with the one git run the job may not leave out beside them:
  // the repository's own answer for its common directory.
  auto bare_checked = [&] {
    prepare();
    return bench_support::timed_ms([&] {
      git(common, {"rev-parse", "--git-common-dir"});
      git(common, {"symbolic-ref", "--quiet", ref}, std::nullopt, 1);
      git(common, {"rev-parse", "--verify", "--quiet", ref});
      git(common, {"update-ref", "--no-deref", "--stdin"}, "delete " + ref + " " + base + "\n");
      complete_bare();
    });
  };
  const auto medians = bench_support::rotate(kBaselineRounds, {ours, bare, bare_checked});
  bench_support::report_us("retire_worktree_job (Flow baseline)",
                           "ref read, update-ref and completion statement bare", {medians[0], medians[1]}, 1.3);
  bench_support::report_us("retire_worktree_job (Flow baseline)",
                           "the same with the repository check's rev-parse bare", {medians[0], medians[2]}, 1.3);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-retirement");
  baseline(scratch.base);
  worktrees(scratch.base);
  return 0;
}
