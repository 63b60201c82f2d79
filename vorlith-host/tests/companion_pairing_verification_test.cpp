// companion_verify_pairing through the built host: a phone pairs with the
// companion server on a port range of the test's own, and the host verifies
// it with a loopback TLS stand-in for the cloud account API that the test
// build's deployment file points it at. The phone signs with its own
// Ed25519 key, as the phone application does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_methods_support.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_testkit/waits.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_companion/pairing_verification.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/device_key.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/phone_client.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/gate.hpp"

namespace {

using vorlith_testkit::Gate;

namespace fs = std::filesystem;
using host_methods_test::kContract;
using host_methods_test::method_error;
using nlohmann::json;
using vorlith_testkit::DeviceKey;
using vorlith_testkit::PhoneClient;
using vorlith_testkit::PhoneFrame;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

constexpr std::string_view kPairingRejected = R"({"type":"error","message":"pairing_rejected"})";
// Compared with the exact request target, so a query string added by the host would make the
// counts below miss the request.
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
constexpr std::string_view kVerifyPath = "/v1/companion/pairing-proofs/verify";

// Builds a full refresh answer whose access token is derived from the refresh token: "rt-2" comes
// with "at-rt-2". The verification's Authorization header therefore shows which refresh it rests
// on.
std::string refresh_reply(std::string_view token) {
  return std::string(R"({"accessToken":"at-)") + std::string(token) +
         R"(","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":")" + std::string(token) +
         R"(","refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
         R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";
}

// The signature covers a fixed label followed by the nonce, not the nonce alone. The label is the
// host's own constant, so both sides stay in step if it changes.
std::string signed_by(const DeviceKey& key, std::string_view nonce) {
  return key.sign(std::string(vorlith_companion::pairing_verification::kPairingContextLabel) + std::string(nonce));
}

// The reply the host accepts for a phone with this key and nonce. Its user and email match those
// in refresh_reply. Tests of a refusal change one field and leave the rest valid, so the refusal
// can be traced to that field.
json verification(const DeviceKey& key, const std::string& nonce) {
  return {{"userId", "u1"},
          {"accountEmail", "a@b.co"},
          {"serverNonce", nonce},
          {"devicePublicKey", key.public_key()},
          {"signature", signed_by(key, nonce)},
          {"deviceName", "Pixel"}};
}

// Failed verifications share one message, so the code and the retryable flag are what tells them
// apart.
json pairing_failure(std::string_view code, bool retryable) {
  return method_error(code, "Companion pairing verification failed", retryable, "verify_pairing");
}


// Three consecutive free ports.
std::uint16_t free_range() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool all = true;
    // Holds the sockets of one attempt until its three ports have been tried, then closes them
    // together as the scope ends, also on the return. The host can then bind any of them.
    std::vector<vorlith_platform::UniqueFd> held;
    for (std::uint16_t i = 0; i < 3 && all; ++i) {
      vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(base + i));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      // A failed socket call ends up here as well, since bind on an invalid descriptor fails and
      // the attempt counts as unsuccessful.
      all = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      held.push_back(std::move(fd));
    }
    if (all) return base;
  }
  return 0;
}

// A phone waiting for its pairing, with what the host told the front end.
struct WaitingPhone {
  std::unique_ptr<PhoneClient> phone;
  std::string nonce;
  json request;  // {connectionId, runId}
};

class CompanionPairingVerification : public ::testing::Test {
 protected:
  CompanionPairingVerification() : ca_(ca_dir()), cloud_(ca_, {"api.cloud.test"}) {}

  void SetUp() override {
    first_port_ = free_range();
    ASSERT_NE(first_port_, 0);
    start();
    // Each refresh answers with a new token: "rt-2", "rt-3", ...
    cloud_.route("POST", std::string(kRefreshPath), [count = refreshes_](Exchange& exchange) {
      // The counter is raised before use, so the first refresh gives 1 + 1 and answers "rt-2".
      // This fits sign_in, which stores "rt-1" by default.
      const int n = ++*count + 1;
      exchange.respond(200, "application/json", refresh_reply("rt-" + std::to_string(n)));
    });
  }
  // A test that stops early may leave a cloud handler waiting at the gate. Opening it here lets
  // that handler finish before the fake cloud is destroyed.
  void TearDown() override { gate_->open(); }

