// The host's exit at the end of its input, timed from closing its standard
// input to its exit being observed, in three states: before any handshake,
// right after a handshake into a fresh profile (its native execution
// service still starting), and once host_status says the service is up.
// Beside it the floor: a process that only waits for the end of its input
// and exits (this program started with --exit-on-eof), spawned the same
// way. Rounds alternate between the states and the floor; medians are
// reported, each state beside the floor, against the target of 25 ms.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/io.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

constexpr double kTargetMs = 25.0;

int exit_on_eof_main() {
  char buffer[4096];
  for (;;) {
    auto n = vorlith_platform::read_some(0, std::span<char>(buffer, sizeof buffer));
    if (!n || *n == 0) return 0;
  }
}

std::string request(const std::string& id, const std::string& method, const std::string& params) {
  return "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-4266141740" + id + "\",\"method\":\"" + method +
         "\",\"deadlineMs\":10000,\"params\":" + params + "}";
}

std::string handshake_params(const std::string& root) {
  return "{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
         "\"electron-primary-v1\",\"dataRoot\":\"" +
         root + "\"}";
}

enum class State { BeforeHandshake, AfterHandshake, ServiceUp, Floor };

std::string payload_or_die(client::HostClient& peer, const std::string& frame) {
  if (peer.write_frame(frame)) bench_support::fail("a request could not be written");
  auto answer = peer.read_payload(std::chrono::seconds(60));
  if (!answer) bench_support::fail("no answer");
  return std::string(*answer);
}

// The profile's service, once the host is gone, ends on its own; a round
// waits for that outside its timing, so no service of an earlier round
// competes with the next.
void await_service_end(const std::string& root) {
  std::ifstream in(root + "/native-runtime/owner.json");
  if (!in) return;
  auto owner = nlohmann::json::parse(in, nullptr, false);
  if (owner.is_discarded() || !owner.contains("pid")) return;
  const auto pid = owner["pid"].get<pid_t>();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!vorlith_testkit::process_gone(pid)) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "the service %d did not end\n", pid);
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One round: the milliseconds from closing standard input to the exit.
double run(State state, const std::string& host, const std::string& self, const std::string& root) {
  client::ClientOptions options;
  options.stderr_mode = client::StderrMode::Discard;
  if (state == State::Floor) {
    options.binary = self;
    options.args = {"--exit-on-eof"};
  } else {
    options.binary = host;
  }
  auto started = client::HostClient::start(options);
  if (!started) bench_support::fail(options.binary + " did not start");
  client::HostClient& peer = *started;
  if (state != State::Floor) {
    (void)payload_or_die(peer, request("00", "host_status", "{}"));
    if (state != State::BeforeHandshake) {
      auto shaken = payload_or_die(peer, request("01", "handshake", handshake_params(root)));
      if (shaken.find("\"ok\":true") == std::string::npos) bench_support::fail("handshake failed: " + shaken);
    }
    if (state == State::ServiceUp) {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (payload_or_die(peer, request("02", "host_status", "{}")).find("\"ready\":true") == std::string::npos) {
        if (Clock::now() >= deadline) bench_support::fail("the service did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  const auto t0 = Clock::now();
  peer.close_stdin();
  auto status = peer.wait_exit(std::chrono::seconds(60));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!status || *status != 0) bench_support::fail(options.binary + " did not exit cleanly");
  if (state == State::AfterHandshake || state == State::ServiceUp) await_service_end(root);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--exit-on-eof") == 0) return exit_on_eof_main();
  std::string host = argc > 2 && std::strcmp(argv[1], "--host") == 0 ? argv[2] : VORLITH_HOST_BINARY;
  char self_buf[4096];
  ssize_t len = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (len <= 0) bench_support::fail("its own path is unreadable");
  self_buf[len] = '\0';
  const std::string self(self_buf);
  const std::string base = (std::filesystem::temp_directory_path() / "vorlith-bench-host-exit").string();
  std::filesystem::remove_all(base);

  constexpr int kRuns = 20;
  const State states[] = {State::BeforeHandshake, State::AfterHandshake, State::ServiceUp, State::Floor};
  std::vector<double> times[4];
  for (int i = 0; i < kRuns; ++i) {
    for (int s = 0; s < 4; ++s) {
      const std::string root = base + "/run" + std::to_string(i) + "-" + std::to_string(s) + "/profile";
      std::filesystem::create_directories(std::filesystem::path(root).parent_path());
      times[s].push_back(run(states[s], host, self, root));
    }
  }
  std::filesystem::remove_all(base);

  const double floor = bench_support::median(times[3]);
  const char* names[] = {"before_handshake", "after_handshake", "service_up"};
  for (int s = 0; s < 3; ++s) {
    const double ms = bench_support::median(times[s]);
    bench_support::print_result(
        {.benchmark = "host_exit_at_end_of_input",
         .figure = ms,
         .unit = "ms",
         .target = bench_support::Target::at_most(kTargetMs),
         .floor = "exit_on_eof",
         .floor_figure = floor,
         .fields = bench_support::field("state", names[s]) + bench_support::field("runs", kRuns, "%.0f")});
  }
  return 0;
}
