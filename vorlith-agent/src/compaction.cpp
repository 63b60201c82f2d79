#include "vorlith_agent/compaction.hpp"

namespace vorlith_agent::compaction {

boost::asio::awaitable<std::expected<bool, provider::ProviderError>> compact_if_needed(
    std::size_t, const session_persist::TurnState&, std::vector<nlohmann::json>&,
    std::vector<runtime::agent_loop::SeqRange>&, const provider::AgentApiConfig&) {
  co_return false;
}

}  // namespace vorlith_agent::compaction
