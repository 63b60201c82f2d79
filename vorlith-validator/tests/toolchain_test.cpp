// vorlith-tests: one thread
// Which toolchains a validation may use, against installations laid out in
// a temporary directory: fake trusted prefixes, a stand-in home with its
// version managers, PATH lists naming them; and the attempt's caches made
// below a temporary data root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_validator/toolchain.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Creates missing parent directories through write_file, then replaces the mode with 0700, since a
// file made by std::ofstream has no execute bit. Writing to a path that is a symlink would go
// through to its target, so the cases remove an old launcher before they put another in its place.
void program(const std::string& path, std::string_view text = "#!/bin/sh\nexit 0\n") {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// Ids follow the position in the list: {"npm", "pnpm"} becomes checks c0 and c1, each without
// arguments and with a 1000 ms timeout.
std::vector<ValidationCheck> checks_of(std::initializer_list<const char*> programs) {
  std::vector<ValidationCheck> checks;
  int n = 0;
  for (const auto* p : programs) checks.push_back({"c" + std::to_string(n++), p, {}, 1000});
  return checks;
}

// A success becomes the word "succeeded", so a case that expected a failure shows a readable
// mismatch instead of calling error() on a result that holds a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("succeeded") : result.error();
}

// Joins the bin directories with single spaces in the order the search returned them. An empty
// list gives "", and a failure gives its message, so one string comparison covers success and
// error alike.
std::string shown(const std::expected<std::vector<TrustedToolRoot>, std::string>& roots) {
  if (!roots) return roots.error();
  std::string text;
  for (const auto& root : *roots) text += (text.empty() ? "" : " ") + root.bin;
  return text;
}

// `dir` must stay the first member because the other paths are built from it. Only the home is
// created up front; the two prefixes exist once a case writes a program below them.
class Toolchains : public ::testing::Test {
 protected:
  vorlith_testkit::TempDir dir{"vorlith-toolchains"};
  std::string home = dir / "home";
  std::string first = dir / "first";
  std::string second = dir / "second";

  void SetUp() override { fs::create_directories(home); }

  // Yields "bin root", followed by the rustup home when one was selected, or the error text.
  std::string cargo(const std::vector<std::string>& prefixes, const std::vector<std::string>& path) {
    auto selected = select_trusted_cargo(home, prefixes, path);
    if (!selected) return selected.error();
    return selected->root.bin + " " + selected->root.root + (selected->rustup_home ? " " + *selected->rustup_home : "");
  }
  // The programs go in as whole checks, the form the search takes; `capacity` is the number of
  // roots it may still add.
  std::string node(std::initializer_list<const char*> programs, const std::vector<std::string>& prefixes,
                   std::size_t capacity = 4, const std::vector<std::string>& path = {}) {
    return shown(find_trusted_node_roots(checks_of(programs), home, prefixes, path, capacity));
  }
};

TEST_F(Toolchains, CargoFollowsPathAmongTrustedPlacesAndNeverALinkOutOfItsInstallation) {
  program(first + "/bin/cargo");
  program(second + "/bin/cargo");
  // The prefixes stay in the same order in both calls and only PATH is swapped, so the changed
  // answer comes from PATH alone.
  EXPECT_EQ(cargo({first, second}, {second + "/bin", first + "/bin"}), second + "/bin " + second);
  EXPECT_EQ(cargo({first, second}, {first + "/bin", second + "/bin"}), first + "/bin " + first);

  // The first prefix's cargo leads out of it: the next one is taken.
  fs::remove(first + "/bin/cargo");
  program(dir / "outside/cargo");
  fs::create_symlink(dir / "outside/cargo", first + "/bin/cargo");
  EXPECT_EQ(cargo({first, second}, {first + "/bin", second + "/bin"}), second + "/bin " + second);

  // Nothing on PATH: the account's own .cargo comes first, with its rustup
  // home once there is one.
  program(home + "/.cargo/bin/cargo");
  // For the account's own cargo the root is the bin directory itself, not its parent as with a
  // prefix, hence the same path twice.
  EXPECT_EQ(cargo({first, second}, {}), home + "/.cargo/bin " + home + "/.cargo/bin");
  fs::create_directories(home + "/.rustup");
  // A PATH entry that matches no trusted place leaves the choice as it was with an empty PATH.
  EXPECT_EQ(cargo({first, second}, {"/nonexistent"}),
            home + "/.cargo/bin " + home + "/.cargo/bin " + home + "/.rustup");
}

