// An agent's last reply: the tmux session's agent process, then the given
// process, then the working-directory stages; for a supervised branch, the
// conversation bound to it first and its own agent's store alone. Nothing
// inside a stage is reported to the caller; the info lines show how a call
// went.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_cli_agents/opencode.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_cli_agents {
namespace {

namespace log = vorlith_core::log;
using discovery::join_path;
using vorlith_platform::UniqueFd;

constexpr std::string_view kTarget = "vorlith_agent";
constexpr std::string_view kJsonlTarget = "vorlith_agent::jsonl";
// Each working-directory stage reads at most this many transcripts.
constexpr std::size_t kCandidatesPerStage = 3;

struct Candidate {
  std::string path;
  struct timespec mtime {};
};

std::optional<struct timespec> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Newest first; equal times keep their listing or walk order.
void newest_first(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) {
    auto cp = vorlith_core::utf8::decode(text.substr(at));
    at += cp ? cp->length : 1;
  }
  return text.substr(0, std::min(at, text.size()));
}

std::optional<std::string> home_dir() {
  return vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment());
}

// What a search may answer with: conversations had in `cwd`, never one
// had in the worktree of another branch of the same run (`others`; empty
// outside a supervised branch).
struct Scope {
  std::string_view cwd;
  std::span<const std::string> others;
};

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The same directory by name (trailing slashes aside) or, where both
// exist, by identity: a path through a link names the directory the agent
// recorded by its real path.
bool same_directory(std::string_view a, std::string_view b) {
  if (without_trailing_slashes(a) == without_trailing_slashes(b)) return true;
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return false;
  struct stat sa {};
  struct stat sb {};
  return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
         S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// `dir` is `root` or lies below it, by name.
bool within(std::string_view dir, std::string_view root) {
  dir = without_trailing_slashes(dir);
  root = without_trailing_slashes(root);
  if (dir == root) return true;
  if (root == "/") return dir.starts_with('/');
  return dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/';
}

// Whether a conversation had in `dir` is another branch's: `dir` is in the
// worktree of another branch. The scope holds only worktrees that do not
// also hold its own directory.
bool foreign(const Scope& scope, std::string_view dir) {
  for (const auto& other : scope.others)
    if (within(dir, other) || same_directory(dir, other)) return true;
  return false;
}

// ---------------------------------------------------------------- Claude

// Claude Code records on its conversation's entries the directory it was
// had in; its first lines (the request route, the queued prompt) may
// record none. Read no further than this for it.
constexpr std::size_t kRecordedCwdScanBytes = 4 * 1024 * 1024;

// The directory the first entry of a Claude Code transcript that records
// one says the conversation was had in; none when no line within the scan
// bound records one.
std::optional<std::string> claude_transcript_cwd(const std::string& path) {
  UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto recorded = [](std::string_view line) -> std::optional<std::string> {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    auto cwd = record.find("cwd");
    if (cwd == record.end() || !cwd->is_string()) return std::nullopt;
    return cwd->get<std::string>();
  };
  std::string pending;
  char buffer[65536];
  std::size_t scanned = 0;
  while (scanned < kRecordedCwdScanBytes) {
    auto n = vorlith_platform::read_some(fd.get(), buffer);
    if (!n) return std::nullopt;
    // The last line may end without a line feed.
    if (*n == 0) return pending.empty() ? std::nullopt : recorded(pending);
    scanned += *n;
    pending.append(buffer, *n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      auto cwd = recorded(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
      if (cwd) return cwd;
    }
    pending.erase(0, start);
  }
  return std::nullopt;
}

struct ClaudeFolder {
  std::string path;
  // Found only by the last segment of the working directory.
  bool by_segment = false;
};

// Whether a transcript may answer for the scope: one in a folder found by
// a segment must record that it was had in the scope's directory; none
// may record another branch's worktree.
bool claude_transcript_admitted(const Scope& scope, const ClaudeFolder& folder, const std::string& path) {
  if (!folder.by_segment && scope.others.empty()) return true;
  auto recorded = claude_transcript_cwd(path);
  if (folder.by_segment && !(recorded && same_directory(*recorded, scope.cwd))) return false;
  return !(recorded && foreign(scope, *recorded));
}

std::vector<Candidate> claude_transcripts(const std::string& folder) {
  std::vector<Candidate> candidates;
  for (const auto& name : entry_names(folder)) {
    if (discovery::file_extension(name) != "jsonl") continue;
    std::string path = join_path(folder, name);
    if (auto mtime = mtime_of(path)) candidates.push_back({std::move(path), *mtime});
  }
  newest_first(candidates);
  return candidates;
}

std::optional<ClaudeFolder> claude_project_dir(const std::string& projects, std::string_view cwd) {
  const std::string name = vorlith_team::claude::project_folder_name(cwd);
  std::string exact = join_path(projects, name);
  log::info(kJsonlTarget, "[agent] Looking for project dir: {} (exists: {})", exact, exists(exact));
  if (exists(exact)) return ClaudeFolder{std::move(exact)};
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
  if (std::string stripped = join_path(projects, trimmed); exists(stripped)) return ClaudeFolder{std::move(stripped)};
  // The loosest match, a folder whose name holds the last segment of the
  // working directory, is only a lead: every branch worktree of a run ends
  // in the same segment. It counts when one of the folder's newest
  // conversations records that it was had in this directory.
  auto slash = cwd.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? cwd : cwd.substr(slash + 1);
  for (const auto& entry : entry_names(projects)) {
    if (vorlith_core::utf8::decode_lossy(entry).find(segment) == std::string::npos) continue;
    ClaudeFolder folder{join_path(projects, entry), true};
    auto transcripts = claude_transcripts(folder.path);
    for (std::size_t i = 0; i < transcripts.size() && i < kCandidatesPerStage; ++i) {
      auto recorded = claude_transcript_cwd(transcripts[i].path);
      if (recorded && same_directory(*recorded, cwd)) return folder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> claude_projects_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string projects = join_path(*home, ".claude/projects");
  if (!exists(projects)) return std::nullopt;
  return projects;
}

std::optional<std::string> claude_stage(const Scope& scope) {
  auto projects = claude_projects_dir();
  if (!projects) return std::nullopt;
  auto project = claude_project_dir(*projects, scope.cwd);
  if (!project) return std::nullopt;
  std::vector<Candidate> candidates = claude_transcripts(project->path);
  std::erase_if(candidates, [&](const Candidate& c) { return !claude_transcript_admitted(scope, *project, c.path); });
  std::string text;
  for (std::size_t i = 0; i < candidates.size() && i < kCandidatesPerStage; ++i) {
    auto reply = jsonl::read_claude_last_response(candidates[i].path);
    if (!reply) continue;
    log::info(kJsonlTarget, "[agent] File {}: {} chars", candidates[i].path, reply->size());
    if (!reply->empty()) {
      text = std::move(*reply);
      break;
    }
  }
  log::info(kJsonlTarget, "[agent] Final text: {} chars, preview: {}", text.size(), first_chars(text, 40));
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_session_stem(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// ----------------------------------------------------------------- Codex

// What `use` makes of the first line of a regular file, its line feed
// included (the whole file when it has none); none when it cannot be read.
// A line within the first read is handed over where it was read, uncopied.
template <class Use>
std::invoke_result_t<Use, std::string_view> with_first_line(const std::string& path, Use use) {
  UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    auto n = vorlith_platform::read_some(fd.get(), buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return use(out);
    std::string_view chunk(buffer, *n);
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      if (out.empty()) return use(chunk.substr(0, nl + 1));
      out.append(chunk.substr(0, nl + 1));
      return use(out);
    }
    out.append(chunk);
  }
}

// Whether the session recorded in `session_cwd` covers `cwd`: the same
// directory or one below it.
bool codex_session_covers(std::string_view session_cwd, std::string_view cwd) {
  if (cwd == session_cwd) return true;
  return cwd.size() > session_cwd.size() && cwd.starts_with(session_cwd) && cwd[session_cwd.size()] == '/';
}

// The `cwd` of a session metadata record: an object whose "type" is
// "session_meta" and whose "payload" is an object holding a string "cwd"
// (later duplicates win). The record is read with the tokenizer rather than
// into a generic value: every session file's first line is read on every
// call, and only these two members matter.
std::optional<std::string> session_meta_cwd(std::string_view line) {
  namespace json = vorlith_core::json;
  json::TextReader r(line);
  if (r.peek() != '{') return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::string> cwd;
  bool payload_object = false;
  auto read_string = [&](std::optional<std::string>& out) -> json::Status {
    if (r.peek() != '"') {
      out.reset();
      return r.skip_value();
    }
    r.bump();
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    out = std::string(*s);
    return {};
  };
  auto payload = [&]() -> json::Status {
    payload_object = true;
    cwd.reset();
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      const bool is_cwd = **key == "cwd";
      if (auto c = r.object_colon(); !c) return c;
      if (auto v = is_cwd ? read_string(cwd) : r.skip_value(); !v) return v;
    }
  };
  auto record = [&]() -> json::Status {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      const std::string name(**key);
      if (auto c = r.object_colon(); !c) return c;
      json::Status v;
      if (name == "type") {
        v = read_string(type);
      } else if (name == "payload") {
        if (r.peek() == '{') {
          v = r.nested(payload);
        } else {
          payload_object = false;
          cwd.reset();
          v = r.skip_value();
        }
      } else {
        v = r.skip_value();
      }
      if (!v) return v;
    }
  };
  if (!r.nested(record) || !r.end()) return std::nullopt;
  if (type != "session_meta" || !payload_object) return std::nullopt;
  return cwd;
}

std::optional<std::string> codex_session_cwd(const std::string& path) {
  // The tokenizer refuses a line that is not UTF-8.
  return with_first_line(path, session_meta_cwd);
}

std::optional<std::string> codex_sessions_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto env = vorlith_platform::process_environment();
  std::string root = join_path(*home, ".codex");
  if (auto set = env("CODEX_HOME"); set && vorlith_core::utf8::is_valid(*set)) root = *set;
  std::string sessions = join_path(root, "sessions");
  if (!exists(sessions)) return std::nullopt;
  return sessions;
}

// The first non-empty reply of the newest three candidates.
template <class Read>
std::optional<std::string> newest_reply(std::vector<Candidate>& candidates, Read read) {
  newest_first(candidates);
  for (std::size_t i = 0; i < candidates.size() && i < kCandidatesPerStage; ++i) {
    auto reply = read(candidates[i].path);
    if (reply && !reply->empty()) return std::move(*reply);
  }
  return std::nullopt;
}

// A transcript's last reply as `Read` takes it; none when it reads none.
template <auto Read>
std::optional<std::string> read_reply(const std::string& path) {
  auto reply = Read(path);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}
constexpr auto read_codex = read_reply<jsonl::read_codex_last_response>;
constexpr auto read_amp = read_reply<jsonl::read_amp_last_response>;

std::optional<std::string> codex_stage(const Scope& scope) {
  auto sessions = codex_sessions_dir();
  if (!sessions) return std::nullopt;
  std::vector<std::string> files;
  collect_jsonl_files(*sessions, files);
  std::vector<Candidate> candidates;
  for (auto& path : files) {
    auto session_cwd = codex_session_cwd(path);
    if (!session_cwd || !codex_session_covers(*session_cwd, scope.cwd) || foreign(scope, *session_cwd)) continue;
    if (auto mtime = mtime_of(path)) candidates.push_back({std::move(path), *mtime});
  }
  return newest_reply(candidates, read_codex);
}

// ------------------------------------------------------------------- Amp

std::optional<std::string> amp_threads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string threads = join_path(*home, ".local/share/amp/threads");
  if (!exists(threads)) return std::nullopt;
  return threads;
}

// The directory an Amp thread file records, when it is a thread at all.
std::optional<std::string> amp_thread_dir(const std::string& path) {
  auto text = discovery::read_config_text(path);
  if (!text) return std::nullopt;
  auto thread = nlohmann::json::parse(*text, nullptr, false);
  if (thread.is_discarded()) return std::nullopt;
  return amp_thread_tree_uri(thread);
}

std::optional<std::string> amp_stage(const Scope& scope) {
  auto threads = amp_threads_dir();
  if (!threads) return std::nullopt;
  const std::string_view cwd = scope.cwd;
  std::vector<Candidate> candidates;
  for (const auto& name : entry_names(*threads)) {
    if (!vorlith_core::utf8::is_valid(name) || !name.starts_with("T-") || !name.ends_with(".json")) continue;
    std::string path = join_path(*threads, name);
    auto mtime = mtime_of(path);
    if (!mtime) continue;
    auto dir = amp_thread_dir(path);
    // Plain prefixes either way: a thread in /w/app answers /w/app2 and /w,
    // though never another branch's worktree.
    if (!dir || !(cwd.starts_with(*dir) || std::string_view(*dir).starts_with(cwd)) || foreign(scope, *dir)) continue;
    candidates.push_back({std::move(path), *mtime});
  }
  return newest_reply(candidates, read_amp);
}

// -------------------------------------------------------------- OpenCode

// The OpenCode database names a session, not the directory it matched:
// another branch's worktree is not told apart here.
std::optional<std::string> opencode_stage(const Scope& scope) {
  auto path = opencode_db_path();
  if (!path) return std::nullopt;
  std::optional<std::string> session;
  {
    OpenCodeDb db = open_opencode_database(*path);
    if (!db) return std::nullopt;
    session = opencode_session_for_cwd(db.get(), scope.cwd);
  }
  if (!session) return std::nullopt;
  auto reply = read_opencode_session_reply(*path, *session);
  if (!reply || reply->empty()) return std::nullopt;
  return reply;
}

using Stage = std::optional<std::string> (*)(const Scope&);

// The working-directory stage of each agent, in search order.
constexpr std::pair<jsonl::AgentKind, Stage> kStages[] = {{jsonl::AgentKind::Claude, claude_stage},
                                                           {jsonl::AgentKind::Codex, codex_stage},
                                                           {jsonl::AgentKind::Amp, amp_stage},
                                                           {jsonl::AgentKind::OpenCode, opencode_stage}};

// The first stage's text; only `kind`'s own stage unless it is Other.
std::optional<std::string> search_stages(const Scope& scope, jsonl::AgentKind kind) {
  for (const auto& [stage_kind, stage] : kStages) {
    if (kind != jsonl::AgentKind::Other && stage_kind != kind) continue;
    if (auto text = stage(scope)) return text;
  }
  return std::nullopt;
}

// ------------------------------------------------------ bound conversations

// The reply in the Claude Code conversation `id` had in the scope's
// directory, from the folder Claude Code keeps for it.
std::optional<std::string> bound_claude_reply(const Scope& scope, std::string_view id) {
  auto projects = claude_projects_dir();
  if (!projects) return std::nullopt;
  auto folder = claude_project_dir(*projects, scope.cwd);
  if (!folder) return std::nullopt;
  const std::string path = join_path(folder->path, std::string(id) + ".jsonl");
  if (!claude_transcript_admitted(scope, *folder, path)) return std::nullopt;
  auto reply = jsonl::read_claude_last_response(path);
  if (!reply || reply->empty()) return std::nullopt;
  return std::move(*reply);
}

// The reply in the Codex rollout whose name the watcher took `id` from,
// wherever below the sessions it lies.
std::optional<std::string> bound_codex_reply(const Scope& scope, std::string_view id) {
  auto sessions = codex_sessions_dir();
  if (!sessions) return std::nullopt;
  std::vector<std::string> files;
  collect_jsonl_files(*sessions, files);
  std::vector<Candidate> candidates;
  for (auto& path : files) {
    const auto slash = path.rfind('/');
    if (watcher::codex_thread_id(std::string_view(path).substr(slash + 1)) != id) continue;
    auto session_cwd = codex_session_cwd(path);
    if (session_cwd && foreign(scope, *session_cwd)) continue;
    if (auto mtime = mtime_of(path)) candidates.push_back({std::move(path), *mtime});
  }
  return newest_reply(candidates, read_codex);
}

std::optional<std::string> bound_amp_reply(const Scope& scope, std::string_view id) {
  auto threads = amp_threads_dir();
  if (!threads) return std::nullopt;
  const std::string path = join_path(*threads, std::string(id) + ".json");
  auto dir = amp_thread_dir(path);
  if (dir && foreign(scope, *dir)) return std::nullopt;
  auto reply = read_amp(path);
  if (!reply || reply->empty()) return std::nullopt;
  return reply;
}

std::optional<std::string> bound_reply(const Scope& scope, jsonl::AgentKind kind, std::string_view id) {
  if (!is_session_stem(id)) return std::nullopt;
  switch (kind) {
    case jsonl::AgentKind::Claude: return bound_claude_reply(scope, id);
    case jsonl::AgentKind::Codex: return bound_codex_reply(scope, id);
    case jsonl::AgentKind::Amp: return bound_amp_reply(scope, id);
    case jsonl::AgentKind::OpenCode:
    case jsonl::AgentKind::Other: break;
  }
  return std::nullopt;
}

template <class Resolve, class Read>
std::optional<std::string> reply_by_pid(std::uint32_t pid, Resolve resolve, Read read, std::string_view agent) {
  auto path = resolve(pid);
  if (!path) return std::nullopt;
  auto reply = read(*path);
  if (!reply || reply->empty()) return std::nullopt;
  log::info(kTarget, "[agent] {} PID-resolved: {} chars", agent, reply->size());
  return std::move(*reply);
}

}  // namespace

