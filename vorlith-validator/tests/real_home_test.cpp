// Validations that depend on the account's real home: its standard Corepack
// and Cargo caches handed to the checks, the roots refused against it, and
// real cargo runs offline. The home is never the tester's own: each case
// runs in this test program started again as a throwaway user, and fills
// that user's home as a user fills their own.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "plan_case.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/throwaway_user.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/toolchain.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using test::expect_skipped;
using test::PlanCase;
using test::write_file;
using S = ValidationCheckStatus;
using O = ValidationOutcome;

// Set by the starting test to the home the child must find as its real one.
constexpr const char* kHomeVariable = "VORLITH_TEST_THROWAWAY_HOME";
// The pnpm launcher that runs pnpm through Corepack.
constexpr const char* kCorepackShims = "/usr/lib/node_modules/corepack/shims";
// A cargo any user may run.
constexpr const char* kCargo = "/usr/bin/cargo";

// ------------------------------------------------------------ the starting side

class RealHomeValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = &vorlith_testkit::ThrowawayUser::get(fs::canonical("/proc/self/exe").string());
    if (!user_->made())
      GTEST_SKIP() << "the real-home cases run as a throwaway user, which needs root (useradd, setpriv)";
    // The user is this program's for all its tests: each starts from an
    // empty home.
    for (const auto& entry : fs::directory_iterator(user_->home())) fs::remove_all(entry.path());
  }

  // Runs the disabled test `test` of this program as the user; whatever it
  // printed comes with a failure.
  void run_as_user(const std::string& test) {
    vorlith_testkit::TempDir output_dir{"vorlith-user-output"};
    const auto output = output_dir / "output";
    vorlith_platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    auto launcher = user_->setpriv_args();
    launcher.insert(launcher.begin(), "/usr/bin/setpriv");
    const auto home = fs::canonical(user_->home()).string();
    auto child = vorlith_testkit::run_self_through(
        launcher, user_->host_binary(), test, {"HOME=" + home, "TMPDIR=/tmp", std::string(kHomeVariable) + "=" + home},
        {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Descriptor, vorlith_platform::Stdio::Descriptor, -1,
         out.get(), out.get()});
    auto status = child.wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    if (!status) {
      child.kill(SIGKILL);
      status = child.wait();
      ADD_FAILURE() << test << " did not end within five minutes";
    }
    EXPECT_EQ(*status, 0) << test::read_file(output);
  }

 private:
  vorlith_testkit::ThrowawayUser* user_ = nullptr;
};

TEST_F(RealHomeValidation, StandardCorepackAndCargoCachesReachTheChecks) {
  ASSERT_TRUE(fs::is_regular_file(std::string(kCorepackShims) + "/pnpm")) << "Node.js comes without Corepack";
  ASSERT_TRUE(fs::is_regular_file(kCargo)) << "cargo is missing: scripts/install-deps installs it";
  run_as_user("RealHomeValidationAsUser.DISABLED_StandardCachesReachTheChecks");
}

TEST_F(RealHomeValidation, RootsAgainstTheRealHomeAreRefused) {
  run_as_user("RealHomeValidationAsUser.DISABLED_RootsAgainstTheRealHomeAreRefused");
}

TEST_F(RealHomeValidation, CargoChecksRunOffline) {
  ASSERT_TRUE(fs::is_regular_file(kCargo)) << "cargo is missing: scripts/install-deps installs it";
  run_as_user("RealHomeValidationAsUser.DISABLED_CargoChecksRunOffline");
}

TEST_F(RealHomeValidation, TheAccountsCargoAndCorepackCacheAreWhatTheEnvironmentOffers) {
  run_as_user("RealHomeValidationAsUser.DISABLED_AccountToolchainsInTheEnvironment");
}

// ------------------------------------------------------------ as the user

// The user's home, once this process is sure it runs as the throwaway user
// it was started as (never the tester's own account, whose home the cases
// write into); empty after a failure.
std::string throwaway_home() {
  const char* expected = std::getenv(kHomeVariable);
  const auto home = real_account_home();
  if (expected == nullptr || ::getuid() == 0 || !home || *home != expected) {
    ADD_FAILURE() << "runs only as the throwaway user a RealHomeValidation test starts";
    return {};
  }
#if defined(VORLITH_TEST_SEAMS)
  // Real toolchains leave many files behind, and a loaded machine removes
  // them slowly; the cleanup's own time limit is not what these cases test.
  test_seams::set_quarantine_budget(std::chrono::seconds(60));
#endif
  return *home;
}

