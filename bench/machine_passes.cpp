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
#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/passes.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using bench_support::batch;
using namespace vorlith_persistence::session_db;
using namespace vorlith_machine::machine_runtime;

constexpr int kRounds = 31;
constexpr int kRuns = 2'000;
constexpr int kOtherEventsPerRun = 250;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;
constexpr std::string_view kEarlier = "machine-host-00000000-0000-4000-8000-000000000001";

using bench_support::fail;

void seed(const SessionDb& sdb) {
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
  batch(db, "BEGIN IMMEDIATE");
  // Every fork in its worktree and every attempt and turn as its dispatch
  // left them, written set-wise: the store writes these rows only from a
  // leased launch, a git checkout and a running execution, which these
  // passes do not have.
  bench_support::run(db,
                     "UPDATE ensemble_forks SET cwd='/wt/'||id,source_cwd='/src',status='running',base_oid=?1,"
                     "git_common_dir='/src/.git',worktree_materialized_at=1500",
                     std::string(40, 'b'));
  // The attempt's phase by its fork's ordinal.
  bench_support::run(
      db,
      "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,thread_id,turn_id,turn_status,processes_stopped,created_at,updated_at) "
      "SELECT f.dispatch_id,j.id,f.run_id,f.id,CASE f.ordinal WHEN 2 THEN ?2 ELSE ?1 END,?1,j.payload_json,?3,"
      "CASE f.ordinal WHEN 0 THEN 'terminal' WHEN 1 THEN 'running' WHEN 2 THEN 'uncertain' WHEN 3 THEN 'aborted' "
      "ELSE 'terminal' END,CASE WHEN f.ordinal<>3 THEN 'th-'||f.dispatch_id END,CASE WHEN f.ordinal<>3 THEN 'tu' "
      "END,CASE WHEN f.ordinal IN (0,4) THEN 'completed' END,"
      "CASE WHEN f.ordinal IN (0,3,4) THEN 1 ELSE 0 END,1,f.rowid FROM ensemble_forks f JOIN supervisor_jobs j ON "
      "j.run_id=f.run_id AND j.fork_id=f.id AND j.kind='launch_branch'",
      kGeneration, kEarlier, std::string(64, 'a'));
  bench_support::run(db,
                     "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,"
                     "ended_at) SELECT dispatch_id,thread_id,turn_id,turn_status,processes_stopped,1,1 FROM "
                     "machine_attempts WHERE turn_id IS NOT NULL");
  // Each attempt's server bound and exited (a fifth never had one), then
  // the run's other events: over half a million rows, written set-wise
  // rather than through the store's event insert one by one so that the
  // seed stays quick and the pages the passes scan keep their layout.
  const std::string bound =
      R"(json_object('dispatch_id',m.dispatch_id,'thread_id',NULL,'turn_id',NULL,'details',)"
      R"(json_object('connection_id','c-'||m.dispatch_id,'socket','/tmp/mhc/'||m.dispatch_id||'.sock')))";
  const std::string exited =
      R"(json_object('dispatch_id',m.dispatch_id,'thread_id',NULL,'turn_id',NULL,'details',)"
      R"(json_object('connection_id','c-'||m.dispatch_id,'io_drained',1,'source','child_wait')))";
  batch(db,
        "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) SELECT m.run_id,"
        "1000000+2*f.ordinal,m.fork_id,'machine_socket_bound'," +
            bound +
            ",2 FROM machine_attempts m JOIN ensemble_forks f ON f.id=m.fork_id AND f.run_id=m.run_id "
            "WHERE f.ordinal<>4");
  batch(db,
        "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) SELECT m.run_id,"
        "1000001+2*f.ordinal,m.fork_id,'machine_connection_leader_exited'," +
            exited +
            ",3 FROM machine_attempts m JOIN ensemble_forks f ON f.id=m.fork_id AND f.run_id=m.run_id "
            "WHERE f.ordinal<>4");
  bench_support::run(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
      "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) SELECT r.id,2000000+n.i,"
      "r.id||'-f0','branch_state_changed',json_object('dispatch_id',r.id||'-d0','thread_id','th','turn_id','tu',"
      "'details',json_object('state','running'),'note',?2),n.i FROM ensemble_runs r, n",
      std::int64_t{kOtherEventsPerRun}, std::string(120, 'o'));
  batch(db, "COMMIT");
  batch(db, "ANALYZE");
}

template <class... Values>
std::size_t select_all(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql, values...);
  std::size_t rows = 0;
  while (bench_support::next_row(statement, db, sql)) ++rows;
  return rows;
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
    if (sql.starts_with("SELECT") && select_all(locked.db(), sql) != 0) fail(std::string(pass) + " found work");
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
  seed(*opened);
  {
    auto locked = opened->lock_connection();
    // Counts for the log alone, which no store reads.
    std::fprintf(stderr, "machine_passes: %zu attempts, %zu events\n",
                 select_all(locked.db(), "SELECT 1 FROM machine_attempts"),
                 select_all(locked.db(), "SELECT 1 FROM supervisor_events"));
  }
  Bench bench(*opened);
  receipt_tick(*opened, *bench.actor);
  sweep_tick(*opened, *bench.actor);
  return 0;
}
