// A validation checkout beside git's own checkout of the same tree. A
// 5,000-file tree (nested directories, some executables, a few links)
// written by materialize_frozen_tree into a fresh directory, beside
// "git worktree add --detach" of the commit into a fresh path (its
// registration pruned after each round), in alternating rounds, medians
// kept; the target is within 1.5x. Prints one JSON line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5'000;
constexpr int kRounds = 5;
constexpr double kTargetRatio = 1.5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "validation_checkout: %s\n", what.c_str());
  std::exit(1);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

std::string git_text(const std::string& repo, std::initializer_list<std::string_view> args) {
  auto text = vorlith_git::read_git_text(repo, args);
  if (!text) fail(text.error());
  return *text;
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-validation-checkout");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  fs::create_directories(repo);
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = repo + "/d" + std::to_string(i % 40) + "/e" + std::to_string(i % 9);
    fs::create_directories(dir);
    const std::string path = dir + "/f" + std::to_string(i);
    if (i % 500 == 7) {
      fs::create_symlink("f" + std::to_string(i - 1), path);
      continue;
    }
    std::ofstream(path) << std::string(64 + (i * 37) % 4000, static_cast<char>('a' + i % 26)) << '\n';
    if (i % 10 == 0) fs::permissions(path, fs::perms(0755));
  }
  sh("cd '" + repo +
     "' && git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.com commit -q -m base");
  const std::string commit = git_text(repo, {"rev-parse", "HEAD"});
  const std::string tree = git_text(repo, {"rev-parse", "HEAD^{tree}"});

  int round = 0;
  auto fresh = [&] { return root + "/out" + std::to_string(round++); };
  auto checkout = bench_support::alternate(
      kRounds,
      [&] {
        const std::string dest = fresh();
        fs::create_directories(dest);
        auto watch = vorlith_git::GitSupervision::start([] { return false; }, std::chrono::hours(1));
        if (!watch) fail(watch.error());
        const double ms = bench_support::timed_ms([&] {
          auto written = vorlith_git::materialize_frozen_tree(repo, dest, tree, *watch);
          if (!written) fail(written.error());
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

  std::printf("%s\n", nlohmann::json{{"benchmark", "validation_checkout"},
                                     {"files", kFiles},
                                     {"checkout_median_ms", checkout.ours},
                                     {"worktree_add_median_ms", checkout.baseline},
                                     {"ratio", checkout.ours / checkout.baseline},
                                     {"target_ratio", kTargetRatio},
                                     {"ok", checkout.ours / checkout.baseline <= kTargetRatio}}
                          .dump()
                          .c_str());
  return 0;
}
