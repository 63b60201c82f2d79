#pragma once
// The agent's process-wide services, each installed at most once (by the
// handshake, right after the session database) and never replaced: the
// session persistence hook and the memory hook. The session database
// handle itself is the persistence component's process handle
// (install_process_session_db). An empty cell means the service is not
// available: callers skip what they would do with it.
#include <memory>

namespace vorlith_agent::session_persist {
class SessionPersistHook;
}
namespace vorlith_agent::memory_hook {
class MemoryHook;
}

namespace vorlith_agent::agent_globals {

// Each fills its cell if it is still empty; a value given when the cell is
// filled is released and the first one stays.
void install_session_persist_hook(std::shared_ptr<session_persist::SessionPersistHook> hook);
void install_memory_hook(std::shared_ptr<memory_hook::MemoryHook> hook);

// The installed hook, or null. Never blocks.
std::shared_ptr<session_persist::SessionPersistHook> session_persist_hook();
std::shared_ptr<memory_hook::MemoryHook> memory_hook();

}  // namespace vorlith_agent::agent_globals
