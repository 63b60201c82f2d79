#pragma once
// The operations of team state requests: a live team's messages or tasks,
// what the agent in a team member's pane is doing, and the last lines of a
// member's pane or of a host-owned tmux terminal. Each runs on a worker of
// its own under a deadline of at most two seconds and a cancel flag, and
// answers one JSON value or one failure text.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team::team_state {

struct ReadMessages {
  std::string team_name;
};
struct ReadTasks {
  std::string team_name;
};
struct GetPaneActivity {
  std::string tile_id;
};
struct TeamPaneTail {
  std::string tile_id;
};
// A host-owned terminal's tmux session, as the terminal subsystem stamped
// it when the request arrived.
struct TerminalTail {
  std::string session_name;
  std::string incarnation_id;
};

using TeamStateOperation = std::variant<ReadMessages, ReadTasks, GetPaneActivity, TeamPaneTail, TerminalTail>;

// The word that names the operation in error details and thread names:
// "read_messages", "read_tasks", "get_pane_activity" or "capture_tail".
std::string_view operation_name(const TeamStateOperation& operation);

// The compact JSON text of the operation's result, or its failure text.
// The tails never fail: their failures are the "capture-unavailable" result.
std::expected<std::string, std::string> run_operation(const TeamStateOperation& operation,
                                                      const TeamAuthority& authority,
                                                      const DiscoverySupervision& supervision);

}  // namespace vorlith_team::team_state
