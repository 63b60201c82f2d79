// Claiming and scanning the supervisor queue, each beside the least work it
// could do instead.
//
// A launch claim (limit 20) over 100 due launches of 20 five-branch runs is
// timed beside its selection, the reservation's reads and the lease
// statements run bare in one immediate transaction. The bare statements are
// prepared once before the timing, as the claim's are cached on the
// connection; the selection is the claim's own, recorded from the
// connection's trace with its values written in; the reservation's reads
// are the store's own, the launch's fork for each launch and its run's
// policy and flow contract once per run, as the claim reads them. Every
// sample starts from all 100 launches pending again (outside the timing).
// The claim holds the session database's lock for all of its work, so its
// time is the time the lock is held. The target is at most 3x. The floor
// measured beside it is the two checks admission must call per launch, run
// alone.
//
// Those runs are not flows, so their reservation only finds that out. A
// flow's result stage waits on every other stage, so five-stage flows never
// have all five launches due at once: the same claim is also timed over 20
// flows of four side-by-side stages feeding a fifth (80 due launches),
// where each launch leased reserves its inputs (the manifest, the rewritten
// payload, the event). Its bare side is the same selection and leases with
// the reservation's own statements (each run's graph checked once), all
// recorded from the connection's trace with their values written in,
// prepared before the timing and stepped. Here too the claim's time is the
// time it holds the lock.
//
// scan_stale_branches over 1000 running runs of five branches, none due, is
// timed beside its statements run bare, prepared once before the timing:
// the run list, each run's branch list, and each branch's paused and
// live-question reads. The target is at
// most 1.5x.
//
// reconcile_launch_leases over 20 lapsed launch leases of four runs (ten
// dispatched whose branch was seen alive since, settled complete with an
// event; ten never dispatched, put back in the queue) is timed beside the
// statements it runs, recorded from the connection's trace with their
// values written in and run bare. Every sample starts from the same 20
// lapsed leases (outside the timing). The target is at most 1.5x.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/clock_scans.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/fixtures/flow_reservations.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kClaimRounds = 41;
constexpr int kScanRounds = 15;

using bench_support::fail;

using bench_support::run;

SessionDb open_seeded(const fs::path& path) {
  auto opened = SessionDb::open(path);
  if (!opened) fail(opened.error().display());
  bench_support::seed_parent(opened->lock_connection().db());
  return std::move(*opened);
}

void create_runs(const SessionDb& db, int count, const std::string& policy) {
  for (int i = 0; i < count; ++i) {
    auto request = bench_support::five_fork_run("run" + std::to_string(1000 + i), "codex");
    request.policy_json = policy;
    if (auto ok = create_supervised_run(db, request, 1000); !ok) fail(ok.error().display());
  }
}

// The reservation's reads of the launch's fork and of whether its run is a flow, and the lease.
constexpr std::string_view kLaunchFork = supervisor_sql::kLaunchJobFork;
constexpr std::string_view kRunPolicy = supervisor_sql::kFlowRunPolicy;
constexpr std::string_view kLease = supervisor_sql::kLeasePendingJob;

// The per-round reset, every launch pending again: undoing a claim is no store operation.
void reset_launches(const SessionDb& db) {
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto done = run_in_transaction(c, TransactionKind::Immediate,
                                 [&] { return vorlith_supervisor::fixtures::reset_launches_to_pending(c); });
  if (!done) fail(done.error().display());
}

// Prepared once, stepped to its end and reset on every use.
struct Prepared {
  std::vector<sqlite3_stmt*> statements;
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (auto* s : statements) sqlite3_finalize(s);
  }
  void add(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
      fail(std::string(sqlite3_errmsg(db)) + ": " + sql);
    statements.push_back(s);
  }
  void run(sqlite3* db, std::size_t k) const {
    sqlite3_stmt* s = statements[k];
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) fail(std::string(sqlite3_errmsg(db)) + ": " + sqlite3_sql(s));
    sqlite3_reset(s);
  }
};

// The claim's own selection, as it ran with its values written in (the
// bare side prepares it once, as the claim's is cached). The claim leaves
// its writes behind; the caller resets them.
std::string claim_selection(const SessionDb& db) {
  const auto traced = bench_support::traced_statements(db, [&] {
    auto leased = claim_supervisor_jobs(db, "launch_branch", "o", 20, 60000, 2000);
    if (!leased) fail(leased.error().display());
  });
  // The store's selection up to its first parameter, which the trace has written in.
  const std::string_view selection = supervisor_sql::kClaimCandidates;
  const std::string_view head = selection.substr(0, selection.find('?'));
  for (const auto& sql : traced)
    if (sql.starts_with(head)) return sql;
  fail("the claim ran no selection");
}

