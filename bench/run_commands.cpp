// A user's task command and the confirmation of a branch's cancellation,
// each beside the least work it could do instead.
//
// accept_task_command of a run-wide steer over a run of five branches, three
// of them running natively (a followup queued for each), is timed beside
// the statements it runs, recorded from the connection's trace with their
// values written in and run bare. Every sample starts from the same rows
// (what the previous one added is removed outside the timing). The target
// is at most 2x.
//
// confirm_cancel_job of a dispatched stop whose branch has a live tmux
// session of the recorded incarnation (on a tmux server of this program's
// own: TMUX_TMPDIR is a temporary directory) is timed beside the tmux calls
// its incarnation-safe kill makes, run bare at the confirmation's own
// polling period: the session list (in the kill's own format) that finds
// the incarnation, the kill by the found id, the list polled until the
// incarnation is gone, and has-session polled until the name is gone. The
// target is at most 1.2x. A kill by name alone (`kill-session` of the exact
// target and `has-session` polled until gone), which cannot tell the
// recorded session from a new one of the same name, is shown beside it
// without a target.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/types/run_command.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_supervisor/claims/cancel_confirmation.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/fixtures/job_states.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_terminal/supervision.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using bench_support::run;
namespace supervisor_sql = vorlith_supervisor::statements;

constexpr int kSteerRounds = 41;
constexpr int kConfirmRounds = 21;
constexpr std::int64_t kNow = 5000;
constexpr std::int64_t kFarLease = 4'000'000'000'000;
// The confirmation's own polling period while a killed session goes away.
constexpr auto kPollPeriod = 25ms;
const std::string kIncarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";

using bench_support::fail;

SessionDb open_run(const fs::path& path, const std::string& run_id) {
  auto opened = SessionDb::open(path);
  if (!opened) fail(opened.error().display());
  bench_support::seed_parent(opened->lock_connection().db());
  if (auto created = create_supervised_run(*opened, bench_support::five_fork_run(run_id, "codex"), 1000); !created)
    fail(created.error().display());
  auto locked = opened->lock_connection();
  // Every launch dispatched at 1500 and complete, through the store's own lease and completion; the run and its
  // branches run, as their creation leaves them.
  for (int k = 0; k < 5; ++k) {
    const std::string job = launch_job(run_id + "-d" + std::to_string(k)).id;
    run(locked.db(), supervisor_sql::kLeaseControlJob, job, "o", kFarLease, std::int64_t{1500});
    run(locked.db(), supervisor_sql::kCompleteLeasedJob, job, std::int64_t{1500});
  }
  return std::move(*opened);
}

// What a command accepted at kNow added, gone again: the per-round reset.
void forget_command(sqlite3* db) {
  if (auto forgot = vorlith_supervisor::fixtures::forget_jobs_and_events_since(db, kNow); !forgot)
    fail(forgot.error().display());
}

