// Event frame throughput: four threads emit 4 KiB terminal output events
// through the host's event writer into a pipe whose reader discards them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_host/runtime.hpp"

int main() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
  });
  vorlith_host::router::HostOutput output(fds[1]);
  const std::string payload(4096, 'A');  // 4 KiB of base64 text
  const int threads = 4, per_thread = 50'000;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&, t] {
      std::string name = "pty-output-tile" + std::to_string(t);
      for (int i = 0; i < per_thread; ++i) vorlith_host::runtime::emit_host_event(output, name, payload);
    });
  for (auto& e : emitters) e.join();
  close(fds[1]);
  reader.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double mb_per_s = static_cast<double>(received.load()) / seconds / 1e6;
  std::printf("{\"measure\":\"event_frames\",\"threads\":%d,\"frames\":%d,\"payload_bytes\":4096,\"MB_per_s\":%.0f,"
              "\"target\":200,\"met\":%s}\n",
              threads, threads * per_thread, mb_per_s, mb_per_s >= 200 ? "true" : "false");
  return 0;
}
