// Reading terminals: scrollback search and listening-port detection, and
// the lookups of the terminals they read.
#include "vorlith_terminal/read.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "vorlith_core/writer.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"
#include "vorlith_pty/port_probes.hpp"
#include "vorlith_team/host_tmux.hpp"
#include "vorlith_terminal/authority.hpp"

namespace vorlith_terminal {

// ---------------------------------------------------------------- port roots

std::optional<TerminalPortRoot> terminal_port_root(const TerminalAuthority& authority, const std::string& id) {
  auto* manager = authority.existing_manager();
  if (authority.cloud_sessions().contains(id) || !manager) return std::nullopt;
  auto recorded = manager->process_identity(id);
  if (!recorded) return std::nullopt;
  auto tmux_name = manager->tmux_session_name_of(id);
  auto tmux = manager->tmux_identity(id);
  std::optional<vorlith_pty::ProcessStartIdentity> verified;
  if (auto pid = manager->child_pid(id)) {
    auto live = vorlith_pty::inspect_process_identity(*pid);
    if (live && *live && (*live)->process_start == recorded->process_start)
      verified = vorlith_pty::ProcessStartIdentity{(*live)->process_start, (*live)->pid, (*live)->session_id};
  }
  if (tmux) return TerminalPortRoot{id, std::move(*tmux)};
  if (tmux_name || !verified) return std::nullopt;
  return TerminalPortRoot{id, std::move(*verified)};
}

namespace {

using Clock = std::chrono::steady_clock;
using vorlith_team::TeamAuthority;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::size_t kMaxTiles = 128;
constexpr std::size_t kMaxTileIdBytes = 768;
constexpr std::size_t kMaxQueryBytes = 4096;
constexpr std::size_t kMaxLineBytes = 16'384;
constexpr std::uint64_t kMaxScrollbackBytes = 4'194'304;
constexpr std::size_t kMaxMatchesPerTile = 5;
constexpr std::size_t kMaxMatchChars = 200;
constexpr std::uint64_t kMatchOverhead = 64;
constexpr std::uint64_t kMaxResultBytes = 524'288;
constexpr std::size_t kMaxTilePorts = 256;

// No character below U+0020 and no U+007F, as UTF-8.
bool printable_text(std::string_view text) {
  if (!vorlith_core::utf8::is_valid(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// ---------------------------------------------------------------- search

// The first `kMaxMatchChars` scalar values of the trimmed line, with "…"
// when more followed.
std::string match_text(std::string_view line) {
  auto text = vorlith_core::utf8::trim_white_space(line);
  std::size_t chars = 0, bytes = 0;
  while (bytes < text.size() && chars < kMaxMatchChars) {
    auto cp = vorlith_core::utf8::decode(text.substr(bytes));
    bytes += cp ? cp->length : 1;
    ++chars;
  }
  if (bytes >= text.size()) return std::string(text);
  return fmt::format("{}…", text.substr(0, bytes));
}

struct Match {
  const std::string* tile_id;
  std::size_t line;
  std::string text;
};

}  // namespace

// ---------------------------------------------------------------- targets

std::vector<ScrollbackTarget> scrollback_targets(const TerminalAuthority& authority,
                                                 const std::vector<std::string>& ids) {
  std::vector<ScrollbackTarget> targets;
  for (const auto& id : ids)
    if (auto tmux = terminal_tmux_identity(authority, id)) targets.push_back({id, std::move(*tmux)});
  return targets;
}

std::vector<TerminalPortRoot> port_roots(const TerminalAuthority& authority, const std::vector<std::string>& ids) {
  std::vector<TerminalPortRoot> roots;
  for (const auto& id : ids)
    if (auto root = terminal_port_root(authority, id)) roots.push_back(std::move(*root));
  return roots;
}

bool valid_tile_ids(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxTiles) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxTileIdBytes || !printable_text(id)) return false;
    if (!seen.insert(id).second) return false;
  }
  return true;
}

bool valid_query(std::string_view query) { return query.size() <= kMaxQueryBytes && printable_text(query); }

ReadResult unavailable(std::string_view reason) {
  ReadResult result;
  vorlith_core::json::Writer w(result.json);
  w.begin_object();
  w.key("reason");
  w.string(reason);
  w.key("status");
  w.string("unavailable");
  w.end_object();
  return result;
}

ReadResult no_matches() { return ReadResult{R"({"matches":[],"status":"available"})"}; }

// ---------------------------------------------------------------- search

std::expected<ReadResult, std::string> search_scrollback(const TeamAuthority* authority, std::string_view query,
                                                         const std::vector<ScrollbackTarget>& targets,
                                                         const vorlith_team::DiscoverySupervision& supervision) {
  if (!authority) return std::unexpected("terminal tmux authority is unavailable");
  vorlith_persistence::unicode_text::LowerCaser lower;
  const std::string needle = lower(query);
  std::uint64_t scrollback_bytes = 0, result_bytes = 0;
  std::vector<Match> matches;
  for (const auto& target : targets) {
    auto captured = vorlith_team::discovery::capture_host_scrollback(*authority, target.tmux.session_name,
                                                                     target.tmux.incarnation, supervision);
    if (!captured) return std::unexpected(std::move(captured.error()));
    // The session is no longer the host's own: nothing of it is read.
    if (!*captured) continue;
    std::size_t found = 0;
    const auto& lines = **captured;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.size() > kMaxLineBytes) return std::unexpected("terminal scrollback line exceeds the safety limit");
      scrollback_bytes += line.size();
      if (scrollback_bytes > kMaxScrollbackBytes)
        return std::unexpected("terminal scrollback aggregate exceeds the safety limit");
      if (found == kMaxMatchesPerTile) continue;
      if (lower(line).find(needle) == std::string::npos) continue;
      std::string text = match_text(line);
      result_bytes += kMatchOverhead + target.tile_id.size() + text.size();
      if (result_bytes > kMaxResultBytes) return std::unexpected("terminal search result exceeds the safety limit");
      matches.push_back(Match{&target.tile_id, i, std::move(text)});
      ++found;
    }
  }
  ReadResult result;
  vorlith_core::json::Writer w(result.json);
  w.begin_object();
  w.key("matches");
  w.begin_array();
  for (const auto& m : matches) {
    w.begin_object();
    w.key("line");
    w.unsigned_integer(m.line);
    w.key("text");
    w.string(m.text);
    w.key("tileId");
    w.string(*m.tile_id);
    w.end_object();
  }
  w.end_array();
  w.key("status");
  w.string("available");
  w.end_object();
  return result;
}

