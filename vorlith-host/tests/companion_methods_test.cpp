// The companion methods through the built host: a real handshake into a
// temporary profile, the server on a port range of the test's own, and a
// test phone on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_methods_support.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/phone_client.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
using host_methods_test::kContract;
using host_methods_test::method_error;
using nlohmann::json;
using vorlith_testkit::PhoneClient;
using vorlith_testkit::PhoneFrame;

// Compared with a whole frame, byte for byte, so the key order and the absence of spaces matter as
// much as the message.
constexpr std::string_view kUnauthorized = R"({"type":"error","message":"unauthorized"})";
constexpr std::string_view kPairingRejected = R"({"type":"error","message":"pairing_rejected"})";
// Two different public keys, each 43 characters long, the length a 32-byte key has in unpadded
// base64url. The trusted device tests spoil the first one character at a time to see it refused.
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

// A listening socket on 0.0.0.0:`port`, or none when the port is taken.
vorlith_platform::UniqueFd occupy(std::uint16_t port) {
  // The descriptor owns the socket from the start, so the early return below closes it too. No
  // SO_REUSEADDR is set, so a port with a connection still in TIME_WAIT counts as taken, just like
  // one that is in use.
  vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
    return vorlith_platform::UniqueFd();
  return fd;
}

// Three consecutive free ports.
std::uint16_t free_range() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The remainder is 0 to 29999, so a base lies in 20000 to 49999 and the last port is at most
    // 50001, which still fits 16 bits. A draw of 61234 leaves 1234 and gives the range 21234 to
    // 21236.
    auto base = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool all = true;
    // The probe socket is a temporary that closes at the end of the statement, which leaves the
    // port for the host to bind later. The loop ends at the first port that is taken.
    for (std::uint16_t i = 0; i < 3 && all; ++i) all = static_cast<bool>(occupy(static_cast<std::uint16_t>(base + i)));
    if (all) return base;
  }
  return 0;
}

// A string payload is taken without quotes and anything else is dumped, so the number 1 and the
// string "1" both read as "1". The frame must have a payload key, since operator[] on a const json
// cannot add a missing one.
std::string payload_text(const json& frame) {
  const auto& payload = frame["payload"];
  return payload.is_string() ? payload.get<std::string>() : payload.dump();
}

// The timestamp is a json value so that a caller can pass one the host must refuse, such as -1.
// The "extra" object lists z before a on purpose: json sorts its keys, so the dumped text has a
// first, and the push test looks for that.
json snapshot(json ts = 5) {
  return {{"type", "state"}, {"ts", ts},   {"frames", json::array()}, {"tiles", json::array()},
          {"flows", json::array()}, {"recentWorkspaces", json::array()}, {"extra", {{"z", 1}, {"a", 2}}}};
}

// The entry has the same shape in the stored file and in the listing, so one value serves both for
// writing the file and for checking what the host answers.
json device(const std::string& user, const std::string& key, std::int64_t at) {
  return {{"accountUserId", user}, {"publicKey", key}, {"displayName", "Phone " + user}, {"approvedAt", at}};
}

// Each test has a profile directory, a port range and a host process of its own. The profile and
// the range outlive a single process, so a test can replace the host and see what the next one
// finds on disk.
class CompanionMethods : public ::testing::Test {
 protected:
  // A fatal failure here, including one inside start_host, makes gtest skip the test body.
  void SetUp() override {
    first_port_ = free_range();
    ASSERT_NE(first_port_, 0);
    start_host();
  }

  std::uint16_t last_port() const { return static_cast<std::uint16_t>(first_port_ + 2); }

