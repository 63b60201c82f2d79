// One phone's connection: TLS and the WebSocket upgrade, the hello, the
// token challenge or a pairing, then the session that relays the run's
// broadcast to the phone and the phone's input and commands to the front
// end. Every wait of a connection is one timer (`wake`), cancelled by
// whatever the connection may have to act on: the phone's next message,
// a broadcast text, the stop of the run, a pairing decision. A reader task
// takes one message at a time off the stream and waits until the
// connection has taken it, so a phone cannot queue up more than that.
#include <poll.h>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>

#include "server_run.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_companion::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
namespace log = vorlith_core::log;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUnauthorized = R"({"type":"error","message":"unauthorized"})";
constexpr std::string_view kPairingRejected = R"({"type":"error","message":"pairing_rejected"})";
constexpr std::string_view kPong = R"({"type":"pong"})";
constexpr std::string_view kInvalidRequestId = R"({"type":"error","message":"invalid action request id"})";
constexpr auto kSessionWake = std::chrono::seconds(5);
constexpr std::size_t kMaxProofBytes = 8192;

// The pairing frame: exactly these two keys, or the array [type, proof].
struct PairFrame {
  std::string type;
  std::string proof;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<PairFrame>("PairFrame", r::UnknownKeys::Reject, r::field("type", &PairFrame::type),
                                                 r::field("proof", &PairFrame::proof));
    return d;
  }
};

using WsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

struct Inbound {
  enum class Kind { Text, Binary, Ping, Pong, End, TooBig };
  Kind kind;
  std::string data;
};

struct Connection {
  Connection(tcp::socket socket, detail::RunContext& run)
      : ws(std::move(socket), run.tls),
        wake(ws.get_executor()),
        reader_wake(ws.get_executor()),
        registration(*run.shared, wake) {}

  WsStream ws;
  asio::steady_timer wake;
  asio::steady_timer reader_wake;
  detail::WaiterRegistration registration;
  std::deque<Inbound> inbox;
  bool reader_done = false;
  bool closing = false;

  void push(Inbound message) {
    inbox.push_back(std::move(message));
    wake.cancel();
  }
  Inbound pop() {
    Inbound message = std::move(inbox.front());
    inbox.pop_front();
    reader_wake.cancel();
    return message;
  }
  void close_socket() {
    closing = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    reader_wake.cancel();
  }
  // Waits until something may have changed or `until` passes; true when
  // the time passed.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point until) {
    wake.expires_at(until);
    auto [error] = co_await wake.async_wait(kNoThrow);
    co_return !error;
  }
};

asio::awaitable<void> read_loop(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer(detail::kMaxMessageBytes);
  while (!c->closing) {
    buffer.clear();
    auto [error, size] = co_await c->ws.async_read(buffer, kNoThrow);
    (void)size;
    if (error) {
      // The read buffer's bound is the message limit; running into it
      // leaves the stream able to carry the refusal.
      c->push({error == websocket::error::buffer_overflow ? Inbound::Kind::TooBig : Inbound::Kind::End, {}});
      break;
    }
    c->push({c->ws.got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary, beast::buffers_to_string(buffer.data())});
    while (!c->inbox.empty() && !c->closing) {
      c->reader_wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await c->reader_wake.async_wait(kNoThrow);
    }
  }
  c->reader_done = true;
  c->wake.cancel();
}

// Sends one frame and waits up to the send timer for it to be written.
// A frame not written in time closes the connection's socket, so nothing
// else of it goes out after it. The frames before admission (the hello and
// the refusals) are bounded by it too: a peer that never reads them would
// otherwise keep its place among the unauthenticated for good.
asio::awaitable<bool> send_companion_frame(Connection& c, std::string_view text, std::chrono::milliseconds limit) {
  asio::steady_timer timer(c.ws.get_executor());
  auto expired = std::make_shared<bool>(false);
  timer.expires_after(limit);
  timer.async_wait([&c, expired](beast::error_code error) {
    if (error) return;
    *expired = true;
    c.close_socket();
  });
  c.ws.text(true);
  auto [error, written] = co_await c.ws.async_write(asio::buffer(text.data(), text.size()), kNoThrow);
  (void)written;
  timer.cancel();
  co_return !error && !*expired;
}

