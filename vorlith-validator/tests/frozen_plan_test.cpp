// vorlith-tests: one thread
// Whole validations through run_frozen_plan: real bubblewrap and npm, a
// temporary directory of the test's own as TMPDIR, listed afterwards.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "plan_case.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/seams.hpp"
#include "vorlith_validator/validator.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using S = ValidationCheckStatus;
using O = ValidationOutcome;

using test::expect_skipped;
using test::PlanCase;

// Runs complete validations with real commands and compares the reports: status, exit code, output
// tails and overall result, then what is left in TMPDIR and the checkout. A PlanCase supplies the
// worktree, the source and the temporary directory, turns commands into a plan and gives a
// request. Tests of installed or missing node_modules mostly pass that request through
// node_workspace_roots and then set copy_node_modules; the trees must be in their final state by
// then, because the stored layout is compared again before the checks run. This helper adds the
// defaults, no cancel flag and 600 seconds for the whole validation.
ProjectValidationReport run(const ProjectValidationPlan& plan, const ValidatorRequest& request,
                            CancelFlag cancel = {}, std::chrono::nanoseconds budget = std::chrono::seconds(600)) {
  return test::run_plan(plan, request, std::move(cancel), budget);
}

TEST(FrozenPlan, ChecksRunInOrderUntilOneFails) {
  PlanCase c;
  auto report = run(c.plan({"echo one", "echo two", "echo three; exit 3"}), c.request());
  ASSERT_EQ(report.results.size(), 3u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "one\n");
  EXPECT_EQ(report.results[1].status, S::Passed);
  EXPECT_EQ(report.results[2].status, S::Failed);
  EXPECT_EQ(report.results[2].exit_code, 3);
  EXPECT_EQ(report.overall_status, O::Failed);
  EXPECT_LE(report.started_at_ms, report.ended_at_ms);
  // The plan is built a second time from the same commands, so the digest must depend on the
  // content and not on the object or the run.
  EXPECT_EQ(report.plan_sha256, *vorlith_supervisor::encode_validation_plan(c.plan({"echo one", "echo two", "echo three; exit 3"})));
  EXPECT_TRUE(c.left_in_tmpdir().empty());

  report = run(c.plan({"exit 1", "echo two", "echo three"}), c.request());
  // Skipped checks keep their place in the report, so there are three results although one command
  // ran.
  ASSERT_EQ(report.results.size(), 3u);
  EXPECT_EQ(report.results[0].status, S::Failed);
  expect_skipped(report.results[1]);
  expect_skipped(report.results[2]);
  EXPECT_EQ(report.overall_status, O::Failed);
  EXPECT_TRUE(c.left_in_tmpdir().empty());
}

TEST(FrozenPlan, BudgetCancellationAndPlanErrors) {
  PlanCase c;
  const auto plan = c.plan({"echo one", "echo two"});
  // With no time at all the first check is reported as timed out with a duration of 0, and the
  // second counts as skipped. A used-up budget still gives a report and not an error.
  auto report = run(plan, c.request(), {}, std::chrono::nanoseconds(0));
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].status, S::TimedOut);
  EXPECT_EQ(report.results[0].stderr_tail, "total validation timeout reached");
  EXPECT_EQ(report.results[0].duration_ms, 0u);
  expect_skipped(report.results[1]);
  EXPECT_EQ(report.overall_status, O::TimedOut);

  // Set before the run starts. Cancellation counts as an infrastructure error and not as a failed
  // check, and there is no exit code because no command finished.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  report = run(plan, c.request(), cancel);
  EXPECT_EQ(report.results[0].status, S::InfrastructureError);
  EXPECT_EQ(report.results[0].stderr_tail, "validation cancelled");
  EXPECT_EQ(report.results[0].exit_code, std::nullopt);
  expect_skipped(report.results[1]);
  EXPECT_EQ(report.overall_status, O::InfrastructureError);
  EXPECT_TRUE(c.left_in_tmpdir().empty());

  auto empty = plan;
  empty.checks.clear();
  // Calls run_frozen_plan directly, since run() hands back a plain report and an error is expected
  // here. A plan without checks has no result that could carry the message, so the call itself
  // fails, unlike the refusals in the next test.
  auto refused = run_frozen_plan(empty, c.request(), {}, std::chrono::seconds(60));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid frozen plan: ")) << refused.error();
}

