// The cloud terminal commands through the built host, one run, alternating,
// medians kept:
// - cloud_terminal_status without a refresh, each round the next of 50
//   projects whose entries the host already holds, beside one host_status
//   round trip (target 1.5x); the worker start every backend command pays
//   is printed as its floor;
// - cloud_sandbox_deliver_patch "apply_local" of a patch of about 1 MB to a
//   repository of 80 files, beside `git apply` started bare with the same
//   arguments on the same patch file and repository (target 1.2x). Each
//   round's changes are undone untimed. Printed as floors: a host_status
//   round trip, the same request with an unknown mode (the patch carried to
//   the delivery worker and refused there, without the patch file or git),
//   and the patch file written and removed.
// Prints one JSON line per measurement.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::timed_ms;
using nlohmann::json;

constexpr int kProjects = 50;
constexpr int kStatusRounds = 301;
constexpr int kDeliveryRounds = 31;
constexpr int kFiles = 80;
constexpr int kLinesPerFile = 100;

[[noreturn]] void fail(const std::string& what) { bench_support::fail_as("cloud_terminal_host_commands", what); }

// git with the caller's environment, as the host starts it; its output kept.
vorlith_platform::RunResult git(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  limits.max_stderr = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run) fail("git did not start");
  return std::move(*run);
}

std::string line_text(int file, int line, const char* what) {
  std::string text = fmt::format("{} line {} of file {} ", what, line, file);
  text.resize(99, 'x');
  return text + '\n';
}

// A repository of kFiles files of 100-byte lines, committed; every fourth
// line of every file changed in the working tree makes the patch, which is
// returned, and the tree is put back.
std::string seed_repository(const std::string& repo) {
  vorlith_testkit::init_git_repo(repo);
  for (int file = 0; file < kFiles; ++file) {
    std::string content;
    for (int line = 0; line < kLinesPerFile; ++line) content += line_text(file, line, "original");
    vorlith_testkit::write_file(fmt::format("{}/src/file{:03}.txt", repo, file), content);
  }
  vorlith_testkit::commit_all(repo, "base");
  for (int file = 0; file < kFiles; ++file) {
    std::string content;
    for (int line = 0; line < kLinesPerFile; ++line)
      content += line_text(file, line, line % 4 == 0 ? "changed" : "original");
    vorlith_testkit::write_file(fmt::format("{}/src/file{:03}.txt", repo, file), content);
  }
  auto diff = git(repo, {"diff", "--binary"});
  if (diff.status != 0 || diff.out.empty()) fail("no patch");
  vorlith_testkit::git_in(repo, {"checkout", "-q", "--", "."});
  return diff.out;
}

void undo(const std::string& repo) {
  if (git(repo, {"checkout", "-q", "--", "."}).status != 0) fail("checkout");
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-cloud-terminal-host");
  const fs::path profile = scratch.base / "data" / "profile";
  fs::create_directories(profile);

  std::vector<std::string> projects;
  for (int i = 0; i < kProjects; ++i) {
    const std::string dir = (scratch.base / "projects" / fmt::format("p{}", i)).string();
    vorlith_testkit::init_git_repo(dir);
    vorlith_testkit::write_file(dir + "/README", "project\n");
    vorlith_testkit::commit_all(dir);
    projects.push_back(dir);
  }
  const std::string repo = (scratch.base / "repo").string();
  const std::string patch = seed_repository(repo);
  const std::string patch_file = (scratch.base / "bare.patch").string();
  std::ofstream(patch_file, std::ios::binary) << patch;

  bench_support::BenchHost host("cloud_terminal_host_commands", profile.string());

  // ------------------------------------------------ status, no refresh
  std::vector<std::string> status_requests;
  for (const auto& project : projects) {
    status_requests.push_back(
        bench_support::BenchHost::request("backend_invoke", invoke("cloud_terminal_status", {{"cwd", project}})));
  }
  // Every project's entry made before the timing.
  for (const auto& request : status_requests) {
    auto answer = host.round_trip(request);
    if (answer.find(R"("status":"idle")") == std::string::npos) fail("status: " + answer.substr(0, 300));
  }
  std::size_t next = 0;
  auto status = bench_support::alternate(
      kStatusRounds,
      [&] {
        const std::string& request = status_requests[next++ % status_requests.size()];
        return timed_ms([&] {
          auto answer = host.round_trip(request);
          if (answer.find(R"("status":"idle")") == std::string::npos) fail("status: " + answer.substr(0, 300));
        });
      },
      [&] { return timed_ms([&] { host.status_trip(); }); }, 5);
  const auto worker = bench_support::time_worker_start(host, kStatusRounds);
  report_ms("cloud_terminal_status_of_50_projects", "host_status round trip", status, 1.5,
            fmt::format("\"projects\":{},", kProjects) + bench_support::worker_start_fields(worker, status));

  // ------------------------------------------------ apply_local of 1 MB
  const std::string deliver_request = bench_support::BenchHost::request(
      "backend_invoke",
      invoke("cloud_sandbox_deliver_patch", {{"cwd", repo}, {"patch", patch}, {"mode", "apply_local"}}));
  const std::string refused_request = bench_support::BenchHost::request(
      "backend_invoke", invoke("cloud_sandbox_deliver_patch", {{"cwd", repo}, {"patch", patch}, {"mode", "bench"}}));
  auto delivery = bench_support::alternate(
      kDeliveryRounds,
      [&] {
        double ms = timed_ms([&] {
          auto answer = host.round_trip(deliver_request);
          if (answer.find(R"("applied":true)") == std::string::npos) fail("deliver: " + answer.substr(0, 300));
        });
        undo(repo);
        return ms;
      },
      [&] {
        double ms = timed_ms([&] {
          if (git(repo, {"apply", "--binary", "--whitespace=nowarn", patch_file}).status != 0) fail("bare apply");
        });
        undo(repo);
        return ms;
      });
  const std::string written = (scratch.base / "written.patch").string();
  auto floors = bench_support::rotate(kDeliveryRounds,
                                      {[&] { return timed_ms([&] { host.status_trip(); }); },
                                       [&] {
                                         return timed_ms([&] {
                                           auto answer = host.round_trip(refused_request);
                                           if (answer.find("unsupported delivery mode: bench") == std::string::npos)
                                             fail("refused: " + answer.substr(0, 300));
                                         });
                                       },
                                       [&] {
                                         return timed_ms([&] {
                                           std::ofstream(written, std::ios::binary | std::ios::trunc) << patch;
                                           fs::remove(written);
                                         });
                                       }});
  report_ms("cloud_sandbox_deliver_patch_apply_local", "bare git apply", delivery, 1.2,
            fmt::format("\"patch_bytes\":{},\"files\":{},\"host_status_median_ms\":{:.4f},"
                        "\"unknown_mode_request_median_ms\":{:.4f},\"patch_write_median_ms\":{:.4f},",
                        patch.size(), kFiles, floors[0], floors[1], floors[2]));
}