// After refusing a phone whose message was not read to its end: the
// unread bytes would make the close a reset, which can discard the refusal
// before the phone reads it. So the sending side closes first and what
// still comes is read and dropped for up to a second.
asio::awaitable<void> drain_before_close(Connection& c) {
  auto& socket = beast::get_lowest_layer(c.ws);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(c.ws.get_executor());
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&c](beast::error_code error) {
    if (!error) c.close_socket();
  });
  std::array<char, 4096> discard{};
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(discard), kNoThrow);
    (void)size;
    if (error) break;
  }
  timer.cancel();
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  if (!reader.parse_value(value) || !reader.end()) return std::nullopt;
  return value;
}

bool is_text(const nlohmann::json& value, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= max_bytes && text.find('\0') == std::string::npos;
}

bool equal_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::int64_t unix_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

void cleanse(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

enum class PhaseOutcome { Admitted, Ended };

// Waits for a decision on the pairing of `c`, answering keep-alives.
asio::awaitable<std::optional<pairing_requests::PairingDecision>> await_pairing_decision(
    Connection& c, detail::RunContext& run, pairing_requests::PairingReplyReceiver& receiver) {
  using namespace asio::experimental::awaitable_operators;
  auto& shared = *run.shared;
  const auto deadline = std::chrono::steady_clock::now() + run.pairing_wait;
  for (;;) {
    if (shared.stopped.load() || shared.stop_signal.load()) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    if (!c.inbox.empty()) {
      auto message = c.pop();
      if (message.kind == Inbound::Kind::Ping || message.kind == Inbound::Kind::Pong) continue;
      if (message.kind != Inbound::Kind::Text) co_return std::nullopt;
      auto value = parse_json(message.data);
      if (!value || !value->is_object() || value->value("type", nlohmann::json()) != "ping") co_return std::nullopt;
      auto ponged = co_await send_companion_frame(c, kPong, run.timers.send);
      if (!ponged) co_return std::nullopt;
      continue;
    }
    if (c.reader_done) co_return std::nullopt;
    c.wake.expires_at(deadline);
    auto outcome = co_await (receiver.receive() || c.wake.async_wait(kNoThrow));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  }
}

// Whether the phone has gone already: its stream ended, or its side of
// the connection is shut.
bool peer_has_closed(Connection& c) {
  if (c.reader_done) return true;
  for (const auto& message : c.inbox)
    if (message.kind == Inbound::Kind::End) return true;
  pollfd peer{beast::get_lowest_layer(c.ws).native_handle(), POLLRDHUP, 0};
  return ::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Marks the address's pairing as pending for as long as the wait lasts.
class PendingMark {
 public:
  PendingMark(detail::RunContext& run, const std::string& address) : run_(run), address_(address) {
    run_.addresses.at(address_).pairing = true;
  }
  ~PendingMark() {
    run_.addresses.at(address_).pairing = false;
    run_.addresses.settle(address_);
  }
  PendingMark(const PendingMark&) = delete;
  PendingMark& operator=(const PendingMark&) = delete;

 private:
  detail::RunContext& run_;
  const std::string& address_;
};

// Makes room among the run's few pairing waits: the oldest that nobody
// has taken up yet (no verification begun, no answer) gives way, and its
// phone is told as on any rejection. A waiting request the front end is
// working on keeps its place. False when every wait is taken up.
bool make_pairing_room(detail::RunContext& run) {
  for (auto it = run.pairing_waits.begin(); it != run.pairing_waits.end(); ++it) {
    auto withdrawn = run.pairing_requests->withdraw_untouched(*it);
    if (withdrawn && *withdrawn) {
      run.pairing_waits.erase(it);
      return true;
    }
  }
  return false;
}

// A pairing wait's place among the run's few, from its start to its end.
class PairingWaitPlace {
 public:
  PairingWaitPlace(detail::RunContext& run, std::string connection_id) : run_(run), id_(std::move(connection_id)) {
    run_.pairing_waits.push_back(id_);
  }
  ~PairingWaitPlace() { std::erase(run_.pairing_waits, id_); }
  PairingWaitPlace(const PairingWaitPlace&) = delete;
  PairingWaitPlace& operator=(const PairingWaitPlace&) = delete;

 private:
  detail::RunContext& run_;
  std::string id_;
};

asio::awaitable<PhaseOutcome> pair(Connection& c, detail::RunContext& run, detail::UnauthenticatedHold& hold,
                                   const std::string& nonce, std::string proof) {
  const std::string& address = hold.address();
  // One pairing at a time per address and only so many per address
  // lately: otherwise the phone is told at once and the front end hears
  // nothing.
  if (!run.addresses.may_pair(address)) {
    co_await send_companion_frame(c, kPairingRejected, run.timers.send);
    co_return PhaseOutcome::Ended;
  }
  // A phone that asked and left at once is no request for the user.
  if (peer_has_closed(c)) co_return PhaseOutcome::Ended;
  // Many addresses asking to pair would otherwise hold every wait for its
  // whole length and turn a real phone away.
  if (run.pairing_waits.size() >= static_cast<std::size_t>(std::max(run.limits.pairings, 0)) &&
      !make_pairing_room(run)) {
    co_await send_companion_frame(c, kPairingRejected, run.timers.send);
    co_return PhaseOutcome::Ended;
  }
  PendingMark pending_mark(run, address);
  hold.pairing();
  auto connection_id = private_files::random_hex_nonce();
  if (!connection_id) co_return PhaseOutcome::Ended;
  auto reply = pairing_requests::make_pairing_reply();
  pairing_requests::PendingPairing pending;
  pending.reply.emplace(std::move(reply.sender));
  pending.server_nonce = nonce;
  pending.proof = std::move(proof);
  pending.run_id = run.run_id;
  PairingWaitPlace place(run, *connection_id);
  if (!run.pairing_requests->insert(*connection_id, std::move(pending))) co_return PhaseOutcome::Ended;
  nlohmann::json event = {{"connectionId", *connection_id}, {"runId", run.run_id}};
  run.addresses.pairing_raised(address);
  run.events->emit("companion-pairing-request", event.dump());

  auto decision = co_await await_pairing_decision(c, run, reply.receiver);
  (void)run.pairing_requests->remove(*connection_id);

  bool admitted = false;
  if (decision && decision->approved && decision->remember) {
    if (!run.shared->stopped.load() && decision->verification) {
      trusted_devices::TrustedDevice device{decision->verification->user_id, decision->verification->device_public_key,
                                            decision->verification->device_name, unix_seconds()};
      admitted = trusted_devices::add_trusted_device(run.profile_dir, run.profile_identity, device).has_value();
    }
  } else if (decision && decision->approved) {
    admitted = true;
  }
  if (!admitted) {
    co_await send_companion_frame(c, kPairingRejected, run.timers.send);
    co_return PhaseOutcome::Ended;
  }
  co_return PhaseOutcome::Admitted;
}

// The reply to one text message of the session, if any.
std::optional<std::string> handle_session_text(detail::RunContext& run, std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object() || value->empty()) return std::nullopt;
  auto request_id = value->find("requestId");
  if (request_id != value->end() &&
      !(request_id->is_string() && private_files::is_uuid_text(request_id->get_ref<const std::string&>())))
    return std::string(kInvalidRequestId);
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "ping") return std::string(kPong);
  if (kind != "input" && kind != "command") return std::nullopt;
  if (validate_companion_client_message(*value)) {
    run.events->emit(kind == "input" ? "companion-input" : "companion-command", value->dump());
    return std::nullopt;
  }
  if (request_id != value->end())
    return nlohmann::json{{"accepted", false}, {"requestId", *request_id}, {"type", "action_result"}}.dump();
  return nlohmann::json{{"message", "invalid " + kind + " request"}, {"type", "error"}}.dump();
}

