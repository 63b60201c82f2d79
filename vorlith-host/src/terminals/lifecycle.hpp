#pragma once
// The terminals, the routed PTY sessions and supervised work as the
// router's stop paths see them.
#include "host/subsystem.hpp"
#include "vorlith_terminal/authority.hpp"

namespace vorlith_host::router {

// "terminals": "detach_all" detaches every terminal, then waits for the
// cloud terminals to stop their attach processes in the sandbox.
Subsystem terminals_subsystem(vorlith_terminal::TerminalAuthority& terminals);

// "pty": "clear_routed" forgets the PTY sessions routed to this host.
Subsystem pty_subsystem(vorlith_terminal::TerminalAuthority& terminals);

// "supervised": "shutdown" cancels supervised terminals and records the
// stop of supervised work; its failure is the answer to send.
Subsystem supervised_subsystem(RouterState& state);

}  // namespace vorlith_host::router
