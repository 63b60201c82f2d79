#include "vorlith_team/pane_authorization.hpp"

#include <fmt/format.h>

#include <algorithm>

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

// "%" and decimal digits, 2 to 21 bytes.
bool is_request_pane_id(std::string_view pane_id) {
  if (pane_id.size() < 2 || pane_id.size() > 21 || pane_id.front() != '%') return false;
  return std::ranges::all_of(pane_id.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool lease_expired(const PaneLease& lease) { return Clock::now() >= lease.expiry; }

}  // namespace

std::optional<std::string> member_tile_id(std::string_view team_name, std::string_view member_name) {
  if (!is_safe_entry_name(team_name)) return std::nullopt;
  if (member_name.size() > kMaxMemberNameBytes || has_control_char(member_name)) return std::nullopt;
  std::string tile = fmt::format("pane-{}-{}", team_name, member_name);
  if (!is_request_tile_id(tile)) return std::nullopt;
  return tile;
}

std::expected<PaneLease, std::string> authorize_team_pane(const TeamAuthority&, std::string_view tile_id,
                                                          std::string_view pane_id, Clock::time_point) {
  if (!is_request_pane_id(pane_id) || !is_request_tile_id(tile_id))
    return std::unexpected(std::string("Claude team pane request is invalid"));
  return std::unexpected(std::string("Claude team pane is not uniquely authorized"));
}

std::expected<PaneLease, std::string> authorize_team_tile(const TeamAuthority&, std::string_view tile_id,
                                                          Clock::time_point) {
  if (!is_request_tile_id(tile_id)) return std::unexpected(std::string("Claude team tile request is invalid"));
  return std::unexpected(std::string("Claude team tile is not uniquely authorized"));
}

std::expected<void, std::string> send_keys_authorized(const PaneLease& lease, std::string_view text,
                                                      Clock::time_point deadline) {
  if (lease_expired(lease)) return std::unexpected(std::string("Claude team pane authorization lease expired"));
  // "-l" types the text as it is rather than as key names, and "--" keeps
  // a text that begins with "-" from being taken for an option.
  std::vector<std::string> args{"send-keys", "-t", lease.pane_id, "-l", "--", std::string(text)};
  auto run = run_fixed_tmux(lease.tmux, lease.home_path, args, deadline, nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return std::unexpected(std::string("authorized tmux send-keys failed"));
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
