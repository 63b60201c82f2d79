// The pieces of the account API client on their own: the failure record,
// error bodies, the strict check of an authentication reply, the text rule,
// the bounded reader against a loopback server, and the sign-in time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth_timeout.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
using cloud::CloudAuthError;
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

json auth_reply() {
  return json::parse(R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-1",
    "refreshTokenExpiresAt":"2030-02-01T00:00:00Z",
    "user":{"id":"u1","email":"a@b.co","displayName":null,"plan":"free","emailVerified":true}})");
}

TEST(CloudAuthErrorTest, ConstructorsCarryTheirFixedFields) {
  EXPECT_EQ(CloudAuthError::network(),
            (CloudAuthError{"Cannot reach Vorlith Cloud. Check your network connection.", std::nullopt, 0, true, false}));
  EXPECT_EQ(CloudAuthError::unreadable(200),
            (CloudAuthError{"Vorlith Cloud returned an unreadable response (200).", std::nullopt, 200, false, false}));
  EXPECT_TRUE(CloudAuthError::unreadable(500).retryable);
  EXPECT_FALSE(CloudAuthError::unreadable(499).retryable);
  EXPECT_EQ(CloudAuthError::operation_failed(),
            (CloudAuthError{"Cloud session operation failed.", std::nullopt, 0, false, false}));
  EXPECT_EQ(CloudAuthError::superseded(),
            (CloudAuthError{"Sign-in was superseded by a newer session change.", "superseded", 0, true, true}));
}

TEST(CloudAuthErrorTest, ErrorBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::uint16_t status;
    std::optional<std::string> secret;
    std::string message;
    std::optional<std::string> code;
    bool retryable;
  };
  const std::string with_reason = R"({"error":{"message":"Bad password p4ss!","details":{"reason":"invalid_credentials"}}})";
  const std::vector<Case> cases{
      {"message echoing the secret", with_reason, 401, "p4ss!", "Request failed (401).", "invalid_credentials", false},
      {"another secret", with_reason, 401, "other", "Bad password p4ss!", "invalid_credentials", false},
      {"empty secret is no secret", with_reason, 401, "", "Bad password p4ss!", "invalid_credentials", false},
      {"plain string error", R"({"error":"slow down"})", 429, std::nullopt, "slow down", std::nullopt, true},
      {"reason with upper case", R"({"error":{"message":"m","details":{"reason":"Bad_Reason"}}})", 400, std::nullopt,
       "m", std::nullopt, false},
      {"reason with a hyphen", R"({"error":{"message":"m","details":{"reason":"bad-reason"}}})", 400, std::nullopt,
       "m", std::nullopt, false},
      {"reason of 65 letters", R"({"error":{"details":{"reason":")" + std::string(65, 'a') + R"("}}})", 400,
       std::nullopt, "Request failed (400).", std::nullopt, false},
      {"reason of 64 letters", R"({"error":{"details":{"reason":")" + std::string(64, 'a') + R"("}}})", 408,
       std::nullopt, "Request failed (408).", std::string(64, 'a'), true},
      {"400 with reason", R"({"error":{"message":"Invalid input","details":{"reason":"bad_input"}}})", 400,
       std::nullopt, "Invalid input", "bad_input", false},
      {"control character", R"({"error":"two\nlines"})", 502, std::nullopt, "Request failed (502).", std::nullopt,
       true},
      {"C1 control character", "{\"error\":\"x\\u0085y\"}", 500, std::nullopt, "Request failed (500).", std::nullopt,
       true},
      {"message of 4096 bytes", R"({"error":")" + std::string(4096, 'm') + R"("})", 400, std::nullopt,
       std::string(4096, 'm'), std::nullopt, false},
      {"message of 4097 bytes", R"({"error":")" + std::string(4097, 'm') + R"("})", 400, std::nullopt,
       "Request failed (400).", std::nullopt, false},
      {"empty message", R"({"error":""})", 400, std::nullopt, "Request failed (400).", std::nullopt, false},
      {"not an object", R"(["error"])", 404, std::nullopt, "Request failed (404).", std::nullopt, false},
      {"message not a string", R"({"error":{"message":7}})", 404, std::nullopt, "Request failed (404).",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> secret;
    if (c.secret) secret = *c.secret;
    auto error = CloudAuthError::from_error_body(json::parse(c.body), c.status, secret);
    EXPECT_EQ(error, (CloudAuthError{c.message, c.code, c.status, c.retryable, false}));
  }
}

