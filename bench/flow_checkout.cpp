// A Flow input checkout's confirmation beside its floor. A worktree of a
// 10,000-file tree (nested directories, some executables) confirmed with
// confirm_flow_input_checkout, nothing to write, beside the same git
// commands started bare (HEAD, the index path, write-tree, the tree
// listing, one "hash-object --no-filters --stdin-paths" of every file, the
// untracked listing), in alternating rounds, medians kept; the target is
// within 1.2x. Beside the wall time, each side's CPU time in this process
// alone (git's excluded) shows the host's own share, which a busy machine
// blurs less. With "per-file" as a second argument, one round of one
// "hash-object" per file is timed as well, for the cost batching removes; a
// third argument sets the number of rounds. The first materialisation of
// another worktree of the tree is timed once as well. Prints one JSON line.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace {

namespace fs = std::filesystem;

// The file count; a first argument replaces it for a shorter run.
int kFiles = 10'000;
int kRounds = 5;

// CPU time, user and system, of this process's own threads.
double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall milliseconds of `f`, its own CPU milliseconds added to `cpu`.
template <class F>
double timed_with_cpu(std::vector<double>& cpu, F&& f) {
  const double before = own_cpu_ms();
  const double wall = bench_support::timed_ms(std::forward<F>(f));
  cpu.push_back(own_cpu_ms() - before);
  return wall;
}

constexpr const char* kName = "flow_checkout";

using bench_support::fail;

// The floor: each file of the checkout hashed by its own hardened git,
// its id compared.
void hash_bare(const std::string& repo, const std::string& checkout,
               const std::vector<vorlith_git::FrozenTreeEntry>& inventory) {
  for (const auto& entry : inventory) {
    auto command = vorlith_git::hardened_command(repo);
    command.arg("hash-object").arg("--no-filters").arg("--").arg(checkout + "/" + entry.path);
    vorlith_platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(1);
    limits.max_stdout = 128;
    auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
    if (!done || done->status != 0 || done->out.substr(0, entry.object_id.size()) != entry.object_id)
      fail("bare hash-object");
  }
}

vorlith_platform::RunResult run_bare(const std::string& directory, std::initializer_list<std::string_view> args,
                                     std::optional<std::string> input = std::nullopt) {
  auto command = vorlith_git::hardened_command(directory);
  for (auto arg : args) command.arg(arg);
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(10);
  limits.max_stdout = 64u << 20;
  limits.stdin_data = std::move(input);
  auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
  if (!done || done->status != 0) fail("bare git failed");
  return std::move(*done);
}

// The floor: the confirmation's git commands in its order, the files hashed
// by one git, each id compared.
void confirm_bare(const std::string& repo, const std::string& checkout, const std::string& tree,
                  const std::vector<vorlith_git::FrozenTreeEntry>& inventory) {
  run_bare(checkout, {"rev-parse", "HEAD"});
  run_bare(checkout, {"rev-parse", "--git-path", "index"});
  run_bare(checkout, {"write-tree"});
  run_bare(repo, {"ls-tree", "-r", "-z", "-l", "--full-tree", tree});
  std::string paths;
  for (const auto& entry : inventory) paths += checkout + "/" + entry.path + "\n";
  const auto ids = run_bare(repo, {"hash-object", "--no-filters", "--stdin-paths"}, std::move(paths)).out;
  std::size_t at = 0;
  for (const auto& entry : inventory) {
    if (ids.compare(at, entry.object_id.size(), entry.object_id) != 0) fail("bare hash-object");
    at += entry.object_id.size() + 1;
  }
  if (!run_bare(checkout, {"ls-files", "--others", "-z"}).out.empty()) fail("untracked files");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kFiles = std::max(1, std::atoi(argv[1]));
  if (argc > 3) kRounds = std::max(1, std::atoi(argv[3]));
  const bench_support::ScratchDir scratch("vorlith-bench-flow-checkout");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  const std::string checkout = root + "/checkout";
  bench_support::make_generated_repository(kName, repo, {.files = kFiles});
  bench_support::sh_or_fail(kName, "git -C '" + repo + "' worktree add -q --detach '" + checkout + "' HEAD");
  const std::string head = bench_support::git_text(kName, repo, {"rev-parse", "HEAD"});
  const std::string tree = bench_support::git_text(kName, repo, {"rev-parse", "HEAD^{tree}"});
  const auto inventory = bench_support::tree_inventory(kName, repo, tree);

  std::vector<double> confirm_cpu, bare_cpu;
  auto confirm = bench_support::alternate(
      kRounds,
      [&] {
        const auto watch = bench_support::supervision(kName);
        return timed_with_cpu(confirm_cpu, [&] {
          auto done = vorlith_git::confirm_flow_input_checkout(repo, checkout, tree, head, checkout, false, watch);
          if (!done) fail(done.error());
        });
      },
      [&] { return timed_with_cpu(bare_cpu, [&] { confirm_bare(repo, checkout, tree, inventory); }); }, 0);
  // The first materialisation of a fresh worktree of the same tree: every
  // file written, once.
  const std::string fresh = root + "/fresh";
  bench_support::sh_or_fail(kName, "git -C '" + repo + "' worktree add -q --detach --no-checkout '" + fresh + "' HEAD");
  const double materialise_ms = bench_support::timed_ms([&] {
    const auto watch = bench_support::supervision(kName);
    auto done = vorlith_git::confirm_flow_input_checkout(repo, fresh, tree, head, fresh, true, watch);
    if (!done) fail(done.error());
  });

  const bool per_file = argc > 2 && std::string_view(argv[2]) == "per-file";
  const double per_file_ms =
      per_file ? bench_support::timed_ms([&] { hash_bare(repo, checkout, inventory); }) : 0.0;

  bench_support::report_ratio_ms(
      "flow_checkout.confirm", "git_bare", confirm, 1.2,
      bench_support::fields_of(
          nlohmann::json{{"files", kFiles},
                         {"materialise_ms", materialise_ms},
                         {"rounds", kRounds},
                         {"confirm_own_cpu_median_ms", bench_support::median(confirm_cpu)},
                         {"git_bare_own_cpu_median_ms", bench_support::median(bare_cpu)},
                         {"per_file_hash_object_ms", per_file ? nlohmann::json(per_file_ms) : nlohmann::json()}}));
  return 0;
}