  fs::path ca_dir() {
    fs::create_directories(dir_.path() / "ca");
    return dir_.path() / "ca";
  }

  // Starts a host, or replaces the present one on the same profile and ports. `origin` is the
  // cloud address written to the deployment file, and `crash_at` names the point where the process
  // ends itself. The file is written first, because the environment hands its path to the new
  // process.
  void start(const std::string& origin = "https://api.cloud.test", const std::string& crash_at = "") {
    const auto path = dir_.path() / "deployment.json";
    cloud_.write_deployment(path, origin, ca_);
    std::map<std::string, std::string> env{
        {"VORLITH_TEST_CLOUD_DEPLOYMENT", path.string()},
        {"VORLITH_TEST_COMPANION_PORTS",
         std::to_string(first_port_) + "-" + std::to_string(static_cast<std::uint16_t>(first_port_ + 2))}};
    if (!crash_at.empty()) env[vorlith_persistence::session_db::test_seams::kCrashAtVariable] = crash_at;
    auto options = testkit::host_options(env);
    // Proxy settings of the machine running the tests could send the cloud requests somewhere
    // else, so the host does not inherit them.
    options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    // Destroys the old host before the next one is created, so that two processes do not work on
    // one profile.
    host_.reset();
    host_ = std::make_unique<testkit::HostProcess>(std::move(options));
    auto r = host_->call("handshake", testkit::handshake_params(profile_.root));
    ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->stderr_text();
  }

  json call(std::string_view method, const json& params = json::object(),
            std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return host_->call(method, params, deadline_ms);
  }
  json ok(std::string_view method, const json& params = json::object()) {
    auto r = call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << params.dump() << " -> " << r.dump() << "\n" << host_->stderr_text();
    return r["result"];
  }
  // The deadline goes with the request to the host, and the timeout tests pass a short one to see
  // the host answer by itself. Elsewhere the default applies.
  json error(std::string_view method, const json& params = json::object(),
             std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    auto r = call(method, params, deadline_ms);
    EXPECT_EQ(r["ok"], false) << method << " " << params.dump() << " -> " << r.dump();
    return r["error"];
  }
  // For requests sent with send_request, whose answers come after other calls have been made.
  // Without an answer the failure is recorded and a null json returned, so the caller's comparison
  // fails too.
  json answer_to(const std::string& id) {
    auto frame = host_->response_for(id);
    EXPECT_TRUE(frame) << "no answer to " << id;
    return frame ? frame->json : json();
  }

  std::string store_path() const { return profile_.root + "/cloud-refresh.json"; }
  // Reads the file anew on each call, so a check sees what the host has written and not what it
  // holds in memory. The file must exist, that is, someone must have signed in.
  json stored() const { return json::parse(testkit::read_file(store_path())); }

  // Signs in with `token` through the front end's own cycle; answers the
  // stored owner mark.
  std::string sign_in(std::string_view token = "rt-1") {
    // The reservation gives the intent that the store call has to present. The mark returned at
    // the end identifies this sign-in: a token rotation keeps it, so tests compare it to see whose
    // session is on disk.
    auto intent = ok("cloud_refresh_token_reserve");
    EXPECT_EQ(ok("cloud_refresh_token_store", {{"refreshToken", token}, {"storeIntent", intent}}), true);
    return stored()["storeIntent"].get<std::string>();
  }

  std::uint16_t start_server() {
    auto started = ok("companion_start");
    return started["port"].get<std::uint16_t>();
  }

