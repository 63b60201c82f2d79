// The app-server client's reader against the fake app-server, each case
// beside the transport alone carrying the same texts over the same fake:
// - a burst of 256 small notifications through the reader to one
//   subscriber, beside the transport's bare receive of the same texts plus
//   a JSON parse each (target: within 1.5x);
// - a server request's registration, snapshot and answer (the fake sends the
//   next request once it has the answer), beside a bare request round trip
//   (target: within 1.5x).
// Medians of alternating rounds; one JSON line per measurement.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;

using bench_support::fail;

// One burst sample carries 20 x 256 = 5,120 notifications, and one request sample 500 full cycles.
// The loops below count on these numbers, so a lost text leaves a receive waiting and does not
// shorten the sample.
constexpr int kBurst = 256;
constexpr int kBurstsPerSample = 20;
constexpr int kRequestsPerSample = 500;
constexpr int kRounds = 9;

// Both texts are sent by the fake through send_raw, so both sides of a comparison receive the same
// bytes.
const std::string kNotification =
    R"({"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-1","item":{"id":"item-1","type":"agentMessage"}}})";
// Each server request carries the same id 1. That works because the fake's script sends the next
// one only after the previous one was answered.
const std::string kServerRequest =
    R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"item-1"}})";

// One JSON parse with the reader's own strict parser; false on a bad text.
bool parse(const std::string& text) {
  // end() runs only after a value was read and refuses text left over behind it. A text such as 1
  // is valid JSON but still gives false, because a message has to be an object.
  nlohmann::json value;
  vorlith_core::json::TextReader reader(text);
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  return parsed && value.is_object();
}

// The transport alone: texts in and out through its channels.
struct BareTransport {
  // The two ends kept by the benchmark: texts put into out go to the socket, and texts from the
  // socket come out of in. The task runs the transport between them and has to be stopped before
  // io is.
  app_server::TextSender out;
  app_server::TextReceiver in;
  app_server::BackgroundTask task;
};

}  // namespace

