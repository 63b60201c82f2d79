// The agent turn loop against an instant loopback provider, each beside a
// bare baseline doing the same work, in one run with the sides alternating
// and medians reported:
// - 20 rounds of one read-only call over a 200-message, 1 MB transcript,
//   then the final answer, beside the bare model client making the same 21
//   requests plus the 20 bare tool calls (target: within 1.3x; the overhead
//   per round is reported);
// - the time from setting the cancel flag during a model call to the
//   turn's "(Cancelled)", beside cancelling the bare model client's call
//   through the same flag (p99, target: within 2x).
// Prints one JSON line per measurement.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.hpp"
#include "scripted_model.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_agent/tools/executor.hpp"

namespace {

namespace asio = boost::asio;
namespace agent_loop = vorlith_agent::runtime::agent_loop;
using bench_support::alternate;
using bench_support::Sides;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedModel;

// Only the rounds that call a tool are counted. The closing answer is one more request, hence the
// checks for kRounds + 1.
constexpr int kRounds = 20;
constexpr int kHistory = 200;
constexpr std::size_t kHistoryBytes = 1'000'000;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `stat` names the statistic of both sides: "median" or "p99".
void report(const char* measure, const char* stat, const char* baseline, Sides sides, double target,
            const std::string& extra) {
  bench_support::report_ratio_ms(measure, baseline, sides, target, extra + bench_support::field("statistic", stat));
  std::fflush(stdout);
}

// Each message gets 1,000,000 / 200 = 5,000 bytes. Roles alternate from "user" at index 0, which
// would leave index 199 as "assistant"; it is overwritten so that the history ends with a user
// message to answer.
std::vector<vorlith_core::types::ChatMessage> history() {
  std::vector<vorlith_core::types::ChatMessage> messages;
  const std::string body(kHistoryBytes / kHistory, 'h');
  for (int i = 0; i < kHistory; ++i) messages.push_back({i % 2 == 0 ? "user" : "assistant", body});
  messages.back().role = "user";
  return messages;
}

// Queues the same answers for both sides: calls call-0 to call-19, each with an id of its own,
// then a text without calls, which is what ends the loop in bare_ms.
void script(ScriptedModel& model, const std::string& file) {
  for (int i = 0; i < kRounds; ++i) {
    ScriptedAnswer a;
    a.calls = {{"call-" + std::to_string(i), "read_file", {{"path", file}}}};
    model.push(std::move(a));
  }
  ScriptedAnswer last;
  last.text = "done";
  model.push(std::move(last));
}

// One whole turn: 20 rounds and the answer.
double turn_ms(const std::string& file, const std::vector<vorlith_core::types::ChatMessage>& messages) {
  // Each sample scripts a model of its own, so the request count checked below belongs to this
  // turn alone.
  ScriptedModel model(vorlith_providers::ProviderWireStyle::Anthropic);
  script(model, file);
  vorlith_agent::tool_loop::ToolLoopArgs args;
  args.messages = messages;
  args.config = model.config();
  // Both sides must send the full transcript, so the turn may not shorten it.
  args.config.compaction_enabled = false;
  args.system_prompt = "sys";
  args.max_rounds = kRounds;
  asio::io_context io;
  std::optional<agent_loop::TurnResult> result;
  // Scripting the model and copying the 1 MB history into args are done by now and stay out of the
  // measurement.
  const auto start = Clock::now();
  // The exception pointer is not examined: a turn that throws hands over a default-constructed
  // result, which the comparison with "done" then rejects.
  asio::co_spawn(io, vorlith_agent::tool_loop::run_tool_loop(std::move(args)),
                 [&](std::exception_ptr, agent_loop::TurnResult r) { result = std::move(r); });
  io.run();
  const double ms = elapsed_ms(start);
  // The request count matters as much as the text: a turn that reached "done" in fewer or more
  // requests would not be comparable with the bare side.
  if (!result || *result != "done" || model.request_count() != kRounds + 1)
    bench_support::fail("turn failed: " +
                        (result ? (result->has_value() ? result->value() : result->error()) : "none"));
  return ms;
}

// The same requests through the bare client, and the same tool calls.
double bare_ms(const std::string& file, const std::vector<vorlith_core::types::ChatMessage>& messages) {
  ScriptedModel model(vorlith_providers::ProviderWireStyle::Anthropic);
  script(model, file);
  auto config = model.config();
  auto client = vorlith_providers::dispatch_model_client();
  asio::io_context io;
  bool ok = true;
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Rendering is inside the timed part because the turn also starts from unrendered
        // messages.
        std::vector<json> transcript =
            agent_loop::render_history(messages, nullptr, vorlith_providers::ProviderWireStyle::Anthropic);
        // Starts with one range per transcript entry; append_round_messages receives both vectors
        // each round.
        std::vector<agent_loop::SeqRange> ranges(transcript.size());
        // Runs to kRounds inclusive, for 21 requests. The last answer has no calls and leaves
        // through the co_return below.
        for (int i = 0; i <= kRounds; ++i) {
          auto r = co_await client->chat({}, config, "sys", transcript, std::nullopt, 8192, {});
          if (!r) {
            // The spawn is detached, so a failed request can reach the check after io.run() only
            // through this flag.
            ok = false;
            co_return;
          }
          if (r->tool_calls.empty()) co_return;
          std::vector<agent_loop::ToolResultPair> results;
          for (const auto& call : r->tool_calls)
            results.emplace_back(vorlith_agent::tools::execute_tool(call, {}), call);
          // The next request must carry this round's calls and their results, so the transcript
          // grows here as it does in a real turn.
          agent_loop::append_round_messages(r->text, r->reasoning_content, r->tool_calls, results,
                                            vorlith_providers::ProviderWireStyle::Anthropic, transcript, ranges);
        }
      },
      asio::detached);
  io.run();
  const double ms = elapsed_ms(start);
  if (!ok || model.request_count() != kRounds + 1) bench_support::fail("bare run failed");
  return ms;
}