std::optional<std::string> read_claude_reply_by_pid(std::uint32_t pid) {
  return reply_by_pid(pid, jsonl::resolve_claude_jsonl_by_pid,
                      [](const std::string& p) { return jsonl::read_claude_last_response(p); }, "Claude");
}

std::optional<std::string> read_codex_reply_by_pid(std::uint32_t pid) {
  return reply_by_pid(pid, resolve_codex_jsonl_by_pid,
                      [](const std::string& p) { return jsonl::read_codex_last_response(p); }, "Codex");
}

std::optional<std::string> read_amp_reply_by_pid(std::uint32_t pid) {
  return reply_by_pid(pid, jsonl::resolve_amp_thread_by_pid,
                      [](const std::string& p) { return jsonl::read_amp_last_response(p); }, "Amp");
}

std::optional<std::string> read_agent_reply_by_pid(std::uint32_t pid, jsonl::AgentKind kind) {
  using jsonl::AgentKind;
  switch (kind) {
    case AgentKind::Claude:
      return read_claude_reply_by_pid(pid);
    case AgentKind::Codex:
      if (auto r = read_codex_reply_by_pid(pid)) return r;
      return read_claude_reply_by_pid(pid);
    case AgentKind::Amp:
      return read_amp_reply_by_pid(pid);
    case AgentKind::OpenCode:
      return read_opencode_reply();
    case AgentKind::Other:
      break;
  }
  if (auto r = read_claude_reply_by_pid(pid)) return r;
  if (auto r = read_codex_reply_by_pid(pid)) return r;
  if (auto r = read_amp_reply_by_pid(pid)) return r;
  return read_opencode_reply();
}

