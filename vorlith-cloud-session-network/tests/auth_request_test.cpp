// The six sign-in calls against a loopback TLS stand-in for the cloud, with
// a real refresh-token store in a temporary profile.
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorlith_cloud_session_network/auth_request.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace fs = std::filesystem;
using cloud::CloudAuthError;
using cloud::CloudAuthRequest;
using nlohmann::json;
using vorlith_core::SecretString;
using vorlith_testkit::http::Exchange;
using Clock = std::chrono::steady_clock;

const std::string kAuthReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-1",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";
const json kSession = json::parse(
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z",)"
    R"("user":{"displayName":"Ann","email":"a@b.co","emailVerified":true,"id":"u1","plan":"free"}})");

cloud::Deadline far() { return Clock::now() + vorlith_testkit::kLongWait; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CloudAuthRequest login(std::string_view password = " p ") {
  return {CloudAuthRequest::Login{"a@b.co", SecretString(password)}};
}

class CloudAuthRequestTest : public ::testing::Test {
 protected:
  CloudAuthRequestTest()
      : layout_(cloud::ProfileLayout::primary(dir_.path() / "data")),
        store_(layout_),
        ca_(make_ca_dir()),
        cloud_(ca_, {"127.0.0.1", "localhost", "::1"}) {
    vorlith_http::test_seams::set_ca_file(ca_.ca_file());
  }
  ~CloudAuthRequestTest() override {
    vorlith_http::test_seams::set_ca_file("");
  }

  fs::path make_ca_dir() {
    fs::create_directories(dir_.path() / "ca");
    return dir_.path() / "ca";
  }

  // What the fake cloud answers next, whatever the path.
  void reply_with(int status, std::string body) { cloud_.reply_any(status, std::move(body)); }
  void route(vorlith_testkit::http::Handler handler) { cloud_.route_any(std::move(handler)); }

  std::string reserve() {
    auto intent = cloud::reserve_store_intent_until(store_, far());
    EXPECT_TRUE(intent) << intent.error().display();
    return intent.value_or("");
  }
  std::string stored() const { return read_file(layout_.profile_root() / "cloud-refresh.json"); }

  std::expected<json, CloudAuthError> call(CloudAuthRequest request, std::optional<std::string> intent,
                                           cloud::Deadline deadline = far()) {
    return cloud::cloud_auth_request(std::move(request), cloud_.origin(), store_, std::move(intent), deadline);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  vorlith_testkit::TempDir dir_{"cloud-auth-request"};
  cloud::ProfileLayout layout_;
  cloud::CloudSessionStore store_;
  vorlith_testkit::http::TestCertificateAuthority ca_;
  vorlith_testkit::http::FakeCloud cloud_;
};

TEST_F(CloudAuthRequestTest, SendsEachCallsBodyInItsOrder) {
  const std::string redirect = "http://127.0.0.1:5000/oauth2redirect";
  const std::string nonce(32, 'n');
  struct Case {
    std::string name;
    std::function<CloudAuthRequest()> request;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases{
      {"login", [] { return login(); }, "/v1/auth/login", R"({"email":"a@b.co","password":" p "})"},
      {"register without locale",
       [] { return CloudAuthRequest{CloudAuthRequest::Register{"a@b.co", SecretString("pw"), std::nullopt}}; },
       "/v1/auth/register", R"({"email":"a@b.co","password":"pw","locale":null})"},
      {"register with locale",
       [] { return CloudAuthRequest{CloudAuthRequest::Register{"a@b.co", SecretString("pw"), "de-DE"}}; },
       "/v1/auth/register", R"({"email":"a@b.co","password":"pw","locale":"de-DE"})"},
      {"verify", [] { return CloudAuthRequest{CloudAuthRequest::VerifyEmail{"a@b.co", SecretString("123456")}}; },
       "/v1/auth/verify-email", R"({"email":"a@b.co","code":"123456"})"},
      {"apple",
       [&] { return CloudAuthRequest{CloudAuthRequest::Apple{SecretString("code-1234"), SecretString(nonce), "en"}}; },
       "/v1/auth/apple",
       R"({"authorizationCode":"code-1234","nonce":")" + nonce + R"(","locale":"en","platform":"desktop"})"},
      {"google",
       [&] {
         return CloudAuthRequest{CloudAuthRequest::Google{SecretString("code-1234"), SecretString("v\"erifier"),
                                                           redirect, SecretString(nonce), std::nullopt}};
       },
       "/v1/auth/google",
       R"({"authorizationCode":"code-1234","codeVerifier":"v\"erifier","redirectUri":")" + redirect +
           R"(","nonce":")" + nonce + R"(","locale":null,"platform":"desktop"})"},
  };
  reply_with(200, kAuthReply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = cloud_.request_count();
    auto result = call(c.request(), reserve());
    ASSERT_TRUE(result) << result.error().message;
    // Every call that signs in answers in the one shape the front end reads.
    EXPECT_EQ(*result, (json{{"auth", kSession}, {"kind", "authenticated"}}));
    ASSERT_EQ(cloud_.request_count(), before + 1);
    const auto sent = cloud_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Vorlith/1.2.0");
    EXPECT_FALSE(sent.header("Authorization"));
  }
}

TEST_F(CloudAuthRequestTest, ResendVerificationNeedsNoIntentAndOnlyOk) {
  reply_with(200, R"({"status":"ok"})");
  auto result = call(CloudAuthRequest{CloudAuthRequest::ResendVerification{"a@b.co", "fr"}}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, json::parse(R"({"status":"ok"})"));
  EXPECT_EQ(cloud_.requests().back().target, "/v1/auth/resend-verification");
  EXPECT_EQ(cloud_.requests().back().body, R"({"email":"a@b.co","locale":"fr"})");

  for (const std::string& body :
       std::vector<std::string>{R"({"status":"ok","x":1})", R"({"status":"sent"})", "[]", kAuthReply}) {
    SCOPED_TRACE(body);
    reply_with(200, body);
    result = call(CloudAuthRequest{CloudAuthRequest::ResendVerification{"a@b.co", std::nullopt}}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CloudAuthError::unreadable(200));
  }
  EXPECT_FALSE(fs::exists(layout_.profile_root() / "cloud-refresh.json"));
}

TEST_F(CloudAuthRequestTest, SignInStoresTheTokenForItsIntentAndAnswersWithoutIt) {
  reply_with(200, kAuthReply);
  const std::string intent = reserve();
  auto result = call(login(), intent);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (json{{"auth", kSession}, {"kind", "authenticated"}}));
  EXPECT_EQ(result->dump().find("rt-1"), std::string::npos);

  static const std::regex shape(
      R"re(^\{"refreshToken":"rt-1","refreshTokenExpiresAt":"2030-02-01T00:00:00Z","storeIntent":"([0-9a-f-]{36})"\}$)re");
  std::smatch match;
  const std::string document = stored();
  ASSERT_TRUE(std::regex_match(document, match, shape)) << document;
  EXPECT_NE(match[1], intent);  // a new owner mark
}

TEST_F(CloudAuthRequestTest, RegisterAnswers) {
  auto reg = [] { return CloudAuthRequest{CloudAuthRequest::Register{"a@b.co", SecretString("pw"), std::nullopt}}; };
  reply_with(201, R"({"status":"verification_required","email":"c@d.co"})");
  const std::string intent = reserve();
  const std::string reserved = stored();
  auto result = call(reg(), intent);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, json::parse(R"({"email":"c@d.co","kind":"verification_required"})"));
  EXPECT_EQ(stored(), reserved);  // nothing stored

  for (std::string body : {R"({"status":"verification_required","email":"c@d.co","x":1})",
                           R"({"status":"verification_required","email":"not-mail"})",
                           R"({"status":"verification_required"})"}) {
    SCOPED_TRACE(body);
    reply_with(200, body);
    result = call(reg(), intent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CloudAuthError::unreadable(200));
  }
  EXPECT_EQ(stored(), reserved);

  reply_with(200, kAuthReply);
  result = call(reg(), intent);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (json{{"auth", kSession}, {"kind", "authenticated"}}));
  EXPECT_NE(stored().find("\"refreshToken\":\"rt-1\""), std::string::npos);
}

