// Terminal output through the built host, from the PTY to the frame the
// front end reads: 1 and then 8 raw terminals whose shells turn into
// `head -c 32 MiB /dev/zero`, the client counting the decoded bytes of
// their "pty.output" frames until every terminal's "pty.exit". Beside it,
// in alternating rounds and with the same writers, started by the same
// newline written to a shell waiting in `read`:
// - the raw floor: one plain read loop per PTY in this process, no frames;
// - the protocol floor: this program run with --floor, which uses nothing
//   of the project: per PTY a thread that reads 4096 bytes at a time,
//   encodes them in base64 and writes, under one lock, the frame the host
//   writes for them (same stream, numbering and members), into the same
//   kind of pipe, read by the same client code.
// Prints one JSON line per terminal count with the medians, in MiB of
// terminal output per second, and the ratios against the targets: one
// terminal at 0.9 of the raw floor, eight at 0.8 of the protocol floor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_host_client/host_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;
constexpr std::uint64_t kBytes = 32ULL << 20;
constexpr int kRounds = 9;

using bench_support::fail;

std::string writer_command(std::uint64_t bytes) { return "exec head -c " + std::to_string(bytes) + " /dev/zero"; }

// ---------------------------------------------------------------- floors
// Plain POSIX, none of the project's code.

struct PlainPty {
  int master = -1;
  pid_t child = -1;
};

