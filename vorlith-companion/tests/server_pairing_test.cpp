// The companion server's pairings, its limits and an independent WebSocket
// client, through a real run on 127.0.0.1.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <latch>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "server_support.hpp"
#include "vorlith_companion/trusted_devices.hpp"

namespace companion_server_test {
namespace {

namespace fs = std::filesystem;
namespace pr = vorlith_companion::pairing_requests;
namespace td = vorlith_companion::trusted_devices;

class CompanionPairing : public CompanionServer {
 protected:
  // A phone whose pair frame parked a request: its connection id.
  std::string pair(PhoneClient& client, std::size_t nth, const std::string& proof = "proof") {
    EXPECT_EQ(client.read().kind, PhoneFrame::Kind::Text);
    EXPECT_TRUE(client.send_text(R"({"type":"pair","proof":")" + proof + "\"}"));
    auto event = sink_->wait_for("companion-pairing-request", nth);
    EXPECT_TRUE(event);
    auto parsed = nlohmann::json::parse(event.value_or("{}"));
    EXPECT_EQ(parsed["runId"], state_.server->run_id);
    EXPECT_EQ(parsed.size(), 2u);
    return parsed.value("connectionId", "");
  }
  // Answers the request as the front end's methods do.
  void decide(const std::string& connection_id, pr::PairingDecision decision) {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    auto& entries = **table;
    auto found = entries.find(connection_id);
    ASSERT_NE(found, entries.end());
    ASSERT_TRUE(found->second.reply);
    auto reply = std::move(*found->second.reply);
    found->second.reply.reset();
    EXPECT_TRUE(std::move(reply).send(std::move(decision)));
  }
  std::size_t pending() {
    auto table = state_.pairing_requests->lock();
    return table ? (*table)->size() : 0;
  }
  static pr::PairingVerification verification() {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    return {"user-1", "ada@example.com", std::string(64, 'a'), td::encode_device_public_key(key), "sig", "Ada's phone"};
  }
};

TEST_F(CompanionPairing, AnApprovalWithRememberAdmitsAndStoresTheDevice) {
  start();
  auto client = phone();
  auto id = pair(client, 1, std::string(8192, 'p'));
  EXPECT_EQ(id.size(), 64u);
  {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    auto& entry = (*table)->at(id);
    EXPECT_EQ(entry.proof, std::string(8192, 'p'));
    EXPECT_EQ(entry.server_nonce.size(), 64u);
    EXPECT_EQ(entry.run_id, 1u);
  }
  // A text ping during the wait is answered and the wait goes on.
  ASSERT_TRUE(client.send_text(R"({"type":"ping","extra":1})"));
  EXPECT_EQ(client.read().data, R"({"type":"pong"})");
  ASSERT_TRUE(client.send_ping("keep"));
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    // What the connection will store must be storable.
    auto direct = td::validate_trusted_device({"user-1", verification().device_public_key, "Ada's phone", 1});
    ASSERT_TRUE(direct) << direct.error();
  }
  decide(id, {verification(), true, true});
  EXPECT_EQ(sink_->wait_for("companion-clients"), "1");
  EXPECT_EQ(pending(), 0u);
  auto devices = td::list_trusted_devices(*state_.profile_path, state_.profile_identity);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].account_user_id, "user-1");
  EXPECT_EQ((*devices)[0].public_key, verification().device_public_key);
  EXPECT_EQ((*devices)[0].display_name, "Ada's phone");
  EXPECT_GE((*devices)[0].approved_at, before);
  EXPECT_LE((*devices)[0].approved_at, before + 60);
  // Admitted: the session answers.
  broadcast_companion_state(state_, "snap");
  EXPECT_EQ(client.read().data, "snap");
}

TEST_F(CompanionPairing, DecisionsAndTheirOutcomes) {
  state_.pairing_wait = std::chrono::milliseconds(1500);
  start();
  struct Case {
    std::string name;
    std::optional<pr::PairingDecision> decision;  // none: the timer decides
    bool admitted;
  };
  std::size_t nth = 0;
  std::size_t clients = 0;
  for (const auto& c : std::vector<Case>{
           {"approve without remember", pr::PairingDecision{std::nullopt, true, false}, true},
           {"reject", pr::PairingDecision{verification(), false, true}, false},
           {"remember without verification", pr::PairingDecision{std::nullopt, true, true}, false},
           {"the timer", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    auto client = phone();
    auto id = pair(client, ++nth);
    if (c.decision) decide(id, *c.decision);
    if (c.admitted) {
      EXPECT_EQ(sink_->wait_for("companion-clients", ++clients), "1");
      ASSERT_TRUE(client.send_text(R"({"type":"ping"})"));
      EXPECT_EQ(client.read().data, R"({"type":"pong"})");
      client.drop();
      EXPECT_EQ(sink_->wait_for("companion-clients", ++clients), "0");
    } else {
      EXPECT_EQ(client.read().data, kPairingRejected);
    }
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return pending() == 0; }));
  }
  auto devices = td::list_trusted_devices(*state_.profile_path, state_.profile_identity);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_TRUE(devices->empty());
}

