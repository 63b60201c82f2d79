#pragma once
// The agent insight methods: read_project_rules, list_resumable_claude_sessions
// and agent_session_stats. Each takes what it needs of the tile's local
// terminal and of the authorities on the protocol thread, then reads on a
// worker of the agent insight family.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

namespace bindings {
extern const Binding read_project_rules, list_resumable_claude_sessions, agent_session_stats;
#ifdef VORLITH_TEST_SEAMS
// Holds the family's next workers before they read (test builds only).
extern const Binding test_agent_insight_hold;
#endif
}  // namespace bindings

}  // namespace vorlith_host::router
