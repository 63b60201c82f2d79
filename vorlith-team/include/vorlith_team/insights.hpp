#pragma once
// Agent insight: a bounded look at the Claude Code state behind a
// workspace or a terminal. The project rule file the terminal's agent
// follows, the recent resumable Claude sessions of a workspace, and the
// context and token usage of the session running in a terminal.
//
// Workspace paths are checked against the profile's grants before anything
// is read. Claude's files are reached only from the pinned home, one
// directory level at a time without following links, and every step is
// bounded: entries, bytes, line length, result size and time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/file_time.hpp"

namespace vorlith_team::insights {

inline constexpr std::uint64_t kEntryLimit = 512;
inline constexpr std::size_t kSessionListLimit = 64;
inline constexpr std::uint64_t kSessionFileLimit = 64ull << 20;
inline constexpr std::uint64_t kSessionSumLimit = 64ull << 20;
inline constexpr std::size_t kLineLimit = 1 << 20;
inline constexpr std::uint64_t kResultBudget = 524'288;
inline constexpr std::uint64_t kResultEntryOverhead = 96;
inline constexpr std::size_t kPreviewChars = 200;
inline constexpr std::uint64_t kSessionTailBytes = 262'144;
inline constexpr std::uint64_t kWorkflowDocumentLimit = 1 << 20;
inline constexpr std::uint64_t kTailReadBudget = 8ull << 20;
inline constexpr int kJsonNestingLimit = 64;
inline constexpr std::int64_t kBindingWindowSeconds = 900;
inline constexpr std::int64_t kActiveAgentSeconds = 60;

// read_project_rules: the rule file the terminal's agent ("claude" or
// "codex") follows, searched from the terminal's directory up to the
// workspace.
struct ProjectRulesRequest {
  std::string workspace_path;
  std::string terminal_directory;
  std::string agent_name;
};

// list_resumable_claude_sessions.
struct ResumableSessionsRequest {
  std::string workspace_path;
};

// agent_session_stats: the session that the terminal started, found by its
// transcript's modification time.
struct SessionStatsRequest {
  std::string terminal_directory;
  FileTime terminal_start;
};

struct AgentInsightRequest {
  std::variant<ProjectRulesRequest, ResumableSessionsRequest, SessionStatsRequest> kind;
  std::shared_ptr<const vorlith_persistence::profile::WorkspaceAuthoritySnapshot> workspace;
  // Needed by the kinds that read Claude's files; may be null for the
  // project rules.
  std::shared_ptr<const TeamAuthority> team;
};

// The method's JSON result, or one message text. "workspace_not_granted"
// and "workspace_mismatch" are the texts of a refused workspace.
std::expected<nlohmann::json, std::string> read_agent_insight(const AgentInsightRequest& request,
                                                              Clock::time_point deadline, const CancelFlag& cancel);

// ---- the pieces, for their own tests

// Charges one listed session (its id, both previews and 96 bytes) to the
// result budget of list_resumable_claude_sessions, which `used` tracks.
std::expected<void, std::string> charge_result(std::uint64_t& used, std::string_view id,
                                               std::string_view user_preview, std::string_view assistant_preview);

// 1 to 255 bytes, neither "." nor "..", no "/", no byte below 0x20, no 0x7F.
bool is_safe_name(std::string_view name);

// The id of a session transcript name "<id>.jsonl" (1 to 128 ASCII
// letters, digits, "_" and "-"); none for any other name.
std::optional<std::string_view> session_id_of(std::string_view file_name);

// The project directory name Claude Code keeps for a workspace
// (claude::project_folder_name), once the path is known to be one.
std::expected<std::string, std::string> project_directory_name(std::string_view workspace_path);

// Control characters become spaces, runs of white space one space, and
// the first 200 characters are kept.
std::string preview_text(std::string_view text);

// The JSON value of `text`, refusing more than 64 levels of nesting before
// parsing; none for anything that is not JSON.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text);

}  // namespace vorlith_team::insights