// A PTY whose shell waits for a line and then becomes the writer; no echo,
// so the newline that starts it adds no output.
PlainPty open_waiting_writer(std::uint64_t bytes) {
  PlainPty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) fail("posix_openpt");
  int slave = ::open(::ptsname(p.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail("open slave");
  termios t{};
  ::tcgetattr(slave, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave, TCSANOW, &t);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string script = "read x; " + writer_command(bytes);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  if (::posix_spawn(&p.child, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ) != 0)
    fail("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(slave);
  return p;
}

void start_writer(const PlainPty& p) {
  if (::write(p.master, "\n", 1) != 1) fail("start writer");
}

void reap(PlainPty& p) {
  int status = 0;
  ::waitpid(p.child, &status, 0);
  ::close(p.master);
}

std::string base64(const char* in, std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < n) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

void put_frame(std::string& frame, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame.clear();
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(n >> (24 - 8 * i)));
  frame += payload;
}

void write_whole(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

// The protocol floor: waits for one frame on standard input, starts the
// writers and writes their output as the host's frames, then each
// terminal's exit.
int floor_main(int terminals, std::uint64_t bytes) {
  std::vector<PlainPty> ptys;
  for (int t = 0; t < terminals; ++t) ptys.push_back(open_waiting_writer(bytes));
  char go[64];
  if (::read(0, go, sizeof go) <= 0) return 0;
  std::mutex lock;
  std::vector<vorlith_platform::ThreadHandle> readers;
  for (int t = 0; t < terminals; ++t) {
    start_writer(ptys[t]);
    auto reader = vorlith_platform::spawn_named_thread("floor-read", [&, t] {
      const std::string stream = "{\"v\":3,\"streamId\":\"pty:t" + std::to_string(t) + "\",\"seq\":";
      std::string json, frame;
      char buffer[4096];
      for (std::uint64_t seq = 1;; ++seq) {
        ssize_t n = ::read(ptys[t].master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        json = stream;
        if (n <= 0) {
          json += std::to_string(seq) + ",\"kind\":\"pty.exit\",\"payload\":{\"code\":null}}";
          put_frame(frame, json);
          std::lock_guard guard(lock);
          write_whole(1, frame);
          return;
        }
        json += std::to_string(seq) + ",\"kind\":\"pty.output\",\"payload\":{\"data\":\"";
        json += base64(buffer, static_cast<std::size_t>(n));
        json += "\",\"encoding\":\"base64\"}}";
        put_frame(frame, json);
        std::lock_guard guard(lock);
        write_whole(1, frame);
      }
    });
    if (!reader) return 1;
    readers.push_back(std::move(*reader));
  }
  for (auto& r : readers) r.join();
  for (auto& p : ptys) reap(p);
  // Stays until its input closes, as the host does.
  while (::read(0, go, sizeof go) > 0) {
  }
  return 0;
}

// The raw floor: the same writers read by plain loops, nothing written.
double raw_round(int terminals) {
  std::vector<PlainPty> ptys;
  for (int t = 0; t < terminals; ++t) ptys.push_back(open_waiting_writer(kBytes));
  std::atomic<std::uint64_t> total{0};
  std::vector<vorlith_platform::ThreadHandle> readers;
  const auto start = Clock::now();
  for (int t = 0; t < terminals; ++t) {
    start_writer(ptys[t]);
    auto reader = vorlith_platform::spawn_named_thread("raw-read", [&, t] {
      char buffer[4096];
      std::uint64_t got = 0;
      for (;;) {
        ssize_t n = ::read(ptys[t].master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      total += got;
    });
    if (!reader) fail("raw reader");
    readers.push_back(std::move(*reader));
  }
  for (auto& r : readers) r.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : ptys) reap(p);
  if (total != kBytes * terminals) fail("raw floor read " + std::to_string(total.load()) + " bytes");
  return static_cast<double>(total) / seconds / (1 << 20);
}

// ---------------------------------------------------------------- the client side

std::size_t decoded_length(std::string_view base64) {
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) ++padding;
  return base64.size() / 4 * 3 - padding;
}

// Reads frames until `terminals` exits have come; the decoded bytes of the
// output frames read meanwhile.
std::uint64_t count_output(client::HostClient& peer, int terminals, const char* who) {
  constexpr std::string_view kOutput = "\"kind\":\"pty.output\",\"payload\":{\"data\":\"";
  std::uint64_t bytes = 0;
  for (int exits = 0; exits < terminals;) {
    auto payload = peer.read_payload(std::chrono::minutes(2));
    if (!payload) fail(std::string(who) + ": output stopped");
    if (auto at = payload->find(kOutput); at != std::string_view::npos) {
      auto data = payload->substr(at + kOutput.size());
      bytes += decoded_length(data.substr(0, data.find('"')));
    } else if (payload->find("\"kind\":\"pty.exit\"") != std::string_view::npos) {
      ++exits;
    }
  }
  return bytes;
}

double floor_round(const std::string& self, int terminals) {
  bench_support::PipedPeer piped(self, {"--floor", std::to_string(terminals), std::to_string(kBytes)}, false, false);
  auto& peer = piped.client();
  const auto start = Clock::now();
  if (peer.write_raw(client::frame("{}"))) fail("floor: go not sent");
  const std::uint64_t bytes = count_output(peer, terminals, "floor");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  piped.finish();
  if (bytes != kBytes * terminals) fail("floor: " + std::to_string(bytes) + " bytes");
  return static_cast<double>(bytes) / seconds / (1 << 20);
}

bool ok(const std::optional<std::string_view>& payload) {
  return payload && payload->find("\"ok\":true") != std::string_view::npos;
}

// Sends a request and reads up to its answer, whatever else comes first.
void call(client::HostClient& host, std::string_view method, const nlohmann::json& params) {
  auto id = host.send_request(method, params);
  if (!id) fail(std::string(method) + " not sent");
  for (;;) {
    auto payload = host.read_payload(std::chrono::seconds(60));
    if (!payload) fail(std::string(method) + ": no answer");
    if (payload->find("\"id\":\"" + *id + "\"") == std::string_view::npos) continue;
    if (!ok(payload)) fail(std::string(method) + ": " + std::string(*payload));
    return;
  }
}

double host_round(const std::string& binary, int terminals, const std::filesystem::path& scratch) {
  bench_support::PipedPeer piped(binary, {}, true, true);
  auto& host = piped.client();
  for (int t = 0; t < terminals; ++t) {
    const std::string id = "t" + std::to_string(t);
    const auto ready = scratch / ("ready-" + id);
    std::filesystem::remove(ready);
    call(host, "pty_create", {{"id", id}, {"cwd", "/"}, {"cols", 80}, {"rows", 24}});
    call(host, "pty_write", {{"id", id},
                             {"data", "stty -echo; touch " + ready.string() + "; read x; " + writer_command(kBytes) + "\n"}});
  }
  // Every shell waits in `read`, its prompt and echo read and dropped.
  for (int t = 0; t < terminals; ++t)
    while (!std::filesystem::exists(scratch / ("ready-t" + std::to_string(t))))
      (void)host.read_payload(std::chrono::milliseconds(20));
  while (host.read_payload(std::chrono::milliseconds(100))) {
  }
  const auto start = Clock::now();
  for (int t = 0; t < terminals; ++t)
    if (!host.send_request("pty_write", {{"id", "t" + std::to_string(t)}, {"data", "\n"}})) fail("start writer");
  const std::uint64_t bytes = count_output(host, terminals, "host");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  piped.finish();
  if (bytes < kBytes * terminals) fail("host: " + std::to_string(bytes) + " bytes");
  return static_cast<double>(kBytes * terminals) / seconds / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--floor") == 0)
    return floor_main(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
  ::signal(SIGPIPE, SIG_IGN);
  // The host's terminals start the same shell as the floors'.
  ::setenv("SHELL", "/bin/sh", 1);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bench_support::ScratchDir scratch("vorlith-bench-terminal-output");
  // The terminal counts may be named, to profile one of them; another
  // build of the host (`--baseline <binary>`) is measured in the same rounds.
  std::vector<int> counts;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
      continue;
    }
    counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty()) counts = {1, 8};
  for (int terminals : counts) {
    std::vector<double> raw, floor, host, base;
    for (int round = 0; round < kRounds; ++round) {
      raw.push_back(raw_round(terminals));
      floor.push_back(floor_round(self, terminals));
      host.push_back(host_round(VORLITH_HOST_BINARY, terminals, scratch.base));
      if (!baseline.empty()) base.push_back(host_round(baseline, terminals, scratch.base));
    }
    if (!baseline.empty()) {
      const double b = bench_support::median(base);
      // Another host's figure, shown beside ours, not judged.
      bench_support::report_untargeted(
          "terminal_output_baseline", b, "MiB_per_s", "raw", bench_support::median(raw),
          bench_support::field("terminals", terminals, "%.0f") + bench_support::field("baseline", baseline) +
              bench_support::field("baseline_vs_protocol_floor", b / bench_support::median(floor), "%.2f"));
    }
    const double r = bench_support::median(raw), f = bench_support::median(floor), h = bench_support::median(host);
    const bool one = terminals == 1;
    if (terminals < 1) fail("a terminal count is at least 1");
    const double target = one ? 0.9 : 0.8;
    // One terminal is held against the raw read, several against the
    // protocol floor.
    bench_support::print_result(
        {.benchmark = "terminal_output",
         .figure = h,
         .unit = "MiB_per_s",
         .target = bench_support::Target::ratio_at_least(target),
         .floor = one ? "raw" : "protocol_floor",
         .floor_figure = one ? r : f,
         .fields = bench_support::field("terminals", terminals, "%.0f") +
                   bench_support::field("bytes_per_terminal", static_cast<double>(kBytes), "%.0f") +
                   bench_support::field("rounds", kRounds, "%.0f") + bench_support::field("raw_mib_s", r, "%.0f") +
                   bench_support::field("protocol_floor_mib_s", f, "%.0f") +
                   bench_support::field("protocol_floor_vs_raw", f / r, "%.2f")});
    std::fflush(stdout);
  }
  return 0;
}
