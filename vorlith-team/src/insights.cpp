/*
 * Answers one insight request as JSON: the project rules for a directory, the list of resumable
 * sessions, or the usage figures of a running session. read_agent_insight picks the reader by the
 * kind of request, and each reader proves a workspace grant before it opens anything for its
 * answer. The two transcript readers then find the project directory through the team's anchor and
 * share an InsightContext, whose cancellation and deadline they check between steps. Transcripts
 * are untyped JSON lines, so unusable records are skipped, while size limits and changed files
 * fail the request. The helpers at the end validate names, shorten previews and bound both the
 * parsing and the result.
 */
#include "vorlith_team/insights.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "insights_files.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_team/claude_usage.hpp"

namespace vorlith_team::insights {
namespace {

namespace profile = vorlith_persistence::profile;
using nlohmann::json;

constexpr std::string_view kNotGranted = "workspace_not_granted";
constexpr std::string_view kMismatch = "workspace_mismatch";

// The bare unexpected converts to an expected of whatever value type the caller returns.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A null flag means that the request cannot be cancelled. The acquire load pairs with a release
// store by whoever sets it.
bool flag_set(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Tested by subtraction because a + b would already have wrapped: with a two below the maximum,
  // b = 2 still adds and b = 3 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t non_negative_integer(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  // Unsigned comes first because is_number_integer is also true for unsigned values, and those
  // above the signed range would not survive the int64 read. Negative, fractional, textual and
  // missing values all count as 0.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return 0;
}

// ---- grants

// The workspace authority still owns the profile's runtime lock.
bool owns_lock(const profile::WorkspaceAuthoritySnapshot& workspace) {
  // The lock pointer is tested first, so a snapshot without one is refused and not dereferenced.
  return workspace.lock && verify_workspace_lock_owner(workspace.layout.profile_root(), *workspace.lock).has_value();
}

// grant points into the registry of the snapshot given to check_exact_grant, so that snapshot must
// outlive this value.
struct GrantedWorkspace {
  std::string path;  // as validated
  const profile::GrantRecord* grant = nullptr;
};

// A granted folder whose path is exactly the workspace path, and which
// still opens from its anchor.
std::expected<GrantedWorkspace, std::string> check_exact_grant(const profile::WorkspaceAuthoritySnapshot& workspace,
                                                               std::string_view path) {
  // Lock loss, a bad path and a missing grant all return the same code, so the caller learns only
  // that access is not granted.
  if (!owns_lock(workspace)) return fail(kNotGranted);
  auto validated = profile::validate_workspace_path(path);
  if (!validated) return fail(kNotGranted);
  for (const auto& grant : workspace.registry.grants) {
    if (grant.kind != profile::GrantKind::directory_read || !profile::same_path(grant.path, *validated)) continue;
    // The opened directory is dropped at once; opening it only proves that the path still leads to
    // the recorded device and inode. The first grant with this path decides, so a failure does not
    // move on to later ones.
    if (!profile::open_granted_directory(grant.path, "", grant.anchor_device, grant.anchor_inode))
      return fail(kNotGranted);
    return GrantedWorkspace{std::move(*validated), &grant};
  }
  return fail(kNotGranted);
}

// The directory below the longest grant that covers it; its path as the
// grant and the components below it spell it.
std::expected<std::string, std::string> check_covering_grant(const profile::WorkspaceAuthoritySnapshot& workspace,
                                                             std::string_view directory) {
  // Unlike check_exact_grant, this accepts a directory below a granted one: with a grant on /w,
  // /w/a is covered and "a" remains.
  if (!owns_lock(workspace)) return fail(kNotGranted);
  auto validated = profile::validate_workspace_path(directory);
  if (!validated) return fail(kNotGranted);
  auto covering = profile::find_covering_grant(workspace.registry.grants, *validated);
  if (!covering) return fail(kNotGranted);
  const auto& grant = *covering->grant;
  if (!profile::open_granted_directory(grant.path, covering->remaining, grant.anchor_device, grant.anchor_inode))
    return fail(kNotGranted);
  // session_stats derives the project folder from this spelling, not from the one the terminal
  // reported.
  return profile::join_path(grant.path, covering->remaining);
}

// ---- project rules

std::expected<json, std::string> read_project_rules(const AgentInsightRequest& request,
                                                    const ProjectRulesRequest& rules, Clock::time_point deadline,
                                                    const CancelFlag& cancel) {
  auto granted = check_exact_grant(*request.workspace, rules.workspace_path);
  if (!granted) return std::unexpected(granted.error());
  // Only the terminal's directory is resolved through links: a workspace
  // path that passes through one never contains it.
  auto resolved = vorlith_platform::canonical_path(rules.terminal_directory);
  if (!resolved) return fail(kMismatch);
  // For a workspace /w and a terminal in /w/a/b the relative part is a/b. A terminal outside the
  // workspace is a mismatch, not a missing grant.
  auto relative = profile::strip_path_prefix(*resolved, granted->path);
  if (!relative) return fail(kMismatch);

  const auto& grant = *granted->grant;
  profile::GrantedRoot root{grant.path, "", granted->path, grant.anchor_device, grant.anchor_inode};
  // The reader takes a reference, so a request without a cancel flag needs a local one that stays
  // false for the whole call.
  std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = cancel ? *cancel : never;
  auto found = profile::read_project_rule_files(root, *relative, rules.agent_name, deadline, cancelled);
  if (!found) return std::unexpected(found.error().display());
  // Having no rules file is a normal answer, given as JSON null.
  if (!*found) return json(nullptr);
  const auto& file = **found;
  return json{{"filename", file.file_name},
              {"source_path", file.path},
              {"first_line", file.summary},
              {"full_text", file.content}};
}

// ---- resumable sessions

struct SessionAccumulator {
  std::string user_preview;
  // Replaced by each later assistant message that has a text element, so it ends as the latest. A
  // message with only other kinds of elements leaves it alone.
  std::string assistant_preview;
  std::uint64_t turn_count = 0;
};

// The "text" strings of the content's text elements, joined by spaces;
// none when there is none.
std::optional<std::string> joined_text_elements(const json& content) {
  std::optional<std::string> joined;
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    auto type = element.find("type");
    auto text = element.find("text");
    // Comparing a json value with a string is false for other types, so a numeric "type" is
    // skipped without throwing.
    if (type == element.end() || *type != "text" || text == element.end() || !text->is_string()) continue;
    if (joined)
      *joined += ' ';
    else
      joined.emplace();
    *joined += text->get_ref<const std::string&>();
  }
  return joined;
}

// Content may be a plain string or an array of elements; any other shape gives an empty text, and
// the preview then waits for a later user message.
std::string user_message_text(const json& record) {
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return joined_text_elements(*content).value_or("");
  return {};
}

void accumulate_session_line(SessionAccumulator& session, std::string_view line) {
  auto record = parse_bounded_json(line);
  // A broken line is passed over, so one bad record does not hide the session.
  if (!record || !record->is_object()) return;
  auto type = record->find("type");
  if (type == record->end() || !type->is_string()) return;
  if (*type == "assistant") {
    // Counted before the message is inspected, so assistant records without usable content are
    // turns too.
    if (session.turn_count != std::numeric_limits<std::uint64_t>::max()) ++session.turn_count;
    auto message = record->find("message");
    if (message == record->end() || !message->is_object()) return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return;
    if (auto text = joined_text_elements(*content)) session.assistant_preview = preview_text(*text);
  } else if (*type == "user") {
    // The first user message with visible text, not the latest.
    if (session.user_preview.empty()) session.user_preview = preview_text(user_message_text(*record));
  }
}

// Unix milliseconds; 0 before 1970 or beyond 63 bits.
std::int64_t unix_millis(FileTime time) {
  if (time.seconds < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The margin of 999 leaves room for the millisecond part added below. For example, 1 second and
  // 500,000,000 nanoseconds gives 1500.
  if (time.seconds > (kMax - 999) / 1000) return 0;
  return time.seconds * 1000 + time.nanoseconds / 1'000'000;
}

// Reads a whole listed transcript in chunks, folding each line into the
// session as it completes.
std::expected<SessionAccumulator, std::string> read_session(int directory_fd, const SessionFileEntry& entry,
                                                            InsightContext& context) {
  auto opened = open_regular_file(directory_fd, entry.name);
  if (!opened) return std::unexpected(opened.error());
  // The listing saw this file, so its absence now is an error and not an empty session.
  if (!*opened) return fail("Claude insight file disappeared");
  UniqueFd fd = std::move(**opened);
  auto before = inspect(fd.get(), "inspect Claude insight file");
  if (!before) return std::unexpected(before.error());
  // The name could lead to other content since the listing, so the open descriptor is compared
  // with the listed identity before any byte counts.
  if (!before->same_content_identity(entry.file)) return fail("Claude insight file changed before reading");

  SessionAccumulator session;
  std::string line;
  char chunk[8192];
  // Reads exactly the listed size, so bytes appended meanwhile stay out, and the limits the caller
  // applied to that size hold for what is read.
  std::uint64_t remaining = entry.file.size;
  while (remaining > 0) {
    if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof chunk));
    auto got = vorlith_platform::read_some(fd.get(), std::span<char>(chunk, want));
    if (!got) return std::unexpected("read Claude insight file: " + vorlith_platform::describe_os_error(got.error()));
    // End of file with bytes still owed means that the file shrank after inspect.
    if (*got == 0) return fail("Claude insight file was truncated");
    remaining -= *got;
    std::string_view bytes(chunk, *got);
    while (!bytes.empty()) {
      auto newline = bytes.find('\n');
      auto piece = bytes.substr(0, newline);
      // line may already hold the start from earlier chunks, so both parts are measured before the
      // append and the buffer stays within kLineLimit.
      if (line.size() + piece.size() > kLineLimit) return fail("Claude insight JSONL line limit exceeded");
      line.append(piece);
      // A chunk "ab\ncd" completes "ab" and leaves "cd" in line for the next chunk to continue.
      if (newline == std::string_view::npos) break;
      accumulate_session_line(session, line);
      line.clear();
      bytes.remove_prefix(newline + 1);
    }
  }
  // A last line without a line feed is still a record.
  if (!line.empty()) accumulate_session_line(session, line);
  // The file may also change during the reading; the session is returned only if it still matches
  // the listing.
  if (auto ok = recheck_file(fd.get(), entry.file); !ok) return std::unexpected(ok.error());
  return session;
}

