#include "vorlith_agent/provider/regional.hpp"

namespace vorlith_agent::provider::regional {

std::expected<RegionalRoute, ProviderError> send_via_region(std::string_view, const AgentApiConfig&, std::uint32_t,
                                                            const CallContext&) {
  // Until the relay can carry a request, every cloud request goes direct.
  return NotRegional{};
}

}  // namespace vorlith_agent::provider::regional