namespace {

// The reply of the agent process, read with `kind`'s own readers: a
// process of another agent is not the branch's.
std::optional<std::string> reply_of_branch_process(std::uint32_t pid, jsonl::AgentKind kind) {
  const jsonl::AgentKind running = jsonl::detect_agent_kind(pid);
  if (kind == jsonl::AgentKind::Other) return read_agent_reply_by_pid(pid, running);
  if (running != kind) {
    log::info(kTarget, "[agent] Process {} is not the branch's agent, not read", pid);
    return std::nullopt;
  }
  switch (kind) {
    case jsonl::AgentKind::Claude: return read_claude_reply_by_pid(pid);
    case jsonl::AgentKind::Codex: return read_codex_reply_by_pid(pid);
    case jsonl::AgentKind::Amp: return read_amp_reply_by_pid(pid);
    case jsonl::AgentKind::OpenCode: return read_opencode_reply();
    case jsonl::AgentKind::Other: break;
  }
  return std::nullopt;
}

std::string no_response(std::string_view cwd) { return "No agent response found for cwd: " + std::string(cwd); }

}  // namespace

std::expected<std::string, std::string> resolve_agent_last_response(std::string_view cwd,
                                                                    std::optional<std::uint32_t> pid,
                                                                    std::optional<std::string_view> tmux_session) {
  if (tmux_session) {
    log::info(kTarget, "[agent] Attempting tmux session resolution: session={}", *tmux_session);
    if (auto agent = resolve_agent_pid(*tmux_session)) {
      log::info(kTarget, "[agent] Tmux session resolved agent PID: {}", *agent);
      if (auto text = read_agent_reply_by_pid(*agent, jsonl::detect_agent_kind(*agent))) return std::move(*text);
      log::info(kTarget, "[agent] Tmux\u2192PID resolution produced no text, trying pid fallback");
    } else {
      log::info(kTarget, "[agent] Tmux session resolution found no agent process, trying pid fallback");
    }
  } else if (!pid) {
    log::info(kTarget, "[agent] No PID or tmux session provided, using cwd-based resolution");
  }
  if (pid) {
    log::info(kTarget, "[agent] Attempting PID-based session resolution: pid={}", *pid);
    if (auto text = read_agent_reply_by_pid(*pid, jsonl::detect_agent_kind(*pid))) return std::move(*text);
    log::info(kTarget, "[agent] PID resolution produced no text, falling back to cwd");
  }
  if (auto text = search_stages(Scope{cwd, {}}, jsonl::AgentKind::Other)) return std::move(*text);
  return std::unexpected(no_response(cwd));
}

