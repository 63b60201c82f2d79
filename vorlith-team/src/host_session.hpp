#pragma once
// The one client command that reads a host-owned session: an if-shell that
// lets tmux compare the session's @vorlith_incarnation with the one the
// host recorded and run the real command only when they are equal, else
// print a fixed marker line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team::discovery::host_session {

struct GuardedCommand {
  std::string_view label;  // names the operation in cancelled/deadline texts
  // The command run when the incarnation matches, "{}" standing for the
  // exact session target.
  std::string_view command_pattern;
  std::string_view marker;  // printed by tmux when it does not match
};

// Checks the identity, the supervision and that tmux was found, then runs
// the guarded command. None when tmux failed or printed the marker.
std::expected<std::optional<std::string>, std::string> run_guarded(const TeamAuthority& authority,
                                                                   std::string_view session_name,
                                                                   std::string_view incarnation,
                                                                   const DiscoverySupervision& supervision,
                                                                   const GuardedCommand& command);

// Lines of tmux output: split at line feeds, a carriage return before one
// removed; a last line without a line feed counts, a final line feed adds
// no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The pane process ids tmux printed, one a line: ascending, without
// duplicates, at most 64 lines counted before duplicates go.
std::expected<std::vector<std::uint32_t>, std::string> parse_port_roots(std::string_view output);

}  // namespace vorlith_team::discovery::host_session
