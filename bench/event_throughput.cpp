// Event frame throughput through the real host binary: a test method makes
// four threads of a seam-enabled host emit 4 KiB terminal output events
// through the host's event path, and the client counts the bytes of event
// frames it reads from the host's standard output. Beside it, the floor:
// this program started with --floor writes the same frames from four
// threads under one lock into the same kind of pipe, read by the same
// client code. Rounds alternate between the two; medians are reported.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

constexpr unsigned kThreads = 4;
constexpr std::uint64_t kFramesPerThread = 20'000;
constexpr std::size_t kPayloadBytes = 4096;
constexpr std::string_view kEventStart = "{\"v\":3,\"streamId\":";

std::uint32_t length_of(const char* b) {
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// The frame the host writes for terminal output `seq` of `tile`.
void make_event_frame(std::string& out, std::string_view tile, std::uint64_t seq, std::string_view data) {
  out.assign(4, '\0');
  out += kEventStart;
  out += "\"pty:";
  out += tile;
  out += "\",\"seq\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
  out += ",\"kind\":\"pty.output\",\"payload\":{\"data\":\"";
  out += data;
  out += "\",\"encoding\":\"base64\"}}";
  std::uint32_t n = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
}

// The floor: for each request frame on standard input, the event frames
// the host's emitters would send, from as many threads, each frame made on
// its thread and written whole under one lock; then one answer.
int floor_main() {
  std::mutex lock;
  const std::string data(kPayloadBytes, 'A');
  for (;;) {
    char len[4];
    auto got = vorlith_platform::read_up_to(0, std::span<char>(len, 4));
    if (!got || *got < 4) return 0;
    std::string request(length_of(len), '\0');
    got = vorlith_platform::read_up_to(0, std::span<char>(request.data(), request.size()));
    if (!got || *got < request.size()) return 0;
    std::vector<vorlith_platform::ThreadHandle> emitters;
    for (unsigned t = 0; t < kThreads; ++t) {
      auto emitter = vorlith_platform::spawn_named_thread("floor-emit", [&, t] {
        std::string tile = "tile" + std::to_string(t), frame;
        for (std::uint64_t seq = 1; seq <= kFramesPerThread; ++seq) {
          make_event_frame(frame, tile, seq, data);
          std::lock_guard guard(lock);
          if (vorlith_platform::write_all(1, frame)) std::exit(1);
        }
      });
      if (!emitter) return 1;
      emitters.push_back(std::move(*emitter));
    }
    for (auto& e : emitters) e.join();
    if (vorlith_platform::write_all(1, client::frame("{\"v\":3,\"id\":\"floor\",\"ok\":true,\"result\":null}")))
      return 1;
  }
}

struct Result {
  double mb_per_s;
  std::uint64_t frames;
};

// One round in a fresh process: the time from the request to its answer,
// and the bytes of the event frames read in between.
Result run(const std::string& program, std::vector<std::string> args, bool is_host) {
  // The floor answers no handshake.
  bench_support::PipedPeer piped(program, std::move(args), is_host, is_host);
  client::HostClient& peer = piped.client();
  std::string request = client::frame(
      "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174001\",\"method\":\"test_emit_burst\",\"deadlineMs\":600000,"
      "\"params\":{\"threads\":" + std::to_string(kThreads) + ",\"frames\":" + std::to_string(kFramesPerThread) +
      ",\"bytes\":" + std::to_string(kPayloadBytes) + "}}");
  std::uint64_t bytes = 0, frames = 0;
  auto t0 = Clock::now();
  if (peer.write_raw(request)) bench_support::fail(program + ": the request could not be written");
  for (;;) {
    auto payload = peer.read_payload(std::chrono::minutes(2));
    if (!payload) bench_support::fail(program + ": no answer");
    if (!payload->starts_with(kEventStart)) {
      if (payload->find("\"ok\":true") == std::string_view::npos)
        bench_support::fail(program + ": " + std::string(*payload));
      break;
    }
    bytes += 4 + payload->size();
    ++frames;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  piped.finish();
  if (frames != kThreads * kFramesPerThread)
    bench_support::fail(program + ": " + std::to_string(frames) + " event frames, expected " +
                        std::to_string(kThreads * kFramesPerThread));
  return {static_cast<double>(bytes) / seconds / 1e6, frames};
}

using bench_support::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return floor_main();
  std::string host_binary = argc > 2 && std::strcmp(argv[1], "--host") == 0 ? argv[2] : VORLITH_SEAM_HOST_BINARY;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) bench_support::fail("its own path is unreadable");
  self[len] = '\0';
  const int rounds = 9;
  std::vector<double> floors, hosts;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(run(self, {"--floor"}, false).mb_per_s);
    hosts.push_back(run(host_binary, {}, true).mb_per_s);
  }
  double floor = median(floors), host = median(hosts);
  double ratio = host / floor;
  // The host must write at least 0.7 of the floor's event bytes per second.
  bench_support::print_result(
      {.benchmark = "event_frames",
       .figure = ratio,
       .unit = "host_MB_per_s / floor_MB_per_s",
       .target = bench_support::Target::at_least(0.7),
       .floor = "",
       .floor_figure = 0,
       .fields = bench_support::field("threads", kThreads, "%.0f") +
                 bench_support::field("frames", static_cast<double>(kThreads * kFramesPerThread), "%.0f") +
                 bench_support::field("payload_bytes", static_cast<double>(kPayloadBytes), "%.0f") +
                 bench_support::field("rounds", rounds, "%.0f") +
                 bench_support::field("host_median_MB_per_s", host, "%.0f") +
                 bench_support::field("floor_median_MB_per_s", floor, "%.0f")});
  return 0;
}
