// The supervisor wake's final transaction and a replayed wake, each beside
// the least work it could do instead, in one run with the sides alternating
// and medians reported:
// - record_wake of a five-action decision (a follow-up for each of five
//   running branches) on a run of five branches, while another connection
//   keeps writing to the same file, beside the very statements it runs
//   (recorded from the connection's trace, bound values written in) run bare
//   in one BEGIN IMMEDIATE transaction under the same writer (target: within
//   1.5x). Each sample records ten wakes on a fresh copy of one database.
// - a wake whose job already has its result, beside the bare replay SELECT
//   (target: within 2x). A replay still proves the lease and gathers the
//   run's evidence before it looks for the result, so the statements of one
//   replayed wake, prepared once and run bare, are measured as its floor in
//   the same run. Both bare sides run statements prepared beforehand.
// Prints one JSON line per measurement.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_agent/chat/supervisor_wake.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = vorlith_agent::chat;
namespace sdb = vorlith_persistence::session_db;
using bench_support::Sides;
using vorlith_core::types::SupervisorAction;

constexpr int kRounds = 31;
constexpr int kWakesPerSample = 10;
constexpr int kReplaysPerSample = 50;
constexpr std::size_t kForks = 5;
constexpr const char* kParent = "000000000000000000000000000000aa";

using bench_support::fail;

void report(const char* measure, const char* baseline, Sides sides, double target, std::string fields = "") {
  bench_support::report_us(measure, baseline, sides, target, std::move(fields));
  std::fflush(stdout);
}

sdb::SessionDb open(const fs::path& path) {
  auto opened = sdb::SessionDb::open(path);
  if (!opened) fail(opened.error().display());
  return std::move(*opened);
}

void batch(const sdb::SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  if (auto ok = sdb::execute_batch(locked.db(), sql); !ok) fail(ok.error().display() + ": " + sql);
}

std::string job(int k) { return "wake-" + std::to_string(k); }

// A running run "r" of five running branches of the parent session, with
// wake jobs "wake-0" ... over all its events, leased by "o" until 2100, and
// the table the concurrent writer fills.
void seed(const fs::path& path, int wakes) {
  const sdb::SessionDb db = open(path);
  if (auto ok = sdb::upsert_workspace(db, {"ws", "ws", "/src", std::nullopt, std::nullopt, 1, 1}); !ok)
    fail(ok.error().display());
  if (auto parent = sdb::ensure_session(db, {"ws", std::nullopt, "rozozozez", "anthropic", "m", std::nullopt},
                                        std::nullopt, kParent);
      !parent)
    fail(parent.error().display());
  // The concurrent writer's own table: it loads SQLite, not a store.
  batch(db, "CREATE TABLE bench_writer(x BLOB);");
  vorlith_supervisor::SupervisedRunRequest run;
  run.id = "r";
  run.workspace_id = "ws";
  run.prompt = "the shared task";
  run.merge_strategy = "best-of-n";
  run.policy_json = R"({"retry_budget":1})";
  run.parent_session_id = *sdb::parse_session_id_hex(kParent);
  run.max_forks = kForks;
  for (std::size_t k = 0; k < kForks; ++k) {
    const auto n = std::to_string(k);
    vorlith_supervisor::SupervisedForkRequest fork;
    fork.id = "f" + n;
    fork.run_id = "r";
    fork.tile_id = "t" + n;
    fork.label = "label " + n;
    fork.agent_type = "codex";
    fork.task_text = "task " + n;
    fork.cwd = "/src";
    fork.dispatch_id = "d" + n;
    fork.goal_text = "goal";
    fork.success_criteria_json = R"(["it works"])";
    fork.validator_recipe = "git_integrity";
    fork.ordinal = static_cast<std::int64_t>(k);
    run.forks.push_back(fork);
  }
  if (auto created = vorlith_supervisor::create_supervised_run(db, run, 1000); !created)
    fail(created.error().display());
  // The launches done and the branches running: the store gets there only through their dispatches, which the
  // wake does not measure.
  batch(db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE run_id='r';"
            "UPDATE ensemble_forks SET status='running' WHERE run_id='r';"
            "UPDATE ensemble_runs SET status='running' WHERE id='r';");
  std::string to_seq;
  {
    auto locked = db.lock_connection();
    // The wakes cover the run's events up to the 50th: the fixture's own bound, no store's read.
    sdb::Statement last;
    if (!last.prepare(locked.db(), "SELECT MIN(MAX(seq),50) FROM supervisor_events WHERE run_id='r'") ||
        !last.step().value_or(false))
      fail("no events");
    to_seq = std::to_string(last.column_int64(0));
  }
  {
    auto locked = db.lock_connection();
    for (int k = 0; k < wakes; ++k) {
      bench_support::run(locked.db(), vorlith_supervisor::statements::kInsertWake, job(k), "r", "key-" + job(k),
                         std::string(R"({"schema_version":1,"run_id":"r","parent_session_id":")") + kParent +
                             R"(","event_from_seq":1,"event_to_seq":)" + to_seq + "}",
                         std::int64_t{0}, std::int64_t{0});
      bench_support::run(locked.db(), vorlith_supervisor::statements::kLeasePendingJob, job(k),
                         std::int64_t{4102444800000}, "o", std::int64_t{0});
    }
  }
  // SQLite's own checkpoint, so no round starts behind a long log.
  batch(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

void fresh_copy(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to);
}

