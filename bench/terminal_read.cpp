// The terminal read family against the outside programs it runs, in one
// run on a private tmux server:
// - terminal_search_scrollback over 10 tmux tiles of 10,000 lines each,
//   beside the 10 bare `tmux capture-pane` calls it makes;
// - terminal_detect_ports of a raw tile whose session holds 50 listening
//   processes, beside the bare ps (three times) and lsof calls it makes.
// Prints one JSON line with the medians and their ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;
// The tile ids run b0 to b9, and the match check after the search rounds multiplies this count by
// 5.
constexpr int kTiles = 10;
constexpr int kLines = 10'000;
constexpr int kListeners = 50;
constexpr int kRounds = 30;

using bench_support::fail;

using bench_support::median;
using bench_support::timed_ms;

// This program as one of the listeners: a port on 127.0.0.1 until killed.
[[noreturn]] void listen_forever() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, so the kernel picks a free port for each process and 50 copies can listen
  // side by side without colliding.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::exit(2);
  // pause() returns after a handled signal, so the loop keeps the socket open until the process
  // dies.
  for (;;) ::pause();
}

struct Bench {
  std::string tmux_dir;
  // TMUX_TMPDIR in here decides which tmux server a bare call reaches. The host gets the same
  // value, so both sides work on the same sessions.
  std::vector<std::string> tmux_env;

  // Runs one command to its end and fails the benchmark if it cannot start or exits nonzero. argv
  // carries its own argv[0], because program is only the path to execute.
  void run(std::vector<std::string> argv, const char* program = "/usr/bin/tmux") const {
    vorlith_platform::ProcessSpec launch{.program = program, .argv = std::move(argv)};
    launch.env = tmux_env;
    auto r = vorlith_platform::run_process(launch);
    if (!r || r->status != 0) fail(std::string("bare call failed: ") + program);
  }
};

// No answer, or an answer without an "ok" member, counts as failure. The answer must be a JSON
// object, since value() throws on any other kind.
bool ok(const std::optional<nlohmann::json>& r) { return r && r->value("ok", false); }

}  // namespace

