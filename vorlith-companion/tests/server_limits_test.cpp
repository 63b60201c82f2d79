// What one peer may take of a run, through a real run and phones that each
// connect from a loopback address of their own (Linux routes all of
// 127.0.0.0/8 to the loopback interface): connections that never
// authenticate, pairing requests, and guesses at the token.
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "platform/thread.hpp"
#include "server_support.hpp"

namespace companion_server_test {
namespace {

namespace pr = vorlith_companion::pairing_requests;
using namespace std::chrono_literals;

// Plain TCP connections wait in the TLS handshake for as long as a test
// needs them to.
CompanionTimers patient_handshake() {
  CompanionTimers timers;
  timers.handshake = 600'000ms;
  return timers;
}

class CompanionLimitsTest : public CompanionServer {
 protected:
  void TearDown() override {
    CompanionServer::TearDown();
    test_seams::set_companion_timers({});
    test_seams::set_companion_limits({});
  }
  // A run with these limits and timers.
  void start_with(CompanionLimits limits, CompanionTimers timers = {}) {
    test_seams::set_companion_limits(limits);
    test_seams::set_companion_timers(timers);
    start();
    test_seams::set_companion_limits({});
    test_seams::set_companion_timers({});
  }
  PhoneOptions from(const std::string& address) {
    PhoneOptions options;
    options.local_address = address;
    return options;
  }
  // Whether a phone from `address` that answers with `token` is admitted
  // (a ping after the answer is answered); it is kept when it is.
  bool admitted_from(const std::string& address, std::string_view token = kToken) {
    auto client = PhoneClient::connect(state_.server->port, from(address));
    if (!client || !client->authenticate(token) || !client->send_text(R"({"type":"ping"})")) return false;
    if (client->read().data != R"({"type":"pong"})") return false;
    kept_.push_back(std::move(*client));
    return true;
  }
  // A phone from `address` that answered the hello with a pair frame, and
  // the nonce of its hello.
  std::pair<PhoneClient, std::string> pairing_phone(const std::string& address) {
    return pairing_phone(from(address));
  }
  std::pair<PhoneClient, std::string> pairing_phone(PhoneOptions options) {
    auto client = PhoneClient::connect(state_.server->port, std::move(options));
    EXPECT_TRUE(client) << (client ? "" : client.error().error);
    auto hello = client->read();
    EXPECT_EQ(hello.kind, PhoneFrame::Kind::Text);
    EXPECT_TRUE(client->send_text(R"({"type":"pair","proof":"proof"})"));
    auto parsed = nlohmann::json::parse(hello.data, nullptr, false);
    return {std::move(*client), parsed.is_object() ? parsed.value("nonce", "") : std::string()};
  }
  // Waits until the request of the hello `nonce` is pending and the front
  // end has heard of it.
  bool raised_for(const std::string& nonce) {
    std::string id;
    bool pending = vorlith_testkit::wait_until([&] {
      auto table = state_.pairing_requests->lock();
      if (!table) return false;
      for (const auto& [key, entry] : **table)
        if (entry.server_nonce == nonce) id = key;
      return !id.empty();
    });
    return pending && vorlith_testkit::wait_until([&] {
      for (const auto& payload : sink_->payloads("companion-pairing-request"))
        if (payload.find(id) != std::string::npos) return true;
      return false;
    });
  }
  // The connection id of the pending request of the hello `nonce`.
  std::string pending_id(const std::string& nonce) {
    auto table = state_.pairing_requests->lock();
    if (!table) return {};
    for (const auto& [key, entry] : **table)
      if (entry.server_nonce == nonce) return key;
    return {};
  }
  std::size_t pending_count() {
    auto table = state_.pairing_requests->lock();
    return table ? (*table)->size() : 0;
  }
  std::size_t pairing_events() const { return sink_->payloads("companion-pairing-request").size(); }
  // Answers the pending request `connection_id` as the front end does.
  void decide(const std::string& connection_id, pr::PairingDecision decision) {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    auto found = (*table)->find(connection_id);
    ASSERT_NE(found, (*table)->end());
    ASSERT_TRUE(found->second.reply);
    auto reply = std::move(*found->second.reply);
    found->second.reply.reset();
    EXPECT_TRUE(std::move(reply).send(std::move(decision)));
  }
  // Rejects the request a "companion-pairing-request" `payload` names.
  void reject(const std::string& payload) {
    decide(nlohmann::json::parse(payload).value("connectionId", ""), pr::PairingDecision{});
  }
  // Approves it without remembering the phone, as after the cloud's
  // verification.
  void approve(const std::string& connection_id) {
    decide(connection_id, pr::PairingDecision{std::nullopt, true, false});
  }