TEST(FrozenPlan, PreparationFailuresAreTheFirstResultAndLeaveNothing) {
  PlanCase c;
  const std::string d = c.layout.dir.path().string();
  // These directories exist so that a case naming one of them is not refused for a missing path.
  for (const char* sub : {"/r1", "/r2", "/r3", "/r4", "/rustup", "/a:b", "/bin/cache", "/cargo/npm"})
    fs::create_directories(d + sub);
  struct Case {
    std::string name;
    // Gets a fresh request and spoils one aspect of it.
    std::function<void(ValidatorRequest&)> change;
    std::string message;
  };
  std::vector<Case> cases{
      {"one Node root", [&](auto& r) { r.node_source_root = c.layout.source; },
       "incomplete Node workspace root configuration"},
      {"source inside worktree", [&](auto& r) { r.source = c.layout.worktree + "/.git"; },
       "worktree and source checkout must be separate roots"},
      {"five search roots", [&](auto& r) { r.search_roots = {d + "/r1", d + "/r2", d + "/r3", d + "/r4", "/usr/bin"}; },
       "at most 4 roots of each kind are supported"},
      {"four read roots and rustup",
       [&](auto& r) {
         // Four read roots alone are at the limit; rustup_home is counted with them and makes
         // five.
         r.read_roots = {d + "/r1", d + "/r2", d + "/r3", d + "/r4"};
         r.rustup_home = d + "/rustup";
       },
       "at most 4 combined read/toolchain roots are supported"},
      {"colon", [&](auto& r) { r.search_roots.push_back(d + "/a:b"); }, "search paths must not contain ':'"},
      {"npm cache in a search root",
       [&](auto& r) {
         // bin/cache lies below bin, so the writable cache is inside a search root. Containment is
         // an overlap even though the paths differ.
         r.search_roots.push_back(d + "/bin");
         r.npm_cache = d + "/bin/cache";
       },
       "writable role root overlaps executable/read root"},
      {"npm cache in the Cargo home",
       [&](auto& r) {
         // Both roots are writable, and cargo/npm lies inside cargo, so the two are not separate.
         r.cargo_home = d + "/cargo";
         r.npm_cache = d + "/cargo/npm";
       },
       "writable role roots must be pairwise separate"},
      {"declared Node dependencies not installed",
       [&](auto& r) {
         r.copy_node_modules = true;
         // Declares a dependency while the source has no node_modules. This case writes to the
         // worktree that the cases share and not just to its request, so it has to stay last.
         write_file(c.layout.worktree + "/package.json",
                    "{\"scripts\":{\"t1\":\"echo one\",\"t2\":\"echo two\"},\"dependencies\":{\"left\":\"1.0.0\"}}\n");
       },
       "offline Node dependencies unavailable; install source dependencies first"},
  };
  const auto plan = c.plan({"echo one", "echo two"});
  for (const auto& each : cases) {
    // Built anew each time, so a change made by one case does not reach the next.
    auto request = c.request();
    each.change(request);
    auto report = run(plan, request);
    EXPECT_EQ(report.results.size(), 2u) << each.name;
    test::expect_refused(c, report, each.message, each.name);
  }
}

