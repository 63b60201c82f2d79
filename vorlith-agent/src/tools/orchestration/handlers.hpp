#pragma once
// What the delegation tools' bodies share. The bodies themselves are
// declared with the other tools' (tools/handlers.hpp).
#include "tools/handlers.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"

namespace vorlith_agent::tools::orchestration {

using vorlith_providers::ToolCall;

// The first tile of `snapshot` with that id.
const vorlith_core::types::TileInfo* find_tile(const WorkspaceSnapshot* snapshot, std::string_view id);

}  // namespace vorlith_agent::tools::orchestration
