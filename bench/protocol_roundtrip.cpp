// Pipelines small requests through the real host binary over pipes and
// reports requests per second and the median round trip, beside the same
// exchange with a minimal program that only frames bytes back (the floor).
// Prints one JSON line per program and the ratio against the target.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

std::string request(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", i);
  return client::frame(std::string("{\"v\":3,\"id\":\"") + id +
                       "\",\"method\":\"host_status\",\"deadlineMs\":1000,\"params\":{}}");
}

// The floor: reads frames from standard input and writes each back.
int echo_main() {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    ssize_t r = read(0, buf.data() + have, buf.size() - have);
    if (r <= 0) return 0;
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    while (have - off >= 4) {
      auto* b = reinterpret_cast<unsigned char*>(buf.data() + off);
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (have - off < 4 + n) break;
      if (write(1, buf.data() + off, 4 + n) < 0) return 1;
      off += 4 + n;
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

struct Result {
  double requests_per_second;
  double median_round_trip_us;
};

Result run(const std::string& program, std::vector<std::string> args, int count, int window) {
  client::ClientOptions options;
  options.binary = program;
  options.args = std::move(args);
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) std::exit(1);
  client::HostClient& peer = *started;
  std::vector<std::string> reqs;
  for (int i = 0; i < count; ++i) reqs.push_back(request(i));
  std::vector<Clock::time_point> sent(count);
  std::vector<double> rtt;
  rtt.reserve(count);
  int next = 0, done = 0;
  auto start = Clock::now();
  while (done < count) {
    while (next < count && next - done < window) {
      sent[next] = Clock::now();
      if (peer.write_raw(reqs[next])) std::exit(1);
      ++next;
    }
    // Frames already read come out of the client's buffer without a system call.
    if (!peer.read_payload(std::chrono::seconds(30))) std::exit(1);
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[done]).count());
    ++done;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  peer.close_stdin();
  if (!peer.wait_exit(std::chrono::minutes(1))) std::exit(1);
  std::nth_element(rtt.begin(), rtt.begin() + rtt.size() / 2, rtt.end());
  return {count / seconds, rtt[rtt.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main();
  const int count = 200'000, window = 64;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  // Rounds alternate between the two programs and the median of each is
  // kept, so that a burst of other load on the machine does not decide the
  // comparison.
  const int rounds = 5;
  std::vector<Result> floors, hosts;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(run(self, {"--echo"}, count, window));
    hosts.push_back(run(VORLITH_HOST_BINARY, {}, count, window));
  }
  auto median_of = [](std::vector<Result> v) {
    std::sort(v.begin(), v.end(),
              [](const Result& a, const Result& b) { return a.requests_per_second < b.requests_per_second; });
    return v[v.size() / 2];
  };
  Result floor = median_of(floors);
  Result host = median_of(hosts);
  for (const auto& [program, result] : {std::pair{"echo-floor", floor}, std::pair{"vorlith-host", host}})
    std::printf("{\"program\":\"%s\",\"requests\":%d,\"window\":%d,\"requests_per_second\":%.0f,"
                "\"median_round_trip_us\":%.1f}\n",
                program, count, window, result.requests_per_second, result.median_round_trip_us);
  double ratio = host.requests_per_second / floor.requests_per_second;
  std::printf("{\"host_vs_floor_throughput\":%.2f,\"target\":0.50,\"met\":%s}\n", ratio,
              ratio >= 0.5 ? "true" : "false");
  return 0;
}
