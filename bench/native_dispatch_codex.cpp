// A whole native dispatch through the built host on the real Codex CLI (the
// pinned package's native binary, in a private home whose model is a
// loopback Responses server), from the launch to the first turn's
// acknowledgement, beside the real app-server driven bare.
//
// Ours: supervisor_start_machine_launch of a leased launch sent to a host
// handshaken into a profile of its own whose native service already
// answers, until the journal holds machine_turn_acknowledged (read every
// 0.2 ms): the service admits the launch, starts `codex app-server` in a
// private directory, connects once its socket is there, initializes,
// opens the thread, starts the turn and journals its acknowledgement.
//
// The floor: the same program started the same way (a private directory
// with its scratch folder, the same arguments, working directory and
// environment), connected with the project's own client as soon as its
// socket answers (tried again after 1 ms), initialized, and the same
// thread/start and turn/start the dispatch sent (read back from one
// dispatch on the scripted fake app-server; the thread id is the real
// server's) sent bare, until turn/start's answer. No host, no service, no
// journal.
//
// The dispatch connects to its fresh server at once and, the socket not
// being there yet, again after pauses of 2 ms for the first quarter second
// and of 50 ms after.
//
// Target: within 1.5x; in milliseconds. Sides alternate, medians
// compared; one JSON line, or one that says why the benchmark was skipped
// when the pinned CLI is not at hand.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_machine.hpp"
#include "bench_native_dispatch.hpp"
#include "platform/process.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace app_server = vorlith_codex::app_server;
using namespace vorlith_persistence::session_db;
using nlohmann::json;

constexpr const char* kName = "bench-native_dispatch_codex";
constexpr const char* kMeasure =
    "a native dispatch on the real Codex CLI through the host (launch until the first turn's acknowledgement)";
constexpr int kRounds = 9;

using bench_support::fail;

// Whether run "r"'s journal holds an event of `kind`, read through the
// store from the event after `*seen` on, which it moves past what it read.
bool has_event(const SessionDb& sdb, std::string_view kind, std::int64_t* seen) {
  bool found = false;
  for (const auto& event : bench_support::run_events(sdb, *seen + 1)) {
    found |= event.kind == kind;
    *seen = event.seq;
  }
  return found;
}

// The detail `name` of every event of `kind` in run "r"'s journal, as text.
std::vector<std::string> event_details(const SessionDb& sdb, std::string_view kind, const char* name) {
  std::vector<std::string> out;
  for (const auto& event : bench_support::run_events(sdb)) {
    if (event.kind != kind) continue;
    const auto payload = json::parse(event.payload_json, nullptr, false);
    const json details = payload.is_object() ? payload.value("details", json::object()) : json::object();
    if (!details.is_object() || !details.contains(name)) continue;
    out.push_back(details[name].is_string() ? details[name].get<std::string>() : details[name].dump());
  }
  return out;
}

// Ends an app-server process that is still running: SIGTERM (after which
// it removes the socket it bound), then SIGKILL.
void end_server(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

// The dispatch's requests up to its turn's start: initialize left out.
bench_support::SentRequests up_to_turn_start(const bench_support::SentRequests& all) {
  bench_support::SentRequests out;
  for (const auto& request : all) {
    out.push_back(request);
    if (request.first == "turn/start") return out;
  }
  fail("the dispatch sent no turn/start");
}

// Connects once the socket answers, initializes and sends `requests` in
// order, the thread id of thread/start's answer put into the later ones.
asio::awaitable<bool> drive_bare(std::string socket, pid_t pid, bench_support::SentRequests requests) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::optional<app_server::AppServerConnection> connection;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!connection) {
    auto connected = co_await app_server::connect_unix(socket, pid);
    if (connected) {
      connection.emplace(std::move(*connected));
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto controller = app_server::take_server_requests(std::move(*connection));
  if (!controller) co_return false;
  if (auto initialized = co_await controller->initialize(); !initialized) co_return false;
  std::string thread_id;
  for (auto [method, params] : requests) {
    if (!thread_id.empty() && params.is_object() && params.contains("threadId")) params["threadId"] = thread_id;
    auto r = co_await controller->connection().request(method, params, std::chrono::minutes(5));
    if (!r || !r->result) co_return false;
    if (method == "thread/start") thread_id = r->result->value("thread", json::object()).value("id", "");
  }
  co_return true;
}

}  // namespace

