// Stopping supervised work, each beside the least work it could do instead.
//
// cancel_supervised_run of a running five-fork run is timed beside its
// statements run bare in one immediate transaction (failing the wakes, the
// run's kind and status, the fork list, then per fork failing its jobs, its
// tombstone, its status and its stop job with a payload made beforehand,
// then the run and the retirements). Each side cancels runs created
// beforehand, outside the timing. The target is at most 2x.
//
// A control payload with a 16 KiB instruction is encoded and decoded
// beside nlohmann's dump and parse of the same object. The target is at
// most 1.5x.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 41;
constexpr int kRunsPerSample = 10;
constexpr int kCodecPerSample = 200;

using bench_support::fail;

using bench_support::run;
using bench_support::seed_parent;

SupervisedRunRequest five_forks(const std::string& run_id) { return bench_support::five_fork_run(run_id, "codex"); }

// The statements of one cancellation, bare, with the stop payloads made
// beforehand, in one immediate transaction that commits or, with `end`
// Rollback, is rolled back.
void bare_cancel(sqlite3* db, const SupervisedRunRequest& r, const std::vector<std::string>& payloads,
                 TransactionEnd end = TransactionEnd::Commit) {
  std::size_t sink = 0;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    run(db, supervisor_sql::kFailRunWakes, r.id, std::int64_t{2});
    {
      constexpr std::string_view sql = supervisor_sql::kRunHasParent;
      Statement s;
      bench_support::prepare_bound(s, db, sql, r.id);
      bench_support::next_row(s, db, sql);
      sink += static_cast<std::size_t>(s.column_int64(0));
    }
    {
      constexpr std::string_view sql = supervisor_sql::kRunStatus;
      Statement s;
      bench_support::prepare_bound(s, db, sql, r.id);
      bench_support::next_row(s, db, sql);
      sink += s.column_text(0).size();
    }
    {
      constexpr std::string_view sql = supervisor_sql::kLiveForks;
      Statement s;
      bench_support::prepare_bound(s, db, sql, r.id);
      while (bench_support::next_row(s, db, sql)) sink += s.column_text(0).size();
    }
    for (std::size_t k = 0; k < r.forks.size(); ++k) {
      const auto& f = r.forks[k];
      run(db, supervisor_sql::kFailForkJobs, r.id, f.id, "", std::int64_t{2});
      run(db, supervisor_sql::kInsertTombstone, f.tile_id, r.id, f.id, std::int64_t{1}, f.dispatch_id,
          "run_cancelled", std::int64_t{2});
      run(db, supervisor_sql::kCancelFork, r.id, f.id, std::int64_t{2});
      run(db, supervisor_sql::kInsertCancelJob, "run-cancel-" + r.id + "-" + f.id + "-1", r.id, f.id,
          "run-cancel:" + r.id + ":" + f.id + ":1:" + f.dispatch_id, payloads[k], std::int64_t{2});
    }
    run(db, supervisor_sql::kCancelRun, r.id, std::int64_t{2});
    run(db, supervisor_sql::kFailCancelledRetirements, std::int64_t{2});
    return end;
  });
  if (!done) fail(done.error().display());
  if (sink == 0) fail("bare statements read nothing");
}

void cancellation(const fs::path& base) {
  auto opened = SessionDb::open(base / "cancel.db");
  if (!opened) fail(opened.error().display());
  {
    auto locked = opened->lock_connection();
    seed_parent(locked.db());
  }
  int next = 0;
  auto prepare = [&](const char* side) {
    std::vector<SupervisedRunRequest> runs;
    for (int i = 0; i < kRunsPerSample; ++i) {
      runs.push_back(five_forks(std::string(side) + std::to_string(next++)));
      if (auto ok = create_supervised_run(*opened, runs.back(), 1); !ok) fail(ok.error().display());
    }
    return runs;
  };
  auto ours = [&] {
    auto runs = prepare("ours");
    return bench_support::timed_ms([&] {
             for (const auto& r : runs)
               if (auto ok = cancel_supervised_run(*opened, r.id, 2); !ok) fail(ok.error().display());
           }) /
           kRunsPerSample;
  };
  auto bare = [&] {
    auto runs = prepare("bare");
    std::vector<std::vector<std::string>> payloads;
    for (const auto& r : runs) {
      payloads.emplace_back();
      for (const auto& f : r.forks)
        payloads.back().push_back(SupervisorControlPayload::cancel(r.id, f.id, 1, f.dispatch_id, f.tile_id).serialize());
    }
    return bench_support::timed_ms([&] {
             auto locked = opened->lock_connection();
             for (std::size_t i = 0; i < runs.size(); ++i) bare_cancel(locked.db(), runs[i], payloads[i]);
           }) /
           kRunsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms("cancel_supervised_run", "its statements bare in one immediate transaction", sides,
                                 2.0, bench_support::field("runs_per_sample", kRunsPerSample, "%.0f") + "\"forks\":5,");

  // The commit's sync dominates both sides above; the same work rolled
  // back on one running run shows what the store adds to its statements.
  auto kept = prepare("kept").front();
  std::vector<std::string> kept_payloads;
  for (const auto& f : kept.forks)
    kept_payloads.push_back(SupervisorControlPayload::cancel(kept.id, f.id, 1, f.dispatch_id, f.tile_id).serialize());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  auto ours_inner = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRunsPerSample; ++i) {
               auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
                 if (auto ok = cancel_ensemble_run(db, kept.id, 2); !ok) fail(ok.error().display());
                 return TransactionEnd::Rollback;
               });
               if (!done) fail(done.error().display());
             }
           }) /
           kRunsPerSample;
  };
  auto bare_inner = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRunsPerSample; ++i) bare_cancel(db, kept, kept_payloads, TransactionEnd::Rollback);
           }) /
           kRunsPerSample;
  };
  auto inner = bench_support::alternate(kRounds, ours_inner, bare_inner, 3);
  bench_support::report_ratio_ms("cancel_ensemble_run rolled back", "its statements bare, rolled back", inner, 2.0,
                                 "\"forks\":5,");
}

void payload_codec() {
  ControlBranchFollowup followup;
  followup.run_id = "run-7f3a";
  followup.fork_id = "run-7f3a-f2";
  followup.attempt = 2;
  followup.dispatch_id = "retry-run-7f3a-f2-2";
  followup.tile_id = "supervisor-run-7f3a-f2-a2";
  followup.agent_type = "codex";
  // Prose with the line breaks and quotes an instruction holds.
  std::string instruction;
  while (instruction.size() < 16 * 1024) instruction += "Keep the \"fix\" small; run the tests again.\n";
  instruction.resize(16 * 1024);
  followup.instruction = instruction;
  const SupervisorControlPayload payload{followup};
  const nlohmann::json generic = nlohmann::json::parse(payload.serialize());

  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCodecPerSample; ++i) {
        auto text = payload.serialize();
        auto decoded = load_control_payload(text);
        if (!decoded) fail(decoded.error().display());
        sink += std::get<ControlBranchFollowup>(decoded->value).instruction.size();
      }
    });
  };
  auto baseline = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCodecPerSample; ++i) {
        auto text = generic.dump();
        auto parsed = nlohmann::json::parse(text);
        sink += parsed["instruction"].get_ref<const std::string&>().size();
      }
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, baseline, 3);
  if (sink == 0) fail("nothing decoded");
  bench_support::report_ratio_ms(
      "control payload encode+decode", "nlohmann dump+parse of the same object", sides, 1.5,
      "\"instruction_bytes\":16384," + bench_support::field("per_sample", kCodecPerSample, "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  cancellation(scratch.base);
  payload_codec();
  return 0;
}
