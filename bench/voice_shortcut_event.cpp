// A voice hot-key press to its event frame, through a seam-enabled host on
// the scripted hot-key backend: a test method injects the press, which
// crosses to the main thread's loop, the registry's handler and the event
// path. Beside it, the floor: the same event with the same payload emitted
// straight from the protocol thread by test_emit_event, through the same
// host. Each side is timed from the request leaving to its event frame
// arriving (the answer is read too before the next round). Rounds
// alternate; medians are reported.
//
// The reading end runs on a processor of its own and the host on the
// others, as a front end is a process beside the host. Left to the
// scheduler, this single-threaded reader and the host's protocol thread
// hand the processor to each other through the pipes and often settle on
// one processor, where the direct emit costs no cross-processor wake-up at
// all, while the press still wakes the host's main thread on another,
// idle one (tens of microseconds on a virtual machine): a run then
// measured one side with the pair settled and the other without, and
// the ratio swung between about 1 and 8 from run to run. A second host,
// started on the reader's processor alone, gives the other settled case:
// no cross-processor wake on either side, the work of each alone.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

namespace client = vorlith_host_client;
constexpr int kRounds = 2001;
constexpr std::string_view kPayload = R"({"kind":"retry","shortcut":"cmd+r","state":"Pressed"})";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "voice_shortcut_event: %s\n", what);
  std::exit(1);
}

class Host {
 public:
  explicit Host(const std::string& root) {
    client::ClientOptions options;
    options.binary = VORLITH_SEAM_HOST_BINARY;
    options.env["VORLITH_TEST_SCRIPTED_HOT_KEYS"] = "1";
    options.stderr_mode = client::StderrMode::Discard;
    auto started = client::HostClient::start(options);
    if (!started) fail("cannot start the host");
    host_.emplace(std::move(*started));
    if (host_->write_raw(bench_support::handshake_frame(root + "/profile"))) fail("handshake not sent");
    auto shaken = host_->read_payload(std::chrono::seconds(60));
    if (!shaken || shaken->find("\"ok\":true") == std::string_view::npos) fail("handshake failed");
    // The first registration of the run takes id 1.
    press_ = client::frame(bench_support::BenchHost::request("test_press_voice_shortcut", {{"id", 1}}));
    emit_ = client::frame(bench_support::BenchHost::request(
        "test_emit_event", {{"name", "voice-global-shortcut"}, {"payload", std::string(kPayload)}}));
  }

  void register_shortcut() {
    if (!host_->send_request("test_press_voice_shortcut", {{"kind", "retry"}, {"shortcut", "cmd+r"}}, 60'000))
      fail("request not sent");
    read_both();
  }

  // Milliseconds from the request to its event frame.
  double press() { return round(press_); }
  double emit() { return round(emit_); }

 private:
  double round(const std::string& request) {
    const auto t0 = std::chrono::steady_clock::now();
    if (host_->write_raw(request)) fail("request not sent");
    double ms = read_both(t0);
    if (ms < 0) fail("no event");
    return ms;
  }

  // Reads the answer and the event, in either order; the time to the event.
  double read_both(std::chrono::steady_clock::time_point t0 = {}) {
    double event_ms = -1;
    bool answered = false;
    while (!answered || event_ms < 0) {
      auto payload = host_->read_payload(std::chrono::seconds(60));
      if (!payload) fail("no frame");
      if (payload->starts_with(R"({"v":3,"id":)")) {
        if (payload->find("\"ok\":true") == std::string_view::npos) fail("request failed");
        answered = true;
      } else if (payload->find(kPayload) != std::string_view::npos) {
        event_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    return event_ms;
  }

  std::optional<client::HostClient> host_;
  std::string press_, emit_;
};

// Splits the processors this program may use: the last for the reader,
// the others for the host it is about to start (a child inherits the mask
// of the thread that starts it). The reader's processor, or -1 when there
// are too few to split and both keep the whole set.
int keep_host_off_the_reader() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
  int reader = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) reader = cpu;
  cpu_set_t host = allowed;
  CPU_CLR(reader, &host);
  if (sched_setaffinity(0, sizeof host, &host) != 0) return -1;
  return reader;
}

void pin_reader(int reader) {
  if (reader < 0) return;
  cpu_set_t own;
  CPU_ZERO(&own);
  CPU_SET(reader, &own);
  if (sched_setaffinity(0, sizeof own, &own) != 0) fail("cannot pin the reader");
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-voice-shortcut");
  const int reader = keep_host_off_the_reader();
  Host host(scratch.base.string() + "/split");
  host.register_shortcut();
  pin_reader(reader);
  // Beside it, a host on the reader's processor alone: every wake-up stays
  // on one processor, so the two sides differ only by the work each does.
  Host together(scratch.base.string() + "/together");
  together.register_shortcut();
  auto sides = bench_support::alternate(kRounds, [&] { return host.press(); }, [&] { return host.emit(); }, 50);
  auto one = bench_support::alternate(
      kRounds, [&] { return together.press(); }, [&] { return together.emit(); }, 50);
  std::printf(
      "{\"benchmark\":\"voice_shortcut_event\",\"rounds\":%d,\"press_ms\":%.4f,\"emit_event_ms\":%.4f,"
      "\"ratio\":%.3f,\"target_ratio\":1.5,\"one_cpu_press_ms\":%.4f,\"one_cpu_emit_event_ms\":%.4f,"
      "\"one_cpu_ratio\":%.3f}\n",
      kRounds, sides.ours, sides.baseline, sides.ours / sides.baseline, one.ours, one.baseline,
      one.ours / one.baseline);
  return 0;
}