asio::awaitable<void> session(Connection& c, detail::RunContext& run) {
  auto& shared = *run.shared;
  std::uint64_t cursor;
  // The snapshot and the broadcast's position are read together, as a
  // broadcast sets and publishes under the snapshot's lock: a snapshot
  // sent as the first is never sent again from the broadcast.
  std::optional<std::string> snapshot;
  {
    std::lock_guard snapshot_lock(shared.snapshot_mutex);
    snapshot = shared.latest_snapshot;
    std::lock_guard lock(shared.ring_mutex);
    cursor = shared.next_seq;
  }
  const auto count = shared.client_count.fetch_add(1) + 1;
  run.events->emit("companion-clients", std::to_string(count));
  log::info(kLogTarget, "companion: client connected ({} total)", count);

  bool snapshot_sent = true;
  if (snapshot) {
    snapshot_sent = co_await send_companion_frame(c, *snapshot, run.timers.send);
  }
  if (!snapshot_sent) {
    log::info(kLogTarget, "companion: client stalled on the initial snapshot, dropping");
    detail::emit_companion_clients(shared, *run.events);
    co_return;
  }
  auto last_activity = std::chrono::steady_clock::now();
  auto turn_start = last_activity;
  for (;;) {
    if (shared.stopped.load()) break;
    bool acted = false;
    // A text of the broadcast, if one is waiting.
    std::shared_ptr<const std::string> text;
    bool lagged = false;
    {
      std::lock_guard lock(shared.ring_mutex);
      if (cursor < shared.first_held_seq_locked()) {
        lagged = true;
      } else if (cursor < shared.next_seq) {
        text = shared.texts[cursor - shared.first_held_seq_locked()];
        ++cursor;
      }
    }
    if (lagged) {
      asio::steady_timer timer(c.ws.get_executor());
      timer.expires_after(run.timers.send);
      timer.async_wait([&c](beast::error_code error) {
        if (!error) c.close_socket();
      });
      co_await c.ws.async_close(websocket::close_reason(), kNoThrow);
      timer.cancel();
      break;
    }
    if (text) {
      acted = true;
      auto sent = co_await send_companion_frame(c, *text, run.timers.send);
      if (!sent) break;
    }
    // The phone's next message, if one is waiting.
    if (!c.inbox.empty()) {
      acted = true;
      auto message = c.pop();
      if (message.kind == Inbound::Kind::End || message.kind == Inbound::Kind::TooBig) break;
      last_activity = std::chrono::steady_clock::now();
      if (message.kind == Inbound::Kind::Text) {
        if (auto reply = handle_session_text(run, message.data)) {
          auto replied = co_await send_companion_frame(c, *reply, run.timers.send);
          if (!replied) break;
        }
      }
    } else if (c.reader_done) {
      break;
    }
    if (acted) {
      turn_start = std::chrono::steady_clock::now();
      continue;
    }
    auto woke = co_await c.wait_until(turn_start + kSessionWake);
    if (woke) {
      turn_start = std::chrono::steady_clock::now();
      if (turn_start - last_activity >= run.timers.idle) {
        log::info(kLogTarget, "companion: reaping idle client");
        break;
      }
    }
  }
  detail::emit_companion_clients(shared, *run.events);
}

}  // namespace

