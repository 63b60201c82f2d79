// A worktree snapshot beside its floor. A 10,000-file worktree (nested
// directories, some executables) with every other file rewritten, up to
// the 1,000 changed paths a snapshot accepts (every file is hashed all the
// same, changed or not), is frozen
// with capture_snapshot beside the same git commands run bare in the same
// order (read-tree, the three listings, hash-object reading 256 files at a
// time through their descriptors, one update-index reading every entry,
// write-tree, the changed paths, the tree check, the anchor, the check and
// the patch), in alternating rounds, medians kept; the target is within
// 1.2x. The floor of one hash-object per file, as files were hashed
// before, is timed once beside them. VORLITH_BENCH_SNAPSHOT_FILES sets
// another size (the 50,000-file time is held against the validation's
// 600 s), VORLITH_BENCH_SNAPSHOT_ROUNDS more rounds on a noisy machine.
// Prints one JSON line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/worktree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRounds = 3;
constexpr const char* kAnchor = "refs/vorlith/validation/bench/f0/attempt-1/snapshot";

constexpr const char* kName = "worktree_snapshot";

using bench_support::fail;

std::vector<std::string> split_nul(const std::string& listing) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < listing.size()) {
    auto end = listing.find('\0', at);
    if (end > at) records.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  return records;
}