  // Starts a host on the same profile and port range, replacing one that is already there. With
  // `crash_at` the process ends itself at that named point, with the exit status the crash tests
  // expect. Called from a test body, a failed handshake records a fatal failure and returns from
  // here, but the body goes on.
  void start_host(const std::string& crash_at = "") {
    std::map<std::string, std::string> env{
        {"VORLITH_TEST_COMPANION_PORTS", std::to_string(first_port_) + "-" + std::to_string(last_port())}};
    if (!crash_at.empty()) env[vorlith_persistence::session_db::test_seams::kCrashAtVariable] = crash_at;
    // The old host has to go first. Without this line the new process would be started before the
    // assignment destroyed the old one, and two hosts would share one profile.
    host_.reset();
    host_ = std::make_unique<testkit::HostProcess>(testkit::host_options(env));
    auto r = host_->call("handshake", testkit::handshake_params(profile_.root));
    ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->stderr_text();
  }

  json call(std::string_view method, const json& params = json::object()) { return host_->call(method, params); }
  // A refusal is recorded with the request, the response and the host's stderr, but the test goes
  // on. The result is then null, because operator[] adds a missing key as null, and later checks
  // on it fail in turn.
  json ok(std::string_view method, const json& params = json::object()) {
    auto r = call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << params.dump() << " -> " << r.dump() << "\n" << host_->stderr_text();
    return r["result"];
  }
  json error(std::string_view method, const json& params = json::object()) {
    auto r = call(method, params);
    EXPECT_EQ(r["ok"], false) << method << " " << params.dump() << " -> " << r.dump();
    return r["error"];
  }
  // The front end gets the same message whatever went wrong; just the operation differs. The
  // actual reason goes to stderr, which is why the tests follow this error with wait_for_stderr
  // when the reason matters.
  json companion_error(std::string_view operation) {
    return method_error("companion_error", "Companion operation failed", false, operation);
  }

  // The payloads of the "event:`name`" frames read until `count` arrived.
  std::vector<std::string> events_named(const std::string& name, std::size_t count) {
    const std::string stream = "event:" + name;
    auto taken = [&] {
      std::vector<std::string> out;
      for (const auto& f : host_->events())
        if (f.json.value("streamId", "") == stream) out.push_back(payload_text(f.json));
      return out;
    };
    // One deadline covers all the reads below, so a stream of unrelated events cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
    while (taken().size() < count && std::chrono::steady_clock::now() < deadline) {
      auto f = host_->read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!f) break;
      // A response read here is not kept. Call this with no request outstanding, or its answer is
      // lost to a later response_for.
      if (!f->is_response()) host_->events().push_back(*f);
    }
    return taken();
  }
  // The companion event names in arrival order.
  std::vector<std::string> companion_event_order() {
    std::vector<std::string> out;
    for (const auto& f : host_->events()) {
      auto stream = f.json.value("streamId", "");
      if (stream.starts_with("event:companion-")) out.push_back(stream.substr(6) + "=" + payload_text(f.json));
    }
    return out;
  }

  std::string token_file() const { return testkit::read_file(profile_.root + "/companion.json"); }
  std::string trusted_path() const { return profile_.root + "/companion-trusted-devices.json"; }

  // Null means the connection itself failed. A failed authentication is recorded, yet the phone is
  // still returned, so a caller's check for null does not cover it.
  std::unique_ptr<PhoneClient> admitted_phone(std::uint16_t port, const std::string& token) {
    auto phone = PhoneClient::connect(port);
    EXPECT_TRUE(phone.has_value());
    if (!phone) return nullptr;
    // Success here does not mean the token was accepted. The refusal of an old token arrives as
    // the next frame, as the token reset test shows, so admission has to be seen in the client
    // count or in a pushed frame.
    auto nonce = phone->authenticate(token);
    EXPECT_TRUE(nonce.has_value()) << (nonce ? std::string() : nonce.error());
    return std::make_unique<PhoneClient>(std::move(*phone));
  }

  // Seeds a stored cloud session through the host's own store methods.
  void seed_cloud_session() {
    // The store call must present the intent that the reservation handed out, so the two calls go
    // in this order.
    auto intent = ok("cloud_refresh_token_reserve");
    ASSERT_TRUE(intent.is_string());
    ASSERT_EQ(ok("cloud_refresh_token_store",
                 {{"storeIntent", intent}, {"refreshToken", "rt-1"}, {"refreshTokenExpiresAt", nullptr}}),
              true);
  }

  // Members are destroyed in reverse order, so the host object goes before the profile directory
  // it works in.
  testkit::TestProfile profile_;
  std::uint16_t first_port_ = 0;
  std::unique_ptr<testkit::HostProcess> host_;
};

