/*
 * Reads pane process ids and scrollback from a tmux session that the host owns. Both readers go
 * through run_guarded, which validates the identity, builds one if-shell command and reports a
 * mismatch as none, and then they parse its output. Supervision is checked before the command
 * starts and again before its output is parsed, so a request that was cancelled meanwhile does not
 * go on to parsing. The name and incarnation checks must come before formatting, because both
 * values are placed in text that tmux itself interprets.
 */
#include "vorlith_team/host_tmux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "host_session.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/pane_text.hpp"

namespace vorlith_team::discovery {
namespace {

constexpr std::string_view kPortRootsLabel = "terminal port roots";
constexpr std::string_view kScrollbackLabel = "terminal scrollback";
constexpr std::string_view kPortRootsMarker = "__VORLITH_PORT_ROOTS_UNAVAILABLE__";
constexpr std::string_view kScrollbackMarker = "__VORLITH_SCROLLBACK_UNAVAILABLE__";
// Counted in bytes, which equals characters here because only ASCII names pass.
constexpr std::size_t kMaxSessionNameBytes = 128;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_pane_pid(std::string_view text) {
  // "+42" gives 42, while "+" alone is empty and refused by the next test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "42x" leaves end short of the input, and 4294967296 is reported as out
  // of range; both give none instead of a partial value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace host_session {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto newline = text.find('\n');
    // When no line feed is found, newline is npos and substr takes the rest of the text.
    std::string_view line = text.substr(0, newline);
    // A carriage return on an unterminated last line stays, so "a\r\nb\r" gives "a" and "b\r".
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_port_roots(std::string_view output) {
  // The lines are views into this string, so it has to stay alive for the whole loop.
  const std::string text = vorlith_core::utf8::decode_lossy(output);
  std::vector<std::uint32_t> pids;
  for (std::string_view line : split_lines(text)) {
    auto pid = parse_pane_pid(vorlith_core::utf8::trim_white_space(line));
    // A blank line is refused as well, since nothing is left after trimming; completely empty
    // output has no lines and gives an empty list.
    if (!pid) return std::unexpected(std::string("tmux returned an invalid pane PID"));
    // The limit counts lines, before duplicates go.
    if (*pid == 0 || pids.size() >= kHostPortRootLimit)
      return std::unexpected(std::string("tmux pane PID result exceeds the safety limit"));
    pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  // unique only drops neighbours, hence the sort first: 7, 3, 7 becomes 3, 7, 7 and then 3, 7.
  pids.erase(std::ranges::unique(pids).begin(), pids.end());
  return pids;
}

std::expected<std::optional<std::string>, std::string> run_guarded(const TeamAuthority& authority,
                                                                   std::string_view session_name,
                                                                   std::string_view incarnation,
                                                                   const DiscoverySupervision& supervision,
                                                                   const GuardedCommand& command) {
  if (!is_host_session_name(session_name) || !is_incarnation_id(incarnation))
    return std::unexpected(std::string("Host-owned tmux session identity is invalid"));
  if (auto checked = check_operation(supervision, command.label); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!authority.tmux) return std::unexpected(std::string("tmux is unavailable"));
  // "=" asks for the exact session, so a name that is only a prefix of
  // another session's name matches nothing.
  const std::string target = fmt::format("={}:", session_name);
  // tmux expands the -F format and takes the next two arguments as the commands for true and
  // false. Doubled braces come out of fmt as single ones, so the condition reads
  // "#{==:#{@vorlith_incarnation},<id>}".
  std::vector<std::string> args{
      "if-shell",
      "-t",
      target,
      "-F",
      fmt::format("#{{==:#{{@vorlith_incarnation}},{}}}", incarnation),
      fmt::format(fmt::runtime(command.command_pattern), target),
      fmt::format("display-message -p {}", command.marker),
  };
  auto run = run_fixed_tmux(*authority.tmux, authority.home_path, args, supervision.deadline, supervision.cancel);
  if (!run) return std::unexpected(std::move(run.error()));
  // The marker has to be the entire output; pane text that merely contains it is still returned as
  // a result.
  if (run->status != 0 || run->stdout_bytes == fmt::format("{}\n", command.marker)) return std::nullopt;
  return std::optional<std::string>(std::move(run->stdout_bytes));
}

}  // namespace host_session

bool is_host_session_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSessionNameBytes) return false;
  // The set has no space, quote, semicolon or brace, so a name cannot end its argument inside the
  // command string that tmux parses.
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
  });
}

bool is_incarnation_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The places follow the 8-4-4-4-12 grouping of a UUID. Hex digits of either case pass, yet
    // tmux compares the strings as they are, so the case must match the recorded value.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::expected<std::vector<std::uint32_t>, std::string> host_port_roots(const TeamAuthority& authority,
                                                                       std::string_view session_name,
                                                                       std::string_view incarnation,
                                                                       const DiscoverySupervision& supervision) {
  // The pattern passes through fmt once in run_guarded, so "#{{pane_pid}}" reaches tmux as
  // "#{pane_pid}".
  auto output = host_session::run_guarded(authority, session_name, incarnation, supervision,
                                          {kPortRootsLabel, "list-panes -t {} -F '#{{pane_pid}}'", kPortRootsMarker});
  if (!output) return std::unexpected(std::move(output.error()));
  // None is an error here, unlike in capture_host_scrollback, so an unavailable session is not
  // mistaken for one without panes.
  if (!*output) return std::unexpected(std::string("Host-owned tmux port roots are unavailable"));
  if (auto checked = check_operation(supervision, kPortRootsLabel); !checked)
    return std::unexpected(std::move(checked.error()));

  return host_session::parse_port_roots(**output);
}

std::expected<HostScrollback, std::string> capture_host_scrollback(const TeamAuthority& authority,
                                                                   std::string_view session_name,
                                                                   std::string_view incarnation,
                                                                   const DiscoverySupervision& supervision) {
  auto output = host_session::run_guarded(authority, session_name, incarnation, supervision,
                                          {kScrollbackLabel, "capture-pane -t {} -p -J -S -1000", kScrollbackMarker});
  // Only a failure to run the command is an error; a mismatched or failing session gives an empty
  // scrollback below.
  if (!output) return std::unexpected(std::move(output.error()));
  if (!*output) return HostScrollback{};
  if (auto checked = check_operation(supervision, kScrollbackLabel); !checked)
    return std::unexpected(std::move(checked.error()));
  auto text = clean_capture_text(**output);
  if (!text) return std::unexpected(std::move(text.error()));

  auto lines = host_session::split_lines(*text);
  // Keeps the newest lines, which come last. The comparison comes before the subtraction because
  // the unsigned difference would wrap for a short capture.
  const std::size_t skip = lines.size() > kHostScrollbackLines ? lines.size() - kHostScrollbackLines : 0;
  // Copies the lines into strings of their own, since the views end with text.
  std::vector<std::string> kept(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
  return HostScrollback(std::move(kept));
}

}  // namespace vorlith_team::discovery
