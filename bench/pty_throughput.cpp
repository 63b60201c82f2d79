// Terminal output through the PTY reader: a child writes 256 MiB to a raw
// PTY and the reader delivers it as "pty-output" events to a sink that
// counts and discards them. Beside it, in alternating rounds, the floor: a
// plain read loop on the same kind of PTY fed by the same child. Then the
// latency from one small write on the slave to its event, p50 and p99.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/thread.hpp"
#include "vorlith_pty/reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 256 shifted left by 20 is 268,435,456 bytes. The child is told to write this many and both
// rounds compare their totals with it.
constexpr std::uint64_t kBytes = 256ULL << 20;
constexpr int kRounds = 5;
constexpr int kLatencySamples = 5000;

// Works from the encoded length alone, so the sink spends almost nothing per event. Four
// characters carry three bytes and each trailing '=' takes one away: "eA==" gives 4 / 4 * 3 - 2 =
// 1. An empty string gives 0. The length must be a multiple of four, as padded base64 is, because
// the division comes first.
std::size_t decoded_length(const std::string& base64) {
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) ++padding;
  return base64.size() / 4 * 3 - padding;
}

// Called from the reader thread while the benchmark thread polls the counters or blocks in
// wait_end. Events with other names are ignored.
class CountingSink final : public vorlith_pty::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    if (name.starts_with("pty-output-")) {
      bytes.fetch_add(payload ? decoded_length(*payload) : 0, std::memory_order_relaxed);
      // Released after the byte count is added, so a thread that sees the new event count through
      // an acquire load also sees its bytes.
      events.fetch_add(1, std::memory_order_release);
      return;
    }
    if (name.starts_with("pty-exit-")) {
      // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
      // and its sleep.
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    }
  }
  // Returns at once if the exit event has already come. The flag is never cleared, so a sink
  // serves one run.
  void wait_end() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended; });
  }

  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> events{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

// The child needs its own session to take the slave as controlling terminal. The shell execs head,
// so the process waited for is the writer itself. Zero bytes hold no newline that terminal output
// processing could expand, so totals can be compared exactly.
vorlith_platform::ChildProcess start_writer(const std::string& slave) {
  vorlith_platform::ProcessSpec launch{.program = "/bin/sh",
                                       .argv = {"sh", "-c", "exec head -c " + std::to_string(kBytes) + " /dev/zero"}};
  launch.new_session = true;
  launch.controlling_tty = slave;
  auto child = vorlith_platform::spawn_process(launch);
  if (!child) bench_support::fail("spawn failed: " + child.error().message());
  return std::move(*child);
}

double plain_read_round() {
  auto pty = vorlith_platform::open_pty(24, 80);
  auto start = Clock::now();
  auto child = start_writer(pty->slave_path);
  std::vector<char> buffer(4096);
  std::uint64_t total = 0;
  for (;;) {
    auto n = vorlith_platform::read_some(pty->master.get(), buffer);
    // On Linux a master read fails once the last slave descriptor is closed, so an error here is
    // the normal end of output.
    if (!n || *n == 0) break;
    total += *n;
  }
  // Taken before the wait, so reaping the child is not timed.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  child.wait();
  if (total != kBytes) std::fprintf(stderr, "plain read got %llu bytes\n", static_cast<unsigned long long>(total));
  return static_cast<double>(total) / seconds;
}

struct ReaderRun {
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  // Held for the whole run: closing it makes the reader's end of the pipe report a hang-up.
  vorlith_platform::UniqueFd wake_write;
  vorlith_platform::ThreadHandle thread;
};

ReaderRun start_reader(const vorlith_platform::UniqueFd& master) {
  ReaderRun run;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) bench_support::fail("no wake pipe");
  run.wake_write = vorlith_platform::UniqueFd(wake[1]);
  // The reader gets a duplicate of the master, so the caller can close its own copy independently.
  // The thread moves the arguments out, so the closure is good for one run.
  auto args = std::make_shared<vorlith_pty::ReaderArgs>(vorlith_pty::ReaderArgs{
      .tile_id = "bench",
      .tmux_session_name = std::nullopt,
      .reader = vorlith_platform::UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0)),
      .wake = vorlith_platform::UniqueFd(wake[0]),
      .events_suppressed = std::make_shared<std::atomic<bool>>(false),
      .sink = run.sink,
  });
  run.thread = *vorlith_platform::spawn_named_thread("bench-pty-read",
                                                     [args] { vorlith_pty::run_pty_reader(std::move(*args)); });
  return run;
}

double reader_round() {
  auto pty = vorlith_platform::open_pty(24, 80);
  auto start = Clock::now();
  auto child = start_writer(pty->slave_path);
  auto run = start_reader(pty->master);
  pty->master.reset();
  // Timing stops at the exit event, not at the child's exit.
  run.sink->wait_end();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.thread.join();
  child.wait();
  auto total = run.sink->bytes.load();
  if (total != kBytes) std::fprintf(stderr, "reader got %llu bytes\n", static_cast<unsigned long long>(total));
  return static_cast<double>(total) / seconds;
}

using bench_support::median;

void latency() {
  auto pty = vorlith_platform::open_pty(24, 80);
  vorlith_platform::UniqueFd slave(::open(pty->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  ::tcgetattr(slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave.get(), TCSANOW, &raw);
  auto run = start_reader(pty->master);
  std::vector<double> micros;
  micros.reserve(kLatencySamples);
  const std::string chunk(32, 'x');
  for (int i = 0; i < kLatencySamples; ++i) {
    // Read before the write; read afterwards, it might already include the event and the loop
    // would never end.
    auto before = run.sink->events.load(std::memory_order_acquire);
    auto t0 = Clock::now();
    (void)vorlith_platform::write_all(slave.get(), chunk);
    // Spins so that no sleeping thread's wake-up time enters the sample.
    while (run.sink->events.load(std::memory_order_acquire) == before) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // These closes give the reader its hang-ups, so they must precede the join.
  slave.reset();
  pty->master.reset();
  run.wake_write.reset();
  run.thread.join();
  // The percentiles index the sorted samples: of 5000, p50 is element 2500 and p99 element 4950.
  std::sort(micros.begin(), micros.end());
  // The latency was never given a target.
  bench_support::report_untargeted("pty_output_latency.p50", micros[micros.size() / 2], "us", "", 0,
                                   "\"write_bytes\":32," + bench_support::field("samples", kLatencySamples, "%.0f") +
                                       bench_support::field("p99_us", micros[micros.size() * 99 / 100], "%.1f"));
}

}  // namespace

int main() {
  std::vector<double> plain, reader;
  // Alternating the two lets slow drift in machine load fall on both.
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(plain_read_round());
    reader.push_back(reader_round());
  }
  const double p = median(plain), r = median(reader);
  // Rates arrive in bytes per second; 536,870,912 is printed as 512 MiB/s.
  bench_support::print_result({.benchmark = "pty_output_throughput",
                               .figure = r / (1 << 20),
                               .unit = "MiB_per_s",
                               .target = bench_support::Target::ratio_at_least(0.6),
                               .floor = "plain_read",
                               .floor_figure = p / (1 << 20),
                               .fields = bench_support::field("bytes", static_cast<double>(kBytes), "%.0f") +
                                         bench_support::field("rounds", kRounds, "%.0f")});
  latency();
  return 0;
}
