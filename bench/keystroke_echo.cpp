// Keystroke echo through the host: pty_write of one byte to a raw terminal
// whose shell has become `cat` (no line editing, no echo by the terminal),
// timed until the byte comes back as a "pty.output" event. Beside it, in the
// same run, the floor: the same round trip through a plain PTY opened by
// this program, writing the byte to the master and reading it back. Prints
// one JSON line with p50 and p99 of each, and for scale those of a bare
// host_status round trip to the same host.
//
// A third figure is the floor of the framed protocol itself: this program
// run as a relay (`--relay`) that makes exactly the host's moves for one
// keystroke and nothing else: one thread reads the request frame, writes the
// byte to a PTY and writes a response frame; another waits on the PTY, reads
// the echo and writes an event frame. No JSON is read or built there, so what
// the host adds over the relay is its own work, and what the relay adds over
// the plain PTY is the cost of the extra process and thread wake-ups the
// protocol needs (a request, an answer and an event, on two host threads).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/thread.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;
constexpr int kRoundTrips = 10'000;
constexpr const char* kCatSetup = "stty -icanon -echo min 1; exec cat\n";

using bench_support::fail;

std::string handshake(const std::string& root) {
  return client::request_json(client::random_uuid(), "handshake",
                              {{"protocolVersion", 3},
                               {"appVersion", "bench"},
                               {"profileKind", "primary"},
                               {"profileId", "electron-primary-v1"},
                               {"dataRoot", root}},
                              30'000);
}

struct Percentiles {
  double p50_us, p99_us;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// Waits for the next pty.output event, answering nothing else.
bool wait_output(client::HostClient& host) {
  for (;;) {
    auto frame = host.read_frame(std::chrono::seconds(10));
    if (!frame) return false;
    if (!frame->is_response() && frame->json.value("kind", "") == "pty.output") return true;
  }
}

struct HostFigures {
  Percentiles echo;
  Percentiles status;  // a bare request round trip, for scale
};

// The front end's side of one keystroke, the same against the host and the
// relay: the request, then frames until the output event.
std::vector<double> echo_round_trips(client::HostClient& host) {
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    if (!host.send_request("pty_write", {{"id", "k1"}, {"data", "x"}})) fail("write");
    if (!wait_output(host)) fail("no output event");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return micros;
}

HostFigures through_host() {
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  client::HostClient& host = *started;
  char root[] = "/tmp/vorlith-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");
  if (host.write_frame(handshake(std::string(root) + "/profile"))) fail("handshake write");
  auto shaken = host.read_response(std::chrono::seconds(30));
  if (!shaken || !shaken->json.value("ok", false)) fail("handshake");

  auto created = host.call("pty_create", {{"id", "k1"}, {"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}});
  if (!created || !created->value("ok", false)) fail("pty_create");
  auto setup = host.call("pty_write", {{"id", "k1"}, {"data", kCatSetup}});
  if (!setup || !setup->value("ok", false)) fail("pty_write");
  // Let the shell's prompt and the setup line drain before measuring.
  while (host.read_frame(std::chrono::milliseconds(500))) {
  }

  auto micros = echo_round_trips(host);
  std::vector<double> status;
  status.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    auto id = host.send_request("host_status");
    if (!id || !host.response_for(*id)) fail("host_status");
    status.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)host.call("pty_kill", {{"id", "k1"}});
  host.stop();
  return {percentiles(std::move(micros)), percentiles(std::move(status))};
}

// A PTY whose other end runs `cat` in raw mode, already echoing.
struct CatPty {
  vorlith_platform::PtyPair pty;
  vorlith_platform::ChildProcess child;
  ~CatPty() {
    (void)child.kill(SIGKILL);
    child.wait();
  }
};

std::unique_ptr<CatPty> open_cat_pty() {
  auto pty = vorlith_platform::open_pty(24, 80);
  if (!pty) fail("open_pty");
  vorlith_platform::ProcessSpec launch{.program = "/bin/sh",
                                       .argv = {"sh", "-c", "stty -icanon -echo min 1; exec cat"}};
  launch.new_session = true;
  launch.controlling_tty = pty->slave_path;
  auto child = vorlith_platform::spawn_process(launch);
  if (!child) fail("spawn cat");
  std::array<char, 4096> buffer;
  // The first byte is written only once cat reads: wait for one round trip.
  for (bool echoed = false; !echoed;) {
    (void)vorlith_platform::write_all(pty->master.get(), "x");
    ::usleep(20'000);
    auto n = vorlith_platform::read_some(pty->master.get(), buffer);
    echoed = n && *n > 0;
  }
  return std::unique_ptr<CatPty>(new CatPty{std::move(*pty), std::move(*child)});
}

// Frames of the host's own sizes for one keystroke.
constexpr std::string_view kRelayAnswer =
    R"({"v":3,"id":"00000000-0000-4000-8000-000000000000","ok":true,"result":null})";
constexpr std::string_view kRelayEventHead = R"({"v":3,"streamId":"pty:k1","seq":)";
constexpr std::string_view kRelayEventTail = R"(,"kind":"pty.output","payload":{"data":"eA==","encoding":"base64"}})";

std::string frame_of(std::string_view payload) {
  return client::length_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// The relay's body: serves standard input until it ends.
int relay_main() {
  auto cat = open_cat_pty();
  const int master = cat->pty.master.get();
  std::mutex out;
  // The reader ends with the master's hang-up once cat is gone.
  auto reader = vorlith_platform::spawn_named_thread(
      "relay-reader",
      [&] {
        std::array<char, 4096> buffer;
        std::uint64_t seq = 0;
        for (;;) {
          pollfd p{master, POLLIN, 0};
          if (vorlith_platform::retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return;
          auto n = vorlith_platform::read_some(master, buffer);
          if (!n || *n == 0) return;
          std::string number = std::to_string(++seq);
          std::string length = client::length_prefix(
              static_cast<std::uint32_t>(kRelayEventHead.size() + number.size() + kRelayEventTail.size()));
          std::array<std::string_view, 4> pieces{length, kRelayEventHead, number, kRelayEventTail};
          std::lock_guard lock(out);
          if (vorlith_platform::write_all(STDOUT_FILENO, pieces)) return;
        }
      },
      [](std::string_view, std::string_view) {});
  if (!reader) fail("relay reader");
  const std::string answer = frame_of(kRelayAnswer);
  std::vector<char> input(65536);
  std::size_t held = 0;
  for (;;) {
    // Whole frames first, as the host reads them: a length, then its payload.
    while (held >= 4) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | std::uint8_t(input[i]);
      if (held < 4 + std::size_t(length)) break;
      if (vorlith_platform::write_all(master, "x")) fail("relay write");
      {
        std::lock_guard lock(out);
        if (vorlith_platform::write_all(STDOUT_FILENO, answer)) fail("relay answer");
      }
      std::memmove(input.data(), input.data() + 4 + length, held - 4 - length);
      held -= 4 + length;
    }
    if (held == input.size()) fail("relay frame too large");
    auto n = vorlith_platform::read_some(STDIN_FILENO, std::span<char>(input.data() + held, input.size() - held));
    if (!n || *n == 0) break;
    held += *n;
  }
  (void)cat->child.kill(SIGKILL);
  reader->join();
  return 0;
}

Percentiles through_relay() {
  client::ClientOptions options;
  std::error_code ec;
  options.binary = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) fail("cannot find this program");
  options.args = {"--relay"};
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the relay");
  auto micros = echo_round_trips(*started);
  started->stop();
  return percentiles(std::move(micros));
}

Percentiles plain_pty() {
  auto cat = open_cat_pty();
  auto& pty = cat->pty;
  std::array<char, 4096> buffer;
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    (void)vorlith_platform::write_all(pty.master.get(), "x");
    auto n = vorlith_platform::read_some(pty.master.get(), buffer);
    if (!n || *n == 0) fail("plain read");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return percentiles(std::move(micros));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--relay") return relay_main();
  auto plain = plain_pty();
  auto relay = through_relay();
  auto figures = through_host();
  const auto& host = figures.echo;
  using bench_support::field;
  const std::string common = field("round_trips", kRoundTrips, "%.0f");
  bench_support::print_result({.benchmark = "keystroke_echo.p50",
                               .figure = host.p50_us,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(2.0),
                               .floor = "plain_pty",
                               .floor_figure = plain.p50_us,
                               .fields = common + field("relay_p50_us", relay.p50_us, "%.1f") +
                                         field("relay_p50_ratio", relay.p50_us / plain.p50_us, "%.2f") +
                                         field("host_over_relay_p50", host.p50_us / relay.p50_us, "%.2f") +
                                         field("host_status_p50_us", figures.status.p50_us, "%.1f")});
  bench_support::print_result({.benchmark = "keystroke_echo.p99",
                               .figure = host.p99_us,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(3.0),
                               .floor = "plain_pty",
                               .floor_figure = plain.p99_us,
                               .fields = common + field("relay_p99_us", relay.p99_us, "%.1f") +
                                         field("host_status_p99_us", figures.status.p99_us, "%.1f")});
  return 0;
}
