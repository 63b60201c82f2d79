#pragma once
// The agent insight methods: read_project_rules, list_resumable_claude_sessions
// and agent_session_stats. Each takes what it needs of the tile's local
// terminal and of the authorities on the protocol thread, then reads on a
// worker of the agent insight family.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The provider whose project rule files a terminal's program reads:
// "codex" for the Codex programs, "claude" for any other and for none.
std::string_view insight_provider_for_program(const std::optional<std::string>& program);

// The registry rows of these methods, in digest order.
std::span<const MethodRow> agent_insight_rows();

}  // namespace vorlith_host::router
