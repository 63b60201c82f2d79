// One sandboxed check running `true` through the whole path (tool choice,
// placeholder, bubblewrap command, spawn in a session of its own, the
// exit wait, group cleanup, output collection, the result) beside the same
// bubblewrap command spawned and reaped bare: 40 alternating rounds after
// two warm-ups, medians kept; the target is within 1.2x. Prints one JSON
// line with milliseconds per check.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "bench_validator.hpp"
#include "platform/process.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_validator;

constexpr int kRounds = 40;

using bench_support::fail;

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-validator");
  const std::string base = fs::canonical(scratch.base).string();
  PreparedValidation prepared;
  prepared.worktree = prepared.worktree_root = base + "/worktree";
  prepared.source_root = base + "/source";
  prepared.runtime_dir = base + "/runtime";
  prepared.real_home = base + "/home";
  prepared.sandbox_exec = std::string(kSandboxLauncher);
  // "npm" is `true` here, trusted as part of /usr/bin.
  prepared.search_roots = {base + "/tools"};
  prepared.read_roots = {"/usr/bin"};
  for (const auto& dir : {prepared.worktree, prepared.source_root, prepared.runtime_dir + "/home",
                          prepared.runtime_dir + "/tmp", prepared.real_home, base + "/tools"})
    fs::create_directories(dir);
  fs::create_symlink("/usr/bin/true", base + "/tools/npm");
  // A checkout with its own ".git" and ".vorlith", so both sides see the
  // same tree and neither creates a directory to cover.
  fs::create_directories(prepared.worktree + "/.git");
  fs::create_directories(prepared.worktree + "/.vorlith");

  const ValidationCheck check{"true", "npm", {}, 60000};
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      const auto start = std::chrono::steady_clock::now();
      auto result = run_sandboxed_check(prepared, check, start, start + std::chrono::minutes(1), {});
      if (result.status != ValidationCheckStatus::Passed) fail("check did not pass: " + result.stderr_tail);
    });
  };

  auto placeholder = create_validator_placeholder(prepared);
  if (!placeholder) fail(placeholder.error());
  const auto command =
      build_check_command(prepared, validator_sandbox_parameters(prepared, *placeholder), "/usr/bin/true", {});
  vorlith_platform::ProcessSpec bare;
  bare.program = command.program;
  bare.argv = command.argv;
  bare.env = command.env;
  bare.cwd = command.cwd;
  bare.new_process_group = false;
  bare.new_session = true;
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      if (bench_support::run_check_command_bare(bare, command) != 0) fail("bare bubblewrap failed");
    });
  };

  const auto sides = bench_support::alternate(kRounds, ours, floor, 2);
  bench_support::report_ratio_ms("validator_check", "floor", sides, 1.2,
                                 bench_support::field("rounds", static_cast<double>(kRounds), "%.0f"));
  return 0;
}
