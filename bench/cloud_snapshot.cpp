// The repository snapshot sent to a cloud sandbox: `snapshot_repository_for_cloud`
// on a repository whose HEAD archive is about 5 MiB and whose working tree
// carries about 1 MiB of patch, beside its floor, the same four git
// commands started bare through the process helper plus the base64
// encoding of the archive, alternating rounds, medians kept; the target is
// within 1.1x. Prints one JSON line.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 20;

using bench_support::fail;

// Random bytes do not compress, so the archive is about as large as they are.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto word = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

// About `n` bytes of text lines, so the patch is about as large.
std::string text_lines(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  while (out.size() < n) out += fmt::format("line {:016x} {:016x}\n", rng(), rng());
  return out;
}

vorlith_platform::RunLimits unbounded() {
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  return limits;
}

vorlith_platform::RunResult git(const std::string& repo, std::vector<std::string> args,
                                std::optional<std::vector<std::string>> env = std::nullopt) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = repo;
  spec.env = std::move(env);
  auto run = vorlith_platform::run_process(spec, unbounded());
  if (!run) fail("git did not start");
  return std::move(*run);
}

// The floor: the four commands and the encoding, nothing else.
std::size_t bare_snapshot(const std::string& repo, const fs::path& scratch) {
  const std::string archive = (scratch / "bare.tar.gz").string();
  const std::string index = (scratch / "bare-index").string();
  if (git(repo, {"archive", "--format=tar.gz", "-o", archive, "HEAD"}).status != 0) fail("bare archive");
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(archive);
  std::string encoded = vorlith_core::base64::encode(bytes);
  auto dir = git(repo, {"rev-parse", "--git-dir"});
  std::string git_dir = dir.out.substr(0, dir.out.find('\n'));
  fs::copy_file(fs::path(repo) / git_dir / "index", index, fs::copy_options::overwrite_existing);
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
  env.push_back("GIT_INDEX_FILE=" + index);
  git(repo, {"add", "-A"}, env);
  auto diff = git(repo, {"diff", "--cached", "--binary", "--no-ext-diff", "--no-textconv", "HEAD"}, env);
  fs::remove(index);
  return encoded.size() + diff.out.size();
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-cloud-snapshot");
  const std::string repo = (scratch.base / "repo").string();
  std::mt19937_64 rng(107);
  vorlith_testkit::init_git_repo(repo);
  for (int i = 0; i < 5; ++i) vorlith_testkit::write_file(fmt::format("{}/data/blob-{}.bin", repo, i), random_bytes(rng, 1000 * 1000));
  vorlith_testkit::write_file(repo + "/README", "bench\n");
  vorlith_testkit::commit_all(repo);
  vorlith_testkit::write_file(repo + "/notes/changes.txt", text_lines(rng, 1 << 20));
  vorlith_testkit::write_file(repo + "/README", "bench, changed\n");

  std::size_t archive_bytes = 0, patch_bytes = 0;
  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto snapshot = vorlith_cloud_sandbox::e2b_burst::snapshot_repository_for_cloud(repo);
          if (!snapshot) fail(snapshot.error());
          if (!snapshot->patch) fail("no patch");
          archive_bytes = snapshot->archive.size() / 4 * 3;
          patch_bytes = snapshot->patch->size();
        });
      },
      [&] { return bench_support::timed_ms([&] { (void)bare_snapshot(repo, scratch.base); }); });
  bench_support::report_ratio_ms(
      "snapshot_repository_for_cloud", "bare_git", sides, 1.1,
      bench_support::fields_of(
          nlohmann::json{{"archive_bytes", archive_bytes}, {"patch_bytes", patch_bytes}, {"rounds", kRounds}}));
  return 0;
}
