// Handshake latency through the real host binary on a fresh and on an
// existing profile, beside the floor of creating the same directories and
// lock with plain system calls. Prints one JSON line per measurement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

client::HostClient start() {
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  auto host = client::HostClient::start(options);
  if (!host) std::exit(1);
  return std::move(*host);
}

void stop(client::HostClient& h) {
  h.close_stdin();
  if (!h.wait_exit(std::chrono::minutes(1))) std::exit(1);
}

// Sends one request and waits for one frame back; the round trip in µs.
double round_trip(client::HostClient& h, const std::string& payload) {
  std::string frame = client::frame(payload);
  auto t0 = Clock::now();
  if (h.write_raw(frame)) std::exit(1);
  auto body = h.read_payload(std::chrono::minutes(1));
  if (!body) std::exit(1);
  auto t1 = Clock::now();
  if (payload.find("\"handshake\"") != std::string::npos && body->find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "handshake failed: %.*s\n", static_cast<int>(body->size()), body->data());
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
  std::string base = (std::filesystem::temp_directory_path() / "vorlith-bench-handshake").string();
  std::filesystem::remove_all(base);
  const int runs = 30;
  std::vector<double> fresh, existing, floor;
  for (int i = 0; i < runs; ++i) {
    std::string root = base + "/fresh/run" + std::to_string(i) + "/profile";
    std::filesystem::create_directories(std::filesystem::path(root).parent_path());
    // A first request waits out the process start, which is not part of
    // the handshake.
    auto h = start();
    round_trip(h, kStatus);
    fresh.push_back(round_trip(h, handshake(root)));
    stop(h);
    auto again = start();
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