int main() {
  // The script for one burst request: 256 notifications, then the response as the last step. The
  // order matters, because a finished request then means that the whole burst was sent before it.
  json burst = json::array();
  for (int i = 0; i < kBurst; ++i) burst.push_back({{"send_raw", kNotification}});
  burst.push_back({{"send", {{"id", "{{id}}"}, {"result", 1}}}});
  // One fake serves both connections. The bare side uses burst and ping; the controller uses
  // burst, and a single ask that starts a chain in which each accepted answer brings the next
  // server request.
  vorlith_testkit::FakeAppServer fake(json::array({
      {{"on", "burst"}, {"then", burst}},
      {{"on", "ping"}, {"reply", {{"result", 1}}}},
      {{"on", "ask"}, {"then", {{{"send_raw", kServerRequest}}}}},
      // The next request once the last one is answered; a declined one
      // ends the run.
      {{"on", "response"}, {"params", {{"result", {{"decision", "accept"}}}}}, {"then", {{{"send_raw", kServerRequest}}}}},
  }));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [&] { io.run(); });
  if (!thread) fail("no thread");
  // Blocks until the coroutine has finished on the io thread, so it must not be called from that
  // thread.
  auto run = [&](auto awaitable) { return asio::co_spawn(io, std::move(awaitable), asio::use_future).get(); };

  auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  if (!connection) fail(connection.error());
  auto taken = app_server::take_server_requests(std::move(*connection));
  if (!taken) fail(taken.error().display());
  // Held in an optional so that the controller can be destroyed at a chosen point of the shutdown,
  // while the io thread is still running, and not at the end of main.
  std::optional<app_server::CodexController> held(std::move(*taken));
  auto& controller = *held;

  // A second connection to the same fake, without the controller's reader on top of it.
  auto ws = run(app_server::open_native_websocket(fake.socket_path(), fake.pid()));
  if (!ws) fail(ws.error());
  BareTransport bare;
  {
    // Each channel is split: the benchmark keeps the sender of outgoing and the receiver of
    // incoming, and the opposite ends move into run_transport. Both take their capacity from the
    // client's constants.
    auto outgoing = app_server::make_text_channel(io.get_executor(), app_server::kOutgoingCapacity);
    auto incoming = app_server::make_text_channel(io.get_executor(), app_server::kIncomingCapacity);
    bare.out = std::move(outgoing.sender);
    bare.in = std::move(incoming.receiver);
    bare.task = app_server::BackgroundTask::spawn(
        io.get_executor(),
        app_server::run_transport(std::move(*ws), std::move(outgoing.receiver), std::move(incoming.sender)));
  }
  // Shared by both bare cases and raised before each use, so no id occurs twice on this
  // connection. The first one sent is 1073741825.
  std::uint64_t bare_id = 1u << 30;

  // ---------------------------------------------------------------- burst

  auto ours_bursts = [&] {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (int b = 0; b < kBurstsPerSample; ++b) {
          // The response is awaited before any event is taken, so the burst queues up for the
          // subscriber in the meantime.
          auto done = co_await controller.connection().request("burst", nullptr, std::chrono::minutes(5));
          if (!done || !done->result) co_return false;
          for (int i = 0; i < kBurst; ++i) {
            auto event = co_await controller.events().receive();
            // Any other kind of event means that the stream did not deliver the plain burst, and
            // the sample fails.
            if (!std::holds_alternative<app_server::CodexNotification>(event)) co_return false;
          }
        }
        co_return true;
      }());
      if (!ok) fail("a burst through the reader failed");
    });
  };
  auto bare_bursts = [&] {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (int b = 0; b < kBurstsPerSample; ++b) {
          const std::string request =
              "{\"id\":" + std::to_string(++bare_id) + ",\"method\":\"burst\",\"params\":null}";
          if (!co_await bare.out.send(request)) co_return false;
          // One more round than kBurst: 256 notifications and the response make 257 texts. A text
          // left unread here would be taken as the first of the next burst.
          for (int i = 0; i <= kBurst; ++i) {
            auto text = co_await bare.in.receive();
            if (!text || !parse(*text)) co_return false;
          }
        }
        co_return true;
      }());
      if (!ok) fail("a bare burst failed");
    });
  };
  auto bursts = bench_support::alternate(kRounds, ours_bursts, bare_bursts);
  bench_support::report_ratio_ms("app_server_reader: 256 notifications to one subscriber", "bare", bursts, 1.5,
                                 bench_support::field("bursts", kBurstsPerSample, "%.0f"));
  std::fflush(stdout);

  // ---------------------------------------------------------------- server requests

  auto ours_requests = [&] {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        // Sent once per sample and without an id, so there is no response to wait for. The 500
        // requests follow from this one text and the answers to it.
        if (!co_await controller.connection().send_text(R"({"method":"ask"})")) co_return false;
        for (int i = 0; i < kRequestsPerSample; ++i) {
          auto request = co_await controller.server_requests().receive();
          if (!request) co_return false;
          auto snapshot = app_server::server_requests_snapshot(controller.connection());
          // The request just received has to be the only one registered; a second entry would mean
          // that an earlier one had stayed behind.
          if (!snapshot || snapshot->size() != 1) co_return false;
          nlohmann::json result = nlohmann::json::object();
          // The last answer, at i = 499, is a decline. It matches no rule of the fake, so no
          // request 501 is sent and the next sample can start its own chain.
          result["decision"] = i + 1 == kRequestsPerSample ? "decline" : "accept";
          auto answered = co_await app_server::answer_server_request(controller, snapshot->front(), std::move(result));
          if (!answered) co_return false;
          // The ids are those written in kServerRequest.
          app_server::discard_turn_requests(controller.connection(), "thread-1", "turn-1");
        }
        co_return true;
      }());
      if (!ok) fail("a server request failed");
    });
  };
  auto bare_round_trips = [&] {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (int i = 0; i < kRequestsPerSample; ++i) {
          const std::string request = "{\"id\":" + std::to_string(++bare_id) + ",\"method\":\"ping\",\"params\":null}";
          if (!co_await bare.out.send(request)) co_return false;
          // ping brings exactly one text back, so one receive completes the round trip.
          auto text = co_await bare.in.receive();
          if (!text || !parse(*text)) co_return false;
        }
        co_return true;
      }());
      if (!ok) fail("a bare round trip failed");
    });
  };
  auto requests = bench_support::alternate(kRounds, ours_requests, bare_round_trips);
  bench_support::report_ratio_ms("app_server_reader: server request registered, snapshot, answered", "bare", requests,
                                 1.5, bench_support::field("count", kRequestsPerSample, "%.0f"));
  std::fflush(stdout);

  // The order matters. The controller and the bare transport are ended while the io thread still
  // runs, because stopping the task is itself a coroutine on io; after io.stop() that run would
  // never return.
  held.reset();
  bare.out.release();
  run(app_server::stop_background_task(std::move(bare.task)));
  work.reset();
  io.stop();
  thread->join();
  return 0;
}
