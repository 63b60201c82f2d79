// Two supervisor worker commands through the built host, beside their
// floors. supervisor_materialize_launch_worktree makes a fresh attempt
// worktree of a 2,000-file repository for a new leased launch each round,
// beside the same `git worktree add` run bare (target: within 1.3x).
// supervisor_invoke_wake runs a fresh wake job's turn against the scripted
// loopback provider, beside run_supervisor_wake called bare in this process
// on a database of its own against the same provider (target: within 1.2x).
// The worker start every backend command pays (list_personas beside
// host_status) is timed too, and each ratio is also given without it.
// One run, the sides alternating, medians. Prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench_host.hpp"
#include "bench_machine_store.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_agent/chat/supervisor_wake.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = vorlith_testkit::http;
using nlohmann::json;
using vorlith_persistence::session_db::SessionDb;

constexpr int kRounds = 15;
constexpr int kFiles = 2000;

using bench_support::fail;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void git(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(2);
  auto done = vorlith_platform::run_process(spec, limits);
  if (!done || done->status != 0) fail("git " + args.front() + " failed");
}

// A run `id` of the parent session with one codex branch in `cwd`.
void make_run(const SessionDb& db, const std::string& id, const std::string& cwd) {
  vorlith_supervisor::SupervisedRunRequest run;
  run.id = id;
  run.workspace_id = "ws";
  run.prompt = "the shared task";
  run.merge_strategy = "best-of-n";
  run.policy_json = "{}";
  run.parent_session_id = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  run.max_forks = 1;
  vorlith_supervisor::SupervisedForkRequest fork;
  fork.id = id + "-f0";
  fork.run_id = id;
  fork.tile_id = id + "-t0";
  fork.label = "label";
  fork.agent_type = "codex";
  fork.task_text = "task";
  fork.cwd = cwd;
  fork.dispatch_id = id + "-d0";
  fork.goal_text = "goal";
  fork.success_criteria_json = R"(["it works"])";
  fork.validator_recipe = "git_integrity";
  run.forks.push_back(fork);
  // The memory work that follows a wake turn writes in the background, and
  // run creation's transaction, once it has read, cannot wait for another
  // writer (SQLite answers "database is locked" at once); the setup tries
  // again, outside the timed part.
  for (int attempt = 0;; ++attempt) {
    auto created = vorlith_supervisor::create_supervised_run(db, run, now_ms());
    if (created) break;
    if (attempt == 100 || created.error().display().find("locked") == std::string::npos)
      fail("run " + id + ": " + created.error().display());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Run creation queues the launch and no wake: each benchmark queues its own.
}

// Run `id` running, with a wake job `id`-wake over its events leased by "o".
std::string make_wake(const SessionDb& db, const std::string& id) {
  make_run(db, id, "/src");
  std::int64_t last = 0;
  {
    auto locked = db.lock_connection();
    // The launch done (the branch runs from its creation on): the store gets there only through a dispatch, not
    // measured here.
    if (auto done = vorlith_supervisor::fixtures::complete_launch_as_dispatched(locked.db(), "job-" + id + "-d0", 1500);
        !done)
      fail("launch of " + id + ": " + done.error().display());
    last = bench_support::scalar(locked.db(), bench_support::machine_sql::kLastEventSeq, id);
  }
  const json payload{{"schema_version", 1},
                     {"run_id", id},
                     {"parent_session_id", "00000000000000000000000000000001"},
                     {"event_from_seq", 1},
                     {"event_to_seq", last}};
  const std::string job = id + "-wake";
  auto locked = db.lock_connection();
  bench_support::run(locked.db(), bench_support::supervisor_sql::kInsertWake, job, id, "key-" + job, payload.dump(),
                     std::int64_t{0}, std::int64_t{0});
  bench_support::run(locked.db(), bench_support::supervisor_sql::kLeasePendingJob, job, now_ms() + 3'600'000, "o",
                     std::int64_t{0});
  return job;
}

SessionDb open_db(const std::string& path) {
  auto opened = SessionDb::open(path);
  if (!opened) fail(path + ": " + opened.error().display());
  return std::move(*opened);
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-supervisor-worker");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = repo + "/d" + std::to_string(i % 40);
    fs::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << std::string(200 + i % 300, 'x') << '\n';
  }
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m", "base"});

  const std::string data = root + "/data";
  fs::create_directories(data);
  SessionDb db = open_db(data + "/sessions.db");
  bench_support::seed_parent(db.lock_connection().db());
  bench_support::BenchHost host("supervisor_worker_commands", data);

  // ---- materialisation: a new launch each round.
  int launches = 0;
  int bare = 0;
  fs::create_directories(root + "/bare");
  auto materialize = [&] {
    const std::string id = "m" + std::to_string(launches++);
    make_run(db, id, repo);
    {
      auto locked = db.lock_connection();
      bench_support::run(locked.db(), bench_support::supervisor_sql::kLeasePendingJob, "job-" + id + "-d0",
                         now_ms() + 3'600'000, "o", now_ms());
    }
    const json args = {{"job_id", "job-" + id + "-d0"}, {"lease_owner", "o"}};
    return bench_support::timed_ms([&] {
      auto answer = json::parse(host.round_trip("backend_invoke", {{"command", "supervisor_materialize_launch_worktree"},
                                                                   {"args", args}}));
      if (!answer.value("ok", false)) fail("materialise: " + answer.dump());
    });
  };
  auto worktree_add = [&] {
    const std::string n = std::to_string(bare++);
    return bench_support::timed_ms(
        [&] { git(repo, {"worktree", "add", "-q", "-b", "bare-" + n, root + "/bare/" + n, "HEAD"}); });
  };
  const auto worktrees = bench_support::alternate(kRounds, materialize, worktree_add, 1);

  // ---- the wake: a fresh job each round, on both sides.
  http::ScriptedProvider model{http::WireStyle::Anthropic};
  json config = model.config();
  config["memory_auto_inject"] = false;
  // The bare wake's database is written by one connection and read by
  // another, as the host's is: the benchmark sets each job up through a
  // connection of its own, and the host's connection then finds its cached
  // pages stale. A wake on the connection that just wrote them would run on
  // a warm cache the host never has.
  const SessionDb bare_setup = open_db(root + "/bare-data/sessions.db");
  bench_support::seed_parent(bare_setup.lock_connection().db());
  const SessionDb bare_db = open_db(root + "/bare-data/sessions.db");
  if (!vorlith_persistence::session_db::install_process_session_db(bare_db)) fail("process session db");
  auto answer_decision = [&] {
    model.push(http::ScriptedAnswer::calling(
        {{"c1", "submit_supervisor_decision", {{"report", "Both branches are working."}, {"actions", json::array()}}}}));
  };
  int wakes = 0;
  auto wake = [&] {
    const std::string job = make_wake(db, "w" + std::to_string(wakes++));
    answer_decision();
    const json args = {{"job_id", job}, {"lease_owner", "o"}, {"config", config}};
    return bench_support::timed_ms([&] {
      auto answer = json::parse(host.round_trip("backend_invoke", {{"command", "supervisor_invoke_wake"}, {"args", args}}));
      if (!answer.value("ok", false)) fail("wake: " + answer.dump());
    });
  };
  int bare_wakes = 0;
  auto bare_wake = [&] {
    vorlith_agent::chat::WakeArgs args;
    args.job_id = make_wake(bare_setup, "b" + std::to_string(bare_wakes++));
    args.lease_owner = "o";
    auto parsed = vorlith_core::record::from_value<vorlith_core::types::AgentApiConfig>(config);
    if (!parsed) fail("config");
    args.config = std::move(*parsed);
    answer_decision();
    return bench_support::timed_ms([&] {
      auto outcome = vorlith_agent::chat::run_supervisor_wake(args);
      if (!outcome) fail("bare wake: " + outcome.error().display());
    });
  };
  const auto wakes_sides = bench_support::alternate(kRounds, wake, bare_wake, 1);
  // The floor every backend command pays, which the bare sides do not: the
  // worker and its deadline watchdog, beside a host_status round trip.
  const auto worker = bench_support::time_worker_start(host, kRounds);
  const auto without_worker = [&](bench_support::Sides sides) {
    return (sides.ours - worker.list_personas + worker.host_status) / sides.baseline;
  };

  const std::string worker_fields = bench_support::fields_of(
      json{{"list_personas_median_ms", worker.list_personas}, {"host_status_median_ms", worker.host_status}});
  bench_support::report_ratio_ms(
      "supervisor_worker_commands.materialize", "worktree_add", worktrees, 1.3,
      bench_support::fields_of(json{{"files", kFiles}, {"ratio_without_worker_start", without_worker(worktrees)}}) +
          worker_fields);
  bench_support::report_ratio_ms(
      "supervisor_worker_commands.wake", "bare_wake", wakes_sides, 1.2,
      bench_support::fields_of(json{{"ratio_without_worker_start", without_worker(wakes_sides)}}) + worker_fields);
  return 0;
}
