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

// The registry rows of these methods, in digest order.
std::span<const MethodRow> agent_watcher_rows();

}  // namespace vorlith_host::router