TEST_F(CompanionPairing, AnotherTextDuringTheWaitRejectsAndTheNinthWaitIsRejectedAtOnce) {
  start();
  {
    auto client = phone();
    pair(client, 1);
    ASSERT_TRUE(client.send_text(R"({"type":"input"})"));
    EXPECT_EQ(client.read().data, kPairingRejected);
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return pending() == 0; }));
  }
  std::vector<PhoneClient> waiting;
  for (std::size_t i = 0; i < 8; ++i) {
    waiting.push_back(phone());
    pair(waiting.back(), 2 + i);
  }
  EXPECT_EQ(pending(), 8u);
  // The front end has begun verifying each, so none gives way.
  {
    auto table = state_.pairing_requests->lock();
    ASSERT_TRUE(table);
    for (auto& [id, entry] : **table) entry.claim = pr::PairingClaim{"claim-" + id, "intent"};
  }
  auto ninth = phone();
  ASSERT_EQ(ninth.read().kind, PhoneFrame::Kind::Text);
  ASSERT_TRUE(ninth.send_text(R"({"type":"pair","proof":"p"})"));
  EXPECT_EQ(ninth.read().data, kPairingRejected);
  EXPECT_EQ(sink_->payloads("companion-pairing-request").size(), 9u);

  // The stop closes every pending pairing and their connections.
  stop_companion_server(state_);
  EXPECT_EQ(pending(), 0u);
  for (auto& client : waiting) {
    auto frame = client.read();
    if (frame.kind == PhoneFrame::Kind::Text) {
      EXPECT_EQ(frame.data, kPairingRejected);
      frame = client.read();
    }
    EXPECT_NE(frame.kind, PhoneFrame::Kind::Text);
  }
  EXPECT_TRUE(sink_->wait_clients(0));
}

// ------------------------------------------------------------ idle, slow

TEST_F(CompanionServer, AnIdlePhoneIsReaped) {
  test_seams::set_companion_timers({std::chrono::milliseconds(1000), std::chrono::milliseconds(60'000),
                                    std::chrono::milliseconds(10'000)});
  start();
  test_seams::set_companion_timers({});
  auto client = admitted();
  EXPECT_TRUE(logged("companion: reaping idle client"));
  EXPECT_TRUE(sink_->wait_clients(0));
  EXPECT_NE(client.read().kind, PhoneFrame::Kind::Text);
}

TEST_F(CompanionServer, APhoneThatStopsReadingIsClosedWhileAReadingPhoneGetsEverySnapshot) {
  // The send limit is the reading phone's too: on a busy machine one 100 KB
  // write to it can take seconds, so the limit is well above that while
  // the stalled phone is still dropped within the test.
  test_seams::set_companion_timers({std::chrono::milliseconds(60'000), std::chrono::milliseconds(60'000),
                                    std::chrono::milliseconds(15'000)});
  start();
  test_seams::set_companion_timers({});
  PhoneOptions small;
  small.receive_buffer = 4096;
  auto stalled = admitted(small);
  auto reader = admitted();

  constexpr int kSnapshots = 100;
  std::mutex mutex;
  std::condition_variable read_one;
  std::vector<std::string> received;
  auto thread = vorlith_platform::spawn_named_thread("phone-reader", [&] {
    for (int i = 0; i < kSnapshots; ++i) {
      auto frame = reader.read();
      std::lock_guard lock(mutex);
      received.push_back(frame.kind == PhoneFrame::Kind::Text ? frame.data.substr(0, 8) : "<error>");
      read_one.notify_all();
      if (frame.kind != PhoneFrame::Kind::Text) return;
    }
  });
  ASSERT_TRUE(thread);
  for (int i = 0; i < kSnapshots; ++i) {
    std::string snapshot = fmt::format("{:08}", i);
    snapshot.resize(100'000, 's');
    broadcast_companion_state(state_, snapshot);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(read_one.wait_for(lock, vorlith_testkit::kLongWait, [&] { return received.size() > static_cast<std::size_t>(i); }));
  }
  thread->join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSnapshots));
  for (int i = 0; i < kSnapshots; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], fmt::format("{:08}", i));
  EXPECT_TRUE(logged("companion: client disconnected (1 remaining)"));
  EXPECT_EQ(state_.server->client_count(), 1u);
}

// ------------------------------------------------------------ cross-check

TEST_F(CompanionServer, AnIndependentWebSocketClientAuthenticatesAndReceivesASnapshot) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  start();
  broadcast_companion_state(state_, R"({"kept":"snapshot"})");
  const std::string script = R"PY(
import asyncio, hashlib, json, ssl, sys
import websockets

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://127.0.0.1:%s/companion" % sys.argv[1], ssl=context) as ws:
        print(ws.transport.get_extra_info("ssl_object").version())
        hello = json.loads(await ws.recv())
        print(hello["type"], hello["protocolVersion"], hello["capabilities"][0])
        digest = hashlib.sha256((hello["nonce"] + sys.argv[2]).encode()).hexdigest()
        await ws.send(json.dumps({"type": "auth", "response": digest}))
        print(await ws.recv())

asyncio.run(main())
)PY";
  auto [status, out] = run_python(script, {std::to_string(state_.server->port), std::string(kToken)});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "TLSv1.3\nhello 3 action_results_v1\n{\"kept\":\"snapshot\"}\n");
  EXPECT_EQ(sink_->wait_for("companion-clients"), "1");
}

}  // namespace
}  // namespace companion_server_test
