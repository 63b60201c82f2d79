// Attempt worktrees and the winner patch's attribute check beside their
// floors, in one run, alternating, medians kept. create_deterministic_worktree
// reusing an existing worktree (its launch recorded and acknowledged on a
// real session database file) beside the six git commands it runs started
// bare (rev-parse of the top level, common directory and HEAD in the source,
// then rev-parse, symbolic-ref and rev-parse in the worktree); the target is
// within 1.3x. The two store calls alone are timed too, to show what of the
// difference is the database's. check_worktree_attributes on 1,000 paths
// beside one bare hardened check-attr with the same input; the target is
// within 1.2x. Prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/winner_patch.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

constexpr int kReuseRounds = 41;
constexpr int kAttributeRounds = 41;

using bench_support::fail;

// The shell's status covers the whole command, so with steps joined by && the first one to fail
// ends the benchmark. The text reaches the shell as it stands, without quoting.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

// Plays both roles create_deterministic_worktree asks for, so the same object is passed to it
// twice. The job and owner strings must be those open_store leased and bound. It keeps only a
// reference, so the database must outlive it.
class StoreLaunch : public vorlith_git::LaunchJobContext, public vorlith_git::MaterializationContext {
 public:
  explicit StoreLaunch(const SessionDb& db) : db_(db) {}
  std::expected<vorlith_core::types::LaunchBranchPayload, std::string> record_worktree(std::string_view cwd) override {
    // The interface carries errors as plain text, so the store's error is turned into its display
    // form here and in mark_materialized.
    auto stored = vorlith_supervisor::record_launch_worktree(db_, "job-d0", "o", cwd);
    if (!stored) return std::unexpected(stored.error().display());
    return std::move(*stored);
  }
  std::expected<void, std::string> mark_materialized(std::string_view cwd) override {
    auto marked = vorlith_supervisor::mark_worktree_materialized(db_, "job-d0", "o", cwd);
    if (!marked) return std::unexpected(marked.error().display());
    return {};
  }

 private:
  const SessionDb& db_;
};

// Builds a real database file holding a leased job with its source identity bound, the state in
// which StoreLaunch's two calls succeed. The order matters: the parent is seeded before the run,
// and the lease is taken before the binding, which names the same job and owner.
SessionDb open_store(const std::string& path, const vorlith_git::SourceRepository& source) {
  auto opened = SessionDb::open(path);
  if (!opened) fail(opened.error().display());
  {
    // The block ends the hold on the connection before create_supervised_run is handed the same
    // database; the lease below is scoped in the same way.
    auto locked = opened->lock_connection();
    if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
  }
  auto run = vorlith_testkit::one_fork_run(source.source_cwd);
  run.prompt = "task";
  if (auto created = vorlith_supervisor::create_supervised_run(*opened, run); !created)
    fail(created.error().display());
  {
    auto locked = opened->lock_connection();
    bench_support::run(locked.db(), vorlith_supervisor::statements::kLeasePendingJob, "job-d0",
                       std::int64_t{9'000'000'000'000}, "o", vorlith_persistence::session_db::unix_time_ms());
  }
  if (auto bound = vorlith_supervisor::bind_launch_source_identity(*opened, "job-d0", "o", source.source_cwd,
                                                                   source.head_oid, source.git_common_dir);
      !bound)
    fail(bound.error().display());
  // *opened is not itself a local variable, so a plain return would ask for a copy.
  return std::move(*opened);
}

