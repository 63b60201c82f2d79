// The session refresh through the built host (the seam tree's, whose test
// deployment file sends the account API to a loopback TLS fake cloud)
// beside its floor: a bare POST of the same body to the same fake, with the
// reply read, plus the rotation write of the token store in this process.
// Target 1.3x. Prints one JSON line with the medians and the ratio; exits 1
// when the target is missed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace client = vorlith_host_client;
constexpr int kRounds = 41;
constexpr double kTarget = 1.3;
const std::string kOrigin = "https://api.cloud.test";
// The cloud hands back the token it was sent, so every round rotates the
// same stored token on both sides.
const std::string kToken = "rt-bench";
const std::string kReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-bench",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";

using bench_support::fail;

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-cloud-refresh");
  const auto& dir = scratch.base;
  std::filesystem::create_directories(dir / "ca");
  std::filesystem::create_directories(dir / "host");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir / "ca");
  vorlith_testkit::http::FakeCloud fake(ca, {"api.cloud.test"});
  fake.reply_any(200, kReply);

  const auto deployment = dir / "deployment.json";
  fake.write_deployment(deployment, kOrigin, ca);
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  options.env["VORLITH_TEST_CLOUD_DEPLOYMENT"] = deployment.string();
  auto started = client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  client::HostClient host = std::move(*started);
  auto call = [&](std::string_view method, const nlohmann::json& params) {
    auto r = host.call(method, params);
    if (!r || !r->value("ok", false)) fail(std::string(method) + " failed: " + (r ? r->dump() : "no answer"));
    return (*r)["result"];
  };
  call("handshake", {{"protocolVersion", 3},
                     {"appVersion", "bench"},
                     {"profileKind", "primary"},
                     {"profileId", "electron-primary-v1"},
                     {"dataRoot", (dir / "host").string()}});
  auto intent = call("cloud_refresh_token_reserve", nlohmann::json::object());
  call("cloud_refresh_token_store", {{"refreshToken", kToken}, {"storeIntent", intent}});

  auto refresh = [&] { return bench_support::timed_ms([&] { call("cloud_session_refresh", nlohmann::json::object()); }); };

  // The floor, in this process, through the same seams the host's
  // deployment file sets.
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  cloud::CloudSessionStore store(cloud::ProfileLayout::primary(dir / "component"));
  {
    const auto deadline = cloud::Deadline::clock::now() + std::chrono::minutes(1);
    auto reserved = cloud::reserve_store_intent_until(store, deadline);
    if (!reserved) fail(reserved.error().display());
    auto stored = cloud::store_refresh_token(store, *reserved, kToken, std::nullopt);
    if (!stored || !*stored) fail("cannot store the floor's token");
  }
  const std::string body = nlohmann::json{{"refreshToken", kToken}}.dump();
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      const auto deadline = cloud::Deadline::clock::now() + std::chrono::minutes(1);
      auto http = cloud::build_cloud_http_client(kOrigin, std::chrono::seconds(15));
      if (!http) fail(http.error());
      auto reply = http->post({kOrigin + "/v1/auth/refresh", {{"Content-Type", "application/json"}}, body});
      if (!reply || reply->status() != 200) fail("bare POST failed");
      auto text = cloud::read_bounded_cloud_response(std::move(*reply), cloud::kCloudReplyLimit);
      if (!text) fail(text.error());
      auto rotated = cloud::rotate_refresh_token(store, kToken, kToken, "2030-02-01T00:00:00Z", deadline);
      if (!rotated || !*rotated) fail("rotation failed");
    });
  };
  const auto sides = bench_support::rotate(kRounds, {refresh, floor}, 3);

  const double ratio = sides[1] > 0 ? sides[0] / sides[1] : 0;
  bench_support::report_ratio_ms("cloud_session_refresh", "post_and_rotation", {sides[0], sides[1]}, kTarget);
  vorlith_http::test_seams::set_ca_file("");
  vorlith_http::test_seams::clear_connect_to();
  return ratio <= kTarget ? 0 : 1;
}