TEST_F(CloudAuthRequestTest, ErrorReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string password;
    CloudAuthError expected;
  };
  const std::string rejection =
      R"({"error":{"message":"Password 'hunter22' is wrong","details":{"reason":"invalid_credentials"}}})";
  const std::vector<Case> cases{
      {"message holding the password", 401, rejection, "hunter22",
       {"Request failed (401).", "invalid_credentials", 401, false, false}},
      {"another password", 401, rejection, "other-pw",
       {"Password 'hunter22' is wrong", "invalid_credentials", 401, false, false}},
      {"slow down", 429, R"({"error":"slow down"})", "pw", {"slow down", std::nullopt, 429, true, false}},
      {"reason with capitals", 400, R"({"error":{"message":"m","details":{"reason":"Bad-Reason"}}})", "pw",
       {"m", std::nullopt, 400, false, false}},
      {"503 not JSON", 503, "<html>busy</html>", "pw", CloudAuthError::unreadable(503)},
      {"400 with reason", 400, R"({"error":{"message":"Invalid","details":{"reason":"bad_input"}}})", "pw",
       {"Invalid", "bad_input", 400, false, false}},
      {"redirect not followed", 302, "{}", "pw", {"Request failed (302).", std::nullopt, 302, false, false}},
      {"2xx not JSON", 200, "{\"accessToken\":", "pw", CloudAuthError::unreadable(200)},
      {"2xx with trailing text", 200, kAuthReply + " x", "pw", CloudAuthError::unreadable(200)},
      {"2xx of the wrong shape", 200, R"({"refresh_token":"x"})", "pw", CloudAuthError::unreadable(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route([&c](Exchange& exchange) {
      exchange.respond(c.status, "application/json", c.body, {{"Location", "https://127.0.0.2/elsewhere"}});
    });
    auto result = call(login(c.password), reserve());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(stored().find("refreshToken"), std::string::npos);
  }
  EXPECT_EQ(cloud_.request_count(), cases.size());  // no redirect was followed
}

TEST_F(CloudAuthRequestTest, NothingIsSentWithoutAnIntentOrAfterTheDeadline) {
  reply_with(200, kAuthReply);
  auto result = call(login(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::operation_failed());

  for (auto deadline : {Clock::now(), Clock::now() - std::chrono::seconds(1)}) {
    result = call(login(), reserve(), deadline);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CloudAuthError::network());
  }
  EXPECT_EQ(cloud_.connection_count(), 0u);
}

TEST_F(CloudAuthRequestTest, TransportFailuresAreTheNetworkError) {
  // A reset before any answer, and an untrusted certificate: neither text reaches the caller.
  route([](Exchange& exchange) { exchange.reset(); });
  auto result = call(login(), reserve());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::network());

  reply_with(200, kAuthReply);
  vorlith_http::test_seams::set_ca_file("");
  result = call(login(), reserve());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::network());
}

