#pragma once
// The canvas tools. The front end owns the canvas, so each tool only checks
// its arguments and answers with an action record ("__action" and the
// operation's parameters) that the tool round carries to the front end.
// Also the canvas as the model reads it.
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::tools::builtin::workspace {

using vorlith_core::types::WorkspaceSnapshot;

// The values create_connection accepts, in the order its refusal lists them.
inline constexpr std::string_view kTriggerTypes[] = {"on-complete", "on-idle", "on-keyword", "always"};
inline constexpr std::string_view kTransformTypes[] = {"raw", "summary", "full-output", "prompt-wrap", "ai-routing"};

// open_file, create_frame, close_tile, navigate_to_tile, create_connection,
// update_connection and remove_connection; `workspace` may be null. Any
// other name: "Unknown workspace tool: {name}".
ToolResult execute(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace);

// The snapshot in two-space indentation, fields in declared order, without
// an absent attention or an empty pinned context.
std::string snapshot_json(const WorkspaceSnapshot& snapshot);

// "Invalid value for {argument}: {value as a JSON string}. Allowed: {a, b}".
ToolResult invalid_value_error(std::string call_id, std::string_view argument, std::string_view value,
                               std::span<const std::string_view> allowed);

// True when the connection `input` creates or changes would route through
// an AI without a usable template. Only an input that names
// "transform_type" or "template" can make it so; what it leaves out comes
// from the snapshot's connection `connection_id`.
bool ai_routing_template_missing(const nlohmann::json& input, std::string_view connection_id,
                                 const WorkspaceSnapshot* workspace);

}  // namespace vorlith_agent::tools::builtin::workspace
