// The app-server client's recording of server requests into the machine
// journal, over the fake app-server and a real session database file.
//
// A call recording 32 pending command approvals (the registry read, the
// identity checks and 32 journal transactions) beside the statements those
// 32 transactions ran (traced once, with their values written in) replayed
// bare on the same connection. Target: at most 1.5x.
//
// A call with nothing pending beside one snapshot of the registry, each
// awaited from the controller's own task, many to a sample: once with the
// 32 approvals answered and not yet resolved, once with no request at all.
// Target: at most 1.2x. Also beside a coroutine of the call's arguments
// that takes one snapshot: with an empty registry the snapshot costs less
// than the call's own frame and argument copies.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/file_changes.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/fixtures/machine_interactions.hpp"
#include "vorlith_machine/machine_interaction_recorder.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace controller = vorlith_codex::controller;
using nlohmann::json;

constexpr int kRounds = 31;
constexpr int kPending = 32;
constexpr int kEmptyCallsPerSample = 20'000;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";

// The fake answers initialize only when told to (or from a thread model).
const json kAnswerInitialize = {{"on", "initialize"}, {"reply", {{"result", json::object()}}}};

using bench_support::fail;

// A running run "r" of one codex fork whose attempt "d0" of the generation
// runs turn "tu" on thread "th", with no interaction yet.
void seed(const SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::seed_dispatched_attempt(db, kGeneration, launch, "running", std::string_view("th"),
                                           std::string_view("tu"));
  });
}

// Back to no interaction recorded and the fork running, so the next
// recording writes all 32 again: a per-round reset, which no store does.
void reset(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::must(vorlith_machine::fixtures::forget_recorded_interactions(db, "d0"),
                        "forget_recorded_interactions");
  });
}

// Every interaction a round records stays pending, so the open ones are
// the recorded ones.
std::size_t recorded(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  auto open = vorlith_machine::machine_interactions::count_open_interactions(locked.db());
  if (!open) fail(open.error().display());
  return static_cast<std::size_t>(*open);
}