  std::vector<PhoneClient> kept_;
};

// Connections from `addresses` loopback addresses (127.0.0.3 and up, in
// turn) that never send a byte, opened `per_second` a second on a thread of
// its own from its start until it is dropped. The newest few hundred are
// kept open; the server closes the rest before long.
class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, int addresses, int per_second) {
    auto thread = vorlith_platform::spawn_named_thread("silent-flood", [this, port, addresses, per_second] {
      std::deque<vorlith_platform::UniqueFd> held;
      const auto start = std::chrono::steady_clock::now();
      std::int64_t opened = 0;
      while (!done_.load()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const std::int64_t due = elapsed.count() * per_second / 1'000'000;
        // Caught up after a stall of this thread, a few at a time.
        for (int burst = 0; opened < due && burst < 16; ++burst, ++opened) {
          held.push_back(raw_connection(port, "127.0.0." + std::to_string(3 + opened % addresses)));
          if (held.size() > 400) held.pop_front();
        }
        // Pacing a load, not waiting for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_TRUE(thread);
    if (thread) thread_ = std::move(*thread);
  }
  ~SilentFlood() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  vorlith_platform::ThreadHandle thread_;
};

// ------------------------------------------------------------ connections

// Peers that open connections and never start TLS used to fill the run's
// one cap, so that no phone got in at all.
TEST_F(CompanionLimitsTest, SixtyFourIdleConnectionsFromOneAddressLeaveRoomForPhones) {
  start_with({}, patient_handshake());
  std::vector<vorlith_platform::UniqueFd> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(raw_connection(state_.server->port, "127.0.0.2"));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Beyond its share, each is closed at once.
  for (std::size_t i = 4; i < idle.size(); ++i) {
    if (!closed_by_server(idle[i].get())) {
      ADD_FAILURE() << "connection " << i << " was kept";
      break;
    }
  }
  EXPECT_TRUE(logged("companion: connection cap reached, dropping " + local_name(idle[4].get())));

  // A phone with the token gets in, and so does an independent client.
  auto client = phone();
  ASSERT_TRUE(client.authenticate(kToken));
  EXPECT_EQ(sink_->wait_for("companion-clients"), "1");
  const std::string script = R"PY(
import asyncio, hashlib, json, ssl, sys
import websockets

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://127.0.0.1:%s/companion" % sys.argv[1], ssl=context,
                                  local_addr=("127.0.0.3", 0)) as ws:
        hello = json.loads(await ws.recv())
        digest = hashlib.sha256((hello["nonce"] + sys.argv[2]).encode()).hexdigest()
        await ws.send(json.dumps({"type": "auth", "response": digest}))
        await ws.send(json.dumps({"type": "ping"}))
        print(await ws.recv())

asyncio.run(main())
)PY";
  auto [status, out] = run_python(script, {std::to_string(state_.server->port), std::string(kToken)});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"type\":\"pong\"}\n");
  // The four within the share are still waiting in their handshakes.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(still_open(idle[i].get())) << i;
}

// The three caps, one after the other: an address's share of the
// connections not yet admitted, their pool, and the admitted phones' own
// cap, which the others never take.
TEST_F(CompanionLimitsTest, AnAddressItsShareThePoolAndThePhonesOwnCap) {
  CompanionLimits limits;
  limits.connections = 3;
  limits.unauthenticated = 3;
  limits.unauthenticated_per_address = 1;
  start_with(limits, patient_handshake());
  const auto port = state_.server->port;
  // Admitted phones count toward no address's share: two from one address.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(admitted_from("127.0.0.2")) << i;

  struct Step {
    std::string from;
    bool held;
  };
  std::vector<vorlith_platform::UniqueFd> held;
  auto connect = [&](const Step& step) {
    SCOPED_TRACE(step.from);
    auto fd = raw_connection(port, step.from);
    ASSERT_TRUE(fd);
    if (step.held) {
      held.push_back(std::move(fd));
    } else {
      EXPECT_TRUE(closed_by_server(fd.get()));
      EXPECT_TRUE(logged("companion: connection cap reached, dropping " + local_name(fd.get())));
    }
  };
  for (const auto& step : std::vector<Step>{
           {"127.0.0.2", true},
           {"127.0.0.2", false},  // the address's share
           {"127.0.0.3", true},
           {"127.0.0.4", true},
       })
    connect(step);
  // The pool of three is full: the next address's connection takes the
  // place of the oldest, since each address holds one.
  auto oldest_name = local_name(held.front().get());
  connect({"127.0.0.5", true});
  EXPECT_TRUE(closed_by_server(held.front().get()));
  EXPECT_TRUE(logged("companion: connection cap reached, dropping " + oldest_name));
  held.erase(held.begin());
  // One ends; a phone gets in through the pool, and with three phones the
  // run takes no further connection, though the pool has room.
  held.back() = vorlith_platform::UniqueFd();
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return admitted_from("127.0.0.5"); }));
  EXPECT_EQ(state_.server->client_count(), 3u);
  connect({"127.0.0.6", false});
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(still_open(held[i].get())) << i;
  // A phone that leaves frees its place for the next one.
  kept_.front().drop();
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state_.server->client_count() == 2; }));
  EXPECT_TRUE(admitted_from("127.0.0.6"));
}