TEST(FrozenPlan, NodeModulesAreCopiedForTheChecksAndRemovedAfterwards) {
  PlanCase c;
  write_file(c.layout.source + "/node_modules/left/index.js", "left");
  write_file(c.layout.source + "/packages/a/node_modules/right/index.js", "right");
  // Only the parent is made, and the run creates node_modules in it. Without the parent this pair
  // would not be found, as the checkout decides what is walked.
  fs::create_directories(c.layout.worktree + "/packages/a");
  auto request = node_workspace_roots(c.request(), c.layout.worktree, c.layout.source, {}, std::chrono::seconds(60));
  ASSERT_TRUE(request) << request.error();
  // The layout names the pairs; the copy is asked for separately with this switch.
  request->copy_node_modules = true;
  ASSERT_EQ(request->node_dependency_layout.size(), 2u);

  // The check reads one copy from the root and one from the package. Neither file ends in a
  // newline, so the output runs together as leftright.
  auto report = run(c.plan({"cat node_modules/left/index.js packages/a/node_modules/right/index.js"}), *request);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "leftright");
  // The copies are made in the checkout itself, so they have to go after the run; left there, they
  // would make the next run refuse the checkout.
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/node_modules"));
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/packages/a/node_modules"));
  EXPECT_TRUE(c.left_in_tmpdir().empty());

  // The source changed since the request was made.
  write_file(c.layout.source + "/packages/b/node_modules/x/index.js", "x");
  // Without this parent in the checkout the new source directory would go unnoticed. Now there are
  // three pairs while the request still holds two, so the run stops before copying.
  fs::create_directories(c.layout.worktree + "/packages/b");
  report = run(c.plan({"true"}), *request);
  EXPECT_EQ(report.results[0].stderr_tail, "Node workspace dependency layout changed before validation");

  // A copy that fails after the runtime directory exists takes it and the
  // copies made so far away again.
  fs::remove_all(c.layout.source + "/packages/b/node_modules");
  // With packages/b/node_modules removed, the layout matches the two stored pairs again and the
  // run gets as far as copying. The FIFO sits in the second pair, so the root copy has already
  // been made and must be undone as well.
  ASSERT_EQ(::mkfifo((c.layout.source + "/packages/a/node_modules/right/pipe").c_str(), 0644), 0);
  report = run(c.plan({"true"}), *request);
  EXPECT_EQ(report.results[0].status, S::InfrastructureError);
  EXPECT_EQ(report.results[0].stderr_tail,
            "dependency preparation failed: Node dependency layout contains an unsupported special file");
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/node_modules"));
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/packages/a/node_modules"));
  EXPECT_TRUE(c.left_in_tmpdir().empty());
}

