// A whole native dispatch through the built host, with the scripted fake
// app-server first on its search path as `codex`, beside its bare floor.
//
// Ours: supervisor_start_machine_launch of a leased launch sent to a host
// handshaken into a profile of its own whose native service already
// answers, until the attempt reads 'terminal'
// in the session database (read every 0.2 ms): the service admits it,
// starts the app-server, opens the thread, starts a turn of one agent
// message, takes its completion, retires the server and closes the attempt.
//
// The floor, timed the same way from the same database: the fake started
// (until it listens), connected and initialized, the same requests the
// dispatch sent (read back from the fake's transcript) sent bare in the
// same order, the fake stopped, and the same statements a dispatch runs on
// the session database, transactions included, run bare in their order
// (recorded once from this program's own machine service dispatching the
// same launch on a copy of the same database, with their values written
// in; its journal checked against the host's dispatch's, event for event).
// No task, no service, no host.
//
// The dispatch connects to its fresh server at once and, the socket not
// being there yet, again after pauses of 2 ms for the first quarter second
// and of 50 ms after; the floor's fake is connected as soon as it listens.
// The line also gives the median offset of each journal event from the
// launch, which shows where the time goes.
//
// Target: within 1.5x; in milliseconds. Every round of either side starts
// from a copy of the same seeded database (its host and service started
// and stopped outside the timing); sides alternate, medians compared; one
// JSON line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_machine.hpp"
#include "bench_native_dispatch.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_machine/process_runtime/service_process.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using nlohmann::json;

constexpr const char* kName = "bench-native_dispatch";
constexpr int kRounds = 15;

using bench_support::fail;

std::string phase(const SessionDb& sdb) { return bench_support::attempt_phase(sdb); }

