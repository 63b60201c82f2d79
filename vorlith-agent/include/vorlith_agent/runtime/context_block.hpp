#pragma once
// The two texts that tell the model where it works: the workspace context
// block, rendered once at the start of a turn from the canvas snapshot, and
// the control capsule appended to the system prompt of every model call of
// a chat run.
#include <optional>
#include <string>

#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::runtime {
class ChatRunState;
}

namespace vorlith_agent::runtime::agent_loop {

inline constexpr std::size_t kPinnedItemLimit = 20;
inline constexpr std::size_t kPinnedBudgetBytes = 32'000;
inline constexpr std::size_t kPinnedItemBytes = 6'000;

// None without a snapshot, and when it has no frames, no tiles and no
// pinned item to show.
std::optional<std::string> render_workspace_context(const vorlith_core::types::WorkspaceSnapshot* snapshot);

// Compact {"schemaVersion","runId","sessionId","turnId","generation",
// "workspaceObjective","activeProject","target"} in that order.
std::string render_control_capsule(const runtime::ChatRunState& run, const session_persist::TurnState& binding,
                                   const vorlith_core::types::WorkspaceSnapshot* snapshot);

}  // namespace vorlith_agent::runtime::agent_loop
