// Pipelines small requests through the real host binary over pipes and
// reports requests per second and the median round trip, beside the same
// exchange with a minimal program that only frames bytes back (the floor).
// Prints one JSON line per program and the ratio against the target.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
  return f + payload;
}

std::string request(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", i);
  return frame(std::string("{\"v\":3,\"id\":\"") + id +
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

Result run(const std::vector<std::string>& argv, int count, int window) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::vector<std::string> reqs;
  for (int i = 0; i < count; ++i) reqs.push_back(request(i));
  std::vector<Clock::time_point> sent(count);
  std::vector<double> rtt;
  rtt.reserve(count);
  int next = 0, done = 0;
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  auto start = Clock::now();
  while (done < count) {
    while (next < count && next - done < window) {
      sent[next] = Clock::now();
      if (write(in[1], reqs[next].data(), reqs[next].size()) < 0) std::exit(1);
      ++next;
    }
    ssize_t r = read(out[0], buf.data() + have, buf.size() - have);
    if (r <= 0) std::exit(1);
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    while (have - off >= 4) {
      auto* b = reinterpret_cast<unsigned char*>(buf.data() + off);
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (have - off < 4 + n) break;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[done]).count());
      ++done;
      off += 4 + n;
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(in[1]);
  int status;
  waitpid(pid, &status, 0);
  close(out[0]);
  std::nth_element(rtt.begin(), rtt.begin() + rtt.size() / 2, rtt.end());
  return {count / seconds, rtt[rtt.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main();
  signal(SIGPIPE, SIG_IGN);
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
    floors.push_back(run({self, "--echo"}, count, window));
    hosts.push_back(run({VORLITH_HOST_BINARY}, count, window));
  }
  auto median_of = [](std::vector<Result> v) {
    std::sort(v.begin(), v.end(),
              [](const Result& a, const Result& b) { return a.requests_per_second < b.requests_per_second; });
    return v[v.size() / 2];
  };
  Result floor = median_of(floors);
  Result host = median_of(hosts);
  std::printf("{\"program\":\"echo-floor\",\"requests\":%d,\"window\":%d,\"requests_per_second\":%.0f,\"median_round_trip_us\":%.1f}\n",
              count, window, floor.requests_per_second, floor.median_round_trip_us);
  std::printf("{\"program\":\"vorlith-host\",\"requests\":%d,\"window\":%d,\"requests_per_second\":%.0f,\"median_round_trip_us\":%.1f}\n",
              count, window, host.requests_per_second, host.median_round_trip_us);
  double ratio = host.requests_per_second / floor.requests_per_second;
  std::printf("{\"host_vs_floor_throughput\":%.2f,\"target\":0.50,\"met\":%s}\n", ratio, ratio >= 0.5 ? "true" : "false");
  return 0;
}
