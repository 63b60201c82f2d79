// The validation lease's renewal and the storing of a validation result,
// each beside the least work it could do instead.
//
// renew_validation_lease of a fork that carries 50 stop jobs aimed at its
// dispatch (parent wake actions, failed, each judged in full) is timed
// beside the statements it runs, recorded from the connection's trace and
// run again bare, plus the same decoding and re-encoding of the 50
// payloads. The target is at most 1.5x.
//
// store_validation_result of a project-checked fork with a 4 MiB patch and
// the largest report the tail bounds allow (about 2.3 MiB; a report of
// 3 MiB cannot pass its own bounds) is timed beside its statements bare
// plus its hashes of the patch (twice) and the report. The fork is set back
// to validating, untimed, before each sample of either side. The target is at most 1.5x. Sides alternate, medians
// compared; one JSON line each.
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
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/fixtures/validation_forks.hpp"
#include "vorlith_supervisor/fixtures/validation_results.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 41;
constexpr int kStopJobs = 50;
constexpr int kRenewalsPerSample = 20;
const std::string kBaseOid(40, 'a');
const std::string kSnapshotOid(40, 'b');

using bench_support::fail;

using bench_support::kParent;
using bench_support::run;
using bench_support::seed_parent;

// Run "r" with fork "f" validating dispatch "d" under the lease of "o",
// its termination confirmed.
void seed_validating_fork(sqlite3* db, const std::string& recipe, const std::optional<std::string>& plan_text,
                          const std::optional<std::string>& plan_sha256, const std::optional<std::string>& trust) {
  seed_parent(db);
  run(db, supervisor_sql::kInsertRun, "r", "ws", "p", "best-of-n", std::int64_t{1}, std::int64_t{1}, kParent, "{}");
  // Validating in its own worktree off "/src" with the plan and trust given:
  // the store reaches that only through a launch and a finished branch.
  bench_support::expect_done(vorlith_supervisor::fixtures::insert_validating_fork(
      db, bench_support::fork_f_off_src("/worktrees/f", kBaseOid, recipe, plan_text, plan_sha256, trust)));
  bench_support::seed_leased_validation(db, "r", "f", "d");
  const auto terminate = terminate_job("r", "f", 1);
  run(db, supervisor_sql::kInsertCancelJob, terminate.id, "r", "f", terminate.key,
      SupervisorControlPayload::cancel("r", "f", 1, "d", "t").serialize(), std::int64_t{1});
  bench_support::complete_pending_job(db, terminate.id);
}

void renewal(const fs::path& base) {
  auto opened = SessionDb::open(base / "renewal.db");
  if (!opened) fail(opened.error().display());
  sqlite3* raw = nullptr;
  std::vector<std::string> payloads;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    seed_validating_fork(raw, "git_integrity", std::nullopt, std::nullopt, std::nullopt);
    const std::string payload = SupervisorControlPayload::cancel("r", "f", 1, "d", "t").serialize();
    for (int k = 0; k < kStopJobs; ++k) {
      const std::string wake = "wake-r-" + std::to_string(k + 1);
      run(raw, supervisor_sql::kInsertWake, wake, "r", wake, "{}", std::int64_t{1}, std::int64_t{1});
      bench_support::complete_pending_job(raw, wake);
      const auto control = control_job(wake, 0);
      run(raw, supervisor_sql::kInsertCancelJob, control.id, "r", "f", control.key, payload, std::int64_t{1});
      bench_support::fail_pending_job(raw, control.id, "stop failed");
      payloads.push_back(payload);
    }
  }
  auto renew = [&] {
    auto renewed = renew_validation_lease(*opened, "validate-d", "o");
    if (!renewed) fail(renewed.error().display());
    if (*renewed) fail("the failed stop jobs cancelled the validation");
  };
  // The connection is ours alone here: its trace is set without the lock.
  const auto statements = bench_support::traced_statements(raw, renew);

  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRenewalsPerSample; ++i) renew();
           }) /
           kRenewalsPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRenewalsPerSample; ++i) {
               auto locked = opened->lock_connection();
               sink += bench_support::run_bare(locked.db(), statements);
               for (const auto& text : payloads) {
                 auto decoded = load_control_payload(text);
                 if (!decoded) fail(decoded.error().display());
                 sink += decoded->serialize().size();
               }
             }
           }) /
           kRenewalsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "renew_validation_lease", "its statements bare plus the same payload decoding and re-encoding", sides, 1.5,
      bench_support::field("stop_jobs", static_cast<double>(kStopJobs), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

void store(const fs::path& base) {
  auto opened = SessionDb::open(base / "store.db");
  if (!opened) fail(opened.error().display());
  const auto plan = bench_support::three_check_plan(kBaseOid);
  const std::string plan_sha256 = *encode_validation_plan(plan);
  const auto report = bench_support::largest_report(plan);
  const std::string report_text = *report.serialize(plan);
  const std::string patch = bench_support::patch_of(kMaxValidationPatchBytes);
  sqlite3* raw = nullptr;
  {
    auto locked = opened->lock_connection();
    raw = locked.db();
    seed_validating_fork(
        raw, "project_checks_v1", *plan.serialize(), plan_sha256,
        *ProjectValidationTrust{1, "ws", "/src", "/src/.git", kBaseOid, plan_sha256, 1000}.serialize());
    const std::vector<std::string> files = {"src/compute.c", "src/compute.h", "tests/compute_test.c"};
    bench_support::seed_published_snapshot(
        raw, "r", "f", "d", kSnapshotOid,
        *json_value_to_text(
            StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", files})),
        patch, *changed_files_to_json(files));
  }
  // The fork back to validating under the lease, its follow-ups gone: no
  // store operation takes back a stored result.
  auto reset = [&] {
    auto locked = opened->lock_connection();
    bench_support::expect_done(run_in_transaction(locked.db(), TransactionKind::Immediate, [&] {
      return vorlith_supervisor::fixtures::reset_stored_validation_result(
          locked.db(), "validate-d", "r", "f", bench_support::kValidationOwner, bench_support::kFarValidationLease);
    }));
  };
  auto store_once = [&] {
    auto stored = store_validation_result(*opened, "validate-d", "o", report);
    if (!stored) fail(stored.error().display());
    if (*stored != ValidationStoreResult::Passed) fail("the validation was not stored as passed");
  };
  reset();
  const auto statements = bench_support::traced_statements(raw, store_once);
  std::size_t sink = 0;
  auto ours = [&] {
    reset();
    auto copy = report;
    return bench_support::timed_ms([&] {
      auto stored = store_validation_result(*opened, "validate-d", "o", std::move(copy));
      if (!stored || *stored != ValidationStoreResult::Passed) fail("store failed");
    });
  };
  auto bare = [&] {
    reset();
    return bench_support::timed_ms([&] {
      auto locked = opened->lock_connection();
      sink += bench_support::run_bare(locked.db(), statements);
      sink += vorlith_core::sha256_hex(patch).size() + vorlith_core::sha256_hex(patch).size();
      sink += vorlith_core::sha256_hex(report_text).size();
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "store_validation_result", "its statements bare plus its hashes", sides, 1.5,
      bench_support::field("patch_bytes", static_cast<double>(patch.size()), "%.0f") +
          bench_support::field("report_bytes", static_cast<double>(report_text.size()), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  renewal(scratch.base);
  store(scratch.base);
  return 0;
}
