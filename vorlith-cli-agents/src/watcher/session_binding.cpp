// Which tile a transcript change belongs to: the one tmux session whose
// directory matches the change's project, else the one running supervised
// fork of that agent in that directory.
#include <algorithm>
#include <exception>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_supervisor/runs/watcher_forks.hpp"
#include "vorlith_team/claude_projects.hpp"

namespace vorlith_cli_agents::watcher {
namespace {

namespace db = vorlith_persistence::session_db;

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool is_session_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '@' || c == '_';
  });
}

bool is_session_directory(std::string_view directory) {
  return !directory.empty() && directory.size() <= 4096 && directory.front() == '/' && !has_control(directory);
}

// The fields of one listing line: tmux quotes each value, escaping (among
// others) the separator and the backslash, so only an unescaped "|" ends a
// field and no directory holding one can shift the next.
constexpr char kSeparator = '|';

std::optional<std::vector<std::string>> split_quoted(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (++i == line.size()) return std::nullopt;
      fields.back() += line[i];
    } else if (c == kSeparator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// E(d): the folder Claude Code keeps the conversations of directory d in.
std::string encode_slashes(std::string_view directory) { return vorlith_team::claude::project_folder_name(directory); }

std::string_view strip_dashes(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return text;
}

bool begins_with_then(std::string_view text, std::string_view prefix, char next) {
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == next;
}

// E(cwd) = P or strip(E(cwd)) = strip(P): the forks' looser rule, without
// ancestors and descendants.
bool claude_fork_matches(std::string_view cwd, std::string_view project) {
  std::string encoded = encode_slashes(cwd);
  return encoded == project || strip_dashes(encoded) == strip_dashes(project);
}

}  // namespace

std::string_view agent_name(std::uint8_t kind) {
  switch (kind) {
    case kClaude: return "claude";
    case kCodex: return "codex";
    case kAmp: return "amp";
    default: return "opencode";
  }
}

std::vector<std::string> tmux_session_listing_args() {
  // tmux writes a control character in a format's output as "_", so the
  // fields are parted by a printable character no session name may hold.
  return {"list-sessions", "-F", "#{q:session_name}|#{q:@vorlith_cwd}|#{q:session_path}"};
}

std::expected<WatcherSessionMap, std::string> parse_tmux_sessions(std::string_view output,
                                                                  Clock::time_point deadline) {
  if (!vorlith_core::utf8::is_valid(output)) return std::unexpected(std::string("agent watcher tmux output is not UTF-8"));
  WatcherSessionMap sessions;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (Clock::now() >= deadline)
      return std::unexpected(std::string("agent watcher tmux discovery deadline exceeded"));
    if (sessions.size() >= kTmuxSessionLimit)
      return std::unexpected(std::string("agent watcher tmux result exceeds the item limit"));
    auto fields = split_quoted(line);
    if (!fields || fields->size() != 3) continue;
    const std::string& name = (*fields)[0];
    const std::string& directory = (*fields)[1].empty() ? (*fields)[2] : (*fields)[1];
    if (!is_session_name(name) || !is_session_directory(directory)) continue;
    sessions.emplace(name, directory);  // the first line of a name wins
  }
  return sessions;
}

void refresh_tmux_sessions(WatcherScanContext& context) {
  const auto now = Clock::now();
  if (now < context.last_refresh || now - context.last_refresh < kTmuxRefreshInterval) return;
  context.sessions.clear();
  context.last_refresh = now;  // also after a failure: a failing tmux waits for the next turn
  if (!context.authority || !context.authority->tmux) return;
  const auto deadline = now + kTmuxDeadline;
  auto run = vorlith_team::discovery::run_fixed_tmux(*context.authority->tmux, context.authority->home_path,
                                                     tmux_session_listing_args(), deadline, context.cancel);
  std::expected<WatcherSessionMap, std::string> parsed;
  if (!run) parsed = std::unexpected(std::move(run.error()));
  else if (run->status != 0) return;  // no server: no sessions
  else parsed = parse_tmux_sessions(run->stdout_bytes, deadline);
  if (!parsed) {
    vorlith_core::log::warn(kLogTarget, "[watcher] Host tmux authority scan failed: {}", parsed.error());
    return;
  }
  context.sessions = std::move(*parsed);
}

bool claude_project_matches(std::string_view directory, std::string_view project) {
  std::string encoded = encode_slashes(directory);
  return encoded == project || strip_dashes(encoded) == strip_dashes(project) ||
         begins_with_then(project, encoded, '-') || begins_with_then(encoded, project, '-');
}

bool directory_matches(std::string_view directory, std::string_view project) {
  return directory == project || begins_with_then(directory, project, '/') ||
         begins_with_then(project, directory, '/');
}

std::vector<std::string> claude_session_candidates(const WatcherSessionMap& sessions, std::string_view project) {
  std::vector<std::string> names;
  for (const auto& [name, directory] : sessions)
    if (claude_project_matches(directory, project)) names.push_back(name);
  return names;
}

std::vector<std::string> path_session_candidates(const WatcherSessionMap& sessions, std::string_view project) {
  std::vector<std::string> names;
  for (const auto& [name, directory] : sessions)
    if (directory_matches(directory, project)) names.push_back(name);
  return names;
}

std::optional<std::string> choose_session(const WatcherScanContext&, const std::vector<std::string>& candidates,
                                          std::string_view) {
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

std::optional<std::string> bind_fork(std::string_view agent, std::string_view project) {
  auto handle = db::process_session_db();
  if (!handle) return std::nullopt;
  try {
    if (agent == "claude") {
      auto rows = vorlith_supervisor::launched_fork_tiles(*handle, "claude");
      if (!rows) return std::nullopt;
      std::optional<std::string> chosen;
      std::size_t counted = 0;
      for (auto& [tile, cwd] : *rows) {
        if (!claude_fork_matches(cwd, project)) continue;
        if (++counted == 1) chosen = std::move(tile);
      }
      if (counted != 1) return std::nullopt;
      return chosen;
    }
    auto tiles = vorlith_supervisor::launched_fork_tiles_in(*handle, project, agent);
    if (!tiles || tiles->size() != 1) return std::nullopt;
    return std::move(tiles->front());
  } catch (const std::exception&) {
    // A closed or poisoned database binds nothing; the change is reported
    // unbound.
    return std::nullopt;
  }
}

SessionBinding bind_change(WatcherScanContext& context, std::uint8_t kind, std::string_view project) {
  if (project.empty()) return {};
  refresh_tmux_sessions(context);
  auto candidates = kind == kClaude ? claude_session_candidates(context.sessions, project)
                                    : path_session_candidates(context.sessions, project);
  if (auto chosen = choose_session(context, candidates, agent_name(kind))) return {std::move(*chosen), true};
  if (auto tile = bind_fork(agent_name(kind), project)) return {std::move(*tile), true};
  return {};
}

}  // namespace vorlith_cli_agents::watcher