chat::WakeRecord record(int k) {
  chat::WakeRecord r;
  r.job_id = job(k);
  r.lease_owner = "o";
  r.parent_session_id = kParent;
  r.workspace_path = "/src";
  r.decision.report = "Every branch got a nudge toward the missing tests.";
  for (const char* fork : {"f0", "f1", "f2", "f3", "f4"})
    r.decision.actions.push_back(
        {SupervisorAction::RequestBranchFollowup{fork, "Add the missing tests and rerun them."}});
  r.trusted_event_text = "[TRUSTED VORLITH SUPERVISOR EVENT]\nrun_id=r run_status=running event_range=1..=5\n"
                         "Durable run policy:\n{}\n[END TRUSTED SUPERVISOR EVENT]";
  return r;
}

void record_or_fail(const sdb::SessionDb& db, int k) {
  auto done = chat::record_wake(db, record(k));
  if (!done) fail(done.error());
  if (!done->assistant_seq) fail("the wake stayed silent");
}

bool is_transaction_control(const std::string& sql) {
  return sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK") ||
         sql.starts_with("END");
}

// What the call itself ran: the trace also shows the full-text index's
// own statements, run inside an insert's triggers, and an insert into the
// indexed table more than once; the transaction is the caller's.
std::vector<std::string> own_statements(std::vector<std::string> traced) {
  std::vector<std::string> own;
  for (auto& sql : traced) {
    if (is_transaction_control(sql) || sql.find("'main'.") != std::string::npos) continue;
    if (!own.empty() && own.back() == sql) continue;
    own.push_back(std::move(sql));
  }
  return own;
}

// Statements prepared once and run to their end, every column read, each
// time they are run: reads with no preparing left in them.
class Prepared {
 public:
  Prepared(sqlite3* db, const std::vector<std::string>& statements) {
    for (const auto& sql : statements) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                             nullptr) != SQLITE_OK)
        fail(std::string(sqlite3_errmsg(db)) + ": " + sql);
      statements_.push_back(statement);
    }
  }
  ~Prepared() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  std::size_t run() {
    std::size_t sink = 0;
    for (auto* statement : statements_) {
      while (sqlite3_step(statement) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
          sink += static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      sqlite3_reset(statement);
    }
    return sink;
  }

 private:
  std::vector<sqlite3_stmt*> statements_;
};

