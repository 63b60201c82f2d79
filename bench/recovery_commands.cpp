// The recovery commands through the built host, one run, alternating,
// medians kept; one JSON line each:
// - recovery_claim_companion_action of a new request with 8,191 receipts
//   stored (the claim fills the store to its capacity, so it counts them but
//   evicts nothing), beside claim_companion_action_receipt made bare in this
//   program on a handle of its own to the same file plus one host_status
//   round trip (target 1.3x). Every sample's receipt is removed again
//   (outside the timing) through a third handle, so neither side's
//   connection made the last write (each rereads the pages it changed).
//   list_personas is printed beside it as the floor every worker-run command
//   pays and the bare side does not.
// - recovery_list_ensemble_runs over 20 running runs of five forks beside
//   list_recoverable_runs bare (target 1.5x); the bare call plus a host_status
//   round trip is printed as the floor of any answer through the host.
// - recovery_cleanup_orphan_sessions, answered on the protocol thread, over
//   200 "tile-" sessions of a tmux server of the benchmark's own that no
//   fork records (each a store read, none a kill): a host_status written
//   right behind it waits for it. Reported: that host_status's latency beside
//   a host_status alone (their difference is the stall), and a bare
//   `tmux list-sessions` as the floor of the listing the clean-up makes.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/session_db/companion_receipts.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::Sides;
using bench_support::timed_ms;

constexpr int kRounds = 41;
constexpr int kReceipts = 8'191;
constexpr int kSessions = 200;

using bench_support::fail;

