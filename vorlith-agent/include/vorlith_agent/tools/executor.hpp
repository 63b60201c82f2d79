#pragma once
// The one way the agent runs a tool call. execute_tool checks that the turn
// may still act, marks delegation ownership, applies the trusted Companion
// rule and the skill's tool policy, reads the arguments of the simple tools
// and hands the call to its handler. Whatever happens the caller gets one
// ToolResult: refusals and failures are error results, never exceptions of
// the executor's own.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_persistence::session_db {
class SessionDb;
}

namespace vorlith_agent::tools {

inline constexpr std::string_view kLogTarget = "vorlith_agent::tools";

using vorlith_core::types::AgentSkill;
using vorlith_core::types::WorkspaceSnapshot;

// Takes the compact JSON text of one action record and forwards it to the
// front end. Empty: the run has no front end to talk to.
using ActionSink = std::function<void(std::string)>;
// Asks the user to approve the project checks described by `request`;
// true only when the user approved in time. Only the delegation tools call
// it.
using ProjectApproval = std::function<bool(const nlohmann::json& request)>;

// Everything one call runs with besides the call itself. Shared parts are
// held by reference count, so a copy handed to another thread stays valid
// for as long as that thread needs it.
struct ToolContext {
  // The canvas as the turn sees it; read only.
  std::shared_ptr<const WorkspaceSnapshot> snapshot;
  AgentSkill skill = AgentSkill::full;
  // Set when the user cancels the run.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // Present only when the call runs on the turn's own task with a front end.
  ActionSink action_sink;
  // The persisted turn of the call.
  session_persist::TurnState turn_binding;
  std::shared_ptr<const ProjectApproval> project_approval;
  bool project_checks_enabled = false;
  // Present only in a trusted Companion Flow turn: its expected flow contract.
  std::optional<nlohmann::json> companion_request;
};

// "Orchestrate", "Devops" or "Full".
std::string_view skill_log_name(AgentSkill skill) noexcept;

// Runs `call` on the calling thread and returns when its handler returns.
// Safe to call from several threads at once; keeps nothing between calls.
ToolResult execute_tool(const vorlith_providers::ToolCall& call, const ToolContext& context);

// The trimmed text of the input's string member `name` when it is not
// blank; otherwise "{name} is required".
std::expected<std::string, std::string> required_str_arg(const vorlith_providers::ToolCall& call, std::string_view name);

struct WorkspaceTarget {
  std::string workspace_id;
  std::string canonical_path;
  bool operator==(const WorkspaceTarget&) const = default;
};

// The workspace of an absolute directory path: canonicalised, its row
// upserted in `db`, its id and canonical path returned. Errors are the
// texts the model sees ("Workspace target must be absolute", ...).
std::expected<WorkspaceTarget, std::string> resolve_workspace_target(const vorlith_persistence::session_db::SessionDb& db,
                                                                     std::string_view path);

}  // namespace vorlith_agent::tools
