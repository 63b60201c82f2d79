// The recording of a patch review decision and the retirement readiness
// of a run, each beside the least work it could do instead.
//
// record_patch_review_decision opening the review of a Git-only fork whose
// frozen snapshot carries a 4 MiB patch is timed beside the statements it
// runs, recorded from the connection's trace and run again bare, plus its
// hash of the snapshot's patch. The decision and its event are removed,
// untimed, before each sample of either side. The target is at most 2x.
//
// check_run_retirement_ready of a partial run of five forks with twenty
// finished jobs (launches, validations, stops and worktree retirements) is
// timed beside its statements bare. The target is at most 1.2x. Sides
// alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/patch_reviews.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
namespace fixtures = vorlith_supervisor::fixtures;

constexpr int kRounds = 41;
constexpr int kReadinessPerSample = 50;
const std::string kBaseOid(40, 'a');
const std::string kSnapshotOid(40, 'b');

using bench_support::fail;

using bench_support::kParent;
using bench_support::run;
using bench_support::seed_parent;

void review(const fs::path& base) {
  auto opened = SessionDb::open(base / "review.db");
  if (!opened) fail(opened.error().display());
  const std::string patch = bench_support::patch_of(kMaxValidationPatchBytes);
  const std::string patch_sha256 = vorlith_core::sha256_hex(patch);
  const std::vector<std::string> files = {"src/compute.c", "src/compute.h", "tests/compute_test.c"};
  const std::string evidence = *json_value_to_text(
      StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", files}));
  const std::string files_text = *changed_files_to_json(files);
  const std::string path = validation_artifact_path("r", "f", 1, patch_sha256);
  sqlite3* raw = nullptr;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    seed_parent(raw);
    run(raw, supervisor_sql::kInsertRun, "r", "ws", "p", "best-of-n", std::int64_t{1}, std::int64_t{1}, kParent,
        "{}");
    // Complete with its winner done in its worktree after a passed Git-only
    // validation: the store reaches that only through a launch and a
    // validation run.
    if (auto complete = fixtures::mark_run_complete(raw, "r", "f"); !complete) fail(complete.error().display());
    if (auto winner = fixtures::insert_git_only_validated_winner(
            raw, {"r", "f", "/src", "/src/.git", kBaseOid, evidence, path, patch_sha256, files_text}, "t", "d",
            "/worktrees/f");
        !winner)
      fail(winner.error().display());
    bench_support::seed_completed_validation(raw, "r", "f", "d", kSnapshotOid, evidence, patch, files_text);
  }
  auto reset = [&] {
    auto locked = opened->lock_connection();
    // The decision and its events gone for the next round: the store keeps
    // every decision it records.
    if (auto forgot = fixtures::forget_review_decisions_and_events(locked.db(), "r"); !forgot)
      fail(forgot.error().display());
  };
  auto record_once = [&] {
    auto written = record_patch_review_decision(*opened, "r", "f", PatchReviewAction::Opened, patch_sha256);
    if (!written) fail(written.error().display());
    if (*written != PatchReviewWrite::Committed) fail("the review was not recorded");
  };
  reset();
  const auto statements = bench_support::traced_statements(raw, record_once);
  std::size_t sink = 0;
  auto ours = [&] {
    reset();
    return bench_support::timed_ms(record_once);
  };
  auto bare = [&] {
    reset();
    return bench_support::timed_ms([&] {
      auto locked = opened->lock_connection();
      sink += bench_support::run_bare(locked.db(), statements);
      sink += vorlith_core::sha256_hex(patch).size();
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "record_patch_review_decision", "its statements bare plus the snapshot hash", sides, 2.0,
      bench_support::field("patch_bytes", static_cast<double>(patch.size()), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

void readiness(const fs::path& base) {
  auto opened = SessionDb::open(base / "readiness.db");
  if (!opened) fail(opened.error().display());
  {
    auto locked = opened->lock_connection();
    seed_parent(locked.db());
  }
  if (auto created = create_supervised_run(*opened, bench_support::five_fork_run("r", "codex"), 1000); !created)
    fail(created.error().display());
  sqlite3* raw = nullptr;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    // Partial, its forks failed in their worktrees: the store reaches that
    // only through launches that ran and failed.
    if (auto partial = fixtures::mark_run_partial_with_failed_forks(raw, "r"); !partial)
      fail(partial.error().display());
    std::vector<std::string> jobs;
    for (int k = 0; k < 5; ++k) {
      const std::string fork = "r-f" + std::to_string(k);
      const std::string dispatch = "r-d" + std::to_string(k);
      if (auto placed = fixtures::place_fork_in_worktree(raw, "r", fork,
                                                         {.cwd = "/worktrees/" + fork, .git_common_dir = "/work/repo/.git"});
          !placed)
        fail(placed.error().display());
      bench_support::complete_pending_job(raw, launch_job(dispatch).id);
      if (auto ok = enqueue_retire_worktree(raw, "r", fork, 2000); !ok) fail(ok.error().display());
      bench_support::complete_pending_job(raw, retire_worktree_job("r", fork, 1).id);
      bench_support::seed_leased_validation(raw, "r", fork, dispatch);
      run(raw, supervisor_sql::kCompleteLeasedJob, validate_job(dispatch).id, std::int64_t{1});
      const auto stop = partial_cancel_job("r", fork, 1, dispatch);
      run(raw, supervisor_sql::kInsertCancelJob, stop.id, "r", fork, stop.key, "{}", std::int64_t{1});
      bench_support::complete_pending_job(raw, stop.id);
      jobs.insert(jobs.end(), {launch_job(dispatch).id, retire_worktree_job("r", fork, 1).id,
                               validate_job(dispatch).id, stop.id});
    }
    // A check of the fixture itself: each of the twenty jobs is there, read through the store's own statement.
    int found = 0;
    for (const auto& job : jobs) {
      Statement payload;
      bench_support::prepare_bound(payload, raw, supervisor_sql::kJobPayload, job);
      if (bench_support::next_row(payload, raw, supervisor_sql::kJobPayload)) ++found;
    }
    if (found != 20) fail("the run does not have twenty jobs");
  }
  auto check = [&] {
    auto locked = opened->lock_connection();
    auto ready = check_run_retirement_ready(locked.db(), "r");
    if (!ready) fail(ready.error().display());
    if (!*ready) fail("the run is not ready");
  };
  const auto statements = bench_support::traced_statements(raw, check);
  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kReadinessPerSample; ++i) check();
           }) /
           kReadinessPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kReadinessPerSample; ++i) {
               auto locked = opened->lock_connection();
               sink += bench_support::run_bare(locked.db(), statements);
             }
           }) /
           kReadinessPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "check_run_retirement_ready", "its statements bare", sides, 1.2,
      "\"forks\":5,\"jobs\":20," + bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  review(scratch.base);
  readiness(scratch.base);
  return 0;
}
