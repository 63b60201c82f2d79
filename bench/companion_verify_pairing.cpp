// companion_verify_pairing through the built host (the seam tree's, whose
// test deployment file sends the account API to a loopback TLS fake cloud),
// with a test phone waiting for its pairing, beside its floor: the same two
// HTTPS requests (the refresh, then the proof verification with the bearer)
// made bare through the cloud HTTP client with their replies read, plus one
// Ed25519 verification. Only the verification call is timed; the phone's
// pairing before it and its rejection after it are not. Target 1.3x. Prints
// one JSON line with the medians and the ratio; exits 1 when the target is
// missed.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_companion/pairing_verification.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/device_key.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/phone_client.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace client = vorlith_host_client;
using nlohmann::json;
constexpr int kRounds = 41;
constexpr double kTarget = 1.3;
const std::string kOrigin = "https://api.cloud.test";
// The cloud hands back the token it was sent, so every round rotates the
// same stored token.
const std::string kToken = "rt-bench";
const std::string kReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-bench",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";

using bench_support::fail;

std::string message_for(std::string_view nonce) {
  return std::string(vorlith_companion::pairing_verification::kPairingContextLabel) + std::string(nonce);
}

bool bare_ed25519_verify(const vorlith_testkit::DeviceKey& key, const std::string& signature,
                         const std::string& message) {
  const auto& raw = key.public_bytes();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-companion-verify");
  const auto& dir = scratch.base;
  std::filesystem::create_directories(dir / "ca");
  std::filesystem::create_directories(dir / "host");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir / "ca");
  vorlith_testkit::http::FakeCloud fake(ca, {"api.cloud.test"});
  const vorlith_testkit::DeviceKey key;
  fake.reply("POST", "/v1/auth/refresh", 200, kReply);
  // The cloud confirms whatever nonce it is sent, signed by the phone.
  fake.route("POST", "/v1/companion/pairing-proofs/verify", [&key](vorlith_testkit::http::Exchange& exchange) {
    const auto nonce = json::parse(exchange.request().body)["serverNonce"].get<std::string>();
    json reply = {{"userId", "u1"},
                  {"accountEmail", "a@b.co"},
                  {"serverNonce", nonce},
                  {"devicePublicKey", key.public_key()},
                  {"signature", key.sign(message_for(nonce))},
                  {"deviceName", "Pixel"}};
    exchange.respond(200, "application/json", reply.dump());
  });

  const auto deployment = dir / "deployment.json";
  fake.write_deployment(deployment, kOrigin, ca);
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  options.env["VORLITH_TEST_CLOUD_DEPLOYMENT"] = deployment.string();
  options.env["VORLITH_TEST_COMPANION_PORTS"] = "39280-39299";
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  client::HostClient host = std::move(*started);
  auto call = [&](std::string_view method, const json& params) {
    auto r = host.call(method, params);
    if (!r || !r->value("ok", false)) fail(std::string(method) + " failed: " + (r ? r->dump() : "no answer"));
    return (*r)["result"];
  };
  call("handshake", {{"protocolVersion", 3},
                     {"appVersion", "bench"},
                     {"profileKind", "primary"},
                     {"profileId", "electron-primary-v1"},
                     {"dataRoot", (dir / "host").string()}});
  auto intent = call("cloud_refresh_token_reserve", json::object());
  call("cloud_refresh_token_store", {{"refreshToken", kToken}, {"storeIntent", intent}});
  const auto port = call("companion_start", json::object())["port"].get<std::uint16_t>();

  // A phone asks to pair; the front end's event names its request.
  auto next_request = [&] {
    auto phone = vorlith_testkit::PhoneClient::connect(port);
    if (!phone) fail("phone cannot connect");
    if (phone->read().kind != vorlith_testkit::PhoneFrame::Kind::Text) fail("no hello");
    if (!phone->send_text(R"({"type":"pair","proof":"proof-bench"})")) fail("cannot send the pairing");
    for (;;) {
      auto frame = host.read_frame();
      if (!frame) fail("no pairing request event");
      if (frame->json.value("streamId", "") != "event:companion-pairing-request") continue;
      const auto& payload = frame->json["payload"];
      json request = payload.is_string() ? json::parse(payload.get<std::string>()) : payload;
      return std::make_pair(std::move(*phone), std::move(request));
    }
  };
  auto verify = [&] {
    auto [phone, request] = next_request();
    const double ms = bench_support::timed_ms([&] {
      auto result = call("companion_verify_pairing", request);
      if (result.value("autoApproved", true)) fail("unexpected record " + result.dump());
    });
    call("companion_reject_pairing", request);
    phone.read();
    return ms;
  };

  // The floor, in this process, through the same seams the host's
  // deployment file sets.
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  const std::string refresh_body = json{{"refreshToken", kToken}}.dump();
  const std::string nonce(64, 'a');
  const std::string verify_body = json{{"proof", "proof-bench"}, {"serverNonce", nonce}}.dump();
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      auto http = cloud::build_cloud_http_client(kOrigin, std::chrono::seconds(15));
      if (!http) fail(http.error());
      auto reply = http->post({kOrigin + "/v1/auth/refresh", {{"Content-Type", "application/json"}}, refresh_body});
      if (!reply || reply->status() != 200) fail("bare refresh failed");
      auto text = cloud::read_bounded_cloud_response(std::move(*reply), cloud::kCloudReplyLimit);
      if (!text) fail(text.error());
      auto second = cloud::build_cloud_http_client(kOrigin, std::chrono::seconds(20));
      if (!second) fail(second.error());
      vorlith_http::Request request{kOrigin + "/v1/companion/pairing-proofs/verify",
                                    {{"Content-Type", "application/json"}},
                                    verify_body};
      cloud::set_cloud_bearer(request, "at");
      auto confirmed = second->post(std::move(request));
      if (!confirmed || confirmed->status() != 200) fail("bare verification failed");
      auto body = cloud::read_bounded_cloud_response(std::move(*confirmed), 65'536);
      if (!body) fail(body.error());
      auto signature = vorlith_core::base64::decode_url(json::parse(*body)["signature"].get<std::string>());
      if (!signature || !bare_ed25519_verify(key, *signature, message_for(nonce))) fail("bare signature check failed");
    });
  };
  const auto sides = bench_support::rotate(kRounds, {verify, floor}, 3);

  const double ratio = sides[1] > 0 ? sides[0] / sides[1] : 0;
  bench_support::report_ratio_ms("companion_verify_pairing", "two_posts_and_ed25519", {sides[0], sides[1]}, kTarget);
  vorlith_http::test_seams::set_ca_file("");
  vorlith_http::test_seams::clear_connect_to();
  return ratio <= kTarget ? 0 : 1;
}