TEST_F(CompanionMethods, TheStatusOfAStoppedServerCreatesTheTokenAndSortsItsKeys) {
  auto status = ok("companion_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["port"], 0);
  EXPECT_EQ(status["clientCount"], 0);
  EXPECT_EQ(status["runId"], 0);
  EXPECT_TRUE(status["pin"].is_null());
  EXPECT_EQ(status["protocolVersion"], 3);
  EXPECT_EQ(status["websocketPath"], "/companion");
  EXPECT_EQ(status["paired"], false);
  EXPECT_TRUE(status["addresses"].is_array());
  // The single address is the first of the list, and null on a machine with none, so both cases
  // have to pass.
  if (status["addresses"].empty()) EXPECT_TRUE(status["address"].is_null());
  else EXPECT_EQ(status["address"], status["addresses"][0]);
  const auto file = token_file();
  // The size covers the whole file, so an additional key or a different layout fails here even if
  // the token still parses.
  EXPECT_EQ(file.size(), 49u) << file;
  EXPECT_EQ(json::parse(file)["token"], status["token"]);
  // The pairing information names the token already on disk. Asking for it does not make a new
  // one.
  EXPECT_EQ(ok("companion_pairing_info")["token"], status["token"]);
  // The raw response lists the eleven keys in name order.
  const auto id = host_->send_request("companion_status", json::object());
  auto frame = host_->response_for(id);
  ASSERT_TRUE(frame);
  const auto& raw = frame->payload;
  std::vector<std::string> keys = {"address", "addresses", "clientCount", "paired",   "pin",          "port",
                                   "protocolVersion", "runId", "running", "token", "websocketPath"};
  // The search begins at the result and moves on to each key it finds, so a key that comes too
  // early is not found. Quote and colon are part of the needle, which keeps "address" from
  // matching "addresses".
  std::size_t at = raw.find("\"result\"");
  for (const auto& key : keys) {
    auto found = raw.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << raw;
    at = found;
  }
  EXPECT_EQ(ok("host_status")["companion"],
            json({{"clientCount", 0}, {"port", 0}, {"runId", 0}, {"running", false}}));
}

// The start method takes no parameters, in either form: an empty object and an empty array pass,
// while null, an unknown key or a positional value break the contract. A start while a run is on
// answers with that run, same port and same run id, and announces nothing.
TEST_F(CompanionMethods, StartingTwiceRunsOneServer) {
  EXPECT_EQ(error("companion_start", nullptr), kContract);
  EXPECT_EQ(error("companion_start", {{"x", 1}}), kContract);
  EXPECT_EQ(error("companion_start", json::array({1})), kContract);
  auto first = ok("companion_start", json::object());
  auto second = ok("companion_start", json::array());
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["runId"], 1);
  EXPECT_EQ(second["runId"], 1);
  EXPECT_EQ(second["port"], first["port"]);
  EXPECT_GE(first["port"].get<int>(), first_port_);
  EXPECT_LE(first["port"].get<int>(), last_port());
  EXPECT_EQ(first["pin"].get<std::string>().size(), 43u);
  EXPECT_EQ(events_named("companion-run", 1), std::vector<std::string>{"1"});
  EXPECT_EQ(ok("host_status")["companion"],
            json({{"clientCount", 0}, {"port", first["port"]}, {"runId", 1}, {"running", true}}));
  EXPECT_EQ(ok("companion_status")["runId"], 1);
  // Only one run was announced.
  ok("companion_stop");
  // The buffer still holds the first announcement, so this counts over both starts. A second
  // announcement would make it 2.
  EXPECT_EQ(events_named("companion-run", 1).size(), 1u);
}

