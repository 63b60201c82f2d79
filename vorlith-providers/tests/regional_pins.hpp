#pragma once
// What the settlement and recovery tests share: a profile in a temporary
// directory, a cn scope built directly against the fake cloud, and pins
// and owner records written the way the regional run writes them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fake_cloud.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_providers/regional/scope.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_core/base64.hpp"

namespace vorlith_providers::testing {

class RegionalPinsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSubject = "user-1";
  static constexpr std::string_view kOuter = "outer-1";
  static constexpr std::string_view kAccountToken = "account-token-1";

  RegionalPinsTest() {
    char dir[] = "/tmp/vorlith-regional-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    scope_ = make_scope(regional::Region::cn);
  }
  ~RegionalPinsTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::shared_ptr<regional::RegionalScope> make_scope(regional::Region region) {
    auto scope = std::make_shared<regional::RegionalScope>(
        vorlith_persistence::profile::ProfileLayout::primary(root_ / "profile"));
    scope->subject = kSubject;
    scope->outer_run = kOuter;
    scope->account_token = kAccountToken;
    scope->region = region;
    auto key = regional::load_or_create_proof_seed(scope->layout, kSubject);
    EXPECT_TRUE(key.has_value());
    if (key) scope->proof_key = *key;
    auto anchors = regional::trust_anchors();
    EXPECT_TRUE(anchors.has_value());
    if (anchors) scope->anchors = *anchors;
    return scope;
  }

  const std::filesystem::path& profile_root() const { return scope_->layout.profile_root(); }

  // The per-run owner record of `outer` as the route resolution writes it.
  void put_owner(std::string_view outer = kOuter, regional::Region region = regional::Region::cn,
                 std::optional<std::string> endpoint = std::nullopt) {
    regional::Owner owner{std::string(kSubject), region, endpoint.value_or(regional::api_origin(region)),
                          std::string(outer), true};
    ASSERT_TRUE(regional::write_owner(scope_->layout, regional::owner_record_path(kSubject, outer), owner));
  }

  // A dispatched pin of `body` with every token the regional run keeps.
  static regional::WirePin dispatched_pin(std::string_view body, std::string_view outer = kOuter) {
    regional::WirePin pin;
    pin.subject = kSubject;
    pin.outer = outer;
    // Version-4 shaped, distinct per body.
    std::string h = regional::sha256_hex(body);
    pin.run_id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
                 h.substr(20, 12);
    pin.body_hash = h;
    pin.stage = "dispatched";
    pin.grant = "grant-token-" + h.substr(0, 6);
    pin.grant_id = "grant-" + h.substr(0, 6);
    pin.access = "access-" + h.substr(0, 6);
    pin.lifecycle = "lifecycle-" + h.substr(0, 6);
    return pin;
  }

  static std::string pin_path(const regional::WirePin& pin) {
    return regional::wire_pin_path(pin.subject, pin.outer, pin.body_hash);
  }

  // Writes the pin (and its marker); returns its relative path.
  std::string put_pin(const regional::WirePin& pin) {
    std::string path = pin_path(pin);
    EXPECT_TRUE(regional::write_pin(scope_->layout, path, pin));
    return path;
  }

  std::optional<regional::WirePin> stored_pin(std::string_view path) const {
    auto bytes = regional::read_state_file(scope_->layout, path);
    if (!bytes || !*bytes) return std::nullopt;
    auto pin = regional::parse_wire_pin(**bytes);
    if (!pin) return std::nullopt;
    return *pin;
  }

  std::optional<std::string> file_text(std::string_view relative) const {
    auto bytes = regional::read_state_file(scope_->layout, relative);
    if (!bytes || !*bytes) return std::nullopt;
    return **bytes;
  }

  bool marker_present(std::string_view pin_path) const {
    return std::filesystem::exists(profile_root() / regional::pending_marker_path(pin_path));
  }

  // The settled form the relay must leave: receipt kept, every token gone.
  static regional::WirePin settled_form(regional::WirePin pin, std::string receipt) {
    pin.stage = "settled";
    pin.receipt = std::move(receipt);
    pin.grant.reset();
    pin.access.reset();
    pin.lifecycle.reset();
    return pin;
  }

  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  std::filesystem::path root_;
  FakeCloud cloud_;
  std::shared_ptr<regional::RegionalScope> scope_;
};

// The proof a request carried in its header, decoded.
inline std::optional<nlohmann::json> header_proof(const FakeCloud::Call& call) {
  auto header = call.request.header("x-vorlith-regional-proof");
  if (!header) return std::nullopt;
  auto text = vorlith_core::base64::decode_url(*header);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Whether `proof` is the scope key's signature over exactly these slots.
inline bool proof_signs(const nlohmann::json& proof, const regional::ProofKey& key, std::string_view operation,
                        std::string_view token, std::string_view body_hash) {
  if (!proof.is_object() || proof.size() != 4 || !proof["nonce"].is_string() ||
      !proof["issuedAt"].is_number_unsigned() || !proof["signature"].is_string())
    return false;
  if (proof["publicKey"] != key.public_key_text) return false;
  auto signature = vorlith_core::base64::decode_url(proof["signature"].get<std::string>());
  if (!signature) return false;
  std::string transcript = regional::proof_transcript(operation, token, body_hash, proof["nonce"].get<std::string>(),
                                                      proof["issuedAt"].get<std::uint64_t>());
  std::string_view public_key(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
  return ed25519_verifies(public_key, transcript, *signature);
}

}  // namespace vorlith_providers::testing
