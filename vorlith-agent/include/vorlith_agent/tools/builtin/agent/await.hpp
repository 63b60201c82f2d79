#pragma once
// The "await_agents" tool: blocks until every named tile has a final
// result or the time limit passes. A tile that was handed a task is judged
// by the completion of that task (completion.hpp); any other by its
// transcript's state word, else the state the workspace snapshot shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::builtin::agent {

inline constexpr std::uint64_t kDefaultAwaitTimeoutMs = 300'000;
// Passes over the open tiles are this far apart, less near the deadline.
inline constexpr std::chrono::milliseconds kAwaitPassInterval{500};

// {"duration_ms","status","text","tile_id"}.
nlohmann::json await_result_object(std::string_view tile_id, std::string_view status, std::string_view text,
                                   std::uint64_t duration_ms);

// A `timeout_ms` the clock cannot add is taken as the longest wait it can.
// The cancel flag is read once per pass.
ToolResult await_agents(const vorlith_providers::ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* snapshot,
                        const std::atomic<bool>* cancel);

}  // namespace vorlith_agent::tools::builtin::agent
