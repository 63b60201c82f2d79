// The supervised run view and the branch snapshots of a wake, each beside
// the least work it could do instead.
//
// load_supervised_run of a five-stage flow run whose five forks are done,
// each with a frozen validation snapshot carrying a 4 MiB patch, is timed
// beside the statements it runs, recorded from the connection's trace and
// run again bare, plus one SHA-256 of each patch. The target is at most 3x.
//
// collect_fork_wake_snapshots of the five forks of a running run, each with
// a live native attempt, pending interactions and open controls, is timed
// beside its statements bare. The target is at most 1.5x. Sides alternate,
// medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "bench_machine_store.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/wake/wake_reads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using bench_support::flow_contract_of;
using bench_support::flow_stage;
using bench_support::run;
namespace machine_sql = vorlith_machine::statements;
namespace supervisor_sql = vorlith_supervisor::statements;

constexpr int kRounds = 31;
constexpr int kSnapshotsPerSample = 50;
constexpr std::size_t kPatchBytes = 4u << 20;
const std::string kBaseOid(40, 'a');
const std::string kSnapshotOid(40, 'b');
const std::string kZeroDigest(64, '0');

using bench_support::fail;

flow_contract::FlowGraphContract chain() {
  return flow_contract_of({flow_stage("plan", {}, std::nullopt), flow_stage("build", {"plan"}, "plan"),
                           flow_stage("test", {"build"}, "build"), flow_stage("review", {"test"}, "test"),
                           flow_stage("ship", {"review"}, "review")});
}