TEST(CloudJsonTextTest, TextRule) {
  EXPECT_EQ(cloud::cloud_json_text(json("abc"), 3), "abc");
  EXPECT_EQ(cloud::cloud_json_text(json("a b"), 3), "a b");
  for (const json& bad : {json("abcd"), json(""), json(" a"), json("a "), json("a\u00a0"), json("\u3000a"),
                          json("a\tb"), json("a\u007fb"), json(nullptr), json(1), json::array(), json::object()}) {
    EXPECT_FALSE(cloud::cloud_json_text(bad, 3)) << bad.dump();
  }
}

TEST(ParseCloudAuthResponseTest, AcceptsBothUserFormsAndTakesTheTokenOut) {
  auto parts = cloud::parse_cloud_auth_response(auth_reply(), 200);
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->refresh_token, "rt-1");
  EXPECT_EQ(parts->refresh_token_expires_at, "2030-02-01T00:00:00Z");
  // Declared order, no refresh token anywhere.
  EXPECT_EQ(vorlith_core::json::dump_compact(parts->session.to_json()),
            R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z",)"
            R"("user":{"displayName":null,"email":"a@b.co","emailVerified":true,"id":"u1","plan":"free"}})");

  json seven = auth_reply();
  seven["user"]["createdAt"] = "2024-01-01";
  seven["user"]["upstream"] = "google";
  seven["user"]["displayName"] = " x ";
  parts = cloud::parse_cloud_auth_response(seven, 200);
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->session.user.display_name, " x ");
  EXPECT_FALSE(parts->session.to_json()["user"].contains("createdAt"));
}

TEST(ParseCloudAuthResponseTest, RefusesEveryOtherShapeAsUnreadable) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases{
      {"not an object", [](json& j) { j = json::array({j}); }},
      {"no refreshToken", [](json& j) { j.erase("refreshToken"); }},
      {"empty refreshToken", [](json& j) { j["refreshToken"] = ""; }},
      {"refreshToken a number", [](json& j) { j["refreshToken"] = 5; }},
      {"no refreshTokenExpiresAt", [](json& j) { j.erase("refreshTokenExpiresAt"); }},
      {"null refreshTokenExpiresAt", [](json& j) { j["refreshTokenExpiresAt"] = nullptr; }},
      {"refresh_token beside refreshToken", [](json& j) { j["refresh_token"] = "rt-2"; }},
      {"refreshToken inside user", [](json& j) { j["user"]["refreshToken"] = "rt-2"; }},
      {"REFRESH-TOKEN-EXPIRES-AT deep down", [](json& j) { j["user"]["plan"] = "p"; j["x"] = json::array({json::object({{"REFRESH-TOKEN-EXPIRES-AT", 1}})}); }},
      {"refreshToken inside an array", [](json& j) { j["accessToken"] = json::array({json::object({{"refreshToken", "x"}})}); }},
      {"one extra top-level key", [](json& j) { j["extra"] = 1; }},
      {"no accessToken", [](json& j) { j.erase("accessToken"); }},
      {"padded accessToken", [](json& j) { j["accessToken"] = "at "; }},
      {"user not an object", [](json& j) { j["user"] = "u"; }},
      {"one extra user key", [](json& j) { j["user"]["extra"] = 1; }},
      {"six user keys", [](json& j) { j["user"]["createdAt"] = "2024"; }},
      {"invalid e-mail", [](json& j) { j["user"]["email"] = "not-an-email"; }},
      {"empty displayName", [](json& j) { j["user"]["displayName"] = ""; }},
      {"displayName with a control", [](json& j) { j["user"]["displayName"] = "a\nb"; }},
      {"plan with a leading space", [](json& j) { j["user"]["plan"] = " x"; }},
      {"emailVerified a string", [](json& j) { j["user"]["emailVerified"] = "true"; }},
      {"id of 129 bytes", [](json& j) { j["user"]["id"] = std::string(129, 'i'); }},
      {"seven-key form with an empty upstream",
       [](json& j) { j["user"]["createdAt"] = "2024"; j["user"]["upstream"] = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = auth_reply();
    c.change(reply);
    auto parts = cloud::parse_cloud_auth_response(reply, 200);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), CloudAuthError::unreadable(200));
    EXPECT_FALSE(parts.error().retryable);
  }
}