int main(int argc, char** argv) {
  // Must come before any setup: the shell in the raw tile starts this same binary 50 times, and
  // each copy would otherwise begin a benchmark of its own.
  if (argc > 1 && std::string(argv[1]) == "--listen") listen_forever();
  char root[] = "/tmp/vorlith-bench-XXXXXX";
  // mkdtemp replaces the X's in root itself, so every path built from root has to come after this
  // call.
  if (!::mkdtemp(root)) fail("mkdtemp");
  Bench b;
  b.tmux_dir = std::string(root) + "/tmux";
  std::filesystem::create_directory(b.tmux_dir);
  b.tmux_env = {"TMUX_TMPDIR=" + b.tmux_dir, "PATH=/usr/bin:/bin", "HOME=" + std::string(root)};
  // A server whose new panes keep all 10,000 lines.
  b.run({"tmux", "-f", "/dev/null", "new-session", "-d", "-s", "keep"});
  // tmux applies history-limit when a pane is created, so this has to precede the first
  // pty_create. The "keep" session gives the command a running server to talk to.
  b.run({"tmux", "set-option", "-g", "history-limit", "20000"});

  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  options.env = {{"TMUX_TMPDIR", b.tmux_dir}, {"PATH", "/usr/bin:/bin"}, {"HOME", root}};
  // An inherited TMUX names a server socket and takes precedence over TMUX_TMPDIR, which would
  // lead the host's tmux calls away from the private server.
  options.unset_env = {"TMUX"};
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  client::HostClient& host = *started;
  auto shaken = host.call("handshake", {{"protocolVersion", 3},
                                        {"appVersion", "bench"},
                                        {"profileKind", "primary"},
                                        {"profileId", "electron-primary-v1"},
                                        {"dataRoot", std::string(root) + "/profile"}});
  if (!ok(shaken)) fail("handshake");

  // Each tile prints its lines and then touches a marker file.
  std::vector<std::string> tiles;
  for (int t = 0; t < kTiles; ++t) {
    std::string id = "b" + std::to_string(t);
    tiles.push_back(id);
    // The session is named after the tile, so the bare calls below can address it as "=b3:" for
    // tile b3.
    if (!ok(host.call("pty_create", {{"id", id}, {"cwd", "/"}, {"cols", 120}, {"rows", 40}, {"tmuxSessionName", id}})))
      fail("pty_create " + id);
    std::string marker = std::string(root) + "/done-" + id;
    std::string cmd = "seq -f 'log entry %g status ok' 1 " + std::to_string(kLines) + "; touch " + marker + "\n";
    if (!ok(host.call("pty_write", {{"id", id}, {"data", cmd}}))) fail("pty_write");
  }
  // Frames are read and the collected events dropped while waiting, so the output of the tiles
  // does not pile up in the client.
  for (const auto& id : tiles)
    while (!std::filesystem::exists(std::string(root) + "/done-" + id)) {
      (void)host.read_frame(std::chrono::milliseconds(50));
      host.events().clear();
    }

  // The exact client command the host runs for each tile: capture-pane
  // under the if-shell that compares the session's incarnation.
  std::vector<std::vector<std::string>> guarded;
  for (const auto& id : tiles) {
    // The "=" asks tmux for an exact session name instead of a prefix or pattern match.
    std::string target = "=" + id + ":";
    vorlith_platform::ProcessSpec show{.program = "/usr/bin/tmux",
                                       .argv = {"tmux", "show-options", "-v", "-t", target, "@vorlith_incarnation"}};
    show.env = b.tmux_env;
    auto shown = vorlith_platform::run_process(show);
    if (!shown || shown->status != 0) fail("incarnation of " + id);
    // Keeps the first line without its newline, since the value goes into a format comparison that
    // must match exactly.
    std::string incarnation = shown->out.substr(0, shown->out.find('\n'));
    // With -F, if-shell expands the format instead of starting a shell. Equal incarnations give 1
    // and run the capture; otherwise the message is printed.
    guarded.push_back({"tmux", "if-shell", "-t", target, "-F", "#{==:#{@vorlith_incarnation}," + incarnation + "}",
                       "capture-pane -t " + target + " -p -J -S -1000",
                       "display-message -p __VORLITH_SCROLLBACK_UNAVAILABLE__"});
  }

  std::vector<double> search, capture, guarded_capture;
  std::size_t matches = 0;
  for (int i = 0; i < kRounds; ++i) {
    search.push_back(timed_ms([&] {
      auto r = host.call("terminal_search_scrollback", {{"query", "ENTRY 99"}, {"tileIds", tiles}});
      if (!ok(r)) fail("search: " + (r ? r->dump() : std::string("no answer")));
      matches = (*r)["result"]["matches"].size();
    }));
    // Cleared between the timed sections, so neither side pays for it.
    host.events().clear();
    capture.push_back(timed_ms([&] {
      for (const auto& id : tiles) b.run({"tmux", "capture-pane", "-t", "=" + id + ":", "-p", "-J", "-S", "-1000"});
    }));
    guarded_capture.push_back(timed_ms([&] {
      for (const auto& argv : guarded) b.run(argv);
    }));
  }
  if (matches != static_cast<std::size_t>(kTiles) * 5) fail("search found " + std::to_string(matches));

  // One raw tile whose session holds the listeners.
  if (!ok(host.call("pty_create", {{"id", "ports"}, {"cwd", "/"}, {"cols", 120}, {"rows", 40}}))) fail("raw tile");
  // Resolved here because /proc/self/exe inside the tile's shell would name the shell.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string listeners_up = std::string(root) + "/listeners";
  std::string cmd = "for i in $(seq " + std::to_string(kListeners) + "); do " + self + " --listen & done; touch " +
                    listeners_up + "\n";
  if (!ok(host.call("pty_write", {{"id", "ports"}, {"data", cmd}}))) fail("start listeners");
  // The listeners bind on their own time: wait until all are seen.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // The marker only shows that the listeners were started, so the loop goes on asking until 50
  // ports are reported. The deadline is tested first, so the continue below cannot skip it.
  for (std::size_t seen = 0; seen < kListeners;) {
    if (Clock::now() > deadline) fail("listeners not seen: " + std::to_string(seen));
    (void)host.read_frame(std::chrono::milliseconds(50));
    host.events().clear();
    if (!std::filesystem::exists(listeners_up)) continue;
    auto r = host.call("terminal_detect_ports", {{"tileIds", {"ports"}}});
    if (!ok(r)) fail("detect: " + (r ? r->dump() : std::string("no answer")));
    seen = (*r)["result"]["portsByTile"]["ports"].size();
  }

  std::vector<double> detect, probes;
  std::size_t ports = 0;
  for (int i = 0; i < kRounds; ++i) {
    detect.push_back(timed_ms([&] {
      auto r = host.call("terminal_detect_ports", {{"tileIds", {"ports"}}});
      if (!ok(r)) fail("detect: " + (r ? r->dump() : std::string("no answer")));
      ports = (*r)["result"]["portsByTile"]["ports"].size();
    }));
    probes.push_back(timed_ms([&] {
      for (int k = 0; k < 3; ++k) b.run({"/usr/bin/ps", "-axo", "pid="}, "/usr/bin/ps");
      vorlith_platform::ProcessSpec lsof{.program = "/usr/bin/lsof",
                                         .argv = {"/usr/bin/lsof", "-iTCP", "-sTCP:LISTEN", "-nP", "-F", "pn"}};
      lsof.env = std::vector<std::string>{"LC_ALL=C"};
      // Only a failed start counts here, as lsof can exit nonzero even when it has printed usable
      // output.
      if (!vorlith_platform::run_process(lsof)) fail("lsof");
    }));
  }
  (void)host.call("pty_kill", {{"id", "ports"}});
  for (const auto& id : tiles) (void)host.call("pty_kill", {{"id", id}});
  host.stop();
  // The "keep" session has held the server up after the tiles were killed, so this call still
  // finds one. It precedes remove_all, which deletes the socket directory.
  b.run({"tmux", "kill-server"});
  std::filesystem::remove_all(root);

  double s = median(search), c = median(capture), g = median(guarded_capture), d = median(detect),
         p = median(probes);
  using bench_support::field;
  // The guarded figures show how much of the search time remains once the if-shell check is
  // counted on the bare side too: s = 60 and g = 50 give 1.20.
  bench_support::report_ratio_ms(
      "terminal_read.search_scrollback", "bare_capture", {s, c}, 1.5,
      field("rounds", kRounds, "%.0f") + field("tiles", kTiles, "%.0f") + field("lines_per_tile", kLines, "%.0f") +
          field("matches", static_cast<double>(matches), "%.0f") + field("bare_guarded_capture_ms", g, "%.2f") +
          field("search_to_guarded_ratio", s / g, "%.2f"));
  bench_support::report_ratio_ms(
      "terminal_read.detect_ports", "bare_ps_lsof", {d, p}, 1.5,
      field("listeners", kListeners, "%.0f") + field("ports_found", static_cast<double>(ports), "%.0f"));
  // The exit status is 0 whatever the ratios are; only a failed step ends the run differently.
  return 0;
}