  // The payloads of the "event:`name`" frames read until `count` arrived.
  std::vector<std::string> events_named(const std::string& name, std::size_t count) {
    const std::string stream = "event:" + name;
    auto taken = [&] {
      std::vector<std::string> out;
      for (const auto& f : host_->events())
        if (f.json.value("streamId", "") == stream) {
          const auto& payload = f.json["payload"];
          out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
        }
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
    while (taken().size() < count && std::chrono::steady_clock::now() < deadline) {
      auto f = host_->read_frame(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) break;
      if (!f->is_response()) host_->events().push_back(*f);
    }
    return taken();
  }

  // A new phone that asks to pair with `proof`.
  WaitingPhone pair(std::uint16_t port, std::string proof = "proof-1") {
    WaitingPhone out;
    auto phone = PhoneClient::connect(port);
    EXPECT_TRUE(phone);
    if (!phone) return out;
    auto hello = phone->read();
    EXPECT_EQ(hello.kind, PhoneFrame::Kind::Text);
    out.nonce = json::parse(hello.data)["nonce"].get<std::string>();
    EXPECT_TRUE(phone->send_text(json{{"type", "pair"}, {"proof", proof}}.dump()));
    // The counter is raised to the total now expected, because earlier requests are still in the
    // buffer. It has to start at 0 again when a new host, with an empty buffer, is used.
    auto events = events_named("companion-pairing-request", ++pairings_);
    EXPECT_EQ(events.size(), pairings_);
    out.request = json::parse(events.empty() ? "{}" : events.back());
    out.phone = std::make_unique<PhoneClient>(std::move(*phone));
    return out;
  }

  // The verify route answers `body` for the phone's nonce.
  void verify_replies(int status, std::string body) { cloud_.reply("POST", std::string(kVerifyPath), status, body); }

  std::vector<vorlith_testkit::http::ReceivedRequest> requests_to(std::string_view path) const {
    std::vector<vorlith_testkit::http::ReceivedRequest> out;
    for (auto& r : cloud_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

  // The order of these members matters. The certificate directory lies inside dir_, and the cloud
  // is built from the authority, so dir_, ca_ and cloud_ must be constructed in this order. The
  // host comes last and is therefore destroyed first, while the cloud still exists.
  vorlith_testkit::TempDir dir_{"companion-pairing-verification"};
  testkit::TestProfile profile_;
  vorlith_testkit::http::TestCertificateAuthority ca_;
  FakeCloud cloud_;
  // Shared with the route handlers, which run while the test body goes on and keep the gate alive
  // for as long as they need it.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
  std::uint16_t first_port_ = 0;
  std::size_t pairings_ = 0;
  std::unique_ptr<testkit::HostProcess> host_;
};

TEST_F(CompanionPairingVerification, AVerifiedPhoneIsApprovedRememberedAndThenApprovedByItself) {
  const auto owner = sign_in("rt-1");
  const auto port = start_server();
  const DeviceKey key;
  auto first = pair(port);
  verify_replies(200, verification(key, first.nonce).dump());

  // Sent by hand instead of through ok, because the raw text of the response is needed to check
  // the order of the keys.
  const auto id = host_->send_request("companion_verify_pairing", first.request);
  auto frame = host_->response_for(id);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->json["ok"], true) << frame->payload << "\n" << host_->stderr_text();
  const auto& record = frame->json["result"];
  // Compares everything from the result to the end of the frame, so the key order is fixed and no
  // other field can appear. The fingerprint differs with each new key; it is put in from the
  // answer, and its form is checked next.
  EXPECT_EQ(frame->payload.substr(frame->payload.find("\"result\"")),
            R"("result":{"accountEmail":"a@b.co","autoApproved":false,"deviceName":"Pixel","fingerprint":")" +
                record["fingerprint"].get<std::string>() + R"(","userId":"u1"}})");
  // Seven pairs of upper case hex digits with a colon and one pair without, 23 characters in all.
  EXPECT_TRUE(std::regex_match(record["fingerprint"].get<std::string>(),
                               std::regex("([0-9A-F]{2}:){7}[0-9A-F]{2}")))
      << record;

  // The refresh carries only the stored token; the verification the new
  // access token and exactly the proof and nonce.
  auto refreshes = requests_to(kRefreshPath);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"rt-1"})");
  EXPECT_FALSE(refreshes[0].header("Authorization"));
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  auto verifies = requests_to(kVerifyPath);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].body, R"({"proof":"proof-1","serverNonce":")" + first.nonce + R"("})");
  // The token from the first refresh, "rt-2", gives "at-rt-2". The verification thus uses the
  // access token just received.
  EXPECT_EQ(verifies[0].header("Authorization"), "Bearer at-rt-2");
  EXPECT_EQ(stored()["refreshToken"], "rt-2");
  // The rotation replaced the token but kept the sign-in's mark, so it still counts as the same
  // session.
  EXPECT_EQ(stored()["storeIntent"], owner);

  // Approved with remember: admitted and stored with its approval time in
  // seconds.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto approve = first.request;
  approve["remember"] = true;
  EXPECT_TRUE(ok("companion_approve_pairing", approve).is_null());
  EXPECT_EQ(events_named("companion-clients", 1).back(), "1");
  auto devices = ok("companion_list_trusted_devices");
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0]["accountUserId"], "u1");
  EXPECT_EQ(devices[0]["publicKey"], key.public_key());
  EXPECT_EQ(devices[0]["displayName"], "Pixel");
  EXPECT_GE(devices[0]["approvedAt"].get<std::int64_t>(), before);
  EXPECT_LT(devices[0]["approvedAt"].get<std::int64_t>(), before + 3600);

  // The same phone again: the verification itself admits it.
  auto second = pair(port);
  verify_replies(200, verification(key, second.nonce).dump());
  auto again = ok("companion_verify_pairing", second.request);
  // The account and key are now in the trusted list, so no approval follows. The first phone is
  // still connected, which is why the client count goes to 2.
  EXPECT_EQ(again["autoApproved"], true);
  EXPECT_EQ(again["fingerprint"], record["fingerprint"]);
  EXPECT_EQ(events_named("companion-clients", 2).back(), "2");
  EXPECT_EQ(stored()["refreshToken"], "rt-3");
  // Admitted: the pushed state reaches it.
  const json snapshot = {{"type", "state"},          {"ts", 1},
                         {"frames", json::array()}, {"tiles", json::array()},
                         {"flows", json::array()},  {"recentWorkspaces", json::array()}};
  EXPECT_TRUE(ok("companion_push_state", {{"snapshot", snapshot}}).is_null());
  EXPECT_EQ(second.phone->read().data, snapshot.dump());
}

