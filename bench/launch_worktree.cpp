// A repeated launch worktree materialisation beside its floor. A leased
// launch of a plain supervised run whose worktree exists is materialised
// again (identity re-verified, worktree confirmed, reservation and
// acknowledgement repeated), beside the same store calls and the same git
// commands (captured once, then started bare from their directories), in
// alternating rounds, medians kept; the target is within 1.3x. Prints one
// JSON line.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/launch_worktree.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

// Rounds handed to alternate for the two sides; each round runs a full materialisation and a bare
// repeat, so raising this lengthens the bench on both sides.
constexpr int kRounds = 21;

using bench_support::fail;

// Runs a setup command through the shell and ends the bench on any non-zero status, so later steps
// can rely on the repository being there.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

// Wall-clock milliseconds since the epoch, used for the lease's times; the measured durations come
// from timed_ms instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The connection lock lasts until this returns, so the run's creation that follows can take the
// connection itself.
void seed_parent(const SessionDb& db) {
  auto locked = db.lock_connection();
  if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
}

// One recorded git start: its directory, and its arguments without the program name, which replay
// puts back as argv[0].
struct GitRun {
  std::string cwd;
  std::vector<std::string> args;
};

// The git runs of one materialisation, as a logging "git" first in PATH saw
// them: one file per run holding its directory and arguments, NUL-separated.
std::vector<GitRun> capture_git_runs(const std::string& scratch, const std::function<void()>& work) {
  const std::string bin = scratch + "/spy-bin";
  const std::string log = scratch + "/spy-log";
  fs::create_directories(bin);
  fs::create_directories(log);
  // An absolute path keeps the wrapper's exec from searching PATH, where the wrapper itself stands
  // first.
  const std::string real = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "git";
  // printf repeats its format for each argument, so every field ends in a NUL and spaces or
  // newlines inside arguments survive. The file name is the start time in nanoseconds, then the
  // shell's pid, which keeps runs apart. exec hands git's output and exit status to the caller
  // unchanged.
  std::ofstream(bin + "/git") << "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"$@\" > '" << log
                              << "'/$(date +%s%N)-$$\nexec " << real << " \"$@\"\n";
  fs::permissions(bin + "/git", fs::perms::owner_all);
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  work();
  ::setenv("PATH", old_path.c_str(), 1);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(log)) names.push_back(entry.path().string());
  // Directory order is unspecified; the names begin with the start time, so sorting them restores
  // the order in which git was started.
  std::sort(names.begin(), names.end());
  std::vector<GitRun> runs;
  for (const auto& name : names) {
    std::ifstream in(name, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    GitRun run;
    std::size_t at = 0;
    // The first field is the directory, the rest are arguments. For "/r", "status", "-s" the NULs
    // stand at 2, 9 and 12; the search from 13 finds none and the loop ends. An empty argument is
    // kept, since cwd is already filled by then.
    for (std::size_t end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
      if (run.cwd.empty()) run.cwd = text.substr(at, end - at);
      else run.args.push_back(text.substr(at, end - at));
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Starts the captured commands one after another in their recorded order, through the same PATH
// lookup but without the logging wrapper.
void replay(const std::vector<GitRun>& runs) {
  for (const auto& run : runs) {
    vorlith_platform::ProcessSpec spec;
    spec.program = "git";
    spec.search_path = true;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
    spec.cwd = run.cwd;
    vorlith_platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(1);
    auto done = vorlith_platform::run_process(spec, limits);
    if (!done) fail("bare git did not run");
  }
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-launch-worktree");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  fs::create_directories(repo);
  // 200 files over ten directories, 20 in each. Lengths differ by one byte, from 201 for f0 to 400
  // for f199 with the newline, so no two files share a blob.
  for (int i = 0; i < 200; ++i) {
    const std::string dir = repo + "/d" + std::to_string(i % 10);
    fs::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i)) << std::string(200 + i, 'x') << '\n';
  }
  // The identity is passed on the command line, so the commit does not depend on the machine's git
  // configuration.
  sh("cd '" + repo +
     "' && git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.com commit -q -m base");

  auto opened = SessionDb::open(root + "/profile/sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  seed_parent(db);
  auto run = vorlith_testkit::one_fork_run(repo);
  if (auto created = vorlith_supervisor::create_supervised_run(db, run); !created) fail(created.error().display());
  {
    // Leases the job to "o" for an hour; every later call names the same job and owner. The block
    // ends the connection lock before materialize uses the database.
    auto locked = db.lock_connection();
    bench_support::run(locked.db(), vorlith_supervisor::statements::kLeasePendingJob, "job-d0",
                       now_ms() + 3'600'000, "o", now_ms());
  }

  const fs::path profile = root + "/profile";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto materialize = [&] {
    auto done = vorlith_supervised_runs::materialize_launch_worktree(db, "job-d0", "o", profile, cancel);
    if (!done) fail(done.error());
    return *done;
  };
  // This first call creates the worktree, so it must come before the capture and the timing, which
  // both measure repeats.
  const std::string payload = materialize();
  const std::string cwd = nlohmann::json::parse(payload).at("cwd");
  const auto runs = capture_git_runs(root, [&] { (void)materialize(); });

  // The store calls of a repeat, made directly.
  const auto statements = [&] {
    if (!vorlith_supervisor::load_launch_job(db, "job-d0", "o")) fail("load_launch_job");
    if (!vorlith_supervisor::load_launch_source(db, "job-d0", "o")) fail("load_launch_source");
    if (!vorlith_supervisor::load_launch_plan(db, "job-d0", "o")) fail("load_launch_plan");
    if (!vorlith_supervisor::record_launch_worktree(db, "job-d0", "o", cwd)) fail("record_launch_worktree");
    if (!vorlith_supervisor::mark_worktree_materialized(db, "job-d0", "o", cwd)) fail("mark_worktree_materialized");
  };

  auto sides = bench_support::alternate(
      kRounds, [&] { return bench_support::timed_ms([&] { (void)materialize(); }); },
      [&] {
        // The store calls run first and all git commands after them, so the bare side has the same
        // work but not its interleaving. Neither side resets anything between rounds, because a
        // repeat starts from the worktree and rows already present.
        return bench_support::timed_ms([&] {
          statements();
          replay(runs);
        });
      },
      2);

  bench_support::report_ratio_ms("launch_worktree.repeat", "bare", sides, 1.3,
                                 bench_support::field("git_runs", static_cast<double>(runs.size()), "%.0f"));
  return 0;
}
