#include "host/subsystem.hpp"

#include "agents/lifecycle.hpp"
#include "companion/lifecycle.hpp"
#include "git/lifecycle.hpp"
#include "host/router_state.hpp"
#include "machine/lifecycle.hpp"
#include "panes/lifecycle.hpp"
#include "persistence/lifecycle.hpp"
#include "terminals/lifecycle.hpp"
#include "voice/lifecycle.hpp"

namespace vorlith_host::router {

std::vector<Subsystem> registered_subsystems(RouterState& s) {
  std::vector<Subsystem> list;
  list.push_back(voice_subsystem(s.voice));
  list.push_back(panes_subsystem(s.pane_registry));
  list.push_back(agent_watcher_subsystem(s.agent_watcher));
  list.push_back(terminals_subsystem(s.pty));
  list.push_back(pty_subsystem(s.pty));
  list.push_back(git_watcher_subsystem(s.git_watcher));
  list.push_back(git_subsystem(s.git_cancel));
  list.push_back(persistence_subsystem(s.persistence));
  list.push_back(companion_subsystem(s.companion));
  list.push_back(session_db_subsystem(s.session_db));
  list.push_back(native_execution_subsystem(s.native_execution));
  // Supervised work spans the terminals, the session database and the
  // native execution service.
  list.push_back(supervised_subsystem(s));
  return list;
}

}  // namespace vorlith_host::router