// npm makes no node_modules for a project that declares no dependencies,
// so such a project validates without any; one that declares some, or
// whose lock file lists packages, still has to be installed first.
TEST(FrozenPlan, AProjectWithoutDependenciesNeedsNoNodeModules) {
  const std::string refused = "offline Node dependencies unavailable; install source dependencies first";
  struct Case {
    std::string name;
    std::string package;  // members added to package.json
    std::map<std::string, std::string> files;
    // False means that the run is refused with the text above.
    bool validates;
  };
  // The entry with the empty key is the project itself. The second key names a package, and that
  // is what makes this lock file call for an install.
  const std::string lock_with_package =
      R"({"name":"fixture","lockfileVersion":3,"requires":true,"packages":{"":{"name":"fixture"},)"
      R"("node_modules/left":{"version":"1.0.0"}}})";
  // Empty objects and arrays count as nothing declared. What cannot be read is refused and not
  // taken as empty: a string in place of the dependencies object, or a lock file that ends after
  // one brace. The pnpm file lists no package and is refused all the same.
  const std::vector<Case> cases{
      {"nothing declared, no lock file", "", {}, true},
      {"empty dependency members", R"(,"dependencies":{},"devDependencies":{},"workspaces":[])", {}, true},
      {"a lock file of the root alone",
       "",
       {{"package-lock.json", R"({"name":"fixture","lockfileVersion":3,"requires":true,"packages":{"":{}}})"}},
       true},
      {"dependencies", R"(,"dependencies":{"left":"1.0.0"})", {}, false},
      {"devDependencies", R"(,"devDependencies":{"tap":"^18"})", {}, false},
      {"optionalDependencies", R"(,"optionalDependencies":{"fsevents":"2"})", {}, false},
      {"peerDependencies", R"(,"peerDependencies":{"react":"18"})", {}, false},
      {"workspaces", R"(,"workspaces":["packages/*"])", {}, false},
      {"dependencies of the wrong shape", R"(,"dependencies":"left")", {}, false},
      {"a lock file listing a package", "", {{"package-lock.json", lock_with_package}}, false},
      {"an old lock file listing a package",
       "",
       {{"npm-shrinkwrap.json", R"({"lockfileVersion":1,"dependencies":{"left":{"version":"1.0.0"}}})"}},
       false},
      {"a lock file that is not JSON", "", {{"package-lock.json", "{"}}, false},
      {"another package manager's lock file", "", {{"pnpm-lock.yaml", "lockfileVersion: '9.0'\n"}}, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A new worktree for each case; otherwise a lock file written for one would decide the next.
    PlanCase c;
    // The extra members begin with a comma because they follow members that package.json already
    // has.
    const auto plan = c.plan({"echo ran"}, each.package);
    for (const auto& [name, text] : each.files) write_file(c.layout.worktree + "/" + name, text);
    auto request = node_workspace_roots(c.request(), c.layout.worktree, c.layout.source, {}, std::chrono::seconds(60));
    // Holds for the projects refused later as well: missing node_modules is no error at this
    // point, and the run decides.
    ASSERT_TRUE(request) << request.error();
    request->copy_node_modules = true;
    auto report = run(plan, *request);
    ASSERT_EQ(report.results.size(), 1u);
    if (each.validates) {
      EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
      EXPECT_EQ(report.results[0].stdout_tail, "ran\n");
      EXPECT_TRUE(c.left_in_tmpdir().empty());
    } else {
      test::expect_refused(c, report, refused, each.name);
    }
  }
}

// What npm itself writes for a project without dependencies: a lock file
// of the root alone and no node_modules; the project then validates.
TEST(FrozenPlan, AProjectNpmInstalledWithoutDependenciesValidates) {
  PlanCase c;
  const auto plan = c.plan({"echo ran"});
  // npm can work offline because there is nothing to fetch. Its cache goes into the test's own
  // directory and not the user's, and the quotes keep a path with spaces one shell word.
  const std::string install = "cd '" + c.layout.worktree +
                              "' && npm install --offline --no-audit --no-fund --no-update-notifier --cache '" + c.tmpdir +
                              "/npm-cache' > /dev/null 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  // The cache lies in the test's temporary directory, which should hold nothing but what a
  // validation puts there.
  fs::remove_all(c.tmpdir + "/npm-cache");
  // These two checks pin down what npm wrote. If it behaved otherwise, the rest would test a
  // different case, so they end the test.
  ASSERT_TRUE(fs::exists(c.layout.worktree + "/package-lock.json"));
  ASSERT_FALSE(fs::exists(c.layout.worktree + "/node_modules"));
  auto request = node_workspace_roots(c.request(), c.layout.worktree, c.layout.source, {}, std::chrono::seconds(60));
  ASSERT_TRUE(request) << request.error();
  // No pairs, and yet the copy is requested below: the run has to accept that there is nothing to
  // copy when nothing is declared.
  EXPECT_TRUE(request->node_dependency_layout.empty());
  request->copy_node_modules = true;
  auto report = run(plan, *request);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "ran\n");
}

// npm links every workspace into a node_modules of the root, even when
// none declares a dependency: such a project is asked to install first,
// which is advice it can follow, and once installed it validates.
TEST(FrozenPlan, AWorkspaceProjectWithoutDependenciesValidatesOnceInstalled) {
  PlanCase c;
  // require('a') finds the package through node_modules/a, so the output shows that the entry was
  // in place while the check ran.
  const auto plan = c.plan({"node -e \"console.log(require('a'))\""}, R"(,"workspaces":["packages/*"])");
  // The packages go into both roots, because npm installs in the source while the check runs in
  // the worktree.
  for (const auto& root : {c.layout.worktree, c.layout.source}) {
    write_file(root + "/packages/a/package.json", R"({"name":"a","version":"1.0.0","main":"index.js"})");
    write_file(root + "/packages/a/index.js", "module.exports = 'from a';\n");
  }
  fs::copy_file(c.layout.worktree + "/package.json", c.layout.source + "/package.json");
  // Computes the layout anew on each call: empty before the install, with the root node_modules
  // after it. A request kept from before the install would be refused as changed.
  auto layout_of = [&] {
    auto request = node_workspace_roots(c.request(), c.layout.worktree, c.layout.source, {}, std::chrono::seconds(60));
    EXPECT_TRUE(request) << request.error();
    request->copy_node_modules = true;
    return *request;
  };
  test::expect_refused(c, run(plan, layout_of()),
                       "offline Node dependencies unavailable; install source dependencies first", "not installed");

  const std::string install = "cd '" + c.layout.source +
                              "' && npm install --offline --no-audit --no-fund --no-update-notifier --cache '" +
                              c.tmpdir + "/npm-cache' > /dev/null 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  fs::remove_all(c.tmpdir + "/npm-cache");
  // npm stores a workspace as a link and not as a copy. The target is packages/a, outside
  // node_modules but inside the source root, so the copy accepts it and the link leads to
  // packages/a of the checkout there.
  ASSERT_TRUE(fs::is_symlink(c.layout.source + "/node_modules/a"));
  fs::copy_file(c.layout.source + "/package-lock.json", c.layout.worktree + "/package-lock.json");
  auto report = run(plan, layout_of());
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "from a\n");
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/node_modules"));
}

TEST(FrozenPlan, CleanupFailureMarksTheLastResult) {
  PlanCase c;
#if defined(VORLITH_TEST_SEAMS)
  // Keeps the time budget from running out first, so that the entry cap is what stops the cleanup.
  test_seams::set_quarantine_budget(std::chrono::seconds(60));
#endif
  // i runs from 0 to 4096, which makes 4097 files in the check's TMPDIR, one above the cap. The
  // redirection is done by the shell itself, without a process for each file, and the command
  // succeeds.
  auto report = run(c.plan({"i=0; while [ $i -lt 4097 ]; do : > \"$TMPDIR/f$i\"; i=$((i+1)); done; echo wrote"}),
                    c.request());
  ASSERT_EQ(report.results.size(), 1u);
  const auto& last = report.results[0];
  // The command passed, but the failed cleanup overrides that: status and exit code are replaced,
  // while the captured output stays.
  EXPECT_EQ(last.status, S::InfrastructureError);
  EXPECT_EQ(last.exit_code, std::nullopt);
  EXPECT_EQ(last.stdout_tail, "wrote\n");
#if defined(VORLITH_TEST_SEAMS)
  test_seams::set_quarantine_budget(std::chrono::nanoseconds(0));
#endif
  // The message goes on a line of its own after whatever stderr held, hence ends_with. Adding it
  // does not mark the tail as truncated.
  EXPECT_TRUE(last.stderr_tail.ends_with("\nruntime cleanup failed: cleanup exceeded 4096 entry cap")) << last.stderr_tail;
  EXPECT_FALSE(last.stderr_truncated);
  EXPECT_EQ(report.overall_status, O::InfrastructureError);
  const auto left = c.left_in_tmpdir();
  // What could not be removed remains under its quarantine name, recognizable by the leading dot.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".vorlith-validation-")) << left[0];
}

#if defined(VORLITH_TEST_SEAMS)
TEST(FrozenPlan, ADirectorySwappedForALinkDuringCleanupLeavesItsTargetAlone) {
  PlanCase c;
  const std::string canaries = c.layout.dir / "canaries";
  // Includes the names the check writes into victim, so a removal that went through the link would
  // hit them.
  for (const char* name : {"f1", "f2", "f3"}) write_file(canaries + "/" + name, "alive");
  // Stands in for a process the check left behind that swaps a directory
  // of the runtime's tmp after the removal looked into it.
  test_seams::set_hook([&](test_seams::Point point, std::string_view path) {
    // The end of the path has to do, since the runtime directory has a generated name and was
    // renamed before the removal.
    if (point != test_seams::Point::TreeListed || !path.ends_with("/tmp/victim")) return;
    const std::string victim(path);
    // Moved to a place outside TMPDIR, so it does not appear in the listing at the end.
    ASSERT_EQ(::rename(victim.c_str(), (c.layout.dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(canaries.c_str(), victim.c_str()), 0);
  });
  auto report = run(c.plan({"mkdir \"$TMPDIR/victim\" && : > \"$TMPDIR/victim/f1\" && : > \"$TMPDIR/victim/f2\""}),
                    c.request());
  // The swap does not spoil the result: the cleanup removes the link and reports no failure.
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  for (const char* name : {"f1", "f2", "f3"}) EXPECT_EQ(test::read_file(canaries + "/" + name), "alive") << name;
  EXPECT_TRUE(c.left_in_tmpdir().empty());
}

// A validation whose process dies at a seam leaves only its own runtime
// directory; the next one takes a new name.
TEST(FrozenPlanDeathTest, ACrashLeavesOnlyItsRuntimeDirectory) {
  // Forked without a new start, so the child shares this test's directories.
  GTEST_FLAG_SET(death_test_style, "fast");
  PlanCase c;
  write_file(c.layout.source + "/node_modules/left/index.js", "left");
  auto request = node_workspace_roots(c.request(), c.layout.worktree, c.layout.source, {}, std::chrono::seconds(60));
  ASSERT_TRUE(request);
  request->copy_node_modules = true;
  const auto plan = c.plan({"true"});
  // Runs in the forked child, so the hook set here does not cut off the parent's own run later.
  // Code 7 means that the seam was reached; a run that gets past it exits with 0 and fails the
  // test.
  const auto die_at = [&](test_seams::Point at) {
    test_seams::set_hook([at](test_seams::Point point, std::string_view) {
      // _exit() runs no destructors or exit handlers, so nothing is cleaned up and the directories
      // of the PlanCase stay for the parent to inspect.
      if (point == at) ::_exit(7);
    });
    (void)run_frozen_plan(plan, *request, {}, std::chrono::seconds(600));
    ::_exit(0);
  };
  EXPECT_EXIT(die_at(test_seams::Point::DependenciesProvided), testing::ExitedWithCode(7), "");
  auto left = c.left_in_tmpdir();
  ASSERT_EQ(left.size(), 1u);
  // The prefix has 19 characters, so a length of 25 leaves six for the generated part. There is no
  // leading dot because the process died before the cleanup renamed anything.
  EXPECT_TRUE(left[0].starts_with("vorlith-validation-") && left[0].size() == 25) << left[0];
  // insert() turns left[0] itself into the full path; the vector is filled anew before its next
  // use.
  EXPECT_TRUE(fs::exists(left[0].insert(0, c.tmpdir + "/") + "/corepack"));

  // The copied node_modules the crashed run left in the checkout is what
  // the next one finds.
  fs::remove_all(c.layout.worktree + "/node_modules");
  auto report = run(plan, *request);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  // The one entry is the directory of the crashed run: the new run removed its own and did not
  // touch the older one.
  EXPECT_EQ(c.left_in_tmpdir().size(), 1u);

  // Removes what the first crash left, so that the next count starts from nothing. The directory
  // has to exist again because later runs use it as TMPDIR.
  fs::remove_all(c.tmpdir);
  fs::create_directories(c.tmpdir);
  // This time the process dies between the rename and the removal, so the directory already has
  // its quarantine name.
  EXPECT_EXIT(die_at(test_seams::Point::QuarantineRenamed), testing::ExitedWithCode(7), "");
  left = c.left_in_tmpdir();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".vorlith-validation-") && left[0].find(".quarantine-") != std::string::npos)
      << left[0];
}
#endif

}  // namespace
}  // namespace vorlith_validator