vorlith_platform::RunResult tmux(std::vector<std::string> args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "/usr/bin/tmux";
  args.insert(args.begin(), "tmux");
  launch.argv = std::move(args);
  auto ran = vorlith_platform::run_process(launch, {.timeout = std::chrono::milliseconds(60'000)});
  if (!ran) fail("tmux: " + ran.error().message());
  return std::move(*ran);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-recovery-commands");
  const fs::path profile = scratch.base / "data" / "profile";
  fs::create_directories(profile);
  auto opened = sdb::SessionDb::open(profile / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb& db = *opened;
  bench_support::seed_parent(db.lock_connection().db());
  for (int k = 0; k < 20; ++k)
    if (auto ok = vorlith_supervisor::create_supervised_run(db, bench_support::five_fork_run(fmt::format("r{}", k),
                                                                                              "codex"));
        !ok)
      fail(ok.error().display());
  // 8,191 completed receipts of now: none old enough to be purged.
  for (int k = 0; k < kReceipts; ++k) {
    const std::string request = fmt::format("{:08x}-0000-4000-8000-000000000000", k);
    const std::string fingerprint = fmt::format("{:064d}", k);
    auto claimed = sdb::claim_companion_action_receipt(db, request, fingerprint);
    if (!claimed || claimed->kind != sdb::CompanionActionClaim::Kind::Claimed) fail("seed claim");
    if (auto done = sdb::complete_companion_action_receipt(db, request, fingerprint, true); !done)
      fail(done.error().display());
  }

  // The host and this program share one private tmux server.
  const fs::path sockets = scratch.base / "tmux";
  fs::create_directories(sockets);
  ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
  ::unsetenv("TMUX");
  for (int k = 0; k < kSessions; ++k)
    if (tmux({"new-session", "-d", "-s", "tile-" + std::to_string(k), "sleep 100000"}).status != 0)
      fail("a session could not be made");

  bench_support::BenchHost host("recovery_commands", profile.string(), {{"TMUX_TMPDIR", sockets.string()}});
  const std::string fingerprint_sha = vorlith_core::sha256_hex(std::string_view("bench fingerprint"));

  // A new request each sample; the store back at 8,191 receipts after it.
  auto other = sdb::SessionDb::open(profile / "sessions.db");
  if (!other) fail(other.error().display());
  auto forget = [&](const std::string& id) {
    auto abandoned = sdb::abandon_companion_action_receipt(*other, id, fingerprint_sha);
    if (!abandoned || !*abandoned) fail("the claimed receipt could not be abandoned");
  };
  auto claim = bench_support::alternate(
      kRounds,
      [&] {
        const std::string id = vorlith_host_client::random_uuid();
        const json args = invoke("recovery_claim_companion_action",
                                 {{"requestId", id}, {"fingerprint", "bench fingerprint"}});
        const double ms = timed_ms([&] {
          auto answer = host.round_trip("backend_invoke", args);
          if (answer.find(R"("status":"claimed")") == std::string::npos) fail("claim: " + answer.substr(0, 300));
        });
        forget(id);
        return ms;
      },
      [&] {
        const std::string id = vorlith_host_client::random_uuid();
        const double ms = timed_ms([&] {
          auto claimed = sdb::claim_companion_action_receipt(db, id, fingerprint_sha);
          if (!claimed || claimed->kind != sdb::CompanionActionClaim::Kind::Claimed) fail("bare claim");
          host.status_trip();
        });
        forget(id);
        return ms;
      },
      3);
  const auto worker = bench_support::time_worker_start(host, kRounds);
  report_ms("recovery_claim_companion_action_8191_receipts", "bare claim_companion_action_receipt plus host_status",
            claim, 1.3, bench_support::worker_start_fields(worker, claim));

  const json list_args = invoke("recovery_list_ensemble_runs", json::object());
  const std::int64_t since = vorlith_supervisor::recovery_window_start(sdb::unix_time_ms());
  auto listing = bench_support::rotate(
      kRounds,
      {[&] {
         return timed_ms([&] {
           auto answer = host.round_trip("backend_invoke", list_args);
           if (answer.find(R"("forks":[)") == std::string::npos) fail("list: " + answer.substr(0, 300));
         });
       },
       [&] {
         return timed_ms([&] {
           auto runs = vorlith_supervisor::list_recoverable_runs(db, since);
           if (!runs || runs->size() != 20) fail("bare list");
         });
       },
       [&] {
         return timed_ms([&] {
           auto runs = vorlith_supervisor::list_recoverable_runs(db, since);
           if (!runs || runs->size() != 20) fail("bare list");
           host.status_trip();
         });
       }},
      3);
  report_ms("recovery_list_ensemble_runs_20_runs_of_5_forks", "bare list_recoverable_runs",
            Sides{listing[0], listing[1]}, 1.5,
            fmt::format("\"bare_plus_host_status_median_ms\":{:.4f},\"ratio_to_bare_plus_host_status\":{:.2f},",
                        listing[2], listing[0] / listing[2]));

  const json cleanup_args = invoke("recovery_cleanup_orphan_sessions", {{"activeTileIds", json::array({"tile-live"})}});
  auto stall = bench_support::rotate(
      kRounds,
      {[&] {
         return timed_ms([&] {
           host.send("backend_invoke", cleanup_args);
           host.send("host_status", json::object());
           auto cleaned = host.answer();
           auto status = host.answer();
           if (cleaned.find(R"("result":0)") == std::string::npos) fail("cleanup: " + cleaned.substr(0, 300));
           if (status.find(R"("ok":true)") == std::string::npos) fail("status: " + status.substr(0, 300));
         });
       },
       [&] { return timed_ms([&] { host.status_trip(); }); },
       [&] {
         return timed_ms([&] {
           if (tmux({"list-sessions", "-F", "#{session_name}"}).status != 0) fail("bare listing");
         });
       }},
      3);
  (void)tmux({"kill-server"});
  // Reported, not judged: the stall was never given a target.
  bench_support::report_untargeted("recovery_cleanup_orphan_sessions_200_sessions_stall", stall[0], "ms",
                                   "host_status_alone", stall[1],
                                   bench_support::field("stall_ms", stall[0] - stall[1], "%.4f") +
                                       bench_support::field("bare_tmux_list_sessions_median_ms", stall[2], "%.4f"));
  std::fflush(stdout);
}
