// capture_terminal_pane and command_run through the built host, each beside
// what it does run bare, alternating and keeping medians:
// - capture_terminal_pane of a tmux tile whose pane holds 1,000 printed
//   lines, on a private tmux server, beside the bare `tmux capture-pane` it
//   comes down to, started through spawn_process, plus one host_status
//   round trip (target: within 1.3x); the guarded client command the host
//   runs (the incarnation compared by if-shell) is timed bare as well;
// - command_run (a steer under a new request id each time) on a run of
//   10,000 events, beside accept_task_command called bare on a handle of
//   this program's own on the same file, plus one host_status round trip
//   (target: within 1.3x).
// Beside each pair, in the same rounds, the start of a backend worker
// (list_personas against host_status), which every worker command pays and
// neither bare side does.
// Prints one JSON line per measurement.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace client = vorlith_host_client;
namespace sdb = vorlith_persistence::session_db;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::Sides;
using bench_support::timed_ms;
using nlohmann::json;

constexpr int kPaneLines = 1'000;
constexpr int kEvents = 10'000;

using bench_support::fail;

// The pair timed alternately (each side first in every other round, so that
// neither always follows the other and pays for what it leaves behind),
// then in every round each side of `beside` once. The medians: ours and the
// baseline, then those of `beside` in order.
std::vector<double> pair_beside(int rounds, const std::function<double()>& ours,
                                const std::function<double()>& baseline,
                                const std::vector<std::function<double()>>& beside, int warmups) {
  for (int i = 0; i < warmups; ++i) {
    ours(), baseline();
    for (const auto& side : beside) side();
  }
  std::vector<std::vector<double>> samples(2 + beside.size());
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      samples[0].push_back(ours());
      samples[1].push_back(baseline());
    } else {
      samples[1].push_back(baseline());
      samples[0].push_back(ours());
    }
    for (std::size_t k = 0; k < beside.size(); ++k) samples[2 + k].push_back(beside[k]());
  }
  std::vector<double> medians;
  for (auto& s : samples) medians.push_back(bench_support::median(std::move(s)));
  return medians;
}

bool ok(const std::optional<json>& r) { return r && r->value("ok", false); }