std::expected<json, std::string> list_resumable_sessions(const AgentInsightRequest& request,
                                                         const ResumableSessionsRequest& sessions,
                                                         InsightContext& context) {
  auto granted = check_exact_grant(*request.workspace, sessions.workspace_path);
  if (!granted) return std::unexpected(granted.error());
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
  auto project = open_project_dir(request.team->anchor, granted->path);
  if (!project) return std::unexpected(project.error());
  // A workspace without a project directory simply has no sessions to resume.
  if (!*project) return json::array();
  const int directory = (*project)->get();

  auto files = list_session_files(directory, context);
  if (!files) return std::unexpected(files.error());
  sort_session_files(*files);
  // Cut after sorting, so the sort order decides which sessions survive, and the ones cut are
  // neither read nor counted against the size limits.
  if (files->size() > kSessionListLimit) files->resize(kSessionListLimit);

  json result = json::array();
  std::uint64_t size_sum = 0;
  std::uint64_t result_budget = 0;
  for (const auto& entry : *files) {
    if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
    if (entry.file.size > kSessionFileLimit) return fail("Claude insight file exceeds the size limit");
    // Compared by subtraction so that the sum cannot wrap and slip under the limit below.
    if (entry.file.size > std::numeric_limits<std::uint64_t>::max() - size_sum)
      return fail("Claude insight byte overflow");
    size_sum += entry.file.size;
    // Both size limits apply before the file is read, so an oversized transcript costs no reading.
    // One such file fails the whole list instead of being left out.
    if (size_sum > kSessionSumLimit) return fail("Claude insight aggregate read limit exceeded");
    if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());

    auto session = read_session(directory, entry, context);
    if (!session) return std::unexpected(session.error());
    // Dereferenced unchecked: list_session_files must yield only names that session_id_of accepts.
    // The view points into entry.name.
    std::string_view id = *session_id_of(entry.name);
    // Charged before the previews are moved into the result, because a moved-from string no longer
    // has its length.
    if (auto ok = charge_result(result_budget, id, session->user_preview, session->assistant_preview); !ok)
      return std::unexpected(ok.error());

    result.push_back(json{{"session_id", std::string(id)},
                          {"started_at", unix_millis(entry.file.created)},
                          {"last_activity_at", unix_millis(entry.file.modified)},
                          {"last_user_preview", std::move(session->user_preview)},
                          {"last_assistant_preview", std::move(session->assistant_preview)},
                          {"turn_count", session->turn_count}});
  }
  return result;
}