// The statements a dispatch runs on the session database, recorded from a
// machine service of this program's own (the one the host's service
// process starts) admitting the same launch on a fresh copy of the seeded
// database, with the same fake first on the search path, until the attempt
// is terminal. The phase is polled on a connection of its own, whose reads
// are not recorded.
std::vector<std::string> traced_dispatch(const fs::path& root) {
  auto opened = SessionDb::open(root / "sessions.db");
  auto poll = SessionDb::open(root / "sessions.db");
  if (!opened || !poll) fail("the traced dispatch's database does not open");
  auto service = vorlith_machine::process_runtime::start_machine_service(*opened);
  if (!service) fail("the traced dispatch's service: " + service.error());
  auto statements = bench_support::traced_statements(*opened, [&] {
    if (auto admitted = service->admit("job-d0", bench_support::kNativeClaimant); !admitted)
      fail("the traced admission: " + admitted.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::string now; (now = phase(*poll)) != "terminal";) {
      if (now == "aborted" || now.starts_with("paused") || std::chrono::steady_clock::now() > deadline)
        fail("the traced attempt stopped at " + now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  service->release();
  return statements;
}

// The kinds of the events a dispatch added to run "r" of `seeded` in its
// copy at `copy`, in order.
std::vector<std::string> added_kinds(const fs::path& seeded, const fs::path& copy) {
  auto before = SessionDb::open(seeded);
  auto after = SessionDb::open(copy);
  if (!before || !after) fail("a dispatched database does not open");
  const auto seeded_events = bench_support::run_events(*before).size();
  std::vector<std::string> kinds;
  for (const auto& event : bench_support::run_events(*after)) kinds.push_back(event.kind);
  kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(std::min(seeded_events, kinds.size())));
  return kinds;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-native-dispatch");
  const fs::path project_dir = dir.base / "project";
  fs::create_directories(project_dir);
  const std::string project = fs::canonical(project_dir).string();
  const fs::path bin = dir.base / "bin";
  fs::create_directories(bin);
  fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin / "codex");
  const fs::path script_path = dir.base / "script.json";
  const json fake_script = bench_support::native_dispatch_script(project);
  std::ofstream(script_path) << fake_script.dump();
  const fs::path transcript = dir.base / "transcript.jsonl";

  // The seeded database every round copies into a fresh profile.
  bench_support::SeededProfiles profiles(kName, dir.base, project);
  const fs::path& seeded = profiles.seeded();
  const auto fresh_root = [&] { return profiles.fresh_root(); };
  const std::map<std::string, std::string> env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                  {"VORLITH_FAKE_APP_SERVER_SCRIPT", script_path.string()},
                                                  {"VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript.string()}};
  const json launch = bench_support::native_launch();
  fs::path last_root;
  std::int64_t launched_at = 0;
  // Where each round's time went: the median offset from the launch of
  // each journal event the dispatch wrote, in milliseconds.
  std::map<std::string, std::vector<double>> offsets;
  std::vector<std::string> order;
  const auto dispatch = [&] {
    const fs::path root = fresh_root();
    last_root = root;
    double ms = 0;
    {
      bench_support::BenchHost host(kName, root.string(), env);
      auto opened = SessionDb::open(root / "sessions.db");
      if (!opened) fail(opened.error().display());
      // The service answers before the launch: its start belongs to the
      // handshake, not to the dispatch.
      host.round_trip("backend_invoke", bench_support::invoke("machine_list_interactions", json::object()));
      const auto t0 = std::chrono::steady_clock::now();
      launched_at = unix_time_ms();
      const auto answer = json::parse(host.round_trip("backend_invoke", launch), nullptr, false);
      if (!answer.is_object() || !answer.contains("result")) fail("launch: " + answer.dump());
      const auto deadline = t0 + std::chrono::minutes(1);
      for (std::string now; (now = phase(*opened)) != "terminal";) {
        if (now == "aborted" || now.starts_with("paused") || std::chrono::steady_clock::now() > deadline)
          fail("the attempt stopped at " + now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // The journal's timeline for the report, read once after the timed dispatch.
      for (const auto& event : bench_support::run_events(*opened)) {
        if (!event.kind.starts_with("machine_")) continue;
        if (std::find(order.begin(), order.end(), event.kind) == order.end()) order.push_back(event.kind);
        offsets[event.kind].push_back(static_cast<double>(event.occurred_at - launched_at));
      }
      offsets["terminal_seen"].push_back(ms);
      bench_support::stop_native_service(host, kName);
    }
    return ms;
  };

  // One dispatch read for what it sent and how many events it journaled.
  fs::remove(transcript);
  (void)dispatch();
  const bench_support::SentRequests requests = bench_support::transcript_requests(transcript);
  if (requests.empty()) fail("the dispatch sent no requests");
  const std::vector<std::string> journal = added_kinds(seeded, last_root / "sessions.db");

  // And the statements one dispatch runs, recorded in this process, whose
  // environment is then the host's. Before any thread of its own starts.
  // Its journal is the host's dispatch's, event for event.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("VORLITH_FAKE_APP_SERVER_TRANSCRIPT", (dir.base / "traced-transcript.jsonl").c_str(), 1);
  const fs::path traced_root = fresh_root();
  const std::vector<std::string> statements = traced_dispatch(traced_root);
  if (statements.empty()) fail("the traced dispatch ran no statements");
  if (added_kinds(seeded, traced_root / "sessions.db") != journal)
    fail("the traced dispatch journaled otherwise than the host's");

  bench_support::IoThread io;
  const auto bare = [&] {
    const fs::path root = fresh_root();
    auto opened = SessionDb::open(root / "sessions.db");
    if (!opened) fail(opened.error().display());
    (void)phase(*opened);
    const auto t0 = std::chrono::steady_clock::now();
    {
      vorlith_testkit::FakeAppServer fake(fake_script);
      auto c = io.serve(fake);
      if (!io.run(bench_support::send_bare(c, requests))) fail("a bare request failed");
      // It dies of the SIGTERM.
      if (const int status = fake.stop(); status != -SIGTERM) fail("the fake ended with " + std::to_string(status));
    }
    {
      auto locked = opened->lock_connection();
      (void)bench_support::run_bare(locked.db(), statements);
    }
    if (phase(*opened) != "terminal") fail("the bare statements left the attempt unfinished");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };

  const auto sides = bench_support::alternate(kRounds, dispatch, bare);
  json methods = json::array();
  for (const auto& [method, params] : requests) methods.push_back(method);
  char counts[128];
  std::snprintf(counts, sizeof counts, "\"journal_events\":%zu,\"statements\":%zu,", journal.size(),
                statements.size());
  // The median milliseconds from the launch to each journal event.
  std::string timeline;
  order.push_back("terminal_seen");
  for (const auto& kind : order) {
    char field[160];
    std::snprintf(field, sizeof field, "%s[\"%s\",%.1f]", timeline.empty() ? "" : ",", kind.c_str(),
                  bench_support::median(offsets[kind]));
    timeline += field;
  }
  const std::string extra = "\"requests\":" + methods.dump() + "," + counts + "\"timeline_ms\":[" + timeline + "],";
  bench_support::report_ms(
      "a whole native dispatch through the host (launch until the attempt is terminal; one-item turn)",
      "the fake started, the same requests sent bare, the fake stopped, the same statements run bare", sides, 1.5,
      extra);
  return sides.ours <= 1.5 * sides.baseline ? 0 : 1;
}