// Every path below `root` with the contents of its files and the targets of
// its links, to tell that a validation changed nothing there.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    if (it->is_symlink())
      seen[path] = "-> " + fs::read_symlink(path).string();
    else if (it->is_regular_file())
      seen[path] = test::read_file(path);
    else
      seen[path] = "dir";
  }
  return seen;
}

ValidationCheck check(std::string id, std::string program, std::vector<std::string> args) {
  return ValidationCheck{std::move(id), std::move(program), std::move(args), 120000};
}

// The caches a host gives every validation, apart from the real ones.
struct AttemptCaches {
  std::string cargo, npm;
  explicit AttemptCaches(const std::string& dir) : cargo(dir + "/cargo"), npm(dir + "/npm") {
    fs::create_directories(cargo);
    fs::create_directories(npm);
  }
  void give(ValidatorRequest& request) const {
    request.cargo_home = cargo;
    request.npm_cache = npm;
  }
};

// A crate whose `main` prints `line`, whose test module holds `tests`, and
// whose only dependencies are `dependencies` (none unless given).
void write_crate(const std::string& dir, std::string_view line, std::string_view tests = "",
                 std::string_view dependencies = "") {
  write_file(dir + "/Cargo.toml", "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n" +
                                      std::string(dependencies));
  write_file(dir + "/src/main.rs", "fn main() {\n    println!(\"" + std::string(line) +
                                       "\");\n}\n\n#[cfg(test)]\nmod tests {\n" + std::string(tests) + "}\n");
}

TEST(RealHomeValidationAsUser, DISABLED_StandardCachesReachTheChecks) {
  const auto home = throwaway_home();
  if (home.empty()) return;
  // A pnpm release as Corepack keeps it, found offline by the version the
  // project asks for.
  const auto corepack = home + "/.cache/node/corepack";
  write_file(corepack + "/v1/pnpm/9.1.0/.corepack",
             R"({"locator":{"name":"pnpm","reference":"9.1.0"},"bin":{"pnpm":"bin/pnpm.cjs"},"hash":"sha512.0"})");
  write_file(corepack + "/v1/pnpm/9.1.0/bin/pnpm.cjs",
             "console.log('cached pnpm ' + process.argv.slice(2).join(' '))\n");
  write_file(corepack + "/lastKnownGood.json", "{\"pnpm\":\"9.1.0\"}\n");
  write_file(home + "/.cargo/registry/index/fixture/config.json", "registry index\n");
  write_file(home + "/.cargo/git/db/fixture/HEAD", "git checkout\n");
  write_file(home + "/secret", "secret\n");
  const auto before = snapshot(home);

  PlanCase c;
  const AttemptCaches caches(c.layout.dir / "caches");
  auto request = c.request();
  request.search_roots = {"/usr/bin", kCorepackShims};
  caches.give(request);
  request.cargo_cache_source = home + "/.cargo";
  request.corepack_cache_source = corepack;

  write_crate(c.layout.worktree, "built offline");
  auto plan = c.plan({"readlink \"$CARGO_HOME/registry\" \"$CARGO_HOME/git\"; "
                      "cat \"$CARGO_HOME/registry/index/fixture/config.json\" \"$CARGO_HOME/git/db/fixture/HEAD\"; "
                      "(: > \"$CARGO_HOME/registry/new\") 2>/dev/null && echo registry written || echo registry read-only; "
                      "cat \"$COREPACK_HOME/lastKnownGood.json\"; "
                      "cat " + home + "/secret 2>/dev/null || echo real home hidden"},
                     ",\"packageManager\":\"pnpm@9.1.0\"");
  plan.checks = {check("corepack", "pnpm", {"run", "hello"}), plan.checks[0],
                 check("cargo", "cargo", {"run", "--quiet"})};
  auto report = test::run_plan(plan, request);
  ASSERT_EQ(report.results.size(), 3u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "cached pnpm run hello\n");
  EXPECT_EQ(report.results[1].status, S::Passed) << report.results[1].stderr_tail;
  EXPECT_EQ(report.results[1].stdout_tail, home + "/.cargo/registry\n" + home + "/.cargo/git\n" +
                                               "registry index\ngit checkout\nregistry read-only\n"
                                               "{\"pnpm\":\"9.1.0\"}\nreal home hidden\n");
  EXPECT_EQ(report.results[2].status, S::Passed) << report.results[2].stderr_tail;
  EXPECT_EQ(report.results[2].stdout_tail, "built offline\n");
  EXPECT_EQ(report.overall_status, O::Passed);
  EXPECT_TRUE(c.left_in_tmpdir().empty());
  // Build output went to the runtime directory, gone with it.
  EXPECT_FALSE(fs::exists(c.layout.worktree + "/target"));
  // The links stay in the attempt's Cargo home; the real caches and the
  // rest of the home are as they were.
  EXPECT_EQ(fs::read_symlink(caches.cargo + "/registry"), home + "/.cargo/registry");
  EXPECT_EQ(fs::read_symlink(caches.cargo + "/git"), home + "/.cargo/git");
  EXPECT_EQ(snapshot(home), before);

  // The next validation of the same attempt finds its links in place.
  const auto listing = c.plan({"ls \"$CARGO_HOME\""});
  report = test::run_plan(listing, request);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "git\nregistry\n");

  // Without a git cache only the registry is linked.
  fs::remove_all(home + "/.cargo/git");
  const AttemptCaches fresh(c.layout.dir / "fresh");
  fresh.give(request);
  report = test::run_plan(listing, request);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "registry\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh.cargo + "/git")));
  EXPECT_TRUE(c.left_in_tmpdir().empty());
}