// With all three ports bound by the test, the host has nowhere to listen. The failed start uses up
// no run id: the first one that succeeds is still run 1.
TEST_F(CompanionMethods, AStartWithEveryPortHeldFailsAndALaterOneSucceeds) {
  std::vector<vorlith_platform::UniqueFd> held;
  for (std::uint16_t p = first_port_; p <= last_port(); ++p) {
    held.push_back(occupy(p));
    ASSERT_TRUE(held.back()) << p;
  }
  EXPECT_EQ(error("companion_start"), companion_error("companion_start"));
  EXPECT_TRUE(host_->wait_for_stderr("companion_start failed: No free port in " + std::to_string(first_port_) + ".." +
                                     std::to_string(last_port())));
  EXPECT_EQ(ok("companion_status")["running"], false);
  // Clearing the vector closes the sockets and gives the ports back before the next start.
  held.clear();
  EXPECT_EQ(ok("companion_start")["runId"], 1);
}

TEST_F(CompanionMethods, StopStopsAnyRunOrOnlyTheNamedOne) {
  // An empty array is refused here although companion_start accepts it. The positional form needs
  // its one element, which may be null.
  EXPECT_EQ(error("companion_stop", json::array()), kContract);
  EXPECT_EQ(error("companion_stop", {{"runId", -1}}), kContract);
  EXPECT_EQ(error("companion_stop", {{"runId", 1.5}}), kContract);
  // This is 2 to the 64th, one more than an unsigned 64-bit integer can hold. The json parser
  // reads it as a floating-point number, and it must be refused, not rounded or wrapped to some
  // valid run id.
  EXPECT_EQ(error("companion_stop", json::parse(R"({"runId":18446744073709551616})")), kContract);
  std::uint64_t run = 0;
  // Three ways to name no run: the key left out, a null value and a positional null. Each stops
  // whatever is running. Run ids go on rising through stops, so these starts are runs 1, 2 and 3.
  for (const json& params : {json::object(), json{{"runId", nullptr}}, json::array({nullptr})}) {
    EXPECT_EQ(ok("companion_start")["runId"], ++run);
    EXPECT_TRUE(ok("companion_stop", params).is_null()) << params.dump();
    EXPECT_EQ(ok("companion_status")["running"], false) << params.dump();
  }
  // Goes on from run 3: runs 4 to 7 are started and stopped by name, and run 8 is started and left
  // running for the check below.
  while (run < 8) {
    EXPECT_EQ(ok("companion_start")["runId"], ++run);
    if (run < 8) ok("companion_stop", {{"runId", run}});
  }
  // Naming a run that has already ended answers null like a real stop but leaves run 8 alone, so a
  // late request meant for an older run cannot end the current one.
  EXPECT_TRUE(ok("companion_stop", {{"runId", 7}}).is_null());
  auto status = ok("companion_status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["runId"], 8);
}

TEST_F(CompanionMethods, RestartReplacesOnlyTheNamedRun) {
  // Zero passes the parameter contract and is refused by the method itself, with a message of its
  // own. That differs from the contract error a negative number gets in the stop test.
  EXPECT_EQ(error("companion_restart", {{"runId", 0}}),
            json({{"code", "invalid_params"}, {"message", "Companion runId must be positive"}, {"retryable", false}}));
  auto started = ok("companion_start");
  const std::string token = started["token"];
  auto phone = admitted_phone(started["port"], token);
  ASSERT_TRUE(phone);
  ASSERT_EQ(events_named("companion-clients", 1), std::vector<std::string>{"1"});
  // Run 99 is not the current one, so the answer is just the present status: still run 1, with the
  // phone still connected.
  auto stale = ok("companion_restart", {{"runId", 99}});
  EXPECT_EQ(stale["runId"], 1);
  EXPECT_EQ(stale["running"], true);
  EXPECT_EQ(stale["clientCount"], 1);
  EXPECT_EQ(stale["paired"], true);
  // Drops the events of the first run, so the order checked below consists of what the restart
  // caused.
  host_->events().clear();
  auto restarted = ok("companion_restart", {{"runId", 1}});
  EXPECT_EQ(restarted["runId"], 2);
  // A restart gives a new run id but keeps the PIN and the token, so a phone that knows them can
  // come back without pairing again.
  EXPECT_EQ(restarted["pin"], started["pin"]);
  EXPECT_EQ(restarted["token"], token);
  // Called for its effect: it reads frames into the buffer until the new run is announced, and
  // companion_event_order then looks at them.
  events_named("companion-run", 1);
  // The old run's phones are counted out (a session that sees the stop
  // first reports its own 0 too) before the new run is announced.
  auto order = companion_event_order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.back(), "companion-run=2");
  order.pop_back();
  for (const auto& event : order) EXPECT_EQ(event, "companion-clients=0");
  EXPECT_NE(phone->read().kind, PhoneFrame::Kind::Text);
  ok("companion_stop");
  // With no run on, the given id has nothing to match and a run is started anyway. It is run 3,
  // since the counter goes on from 2.
  auto from_stopped = ok("companion_restart", {{"runId", 5}});
  EXPECT_EQ(from_stopped["running"], true);
  EXPECT_EQ(from_stopped["runId"], 3);
}