// ---- session stats

struct WorkflowUsage {
  std::uint64_t tokens = 0;
  bool active = false;
};

bool is_workflow_directory_name(std::string_view name) {
  // The lower bound equals the length of the prefix, so "wf_" alone passes.
  return name.size() >= 3 && name.size() <= 160 && name.starts_with("wf_") && is_safe_name(name);
}

bool is_workflow_agent_name(std::string_view name) {
  return name.starts_with("agent-") && name.ends_with(".jsonl") && is_safe_name(name);
}

// The newest non-zero usage total of an agent's tail.
std::uint64_t last_agent_usage(std::string_view tail) {
  std::uint64_t total = 0;
  for_each_line_from_last(tail, [&](std::string_view line) {
    auto record = parse_bounded_json(line);
    if (!record || !record->is_object()) return true;
    auto type = record->find("type");
    // Returning true goes on to the next older line, so other records and unreadable lines do not
    // end the search.
    if (type == record->end() || *type != "assistant") return true;
    auto message = record->find("message");
    // An assistant record without a usable message or usage stops the search, leaving the total at
    // 0.
    if (message == record->end() || !message->is_object()) return false;
    auto usage = message->find("usage");
    if (usage == message->end() || !usage->is_object()) return false;
    std::uint64_t sum = 0;
    // Usage of 10, 100, 20 and 5 for these keys sums to 135.
    for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"})
      sum = add_saturating(sum, non_negative_integer(*usage, key));
    total = sum;
    // A zero sum continues with older lines; the first positive one ends the search, so totals of
    // different records are never added together.
    return sum == 0;
  });
  return total;
}

