// vorlith-tests: one thread
// What the whole relay shares: its error, the deployment values, the
// account subject, the trust anchors and the region claim of a route hint.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vorlith_providers/regional/scope.hpp"
#include "vorlith_providers/regional/test_seams.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"
#include "vorlith_core/base64.hpp"

namespace vorlith_providers::regional {
namespace {

using nlohmann::json;

// The token and region claim tests below compare refusals with unavailable_error() as a whole, so
// the exact kind, status and text are pinned only here.
TEST(RegionalScope, OneErrorForTheWholeRelay) {
  ProviderError error = unavailable_error();
  EXPECT_EQ(error.kind, ProviderError::Kind::ApiError);
  EXPECT_EQ(error.status, 409);
  EXPECT_EQ(error.message,
            "The cloud request is temporarily unavailable. Its earlier result must be checked before retrying.");
}

TEST(RegionalScope, BuiltInDeployment) {
  // Trailing slashes are stripped because api_origin is expected to return the origin without one.
  // The loop also ends on an empty string, where ends_with is false.
  std::string global(vorlith_cloud_session::built_in_cloud_api_url());
  while (global.ends_with('/')) global.pop_back();
  EXPECT_EQ(api_origin(Region::global), global);
  EXPECT_EQ(api_origin(Region::cn), "https://api.vorlith.cn");
  EXPECT_EQ(deployment().domain_label, "vorlith-regional-proof-v1");
  EXPECT_EQ(deployment().domain_label.size(), 25u);
  EXPECT_EQ(region_name(Region::cn), "cn");
  EXPECT_EQ(region_name(Region::global), "global");

  auto anchors = trust_anchors();
  // Fatal on purpose: anchors is dereferenced below, which is valid only when it holds a value.
  ASSERT_TRUE(anchors) << anchors.error();
  ASSERT_EQ(anchors->size(), 2u);
  // The table iterates in key order, so the "cn:" entry comes first and the "global:" entry last,
  // whatever their order in the JSON text.
  EXPECT_EQ(anchors->begin()->first, "cn:vr-cn-2026");
  EXPECT_EQ(anchors->rbegin()->first, "global:vr-global-2026");
  // A key that fails to decode becomes an empty string here, so it shows up as size 0 against 32
  // with its name printed, instead of an access to a missing value.
  for (const auto& [name, key] : *anchors) EXPECT_EQ(vorlith_core::base64::decode_url(key).value_or("").size(), 32u) << name;
}

TEST(RegionalScope, TestSeamReplacesAndRestoresTheDeployment) {
  // Both deployments are copied before anything is replaced, so the checks after the resets
  // compare against the values that were in force at the start.
  const Deployment built_in = deployment();
  const vorlith_cloud_session::CloudDeployment cloud_built_in = vorlith_cloud_session::deployment();
  EXPECT_EQ(api_origin(Region::cn), "https://api.vorlith.cn");
  // The origins are the cloud session's: replacing them there moves the relay too.
  vorlith_cloud_session::test_seams::set_deployment({"http://127.0.0.1:4100", "http://127.0.0.1:4200", ""});
  // Only the label changes. The built-in anchor table is passed through again because
  // set_deployment takes a whole Deployment.
  test_seams::set_deployment({built_in.trust_anchors_json, "vorlith-regional-test-0001"});
  EXPECT_EQ(api_origin(Region::global), "http://127.0.0.1:4100");
  EXPECT_EQ(api_origin(Region::cn), "http://127.0.0.1:4200");
  EXPECT_EQ(deployment().domain_label, "vorlith-regional-test-0001");
  // There are two independent overrides, one for the relay and one for the cloud session, and each
  // needs its own reset. One left in place would carry over into later tests in the same process.
  test_seams::reset_deployment();
  vorlith_cloud_session::test_seams::reset_deployment();
  EXPECT_EQ(api_origin(Region::global), cloud_built_in.global_origin);
  EXPECT_EQ(api_origin(Region::cn), cloud_built_in.cn_origin);
  EXPECT_EQ(deployment().domain_label, built_in.domain_label);
}

TEST(RegionalScope, DefectiveTrustAnchorsAreRefused) {
  const std::string key_a(vorlith_core::base64::encode_url(std::string(32, 'a')));
  const std::string key_b(vorlith_core::base64::encode_url(std::string(32, 'b')));
  // 32 bytes are 256 bits, which take 43 base64url characters without padding. The "42 characters"
  // case below relies on this length to be exactly one short.
  ASSERT_EQ(key_a.size(), 43u);
  // Builds a two-entry table through the JSON library. An object built this way cannot hold the
  // same key twice, so the repeated-key cases are written as raw text instead.
  auto pair = [](const std::string& k1, const std::string& v1, const std::string& k2, const std::string& v2) {
    return json::object({{k1, v1}, {k2, v2}}).dump();
  };
  struct Case {
    std::string name;
    std::string table;
    bool ok;
  };
  // A valid table has exactly one global and one cn entry, each with a non-empty key id and an
  // unpadded base64url key of 32 bytes. In "repeated key beside cn", a parser that keeps one value
  // per key would end up with two good entries, so the repetition itself has to be detected. "31
  // bytes" is well-formed base64url and fails on decoded length.
  const Case cases[] = {
      {"well formed", pair("global:k1", key_a, "cn:k2", key_b), true},
      {"one entry", json::object({{"global:k1", key_a}}).dump(), false},
      {"three entries", json::object({{"global:k1", key_a}, {"cn:k2", key_b}, {"cn:k3", key_b}}).dump(), false},
      {"two global", pair("global:k1", key_a, "global:k2", key_b), false},
      {"repeated key", R"({"global:k1":")" + key_a + R"(","global:k1":")" + key_b + "\"}", false},
      {"repeated key beside cn",
       R"({"global:k1":")" + key_a + R"(","cn:k2":")" + key_b + R"(","cn:k2":")" + key_b + "\"}", false},
      {"empty key id", pair("global:", key_a, "cn:k2", key_b), false},
      {"no colon", pair("global", key_a, "cn:k2", key_b), false},
      {"unknown region", pair("eu:k1", key_a, "cn:k2", key_b), false},
      {"upper-case region", pair("GLOBAL:k1", key_a, "cn:k2", key_b), false},
      {"42 characters", pair("global:k1", key_a.substr(0, 42), "cn:k2", key_b), false},
      {"padded", pair("global:k1", key_a + "=", "cn:k2", key_b), false},
      {"standard alphabet", pair("global:k1", std::string(42, 'A') + "+", "cn:k2", key_b), false},
      {"31 bytes", pair("global:k1", vorlith_core::base64::encode_url(std::string(31, 'a')), "cn:k2", key_b), false},
      {"not a string", R"({"global:k1":1,"cn:k2":")" + key_b + "\"}", false},
      {"not an object", "[]", false},
      {"trailing text", pair("global:k1", key_a, "cn:k2", key_b) + "x", false},
  };
  const Deployment built_in = deployment();
  for (const auto& c : cases) {
    // Each case starts from the built-in deployment and swaps only the table. trust_anchors() must
    // reflect the replacement at once, so a result cached from an earlier call would break this
    // loop.
    Deployment replaced = built_in;
    replaced.trust_anchors_json = c.table;
    test_seams::set_deployment(replaced);
    auto anchors = trust_anchors();
    EXPECT_EQ(anchors.has_value(), c.ok) << c.name;
    if (!anchors) {
      EXPECT_EQ(anchors.error(), "Regional public trust invalid") << c.name;
    }
  }
  test_seams::reset_deployment();
}