// A reset writes the new token and, if a run is on, replaces it, so run 1 becomes run 2. With the
// server stopped it changes just the token and leaves the run id at 0.
TEST_F(CompanionMethods, ResettingTheTokenRestartsTheRunWithTheNewToken) {
  auto started = ok("companion_start");
  const std::string old_token = started["token"];
  auto reset = ok("companion_reset_token");
  host_->events().clear();
  EXPECT_NE(reset["token"], old_token);
  EXPECT_EQ(reset["runId"], 2);
  EXPECT_EQ(json::parse(token_file())["token"], reset["token"]);
  {
    auto phone = PhoneClient::connect(reset["port"]);
    ASSERT_TRUE(phone);
    // Sending the old token works; the refusal is the frame read next.
    ASSERT_TRUE(phone->authenticate(old_token));
    EXPECT_EQ(phone->read().data, kUnauthorized);
  }
  auto phone = admitted_phone(reset["port"], reset["token"]);
  ASSERT_TRUE(phone);
  // The list must be exactly "1", which also shows that the phone refused above was not counted.
  EXPECT_EQ(events_named("companion-clients", 1), std::vector<std::string>{"1"});
  ok("companion_stop");
  auto stopped = ok("companion_reset_token");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["runId"], 0);
  EXPECT_NE(stopped["token"], reset["token"]);
  EXPECT_EQ(ok("companion_status")["token"], stopped["token"]);
}