TEST_F(Toolchains, NodeVersionManagersOfferTheirNewestInstallationFirst) {
  // The directory "not-a-version" is a complete installation too, so only its name can keep it
  // from being offered first.
  for (const auto* version : {"v18.19.0", "v20.11.1", "not-a-version"}) {
    program(home + "/.nvm/versions/node/" + version + "/bin/node");
    program(home + "/.nvm/versions/node/" + version + "/bin/npm");
  }
  const auto nvm = home + "/.nvm/versions/node/";
  EXPECT_EQ(node({"npm"}, {}), nvm + "v20.11.1/bin");

  // "v20" is 20.0.0: above 19.x, below 20.0.1.
  fs::remove_all(nvm);
  for (const auto* version : {"v19.9.9", "v20"}) {
    program(nvm + version + "/bin/node");
    program(nvm + version + "/bin/npm");
  }
  EXPECT_EQ(node({"npm"}, {}), nvm + "v20/bin");
  // Added beside v20, which still stands: the missing parts of "v20" count as zero, so 20.0.1
  // ranks above it.
  program(nvm + "v20.0.1/bin/node");
  program(nvm + "v20.0.1/bin/npm");
  EXPECT_EQ(node({"npm"}, {}), nvm + "v20.0.1/bin");
  // A PATH entry outranks the version order.
  EXPECT_EQ(node({"npm"}, {}, 4, {nvm + "v19.9.9/bin"}), nvm + "v19.9.9/bin");
}

TEST_F(Toolchains, NodeProgramsSpreadOverRootsTakeOneSlotEach) {
  program(first + "/bin/node");
  program(first + "/bin/npm");
  program(second + "/bin/pnpm");
  // cargo is no Node tool: it takes no slot and is not reported missing, though neither prefix
  // holds it.
  EXPECT_EQ(node({"npm", "pnpm", "cargo"}, {first, second}), first + "/bin " + second + "/bin");
  // Following either the programs or the prefixes as given would put `second` in front; the result
  // keeps the same order as above.
  EXPECT_EQ(node({"pnpm", "npm"}, {second, first}), first + "/bin " + second + "/bin");
  // The single slot goes to `first`, which covers node and npm, so the message names only pnpm.
  EXPECT_EQ(node({"npm", "pnpm"}, {first, second}, 1), "trusted Node installation is missing required programs: pnpm");
  EXPECT_EQ(node({"npm", "pnpm"}, {first, second}, 0), "no trusted root capacity remains for the required Node tools");
  EXPECT_EQ(node({"pnpm"}, {first}), "trusted Node installation is missing required programs: pnpm");
  // A plan without Node tools needs no root, so a capacity of zero is no error here and the list
  // is empty.
  EXPECT_EQ(node({"cargo"}, {first}, 0), "");
}

