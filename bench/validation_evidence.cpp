// The evidence store's two re-verifications on every read, each beside the
// least work it could do instead.
//
// load_validation_snapshot of a snapshot with a 4 MiB patch is timed beside
// the very statements it runs (recorded once from the connection's trace,
// their bound values written in) run bare on the same connection, every
// column read, plus the patch read whole through a blob handle as the
// loader reads it and one SHA-256 of the patch: what is left is judging
// the row. The target is at most 1.2x.
//
// check_winner_validation of a project-checked fork whose report is the
// largest the tail bounds allow (three checks, both tails of each full of
// control characters, written six bytes each: about 2.3 MiB) is timed
// beside its statements bare, recorded the same way, two SHA-256 digests
// (the plan text and the 64 KiB patch) and one nlohmann parse of the
// report. The target is at most
// 2x. Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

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
#include "vorlith_supervisor/fixtures/validation_forks.hpp"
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
  sqlite3_int64 snapshot_rowid = 0;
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
  bench_support::expect_done(vorlith_supervisor::fixtures::insert_validated_fork(
      db, bench_support::fork_f_off_src("/w", kBaseOid, "project_checks_v1", s.plan_text, plan_sha256, trust),
      {"passed", s.report, evidence, path, sha256, changed}));
  bench_support::seed_completed_validation(db, "r", "f", "d", kSnapshotOid, evidence, s.patch, changed);
  // The snapshot row, whose patch the loader reads through a blob handle.
  s.snapshot_rowid = sqlite3_last_insert_rowid(db);
  return s;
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

  auto load = [&] {
    auto loaded = load_validation_snapshot(db, "validate-d");
    if (!loaded || !*loaded) fail(loaded ? "no snapshot" : loaded.error().display());
  };
  const auto statements = bench_support::traced_statements(db, load);
  auto ours = [&] { return ms_per_call(kCalls, load); };
  auto bare = [&] {
    return ms_per_call(kCalls, [&] {
      const std::size_t sink = bench_support::run_bare(db, statements) +
                               bench_support::stored_patch_bare(db, seeded.snapshot_rowid).size() +
                               vorlith_core::sha256_hex(seeded.patch).size();
      if (sink == 0) fail("read nothing");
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

  auto check = [&] {
    auto eligible = check_winner_validation(db, "r", "f");
    if (!eligible || !*eligible) fail(eligible ? "not eligible" : eligible.error().display());
  };
  const auto statements = bench_support::traced_statements(db, check);
  auto ours = [&] { return ms_per_call(kCalls, check); };
  auto bare = [&] {
    return ms_per_call(kCalls, [&] {
      std::size_t sink = bench_support::run_bare(db, statements);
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
