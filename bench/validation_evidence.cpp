// The evidence store's two re-verifications on every read, each beside the
// least work it could do instead.
//
// load_validation_snapshot of a snapshot with a 4 MiB patch is timed beside
// the same statements run bare on the same connection (prepared, bound,
// stepped, columns read, the patch fetched) plus one SHA-256 of the patch:
// what is left is judging the row. The target is at most 1.2x.
//
// check_winner_validation of a project-checked fork whose report is the
// largest the tail bounds allow (three checks, both tails of each full of
// control characters, written six bytes each: about 2.3 MiB) is timed
// beside its statements bare, two SHA-256 digests (the plan text and the
// 64 KiB patch) and one nlohmann parse of the report. The target is at most
// 2x. Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 41;

using bench_support::fail;

using Scratch = bench_support::ScratchDir;

using bench_support::run;

const std::string kBaseOid(40, 'a');
const std::string kSnapshotOid(40, 'b');

ProjectValidationPlan plan() { return bench_support::three_check_plan(kBaseOid); }

std::string report_text(const ProjectValidationPlan& p) {
  auto text = bench_support::largest_report(p).serialize(p);
  if (!text) fail(text.error());
  return *text;
}

using bench_support::patch_of;

struct Seeded {
  std::string plan_text;
  std::string report;
  std::string patch;
};

// A done project fork as storing its validation result leaves it.
Seeded seed(sqlite3* db, std::size_t patch_bytes) {
  Seeded s;
  const auto p = plan();
  s.plan_text = *p.serialize();
  s.report = report_text(p);
  s.patch = patch_of(patch_bytes);
  const std::string plan_sha256 = *encode_validation_plan(p);
  const std::string trust =
      *ProjectValidationTrust{1, "ws", "/src", "/src/.git", kBaseOid, plan_sha256, 1000}.serialize();
  const std::vector<std::string> files = {"src/compute.c", "src/compute.h", "tests/compute_test.c"};
  const std::string changed = *changed_files_to_json(files);
  const std::string evidence =
      *json_value_to_text(StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", files}));
  const std::string sha256 = vorlith_core::sha256_hex(s.patch);
  const std::string path = validation_artifact_path("r", "f", 1, sha256);
  run(db, supervisor_sql::kInsertRun, "r", "ws", "p", "consensus", std::int64_t{1}, std::int64_t{1}, nullptr, "{}");
  // Done in its worktree with a passed project validation: the store
  // reaches that only through a launch and a validation run.
  run(db,
      "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,"
      "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe,validation_plan_json,"
      "validation_plan_sha256,validation_trust_json,validation_report_json,validation_outcome,"
      "git_validation_evidence_json,artifact_path,artifact_sha256,changed_files_json) "
      "VALUES('f','r','t','l','codex','t','done',1,1,'d','/w','/src','/src/.git',?1,'project_checks_v1',?2,?3,?4,?5,"
      "'passed',?6,?7,?8,?9)",
      kBaseOid, s.plan_text, plan_sha256, trust, s.report, evidence, path, sha256, changed);
  bench_support::seed_completed_validation(db, "r", "f", "d", kSnapshotOid, evidence, s.patch, changed);
  return s;
}

// The `columns` columns of every row of `sql`, each fetched in its storage
// class.
std::size_t read_all(sqlite3* db, int columns, std::string_view sql, const auto&... values) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql, values...);
  std::size_t sink = 0;
  while (bench_support::next_row(statement, db, sql)) {
    for (int i = 0; i < columns; ++i) {
      switch (statement.column_type(i)) {
        case SQLITE_TEXT: sink += statement.column_text(i).size(); break;
        case SQLITE_BLOB: sink += statement.column_blob(i).size(); break;
        case SQLITE_INTEGER: sink += static_cast<std::size_t>(statement.column_int64(i) & 1); break;
        default: break;
      }
    }
  }
  return sink;
}

// The snapshot loader's representation check as one condition: the store
// builds its own from a rule per column at run time, not as one text.
constexpr std::string_view kRepresentation =
    "SELECT typeof(job_id)='text' AND length(CAST(job_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(run_id)='text' AND length(CAST(run_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(fork_id)='text' AND length(CAST(fork_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(attempt)='integer' AND attempt>=1"
    " AND typeof(dispatch_id)='text' AND length(CAST(dispatch_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(snapshot_oid)='text' AND length(CAST(snapshot_oid AS BLOB)) IN (40,64)"
    " AND typeof(git_success)='integer' AND git_success IN (0,1)"
    " AND typeof(git_evidence_json)='text' AND length(CAST(git_evidence_json AS BLOB)) BETWEEN 1 AND 131072"
    " AND typeof(patch)='blob' AND length(patch) BETWEEN 0 AND 4194304"
    " AND typeof(artifact_path)='text' AND length(CAST(artifact_path AS BLOB)) BETWEEN 1 AND 1024"
    " AND typeof(artifact_sha256)='text' AND length(CAST(artifact_sha256 AS BLOB))=64"
    " AND typeof(changed_files_json)='text' AND length(CAST(changed_files_json AS BLOB)) BETWEEN 1 AND 65536"
    " AND typeof(captured_at)='integer' AND captured_at>=0"
    " AND (artifact_published_at IS NULL OR (typeof(artifact_published_at)='integer' AND "
    "artifact_published_at>=captured_at))";

