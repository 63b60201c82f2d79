// One step of the autonomous terminal operator through the built host,
// with a 64 KiB terminal output and 20 history messages, against the
// scripted loopback provider, beside its floor: the same model request
// (the body the host sent, taken from the provider's record) made bare in
// this process through the provider dispatch, plus one host_status round
// trip (target: within 1.3x). One run, the sides alternating, medians.
// Beside them, in the same alternation, list_personas: what any command
// on a backend worker costs before it does anything (its thread, its
// deadline watchdog), shown with the ratio that cost left out, and one
// thread started and joined, the cost of the step's blocking task. Request
// frames are written before the clock starts: the front end's own JSON
// writing is not the host's. Prints one JSON line.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
namespace client = vorlith_host_client;
namespace http = vorlith_testkit::http;
using bench_support::Sides;

constexpr int kRounds = 61;
constexpr std::size_t kOutputBytes = 64 * 1024;
constexpr int kHistory = 20;

using bench_support::fail;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Host : bench_support::BenchHost {
  explicit Host(const std::string& data_root) : BenchHost("autonomous_step", data_root) {}
};

// Terminal lines as a build prints them, to 64 KiB.
std::string terminal_output() {
  std::string out;
  for (int i = 0; out.size() < kOutputBytes; ++i) {
    out += '[';
    out += std::to_string(i);
    out += "/4000] Compiling src/module_";
    out += std::to_string(i % 97);
    out += ".cpp -> ok\n";
  }
  out.resize(kOutputBytes);
  return out;
}

json history() {
  json list = json::array();
  for (int i = 0; i < kHistory; ++i) {
    if (i % 2 == 0)
      list.push_back({{"role", "user"},
                      {"content", "Iteration " + std::to_string(i / 2 + 1) + ": the terminal showed the build at step " +
                                      std::to_string(i * 40) + " of 4000, still compiling modules."}});
    else
      list.push_back({{"role", "assistant"},
                      {"content", R"({"type": "wait", "wait_for": {"type": "output_change"}, "reason": "Build still running"})"}});
  }
  return list;
}

const std::vector<std::string> kReply = {R"({"type": "wait", )", R"("wait_for": {"type": "pattern", )",
                                         R"("pattern": "Build finished"}, "reason": "Waiting for the build"})"};

}  // namespace

int main() {
  http::ProxyEnvironmentCleared no_proxies;
  const auto dir = std::filesystem::temp_directory_path() / ("vorlith-bench-autonomous-" + std::to_string(::getpid()));
  const std::string data_root = (dir / "data" / "profile").string();
  std::filesystem::create_directories(data_root);
  {
    Host host(data_root);
    // The host's steps and the bare requests each have a server of their own.
    http::ScriptedProvider model(http::WireStyle::Anthropic);
    http::ScriptedProvider bare_model(http::WireStyle::Anthropic);
    const json args = {{"operationId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                       {"goal", "Build the project and report when it is done"},
                       {"terminalOutput", terminal_output()},
                       {"terminalState", "busy"},
                       {"history", history()},
                       {"iteration", 10},
                       {"maxIterations", 20},
                       {"config", model.config()}};
    const json params = {{"command", "invoke_autonomous_step"}, {"args", args}};

    // Every request the run sends, written out beforehand.
    constexpr int kWarmups = 3;
    std::vector<std::string> steps, personas;
    for (int i = 0; i <= kWarmups + kRounds; ++i) {
      steps.push_back(Host::request("backend_invoke", params));
      personas.push_back(
          Host::request("backend_invoke", json{{"command", "list_personas"}, {"args", json::object()}}));
    }

    auto ours = [&] {
      model.push(http::ScriptedAnswer::saying(kReply));
      const std::string payload = std::move(steps.back());
      steps.pop_back();
      std::size_t events = 0;
      auto t0 = Clock::now();
      auto answer = host.round_trip(payload, &events);
      double ms = ms_since(t0);
      if (answer.find("\"ok\":true") == std::string::npos || events != kReply.size()) fail("step: " + answer);
      return ms;
    };

    // The request the host made, as the bare side sends it again.
    ours();
    const json sent = model.bodies().at(0);
    const std::string system = sent["system"];
    const std::vector<json> messages = sent["messages"];
    if (messages.size() != kHistory + 1) fail("the step sent " + std::to_string(messages.size()) + " messages");
    auto config = vorlith_core::record::from_value<vorlith_providers::AgentApiConfig>(bare_model.config());
    if (!config) fail("config");
    const std::uint32_t max_tokens = sent["max_tokens"];
    const std::string status = Host::request("host_status", json::object());

    std::atomic<bool> never{false};
    auto baseline = [&] {
      bare_model.push(http::ScriptedAnswer::saying(kReply));
      std::size_t tokens = 0;
      const vorlith_providers::TokenSink sink = [&tokens](std::string) { ++tokens; };
      auto t0 = Clock::now();
      const vorlith_providers::ProviderRequest request{*config,       system,     messages, std::nullopt,
                                                       std::nullopt, max_tokens, &sink};
      auto response = vorlith_providers::send_request({&never, nullptr}, request);
      host.round_trip(status);
      double ms = ms_since(t0);
      if (!response || tokens != kReply.size()) fail("bare request");
      return ms;
    };

    auto worker = [&] {
      const std::string payload = std::move(personas.back());
      personas.pop_back();
      auto t0 = Clock::now();
      auto answer = host.round_trip(payload);
      double ms = ms_since(t0);
      if (answer.find("\"orchestrate\"") == std::string::npos) fail("list_personas: " + answer);
      return ms;
    };
    auto status_trip = [&] {
      auto t0 = Clock::now();
      host.round_trip(status);
      return ms_since(t0);
    };

    // The step's model call runs as blocking work on a thread of its own.
    auto thread_start = [&] {
      auto t0 = Clock::now();
      auto t = vorlith_platform::spawn_named_thread("bench-thread", [] {});
      if (!t) fail("thread");
      t->join();
      return ms_since(t0);
    };

    // The step's worker start measured beside it: list_personas and a bare
    // thread in the same rotation.
    const auto medians =
        bench_support::rotate(kRounds, {ours, baseline, worker, status_trip, thread_start}, kWarmups);
    const Sides sides{medians[0], medians[1]};
    const double worker_ms = medians[2];
    const double status_ms = medians[3];
    using bench_support::field;
    bench_support::report_ratio_ms(
        "invoke_autonomous_step", "the same request sent bare plus one host_status round trip", sides, 1.3,
        field("terminal_output_bytes", static_cast<double>(kOutputBytes), "%.0f") +
            field("history_messages", kHistory, "%.0f") + field("rounds", kRounds, "%.0f") +
            field("list_personas_median_ms", worker_ms, "%.4f") + field("host_status_median_ms", status_ms, "%.4f") +
            field("ratio_without_worker_start", (sides.ours - worker_ms + status_ms) / sides.baseline, "%.2f") +
            field("thread_start_join_median_ms", medians[4], "%.4f"));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
