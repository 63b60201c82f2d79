// A dispatch's native thread run from a fresh start, beside its floor.
// run_native_thread of an admitted attempt that is not a Flow stage (a real
// session database file, a real project and scratch directory) over the
// fake app-server: the stop guard, initialize, thread/start under the
// dispatch's scope, the binding, the first-turn journal step on the
// blocking pool, turn/start and its acknowledgement, and the event stream
// of the turn, which the server completes at once. Beside it: the same
// client requests sent bare through the same connection and the same
// journal statements (traced once, with their values written in) replayed
// bare on the same connection. Every round starts from the same rows.
// Target: within 1.3x. Alternating rounds, medians; one JSON line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_launch_worktree.hpp"
#include "bench_machine.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace fs = std::filesystem;
namespace app_server = vorlith_codex::app_server;
namespace runtime = vorlith_machine::machine_runtime;
using bench_support::kMachineGeneration;
using nlohmann::json;

constexpr int kRounds = 31;

using bench_support::fail;

json on(std::string method, json reply, json then = json::array()) {
  return {{"on", std::move(method)}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}

json turn(const std::string& id, const std::string& status, json items = json::array()) {
  return {{"id", id}, {"status", status}, {"items", std::move(items)}};
}

// thread/start answers with the dispatch's scope: writes in the project
// and the scratch directory only; turn/start is acknowledged and the turn
// completed; the saved thread holds it with the prompt and one reply.
json script(const std::string& project, const std::string& scratch, const std::string& prompt) {
  const json sandbox{{"type", "workspaceWrite"},
                     {"networkAccess", false},
                     {"excludeSlashTmp", true},
                     {"excludeTmpdirEnvVar", true},
                     {"writableRoots", {project, scratch}}};
  const json started{{"thread", {{"id", "th-new"}, {"cwd", project}, {"turns", json::array()}}},
                     {"model", "m"},
                     {"modelProvider", "p"},
                     {"approvalPolicy", "on-request"},
                     {"sandbox", sandbox},
                     {"activePermissionProfile", {{"id", "vorlith-branch"}}}};
  const json user{{"type", "userMessage"},
                  {"id", "u1"},
                  {"clientId", "cm-1"},
                  {"content", json::array({{{"type", "text"}, {"text", prompt}}})}};
  const json reply{{"type", "agentMessage"}, {"id", "a1"}, {"text", "done"}};
  const json completed{
      {"send",
       {{"method", "turn/completed"}, {"params", {{"threadId", "th-new"}, {"turn", turn("tu-1", "completed")}}}}}};
  json thread{{"id", "th-new"},
              {"cwd", project},
              {"turns", json::array({turn("tu-1", "completed", json::array({user, reply}))})}};
  return json::array({on("thread/start", {{"result", started}}),
                      on("turn/start", {{"result", {{"turn", turn("tu-1", "inProgress")}}}}, json::array({completed})),
                      {{"model", {{"threads", json::array({std::move(thread)})}, {"mutate", json::array()}}}}});
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-native-thread-run");
  const std::string project = (dir.base / "project").string();
  const std::string scratch = (dir.base / "scratch").string();
  fs::create_directories(project);
  fs::create_directories(scratch);
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;

  // The admitted attempt, working in the project: the launch leased to the
  // generation and placed in the project as its worktree, then dispatched
  // and its attempt recorded preparing with its client message, as an
  // admission leaves them.
  (void)bench_support::seed_one_fork_machine_run(sdb);
  const std::int64_t lease_until = unix_time_ms() + 86'400'000;
  const auto launch = bench_support::place_launch_in_worktree(sdb, "job-d0", kMachineGeneration, lease_until, project,
                                                              std::string(40, 'b'));
  const std::string prompt = launch.prompt;
  {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    const std::string payload = vorlith_supervisor::encode_launch_branch_payload(launch);
    const std::string prompt_sha256 = vorlith_core::sha256_hex(launch.prompt);
    auto seeded = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
      bench_support::run(db, vorlith_supervisor::statements::kLeaseControlJob, "job-d0", kMachineGeneration,
                         lease_until, std::int64_t{1800});
      return vorlith_machine::machine_attempts::insert_machine_attempt(
          db, {.dispatch_id = "d0",
               .launch_job_id = "job-d0",
               .run_id = "r",
               .fork_id = "f0",
               .host_generation = kMachineGeneration,
               .claimant = kMachineGeneration,
               .payload_json = payload,
               .prompt_sha256 = prompt_sha256,
               .created_at = 1,
               .client_message_id = "cm-1"});
    });
    if (!seeded) fail(seeded.error().display());
    // The seed's log emptied into the database by SQLite's own checkpoint:
    // which side's rounds pay the automatic checkpoints follows the log's
    // length, and would otherwise follow how many transactions the seed took.
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
      fail(std::string("checkpoint: ") + sqlite3_errmsg(db));
  }
  const bench_support::DatabaseCopy fresh(sdb);

  bench_support::IoThread io;
  vorlith_testkit::FakeAppServer fake(script(project, scratch, prompt));
  auto connection = io.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  if (!connection) fail(connection.error());
  auto taken = app_server::take_server_requests(std::move(*connection));
  if (!taken) fail(taken.error().display());
  app_server::CodexController c = std::move(*taken);
  if (auto bound = app_server::bind_server_scratch(c, scratch); !bound) fail(bound.error().display());
  if (auto done = io.run(c.initialize()); !done) fail(done.error().display());

  runtime::HostStopSignal stop;
  runtime::BlockingPool pool;
  auto attempt = [&] {
    auto loaded = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0");
    if (!loaded) fail(loaded.error().display());
    return *loaded;
  };
  auto thread_run = [&] {
    auto launched = attempt();
    auto watcher = stop.watch();
    return bench_support::timed_ms([&] {
      auto done = io.run(runtime::run_native_thread(sdb, "d0", std::string(kMachineGeneration), launched,
                                                    runtime::dispatch_scope(project), c, watcher, pool));
      if (!done) fail(done.error());
    });
  };

  // The first statement after a copy reads the schema again: neither
  // side's cost.
  const auto restore = [&] {
    fresh.restore();
    if (auto attempt = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0"); !attempt)
      fail("no attempt: " + attempt.error().display());
  };
  // One run traced: its statements and its requests.
  restore();
  const std::size_t before = fake.received_texts().size();
  std::vector<std::string> statements;
  {
    auto launched = attempt();
    auto watcher = stop.watch();
    statements = bench_support::traced_statements(sdb, [&] {
      auto done = io.run(runtime::run_native_thread(sdb, "d0", std::string(kMachineGeneration), launched,
                                                    runtime::dispatch_scope(project), c, watcher, pool));
      if (!done) fail(done.error());
    });
  }
  const auto requests = bench_support::sent_requests(fake, before);
  {
    auto ended = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0");
    if (!ended || ended->phase != vorlith_machine::machine_attempts::MachineAttemptPhase::terminal)
      fail("the run did not end the attempt");
  }
  if (requests.empty() || statements.empty()) fail("nothing traced");

  auto ours = [&] {
    restore();
    return thread_run();
  };
  // The two parts of the floor apart, to show where its time goes.
  std::vector<double> statement_ms, request_ms;
  auto bare = [&] {
    restore();
    statement_ms.push_back(bench_support::bare_statements(sdb, statements));
    request_ms.push_back(io.bare_requests(c, requests));
    return statement_ms.back() + request_ms.back();
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  std::string methods;
  for (const auto& [method, params] : requests) methods += (methods.empty() ? "" : ",") + method;
  bench_support::report_ratio_ms(
      "run_native_thread", "the same requests and statements bare", sides, 1.3,
      bench_support::field("requests", methods) +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f") +
          bench_support::field("baseline_statements_median_ms", bench_support::median(statement_ms)) +
          bench_support::field("baseline_requests_median_ms", bench_support::median(request_ms)));
  return 0;
}
