// Backend commands through the built host, each beside the floor it stands
// on, alternating and keeping medians:
// - list_personas, answered by a backend worker, beside host_status plus two
//   threads started and joined (the worker's and its deadline watchdog's)
//   (target: within 1.5x);
// - a chat turn streaming 20,000 tokens to the front end, beside the model
//   client folding the same stream with one pre-built frame written per
//   token (target: within 1.5x);
// - cancel_chat during a model call to the turn's "(Cancelled)" answer,
//   beside the bare model client cancelled through its flag (p99, target:
//   within 2x).
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
namespace client = vorlith_host_client;
namespace http = vorlith_testkit::http;
using bench_support::Sides;

constexpr std::size_t kTokens = 20'000;

using bench_support::fail;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* measure, const char* stat, const char* baseline, Sides sides, double target,
            const std::string& extra = "") {
  bench_support::report_ratio_ms(measure, baseline, sides, target, extra + bench_support::field("statistic", stat));
  std::fflush(stdout);
}

// One host, handshaken into a profile of its own.
struct Host : bench_support::BenchHost {
  explicit Host(const std::string& data_root) : BenchHost("backend_commands", data_root) {}
};

json invoke(std::string_view command, json args) { return {{"command", command}, {"args", std::move(args)}}; }

json chat_args(const http::ScriptedProvider& model, const std::string& run, std::uint64_t generation) {
  return {{"messages", json::array()}, {"message", "stream please"}, {"config", model.config()},
          {"runId", run}, {"clientMessageId", "bench-" + run}, {"generation", generation}};
}

vorlith_providers::AgentApiConfig config_of(const http::ScriptedProvider& model) {
  auto config = vorlith_core::record::from_value<vorlith_providers::AgentApiConfig>(model.config());
  if (!config) fail("config");
  return *config;
}

// ---------------------------------------------------------------- personas

Sides personas(Host& host) {
  constexpr int kRequests = 200;
  auto ours = [&] {
    auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto answer = host.round_trip("backend_invoke", invoke("list_personas", json::object()));
      if (answer.find("\"orchestrate\"") == std::string::npos) fail("list_personas: " + answer);
    }
    return ms_since(t0) / kRequests;
  };
  auto baseline = [&] {
    auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      host.round_trip("host_status", json::object());
      auto a = vorlith_platform::spawn_named_thread("bench-worker", [] {});
      auto b = vorlith_platform::spawn_named_thread("bench-deadline", [] {});
      if (!a || !b) fail("threads");
      a->join();
      b->join();
    }
    return ms_since(t0) / kRequests;
  };
  return bench_support::alternate(15, ours, baseline, 2);
}

// ---------------------------------------------------------------- tokens

std::vector<std::string> token_list() {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kTokens; ++i) tokens.push_back("tok" + std::to_string(i % 100) + " ");
  return tokens;
}

// A turn of `list` through the host, answer read; its milliseconds.
double host_turn_ms(Host& host, http::ScriptedProvider& model, const std::vector<std::string>& list,
                    std::uint64_t& generation) {
  model.push(http::ScriptedAnswer::saying(list));
  std::size_t events = 0;
  auto t0 = Clock::now();
  auto answer = host.round_trip(
      "backend_invoke",
      invoke("invoke_chat_agent", chat_args(model, "tokens-" + std::to_string(generation), generation)), &events);
  ++generation;
  double ms = ms_since(t0);
  if (answer.find("\"ok\":true") == std::string::npos || events < list.size()) fail("chat turn: " + answer);
  return ms;
}

Sides tokens(Host& host, http::ScriptedProvider& model, http::ScriptedProvider& bare_model, double& fixed_ms) {
  const auto list = token_list();
  std::uint64_t generation = 100;
  // What a turn costs whatever it streams: the same turn with one token.
  std::vector<double> one;
  for (int i = 0; i < 9; ++i) one.push_back(host_turn_ms(host, model, {"tok"}, generation));
  fixed_ms = bench_support::median(one);
  auto ours = [&] { return host_turn_ms(host, model, list, generation); };
  // The model client's fold of the same stream; each token written as one
  // frame built beforehand to a pipe a reader thread drains.
  const std::string frame = [] {
    std::string payload = R"({"v":3,"streamId":"chat:tokens","seq":1,"kind":"chat-token","payload":{"runId":"tokens","token":"tok42 "}})";
    return client::length_prefix(static_cast<std::uint32_t>(payload.size())) + payload;
  }();
  auto baseline = [&] {
    bare_model.push(http::ScriptedAnswer::saying(list));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    auto reader = vorlith_platform::spawn_named_thread("bench-reader", [fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    auto config = config_of(bare_model);
    auto client = vorlith_providers::dispatch_model_client();
    const std::vector<json> messages{{{"role", "user"}, {"content", "stream please"}}};
    std::size_t count = 0;
    vorlith_providers::TokenSink sink = [&](std::string) {
      ++count;
      std::size_t done = 0;
      while (done < frame.size()) {
        auto n = ::write(fds[1], frame.data() + done, frame.size() - done);
        if (n <= 0) fail("write");
        done += static_cast<std::size_t>(n);
      }
    };
    boost::asio::io_context io;
    auto t0 = Clock::now();
    double ms = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await client->chat({}, config, "sys", messages, std::nullopt, 8192, sink);
          ms = ms_since(t0);
        },
        boost::asio::detached);
    io.run();
    ::close(fds[1]);
    reader->join();
    ::close(fds[0]);
    if (count < kTokens) fail("bare fold");
    return ms;
  };
  return bench_support::alternate(7, ours, baseline, 1);
}

