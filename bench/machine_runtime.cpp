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
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace runtime = vorlith_machine::machine_runtime;
namespace attempts = vorlith_machine::machine_attempts;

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
  bench_support::in_transaction(db, [&] {
    bench_support::must(
        vorlith_machine::fixtures::undo_launch_admissions(db, "job-d0", kClaimant, unix_time_ms() + 86'400'000),
        "undo the admission");
  });
}

bool admission(const bench_support::ScratchDir& dir) {
  auto opened = SessionDb::open(dir.base / "admission" / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  // The fork in its worktree, set outright, without the git checkout the
  // store's worktree steps record; the launch leased once (its attempt
  // counted) and carrying the payload that matches it.
  {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    const std::string base(40, 'b');
    bench_support::in_transaction(db, [&] {
      bench_support::must(vorlith_supervisor::fixtures::place_fork_in_worktree(
                              db, "r", "f0",
                              {.cwd = "/wt/f0", .git_common_dir = "/src/.git", .base_oid = base, .materialized_at = 1500,
                               .source_cwd = "/src", .running = true}),
                          "place the fork");
      bench_support::run(db, vorlith_supervisor::statements::kLeasePendingJob, "job-d0", unix_time_ms() + 86'400'000,
                         kClaimant, unix_time_ms());
      bench_support::run(db, vorlith_supervisor::statements::kReplaceJobPayload, "job-d0",
                         vorlith_supervisor::encode_launch_branch_payload(launch));
    });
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
  bench_support::in_transaction(db, [&] {
    bench_support::must(vorlith_machine::fixtures::return_attempts_to_generation(db, kEarlier),
                        "return the attempts");
  });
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
    std::vector<std::pair<std::string, std::string>> jobs;
    bench_support::in_transaction(db, [&] {
      for (int r = 0; r < kRuns; ++r)
        for (int k = 0; k < 5; ++k) {
          const std::string id = "job-r" + std::to_string(r) + "-d" + std::to_string(k);
          constexpr std::string_view sql = vorlith_supervisor::statements::kJobPayload;
          Statement read;
          bench_support::prepare_bound(read, db, sql, id);
          if (bench_support::next_row(read, db, sql)) jobs.emplace_back(id, read.column_text(0));
        }
      // Each fork placed in its worktree outright, without the git checkout
      // the store's worktree steps record; each launch dispatched to the
      // earlier generation; each attempt admitted, on its thread and
      // starting its turn through the journal's own steps, which a live
      // execution takes.
      const std::string base(40, 'b');
      std::int64_t created = 2000;
      for (const auto& [id, text] : jobs) {
        auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(text);
        if (!launch) fail("launch payload does not read");
        launch->cwd = "/wt/" + launch->fork_id;
        const std::string payload = vorlith_supervisor::encode_launch_branch_payload(*launch);
        bench_support::must(vorlith_supervisor::fixtures::place_fork_in_worktree(
                                db, launch->run_id, launch->fork_id,
                                {.cwd = launch->cwd, .git_common_dir = "/work/repo/.git", .base_oid = base, .materialized_at = 1500,
                                 .source_cwd = "/work/repo", .running = true}),
                            "place the fork");
        bench_support::run(db, vorlith_supervisor::statements::kReplaceJobPayload, id, payload);
        bench_support::run(db, vorlith_supervisor::statements::kLeaseControlJob, id, kEarlier,
                           unix_time_ms() + 86'400'000, std::int64_t{1800});
        const std::string prompt_sha256 = vorlith_core::sha256_hex(launch->prompt);
        const std::string client_message_id = "machine-input-" + launch->dispatch_id;
        bench_support::must(attempts::insert_machine_attempt(
                                db, {launch->dispatch_id, id, launch->run_id, launch->fork_id, kEarlier, kEarlier,
                                     payload, prompt_sha256, created, client_message_id}),
                            "admit the attempt");
        bench_support::must(attempts::record_thread_ready(db, launch->dispatch_id, "th-" + launch->dispatch_id,
                                                          R"({"model":"gpt-5-codex"})", created),
                            "bind its thread");
        bench_support::must(attempts::record_turn_starting(db, launch->dispatch_id, created), "start its turn");
        ++created;
      }
    });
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
