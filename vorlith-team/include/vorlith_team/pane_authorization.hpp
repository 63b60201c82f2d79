#pragma once
// A pane of the user's tmux server is reached only under a short lease,
// granted after a fresh team discovery proves that the tile (and pane)
// belong to exactly one live team member. The lease carries copies of the
// pinned tmux and home, so every command under it runs the same checked
// executable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team {

inline constexpr std::chrono::seconds kPaneLeaseLifetime{2};

struct PaneLease {
  std::string tile_id;
  std::string pane_id;
  std::string home_path;  // HOME of every tmux run under the lease
  FixedTmux tmux;
  Clock::time_point expiry;
};

namespace discovery {

// "pane-{team}-{member}", or none when either name cannot make a tile id
// (such a member can never be authorized).
std::optional<std::string> member_tile_id(std::string_view team_name, std::string_view member_name);

// Tile and pane given: both must match one live member.
std::expected<PaneLease, std::string> authorize_team_pane(const TeamAuthority& authority, std::string_view tile_id,
                                                          std::string_view pane_id, Clock::time_point deadline);

// Tile only: the lease is on that member's own pane.
std::expected<PaneLease, std::string> authorize_team_tile(const TeamAuthority& authority, std::string_view tile_id,
                                                          Clock::time_point deadline);

// Types `text` literally into the leased pane.
std::expected<void, std::string> send_keys_authorized(const PaneLease& lease, std::string_view text,
                                                      Clock::time_point deadline);

// The raw bytes of the leased pane's visible text and `history_lines` lines
// above it, wrapped lines joined; callers clean them.
std::expected<std::string, std::string> capture_pane_authorized(const PaneLease& lease, std::uint32_t history_lines,
                                                                Clock::time_point deadline);

}  // namespace discovery
}  // namespace vorlith_team
