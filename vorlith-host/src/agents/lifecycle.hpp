#pragma once
// The agent watcher as the router's stop paths see it.
#include "host/subsystem.hpp"
#include "vorlith_host/services.hpp"

namespace vorlith_host::router {

// "agent_watcher": "drop_leases" forgets every lease agent_watcher_start
// took; "stop" is the watcher's own bounded stop; "reap", which every
// request starts with, joins a watcher thread that has ended.
Subsystem agent_watcher_subsystem(AgentWatcherSubsystem& watcher);

}  // namespace vorlith_host::router
