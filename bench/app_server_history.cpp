// The app-server controller's strict reads against the fake app-server's
// thread model, each beside its floor: the very same requests sent bare
// through the connection's `request`, so the difference is the checking
// (records, identities, cursors, the counted bytes, the pass records).
//  - a paginated history of 100 turn pages, one turn of 20 items each
//    (target: within 1.2x);
//  - the idle proof over 128 loaded threads (target: within 1.2x).
// Medians of alternating rounds; one JSON line per measurement.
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
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;

using bench_support::fail;

// The fixture sizes must agree with the checks in main: the first history read has to return
// exactly kTurns turns.
constexpr int kRounds = 7;
constexpr int kTurns = 100;
constexpr int kItemsPerTurn = 20;
constexpr int kLoadedThreads = 128;

// The item ids are built from the turn id, so they stay distinct across a whole thread: turn-3
// holds turn-3-item-0 to turn-3-item-19 in the history model.
json turn(const std::string& id, int items) {
  json t = {{"id", id}, {"status", "completed"}, {"items", json::array()}};
  for (int i = 0; i < items; ++i)
    t["items"].push_back({{"id", id + "-item-" + std::to_string(i)},
                          {"type", "agentMessage"},
                          {"text", "a reply of a typical length, some sixty bytes of text in all"}});
  return t;
}

// With pageSize 1, the 100 turns spread over 100 pages of one turn each. The braces around thread
// make a one-element array, since the fake's model takes a list of threads.
json history_model() {
  json turns = json::array();
  for (int i = 0; i < kTurns; ++i) turns.push_back(turn("turn-" + std::to_string(i), kItemsPerTurn));
  json thread = {{"id", "history"}, {"cwd", "/p"}, {"turns", std::move(turns)}, {"pageSize", 1}};
  return json::array({{{"model", {{"threads", {thread}}}}}});
}

// The number is padded to three digits, so 7 gives thread-007. main calls this again to name the
// thread it inspects, so model and boundary cannot drift apart.
std::string thread_id(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "thread-%03d", i);
  return name;
}

// Each thread gets one completed turn of two items, its id being the thread's id plus "-turn".
// main builds its boundary by the same rule. Here threads is already an array, so it is moved in
// without the extra braces of history_model.
json idle_model() {
  json threads = json::array();
  for (int i = 0; i < kLoadedThreads; ++i)
    threads.push_back({{"id", thread_id(i)}, {"cwd", "/p"}, {"turns", {turn(thread_id(i) + "-turn", 2)}}});
  return json::array({{{"model", {{"threads", std::move(threads)}}}}});
}

// The requests the client sent after initialize, as (method, params).
std::vector<std::pair<std::string, json>> sent_requests(const vorlith_testkit::FakeAppServer& fake) {
  std::vector<std::pair<std::string, json>> out;
  for (auto& text : fake.received_texts()) {
    // Texts without an id expect no response and texts without a method are themselves responses,
    // so neither can be replayed as a request. initialize is left out because the replay runs on a
    // connection that has already been initialized.
    if (!text.is_object() || !text.contains("id") || !text.contains("method") || text["method"] == "initialize")
      continue;
    // A request that carried no params is recorded with a null value.
    out.emplace_back(text["method"].get<std::string>(), text.value("params", json()));
  }
  return out;
}

}  // namespace

int main() {
  asio::io_context io;
  // The guard keeps io.run() from returning whenever no coroutine is pending, as happens between
  // rounds; without it the thread would end and the next run would wait forever.
  auto work = asio::make_work_guard(io);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [&] { io.run(); });
  if (!thread) fail("no thread");
  // Starts the coroutine on the io thread and blocks the caller until its result is there. Call it
  // from the main thread only: on the io thread it would wait for work that this same thread has
  // to do. An exception in the coroutine comes out of get().
  auto run = [&](auto awaitable) { return asio::co_spawn(io, std::move(awaitable), asio::use_future).get(); };
  // Gives back a controller that has already finished initialize, so the handshake stays outside
  // every timed part.
  auto controller_for = [&](vorlith_testkit::FakeAppServer& fake) {
    auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) fail(connection.error());
    auto controller = app_server::take_server_requests(std::move(*connection));
    if (!controller) fail(controller.error().display());
    if (!run(controller->initialize())) fail("initialize");
    return std::move(*controller);
  };
  // The floor: each request awaited in turn, its response only checked to
  // carry a result.
  auto bare = [&](app_server::CodexController& controller, const std::vector<std::pair<std::string, json>>& requests) {
    return bench_support::timed_ms([&] {
      // The lambda is called inside the argument of run, so the closure lives until get() returns.
      // The coroutine reaches its captures through that closure; keeping only the awaitable and
      // letting the closure go first would leave them dangling.
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (const auto& [method, params] : requests) {
          auto r = co_await controller.connection().request(method, params, std::chrono::minutes(5));
          // Both a failed request and a response without a result end the round, so a floor made
          // of quick errors is not reported.
          if (!r || !r->result) co_return false;
        }
        co_return true;
      }());
      if (!ok) fail("a bare request failed");
    });
  };

  {
    // The controller is declared after the fake and so is destroyed before it, while the io thread
    // still runs.
    vorlith_testkit::FakeAppServer fake(history_model());
    auto controller = controller_for(fake);
    // This untimed read has two uses: it checks that all the turns arrive, and it leaves in the
    // fake the list of requests that one read sends.
    auto first = run(controller.read_history("history"));
    if (!first || first->turns.size() != kTurns) fail("history read");
    // Taken before the timed rounds. Later the fake would have received the requests of several
    // reads, and each bare round would then send a multiple of what one read needs.
    const auto requests = sent_requests(fake);
    auto ours = [&] {
      return bench_support::timed_ms([&] {
        auto read = run(controller.read_history("history"));
        if (!read || !read->fully_hydrated) fail(read ? "not hydrated" : read.error().display());
      });
    };
    // Both sides use the same controller, connection and fake, so they differ only in what is done
    // around the requests.
    auto sides = bench_support::alternate(kRounds, ours, [&] { return bare(controller, requests); });
    bench_support::report_ratio_ms("app_server_history: 100 turn pages of 20 items", "bare", sides, 1.2,
                                   bench_support::field("requests", static_cast<double>(requests.size()), "%.0f"));
    // Flushed here so that this result is out before the second case begins.
    std::fflush(stdout);
  }

  {
    // A new fake starts with no received texts, so the list taken below holds only what the idle
    // proof sends.
    vorlith_testkit::FakeAppServer fake(idle_model());
    auto controller = controller_for(fake);
    // These are thread-000 and thread-000-turn, both present in idle_model.
    const vorlith_codex::controller::CodexTaskIdentity boundary{thread_id(0), thread_id(0) + "-turn"};
    auto first = run(controller.inspect_idle(boundary, "/p"));
    if (!first) fail(first.error().display());
    const auto requests = sent_requests(fake);
    auto ours = [&] {
      return bench_support::timed_ms([&] {
        auto idle = run(controller.inspect_idle(boundary, "/p"));
        if (!idle) fail(idle.error().display());
      });
    };
    auto sides = bench_support::alternate(kRounds, ours, [&] { return bare(controller, requests); });
    bench_support::report_ratio_ms("app_server_history: idle proof over 128 threads", "bare", sides, 1.2,
                                   bench_support::field("requests", static_cast<double>(requests.size()), "%.0f"));
    std::fflush(stdout);
  }

  // stop makes run return even if handlers are still queued, and the join must come before io is
  // destroyed at the end of main.
  work.reset();
  io.stop();
  thread->join();
  return 0;
}