TEST(RealHomeValidationAsUser, DISABLED_RootsAgainstTheRealHomeAreRefused) {
  const auto home = throwaway_home();
  if (home.empty()) return;
  PlanCase c;
  const std::string d = c.layout.dir.path().string();
  for (const auto& dir : {home + "/.cargo", home + "/.cache/node/corepack-old", home + "/.vorlith/tools",
                          home + "/Library/Caches/node/corepack", d + "/elsewhere"})
    fs::create_directories(dir);
  write_file(home + "/.vorlith/checkout/.git/HEAD", "ref: refs/heads/main\n");
  write_file(home + "/Library/Caches/node/corepack/lastKnownGood.json", "{}\n");
  const auto before = snapshot(home);
  const auto parent = fs::path(home).parent_path().string();

  struct Case {
    std::string name;
    std::function<void(ValidatorRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"search root is the real home", [&](auto& r) { r.search_roots.push_back(home); },
       "configured root may not contain real HOME: " + home},
      {"read root above the real home", [&](auto& r) { r.read_roots.push_back(parent); },
       "configured root may not contain real HOME: " + parent},
      {"Cargo cache elsewhere", [&](auto& r) { r.cargo_cache_source = d + "/elsewhere"; },
       "Cargo cache source must be the real account Cargo home"},
      {"Corepack cache elsewhere", [&](auto& r) { r.corepack_cache_source = d + "/elsewhere"; },
       "Corepack cache source must be a standard real-account cache"},
      {"Corepack cache in the home but not a standard one",
       [&](auto& r) { r.corepack_cache_source = home + "/.cache/node/corepack-old"; },
       "Corepack cache source must be a standard real-account cache"},
      {"checkout holding the real home", [&](auto& r) { r.worktree = parent; }, "worktree may not contain real HOME"},
      {"checkout inside ~/.vorlith", [&](auto& r) { r.worktree = home + "/.vorlith/checkout"; },
       "worktree overlaps real ~/.vorlith"},
      {"read root inside ~/.vorlith", [&](auto& r) { r.read_roots.push_back(home + "/.vorlith/tools"); },
       "configured root overlaps real ~/.vorlith: " + home + "/.vorlith/tools"},
  };
  const auto plan = c.plan({"echo one", "echo two"});
  for (const auto& each : cases) {
    auto request = c.request();
    each.change(request);
    test::expect_refused(c, test::run_plan(plan, request), each.message, each.name);
  }
  EXPECT_EQ(snapshot(home), before);

  // The other standard place of a Corepack cache is taken.
  auto request = c.request();
  request.corepack_cache_source = home + "/Library/Caches/node/corepack";
  const auto report = test::run_plan(c.plan({"cat \"$COREPACK_HOME/lastKnownGood.json\""}), request);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[0].stdout_tail, "{}\n");
}

