// Cloud patch delivery. First a "push_branch" delivery of a one-file patch
// into a repository of 200 files with a local bare origin, beside its floor:
// the same git commands started bare through the process helper (the patch
// file written, the worktree added and removed); target within 1.1x. Then
// the patch statistics over a 50 MB patch beside a bare split into lines;
// target within 1.5x. Alternating rounds, medians kept. Prints one JSON line
// per measurement.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::cloud_chat;

// An odd count of samples has a single middle one, so the median is a measured time and not an
// average of two.
constexpr int kDeliveryRounds = 15;
constexpr int kStatsRounds = 21;

using bench_support::fail;

// Runs one git command in `dir` and returns its result with the captured output. Only a failure to
// start ends the bench here; a non-zero exit is left to the caller, which tests `status` where it
// matters.
vorlith_platform::RunResult git(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  vorlith_platform::RunLimits limits;
  // The limits are raised to the largest values their types hold, so that no timeout or output cap
  // decides how a command ends.
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  limits.max_stderr = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run) fail("git did not start");
  return std::move(*run);
}

// Drops the newline git prints after an object id or path, so that the text can be passed on as an
// argument. Without a newline, `find` gives npos and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The floor: the commands a branch delivery runs, nothing else.
void bare_delivery(const std::string& repo, const fs::path& tmp, const std::string& patch, const std::string& branch) {
  if (git(repo, {"check-ref-format", "--branch", branch}).status != 0) fail("bare check-ref-format");
  const std::string base = first_line(git(repo, {"rev-parse", "--verify", "HEAD"}).out);
  // The part after the slash names the directory: "bare/3" gives "bare-3". A name without a slash
  // is kept whole, since npos + 1 wraps to 0.
  const std::string worktree = (tmp / ("bare-" + branch.substr(branch.find('/') + 1))).string();
  // The worktree is detached, so no branch exists yet; `update-ref` creates it below, once there
  // is a commit to point it at.
  if (git(repo, {"worktree", "add", "--detach", worktree, base}).status != 0) fail("bare worktree add");
  const std::string patch_file = (tmp / "bare.patch").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before `git apply` reads it.
  std::ofstream(patch_file, std::ios::binary) << patch;
  if (git(worktree, {"apply", "--binary", "--whitespace=nowarn", patch_file}).status != 0) fail("bare apply");
  fs::remove(patch_file);
  git(worktree, {"add", "-A"});
  // The output of this command and the next is dropped; they run only for their cost. `config
  // --get` exits non-zero when the key is unset, which is no error here.
  git(worktree, {"status", "--porcelain"});
  git(worktree, {"config", "--get", "user.email"});
  // The identity is given for this one command, so the commit does not depend on a configured
  // user.
  if (git(worktree, {"-c", "user.name=Vorlith Cloud", "-c", "user.email=cloud@vorlith.dev", "commit", "-m", "m"})
          .status != 0) {
    fail("bare commit");
  }
  // The id is read in the worktree, because a commit on its detached HEAD does not move the HEAD
  // of `repo`.
  const std::string oid = first_line(git(worktree, {"rev-parse", "HEAD"}).out);
  // Worktrees share one object store, so the main repository can name the commit. This must come
  // before the push, which refers to the branch by its full ref.
  git(repo, {"update-ref", "refs/heads/" + branch, oid});
  git(repo, {"worktree", "remove", "--force", worktree});
  if (git(repo, {"push", "-u", "origin", fmt::format("refs/heads/{0}:refs/heads/{0}", branch)}).status != 0) {
    fail("bare push");
  }
  git(repo, {"remote", "get-url", "origin"});
}