void steer(const fs::path& base) {
  auto db = open_run(base / "steer.db", "s");
  {
    auto locked = db.lock_connection();
    // Branches 0..2 run natively: the journal reaches a running attempt only through a live launch.
    const std::string prompt_sha256(64, 'a');
    for (int k = 0; k < 3; ++k) {
      const std::string n = std::to_string(k);
      const std::string dispatch = "s-d" + n;
      const std::string job = launch_job(dispatch).id;
      const std::string fork = "s-f" + n;
      const std::string thread = "th-" + dispatch;
      const std::string turn = "tu-" + dispatch;
      if (auto seeded = vorlith_machine::fixtures::seed_machine_attempt(
              locked.db(), {dispatch, job, "s", fork, "h", "c", "{}", prompt_sha256, 1, {}}, "running", thread, turn);
          !seeded)
        fail(seeded.error().display());
    }
  }
  const vorlith_core::types::RunCommand command{
      vorlith_core::types::RunCommand::Steer{"Use the faster path and keep the old one as a fallback.", std::nullopt}};
  auto forget = [&] {
    auto locked = db.lock_connection();
    forget_command(locked.db());
  };
  auto accept = [&] {
    auto receipt = accept_task_command(db, "ws", "s", "req-1", command, kNow);
    if (!receipt) fail(receipt.error().display());
    if (receipt->replayed) fail("the steer was taken for a replay");
  };
  std::vector<std::string> statements;
  {
    sqlite3* handle = db.lock_connection().db();
    statements = bench_support::traced_statements(handle, accept);
  }
  {
    auto locked = db.lock_connection();
    // A check of the steer's outcome, outside the timing: one follow-up pending for each native branch, none
    // for the others.
    for (int k = 0; k < 5; ++k) {
      const std::string dispatch = "s-d" + std::to_string(k);
      const std::int64_t pending =
          bench_support::scalar(locked.db(), vorlith_machine::statements::kPendingControlJobCount, dispatch);
      if (pending != (k < 3 ? 1 : 0)) fail("the steer queued " + std::to_string(pending) + " for " + dispatch);
    }
  }
  auto ours = [&] {
    forget();
    return bench_support::timed_ms(accept);
  };
  auto bare = [&] {
    forget();
    auto locked = db.lock_connection();
    return bench_support::timed_ms([&] {
      if (bench_support::run_bare(locked.db(), statements) == 0) fail("read nothing");
    });
  };
  const auto sides = bench_support::alternate(kSteerRounds, ours, bare);
  const std::string operation = "accept_task_command run-wide steer over 3 native branches (" +
                                std::to_string(statements.size()) + " statements)";
  bench_support::report_us(operation.c_str(), "its statements bare", sides, 2.0);
}

