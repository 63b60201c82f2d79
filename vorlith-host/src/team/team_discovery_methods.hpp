#pragma once
// The team discovery methods: which tmux sessions of the host's own tiles
// exist outside the terminals it routes, the directory a tmux session's
// active pane is in, and which coding-agent teams are running. Each request
// is checked on the protocol thread and answered by a worker of the team
// discovery family under a deadline of at most two seconds.
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> team_discovery_rows();

// Most session names one listing may hold.
inline constexpr std::size_t kMaxTileSessions = 512;

// The "tile-" sessions of list-sessions output, in listed order, first
// occurrence kept, leaving out those in `routed`; an error past 512 names.
std::expected<std::vector<std::string>, std::string> select_tile_sessions(std::string_view output,
                                                                          const std::set<std::string>& routed);

// The absolute directory display-message printed, without its line end.
std::expected<std::string, std::string> parse_session_cwd(std::string_view output);

}  // namespace vorlith_host::router
