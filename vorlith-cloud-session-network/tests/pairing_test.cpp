// The cloud side of companion pairing: the account identity of a refreshed
// session, the strict check of the verification reply, the request as the
// loopback stand-in for the cloud records it, and the owner check against
// a real refresh-token store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vorlith_cloud_session_network/pairing.hpp"
#include "vorlith_cloud_session_network/refresh.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace fs = std::filesystem;
using cloud::CloudAuthError;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

cloud::Deadline far() { return Clock::now() + vorlith_testkit::kLongWait; }

const std::string kAuthReply =
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":"rt-1",)"
    R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
    R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";

const std::string kNonce(64, 'a');
const std::string kKey = std::string(42, 'K') + "-";        // 43 URL-safe characters
const std::string kSignature = std::string(85, 's') + "_";  // 86

json verification() {
  return {{"userId", "u1"},          {"accountEmail", "a@b.co"}, {"serverNonce", kNonce},
          {"devicePublicKey", kKey}, {"signature", kSignature},  {"deviceName", "Pixel"}};
}

std::expected<cloud::PairingVerification, CloudAuthError> check(json body, std::uint16_t status = 200) {
  return cloud::parse_pairing_verification(std::move(body), status, "u1", "a@b.co", kNonce);
}

TEST(PairingAccess, ReadsAnObjectMadeByTheSignInParser) {
  auto parts = cloud::parse_cloud_auth_response(json::parse(kAuthReply), 200);
  ASSERT_TRUE(parts);
  auto access = cloud::parse_pairing_access(parts->session, 200);
  ASSERT_TRUE(access) << access.error().message;
  EXPECT_EQ(access->access_token, "at");
  EXPECT_EQ(access->user_id, "u1");
  EXPECT_EQ(access->email, "a@b.co");

  for (auto change : std::vector<void (*)(cloud::CloudSessionObject&)>{
           [](cloud::CloudSessionObject& s) { s.access_token.clear(); },
           [](cloud::CloudSessionObject& s) { s.access_token = std::string(65'537, 't'); },
           [](cloud::CloudSessionObject& s) { s.user.id = " u1"; },
           [](cloud::CloudSessionObject& s) { s.user.email = std::string(321, 'e'); }}) {
    auto session = parts->session;
    change(session);
    auto refused = cloud::parse_pairing_access(session, 201);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CloudAuthError::unreadable(201));
  }
}

TEST(PairingVerification, AcceptsTheSixKeysAndCopiesThemInOrder) {
  auto body = verification();
  body["deviceName"] = std::string(256, 'n');
  auto result = check(body);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (cloud::PairingVerification{"u1", "a@b.co", kNonce, kKey, kSignature, std::string(256, 'n')}));
}