// ------------------------------------------------------------ pairing

TEST_F(CompanionLimitsTest, OnePairingAtATimePerAddressAndOnlySoManyLately) {
  start_with({});
  auto [first, first_nonce] = pairing_phone("127.0.0.2");
  auto event = sink_->wait_for("companion-pairing-request", 1);
  ASSERT_TRUE(event);
  // A second from the same address while the first waits: told at once,
  // and the front end hears nothing of it. Another address is asked.
  auto second = pairing_phone("127.0.0.2");
  EXPECT_EQ(second.first.read().data, kPairingRejected);
  auto other = pairing_phone("127.0.0.3");
  EXPECT_TRUE(raised_for(other.second));
  EXPECT_EQ(pairing_events(), 2u);

  // Rejected twice more, the address has asked three times lately; the
  // fourth is told at once.
  reject(*event);
  EXPECT_EQ(first.read().data, kPairingRejected);
  for (std::size_t n = 3; n <= 4; ++n) {
    auto again = pairing_phone("127.0.0.2");
    auto raised = sink_->wait_for("companion-pairing-request", n);
    ASSERT_TRUE(raised);
    reject(*raised);
    EXPECT_EQ(again.first.read().data, kPairingRejected);
  }
  auto fourth = pairing_phone("127.0.0.2");
  EXPECT_EQ(fourth.first.read().data, kPairingRejected);
  EXPECT_EQ(pairing_events(), 4u);
}

TEST_F(CompanionLimitsTest, ARequestWhoseConnectionHasClosedIsNotRaised) {
  CompanionLimits limits;
  limits.unauthenticated_per_address = 1;
  start_with(limits);
  {
    auto client = PhoneClient::connect(state_.server->port, from("127.0.0.2"));
    ASSERT_TRUE(client);
    ASSERT_EQ(client->read().kind, PhoneFrame::Kind::Text);
    ASSERT_TRUE(client->send_text_then_drop(R"({"type":"pair","proof":"proof"})"));
  }
  // The address's one place is free again once the server has finished
  // with that connection, pairing request and all.
  EXPECT_TRUE(vorlith_testkit::wait_until([&] {
    auto next = PhoneClient::connect(state_.server->port, from("127.0.0.2"));
    return next && next->read().kind == PhoneFrame::Kind::Text;
  }));
  EXPECT_EQ(pairing_events(), 0u);
  {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    EXPECT_TRUE((*table)->empty());
  }
}

// Pair and close in a loop, from an independent client: the front end
// hears of a few at most, and a real phone still gets its prompt.
TEST_F(CompanionLimitsTest, PairAndCloseInALoopCannotFloodThePrompt) {
  start_with({});
  const std::string script = R"PY(
import asyncio, json, ssl, sys
import websockets

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sent = 0
    for _ in range(40):
        try:
            ws = await websockets.connect("wss://127.0.0.1:%s/companion" % sys.argv[1], ssl=context,
                                          local_addr=("127.0.0.4", 0))
            await ws.recv()
            await ws.send(json.dumps({"type": "pair", "proof": "p"}))
            sent += 1
            ws.transport.abort()
        except Exception:
            pass  # turned away while its earlier connections are still open
    print(sent >= 3)

asyncio.run(main())
)PY";
  auto [status, out] = run_python(script, {std::to_string(state_.server->port)});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "True\n");
  auto real = pairing_phone("127.0.0.5");
  EXPECT_TRUE(raised_for(real.second));
  // At most three of the loop's.
  EXPECT_LE(pairing_events(), 4u);
}