// The payload of the answer to one request, waited for.
std::string round_trip(client::HostClient& host, std::string_view method, const json& params) {
  auto id = host.send_request(method, params, 120'000);
  if (!id) fail("request not sent");
  auto frame = host.response_for(*id, std::chrono::seconds(120));
  if (!frame) fail("no answer");
  host.events().clear();
  return frame->payload;
}

// The two sides of what a command on a backend worker costs before it does
// anything: a list_personas round trip, and a host_status one.
std::pair<std::function<double()>, std::function<double()>> worker_start_sides(client::HostClient& host) {
  const json personas = invoke("list_personas", json::object());
  auto worker = [&host, personas] {
    return timed_ms([&] {
      auto answer = round_trip(host, "backend_invoke", personas);
      if (answer.find(R"("ok":true)") == std::string::npos) fail("list_personas: " + answer.substr(0, 300));
    });
  };
  auto status_trip = [&host] { return timed_ms([&] { round_trip(host, "host_status", json::object()); }); };
  return {worker, status_trip};
}

struct Tmux {
  std::vector<std::string> env;
  std::string run(std::vector<std::string> argv) const {
    vorlith_platform::ProcessSpec launch{.program = "/usr/bin/tmux", .argv = std::move(argv)};
    launch.env = env;
    auto r = vorlith_platform::run_process(launch);
    if (!r || r->status != 0) fail("tmux failed");
    return r->out;
  }
};

// capture_terminal_pane beside its baseline, and in the same rounds the
// guarded client command the host runs (the incarnation compared by
// if-shell) made bare and what any command on a backend worker costs before
// it does anything (list_personas, against a host_status round trip).
struct CaptureFigures {
  Sides sides;
  double guarded_ms = 0;
  bench_support::WorkerStart worker;
};

CaptureFigures captures(client::HostClient& host, const Tmux& tmux, const std::string& root) {
  const json create = {{"id", "cap"}, {"cwd", "/"}, {"cols", 120}, {"rows", 40}, {"tmuxSessionName", "cap"}};
  if (!ok(host.call("pty_create", create))) fail("pty_create");
  const std::string marker = root + "/printed";
  const std::string command =
      "seq -f 'log entry %g status ok' 1 " + std::to_string(kPaneLines) + "; touch " + marker + "\n";
  if (!ok(host.call("pty_write", {{"id", "cap"}, {"data", command}}))) fail("pty_write");
  while (!std::filesystem::exists(marker)) {
    (void)host.read_frame(std::chrono::milliseconds(50));
    host.events().clear();
  }
  std::string incarnation = tmux.run({"tmux", "show-options", "-v", "-t", "=cap:", "@vorlith_incarnation"});
  incarnation = incarnation.substr(0, incarnation.find('\n'));

  const json args = invoke("capture_terminal_pane", {{"tileId", "cap"}});
  auto ours = [&] {
    return timed_ms([&] {
      auto answer = round_trip(host, "backend_invoke", args);
      if (answer.find("log entry 1000 status ok") == std::string::npos) fail("capture: " + answer.substr(0, 300));
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      auto out = tmux.run({"tmux", "capture-pane", "-t", "=cap:", "-p", "-J", "-S", "-1000"});
      if (out.find("log entry 1000 status ok") == std::string::npos) fail("bare capture");
      round_trip(host, "host_status", json::object());
    });
  };
  auto guarded = [&] {
    return timed_ms([&] {
      auto out =
          tmux.run({"tmux", "if-shell", "-t", "=cap:", "-F", "#{==:#{@vorlith_incarnation}," + incarnation + "}",
                    "capture-pane -t =cap: -p -J -S -1000", "display-message -p __VORLITH_SCROLLBACK_UNAVAILABLE__"});
      if (out.find("log entry 1000 status ok") == std::string::npos) fail("bare guarded capture");
    });
  };
  auto [worker, status_trip] = worker_start_sides(host);
  const auto m = pair_beside(61, ours, baseline, {guarded, worker, status_trip}, 3);
  (void)host.call("pty_kill", {{"id", "cap"}});
  return {{m[0], m[1]}, m[2], {m[3], m[4]}};
}

void seed_parent(const sdb::SessionDb& db) {
  auto locked = db.lock_connection();
  if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
}

// A running supervised run "r" of two forks, with `kEvents` events.
void seed_run(const sdb::SessionDb& db) {
  seed_parent(db);
  auto run = vorlith_testkit::supervised_run("r", 2);
  if (auto created = vorlith_supervisor::create_supervised_run(db, run, 1000); !created)
    fail("run: " + created.error().display());
  auto locked = db.lock_connection();
  auto appended = sdb::run_in_transaction(locked.db(), sdb::TransactionKind::Immediate, [&]() -> sdb::DbResult<void> {
    // The run and its forks are created running; their launches done as
    // dispatched at 1500, the state a launch reaches only by dispatching
    // real agents.
    for (const auto& fork : run.forks)
      if (auto done = vorlith_supervisor::fixtures::complete_launch_as_dispatched(
              locked.db(), vorlith_supervisor::launch_job(fork.dispatch_id).id, 1500);
          !done)
        return done;
    for (int i = 1; i <= kEvents; ++i) {
      auto seq = vorlith_supervisor::append_supervisor_event(locked.db(), "r", i % 2 == 0 ? "f0" : "f1",
                                                             "branch_progress",
                                                             fmt::format(R"({{"note":"progress {}"}})", i), 2000 + i);
      if (!seq) return std::unexpected(seq.error());
    }
    return {};
  });
  if (!appended) fail("events: " + appended.error().display());
}

// command_run beside its bare store call, and beside them what any command
// on a backend worker costs before it does anything (list_personas, against
// a host_status round trip): the floor that the bare side, run on this warm
// thread, does not pay.
struct CommandFigures {
  Sides sides;
  bench_support::WorkerStart worker;
};

CommandFigures commands(client::HostClient& host, const sdb::SessionDb& db) {
  seed_run(db);
  int next = 0;
  auto ours = [&] {
    const json args = invoke("command_run", {{"workspace_id", "ws"},
                                             {"run_id", "r"},
                                             {"request_id", "host-" + std::to_string(++next)},
                                             {"command", {{"operation", "steer"}, {"instruction", "use sqlite"}}}});
    return timed_ms([&] {
      auto answer = round_trip(host, "backend_invoke", args);
      if (answer.find(R"("replayed":false)") == std::string::npos) fail("command_run: " + answer.substr(0, 300));
    });
  };
  const vorlith_core::types::RunCommand steer{vorlith_core::types::RunCommand::Steer{"use sqlite", std::nullopt}};
  auto baseline = [&] {
    const std::string request = "bare-" + std::to_string(++next);
    return timed_ms([&] {
      auto receipt = vorlith_supervisor::accept_task_command(db, "ws", "r", request, steer);
      if (!receipt || receipt->replayed) fail("bare accept");
      round_trip(host, "host_status", json::object());
    });
  };
  auto [worker, status_trip] = worker_start_sides(host);
  const auto m = pair_beside(41, ours, baseline, {worker, status_trip}, 3);
  return {{m[0], m[1]}, {m[2], m[3]}};
}

}  // namespace