TEST(PairingVerification, RefusesEveryDepartureWithTheRepliesStatus) {
  struct Case {
    std::string name;
    json body;
  };
  const auto with = [](std::string key, json value) {
    auto body = verification();
    body[key] = std::move(value);
    return body;
  };
  auto without_name = verification();
  without_name.erase("deviceName");
  std::string other_nonce = kNonce;
  other_nonce.back() = 'b';
  const std::vector<Case> cases{
      {"seventh key", with("extra", 1)},
      {"no deviceName", without_name},
      {"not an object", json::array({verification()})},
      {"userId differs in case", with("userId", "U1")},
      {"other account", with("userId", "u2")},
      {"accountEmail equal but invalid", {}},  // filled below
      {"other email", with("accountEmail", "c@d.co")},
      {"another nonce", with("serverNonce", other_nonce)},
      {"nonce with a trailing space", with("serverNonce", kNonce + " ")},
      {"short nonce", with("serverNonce", kNonce.substr(1))},
      {"key in standard base64", with("devicePublicKey", std::string(42, 'K') + "+")},
      {"key with a slash", with("devicePublicKey", std::string(42, 'K') + "/")},
      {"key padded to 44", with("devicePublicKey", kKey + "=")},
      {"key of 42", with("devicePublicKey", kKey.substr(1))},
      {"signature padded to 88", with("signature", kSignature + "==")},
      {"signature of 85", with("signature", kSignature.substr(1))},
      {"deviceName of 257 bytes", with("deviceName", std::string(257, 'n'))},
      {"empty deviceName", with("deviceName", "")},
      {"deviceName with a control", with("deviceName", "a\tb")},
      {"deviceName a number", with("deviceName", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t status : {200, 204}) {
      json body = c.body;
      std::expected<cloud::PairingVerification, CloudAuthError> result;
      if (c.name == "accountEmail equal but invalid") {
        body = verification();
        body["accountEmail"] = "a@b";
        result = cloud::parse_pairing_verification(body, status, "u1", "a@b", kNonce);
      } else {
        result = check(body, status);
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CloudAuthError::unreadable(status));
      EXPECT_FALSE(result.error().retryable);
    }
  }
}

// Log records of every level, as a host would print them.
class CapturedLog final : public vorlith_core::log::Backend {
 public:
  bool enabled(vorlith_core::log::Level) const override { return true; }
  void log(const vorlith_core::log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

CapturedLog& captured_log() {
  static CapturedLog* log = [] {
    auto* backend = new CapturedLog;
    vorlith_core::log::install(backend, vorlith_core::log::Level::Trace);
    return backend;
  }();
  return *log;
}

class PairingWithTheCloud : public ::testing::Test {
 protected:
  PairingWithTheCloud()
      : layout_(cloud::ProfileLayout::primary(dir_.path() / "data")),
        store_(layout_),
        ca_(make_ca_dir()),
        cloud_(ca_) {
    vorlith_http::test_seams::set_ca_file(ca_.ca_file());
    captured_log();
  }
  ~PairingWithTheCloud() override { vorlith_http::test_seams::set_ca_file(""); }

  fs::path make_ca_dir() {
    fs::create_directories(dir_.path() / "ca");
    return dir_.path() / "ca";
  }

  // A stored session through a sign-in's own steps; answers its owner.
  std::string sign_in(std::string_view token) {
    auto intent = cloud::reserve_store_intent_until(store_, far());
    EXPECT_TRUE(intent);
    EXPECT_EQ(cloud::store_refresh_token(store_, *intent, token, std::nullopt), true);
    auto stored = cloud::TokenStore::load(layout_);
    EXPECT_TRUE(stored && stored->store_intent);
    return stored ? stored->store_intent.value_or("") : "";
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  vorlith_testkit::TempDir dir_{"cloud-pairing"};
  cloud::ProfileLayout layout_;
  cloud::CloudSessionStore store_;
  vorlith_testkit::http::TestCertificateAuthority ca_;
  vorlith_testkit::http::FakeCloud cloud_;
};

TEST_F(PairingWithTheCloud, TheVerificationRequestCarriesTheBearerAndTheProofAndNonce) {
  const std::string bearer = "access-token-secret-1";
  cloud_.reply("POST", "/v1/companion/pairing-proofs/verify", 200, verification().dump());
  auto client = cloud::build_cloud_http_client(cloud_.origin(), std::chrono::seconds(60));
  ASSERT_TRUE(client) << client.error();
  auto reply = cloud::send_pairing_verification(*client, cloud_.origin(), bearer, "pr\"oof", kNonce);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
  auto body = cloud::read_bounded_cloud_response(std::move(*reply), cloud::kPairingReplyLimit);
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(check(json::parse(*body)));

  ASSERT_EQ(cloud_.request_count(), 1u);
  const auto sent = cloud_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/companion/pairing-proofs/verify");
  EXPECT_EQ(sent.body, R"({"proof":"pr\"oof","serverNonce":")" + kNonce + R"("})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + bearer);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "Vorlith/1.2.0");

  // A transport failure is the network error, and no log line quotes the bearer.
  cloud_.reset("POST", "/v1/companion/pairing-proofs/verify");
  auto failed = cloud::send_pairing_verification(*client, cloud_.origin(), bearer, "proof", kNonce);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CloudAuthError::network());
  for (const auto& line : captured_log().lines()) EXPECT_EQ(line.find(bearer), std::string::npos) << line;
}

TEST_F(PairingWithTheCloud, TheSessionIsUnchangedOnlyWhileItsOwnerHoldsAToken) {
  const std::string owner = sign_in("rt-a");
  EXPECT_TRUE(cloud::ensure_cloud_session_unchanged(store_, owner, far()));
  // The pairing's own rotation keeps the owner.
  ASSERT_EQ(cloud::rotate_refresh_token(store_, "rt-a", "rt-b", std::nullopt, far()), true);
  EXPECT_TRUE(cloud::ensure_cloud_session_unchanged(store_, owner, far()));

  const std::string changed = "Cloud account session changed during pairing";
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes{
      {"sign-out", [&] { ASSERT_TRUE(cloud::clear(store_)); }},
      {"new sign-in", [&] { sign_in("rt-c"); }},
      {"token cleared under the same owner", [&] { (void)cloud::clear_refresh_token(store_, "rt-b", far()); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string current = sign_in("rt-b");
    change.apply();
    auto result = cloud::ensure_cloud_session_unchanged(store_, current, far());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), changed);
  }
  auto nobody = cloud::ensure_cloud_session_unchanged(store_, "", far());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), changed);
}

TEST_F(PairingWithTheCloud, AStoreLockHeldPastTheDeadlineGivesTheDeadlineText) {
  const std::string owner = sign_in("rt-a");
  cloud::CloudSessionStore other(layout_);
  auto held = cloud::lock_token_store(other);
  ASSERT_TRUE(held) << held.error().display();
  auto result = cloud::ensure_cloud_session_unchanged(store_, owner, Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cloud session operation deadline exceeded");
  held->release();
  EXPECT_TRUE(cloud::ensure_cloud_session_unchanged(store_, owner, far()));
}

TEST(CloudRefreshDeadline, TimeLeftOrTheDeadlineText) {
  // A deadline minutes ahead is still ahead when checked, however busy the
  // machine.
  auto left = cloud::check_cloud_refresh_deadline(Clock::now() + std::chrono::minutes(5));
  ASSERT_TRUE(left);
  EXPECT_GT(left->count(), 0);
  EXPECT_LE(left->count(), 300'000);
  for (auto deadline : {Clock::now(), Clock::now() - std::chrono::seconds(1)}) {
    auto reached = cloud::check_cloud_refresh_deadline(deadline);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error(), "Cloud refresh deadline exceeded");
  }
}

}  // namespace
