// The managed Stop hook: the script Claude Code runs at its Stop event, the
// command that registers it, and the notification files the script leaves
// for the host to collect.
#include <charconv>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_cli_agents/claude.hpp"

namespace vorlith_cli_agents::claude {
namespace {

// Mirrors the single JSON object the Stop script prints: the same two keys, with any other key
// rejected. The bytes and length of the session are checked later, in read_notification.
struct NotificationRecord {
  std::string tmux_session;
  std::uint64_t timestamp = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = NotificationRecord;
    static const auto d = r::describe<R>("ClaudeNotification", r::UnknownKeys::Reject,
                                         r::field("tmux_session", &R::tmux_session),
                                         r::field("timestamp", &R::timestamp));
    return d;
  }
};

// The same set that tr keeps in the Stop script, so an identifier the script has filtered passes
// here. Change both together.
bool is_session_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Bytes a shell reads as part of a plain word: the path needs no quotes.
bool is_plain_path_byte(char c) { return is_session_byte(c) || c == '/'; }

}  // namespace

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds a
    // double-quoted quote and opens it again: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

// Installation and removal compare the script on disk with this text byte for byte, so changing
// any line makes a script installed earlier an OwnershipConflict.
std::optional<std::string> render_stop_hook_script(std::string_view profile_root) {
  std::string notifications = std::string(profile_root) + "/notifications";
  if (!vorlith_core::utf8::is_valid(notifications)) return std::nullopt;
  std::string script;
  script += "#!/bin/bash\n";
  script += "# Vorlith-managed Claude Stop hook v1\n";
  // With -e a failed mkdir or printf ends the script before the rename, so no partial notification
  // gets its final name.
  script += "set -eu\n";
  script += "umask 077\n";
  // Deleting every other byte keeps the identifier from ending the JSON string or adding a slash
  // to the file name. The :- default covers an unset variable, which -u would treat as an error.
  script += "TILE_ID=\"$(/usr/bin/printf '%s' \"${VORLITH_TILE_ID:-unknown}\" | /usr/bin/tr -cd 'A-Za-z0-9._-')\"\n";
  script += "[ -n \"$TILE_ID\" ] || TILE_ID=unknown\n";
  script += "TIMESTAMP=\"$(/bin/date +%s)\"\n";
  script += "NOTIFICATIONS=" + single_quoted(notifications) + "\n";
  script += "/bin/mkdir -p \"$NOTIFICATIONS\"\n";
  // The leading dot and .tmp ending are what is_fresh_hook_temporary looks for; $$ keeps two hooks
  // running in the same second apart.
  script += "TMP=\"$NOTIFICATIONS/.${TILE_ID}_${TIMESTAMP}_$$.tmp\"\n";
  script += "/usr/bin/printf '{\"tmux_session\":\"%s\",\"timestamp\":%s}\\n' \"$TILE_ID\" \"$TIMESTAMP\" > \"$TMP\"\n";
  // A rename within one directory shows a scan the whole .json file or none of it.
  script += "/bin/mv -f \"$TMP\" \"$NOTIFICATIONS/${TILE_ID}_${TIMESTAMP}_$$.json\"\n";
  return script;
}

std::optional<std::string> stop_hook_command(std::string_view profile_root) {
  std::string path = std::string(profile_root) + "/hooks/" + kStopHookScriptName;
  if (!vorlith_core::utf8::is_valid(path)) return std::nullopt;
  for (char c : path)
    if (!is_plain_path_byte(c)) return single_quoted(path);
  return path;
}

std::optional<ClaudeNotification> read_notification(std::string_view bytes) {
  auto record = vorlith_core::record::from_text<NotificationRecord>(bytes);
  if (!record) return std::nullopt;
  const auto& session = record->tmux_session;
  if (session.empty() || session.size() > 768) return std::nullopt;
  for (char c : session)
    if (!is_session_byte(c)) return std::nullopt;
  return ClaudeNotification{std::move(record->tmux_session), record->timestamp};
}

std::optional<ClaudeVersion> parse_claude_version(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find_first_of(" \t\n\r\f\v", start);
  std::string_view word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = word.find('.');
    std::string_view piece = word.substr(0, dot);
    word = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
    // from_chars accepts no plus sign, so one is taken off first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // Rejects overflow of 32 bits and trailing text, so the last part of "2.1.224-beta" fails.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
  }
  return ClaudeVersion{parts[0], parts[1], parts[2]};
}

std::optional<std::string> settings_text(const nlohmann::json& document) {
  return vorlith_core::json::dump_pretty_strict(document);
}

}  // namespace vorlith_cli_agents::claude