int main() {
  char root_template[] = "/tmp/vorlith-bench-capture-run-XXXXXX";
  if (!::mkdtemp(root_template)) fail("mkdtemp");
  const std::string root = root_template;
  Tmux tmux;
  const std::string tmux_dir = root + "/tmux";
  std::filesystem::create_directories(tmux_dir);
  tmux.env = {"TMUX_TMPDIR=" + tmux_dir, "PATH=/usr/bin:/bin", "HOME=" + root};
  const std::string data_root = root + "/profile";
  std::filesystem::create_directories(data_root);

  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  options.env = {{"TMUX_TMPDIR", tmux_dir}, {"PATH", "/usr/bin:/bin"}, {"HOME", root}};
  options.unset_env = {"TMUX"};
  {
    auto started = client::HostClient::start(options);
    if (!started) fail("cannot start the host");
    client::HostClient& host = *started;
    if (!ok(host.call("handshake", {{"protocolVersion", 3},
                                    {"appVersion", "bench"},
                                    {"profileKind", "primary"},
                                    {"profileId", "electron-primary-v1"},
                                    {"dataRoot", data_root}})))
      fail("handshake");

    const auto capture = captures(host, tmux, root);
    report_ms(
        "capture_terminal_pane_1000_lines", "bare tmux capture-pane plus host_status", capture.sides, 1.3,
        fmt::format("\"pane_lines\":{},\"bare_guarded_capture_median_ms\":{:.4f},", kPaneLines, capture.guarded_ms) +
            bench_support::worker_start_fields(capture.worker, capture.sides));

    auto db = sdb::SessionDb::open(data_root + "/sessions.db");
    if (!db) fail("open: " + db.error().display());
    const auto command = commands(host, *db);
    report_ms("command_run_steer_10000_events", "bare accept_task_command plus host_status", command.sides, 1.3,
              fmt::format("\"events\":{},", kEvents) +
                  bench_support::worker_start_fields(command.worker, command.sides));
    host.stop();
  }
  // The server may have ended with its last session.
  vorlith_platform::ProcessSpec kill{.program = "/usr/bin/tmux", .argv = {"tmux", "kill-server"}};
  kill.env = tmux.env;
  (void)vorlith_platform::run_process(kill);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
