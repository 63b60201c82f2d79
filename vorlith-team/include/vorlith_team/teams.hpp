#pragma once
// Which coding-agent teams are running now: the team configurations under
// the pinned home joined with the panes of the user's tmux server. A member
// counts only while its pane exists and its tmux session is not newer than
// the configuration, so a pane number tmux has since handed to an unrelated
// session is not taken for the member's pane.
//
// Discovery keeps nothing between runs and bounds every quantity before it
// is used: 1,024 panes, 256 directory entries, 64 teams, 262,144 bytes per
// configuration and 2 MiB of configurations per run, 128 members per team
// and 2 MiB of encoded result.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team {

// One element of a configuration's "members"; members in file order.
struct TeamMember {
  std::string agentId;
  std::string name;
  std::string tmuxPaneId;
  std::string color;
  std::string backendType;
  bool isActive = false;
  std::string cwd;

  // Every key optional; unknown keys ignored (defined in teams.cpp, the only
  // place records are read and written).
  static const auto& record_description();
};

// A team's "config.json".
struct TeamConfig {
  std::string name;
  std::string description;
  std::string leadAgentId;
  std::vector<TeamMember> members;

  static const auto& record_description();
};

// Pane id ("%" and digits) to the creation time of its session in seconds;
// none when tmux printed something that is not a number.
using TmuxPaneIndex = std::unordered_map<std::string, std::optional<std::int64_t>>;

inline constexpr std::size_t kMaxTmuxPanes = 1024;
inline constexpr std::size_t kMaxTeamsScanned = 256;
inline constexpr std::size_t kMaxTeams = 64;
inline constexpr std::size_t kMaxTeamConfigBytes = 262144;
inline constexpr std::size_t kMaxTeamConfigsTotalBytes = 2097152;
inline constexpr std::size_t kMaxTeamResultBytes = 2097152;
inline constexpr std::size_t kMaxTeamMembers = 128;

namespace discovery {

// The live teams, sorted by name, each with only its live members.
std::expected<std::vector<TeamConfig>, std::string> detect_claude_teams(const TeamAuthority& authority,
                                                                        Clock::time_point deadline);

// "Claude team discovery deadline exceeded" once the deadline is reached.
std::expected<void, std::string> check_discovery_deadline(Clock::time_point deadline);

// The output of list-panes with "#{pane_id} #{session_created}" lines.
std::expected<TmuxPaneIndex, std::string> parse_tmux_pane_index(std::string_view output);

// "%" followed by ASCII digits, 2 to 21 bytes in all.
bool is_tmux_pane_id(std::string_view text);

// The usable entry names of the "teams" directory, in byte order.
std::expected<std::vector<std::string>, std::string> scan_teams_directory(int teams_fd, Clock::time_point deadline);

struct TeamConfigFile {
  std::string bytes;
  std::int64_t modified_seconds = 0;
};
// The team's "config.json", opened without following a link or waiting on
// a FIFO; none when the team has none.
std::expected<std::optional<TeamConfigFile>, std::string> read_team_config(int team_fd);

bool validate_team_config(const TeamConfig& config, std::string_view directory_name);

bool is_live_member(const TmuxPaneIndex& panes, std::int64_t config_modified_seconds, const TeamMember& member);
// Keeps, in their order, the members for which is_live_member holds.
void retain_live_members(const TmuxPaneIndex& panes, std::int64_t config_modified_seconds, TeamConfig& config);

// Compact JSON of the list, members in declared order; used to bound the
// size of what discovery hands out.
std::expected<std::string, std::string> encode_team_result(const std::vector<TeamConfig>& teams);

}  // namespace discovery
}  // namespace vorlith_team