namespace detail {

void emit_companion_clients(RunShared& shared, vorlith_core::EventSink& events) {
  auto current = shared.client_count.load();
  std::uint64_t next;
  do {
    next = current == 0 ? 0 : current - 1;
  } while (!shared.client_count.compare_exchange_weak(current, next));
  events.emit("companion-clients", std::to_string(next));
  log::info(kLogTarget, "companion: client disconnected ({} remaining)", next);
}

asio::awaitable<void> companion_connection(tcp::socket stream, UnauthenticatedHold hold,
                                           std::shared_ptr<RunContext> run) {
  // Its place was taken before the task began.
  if (hold.evicted()) co_return;
  auto c = std::make_shared<Connection>(std::move(stream), *run);
  hold.on_evict([weak = std::weak_ptr<Connection>(c)] {
    if (auto connection = weak.lock()) connection->close_socket();
  });
  struct Closer {
    Connection& c;
    ~Closer() { c.close_socket(); }
  } closer{*c};

  // Secure channel: TLS and the upgrade within the handshake timer.
  {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer guard(c->ws.get_executor());
    guard.expires_after(run->timers.handshake);
    guard.async_wait([c, timed_out](beast::error_code error) {
      if (error) return;
      *timed_out = true;
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
    });
    std::string failure;
    // A full pool of connections not yet admitted closes first those whose
    // peer has sent nothing, so the first bytes are a step of the login:
    // waited for here, as the TLS handshake would take them unseen. Bytes
    // already waiting are seen at once, as their readiness may have been
    // reported before anything waited for it.
    auto& socket = beast::get_lowest_layer(c->ws);
    if (!detail::bytes_waiting(socket.native_handle())) {
      auto [quiet] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      (void)quiet;
    }
    hold.stepped();
    auto [tls_error] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (tls_error) {
      failure = tls_error.message();
    } else {
      hold.stepped();
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      auto [read_error, read] = co_await http::async_read(c->ws.next_layer(), buffer, request, kNoThrow);
      (void)read;
      if (read_error) {
        failure = read_error.message();
      } else if (request.target() != "/companion") {
        http::response<http::string_body> response(http::status::not_found, request.version());
        response.set(http::field::content_type, "text/plain");
        response.body() = "not found";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(c->ws.next_layer(), response, kNoThrow);
        failure = "the upgrade asked for another path than /companion";
      } else {
        hold.stepped();
        c->ws.read_message_max(0);
        c->ws.auto_fragment(false);
        c->ws.write_buffer_bytes(kMaxMessageBytes);
        c->ws.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::ping) raw->push({Inbound::Kind::Ping, std::string(payload)});
          if (kind == websocket::frame_type::pong) raw->push({Inbound::Kind::Pong, {}});
        });
        auto [accept_error] = co_await c->ws.async_accept(request, kNoThrow);
        if (accept_error) failure = accept_error.message();
      }
    }
    guard.cancel();
    if (hold.evicted()) co_return;
    if (*timed_out) {
      log::warn(kLogTarget, "companion: handshake timed out before completion");
      co_return;
    }
    if (!failure.empty()) {
      log::warn(kLogTarget, "companion: handshake rejected: {}", failure);
      co_return;
    }
  }

  // Hello.
  std::array<std::uint8_t, 32> random{};
  if (auto got = private_files::read_secure_random(random); !got) {
    log::error(kLogTarget, "companion: failed to generate challenge nonce: {}", got.error());
    co_return;
  }
  std::string nonce = vorlith_core::hex_lower(random);
  OPENSSL_cleanse(random.data(), random.size());
  std::string expected;
  struct Wipe {
    std::string& nonce;
    std::string& expected;
    ~Wipe() {
      cleanse(nonce);
      cleanse(expected);
    }
  } wipe{nonce, expected};
  nlohmann::json hello = {{"app", "vorlith"},        {"capabilities", nlohmann::json::array({"action_results_v1"})},
                          {"deviceName", run->device_name}, {"nonce", nonce},
                          {"protocolVersion", 3},    {"type", "hello"}};
  auto greeted = co_await send_companion_frame(*c, hello.dump(), run->timers.send);
  if (!greeted) co_return;
  // The reader starts once the hello is out: a phone answers only the
  // hello's nonce, and a read left pending on the TLS stream while the
  // hello is written made admission measurably slower.
  asio::co_spawn(c->ws.get_executor(), read_loop(c), asio::detached);
  expected = companion_auth_response(nonce, run->token);

  // Authentication: the first message within the timer.
  const auto deadline = std::chrono::steady_clock::now() + run->timers.authentication;
  std::optional<Inbound> first;
  while (!first) {
    if (!c->inbox.empty()) {
      first = c->pop();
      break;
    }
    if (c->reader_done) break;
    auto expired = co_await c->wait_until(deadline);
    if (expired) break;
  }
  if (hold.evicted()) co_return;
  PhaseOutcome outcome = PhaseOutcome::Ended;
  bool refused = true;
  if (first && first->kind == Inbound::Kind::Text) {
    auto value = parse_json(first->data);
    if (value && value->is_object() && value->value("type", nlohmann::json()) == "auth") {
      auto response = value->find("response");
      // A locked-out address's answers are not compared at all, so
      // guessing from it tests nothing until the lockout ends.
      if (!run->addresses.locked(hold.address()) && response != value->end() && response->is_string() &&
          equal_secret(response->get_ref<const std::string&>(), expected)) {
        refused = false;
        outcome = PhaseOutcome::Admitted;
        run->addresses.succeeded(hold.address());
      }
    }
    if (refused) {
      auto frame = vorlith_core::record::from_text<PairFrame>(first->data);
      if (frame && frame->type == "pair" && !frame->proof.empty() && frame->proof.size() <= kMaxProofBytes) {
        refused = false;
        outcome = co_await pair(*c, *run, hold, nonce, std::move(frame->proof));
      }
    }
    cleanse(first->data);
  }
  // An answer that was refused, as opposed to silence or a phone that
  // left: a guess at the token, or as good as one.
  if (refused && first && first->kind != Inbound::Kind::End) run->addresses.failed(hold.address());
  if (refused) {
    if (first && first->kind == Inbound::Kind::TooBig) {
      // The WebSocket layer refuses to write once a read of it failed, so
      // the refusal goes out as one ready-made frame on the TLS stream.
      std::string frame{static_cast<char>(0x81), static_cast<char>(kUnauthorized.size())};
      frame.append(kUnauthorized);
      auto [error, written] = co_await asio::async_write(c->ws.next_layer(), asio::buffer(frame), kNoThrow);
      (void)written;
      if (!error) {
        co_await drain_before_close(*c);
      }
    } else {
      co_await send_companion_frame(*c, kUnauthorized, run->timers.send);
    }
    log::warn(kLogTarget, "companion: client failed challenge, closing");
    co_return;
  }
  if (outcome != PhaseOutcome::Admitted) co_return;
  // Phones that authenticated while the others filled the run's places
  // find none left.
  if (run->sessions_free <= 0) {
    log::warn(kLogTarget, "companion: connection cap reached, dropping {}", hold.peer());
    co_return;
  }
  Permit session_permit(run->sessions_free);
  hold.release();
  cleanse(nonce);
  cleanse(expected);
  co_await session(*c, *run);
}

}  // namespace detail

