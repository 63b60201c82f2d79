// Routing, each side beside a bare baseline doing the same work, in one run
// with the sides alternating and medians reported:
// - the routing agent without a snapshot against an instant loopback
//   provider, beside the bare model client making the same request
//   (target: within 1.2x);
// - a routing telemetry record serialised and appended (the logs directory
//   and the size check included), beside a bare O_APPEND open, write and
//   close of the same line (target: within 2x). record_decision hands that
//   work to the background executor; what its caller waits for is reported
//   as well.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "scripted_model.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_agent/routing.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/routing_telemetry.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace routing = vorlith_agent::routing;
namespace telemetry = vorlith_agent::routing_telemetry;
using bench_support::alternate;
using bench_support::Sides;
using nlohmann::json;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedModel;

constexpr int kAppendBatch = 200;

void report(const char* measure, const char* baseline, Sides sides, double target, const std::string& extra = "") {
  bench_support::report_ratio_ms(measure, baseline, sides, target, extra);
  std::fflush(stdout);
}

using bench_support::fail;

ScriptedAnswer brief() {
  ScriptedAnswer a;
  a.text = "Implement step two of the plan.";
  return a;
}

const std::string kSource = std::string(2000, 's');

routing::RoutingRequest request(const ScriptedModel& model) {
  routing::RoutingRequest r;
  r.source_content = kSource;
  r.source_name = "Planner";
  r.target_name = "Coder";
  r.round = 1;
  r.max_rounds = 5;
  r.connection_id = "conn-bench";
  r.config = model.config();
  return r;
}

double routing_ms(ScriptedModel& model) {
  model.push(brief());
  asio::io_context io;
  std::optional<std::expected<std::string, std::string>> result;
  const double ms = bench_support::timed_ms([&] {
    asio::co_spawn(io, routing::run_routing_agent(request(model)),
                   [&](std::exception_ptr, std::expected<std::string, std::string> r) { result = std::move(r); });
    io.run();
  });
  if (!result || !*result) fail("routing agent failed: " + (result ? result->error() : std::string("no result")));
  return ms;
}

// The loop the routing agent runs, alone: the floor of its overhead.
double tool_loop_ms(ScriptedModel& model) {
  model.push(brief());
  vorlith_agent::tool_loop::ToolLoopArgs args;
  args.messages = {{"user", fmt::format("Connection intent: custom\nSource agent: Planner\nTarget agent: Coder\n"
                                        "Round: 1/5\n{}\n\nSource output:\n{}",
                                        routing::kDefaultHandoffText, kSource)}};
  args.config = model.config();
  args.system_prompt = std::string(routing::kSystemPrompt);
  args.max_tokens = routing::kRoutingMaxTokens;
  args.max_rounds = args.config.max_rounds;
  asio::io_context io;
  std::optional<vorlith_agent::runtime::agent_loop::TurnResult> result;
  const double ms = bench_support::timed_ms([&] {
    asio::co_spawn(io, vorlith_agent::tool_loop::run_tool_loop(std::move(args)),
                   [&](std::exception_ptr, vorlith_agent::runtime::agent_loop::TurnResult r) { result = std::move(r); });
    io.run();
  });
  if (!result || !*result) fail("tool loop failed");
  return ms;
}

// The request the routing agent makes, through the bare client.
double bare_client_ms(ScriptedModel& model) {
  model.push(brief());
  const auto config = model.config();
  const std::vector<json> messages{
      {{"role", "user"},
       {"content", fmt::format("Connection intent: custom\nSource agent: Planner\nTarget agent: Coder\nRound: 1/5\n{}"
                               "\n\nSource output:\n{}",
                               routing::kDefaultHandoffText, kSource)}}};
  auto client = vorlith_providers::dispatch_model_client();
  asio::io_context io;
  bool ok = false;
  const double ms = bench_support::timed_ms([&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client->chat({}, config, routing::kSystemPrompt, messages, std::nullopt,
                                         routing::kRoutingMaxTokens, {});
          ok = r.has_value() && r->text == "Implement step two of the plan.";
        },
        asio::detached);
    io.run();
  });
  if (!ok) fail("bare client failed");
  return ms;
}

telemetry::RoutingDecisionRecord record() {
  telemetry::RoutingDecisionRecord r;
  r.ts = 1700000000000;
  r.connection_id = "conn-bench";
  r.from_tile_id = "tile-planner";
  r.to_tile_id = "tile-coder";
  r.source_router_kind = "ai-router";
  r.decision_kind = "skipped";
  r.decision_reason = "only a question to the user";
  r.input_chars = 2000;
  r.output_chars = 34;
  r.latency_ms = 812;
  return r;
}

// What the append task does for one record, done here so it can be timed:
// serialise, then append_record.
double record_append_ms() {
  return bench_support::timed_ms([] {
    for (int i = 0; i < kAppendBatch; ++i) {
      auto line = telemetry::serialize_record(record());
      if (!line) fail("serialize failed");
      telemetry::append_record(*line);
    }
  }) / kAppendBatch;
}

double bare_append_ms(const fs::path& file, const std::string& line) {
  return bench_support::timed_ms([&] {
    for (int i = 0; i < kAppendBatch; ++i) {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) fail("bare open failed");
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("bare write failed");
      ::close(fd);
    }
  }) / kAppendBatch;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vorlith-bench-routing-" + std::to_string(::getpid()));
  fs::create_directories(root / "bare");
  if (auto set = vorlith_persistence::profile::set_process_data_root(root.string()); !set) fail(set.error());

  ScriptedModel ours_model(vorlith_providers::ProviderWireStyle::Anthropic);
  ScriptedModel bare_model(vorlith_providers::ProviderWireStyle::Anthropic);
  auto agent = alternate(101, [&] { return routing_ms(ours_model); }, [&] { return bare_client_ms(bare_model); }, 5);
  report("routing_agent_overhead", "bare model client, same request", agent, 1.2,
         fmt::format("\"overhead_ms\":{:.4f},", agent.ours - agent.baseline));
  // The floor: the agent loop the routing agent runs, against the same baseline.
  auto floor = alternate(101, [&] { return tool_loop_ms(ours_model); }, [&] { return bare_client_ms(bare_model); }, 5);
  report("routing_agent_floor_tool_loop", "bare model client, same request", floor, 1.2,
         fmt::format("\"overhead_ms\":{:.4f},", floor.ours - floor.baseline));

  const std::string line = *telemetry::serialize_record(record()) + "\n";
  const fs::path bare_file = root / "bare" / "routing-decisions.jsonl";
  auto append = alternate(31, record_append_ms, [&] { return bare_append_ms(bare_file, line); }, 2);
  // The caller's own share: serialising and handing the line over.
  const fs::path file = root / "logs" / "routing-decisions.jsonl";
  const auto size_before = fs::file_size(file);
  std::vector<double> caller;
  for (int i = 0; i < 31; ++i)
    caller.push_back(bench_support::timed_ms([] {
                       for (int k = 0; k < kAppendBatch; ++k) telemetry::record_decision(record());
                     }) /
                     kAppendBatch);
  report("routing_telemetry_append", "bare O_APPEND open, write, close", append, 2.0,
         fmt::format("\"line_bytes\":{},\"record_decision_caller_median_ms\":{:.4f},", line.size(),
                     bench_support::median(caller)));

  // The detached appends finish before the directory goes.
  const auto expected = size_before + caller.size() * kAppendBatch * line.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (fs::file_size(file) < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fs::file_size(file) != expected) fail("the detached appends did not all arrive");
  fs::remove_all(root);
  return 0;
}
