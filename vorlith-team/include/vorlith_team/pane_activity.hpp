#pragma once
// What the agent in a team member's pane is doing, and the last lines of a
// member's pane or of a host-owned terminal, for team state requests. Pane
// activity reports its failures; the tails never fail, every failure is
// the "capture-unavailable" result.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team {

struct PaneActivity {
  std::string state;  // "idle", "waiting", "working" or "stopped"
  std::string current_activity;
};

inline constexpr std::uint32_t kActivityHistoryLines = 10;
inline constexpr std::uint32_t kTailHistoryLines = 60;

namespace discovery {

// Cleaned capture to the last 40 non-blank-edged lines, at most 4,000
// UTF-16 code units (the ending is kept).
std::expected<std::string, std::string> capture_tail_text(std::string_view bytes);

}  // namespace discovery

namespace team_state {

// Judges the last non-empty line of cleaned pane text.
PaneActivity classify_pane_activity(std::string_view text);

// {"currentActivity": ..., "state": ...}
nlohmann::json pane_activity_json(const PaneActivity& activity);

// {"status": "available", "tail": T}, or for any failure (its text dropped)
// {"reason": "capture-unavailable", "status": "unavailable"}.
nlohmann::json tail_result(const std::expected<std::string, std::string>& tail);

// The GetPaneActivity operation: authorize the tile, capture, classify.
std::expected<PaneActivity, std::string> get_pane_activity(const TeamAuthority& authority, std::string_view tile_id,
                                                           const DiscoverySupervision& supervision);

// The TeamPaneTail operation's text or first failure; team_pane_tail wraps
// it in tail_result.
std::expected<std::string, std::string> team_pane_tail_text(const TeamAuthority& authority, std::string_view tile_id,
                                                            const DiscoverySupervision& supervision);
nlohmann::json team_pane_tail(const TeamAuthority& authority, std::string_view tile_id,
                              const DiscoverySupervision& supervision);

// The TerminalTail operation on a host-owned session, guarded by its
// incarnation; terminal_tail wraps it in tail_result.
std::expected<std::string, std::string> terminal_tail_text(const TeamAuthority& authority,
                                                           std::string_view session_name,
                                                           std::string_view incarnation_id,
                                                           const DiscoverySupervision& supervision);
nlohmann::json terminal_tail(const TeamAuthority& authority, std::string_view session_name,
                             std::string_view incarnation_id, const DiscoverySupervision& supervision);

}  // namespace team_state
}  // namespace vorlith_team
