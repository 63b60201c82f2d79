#pragma once
// The cloud provider's regional relay, as far as the Messages provider
// needs it: the scope a relayed chat turn runs in, the outcome of asking
// the relay to carry a request, and that question itself. The relay proper
// (pins, grants, admission, settlement) fills these in.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "vorlith_agent/provider/types.hpp"

namespace vorlith_agent::provider::regional {

// The shared state of one relayed chat turn.
struct RegionalScope {
  // The chat run's cancel flag; when set, regional sends stop and the
  // region's response stream is abandoned. May be absent.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// What the relay hands the provider for a request it carries.
struct RegionalDispatch {};

// The relay does not carry this request: it goes direct.
struct NotRegional {};

using RegionalRoute = std::variant<NotRegional, RegionalDispatch>;

// Decides how a cloud request travels. An error is returned to the caller
// as is, with nothing sent.
std::expected<RegionalRoute, ProviderError> send_via_region(std::string_view body, const AgentApiConfig& config,
                                                            std::uint32_t max_tokens, const CallContext& ctx);

}  // namespace vorlith_agent::provider::regional
