// Companion server costs, each beside a bare Beast TLS server on the same
// server configuration in the same run, alternating, compared by medians
// (one JSON line per pair). Run it under `taskset -c 0,1` and without, for
// two cores and all of them.
//  - Fan-out: 64 authenticated phones and a 100 KB snapshot broadcast: the
//    time until all 64 hold it, beside a bare server writing the same bytes
//    to 64 WebSocket connections. Target ratio 1.5.
//  - Admission: 64 phones connecting at once, each through TLS, the
//    upgrade, the hello and the token challenge until the server counts it,
//    beside 64 bare TLS handshakes with the same SSL_CTX. Target ratio 1.5.
#include <sched.h>

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_companion/server.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_testkit/phone_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace server = vorlith_companion::server;
using vorlith_testkit::PhoneClient;

constexpr int kPhones = 64;
constexpr std::size_t kSnapshotBytes = 100'000;
constexpr const char* kToken = "bench-token";

void fail(const char* what) {
  std::fprintf(stderr, "bench-companion_server: %s failed\n", what);
  std::exit(1);
}

class NullSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view, const std::optional<std::string>&) override {}
};

// Counts frames that 64 reading phones receive.
struct Readers {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t frames = 0;
  std::vector<vorlith_platform::ThreadHandle> threads;

  void start(std::vector<PhoneClient>& phones) {
    for (auto& phone : phones) {
      auto thread = vorlith_platform::spawn_named_thread("bench-phone", [this, &phone] {
        for (;;) {
          auto frame = phone.read();
          if (frame.kind != vorlith_testkit::PhoneFrame::Kind::Text) return;
          std::lock_guard lock(mutex);
          ++frames;
          changed.notify_all();
        }
      });
      if (!thread) fail("reader thread");
      threads.push_back(std::move(*thread));
    }
  }
  void wait(std::uint64_t target) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return frames >= target; });
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

// The bare side: a Beast TLS WebSocket server on one thread that accepts
// connections, counts finished TLS handshakes, and writes a text to every
// upgraded connection on request.
class BareServer {
 public:
  explicit BareServer(SSL_CTX* context) : tls_(context) {
    SSL_CTX_up_ref(context);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(128);
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    auto thread = vorlith_platform::spawn_named_thread("bench-bare", [this] { io_.run(); });
    if (!thread) fail("bare server thread");
    thread_ = std::move(*thread);
  }
  ~BareServer() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  // Upgrades connections to WebSocket (else only the TLS handshake).
  std::atomic<bool> upgrade{true};
  std::atomic<int> handshakes{0};
  std::uint16_t port = 0;

  void broadcast(std::shared_ptr<const std::string> text) {
    asio::post(io_, [this, text] {
      for (auto& ws : streams_) asio::co_spawn(io_, write(ws, text), asio::detached);
    });
  }
  void drop_all() {
    asio::post(io_, [this] { streams_.clear(); });
  }

 private:
  using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
  asio::awaitable<void> write(std::shared_ptr<Ws> ws, std::shared_ptr<const std::string> text) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket), tls_);
    auto [error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    ++handshakes;
    if (!upgrade) {
      streams_.push_back(ws);
      co_return;
    }
    ws->write_buffer_bytes(131072);
    auto [accepted] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    streams_.push_back(ws);
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_{1};
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<Ws>> streams_;
  vorlith_platform::ThreadHandle thread_;
};

std::vector<PhoneClient> connect_all(std::uint16_t port, bool authenticate) {
  std::vector<std::optional<PhoneClient>> slots(kPhones);
  std::vector<vorlith_platform::ThreadHandle> threads;
  for (int i = 0; i < kPhones; ++i) {
    auto thread = vorlith_platform::spawn_named_thread("bench-connect", [&, i] {
      auto phone = PhoneClient::connect(port);
      if (!phone) return;
      if (authenticate && !phone->authenticate(kToken)) return;
      slots[static_cast<std::size_t>(i)].emplace(std::move(*phone));
    });
    if (!thread) fail("connect thread");
    threads.push_back(std::move(*thread));
  }
  for (auto& t : threads) t.join();
  std::vector<PhoneClient> phones;
  for (auto& slot : slots) {
    if (!slot) fail("phone connect");
    phones.push_back(std::move(*slot));
  }
  return phones;
}