TEST_F(CloudAuthRequestTest, AStalledCloudEndsAtTheDeadline) {
  cloud_.stall("POST", "/v1/auth/login");
  // The deadline has to fall while the cloud holds the request: a call too
  // starved to send it by then is made again with twice the time.
  auto result = call(login(), reserve(), Clock::now() + std::chrono::seconds(2));
  for (auto limit = std::chrono::seconds(4); cloud_.request_count() == 0 && limit <= std::chrono::seconds(64); limit *= 2)
    result = call(login(), reserve(), Clock::now() + limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::network());
  EXPECT_EQ(cloud_.request_count(), 1u);
}

TEST_F(CloudAuthRequestTest, IntentReplacedDuringTheCallIsSuperseded) {
  const std::string intent = reserve();
  std::string newer;
  route([&](Exchange& exchange) {
    // Another sign-in (or a sign-out) takes the store while this one waits for the cloud.
    newer = reserve();
    exchange.respond(200, "application/json", kAuthReply);
  });
  auto result = call(login(), intent);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::superseded());
  EXPECT_EQ(result.error().code, "superseded");
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(stored(), R"({"storeIntent":")" + newer + R"("})");
}

TEST_F(CloudAuthRequestTest, StoreLockHeldPastTheDeadlineFails) {
  reply_with(200, kAuthReply);
  const std::string intent = reserve();
  const std::string reserved = stored();
  // Another holder of the lock file: a second handle on the same profile,
  // as another host process would have.
  cloud::CloudSessionStore other(layout_);
  auto held = cloud::lock_token_store(other);
  ASSERT_TRUE(held) << held.error().display();
  // The deadline must outlast the exchange with the cloud, so that it is
  // the lock wait, not the request, that runs out. Two seconds are plenty
  // for the exchange; should it run out all the same on a busy machine
  // (the network failure, with the store as it was), the sign-in is made
  // again with twice the time, up to more than any exchange takes.
  std::expected<json, CloudAuthError> result;
  std::size_t tries = 0;
  for (auto bound = std::chrono::seconds(2);; bound *= 2) {
    ++tries;
    result = call(login(), intent, Clock::now() + bound);
    if (result || !(result.error() == CloudAuthError::network()) || bound >= std::chrono::seconds(32)) break;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudAuthError::operation_failed()) << result.error().message;
  // One request a try: a single one unless a try ran out.
  EXPECT_GE(cloud_.request_count(), 1u);
  EXPECT_LE(cloud_.request_count(), tries);
  held->release();
  EXPECT_EQ(stored(), reserved);
}