// The floor: the same commands, each started and awaited, nothing checked
// or parsed beyond what the next command needs.
void snapshot_bare(const std::string& wt, const std::string& base, const std::string& scratch, bool per_file) {
  fs::create_directories(scratch);
  const std::string index = scratch + "/index";
  fs::remove(index);
  auto run = [&](std::vector<std::string_view> args, bool private_index, std::optional<int> input_fd = {}) {
    auto command = private_index ? vorlith_git::hardened_command(wt, index) : vorlith_git::hardened_command(wt);
    command.args_from(args);
    vorlith_platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(5);
    limits.max_stdout = 64u << 20;
    if (input_fd) {
      vorlith_platform::StdioSpec stdio;
      stdio.in = vorlith_platform::Stdio::Descriptor;
      stdio.in_fd = *input_fd;
      stdio.out = vorlith_platform::Stdio::Pipe;
      auto child = vorlith_platform::spawn_process(vorlith_git::git_process(command), stdio);
      if (!child) fail("bare hash-object");
      std::string out(128, '\0');
      auto got = vorlith_platform::read_up_to(child->stdout_fd().get(), std::span(out.data(), out.size()));
      if (!got || child->wait() != 0) fail("bare hash-object");
      out.resize(*got);
      return out;
    }
    auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
    if (!done || (done->status != 0 && done->status != 2)) fail("bare " + std::string(args.front()));
    return done->out;
  };
  run({"read-tree", base}, true);
  const auto inventory = split_nul(run({"ls-files", "--cached", "--others", "--exclude-standard", "-z"}, false));
  run({"ls-files", "--cached", "-t", "-z"}, false);
  run({"ls-files", "--stage", "-z"}, true);
  std::string entries;
  auto mode_of = [&](const std::string& path) -> std::string_view {
    struct stat info {};
    ::lstat((wt + "/" + path).c_str(), &info);
    return (info.st_mode & 0111) != 0 ? "100755" : "100644";
  };
  auto open_file = [&](const std::string& path) {
    return vorlith_platform::UniqueFd(::open((wt + "/" + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  };
  if (per_file) {
    for (const auto& path : inventory) {
      const auto mode = mode_of(path);
      auto fd = open_file(path);
      auto oid = run({"hash-object", "-w", "--stdin", "--no-filters"}, true, fd.get());
      while (!oid.empty() && oid.back() == '\n') oid.pop_back();
      entries += std::string(mode) + " " + oid + "\t" + path + '\0';
    }
  } else {
    const std::string self = std::to_string(::getpid());
    for (std::size_t at = 0; at < inventory.size(); at += 256) {
      const std::size_t end = std::min(inventory.size(), at + 256);
      std::vector<vorlith_platform::UniqueFd> open;
      std::string paths;
      for (std::size_t i = at; i < end; ++i) {
        open.push_back(open_file(inventory[i]));
        paths += "/proc/" + self + "/fd/" + std::to_string(open.back().get()) + "\n";
      }
      auto command = vorlith_git::hardened_command(wt, index);
      command.arg("hash-object").arg("-w").arg("--stdin-paths").arg("--no-filters");
      vorlith_platform::RunLimits limits;
      limits.timeout = std::chrono::minutes(5);
      limits.stdin_data = std::move(paths);
      auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
      if (!done || done->status != 0) fail("bare hash-object --stdin-paths");
      std::size_t from = 0;
      for (std::size_t i = at; i < end; ++i) {
        const auto line = done->out.find('\n', from);
        if (line == std::string::npos) fail("bare hash-object --stdin-paths output");
        entries += std::string(mode_of(inventory[i])) + " " + done->out.substr(from, line - from) + "\t" +
                   inventory[i] + '\0';
        from = line + 1;
      }
    }
  }
  {
    auto command = vorlith_git::hardened_command(wt, index);
    command.arg("update-index").arg("-z").arg("--index-info");
    vorlith_platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(5);
    limits.stdin_data = std::move(entries);
    auto done = vorlith_platform::run_process(vorlith_git::git_process(command), limits);
    if (!done || done->status != 0) fail("bare update-index");
  }
  auto tree = run({"write-tree"}, true);
  while (!tree.empty() && tree.back() == '\n') tree.pop_back();
  run({"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv", "--no-renames", "--src-prefix=a/",
       "--dst-prefix=b/", "--no-color", "--no-relative", base, tree},
      false);
  run({"cat-file", "-t", tree}, false);
  run({"update-ref", "--no-deref", kAnchor, tree}, false);
  run({"diff", "--check", "--no-ext-diff", "--no-textconv", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/",
       "--no-color", "--no-relative", base, tree},
      false);
  run({"diff", "--binary", "--no-ext-diff", "--no-textconv", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/",
       "--no-color", "--no-relative", base, tree},
      false);
}

}  // namespace

int main() {
  int files = 10'000;
  if (const char* given = std::getenv("VORLITH_BENCH_SNAPSHOT_FILES")) files = std::atoi(given);
  int rounds = kDefaultRounds;
  if (const char* given = std::getenv("VORLITH_BENCH_SNAPSHOT_ROUNDS")) rounds = std::max(1, std::atoi(given));
  const bench_support::ScratchDir scratch("vorlith-bench-worktree-snapshot");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  // Lines of text; a rewrite changes the first one, so that the patch of
  // the rewritten files stays well within its 4 MiB.
  auto content = [](int i, bool rewritten) {
    std::string text = rewritten ? "rewritten\n" : "original\n";
    for (int line = 0; line < 8 + i % 40; ++line) text += "line " + std::to_string(line) + " of " + std::to_string(i) + "\n";
    return text;
  };
  const bench_support::GeneratedTree shape{.files = files};
  bench_support::make_generated_repository(kName, repo, shape, [&](int i) { return content(i, false); });
  const std::string base = bench_support::git_text(kName, repo, {"rev-parse", "HEAD"});
  const std::string wt = root + "/wt";
  bench_support::sh_or_fail(kName, "git -C '" + repo + "' worktree add -q -b bench '" + wt + "'");
  // Every other file rewritten on disk, no more than a snapshot's changed
  // paths allow, the worktree's index left alone.
  const int changed = std::min<int>((files + 1) / 2, static_cast<int>(vorlith_git::kMaxChangedFiles));
  for (int i = 0; i < 2 * changed; i += 2) std::ofstream(shape.path(wt, i)) << content(i, true);

  std::size_t patch_bytes = 0;
  auto sides = bench_support::alternate(
      rounds,
      [&] {
        const auto watch = bench_support::supervision(kName);
        return bench_support::timed_ms([&] {
          auto taken = vorlith_git::capture_snapshot(wt, "git_integrity", base, watch, kAnchor);
          if (!taken) fail(taken.error());
          patch_bytes = taken->patch.size();
        });
      },
      [&] { return bench_support::timed_ms([&] { snapshot_bare(wt, base, root + "/bare", false); }); }, 0);
  // The one-per-file floor takes minutes at 10,000 files: VORLITH_BENCH_SNAPSHOT_PER_FILE=0 leaves it out.
  const char* per_file = std::getenv("VORLITH_BENCH_SNAPSHOT_PER_FILE");
  const bool timed_per_file = per_file == nullptr || std::string_view(per_file) != "0";
  const double per_file_ms =
      timed_per_file ? bench_support::timed_ms([&] { snapshot_bare(wt, base, root + "/bare", true); }) : 0.0;

  bench_support::report_ratio_ms("worktree_snapshot", "bare", sides, 1.2,
                                 bench_support::fields_of(nlohmann::json{
                                     {"files", files},
                                     {"changed", changed},
                                     {"rounds", rounds},
                                     {"patch_bytes", patch_bytes},
                                     {"per_file_floor_ms", timed_per_file ? nlohmann::json(per_file_ms) : nullptr}}));
  return 0;
}
