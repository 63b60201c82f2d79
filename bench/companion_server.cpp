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
//    A third side in the same rounds is the floor the protocol needs: a
//    bare Beast server's TLS handshake, WebSocket upgrade and one exchange
//    of a hello and an answer. All three sides use the same phones, each
//    made (its own client TLS configuration, context and socket) and given
//    a thread of its own before the clock starts; the clock runs from the
//    start signal until the server has counted all 64. It runs before the
//    fan-out, while the run keeps no snapshot: an admitted phone is sent
//    the kept one, 64 frames no side of the baseline writes.
// Every row carries the machine's load averages, read as it is printed.
#include <sched.h>

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>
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
#include <fstream>
#include <functional>
#include <future>
#include <latch>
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
constexpr auto kGiveUp = std::chrono::seconds(120);

using bench_support::fail;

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
      if (!thread) fail("reader thread failed");
      threads.push_back(std::move(*thread));
    }
  }
  void wait(std::uint64_t target) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kGiveUp, [&] { return frames >= target; }))
      fail("waiting for the phones' frames failed");
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

// The bare side: a Beast TLS WebSocket server on one thread. Each
// connection takes the TLS handshake and then, by the server's mode, stops
// there (Tls), upgrades and waits for texts to write (Fanout), or upgrades,
// writes the hello and reads one answer (Floor). `done` counts finished
// handshakes (Tls) or read answers (Floor); `upgraded` counts upgraded
// connections (Fanout).
class BareServer {
 public:
  enum class Mode { Tls, Fanout, Floor };

  BareServer(SSL_CTX* context, std::string hello) : tls_(context), hello_(std::move(hello)) {
    SSL_CTX_up_ref(context);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(128);
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    auto thread = vorlith_platform::spawn_named_thread("bench-bare", [this] { io_.run(); });
    if (!thread) fail("bare server thread failed");
    thread_ = std::move(*thread);
  }
  ~BareServer() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::atomic<Mode> mode{Mode::Fanout};
  std::atomic<int> done{0};
  std::atomic<int> upgraded{0};
  // Writes begun and not yet completed: a stream takes one write at a time.
  std::atomic<int> writes_pending{0};
  std::uint16_t port = 0;

  void broadcast(std::shared_ptr<const std::string> text) {
    asio::post(io_, [this, text] {
      for (auto& ws : streams_) {
        ++writes_pending;
        asio::co_spawn(io_, write(ws, text), asio::detached);
      }
    });
  }
  // Closes every kept connection, and is back once they are closed.
  void drop_all() {
    std::promise<void> dropped;
    asio::post(io_, [this, &dropped] {
      streams_.clear();
      dropped.set_value();
    });
    dropped.get_future().wait();
    done = 0;
    upgraded = 0;
  }

 private:
  using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
  asio::awaitable<void> write(std::shared_ptr<Ws> ws, std::shared_ptr<const std::string> text) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    --writes_pending;
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ws = std::make_shared<Ws>(std::move(socket), tls_);
    auto [error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    const Mode now = mode;
    if (now == Mode::Tls) {
      ++done;
      streams_.push_back(ws);
      co_return;
    }
    if (now == Mode::Fanout) ws->write_buffer_bytes(131072);
    auto [accept_error] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    streams_.push_back(ws);
    if (now == Mode::Fanout) {
      ++upgraded;
      co_return;
    }
    ws->text(true);
    auto [write_error, written] = co_await ws->async_write(asio::buffer(hello_), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return;
    beast::flat_buffer answer;
    auto [read_error, read] = co_await ws->async_read(answer, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (!read_error) ++done;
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
  std::string hello_;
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
    if (!thread) fail("connect thread failed");
    threads.push_back(std::move(*thread));
  }
  for (auto& t : threads) t.join();
  std::vector<PhoneClient> phones;
  for (auto& slot : slots) {
    if (!slot) fail("phone connect failed");
    phones.push_back(std::move(*slot));
  }
  return phones;
}

// Polls `holds`; a wait that outlasts kGiveUp ends the benchmark, which
// must fail rather than hang.
void wait_until(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) fail("a wait failed");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// 64 phones made beforehand, each on a thread of its own that waits for the
// start; `work` connects one (false when it failed). The milliseconds from
// the start until `all_in` holds; the phones are handed back for clean-up.
double timed_admission(std::vector<PhoneClient>& phones, const std::function<bool(PhoneClient&)>& work,
                       const std::function<bool()>& all_in) {
  phones.clear();
  for (int i = 0; i < kPhones; ++i) phones.push_back(PhoneClient::unconnected());
  std::latch ready(kPhones);
  std::latch go(1);
  std::atomic<int> failed{0};
  std::vector<vorlith_platform::ThreadHandle> threads;
  for (auto& phone : phones) {
    auto thread = vorlith_platform::spawn_named_thread("bench-admit", [&] {
      ready.count_down();
      go.wait();
      if (!work(phone)) ++failed;
    });
    if (!thread) fail("phone thread failed");
    threads.push_back(std::move(*thread));
  }
  ready.wait();
  double ms = bench_support::timed_ms([&] {
    go.count_down();
    wait_until([&] { return failed.load() > 0 || all_in(); });
  });
  for (auto& t : threads) t.join();
  if (failed.load() > 0) fail("phone admission failed");
  return ms;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The cores this process may run on (taskset narrows them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void report(const char* operation, const char* baseline, bench_support::Sides sides, bench_support::Target target) {
  bench_support::print_result(
      {.benchmark = operation,
       .figure = sides.ours,
       .unit = "ms",
       .target = target,
       .floor = baseline,
       .floor_figure = sides.baseline,
       .fields = bench_support::field("cores", usable_cores(), "%.0f") + bench_support::field("load", load_average())});
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("companion-server-bench");
  server::CompanionServiceState state;
  state.profile_path = scratch.base / "companion";
  auto sink = std::make_shared<NullSink>();
  auto summary = server::start_companion_server(state, {kToken, 29280, 29399}, sink);
  if (!summary) bench_support::fail("start: " + summary.error());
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
    if (!identity) fail("identity load failed");
    context = identity->server_context.get();
    SSL_CTX_up_ref(context);
  }
  // The floor's hello: the run's hello in shape and size.
  std::string hello = R"({"app":"vorlith","capabilities":["action_results_v1"],"deviceName":")" +
                      server::companion_device_name("/etc/machine-info", "bench") + R"(","nonce":")" +
                      std::string(64, '0') + R"(","protocolVersion":3,"type":"hello"})";
  BareServer bare(context, hello);
  SSL_CTX_free(context);