void view(const fs::path& base) {
  auto opened = SessionDb::open(base / "view.db");
  if (!opened) fail(opened.error().display());
  bench_support::create_flow_run(*opened, chain());
  std::vector<std::string> patches;
  sqlite3* raw = nullptr;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    // A finished run, as its last fork's settlement leaves it, seeded without the passes that would settle it.
    if (auto complete = vorlith_supervisor::fixtures::mark_run_complete(raw, "r"); !complete)
      fail(complete.error().display());
    for (int k = 0; k < 5; ++k) {
      const std::string fork = "f" + std::to_string(k);
      const std::string dispatch = "d" + std::to_string(k);
      // Each patch differs so that no hash can be shared between forks.
      std::string patch = bench_support::patch_of(kPatchBytes);
      patch[patch.size() / 2] = static_cast<char>('a' + k);
      const std::string sha = vorlith_core::sha256_hex(patch);
      const std::vector<std::string> files = {"src/" + fork + ".c"};
      const std::string evidence = *json_value_to_text(
          StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", files}));
      const std::string files_text = *changed_files_to_json(files);
      const std::string path = validation_artifact_path("r", fork, 1, sha);
      // A fork validated by git alone, its artifact recorded: no store operation writes these without running
      // the validation itself, which the view does not measure.
      if (auto validated = vorlith_supervisor::fixtures::mark_fork_git_only_validated(
              raw, {"r", fork, "/src", "/src/.git", kBaseOid, evidence, path, sha, files_text});
          !validated)
        fail(validated.error().display());
      // Its validation job queued, leased and complete, and its frozen snapshot captured and published, through
      // the store's own statements.
      bench_support::seed_completed_validation(raw, "r", fork, dispatch, kSnapshotOid, evidence, patch, files_text);
      patches.push_back(std::move(patch));
    }
  }
  auto load = [&] {
    auto loaded = load_supervised_run(*opened, "ws", "r");
    if (!loaded) fail(loaded.error().display());
    if (loaded->forks.size() != 5) fail("the run does not have five forks");
    if (!loaded->forks.front().validation_evidence_valid) fail("the evidence was not verified");
  };
  const auto statements = bench_support::traced_statements(raw, load);
  std::size_t sink = 0;
  auto ours = [&] { return bench_support::timed_ms(load); };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto locked = opened->lock_connection();
      sink += bench_support::run_bare(locked.db(), statements);
      for (const auto& patch : patches) sink += vorlith_core::sha256_hex(patch).size();
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  if (sink == 0) fail("bare statements ran nothing");
  // The floor under both: hashing the five patches alone.
  auto hash_only = [&] {
    return bench_support::timed_ms([&] {
      for (const auto& patch : patches) sink += vorlith_core::sha256_hex(patch).size();
    });
  };
  std::vector<double> hashes;
  for (int i = 0; i < kRounds; ++i) hashes.push_back(hash_only());
  bench_support::report_ratio_ms(
      "load_supervised_run", "its statements bare plus one SHA-256 per patch", sides, 3.0,
      "\"forks\":5," + bench_support::field("patch_bytes", static_cast<double>(kPatchBytes), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f") +
          bench_support::field("hash_only_median_ms", bench_support::median(hashes)));
}

void wake(const fs::path& base) {
  auto opened = SessionDb::open(base / "wake.db");
  if (!opened) fail(opened.error().display());
  bench_support::seed_parent(opened->lock_connection().db());
  if (auto created = create_supervised_run(*opened, bench_support::five_fork_run("r", "codex"), 1000); !created)
    fail(created.error().display());
  std::vector<ForkView> forks;
  sqlite3* raw = nullptr;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    for (int k = 0; k < 5; ++k) {
      const std::string fork = "r-f" + std::to_string(k);
      const std::string dispatch = "r-d" + std::to_string(k);
      const std::string job = launch_job(dispatch).id;
      const std::string thread = "th-" + dispatch;
      // A native attempt already running its turn: the journal reaches that phase only through a live launch.
      if (auto seeded = vorlith_machine::fixtures::seed_machine_attempt(
              raw, {dispatch, job, "r", fork, "gen", "c", "{}", kZeroDigest, 1, {}}, "running", thread, "tu");
          !seeded)
        fail(seeded.error().display());
      run(raw, supervisor_sql::kUpsertLaunchRequirement, job, "r", std::int64_t{3}, std::int64_t{1});
      run(raw, machine_sql::kInsertControl, "c-" + dispatch, job, dispatch, "gen", thread, "tu", "steer", "{}",
          std::int64_t{1});
      // Twelve interactions recorded pending and every third answered, through the journal's own statements.
      for (std::int64_t k = 1; k <= 12; ++k) {
        const std::string id = dispatch + "-" + std::to_string(k);
        run(raw, machine_sql::kInsertInteraction, id, dispatch, "gen", thread, "tu", std::to_string(k),
            "item/" + std::to_string(k % 4), "{}", kZeroDigest, k, nullptr);
        if (k % 3 == 0) run(raw, machine_sql::kAnswerInteraction, id, "nonce-" + id, "{}", false, k);
      }
      run(raw, supervisor_sql::kInsertEvent, "r", bench_support::scalar(raw, supervisor_sql::kNextEventSeq, "r"), fork,
          "machine_response",
          R"({"dispatch_id":")" + dispatch + R"(","thread_id":"th-)" + dispatch +
              R"(","turn_id":"tu","details":{"text":"progress report of the branch"}})",
          std::int64_t{1});
    }
    auto loaded = load_run_view(raw, "r", ForkOrder::Ordinal);
    if (!loaded) fail(loaded.error().display());
    forks = std::move(*loaded);
  }
  auto collect = [&] {
    auto locked = opened->lock_connection();
    auto snapshots = collect_fork_wake_snapshots(locked.db(), "running", "r", forks);
    if (!snapshots) fail(snapshots.error().display());
    if (snapshots->size() != 5 || (*snapshots)[0]["machine"]["interactions_pending"] != 8)
      fail("the snapshots are not live");
  };
  const auto statements = bench_support::traced_statements(raw, collect);
  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kSnapshotsPerSample; ++i) collect();
           }) /
           kSnapshotsPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kSnapshotsPerSample; ++i) {
               auto locked = opened->lock_connection();
               sink += bench_support::run_bare(locked.db(), statements);
             }
           }) /
           kSnapshotsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "collect_fork_wake_snapshots", "its statements bare", sides, 1.5,
      "\"forks\":5," + bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  try {
    view(scratch.base);
    wake(scratch.base);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