// A LAN peer may claim many addresses. Forty of them, each with a pairing
// request and idle connections up to its share, and opening again every
// connection the server closes, used to keep every phone out and every
// pairing wait taken.
TEST_F(CompanionLimitsTest, FortyAddressesWithIdleConnectionsAndPairingsLeaveAPhoneItsWayIn) {
  state_.pairing_wait = std::chrono::minutes(10);
  start_with({}, patient_handshake());
  const auto port = state_.server->port;
  auto address = [](int n) { return "127.0.0." + std::to_string(2 + n); };

  // Each new request beyond the eighth takes the place of the oldest that
  // nobody has taken up, whose phone is told.
  std::vector<std::pair<PhoneClient, std::string>> pairings;
  for (int a = 0; a < 40; ++a) {
    pairings.push_back(pairing_phone(address(a)));
    ASSERT_TRUE(raised_for(pairings.back().second)) << a;
  }
  EXPECT_EQ(pairings.front().first.read().data, kPairingRejected);
  EXPECT_EQ(pending_count(), 8u);

  // Three idle connections from each address, opened again as soon as the
  // server closes one.
  std::vector<std::pair<std::string, vorlith_platform::UniqueFd>> idle;
  for (int a = 0; a < 40; ++a)
    for (int i = 0; i < 3; ++i) idle.emplace_back(address(a), raw_connection(port, address(a)));
  auto top_up = [&] {
    for (auto& [from, fd] : idle)
      if (!fd || closed_now(fd.get())) fd = raw_connection(port, from);
  };

  int logged_in = 0;
  for (int i = 0; i < 30; ++i) {
    top_up();
    if (admitted_from("127.0.0.1")) ++logged_in;
  }
  EXPECT_EQ(logged_in, 30);

  // A real phone asks to pair and the front end takes its request up;
  // newer requests from the others then pass it by.
  top_up();
  auto real = pairing_phone("127.0.0.1");
  ASSERT_TRUE(raised_for(real.second));
  const auto real_id = pending_id(real.second);
  {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    (*table)->at(real_id).claim = pr::PairingClaim{"claim", "intent"};
  }
  // Each of those addresses gives up an idle connection of its own for the
  // request, as a peer that holds its share must.
  std::set<std::string> asking;
  for (int a = 0; a < 8; ++a) asking.insert(address(a));
  std::erase_if(idle, [&](const auto& entry) { return asking.erase(entry.first) == 1; });
  for (int a = 0; a < 8; ++a) {
    top_up();
    pairings.push_back(pairing_phone(address(a)));
    ASSERT_TRUE(raised_for(pairings.back().second)) << a;
  }
  EXPECT_EQ(pairings[39].first.read().data, kPairingRejected);
  approve(real_id);
  ASSERT_TRUE(real.first.send_text(R"({"type":"ping"})"));
  EXPECT_EQ(real.first.read().data, R"({"type":"pong"})");
}

// A LAN peer that claims seventy addresses and opens four hundred
// connections a second that send nothing used to keep out a phone on a slow
// network: once every address held one of the pool's places, the oldest
// connection gave way, and the phone's was the oldest long before its login
// was over. Those that have sent nothing go first now.
TEST_F(CompanionLimitsTest, ASlowPhoneLogsInAndPairsThroughSilentConnectionsFromSeventyAddresses) {
  start_with({});
  const auto port = state_.server->port;
  SilentFlood flood(port, 70, 400);
  ASSERT_TRUE(logged_prefix("companion: connection cap reached, dropping "));

  PhoneOptions slow = from("127.0.0.2");
  slow.step_pause = 100ms;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto client = PhoneClient::connect(port, slow);
    ASSERT_TRUE(client) << client.error().error;
    ASSERT_TRUE(client->authenticate(kToken));
    ASSERT_TRUE(client->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(client->read().data, R"({"type":"pong"})");
  }

  auto [pairing, nonce] = pairing_phone(slow);
  ASSERT_TRUE(raised_for(nonce));
  approve(pending_id(nonce));
  ASSERT_TRUE(pairing.send_text(R"({"type":"ping"})"));
  EXPECT_EQ(pairing.read().data, R"({"type":"pong"})");
}

