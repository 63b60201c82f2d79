// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support.hpp"

namespace vorlith_validator {
namespace {

using test::ValidationLayout;
using test::write_file;

// Setting permissions replaces the whole mode, so the script ends as 0700 whatever the umask gave
// it when it was written.
void make_executable(const std::string& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// One layout serves the whole test and its links are changed step by step, so each later
// expectation depends on the links and roots left by the steps before it.
TEST(ValidatorToolChoice, OnlyListedProgramsFoundInTrustedRoots) {
  ValidationLayout layout;
  const std::string search = layout.dir / "search";
  const std::string toolchain = layout.dir / "toolchain";
  const std::string elsewhere = layout.dir / "elsewhere";
  make_executable(toolchain + "/npm-cli");
  make_executable(elsewhere + "/cargo-real");
  std::filesystem::create_directories(search);
  std::filesystem::create_symlink(toolchain + "/npm-cli", search + "/npm");
  // The name is on the allowlist, but the target lies under a directory that is at first neither a
  // search root nor a read root, so the link is found and then refused.
  std::filesystem::create_symlink(elsewhere + "/cargo-real", search + "/cargo");
  std::filesystem::create_symlink(toolchain + "/missing", search + "/pnpm");

  auto prepared = layout.prepared();
  prepared.search_roots = {search};
  // This is what admits search/npm: the link's target, toolchain/npm-cli, lies under a read root.
  prepared.read_roots = {toolchain};
  struct Case {
    std::string program;
    std::string expected;  // the tool, or the message
  };
  const std::vector<Case> cases{
      // The name it was found by, which a multi-call program reads.
      {"npm", search + "/npm"},
      {"node", "program is not in the closed validator allowlist"},
      {"../npm", "program is not in the closed validator allowlist"},
      {"NPM", "program is not in the closed validator allowlist"},
      {"cargo", "canonical tool target is outside trusted roots"},
      // A dangling link is no regular file.
      {"pnpm", "allowlisted program not found"},
  };
  for (const auto& c : cases) {
    auto tool = choose_validator_tool(prepared, c.program);
    // Tool path and error message are both strings, so one comparison covers both outcomes, and a
    // wrong refusal prints its message beside the expected path.
    EXPECT_EQ(tool ? *tool : tool.error(), c.expected) << c.program;
  }
  // An allowlisted name with nowhere to look gives the same message as a dangling link, not the
  // allowlist refusal.
  prepared.search_roots.clear();
  EXPECT_EQ(choose_validator_tool(prepared, "npm").error(), "allowlisted program not found");
  // A search root is trusted for what lies in it too.
  prepared.search_roots = {search, elsewhere};
  // With elsewhere now a root, this link's target would be accepted as well, so it is removed to
  // leave elsewhere/cargo as the only candidate.
  std::filesystem::remove(search + "/cargo");
  std::filesystem::create_symlink(elsewhere + "/cargo-real", elsewhere + "/cargo");
  EXPECT_EQ(choose_validator_tool(prepared, "cargo").value(), elsewhere + "/cargo");
  // A link on the way through a place the sandbox does not show would not
  // resolve inside it: the target itself runs.
  const std::string hidden = layout.dir / "hidden";
  std::filesystem::create_directories(hidden);
  std::filesystem::create_symlink(toolchain + "/npm-cli", hidden + "/npm");
  std::filesystem::remove(search + "/npm");
  // The chain is now search/npm to hidden/npm to toolchain/npm-cli. Its two ends lie under roots
  // and only the middle step does not.
  std::filesystem::create_symlink(hidden + "/npm", search + "/npm");
  EXPECT_EQ(choose_validator_tool(prepared, "npm").value(), toolchain + "/npm-cli");
  // A relative link within the roots runs by its own name.
  std::filesystem::remove(search + "/npm");
  // A relative target is resolved from the link's own directory: search/../toolchain/npm-cli is
  // toolchain/npm-cli.
  std::filesystem::create_symlink("../toolchain/npm-cli", search + "/npm");
  EXPECT_EQ(choose_validator_tool(prepared, "npm").value(), search + "/npm");
}

TEST(ValidatorToolChoice, FailuresAreTheCheckResultAndNothingRuns) {
  ValidationLayout layout;
  auto prepared = layout.prepared();
  auto refused = test::run_check(prepared, test::check_of("node", {"-e", "1"}));
  EXPECT_EQ(refused.status, ValidationCheckStatus::InfrastructureError);
  // The message follows a line feed even when there was no output before it, so the tail begins
  // with an empty line.
  EXPECT_EQ(refused.stderr_tail, "\nprogram is not in the closed validator allowlist");
  EXPECT_EQ(refused.duration_ms, 0u);
  EXPECT_EQ(refused.exit_code, std::nullopt);

  auto missing_launcher = prepared;
  // Only the copy gets the bad launcher path. The cancelled run below uses the unchanged layout,
  // so a launch failure cannot stand in for the cancellation.
  missing_launcher.sandbox_exec = layout.dir / "no-such-launcher";
  auto unlaunched = test::run_check(missing_launcher, test::check_of("npm", {"--version"}));
  EXPECT_EQ(unlaunched.status, ValidationCheckStatus::InfrastructureError);
  EXPECT_EQ(unlaunched.stderr_tail, "\nsandbox launch failed: No such file or directory (os error 2)");

  // The flag is already true when the check is started, so the run ends before any process is
  // made.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = test::run_check(prepared, test::check_of("npm", {"--version"}), cancel);
  EXPECT_EQ(cancelled.stderr_tail, "\nvalidation cancelled before spawn");
}

TEST(ValidatorSandboxParameters, MissingValuesAreThePlaceholder) {
  ValidationLayout layout;
  const std::string cargo = layout.dir / "cargo-home";
  // Only registry is created and git is not, so one run shows both outcomes: CARGO_REGISTRY gets
  // the real path and CARGO_GIT the placeholder.
  std::filesystem::create_directories(cargo + "/registry");
  auto prepared = layout.prepared();
  // Two roots for four slots: SEARCH0 and SEARCH1 are filled, SEARCH2 and SEARCH3 fall back to the
  // placeholder.
  prepared.search_roots = {"/usr/bin", "/usr/local/bin"};
  prepared.cargo_cache_source = cargo;
  auto placeholder = create_validator_placeholder(prepared);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(*placeholder, layout.runtime + "/empty");
  EXPECT_TRUE(std::filesystem::is_directory(*placeholder));

  const auto named = validator_sandbox_parameters(prepared, *placeholder).named();
  std::vector<std::string> names;
  for (const auto& [name, value] : named) names.push_back(name);
  // The names and their order are fixed; unused slots still appear. This is compared on the
  // sequence itself, since the map below sorts its keys.
  EXPECT_EQ(names, (std::vector<std::string>{"WORKTREE", "SOURCE", "RUNTIME", "GIT_DIR", "VORLITH", "REAL_HOME",
                                             "REAL_VORLITH", "SEARCH0", "SEARCH1", "SEARCH2", "SEARCH3", "READ0",
                                             "READ1", "READ2", "READ3", "CACHE0", "CACHE1", "CACHE2", "CACHE3",
                                             "CARGO_REGISTRY", "CARGO_GIT"}));
  std::map<std::string, std::string> values(named.begin(), named.end());
  EXPECT_EQ(values["GIT_DIR"], layout.worktree + "/.git");
  EXPECT_EQ(values["REAL_VORLITH"], layout.home + "/.vorlith");
  EXPECT_EQ(values["SEARCH1"], "/usr/local/bin");
  EXPECT_EQ(values["SEARCH2"], *placeholder);
  EXPECT_EQ(values["SEARCH3"], *placeholder);
  EXPECT_EQ(values["CACHE0"], *placeholder);
  EXPECT_EQ(values["CARGO_REGISTRY"], cargo + "/registry");
  EXPECT_EQ(values["CARGO_GIT"], *placeholder);

  auto env = validator_check_environment(prepared);
  // The whole list is compared, order included. PATH is the search roots followed by
  // /usr/bin:/bin, so /usr/bin appears twice. The cargo cache source alone adds no CARGO_HOME.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=" + layout.runtime + "/home", "TMPDIR=" + layout.runtime + "/tmp",
                                           "PATH=/usr/bin:/usr/local/bin:/usr/bin:/bin",
                                           "CARGO_TARGET_DIR=" + layout.runtime + "/build"}));
  prepared.cargo_home = cargo;
  prepared.rustup_home = layout.dir / "rustup";
  // The check is not pointed at this directory: COREPACK_HOME below names a corepack directory
  // under the runtime.
  prepared.corepack_cache_source = layout.dir / "corepack";
  env = validator_check_environment(prepared);
  // A braced list in a range-for needs one element type, hence the std::string around the plain
  // literals. Only presence is tested here, not order or further entries.
  for (const std::string& expected : {"CARGO_HOME=" + cargo, std::string("CARGO_NET_OFFLINE=true"),
                                     std::string("RUSTUP_NO_UPDATE_CHECK=1"), std::string("RUSTUP_AUTO_INSTALL=0"),
                                     "COREPACK_HOME=" + layout.runtime + "/corepack"})
    EXPECT_NE(std::find(env.begin(), env.end(), expected), env.end()) << expected;
}

}  // namespace
}  // namespace vorlith_validator
