#pragma once
// Summarising compaction of a turn's transcript before it outgrows the
// model's context window.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <vector>

#include "vorlith_agent/provider/types.hpp"
#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_agent/session_persist.hpp"

namespace vorlith_agent::compaction {

// True when messages were replaced by a summary. Summarising is not built
// yet: every call answers that nothing was done.
boost::asio::awaitable<std::expected<bool, provider::ProviderError>> compact_if_needed(
    std::size_t preamble_count, const session_persist::TurnState& binding, std::vector<nlohmann::json>& transcript,
    std::vector<runtime::agent_loop::SeqRange>& ranges, const provider::AgentApiConfig& config);

}  // namespace vorlith_agent::compaction
