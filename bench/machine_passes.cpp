// One tick of the actor's receipt timer and one of its sweep timer over a
// journal of 10,000 attempts (2,000 five-fork runs) and 500,000 supervisor
// events, each beside the selections the tick makes run bare.
//
// The journal is in its steady state: a fifth of the attempts terminal
// with their servers bound and since exited, a fifth running, a fifth
// uncertain under an earlier generation, a fifth aborted and a fifth
// terminal without a server; every attempt's socket binding and leader
// exit are journalled, and each run holds 250 other events. No selection
// finds work, so every round reads the same rows and the tick's cost is
// what it pays each period for finding nothing.
//
// receipt_pass (stop receipts, then cancellation receipts) and sweep_pass
// (cooldowns, prestart, retirement, recovery, resume) are each timed beside
// the statements they run, traced from them once and prepared and stepped
// bare.
// Target: within 1.2x; milliseconds reported (a tick must stay well under
// its 250 ms period). Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/passes.hpp"
#include "vorlith_persistence/session_db/fixtures/connection_settings.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/events.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_machine::machine_runtime;

constexpr int kRounds = 31;
constexpr int kRuns = 2'000;
constexpr int kOtherEventsPerRun = 250;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;
constexpr std::string_view kEarlier = "machine-host-00000000-0000-4000-8000-000000000001";

using bench_support::fail;

// Returns what the seed wrote: attempts, and events beside those of the
// runs' creation.
vorlith_machine::fixtures::SeededAttempts seed(const SessionDb& sdb) {
  {
    auto locked = sdb.lock_connection();
    bench_support::seed_parent(locked.db());
  }
  for (int r = 0; r < kRuns; ++r) {
    std::string run_id = "r";
    run_id += std::to_string(r);
    if (auto ok = vorlith_supervisor::create_supervised_run(sdb, bench_support::five_fork_run(run_id, "codex"), 1000);
        !ok)
      fail(ok.error().display());
  }
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  vorlith_machine::fixtures::SeededAttempts seeded;
  // Every fork in its worktree and every attempt and turn as its dispatch
  // left them, each attempt's server bound and exited (a fifth never had
  // one), then the runs' other events: over half a million rows, written
  // set-wise by the stores' fixtures rather than through the store's event
  // insert one by one, so that the seed stays quick and the pages the
  // passes scan keep their layout. The store writes these rows only from
  // leased launches, git checkouts and running executions, which these
  // passes do not have.
  bench_support::in_transaction(db, [&] {
    const std::string base(40, 'b');
    for (int r = 0; r < kRuns; ++r)
      for (int k = 0; k < 5; ++k) {
        const std::string run_id = "r" + std::to_string(r);
        const std::string fork_id = run_id + "-f" + std::to_string(k);
        const std::string cwd = "/wt/" + fork_id;
        bench_support::must(vorlith_supervisor::fixtures::place_fork_in_worktree(
                                db, run_id, fork_id,
                                {.cwd = cwd,
                                 .git_common_dir = "/src/.git",
                                 .base_oid = base,
                                 .materialized_at = 1500,
                                 .source_cwd = "/src",
                                 .running = true}),
                            "place_fork_in_worktree");
      }
    auto attempts =
        vorlith_machine::fixtures::seed_attempts_by_fork_ordinal(db, kGeneration, kEarlier, std::string(64, 'a'));
    if (!attempts) fail(attempts.error().display());
    seeded = *attempts;
    auto others =
        vorlith_supervisor::fixtures::seed_state_changes_of_every_run(db, kOtherEventsPerRun, std::string(120, 'o'));
    if (!others) fail(others.error().display());
    seeded.events += *others;
  });
  bench_support::must(vorlith_persistence::session_db::fixtures::gather_planner_statistics(db),
                      "gather_planner_statistics");
  return seeded;
}

