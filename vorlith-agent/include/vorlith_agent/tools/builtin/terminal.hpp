#pragma once
// The terminal tools: four readers (a terminal's output, live from tmux or
// as the canvas last reported it; a tile's status and record; a coding
// agent's last reply) and six actions, whose result is an action record the
// tool round carries to the front end.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin::terminal {

using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceSnapshot;

// Lines of history read_terminal_output returns by default and at most;
// lines inspect_agent asks tmux for; characters of a reply read_agent_output
// returns.
inline constexpr std::size_t kDefaultOutputLines = 120;
inline constexpr std::size_t kMaxOutputLines = 400;
inline constexpr std::size_t kInspectLines = 40;
inline constexpr std::size_t kMaxReplyChars = 2'000;

// read_terminal_output, get_terminal_status, inspect_agent,
// read_agent_output, send_keys, send_to_terminal, create_terminal,
// operate_terminal, restart_agent and close_terminal; `workspace` may be
// null, and so may `db`, the session database read_agent_output finds a
// supervised branch in. Any other name: "Unknown terminal tool: {name}".
ToolResult execute(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace,
                   const vorlith_persistence::session_db::SessionDb* db = nullptr);

// The last reply of the coding agent the call's "cwd" and "tmux_session"
// name, cut to kMaxReplyChars; a supervised branch's read through its own
// agent with `db` (which may be null).
ToolResult read_agent_output(const vorlith_providers::ToolCall& call,
                             const vorlith_persistence::session_db::SessionDb* db);

// The tile the call acts on: the one its "tile_id" names (trimmed; a blank
// one counts as not given), else the single selected tile, else the focused
// one, else (when allowed) the one last interacted with.
std::expected<const TileInfo*, ToolResult> resolve_target(const vorlith_providers::ToolCall& call,
                                                          const WorkspaceSnapshot* workspace,
                                                          bool allow_last_interacted);

// The "terminal_action" record asking the front end to perform `operation`
// on the tile; a tile without a generation token is still attaching and is
// refused.
ToolResult action_request(std::string call_id, const TileInfo& tile, std::string_view operation);

// The tile's reported lines, or none.
std::vector<std::string> recent_output_lines(const TileInfo& tile);

// The last `count` lines, or all of them when there are no more.
std::vector<std::string> tail_lines(std::size_t count, std::vector<std::string> lines);

}  // namespace vorlith_agent::tools::builtin::terminal
