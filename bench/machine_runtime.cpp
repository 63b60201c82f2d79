// A host generation's two journal transactions, each beside the very
// statements it ran (traced once, with their values written in) replayed
// bare on the same connection.
//
// An admission sent through the actor's command channel, answered on its
// reply and with its dispatch task started, beside its statements bare.
// Target: at most 1.5x.
//
// The takeover of 1,000 unfinished attempts of an earlier generation (200
// runs of five forks) beside its statements bare. Target: at most 1.3x.
// Every round starts from the same rows; sides alternate, medians
// compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace runtime = vorlith_machine::machine_runtime;

constexpr int kRounds = 31;
constexpr int kRuns = 200;
constexpr std::string_view kClaimant = "claim-1";
constexpr std::string_view kEarlier = "machine-host-6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";

using bench_support::fail;

double bare(const SessionDb& sdb, const std::vector<std::string>& statements) {
  return bench_support::timed_ms([&] {
    auto locked = sdb.lock_connection();
    if (bench_support::run_bare(locked.db(), statements) == 0) fail("nothing ran");
  });
}

// ------------------------------------------------------------------ admission

// Back to the launch leased and not admitted: a per-round reset, which no
// store does.
void reset_admission(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::batch(db,
                       "BEGIN IMMEDIATE; DELETE FROM machine_attempts;"
                       "DELETE FROM supervisor_events WHERE kind='machine_launch_admitted';"
                       "DELETE FROM supervisor_launch_requirements;");
  bench_support::run(db,
                     "UPDATE supervisor_jobs SET status='leased',lease_owner=?1,lease_until=?2,dispatch_started_at=NULL "
                     "WHERE id='job-d0'",
                     kClaimant, unix_time_ms() + 86'400'000);
  bench_support::batch(db, "COMMIT");
}

bool admission(const bench_support::ScratchDir& dir) {
  auto opened = SessionDb::open(dir.base / "admission" / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  // The fork in its worktree and the launch payload matching it, set
  // outright, without the git checkout the store's worktree steps record.
  {
    auto locked = sdb.lock_connection();
    bench_support::run(locked.db(),
                       "UPDATE ensemble_forks SET cwd='/wt/f0',source_cwd='/src',status='running',base_oid=?1,"
                       "git_common_dir='/src/.git',worktree_materialized_at=1500",
                       std::string(40, 'b'));
    bench_support::run(locked.db(), "UPDATE supervisor_jobs SET payload_json=?1,attempts=1 WHERE id='job-d0'",
                       vorlith_supervisor::encode_launch_branch_payload(launch));
  }
  runtime::ActorSetup setup;
  setup.dispatch = [](runtime::DispatchTask) -> boost::asio::awaitable<void> { co_return; };
  auto service = runtime::MachineService::start(sdb, nullptr, setup);
  if (!service) fail(service.error());
  const auto admit = [&] {
    auto admitted = service->admit("job-d0", kClaimant);
    if (!admitted) fail(admitted.error());
  };
  reset_admission(sdb);
  const auto statements = bench_support::traced_statements(sdb, admit);
  const auto sides = bench_support::alternate(
      kRounds,
      [&] {
        reset_admission(sdb);
        return bench_support::timed_ms(admit);
      },
      [&] {
        reset_admission(sdb);
        return bare(sdb, statements);
      });
  service->release();
  return bench_support::report_us("machine admission through the actor", "its statements bare", sides, 1.5);
}

// ------------------------------------------------------------------- takeover

// Every attempt back to the earlier generation, not yet taken over: a
// per-round reset, which no store does.
void reset_takeover(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::batch(db,
                       "BEGIN IMMEDIATE;"
                       "DELETE FROM supervisor_events WHERE kind='machine_recovery_required';"
                       "DELETE FROM supervisor_jobs WHERE kind='wake_parent';");
  bench_support::run(db, "UPDATE machine_attempts SET host_generation=?1,phase='turn_starting',error_text=NULL",
                     kEarlier);
  bench_support::run(db, "UPDATE supervisor_jobs SET lease_owner=?1 WHERE kind='launch_branch'", kEarlier);
  bench_support::batch(db, "COMMIT");
}

bool takeover(const bench_support::ScratchDir& dir) {
  auto opened = SessionDb::open(dir.base / "takeover" / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  {
    auto locked = sdb.lock_connection();
    bench_support::seed_parent(locked.db());
  }
  for (int r = 0; r < kRuns; ++r)
    if (auto ok = vorlith_supervisor::create_supervised_run(sdb, bench_support::five_fork_run("r" + std::to_string(r), "codex"), 1000);
        !ok)
      fail(ok.error().display());
  {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    bench_support::batch(db, "BEGIN IMMEDIATE");
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int r = 0; r < kRuns; ++r)
      for (int k = 0; k < 5; ++k) {
        const std::string id = "job-r" + std::to_string(r) + "-d" + std::to_string(k);
        constexpr std::string_view sql = vorlith_supervisor::statements::kJobPayload;
        Statement read;
        bench_support::prepare_bound(read, db, sql, id);
        if (bench_support::next_row(read, db, sql)) jobs.emplace_back(id, read.column_text(0));
      }
    // Each launch dispatched into its worktree and its attempt starting its
    // turn under the earlier generation, set outright: the store reaches
    // that phase only through a running execution.
    std::int64_t created = 2000;
    for (const auto& [id, text] : jobs) {
      auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(text);
      if (!launch) fail("launch payload does not read");
      launch->cwd = "/wt/" + launch->fork_id;
      const std::string payload = vorlith_supervisor::encode_launch_branch_payload(*launch);
      bench_support::run(db,
                         "UPDATE ensemble_forks SET cwd=?1,source_cwd='/work/repo',status='running',base_oid=?2,"
                         "git_common_dir='/work/repo/.git',worktree_materialized_at=1500 WHERE run_id=?3 AND id=?4",
                         launch->cwd, std::string(40, 'b'), launch->run_id, launch->fork_id);
      bench_support::run(db,
                         "UPDATE supervisor_jobs SET payload_json=?1,status='leased',lease_until=?2,"
                         "dispatch_started_at=1800,attempts=1 WHERE id=?3",
                         payload, unix_time_ms() + 86'400'000, id);
      bench_support::run(db,
                         "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
                         "payload_json,prompt_sha256,phase,thread_id,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?5,?6,"
                         "?7,'turn_starting','th-'||?1,?8,?8)",
                         launch->dispatch_id, id, launch->run_id, launch->fork_id, kEarlier, payload,
                         vorlith_core::sha256_hex(launch->prompt), created++);
    }
    bench_support::batch(db, "COMMIT");
    if (jobs.size() != 1000) fail("expected 1,000 launches, found " + std::to_string(jobs.size()));
  }
  const auto take = [&] {
    auto taken = runtime::take_over_unfinished_attempts(sdb, runtime::new_host_generation());
    if (!taken) fail(taken.error().display());
    if (*taken != 1000) fail("took over " + std::to_string(*taken));
  };
  reset_takeover(sdb);
  const auto statements = bench_support::traced_statements(sdb, take);
  const auto sides = bench_support::alternate(
      kRounds,
      [&] {
        reset_takeover(sdb);
        return bench_support::timed_ms(take);
      },
      [&] {
        reset_takeover(sdb);
        return bare(sdb, statements);
      });
  return bench_support::report_us("takeover of 1000 unfinished attempts", "its statements bare", sides, 1.3);
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-runtime");
  const bool admitted = admission(dir);
  const bool taken = takeover(dir);
  return admitted && taken ? 0 : 1;
}
