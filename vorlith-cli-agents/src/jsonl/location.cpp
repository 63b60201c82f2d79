// From a tmux session to the agent process in it, its kind and the
// transcript file it writes. Every call asks the system afresh.
#include <sys/stat.h>

#include <deque>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonl/outside_program.hpp"
#include "platform/environment.hpp"
#include "vorlith_core/lines.hpp"
#include "platform/io.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_cli_agents {
namespace {

constexpr std::string_view kLog = "vorlith_agent::jsonl";

// Whether the path's metadata can be read (symbolic links followed).
bool metadata_readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The paths lsof lists as open by `pid`, in its order, or the failure text.
std::expected<std::vector<std::string>, std::string> open_paths(std::uint32_t pid) {
  // With -Fn lsof writes one field per line, led by a letter that names the field, so for "p4242",
  // "fcwd", "n/home/u" only "/home/u" is kept. Names of sockets and pipes can come through as n
  // lines too, so the callers filter by path pattern.
  auto run = jsonl::detail::run_outside_program("lsof", {"-p", std::to_string(pid), "-Fn"});
  if (!run) {
    if (run.error().kind == jsonl::detail::ProgramFailure::Kind::CannotStart)
      return std::unexpected(fmt::format("lsof failed: {}", run.error().text));
    // A run that timed out or wrote too much gets the same text as a non-zero exit. Only a failure
    // to start carries its cause.
    return std::unexpected(fmt::format("lsof returned non-zero for pid {}", pid));
  }
  if (run->status != 0) return std::unexpected(fmt::format("lsof returned non-zero for pid {}", pid));
  std::vector<std::string> paths;
  for (auto line : vorlith_core::split_lines(run->out))
    if (line.starts_with('n')) paths.emplace_back(line.substr(1));
  return paths;
}

}  // namespace

// Searches the process tree below each pane, in the order tmux lists the panes, and returns the
// first process whose name looks like an agent. A missing tmux, a failed listing, an unreadable
// process table and a session without an agent all come back as nullopt, so a caller cannot tell
// them apart; the log tells some of them apart.
std::optional<std::uint32_t> resolve_agent_pid(std::string_view session) {
  auto panes = jsonl::detail::run_outside_program("tmux", {"list-panes", "-t", std::string(session), "-F", "#{pane_pid}"});
  if (!panes) {
    // A tmux that cannot be started is passed over without a log line; a timeout or oversized
    // output is logged.
    if (panes.error().kind != jsonl::detail::ProgramFailure::Kind::CannotStart)
      vorlith_core::log::info(kLog, "[agent] tmux list-panes failed for session={}: {}", session, panes.error().text);
    return std::nullopt;
  }
  if (panes->status != 0) {
    vorlith_core::log::info(kLog, "[agent] tmux list-panes failed for session={}: {}", session, panes->err);
    return std::nullopt;
  }
  std::vector<std::uint32_t> pane_pids;
  for (auto line : vorlith_core::split_lines(panes->out)) {
    std::uint32_t pid = 0;
    if (jsonl::detail::parse_u32(vorlith_core::utf8::trim_white_space(line), pid)) pane_pids.push_back(pid);
  }
  if (pane_pids.empty()) return std::nullopt;
  auto table = jsonl::read_process_table();
  if (!table) return std::nullopt;

  // The table maps a process to its parent, so it is inverted once here to let the search walk
  // downwards.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, entry] : *table) children[entry.parent_pid].push_back(pid);
  for (std::uint32_t pane_pid : pane_pids) {
    // Breadth first, starting with the pane's own process, so an agent run directly as the pane
    // command is found at once. With pane 100, children 101 and 102, and 103 below 101, the order
    // is 100, 101, 102, 103: an agent at 102 wins over one at 103.
    std::deque<std::uint32_t> queue{pane_pid};
    // Without the visited set, a loop in the parent links, such as a process listed as its own
    // parent, would keep the search running forever.
    std::unordered_set<std::uint32_t> visited{pane_pid};
    while (!queue.empty()) {
      std::uint32_t pid = queue.front();
      queue.pop_front();
      if (auto entry = table->find(pid);
          entry != table->end() && jsonl::is_agent_name(jsonl::agent_name_of(entry->second.command))) {
        vorlith_core::log::info(kLog, "[agent] resolve_agent_pid: session={}, pane_pid={}, agent_pid={}", session,
                                pane_pid, pid);
        return pid;
      }
      // A pid missing from the table is not a match, but any children recorded for it are still
      // searched.
      if (auto below = children.find(pid); below != children.end())
        for (std::uint32_t child : below->second)
          if (visited.insert(child).second) queue.push_back(child);
    }
  }
  vorlith_core::log::info(kLog, "[agent] resolve_agent_pid: no agent process found in session={}", session);
  return std::nullopt;
}

