#pragma once
// What the regional run and chat entry tests share: a fake cloud, a profile
// in a temporary directory deep enough to be accepted, an account token for
// the fake cloud's subject, and the cloud provider's configuration aimed at
// the fake global origin.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_cloud.hpp"
#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/regional/chat_entry.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace vorlith_providers::testing {

// A directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlith-rrun-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An unsigned account token whose payload names `subject`.
inline std::string account_token(std::string_view subject) {
  nlohmann::json payload{{"sub", std::string(subject)}};
  return "eyJhbGciOiJub25lIn0." + vorlith_core::base64::encode_url(payload.dump()) + ".sig";
}

class RegionalFixture : public ::testing::Test {
 protected:
  RegionalFixture() : profile_root_(temp_.path() / "profile"), layout_(ProfileLayout::primary(profile_root_)) {
    std::filesystem::create_directories(profile_root_);
    config_.provider = "vorlith-cloud";
    config_.model = "vorlith-agent";
    config_.api_key = account_token(cloud_.subject());
    config_.base_url = cloud_.global_origin();
  }

  using ProfileLayout = vorlith_persistence::profile::ProfileLayout;
  using Region = regional::Region;

  std::string subject() const { return cloud_.subject(); }
  std::string profile_path() const { return profile_root_.string(); }

  void write_owner(Region region, bool dispatched = false, std::optional<std::string> endpoint = std::nullopt) {
    regional::Owner owner{subject(), region, endpoint.value_or(regional::api_origin(region)), outer_, dispatched};
    ASSERT_TRUE(regional::write_owner(layout_, regional::owner_record_path(subject(), outer_), owner));
  }
  std::optional<regional::Owner> read_owner() const {
    auto bytes = regional::read_state_file(layout_, regional::owner_record_path(subject(), outer_));
    if (!bytes || !*bytes) return std::nullopt;
    auto owner = regional::parse_owner(**bytes);
    return owner ? std::optional(*owner) : std::nullopt;
  }
  std::optional<std::string> read_file(const std::string& relative) const {
    auto bytes = regional::read_state_file(layout_, relative);
    return bytes ? *bytes : std::nullopt;
  }

  // A scope of `region` made by route resolution from an owner record.
  std::shared_ptr<regional::RegionalScope> scope_in(Region region, bool dispatched = false) {
    write_owner(region, dispatched);
    auto scope = regional::open_scope(config_, subject(), outer_, layout_, cancel_);
    EXPECT_TRUE(scope.has_value()) << (scope ? "" : scope.error());
    return scope ? *scope : nullptr;
  }

  // The exact body the provider sends for `request`.
  std::string body_of(const vorlith_providers::ProviderRequest& request) const {
    return vorlith_core::json::dump_compact(vorlith_providers::anthropic::build_request_body(
        request.config, request.system, request.messages, request.tools, request.max_tokens, request.forced_tool));
  }

  vorlith_providers::ProviderRequest request(std::span<const nlohmann::json> messages,
                                    const vorlith_providers::TokenSink* sink = nullptr) const {
    return vorlith_providers::ProviderRequest{config_, "be brief", messages, std::nullopt, std::nullopt, 1024, sink};
  }

  vorlith_providers::ProviderResult send(const std::shared_ptr<regional::RegionalScope>& scope,
                                const vorlith_providers::ProviderRequest& call) {
    vorlith_providers::CallContext ctx;
    ctx.regional_scope = scope;
    return vorlith_providers::anthropic::send_messages(ctx, call);
  }

  std::optional<regional::WirePin> pin_for(const std::string& body) const {
    auto bytes = read_file(regional::wire_pin_path(subject(), outer_, regional::sha256_hex(body)));
    if (!bytes) return std::nullopt;
    auto pin = regional::parse_wire_pin(*bytes);
    return pin ? std::optional(*pin) : std::nullopt;
  }

  // "METHOD path" of every call, in order, with the listener's name first.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> lines;
    for (const auto& call : cloud_.calls()) lines.push_back(call.server + " " + call.method + " " + call.path);
    return lines;
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  FakeCloud cloud_;
  TempDir temp_;
  std::filesystem::path profile_root_;
  ProfileLayout layout_;
  vorlith_providers::AgentApiConfig config_;
  std::string outer_ = "outer-run-1";
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The messages of one user turn.
inline std::vector<nlohmann::json> user_says(std::string_view text) {
  return {nlohmann::json{{"role", "user"}, {"content", std::string(text)}}};
}

}  // namespace vorlith_providers::testing