// A workflow's tokens from its summary document, when that holds them.
std::expected<std::optional<std::uint64_t>, std::string> workflow_summary_tokens(int workflows_fd,
                                                                                 std::string_view name,
                                                                                 InsightContext& context) {
  std::string document = std::string(name) + ".json";
  auto opened = open_regular_file(workflows_fd, document);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::uint64_t>();
  auto snapshot = inspect((*opened)->get(), "inspect workflow summary");
  if (!snapshot) return std::unexpected(snapshot.error());
  if (snapshot->size > kWorkflowDocumentLimit) return fail("Claude workflow document exceeds the size limit");
  // The size was checked against the same limit, so this tail covers the whole document.
  auto text = read_tail(workflows_fd, document, *snapshot, kWorkflowDocumentLimit, context);
  if (!text) return std::unexpected(text.error());
  auto value = parse_bounded_json(*text);
  // An unreadable summary or one without a usable total gives none, and scan_workflows then counts
  // the agents' own files instead.
  if (!value || !value->is_object()) return std::optional<std::uint64_t>();
  auto total = value->find("totalTokens");
  if (total == value->end()) return std::optional<std::uint64_t>();
  if (total->is_number_unsigned()) return std::optional<std::uint64_t>(total->get<std::uint64_t>());
  if (total->is_number_integer() && total->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(total->get<std::int64_t>()));
  return std::optional<std::uint64_t>();
}