// Of connections that have all begun their logins, the one that has gone
// longest without a step gives way, not the oldest: a slow phone that came
// first and has just sent its upgrade keeps its place. One that has sent
// nothing goes before any of them.
TEST_F(CompanionLimitsTest, OfConnectionsThatHaveBegunTheOneLongestWithoutAStepGivesWay) {
  CompanionLimits limits;
  limits.unauthenticated = 3;
  limits.unauthenticated_per_address = 1;
  // Every connection waits for its next step for as long as the test needs.
  auto timers = patient_handshake();
  timers.authentication = timers.handshake;
  start_with(limits, timers);
  const auto port = state_.server->port;
  auto slow = PhoneClient::unconnected(from("127.0.0.2"));
  ASSERT_TRUE(slow.open_tls(port));
  auto first = PhoneClient::connect(port, from("127.0.0.3"));
  auto second = PhoneClient::connect(port, from("127.0.0.4"));
  ASSERT_TRUE(first && second);
  // Each hello follows its upgrade's step.
  ASSERT_EQ(first->read().kind, PhoneFrame::Kind::Text);
  ASSERT_EQ(second->read().kind, PhoneFrame::Kind::Text);
  ASSERT_TRUE(slow.upgrade(port));
  auto hello = slow.read();
  ASSERT_EQ(hello.kind, PhoneFrame::Kind::Text);

  auto silent = raw_connection(port, "127.0.0.5");
  ASSERT_TRUE(silent);
  EXPECT_NE(first->read().kind, PhoneFrame::Kind::Text);
  EXPECT_TRUE(logged_prefix("companion: connection cap reached, dropping 127.0.0.3:"));
  auto next = raw_connection(port, "127.0.0.6");
  ASSERT_TRUE(next);
  EXPECT_TRUE(closed_by_server(silent.get()));
  EXPECT_TRUE(logged("companion: connection cap reached, dropping " + local_name(silent.get())));

  const auto nonce = nlohmann::json::parse(hello.data).value("nonce", "");
  ASSERT_TRUE(slow.send_text(R"({"type":"auth","response":")" + vorlith_testkit::phone_auth_response(nonce, kToken) + "\"}"));
  ASSERT_TRUE(slow.send_text(R"({"type":"ping"})"));
  EXPECT_EQ(slow.read().data, R"({"type":"pong"})");
  EXPECT_TRUE(still_open(next.get()));
}

// ------------------------------------------------------------ token guessing

TEST_F(CompanionLimitsTest, AfterFiveWrongAnswersAnAddressIsLockedOutForAWhile) {
  start_with({});
  // Five guesses from an independent client, each refused as before.
  const std::string script = R"PY(
import asyncio, json, ssl, sys
import websockets, websockets.exceptions

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    for guess in range(5):
        # A refused connection ends without a close frame, so the client's
        # own close may find it gone: only the printed refusal counts.
        try:
            async with websockets.connect("wss://127.0.0.1:%s/companion" % sys.argv[1], ssl=context,
                                          local_addr=("127.0.0.2", 0)) as ws:
                await ws.recv()
                await ws.send(json.dumps({"type": "auth", "response": "%064x" % guess}))
                print(await ws.recv(), flush=True)
        except websockets.exceptions.ConnectionClosedError:
            pass

asyncio.run(main())
)PY";
  auto [status, out] = run_python(script, {std::to_string(state_.server->port)});
  EXPECT_EQ(status, 0);
  std::string refused;
  for (int i = 0; i < 5; ++i) refused += std::string(kUnauthorized) + "\n";
  EXPECT_EQ(out, refused);

  // The right answer from that address is refused now, unread; from
  // another address it is taken.
  {
    auto client = PhoneClient::connect(state_.server->port, from("127.0.0.2"));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->authenticate(kToken));
    EXPECT_EQ(client->read().data, kUnauthorized);
  }
  EXPECT_TRUE(admitted_from("127.0.0.3"));
  EXPECT_TRUE(sink_->payloads("companion-clients") == std::vector<std::string>{"1"});
}

TEST_F(CompanionLimitsTest, ASuccessClearsTheCountAndTheLockoutEnds) {
  CompanionLimits limits;
  limits.failures_before_lockout = 3;
  start_with(limits);
  auto guess = [&](std::string_view token) {
    auto client = PhoneClient::connect(state_.server->port, from("127.0.0.2"));
    EXPECT_TRUE(client);
    EXPECT_TRUE(client->authenticate(token));
    return client->read().data;
  };
  // Two wrong, one right: the count starts again, so two more wrong ones
  // leave the address free; the third in a row locks it.
  EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_TRUE(admitted_from("127.0.0.2"));
  EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_TRUE(admitted_from("127.0.0.2"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_EQ(guess(kToken), kUnauthorized);

  // A short lockout ends on its own.
  stop_companion_server(state_);
  limits.lockout = 300ms;
  start_with(limits);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess("wrong"), kUnauthorized);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return admitted_from("127.0.0.2"); }));
}

}  // namespace
}  // namespace companion_server_test
