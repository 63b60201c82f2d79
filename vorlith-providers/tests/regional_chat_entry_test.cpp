// The chat entry and route resolution: which turns run plainly, which are
// refused and with what text, and which region a new outer run is bound to.
#include <gtest/gtest.h>

#include <fstream>

#include "regional_run_fixture.hpp"
#include "vorlith_core/base64.hpp"

namespace {

using nlohmann::json;
using vorlith_providers::testing::FakeCloud;
using vorlith_providers::testing::RegionalFixture;
using vorlith_testkit::http::Exchange;
namespace regional = vorlith_providers::regional;
using Call = FakeCloud::Call;

const std::string kUnavailable =
    "[API_ERROR] Request failed (409): The cloud request is temporarily unavailable. Its earlier result must be "
    "checked before retrying.";
const std::string kSaved = "This request is saved for recovery and cannot be sent again yet.";

// A chat turn that records the scope it ran in.
struct TurnProbe {
  int runs = 0;
  std::shared_ptr<regional::RegionalScope> scope;
  regional::ChatTurn turn() {
    return [this](std::shared_ptr<regional::RegionalScope> installed) -> regional::ChatOutcome {
      ++runs;
      scope = std::move(installed);
      return json{{"outcome", "done"}};
    };
  }
};

class RegionalChatEntryTest : public RegionalFixture {
 protected:
  regional::ChatOutcome enter(std::string_view profile, TurnProbe& probe) {
    return regional::run_chat_in_region(config_, outer_, profile, cancel_, probe.turn());
  }
};

TEST_F(RegionalChatEntryTest, OnlyTheCloudProviderAtItsOwnOriginIsChecked) {
  // A profile path the regional checks refuse shows whether they ran.
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    bool checked;
  };
  const std::string origin = cloud_.global_origin();
  const std::vector<Case> cases{
      {"vorlith-cloud", origin, true},         {"opencode-go", origin, true},
      {"vorlith-cloud", origin + "///", true}, {"vorlith-cloud", origin + "/v1", false},
      {"vorlith-cloud", std::nullopt, false},  {"vorlith-cloud", cloud_.cn_origin(), false},
      {"Vorlith-Cloud", origin, false},        {"anthropic", origin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base_url.value_or("(none)"));
    config_.provider = c.provider;
    config_.base_url = c.base_url;
    TurnProbe probe;
    auto outcome = enter("/Users/alice", probe);
    if (c.checked) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), "Regional profile unavailable");
      EXPECT_EQ(probe.runs, 0);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(*outcome, (json{{"outcome", "done"}}));
      EXPECT_EQ(probe.runs, 1);
      EXPECT_EQ(probe.scope, nullptr);
    }
  }
}

TEST_F(RegionalChatEntryTest, TokenWithoutAUsableSubjectRunsPlainly) {
  const std::vector<std::string> tokens{
      "no-dot",
      "h." + vorlith_core::base64::encode_url(R"({"name":"x"})") + ".s",
      "h." + vorlith_core::base64::encode_url(json{{"sub", std::string(129, 's')}}.dump()) + ".s",
  };
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    config_.api_key = token;
    TurnProbe probe;
    auto outcome = enter("/Users/alice", probe);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.scope, nullptr);
  }
}

TEST_F(RegionalChatEntryTest, ProfilePathMustBeAbsoluteNormalAndDeepEnough) {
  // Accepted paths are made inside the test's own directory, since reading
  // the owner record makes its directories.
  const std::string deep = profile_path();
  const std::string two_deep = temp_.path().string();  // "/tmp/vorlith-rrun-…"
  const std::vector<std::pair<std::string, bool>> cases{
      {"/Users/alice", false},
      {two_deep, false},
      {two_deep + "/profile/..", false},
      {"/../Users/alice/profile", false},
      {"Users/alice/profile", false},
      {"", false},
      {std::string("/Users/alice/pro\0file", 21), false},
      {deep, true},
      {deep + "/./", true},
      {two_deep + "/other/../profile", true},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    TurnProbe probe;
    auto outcome = enter(path, probe);
    if (accepted) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(probe.runs, 1);
      EXPECT_EQ(probe.scope, nullptr);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), "Regional profile unavailable");
      EXPECT_EQ(probe.runs, 0);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "other"));
}