void wait_until(const std::function<bool()>& holds) {
  while (!holds()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// The cores this process may run on (taskset narrows them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void report(const char* operation, const char* baseline, bench_support::Sides sides) {
  std::printf(
      "{\"operation\":\"%s\",\"median_ms\":%.2f,\"baseline\":\"%s\",\"baseline_median_ms\":%.2f,\"ratio\":%.2f,"
      "\"cores\":%u}\n",
      operation, sides.ours, baseline, sides.baseline, sides.ours / sides.baseline, usable_cores());
  std::fflush(stdout);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("companion-server-bench");
  server::CompanionServiceState state;
  state.profile_path = scratch.base / "companion";
  auto sink = std::make_shared<NullSink>();
  auto summary = server::start_companion_server(state, {kToken, 29280, 29399}, sink);
  if (!summary) {
    std::fprintf(stderr, "start: %s\n", summary.error().c_str());
    return 1;
  }
  SSL_CTX* context = nullptr;
  {
    // The run's own server configuration, loaded again for the bare side.
    auto identity = vorlith_companion::tls_identity::load_companion_tls_identity(
        [&] {
          std::FILE* f = std::fopen((*state.profile_path / "companion-tls-identity.json").c_str(), "rb");
          std::string text;
          char buf[4096];
          std::size_t n;
          while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
          if (f) std::fclose(f);
          return text;
        }());
    if (!identity) fail("identity load");
    context = identity->server_context.get();
    SSL_CTX_up_ref(context);
  }
  BareServer bare(context);
  SSL_CTX_free(context);

  // Fan-out.
  {
    auto ours = connect_all(state.server->port, true);
    wait_until([&] { return state.server->client_count() == kPhones; });
    auto theirs = connect_all(bare.port, false);
    Readers our_readers, bare_readers;
    our_readers.start(ours);
    bare_readers.start(theirs);
    std::string snapshot(kSnapshotBytes, 's');
    int round = 0;
    auto sides = bench_support::alternate(
        21,
        [&] {
          auto target = our_readers.count() + kPhones;
          std::string text = snapshot;
          text[0] = static_cast<char>('a' + (++round % 26));
          return bench_support::timed_ms([&] {
            server::broadcast_companion_state(state, std::move(text));
            our_readers.wait(target);
          });
        },
        [&] {
          auto target = bare_readers.count() + kPhones;
          auto text = std::make_shared<const std::string>(snapshot);
          return bench_support::timed_ms([&] {
            bare.broadcast(text);
            bare_readers.wait(target);
          });
        },
        2);
    report("broadcast_100kb_to_64_phones", "bare_beast_tls_write_to_64", sides);
    for (auto& p : ours) p.drop();
    for (auto& p : theirs) p.drop();
    for (auto& t : our_readers.threads) t.join();
    for (auto& t : bare_readers.threads) t.join();
    bare.drop_all();
    wait_until([&] { return state.server->client_count() == 0; });
  }

  // Admission.
  {
    bare.upgrade = false;
    auto sides = bench_support::alternate(
        11,
        [&] {
          std::vector<PhoneClient> phones;
          double ms = bench_support::timed_ms([&] {
            phones = connect_all(state.server->port, true);
            wait_until([&] { return state.server->client_count() == kPhones; });
          });
          for (auto& p : phones) p.drop();
          wait_until([&] { return state.server->client_count() == 0; });
          return ms;
        },
        [&] {
          std::vector<PhoneClient> phones;
          int before = bare.handshakes.load();
          double ms = bench_support::timed_ms([&] {
            // The phone's connect also asks for the upgrade, which the bare
            // side never answers: the handshakes alone are timed, each phone
            // on its own thread, until the server has finished all 64.
            std::vector<vorlith_platform::ThreadHandle> threads;
            std::vector<std::unique_ptr<asio::io_context>> ios;
            std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> streams;
            asio::ssl::context client(asio::ssl::context::tls_client);
            for (int i = 0; i < kPhones; ++i) {
              ios.push_back(std::make_unique<asio::io_context>(1));
              streams.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(*ios.back(), client));
            }
            for (int i = 0; i < kPhones; ++i) {
              auto thread = vorlith_platform::spawn_named_thread("bench-tls", [&, i] {
                auto& stream = *streams[static_cast<std::size_t>(i)];
                beast::error_code error;
                stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bare.port), error);
                if (!error) stream.handshake(asio::ssl::stream_base::client, error);
              });
              if (!thread) fail("tls thread");
              threads.push_back(std::move(*thread));
            }
            for (auto& t : threads) t.join();
            wait_until([&] { return bare.handshakes.load() - before >= kPhones; });
          });
          bare.drop_all();
          return ms;
        },
        1);
    report("admit_64_concurrent_phones", "bare_tls_handshakes_64", sides);
  }
  server::stop_companion_server(state);
  return 0;
}