// The sign-in of the crash case below, in a process of its own.
TEST(CloudAuthCrashChild, DISABLED_SignsIn) {
  const auto value = [](const char* name) {
    const char* text = std::getenv(name);
    return std::string(text ? text : "");
  };
  vorlith_http::test_seams::set_ca_file(value("VORLITH_TEST_CHILD_CA"));
  cloud::CloudSessionStore store(cloud::ProfileLayout::primary(value("VORLITH_TEST_CHILD_DATA")));
  (void)cloud::cloud_auth_request(login(), value("VORLITH_TEST_CHILD_ORIGIN"), store,
                                  value("VORLITH_TEST_CHILD_INTENT"), far());
  std::_Exit(1);
}

TEST_F(CloudAuthRequestTest, CrashBetweenReplyAndStoreLeavesTheStoreReserved) {
  reply_with(200, kAuthReply);
  const std::string intent = reserve();
  const std::string reserved = stored();
  auto child = vorlith_testkit::run_self(
      "CloudAuthCrashChild.DISABLED_SignsIn",
      {std::string(vorlith_persistence::session_db::test_seams::kCrashAtVariable) + "=cloud_auth.before_store",
       "VORLITH_TEST_CHILD_CA=" + ca_.ca_file(), "VORLITH_TEST_CHILD_DATA=" + (dir_.path() / "data").string(),
       "VORLITH_TEST_CHILD_ORIGIN=" + cloud_.origin(), "VORLITH_TEST_CHILD_INTENT=" + intent});
  EXPECT_EQ(child.wait(), vorlith_persistence::session_db::test_seams::kCrashExitStatus);
  EXPECT_EQ(cloud_.request_count(), 1u);

  // Reopened: still the reservation, no token.
  cloud::CloudSessionStore reopened(layout_);
  EXPECT_EQ(stored(), reserved);
  auto present = cloud::token_present(reopened);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
}

// Proxies: only an IPv4 loopback origin goes direct.
TEST_F(CloudAuthRequestTest, OnlyAnIpv4LoopbackOriginBypassesTheProxy) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);  // nothing listens there now
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);

  reply_with(200, R"({"status":"ok"})");
  auto resend = [] { return CloudAuthRequest{CloudAuthRequest::ResendVerification{"a@b.co", std::nullopt}}; };
  auto direct = call(resend(), std::nullopt);
  ASSERT_TRUE(direct) << direct.error().message;

  const std::string port = std::to_string(cloud_.port());
  for (const std::string& origin : {"https://localhost:" + port, "https://[::1]:" + port}) {
    SCOPED_TRACE(origin);
    auto result = cloud::cloud_auth_request(resend(), origin, store_, std::nullopt, far());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CloudAuthError::network());
  }
  EXPECT_EQ(cloud_.request_count(), 1u);
}

}  // namespace