TEST_F(CompanionMethods, PushedStateAndActionResultsReachThePhone) {
  EXPECT_TRUE(ok("companion_push_state", {{"snapshot", snapshot()}}).is_null());  // stopped: dropped
  EXPECT_TRUE(ok("companion_push_action_result",
                 {{"requestId", "123e4567-e89b-12d3-a456-426614174000"}, {"accepted", true}})
                  .is_null());
  auto started = ok("companion_start");
  const auto snap = snapshot();
  // No phone is connected yet. The server keeps this snapshot and sends it as the first frame to
  // the phone admitted further down, and the refused pushes in between do not replace it.
  EXPECT_TRUE(ok("companion_push_state", {{"snapshot", snap}}).is_null());
  // One fault at a time: a snapshot that is no object, a negative timestamp, a fractional one,
  // 1e3, which is a whole number but parsed as floating point, and a missing recentWorkspaces.
  for (const auto& bad : {json::parse(R"({"snapshot":[]})"),
                          json{{"snapshot", snapshot(-1)}},
                          json::parse(R"({"snapshot":{"type":"state","ts":1.5,"frames":[],"tiles":[],"flows":[],"recentWorkspaces":[]}})"),
                          json::parse(R"({"snapshot":{"type":"state","ts":1e3,"frames":[],"tiles":[],"flows":[],"recentWorkspaces":[]}})"),
                          json::parse(R"({"snapshot":{"type":"state","ts":1,"frames":[],"tiles":[],"flows":[]}})")}) {
    EXPECT_EQ(error("companion_push_state", bad), companion_error("companion_push_state")) << bad.dump();
  }
  EXPECT_TRUE(host_->wait_for_stderr("companion_push_state failed: Companion snapshot must be a JSON object"));
  EXPECT_TRUE(host_->wait_for_stderr(
      "companion_push_state failed: Companion snapshot does not match protocol v3 state shape"));
  auto phone = admitted_phone(started["port"], started["token"]);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->read().data, snap.dump());
  EXPECT_EQ(snap.dump().find(R"("extra":{"a":2,"z":1})") != std::string::npos, true);
  // The request id comes back in the letter case it was sent in, so a phone can match it as plain
  // text.
  const std::string upper = "123E4567-E89B-12D3-A456-426614174000";
  EXPECT_TRUE(ok("companion_push_action_result", {{"requestId", upper}, {"accepted", true}}).is_null());
  EXPECT_EQ(phone->read().data, R"({"accepted":true,"requestId":")" + upper + R"(","type":"action_result"})");
  // The first id has 6 as its version digit, the second has c where the UUID variant stands. The
  // id used above, with 1 and a in those places, passes.
  for (const std::string id : {"123e4567-e89b-62d3-a456-426614174000", "123e4567-e89b-12d3-c456-426614174000"})
    EXPECT_EQ(error("companion_push_action_result", {{"requestId", id}, {"accepted", false}}),
              companion_error("companion_push_action_result"));
  EXPECT_TRUE(host_->wait_for_stderr("companion_push_action_result failed: Companion action request id is invalid"));
}

TEST_F(CompanionMethods, APairingRequestIsRejectedOnceAndApprovalNeedsAVerifiedSession) {
  const std::string good(64, 'a');
  // Three faults: 63 characters, 64 characters with one upper case letter, and run 0. Rejecting
  // and approving share these checks, so each case is tried on both with just the operation name
  // differing.
  const json bad_pairings[] = {
      {{"connectionId", std::string(63, 'a')}, {"runId", 1}},
      {{"connectionId", std::string(63, 'a') + "A"}, {"runId", 1}},
      {{"connectionId", good}, {"runId", 0}},
  };
  for (const auto& params : bad_pairings) {
    EXPECT_EQ(error("companion_reject_pairing", params),
              method_error("invalid_params", "Companion parameters are invalid", false, "reject_pairing"));
    auto approve = params;
    approve["remember"] = false;
    EXPECT_EQ(error("companion_approve_pairing", approve),
              method_error("invalid_params", "Companion parameters are invalid", false, "approve_pairing"));
  }
  EXPECT_EQ(error("companion_reject_pairing", {{"connectionId", good}, {"runId", -1}}), kContract);

  auto started = ok("companion_start");
  // Connects a phone, asks to pair and waits for the request the host sends to the front end.
  // `nth` is the total number of requests so far, because the event buffer is not cleared between
  // calls. The request serves unchanged as the parameters of a rejection.
  auto pair = [&](std::size_t nth) {
    auto phone = PhoneClient::connect(started["port"]);
    EXPECT_TRUE(phone);
    // The hello must be read first, or the later read for the verdict would get it instead.
    EXPECT_EQ(phone->read().kind, PhoneFrame::Kind::Text);  // the hello
    EXPECT_TRUE(phone->send_text(R"({"type":"pair","proof":"proof"})"));
    auto events = events_named("companion-pairing-request", nth);
    EXPECT_EQ(events.size(), nth);
    auto request = json::parse(events.empty() ? "{}" : events.back());
    EXPECT_EQ(request["runId"], 1);
    return std::make_pair(std::move(*phone), request);
  };
  auto [phone, request] = pair(1);
  EXPECT_TRUE(ok("companion_reject_pairing", request).is_null());
  EXPECT_EQ(phone.read().data, kPairingRejected);
  // The first rejection used the request up, so the same parameters now name nothing.
  EXPECT_EQ(error("companion_reject_pairing", request), companion_error("companion_reject_pairing"));
  EXPECT_TRUE(host_->wait_for_stderr("companion_reject_pairing failed: Pairing request is stale"));

  auto [second, waiting] = pair(2);
  auto approve = waiting;
  approve["remember"] = true;
  // The missing cloud session is reported before the missing verification. Once a session is
  // stored, the same call gets as far as the second reason. Neither failure uses up the request.
  EXPECT_EQ(error("companion_approve_pairing", approve), companion_error("companion_approve_pairing"));
  EXPECT_TRUE(host_->wait_for_stderr("companion_approve_pairing failed: No stored cloud session. Sign in again."));
  seed_cloud_session();
  EXPECT_EQ(error("companion_approve_pairing", approve), companion_error("companion_approve_pairing"));
  EXPECT_TRUE(host_->wait_for_stderr("companion_approve_pairing failed: Pairing request is not verified"));
  // Still waiting: the user's rejection reaches it.
  EXPECT_TRUE(ok("companion_reject_pairing", waiting).is_null());
  EXPECT_EQ(second.read().data, kPairingRejected);
}

