// The supervisor queue commands through the built host, one run,
// alternating, medians kept; one JSON line each:
// - supervisor_claim_launch_jobs (limit 20) over 5,000 pending launches of
//   1,000 five-branch runs, beside claim_supervisor_jobs made bare in this
//   program on a handle of its own to the same file plus one host_status
//   round trip (target 1.3x). Every sample starts from all 5,000 pending
//   again (outside the timing). list_personas, the cheapest command that
//   also starts a backend worker, is printed beside it as the floor every
//   worker-run command pays and the bare side does not.
// - supervisor_prepare_shutdown, answered on the protocol thread, with 1,000
//   open worker tasks: a host_status written right behind it waits for it.
//   Reported: that host_status's latency (from writing both frames to its
//   answer) beside a host_status alone, their difference being the stall;
//   the bare prepare_supervisor_shutdown over the same 1,000 tasks is printed
//   as the work the stall is made of. Every sample starts from the 1,000
//   tasks open again (outside the timing).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/fixtures/worker_tasks.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;
using bench_support::invoke;
using bench_support::timed_ms;

constexpr int kRounds = 41;
constexpr int kRuns = 1000;  // five launches each
constexpr int kTasks = 1000;

using bench_support::fail;

// Runs a fixture operation under the database's lock.
template <class Fixture>
void with_fixture(const sdb::SessionDb& db, const char* what, Fixture&& fixture) {
  auto locked = db.lock_connection();
  if (auto ok = fixture(locked.db()); !ok) fail(std::string(what) + ": " + ok.error().display());
}

// Every launch pending and unclaimed again: the per-round reset.
void requeue(const sdb::SessionDb& db) {
  with_fixture(db, "requeue", [](sqlite3* c) { return vorlith_supervisor::fixtures::reset_launches_to_pending(c, 1); });
}

// The 1,000 worker tasks open again, as the agent's delegation leaves them:
// the per-round reset.
void reopen_tasks(const sdb::SessionDb& db) {
  with_fixture(db, "reopen", vorlith_persistence::session_db::fixtures::reopen_worker_tasks);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-supervisor-queue");
  const fs::path profile = scratch.base / "data" / "profile";
  fs::create_directories(profile);
  auto opened = sdb::SessionDb::open(profile / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb& db = *opened;
  bench_support::seed_parent(db.lock_connection().db());
  for (int k = 0; k < kRuns; ++k)
    if (auto ok = vorlith_supervisor::create_supervised_run(db, bench_support::five_fork_run(fmt::format("r{}", k),
                                                                                              "codex"));
        !ok)
      fail(ok.error().display());
  // Run creation queues the launches and no other job: they are all the
  // claim and the shutdown preparation find.
  requeue(db);

  bench_support::BenchHost host("supervisor_queue_commands", profile.string());

  const json claim_args =
      invoke("supervisor_claim_launch_jobs", {{"lease_owner", "bench"}, {"limit", 20}, {"lease_ms", 60000}});
  auto claim = bench_support::alternate(
      kRounds,
      [&] {
        requeue(db);
        return timed_ms([&] {
          auto answer = host.round_trip("backend_invoke", claim_args);
          if (answer.find(R"("ok":true)") == std::string::npos || answer.find("payload_json") == std::string::npos)
            fail("claim: " + answer.substr(0, 300));
        });
      },
      [&] {
        requeue(db);
        return timed_ms([&] {
          auto claimed = vorlith_supervisor::claim_supervisor_jobs(db, "launch_branch", "bench", 20, 60000);
          if (!claimed || claimed->empty()) fail("bare claim");
          host.status_trip();
        });
      },
      3);
  const auto worker = bench_support::time_worker_start(host, kRounds);
  bench_support::report_ms("supervisor_claim_launch_jobs_limit_20_of_5000",
                           "bare claim_supervisor_jobs plus host_status", claim, 1.3,
                           bench_support::worker_start_fields(worker, claim));

  // Shutdown preparation: nothing but the open worker tasks.
  // Every run over at once (the store ends a run only through its branches' settlement), and the parent's
  // turn the tasks were delegated from.
  with_fixture(db, "runs over", vorlith_supervisor::fixtures::complete_every_run);
  {
    const sdb::RowId turn = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    auto locked = db.lock_connection();
    bench_support::run(locked.db(), vorlith_persistence::session_db::statements::kInsertTurn, turn,
                       bench_support::kParent, std::int64_t{1}, std::int64_t{1}, std::int64_t{1}, std::nullopt);
    // The 1,000 tasks already dispatched: the store's prepare admits at most 256 open workers and 8 a turn, so
    // no sequence of its operations reaches this load.
    if (auto ok = vorlith_persistence::session_db::fixtures::seed_dispatched_worker_tasks(
            locked.db(), kTasks, "ws", bench_support::kParent, turn, "/work");
        !ok)
      fail("worker tasks: " + ok.error().display());
  }
  const std::string prepare = bench_support::BenchHost::request(
      "backend_invoke", invoke("supervisor_prepare_shutdown", json::object()));
  auto stall = bench_support::rotate(
      kRounds,
      {[&] {
         reopen_tasks(db);
         return timed_ms([&] {
           host.send("backend_invoke", invoke("supervisor_prepare_shutdown", json::object()));
           host.send("host_status", json::object());
           auto prepared = host.answer();
           auto status = host.answer();
           if (prepared.find(R"("result":true)") == std::string::npos) fail("prepare: " + prepared.substr(0, 300));
           if (status.find(R"("ok":true)") == std::string::npos) fail("status: " + status.substr(0, 300));
         });
       },
       [&] {
         reopen_tasks(db);
         return timed_ms([&] { host.status_trip(); });
       },
       [&] {
         reopen_tasks(db);
         return timed_ms([&] {
           auto prepared = vorlith_supervisor::prepare_supervisor_shutdown(db, true);
           if (!prepared) fail("bare prepare: " + prepared.error().display());
         });
       },
       [&] {
         reopen_tasks(db);
         return timed_ms([&] {
           auto answer = host.round_trip(prepare);
           if (answer.find(R"("result":true)") == std::string::npos) fail("prepare alone");
         });
       }},
      3);
  // Reported, not judged: the stall was never given a target.
  bench_support::report_untargeted(
      "supervisor_prepare_shutdown_1000_open_worker_tasks_stall", stall[0], "ms", "host_status_alone", stall[1],
      bench_support::field("stall_ms", stall[0] - stall[1], "%.4f") +
          bench_support::field("prepare_round_trip_median_ms", stall[3], "%.4f") +
          bench_support::field("bare_prepare_supervisor_shutdown_median_ms", stall[2], "%.4f"));
  std::fflush(stdout);
}
