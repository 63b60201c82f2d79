#pragma once
// The one entry through which the built-in agent uses its delegation tools:
// starting and reusing agent terminals, handing them tasks, asking and
// awaiting them, stopping and watching them, and reading their history and
// progress. Most of these tools do not act themselves: they answer with an
// action object ("__action", and "__receipt_required" when the front end
// must confirm it) that the agent runtime hands to the front end.
//
// Results that carry JSON hold one compact object whose keys are in byte
// order; failures are plain messages with is_error set. Arguments are read
// from an object (anything else reads as no arguments), and a value of the
// wrong JSON type counts as absent unless a tool says otherwise.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::orchestration {

inline constexpr std::string_view kLogTarget = "vorlith_agent::tools::orchestration";

// Everything a delegation call runs with besides the call; the caller owns
// it for the call's duration.
struct DelegationContext {
  // The canvas sent with the chat turn.
  std::shared_ptr<const WorkspaceSnapshot> snapshot;
  // Set when the user cancels the chat turn; read, never written.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // The chat run's action emitter: ask_agent types its question through it.
  ActionSink action_emitter;
  // The running chat's session id, 32 lower-case hex characters.
  std::optional<std::string> parent_session_id;
  std::shared_ptr<const ProjectApproval> approval_channel;
  bool project_checks_enabled = false;
  // Present only on a trusted Companion Flow turn.
  std::optional<nlohmann::json> trusted_flow_contract;
  std::optional<vorlith_persistence::session_db::SessionDb> session_db;
};

// Whether `name` is one of the delegation tools (exact, case-sensitive).
bool is_orchestration_tool(std::string_view name) noexcept;

// Runs the tool on the calling thread; ask_agent and await_agents block it
// while they wait. Every path answers one result; an unknown name answers
// "Unknown orchestration tool: {name}".
ToolResult execute(const vorlith_providers::ToolCall& call, const DelegationContext& context);

// `execute` with the process's session database, when one is installed, in
// place of the context's.
ToolResult execute_with_host(const vorlith_providers::ToolCall& call, DelegationContext context);

// The tile that takes a piece of work: an idle agent tile of the requested
// type in exactly the requested directory, with a terminal generation and
// no active timed or in-flight connection, else a new id minted from
// `seed`. "claude" matches tiles of type "claude-code".
struct TileChoice {
  std::string tile_id;
  bool reused = false;
  bool operator==(const TileChoice&) const = default;
};
TileChoice select_agent_tile(const WorkspaceSnapshot* snapshot, std::string_view agent_type, std::string_view cwd,
                             std::string_view seed);

}  // namespace vorlith_agent::tools::orchestration
