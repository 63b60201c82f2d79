// The interaction store and the native descendants, each beside the least
// work it could do instead.
//
// list_machine_interactions over 320 open command approvals totalling
// 4 MiB of params (each loaded and checked against its fingerprint, its
// launch verified, its activity checked, its request parsed and its place
// read) is timed beside the same open-row select run bare, then, for each
// row, its params read, parsed and written again and the SHA-256 of that
// text. Target: at most 1.5x; the front end answers within 2 s.
//
// record_native_descendants of a turn/started on a sub-agent thread (one
// journal transaction: the launch guard, the owned-thread check, the root
// turn, the ledger count, the insert and its read back) is timed beside
// those statements run bare in BEGIN IMMEDIATE ... COMMIT. Target: at most
// 1.5x.
// The service's interaction operation listing the same 320 rows (the
// arguments' size check and reading, the listing, its display as the front
// end reads it, and the reply text) is timed beside the journal's listing
// bare. Target: at most 1.3x, its milliseconds far inside the 2 s frame
// deadline.
// Sides alternate, medians compared; one JSON line each.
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
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/process_runtime/interactions.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {
namespace machine_sql = vorlith_machine::statements;

using bench_support::batch;
using bench_support::scalar;
using namespace vorlith_persistence::session_db;
namespace interactions = vorlith_machine::machine_interactions;
namespace descendants = vorlith_machine::machine_descendants;
using nlohmann::json;

constexpr int kRounds = 31;
constexpr int kOpen = 320;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";

using bench_support::fail;

// A running run "r" of one codex fork whose launch "job-d0" is leased to
// the generation, the attempt "d0" running turn "tu" on thread "th", a
// sub-agent thread "sub" under it, and 320 open approvals of 13,107 bytes
// of params each.
void seed(const SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  batch(db, "BEGIN IMMEDIATE");
  bench_support::seed_dispatched_attempt(db, kGeneration, launch, "running", std::string_view("th"), std::string_view("tu"));
  bench_support::run(db, machine_sql::kInsertNativeThread, "sub", "d0", "th", "/wt/f0", std::int64_t{1});
  for (int i = 0; i < kOpen; ++i) {
    json params{{"threadId", "th"}, {"turnId", "tu"}, {"itemId", "it" + std::to_string(i)}, {"cwd", "/wt/f0"},
                {"command", std::string(13'000, 'c')}, {"reason", "r"}};
    std::string text = vorlith_core::json::dump_compact(params);
    params["command"] = std::string(13'000 - (text.size() - 13'107), 'c');
    text = vorlith_core::json::dump_compact(params);
    bench_support::run(db, machine_sql::kInsertInteraction, "i" + std::to_string(i), "d0", kGeneration, "th", "tu",
                       std::to_string(i), kCommand, text, interactions::interaction_fingerprint(kCommand, params),
                       std::int64_t{1000 + i}, std::optional<std::string>{});
  }
  batch(db, "COMMIT");
}

// The listing's open-row select reading each row's method and params in the
// same pass, where the store selects the ids and loads each row: the floor's
// own, no store statement.
constexpr std::string_view kOpenRows =
    "SELECT i.id,i.method,i.params_json FROM machine_interactions i JOIN machine_attempts a ON "
    "a.dispatch_id=i.dispatch_id JOIN ensemble_runs r ON r.id=a.run_id WHERE i.state IN ('pending','answered','sent') "
    "AND (?1 IS NULL OR r.workspace_id=?1) AND a.host_generation=i.host_generation AND ((i.thread_id=a.thread_id AND "
    "i.turn_id=a.turn_id) OR EXISTS(SELECT 1 FROM machine_native_turns t JOIN machine_native_threads th ON "
    "th.thread_id=t.thread_id AND th.dispatch_id=t.dispatch_id WHERE t.dispatch_id=i.dispatch_id AND "
    "t.thread_id=i.thread_id AND t.turn_id=i.turn_id AND t.root_turn_id=a.turn_id AND t.status='inProgress' AND "
    "t.processes_stopped=0)) ORDER BY i.created_at,i.id LIMIT 320";

std::size_t bare_listing(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  Statement rows;
  bench_support::prepare_bound(rows, db, kOpenRows, "ws");
  std::size_t sink = 0;
  while (bench_support::next_row(rows, db, kOpenRows)) {
    auto params = vorlith_core::record::from_text<json>(rows.column_text(2));
    if (!params) fail("params do not read");
    const json request = json::array({rows.column_text(1), *params});
    sink += vorlith_core::sha256_hex(vorlith_core::json::dump_compact(request)).size();
  }
  return sink;
}

std::size_t listing(const SessionDb& sdb) {
  auto listed = interactions::list_machine_interactions(sdb, "ws");
  if (!listed) fail(listed.error().display());
  if (listed->size() != kOpen) fail("listing is short");
  return listed->size();
}

void bare_turn(const SessionDb& sdb, const std::string& turn_id) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  batch(db, "BEGIN IMMEDIATE");
  auto attempt = vorlith_supervisor::verify_native_launch_current(db, "d0", kGeneration);
  if (!attempt) fail(attempt.error().display());
  std::int64_t sink = scalar(db, machine_sql::kNativeThreadKnown, "sub", "d0");
  {
    Statement root;
    bench_support::prepare_bound(root, db, machine_sql::kRunningNativeTurn, "d0", "th");
    sink += bench_support::next_row(root, db, "root") ? 1 : 0;
  }
  sink += scalar(db, machine_sql::kNativeTurnCount, "d0");
  bench_support::run(db, machine_sql::kInsertNativeTurn, "sub", turn_id, "d0", "tu", "inProgress");
  {
    Statement back;
    bench_support::prepare_bound(back, db, machine_sql::kLoadNativeTurn, "sub", turn_id);
    if (!bench_support::next_row(back, db, "back")) fail("turn not stored");
  }
  batch(db, "COMMIT");
  if (sink < 0) fail("impossible");
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-interactions");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& sdb = *opened;
  seed(sdb);

  bool ok = true;
  std::size_t sink = 0;
  const auto list_sides = bench_support::alternate(
      kRounds, [&] { return bench_support::timed_ms([&] { sink += listing(sdb); }); },
      [&] { return bench_support::timed_ms([&] { sink += bare_listing(sdb); }); });
  ok &= bench_support::report_us("list_machine_interactions(320 open, 4 MiB)", "select+parse+sha256 bare", list_sides,
                                 1.5);
  bench_support::print_result({.benchmark = "list_machine_interactions",
                               .figure = list_sides.ours,
                               .unit = "ms",
                               .target = bench_support::Target::at_most(2000),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = ""});

  const json query = {{"workspace_id", "ws"}};
  const auto service_sides = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto out = vorlith_machine::process_runtime::interaction_operation(sdb, "machine_list_interactions", query);
          if (!out) fail(out.error());
          sink += vorlith_core::json::dump_compact(*out).size();
        });
      },
      [&] { return bench_support::timed_ms([&] { sink += listing(sdb); }); });
  ok &= bench_support::report_us("interaction operation: list (320 open, 4 MiB)", "list_machine_interactions bare",
                                 service_sides, 1.3);
  bench_support::print_result({.benchmark = "machine_list_interactions",
                               .figure = service_sides.ours,
                               .unit = "ms",
                               .target = bench_support::Target::at_most(2000),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = ""});

  int n = 0;
  const auto turn_sides = bench_support::alternate(
      kRounds * 4,
      [&] {
        const std::string id = "ours-" + std::to_string(n++);
        return bench_support::timed_ms([&] {
          auto done = descendants::record_native_descendants(
              sdb, "d0", kGeneration, "turn/started",
              json{{"threadId", "sub"}, {"turn", {{"id", id}, {"status", "inProgress"}, {"items", json::array()}}}});
          if (!done) fail(done.error().display());
        });
      },
      [&] {
        const std::string id = "bare-" + std::to_string(n++);
        return bench_support::timed_ms([&] { bare_turn(sdb, id); });
      });
  ok &= bench_support::report_us("record_native_descendants(turn/started)", "guard+statements bare", turn_sides, 1.5);
  if (sink == 0) fail("nothing listed");
  return ok ? 0 : 1;
}