// ------------------------------------------------------------ subject

std::string token_with(const std::string& payload, std::string_view signature = ".c2ln") {
  // The signature argument carries its own leading dot: the default gives three segments, "" gives
  // two, and "." gives an empty third segment that can be extended.
  return "eyJhbGciOiJFZERTQSJ9." + vorlith_core::base64::encode_url(payload) + std::string(signature);
}

TEST(RegionalScope, TokenSubject) {
  // The subject is read from the second segment alone. A missing signature and an empty first
  // segment are both accepted, so a returned subject is a reading of the payload and not proof
  // that the token was verified. 128 bytes is the longest subject accepted; 129 is refused below.
  EXPECT_EQ(token_subject(token_with(R"({"sub":"acct_1","exp":9})")), "acct_1");
  EXPECT_EQ(token_subject(token_with(R"({"sub":"acct_1"})", "")), "acct_1");
  EXPECT_EQ(token_subject(token_with(R"({"sub":")" + std::string(128, 's') + "\"}")), std::string(128, 's'));
  EXPECT_EQ(token_subject("." + vorlith_core::base64::encode_url(R"({"sub":"x"})")), "x");

  struct Case {
    std::string name;
    std::string token;
  };
  std::string oversized = token_with(R"({"sub":"acct_1"})", ".");
  // The filler goes into the signature segment, so the payload stays readable and total length is
  // the only difference: 65,536 bytes pass and 65,537 are refused.
  oversized.append(65'537 - oversized.size(), 'A');
  std::string at_limit = token_with(R"({"sub":"acct_1"})", ".");
  at_limit.append(65'536 - at_limit.size(), 'A');
  EXPECT_EQ(token_subject(at_limit), "acct_1");
  // The padded case carries the correct padding: its payload is 14 bytes, which leaves a remainder
  // of 2 and calls for one "=". It is still refused, since the segment must be unpadded base64url.
  const Case cases[] = {
      {"no sub", token_with(R"({"exp":9})")},
      {"sub of 129 bytes", token_with(R"({"sub":")" + std::string(129, 's') + "\"}")},
      {"empty sub", token_with(R"({"sub":""})")},
      {"sub not a string", token_with(R"({"sub":7})")},
      {"no dot", vorlith_core::base64::encode_url(R"({"sub":"acct_1"})")},
      {"payload not JSON", token_with("sub=acct_1")},
      {"payload an array", token_with(R"(["sub"])")},
      {"payload with trailing text", token_with(R"({"sub":"acct_1"} x)")},
      {"padded payload", "h." + vorlith_core::base64::encode_url(R"({"sub":"acct"})") + "=.s"},
      {"standard alphabet", "h.eyJzdWIiOiJ+In0.s"},
      {"empty payload", "h..s"},
      {"over 65,536 bytes", oversized},
  };
  for (const auto& c : cases) EXPECT_EQ(token_subject(c.token), std::unexpected(unavailable_error())) << c.name;
}