// ---------------------------------------------------------------- recent text

std::string recent_pane_text(const std::vector<std::string>& lines) {
  const std::size_t first = lines.size() > kRecentPaneLines ? lines.size() - kRecentPaneLines : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

std::expected<std::string, std::string> capture_recent_pane_text(const TeamAuthority& authority,
                                                                 const vorlith_pty::TmuxIdentity& tmux,
                                                                 const vorlith_team::DiscoverySupervision& supervision) {
  auto captured =
      vorlith_team::discovery::capture_host_scrollback(authority, tmux.session_name, tmux.incarnation, supervision);
  if (!captured) return std::unexpected(std::move(captured.error()));
  if (!*captured) return std::unexpected(std::string("terminal capture is unavailable"));
  return recent_pane_text(**captured);
}

// ---------------------------------------------------------------- ports

std::expected<ReadResult, std::string> detect_ports(const TeamAuthority* authority,
                                                    const vorlith_pty::FixedProbes* probes,
                                                    const std::vector<TerminalPortRoot>& tiles,
                                                    const vorlith_team::DiscoverySupervision& supervision) {
  if (!probes) return unavailable("terminal-read-unavailable");
  std::vector<vorlith_pty::ProcessStartIdentity> roots;
  std::vector<std::vector<std::uint32_t>> tile_pids;
  for (const auto& tile : tiles) {
    auto& pids = tile_pids.emplace_back();
    if (const auto* process = std::get_if<vorlith_pty::ProcessStartIdentity>(&tile.root)) {
      roots.push_back(*process);
      pids.push_back(process->pid);
      continue;
    }
    const auto& tmux = std::get<vorlith_pty::TmuxIdentity>(tile.root);
    if (!authority) return std::unexpected("terminal tmux authority is unavailable");
    auto first =
        vorlith_team::discovery::host_port_roots(*authority, tmux.session_name, tmux.incarnation, supervision);
    if (!first) return std::unexpected(std::move(first.error()));
    std::vector<vorlith_pty::ProcessStartIdentity> frozen;
    for (auto pid : *first) {
      auto identity = vorlith_pty::inspect_process_identity(pid);
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (!*identity) return std::unexpected("tmux pane process disappeared during identity freeze");
      frozen.push_back({(*identity)->process_start, pid, (*identity)->session_id});
    }
    auto second =
        vorlith_team::discovery::host_port_roots(*authority, tmux.session_name, tmux.incarnation, supervision);
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second != *first) return std::unexpected("tmux pane membership changed during port detection");
    for (auto& root : frozen) {
      pids.push_back(root.pid);
      roots.push_back(std::move(root));
    }
  }
  if (roots.empty()) return unavailable("no-live-terminals");

  auto ports = vorlith_pty::detect_listening_ports(*probes, roots, supervision.deadline, supervision.cancel);
  if (!ports) {
    // Cut short by the deadline or a stop: the terminals are unavailable.
    if (ports.error().cut_short()) {
      vorlith_core::log::warn(kTarget, "terminal read detect_ports stopped: {}", ports.error().display());
      return unavailable("terminal-read-unavailable");
    }
    return std::unexpected(std::move(ports.error().text));
  }

  ReadResult result;
  try {
    vorlith_core::json::Writer w(result.json);
    w.begin_object();
    w.key("portsByTile");
    w.begin_object();
    // Tiles were checked unique; the object's keys ascend by byte.
    std::vector<std::size_t> order(tiles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return tiles[a].tile_id < tiles[b].tile_id; });
    for (auto i : order) {
      std::set<std::uint16_t> merged;
      for (auto pid : tile_pids[i])
        if (auto found = ports->find(pid); found != ports->end())
          merged.insert(found->second.begin(), found->second.end());
      if (merged.size() > kMaxTilePorts)
        return std::unexpected("terminal tile listening ports exceed the safety limit");
      w.key(tiles[i].tile_id);
      w.begin_array();
      for (auto port : merged) w.unsigned_integer(port);
      w.end_array();
    }
    w.end_object();
    w.key("status");
    w.string("available");
    w.end_object();
  } catch (const std::exception&) {
    return std::unexpected("serialize terminal port result");
  }
  if (result.json.size() > kMaxResultBytes) return std::unexpected("terminal port result exceeds the safety limit");
  return result;
}

}  // namespace vorlith_terminal
