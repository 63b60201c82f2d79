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
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch_requirements.hpp"
#include "vorlith_supervisor/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace attempts = vorlith_machine::machine_attempts;

constexpr int kRounds = 31;
constexpr int kEvents = 100'000;
constexpr int kClosedProcesses = 200;
constexpr std::string_view kGeneration = "machine-host-6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-machine_connections: %s\n", what.c_str());
  std::exit(1);
}

void batch(sqlite3* db, std::string_view sql) {
  if (!execute_batch(db, sql)) fail(std::string(sql) + ": " + sqlite3_errmsg(db));
}

// A run "r" of one codex fork whose launch "job-d0" is leased to the
// generation and dispatched into its worktree, the attempt "d0" on thread
// "th" waiting for its first turn, and 100,000 events; returns the last seq.
std::int64_t seed(const SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  batch(db, "BEGIN IMMEDIATE");
  bench_support::seed_dispatched_attempt(db, kGeneration, launch, "preparing", std::nullopt, std::nullopt);
  const std::string other = R"({"details":{"state":"running"},"dispatch_id":"d0","note":")" + std::string(150, 'o') +
                            R"(","thread_id":"th","turn_id":"tu"})";
  std::int64_t last = 0;
  {
    Statement top;
    bench_support::prepare_bound(top, db, "SELECT COALESCE(MAX(seq),0) FROM supervisor_events WHERE run_id='r'");
    bench_support::next_row(top, db, "top");
    last = top.column_int64(0);
  }
  for (int i = 1; i <= kEvents; ++i)
    bench_support::run(db,
                       "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) "
                       "VALUES('r',?1,'f0','branch_state_changed',?2,?1)",
                       last + i, other);
  batch(db, "COMMIT");
  return last + kEvents;
}

constexpr std::string_view kAttempt =
    "SELECT launch_job_id,host_generation,claimant,payload_json,prompt_sha256,phase,thread_id,turn_id,turn_status,"
    "configuration_json,error_text,processes_stopped,client_message_id FROM machine_attempts WHERE dispatch_id=?1";
constexpr std::string_view kCurrent =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks f JOIN supervisor_jobs j ON j.id=?1 AND j.run_id=f.run_id AND "
    "j.fork_id=f.id WHERE f.run_id=?2 AND f.id=?3 AND f.dispatch_id=?4 AND f.attempt=?5 AND f.tile_id=?6 AND "
    "f.cwd=?7 AND f.agent_type='codex' AND j.payload_json=(SELECT payload_json FROM machine_attempts WHERE "
    "dispatch_id=?4))";

std::size_t attempt_read(sqlite3* db) {
  Statement attempt;
  bench_support::prepare_bound(attempt, db, kAttempt, "d0");
  if (!bench_support::next_row(attempt, db, kAttempt)) fail("no attempt");
  // The guard decodes the persisted launch.
  return nlohmann::json::parse(attempt.column_text(3)).size();
}

std::size_t guard_reads(sqlite3* db) {
  std::size_t sink = attempt_read(db);
  Statement current;
  bench_support::prepare_bound(current, db, kCurrent, "job-d0", "r", "f0", "d0", std::int64_t{1}, "t0", "/wt/f0");
  if (bench_support::next_row(current, db, kCurrent)) sink += static_cast<std::size_t>(current.column_int64(0));
  return sink;
}

template <class... Values>
std::int64_t scalar(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement s;
  bench_support::prepare_bound(s, db, sql, values...);
  if (!bench_support::next_row(s, db, sql)) return 0;
  return s.column_int64(0);
}

void event(sqlite3* db, std::string_view kind, const std::string& payload) {
  const auto seq = scalar(db, "SELECT COALESCE(MAX(seq),0)+1 FROM supervisor_events WHERE run_id=?1", "r");
  bench_support::run(db,
                     "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) "
                     "VALUES(?1,?2,?3,?4,?5,?6)",
                     "r", seq, "f0", kind, payload, unix_time_ms());
}

constexpr std::string_view kOpen =
    "SELECT o.payload_json FROM supervisor_events o WHERE o.run_id=?1 AND o.kind='machine_connection_opened' AND "
    "json_extract(o.payload_json,'$.dispatch_id')=?2 AND NOT EXISTS(SELECT 1 FROM supervisor_events x WHERE "
    "x.run_id=?1 AND x.kind='machine_connection_leader_exited' AND json_extract(x.payload_json,'$.dispatch_id')=?2 "
    "AND json_extract(x.payload_json,'$.details.connection_id')=json_extract(o.payload_json,"
    "'$.details.connection_id')) ORDER BY o.seq LIMIT 2";

attempts::MachineConnection process(const std::string& id) {
  return attempts::MachineConnection{id, std::string(kGeneration), 4242, "start-4242", 4242};
}

// Processes opened and exited before, as the runtime journals them.
void seed_processes(sqlite3* db) {
  batch(db, "BEGIN IMMEDIATE");
  for (int i = 0; i < kClosedProcesses; ++i) {
    const std::string id = "closed-" + std::to_string(i);
    event(db, "machine_connection_opened",
          nlohmann::json{{"details", process(id).serialize()}, {"dispatch_id", "d0"}, {"thread_id", nullptr},
                         {"turn_id", nullptr}}
              .dump());
    event(db, "machine_connection_leader_exited",
          nlohmann::json{{"details", {{"connection_id", id}, {"io_drained", true}, {"source", "child_wait"}}},
                         {"dispatch_id", "d0"},
                         {"thread_id", nullptr},
                         {"turn_id", nullptr}}
              .dump());
  }
  batch(db, "COMMIT");
}

std::int64_t last_seq(sqlite3* db) {
  return scalar(db, "SELECT COALESCE(MAX(seq),0) FROM supervisor_events WHERE run_id=?1", "r");
}

void drop_after(const SessionDb& sdb, std::int64_t seq) {
  auto locked = sdb.lock_connection();
  bench_support::run(locked.db(), "DELETE FROM supervisor_events WHERE run_id='r' AND seq>?1", seq);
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
      batch(db, "BEGIN IMMEDIATE");
      std::size_t sink = guard_reads(db) + open_scan(db);
      sink += static_cast<std::size_t>(scalar(db,
                                              "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND "
                                              "kind='machine_connection_opened' AND "
                                              "json_extract(payload_json,'$.details.connection_id')=?2)",
                                              "r", c.connection_id));
      event(db, "machine_connection_opened",
            nlohmann::json{{"details", c.serialize()}, {"dispatch_id", "d0"}, {"thread_id", nullptr},
                           {"turn_id", nullptr}}
                .dump());
      event(db, "machine_socket_bound",
            nlohmann::json{{"details", {{"connection_id", c.connection_id}, {"socket", "/tmp/vorlith/s.sock"}}},
                           {"dispatch_id", "d0"},
                           {"thread_id", nullptr},
                           {"turn_id", nullptr}}
                .dump());
      batch(db, "COMMIT");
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
    batch(locked.db(), "UPDATE machine_attempts SET phase='aborted',processes_stopped=1");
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
      batch(locked.db(), "BEGIN IMMEDIATE");
      if (guard_reads(locked.db()) == 0) fail("bare guard read nothing");
      batch(locked.db(), "ROLLBACK");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_us("prestart_machine_attempt(aborted)", "guard reads bare in BEGIN IMMEDIATE ... ROLLBACK",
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
    base = last_seq(locked.db());
  }
  record(*opened, base);
  // The last round left the new process open.
  load(*opened);
  prestart(*opened);
  return 0;
}
