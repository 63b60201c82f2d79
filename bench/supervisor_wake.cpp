// The supervisor wake's final transaction and a replayed wake, each beside
// the least work it could do instead, in one run with the sides alternating
// and medians reported:
// - record_wake of a five-action decision (a follow-up for each of five
//   running branches) on a run of five branches, while another connection
//   keeps writing to the same file, beside the very statements it runs
//   (recorded from the connection's trace, bound values written in) run bare
//   in one immediate transaction under the same writer (target: within
//   1.5x). Each sample records ten wakes on a fresh copy of one database.
//   The writer is another session database on the file recording one
//   feedback event after another through the store, each its own
//   transaction: the load is a second writer on the database, whatever it
//   writes.
// - a wake whose job already has its result, beside the bare replay SELECT:
//   the store's own read of a wake's result, prepared once and bound and
//   stepped each time as the store binds it (target: within 2x). A replay
//   still proves the lease and gathers the run's evidence before it looks
//   for the result, so the statements of one replayed wake, prepared once
//   and run bare, are measured as its floor in the same run.
// Prints one JSON line per measurement.
#include <sqlite3.h>

#include <algorithm>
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
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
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

std::string job(int k) { return "wake-" + std::to_string(k); }

// A running run "r" of five running branches of the parent session, with
// wake jobs "wake-0" ... over all its events, leased by "o" until 2100.
void seed(const fs::path& path, int wakes) {
  const sdb::SessionDb db = open(path);
  if (auto ok = sdb::upsert_workspace(db, {"ws", "ws", "/src", std::nullopt, std::nullopt, 1, 1}); !ok)
    fail(ok.error().display());
  if (auto parent = sdb::ensure_session(db, {"ws", std::nullopt, "rozozozez", "anthropic", "m", std::nullopt},
                                        std::nullopt, kParent);
      !parent)
    fail(parent.error().display());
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
  // The launches done (the branches run from their creation on): the store gets there only through their
  // dispatches, which the wake does not measure.
  std::string to_seq;
  {
    auto locked = db.lock_connection();
    for (const auto& fork : run.forks)
      if (auto done =
              vorlith_supervisor::fixtures::complete_launch_as_dispatched(locked.db(), "job-" + fork.dispatch_id, 1500);
          !done)
        fail("launch of " + fork.id + ": " + done.error().display());
    // The wakes cover the run's events up to the 50th, the most one wake hands over.
    sdb::Statement next;
    bench_support::prepare_bound(next, locked.db(), vorlith_supervisor::statements::kNextEventSeq, "r");
    if (!bench_support::next_row(next, locked.db(), "next event") || next.column_int64(0) < 2) fail("no events");
    to_seq = std::to_string(std::min<std::int64_t>(next.column_int64(0) - 1, 50));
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
  auto locked = db.lock_connection();
  if (sqlite3_wal_checkpoint_v2(locked.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
    fail(std::string("checkpoint: ") + sqlite3_errmsg(locked.db()));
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

// Whether SQLite classes `sql` as beginning, ending or marking a
// transaction: its authorizer is asked while the text is prepared.
bool is_transaction_control(sqlite3* db, const std::string& sql) {
  bool control = false;
  sqlite3_set_authorizer(
      db,
      [](void* found, int action, const char*, const char*, const char*, const char*) {
        if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) *static_cast<bool*>(found) = true;
        return SQLITE_OK;
      },
      &control);
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  if (prepared != SQLITE_OK) fail(std::string(sqlite3_errmsg(db)) + ": " + sql);
  return control;
}

// What the call itself ran: the trace also shows the full-text index's
// own statements, run inside an insert's triggers, and an insert into the
// indexed table more than once; the transaction is the caller's.
std::vector<std::string> own_statements(sqlite3* db, std::vector<std::string> traced) {
  std::vector<std::string> own;
  for (auto& sql : traced) {
    if (sql.find("'main'.") != std::string::npos || is_transaction_control(db, sql)) continue;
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

// Another session database on the same file that records one feedback
// event (a 256-character comment) every half millisecond until stopped,
// each in its own transaction. One the busy wait gives up on is dropped:
// the writer is only load.
class Writer {
 public:
  explicit Writer(const fs::path& path) : db_(open(path)) {
    thread_ = std::thread([this] {
      sdb::NewFeedback feedback;
      feedback.target_kind = std::string(sdb::kFeedbackReflectionInsight);
      feedback.target_id = sdb::new_row_id();
      feedback.score = 0;
      feedback.comment = std::string(256, 'c');
      while (!stop_.load(std::memory_order_relaxed)) {
        (void)sdb::insert_feedback(db_, feedback);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  const sdb::SessionDb db_;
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
      statements.push_back(own_statements(connection, std::move(traced)));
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
             for (const auto& wake : statements)
               if (auto done = sdb::run_in_transaction(connection, sdb::TransactionKind::Immediate,
                                                       [&]() -> sdb::DbResult<void> {
                                                         sink += bench_support::run_bare(connection, wake);
                                                         return {};
                                                       });
                   !done)
                 fail("bare wake: " + done.error().display());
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
  const auto floor = own_statements(connection, bench_support::traced_statements(connection, replayed));

  std::size_t sink = 0;
  // The one read a replay needs, its result row, as the store reads it.
  sdb::Statement result_read;
  if (!result_read.prepare(connection, vorlith_supervisor::statements::kWakeResultByHex)) fail("prepare result read");
  const std::string replayed_job = job(0);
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
             for (int i = 0; i < kReplaysPerSample; ++i) {
               if (!result_read.bind(replayed_job, kParent)) fail("bind result read");
               for (;;) {
                 auto row = result_read.step();
                 if (!row) fail("result read: " + row.error().display());
                 if (!*row) break;
                 for (int column = 0; column < 3; ++column) sink += result_read.column_blob_view(column).size();
               }
               result_read.reset();
             }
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