// tmux on the server of `dir`; its exit status (-1 when it could not run).
int tmux(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "/usr/bin/tmux";
  launch.argv = {"tmux"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = std::vector<std::string>{"TMUX_TMPDIR=" + dir, "PATH=/usr/bin:/bin", "HOME=" + dir};
  auto r = vorlith_platform::run_process(launch, {});
  if (!r) return -1;
  if (out) *out = r->out;
  return r->status;
}

void confirmation(const fs::path& base) {
  const std::string dir = (base / "tmux").string();
  fs::create_directories(dir);
  // The confirmation's tmux calls find this server through the environment.
  if (::setenv("TMUX_TMPDIR", dir.c_str(), 1) != 0) fail("setenv");
  struct Server {
    std::string dir;
    ~Server() { (void)tmux(dir, {"kill-server"}); }
  } server{dir};

  auto db = open_run(base / "confirm.db", "c");
  const std::string base_oid(40, 'b');
  const vorlith_supervisor::fixtures::StuckTmuxFork stuck_fork{"c", "c-f0", "/w/c-f0", "/src/.git", base_oid, 1600,
                                                               kIncarnation};
  {
    auto locked = db.lock_connection();
    // Branch 0 stuck in its tmux tile: the store gets there only through a terminal launch and a stale scan.
    if (auto stuck = vorlith_supervisor::fixtures::mark_fork_stuck_in_tmux(locked.db(), stuck_fork); !stuck)
      fail(stuck.error().display());
    run(locked.db(), vorlith_supervisor::statements::kInsertCancelJob, "cx", "c", "c-f0", "key:cx",
        SupervisorControlPayload::cancel("c", "c-f0", 1, "c-d0", "c-t0").serialize(), std::int64_t{1000});
  }
  auto claimed = claim_control_jobs(db, "cancel_branch", "o", 5, 300000, 2000);
  if (!claimed || claimed->size() != 1) fail(claimed ? "claimed " + std::to_string(claimed->size()) : claimed.error().display());
  const std::optional<std::int64_t> lease_until = claimed->front().lease_until;
  if (!lease_until) fail("the stop was claimed without a lease");
  constexpr std::int64_t kDispatchedAt = 2000;
  if (auto begun = begin_control_dispatch(db, "cx", "o", kDispatchedAt); !begun) fail(begun.error().display());

  // The stop dispatched and not yet confirmed, as after the claim and the
  // begin above, and nothing its confirmation wrote: the per-round reset,
  // since no store operation undoes a confirmation.
  auto restore = [&](sqlite3* handle) {
    if (auto leased = vorlith_supervisor::fixtures::lease_job_again(handle, "cx", "o", *lease_until, kDispatchedAt);
        !leased)
      fail(leased.error().display());
    if (auto stuck = vorlith_supervisor::fixtures::mark_fork_stuck_in_tmux(handle, stuck_fork); !stuck)
      fail(stuck.error().display());
    forget_command(handle);
  };
  auto live_session = [&] {
    if (tmux(dir, {"new-session", "-d", "-s", "c-t0", "sleep 1000"}) != 0) fail("tmux new-session");
    if (tmux(dir, {"set-option", "-t", "c-t0", "@vorlith_incarnation", kIncarnation}) != 0) fail("tmux set-option");
  };
  auto gone = [&] { return tmux(dir, {"has-session", "-t", "=c-t0"}) != 0; };

  vorlith_pty::PtyManagerOptions options;
  options.tmux_available = true;
  vorlith_pty::PtyManager manager(options);
  vorlith_terminal::PtyBranchTerminals terminals(manager);
  auto ours = [&] {
    {
      auto locked = db.lock_connection();
      restore(locked.db());
    }
    live_session();
    const double ms = bench_support::timed_ms([&] {
      auto confirmed = confirm_cancel_job(db, terminals, "cx", "o", kNow);
      if (!confirmed) fail(confirmed.error());
    });
    if (!gone()) fail("the confirmation left the session alive");
    return ms;
  };
  // The calls of the incarnation-safe kill, bare.
  auto safe_kill = [&] {
    live_session();
    const std::vector<std::string> list = {"list-sessions", "-F", std::string(vorlith_pty::kTmuxIncarnationListFormat)};
    // The id on the line of the incarnation; empty when no line carries it.
    auto find = [&] {
      std::string out;
      if (tmux(dir, list, &out) != 0) return std::string();
      const std::string tail = "|" + kIncarnation + "\n";
      const std::size_t at = out.find(tail);
      if (at == std::string::npos) return std::string();
      const std::size_t line = out.rfind('\n', at) + 1;
      const std::size_t id = out.find('|', line) + 1;
      return out.substr(id, at - id);
    };
    return bench_support::timed_ms([&] {
      const std::string id = find();
      if (id.empty()) fail("tmux list-sessions found no incarnation");
      if (tmux(dir, {"kill-session", "-t", id}) != 0) fail("tmux kill-session");
      while (!find().empty()) std::this_thread::sleep_for(kPollPeriod);
      while (!gone()) std::this_thread::sleep_for(kPollPeriod);
    });
  };
  // A kill by name alone, shown beside.
  auto by_name = [&] {
    live_session();
    return bench_support::timed_ms([&] {
      if (tmux(dir, {"kill-session", "-t", "=c-t0"}) != 0) fail("tmux kill-session");
      while (!gone()) std::this_thread::sleep_for(kPollPeriod);
    });
  };
  const auto medians = bench_support::rotate(kConfirmRounds, {ours, safe_kill, by_name});
  bench_support::report_us("confirm_cancel_job with a live session of the recorded incarnation",
                           "its tmux calls bare: list-sessions, kill-session by id, list polled until the "
                           "incarnation is gone, has-session polled until the name is gone",
                           {medians[0], medians[1]}, 1.2);
  bench_support::report_untargeted("confirm_cancel_job beside: a kill by name alone", medians[2] * 1000, "us", "", 0,
                                   bench_support::field("calls", "kill-session of the exact target, has-session "
                                                                 "polled until gone"));
  ::unsetenv("TMUX_TMPDIR");
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-commands");
  steer(scratch.base);
  confirmation(scratch.base);
  return 0;
}