// The floor of the statistics: one pass finding every line end.
std::size_t bare_line_split(std::string_view text) {
  // A last line without a newline counts, and a trailing newline adds no empty line: "a\nb" gives
  // 2, "a\n" gives 1, empty text gives 0.
  std::size_t lines = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    ++lines;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// About `n` bytes of a unified diff over many files.
std::string big_patch(std::size_t n) {
  // The fixed seed gives the same patch on each run.
  std::mt19937_64 rng(109);
  std::string out;
  // Size is checked only before a file is added, so the last one can run past `n`. One file takes
  // about 2,400 bytes (40 lines of 57 plus its headers), which the spare 4096 covers without a
  // reallocation.
  out.reserve(n + 4096);
  for (int file = 0; out.size() < n; ++file) {
    // File numbers wrap at 5000. At 50 MB there are nearly 21,000 blocks, so each path comes up at
    // least four times and the patch holds repeated names.
    out += fmt::format("diff --git a/src/file-{0}.txt b/src/file-{0}.txt\n--- a/src/file-{0}.txt\n+++ b/src/file-{0}.txt\n"
                       "@@ -1,40 +1,40 @@\n",
                       file % 5000);
    for (int i = 0; i < 40; ++i) {
      out += fmt::format("{}line {:016x} {:016x} {:016x}\n", "+- "[i % 3], rng(), rng(), rng());
    }
  }
  return out;
}

void print(const char* name, const bench_support::Sides& sides, const char* floor_name, int rounds, double target,
           nlohmann::json extra) {
  extra["rounds"] = rounds;
  bench_support::report_ratio_ms(name, floor_name, sides, target, bench_support::fields_of(extra));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-cloud-delivery");
  const fs::path tmp = scratch.base / "tmp";
  // An empty home and no system configuration keep the user's own git settings out of both sides'
  // timings.
  const fs::path home = scratch.base / "home";
  fs::create_directories(tmp);
  fs::create_directories(home);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  const std::string repo = (scratch.base / "repo").string();
  const std::string origin = (scratch.base / "origin.git").string();
  vorlith_testkit::init_git_repo(repo);
  for (int i = 0; i < 200; ++i) {
    vorlith_testkit::write_file(fmt::format("{}/src/file-{}.txt", repo, i), fmt::format("file {}\nsecond line\n", i));
  }
  vorlith_testkit::commit_all(repo, "base");
  vorlith_testkit::git_in(scratch.base.string(), {"init", "-q", "--bare", origin});
  vorlith_testkit::git_in(repo, {"remote", "add", "origin", origin});
  // The removed line and the context line must equal what the loop above writes for i = 7, or the
  // hunk does not apply.
  const std::string patch =
      "diff --git a/src/file-7.txt b/src/file-7.txt\n--- a/src/file-7.txt\n+++ b/src/file-7.txt\n"
      "@@ -1,2 +1,2 @@\n-file 7\n+file seven\n second line\n";

  // Each delivery takes the next number, as in "ours/0" and "bare/0", so no round meets a branch
  // that an earlier one pushed.
  int ours_n = 0, bare_n = 0;
  auto delivery = bench_support::alternate(
      kDeliveryRounds,
      [&] {
        return bench_support::timed_ms([&] {
          CloudSandboxDeliverPatchArgs args;
          args.cwd = repo;
          args.patch = patch;
          args.mode = "push_branch";
          args.branch_name = fmt::format("ours/{}", ours_n++);
          args.commit_message = "m";
          auto result = deliver_patch_task(args);
          if (!result) fail(result.error());
        });
      },
      [&] { return bench_support::timed_ms([&] { bare_delivery(repo, tmp, patch, fmt::format("bare/{}", bare_n++)); }); });
  print("cloud_deliver_push_branch", delivery, "bare_git_median_ms", kDeliveryRounds, 1.1, {{"repository_files", 200}});

  // Built once, outside the timed calls, so both sides read the same bytes and neither pays for
  // making them.
  const std::string text = big_patch(50 * 1000 * 1000);
  std::size_t files = 0, lines = 0;
  auto stats = bench_support::alternate(
      kStatsRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto s = patch_changed_files(text);
          files = s.changed_files.size();
        });
      },
      [&] { return bench_support::timed_ms([&] { lines = bare_line_split(text); }); });
  print("patch_changed_files", stats, "line_split_median_ms", kStatsRounds, 1.5,
        {{"patch_bytes", text.size()}, {"lines", lines}, {"changed_files", files}});
  return 0;
}