// ---------------------------------------------------------------- cancel

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

// A provider answer that never comes: the call waits until the client goes.
http::ScriptedAnswer hanging(std::shared_ptr<std::promise<void>> arrived) {
  http::ScriptedAnswer a;
  a.before = [arrived](http::Exchange& exchange) {
    arrived->set_value();
    exchange.wait_for_close(30s);
    return false;
  };
  return a;
}

double cancel_ours(Host& host, http::ScriptedProvider& model, std::uint64_t generation) {
  auto arrived = std::make_shared<std::promise<void>>();
  auto in_call = arrived->get_future();
  model.push(hanging(arrived));
  host.send("backend_invoke", invoke("invoke_chat_agent", chat_args(model, "cancel-" + std::to_string(generation),
                                                                    generation)));
  if (in_call.wait_for(60s) != std::future_status::ready) fail("no model call");
  auto t0 = Clock::now();
  host.send("backend_invoke", invoke("cancel_chat", {{"generation", generation}}));
  // The cancel's own answer, then the turn's.
  for (int answers = 0; answers < 2;) {
    auto payload = host.answer();
    if (payload.find("(Cancelled)") != std::string::npos) return ms_since(t0);
    ++answers;
  }
  fail("the turn did not answer (Cancelled)");
}

double cancel_bare(http::ScriptedProvider& model) {
  auto arrived = std::make_shared<std::promise<void>>();
  auto in_call = arrived->get_future();
  model.push(hanging(arrived));
  auto config = config_of(model);
  auto client = vorlith_providers::dispatch_model_client();
  const std::vector<json> messages{{{"role", "user"}, {"content", "go"}}};
  std::atomic<bool> flag{false};
  std::atomic<std::int64_t> done_at{0};
  auto caller = vorlith_platform::spawn_named_thread("bench-bare", [&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await client->chat({&flag, nullptr}, config, "sys", messages, std::nullopt, 8192, {});
          done_at = Clock::now().time_since_epoch().count();
        },
        boost::asio::detached);
    io.run();
  });
  if (!caller) fail("thread");
  if (in_call.wait_for(60s) != std::future_status::ready) fail("no bare call");
  auto t0 = Clock::now();
  flag.store(true);
  caller->join();
  return std::chrono::duration<double, std::milli>(Clock::duration(done_at.load()) - t0.time_since_epoch()).count();
}

}  // namespace

int main() {
  http::ProxyEnvironmentCleared no_proxies;
  const auto dir = std::filesystem::temp_directory_path() / ("vorlith-bench-backend-" + std::to_string(::getpid()));
  const std::string data_root = (dir / "data" / "profile").string();
  std::filesystem::create_directories(data_root);
  {
    Host host(data_root);
    // The host's turns and the bare client each have a server of their own;
    // the small-model calls a turn makes after its answer are answered aside.
    http::ScriptedProvider model(http::WireStyle::Anthropic);
    http::ScriptedProvider bare_model(http::WireStyle::Anthropic);
    model.answer_aside([](const http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
                       http::ScriptedAnswer::saying({R"({"candidates":[]})"}));

    report("list_personas", "median", "host_status plus two threads started and joined", personas(host), 1.5);
    char extra[256];
    double fixed_ms = 0;
    auto streamed = tokens(host, model, bare_model, fixed_ms);
    // The turn's own work (durable turn, stored messages, prompt) does not
    // grow with the tokens; shown beside the ratio without it.
    std::snprintf(extra, sizeof extra, "\"tokens\":%zu,\"one_token_turn_ms\":%.3f,\"ratio_without_turn_ms\":%.2f,",
                  kTokens, fixed_ms, (streamed.ours - fixed_ms) / streamed.baseline);
    report("chat_20000_tokens", "median", "model client fold plus one pre-built frame per token", streamed, 1.5,
           extra);

    std::vector<double> ours, bare;
    for (int i = 0; i < 60; ++i) {
      if (i % 2 == 0) {
        ours.push_back(cancel_ours(host, model, 1000 + static_cast<std::uint64_t>(i)));
        bare.push_back(cancel_bare(bare_model));
      } else {
        bare.push_back(cancel_bare(bare_model));
        ours.push_back(cancel_ours(host, model, 1000 + static_cast<std::uint64_t>(i)));
      }
    }
    std::snprintf(extra, sizeof extra, "\"samples\":%zu,\"median_ms\":%.3f,\"baseline_median_ms\":%.3f,", ours.size(),
                  bench_support::median(ours), bench_support::median(bare));
    report("cancel_chat_to_cancelled", "p99", "bare model client cancelled by its flag", Sides{p99(ours), p99(bare)},
           2.0, extra);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
