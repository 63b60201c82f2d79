// Supervised git runs: 1,000 "rev-parse HEAD" through the checked runner
// beside the same command (same settings and environment) started bare with
// the process helper and waited for, in alternating rounds of 50, medians
// kept; the target is within 1.2x. Then one listing of about 60 MiB through
// the 64 MiB cap, with the process's peak resident memory reset before it:
// the target is a rise within the cap plus one byte plus 1 MiB. Prints one
// JSON line.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 20;
constexpr int kPerRound = 50;
constexpr std::size_t kListingCap = 64u << 20;
constexpr std::size_t kListingEntries = 240'000;

using bench_support::fail;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

// The resident high-water mark of this process, in bytes.
std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  fail("no VmHWM");
}

std::size_t resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  fail("no VmRSS");
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-supervised-git");
  const std::string repo = fs::canonical(scratch.base).string() + "/repo";
  fs::create_directories(repo);
  std::ofstream(repo + "/a") << "a\n";
  sh("cd '" + repo +
     "' && git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.com commit -q -m init");

  const std::string_view rev_parse[] = {"rev-parse", "HEAD"};
  const int zero[] = {0};
  auto hardened = vorlith_git::hardened_command(repo);
  hardened.arg("rev-parse").arg("HEAD");
  vorlith_platform::ProcessSpec bare;
  bare.program = "git";
  bare.search_path = true;
  bare.argv = {"git"};
  bare.argv.insert(bare.argv.end(), hardened.args.begin(), hardened.args.end());
  bare.env = hardened.env;
  bare.cwd = repo;

  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          for (int i = 0; i < kPerRound; ++i) {
            auto run = vorlith_git::run_checked(repo, std::nullopt, rev_parse, zero, 128);
            if (!run) fail("checked run: " + run.error());
          }
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          for (int i = 0; i < kPerRound; ++i) {
            vorlith_platform::RunLimits limits;
            limits.timeout = std::chrono::seconds(30);
            auto run = vorlith_platform::run_process(bare, limits);
            if (!run || run->status != 0) fail("bare git failed");
          }
        });
      });

  // A tree of many long names, all the same blob, fed to mktree as input.
  auto blob = vorlith_git::read_git_text(repo, {"rev-parse", "HEAD:a"});
  if (!blob) fail("blob: " + blob.error());
  std::string entries;
  for (std::size_t i = 0; i < kListingEntries; ++i)
    entries += "100644 blob " + *blob + "\t" + std::string(180, 'n') + std::to_string(1'000'000 + i) + '\n';
  auto mktree = vorlith_git::hardened_command(repo);
  mktree.arg("mktree");
  auto tree = vorlith_git::run_supervised(mktree, 128, std::move(entries));
  if (!tree || tree->status != 0) fail("mktree failed");
  auto tree_id = vorlith_git::parse_object_id(tree->out);
  if (!tree_id) fail(tree_id.error());

  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = resident();
  const std::string_view ls_tree[] = {"ls-tree", "-r", "-z", "-l", "--full-tree", *tree_id};
  std::size_t listed = 0;
  {
    auto listing = vorlith_git::run_checked(repo, std::nullopt, ls_tree, zero, kListingCap);
    if (!listing) fail("listing: " + listing.error());
    listed = listing->out.size();
  }
  const std::size_t rise = peak_resident() - before;

  bench_support::report_ratio_ms("supervised_git.rev_parse_round", "bare", sides, 1.2,
                                 bench_support::field("rev_parse_runs", kRounds * kPerRound, "%.0f"));
  bench_support::print_result({.benchmark = "supervised_git.listing_peak_rise",
                               .figure = static_cast<double>(rise),
                               .unit = "bytes",
                               .target = bench_support::Target::at_most(kListingCap + 1 + (1u << 20)),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = bench_support::field("listing_bytes", static_cast<double>(listed), "%.0f")});
  return 0;
}