// The least a call with nothing pending can be: a coroutine of the same
// arguments, taken by value as the call takes them, awaited for one
// snapshot of the registry.
asio::awaitable<bool> snapshot_call(app_server::CodexController& c, controller::InteractionJournal&, std::string,
                                    std::string, controller::CodexTaskIdentity) {
  co_return app_server::server_requests_snapshot(c.connection()).has_value();
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-server-requests");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  seed(sdb);

  // "go" makes the fake send the 32 approvals of the running turn, then
  // its answer.
  json then = json::array();
  for (int k = 1; k <= kPending; ++k)
    then.push_back({{"send_raw", json{{"id", k},
                                      {"method", kCommand},
                                      {"params", {{"threadId", "th"},
                                                  {"turnId", "tu"},
                                                  {"itemId", "c" + std::to_string(k)},
                                                  {"command", "cargo test -p vorlith-machine"},
                                                  {"cwd", "/wt/f0"},
                                                  {"reason", "run the tests"}}}}
                                     .dump()}});
  then.push_back({{"send", {{"id", "{{id}}"}, {"result", "done"}}}});
  vorlith_testkit::FakeAppServer fake(json::array({kAnswerInitialize, {{"on", "go"}, {"then", then}}}));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [&] { io.run(); });
  if (!thread) fail("no thread");
  auto run = [&](auto awaitable) { return asio::co_spawn(io, std::move(awaitable), asio::use_future).get(); };

  bool ok = true;
  const std::string generation(kGeneration);
  const controller::CodexTaskIdentity identity{"th", "tu"};

  // A call with nothing pending beside one snapshot of the same registry,
  // both awaited from the controller's own task, many to a sample.
  const auto nothing_pending = [&](app_server::CodexController& c, controller::InteractionJournal& journal,
                                   const char* registry) {
    const auto empty_calls = [&] {
      return bench_support::timed_ms([&] {
        bool done = run([&]() -> asio::awaitable<bool> {
          for (int i = 0; i < kEmptyCallsPerSample; ++i)
            if (!co_await c.record_server_requests(journal, "d0", generation, identity)) co_return false;
          co_return true;
        }());
        if (!done) fail("a call with nothing pending failed");
      });
    };
    const auto snapshots = [&] {
      return bench_support::timed_ms([&] {
        bool done = run([&]() -> asio::awaitable<bool> {
          for (int i = 0; i < kEmptyCallsPerSample; ++i)
            if (!app_server::server_requests_snapshot(c.connection())) co_return false;
          co_return true;
        }());
        if (!done) fail("a snapshot failed");
      });
    };
    const auto snapshot_calls = [&] {
      return bench_support::timed_ms([&] {
        bool done = run([&]() -> asio::awaitable<bool> {
          for (int i = 0; i < kEmptyCallsPerSample; ++i)
            if (!co_await snapshot_call(c, journal, "d0", generation, identity)) co_return false;
          co_return true;
        }());
        if (!done) fail("a snapshot call failed");
      });
    };
    const auto medians = bench_support::rotate(kRounds, {empty_calls, snapshots, snapshot_calls});
    const std::string operation = std::string("record_server_requests(nothing pending, registry ") + registry +
                                  ") x" + std::to_string(kEmptyCallsPerSample);
    const std::string baseline = "one registry snapshot x" + std::to_string(kEmptyCallsPerSample);
    const bool ok = bench_support::report_us(operation.c_str(), baseline.c_str(), {medians[0], medians[1]}, 1.2);
    const std::string floor = "one registry snapshot inside a coroutine of the call's arguments x" +
                              std::to_string(kEmptyCallsPerSample);
    bench_support::report_us(operation.c_str(), floor.c_str(), {medians[0], medians[2]}, 1.2);
    return ok;
  };

  {
    auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) fail(connection.error());
    auto taken = app_server::take_server_requests(std::move(*connection));
    if (!taken) fail(taken.error().display());
    std::optional<app_server::CodexController> held(std::move(*taken));
    auto& c = *held;
    if (auto done = run(c.initialize()); !done) fail(done.error().display());
    if (auto went = run(c.connection().request("go", nullptr, std::chrono::minutes(1))); !went) fail(went.error());
    const auto pending = [&] {
      auto snapshot = app_server::server_requests_snapshot(c.connection());
      return snapshot ? snapshot->size() : 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (pending() < kPending && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pending() != kPending) fail("the fake's approvals did not all arrive");

    vorlith_machine::machine_interactions::SessionInteractionJournal journal(sdb);
    const auto record_all = [&] {
      auto done = run(c.record_server_requests(journal, "d0", generation, controller::CodexTaskIdentity{"th", "tu"}));
      if (!done) fail(done.error());
    };

    // ---------------------------------------------------- 32 pending
    reset(sdb);
    const auto statements = bench_support::traced_statements(sdb, record_all);
    if (recorded(sdb) != kPending) fail("the call did not record all 32");
    const auto recording = bench_support::alternate(
        kRounds,
        [&] {
          reset(sdb);
          return bench_support::timed_ms(record_all);
        },
        [&] {
          reset(sdb);
          return bench_support::timed_ms([&] {
            auto locked = sdb.lock_connection();
            if (bench_support::run_bare(locked.db(), statements) == 0) fail("nothing ran");
          });
        });
    if (recorded(sdb) != kPending) fail("the last call did not record all 32");
    ok &= bench_support::report_us("record_server_requests(32 pending command approvals)",
                                   "their 32 recording transactions bare", recording, 1.5);

    // The user has answered all 32; the server has not yet declared them
    // resolved: the registry holds them, nothing is pending.
    auto snapshot = app_server::server_requests_snapshot(c.connection());
    if (!snapshot) fail(snapshot.error().display());
    for (const auto& record : *snapshot)
      if (auto answered = run(app_server::answer_server_request(c, record, json{{"decision", "decline"}})); !answered)
        fail(answered.error().display());
    ok &= nothing_pending(c, journal, "32 answered");
    held.reset();
  }
  {
    // No request at all.
    vorlith_testkit::FakeAppServer quiet(json::array({kAnswerInitialize}));
    auto connection = run(app_server::connect_unix(quiet.socket_path(), quiet.pid()));
    if (!connection) fail(connection.error());
    auto taken = app_server::take_server_requests(std::move(*connection));
    if (!taken) fail(taken.error().display());
    std::optional<app_server::CodexController> held(std::move(*taken));
    if (auto done = run(held->initialize()); !done) fail(done.error().display());
    vorlith_machine::machine_interactions::SessionInteractionJournal journal(sdb);
    ok &= nothing_pending(*held, journal, "empty");
    held.reset();
  }

  work.reset();
  io.stop();
  thread->join();
  return ok ? 0 : 1;
}