jsonl::AgentKind branch_agent_kind(std::string_view agent_type) {
  if (agent_type == "claude" || agent_type == "claude-code") return jsonl::AgentKind::Claude;
  if (agent_type == "codex" || agent_type == "codex-cli") return jsonl::AgentKind::Codex;
  if (agent_type == "amp") return jsonl::AgentKind::Amp;
  if (agent_type == "opencode") return jsonl::AgentKind::OpenCode;
  return jsonl::AgentKind::Other;
}

std::expected<std::string, std::string> resolve_branch_last_response(std::string_view cwd,
                                                                     std::optional<std::uint32_t> pid,
                                                                     std::optional<std::string_view> tmux_session,
                                                                     const BranchAgent& agent) {
  // A branch working in (or below) another's worktree shares its
  // conversations: that worktree is no other's to it.
  std::vector<std::string> others;
  for (const auto& other : agent.other_worktrees)
    if (!other.empty() && !within(cwd, other) && !same_directory(cwd, other)) others.push_back(other);
  const Scope scope{cwd, others};
  // What the host saw the branch's agent have in its tile comes before any
  // search, which finds the newest conversation wherever it was had.
  if (agent.conversation) {
    if (auto text = bound_reply(scope, agent.kind, *agent.conversation)) {
      log::info(kTarget, "[agent] Branch conversation {} read: {} chars", *agent.conversation, text->size());
      return std::move(*text);
    }
    log::info(kTarget, "[agent] Branch conversation {} gave no reply, searching", *agent.conversation);
  }
  if (tmux_session) {
    log::info(kTarget, "[agent] Attempting tmux session resolution: session={}", *tmux_session);
    if (auto running = resolve_agent_pid(*tmux_session)) {
      log::info(kTarget, "[agent] Tmux session resolved agent PID: {}", *running);
      if (auto text = reply_of_branch_process(*running, agent.kind)) return std::move(*text);
    }
  }
  if (pid) {
    log::info(kTarget, "[agent] Attempting PID-based session resolution: pid={}", *pid);
    if (auto text = reply_of_branch_process(*pid, agent.kind)) return std::move(*text);
  }
  if (auto text = search_stages(scope, agent.kind)) return std::move(*text);
  return std::unexpected(no_response(cwd));
}

}  // namespace vorlith_cli_agents
