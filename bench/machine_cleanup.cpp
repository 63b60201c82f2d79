// Closing a native turn and reconciling its sub-agent threads, over the fake
// app-server and a real session database file, each beside its floor.
//
// cleanup_idle of a completed turn with 50 agent messages (its history
// read and terminal listing, the descendants' inventory, the idle proof,
// 50 history rows, the stop receipt and the turn's end) beside the same
// requests sent bare through the connection plus the statements it ran
// (traced once, with their values written in) replayed bare on the same
// connection. Target: at most 1.3x.
//
// track_subagents over 128 loaded threads (the root and 127 others) beside
// the history reads of those threads sent bare. Target: at most 1.2x. Once
// with 127 threads of nobody (read and ignored), once with 127 journalled
// sub-agents of the root turn (each verified and replayed into the journal),
// the latter also beside its reads plus its replay statements bare, and
// beside its reads plus the least journal work any verification of those
// children must do (shown against the reads alone too): the floor that
// puts 1.2x out of reach.
//
// Every round starts from the same rows; sides alternate, medians
// compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_machine.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace runtime = vorlith_machine::machine_runtime;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;

constexpr int kRounds = 31;
constexpr int kMessages = 50;
constexpr int kLoadedThreads = 128;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;
constexpr std::string_view kWorktree = "/wt/f0";
const CodexTaskIdentity kRoot{"th", "tu"};

using bench_support::fail;

using Snapshot = bench_support::DatabaseCopy;
using Bench = bench_support::IoThread;
using bench_support::bare_statements;

json thread_of(const std::string& id, json turns, std::optional<std::string> parent = std::nullopt,
               std::string_view cwd = kWorktree) {
  json t{{"id", id}, {"cwd", cwd}, {"turns", std::move(turns)}};
  if (parent) t["parentThreadId"] = *parent;
  return t;
}

json turn_of(const std::string& id, int messages) {
  json items = json::array();
  for (int i = 0; i < messages; ++i)
    items.push_back({{"type", "agentMessage"},
                     {"id", id + "-m" + std::to_string(i)},
                     {"text", "a reply of a typical length, some sixty bytes of text in all"}});
  return {{"id", id}, {"status", "completed"}, {"items", std::move(items)}};
}

std::string other_thread(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "sub-%03d", i);
  return name;
}

// ---------------------------------------------------------------- cleanup

bool cleanup(Bench& bench, const SessionDb& sdb) {
  vorlith_testkit::FakeAppServer fake(
      json::array({{{"model", {{"threads", json::array({thread_of(kRoot.thread_id, json::array({turn_of(
                                                                         kRoot.turn_id, kMessages)}))})}}}}}));
  auto c = bench.serve(fake);
  const Snapshot fresh(sdb);
  const auto close_turn = [&] {
    auto done = bench.run(runtime::cleanup_idle(sdb, std::string(kGeneration), "d0", c, kRoot,
                                                app_server::TurnStatus::Completed));
    if (!done) fail("cleanup_idle: " + done.error());
  };

  const std::size_t before = fake.received_texts().size();
  const auto statements = bench_support::traced_statements(sdb, close_turn);
  const auto requests = bench_support::sent_requests(fake, before);
  // The messages checked as the store pages them back.
  const auto stored = bench_support::history_message_count(sdb);
  if (stored != kMessages) fail("the cleanup stored " + std::to_string(stored) + " messages");
  if (auto attempt = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0");
      !attempt || !attempt->processes_stopped)
    fail("the cleanup recorded no stop receipt");

  const auto sides = bench_support::alternate(
      kRounds,
      [&] {
        fresh.restore();
        return bench_support::timed_ms(close_turn);
      },
      [&] {
        fresh.restore();
        return bench.bare_requests(c, requests) + bare_statements(sdb, statements);
      });
  fresh.restore();
  const std::string baseline = "its " + std::to_string(requests.size()) + " requests and " +
                               std::to_string(statements.size()) + " statements bare";
  return bench_support::report_us("cleanup_idle(completed turn, 50 agent messages)", baseline.c_str(), sides, 1.3);
}

// -------------------------------------------------------- track_subagents

// 127 sub-agents of the root turn, journalled as the live observer leaves
// them: started, their one turn under the root turn, completed.
void journal_children(const SessionDb& sdb) {
  const auto record = [&](std::string_view method, const json& params) {
    auto ok = vorlith_machine::machine_descendants::record_native_descendants(sdb, "d0", kGeneration, method, params);
    if (!ok) fail(std::string(method) + ": " + ok.error().display());
  };
  for (int i = 1; i < kLoadedThreads; ++i) {
    const std::string id = other_thread(i);
    record("thread/started", {{"thread", {{"id", id}, {"cwd", kWorktree}, {"parentThreadId", kRoot.thread_id}}}});
    record("turn/started", {{"threadId", id}, {"turn", {{"id", id + "-t"}, {"status", "inProgress"}}}});
    record("turn/completed", {{"threadId", id}, {"turn", {{"id", id + "-t"}, {"status", "completed"}}}});
  }
}

constexpr const char* kLeastJournalWork =
    "each child in one immediate transaction: the launch guard's two reads, its thread's and its turn's journal "
    "inserts, found recorded, each statement prepared once";

// One statement of `sql`, the connection's prepared copy, stepped to its
// first row or end: the least a product statement costs.
template <class... Values>
std::size_t step_prepared(sqlite3* db, std::string_view sql, const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (!vorlith_persistence::session_db::prepare_cached_bound(statement, db, sql, values...))
    fail(std::string(sql) + ": " + sqlite3_errmsg(db));
  return bench_support::next_row(statement, db, sql) ? statement.column_text(0).size() + 1 : 0;
}