std::expected<std::optional<WorkflowUsage>, std::string> scan_workflows(int project_fd, std::string_view session_id,
                                                                        InsightContext& context) {
  // Below the project directory, agent files are at <session>/subagents/workflows/<workflow>/ and
  // summaries at <session>/workflows/<workflow>.json. A missing session, subagents or agent
  // workflow directory means no workflow data at all, which differs from a usage of 0.
  auto session_dir = open_directory(project_fd, session_id);
  if (!session_dir) return std::unexpected(session_dir.error());
  if (!*session_dir) return std::optional<WorkflowUsage>();
  auto subagents = open_directory((*session_dir)->get(), "subagents");
  if (!subagents) return std::unexpected(subagents.error());
  if (!*subagents) return std::optional<WorkflowUsage>();
  auto agent_workflows = open_directory((*subagents)->get(), "workflows");
  if (!agent_workflows) return std::unexpected(agent_workflows.error());
  if (!*agent_workflows) return std::optional<WorkflowUsage>();
  auto summaries = open_directory((*session_dir)->get(), "workflows");
  if (!summaries) return std::unexpected(summaries.error());

  auto names = scan_directory((*agent_workflows)->get(), context);
  if (!names) return std::unexpected(names.error());
  WorkflowUsage usage;
  // Taken once, so all agents are measured against the same moment.
  const FileTime now = wall_now();
  for (const auto& name : *names) {
    if (!is_workflow_directory_name(name)) continue;
    // The summaries directory is optional; without it each workflow is counted from its agents.
    if (*summaries) {
      auto tokens = workflow_summary_tokens((*summaries)->get(), name, context);
      if (!tokens) return std::unexpected(tokens.error());
      if (*tokens) {
        usage.tokens = add_saturating(usage.tokens, **tokens);
        // A recorded total, even 0, replaces the agent files. Adding both would count tokens
        // twice, and such a workflow does not mark the usage as active.
        continue;
      }
    }
    auto workflow = open_directory((*agent_workflows)->get(), name);
    if (!workflow) return std::unexpected(workflow.error());
    if (!*workflow) continue;
    const int workflow_fd = (*workflow)->get();
    auto agents = scan_directory(workflow_fd, context);
    if (!agents) return std::unexpected(agents.error());
    for (const auto& agent : *agents) {
      // Other entries in the workflow directory are ignored, and an agent file that has vanished
      // since the scan is skipped.
      if (!is_workflow_agent_name(agent)) continue;
      auto opened = open_regular_file(workflow_fd, agent);
      if (!opened) return std::unexpected(opened.error());
      if (!*opened) continue;
      auto snapshot = inspect((*opened)->get(), "inspect workflow agent");
      if (!snapshot) return std::unexpected(snapshot.error());
      if (snapshot->size > kSessionFileLimit) return fail("Claude workflow file exceeds the size limit");
      // A modification in the future counts as now.
      if (nanoseconds_between(now, snapshot->modified) < kActiveAgentSeconds * 1'000'000'000) usage.active = true;
      auto tail = read_tail(workflow_fd, agent, *snapshot, kSessionTailBytes, context);
      if (!tail) return std::unexpected(tail.error());
      // Each agent adds one total from its newest usable record, so agents at 135 and 65 make 200
      // for the workflow.
      usage.tokens = add_saturating(usage.tokens, last_agent_usage(*tail));
    }
  }
  return std::optional<WorkflowUsage>(usage);
}

std::expected<json, std::string> session_stats(const AgentInsightRequest& request, const SessionStatsRequest& stats,
                                               InsightContext& context) {
  auto directory = check_covering_grant(*request.workspace, stats.terminal_directory);
  if (!directory) return std::unexpected(directory.error());

  // The session the terminal started: the one transcript written since
  // the terminal started and within the binding window.
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
  auto project = open_project_dir(request.team->anchor, *directory);
  if (!project) return std::unexpected(project.error());
  if (!*project) return fail("Claude insight unavailable");
  const int project_fd = (*project)->get();
  auto files = list_session_files(project_fd, context);
  if (!files) return std::unexpected(files.error());
  const FileTime now = wall_now();
  const SessionFileEntry* bound = nullptr;
  std::size_t candidates = 0;
  for (const auto& entry : *files) {
    if (entry.file.modified < stats.terminal_start) continue;
    // A modification time slightly ahead of the clock gives a negative difference, which counts as
    // age 0.
    std::int64_t age = std::max<std::int64_t>(0, nanoseconds_between(now, entry.file.modified));
    if (age > kBindingWindowSeconds * 1'000'000'000) continue;
    // Points into files, which must not change while bound is in use.
    bound = &entry;
    ++candidates;
  }
  // With two matching transcripts nothing tells which one belongs to the terminal, so the request
  // fails as it does with none.
  if (candidates != 1) return fail("Claude insight session binding is unavailable or ambiguous");

  if (bound->file.size > kSessionFileLimit) return fail("Claude insight file exceeds the size limit");
  auto tail = read_tail(project_fd, bound->name, bound->file, kSessionTailBytes, context);
  if (!tail) return std::unexpected(tail.error());
  auto workflows = scan_workflows(project_fd, *session_id_of(bound->name), context);
  if (!workflows) return std::unexpected(workflows.error());
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
  // Read once more after the scans, so a cancellation at this point gives an error and not figures
  // for a terminal that has gone stale.
  if (flag_set(context.cancel)) return fail("Agent insight PTY incarnation became stale");

  // Stays empty when scan_workflows found no workflow data, so the usage reader can tell that from
  // a total of 0.
  std::optional<std::uint64_t> workflow_tokens;
  bool workflow_active = false;
  if (*workflows) {
    workflow_tokens = (*workflows)->tokens;
    workflow_active = (*workflows)->active;
  }
  auto summary = history::read_claude_usage_tail(*tail, workflow_tokens, workflow_active);
  if (!summary) return std::unexpected(summary.error());
  return json{{"context_tokens", summary->context_tokens},
              {"output_tokens_last", summary->output_tokens},
              {"model", summary->model ? json(*summary->model) : json(nullptr)},
              {"context_window", summary->context_window},
              {"workflow_tokens", summary->workflow_tokens ? json(*summary->workflow_tokens) : json(nullptr)},
              {"workflow_active", summary->workflow_active}};
}

}  // namespace

std::expected<json, std::string> read_agent_insight(const AgentInsightRequest& request, Clock::time_point deadline,
                                                    const CancelFlag& cancel) {
  // Checked before anything is opened; a deadline equal to the current time has already passed.
  if (flag_set(cancel) || Clock::now() >= deadline) return fail("stale workspace request");
  if (!request.workspace) return fail(kNotGranted);
  InsightContext context{cancel, deadline};
  return std::visit(
      [&](const auto& kind) -> std::expected<json, std::string> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ProjectRulesRequest>) {
          return read_project_rules(request, kind, deadline, cancel);
        } else {
          // Only the transcript readers need the team, since they start from its anchor; project
          // rules can be read without one.
          if (!request.team) return fail("Claude insight unavailable");
          if constexpr (std::is_same_v<Kind, ResumableSessionsRequest>)
            return list_resumable_sessions(request, kind, context);
          else
            return session_stats(request, kind, context);
        }
      },
      request.kind);
}

