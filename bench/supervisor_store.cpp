// The supervisor store's two hot writes, each beside the least work it
// could do instead.
//
// An event and its wake on a run that already holds 10,000 events of
// 16 KiB: append_supervisor_event plus enqueue_wake_parent (widening the
// newest pending wake) is timed beside the same statements run bare on the
// same connection (MAX+1, insert, the pending wake, the range read, the
// update), each inside BEGIN IMMEDIATE and rolled back so every sample
// meets the same state. The target is at most 1.5x.
//
// create_supervised_run of five forks is timed beside its inserts run bare
// in one transaction with texts made beforehand. The target is at most 2x.
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 41;
// Events are seeded with sequences 1 to 10,000, so the next one is 10,001. The wake texts and the
// range read in event_and_wake spell out 9999, 10000 and 10001, so a change here must be carried
// into them.
constexpr int kEvents = 10'000;
// Each sample's time is divided by this, so the figure reported is for one creation.
constexpr int kCreationsPerSample = 10;

using bench_support::fail;

using Scratch = bench_support::ScratchDir;

using bench_support::kParent;
using bench_support::run;
using bench_support::seed_parent;

// A 16 KiB payload: the largest an ordinary event keeps whole.
std::string event_payload() { return "{\"note\":\"" + std::string(16'384 - 11, 'n') + "\"}"; }

// Both sides work on the raw connection under one lock held for the whole function, so neither
// pays for locking inside its timing.
void event_and_wake(const fs::path& base) {
  auto opened = SessionDb::open(base / "events.db");
  if (!opened) fail(opened.error().display());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  seed_parent(db);
  run(db, supervisor_sql::kInsertRun, "r", "ws", "p", "best-of-n", std::int64_t{1}, std::int64_t{1}, kParent, "{}");
  // The wrapper takes 9 bytes before the filler and 2 after it, which are the 11 subtracted, so
  // the text is exactly 16,384 bytes.
  const std::string payload = event_payload();
  // One transaction around the whole seeding means one commit instead of 10,000.
  auto seeded = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    for (int seq = 1; seq <= kEvents; ++seq)
      run(db, supervisor_sql::kInsertEvent, "r", static_cast<std::int64_t>(seq), nullptr, "user_command_accepted",
          payload, static_cast<std::int64_t>(seq));
    // The newest pending wake covers the last two events; a third still fits.
    run(db, supervisor_sql::kInsertWake, "wake-r-9999", "r", "wake:r:9999",
        std::string(R"({"event_from_seq":9999,"event_to_seq":10000,"parent_session_id":")") +
            "00000000000000000000000000000001" + R"(","run_id":"r","schema_version":1})",
        std::int64_t{1}, std::int64_t{1});
    // No Rollback is asked for here, unlike in the timed transactions: the seeded rows have to
    // stay for every sample.
    return {};
  });
  if (!seeded) fail(seeded.error().display());

  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
        // The rollback of the sample before leaves 10,000 events, so this append gets 10,001 each
        // time.
        auto seq = append_supervisor_event(db, "r", std::nullopt, "user_command_accepted", payload, 20);
        if (!seq) fail(seq.error().display());
        // The wake must follow the append, since it takes the sequence just given out. The pending
        // wake then grows from 9999..10000 to 9999..10001.
        if (auto ok = enqueue_wake_parent(db, "r", *seq, 20, 20); !ok) fail(ok.error().display());
        // If this were committed, the next append would get 10,002 and the bare side's fixed text
        // ending at 10001 would no longer describe the same work.
        return TransactionEnd::Rollback;
      });
      if (!done) fail(done.error().display());
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      std::size_t sink = 0;
      auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
        std::int64_t seq = 0;
        {
          // The bare side reads the sequence too instead of assuming 10,001, because that read is
          // part of the work being compared.
          constexpr std::string_view sql = supervisor_sql::kNextEventSeq;
          Statement next;
          bench_support::prepare_bound(next, db, sql, "r");
          bench_support::next_row(next, db, sql);
          seq = next.column_int64(0);
        }
        // The insert comes before the range read below, so that the range up to seq takes in the
        // new event.
        run(db, supervisor_sql::kInsertEvent, "r", seq, nullptr, "user_command_accepted", payload, std::int64_t{20});
        {
          constexpr std::string_view sql = supervisor_sql::kNewestPendingWake;
          Statement pending;
          bench_support::prepare_bound(pending, db, sql, "r");
          while (bench_support::next_row(pending, db, sql)) sink += pending.column_text(1).size();
        }
        {
          // The lower bound is the seeded wake's first event, written in rather than parsed out of
          // the wake just read. The range spans three events, 9999 to 10,001.
          constexpr std::string_view sql = supervisor_sql::kEventRange;
          Statement range;
          bench_support::prepare_bound(range, db, sql, "r", std::int64_t{9999}, seq);
          while (bench_support::next_row(range, db, sql)) sink += range.column_text(2).size();
        }
        // The new text is a literal, so this side pays for the update but not for building JSON.
        run(db, supervisor_sql::kWidenPendingWake, "wake-r-9999",
            R"({"schema_version":1,"run_id":"r","parent_session_id":"00000000000000000000000000000001",)"
            R"("event_from_seq":9999,"event_to_seq":10001})",
            std::int64_t{20}, std::int64_t{20});
        return TransactionEnd::Rollback;
      });
      if (!done) fail(done.error().display());
      // The sink adds up the text sizes from the two reading loops; zero means neither found
      // anything and the sample would time too little work.
      if (sink == 0) fail("bare statements read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms("append_supervisor_event+enqueue_wake_parent",
                                 "MAX+1, insert, pending wake, range read and update run bare", sides, 1.5,
                                 bench_support::field("events", kEvents, "%.0f") + "\"event_bytes\":16384,");
}

