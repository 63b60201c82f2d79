// Frozen checkouts and Flow input commits beside their floors. A
// 10,000-file tree (nested directories, some executables) written with
// write_frozen_checkout beside the same "cat-file blob" runs started bare,
// each straight into a file made exclusively and set to its mode, in
// alternating rounds, medians kept; the target is within 1.3x. And a
// 1 MiB patch turned into an input commit with apply_flow_input_patch
// beside read-tree, apply --cached and write-tree run bare on a private
// index (the floor leaves out the commit's hash-object); the target is
// within 1.2x. Prints one JSON line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr int kCheckoutRounds = 3;
constexpr int kPatchRounds = 15;

constexpr const char* kName = "frozen_checkout";

using bench_support::fail;

vorlith_git::GitSupervision supervision() { return bench_support::supervision(kName); }

// The floor: per entry, its directory, the file made exclusively, git's
// output straight into it, its mode set.
void write_bare(const std::string& repo, const std::string& dest,
                const std::vector<vorlith_git::FrozenTreeEntry>& inventory) {
  for (const auto& entry : inventory) {
    const std::string target = dest + "/" + entry.path;
    fs::create_directories(fs::path(target).parent_path());
    const mode_t mode = entry.mode == vorlith_git::kModeExecutable ? 0755 : 0644;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("open " + target);
    auto command = vorlith_git::hardened_command(repo);
    command.arg("cat-file").arg("blob").arg(entry.object_id);
    vorlith_platform::StdioSpec stdio;
    stdio.out = vorlith_platform::Stdio::Descriptor;
    stdio.out_fd = fd;
    auto child = vorlith_platform::spawn_process(vorlith_git::git_process(command), stdio);
    if (!child || child->wait() != 0) fail("bare cat-file");
    ::fchmod(fd, mode);
    ::close(fd);
  }
}

// The floor of the patch: the same three hardened commands run bare.
void apply_bare(const std::string& repo, const std::string& base, const std::string& patch, const std::string& tree,
                const fs::path& scratch) {
  const std::string index_dir = (scratch / "bare-index").string();
  fs::create_directories(index_dir);
  const std::string index = index_dir + "/index";
  fs::remove(index);
  auto run = [&](std::vector<std::string_view> args, std::optional<std::string> input) {
    auto command = vorlith_git::hardened_command(repo, index);
    command.args_from(args);
    vorlith_platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(1);
    limits.stdin_data = std::move(input);
    auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
    if (!done || done->status != 0) fail("bare " + std::string(args.front()));
    return done->out;
  };
  run({"read-tree", base}, std::nullopt);
  run({"apply", "--cached", "--binary", "--whitespace=nowarn", "-"}, patch);
  auto written = run({"write-tree"}, std::nullopt);
  if (written.substr(0, tree.size()) != tree) fail("bare write-tree");
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-frozen-checkout");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  const bench_support::GeneratedTree shape{.files = kFiles};
  bench_support::make_generated_repository(kName, repo, shape);
  const std::string base = bench_support::git_text(kName, repo, {"rev-parse", "HEAD"});
  const std::string tree = bench_support::git_text(kName, repo, {"rev-parse", "HEAD^{tree}"});
  const auto inventory = bench_support::tree_inventory(kName, repo, tree);

  // A patch of about 1 MiB: one file in 40 rewritten.
  for (int i = 0; i < kFiles; i += 40) std::ofstream(shape.path(repo, i)) << std::string(64 + (i * 37) % 4000, 'Z') << '\n';
  bench_support::commit_all(kName, repo, "tip");
  const std::string tip_tree = bench_support::git_text(kName, repo, {"rev-parse", "HEAD^{tree}"});
  vorlith_platform::ProcessSpec diff;
  diff.program = "git";
  diff.search_path = true;
  diff.argv = {"git", "-C", repo, "diff", "--binary", base, "HEAD"};
  diff.cwd = repo;
  vorlith_platform::RunLimits diff_limits;
  diff_limits.max_stdout = 64u << 20;
  auto patch = vorlith_platform::run_process(diff, diff_limits);
  if (!patch || patch->status != 0) fail("diff");
  const vorlith_git::FlowInputPatch input{tip_tree, patch->out, vorlith_core::sha256_hex(patch->out)};
  auto apply = bench_support::alternate(
      kPatchRounds,
      [&] {
        const auto watch = supervision();
        return bench_support::timed_ms([&] {
          auto commit = vorlith_git::apply_flow_input_patch(repo, base, input, watch);
          if (!commit) fail(commit.error());
        });
      },
      [&] { return bench_support::timed_ms([&] { apply_bare(repo, base, input.patch, tip_tree, root); }); });
  std::fprintf(stderr, "frozen_checkout: %zu-byte patch %.1f ms, bare %.1f ms\n", input.patch.size(), apply.ours,
               apply.baseline);

  int round = 0;
  auto fresh = [&] {
    const std::string dest = root + "/out" + std::to_string(round++);
    fs::create_directories(dest);
    return dest;
  };
  auto checkout = bench_support::alternate(
      kCheckoutRounds,
      [&] {
        const auto dest = fresh();
        const auto watch = supervision();
        const double ms = bench_support::timed_ms([&] {
          auto written = vorlith_git::write_frozen_checkout(repo, dest, inventory, watch);
          if (!written) fail(written.error());
        });
        fs::remove_all(dest);
        return ms;
      },
      [&] {
        const auto dest = fresh();
        const double ms = bench_support::timed_ms([&] { write_bare(repo, dest, inventory); });
        fs::remove_all(dest);
        return ms;
      },
      0);

  bench_support::report_ratio_ms("frozen_checkout.checkout", "bare", checkout, 1.3,
                                 bench_support::field("files", kFiles, "%.0f"));
  bench_support::report_ratio_ms("frozen_checkout.apply", "bare", apply, 1.2,
                                 bench_support::field("patch_bytes", static_cast<double>(input.patch.size()), "%.0f"));
  return 0;
}