// Starts git directly, found on the search path, with no shell and none of the hardened settings.
// The arguments must not be empty, since the failure message reads the first one, and any non-zero
// exit ends the benchmark.
void bare_git(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  auto run = vorlith_platform::run_process(spec);
  if (!run || run->status != 0) fail("bare git " + args.front());
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/vorlith-bench-attempt-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  // git prints resolved paths, and /tmp is a symbolic link on some systems. Working from the
  // canonical name keeps the paths built here equal to those git reports.
  const std::string dir = *vorlith_platform::canonical_path(pattern);
  const std::string repo = dir + "/source";
  // Makes one commit of 200 small files, so HEAD resolves. Name, email and the signing switch are
  // given on the command line, so the commit does not depend on the user's git configuration.
  sh("git init -q -b main " + repo + " && cd " + repo +
     " && mkdir -p src && for i in $(seq 1 200); do echo $i > src/f$i.txt; done && git add -A && "
     "git -c user.name=b -c user.email=b@b -c commit.gpgsign=false commit -q -m base");
  auto source = vorlith_git::resolve_source_identity(repo);
  if (!source) fail(source.error());
  SessionDb db = open_store(dir + "/data/sessions.db", *source);
  StoreLaunch launch(db);
  const std::string root = dir + "/owned";
  // The first call creates the worktree, outside the clock. The timed calls repeat the same
  // source, root and identifiers and so arrive at the same directory.
  auto first = vorlith_git::create_deterministic_worktree(*source, root, "r", "f0", 1, launch, launch);
  if (!first) fail(first.error());
  const std::string worktree = first->cwd;

  auto reuse = bench_support::alternate(
      kReuseRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto again = vorlith_git::create_deterministic_worktree(*source, root, "r", "f0", 1, launch, launch);
          // A different cwd would mean a new worktree had been made, and the sample would not be
          // timing reuse.
          if (!again || again->cwd != worktree) fail(again ? "another cwd" : again.error());
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          bare_git(repo, {"rev-parse", "--show-toplevel"});
          bare_git(repo, {"rev-parse", "--git-common-dir"});
          bare_git(repo, {"rev-parse", "HEAD"});
          bare_git(worktree, {"rev-parse", "--show-toplevel"});
          // symbolic-ref exits non-zero on a detached HEAD, so this step relies on the worktree
          // having a branch checked out.
          bare_git(worktree, {"symbolic-ref", "--quiet", "HEAD"});
          bare_git(worktree, {"rev-parse", "--git-common-dir"});
        });
      },
      3);
  // Timed after the alternation, on a job already recorded and marked, which is also what the
  // store sees during each reuse above. Subtracting this median from the reuse time leaves the
  // share of git and the surrounding code.
  std::vector<double> store;
  for (int i = 0; i < kReuseRounds; ++i)
    store.push_back(bench_support::timed_ms([&] {
      if (!launch.record_worktree(worktree) || !launch.mark_materialized(worktree)) fail("store calls");
    }));

  std::vector<std::string> paths;
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    // Spreads the names over 20 directories of 50 files each; number 37 becomes
    // src/dir17/changed-file-37.txt. None of them exists in the repository, which check-attr
    // accepts because it works on names.
    paths.push_back("src/dir" + std::to_string(i % 20) + "/changed-file-" + std::to_string(i) + ".txt");
    input += paths.back();
    // With -z each path ends in a NUL. It must be appended as a character, since the string
    // literal would count as empty and add nothing.
    input += '\0';
  }
  auto attributes = bench_support::alternate(
      kAttributeRounds,
      [&] {
        return bench_support::timed_ms([&] {
          if (auto ok = vorlith_git::check_worktree_attributes(repo, paths, ""); !ok) fail(ok.error());
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          auto command = vorlith_git::hardened_command(repo);
          command.arg("check-attr").arg("-z").arg("--stdin");
          // Six attributes for each of 1,000 paths make 6,000 answers for git to write.
          for (auto a : {"filter", "working-tree-encoding", "ident", "eol", "text", "crlf"}) command.arg(a);
          vorlith_platform::RunLimits limits;
          limits.stdin_data = input;
          auto run = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
          if (!run || run->status != 0) fail("bare check-attr");
        });
      },
      3);

  bench_support::report_ratio_ms("attempt_worktree.reuse", "bare_git", reuse, 1.3,
                                 bench_support::field("store_calls_ms", bench_support::median(store)));
  bench_support::report_ratio_ms("attempt_worktree.attributes_1000", "bare_check_attr", attributes, 1.2);
  // The source, the worktree and the database all live under dir. The database is still open here;
  // POSIX lets an open file be unlinked.
  fs::remove_all(dir);
  return 0;
}