TEST_F(CompanionPairingVerification, RefusalsBeforeTheWorker) {
  const std::string good(64, 'a');
  // An upper case connection id, run 0 and an id one character short. These have the right types
  // and are refused by the method, while a missing or unknown key, tried next, already breaks the
  // contract.
  for (const json& params : {json{{"connectionId", std::string(64, 'A')}, {"runId", 1}},
                             json{{"connectionId", good}, {"runId", 0}},
                             json{{"connectionId", std::string(63, 'a')}, {"runId", 1}}})
    EXPECT_EQ(error("companion_verify_pairing", params),
              method_error("invalid_params", "Companion parameters are invalid", false, "verify_pairing"))
        << params.dump();
  EXPECT_EQ(error("companion_verify_pairing", {{"connectionId", good}}), kContract);
  EXPECT_EQ(error("companion_verify_pairing", {{"connectionId", good}, {"runId", 1}, {"x", 1}}), kContract);

  // No stored session, then no such request: the claim fails.
  const auto port = start_server();
  auto waiting = pair(port);
  EXPECT_EQ(error("companion_verify_pairing", waiting.request), pairing_failure("companion_pairing_error", false));
  sign_in();
  EXPECT_EQ(error("companion_verify_pairing", {{"connectionId", good}, {"runId", 1}}),
            pairing_failure("companion_pairing_error", false));
  // Both refusals were decided on the host alone: without a stored session or a matching request,
  // no refresh is spent.
  EXPECT_EQ(cloud_.request_count(), 0u);

  // A host without a usable cloud origin.
  host_->close_stdin();
  ASSERT_TRUE(host_->wait_exit());
  start("http://api.cloud.test");
  EXPECT_EQ(error("companion_verify_pairing", {{"connectionId", good}, {"runId", 1}}),
            pairing_failure("companion_pairing_error", false));
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CompanionPairingVerification, AThirdVerificationIsBusyAndASecondForOneConnectionFails) {
  sign_in();
  const auto port = start_server();
  auto a = pair(port);
  auto b = pair(port);
  auto c = pair(port);
  // The gate keeps verifications running for as long as the test needs. The 429 sent afterwards
  // makes them fail in a way that may be tried again.
  cloud_.route("POST", std::string(kVerifyPath), [gate = gate_](Exchange& exchange) {
    gate->arrive_and_wait();
    exchange.respond(429, "application/json", "{}");
  });
  const auto first = host_->send_request("companion_verify_pairing", a.request);
  // Waiting for the arrival makes sure the first verification is really under way before the same
  // connection is named again.
  ASSERT_TRUE(gate_->wait_arrived(1));
  // The same connection again while its verification runs.
  EXPECT_EQ(error("companion_verify_pairing", a.request), pairing_failure("companion_pairing_error", false));
  // This request goes out ahead of the third on the same input, so two verifications are in
  // progress when the third is looked at. The repeated request for the first connection took up no
  // place.
  const auto second = host_->send_request("companion_verify_pairing", b.request);
  EXPECT_EQ(error("companion_verify_pairing", c.request),
            method_error("companion_pairing_busy", "Too many Companion pairing requests are in progress", true,
                         "verify_pairing"));
  gate_->open();
  EXPECT_EQ(answer_to(first)["error"], pairing_failure("companion_pairing_error", true));
  EXPECT_EQ(answer_to(second)["error"], pairing_failure("companion_pairing_error", true));
  // A failed verification also ends the pairing: the phone is told so and has to ask again, even
  // where the error is marked retryable.
  EXPECT_EQ(a.phone->read().data, kPairingRejected);
  EXPECT_EQ(b.phone->read().data, kPairingRejected);
  // The third is still waiting for a decision of its own.
  EXPECT_TRUE(ok("companion_reject_pairing", c.request).is_null());
  EXPECT_EQ(c.phone->read().data, kPairingRejected);
}

