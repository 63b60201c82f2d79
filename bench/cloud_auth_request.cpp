// A password sign-in against the loopback TLS fake cloud, beside its floor:
// a bare POST of the same body through the HTTP client with the reply read
// and parsed. The sign-in adds the body encoding, the strict reply check
// and the refresh-token store write (lock, temporary file, sync, rename).
// Prints one JSON line with both medians and their ratio; exits 1 when the
// sign-in takes more than 1.2 times the floor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_locked_write.hpp"
#include "bench_support.hpp"
#include "vorlith_cloud_session_network/auth_request.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
constexpr int kRounds = 41;
constexpr double kTarget = 1.2;
const std::string kBody = R"({"email":"a@b.co","password":"correct horse"})";
const std::string kReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-1",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";

using bench_support::fail;

}  // namespace

int main() {
  char pattern[] = "/tmp/vorlith-bench-cloud-auth-XXXXXX";
  if (!::mkdtemp(pattern)) fail("no temporary directory");
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "ca");
  {
    vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
    vorlith_testkit::http::TestCertificateAuthority ca(dir / "ca");
    vorlith_testkit::http::FakeCloud fake(ca);
    fake.reply_any(200, kReply);
    vorlith_http::test_seams::set_ca_file(ca.ca_file());
    cloud::CloudSessionStore store(cloud::ProfileLayout::primary(dir / "data"));

    auto sign_in = [&] {
      auto intent = cloud::reserve_store_intent_until(store, cloud::Deadline::clock::now() + std::chrono::minutes(1));
      if (!intent) fail(intent.error().display());
      return bench_support::timed_ms([&] {
        cloud::CloudAuthRequest request{
            cloud::CloudAuthRequest::Login{"a@b.co", vorlith_core::SecretString("correct horse")}};
        auto result = cloud::cloud_auth_request(std::move(request), fake.origin(), store, *intent,
                                                cloud::Deadline::clock::now() + std::chrono::minutes(1));
        if (!result) fail(result.error().message);
      });
    };
    auto floor = [&] {
      return bench_support::timed_ms([&] {
        vorlith_http::ClientOptions options;
        options.max_redirects = 0;
        options.no_proxy = true;
        auto client = vorlith_http::Client::build(options);
        if (!client) fail(client.error());
        auto reply = client->post({fake.origin() + "/v1/auth/login", {{"Content-Type", "application/json"}}, kBody},
                                  nullptr);
        if (!reply) fail(reply.error().message);
        auto text = reply->read_text(262'145);
        if (!text) fail(text.error().message);
        vorlith_core::json::TextReader reader(*text);
        nlohmann::json value;
        if (!reader.parse_value(value) || !reader.end()) fail("reply is not JSON");
      });
    };
    // The floor with the store's write in it too: the sign-in must keep the
    // refresh token it gets (lock, temporary, sync, rename, directory sync).
    const auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    const std::string stored = R"({"refreshToken":"rt-1","refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
                               R"("storeIntent":"7c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"})";
    auto floor_with_store = [&] {
      return floor() + bench_support::timed_ms([&] { bench_support::bare_locked_write(plain, stored); });
    };
    const auto m = bench_support::rotate(kRounds, {sign_in, floor, floor_with_store}, 3);
    const double ratio = m[1] > 0 ? m[0] / m[1] : 0;
    bench_support::report_ratio_ms("cloud_auth_request", "a bare POST of the same body", {m[0], m[1]}, kTarget,
                                   bench_support::field("bare_post_and_store_write_ms", m[2]));
    vorlith_http::test_seams::set_ca_file("");
    std::filesystem::remove_all(dir);
    return ratio <= kTarget ? 0 : 1;
  }
}
