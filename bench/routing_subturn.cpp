// One routing sub-turn through the built host, with a 100 KB source output
// and a 30-tile snapshot, against the scripted loopback provider answering
// one `delegate` call and then its final words, beside its floor: the same
// agent loop (the system text and user message the host sent, taken from
// the provider's record, the same tools, snapshot and capture) run bare in
// this process against a provider of its own, plus one host_status round
// trip (target: within 1.2x). One run, the sides alternating, medians.
// Request frames are written before the clock starts. Prints one JSON line.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_agent/routing/subturn.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace http = vorlith_testkit::http;
namespace subturn = vorlith_agent::routing_subturn;
using bench_support::Sides;

constexpr int kRounds = 41;
constexpr int kWarmups = 3;
constexpr std::size_t kSourceBytes = 100 * 1000;
constexpr int kTiles = 30;

using bench_support::fail;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A planner's long answer: numbered steps with file paths, to 100 KB.
std::string source_output() {
  std::string out;
  for (int i = 0; out.size() < kSourceBytes; ++i)
    out += "Step " + std::to_string(i + 1) + ": update src/module_" + std::to_string(i % 53) +
           ".rs so the parser keeps its position across reads; verify with cargo test -p parser.\n";
  out.resize(kSourceBytes);
  return out;
}

// Thirty agent tiles in a chain, each connected to the next.
json workspace() {
  json tiles = json::array();
  json connections = json::array();
  for (int i = 0; i < kTiles; ++i) {
    const std::string id = "tile-" + std::to_string(i);
    tiles.push_back({{"id", id},
                     {"title", "Agent " + std::to_string(i)},
                     {"agent_type", i % 2 ? "codex" : "claude"},
                     {"state", "idle"},
                     {"cwd", "/work/project/service-" + std::to_string(i % 5)},
                     {"agent_name", "Agent " + std::to_string(i)},
                     {"recent_output", json::array({"done with the step", "waiting for input"})}});
    if (i + 1 < kTiles)
      connections.push_back({{"id", "conn-" + std::to_string(i)},
                             {"from_tile_id", id},
                             {"to_tile_id", "tile-" + std::to_string(i + 1)},
                             {"round", 1},
                             {"max_rounds", 5},
                             {"active", true},
                             {"flow_kind", "pipeline"}});
  }
  return {{"active_project", nullptr}, {"tiles", tiles}, {"connections", connections}};
}

void push_answers(http::ScriptedProvider& model) {
  model.push(http::ScriptedAnswer::calling(
      {{"call-route", "delegate",
        {{"target_tile_id", "tile-8"}, {"payload", "Implement steps 1 to 5 of the plan."}, {"reason", "plan done"}}}}));
  model.push(http::ScriptedAnswer::saying({"Forwarded."}));
}

}  // namespace

