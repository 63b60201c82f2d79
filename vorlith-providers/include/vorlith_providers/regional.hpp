#pragma once
// The regional run as the Messages provider meets it: whether the relay
// carries a request, what it hands back when it does, and the region's
// messages request built from that.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/scope.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_providers::regional {

// What the relay hands the provider for a request it carries.
struct RegionalDispatch {
  std::shared_ptr<RegionalScope> scope;
  std::string run_id;
  std::optional<std::string> access;  // absent for the global region
  std::optional<std::string> grant_id;
  std::optional<std::string> lifecycle;
  std::string pin_path;
  std::string body_hash;
  RequestProof messages_proof;
};

// The relay does not carry this request: it goes direct.
struct NotRegional {};

using RegionalRoute = std::variant<NotRegional, RegionalDispatch>;

// The base URL names the global origin, however many "/" follow it: only
// then can the relay carry the request.
bool aims_at_global_origin(const std::optional<std::string>& base_url);

// Decides how a cloud request travels and, for a relayed one, prepares it
// durably up to its dispatch. An error is returned as is, nothing sent.
std::expected<RegionalRoute, ProviderError> send_via_region(std::string_view body, const AgentApiConfig& config,
                                                            std::uint32_t max_tokens, const CallContext& ctx);

// The region's messages request for a dispatch; `body` is borrowed.
vorlith_http::Request build_messages_request(const RegionalDispatch& dispatch, std::string_view body);

}  // namespace vorlith_providers::regional