TEST_F(CompanionPairingVerification, VerificationRepliesAndTheirAnswers) {
  sign_in();
  const auto port = start_server();
  const DeviceKey key;
  // The reply is a function because the nonce does not exist until the phone has connected. A
  // fixed answer ignores it.
  struct Case {
    std::string name;
    std::function<std::pair<int, std::string>(const std::string& nonce)> reply;
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"rate limited", [](const std::string&) { return std::pair{429, std::string("{}")}; }, "companion_pairing_error",
       true},
      {"unavailable", [](const std::string&) { return std::pair{503, std::string("oops")}; },
       "companion_pairing_error", true},
      {"not found", [](const std::string&) { return std::pair{404, std::string("{}")}; }, "companion_pairing_error",
       false},
      {"reply beyond 64 KiB",
       [&](const std::string& nonce) {
         auto body = verification(key, nonce);
         // The name alone is 64 KiB, so the body with its other fields is certain to be over the
         // limit.
         body["deviceName"] = std::string(65'536, 'n');
         return std::pair{200, body.dump()};
       },
       "companion_pairing_error", false},
      {"another nonce in the reply",
       [&](const std::string& nonce) {
         auto body = verification(key, nonce);
         // A reply about another nonce is an error of the exchange with the cloud. A right nonce
         // with a signature that does not fit it, as in the next case, is reported as stale
         // instead.
         body["serverNonce"] = std::string(64, 'f');
         return std::pair{200, body.dump()};
       },
       "companion_pairing_error", false},
      {"signature over another nonce",
       [&](const std::string& nonce) {
         auto body = verification(key, nonce);
         body["signature"] = signed_by(key, std::string(64, 'e'));
         return std::pair{200, body.dump()};
       },
       "companion_pairing_stale", false},
      {"non-canonical key",
       [&](const std::string& nonce) {
         auto body = verification(key, nonce);
         std::string text = body["devicePublicKey"];
         const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // The key's 43rd character carries four bits of data and two spare bits that are zero, so
         // its value is a multiple of 4. Adding 1 sets a spare bit: value 8, "I", becomes 9, "J".
         // A lenient decoder would get the same bytes, so this checks that the spelling itself is
         // refused. The highest possible value, 60, still has a successor in the alphabet.
         text.back() = alphabet[alphabet.find(text.back()) + 1];
         body["devicePublicKey"] = text;
         return std::pair{200, body.dump()};
       },
       "companion_pairing_stale", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = pair(port);
    auto [status, body] = c.reply(waiting.nonce);
    verify_replies(status, body);
    EXPECT_EQ(error("companion_verify_pairing", waiting.request), pairing_failure(c.code, c.retryable));
    EXPECT_EQ(waiting.phone->read().data, kPairingRejected);
  }
  EXPECT_EQ(ok("companion_list_trusted_devices"), json::array());
  // The session stays and was rotated by each refresh.
  EXPECT_EQ(stored()["refreshToken"], "rt-" + std::to_string(cases.size() + 1));
}

TEST_F(CompanionPairingVerification, ARefusedRefreshClearsTheSessionOnlyWithinTheDeadline) {
  sign_in("rt-1");
  const auto port = start_server();
  // Refused after the deadline: nothing is cleared, and asking again may help.
  // The refusal is sent once the deadline has answered, and the deadline
  // has to fall while the cloud holds the refresh: a host too starved to
  // send it by then is asked again with twice the time.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  cloud_.route("POST", std::string(kRefreshPath), [answered](Exchange& exchange) {
    vorlith_testkit::wait_until([&] { return answered->load(); });
    exchange.respond(401, "application/json", "{}");
  });
  auto late = pair(port);
  // Taken before the request, so an unchanged count afterwards means the host ran out of time
  // before its refresh reached the cloud.
  const std::size_t refreshes = cloud_.request_count();
  json late_error = error("companion_verify_pairing", late.request, 1'500);
  // Tries again with 3, 6, 12, 24, 48 and at most 96 seconds, and stops as soon as a refresh has
  // reached the cloud. Each round needs a new phone, because the failed verification rejected the
  // previous one.
  for (std::uint64_t deadline_ms = 3'000; cloud_.request_count() == refreshes && deadline_ms <= 96'000;
       deadline_ms *= 2) {
    EXPECT_EQ(late.phone->read().data, kPairingRejected);
    late = pair(port);
    late_error = error("companion_verify_pairing", late.request, deadline_ms);
  }
  // Lets the held handler send its 401, now that the host has already answered.
  answered->store(true);
  EXPECT_EQ(late_error, pairing_failure("companion_pairing_error", true));
  EXPECT_EQ(late.phone->read().data, kPairingRejected);
  EXPECT_EQ(stored()["refreshToken"], "rt-1");

  cloud_.reply("POST", std::string(kRefreshPath), 401, R"({"error":"unauthorized"})");
  auto refused = pair(port);
  EXPECT_EQ(error("companion_verify_pairing", refused.request), pairing_failure("companion_pairing_error", false));
  EXPECT_EQ(refused.phone->read().data, kPairingRejected);
  // The file is still there and still parses; it is the token that has been removed. The same 401
  // after the deadline, above, left it in place.
  EXPECT_FALSE(stored().contains("refreshToken")) << stored();
  EXPECT_EQ(requests_to(kVerifyPath).size(), 0u);
}