// The first column of every row the prepared statement reads (the ids a
// selection reads), stepped to its end and reset.
std::vector<std::string> select_ids(sqlite3* db, sqlite3_stmt* selection) {
  std::vector<std::string> ids;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(selection)) == SQLITE_ROW)
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(selection, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(selection, 0)));
  if (step != SQLITE_DONE) fail(std::string(sqlite3_errmsg(db)) + ": " + sqlite3_sql(selection));
  sqlite3_reset(selection);
  return ids;
}

struct BareClaim {
  Prepared selection;  // the claim's selection
  Prepared per_launch;  // kLaunchFork, kRunPolicy, kLease
};

void bare_claim(sqlite3* db, const BareClaim& bare, std::int64_t now) {
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    const auto ids = select_ids(db, bare.selection.statements[0]);
    if (ids.size() != 100) fail("bare selection read " + std::to_string(ids.size()) + " launches");
    sqlite3_stmt* fork = bare.per_launch.statements[0];
    sqlite3_stmt* policy = bare.per_launch.statements[1];
    sqlite3_stmt* lease = bare.per_launch.statements[2];
    // The runs whose policy was read, once each as the claim's memo reads them.
    std::vector<std::string> runs;
    for (std::size_t k = 0; k < 20; ++k) {
      sqlite3_bind_text(fork, 1, ids[k].data(), static_cast<int>(ids[k].size()), SQLITE_TRANSIENT);
      const auto run_id = select_ids(db, fork);
      if (run_id.size() != 1) fail("no fork of launch " + ids[k]);
      if (std::find(runs.begin(), runs.end(), run_id[0]) == runs.end()) {
        runs.push_back(run_id[0]);
        sqlite3_bind_text(policy, 1, run_id[0].data(), static_cast<int>(run_id[0].size()), SQLITE_TRANSIENT);
        bare.per_launch.run(db, 1);
      }
      sqlite3_bind_text(lease, 1, ids[k].data(), static_cast<int>(ids[k].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(lease, 2, now + 60000);
      sqlite3_bind_text(lease, 3, "o", 1, SQLITE_STATIC);
      sqlite3_bind_int64(lease, 4, now);
      bare.per_launch.run(db, 2);
    }
    return {};
  });
  if (!done) fail(done.error().display());
}

void launch_claim(const fs::path& base) {
  auto db = open_seeded(base / "claim.db");
  create_runs(db, 20, R"({"max_concurrency":5})");
  auto reset = [&] { reset_launches(db); };
  auto ours = [&] {
    reset();
    return bench_support::timed_ms([&] {
      auto leased = claim_supervisor_jobs(db, "launch_branch", "o", 20, 60000, 2000);
      if (!leased) fail(leased.error().display());
      if (leased->size() != 20) fail("claim leased " + std::to_string(leased->size()));
    });
  };
  BareClaim prepared;
  {
    const std::string selection = claim_selection(db);
    auto locked = db.lock_connection();
    prepared.selection.add(locked.db(), selection);
    prepared.per_launch.add(locked.db(), std::string(kLaunchFork));
    prepared.per_launch.add(locked.db(), std::string(kRunPolicy));
    prepared.per_launch.add(locked.db(), std::string(kLease));
  }
  auto bare = [&] {
    reset();
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] { bare_claim(locked.db(), prepared, 2000); });
  };
  // The floor: the two checks a launch's admission must call (the launch
  // identity, which rebuilds the launch prompt, and the input reservation)
  // for the 20 launches leased, with nothing else, rolled back.
  auto admission_only = [&] {
    reset();
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    std::vector<std::string> ids;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 5; ++k) ids.push_back("job-run" + std::to_string(1000 + r) + "-d" + std::to_string(k));
    return bench_support::timed_ms([&] {
      auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
        for (const auto& id : ids) {
          auto current = load_launch_branch_job(c, id, false);
          if (!current || !*current) fail("launch identity of " + id);
          auto reserved = reserve_flow_inputs(c, id, 2000);
          if (!reserved || !*reserved) fail("reservation of " + id);
        }
        return TransactionEnd::Rollback;
      });
      if (!done) fail(done.error().display());
    });
  };
  const auto medians = bench_support::rotate(kClaimRounds, {ours, bare, admission_only});
  bench_support::report_us("claim_supervisor_jobs launch_branch limit 20 over 100 due (mutex held throughout)",
                           "selection, reservation read and leases bare", {medians[0], medians[1]}, 3.0);
  bench_support::report_us("floor: launch identity and reservation calls alone for the 20 leased",
                           "selection, reservation read and leases bare", {medians[2], medians[1]}, 3.0);
}