TEST(SignInTimeoutTest, TimeLeftCappedAtTwentySeconds) {
  using namespace std::chrono_literals;
  const cloud::Deadline now = std::chrono::steady_clock::now();
  EXPECT_EQ(cloud::detail::sign_in_timeout(now + 3s, now), std::chrono::milliseconds(3000));
  EXPECT_EQ(cloud::detail::sign_in_timeout(now + 5min, now), std::chrono::milliseconds(20000));
  EXPECT_EQ(cloud::detail::sign_in_timeout(now + 1us, now), std::chrono::milliseconds(1));
  EXPECT_EQ(cloud::detail::sign_in_timeout(now, now), std::nullopt);
  EXPECT_EQ(cloud::detail::sign_in_timeout(now - 1s, now), std::nullopt);
}

TEST(SetCloudBearerTest, ReplacesAnyAuthorizationHeader) {
  vorlith_http::Request request{"https://x", {{"authorization", "old"}, {"Accept", "a"}}, ""};
  cloud::set_cloud_bearer(request, "tok");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "Accept");
  EXPECT_EQ(request.headers[1].name, "Authorization");
  EXPECT_EQ(request.headers[1].value, "Bearer tok");
}

// The bounded reader against a loopback TLS server.
class BoundedReadTest : public ::testing::Test {
 protected:
  BoundedReadTest() : ca_(dir_.path()), identity_(ca_.issue({"127.0.0.1"})) {
    vorlith_http::test_seams::set_ca_file(ca_.ca_file());
  }
  ~BoundedReadTest() override { vorlith_http::test_seams::set_ca_file(""); }

  std::expected<std::string, std::string> read_from(const LoopbackServer& server) {
    auto client = cloud::build_cloud_http_client(server.origin(), std::chrono::seconds(60));
    EXPECT_TRUE(client);
    auto reply = client->post({server.origin() + "/r", {}, "{}"});
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return std::unexpected("no reply");
    return cloud::read_bounded_cloud_response(std::move(*reply), cloud::kCloudReplyLimit);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  vorlith_testkit::TempDir dir_{"cloud-bounded-read"};
  vorlith_testkit::http::TestCertificateAuthority ca_;
  vorlith_testkit::http::TlsIdentity identity_;
};

TEST_F(BoundedReadTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  std::atomic<bool> closed_early{false};
  LoopbackServer server(
      [&](Exchange& exchange) {
        exchange.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 300000\r\n\r\n");
        // No body byte is sent: the client must give up on the head alone.
        closed_early = exchange.wait_for_close(vorlith_testkit::kLongWait);
      },
      "127.0.0.1", identity_);
  auto body = read_from(server);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Cloud refresh response exceeded the response size limit");
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return closed_early.load(); }));
}

TEST_F(BoundedReadTest, UndeclaredBodiesPassUpToTheLimit) {
  for (std::size_t size : {cloud::kCloudReplyLimit, cloud::kCloudReplyLimit + 1}) {
    SCOPED_TRACE(size);
    LoopbackServer server(
        [size](Exchange& exchange) {
          exchange.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
          exchange.send(std::string(size, 'b'));
        },
        "127.0.0.1", identity_);
    auto body = read_from(server);
    if (size == cloud::kCloudReplyLimit) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(body->size(), size);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), "Cloud refresh response exceeded the response size limit");
    }
  }
}

TEST_F(BoundedReadTest, ClientSendsTheHostUserAgent) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "application/json", "{}"); }, "127.0.0.1",
                        identity_);
  auto body = read_from(server);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Vorlith/1.2.0");
}

}  // namespace
