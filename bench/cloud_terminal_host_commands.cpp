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
//   the same refusal of a one-byte patch (the worker round trip of the
//   command without the bytes), the patch file written and removed, the
//   delivery's component called in this process (its patch file and git
//   apply, without the host), the steps the delivery must take done bare
//   (the patch written to a file of a private temporary directory, git apply
//   on it, the file and directory removed), the pass that reads the patch's
//   file names for the answer, and the request's bytes written through a
//   pipe of the default size to a thread of this program that reads them in
//   64 KiB pieces and answers one byte (the transport alone). Their sum,
//   the floor of a delivery through the host, is printed beside the bare
//   git apply; so is the host's reading of the request's JSON done in this
//   process, which is not in that sum.
// The status is likewise held against its own refusal at the first step
// (an empty cwd): the worker round trip of the same command without the
// project's entry.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/heap.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_core/lone_surrogates.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host/frame.hpp"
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

using bench_support::fail;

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

// A reader thread at the end of a pipe of the default size: it reads
// `bytes` in 64 KiB pieces, as the host's frame reader does, then answers one
// byte on a second pipe.
class PipeEcho {
 public:
  explicit PipeEcho(std::size_t bytes) : bytes_(bytes) {
    // Close-on-exec: the process-group keeper that the first git run starts
    // lives until this program ends, and a copy of the request's write end
    // in it would keep the reader from ever seeing the end it joins on.
    if (::pipe2(request_, O_CLOEXEC) != 0 || ::pipe2(answer_, O_CLOEXEC) != 0) fail("pipe");
    reader_ = std::thread([this] {
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        std::size_t got = 0;
        while (got < bytes_) {
          auto n = ::read(request_[0], chunk.data(), std::min(chunk.size(), bytes_ - got));
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        if (::write(answer_[1], "x", 1) != 1) return;
      }
    });
  }
  ~PipeEcho() {
    ::close(request_[1]);
    reader_.join();
    for (int fd : {request_[0], answer_[0], answer_[1]}) ::close(fd);
  }
  void trip(std::string_view bytes) {
    if (vorlith_platform::write_all(request_[1], bytes)) fail("pipe write");
    char c = 0;
    if (::read(answer_[0], &c, 1) != 1) fail("pipe answer");
  }