TEST_F(RegionalChatEntryTest, OwnerRecordDecidesTheTurn) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::optional<std::string> refusal;  // none: a plain turn
  };
  const std::vector<Case> cases{
      {"no owner record", [] {}, std::nullopt},
      {"owner global", [this] { write_owner(Region::global); }, std::nullopt},
      {"owner global, dispatched", [this] { write_owner(Region::global, true); }, std::nullopt},
      {"owner cn", [this] { write_owner(Region::cn); }, kSaved},
      {"owner cn, dispatched", [this] { write_owner(Region::cn, true); }, kSaved},
      {"global region with the cn endpoint", [this] { write_owner(Region::global, false, cloud_.cn_origin()); },
       kUnavailable},
      {"endpoint with a trailing slash", [this] { write_owner(Region::cn, false, cloud_.cn_origin() + "/"); },
       kUnavailable},
      {"another outer run",
       [this] {
         regional::Owner owner{subject(), Region::cn, cloud_.cn_origin(), "outer-run-2", false};
         ASSERT_TRUE(regional::write_owner(layout_, regional::owner_record_path(subject(), outer_), owner));
       },
       kUnavailable},
      {"unparsable",
       [this] {
         ASSERT_TRUE(regional::write_region(layout_, regional::owner_record_path(subject(), outer_), Region::cn));
       },
       "Regional owner invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlith_providers::testing::TempDir dir;
    layout_ = ProfileLayout::primary(dir.path() / "profile");
    c.prepare();
    const auto owner_before = read_file(regional::owner_record_path(subject(), outer_));
    TurnProbe probe;
    auto outcome = enter((dir.path() / "profile").string(), probe);
    if (!c.refusal) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(probe.runs, 1);
      EXPECT_EQ(probe.scope, nullptr);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.refusal);
      EXPECT_EQ(probe.runs, 0);
    }
    // The entry binds nothing: a run without a record gets none.
    EXPECT_EQ(read_file(regional::owner_record_path(subject(), outer_)), owner_before);
    EXPECT_TRUE(cloud_.calls().empty());
  }
}

TEST_F(RegionalChatEntryTest, CnOwnerRecoversSavedRequestsBeforeRefusing) {
  write_owner(Region::cn, true);
  regional::WirePin pin;
  pin.subject = subject();
  pin.outer = outer_;
  pin.run_id = "7f1e2d3c-4b5a-4968-8776-655443322110";
  pin.body_hash = regional::sha256_hex("body");
  pin.stage = "dispatched";
  pin.grant_id = "grant-9";
  pin.lifecycle = std::string(FakeCloud::kLifecycleToken);
  const std::string pin_path = regional::wire_pin_path(subject(), outer_, pin.body_hash);
  ASSERT_TRUE(regional::write_pin(layout_, pin_path, pin));

  TurnProbe probe;
  auto outcome = enter(profile_path(), probe);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kSaved);
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(cloud_.count("POST /v1/regional/runs/" + pin.run_id + "/settlement"), 1u);
  auto settled = regional::parse_wire_pin(*read_file(pin_path));
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->stage, "settled");
}

TEST_F(RegionalChatEntryTest, MissingTrustRefusesACnRun) {
  write_owner(Region::cn);
  auto deployment = regional::deployment();
  deployment.trust_anchors_json = "{}";
  regional::test_seams::set_deployment(deployment);
  TurnProbe probe;
  auto outcome = enter(profile_path(), probe);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Regional public trust invalid");
  EXPECT_TRUE(cloud_.calls().empty());
}

// ------------------------------------------------------------ route resolution

json route_claim(json country, std::string source = "edgeone-ipv4") {
  return {{"observedAtUnixSeconds", regional::unix_now()},
          {"maxAgeSeconds", 300},
          {"app", "vorlith"},
          {"schemaVersion", 1},
          {"serviceRegion", "cn"},
          {"country", std::move(country)},
          {"source", std::move(source)}};
}