// Run "run{1000+n}": stages a..d side by side, "result" on all four; max
// concurrency 5, so a claim admits all four due launches of a run.
SupervisedRunRequest flow_run(int n) {
  using bench_support::flow_stage;
  auto c = bench_support::flow_contract_of({flow_stage("a", {}, std::nullopt), flow_stage("b", {}, std::nullopt),
                                            flow_stage("c", {}, std::nullopt), flow_stage("d", {}, std::nullopt),
                                            flow_stage("result", {"a", "b", "c", "d"}, "a")});
  c.limits.max_concurrency = 5;
  if (auto failure = c.validate()) fail(*failure);
  const std::string run_id = "run" + std::to_string(1000 + n);
  return bench_support::flow_run_request(c, run_id, run_id + "-");
}

void flow_launch_claim(const fs::path& base) {
  auto db = open_seeded(base / "flow-claim.db");
  // Every launch's job and dispatch, with the payload it was created with,
  // for the reset to put back.
  struct Launch {
    std::string job_id, dispatch_id, payload;
  };
  std::vector<Launch> launches;
  for (int i = 0; i < 20; ++i) {
    const auto request = flow_run(i);
    if (auto ok = create_supervised_run(db, request, 1000); !ok) fail(ok.error().display());
    for (const auto& fork : request.forks) launches.push_back({"job-" + fork.dispatch_id, fork.dispatch_id, {}});
  }
  {
    auto locked = db.lock_connection();
    for (auto& launch : launches) {
      auto payload = load_job_payload_json(locked.db(), launch.job_id);
      if (!payload) fail(payload.error().display());
      launch.payload = std::move(*payload);
    }
  }
  // Everything a claim wrote undone: the launches pending with the payloads
  // they were created with, no input manifests and no reservation events.
  // The per-round reset: undoing a claim is no store operation.
  auto reset = [&] {
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
      if (auto ok = vorlith_supervisor::fixtures::reset_launches_to_pending(c); !ok) return ok;
      for (const auto& launch : launches) run(c, supervisor_sql::kReplaceJobPayload, launch.job_id, launch.payload);
      return vorlith_supervisor::fixtures::clear_flow_input_reservations(c);
    });
    if (!done) fail(done.error().display());
  };
  auto claim = [&] {
    auto leased = claim_supervisor_jobs(db, "launch_branch", "o", 20, 60000, 2000);
    if (!leased) fail(leased.error().display());
    if (leased->size() != 20) fail("flow claim leased " + std::to_string(leased->size()));
    std::vector<std::string> ids;
    for (const auto& job : *leased) ids.push_back(job.id);
    return ids;
  };
  // The launches a claim leases, and the statements their reservations run
  // (from the state a sample starts in, rolled back).
  reset();
  const auto leased = claim();
  reset();
  std::vector<std::string> reservation;
  std::vector<std::size_t> reservation_end;
  {
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
      // One memo for all 20, as in the claim: each run's graph is checked
      // once, by its first reservation.
      FlowRegistrationMemo memo;
      for (const auto& id : leased) {
        auto traced = bench_support::traced_statements(c, [&] {
          auto reserved = reserve_flow_inputs(c, id, 2000, &memo);
          if (!reserved || !*reserved) fail("reservation of " + id);
        });
        reservation.insert(reservation.end(), traced.begin(), traced.end());
        reservation_end.push_back(reservation.size());
      }
      // A check of what the reservations wrote, outside the timing: a manifest for each launch leased, none
      // for the others.
      std::size_t manifests = 0;
      for (const auto& launch : launches) {
        auto manifest = load_flow_input_manifest(c, launch.dispatch_id);
        if (!manifest) fail(manifest.error().display());
        if (*manifest) ++manifests;
      }
      if (manifests != 20) fail("the reservations stored " + std::to_string(manifests) + " manifests");
      return TransactionEnd::Rollback;
    });
    if (!done) fail(done.error().display());
  }
  Prepared bare_selection;
  Prepared bare_reservation;
  Prepared bare_lease;
  const std::string selection = claim_selection(db);
  reset();
  {
    auto locked = db.lock_connection();
    bare_selection.add(locked.db(), selection);
    for (const auto& sql : reservation) bare_reservation.add(locked.db(), sql);
    for (const auto& id : leased) {
      std::string lease(kLease);
      const auto at = lease.find("id=?1");
      lease.replace(at, 5, "id='" + id + "'");
      for (auto [name, value] : {std::pair{"?2", "62000"}, std::pair{"?3", "'o'"}, std::pair{"?4", "2000"}})
        lease.replace(lease.find(name), 2, value);
      bare_lease.add(locked.db(), lease);
    }
  }
  auto ours = [&] {
    reset();
    return bench_support::timed_ms([&] { (void)claim(); });
  };
  auto bare = [&] {
    reset();
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    return bench_support::timed_ms([&] {
      auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
        const std::size_t due = select_ids(c, bare_selection.statements[0]).size();
        if (due != 80) fail("bare flow selection read " + std::to_string(due) + " launches");
        std::size_t from = 0;
        for (std::size_t k = 0; k < leased.size(); ++k) {
          for (; from < reservation_end[k]; ++from) bare_reservation.run(c, from);
          bare_lease.run(c, k);
        }
        return {};
      });
      if (!done) fail(done.error().display());
    });
  };
  const auto sides = bench_support::alternate(kClaimRounds, ours, bare);
  const std::string operation = "claim_supervisor_jobs launch_branch limit 20 over 80 due of 20 five-stage flows (" +
                                std::to_string(reservation.size()) + " reservation statements; mutex held throughout)";
  bench_support::report_us(operation.c_str(), "selection, reservation statements and leases bare", sides, 3.0);
}