// ---- pieces

std::expected<void, std::string> charge_result(std::uint64_t& used, std::string_view id,
                                               std::string_view user_preview, std::string_view assistant_preview) {
  std::uint64_t cost = 0;
  // An id of 36 bytes with previews of 100 and 200 costs 336 plus the fixed overhead. The count is
  // in bytes, not in characters.
  for (std::uint64_t part : {std::uint64_t{id.size()}, std::uint64_t{user_preview.size()},
                             std::uint64_t{assistant_preview.size()}, kResultEntryOverhead})
    cost = add_saturating(cost, part);
  if (cost > std::numeric_limits<std::uint64_t>::max() - used) return fail("Claude insight result overflow");
  used += cost;
  // Reaching the budget exactly is still allowed. By the time this fails, used already includes
  // the refused entry, so the counter is not meant for further charges.
  if (used > kResultBudget) return fail("Claude insight result limit exceeded");
  return {};
}

// Accepts a name that is a single path component, so an entry cannot lead out of its directory,
// and refuses control characters.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass for control
    // characters without this cast, refusing every non-ASCII name.
    auto b = static_cast<unsigned char>(c);
    return c == '/' || b < 0x20 || b == 0x7F;
  });
}

std::optional<std::string_view> session_id_of(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".jsonl";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  // "abc-1.jsonl" gives "abc-1", while "a.b.jsonl" gives none because of the inner dot. The result
  // is a view into file_name.
  auto id = file_name.substr(0, file_name.size() - kSuffix.size());
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return id;
}

