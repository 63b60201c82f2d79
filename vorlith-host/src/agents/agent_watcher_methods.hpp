#pragma once
// The agent watcher methods: agent_watcher_start and agent_watcher_stop take
// and release leases (the watcher thread runs while one is held), and
// agent_watcher_nudge asks the running watcher for a scan now. All answer
// on the protocol thread.
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// "agent-watcher-" and a lowercase canonical version-4 UUID.
bool is_valid_watcher_lease_id(std::string_view lease_id);

namespace bindings {
extern const Binding agent_watcher_start, agent_watcher_stop, agent_watcher_nudge;
#ifdef VORLITH_TEST_SEAMS
// Holds the watcher's next scan at the test latch (test builds only).
extern const Binding test_agent_watcher_hold;
#endif
}  // namespace bindings

}  // namespace vorlith_host::router