TEST(RealHomeValidationAsUser, DISABLED_CargoChecksRunOffline) {
  const auto home = throwaway_home();
  if (home.empty()) return;
  fs::create_directories(home + "/.cargo/registry");
  const auto before = snapshot(home);
  PlanCase c;
  const AttemptCaches caches(c.layout.dir / "caches");
  auto request = c.request();
  caches.give(request);
  request.cargo_cache_source = home + "/.cargo";
  const auto& crate = c.layout.worktree;
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = std::string(40, 'a');

  write_crate(crate, "built", "    #[test]\n    fn adds() { assert_eq!(1 + 1, 2); }\n");
  plan.checks = {check("build", "cargo", {"build", "--quiet"}), check("test", "cargo", {"test", "--quiet"})};
  auto report = test::run_plan(plan, request);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].status, S::Passed) << report.results[0].stderr_tail;
  EXPECT_EQ(report.results[1].status, S::Passed) << report.results[1].stderr_tail;
  EXPECT_NE(report.results[1].stdout_tail.find("test result: ok. 1 passed"), std::string::npos)
      << report.results[1].stdout_tail;
  EXPECT_FALSE(fs::exists(crate + "/target"));

  // A failing test fails its check with cargo's own exit code.
  write_crate(crate, "built", "    #[test]\n    fn adds() { assert_eq!(1 + 1, 3); }\n");
  plan.checks = {check("test", "cargo", {"test", "--quiet"}), check("build", "cargo", {"build", "--quiet"})};
  report = test::run_plan(plan, request);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].status, S::Failed);
  EXPECT_EQ(report.results[0].exit_code, 101);
  EXPECT_NE(report.results[0].stdout_tail.find("test result: FAILED"), std::string::npos)
      << report.results[0].stdout_tail;
  expect_skipped(report.results[1]);
  EXPECT_EQ(report.overall_status, O::Failed);

  // A dependency that is not in the cache fails the build; the real
  // registry it would have gone into stays as it was.
  write_crate(crate, "built", "", "left-pad = \"1\"\n");
  fs::remove(crate + "/Cargo.lock");
  plan.checks = {check("build", "cargo", {"build"})};
  report = test::run_plan(plan, request);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].status, S::Failed);
  EXPECT_NE(report.results[0].stderr_tail.find("failed to get `left-pad`"), std::string::npos)
      << report.results[0].stderr_tail;
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(c.left_in_tmpdir().empty());
}

// The account's own .cargo comes before every prefix PATH does not name,
// with its rustup home and Cargo caches; a pnpm launcher that runs through
// Corepack needs the account's populated Corepack cache.
TEST(RealHomeValidationAsUser, DISABLED_AccountToolchainsInTheEnvironment) {
  const auto home = throwaway_home();
  if (home.empty()) return;
  vorlith_testkit::TempDir dir{"vorlith-account-toolchains"};
  const auto prefix = dir / "prefix";
  for (const auto& tool : {prefix + "/bin/cargo", prefix + "/bin/node", home + "/.cargo/bin/cargo"}) {
    write_file(tool, "#!/bin/sh\nexit 0\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  write_file(prefix + "/bin/pnpm", "#!/bin/sh\nexec corepack pnpm \"$@\"\n");
  fs::permissions(prefix + "/bin/pnpm", fs::perms::owner_all);
  fs::create_directories(dir / "checkout");
  fs::create_directories(dir / "source");
  const ValidationEnvironmentJob job{"r", "f0", 1, dir / "source"};
  const auto prepare = [&](std::initializer_list<const char*> programs) {
    std::vector<ValidationCheck> checks;
    for (const auto* program : programs) checks.push_back({std::string("c-") + program, program, {}, 1000});
    return prepare_validation_environment(dir / "data", job, checks, dir / "checkout", dir / "checkout",
                                          dir / "source", nullptr, std::chrono::seconds(60),
                                          ToolchainSearch{{prefix}, {}});
  };

  auto cargo = prepare({"cargo"});
  ASSERT_TRUE(cargo) << cargo.error();
  EXPECT_EQ(cargo->search_roots, std::vector<std::string>{home + "/.cargo/bin"});
  EXPECT_TRUE(cargo->read_roots.empty());
  EXPECT_EQ(cargo->cargo_cache_source, home + "/.cargo");
  EXPECT_FALSE(cargo->rustup_home);
  fs::create_directories(home + "/.rustup");
  cargo = prepare({"cargo"});
  ASSERT_TRUE(cargo) << cargo.error();
  EXPECT_EQ(cargo->rustup_home, home + "/.rustup");

  const std::string needs_cache =
      "selected pnpm launcher requires Corepack, but no populated offline Corepack cache is installed";
  auto pnpm = prepare({"pnpm"});
  EXPECT_EQ(pnpm ? "prepared" : pnpm.error(), needs_cache);
  fs::create_directories(home + "/.cache/node/corepack");
  pnpm = prepare({"pnpm"});
  EXPECT_EQ(pnpm ? "prepared" : pnpm.error(), needs_cache);
  write_file(home + "/.cache/node/corepack/lastKnownGood.json", "{}\n");
  pnpm = prepare({"pnpm", "cargo"});
  ASSERT_TRUE(pnpm) << pnpm.error();
  EXPECT_EQ(pnpm->corepack_cache_source, home + "/.cache/node/corepack");
  EXPECT_EQ(pnpm->search_roots, (std::vector<std::string>{home + "/.cargo/bin", prefix + "/bin"}));
  EXPECT_EQ(pnpm->read_roots, std::vector<std::string>{prefix});
  EXPECT_TRUE(pnpm->copy_node_modules);
  EXPECT_EQ(pnpm->node_worktree_root, dir / "checkout");
}

}  // namespace
}  // namespace vorlith_validator