TEST_F(CompanionPairingVerification, ASilentCloudIsAnsweredWithinTheDeadline) {
  sign_in();
  const auto port = start_server();
  // The cloud accepts the verification and does not answer it, so the host's own deadline has to
  // end the wait. The refresh before it works as usual.
  cloud_.stall("POST", std::string(kVerifyPath));
  auto waiting = pair(port);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error("companion_verify_pairing", waiting.request, 1'500),
            pairing_failure("companion_pairing_error", true));
  // Bounded by its deadline, not by the cloud: well below any wait the
  // test itself would give up after.
  EXPECT_LT(std::chrono::steady_clock::now() - began, vorlith_testkit::kLongWait);
  EXPECT_EQ(waiting.phone->read().data, kPairingRejected);
}

TEST_F(CompanionPairingVerification, ANewSignInDuringTheVerificationSupersedesIt) {
  sign_in("rt-1");
  const auto port = start_server();
  const DeviceKey key;
  // Before the verification request: the refresh is held while the user
  // signs in again, so the rotation finds another session.
  cloud_.route("POST", std::string(kRefreshPath), [gate = gate_](Exchange& exchange) {
    gate->arrive_and_wait();
    exchange.respond(200, "application/json", refresh_reply("rt-2"));
  });
  auto before = pair(port);
  const auto id = host_->send_request("companion_verify_pairing", before.request);
  ASSERT_TRUE(gate_->wait_arrived(1));
  // The new sign-in writes its own token and mark while the old refresh is still open. When that
  // refresh returns with "rt-2", the mark on disk is no longer the one it began with, so the
  // result must not be stored over "rt-new".
  const auto owner = sign_in("rt-new");
  gate_->open();
  // Retryable, because the new session can serve a fresh attempt.
  EXPECT_EQ(answer_to(id)["error"], pairing_failure("companion_pairing_error", true));
  EXPECT_EQ(before.phone->read().data, kPairingRejected);
  EXPECT_EQ(stored()["refreshToken"], "rt-new");
  EXPECT_EQ(stored()["storeIntent"], owner);
  EXPECT_EQ(requests_to(kVerifyPath).size(), 0u);

  // While the verification request is held.
  auto held = std::make_shared<Gate>();
  cloud_.reply("POST", std::string(kRefreshPath), 200, refresh_reply("rt-3"));
  // Paired before the route is set, because the reply has to contain this phone's nonce and a
  // signature over it.
  auto during = pair(port);
  cloud_.route("POST", std::string(kVerifyPath), [held, body = verification(key, during.nonce).dump()](Exchange& e) {
    held->arrive_and_wait();
    e.respond(200, "application/json", body);
  });
  const auto second = host_->send_request("companion_verify_pairing", during.request);
  ASSERT_TRUE(held->wait_arrived(1));
  // By now the refresh is done and the cloud's reply is a valid one. The verification must fail
  // all the same, because it was made for a session that has been replaced, and "rt-newer" must
  // stay.
  sign_in("rt-newer");
  held->open();
  EXPECT_EQ(answer_to(second)["error"], pairing_failure("companion_pairing_error", true));
  EXPECT_EQ(during.phone->read().data, kPairingRejected);
  EXPECT_EQ(stored()["refreshToken"], "rt-newer");
}

