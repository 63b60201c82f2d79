// The interaction store and the native descendants, each beside the least
// work it could do instead.
//
// list_machine_interactions over 320 open command approvals totalling
// 4 MiB of params (each loaded and checked against its fingerprint, its
// launch verified, its activity checked, its request parsed and its place
// read) is timed beside the listing's own statements run bare: its select
// of the open rows' ids, the dispatch's launch guard, activity and place
// read once, then each row's load (one prepared statement, reset for each
// row, as the listing does), its params parsed and its fingerprint taken as
// the listing takes it (the request text written piece by piece and its
// SHA-256). The floor once read each row's method and params in a select of
// its own, and then copied the params into a request array that the listing
// no longer builds. Target: at most 1.5x; the front end answers within
// 2 s.
//
// record_native_descendants of a turn/started on a sub-agent thread (one
// journal transaction: the launch guard, the owned-thread check, the root
// turn, the ledger count, the insert and its read back) is timed beside
// those statements run bare in one immediate transaction. Target: at most
// 1.5x.
// The service's interaction operation listing the same 320 rows (the
// arguments' size check and reading, the listing, its display as the front
// end reads it, and the reply text) is timed beside the journal's listing
// bare. Target: at most 1.3x, its milliseconds far inside the 2 s frame
// deadline. Its reply is 4 MiB of text, which must be written whatever the
// listing costs: the same timings are shown beside the listing bare followed
// by the writing of that reply's text (built once, outside the timing), the
// floor no display can go under, with no target of its own; the three sides
// take turns.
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
  bench_support::in_transaction(db, [&] {
    bench_support::seed_dispatched_attempt(db, kGeneration, launch, "running", std::string_view("th"),
                                           std::string_view("tu"));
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
  });
}

std::size_t bare_listing(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  constexpr std::string_view open = machine_sql::kOpenInteractionIds;
  constexpr std::string_view load = machine_sql::kLoadInteraction;
  std::vector<std::string> ids;
  {
    Statement rows;
    bench_support::prepare_bound(rows, db, open, "ws");
    while (bench_support::next_row(rows, db, open)) ids.push_back(rows.column_text(0));
  }
  // What the listing reads once for the one dispatch: its launch guard, its
  // activity and its place.
  std::size_t sink = bench_support::guard_reads(db);
  sink += static_cast<std::size_t>(scalar(db, machine_sql::kDispatchServed, "r", "d0"));
  {
    constexpr std::string_view place = machine_sql::kInteractionListingPlace;
    Statement read;
    bench_support::prepare_bound(read, db, place, "r", "f0");
    if (!bench_support::next_row(read, db, place)) fail("no listing place");
    sink += read.column_text(1).size() + read.column_text(2).size();
  }
  Statement row;
  bench_support::prepare_bound(row, db, load);
  for (const auto& id : ids) {
    row.reset();
    if (!row.bind(id)) fail("the load does not bind");
    if (!bench_support::next_row(row, db, load)) fail("an open row does not load");
    auto params = vorlith_core::record::from_text<json>(row.column_text(7));
    if (!params) fail("params do not read");
    // The fingerprint as the listing writes it, piece by piece, without a
    // copy of the params into a request array.
    sink += interactions::interaction_fingerprint(row.column_text(6), *params).size();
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
  std::int64_t sink = 0;
  bench_support::in_transaction(db, [&] {
    auto attempt = vorlith_supervisor::verify_native_launch_current(db, "d0", kGeneration);
    if (!attempt) fail(attempt.error().display());
    sink += scalar(db, machine_sql::kNativeThreadKnown, "sub", "d0");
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
  });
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
  ok &= bench_support::report_us("list_machine_interactions(320 open, 4 MiB)", "its select+load+parse+sha256 bare",
                                 list_sides, 1.5);
  bench_support::print_result({.benchmark = "list_machine_interactions",
                               .figure = list_sides.ours,
                               .unit = "ms",
                               .target = bench_support::Target::at_most(2000),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = ""});

  const json query = {{"workspace_id", "ws"}};
  auto built = vorlith_machine::process_runtime::interaction_operation(sdb, "machine_list_interactions", query);
  if (!built) fail(built.error());
  const json reply = std::move(*built);
  const auto service_medians = bench_support::rotate(
      kRounds,
      {[&] {
         return bench_support::timed_ms([&] {
           auto out = vorlith_machine::process_runtime::interaction_operation(sdb, "machine_list_interactions", query);
           if (!out) fail(out.error());
           sink += vorlith_core::json::dump_compact(*out).size();
         });
       },
       [&] { return bench_support::timed_ms([&] { sink += listing(sdb); }); },
       [&] {
         return bench_support::timed_ms([&] {
           sink += listing(sdb);
           sink += vorlith_core::json::dump_compact(reply).size();
         });
       }});
  const bench_support::Sides service_sides{service_medians[0], service_medians[1]};
  ok &= bench_support::report_us("interaction operation: list (320 open, 4 MiB)", "list_machine_interactions bare",
                                 service_sides, 1.3);
  bench_support::report_untargeted("interaction operation: list (320 open, 4 MiB), beside its reply's text",
                                   service_medians[0] * 1000, "us",
                                   "list_machine_interactions and its reply's text bare", service_medians[2] * 1000);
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
