// A voice hot-key press to its event frame, through a seam-enabled host on
// the scripted hot-key backend: a test method injects the press, which
// crosses to the main thread's loop, the registry's handler and the event
// path. Beside it, the floor: the same event with the same payload emitted
// straight from the protocol thread by test_emit_event, through the same
// host. Each side is timed from the request leaving to its event frame
// arriving (the answer is read too before the next round). Rounds
// alternate; medians are reported.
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

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-voice-shortcut");
  Host host(scratch.base.string());
  host.register_shortcut();
  auto sides = bench_support::alternate(kRounds, [&] { return host.press(); }, [&] { return host.emit(); }, 50);
  std::printf(
      "{\"benchmark\":\"voice_shortcut_event\",\"rounds\":%d,\"press_ms\":%.4f,\"emit_event_ms\":%.4f,"
      "\"ratio\":%.3f,\"target_ratio\":1.5}\n",
      kRounds, sides.ours, sides.baseline, sides.ours / sides.baseline);
  return 0;
}