TEST_F(Toolchains, TheDistributionsNodeIsFoundBelowUsr) {
  // This case reads the machine's real /usr, so it is skipped where the distribution's Node or npm
  // is absent.
  if (!fs::is_regular_file("/usr/bin/npm") || !fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/npm";
  auto roots = find_trusted_node_roots(checks_of({"npm"}), home, default_trusted_prefixes(), {}, 4);
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_FALSE(roots->empty());
  // Other default prefixes may contribute roots ahead of this one, so only the last is compared.
  // Its root is /usr, not /usr/bin.
  EXPECT_EQ(roots->back(), (TrustedToolRoot{"/usr/bin", "/usr"}));
}

TEST_F(Toolchains, APnpmLauncherNeedsCorepackByItsTextOrItsPlace) {
  const std::vector<TrustedToolRoot> roots{{first + "/bin", first}};
  fs::create_directories(first + "/bin");
  EXPECT_EQ(error_of(pnpm_launcher_needs_corepack(roots)), "selected Node roots do not contain pnpm");
  program(first + "/bin/pnpm", "#!/bin/sh\nexec node \"$(dirname \"$0\")/../lib/pnpm.cjs\" \"$@\"\n");
  EXPECT_EQ(pnpm_launcher_needs_corepack(roots), false);
  fs::remove(first + "/bin/pnpm");
  // The upper-case spelling shows that the search of the launcher's text ignores case.
  program(first + "/bin/pnpm", "#!/usr/bin/env node\nrequire('../lib/COREPACK/dist/pnpm.js');\n");
  EXPECT_EQ(pnpm_launcher_needs_corepack(roots), true);

  // A launcher in a directory named Corepack needs it whatever it says.
  fs::remove(first + "/bin/pnpm");
  // The default script text does not mention corepack, so the answer below can come only from the
  // path the link resolves to.
  program(first + "/lib/Corepack/shims/pnpm");
  fs::create_symlink(first + "/lib/Corepack/shims/pnpm", first + "/bin/pnpm");
  EXPECT_EQ(pnpm_launcher_needs_corepack(roots), true);

  // One that leads out of its root is refused.
  fs::remove(first + "/bin/pnpm");
  program(dir / "outside/pnpm");
  fs::create_symlink(dir / "outside/pnpm", first + "/bin/pnpm");
  EXPECT_EQ(error_of(pnpm_launcher_needs_corepack(roots)), "selected pnpm launcher escaped its trusted root");
}

// The data root is only named here, not created, so a case can tell whether preparation made
// anything. The job's 3 is the attempt number and ends up in the cache path as attempt-3.
class AttemptEnvironment : public Toolchains {
 protected:
  std::string data = dir / "data";
  ValidationEnvironmentJob job{"r", "f0", 3, "/src"};

  std::expected<ValidatorRequest, std::string> prepare(std::initializer_list<const char*> programs) {
    const auto checks = checks_of(programs);
    // Both the trusted prefixes and PATH are narrowed to `first`, which keeps the result
    // independent of the Node installations on the machine.
    ToolchainSearch search{{first}, {first + "/bin"}};
    return prepare_validation_environment(data, job, checks, dir / "checkout", dir / "checkout/pkg", "/src", nullptr,
                                          std::chrono::seconds(60), search);
  }
};

TEST_F(AttemptEnvironment, ACargoPlanGetsItsCargoAndPrivateCachesAndNoNode) {
  program(first + "/bin/cargo");
  // Under umask 022 a plain mkdir would leave 0755, so the 0700 checks below cannot pass merely
  // through a strict inherited umask. The umask belongs to the whole process and is put back at
  // once.
  const ::mode_t previous = ::umask(022);
  auto request = prepare({"cargo"});
  ::umask(previous);
  ASSERT_TRUE(request) << request.error();
  const auto cache = data + "/validation-cache/r/f0/attempt-3";
  EXPECT_EQ(request->search_roots, std::vector<std::string>{first + "/bin"});
  EXPECT_EQ(request->read_roots, std::vector<std::string>{first});
  EXPECT_EQ(request->worktree, dir / "checkout/pkg");
  EXPECT_EQ(request->source, "/src");
  EXPECT_EQ(request->sandbox_exec, "/usr/bin/bwrap");
  EXPECT_EQ(request->cargo_home, cache + "/cargo");
  EXPECT_EQ(request->npm_cache, cache + "/npm");
  EXPECT_EQ(request->pnpm_store, cache + "/pnpm");
  EXPECT_FALSE(request->developer_dir);
  EXPECT_FALSE(request->copy_node_modules);
  EXPECT_FALSE(request->node_source_root);
  EXPECT_TRUE(request->node_dependency_layout.empty());
  // Each level from validation-cache down is checked, because a private leaf alone would leave the
  // names in its parents readable.
  for (const auto& path : {data + "/validation-cache", data + "/validation-cache/r", data + "/validation-cache/r/f0",
                           cache, cache + "/cargo", cache + "/npm", cache + "/pnpm"}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }

  // A rerun of the attempt reuses its caches as they are.
  write_file(cache + "/npm/kept", "x");
  ASSERT_TRUE(prepare({"cargo"}));
  EXPECT_TRUE(fs::exists(cache + "/npm/kept"));
}

TEST_F(AttemptEnvironment, ToolchainFailuresMakeNothingAndABlockedCacheIsReported) {
  // The machine's own /usr/bin may hold a cargo; Node is looked for only in
  // the test's prefix.
  EXPECT_EQ(error_of(prepare({"npm"})), "trusted Node installation is missing required programs: node, npm");
  EXPECT_EQ(error_of(prepare({"pnpm"})), "trusted Node installation is missing required programs: node, pnpm");
  // The toolchain is chosen before any cache directory is made, so a failed choice leaves not even
  // the data root behind.
  EXPECT_FALSE(fs::exists(data));

  program(first + "/bin/cargo");
  // A regular file stands where the npm cache directory belongs. write_file also creates the
  // attempt's parent directories, so preparation gets as far as this entry.
  write_file(data + "/validation-cache/r/f0/attempt-3/npm", "not a directory");
  EXPECT_TRUE(error_of(prepare({"cargo"})).starts_with("validation cache: ")) << error_of(prepare({"cargo"}));

  // Used as a path component, ".." would turn validation-cache/r/../attempt-3 into a directory
  // outside the run's own.
  job.fork_id = "..";
  EXPECT_EQ(error_of(prepare({"cargo"})), "validation cache: invalid run or fork id");
}

}  // namespace
}  // namespace vorlith_validator
