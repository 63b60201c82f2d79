#pragma once
// list_cli_inventory: the outside coding agents' sub-agents, MCP servers,
// commands and skills of the user and of one granted project, scanned on
// the CLI inventory family's one worker.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> cli_inventory_rows();

}  // namespace vorlith_host::router
