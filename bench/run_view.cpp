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
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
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

using bench_support::fail;

using bench_support::batch;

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
    batch(raw, "UPDATE ensemble_runs SET status='complete'");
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
      run(raw,
          "UPDATE ensemble_forks SET status='done',source_cwd='/src',git_common_dir='/src/.git',base_oid=?2,"
          "validation_outcome='git_only',git_validation_evidence_json=?3,artifact_path=?4,artifact_sha256=?5,"
          "changed_files_json=?6 WHERE id=?1",
          fork, kBaseOid, evidence, path, sha, files_text);
      const auto job = validate_job(dispatch);
      // Its validation job, queued, leased and complete.
      run(raw, supervisor_sql::kQueueValidationJob, job.id, "r", fork, job.key,
          validation_job_payload("r", fork, 1, dispatch), std::int64_t{1});
      run(raw, supervisor_sql::kLeasePendingJob, job.id, std::int64_t{2}, "o", std::int64_t{1});
      run(raw, supervisor_sql::kCompleteLeasedJob, job.id, std::int64_t{1});
      // Its frozen snapshot, already published: the store's capture records it unpublished, from a checkout.
      run(raw,
          "INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
          "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
          "artifact_published_at,captured_at) VALUES(?1,'r',?2,1,?3,?4,1,?5,CAST(?6 AS BLOB),?7,?8,?9,20,10)",
          job.id, fork, dispatch, kSnapshotOid, evidence, std::string_view(patch), path, sha, files_text);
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
      // A native attempt already running its turn: the journal reaches that phase only through a live launch.
      run(raw,
          "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
          "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) "
          "VALUES(?2,'job-'||?2,'r',?1,'gen','c','{}',printf('%064d',0),'running','th-'||?2,'tu',1,1)",
          fork, dispatch);
      run(raw, supervisor_sql::kUpsertLaunchRequirement, "job-" + dispatch, "r", std::int64_t{3}, std::int64_t{1});
      run(raw, machine_sql::kInsertControl, "c-" + dispatch, "job-" + dispatch, dispatch, "gen", "th-" + dispatch, "tu",
          "steer", "{}", std::int64_t{1});
      // Twelve interactions, every third answered: the journal records an interaction pending, from a live server.
      run(raw,
          "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<12) "
          "INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,"
          "method,params_json,request_sha256,state,created_at,updated_at) SELECT ?1||'-'||k,?1,'gen','th-'||?1,"
          "'tu',k,'item/'||(k%4),'{}',printf('%064d',0),CASE WHEN k%3=0 THEN 'answered' ELSE 'pending' END,k,k "
          "FROM n",
          dispatch);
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