constexpr std::string_view kRuns = supervisor_sql::kRunningParentedRuns;
constexpr std::string_view kForks = supervisor_sql::kActiveForks;
constexpr std::string_view kPaused = supervisor_sql::kForkPaused;
constexpr std::string_view kLive = supervisor_sql::kForkAwaitsInteraction;

// The scan's statements, prepared once before the timing as the scan's
// are cached on the connection.
struct BareScan {
  Statement runs, forks, paused, live;
};

void bare_scan(sqlite3* db, BareScan& bare) {
  std::size_t seen = 0;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    std::vector<std::string> runs;
    bare.runs.reset();
    while (bench_support::next_row(bare.runs, db, kRuns)) runs.push_back(bare.runs.column_text(0));
    bare.runs.reset();
    for (const auto& run_id : runs) {
      std::vector<std::string> ids;
      bare.forks.reset();
      if (!bare.forks.bind(run_id)) fail("bind");
      while (bench_support::next_row(bare.forks, db, kForks)) ids.push_back(bare.forks.column_text(0));
      for (const auto& fork_id : ids) {
        bare.paused.reset();
        if (!bare.paused.bind(run_id, fork_id)) fail("bind");
        bench_support::next_row(bare.paused, db, kPaused);
        bare.live.reset();
        if (!bare.live.bind(run_id, fork_id)) fail("bind");
        bench_support::next_row(bare.live, db, kLive);
        seen += static_cast<std::size_t>(bare.live.column_int64(0) + 1);
      }
    }
    bare.forks.reset();
    bare.paused.reset();
    bare.live.reset();
    return {};
  });
  if (!done) fail(done.error().display());
  if (seen != 5000) fail("bare scan saw " + std::to_string(seen) + " branches");
}

// Every branch of runs 1000 .. 1000+count-1 seen alive at `at`, through the
// store's record of a sighting of a live dispatch.
void see_branches(const SessionDb& db, int count, std::int64_t at) {
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < 5; ++k)
        if (auto ok = record_fork_observed(c, "run" + std::to_string(1000 + i) + "-d" + std::to_string(k), at); !ok)
          return ok;
    return {};
  });
  if (!done) fail(done.error().display());
}