// Each journalled child's least journal work, bare: its verification must
// at least check that the launch is still the dispatch's and replay its
// thread and its finished turn into the journal, in a transaction that
// holds the write lock. One transaction a child, because a journal write
// holds the connection for one child at a time, never for the whole pass.
// Milliseconds.
double least_journal_work(const SessionDb& sdb) {
  return bench_support::timed_ms([&] {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    std::size_t sink = 0;
    for (int i = 1; i < kLoadedThreads; ++i) {
      const std::string id = other_thread(i);
      bench_support::in_transaction(
          db,
          [&] {
            sink += step_prepared(db, bench_support::supervisor_sql::kLoadMachineAttempt, "d0");
            sink += step_prepared(db, bench_support::supervisor_sql::kLaunchStillCurrent, "job-d0", "r", "f0", "d0",
                                  std::int64_t{1}, "t0", kWorktree);
            step_prepared(db, bench_support::machine_sql::kInsertNativeThread, id, "d0", kRoot.thread_id, kWorktree,
                          std::int64_t{1});
            step_prepared(db, bench_support::machine_sql::kInsertNativeTurn, id, id + "-t", "d0", kRoot.turn_id,
                          "completed");
          },
          vorlith_persistence::session_db::TransactionEnd::Rollback);
    }
    if (sink == 0) fail("the guard read nothing");
  });
}

bool tracking(Bench& bench, const SessionDb& sdb, bool children) {
  json threads = json::array({thread_of(kRoot.thread_id, json::array({turn_of(kRoot.turn_id, 2)}))});
  for (int i = 1; i < kLoadedThreads; ++i) {
    const std::string id = other_thread(i);
    if (children)
      threads.push_back(thread_of(id, json::array({turn_of(id + "-t", 2)}), kRoot.thread_id));
    else
      threads.push_back(thread_of(id, json::array({turn_of(id + "-t", 2)}), std::nullopt, "/elsewhere"));
  }
  vorlith_testkit::FakeAppServer fake(json::array({{{"model", {{"threads", std::move(threads)}}}}}));
  auto c = bench.serve(fake);
  if (children) journal_children(sdb);
  const Snapshot fresh(sdb);
  const auto track = [&] {
    auto done = bench.run(runtime::descendants::track_subagents(sdb, std::string(kGeneration), "d0", c, kRoot));
    if (!done) fail("track_subagents: " + done.error());
  };

  const std::size_t before = fake.received_texts().size();
  const auto statements = bench_support::traced_statements(sdb, track);
  // The floor: the history reads of the 127 threads (each a thread/read and
  // its turn and item pages), the inventory left out.
  bench_support::SentRequests reads;
  std::size_t threads_read = 0;
  for (auto& request : bench_support::sent_requests(fake, before)) {
    if (request.first == "thread/loaded/list") continue;
    threads_read += request.first == "thread/read" ? 1 : 0;
    reads.push_back(std::move(request));
  }
  if (threads_read != kLoadedThreads - 1) fail("not one history read a thread");

  const std::string what = children ? "127 journalled sub-agents of the root turn" : "127 threads of nobody";
  const std::string operation = "track_subagents(128 loaded threads: the root and " + what + ")";
  const std::string reads_bare =
      "their history reads bare (" + std::to_string(reads.size()) + " requests for " + std::to_string(threads_read) + " threads)";
  if (!children) {
    const auto sides = bench_support::alternate(kRounds, [&] { return bench_support::timed_ms(track); },
                                                [&] { return bench.bare_requests(c, reads); });
    return bench_support::report_us(operation.c_str(), reads_bare.c_str(), sides, 1.2);
  }
  const auto medians = bench_support::rotate(
      kRounds, {[&] {
                  fresh.restore();
                  return bench_support::timed_ms(track);
                },
                [&] {
                  fresh.restore();
                  return bench.bare_requests(c, reads);
                },
                [&] {
                  fresh.restore();
                  return bench.bare_requests(c, reads) + bare_statements(sdb, statements);
                },
                [&] {
                  fresh.restore();
                  return bench.bare_requests(c, reads) + least_journal_work(sdb);
                }});
  fresh.restore();
  const bool ok = bench_support::report_us(operation.c_str(), reads_bare.c_str(), {medians[0], medians[1]}, 1.2);
  const std::string floor = reads_bare + " plus its " + std::to_string(statements.size()) + " replay statements bare";
  bench_support::report_us(operation.c_str(), floor.c_str(), {medians[0], medians[2]}, 1.2);
  // What no tracking of these children can leave out, held against the
  // reads alone too: while it is more than 1.2 times the reads, the
  // operation's target is out of reach.
  const std::string least = reads_bare + " plus the least journal work of 127 children bare (" + kLeastJournalWork + ")";
  bench_support::report_us(operation.c_str(), least.c_str(), {medians[0], medians[3]}, 1.2);
  bench_support::report_untargeted("the least work of " + operation, medians[3] * 1000, "us", reads_bare,
                                   medians[1] * 1000);
  return ok;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-cleanup");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  bench_support::seed_running_machine_turn(sdb);

  Bench bench;
  bool ok = cleanup(bench, sdb);
  ok &= tracking(bench, sdb, false);
  ok &= tracking(bench, sdb, true);
  return ok ? 0 : 1;
}