// Requests name the agent "codex-cli", while bare_creation and its launch texts write "codex" as a
// fixed value.
SupervisedRunRequest five_forks(const std::string& run_id) { return bench_support::five_fork_run(run_id, "codex-cli"); }

// The rows creation writes, as fixed texts, inserted bare.
void bare_creation(sqlite3* db, const SupervisedRunRequest& r, const std::vector<std::string>& launch_payloads,
                   const std::vector<std::string>& dispatch_payloads) {
  // A deferred transaction takes SQLite's write lock only at its first write, which is the run
  // insert right below.
  auto done = run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<void> {
    run(db, supervisor_sql::kInsertRun, r.id, r.workspace_id, r.prompt, r.merge_strategy, std::int64_t{5},
        std::int64_t{1}, kParent, r.policy_json);
    // Sequences are written in rather than read from the table: a new run has no events, so its
    // first is 1.
    run(db, supervisor_sql::kInsertEvent, r.id, std::int64_t{1}, nullptr, "run_created", "{\"max_forks\":5}",
        std::int64_t{1});
    // Each fork adds a row, an event and a launch job, so five forks make 15 inserts, 17 with the
    // run and its first event.
    for (std::size_t k = 0; k < r.forks.size(); ++k) {
      const auto& f = r.forks[k];
      // Git-only forks carry no validation plan or trust.
      run(db, supervisor_sql::kInsertFork, f.id, r.id, f.tile_id, f.label, "codex", f.task_text, std::int64_t{1},
          f.ordinal, f.cwd, f.dispatch_id, f.goal_text, f.success_criteria_json, f.validator_recipe, nullptr,
          nullptr, nullptr);
      // Sequence 1 is taken by run_created, so forks k = 0 to 4 get 2 to 6.
      run(db, supervisor_sql::kInsertEvent, r.id, static_cast<std::int64_t>(2 + k), f.id,
          "branch_dispatch_requested", dispatch_payloads[k], std::int64_t{1});
      run(db, supervisor_sql::kInsertLaunchJob, "job-" + f.dispatch_id, r.id, f.id, "launch:" + f.dispatch_id,
          launch_payloads[k], std::int64_t{1});
    }
    return {};
  });
  if (!done) fail(done.error().display());
}

void creation(const fs::path& base) {
  auto opened = SessionDb::open(base / "creation.db");
  if (!opened) fail(opened.error().display());
  {
    // The lock is given up at the end of this block, because create_supervised_run is handed the
    // database rather than a locked connection.
    auto locked = opened->lock_connection();
    seed_parent(locked.db());
  }
  // Created runs are committed and stay in the file, so one counter serves both sides and no run
  // id comes up twice.
  int next = 0;
  // Requests are built before the clock starts, and anew for each sample because the timed loop
  // moves them away.
  auto ours = [&] {
    std::vector<SupervisedRunRequest> requests;
    for (int i = 0; i < kCreationsPerSample; ++i) requests.push_back(five_forks("ours" + std::to_string(next++)));
    return bench_support::timed_ms([&] {
             for (auto& request : requests)
               if (auto ok = create_supervised_run(*opened, std::move(request), 1); !ok) fail(ok.error().display());
           }) /
           kCreationsPerSample;
  };
  auto bare = [&] {
    std::vector<SupervisedRunRequest> requests;
    // Both are indexed by request and then by fork, in the order of requests, which is how
    // bare_creation finds the text for fork k.
    std::vector<std::vector<std::string>> launches, dispatches;
    for (int i = 0; i < kCreationsPerSample; ++i) {
      requests.push_back(five_forks("bare" + std::to_string(next++)));
      launches.emplace_back();
      dispatches.emplace_back();
      for (const auto& f : requests.back().forks) {
        // The values are joined in without JSON escaping, so ids and paths must hold no quotes or
        // backslashes.
        launches.back().push_back(R"({"agent_type":"codex","attempt":1,"cwd":")" + f.cwd + R"(","dispatch_id":")" +
                                  f.dispatch_id + R"(","fork_id":")" + f.id + R"(","ordinal":)" +
                                  std::to_string(f.ordinal) + R"(,"prompt":"...","run_id":")" + f.run_id +
                                  R"(","schema_version":1,"tile_id":")" + f.tile_id + "\"}");
        dispatches.back().push_back(R"({"cwd":")" + f.cwd + R"(","dispatch_id":")" + f.dispatch_id +
                                    R"(","ordinal":)" + std::to_string(f.ordinal) + R"(,"tile_id":")" + f.tile_id +
                                    "\"}");
      }
    }
    return bench_support::timed_ms([&] {
             // The lock is taken inside the timing, once for all ten creations.
             auto locked = opened->lock_connection();
             for (int i = 0; i < kCreationsPerSample; ++i)
               bare_creation(locked.db(), requests[i], launches[i], dispatches[i]);
           }) /
           kCreationsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms("create_supervised_run", "its inserts bare in one transaction", sides, 2.0,
                                 "\"forks\":5,");
}

}  // namespace

// Each measurement opens its own file, so the roughly 160 MB of seeded events are not in the
// database that creation writes to.
int main() {
  Scratch scratch;
  event_and_wake(scratch.base);
  creation(scratch.base);
  return 0;
}