int main() {
  http::ProxyEnvironmentCleared no_proxies;
  const auto dir = std::filesystem::temp_directory_path() / ("vorlith-bench-subturn-" + std::to_string(::getpid()));
  const std::string data_root = (dir / "data" / "profile").string();
  std::filesystem::create_directories(data_root);
  {
    bench_support::BenchHost host("routing_subturn", data_root);
    http::ScriptedProvider model(http::WireStyle::Anthropic);
    http::ScriptedProvider bare_model(http::WireStyle::Anthropic);
    const json snapshot = workspace();
    const json args = {{"sourceContent", source_output()},
                       {"sourceTileId", "tile-7"},
                       {"targetTileId", "tile-8"},
                       {"connectionId", "conn-7"},
                       {"round", 1},
                       {"maxRounds", 5},
                       {"workspace", snapshot},
                       {"config", model.config()},
                       {"shadow", false}};
    std::vector<std::string> requests;
    for (int i = 0; i <= kWarmups + kRounds; ++i)
      requests.push_back(bench_support::BenchHost::request(
          "backend_invoke", json{{"command", "invoke_routing_subturn"}, {"args", args}}));

    auto ours = [&] {
      push_answers(model);
      const std::string payload = std::move(requests.back());
      requests.pop_back();
      auto t0 = Clock::now();
      auto answer = host.round_trip(payload);
      double ms = ms_since(t0);
      if (answer.find("\"forwarded_target_tile_id\":\"tile-8\"") == std::string::npos) fail("sub-turn: " + answer);
      return ms;
    };

    // The loop the host ran, as the bare side runs it again.
    ours();
    const json sent = model.bodies().at(0);
    const std::string system = sent["system"].is_string() ? sent["system"].get<std::string>()
                                                          : sent["system"][0]["text"].get<std::string>();
    const json first = sent["messages"][0]["content"];
    const std::string message =
        first.is_string() ? first.get<std::string>() : first[0]["text"].get<std::string>();
    auto config = vorlith_core::record::from_value<vorlith_providers::AgentApiConfig>(bare_model.config());
    if (!config) fail("config");
    auto parsed = vorlith_core::record::from_value<vorlith_core::types::WorkspaceSnapshot>(snapshot);
    if (!parsed) fail("snapshot");
    constexpr vorlith_agent::tools::ToolCapability kTools[] = {vorlith_agent::tools::ToolCapability::Read,
                                                               vorlith_agent::tools::ToolCapability::Routing};
    const std::string status = bench_support::BenchHost::request("host_status", json::object());

    auto baseline = [&] {
      push_answers(bare_model);
      auto t0 = Clock::now();
      vorlith_agent::runtime::agent_loop::AgentLoopArgs loop;
      loop.messages = {{"user", message}};
      loop.model_client = vorlith_providers::dispatch_model_client();
      loop.config = *config;
      loop.system_prompt = system;
      loop.tools = vorlith_agent::tools::registry::tool_definitions_for(*config, kTools);
      loop.snapshot = *parsed;
      auto capture = std::make_shared<subturn::RoutingCapture>();
      loop.action_sink = subturn::capture_action(capture);
      loop.max_tokens = subturn::kSubturnMaxTokens;
      loop.max_rounds = subturn::kSubturnMaxRounds;
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(io, vorlith_agent::runtime::agent_loop::run_agent_loop(std::move(loop)),
                                        boost::asio::use_future);
      io.run();
      auto outcome = done.get();
      host.round_trip(status);
      double ms = ms_since(t0);
      if (!outcome || !capture->first_action()) fail("bare loop");
      return ms;
    };

    // Beside them, in the same rotation, what any command on a backend
    // worker costs before it does anything (list_personas against a
    // host_status round trip): the floor the bare side, run on this warm
    // thread, does not pay.
    const std::string personas = bench_support::BenchHost::request(
        "backend_invoke", json{{"command", "list_personas"}, {"args", json::object()}});
    auto worker = [&] {
      auto t0 = Clock::now();
      auto answer = host.round_trip(personas);
      double ms = ms_since(t0);
      if (answer.find("\"orchestrate\"") == std::string::npos) fail("list_personas: " + answer);
      return ms;
    };
    auto status_trip = [&] {
      auto t0 = Clock::now();
      host.round_trip(status);
      return ms_since(t0);
    };
    const auto m = bench_support::rotate(kRounds, {ours, baseline, worker, status_trip}, kWarmups);
    const Sides sides{m[0], m[1]};
    using bench_support::field;
    bench_support::report_ratio_ms(
        "invoke_routing_subturn", "the same agent loop run bare in process plus one host_status round trip", sides, 1.2,
        field("source_bytes", static_cast<double>(kSourceBytes), "%.0f") + field("tiles", kTiles, "%.0f") +
            field("rounds", kRounds, "%.0f") + field("list_personas_median_ms", m[2], "%.4f") +
            field("host_status_median_ms", m[3], "%.4f") +
            field("ratio_without_worker_start", (sides.ours - m[2] + m[3]) / sides.baseline, "%.2f"));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
