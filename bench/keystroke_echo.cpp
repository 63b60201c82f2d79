// Keystroke echo through the host: pty_write of one byte to a raw terminal
// whose shell has become `cat` (no line editing, no echo by the terminal),
// timed until the byte comes back as a "pty.output" event. Beside it, in the
// same run, the floor: the same round trip through a plain PTY opened by
// this program, writing the byte to the master and reading it back. Prints
// one JSON line with p50 and p99 of each, and for scale those of a bare
// host_status round trip to the same host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;
constexpr int kRoundTrips = 10'000;
constexpr const char* kCatSetup = "stty -icanon -echo min 1; exec cat\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "keystroke_echo: %s\n", what);
  std::exit(1);
}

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

  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    if (!host.send_request("pty_write", {{"id", "k1"}, {"data", "x"}})) fail("write");
    if (!wait_output(host)) fail("no output event");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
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

Percentiles plain_pty() {
  auto pty = vorlith_platform::open_pty(24, 80);
  if (!pty) fail("open_pty");
  vorlith_platform::ProcessSpec launch{.program = "/bin/sh", .argv = {"sh", "-c", "stty -icanon -echo min 1; exec cat"}};
  launch.new_session = true;
  launch.controlling_tty = pty->slave_path;
  auto child = vorlith_platform::spawn_process(launch);
  if (!child) fail("spawn cat");
  std::vector<char> buffer(4096);
  // The first byte is written only once cat reads: wait for one round trip.
  for (bool echoed = false; !echoed;) {
    (void)vorlith_platform::write_all(pty->master.get(), "x");
    ::usleep(20'000);
    auto n = vorlith_platform::read_some(pty->master.get(), buffer);
    echoed = n && *n > 0;
  }
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    (void)vorlith_platform::write_all(pty->master.get(), "x");
    auto n = vorlith_platform::read_some(pty->master.get(), buffer);
    if (!n || *n == 0) fail("plain read");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  pty->master.reset();
  (void)child->kill(SIGKILL);
  child->wait();
  return percentiles(std::move(micros));
}

}  // namespace

int main() {
  auto plain = plain_pty();
  auto figures = through_host();
  const auto& host = figures.echo;
  std::printf(
      "{\"benchmark\":\"keystroke_echo\",\"round_trips\":%d,\"host_p50_us\":%.1f,\"host_p99_us\":%.1f,"
      "\"plain_p50_us\":%.1f,\"plain_p99_us\":%.1f,\"p50_ratio\":%.2f,\"p99_ratio\":%.2f,"
      "\"target_p50_ratio\":2.0,\"target_p99_ratio\":3.0,\"host_status_p50_us\":%.1f,\"host_status_p99_us\":%.1f}\n",
      kRoundTrips, host.p50_us, host.p99_us, plain.p50_us, plain.p99_us, host.p50_us / plain.p50_us,
      host.p99_us / plain.p99_us, figures.status.p50_us, figures.status.p99_us);
  return 0;
}
