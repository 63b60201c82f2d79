// The app-server client's request path against the fake app-server, beside
// a bare Beast WebSocket client exchanging the same texts with the same
// fake: 1,000 request/response round trips of 1 KiB (target: within 1.3x),
// and one 16 MiB text each way (target: within 1.2x). Medians of alternating
// rounds; one JSON line per measurement. An argument "small" or "large" runs
// that case alone; "small ours", "small bare" or "small async" runs one side
// of the small case alone, seven times (for a profiler or a system-call
// count).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;

using bench_support::fail;

constexpr int kRoundTrips = 1000;
constexpr int kRounds = 7;
constexpr std::size_t kSmall = 1024;
// The texts stay just under the largest message once wrapped as a request
// or a response.
constexpr std::size_t kLarge = 16 * 1024 * 1024 - 64;

// The request text the client writes for `id`, as the bare client sends it too.
std::string request_text(std::uint64_t id, const std::string& method, const std::string& payload) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":\"" + payload + "\"}";
}

class BareClient {
 public:
  BareClient(asio::io_context& io, const std::string& path) : ws_(io) {
    ws_.next_layer().connect(asio::local::stream_protocol::endpoint(path));
    ws_.read_message_max(32 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.handshake("localhost", "/");
    ws_.text(true);
  }
  std::size_t exchange(const std::string& text) { return exchange_text(text).size(); }
  // The answer, copied out as the client under test copies it.
  std::string exchange_text(const std::string& text) {
    ws_.write(asio::buffer(text));
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

 private:
  beast::websocket::stream<asio::local::stream_protocol::socket, false> ws_;
  beast::flat_buffer buffer_;
};

// The same exchange written asynchronously on an I/O thread, as any client
// that must not block its thread is: what waiting through the reactor costs
// on this machine, below any design of ours.
class BareAsyncClient {
 public:
  BareAsyncClient(asio::io_context& io, const std::string& path) : ws_(io) {
    ws_.next_layer().connect(asio::local::stream_protocol::endpoint(path));
    ws_.read_message_max(32 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.handshake("localhost", "/");
    ws_.text(true);
  }
  asio::awaitable<std::size_t> exchange(std::string text) {
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    buffer_.consume(buffer_.size());
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer_.data()).size();
  }

 private:
  beast::websocket::stream<asio::local::stream_protocol::socket, false> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  const std::string small(kSmall, 's');
  const std::string large(kLarge, 'L');
  vorlith_testkit::FakeAppServer fake(json::array({
      {{"on", "small"}, {"reply", {{"result", small}}}},
      {{"on", "large"}, {"reply", {{"result", large}}}},
  }));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [&] { io.run(); });
  if (!thread) fail("no thread");
  auto run = [&](auto awaitable) {
    return asio::co_spawn(io, std::move(awaitable), asio::use_future).get();
  };
  auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  if (!connection) fail(connection.error());
  asio::io_context bare_io;
  BareClient bare(bare_io, fake.socket_path());
  BareAsyncClient bare_async(io, fake.socket_path());
  std::uint64_t bare_id = 0;

  auto ours_requests = [&](const std::string& method, const std::string& payload, int count) {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (int i = 0; i < count; ++i) {
          auto r = co_await connection->request(method, payload, std::chrono::minutes(5));
          if (!r || !r->result) co_return false;
        }
        co_return true;
      }());
      if (!ok) fail("a request failed");
    });
  };
  auto bare_requests = [&](const std::string& method, const std::string& payload, int count) {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < count; ++i) {
        if (bare.exchange(request_text(++bare_id, method, payload)) < payload.size()) fail("short answer");
      }
    });
  };

  auto bare_async_requests = [&](const std::string& method, const std::string& payload, int count) {
    return bench_support::timed_ms([&] {
      bool ok = run([&]() -> asio::awaitable<bool> {
        for (int i = 0; i < count; ++i) {
          if (co_await bare_async.exchange(request_text(++bare_id, method, payload)) < payload.size()) co_return false;
        }
        co_return true;
      }());
      if (!ok) fail("short answer");
    });
  };

  // A second argument names one side to run alone, over and over, for a
  // profiler or a system-call count to look at.
  const std::string side = argc > 2 ? argv[2] : "";
  if (!side.empty()) {
    for (int i = 0; i < kRounds; ++i) {
      const double ms = side == "ours"    ? ours_requests("small", small, kRoundTrips)
                        : side == "bare"  ? bare_requests("small", small, kRoundTrips)
                                          : bare_async_requests("small", small, kRoundTrips);
      std::fprintf(stderr, "%s %.2f\n", side.c_str(), ms);
    }
    only = "none";
  }

  if (only.empty() || only == "small") {
    const auto small_m = bench_support::rotate(
        kRounds, {[&] { return ours_requests("small", small, kRoundTrips); },
                  [&] { return bare_requests("small", small, kRoundTrips); },
                  [&] { return bare_async_requests("small", small, kRoundTrips); }});
    bench_support::report_ratio_ms("app_server_roundtrip: 1KiB round trips", "bare", {small_m[0], small_m[1]}, 1.3,
                                   bench_support::field("count", kRoundTrips, "%.0f") +
                                       bench_support::field("bare_async_ms", small_m[2], "%.2f") +
                                       bench_support::field("ratio_to_bare_async", small_m[0] / small_m[2]));
    std::fflush(stdout);
  }

  if (only.empty() || only == "large") {
    // Beside them the floor the client cannot go below: the same exchange
    // with the answer read once by the strict JSON reader, as every answer
    // must be before its result is handed on.
    auto bare_parsed = [&] {
      return bench_support::timed_ms([&] {
        const std::string answer = bare.exchange_text(request_text(++bare_id, "large", large));
        vorlith_core::json::TextReader reader(answer);
        json value;
        if (!reader.parse_value(value) || !reader.end() || !value.contains("result")) fail("bare answer");
      });
    };
    const auto large_m = bench_support::rotate(
        kRounds, {[&] { return ours_requests("large", large, 1); }, [&] { return bare_requests("large", large, 1); },
                  bare_parsed});
    bench_support::report_ratio_ms("app_server_roundtrip: 16MiB each way", "bare", {large_m[0], large_m[1]}, 1.2,
                                   bench_support::field("bare_and_strict_parse_ms", large_m[2], "%.2f") +
                                       bench_support::field("ratio_to_bare_and_parse", large_m[0] / large_m[2]));
    std::fflush(stdout);

  }

  connection = {};
  work.reset();
  io.stop();
  thread->join();
  return 0;
}