void stale_scan(const fs::path& base) {
  auto db = open_seeded(base / "scan.db");
  create_runs(db, 1000, R"({"inactivity_ms":300000})");
  // Every branch seen at once, 1000 ms after its start.
  see_branches(db, 1000, 1000);
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto changed = scan_stale_branches(db, 2000);
      if (!changed) fail(changed.error().display());
      if (*changed != 0) fail("scan changed branches");
    });
  };
  BareScan prepared;
  {
    auto locked = db.lock_connection();
    bench_support::prepare_bound(prepared.runs, locked.db(), kRuns);
    bench_support::prepare_bound(prepared.forks, locked.db(), kForks);
    bench_support::prepare_bound(prepared.paused, locked.db(), kPaused);
    bench_support::prepare_bound(prepared.live, locked.db(), kLive);
  }
  auto bare = [&] {
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] { bare_scan(locked.db(), prepared); });
  };
  const auto sides = bench_support::alternate(kScanRounds, ours, bare);
  bench_support::report_us("scan_stale_branches over 1000 runs of 5 branches", "its statements bare", sides, 1.5);
}

// The launch jobs of runs 1000..1003 and which of them were dispatched:
// those of branches 0..2 of even runs and 0..1 of odd runs.
struct LapsedLaunches {
  std::vector<std::string> all, dispatched;
};

LapsedLaunches lapsed_launches() {
  LapsedLaunches launches;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 5; ++k) {
      const std::string id = "job-run" + std::to_string(1000 + i) + "-d" + std::to_string(k);
      launches.all.push_back(id);
      if (k < 3 - i % 2) launches.dispatched.push_back(id);
    }
  return launches;
}

void lease_reconciliation(const fs::path& base) {
  auto db = open_seeded(base / "reconcile.db");
  create_runs(db, 4, R"({"max_concurrency":5})");
  const LapsedLaunches launches = lapsed_launches();
  // The 20 launches leased until 1500, the dispatched ones at 1200 and their
  // branches seen alive at 1300, the rest never dispatched; nothing settled
  // by an earlier sample left behind. The per-round reset: no store operation
  // puts a settled lease back.
  auto lapse = [&] {
    {
      auto locked = db.lock_connection();
      sqlite3* c = locked.db();
      auto done = run_in_transaction(c, TransactionKind::Immediate, [&] {
        return vorlith_supervisor::fixtures::reset_launches_to_lapsed_leases(c, "o", 1000, 1500, launches.dispatched,
                                                                             1200);
      });
      if (!done) fail(done.error().display());
    }
    see_branches(db, 4, 1300);
  };
  auto reconcile = [&] {
    auto settled = reconcile_launch_leases(db, 20, 2000);
    if (!settled) fail(settled.error().display());
    if (*settled != 20) fail("reconciled " + std::to_string(*settled) + " leases");
  };
  lapse();
  std::vector<std::string> statements;
  {
    // The trace needs the connection's handle; the call takes the lock
    // itself, so the handle is read first and the lock given back.
    sqlite3* handle = db.lock_connection().db();
    statements = bench_support::traced_statements(handle, reconcile);
  }
  {
    // A check of the reconciliation's outcome, outside the timing: the
    // dispatched launches complete, the others pending again.
    auto locked = db.lock_connection();
    int expected = 0;
    for (const auto& id : launches.all) {
      constexpr std::string_view sql = supervisor_sql::kLaunchAckRow;
      Statement row;
      bench_support::prepare_bound(row, locked.db(), sql, id);
      if (!bench_support::next_row(row, locked.db(), sql)) fail("no launch " + id);
      const bool dispatched = !row.column_is_null(5);
      if (row.column_text(2) == (dispatched ? "complete" : "pending")) ++expected;
    }
    if (expected != 20) fail("the reconciliation did not settle the 20 leases as expected");
  }
  auto ours = [&] {
    lapse();
    return bench_support::timed_ms(reconcile);
  };
  auto bare = [&] {
    lapse();
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] {
      if (bench_support::run_bare(locked.db(), statements) == 0) fail("read nothing");
    });
  };
  const auto sides = bench_support::alternate(kClaimRounds, ours, bare);
  const std::string operation =
      "reconcile_launch_leases over 20 lapsed leases (" + std::to_string(statements.size()) + " statements)";
  bench_support::report_us(operation.c_str(), "its statements bare", sides, 1.5);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-claims");
  launch_claim(scratch.base);
  flow_launch_claim(scratch.base);
  stale_scan(scratch.base);
  lease_reconciliation(scratch.base);
  return 0;
}
