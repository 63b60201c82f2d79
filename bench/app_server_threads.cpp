// Starting a thread under a verified scope and confirming the stop of a
// finished turn, each beside its floor over the same fake app-server:
//  - start_thread (build, thread/start, acknowledgement checks) beside the
//    same thread/start sent bare plus the two path resolutions any client
//    makes (target: within 1.3x);
//  - interrupt_turn of a completed turn owning 10 background terminals
//    beside its requests (history read, two listings, ten terminations)
//    sent bare (target: within 1.2x).
// Medians of alternating rounds; one JSON line per measurement.
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/scope.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;
using vorlith_codex::controller::scope::ApprovalPolicy;
using vorlith_codex::controller::scope::ThreadScope;

using bench_support::fail;

constexpr int kRounds = 7;
constexpr int kStartsPerSample = 100;
constexpr int kStopsPerSample = 20;
constexpr int kTerminals = 10;

// Lists, in the order the fake received them, the method and params of the requests sent so far,
// for bare_requests to replay. A request without params is kept with null. The fake's record keeps
// growing, so call this right after the one operation to be replayed.
std::vector<std::pair<std::string, json>> sent_requests(const vorlith_testkit::FakeAppServer& fake) {
  std::vector<std::pair<std::string, json>> out;
  for (auto& text : fake.received_texts()) {
    // Notifications have no id and the client's answers to server requests have no method, so
    // neither counts as a request. initialize is left out because the replay runs on a connection
    // that has already been initialized.
    if (!text.is_object() || !text.contains("id") || !text.contains("method") || text["method"] == "initialize")
      continue;
    out.emplace_back(text["method"].get<std::string>(), text.value("params", json()));
  }
  return out;
}

// Every interruption (ours or bare) makes two listings and ten
// terminations: the terminals go after the tenth termination and are back
// after the second listing, so each stop sees the same server.
json stop_model(int stops) {
  json commands = json::array();
  json terminals = json::array();
  for (int i = 0; i < kTerminals; ++i) {
    commands.push_back({{"id", "c" + std::to_string(i)}, {"type", "commandExecution"}});
    terminals.push_back({{"itemId", "c" + std::to_string(i)}, {"processId", "p" + std::to_string(i)}});
  }
  // The terminals' itemId values match the command items c0 to c9 of this turn. The inner braces
  // around turn and thread make one-element arrays, which is the shape the lists need.
  json turn = {{"id", "u1"}, {"status", "completed"}, {"items", commands}};
  json thread = {{"id", "t"}, {"cwd", "/"}, {"turns", {turn}}, {"terminals", terminals}};
  json mutate = json::array();
  for (int k = 1; k <= stops; ++k) {
    // The counts run over the whole life of the fake, not per stop: the third stop empties the
    // list after termination 30 and refills it after listing 6. A stop that made one listing more
    // or fewer would shift all those after it.
    mutate.push_back({{"after", kTerminals * k},
                      {"method", "thread/backgroundTerminals/terminate"},
                      {"thread", "t"},
                      {"set", {{"terminals", json::array()}}}});
    mutate.push_back({{"after", 2 * k},
                      {"method", "thread/backgroundTerminals/list"},
                      {"thread", "t"},
                      {"set", {{"terminals", terminals}}}});
  }
  // Terminations get this fixed reply, which names no process. The list of terminals changes only
  // through the mutations above.
  return json::array({{{"on", "thread/backgroundTerminals/terminate"}, {"reply", {{"result", {{"terminated", true}}}}}},
                      {{"model", {{"threads", {thread}}, {"mutate", mutate}}}}});
}

}  // namespace