TEST_F(RegionalChatEntryTest, OpenScopeTakesTheHintThenTheStoredRegionThenGlobal) {
  using HintAnswer = std::function<void(Exchange&)>;
  auto claim = [](json country, std::string source = "edgeone-ipv4") {
    return [=](Exchange& ex) { FakeCloud::reply_json(ex, 200, route_claim(country, source)); };
  };
  struct Case {
    std::string name;
    HintAnswer hint;
    std::optional<std::string> stored;  // route.json content
    Region region;
  };
  const std::vector<Case> cases{
      {"hint CN", claim("CN"), std::nullopt, Region::cn},
      {"hint CN over stored global", claim("CN"), "\"global\"", Region::cn},
      {"hint US over stored cn", claim("US"), "\"cn\"", Region::global},
      {"hint without country, stored cn", claim(nullptr), "\"cn\"\n", Region::cn},
      {"hint from another source, stored cn", claim("CN", "geoip"), "\"cn\"", Region::cn},
      {"hint in lower case, nothing stored", claim("cn"), std::nullopt, Region::global},
      {"hint fails, stored cn", [](Exchange& ex) { ex.respond(500, "text/plain", "down"); }, "\"cn\"", Region::cn},
      {"hint resets, nothing stored", [](Exchange& ex) { ex.reset(); }, std::nullopt, Region::global},
      {"hint fails, stored global", [](Exchange& ex) { ex.respond(503, "text/plain", ""); }, "\"global\"",
       Region::global},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlith_providers::testing::TempDir dir;
    layout_ = ProfileLayout::primary(dir.path() / "profile");
    FakeCloud cloud;
    config_.base_url = cloud.global_origin();
    cloud.route("cn", "GET /_cn/route-hint", [&c](Exchange& ex, const Call&) { c.hint(ex); });
    if (c.stored) {
      auto root = dir.path() / "profile" / regional::route_record_path(subject());
      std::filesystem::create_directories(root.parent_path());
      std::ofstream(root) << *c.stored;
    }
    auto scope = regional::open_scope(config_, subject(), outer_, layout_, cancel_);
    ASSERT_TRUE(scope.has_value()) << scope.error();
    EXPECT_EQ((*scope)->region, c.region);
    EXPECT_FALSE((*scope)->dispatched);
    EXPECT_EQ((*scope)->subject, subject());
    EXPECT_EQ((*scope)->outer_run, outer_);
    EXPECT_EQ((*scope)->account_token, config_.api_key);
    EXPECT_EQ((*scope)->cancel, cancel_);
    EXPECT_EQ((*scope)->proof_key.public_key_text.size(), 43u);
    EXPECT_EQ((*scope)->anchors.size(), 2u);
    EXPECT_EQ(cloud.count("GET /_cn/route-hint"), 1u);
    EXPECT_EQ(cloud.calls().size(), 1u);
    EXPECT_EQ(read_owner(), (regional::Owner{subject(), c.region, regional::api_origin(c.region), outer_, false}));
  }
}

TEST_F(RegionalChatEntryTest, OpenScopeKeepsAnExistingOwnerAndRefusesABadRouteRecord) {
  write_owner(Region::cn, true);
  auto scope = regional::open_scope(config_, subject(), outer_, layout_, nullptr);
  ASSERT_TRUE(scope.has_value()) << scope.error();
  EXPECT_EQ((*scope)->region, Region::cn);
  EXPECT_TRUE((*scope)->dispatched);
  EXPECT_TRUE(cloud_.calls().empty());

  vorlith_providers::testing::TempDir dir;
  layout_ = ProfileLayout::primary(dir.path() / "profile");
  auto root = dir.path() / "profile" / regional::route_record_path(subject());
  std::filesystem::create_directories(root.parent_path());
  std::ofstream(root) << "\"eu\"";
  auto refused = regional::open_scope(config_, subject(), outer_, layout_, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kUnavailable);
  EXPECT_FALSE(read_owner());
}

TEST_F(RegionalChatEntryTest, ScopedTurnRunsBetweenTwoRecoveryPasses) {
  // A scope whose outer run already dispatched is refused before the turn.
  {
    auto scope = scope_in(Region::cn, true);
    ASSERT_TRUE(scope);
    TurnProbe probe;
    auto outcome = regional::run_in_scope(scope, probe.turn());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), kSaved);
    EXPECT_EQ(probe.runs, 0);
  }
  vorlith_providers::testing::TempDir dir;
  layout_ = ProfileLayout::primary(dir.path() / "profile");
  auto scope = scope_in(Region::global);
  ASSERT_TRUE(scope);
  TurnProbe probe;
  auto outcome = regional::run_in_scope(scope, probe.turn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, (json{{"outcome", "done"}}));
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.scope, scope);
  // Both passes made the pending directory; none found anything to do.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "profile" / regional::pending_dir(subject())));
}

}  // namespace