// Finds the transcript through the files the process holds open, so it succeeds only while the
// process has the file open. The first match in lsof order wins when several are open.
std::expected<std::string, std::string> resolve_codex_jsonl_by_pid(std::uint32_t pid) {
  auto paths = open_paths(pid);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (auto& path : *paths) {
    // The metadata check comes last, so stat runs only on paths whose name already fits, and it
    // drops a file that is open but no longer reachable by its path.
    if (path.find(".codex") == std::string::npos || !path.ends_with(".jsonl") || !metadata_readable(path)) continue;
    vorlith_core::log::info(kLog, "[agent] resolve_codex_jsonl_by_pid: pid={}, path={}", pid, path);
    return std::move(path);
  }
  return std::unexpected(fmt::format("No open Codex JSONL file found for pid {}", pid));
}

namespace jsonl {

std::expected<ProcessTable, std::string> read_process_table() {
  // The empty titles after each "=" suppress the header line, so each output line is a process.
  // comm gives the command name without its arguments, so an agent's name in another program's
  // arguments does not count.
  auto run = detail::run_outside_program("ps", {"-eo", "pid=,ppid=,comm="});
  if (!run) return std::unexpected(fmt::format("ps failed: {}", run.error().text));
  ProcessTable table;
  for (auto line : vorlith_core::split_lines(run->out)) {
    // Fields are separated by runs of Unicode white space.
    std::vector<std::string_view> fields;
    while (true) {
      line = vorlith_core::utf8::trim_white_space(line);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size()) {
        auto decoded = vorlith_core::utf8::decode(line.substr(end));
        if (!decoded) {
          end += decoded.error().length;
          continue;
        }
        if (vorlith_core::utf8::is_white_space(decoded->value)) break;
        end += decoded->length;
      }
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // A line needs a pid, a parent and at least one word of command; one that falls short or has
    // an unreadable number is skipped without failing the whole table.
    if (fields.size() < 3) continue;
    std::uint32_t pid = 0, parent = 0;
    if (!detail::parse_u32(fields[0], pid) || !detail::parse_u32(fields[1], parent)) continue;
    std::string command(fields[2]);
    // A command name may contain spaces, so the remaining fields are joined again: "  42   1 tmux:
    // server" gives pid 42, parent 1 and command "tmux: server". Runs of white space inside the
    // name shrink to one space.
    for (std::size_t i = 3; i < fields.size(); ++i) {
      command += ' ';
      command += fields[i];
    }
    table.insert_or_assign(pid, ProcessEntry{parent, std::move(command)});
  }
  return table;
}

// Keeps what follows the last slash, in lower case, so "/opt/bin/Claude" becomes "claude". The
// name tests below compare with lower-case words and rely on this.
std::string agent_name_of(std::string_view command) {
  if (auto slash = command.rfind('/'); slash != std::string_view::npos) command.remove_prefix(slash + 1);
  return vorlith_persistence::unicode_text::to_lower(command);
}

// Matches anywhere in the name, so "codex-cli" counts. Keep the list in step with
// detect_agent_kind: a name accepted only here would be resolved to a pid and then reported as
// Other.
bool is_agent_name(std::string_view name) {
  for (std::string_view agent : {"claude", "codex", "amp", "opencode"})
    if (name.find(agent) != std::string_view::npos) return true;
  return false;
}

// Reads a new process table, so a process that has exited since its pid was found yields Other, as
// does a failed read. The tests run in order, and a name holding both "claude" and "codex" is
// Claude.
AgentKind detect_agent_kind(std::uint32_t pid) {
  auto table = read_process_table();
  if (!table) return AgentKind::Other;
  auto entry = table->find(pid);
  if (entry == table->end()) return AgentKind::Other;
  const std::string name = agent_name_of(entry->second.command);
  if (name.find("claude") != std::string::npos) return AgentKind::Claude;
  if (name.find("codex") != std::string::npos) return AgentKind::Codex;
  if (name.find("amp") != std::string::npos) return AgentKind::Amp;
  if (name.find("opencode") != std::string::npos) return AgentKind::OpenCode;
  return AgentKind::Other;
}

// Goes from pid to session id to transcript in two steps: ~/.claude/sessions/<pid>.json supplies
// sessionId, and the transcript is <sessionId>.jsonl in one of the directories directly under
// ~/.claude/projects. Unlike the Codex and Amp lookups, it does not need the process to hold the
// transcript open.
std::expected<std::string, std::string> resolve_claude_jsonl_by_pid(std::uint32_t pid) {
  auto home = vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment());
  if (!home) return std::unexpected(std::string("No home dir"));
  const std::filesystem::path home_dir(*home);
  const std::string session_file = (home_dir / ".claude" / "sessions" / fmt::format("{}.json", pid)).string();
  const bool exists = metadata_readable(session_file);
  vorlith_core::log::info(kLog, "[agent] Looking for session file: {} (exists: {})", session_file, exists);
  if (!exists) return std::unexpected(fmt::format("Session file not found: {}", session_file));