  // Admission, first: an admitted phone is sent the run's kept snapshot, and
  // the fan-out below leaves a 100 KB one kept, which the floor's sides
  // would not send.
  {
    std::vector<PhoneClient> phones;
    auto ours = [&] {
      double ms = timed_admission(
          phones, [&](PhoneClient& phone) { return phone.open(state.server->port) && phone.authenticate(kToken); },
          [&] { return state.server->client_count() == kPhones; });
      for (auto& p : phones) p.drop();
      wait_until([&] { return state.server->client_count() == 0; });
      return ms;
    };
    auto floor = [&] {
      bare.mode = BareServer::Mode::Floor;
      double ms = timed_admission(
          phones, [&](PhoneClient& phone) { return phone.open(bare.port) && phone.authenticate(kToken); },
          [&] { return bare.done.load() == kPhones; });
      bare.drop_all();
      return ms;
    };
    auto tls = [&] {
      bare.mode = BareServer::Mode::Tls;
      double ms = timed_admission(
          phones, [&](PhoneClient& phone) { return phone.open_tls(bare.port).has_value(); },
          [&] { return bare.done.load() == kPhones; });
      bare.drop_all();
      return ms;
    };
    auto medians = bench_support::rotate(21, {ours, floor, tls}, 2);
    report("admit_64_concurrent_phones", "bare_tls_handshakes_64", {medians[0], medians[2]},
           bench_support::Target::ratio_at_most(1.5));
    report("floor_tls_upgrade_hello_answer_64", "bare_tls_handshakes_64", {medians[1], medians[2]},
           bench_support::Target::none());
    report("admit_64_concurrent_phones", "floor_tls_upgrade_hello_answer_64", {medians[0], medians[1]},
           bench_support::Target::none());
  }

  // Fan-out.
  {
    auto ours = connect_all(state.server->port, true);
    wait_until([&] { return state.server->client_count() == kPhones; });
    bare.mode = BareServer::Mode::Fanout;
    auto theirs = connect_all(bare.port, false);
    // A phone's upgrade is done before the server has kept its stream.
    wait_until([&] { return bare.upgraded.load() == kPhones; });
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
          // The last round's writes may still be completing after their
          // bytes arrived; a second write on a stream must not start then.
          wait_until([&] { return bare.writes_pending.load() == 0; });
          auto target = bare_readers.count() + kPhones;
          auto text = std::make_shared<const std::string>(snapshot);
          return bench_support::timed_ms([&] {
            bare.broadcast(text);
            bare_readers.wait(target);
          });
        },
        2);
    report("broadcast_100kb_to_64_phones", "bare_beast_tls_write_to_64", sides,
           bench_support::Target::ratio_at_most(1.5));
    for (auto& p : ours) p.drop();
    for (auto& p : theirs) p.drop();
    for (auto& t : our_readers.threads) t.join();
    for (auto& t : bare_readers.threads) t.join();
    bare.drop_all();
    wait_until([&] { return state.server->client_count() == 0; });
  }
  server::stop_companion_server(state);
  return 0;
}
