// The Flow checks a native dispatch passes before its first turn, beside
// their floor. flow_inputs::verify_flow_files of a stage with three
// retained inputs (a real repository, its attempt worktree on the code
// input's commit, the anchors and handoff record reserved, a real session
// database file) up to the journalled dispatch, beside the very git
// commands it ran (recorded once by a git first on PATH that keeps each
// run's arguments, directory and standard input) started bare with the
// same hardened environment under one GitSupervision. Between rounds the
// attempt is put back to waiting for its first turn. Target: within 1.2x.
// Alternating rounds, medians; one JSON line.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/first_turn.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_testkit/joined_flow_stage.hpp"

namespace {

namespace fs = std::filesystem;
namespace mr = vorlith_machine::machine_runtime;
using vorlith_persistence::session_db::SessionDb;

constexpr int kRounds = 21;
constexpr std::string_view kGeneration = "machine-host-0c9a7e21-55b4-4d3e-9f10-2a6b8c4d1e7f";

using bench_support::fail;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One git run as the verification made it.
struct RecordedRun {
  std::string directory;
  std::vector<std::string> args;
  std::string input;
  std::string index;
};

// Puts a recording git first on PATH while it lives; the runs it saw.
class RecordingGit {
 public:
  explicit RecordingGit(const fs::path& dir) : dir_(dir), log_(dir / "runs") {
    fs::create_directories(dir / "bin");
    fs::create_directories(log_);
    const char* real = nullptr;
    for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})
      if (fs::exists(candidate)) {
        real = candidate;
        break;
      }
    if (!real) fail("no git");
    {
      std::ofstream script(dir / "bin/git");
      const std::string log = log_.string();
      script << "#!/bin/sh\ni=0\nwhile ! mkdir '" << log << "'/$i 2>/dev/null; do i=$((i+1)); done\n"
             << "d='" << log << "'/$i\nprintf '%s\\0' \"$@\" > \"$d/args\"\npwd -P > \"$d/cwd\"\n"
             << "printf '%s' \"${GIT_INDEX_FILE-}\" > \"$d/index\"\ncat > \"$d/stdin\"\n"
             << "exec " << real << " \"$@\" < \"$d/stdin\"\n";
    }
    ::chmod((dir / "bin/git").c_str(), 0700);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingGit() { ::setenv("PATH", old_path_.c_str(), 1); }

  std::vector<RecordedRun> runs() const {
    std::vector<RecordedRun> out;
    for (int i = 0; fs::exists(log_ / std::to_string(i)); ++i) {
      const fs::path d = log_ / std::to_string(i);
      RecordedRun run;
      run.directory = slurp(d / "cwd");
      while (!run.directory.empty() && run.directory.back() == '\n') run.directory.pop_back();
      const std::string args = slurp(d / "args");
      for (std::size_t at = 0; at < args.size();) {
        const std::size_t end = args.find('\0', at);
        run.args.push_back(args.substr(at, end - at));
        at = end + 1;
      }
      run.input = slurp(d / "stdin");
      run.index = slurp(d / "index");
      out.push_back(std::move(run));
    }
    return out;
  }

 private:
  fs::path dir_;
  fs::path log_;
  std::string old_path_;
};

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-flow-verification");
  auto opened = SessionDb::open(scratch.base / "data/sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  const std::string repo = *vorlith_platform::canonical_path(scratch.base.string()) + "/source";
  vorlith_testkit::JoinedFlowStage stage;
  try {
    stage = vorlith_testkit::prepare_joined_stage(db, repo, (scratch.base / "profile/supervised-worktrees").string());
  } catch (const std::exception& e) {
    fail(e.what());
  }

  // The runtime's attempt as its admission leaves it, its thread bound.
  auto dispatched = vorlith_supervisor::checkout_flow_inputs(db, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d3", "o", [] { return false; });
  if (!dispatched) fail(dispatched.error());
  {
    auto locked = db.lock_connection();
    auto payload = vorlith_supervisor::load_job_payload_json(locked.db(), "job-d3");
    if (!payload) fail(payload.error().display());
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(*payload);
    if (!launch) fail("launch payload");
    // The lease handed to the runtime's generation before its dispatch
    // starts, which the store's own hand-over waits for.
    if (auto leased = vorlith_supervisor::lease_launch_job(locked.db(), "job-d3", kGeneration,
                                                           vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
        !leased)
      fail(leased.error().display());
    const std::string prompt_sha256 = vorlith_core::sha256_hex(launch->prompt);
    vorlith_machine::machine_attempts::NewMachineAttempt attempt{
        "d3", "job-d3", "r", "f3", kGeneration, "o", *payload, prompt_sha256, 1, "machine-input-d3"};
    if (auto ok = vorlith_machine::machine_attempts::insert_machine_attempt(locked.db(), attempt); !ok)
      fail(ok.error().display());
  }
  if (auto bound = mr::bind_native_thread(db, "d3", kGeneration, "th-1", nlohmann::json::object()); !bound)
    fail(bound.error().display());

  mr::HostStopSignal stop;
  // Back to a bound thread before the first turn for the next round: no
  // store operation moves an attempt back.
  auto rewind = [&] {
    auto locked = db.lock_connection();
    if (auto back = vorlith_machine::fixtures::rewind_attempt_to_thread_ready(locked.db(), "d3"); !back)
      fail(back.error().display());
  };
  auto verify = [&] {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto done = mr::flow_inputs::verify_flow_files("d3", std::string(kGeneration), db, stop.watch(), release);
    if (!done) fail(done.error());
  };

  std::vector<RecordedRun> runs;
  {
    RecordingGit recording(scratch.base / "recording");
    verify();
    runs = recording.runs();
  }
  rewind();
  if (runs.empty()) fail("no git run recorded");

  auto ours = [&] {
    const double ms = bench_support::timed_ms(verify);
    rewind();
    return ms;
  };
  std::atomic<bool> never{false};
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto supervision = vorlith_git::GitSupervision::start([&never] { return never.load(std::memory_order_acquire); },
                                                            mr::flow_inputs::kVerificationTimeout);
      if (!supervision) fail(supervision.error());
      for (const auto& run : runs) {
        auto command = vorlith_git::hardened_command(run.directory);
        command.args = run.args;
        if (!run.index.empty()) command.set_env("GIT_INDEX_FILE", run.index);
        std::optional<vorlith_git::GitInput> input;
        if (!run.input.empty()) input = vorlith_git::GitInput(run.input);
        auto out = vorlith_git::run_supervised(command, 1u << 20, std::move(input), &*supervision);
        if (!out) fail("bare git run failed: " + out.error());
      }
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 2);
  bench_support::report_ratio_ms(
      "verify_flow_files", "the same git runs bare under one GitSupervision", sides, 1.2,
      "\"inputs\":3," + bench_support::field("git_runs", static_cast<double>(runs.size()), "%.0f"));
  return 0;
}
