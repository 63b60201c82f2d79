#include "vorlith_team/pane_activity.hpp"

#include <nlohmann/json.hpp>

#include "host_session.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/pane_authorization.hpp"
#include "vorlith_team/pane_text.hpp"

namespace vorlith_team {
namespace {

namespace utf8 = vorlith_core::utf8;

constexpr std::string_view kActivityLabel = "Claude team pane activity";
constexpr std::string_view kTeamTailLabel = "Companion Team pane tail";
constexpr std::string_view kTerminalTailLabel = "Companion terminal tail";
constexpr std::string_view kCaptureMarker = "__VORLITH_CAPTURE_UNAVAILABLE__";
constexpr std::size_t kTailLines = 40;
constexpr std::size_t kTailUtf16Units = 4000;
constexpr std::size_t kStoppedChars = 512;
constexpr std::size_t kCommandChars = 40;

// The heavy right-pointing angle quotation mark ornament an idle agent
// prompt shows.
constexpr std::string_view kIdlePrompt = "\u276F";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trim_end_white_space(std::string_view text) {
  while (auto last = utf8::decode_last(text)) {
    if (!utf8::is_white_space(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

// The longest ending of `text` that fits in `limit` UTF-16 code units; text
// here is cleaned, so valid UTF-8.
std::string_view utf16_tail(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::string_view rest = text;
  while (auto last = utf8::decode_last(rest)) {
    const std::size_t width = last->value >= 0x10000 ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    rest.remove_suffix(last->length);
  }
  return text.substr(rest.size());
}

PaneActivity working(std::string description) { return {"working", std::move(description)}; }

std::string file_label(std::string_view line, std::string (*label)(std::string_view)) {
  auto name = discovery::activity_file_name(line);
  return name ? label(*name) : std::string();
}

}  // namespace

namespace discovery {

std::expected<std::string, std::string> capture_tail_text(std::string_view bytes) {
  auto text = clean_capture_text(bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string_view> lines;
  for (std::string_view line : host_session::split_lines(*text)) lines.push_back(trim_end_white_space(line));
  auto first = std::ranges::find_if(lines, [](std::string_view l) { return !l.empty(); });
  auto last = std::ranges::find_if(lines.rbegin(), lines.rend(), [](std::string_view l) { return !l.empty(); });
  if (first == lines.end()) return std::string();
  auto end = last.base();
  if (end - first > static_cast<std::ptrdiff_t>(kTailLines)) first = end - static_cast<std::ptrdiff_t>(kTailLines);
  std::string joined;
  for (auto it = first; it != end; ++it) {
    if (it != first) joined.push_back('\n');
    joined.append(*it);
  }
  std::string_view kept = utf16_tail(joined, kTailUtf16Units);
  if (kept.size() == joined.size()) return joined;
  return std::string(kept);
}

}  // namespace discovery

namespace team_state {

PaneActivity classify_pane_activity(std::string_view text) {
  std::string_view last;
  for (std::string_view line : discovery::host_session::split_lines(text)) {
    line = utf8::trim_white_space(line);
    if (!line.empty()) last = line;
  }
  if (last.empty()) return {"idle", ""};
  // Only the last line tells what the agent does now; the first row that
  // matches decides.
  if (contains(last, "Saut") && contains(last, "for ")) return {"stopped", discovery::take_chars(last, kStoppedChars)};
  if (contains(last, "bypass permissions") || contains(last, "Allow once") || contains(last, "Allow always") ||
      contains(last, "(y/n)"))
    return {"waiting", "Waiting for approval"};
  if (contains(last, "Edit ") || contains(last, "editing ")) return working(file_label(last, discovery::editing_label));
  if (contains(last, "Read ") || contains(last, "reading ")) return working(file_label(last, discovery::reading_label));
  if (contains(last, "Bash(") || contains(last, "running ") || last.starts_with("$ "))
    return working("running: " + discovery::take_chars(discovery::command_after_prompt(last), kCommandChars));
  if (contains(last, kIdlePrompt)) return {"idle", ""};
  return working("");
}

nlohmann::json pane_activity_json(const PaneActivity& activity) {
  return nlohmann::json::object({{"currentActivity", activity.current_activity}, {"state", activity.state}});
}

nlohmann::json tail_result(const std::expected<std::string, std::string>& tail) {
  if (tail) return nlohmann::json::object({{"status", "available"}, {"tail", *tail}});
  return nlohmann::json::object({{"reason", "capture-unavailable"}, {"status", "unavailable"}});
}

std::expected<PaneActivity, std::string> get_pane_activity(const TeamAuthority& authority, std::string_view tile_id,
                                                           const DiscoverySupervision& supervision) {
  if (auto checked = discovery::check_operation(supervision, kActivityLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  auto lease = discovery::authorize_team_tile(authority, tile_id, supervision.deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // Only the deadline bounds the capture: the cancel flag is looked at
  // between the steps.
  auto bytes = discovery::capture_pane_authorized(*lease, kActivityHistoryLines, supervision.deadline);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = discovery::check_operation(supervision, kActivityLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  auto text = discovery::clean_capture_text(*bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return classify_pane_activity(*text);
}

std::expected<std::string, std::string> team_pane_tail_text(const TeamAuthority& authority, std::string_view tile_id,
                                                            const DiscoverySupervision& supervision) {
  if (auto checked = discovery::check_operation(supervision, kTeamTailLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  auto lease = discovery::authorize_team_tile(authority, tile_id, supervision.deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto bytes = discovery::capture_pane_authorized(*lease, kTailHistoryLines, supervision.deadline);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = discovery::check_operation(supervision, kTeamTailLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  return discovery::capture_tail_text(*bytes);
}

nlohmann::json team_pane_tail(const TeamAuthority& authority, std::string_view tile_id,
                              const DiscoverySupervision& supervision) {
  return tail_result(team_pane_tail_text(authority, tile_id, supervision));
}

std::expected<std::string, std::string> terminal_tail_text(const TeamAuthority& authority,
                                                           std::string_view session_name,
                                                           std::string_view incarnation_id,
                                                           const DiscoverySupervision& supervision) {
  auto output = discovery::host_session::run_guarded(
      authority, session_name, incarnation_id, supervision,
      {kTerminalTailLabel, "capture-pane -t {} -p -J -S -60", kCaptureMarker});
  if (!output) return std::unexpected(std::move(output.error()));
  if (!*output) return std::unexpected(std::string("Host-owned tmux capture failed"));
  if (auto checked = discovery::check_operation(supervision, kTerminalTailLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  return discovery::capture_tail_text(**output);
}

nlohmann::json terminal_tail(const TeamAuthority& authority, std::string_view session_name,
                             std::string_view incarnation_id, const DiscoverySupervision& supervision) {
  return tail_result(terminal_tail_text(authority, session_name, incarnation_id, supervision));
}

}  // namespace team_state
}  // namespace vorlith_team
