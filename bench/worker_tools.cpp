// Headless workers against the work they cannot do without, in one run:
// - one collect_worker evaluation (wait_ms 0) of a running worker launched
//   by its real launcher in a tmux server of the benchmark's own: the task
//   read, the pane captured, the receipts read and the process's start time
//   asked of /bin/ps; beside `/bin/ps`, the same receipt reads and one
//   `tmux capture-pane` run bare; target within 1.2x;
// - dispatch_codex of a worker task (identity, workspace, task file and launcher
//   written exclusively, the task prepared), beside the two files written
//   and `prepare_worker_task` called bare; target within 1.5x. Reported
//   beside it: against the same durable writes with the workspace's row
//   (`upsert_workspace`) written bare as well, and the floor, the bare
//   side with the whole workspace lookup each dispatch makes (the directory
//   made canonical, its parents searched for a repository, its row written),
//   against dispatch_codex and against the bare side.
// Each side runs in alternating rounds, medians kept. Prints one JSON line
// per measurement.
//
// Fairness of the dispatch pairs: both sides write their files into the same
// directory and their rows under random keys of the same shape, so neither
// gets cheaper directory or index inserts; the tool call is built and its
// answer read outside the timed loop. The store's automatic checkpoint (its
// only fsyncs, some 20 ms) lands in about one round in seven, on one side or
// the other; the medians stand apart from it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/fixtures/worker_tasks.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
namespace worker = vorlith_agent::tools::builtin::worker;
using nlohmann::json;
using vorlith_agent::tools::ToolResult;
using vorlith_providers::ToolCall;

constexpr int kCollectRounds = 41;
constexpr int kDispatchRounds = 41;
// Dispatches timed per sample: one turn's worth.
constexpr int kDispatchesPerSample = static_cast<int>(sdb::kWorkersPerTurnLimit);
constexpr std::string_view kSpec = "Implement the thing the issue describes, with tests.\n";

// Holds its input and stays running until the tmux server goes.
constexpr std::string_view kFakeCodex = "#!/bin/sh\ncat >/dev/null\nexec sleep 3600\n";

using bench_support::fail;

std::string tmux(std::vector<std::string> args) {
  vorlith_platform::ProcessSpec launch{.program = "/usr/bin/tmux", .argv = {"tmux"}};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto r = vorlith_platform::run_process(launch);
  if (!r || r->status != 0) fail("tmux " + args.front());
  return r->out;
}

// This process's environment with LC_ALL=C and TZ=UTC, as ps is run.
std::vector<std::string> ps_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    if (item.starts_with("LC_ALL=") || item.starts_with("TZ=")) continue;
    env.emplace_back(item);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("TZ=UTC");
  return env;
}

// The bare read of an evidence file: the same open, check and read.
std::size_t read_bare(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  char buffer[worker::kReceiptLimitBytes + 1];
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return filled;
}

void write_bare(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("bare write");
  if (::close(fd) != 0) fail("bare close");
}

struct Bench {
  bench_support::ScratchDir scratch{"vorlith-bench-workers"};
  sdb::SessionDb db = open_db();
  vorlith_agent::session_persist::SessionDbPersistHook hook{db};
  fs::path workspace = scratch.base / "ws";
  vorlith_agent::tools::WorkspaceTarget target;

  sdb::SessionDb open_db() {
    auto opened = sdb::SessionDb::open(scratch.base / "sessions.db");
    if (!opened) fail(opened.error().display());
    return std::move(*opened);
  }

  Bench() {
    fs::create_directories(workspace);
    if (!vorlith_persistence::profile::set_process_data_root((scratch.base / "profile").string())) fail("data root");
    auto resolved = vorlith_agent::tools::resolve_workspace_target(db, workspace.string());
    if (!resolved) fail(resolved.error());
    target = *resolved;
  }

  worker::DurableTurn new_turn() {
    vorlith_agent::session_persist::TurnBeginRequest r;
    r.workspace_id = target.workspace_id;
    r.workspace_name = "ws";
    r.agent_type = "rozozozez";
    r.provider = "anthropic";
    r.model = "m";
    auto state = hook.begin_turn(r);
    if (!state) fail("no turn");
    return {state->session_id(), state->turn_id()};
  }

  ToolCall dispatch_call(const std::string& call_id) const {
    return ToolCall{call_id, "dispatch_codex", {{"spec", kSpec}, {"cwd", workspace.string()}}};
  }

