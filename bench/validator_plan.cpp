// Two sides of a validation, each beside what the system does bare, in
// alternating rounds after warm-ups, medians kept:
// - copy_dependency_cache of a 20,000-file node_modules beside `cp -a` of
//   the same tree (target within 1.3x);
// - run_frozen_plan of three checks running `true` beside the same three
//   bubblewrap commands run bare plus making and removing a temporary
//   directory (target within 1.2x).
// Prints one JSON line per pair with milliseconds per copy / per call.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "bench_validator.hpp"
#include "platform/process.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/sandbox.hpp"
#include "vorlith_validator/validator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_validator;

constexpr int kCopyRounds = 9;
constexpr int kPlanRounds = 15;
// Keep this a multiple of 20: copy_pair makes kFiles / 20 packages of 20 files, and the JSON line
// reports kFiles itself. 20,000 gives 1,000 packages; 20,010 would still give 1,000 and write
// 20,000 files while reporting 20,010.
constexpr int kFiles = 20000;

using bench_support::fail;

// Runs argv[0] as the program and waits for it, so the caller's timing covers the spawn, the work
// and the exit. A spawn that yields no child and a nonzero exit end in the same failure; the wait
// is reached only when there is a child. argv must not be empty.
void run_or_fail(const std::vector<std::string>& argv) {
  vorlith_platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.argv = argv;
  auto child = vorlith_platform::spawn_process(spec);
  if (!child || child->wait() != 0) fail("command failed: " + argv[0]);
}

// Both sides copy the same source tree to the same destination, so each sample has to leave the
// destination absent for the next one, whichever side that is.
void copy_pair(const std::string& base) {
  const std::string source = base + "/source";
  // A package manager's tree: 1,000 packages of 20 small files each.
  for (int p = 0; p < kFiles / 20; ++p) {
    const auto dir = source + "/node_modules/pkg" + std::to_string(p) + "/lib";
    fs::create_directories(dir);
    // The stream is a temporary, so each file is flushed and closed at the end of its statement
    // and the tree is complete before the first copy. File f7.js holds "module.exports = 7;".
    for (int f = 0; f < 20; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".js") << "module.exports = " << f << ";\n";
  }
  const std::string checkout = base + "/checkout";
  fs::create_directories(checkout);
  auto ours = [&] {
    const double ms = bench_support::timed_ms([&] {
      // The deadline and the counters are made anew for each sample, so neither time nor counts
      // from earlier rounds carry over into this copy.
      auto deadline = PreparationDeadline::create({}, std::chrono::minutes(5));
      fs::create_directory(checkout + "/node_modules");
      CopyCounters counters;
      if (auto copied = copy_dependency_cache(source + "/node_modules", checkout + "/node_modules", source, checkout,
                                              counters, kNodeEntryLimit, kNodeByteLimit, "Node dependency layout",
                                              *deadline);
          !copied)
        fail(copied.error());
    });
    // Removal comes after the measurement has been taken. Without it the next create_directory
    // would find the directory present, and cp would place its copy inside it as
    // node_modules/node_modules.
    fs::remove_all(checkout + "/node_modules");
    return ms;
  };
  auto floor = [&] {
    // cp creates the destination directory itself, which is why the other side makes its own
    // inside the timed part.
    const double ms = bench_support::timed_ms(
        [&] { run_or_fail({"/bin/cp", "-a", source + "/node_modules", checkout + "/node_modules"}); });
    fs::remove_all(checkout + "/node_modules");
    return ms;
  };
  const auto sides = bench_support::alternate(kCopyRounds, ours, floor, 1);
  bench_support::report_ratio_ms("validator_copy", "floor", sides, 1.3,
                                 bench_support::field("files", static_cast<double>(kFiles), "%.0f") +
                                     bench_support::field("rounds", static_cast<double>(kCopyRounds), "%.0f"));
}

void plan_pair(const std::string& base) {
  // TMPDIR stays set for the rest of the process. The bare side builds its temporary paths from
  // this same directory, so both variables of the comparison share one file system location.
  const std::string tmpdir = base + "/tmpdir";
  fs::create_directories(tmpdir);
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  ValidatorRequest request;
  request.worktree = base + "/worktree";
  // A name apart from "/source", which copy_pair has already filled with the 20,000-file tree;
  // this source stays empty.
  request.source = base + "/plan-source";
  // "npm" is `true` here, trusted as part of /usr/bin.
  request.search_roots = {base + "/tools"};
  request.read_roots = {"/usr/bin"};
  for (const auto& dir : {request.worktree + "/.git", request.worktree + "/.vorlith", request.source, base + "/tools"})
    fs::create_directories(dir);
  fs::create_symlink("/usr/bin/true", base + "/tools/npm");
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = std::string(40, 'a');
  // The number of ids here is repeated by the loop in floor and by the "checks" field of the
  // report, so the three change together.
  for (const char* id : {"a", "b", "c"}) plan.checks.push_back(ValidationCheck{id, "npm", {}, 60000});

  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto report = run_frozen_plan(plan, request, {}, std::chrono::minutes(5));
      if (!report) fail(report.error());
      if (report->overall_status != ValidationOutcome::Passed) fail("plan did not pass: " + report->results[0].stderr_tail);
    });
  };

  // The same commands, made once from a prepared validation of the same
  // shape.
  PreparedValidation prepared;
  // This structure is filled by hand, so the paths are resolved here. canonical throws for a path
  // that does not exist, hence the directories are created first.
  prepared.worktree = prepared.worktree_root = fs::canonical(request.worktree).string();
  prepared.source_root = fs::canonical(request.source).string();
  prepared.search_roots = {fs::canonical(base + "/tools").string()};
  prepared.read_roots = {"/usr/bin"};
  prepared.real_home = *real_account_home();
  prepared.sandbox_exec = std::string(kSandboxLauncher);
  prepared.runtime_dir = base + "/bare-runtime";
  auto placeholder = create_validator_placeholder(prepared);
  if (!placeholder) fail(placeholder.error());
  // Built once, outside the timed part: the floor pays for running the command, not for preparing
  // it.
  const auto command =
      build_check_command(prepared, validator_sandbox_parameters(prepared, *placeholder), "/usr/bin/true", {});
  vorlith_platform::ProcessSpec bare;
  bare.program = command.program;
  bare.argv = command.argv;
  bare.env = command.env;
  bare.cwd = command.cwd;
  bare.new_session = true;
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      // mkdtemp overwrites the six X characters in place, so the pattern is rebuilt for each
      // sample; a second call on the same string would fail. Afterwards it holds the real
      // directory name, which rm receives.
      std::string pattern = tmpdir + "/bare-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
      for (int i = 0; i < 3; ++i) {
        if (bench_support::run_check_command_bare(bare, command) != 0) fail("bare bubblewrap failed");
      }
      run_or_fail({"/bin/rm", "-r", pattern});
    });
  };
  const auto sides = bench_support::alternate(kPlanRounds, ours, floor, 2);
  // The pieces are joined with nothing between them, so the literal brings its own trailing comma.
  bench_support::report_ratio_ms(
      "validator_plan", "floor", sides, 1.2,
      "\"checks\":3," + bench_support::field("rounds", static_cast<double>(kPlanRounds), "%.0f"));
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-validator-plan");
  const std::string base = fs::canonical(scratch.base).string();
  // The copy runs first, before plan_pair changes TMPDIR for the whole process.
  copy_pair(base);
  plan_pair(base);
  return 0;
}
