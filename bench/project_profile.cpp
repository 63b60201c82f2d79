// Project profile detection on a repository whose commit holds Cargo.toml
// and package.json, beside the same eight git commands (three identity
// reads, four marker listings, the package blob) started bare with the
// process helper and waited for, alternating rounds, medians kept; the
// target is within 1.2x. Prints one JSON line.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_agent/discovery/project_profile.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"

namespace {

namespace fs = std::filesystem;

// Passed to alternate as the round count and repeated in the report's fields, so changing it here
// keeps the printed figure in step.
constexpr int kRounds = 40;

using bench_support::fail;

// std::system gives back the shell's wait status, so any nonzero value ends the run, whether the
// shell could not start or a command failed.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

// Builds the one-commit repository under root and returns its path; root must already be free of
// anything named repo, since the commit takes in whatever the directory holds.
std::string make_repo(const std::string& root) {
  const std::string path = root + "/repo";
  fs::create_directories(path);
  // Each stream is a temporary destroyed at the end of its statement, which flushes and closes the
  // file before git add reads it.
  std::ofstream(path + "/Cargo.toml") << "[package]\nname = \"p\"\nversion = \"0.1.0\"\n";
  std::ofstream(path + "/package.json") << R"({"name":"p","scripts":{"test":"t","lint":"l","check:all":"c"}})";
  std::ofstream(path + "/pnpm-lock.yaml") << "lockfileVersion: '9.0'\n";
  // The && chain stops at the first failing step and hands its status to sh. The author is given
  // with -c, so the commit does not depend on a configured git identity.
  sh("cd '" + path +
     "' && git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.com "
     "commit -q -m init");
  return path;
}

// The commands detection runs, with the same settings and environment,
// each started and waited for with nothing around it.
std::vector<vorlith_platform::ProcessSpec> bare_commands(const vorlith_git::SourceRepository& identity,
                                                         const std::string& package_blob) {
  // Only argv is assembled here: "git" as argv[0], then the arguments hardened_command already
  // holds, then the tail.
  auto spec = [&](std::vector<std::string> tail) {
    auto command = vorlith_git::hardened_command(identity.repo_root);
    for (auto& arg : tail) command.arg(arg);
    vorlith_platform::ProcessSpec launch;
    launch.program = "git";
    launch.search_path = true;
    launch.argv = {"git"};
    launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
    launch.env = command.env;
    launch.cwd = identity.repo_root;
    return launch;
  };
  std::vector<vorlith_platform::ProcessSpec> specs = {
      spec({"rev-parse", "--show-toplevel"}), spec({"rev-parse", "--git-common-dir"}), spec({"rev-parse", "HEAD"})};
  // The repository has no package-lock.json, so that listing prints nothing; ls-tree still exits
  // with 0, and the status check in the timed loop holds.
  for (const char* marker : {"Cargo.toml", "package.json", "pnpm-lock.yaml", "package-lock.json"})
    specs.push_back(
        spec({"ls-tree", "-z", "-l", "--full-tree", identity.head_oid, "--", std::string(":(top,literal)") + marker}));
  // Three reads, four listings and this blob make the eight specs that are reported as
  // git_commands.
  specs.push_back(spec({"cat-file", "blob", package_blob}));
  return specs;
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-profile");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = make_repo(root);
  auto identity = vorlith_git::resolve_source_identity(repo);
  if (!identity) fail("identity: " + identity.error());
  // Resolves the blob's object id before timing starts, so this extra git call counts for neither
  // side.
  auto blob = vorlith_git::read_git_text(repo, {"rev-parse", "HEAD:package.json"});
  if (!blob) fail("blob: " + blob.error());
  const auto bare = bare_commands(*identity, *blob);
  std::size_t checks = 0;
  // The specs are built once above, so the bare side times only starting and waiting for
  // processes, one after another, while the other side times the whole detection call.
  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto detected = vorlith_agent::project_profile::detect_project_profile(*identity);
          if (!detected) fail("detection: " + detected.error());
          // Overwritten on every call, so the report shows the count from the last detection.
          checks = detected->plan.checks.size();
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          for (const auto& launch : bare) {
            vorlith_platform::RunLimits limits;
            limits.timeout = std::chrono::seconds(30);
            auto run = vorlith_platform::run_process(launch, limits);
            if (!run || run->status != 0) fail("bare git failed");
          }
        });
      });
  bench_support::report_ratio_ms(
      "detect_project_profile", "bare_git", sides, 1.2,
      bench_support::fields_of(nlohmann::json{{"git_commands", bare.size()}, {"checks", checks}, {"rounds", kRounds}}));
  return 0;
}