std::expected<std::string, std::string> project_directory_name(std::string_view workspace_path) {
  if (!vorlith_core::utf8::is_valid(workspace_path)) return fail("workspace authority is not UTF-8");
  if (workspace_path.empty() || workspace_path.size() > 4096 || workspace_path.front() != '/')
    return fail("workspace authority is invalid");
  // Works on bytes: the parts of multi-byte UTF-8 characters are all 0x80 or above, so they pass.
  for (char c : workspace_path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return fail("workspace authority is invalid");
  }
  return claude::project_folder_name(workspace_path);
}

std::string preview_text(std::string_view text) {
  std::string preview;
  std::size_t chars = 0;
  bool pending_space = false;
  // The limit counts decoded characters, so the preview may hold more bytes than kPreviewChars.
  while (!text.empty() && chars < kPreviewChars) {
    auto decoded = vorlith_core::utf8::decode(text);
    // An invalid sequence also reports its length, so it is skipped as a unit and shown as one
    // replacement character.
    std::size_t length = decoded ? decoded->length : decoded.error().length;
    char32_t c = decoded ? decoded->value : U'\uFFFD';
    bool space = c < 0x21 || c == 0x7F || vorlith_core::utf8::is_white_space(c);
    if (space) {
      // Only remembered here and written before the next visible character. "  a \n b" therefore
      // becomes "a b", with nothing at the start or for trailing space.
      pending_space = !preview.empty();
    } else {
      if (pending_space) {
        preview += ' ';
        ++chars;
        pending_space = false;
        // The inserted space counts too and may take the last place, in which case the next
        // character is left out.
        if (chars == kPreviewChars) break;
      }
      if (decoded)
        preview.append(text.substr(0, length));
      else
        preview += "\xEF\xBF\xBD";
      ++chars;
    }
    text.remove_prefix(length);
  }
  return preview;
}

// Scans the brackets first, so nesting beyond the limit is refused before the parser builds any
// value.
std::optional<json> parse_bounded_json(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings do not nest, and an escaped quote does not end a string: {"a":"]\""}
    // has depth 1.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonNestingLimit) return std::nullopt;
    } else if (c == ']' || c == '}') {
      // The scan counts both kinds of bracket together; a pair such as "[}" passes here and is
      // refused by the parser.
      if (depth == 0) return std::nullopt;
      --depth;
    }
  }
  if (in_string || escaped || depth != 0) return std::nullopt;
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value and
  // ends as none.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vorlith_team::insights
