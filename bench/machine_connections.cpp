// The journal of native processes and the prestart closing on a run of
// 100,000 supervisor events, each operation beside the least work it could
// do instead.
//
// load_native_connection (the launch guard and the open-connection scan
// over the run's opened and exited rows, the details read strictly) is
// timed beside the guard reads and the same scan run bare with nlohmann's
// parse of the details. Target: at most 1.5x.
//
// record_native_connection with a socket (guard, phase, the open scan,
// the identity-use check, two events) is timed beside the same statements
// run bare in BEGIN IMMEDIATE ... COMMIT. Target: at most 1.5x.
//
// prestart_machine_attempt of an attempt already aborted (guard, phase,
// rollback) is timed beside the guard reads bare in BEGIN IMMEDIATE ...
// ROLLBACK. Target: at most 2x.
// The run holds 200 processes opened and exited before; sides alternate,
// medians compared; one JSON line each.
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
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/events.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {
namespace machine_sql = vorlith_machine::statements;

using bench_support::batch;
using bench_support::guard_reads;
using bench_support::scalar;
using bench_support::append_event;
using namespace vorlith_persistence::session_db;
namespace attempts = vorlith_machine::machine_attempts;

constexpr int kRounds = 31;
constexpr int kEvents = 100'000;
constexpr int kClosedProcesses = 200;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;

using bench_support::fail;

// A run "r" of one codex fork whose launch "job-d0" is leased to the
// generation and dispatched into its worktree, the attempt "d0" on thread
// "th" waiting for its first turn, and 100,000 events; returns the last seq.
std::int64_t seed(const SessionDb& sdb) {
  return bench_support::seed_machine_journal(sdb, "preparing", std::nullopt, std::nullopt, kEvents);
}

constexpr std::string_view kOpen = machine_sql::kOpenConnections;

attempts::MachineConnection process(const std::string& id) {
  return attempts::MachineConnection{id, std::string(kGeneration), 4242, "start-4242", 4242};
}

// Processes opened and exited before, as the runtime journals them.
void seed_processes(sqlite3* db) {
  bench_support::in_transaction(db, [&] {
    for (int i = 0; i < kClosedProcesses; ++i) {
      const std::string id = "closed-" + std::to_string(i);
      append_event(db, "machine_connection_opened",
            nlohmann::json{{"details", process(id).serialize()}, {"dispatch_id", "d0"}, {"thread_id", nullptr},
                           {"turn_id", nullptr}}
                .dump());
      append_event(db, "machine_connection_leader_exited",
            nlohmann::json{{"details", {{"connection_id", id}, {"io_drained", true}, {"source", "child_wait"}}},
                           {"dispatch_id", "d0"},
                           {"thread_id", nullptr},
                           {"turn_id", nullptr}}
                .dump());
    }
  });
}

// The events of the previous round gone: a per-round reset, which no store does.
void drop_after(const SessionDb& sdb, std::int64_t seq) {
  auto locked = sdb.lock_connection();
  bench_support::must(vorlith_supervisor::fixtures::drop_run_events_after(locked.db(), "r", seq), "drop the events");
}

std::size_t open_scan(sqlite3* db) {
  Statement scan;
  bench_support::prepare_bound(scan, db, kOpen, "r", "d0");
  std::size_t sink = 0;
  while (bench_support::next_row(scan, db, kOpen))
    sink += nlohmann::json::parse(scan.column_text(0)).at("details").size();
  return sink + 1;
}

void record(const SessionDb& sdb, std::int64_t base) {
  const auto c = process("machine-connection-new");
  auto ours = [&] {
    drop_after(sdb, base);
    return bench_support::timed_ms([&] {
      if (auto ok = attempts::record_native_connection(sdb, "d0", kGeneration, c, "/tmp/vorlith/s.sock"); !ok)
        fail(ok.error().display());
    });
  };
  auto bare = [&] {
    drop_after(sdb, base);
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      std::size_t sink = 0;
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db) + open_scan(db);
        sink += static_cast<std::size_t>(scalar(db, machine_sql::kConnectionOpened, "r", c.connection_id));
        append_event(db, "machine_connection_opened",
              nlohmann::json{{"details", c.serialize()}, {"dispatch_id", "d0"}, {"thread_id", nullptr},
                             {"turn_id", nullptr}}
                  .dump());
        append_event(db, "machine_socket_bound",
              nlohmann::json{{"details", {{"connection_id", c.connection_id}, {"socket", "/tmp/vorlith/s.sock"}}},
                             {"dispatch_id", "d0"},
                             {"thread_id", nullptr},
                             {"turn_id", nullptr}}
                  .dump());
      });
      if (sink == 0) fail("bare opening read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_us("record_native_connection", "guard reads, open and identity scans, two events run bare",
                           sides, 1.5);
}

void load(const SessionDb& sdb) {
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto found = attempts::load_native_connection(sdb, "d0", kGeneration);
      if (!found || !*found) fail("no open connection");
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      if (guard_reads(locked.db()) + open_scan(locked.db()) < 2) fail("bare scan found nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_us("load_native_connection", "guard reads and the open-connection scan run bare", sides,
                           1.5);
}

void prestart(const SessionDb& sdb) {
  {
    auto locked = sdb.lock_connection();
    // The attempt aborted with its processes stopped, set outright rather than by the store's own prestart
    // close, which aborts only while a cancel job waits: that job would then stand in the rows the timed call reads.
    bench_support::must(vorlith_machine::fixtures::abort_attempts_with_processes_stopped(locked.db()),
                        "abort the attempt");
  }
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto closed = attempts::prestart_machine_attempt(sdb, "d0", kGeneration, true);
      if (!closed || !*closed) fail("not closed");
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      bench_support::in_rolled_back_transaction(locked.db(), [&] {
        if (guard_reads(locked.db()) == 0) fail("bare guard read nothing");
      });
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_us("prestart_machine_attempt(aborted)", "guard reads bare in an immediate transaction, rolled back",
                           sides, 2.0);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-machine-connections");
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  seed(*opened);
  std::int64_t base = 0;
  {
    auto locked = opened->lock_connection();
    seed_processes(locked.db());
    base = bench_support::last_event_seq(locked.db());
  }
  record(*opened, base);
  // The last round left the new process open.
  load(*opened);
  prestart(*opened);
  return 0;
}