bool validate_companion_client_message(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  auto only_keys = [&](std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : message.items()) {
      (void)value;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    }
    return true;
  };
  auto has = [&](const char* key) { return message.contains(key); };
  if (*type == "input") {
    if (!only_keys({"type", "tileId", "text", "key", "requestId"})) return false;
    if (!has("tileId") || !is_text(message["tileId"], 128)) return false;
    if (has("text") == has("key")) return false;
    if (has("text")) return is_text(message["text"], 65536);
    const auto& key = message["key"];
    return key.is_string() && (key == "enter" || key == "escape" || key == "ctrl-c");
  }
  if (*type != "command") return false;
  auto action = message.find("action");
  if (action == message.end() || !action->is_string()) return false;
  if (*action == "create_terminal") return only_keys({"type", "action", "requestId"});
  if (*action == "create_frame") {
    if (!only_keys({"type", "action", "path", "requestId"})) return false;
    if (!has("path") || !is_text(message["path"], 4096)) return false;
    return message["path"].get_ref<const std::string&>().front() == '/';
  }
  if (*action == "run_flow") {
    if (!only_keys({"type", "action", "flowId", "prompt", "requestId"})) return false;
    return has("flowId") && is_text(message["flowId"], 128) && has("prompt") && is_text(message["prompt"], 65536);
  }
  return false;
}

}  // namespace vorlith_companion::server
