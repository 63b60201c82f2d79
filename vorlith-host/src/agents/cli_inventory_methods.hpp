#pragma once
// list_cli_inventory: the outside coding agents' sub-agents, MCP servers,
// commands and skills of the user and of one granted project, scanned on
// the CLI inventory family's one worker.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

namespace bindings {
extern const Binding list_cli_inventory;
#ifdef VORLITH_TEST_SEAMS
// Holds the next inventory workers before they scan (test builds only).
extern const Binding test_cli_inventory_hold;
#endif
}  // namespace bindings

}  // namespace vorlith_host::router
