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
// the ratio swung between about 1 and 8 from run to run. The host's own
// two threads still settle together or apart for a host's life (the
// press's hop to the main thread costs a few microseconds or tens), so the
// rounds are spread over several hosts. Hosts started on the reader's
// processor alone give a second row: no cross-processor wake on either
// side, the work of each alone.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

namespace client = vorlith_host_client;
// Rounds on each of several hosts in turn (see measure()).
constexpr int kHosts = 7;
constexpr int kRoundsPerHost = 301;
constexpr int kWarmups = 30;
constexpr std::string_view kPayload = R"({"kind":"retry","shortcut":"cmd+r","state":"Pressed"})";

using bench_support::fail;

class Host {
 public:
  explicit Host(const std::string& root) {
    client::ClientOptions options;
    options.binary = VORLITH_SEAM_HOST_BINARY;
    options.env.emplace("VORLITH_TEST_SCRIPTED_HOT_KEYS", "1");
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

// The processors this program may use, split: the last for the reader,
// the others for the hosts (a child inherits the mask of the thread that
// starts it). Without two to split, both keep the whole set.
struct Processors {
  cpu_set_t reader, host;
};

Processors split_processors() {
  Processors p;
  if (sched_getaffinity(0, sizeof p.host, &p.host) != 0) fail("cannot read the processor mask");
  p.reader = p.host;
  if (CPU_COUNT(&p.host) < 2) return p;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &p.host)) last = cpu;
  CPU_ZERO(&p.reader);
  CPU_SET(last, &p.reader);
  CPU_CLR(last, &p.host);
  return p;
}

void run_on(const cpu_set_t& cpus) {
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail("cannot set the processor mask");
}

// Alternating rounds on fresh hosts in turn, each started on `host_cpus`
// and read from `reader_cpus`; the samples of all are pooled. A host's
// threads tend to keep the processors they first settle on, so that one
// host alone gives the figure of one placement, whichever it drew.
bench_support::Sides measure(const std::string& root, const cpu_set_t& host_cpus, const cpu_set_t& reader_cpus) {
  std::vector<double> press, emit;
  for (int h = 0; h < kHosts; ++h) {
    run_on(host_cpus);
    Host host(root + "/" + std::to_string(h));
    host.register_shortcut();
    run_on(reader_cpus);
    for (int i = 0; i < kWarmups; ++i) host.press(), host.emit();
    for (int i = 0; i < kRoundsPerHost; ++i) {
      if (i % 2 == 0) {
        press.push_back(host.press());
        emit.push_back(host.emit());
      } else {
        emit.push_back(host.emit());
        press.push_back(host.press());
      }
    }
  }
  return {bench_support::median(std::move(press)), bench_support::median(std::move(emit))};
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-voice-shortcut");
  const auto cpus = split_processors();
  auto sides = measure(scratch.base.string() + "/split", cpus.host, cpus.reader);
  // Beside it, hosts on the reader's processor alone: every wake-up stays
  // on one processor, so the two sides differ only by the work each does.
  auto one = measure(scratch.base.string() + "/together", cpus.reader, cpus.reader);
  bench_support::report_ratio_ms(
      "voice_shortcut_event", "emit_event", sides, 1.5,
      bench_support::field("hosts", static_cast<double>(kHosts), "%.0f") +
          bench_support::field("rounds", static_cast<double>(kHosts * kRoundsPerHost), "%.0f") +
          bench_support::field("one_cpu_press_ms", one.ours, "%.4f") +
          bench_support::field("one_cpu_emit_event_ms", one.baseline, "%.4f") +
          bench_support::field("one_cpu_ratio", one.ours / one.baseline));
  return 0;
}
