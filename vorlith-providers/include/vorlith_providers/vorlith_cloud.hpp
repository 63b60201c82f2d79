#pragma once
// The Vorlith Cloud provider: a configuration check in front of the
// Messages provider, so that the account's credentials only ever go to the
// cloud's own API origin, under the one model alias the cloud serves.
#include <expected>
#include <string_view>

#include "vorlith_providers/types.hpp"

namespace vorlith_providers::vorlith_cloud {

inline constexpr std::string_view kModelAlias = "vorlith-agent";

// A checked copy whose base URL is "https://" and the cloud's host, or the
// reason the configuration cannot be used.
std::expected<AgentApiConfig, ProviderError> normalize_config(const AgentApiConfig& config);

// Checks the configuration, then sends the request unchanged otherwise;
// a refused configuration sends nothing.
ProviderResult send_request(const CallContext& ctx, const ProviderRequest& request);

}  // namespace vorlith_providers::vorlith_cloud
