// Handshake latency through the real host binary on a fresh and on an
// existing profile, beside the floor of creating the same directories and
// lock with plain system calls. Prints one JSON line per measurement.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Host {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Host start() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  Host h;
  h.pid = fork();
  if (h.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execl(VORLITH_HOST_BINARY, VORLITH_HOST_BINARY, nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  h.in = in[1];
  h.out = out[0];
  return h;
}

void stop(Host& h) {
  close(h.in);
  int status;
  waitpid(h.pid, &status, 0);
  close(h.out);
}

// Sends one request and waits for one frame back; the round trip in µs.
double round_trip(Host& h, const std::string& payload) {
  std::string frame(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  frame[0] = char(n >> 24), frame[1] = char(n >> 16), frame[2] = char(n >> 8), frame[3] = char(n);
  frame += payload;
  auto t0 = Clock::now();
  if (write(h.in, frame.data(), frame.size()) < 0) std::exit(1);
  unsigned char len[4];
  std::size_t got = 0;
  while (got < 4) {
    ssize_t r = read(h.out, len + got, 4 - got);
    if (r <= 0) std::exit(1);
    got += static_cast<std::size_t>(r);
  }
  std::size_t body = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  std::string buf(body, '\0');
  got = 0;
  while (got < body) {
    ssize_t r = read(h.out, buf.data() + got, body - got);
    if (r <= 0) std::exit(1);
    got += static_cast<std::size_t>(r);
  }
  auto t1 = Clock::now();
  if (payload.find("\"handshake\"") != std::string::npos && buf.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "handshake failed: %s\n", buf.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

std::string handshake(const std::string& root) {
  return "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"handshake\",\"deadlineMs\":10000,"
         "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
         "\"electron-primary-v1\",\"dataRoot\":\"" + root + "\"}}";
}

// The same directories and lock made with plain calls: the profile root,
// its private subdirectories, and runtime.lock taken with flock.
double floor_us(const std::string& root) {
  auto t0 = Clock::now();
  std::filesystem::create_directories(root);
  chmod(root.c_str(), 0700);
  for (const char* sub : {"flows", "templates", "logs", "voice-models"}) {
    std::string p = root + "/" + sub;
    mkdir(p.c_str(), 0700);
  }
  int fd = open((root + "/runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  flock(fd, LOCK_EX | LOCK_NB);
  close(fd);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

const std::string kStatus =
    "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"host_status\",\"deadlineMs\":1000,"
    "\"params\":{}}";

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string base = (std::filesystem::temp_directory_path() / "vorlith-bench-handshake").string();
  std::filesystem::remove_all(base);
  const int runs = 30;
  std::vector<double> fresh, existing, floor;
  for (int i = 0; i < runs; ++i) {
    std::string root = base + "/fresh/run" + std::to_string(i) + "/profile";
    std::filesystem::create_directories(std::filesystem::path(root).parent_path());
    // A first request waits out the process start, which is not part of
    // the handshake.
    Host h = start();
    round_trip(h, kStatus);
    fresh.push_back(round_trip(h, handshake(root)));
    stop(h);
    Host again = start();
    round_trip(again, kStatus);
    existing.push_back(round_trip(again, handshake(root)));
    stop(again);
    floor.push_back(floor_us(base + "/floor/run" + std::to_string(i) + "/profile"));
  }
  std::filesystem::remove_all(base);
  double f = median(fresh), e = median(existing), fl = median(floor);
  std::printf("{\"measure\":\"handshake_fresh_profile\",\"median_us\":%.0f}\n", f);
  std::printf("{\"measure\":\"handshake_existing_profile\",\"median_us\":%.0f}\n", e);
  std::printf("{\"measure\":\"plain_syscall_floor\",\"median_us\":%.0f}\n", fl);
  std::printf("{\"fresh_vs_floor\":%.2f,\"target\":5.0,\"met\":%s}\n", f / fl, f / fl < 5.0 ? "true" : "false");
  return 0;
}
