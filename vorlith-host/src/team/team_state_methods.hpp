#pragma once
// The team state methods: a live team's messages and tasks, the activity of
// a team member's pane and the tails the companion shows. Each request is
// answered at once when it can be (bad params, a tile without a host-owned
// tmux session, a full family, no team authority), else by a worker of the
// team state family under a deadline of at most two seconds.
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// 1 to 768 bytes without a character below U+0020 or U+007F.
bool validate_team_tile_id(std::string_view tile_id);

// The registry rows of these methods, in digest order: the team state
// methods, and the companion's terminal tail, which stands among the
// companion's methods.
std::span<const MethodRow> team_state_rows();
std::span<const MethodRow> companion_tail_rows();

}  // namespace vorlith_host::router