TEST_F(CompanionMethods, TrustedDevicesAreListedRemovedAndForgotten) {
  EXPECT_EQ(ok("companion_list_trusted_devices"), json::array());
  // User b is stored before user a, so the listing below also shows that the host keeps the file's
  // order and does not sort.
  const json devices = json::array({device("user-b", kKeyB, 20), device("user-a", kKeyA, 10)});
  testkit::write_file(trusted_path(), json({{"version", 1}, {"devices", devices}}).dump(2));
  ::chmod(trusted_path().c_str(), 0640);
  // A file that the group can read is refused, not read. The mode checked next is still 0640, so
  // the host did not change it either. With 0600 the same content is accepted.
  EXPECT_EQ(error("companion_list_trusted_devices"), companion_error("companion_list_trusted_devices"));
  struct stat st {};
  ASSERT_EQ(::stat(trusted_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::chmod(trusted_path().c_str(), 0600);
  EXPECT_EQ(ok("companion_list_trusted_devices"), devices);

  // A trailing space in the user id, then three misspelt keys: with padding, with "+", which
  // base64url does not use, and ending in "9". That last character has value 61, binary 111101; 43
  // characters carry 258 bits for a 256-bit key, so its two low bits must be zero.
  for (const auto& bad : {json{{"accountUserId", "user-a "}, {"publicKey", kKeyA}},
                          json{{"accountUserId", "user-a"}, {"publicKey", kKeyA + "="}},
                          json{{"accountUserId", "user-a"}, {"publicKey", "+" + kKeyA.substr(1)}},
                          json{{"accountUserId", "user-a"}, {"publicKey", kKeyA.substr(0, 42) + "9"}}})
    EXPECT_EQ(error("companion_remove_trusted_device", bad),
              method_error("invalid_params", "Companion parameters are invalid", false, "remove_trusted_device"))
        << bad.dump();

  EXPECT_EQ(ok("companion_start")["runId"], 1);
  EXPECT_TRUE(ok("companion_remove_trusted_device", {{"accountUserId", "user-a"}, {"publicKey", kKeyA}}).is_null());
  EXPECT_EQ(ok("companion_list_trusted_devices"), json::array({devices[0]}));
  // Removing a device restarts the running server, seen here as run 1 becoming run 2. The later
  // calls add one run each, even when there is nothing left to remove or forget.
  EXPECT_EQ(ok("companion_status")["runId"], 2);
  // An absent device still rewrites the file and restarts.
  EXPECT_TRUE(ok("companion_remove_trusted_device", {{"accountUserId", "user-a"}, {"publicKey", kKeyA}}).is_null());
  EXPECT_EQ(ok("companion_status")["runId"], 3);
  EXPECT_TRUE(ok("companion_forget_all_trusted_devices").is_null());
  EXPECT_FALSE(fs::exists(trusted_path()));
  EXPECT_EQ(ok("companion_status")["runId"], 4);
  EXPECT_TRUE(ok("companion_forget_all_trusted_devices").is_null());
  auto status = ok("companion_status");
  EXPECT_EQ(status["runId"], 5);
  EXPECT_EQ(status["running"], true);
}

// The phone is cut off while the process is still there to answer the shutdown request, so this
// does not depend on the host exiting.
TEST_F(CompanionMethods, PreparingTheShutdownDropsThePhones) {
  auto started = ok("companion_start");
  auto phone = admitted_phone(started["port"], started["token"]);
  ASSERT_TRUE(phone);
  auto prepared = testkit::prepare_shutdown(*host_);
  EXPECT_TRUE(prepared["result"].is_object()) << prepared.dump();
  EXPECT_NE(phone->read().kind, PhoneFrame::Kind::Text);
}

// Without a phone: a connection the server closed would hold the port in
// TIME_WAIT.
TEST_F(CompanionMethods, TheEndOfInputStopsTheServerAndFreesThePort) {
  auto started = ok("companion_start");
  host_->close_stdin();
  EXPECT_TRUE(host_->wait_exit().has_value());
  EXPECT_TRUE(host_->wait_for_stderr("companion: stopped"));
  // Binding without SO_REUSEADDR succeeds just when nothing is left on the port, which makes this
  // a strict check that the server let go of it.
  EXPECT_TRUE(occupy(started["port"].get<std::uint16_t>()));
}

TEST_F(CompanionMethods, AHostKilledAfterATrustedDeviceWriteKeepsTheNewList) {
  const json devices = json::array({device("user-a", kKeyA, 10), device("user-b", kKeyB, 20)});
  testkit::write_file(trusted_path(), json({{"version", 1}, {"devices", devices}}).dump(2));
  ::chmod(trusted_path().c_str(), 0600);
  // Replaces the host from SetUp. The list was written before and has mode 0600, which the new
  // host needs to accept it.
  start_host("companion_remove_trusted_device.after_write");
  ok("companion_start");
  // The process ends before it can answer, so the request is sent without waiting for a response.
  host_->send_request("companion_remove_trusted_device", {{"accountUserId", "user-a"}, {"publicKey", kKeyA}});
  EXPECT_EQ(host_->wait_exit(), vorlith_persistence::session_db::test_seams::kCrashExitStatus);
  start_host();
  EXPECT_EQ(ok("companion_list_trusted_devices"), json::array({devices[1]}));
  // Run ids are counted within one process and are not stored, so the new host begins at 1 again.
  EXPECT_EQ(ok("companion_start")["runId"], 1);
}

TEST_F(CompanionMethods, AHostKilledAfterATokenResetKeepsTheNewToken) {
  start_host("companion_reset_token.after_write");
  const std::string old_token = ok("companion_start")["token"];
  host_->send_request("companion_reset_token", json::object());
  EXPECT_EQ(host_->wait_exit(), vorlith_persistence::session_db::test_seams::kCrashExitStatus);
  // Read while no host is running, so this is what the killed process left on disk. The next host
  // must take this token over and not create another.
  const auto written = json::parse(token_file())["token"];
  EXPECT_NE(written, old_token);
  start_host();
  EXPECT_EQ(ok("companion_status")["token"], written);
}

// Binds the real 9280 to 9299: run alone, under its resource lock.
TEST(CompanionRealPorts, DISABLED_StartsOnTheRealRange) {
  testkit::TestProfile profile;
  testkit::HostProcess host(testkit::host_options());
  ASSERT_EQ(host.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto started = host.call("companion_start");
  ASSERT_EQ(started["ok"], true) << started.dump() << host.stderr_text();
  EXPECT_GE(started["result"]["port"].get<int>(), 9280);
  EXPECT_LE(started["result"]["port"].get<int>(), 9299);
  host.call("companion_stop");
}

}  // namespace