std::size_t select_all(sqlite3* db, std::string_view sql) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql);
  std::size_t rows = 0;
  while (bench_support::next_row(statement, db, sql)) ++rows;
  return rows;
}

// Whether `sql` is a query: it writes nothing and has columns to read, so
// that stepping it outside its pass changes nothing (a transaction's BEGIN
// or COMMIT writes nothing either, but has no columns).
bool reads_rows(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    fail(std::string(sql) + ": " + sqlite3_errmsg(db));
  const bool query = sqlite3_stmt_readonly(statement) && sqlite3_column_count(statement) > 0;
  sqlite3_finalize(statement);
  return query;
}

// An actor of the generation whose tasks are never run.
struct Bench {
  explicit Bench(const SessionDb& db) {
    auto [sender, receiver] = make_command_channel();
    sender_.emplace(std::move(sender));
    actor.emplace(ActorStart{db, std::string(kGeneration), std::move(receiver), stop.watch(), nullptr, ActorSetup{},
                             io.get_executor()},
                  io.get_executor());
  }
  boost::asio::io_context io;
  HostStopSignal stop;
  std::optional<CommandSender> sender_;
  std::optional<MachineActor> actor;
};

// The statements a pass runs, traced once from the product and held to
// finding nothing, so that every round reads the same rows: the floor is
// the same statements prepared and stepped bare, not a copy of them.
std::vector<std::string> traced_pass(const SessionDb& db, const char* pass, const std::function<void()>& run) {
  const auto statements = bench_support::traced_statements(db, run);
  if (statements.empty()) fail(std::string(pass) + " ran no statement");
  auto locked = db.lock_connection();
  for (const auto& sql : statements)
    if (reads_rows(locked.db(), sql) && select_all(locked.db(), sql) != 0) fail(std::string(pass) + " found work");
  return statements;
}

double bare_ms(const SessionDb& db, const std::vector<std::string>& statements) {
  return bench_support::timed_ms([&] {
    auto locked = db.lock_connection();
    (void)bench_support::run_bare(locked.db(), statements);
  });
}

void receipt_tick(const SessionDb& db, MachineActor& actor) {
  const auto statements = traced_pass(db, "the receipt pass", [&] { receipt_pass(actor); });
  auto ours = [&] { return bench_support::timed_ms([&] { receipt_pass(actor); }); };
  auto bare = [&] { return bare_ms(db, statements); };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_ratio_ms("receipt_pass", "its statements run bare", sides, 1.2,
                                 bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

void sweep_tick(const SessionDb& db, MachineActor& actor) {
  const auto statements = traced_pass(db, "the sweep pass", [&] { sweep_pass(actor); });
  auto ours = [&] { return bench_support::timed_ms([&] { sweep_pass(actor); }); };
  auto bare = [&] { return bare_ms(db, statements); };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_ratio_ms("sweep_pass", "its statements run bare", sides, 1.2,
                                 bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
  if (!actor.active_dispatches().empty()) fail("the sweep started a task");

  // Where the sweep's time goes: each statement alone, named by its start.
  for (std::size_t k = 0; k < statements.size(); ++k) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) times.push_back(bare_ms(db, {statements[k]}));
    std::string head = statements[k].substr(0, 72);
    std::replace(head.begin(), head.end(), '\n', ' ');
    // Each statement's share, shown, not judged.
    bench_support::report_untargeted("sweep_statement", bench_support::median(times), "ms", "", 0,
                                     bench_support::fields_of(nlohmann::json{{"statement", k}, {"starts", head}}));
  }
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-machine-passes");
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const auto seeded = seed(*opened);
  // For the log alone.
  std::fprintf(stderr, "machine_passes: %lld attempts, %lld events beside the runs' own\n",
               static_cast<long long>(seeded.attempts), static_cast<long long>(seeded.events));
  Bench bench(*opened);
  receipt_tick(*opened, *bench.actor);
  sweep_tick(*opened, *bench.actor);
  return 0;
}