// The snapshot loader's statements, bare.
std::size_t bare_snapshot_statements(sqlite3* db) {
  std::size_t sink = 0;
  sink += read_all(db, 4, supervisor_sql::kValidateJobIdentity, "validate-d");
  sink += read_all(db, 1,
                   std::string(kRepresentation) + std::string(supervisor_sql::kSnapshotRowsOfJob),
                   "validate-d", "r", "f", 1, "d");
  sink += read_all(db, 14, supervisor_sql::kSnapshotColumns + std::string(supervisor_sql::kSnapshotRowsOfJob),
                   "validate-d", "r", "f", 1, "d");
  sink += read_all(db, 6, supervisor_sql::kValidateJob, "validate-d");
  return sink;
}

// The winner check's statements beyond the snapshot loader's, bare.
std::size_t bare_winner_statements(sqlite3* db) {
  std::size_t sink = 0;
  auto fork_row = [&](std::string_view sql) {
    const std::string_view columns = sql.substr(0, sql.find(" FROM "));
    const int count = 1 + static_cast<int>(std::count(columns.begin(), columns.end(), ','));
    sink += read_all(db, count, sql, "r", "f");
  };
  fork_row(supervisor_sql::kForkWinnerValidation);
  fork_row(supervisor_sql::kForkPlanRepresentation);
  fork_row(supervisor_sql::kForkValidationPlan);
  fork_row(supervisor_sql::kForkTrustRepresentation);
  fork_row(supervisor_sql::kForkValidationTrust);
  sink += read_all(db, 5, supervisor_sql::kForkValidationSource, "r", "f");
  sink += read_all(db, 1, supervisor_sql::kCurrentSnapshotJob, "r", "f");
  sink += bare_snapshot_statements(db);
  fork_row(supervisor_sql::kForkArtifact);
  fork_row(supervisor_sql::kForkGitEvidence);
  fork_row(supervisor_sql::kForkReportRepresentation);
  fork_row(supervisor_sql::kForkValidationReport);
  return sink;
}

double ms_per_call(int calls, auto&& call) {
  return bench_support::timed_ms([&] {
           for (int i = 0; i < calls; ++i) call();
         }) /
         calls;
}

void snapshot_loading(const fs::path& base) {
  auto opened = SessionDb::open(base / "snapshot.db");
  if (!opened) fail(opened.error().display());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  const auto seeded = seed(db, kMaxValidationPatchBytes);
  constexpr int kCalls = 5;

  auto ours = [&] {
    return ms_per_call(kCalls, [&] {
      auto loaded = load_validation_snapshot(db, "validate-d");
      if (!loaded || !*loaded) fail(loaded ? "no snapshot" : loaded.error().display());
    });
  };
  auto bare = [&] {
    return ms_per_call(kCalls, [&] {
      if (bare_snapshot_statements(db) + vorlith_core::sha256_hex(seeded.patch).size() == 0) fail("read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms("load_validation_snapshot", "its statements bare plus one SHA-256 of the patch", sides,
                                 1.2,
                                 bench_support::field("patch_bytes", static_cast<double>(seeded.patch.size()), "%.0f"));
}

void winner_check(const fs::path& base) {
  auto opened = SessionDb::open(base / "winner.db");
  if (!opened) fail(opened.error().display());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  const auto seeded = seed(db, 65536);
  constexpr int kCalls = 3;

  auto ours = [&] {
    return ms_per_call(kCalls, [&] {
      auto eligible = check_winner_validation(db, "r", "f");
      if (!eligible || !*eligible) fail(eligible ? "not eligible" : eligible.error().display());
    });
  };
  auto bare = [&] {
    return ms_per_call(kCalls, [&] {
      std::size_t sink = bare_winner_statements(db);
      sink += vorlith_core::sha256_hex(seeded.plan_text).size() + vorlith_core::sha256_hex(seeded.patch).size();
      auto report = nlohmann::json::parse(seeded.report);
      if (sink == 0 || !report.is_object()) fail("read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms(
      "check_winner_validation",
      "its statements bare, SHA-256 of the plan and the patch, one nlohmann parse of the report", sides, 2.0,
      bench_support::field("report_bytes", static_cast<double>(seeded.report.size()), "%.0f") +
          bench_support::field("patch_bytes", static_cast<double>(seeded.patch.size()), "%.0f"));
}

}  // namespace

int main() {
  Scratch scratch;
  snapshot_loading(scratch.base);
  winner_check(scratch.base);
  return 0;
}