// Another connection that writes one short transaction every half
// millisecond until stopped.
class Writer {
 public:
  explicit Writer(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("writer open");
    sqlite3_busy_timeout(db_, 5000);
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        // The benchmark's own table, written to load SQLite beside the wake: no store's.
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE;INSERT INTO bench_writer(x) VALUES(randomblob(256));COMMIT;", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
          sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
    sqlite3_close_v2(db_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  sqlite3* db_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void phase_e(const fs::path& dir) {
  const fs::path pristine = dir / "pristine.db";
  const fs::path work = dir / "work.db";
  seed(pristine, kWakesPerSample);

  // The statements of each wake, recorded on a copy in the order the
  // samples run them.
  std::vector<std::vector<std::string>> statements;
  {
    fresh_copy(pristine, work);
    const sdb::SessionDb db = open(work);
    sqlite3* connection = db.lock_connection().db();
    for (int k = 0; k < kWakesPerSample; ++k) {
      auto traced = bench_support::traced_statements(connection, [&] { record_or_fail(db, k); });
      statements.push_back(own_statements(std::move(traced)));
    }
  }
  std::size_t sink = 0;
  auto ours = [&] {
    fresh_copy(pristine, work);
    const sdb::SessionDb db = open(work);
    Writer writer(work);
    return bench_support::timed_ms([&] {
             for (int k = 0; k < kWakesPerSample; ++k) record_or_fail(db, k);
           }) /
           kWakesPerSample;
  };
  auto bare = [&] {
    fresh_copy(pristine, work);
    const sdb::SessionDb db = open(work);
    Writer writer(work);
    auto locked = db.lock_connection();
    sqlite3* connection = locked.db();
    return bench_support::timed_ms([&] {
             for (const auto& wake : statements) {
               bench_support::batch(connection, "BEGIN IMMEDIATE");
               sink += bench_support::run_bare(connection, wake);
               bench_support::batch(connection, "COMMIT");
             }
           }) /
           kWakesPerSample;
  };
  const Sides sides = bench_support::alternate(kRounds, ours, bare, 2);
  if (sink == 0) std::fprintf(stderr, "\n");
  report("record_wake five actions, concurrent writer", "same statements bare in BEGIN IMMEDIATE", sides, 1.5,
         bench_support::field("statements_per_wake", static_cast<double>(statements.front().size()), "%.0f"));
}

void replay(const fs::path& dir) {
  const fs::path path = dir / "replay.db";
  seed(path, 1);
  const sdb::SessionDb db = open(path);
  if (!sdb::install_process_session_db(db)) fail("another session database is installed");
  record_or_fail(db, 0);

  chat::WakeArgs args;
  args.job_id = job(0);
  args.lease_owner = "o";
  args.config.memory_auto_inject = false;
  auto replayed = [&] {
    auto outcome = chat::run_supervisor_wake(args);
    if (!outcome) fail(outcome.error().display());
    if (!outcome->assistant_seq) fail("the replay lost its seq");
  };
  replayed();
  sqlite3* connection = db.lock_connection().db();
  const auto floor = own_statements(bench_support::traced_statements(connection, replayed));
  // The floor cut down to the one read a replay needs, its result row: no store runs it so.
  const std::vector<std::string> replay_select = {
      std::string("SELECT lower(hex(parent_session_id)),report,assistant_seq FROM supervisor_wake_results WHERE "
                  "job_id='") + job(0) + "' AND lower(hex(parent_session_id))='" + kParent + "'"};

  std::size_t sink = 0;
  Prepared select_once(connection, replay_select);
  Prepared reads_once(connection, floor);
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kReplaysPerSample; ++i) replayed();
           }) /
           kReplaysPerSample;
  };
  auto bare_select = [&] {
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kReplaysPerSample; ++i) sink += select_once.run();
           }) /
           kReplaysPerSample;
  };
  auto bare_reads = [&] {
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kReplaysPerSample; ++i) sink += reads_once.run();
           }) /
           kReplaysPerSample;
  };
  const auto medians = bench_support::rotate(kRounds, {ours, bare_select, bare_reads}, 2);
  if (sink == 0) std::fprintf(stderr, "\n");
  const std::string statements =
      bench_support::field("statements_per_replay", static_cast<double>(floor.size()), "%.0f");
  report("replayed wake", "bare replay SELECT", {medians[0], medians[1]}, 2.0, statements);
  report("replayed wake", "floor: the replay's own statements bare", {medians[0], medians[2]}, 2.0, statements);
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-wake");
  phase_e(dir.base);
  replay(dir.base);
  return 0;
}