TEST_F(CompanionPairingVerification, ARestartDuringAHeldVerificationEndsItStale) {
  sign_in();
  const auto port = start_server();
  const DeviceKey key;
  auto waiting = pair(port);
  cloud_.route("POST", std::string(kVerifyPath),
               [gate = gate_, body = verification(key, waiting.nonce).dump()](Exchange& e) {
                 gate->arrive_and_wait();
                 e.respond(200, "application/json", body);
               });
  const auto id = host_->send_request("companion_verify_pairing", waiting.request);
  ASSERT_TRUE(gate_->wait_arrived(1));
  // Ends run 1, to which the waiting phone belongs, and starts run 2. The valid reply then comes
  // back for a connection that is gone, which gives the stale code and not a retryable error.
  EXPECT_EQ(ok("companion_restart", {{"runId", waiting.request["runId"]}})["runId"], 2);
  gate_->open();
  EXPECT_EQ(answer_to(id)["error"], pairing_failure("companion_pairing_stale", false));
  EXPECT_EQ(ok("companion_list_trusted_devices"), json::array());
}

TEST_F(CompanionPairingVerification, AHostKilledAfterTheRotationKeepsTheRotatedToken) {
  const auto owner = sign_in("rt-1");
  host_->close_stdin();
  ASSERT_TRUE(host_->wait_exit());
  // This host ends itself after the rotated token is written and before it asks the cloud to
  // verify. The session comes from the host before it, through the profile.
  start("https://api.cloud.test", "companion_pairing.after_rotate");
  auto port = start_server();
  auto lost = pair(port);
  // No answer will come, so the request is sent without waiting for one, and the exit is awaited
  // instead.
  host_->send_request("companion_verify_pairing", lost.request);
  ASSERT_TRUE(host_->wait_exit());
  EXPECT_EQ(requests_to(kVerifyPath).size(), 0u);
  // The old token was used up by the refresh. Had the new one not been on disk before the next
  // step, the crash would have lost the session.
  EXPECT_EQ(stored()["refreshToken"], "rt-2");
  EXPECT_EQ(stored()["storeIntent"], owner);

  // The next host refreshes with the rotated token; the cloud refuses any other.
  start();
  // Accepts exactly the body with "rt-2", so a host that came back with the older token would get
  // a 401 and the verification below would fail.
  cloud_.route("POST", std::string(kRefreshPath), [](Exchange& exchange) {
    if (exchange.request().body == R"({"refreshToken":"rt-2"})")
      exchange.respond(200, "application/json", refresh_reply("rt-3"));
    else
      exchange.respond(401, "application/json", "{}");
  });
  const DeviceKey key;
  // The new host's buffer has no pairing requests yet. With the old count, pair would wait for a
  // second event that does not come.
  pairings_ = 0;
  port = start_server();
  auto waiting = pair(port);
  verify_replies(200, verification(key, waiting.nonce).dump());
  EXPECT_EQ(ok("companion_verify_pairing", waiting.request)["autoApproved"], false);
  EXPECT_EQ(stored()["refreshToken"], "rt-3");
  EXPECT_EQ(stored()["storeIntent"], owner);
}

}  // namespace
