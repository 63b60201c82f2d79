#pragma once
// The git workers and the git watcher as the router's stop paths see them.
#include <atomic>
#include <memory>

#include "host/subsystem.hpp"
#include "vorlith_host/services.hpp"

namespace vorlith_host::router {

// "git": "cancel" kills the git runs of the git workers by raising
// `cancel`, which is never lowered.
Subsystem git_subsystem(const std::shared_ptr<std::atomic<bool>>& cancel);

// "git_watcher": "shutdown" is the watcher's bounded stop, after which it
// stays held; "take_shutdown" stops it the same way and lets go of it.
// Nothing to do before the first git_watch_start.
Subsystem git_watcher_subsystem(GitWatcherSlot& watcher);

}  // namespace vorlith_host::router
