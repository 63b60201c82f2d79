// The cloud account methods through the built host (the seam tree's, whose
// test deployment file sends the account API to a loopback TLS fake cloud),
// each beside its floor:
// - cloud_refresh_token_reserve round trip against a host_status round trip
//   plus the bare locked store write (lock, temporary, sync, rename,
//   directory sync); target 1.3x;
// - a cloud_auth_login round trip against the component's own reserve and
//   cloud_auth_request in this process, on the same fake; target 1.2x.
// Prints one JSON line with the medians and ratios; exits 1 when a target is
// missed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_locked_write.hpp"
#include "bench_support.hpp"
#include "vorlith_cloud_session_network/auth_request.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace client = vorlith_host_client;
constexpr int kRounds = 41;
constexpr double kReserveTarget = 1.3;
constexpr double kLoginTarget = 1.2;
const std::string kOrigin = "https://api.cloud.test";
const std::string kReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-1",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";

using bench_support::fail;

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-cloud-account");
  const auto& dir = scratch.base;
  std::filesystem::create_directories(dir / "ca");
  std::filesystem::create_directories(dir / "host");
  std::filesystem::create_directories(dir / "plain");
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
  auto shaken = host.call("handshake", {{"protocolVersion", 3},
                                        {"appVersion", "bench"},
                                        {"profileKind", "primary"},
                                        {"profileId", "electron-primary-v1"},
                                        {"dataRoot", (dir / "host").string()}});
  if (!shaken || !shaken->value("ok", false)) fail("handshake failed");

  auto round_trip = [&](std::string_view method, const nlohmann::json& params) {
    return bench_support::timed_ms([&] {
      auto r = host.call(method, params);
      if (!r || !r->value("ok", false)) fail(std::string(method) + " failed: " + (r ? r->dump() : "no answer"));
    });
  };
  const std::string stored = R"({"storeIntent":"7c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"})";
  const auto plain = dir / "plain";
  auto reserve = [&] { return round_trip("cloud_refresh_token_reserve", nlohmann::json::object()); };
  auto status_and_write = [&] {
    return round_trip("host_status", nlohmann::json::object()) +
           bench_support::timed_ms([&] { bench_support::bare_locked_write(plain, stored); });
  };
  const auto store_sides = bench_support::rotate(kRounds, {reserve, status_and_write}, 3);

  // The component side, in this process, through the same seams the host's
  // deployment file sets.
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  cloud::CloudSessionStore store(cloud::ProfileLayout::primary(dir / "component"));
  const nlohmann::json login_params = {{"email", "a@b.co"}, {"password", "correct horse"}};
  auto login = [&] { return round_trip("cloud_auth_login", login_params); };
  auto component = [&] {
    return bench_support::timed_ms([&] {
      const auto deadline = cloud::Deadline::clock::now() + std::chrono::minutes(1);
      auto intent = cloud::reserve_store_intent_until(store, deadline);
      if (!intent) fail(intent.error().display());
      cloud::CloudAuthRequest request{
          cloud::CloudAuthRequest::Login{"a@b.co", vorlith_core::SecretString("correct horse")}};
      auto result = cloud::cloud_auth_request(std::move(request), kOrigin, store, *intent, deadline);
      if (!result) fail(result.error().message);
    });
  };
  const auto login_sides = bench_support::rotate(kRounds, {login, component}, 3);

  const double reserve_ratio = store_sides[1] > 0 ? store_sides[0] / store_sides[1] : 0;
  const double login_ratio = login_sides[1] > 0 ? login_sides[0] / login_sides[1] : 0;
  bench_support::report_ratio_ms("cloud_account_methods.reserve", "host_status_and_store_write",
                                 {store_sides[0], store_sides[1]}, kReserveTarget);
  bench_support::report_ratio_ms("cloud_account_methods.login", "component_login", {login_sides[0], login_sides[1]},
                                 kLoginTarget);
  vorlith_http::test_seams::set_ca_file("");
  vorlith_http::test_seams::clear_connect_to();
  return reserve_ratio <= kReserveTarget && login_ratio <= kLoginTarget ? 0 : 1;
}
