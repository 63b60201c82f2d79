#include "vorlith_team/teams.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "directory_scan.hpp"

namespace vorlith_team {

const auto& TeamMember::record_description() {
  namespace r = vorlith_core::record;
  using R = TeamMember;
  static const auto d = r::describe<R>(
      "TeamMember", r::UnknownKeys::Skip, r::defaulted("agentId", &R::agentId), r::defaulted("name", &R::name),
      r::defaulted("tmuxPaneId", &R::tmuxPaneId), r::defaulted("color", &R::color),
      r::defaulted("backendType", &R::backendType), r::defaulted("isActive", &R::isActive),
      r::defaulted("cwd", &R::cwd));
  return d;
}

const auto& TeamConfig::record_description() {
  namespace r = vorlith_core::record;
  using R = TeamConfig;
  static const auto d =
      r::describe<R>("TeamConfig", r::UnknownKeys::Skip, r::defaulted("name", &R::name),
                     r::defaulted("description", &R::description), r::defaulted("leadAgentId", &R::leadAgentId),
                     r::defaulted("members", &R::members));
  return d;
}

namespace discovery {
namespace {

constexpr std::string_view kTarget = "vorlith_team::discovery";
constexpr std::string_view kDiscoveryLabel = "Claude team discovery";
constexpr std::size_t kMinPaneIdBytes = 2;
constexpr std::size_t kMaxPaneIdBytes = 21;
constexpr std::size_t kMaxDescriptionBytes = 16384;
constexpr std::size_t kMaxIdentityBytes = 512;  // agent ids, member names, lead id
constexpr std::size_t kMaxShortFieldBytes = 64;  // pane id, colour, backend type
constexpr std::size_t kMaxCwdBytes = 4096;
constexpr unsigned kMaxConfigNesting = 128;

// No character below U+0020 and no U+007F; in UTF-8 those are single bytes
// that never occur inside a longer sequence.
bool is_clean_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  return std::ranges::none_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// An optional sign, then one or more digits, fitting in 64 bits.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<void, std::string> check_discovery_deadline(Clock::time_point deadline) {
  return check_operation(DiscoverySupervision{nullptr, deadline}, kDiscoveryLabel);
}

bool is_tmux_pane_id(std::string_view text) {
  if (text.size() < kMinPaneIdBytes || text.size() > kMaxPaneIdBytes || text.front() != '%') return false;
  return std::ranges::all_of(text.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<TmuxPaneIndex, std::string> parse_tmux_pane_index(std::string_view output) {
  if (!vorlith_core::utf8::is_valid(output)) return std::unexpected("tmux pane output is not UTF-8");
  TmuxPaneIndex index;
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    auto space = line.find(' ');
    std::string_view pane = line.substr(0, space);
    if (!is_tmux_pane_id(pane)) return std::unexpected("tmux pane output is invalid");
    std::optional<std::int64_t> created;
    if (space != std::string_view::npos) created = parse_seconds(line.substr(space + 1));

    if (auto it = index.find(std::string(pane)); it != index.end()) {
      it->second = created;
      continue;
    }
    if (index.size() >= kMaxTmuxPanes) return std::unexpected("tmux pane result exceeds the item limit");
    index.emplace(pane, created);
  }
  return index;
}

std::expected<std::vector<std::string>, std::string> scan_teams_directory(int teams_fd, Clock::time_point deadline) {
  std::vector<std::string> names;
  std::size_t counted = 0;
  auto scanned = for_each_directory_name(
      teams_fd,
      {.duplicate_failure = "duplicate Claude teams directory",
       .read_failure = "scan Claude teams directory",
       .read_failure_ends_scan = true},
      [&] { return check_discovery_deadline(deadline); },
      [&](std::string_view name) -> std::expected<ScanStep, std::string> {
        if (counted >= kMaxTeamsScanned) return std::unexpected("Claude teams directory exceeds the scan limit");
        ++counted;
        if (vorlith_core::utf8::is_valid(name) && is_safe_entry_name(name)) names.emplace_back(name);
        return ScanStep::Next;
      });
  if (!scanned) return std::unexpected(scanned.error());
  std::ranges::sort(names);
  return names;
}

std::expected<std::optional<TeamConfigFile>, std::string> read_team_config(int team_fd) {
  // Non-blocking, so a FIFO in the file's place cannot stall the open.
  vorlith_platform::UniqueFd fd(::openat(team_fd, "config.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(with_os_error("open bounded Claude team config", errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(with_os_error("inspect bounded Claude team config", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("Claude team config is not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTeamConfigBytes)
    return std::unexpected("Claude team config exceeds the byte limit");

  // One byte more than the limit tells a file that grew past it.
  constexpr std::size_t kAsk = kMaxTeamConfigBytes + 1;
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kAsk), '\0');
  std::size_t got = 0;
  for (;;) {
    auto n = vorlith_platform::read_some(fd.get(), std::span(bytes.data() + got, bytes.size() - got));
    if (!n)
      return std::unexpected(
          fmt::format("read bounded Claude team config: {}", vorlith_platform::describe_os_error(n.error())));
    if (*n == 0) break;
    got += *n;
    if (got < bytes.size()) continue;
    if (bytes.size() == kAsk) break;
    bytes.resize(std::min(bytes.size() * 2, kAsk));
  }
  if (got > kMaxTeamConfigBytes) return std::unexpected("Claude team config exceeds the byte limit");
  bytes.resize(got);
  return TeamConfigFile{std::move(bytes), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

bool validate_team_config(const TeamConfig& config, std::string_view directory_name) {
  if (config.name != directory_name || !is_safe_entry_name(config.name)) return false;
  if (!is_clean_text(config.description, kMaxDescriptionBytes) || !is_clean_text(config.leadAgentId, kMaxIdentityBytes))
    return false;
  if (config.members.size() > kMaxTeamMembers) return false;
  return std::ranges::all_of(config.members, [](const TeamMember& m) {
    return is_clean_text(m.agentId, kMaxIdentityBytes) && is_clean_text(m.name, kMaxIdentityBytes) &&
           is_clean_text(m.tmuxPaneId, kMaxShortFieldBytes) && is_clean_text(m.color, kMaxShortFieldBytes) &&
           is_clean_text(m.backendType, kMaxShortFieldBytes) && is_clean_text(m.cwd, kMaxCwdBytes);
  });
}

bool is_live_member(const TmuxPaneIndex& panes, std::int64_t config_modified_seconds, const TeamMember& member) {
  if (!member.isActive || member.backendType != "tmux" || !is_tmux_pane_id(member.tmuxPaneId)) return false;
  auto pane = panes.find(member.tmuxPaneId);
  if (pane == panes.end()) return false;
  return !pane->second || *pane->second <= config_modified_seconds;
}

void retain_live_members(const TmuxPaneIndex& panes, std::int64_t config_modified_seconds, TeamConfig& config) {
  std::erase_if(config.members,
                [&](const TeamMember& m) { return !is_live_member(panes, config_modified_seconds, m); });
}

std::expected<std::string, std::string> encode_team_result(const std::vector<TeamConfig>& teams) {
  return vorlith_core::record::to_text(teams);
}

std::expected<std::vector<TeamConfig>, std::string> detect_claude_teams(const TeamAuthority& authority,
                                                                        Clock::time_point deadline) {
  if (!authority.tmux) return std::vector<TeamConfig>{};
  auto listed = run_fixed_tmux(*authority.tmux, authority.home_path,
                               {"list-panes", "-a", "-F", "#{pane_id} #{session_created}"}, deadline, nullptr);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // No server running (among other reasons): no panes, so no live member.
  if (listed->status != 0) return std::vector<TeamConfig>{};
  auto panes = parse_tmux_pane_index(listed->stdout_bytes);
  if (!panes) return std::unexpected(std::move(panes.error()));
  if (panes->empty()) return std::vector<TeamConfig>{};

  if (auto in_time = check_discovery_deadline(deadline); !in_time) return std::unexpected(in_time.error());
  auto home = check_home_anchor(authority.anchor);
  if (!home) return std::unexpected(std::move(home.error()));
  auto claude = open_claude_authority_dir(home->get(), ".claude");
  if (!claude) return std::unexpected(std::move(claude.error()));
  if (!*claude) return std::vector<TeamConfig>{};
  auto teams_dir = open_claude_authority_dir((*claude)->get(), "teams");
  if (!teams_dir) return std::unexpected(std::move(teams_dir.error()));
  if (!*teams_dir) return std::vector<TeamConfig>{};

  auto names = scan_teams_directory((*teams_dir)->get(), deadline);
  if (!names) return std::unexpected(std::move(names.error()));

  std::vector<TeamConfig> accepted;
  std::size_t total_bytes = 0;
  for (const auto& name : *names) {
    if (auto in_time = check_discovery_deadline(deadline); !in_time) return std::unexpected(in_time.error());
    if (accepted.size() >= kMaxTeams) return std::unexpected("Claude team result exceeds the item limit");
    if (!is_safe_entry_name(name)) continue;
    auto team_dir = open_claude_authority_dir((*teams_dir)->get(), name);
    if (!team_dir) return std::unexpected(std::move(team_dir.error()));
    if (!*team_dir) continue;
    auto file = read_team_config((*team_dir)->get());
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    // Configurations that are skipped later count as well.
    total_bytes += (*file)->bytes.size();
    if (total_bytes > kMaxTeamConfigsTotalBytes)
      return std::unexpected("Claude team configs exceed the aggregate byte limit");

    // The reader refuses the level that exhausts its budget, so 128 levels
    // need a budget of 129.
    vorlith_core::json::TextReader reader((*file)->bytes, kMaxConfigNesting + 1);
    nlohmann::json value;
    auto parsed = reader.parse_value(value);
    if (parsed) parsed = reader.end();
    if (!parsed) {
      vorlith_core::log::warn(kTarget, "Failed to parse bounded team config {}: {}", name, parsed.error().display());
      continue;
    }
    auto config = vorlith_core::record::from_value<TeamConfig>(value);
    if (!config) {
      vorlith_core::log::warn(kTarget, "Failed to decode bounded team config {}: {}", name, config.error().display());
      continue;
    }
    if (!validate_team_config(*config, name)) {
      vorlith_core::log::warn(kTarget, "Rejected unsafe or oversized team config {}", name);
      continue;
    }
    retain_live_members(*panes, (*file)->modified_seconds, *config);
    if (!config->members.empty()) accepted.push_back(std::move(*config));
    if (auto in_time = check_discovery_deadline(deadline); !in_time) return std::unexpected(in_time.error());
  }

  if (auto in_time = check_discovery_deadline(deadline); !in_time) return std::unexpected(in_time.error());
  std::ranges::sort(accepted, {}, &TeamConfig::name);
  auto encoded = encode_team_result(accepted);
  if (!encoded) return std::unexpected(fmt::format("serialize Claude team result: {}", encoded.error()));
  if (encoded->size() > kMaxTeamResultBytes) return std::unexpected("Claude team result exceeds the byte limit");
  return accepted;
}

}  // namespace discovery
}  // namespace vorlith_team
