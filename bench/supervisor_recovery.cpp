// Shutdown preparation and the recovery reads of the supervisor store, each
// beside the least work it could do instead.
//
// prepare_supervisor_shutdown with nothing pending over 1000 finished
// supervised runs is timed beside its pending query run bare: target 1.2x.
// list_recoverable_runs over 200 running runs of 3 forks is timed beside
// the statements it runs, recorded from the connection's trace and run again
// bare: target 2x. cleanup_orphan_tmux_sessions over 50 "tile-" sessions of
// a tmux server of the benchmark's own, none of them owned (each one store
// read, no kill), is timed beside a bare `tmux list-sessions` plus the same
// store read per candidate: target 1.2x. Sides alternate, medians compared;
// one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_supervisor/fixtures/bulk_runs.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_terminal/supervision.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 31;

using bench_support::fail;

SessionDb open_db(const fs::path& path) {
  auto opened = SessionDb::open(path);
  if (!opened) fail(opened.error().display());
  bench_support::seed_parent(opened->lock_connection().db());
  return std::move(*opened);
}

void report(const char* operation, const char* baseline, bench_support::Sides sides, double target,
            std::size_t statements) {
  bench_support::report_ratio_ms(operation, baseline, sides, target,
                                 bench_support::field("statements", static_cast<double>(statements), "%.0f"));
  std::fflush(stdout);
}

// 1000 finished supervised runs of one done fork each: nothing pending.
void shutdown(const fs::path& base) {
  SessionDb db = open_db(base / "shutdown.db");
  sqlite3* raw = nullptr;
  {
    auto locked = db.lock_connection();
    raw = locked.db();
    // Finished runs with nothing open: the store ends a run only through its branches' dispatch, validation
    // and settlement, and leaves their jobs and events behind, which the check would read.
    if (auto ok = vorlith_supervisor::fixtures::seed_finished_runs(raw, 1000, bench_support::kParent); !ok)
      fail(ok.error().display());
  }
  constexpr int kCalls = 20;
  auto call = [&] {
    auto cancelled = prepare_supervisor_shutdown(db, true);
    if (!cancelled || *cancelled != 0) fail("something was pending");
  };
  const auto statements = bench_support::traced_statements(raw, call);
  if (statements.size() != 1) fail("the pending check is not one statement");
  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kCalls; ++i) call();
           }) / kCalls;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kCalls; ++i) {
               auto locked = db.lock_connection();
               sink += bench_support::run_bare(locked.db(), statements);
             }
           }) / kCalls;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  if (sink == 0) fail("the bare query ran nothing");
  report("prepare_supervisor_shutdown", "its pending query bare", sides, 1.2, statements.size());
}

// 200 running runs of 3 forks each.
void recoverable(const fs::path& base) {
  SessionDb db = open_db(base / "recoverable.db");
  sqlite3* raw = nullptr;
  {
    auto locked = db.lock_connection();
    raw = locked.db();
    // Running runs of bare running forks: the store's run creation would add the launch and wake jobs and
    // events that the listing does not read.
    if (auto ok = vorlith_supervisor::fixtures::seed_running_runs(raw, 200, 3, bench_support::kParent); !ok)
      fail(ok.error().display());
  }
  auto call = [&] {
    auto runs = list_recoverable_runs(db, 0);
    if (!runs || runs->size() != 200 || runs->front().forks.size() != 3) fail("the runs were not listed");
  };
  const auto statements = bench_support::traced_statements(raw, call);
  std::size_t sink = 0;
  auto ours = [&] { return bench_support::timed_ms(call); };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto locked = db.lock_connection();
      sink += bench_support::run_bare(locked.db(), statements);
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  if (sink == 0) fail("the bare statements ran nothing");
  report("list_recoverable_runs", "its statements bare", sides, 2.0, statements.size());
}

std::vector<std::string> tmux_argv(std::vector<std::string> args) {
  args.insert(args.begin(), "tmux");
  return args;
}

vorlith_platform::RunResult tmux(const std::vector<std::string>& args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "/usr/bin/tmux";
  launch.argv = tmux_argv(args);
  auto ran = vorlith_platform::run_process(launch, {.timeout = std::chrono::milliseconds(60'000)});
  if (!ran) fail("tmux: " + ran.error().message());
  return std::move(*ran);
}

// 50 "tile-" sessions no fork records: each is one store read, none a kill.
void cleanup(const fs::path& base) {
  SessionDb db = open_db(base / "cleanup.db");
  const fs::path sockets = base / "tmux";
  fs::create_directories(sockets);
  ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
  ::unsetenv("TMUX");
  for (int k = 0; k < 50; ++k)
    if (tmux({"new-session", "-d", "-s", "tile-" + std::to_string(k), "sleep 100000"}).status != 0)
      fail("a session could not be made");
  vorlith_pty::PtyManagerOptions options;
  options.tmux_available = true;
  vorlith_pty::PtyManager manager(options);
  vorlith_terminal::PtyBranchTerminals terminals(manager);
  const std::vector<std::string> live = {"tile-live"};
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto killed = cleanup_orphan_tmux_sessions(db, terminals, live);
      if (!killed || *killed != 0) fail(killed ? "a session was killed" : killed.error());
    });
  };
  std::size_t sink = 0;
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto listed = tmux({"list-sessions", "-F", "#{session_name}"});
      std::string_view rest = listed.out;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string name(rest.substr(0, end));
        auto locked = db.lock_connection();
        Statement statement;
        bench_support::prepare_bound(statement, locked.db(), supervisor_sql::kTileIncarnations, name);
        while (bench_support::next_row(statement, locked.db(), "incarnation")) ++sink;
        ++sink;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  (void)tmux({"kill-server"});
  if (sink == 0) fail("the bare side read nothing");
  report("cleanup_orphan_tmux_sessions", "bare tmux list-sessions plus one store read per candidate", sides, 1.2,
         50);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-recovery");
  shutdown(scratch.base);
  recoverable(scratch.base);
  cleanup(scratch.base);
  return 0;
}
