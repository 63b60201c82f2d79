// vorlith-tests: one thread
// Where a cloud credential may go, which source wins, and what is remembered.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

using namespace vorlith_cloud_sandbox::e2b_burst;
using vorlith_testkit::ScopedEnv;

constexpr const char* kMissing = "Vorlith Cloud session token is required for E2B sandbox execution";
constexpr const char* kInvalid = "Vorlith Cloud base URL is invalid";
constexpr const char* kUntrusted = "Vorlith Cloud credentials can only be sent to a trusted Vorlith origin";

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
  }
  ~EndpointTest() override { vorlith_cloud_session::test_seams::reset_deployment(); }

  ScopedEnv no_base_{"VORLITH_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv no_key_{"VORLITH_CLOUD_API_KEY", std::nullopt};
  CloudEndpointCache cache_;
};

void expect_pair(const std::optional<CloudEndpoint>& got, const std::string& base, const std::string& credential) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->base_url, base);
  EXPECT_EQ(got->credential, credential);
}

TEST_F(EndpointTest, TrustedOriginsResolveToTheBareOriginAndAreRemembered) {
  struct Case {
    std::string url, base;
  };
  for (const Case& c : {Case{"https://api.cloud.test/", "https://api.cloud.test"},
                        Case{"https://api.cloud.test", "https://api.cloud.test"},
                        Case{"https://API.Cloud.TEST/", "https://api.cloud.test"},
                        Case{"https://api.cloud.test:443", "https://api.cloud.test"},
                        Case{"  https://relay.cloud.test/  ", "https://relay.cloud.test"}}) {
    SCOPED_TRACE(c.url);
    CloudEndpointCache cache;
    auto got = resolve_cloud_endpoint(cache, c.url, "  key-1 ");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->base_url, c.base);
    EXPECT_EQ(got->credential, "key-1");
    expect_pair(cache.load(), c.base, "key-1");
    auto again = resolve_cloud_endpoint(cache, std::nullopt, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->base_url, c.base);
    EXPECT_EQ(again->credential, "key-1");
  }
}

TEST_F(EndpointTest, RefusedBaseUrlsLeaveTheMemoryAlone) {
  ASSERT_TRUE(resolve_cloud_endpoint(cache_, "https://api.cloud.test", "good"));
  struct Case {
    std::string url, error;
  };
  for (const Case& c : {Case{"words without scheme", kInvalid}, Case{"https://api.cloud.test:8443", kUntrusted},
                        Case{"http://api.cloud.test", kUntrusted}, Case{"http://api.cloud.test:443", kUntrusted},
                        Case{"https://user@api.cloud.test", kUntrusted}, Case{"https://:pw@api.cloud.test", kUntrusted},
                        Case{"https://api.cloud.test/v1", kUntrusted}, Case{"https://api.cloud.test/?", kUntrusted},
                        Case{"https://api.cloud.test/#", kUntrusted}, Case{"https://eu.api.cloud.test", kUntrusted},
                        Case{"https://api.cloud.test.evil.test", kUntrusted},
                        Case{"https://cloud.test", kUntrusted}}) {
    SCOPED_TRACE(c.url);
    auto got = resolve_cloud_endpoint(cache_, c.url, "other");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    expect_pair(cache_.load(), "https://api.cloud.test", "good");
  }
}

TEST_F(EndpointTest, AMissingCredentialIsReportedBeforeTheBaseUrl) {
  for (std::optional<std::string> base : {std::optional<std::string>(), std::optional<std::string>("words"),
                                          std::optional<std::string>("http://elsewhere.test")}) {
    auto got = resolve_cloud_endpoint(cache_, base, std::optional<std::string_view>("   "));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kMissing);
  }
  EXPECT_FALSE(cache_.load());
}

TEST_F(EndpointTest, WithoutAnyBaseUrlTheGlobalHostIsUsed) {
  ScopedEnv blank_base("VORLITH_CLOUD_BASE_URL", " \t ");
  auto got = resolve_cloud_endpoint(cache_, "", "k");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->base_url, "https://api.cloud.test");
}

TEST_F(EndpointTest, ABlankOverrideCredentialFallsThroughToTheEnvironmentThenTheMemory) {
  ASSERT_TRUE(resolve_cloud_endpoint(cache_, "https://relay.cloud.test", "remembered"));
  {
    ScopedEnv key("VORLITH_CLOUD_API_KEY", " env-key ");
    auto got = resolve_cloud_endpoint(cache_, std::nullopt, " \n");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->credential, "env-key");
    EXPECT_EQ(got->base_url, "https://relay.cloud.test");
  }
  {
    // Not UTF-8: the variable counts as unset.
    ScopedEnv key("VORLITH_CLOUD_API_KEY", "\xff\xfe");
    auto got = resolve_cloud_endpoint(cache_, std::nullopt, "");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->credential, "env-key");
  }
  auto got = resolve_cloud_endpoint(cache_, std::nullopt, " ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->credential, "env-key");
}

TEST_F(EndpointTest, OverridesBeatTheEnvironmentWhichBeatsTheMemory) {
  ASSERT_TRUE(resolve_cloud_endpoint(cache_, "https://relay.cloud.test", "remembered"));
  ScopedEnv base("VORLITH_CLOUD_BASE_URL", "https://api.cloud.test/");
  ScopedEnv key("VORLITH_CLOUD_API_KEY", "env-key");
  auto from_env = resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt);
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_EQ(from_env->base_url, "https://api.cloud.test");
  EXPECT_EQ(from_env->credential, "env-key");
  auto overridden = resolve_cloud_endpoint(cache_, "https://relay.cloud.test", "explicit");
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->base_url, "https://relay.cloud.test");
  EXPECT_EQ(overridden->credential, "explicit");
  // A bad environment URL is not skipped over: it fails the call.
  ScopedEnv bad_base("VORLITH_CLOUD_BASE_URL", "https://api.cloud.test:8443");
  auto refused = resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUntrusted);
}

TEST_F(EndpointTest, APairFromTheEnvironmentIsRemembered) {
  {
    ScopedEnv base("VORLITH_CLOUD_BASE_URL", "https://relay.cloud.test");
    ScopedEnv key("VORLITH_CLOUD_API_KEY", "env-key");
    ASSERT_TRUE(resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt));
  }
  auto got = resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->base_url, "https://relay.cloud.test");
  EXPECT_EQ(got->credential, "env-key");
}

TEST_F(EndpointTest, APoisonedCacheReadsEmptyAndIsNeverWritten) {
  ASSERT_TRUE(resolve_cloud_endpoint(cache_, "https://relay.cloud.test", "remembered"));
  poison_for_test(cache_);
  auto missing = resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMissing);
  auto got = resolve_cloud_endpoint(cache_, "https://relay.cloud.test", "fresh");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->credential, "fresh");
  EXPECT_FALSE(cache_.load());
  EXPECT_FALSE(resolve_cloud_endpoint(cache_, std::nullopt, std::nullopt));
}

TEST_F(EndpointTest, TheProcessCacheServesCallsWithoutACacheOfTheirOwn) {
  auto first = resolve_cloud_endpoint("https://api.cloud.test/", "process-key");
  ASSERT_TRUE(first) << first.error();
  auto again = resolve_cloud_endpoint(std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->base_url, "https://api.cloud.test");
  EXPECT_EQ(again->credential, "process-key");
  expect_pair(CloudEndpointCache::process().load(), "https://api.cloud.test", "process-key");
}

}  // namespace