  auto bytes = jsonl::detail::read_whole_file(session_file);
  if (!bytes) return std::unexpected(fmt::format("Failed to read session file: {}", bytes.error()));
  const std::string& text = *bytes;
  if (!vorlith_core::utf8::is_valid(text))
    return std::unexpected(std::string("Failed to read session file: stream did not contain valid UTF-8"));
  auto document = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!document) return std::unexpected(fmt::format("Failed to parse session file: {}", document.error().display()));
  // find is called only on an object; for other JSON the end iterator stands in, and the next test
  // turns it into the error.
  auto session = document->is_object() ? document->find("sessionId") : document->end();
  if (!document->is_object() || session == document->end() || !session->is_string())
    return std::unexpected(std::string("No sessionId in session file"));
  const std::string session_id = session->get<std::string>();
  vorlith_core::log::info(kLog, "[agent] Extracted sessionId: {}", session_id);

  const std::filesystem::path projects = home_dir / ".claude" / "projects";
  if (!metadata_readable(projects.string())) return std::unexpected(std::string("~/.claude/projects/ not found"));
  std::error_code ec;
  // The error_code forms keep an unreadable directory from throwing; a failure to open or advance
  // the listing ends in the same "No JSONL file found" answer as an unsuccessful search.
  std::filesystem::directory_iterator listing(projects, ec);
  if (!ec) {
    for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
      if (ec) break;
      const std::string candidate = (listing->path() / (session_id + ".jsonl")).string();
      // Only one level is searched. A plain file among the projects fails this test too, since
      // nothing can lie beneath it. If several directories hold the id, the first one listed wins,
      // and the listing order is unspecified.
      if (!metadata_readable(candidate)) continue;
      vorlith_core::log::info(kLog, "[agent] JSONL matched: {}", candidate);
      return candidate;
    }
  }
  return std::unexpected(fmt::format("No JSONL file found for sessionId: {}", session_id));
}

std::expected<std::string, std::string> resolve_amp_thread_by_pid(std::uint32_t pid) {
  auto paths = open_paths(pid);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (auto& path : *paths) {
    // The ".json" ending does not accept ".jsonl" files, and "T-" may stand anywhere in the path,
    // not just at the start of the file name.
    if (path.find("/amp/") != std::string::npos && path.ends_with(".json") && path.find("T-") != std::string::npos &&
        metadata_readable(path))
      return std::move(path);
  }
  return std::unexpected(fmt::format("No open Amp thread file found for pid {}", pid));
}

}  // namespace jsonl
}  // namespace vorlith_cli_agents