int main() {
  asio::io_context io;
  // Without the guard, io.run() would return as soon as nothing was pending, and the next co_spawn
  // would wait on a context that no thread runs.
  auto work = asio::make_work_guard(io);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [&] { io.run(); });
  if (!thread) fail("no thread");
  // Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
  // the main thread only: on the I/O thread it would wait for work that only that thread can do.
  auto run = [&](auto awaitable) { return asio::co_spawn(io, std::move(awaitable), asio::use_future).get(); };
  // Hands back a controller that owns the connection, not yet initialized. The result is moved out
  // explicitly because *controller is not itself a local variable, and a plain return would ask
  // for a copy.
  auto connect = [&](vorlith_testkit::FakeAppServer& fake) {
    auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) fail(connection.error());
    auto controller = app_server::take_server_requests(std::move(*connection));
    if (!controller) fail(controller.error().display());
    return std::move(*controller);
  };
  // Sends the recorded requests one after another over the controller's own connection, so both
  // sides share socket, fake and I/O thread, and only the controller's work around the requests
  // differs. An answer without a result counts as a failure.
  auto bare_requests = [&](app_server::CodexController& controller,
                           const std::vector<std::pair<std::string, json>>& requests) {
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this statement. That is long enough only because run blocks until the coroutine is
    // done.
    bool ok = run([&]() -> asio::awaitable<bool> {
      for (const auto& [method, params] : requests) {
        auto r = co_await controller.connection().request(method, params, std::chrono::minutes(5));
        if (!r || !r->result) co_return false;
      }
      co_return true;
    }());
    if (!ok) fail("a bare request failed");
  };

  {
    vorlith_testkit::TempDir project{"vorlith-bench-project"};
    vorlith_testkit::TempDir scratch{"vorlith-bench-scratch"};
    const std::string c = project.path().string();
    const std::string s = scratch.path().string();
    // One fixed acknowledgement serves every start, so its cwd, approval policy and writable roots
    // have to agree with the scope and the scratch directory used below. Change them together.
    const json ack = {{"thread", {{"id", "th"}, {"cwd", c}, {"turns", json::array()}}},
                      {"approvalPolicy", "on-request"},
                      {"activePermissionProfile", {{"id", "vorlith-branch"}}},
                      {"sandbox",
                       {{"type", "workspaceWrite"},
                        {"networkAccess", false},
                        {"excludeSlashTmp", true},
                        {"excludeTmpdirEnvVar", true},
                        {"writableRoots", {c, s}}}}};
    // The empty model answers initialize.
    vorlith_testkit::FakeAppServer fake(json::array(
        {{{"on", "thread/start"}, {"reply", {{"result", ack}}}}, {{"model", {{"threads", json::array()}}}}}));
    auto controller = connect(fake);
    if (!app_server::bind_server_scratch(controller, s)) fail("bind scratch");
    if (!run(controller.initialize())) fail("initialize");
    const ThreadScope scope{c, std::nullopt, true, ApprovalPolicy::OnRequest};
    auto first = run(controller.start_thread(scope));
    if (!first) fail(first.error().display());
    // Taken after exactly one start, so the list holds the requests of a single start_thread.
    // Taken later, it would make each bare start send several.
    const auto requests = sent_requests(fake);
    auto ours = [&] {
      return bench_support::timed_ms([&] {
        for (int i = 0; i < kStartsPerSample; ++i) {
          auto started = run(controller.start_thread(scope));
          if (!started) fail(started.error().display());
        }
      });
    };
    auto bare = [&] {
      return bench_support::timed_ms([&] {
        for (int i = 0; i < kStartsPerSample; ++i) {
          // Only the cost of the two resolutions matters here; the second result overwrites the
          // first and neither is used.
          char resolved[PATH_MAX];
          if (::realpath(s.c_str(), resolved) == nullptr || ::realpath(c.c_str(), resolved) == nullptr)
            fail("realpath");
          bare_requests(controller, requests);
        }
      });
    };
    auto sides = bench_support::alternate(kRounds, ours, bare);
    bench_support::report_ratio_ms("app_server_threads: start_thread x" + std::to_string(kStartsPerSample), "bare",
                                   sides, 1.3);
    // Output to a pipe is block buffered, so the first result is pushed out before the second case
    // begins.
    std::fflush(stdout);
  }

  {
    // One measured stop and every sample's, on both sides, with warm-ups.
    const int stops = 1 + (kRounds + 1) * 2 * kStopsPerSample;
    // The model needs a pair of mutations for every stop, 1 + (7 + 1) * 2 * 20 = 321 in all. With
    // too few, later stops would find terminals that no longer go away, so the count must follow
    // the rounds, the warm-ups and kStopsPerSample.
    vorlith_testkit::FakeAppServer fake(stop_model(stops));
    auto controller = connect(fake);
    if (!run(controller.initialize())) fail("initialize");
    // This stop uses up the first pair of mutations and is the one whose requests the bare side
    // repeats.
    auto first = run(controller.interrupt_turn({"t", "u1"}));
    if (!first) fail(first.error().display());
    if (first->stopped_process_ids.size() != kTerminals) fail("not every terminal stopped");
    const auto requests = sent_requests(fake);
    auto ours = [&] {
      return bench_support::timed_ms([&] {
        for (int i = 0; i < kStopsPerSample; ++i) {
          auto receipt = run(controller.interrupt_turn({"t", "u1"}));
          // The count also guards the measurement: a stop that met an already emptied list would
          // send fewer requests and look fast.
          if (!receipt || receipt->stopped_process_ids.size() != kTerminals)
            fail(receipt ? "not every terminal stopped" : receipt.error().display());
        }
      });
    };
    auto bare = [&] {
      return bench_support::timed_ms([&] {
        // Each replay makes the same listings and terminations as a real stop, so it moves the
        // fake's counters equally and leaves the terminals back in place for the next stop on
        // either side.
        for (int i = 0; i < kStopsPerSample; ++i) bare_requests(controller, requests);
      });
    };
    auto sides = bench_support::alternate(kRounds, ours, bare);
    bench_support::report_ratio_ms(
        "app_server_threads: interrupt_turn of a completed turn with 10 terminals x" + std::to_string(kStopsPerSample),
        "bare", sides, 1.2, bench_support::field("requests", static_cast<double>(requests.size()), "%.0f"));
    std::fflush(stdout);
  }

  // Dropping the guard lets run() return once idle, and stop() makes it return even with handlers
  // pending. The join must come before main ends, since the thread uses io by reference.
  work.reset();
  io.stop();
  thread->join();
  return 0;
}
