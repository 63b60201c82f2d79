#pragma once
// The project memory and persona tools: recall searches approved memory,
// remember files a candidate for review (approving it at once when the
// user's auto-approve policy allows), inspect_persona shows a persona and
// switch_persona asks the front end to change the active one.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/memory_policy.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin {

// The turn a tool call runs in, as far as memory records it.
struct ToolTurnContext {
  std::optional<std::string> workspace_id;
  vorlith_persistence::session_db::RowId session_id{};
  vorlith_persistence::session_db::RowId turn_id{};
};

namespace memory {

inline constexpr std::string_view kLogTarget = "vorlith_agent::tools::builtin::memory";
inline constexpr std::string_view kNoDatabaseText =
    "SessionDB is not available. Memory tools require the desktop runtime; they cannot be used in a stateless "
    "test environment.";

// Nothing when `namespace_` is prefix:slug with a lower-case prefix and a
// slug of [a-z0-9_-]; otherwise the text the model is shown.
std::optional<std::string> validate_namespace(std::string_view namespace_);

// `db` is the process's session database, absent when none is installed.
ToolResult recall(const vorlith_providers::ToolCall& call, const std::optional<vorlith_persistence::session_db::SessionDb>& db);
ToolResult remember(const vorlith_providers::ToolCall& call, vorlith_core::types::AgentSkill preset,
                    const std::optional<ToolTurnContext>& turn,
                    const std::optional<vorlith_persistence::session_db::SessionDb>& db);

// Approves a fresh or merged candidate when `policy` allows it; the new
// entry's id (32 hex digits), or nothing (a failure is only logged).
std::optional<std::string> try_auto_approve(const vorlith_persistence::session_db::SessionDb& db,
                                            const vorlith_core::types::MemoryAutoApprovePolicy& policy,
                                            const vorlith_persistence::session_db::CandidateSubmitOutcome& outcome);

}  // namespace memory

namespace persona {

ToolResult inspect(const vorlith_providers::ToolCall& call, vorlith_core::types::AgentSkill preset);
ToolResult switch_persona(const vorlith_providers::ToolCall& call);

}  // namespace persona

}  // namespace vorlith_agent::tools::builtin