 private:
  std::size_t bytes_;
  int request_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace

int main() {
  // The host's allocator policy, so that what is timed in this process
  // reuses its freed buffers as the host does.
  vorlith_platform::keep_freed_heap_for_reuse();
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
  auto status_side = [&] {
    const std::string& request = status_requests[next++ % status_requests.size()];
    return timed_ms([&] {
      auto answer = host.round_trip(request);
      if (answer.find(R"("status":"idle")") == std::string::npos) fail("status: " + answer.substr(0, 300));
    });
  };
  auto host_status_side = [&] { return timed_ms([&] { host.status_trip(); }); };
  auto status = bench_support::alternate(kStatusRounds, status_side, host_status_side, 5);
  const auto worker = bench_support::time_worker_start(host, kStatusRounds);
  // The same command refused before it looks for an entry: what any status
  // pays for its worker, beside the status and host_status in one rotation.
  const std::string refused_status_request =
      bench_support::BenchHost::request("backend_invoke", invoke("cloud_terminal_status", {{"cwd", " "}}));
  auto refused_status_side = [&] {
    return timed_ms([&] {
      auto answer = host.round_trip(refused_status_request);
      if (answer.find("cwd must not be empty") == std::string::npos) fail("refused: " + answer.substr(0, 300));
    });
  };
  auto status_floors = bench_support::rotate(kStatusRounds, {status_side, refused_status_side, host_status_side}, 5);
  report_ms("cloud_terminal_status_of_50_projects", "host_status round trip", status, 1.5,
            fmt::format("\"projects\":{},", kProjects) + bench_support::worker_start_fields(worker, status) +
                fmt::format("\"floor_round\":{{\"status_median_ms\":{:.4f},\"refused_status_median_ms\":{:.4f},"
                            "\"host_status_median_ms\":{:.4f},\"ratio_without_worker_round_trip\":{:.2f}}},",
                            status_floors[0], status_floors[1], status_floors[2],
                            (status_floors[0] - status_floors[1] + status_floors[2]) / status_floors[2]));

  // ------------------------------------------------ apply_local of 1 MB
  const std::string deliver_request = bench_support::BenchHost::request(
      "backend_invoke",
      invoke("cloud_sandbox_deliver_patch", {{"cwd", repo}, {"patch", patch}, {"mode", "apply_local"}}));
  const std::string refused_request = bench_support::BenchHost::request(
      "backend_invoke", invoke("cloud_sandbox_deliver_patch", {{"cwd", repo}, {"patch", patch}, {"mode", "bench"}}));
  // Framed once, as the pipe's bytes are: the front end's copy into a frame
  // is not the host's work.
  const std::string deliver_frame = vorlith_host_client::frame(deliver_request);
  const std::string refused_frame = vorlith_host_client::frame(refused_request);
  auto through_host = [&] {
    double ms = timed_ms([&] {
      auto answer = host.round_trip_framed(deliver_frame);
      if (answer.find(R"("applied":true)") == std::string::npos) fail("deliver: " + answer.substr(0, 300));
    });
    undo(repo);
    return ms;
  };
  auto bare_apply = [&] {
    double ms = timed_ms([&] {
      if (git(repo, {"apply", "--binary", "--whitespace=nowarn", patch_file}).status != 0) fail("bare apply");
    });
    undo(repo);
    return ms;
  };
  auto delivery = bench_support::alternate(kDeliveryRounds, through_host, bare_apply);

  // The floors, each round beside the two sides again, so their medians
  // compare with each other: what the host adds before the delivery's own
  // work (the unknown mode), and that work without the host.
  const std::string written = (scratch.base / "written.patch").string();
  const std::string small_refused_frame = vorlith_host_client::frame(bench_support::BenchHost::request(
      "backend_invoke", invoke("cloud_sandbox_deliver_patch", {{"cwd", repo}, {"patch", "x"}, {"mode", "bench"}})));
  vorlith_cloud_sandbox::cloud_chat::CloudSandboxDeliverPatchArgs in_process;
  in_process.cwd = repo;
  in_process.patch = patch;
  in_process.mode = "apply_local";
  const vorlith_cloud_sandbox::cloud_chat::CancelFlag no_cancel(std::make_shared<std::atomic<bool>>(false));
  PipeEcho echo(refused_request.size() + 4);

  auto status_trip = [&] { return timed_ms([&] { host.status_trip(); }); };
  auto unknown_mode = [&] {
    return timed_ms([&] {
      auto answer = host.round_trip_framed(refused_frame);
      if (answer.find("unsupported delivery mode: bench") == std::string::npos)
        fail("refused: " + answer.substr(0, 300));
    });
  };
  auto worker_round_trip = [&] {
    return timed_ms([&] {
      auto answer = host.round_trip_framed(small_refused_frame);
      if (answer.find("unsupported delivery mode: bench") == std::string::npos)
        fail("refused: " + answer.substr(0, 300));
    });
  };
  // What the delivery cannot leave out: git is given the patch in a file of
  // a directory only this user can enter, and both go afterwards.
  auto required_steps = [&] {
    double ms = timed_ms([&] {
      std::string dir = (scratch.base / "private-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
      const std::string file = dir + "/delivery.patch";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << patch;
      if (git(repo, {"apply", "--binary", "--whitespace=nowarn", file}).status != 0) fail("required apply");
      fs::remove_all(dir);
    });
    undo(repo);
    return ms;
  };
  // The answer's file names, read from the patch.
  auto file_names = [&] {
    return timed_ms([&] {
      auto names = vorlith_cloud_sandbox::cloud_chat::patch_changed_files(patch).changed_files;
      if (names.size() != static_cast<std::size_t>(kFiles)) fail("file names");
    });
  };
  auto patch_write = [&] {
    return timed_ms([&] {
      std::ofstream(written, std::ios::binary | std::ios::trunc) << patch;
      fs::remove(written);
    });
  };
  auto component = [&] {
    double ms = timed_ms([&] {
      auto delivered = vorlith_cloud_sandbox::cloud_chat::deliver_patch_task(in_process, no_cancel);
      if (!delivered) fail("in-process delivery: " + delivered.error());
    });
    undo(repo);
    return ms;
  };
  auto through_pipe = [&] { return timed_ms([&] { echo.trip(refused_frame); }); };
  // The host's reading of the request's JSON done in this process: the
  // rewrite of lone surrogate escapes, the frame's strict read (which checks
  // the params and keeps their text) and the parse of the params into a
  // value. The copy that stands for the frame's bytes is made untimed.
  std::vector<char> payload(deliver_request.size());
  auto json_read = [&] {
    std::memcpy(payload.data(), deliver_request.data(), deliver_request.size());
    return timed_ms([&] {
      vorlith_core::json::replace_lone_surrogate_escapes(payload);
      auto frame = vorlith_core::record::from_text<vorlith_host::router::RequestFrame>(
          std::string_view(payload.data(), payload.size()));
      if (!frame) fail("request frame: " + frame.error().display());
      if (!frame->params.parse().contains("args")) fail("request params");
    });
  };
  auto floors = bench_support::rotate(
      kDeliveryRounds, {through_host, bare_apply, status_trip, unknown_mode, worker_round_trip, patch_write, component,
                        required_steps, file_names, through_pipe, json_read});
  // The floor of a delivery through the host: the transport of its bytes,
  // the command's worker round trip, the steps it must take and the file
  // names of its answer.
  const double floor = floors[9] + floors[4] + floors[7] + floors[8];
  report_ms(
      "cloud_sandbox_deliver_patch_apply_local", "bare git apply", delivery, 1.2,
      fmt::format("\"patch_bytes\":{},\"files\":{},\"floor_round\":{{\"through_host_median_ms\":{:.4f},"
                  "\"bare_git_apply_median_ms\":{:.4f},\"host_status_median_ms\":{:.4f},"
                  "\"unknown_mode_request_median_ms\":{:.4f},\"worker_round_trip_median_ms\":{:.4f},"
                  "\"patch_write_median_ms\":{:.4f},\"in_process_delivery_median_ms\":{:.4f},"
                  "\"required_steps_bare_median_ms\":{:.4f},\"file_names_median_ms\":{:.4f},"
                  "\"request_through_pipe_median_ms\":{:.4f},\"floor_sum_ms\":{:.4f},\"floor_ratio\":{:.2f},"
                  "\"through_host_ratio\":{:.2f},\"request_json_read_in_process_median_ms\":{:.4f}}},",
                  patch.size(), kFiles, floors[0], floors[1], floors[2], floors[3], floors[4], floors[5], floors[6],
                  floors[7], floors[8], floors[9], floor, floor / floors[1], floors[0] / floors[1], floors[10]));
}
