// The voice backend commands through a seam-enabled host (its microphone
// the scripted input the test method feeds), each beside its floor in the
// same run:
//  - voice_model_status of a present model, beside one host_status round
//    trip plus a stat of the model file (target: within 1.3x), and beside
//    the floor of a command run on a backend worker: the round trip of the
//    lightest worker command (a cancel of no cloud turn) plus the stat;
//  - voice_stop_and_transcribe of 2 s of audio on the generated model
//    (loaded by the warm-up), beside transcribe_samples of the same samples
//    called bare in this process on a runtime with the same model loaded
//    (target: within 1.1x). Only the stop request is timed; the recording is
//    started and fed before it.
// Rounds alternate; medians are reported, one JSON line per measurement.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/transcription.hpp"

namespace {

namespace client = vorlith_host_client;
namespace transcription = vorlith_voice::transcription;
constexpr int kStatusRounds = 2001;
constexpr int kTranscribeRounds = 31;
constexpr std::size_t kTwoSeconds = 32'000;
constexpr float kLevel = 0.1f;

using bench_support::fail;

class Host {
 public:
  explicit Host(const std::string& root) {
    client::ClientOptions options;
    options.binary = VORLITH_SEAM_HOST_BINARY;
    options.env["VORLITH_TEST_VOICE_SCRIPTED_INPUT"] = "1";
    options.stderr_mode = client::StderrMode::Discard;
    auto started = client::HostClient::start(options);
    if (!started) fail("cannot start the host");
    host_.emplace(std::move(*started));
    if (host_->write_raw(bench_support::handshake_frame(root))) fail("handshake not sent");
    auto shaken = host_->read_payload(std::chrono::seconds(60));
    if (!shaken || shaken->find("\"ok\":true") == std::string_view::npos) fail("handshake failed");
    status_ = client::frame(bench_support::BenchHost::request(
        "backend_invoke", {{"command", "voice_model_status"}, {"args", {{"name", "tiny"}}}}));
    host_status_ = client::frame(bench_support::BenchHost::request("host_status", nlohmann::json::object()));
    worker_ = client::frame(bench_support::BenchHost::request(
        "backend_invoke", {{"command", "cloud_sandbox_cancel_turn"}, {"args", {{"conversationKey", "nobody"}}}}));
    stop_ = client::frame(bench_support::BenchHost::request(
        "backend_invoke",
        {{"command", "voice_stop_and_transcribe"}, {"args", {{"language", "en"}, {"model", "tiny"}}}}));
  }

  nlohmann::json call(std::string_view method, const nlohmann::json& params) {
    auto answer = host_->call(method, params, std::chrono::milliseconds(120'000));
    if (!answer || !answer->value("ok", false)) fail(std::string(method) + " failed");
    return answer->value("result", nlohmann::json());
  }
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args) {
    return call("backend_invoke", {{"command", command}, {"args", args}});
  }

  // The raw answer of a prepared request.
  std::string_view send(const std::string& frame) {
    if (host_->write_raw(frame)) fail("request not sent");
    for (;;) {
      auto payload = host_->read_payload(std::chrono::seconds(120));
      if (!payload) fail("no answer");
      if (payload->starts_with(R"({"v":3,"id":)")) {
        if (payload->find("\"ok\":true") == std::string_view::npos) fail(std::string(*payload));
        return *payload;
      }
    }
  }

  double status_ms() {
    return bench_support::timed_ms([&] { send(status_); });
  }
  double host_status_and_stat_ms(const std::string& path) {
    return bench_support::timed_ms([&] {
      send(host_status_);
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) fail("stat");
    });
  }
  double worker_and_stat_ms(const std::string& path) {
    return bench_support::timed_ms([&] {
      send(worker_);
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) fail("stat");
    });
  }
  double stop_and_transcribe_ms() {
    invoke("voice_start_recording", nlohmann::json::object());
    call("test_voice", {{"op", "feed"}, {"count", kTwoSeconds}, {"value", kLevel}});
    return bench_support::timed_ms([&] { send(stop_); });
  }

 private:
  std::optional<client::HostClient> host_;
  std::string status_, host_status_, worker_, stop_;
};

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-voice-commands");
  Host host(scratch.base.string() + "/profile");
  const std::string path = host.invoke("voice_model_status", {{"name", "tiny"}}).value("path", "");
  if (auto written = vorlith_testkit::write_whisper_test_model(path); !written) fail(written.error());

  // Every command but ten light ones runs on a worker thread of its own
  // with a deadline watchdog thread beside it: the worker floor shows what
  // of the gap to host_status is that road rather than the status itself.
  const auto status = bench_support::rotate(kStatusRounds, {[&] { return host.status_ms(); },
                                                            [&] { return host.host_status_and_stat_ms(path); },
                                                            [&] { return host.worker_and_stat_ms(path); }},
                                            50);
  bench_support::report_ratio_ms("voice_model_status", "host_status_and_stat", {status[0], status[1]}, 1.3,
                                 bench_support::field("rounds", static_cast<double>(kStatusRounds), "%.0f") +
                                     bench_support::field("worker_round_trip_and_stat_ms", status[2], "%.4f") +
                                     bench_support::field("ratio_to_worker_floor", status[0] / status[2]));

  transcription::VoiceRuntime runtime;
  if (auto configured = transcription::configure_voice_profile(runtime, std::filesystem::path(path).parent_path());
      !configured)
    fail(configured.error());
  if (auto loaded = transcription::load_voice_model(runtime, "tiny"); !loaded) fail(loaded.error());
  const std::vector<float> samples(kTwoSeconds, kLevel);
  auto stop = bench_support::alternate(
      kTranscribeRounds, [&] { return host.stop_and_transcribe_ms(); },
      [&] {
        return bench_support::timed_ms([&] {
          if (auto text = transcription::transcribe_samples(runtime, samples, "en"); !text) fail(text.error());
        });
      },
      2);
  bench_support::report_ratio_ms("voice_stop_and_transcribe", "bare_transcribe_samples", stop, 1.1,
                                 bench_support::field("rounds", static_cast<double>(kTranscribeRounds), "%.0f"));
  return 0;
}
