#include "vorlith_team/pane_authorization.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorlith_team/teams.hpp"

namespace vorlith_team::discovery {
namespace {

constexpr std::size_t kMaxMemberNameBytes = 512;
constexpr std::size_t kMaxTileIdBytes = 768;

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool is_request_tile_id(std::string_view tile_id) {
  return !tile_id.empty() && tile_id.size() <= kMaxTileIdBytes && !has_control_char(tile_id);
}

bool lease_expired(const PaneLease& lease) { return Clock::now() >= lease.expiry; }

// The most text one send-keys carries: well below tmux's limit on a whole
// command, which also holds the other arguments.
constexpr std::size_t kSendKeysPieceBytes = 8192;

// How much of `text` the next send-keys takes: all of it when it fits,
// else the most that fits and ends at a character's end. tmux takes each
// piece apart into characters on its own, so a character split between two
// pieces need not arrive as itself. A UTF-8 character has at most three
// continuation bytes; text that is not UTF-8 is cut where it fits.
std::size_t send_keys_piece_size(std::string_view text) {
  if (text.size() <= kSendKeysPieceBytes) return text.size();
  auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t cut = kSendKeysPieceBytes;
  while (cut > kSendKeysPieceBytes - 3 && continues(cut)) --cut;
  return continues(cut) ? kSendKeysPieceBytes : cut;
}

// Grants the lease once the search found exactly one member; the deadline
// is checked after the search, so a lease is never handed out late.
std::expected<PaneLease, std::string> grant_lease(const TeamAuthority& authority, std::string_view tile_id,
                                                  std::string pane_id, Clock::time_point deadline,
                                                  std::string_view label) {
  if (auto checked = check_operation({nullptr, deadline}, label); !checked)
    return std::unexpected(std::move(checked.error()));
  return PaneLease{std::string(tile_id), std::move(pane_id), authority.home_path, *authority.tmux,
                   Clock::now() + kPaneLeaseLifetime};
}

// The members, over all live teams, whose tile id is `tile_id` and, when a
// pane is given, whose pane is that pane.
std::expected<std::vector<std::string>, std::string> matching_member_panes(const TeamAuthority& authority,
                                                                          std::string_view tile_id,
                                                                          std::optional<std::string_view> pane_id,
                                                                          Clock::time_point deadline) {
  auto teams = detect_claude_teams(authority, deadline);
  if (!teams) return std::unexpected(std::move(teams.error()));
  std::vector<std::string> panes;
  for (const auto& team : *teams) {
    for (const auto& member : team.members) {
      if (pane_id && member.tmuxPaneId != *pane_id) continue;
      if (member_tile_id(team.name, member.name) != tile_id) continue;
      panes.push_back(member.tmuxPaneId);
    }
  }
  return panes;
}

}  // namespace

std::optional<std::string> member_tile_id(std::string_view team_name, std::string_view member_name) {
  if (!is_safe_entry_name(team_name)) return std::nullopt;
  if (member_name.size() > kMaxMemberNameBytes || has_control_char(member_name)) return std::nullopt;
  std::string tile = fmt::format("pane-{}-{}", team_name, member_name);
  if (!is_request_tile_id(tile)) return std::nullopt;
  return tile;
}

std::expected<PaneLease, std::string> authorize_team_pane(const TeamAuthority& authority, std::string_view tile_id,
                                                          std::string_view pane_id, Clock::time_point deadline) {
  if (!is_tmux_pane_id(pane_id) || !is_request_tile_id(tile_id))
    return std::unexpected(std::string("Claude team pane request is invalid"));
  auto panes = matching_member_panes(authority, tile_id, pane_id, deadline);
  if (!panes) return std::unexpected(std::move(panes.error()));
  if (panes->size() != 1 || !authority.tmux)
    return std::unexpected(std::string("Claude team pane is not uniquely authorized"));
  return grant_lease(authority, tile_id, std::move(panes->front()), deadline, "Claude team pane authorization");
}

std::expected<PaneLease, std::string> authorize_team_tile(const TeamAuthority& authority, std::string_view tile_id,
                                                          Clock::time_point deadline) {
  if (!is_request_tile_id(tile_id)) return std::unexpected(std::string("Claude team tile request is invalid"));
  auto panes = matching_member_panes(authority, tile_id, std::nullopt, deadline);
  if (!panes) return std::unexpected(std::move(panes.error()));
  if (panes->size() != 1 || !authority.tmux)
    return std::unexpected(std::string("Claude team tile is not uniquely authorized"));
  return grant_lease(authority, tile_id, std::move(panes->front()), deadline, "Claude team tile authorization");
}

std::expected<void, std::string> send_keys_authorized(const PaneLease& lease, std::string_view text,
                                                      Clock::time_point deadline) {
  if (lease_expired(lease)) return std::unexpected(std::string("Claude team pane authorization lease expired"));
  // tmux refuses a command of 16 KiB or more, so a longer text goes in
  // pieces, in order, all under the one deadline. The lease was checked
  // once for the whole text: a paste is not cut off halfway by it.
  while (!text.empty()) {
    const std::size_t piece = send_keys_piece_size(text);
    // "-l" types the text as it is rather than as key names, and "--"
    // keeps a text that begins with "-" from being taken for an option.
    std::vector<std::string> args{"send-keys", "-t", lease.pane_id, "-l", "--", std::string(text.substr(0, piece))};
    auto run = run_fixed_tmux(lease.tmux, lease.home_path, args, deadline, nullptr);
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->status != 0) return std::unexpected(std::string("authorized tmux send-keys failed"));
    text.remove_prefix(piece);
  }
  return {};
}

std::expected<std::string, std::string> capture_pane_authorized(const PaneLease& lease, std::uint32_t history_lines,
                                                                Clock::time_point deadline) {
  if (lease_expired(lease)) return std::unexpected(std::string("Claude team pane authorization lease expired"));
  std::vector<std::string> args{"capture-pane", "-t", lease.pane_id, "-p", "-J", "-S",
                                fmt::format("-{}", history_lines)};
  auto run = run_fixed_tmux(lease.tmux, lease.home_path, args, deadline, nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return std::unexpected(std::string("authorized tmux capture-pane failed"));
  return std::move(run->stdout_bytes);
}

}  // namespace vorlith_team::discovery