int main() {
  auto cli = vorlith_testkit::codex::find_cli();
  if (!cli) {
    bench_support::print_result({.benchmark = kMeasure,
                                 .figure = 0,
                                 .unit = "ms",
                                 .target = bench_support::Target::ratio_at_most(1.5),
                                 .floor = "",
                                 .floor_figure = 0,
                                 .fields = bench_support::field("skipped", cli.error())});
    return 0;
  }
  // The model is on the loopback address; no proxy may carry a request
  // elsewhere.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxies;
  vorlith_testkit::codex::CodexModel model;
  vorlith_testkit::codex::CodexHome home(*cli, vorlith_testkit::codex::CodexHome::Program::Native, model.port());

  bench_support::ScratchDir dir("vorlith-bench-native-codex");
  const fs::path project_dir = dir.base / "project";
  fs::create_directories(project_dir);
  const std::string project = fs::canonical(project_dir).string();
  bench_support::SeededProfiles profiles(kName, dir.base, project);
  const auto fresh_root = [&] { return profiles.fresh_root(); };
  const json launch = bench_support::native_launch();

  // One dispatch on the fake, read back for the requests it sends.
  bench_support::SentRequests requests;
  {
    const fs::path bin = dir.base / "fake-bin";
    fs::create_directories(bin);
    fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin / "codex");
    const fs::path script = dir.base / "script.json";
    std::ofstream(script) << bench_support::native_dispatch_script(project).dump();
    const fs::path transcript = dir.base / "transcript.jsonl";
    const fs::path root = fresh_root();
    bench_support::BenchHost host(kName, root.string(),
                                  {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                   {"VORLITH_FAKE_APP_SERVER_SCRIPT", script.string()},
                                   {"VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript.string()}});
    auto opened = SessionDb::open(root / "sessions.db");
    if (!opened) fail(opened.error().display());
    host.round_trip("backend_invoke", launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (bench_support::attempt_phase(*opened) != "terminal") {
      if (std::chrono::steady_clock::now() > deadline) fail("the fake's dispatch did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench_support::stop_native_service(host, kName);
    requests = up_to_turn_start(bench_support::transcript_requests(transcript));
  }

  const auto dispatch = [&] {
    const fs::path root = fresh_root();
    double ms = 0;
    auto opened = SessionDb::open(root / "sessions.db");
    if (!opened) fail(opened.error().display());
    {
      bench_support::BenchHost host(kName, root.string(), home.environment());
      // The service answers before the launch: its start is not timed.
      host.round_trip("backend_invoke", bench_support::invoke("machine_list_interactions", json::object()));
      const auto t0 = std::chrono::steady_clock::now();
      const auto answer = json::parse(host.round_trip("backend_invoke", launch), nullptr, false);
      if (!answer.is_object() || !answer.contains("result")) fail("launch: " + answer.dump());
      const auto deadline = t0 + std::chrono::minutes(1);
      std::int64_t seen = 0;
      while (!has_event(*opened, "machine_turn_acknowledged", &seen)) {
        const std::string now = bench_support::attempt_phase(*opened);
        if (now == "aborted" || now.starts_with("paused") || std::chrono::steady_clock::now() > deadline)
          fail("the attempt stopped at " + now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // The turn ends and the service retires its server before the next round.
      while (bench_support::attempt_phase(*opened) != "terminal") {
        if (std::chrono::steady_clock::now() > deadline) fail("the turn did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      bench_support::stop_native_service(host, kName);
    }
    // The round's servers and sockets, read off the journal's events, to
    // clean up after it whatever the service left.
    for (const auto& pid : event_details(*opened, "machine_connection_opened", "pid"))
      end_server(static_cast<pid_t>(std::stol(pid)));
    for (const auto& socket : event_details(*opened, "machine_socket_bound", "socket")) {
      std::error_code ignored;
      fs::remove_all(fs::path(socket).parent_path(), ignored);
    }
    return ms;
  };

  // The server's environment as the service gives it: the host's, its
  // temporary folders in the private directory's scratch.
  const auto environment = home.environment();
  bench_support::IoThread io;
  const auto bare = [&] {
    char pattern[] = "/tmp/vorlith-bench-mhc-XXXXXX";
    if (!::mkdtemp(pattern)) fail("mkdtemp");
    const std::string private_dir = pattern;
    const std::string socket = private_dir + "/server.sock";
    const std::string scratch = private_dir + "/scratch";
    const auto t0 = std::chrono::steady_clock::now();
    if (::mkdir(scratch.c_str(), 0700) != 0) fail("mkdir");
    vorlith_platform::ProcessSpec spec;
    // The program the service finds first on the private home's search path.
    spec.program = home.bin() + "/codex";
    spec.argv = {"codex", "app-server", "--listen", "unix://" + socket};
    spec.cwd = project;
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (environment.contains(name) || name == "TMPDIR" || name == "TMP" || name == "TEMP" || name == "TMPPREFIX")
        continue;
      env.emplace_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.push_back(std::string(name) + "=" + scratch);
    env.push_back("TMPPREFIX=" + scratch + "/zsh");
    spec.env = std::move(env);
    spec.new_process_group = false;
    auto child = vorlith_platform::spawn_process(
        spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null});
    if (!child) fail("cannot start codex: " + child.error().message());
    if (!io.run(drive_bare(socket, child->pid(), requests))) fail("a bare request failed");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    end_server(child->pid());
    (void)child->reap_raw();
    std::error_code ignored;
    fs::remove_all(private_dir, ignored);
    return ms;
  };

  const auto sides = bench_support::alternate(kRounds, dispatch, bare);
  json methods = json::array();
  for (const auto& [method, params] : requests) methods.push_back(method);
  const std::string extra = "\"codex\":" + json(cli->native).dump() + ",\"requests\":" + methods.dump() + "," +
                            "\"model_requests\":" + std::to_string(model.bodies().size()) + ",";
  bench_support::report_ms(kMeasure,
                           "the same codex app-server started bare, connected, initialized, the same thread/start "
                           "and turn/start sent bare until turn/start's answer",
                           sides, 1.5, extra);
  return sides.ours <= 1.5 * sides.baseline ? 0 : 1;
}