// A provider that never answers: the call waits until the client goes.
struct HangingModel {
  // Shared because the turn's arguments hold the flag as a shared pointer, while the bare client
  // is given the raw one.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::int64_t> set_at{0};
  // Declared last and so destroyed first, while the flag and timestamp used by its callback still
  // exist.
  ScriptedModel model{vorlith_providers::ProviderWireStyle::Anthropic};

  HangingModel() {
    ScriptedAnswer a;
    a.text = "late";
    a.before = [this](vorlith_testkit::http::Exchange& exchange) {
      // The time is stored before the flag is raised, so whoever sees the flag also finds a valid
      // start time, and the store itself counts towards the latency.
      set_at = Clock::now().time_since_epoch().count();
      flag->store(true, std::memory_order_release);
      // Keeps the request open until the client disconnects, for 30 seconds at most, so a quick
      // return can come only from cancellation.
      exchange.wait_for_close(std::chrono::seconds(30));
    };
    model.push(std::move(a));
  }
  // Meaningful only once the callback has run. With nanosecond ticks, a set_at of 5,000,000 and a
  // current count of 7,500,000 give 2.5 ms.
  double since_set() const {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() -
                                                     Clock::duration(set_at.load()))
        .count();
  }
};

double cancel_turn_ms() {
  HangingModel hanging;
  vorlith_agent::tool_loop::ToolLoopArgs args;
  args.messages = {{"user", "go"}};
  args.config = hanging.model.config();
  args.config.compaction_enabled = false;
  args.system_prompt = "sys";
  args.cancel_flag = hanging.flag;
  asio::io_context io;
  double ms = 0;
  asio::co_spawn(io, vorlith_agent::tool_loop::run_tool_loop(std::move(args)),
                 [&](std::exception_ptr, agent_loop::TurnResult r) {
                   // Read first, so that checking the result adds nothing to the latency.
                   ms = hanging.since_set();
                   if (!r || *r != "(Cancelled)") bench_support::fail("the hanging turn did not end cancelled");
                 });
  io.run();
  return ms;
}

double cancel_bare_ms() {
  HangingModel hanging;
  auto config = hanging.model.config();
  auto client = vorlith_providers::dispatch_model_client();
  const std::vector<json> messages{{{"role", "user"}, {"content", "go"}}};
  asio::io_context io;
  double ms = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The call's result is dropped, since only the moment it returns counts. The raw flag
        // pointer stays valid because hanging outlives io.run().
        co_await client->chat({hanging.flag.get(), nullptr}, config, "sys", messages, std::nullopt, 8192, {});
        ms = hanging.since_set();
      },
      asio::detached);
  io.run();
  return ms;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

}  // namespace

int main() {
  // The process id keeps benchmarks running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vorlith-bench-turn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "small.txt").string();
  std::ofstream(file) << "one line of a small file\n";
  const auto messages = history();

  auto turn = alternate(7, [&] { return turn_ms(file, messages); }, [&] { return bare_ms(file, messages); });
  char extra[160];
  // The difference of the medians is spread over the tool rounds: 30 ms against 26 ms gives 4 / 20
  // = 0.200 ms. The trailing comma lets report append its own field.
  std::snprintf(extra, sizeof extra, "\"rounds\":%d,\"transcript_bytes\":%zu,\"overhead_per_round_ms\":%.3f,", kRounds,
                kHistoryBytes, (turn.ours - turn.baseline) / kRounds);
  report("turn_overhead_20_rounds", "median", "bare model client and tool calls", turn, 1.3, extra);

  std::vector<double> ours, bare;
  for (int i = 0; i < 60; ++i) {
    // Swapping the order every iteration keeps either side from always running right after the
    // other.
    if (i % 2 == 0) {
      ours.push_back(cancel_turn_ms());
      bare.push_back(cancel_bare_ms());
    } else {
      bare.push_back(cancel_bare_ms());
      ours.push_back(cancel_turn_ms());
    }
  }
  Sides cancel{p99(ours), p99(bare)};
  std::snprintf(extra, sizeof extra, "\"samples\":%zu,\"median_ms\":%.3f,\"baseline_median_ms\":%.3f,",
                ours.size(), bench_support::median(ours), bench_support::median(bare));
  report("cancel_to_cancelled", "p99", "bare model client cancelled by the flag", cancel, 2.0, extra);

  std::filesystem::remove_all(dir);
  return 0;
}
