// The machine attempt's life on a run of 100,000 supervisor events, each
// operation beside the least work it could do instead.
//
// acknowledge_machine_turn of the first turn (one journal transaction:
// guard, turn checks, turn insert, accepted input, the launch job's
// acknowledgement in its savepoint, the attempt's update and event) is
// timed beside the same kind of statements run bare in BEGIN IMMEDIATE …
// COMMIT: the guard reads, the two turn checks, the turn insert, the
// history look-up and insert, the job read and update, the fork update,
// the attempt update and re-read, and the two events with their next seq.
// Target: at most 2x.
//
// record_command_owners of 4096 new items is timed beside the guard reads
// and 4096 bare checked inserts (INSERT OR IGNORE, then the read that the
// stored row is ours) in one transaction. Target: at most 1.5x.
// Every round starts from the same rows; sides alternate, medians
// compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/events.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;
namespace machine_sql = vorlith_machine::statements;

using bench_support::batch;
using bench_support::attempt_read;
using bench_support::guard_reads;
using bench_support::scalar;
using bench_support::append_event;
using namespace vorlith_persistence::session_db;
namespace attempts = vorlith_machine::machine_attempts;

constexpr int kRounds = 31;
constexpr int kEvents = 100'000;
constexpr std::size_t kOwners = 4096;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;

using bench_support::fail;

// A run "r" of one codex fork whose launch "job-d0" is leased to the
// generation and dispatched into its worktree, the attempt "d0" on thread
// "th" waiting for its first turn, and 100,000 events; returns the last seq.
std::int64_t seed(const SessionDb& sdb) {
  return bench_support::seed_machine_journal(sdb, "turn_starting", std::string_view("th"), std::nullopt, kEvents);
}

// The attempt back to its first turn not yet acknowledged and the launch
// leased again, the events of the previous round gone: a per-round reset,
// which no store does.
void reset_turn(const SessionDb& sdb, std::int64_t last_seq) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::must(vorlith_supervisor::fixtures::drop_run_events_after(db, "r", last_seq), "drop the events");
    bench_support::must(vorlith_machine::fixtures::reset_attempts_to_turn_starting(db, "job-d0", kGeneration,
                                                                                 unix_time_ms() + 86'400'000),
                        "reset the attempt");
  });
}


void acknowledge(const SessionDb& sdb, std::int64_t last_seq) {
  const std::string input = nlohmann::json{{"details",
                                            {{"message_id", "input:job-d0"},
                                             {"role", "user"},
                                             {"sha256", std::string(64, 'a')},
                                             {"source", "accepted_input"},
                                             {"text", "the shared task"},
                                             {"truncated", false}}},
                                           {"dispatch_id", "d0"},
                                           {"thread_id", "th"},
                                           {"turn_id", "tu"}}
                                .dump();
  auto ours = [&] {
    reset_turn(sdb, last_seq);
    return bench_support::timed_ms([&] {
      if (auto ok = attempts::acknowledge_machine_turn(sdb, "d0", kGeneration, "th", "tu"); !ok)
        fail(ok.error().display());
    });
  };
  auto bare = [&] {
    reset_turn(sdb, last_seq);
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      const auto now = unix_time_ms();
      std::size_t sink = 0;
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db);
        sink += static_cast<std::size_t>(scalar(db, machine_sql::kTurnRecorded, "d0"));
        sink += static_cast<std::size_t>(scalar(db, machine_sql::kUnrecordedCommandTurn, "d0", "tu"));
        bench_support::run(db, machine_sql::kInsertTurn, "d0", "th", "tu", now);
        sink += static_cast<std::size_t>(
            scalar(db, machine_sql::kHistoryMessage, "r", "d0", "input:job-d0", "th", "tu"));
        append_event(db, "machine_history_message", input);
        batch(db, machine_sql::kOpenLaunchCompletion);
        {
          constexpr std::string_view ack = supervisor_sql::kLaunchAckRow;
          Statement s;
          bench_support::prepare_bound(s, db, ack, "job-d0");
          if (bench_support::next_row(s, db, ack)) sink += static_cast<std::size_t>(s.column_int64(4));
        }
        bench_support::run(db, supervisor_sql::kCompleteLeasedJob, "job-d0", now);
        bench_support::run(db, supervisor_sql::kTouchFork, "f0", now, "r");
        append_event(db, "branch_dispatch_acknowledged", R"({"job_id":"job-d0"})");
        batch(db, machine_sql::kReleaseLaunchCompletion);
        bench_support::run(db, machine_sql::kAttemptRunningTurn, "d0", "tu", now);
        sink += attempt_read(db);
        append_event(db, "machine_turn_acknowledged",
              R"({"details":{"cancelled_launch":false},"dispatch_id":"d0","thread_id":"th","turn_id":"tu"})");
      });
      if (sink == 0) fail("bare acknowledgement read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("acknowledge_machine_turn", "guard reads, turn checks, inserts, updates and events run bare",
                           sides, 2.0);
}

void owners(const SessionDb& sdb) {
  std::vector<attempts::CommandItem> items;
  for (std::size_t i = 0; i < kOwners; ++i) items.push_back({"th", "tu", "item-" + std::to_string(i)});
  // Each round starts without owners; no store forgets them.
  auto clear = [&] {
    auto locked = sdb.lock_connection();
    bench_support::must(vorlith_machine::fixtures::forget_command_owners(locked.db()), "forget the owners");
  };
  auto ours = [&] {
    clear();
    return bench_support::timed_ms([&] {
      if (auto ok = attempts::record_command_owners(sdb, "d0", kGeneration, items); !ok) fail(ok.error().display());
    });
  };
  auto bare = [&] {
    clear();
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      const auto now = unix_time_ms();
      std::size_t sink = 0;
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db);
        constexpr std::string_view insert_sql = machine_sql::kInsertCommandOwner;
        constexpr std::string_view check_sql = machine_sql::kOwnerKnown;
        Statement insert, check;
        if (!insert.prepare(db, insert_sql) || !check.prepare(db, check_sql)) fail("prepare");
        for (const auto& item : items) {
          insert.reset();
          if (!insert.bind("d0", item.thread_id, item.turn_id, item.item_id, now) || !insert.step()) fail("insert");
          check.reset();
          if (!check.bind("d0", item.thread_id, item.turn_id, item.item_id)) fail("bind");
          if (!bench_support::next_row(check, db, check_sql) || check.column_int64(0) != 1) fail("not ours");
          ++sink;
        }
      });
      if (sink == 0) fail("bare owners read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_us("record_command_owners(4096)", "guard reads and 4096 bare checked inserts", sides, 1.5);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-machine-lifecycle");
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const auto last_seq = seed(*opened);
  acknowledge(*opened, last_seq);
  // The last acknowledgement left the turn running for the owners.
  owners(*opened);
  return 0;
}