  json dispatch(const worker::DurableTurn& turn, const std::string& call_id) {
    auto result = worker::dispatch_codex(dispatch_call(call_id), db, turn);
    if (result.is_error) fail("dispatch: " + result.content);
    return json::parse(result.content);
  }

  // Prepared workers of earlier samples leave the pending count, so the
  // store's limit never ends the run; `keep` is the running worker. The
  // store cancels open workers only all together, at shutdown, which would
  // end the running one too.
  void retire_prepared(const std::string& keep) {
    auto locked = db.lock_connection();
    if (auto ok = sdb::fixtures::cancel_prepared_worker_tasks_except(locked.db(), keep); !ok)
      fail(ok.error().display());
  }
};

}  // namespace

int main() {
  Bench bench;
  const fs::path bin = bench.scratch.base / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "codex") << kFakeCodex;
  ::chmod((bin / "codex").c_str(), 0755);
  // The tmux server takes the PATH of the client that starts it.
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  const fs::path sockets = bench.scratch.base / "tmux";
  fs::create_directories(sockets);
  ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
  ::unsetenv("TMUX");

  // ------------------------------------------------------------ collect
  const json running = bench.dispatch(bench.new_turn(), "call_running");
  const std::string tile = running["tile_id"];
  if (!sdb::bind_worker_dispatch(bench.db, tile, "action-1") ||
      !sdb::confirm_worker_dispatch(bench.db, tile, "action-1", "gen-1"))
    fail("admit");
  tmux({"-f", "/dev/null", "new-session", "-d", "-s", tile, "-x", "120", "-y", "40",
        running["launch_cmd"].get<std::string>()});
  auto paths = worker::output_paths(tile);
  if (!paths) fail(paths.error());
  for (int i = 0; !fs::exists(paths->start_receipt); ++i) {
    if (i > 60'000) fail("the worker never confirmed its start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const json start = json::parse(std::ifstream(paths->start_receipt));
  const std::string pid = std::to_string(start["pid"].get<std::int64_t>());

  const ToolCall collect{"c1", "collect_worker", {{"tile_id", tile}, {"wait_ms", 0}}};
  auto sides = bench_support::alternate(
      kCollectRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto result = worker::collect_worker(collect, bench.db, nullptr);
          if (result.is_error || result.content.find("\"done\":false") == std::string::npos)
            fail("collect: " + result.content.substr(0, 300));
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          read_bare(paths->exit_receipt);
          if (read_bare(paths->start_receipt) == 0) fail("no start receipt");
          vorlith_platform::ProcessSpec ps{.program = "/bin/ps", .argv = {"ps", "-p", pid, "-o", "lstart="}};
          ps.env = ps_environment();
          auto birth = vorlith_platform::run_process(ps);
          if (!birth || birth->status != 0) fail("ps");
          read_bare(paths->start_receipt);
          tmux({"capture-pane", "-t", "=" + tile + ":", "-p", "-J", "-S", "-60"});
        });
      });
  bench_support::report_us("collect_worker_evaluation", "ps_reads_and_capture_pane_bare", sides, 1.2);
  tmux({"kill-server"});

  // ----------------------------------------------------------- dispatch
  const std::string spec_sha256 = vorlith_core::sha256_hex(kSpec);
  // The bare files go where dispatch_codex puts its own.
  auto specs_dir = worker::orchestrator_dir("specs");
  if (!specs_dir) fail(specs_dir.error());
  const fs::path bare_dir = *specs_dir;
  const std::string launcher_text =
      worker::render_launch_script(bench.target.canonical_path, std::nullopt, "workspace-write", bare_dir / "t.md",
                                   paths->last_message, paths->exit_receipt, std::string(32, 'a'));
  // A bare task's name and nonce, random like a dispatch's and made before
  // the clock starts.
  struct BareTask {
    std::string name;
    std::string nonce;
  };
  auto random_hex = [] {
    auto bytes = vorlith_core::uuid::new_v4();
    if (!bytes) fail("entropy");
    return vorlith_core::hex_lower(*bytes);
  };
  auto bare_tasks = [&](int first) {
    std::vector<BareTask> tasks;
    for (int k = first; k < first + kDispatchesPerSample; ++k)
      tasks.push_back({fmt::format("bare-{}-{}", k, random_hex().substr(0, 8)), random_hex()});
    return tasks;
  };
  // How much of a dispatch's work the bare side makes: its durable writes
  // without the workspace's row, with the row written bare, or with the
  // whole workspace lookup.
  enum class Bare { Writes, Row, Lookup };
  sdb::WorkspaceRecord row;
  row.id = bench.target.workspace_id;
  row.name = bench.workspace.filename().string();
  row.absolute_path = bench.target.canonical_path;
  // The task file and launcher written and the task prepared, bare.
  auto bare_dispatch = [&](const worker::DurableTurn& turn, const BareTask& bare, Bare mode) {
    if (mode == Bare::Lookup && !vorlith_agent::tools::resolve_workspace_target(bench.db, bench.workspace.string()))
      fail("workspace");
    if (mode == Bare::Row) {
      row.created_at = row.last_seen_at = sdb::unix_time_ms();
      if (auto upserted = sdb::upsert_workspace(bench.db, row); !upserted) fail(upserted.error().display());
    }
    write_bare(bare_dir / (bare.name + ".md"), kSpec);
    write_bare(bare_dir / (bare.name + ".launch.sh"), launcher_text);
    sdb::WorkerTaskRecord task;
    task.tile_id = bare.name;
    task.workspace_id = bench.target.workspace_id;
    task.parent_session_id = turn.session_id;
    task.turn_id = turn.turn_id;
    task.source_cwd = bench.target.canonical_path;
    task.spec_sha256 = spec_sha256;
    task.receipt_nonce = bare.nonce;
    task.status = "prepared";
    if (auto prepared = sdb::prepare_worker_task(bench.db, task); !prepared) fail(prepared.error().display());
  };
  int next = 0;
  // One sample of dispatch_codex: a turn's worth of calls, each answer
  // only checked for an error inside the loop.
  auto dispatch_rounds = [&] {
    const auto turn = bench.new_turn();
    std::vector<ToolCall> calls;
    for (int k = next; k < next + kDispatchesPerSample; ++k)
      calls.push_back(bench.dispatch_call(fmt::format("call_{}", k)));
    next += kDispatchesPerSample;
    std::vector<ToolResult> results;
    results.reserve(calls.size());
    const double ms = bench_support::timed_ms([&] {
      for (const auto& call : calls) {
        results.push_back(worker::dispatch_codex(call, bench.db, turn));
        if (results.back().is_error) fail("dispatch: " + results.back().content);
      }
    });
    bench.retire_prepared(tile);
    return ms / kDispatchesPerSample;
  };
  auto bare_rounds = [&](Bare mode) {
    const auto turn = bench.new_turn();
    const auto tasks = bare_tasks(next);
    next += kDispatchesPerSample;
    const double ms = bench_support::timed_ms([&] {
      for (const auto& bare : tasks) bare_dispatch(turn, bare, mode);
    });
    bench.retire_prepared(tile);
    return ms / kDispatchesPerSample;
  };

  sides = bench_support::alternate(kDispatchRounds, dispatch_rounds, [&] { return bare_rounds(Bare::Writes); });
  bench_support::report_us("dispatch_codex", "file_writes_and_prepare_worker_task_bare", sides, 1.5);

  // Report only: with the workspace's row, which every dispatch records,
  // written on the bare side too.
  sides = bench_support::alternate(kDispatchRounds, dispatch_rounds, [&] { return bare_rounds(Bare::Row); });
  bench_support::report_us("dispatch_codex", "workspace_row_file_writes_and_prepare_worker_task_bare", sides, 1.5);

  // Report only: the same floor with the whole workspace lookup every
  // dispatch makes of its directory (a canonical path, the search for a
  // repository and the workspace's upsert).
  sides = bench_support::alternate(kDispatchRounds, dispatch_rounds, [&] { return bare_rounds(Bare::Lookup); });
  bench_support::report_us("dispatch_codex", "workspace_lookup_file_writes_and_prepare_worker_task_bare", sides, 1.5);

  // Report only: that floor against the bare side without the row, the
  // ratio no dispatch can beat while it records its workspace's row (the
  // write moves the row's last_seen_at, so it is made every time).
  sides = bench_support::alternate(
      kDispatchRounds, [&] { return bare_rounds(Bare::Lookup); }, [&] { return bare_rounds(Bare::Writes); });
  bench_support::report_us("workspace_lookup_file_writes_and_prepare_worker_task_bare",
                           "file_writes_and_prepare_worker_task_bare", sides, 1.5);
  return 0;
}
