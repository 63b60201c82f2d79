// A validation checkout beside git's own checkout of the same tree. A
// 5,000-file tree (nested directories, some executables, a few links)
// written by materialize_frozen_tree into a fresh directory, beside
// "git worktree add --detach" of the commit into a fresh path (its
// registration pruned after each round), in alternating rounds, medians
// kept; the target is within 1.5x. Prints one JSON line.
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "vorlith_git/frozen_tree.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "validation_checkout";
constexpr int kFiles = 5'000;
constexpr int kRounds = 5;
constexpr double kTargetRatio = 1.5;

void sh(const std::string& command) { bench_support::sh_or_fail(kName, command); }

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-validation-checkout");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  bench_support::make_generated_repository(kName, repo, {.files = kFiles, .dirs = 40, .subdirs = 9, .links = true});
  const std::string commit = bench_support::git_text(kName, repo, {"rev-parse", "HEAD"});
  const std::string tree = bench_support::git_text(kName, repo, {"rev-parse", "HEAD^{tree}"});

  int round = 0;
  auto fresh = [&] { return root + "/out" + std::to_string(round++); };
  auto checkout = bench_support::alternate(
      kRounds,
      [&] {
        const std::string dest = fresh();
        fs::create_directories(dest);
        const auto watch = bench_support::supervision(kName);
        const double ms = bench_support::timed_ms([&] {
          auto written = vorlith_git::materialize_frozen_tree(repo, dest, tree, watch);
          if (!written) bench_support::fail(written.error());
        });
        fs::remove_all(dest);
        return ms;
      },
      [&] {
        const std::string dest = fresh();
        const double ms = bench_support::timed_ms(
            [&] { sh("git -C '" + repo + "' worktree add -q --detach '" + dest + "' " + commit); });
        fs::remove_all(dest);
        sh("git -C '" + repo + "' worktree prune");
        return ms;
      });

  bench_support::report_ratio_ms("validation_checkout", "worktree_add", checkout, kTargetRatio,
                                 bench_support::field("files", kFiles, "%.0f"));
  return 0;
}