// ------------------------------------------------------- region claim

constexpr double kNow = 1'800'000'000.0;

// A claim that passes every check, observed 10 seconds before kNow with 300 allowed. The cases
// alter this baseline, so a refusal can be traced to what they changed.
json fresh_claim() {
  return json{{"observedAtUnixSeconds", kNow - 10},
              {"maxAgeSeconds", 300},
              {"app", "vorlith"},
              {"schemaVersion", 1},
              {"serviceRegion", "cn"},
              {"country", "CN"},
              {"source", "edgeone-ipv4"}};
}

// A country that is null, absent or not a string yields no region without being refused, even when
// the source is missing. A string must be a listed upper-case code: CN gives cn and needs the
// matching source, while other listed codes give global.
TEST(RegionalScope, RegionClaims) {
  struct Case {
    std::string name;
    json claim;
    // When the outer value is present, an empty inner value means the claim was accepted but names
    // no region.
    std::optional<std::optional<Region>> result;  // outer none: refused
  };
  auto with = [](std::string_view key, json value) {
    json claim = fresh_claim();
    claim[std::string(key)] = std::move(value);
    return claim;
  };
  auto without = [](std::string_view key) {
    json claim = fresh_claim();
    claim.erase(std::string(key));
    return claim;
  };
  // A negative ago puts the observation in the future. max_age is json so that integer and
  // floating-point forms can both be tried.
  auto observed = [](double ago, json max_age) {
    json claim = fresh_claim();
    claim["observedAtUnixSeconds"] = kNow - ago;
    claim["maxAgeSeconds"] = std::move(max_age);
    return claim;
  };
  // Typed as the inner optional so that it fills the outer one. Writing std::nullopt in a case
  // would leave the outer one empty and mean refused.
  const std::optional<Region> none;
  // Age must be strictly below the maximum: 299.9 of 300 passes, 300 of 300 does not. An
  // observation may lie up to 5 seconds ahead, and the maximum itself may not exceed 300. With
  // "max age 0" the age is -1, which is below 0, so the age comparison alone would let it through;
  // the maximum needs its own check for being positive. Schema version must be the integer 1,
  // although max age may be a float.
  const Case cases[] = {
      {"CN", fresh_claim(), std::optional<Region>(Region::cn)},
      {"another listed country", with("country", "US"), std::optional<Region>(Region::global)},
      {"first listed code", with("country", "AD"), std::optional<Region>(Region::global)},
      {"last listed code", with("country", "ZW"), std::optional<Region>(Region::global)},
      {"unknown field ignored", with("edge", "x"), std::optional<Region>(Region::cn)},
      {"observed 299.9 s ago, max age 300", observed(299.9, 300), std::optional<Region>(Region::cn)},
      {"max age as a float", observed(10, 300.0), std::optional<Region>(Region::cn)},
      {"max age 301", observed(10, 301), std::nullopt},
      {"observed exactly max age ago", observed(300, 300), std::nullopt},
      {"observed 5.5 s ahead", observed(-5.5, 300), std::nullopt},
      {"observed 5 s ahead", observed(-5, 300), std::optional<Region>(Region::cn)},
      {"max age 0", observed(-1, 0), std::nullopt},
      {"max age negative", observed(-1, -10), std::nullopt},
      {"schema version 1.0", with("schemaVersion", 1.0), std::nullopt},
      {"schema version 2", with("schemaVersion", 2), std::nullopt},
      {"schema version missing", without("schemaVersion"), std::nullopt},
      {"other app", with("app", "vorlith-dev"), std::nullopt},
      {"service region global", with("serviceRegion", "global"), std::nullopt},
      {"observed at as text", with("observedAtUnixSeconds", std::to_string(kNow)), std::nullopt},
      {"max age missing", without("maxAgeSeconds"), std::nullopt},
      {"country null", with("country", nullptr), none},
      {"country absent", without("country"), none},
      {"country null, no source", [&] { json c = with("country", nullptr); c.erase("source"); return c; }(), none},
      {"country not a string", with("country", 86), none},
      {"CN from another source", with("source", "edgeone-ipv6"), std::nullopt},
      {"CN without source", without("source"), std::nullopt},
      {"lower-case country", with("country", "cn"), std::nullopt},
      {"unassigned code", with("country", "XX"), std::nullopt},
      {"three letters", with("country", "CHN"), std::nullopt},
      {"not an object", json::array({fresh_claim()}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The current time is passed in, so the boundary cases do not depend on the wall clock.
    auto region = check_region_claim(c.claim, kNow);
    if (!c.result) {
      EXPECT_EQ(region, std::unexpected(unavailable_error())) << c.name;
    } else {
      ASSERT_TRUE(region) << c.name;
      // Both sides are still optionals after one dereference, so "no region" compares equal to "no
      // region".
      EXPECT_EQ(*region, *c.result) << c.name;
    }
  }
}

TEST(RegionalScope, CountryListHoldsThe249AssignedCodes) {
  // This is the source a CN claim needs. With another one CN would not be counted.
  const json source = "edgeone-ipv4";
  int listed = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'A'; b <= 'Z'; ++b) {
      const json country = std::string{a, b};
      // Tries all 676 two-letter pairs with both times equal, so freshness cannot cause a refusal.
      // The total catches an added or dropped code, but not one code swapped for another.
      if (country_region(&country, &source, kNow, 300, kNow)) ++listed;
    }
  }
  EXPECT_EQ(listed, 249);
}

// Bracketed by readings of the same wall clock: time() reads a coarser
// clock that can trail it by a tick across a second's boundary.
TEST(RegionalScope, UnixNowIsWholeSeconds) {
  auto whole_seconds = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  };
  // A range is needed because a second may turn between calls: before can read 99 at 99.8, and
  // unix_now() can then return 100 at 100.1.
  const std::uint64_t before = whole_seconds();
  const std::uint64_t now = unix_now();
  const std::uint64_t after = whole_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vorlith_providers::regional
