/*
 * Keeps the compile-time table of the tools a model can call and finds a row by its name. A row
 * joins the name to a handler, a capability, a class, an argument table and a description, and
 * static assertions stop the build when the rows break the rules checked here. A lookup goes to
 * the rows whose names have the same length and compares the bytes as four 64-bit words, which
 * gives a pointer into the table or null. The class query uses the same lookup, with a fixed
 * answer for a name that has no row. The tables are constants, so no set-up call is needed.
 */
#include "tools/catalogue.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tools/handlers.hpp"

namespace vorlith_agent::tools::catalogue {
namespace {


// poll, action, read_only.
constexpr ToolClass kPoll{true, false, true};
// The class does not follow from the capability beside it in a row: get_workspace_context and
// inspect_run_patch pair the Read capability with this action class, and ask_agent pairs Workflow
// with no flag at all. When one field of a row changes, check the other by hand.
constexpr ToolClass kAction{false, true, false};
// Differs from kPoll only in the poll flag. class_of spells out the same three values for a name
// that has no row, so a change made here does not carry over to that answer.
constexpr ToolClass kReadOnly{false, false, true};
// Neither an action nor read-only. The git and file-writing rows use it, and so do
// kRunShellCommand and ask_agent, so code that tests only the action flag does not see these
// tools.
constexpr ToolClass kNoFlag{false, false, false};

using enum ArgType;
using enum ToolCapability;

// Descriptions are the texts the model reads, byte for byte.

constexpr Arg kGetGitStatusArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
};
// Two ways of reading share this table. Without the byte arguments the file is read by lines and
// max_lines applies; in byte paging max_lines is ignored. A page starts at the UTF-8 boundary in
// byte_offset, and the next call passes the next_byte_offset it got back. A UTF-8 character takes
// at most 4 bytes, so the minimum of 4 leaves room for any one whole character. With pages of 4096
// bytes, a 10000-byte ASCII file takes three, at offsets 0, 4096 and 8192.
constexpr Arg kReadFileArgs[] = {
    {"path", String, {}, "Absolute path to the file"},
    {"max_lines", Integer, {}, "Maximum lines to read (default 200; ignored for byte pages)"},
    {"byte_offset", Integer, K.minimum(0),
     "Read a byte page from this UTF-8 boundary (start at 0, then use next_byte_offset)"},
    {"max_bytes", Integer, K.minimum(4).maximum(8192), "Maximum bytes in a page (default 4096); enables byte paging"},
};
// There is no paging argument, so a call cannot reach past the 100 entries that the row's
// description promises.
constexpr Arg kListDirectoryArgs[] = {
    {"path", String, {}, "Absolute path to the directory"},
};
// kSearchContentArgs uses the same three argument names for another search: here pattern is
// matched against file names, there against the text inside files. The default of 20 results is
// written in both tables.
constexpr Arg kSearchFilesArgs[] = {
    {"path", String, {}, "Root directory to search from"},
    {"pattern", String, {}, "Filename substring to match (case-insensitive)"},
    {"max_results", Integer, {}, "Maximum results (default 20)"},
};
// Agents can share a working directory, and cwd alone does not then say which one is meant;
// tmux_session, which equals the tile id, does. The row requires only cwd.
constexpr Arg kReadAgentOutputArgs[] = {
    {"cwd", String, {}, "Working directory of the target agent"},
    {"tmux_session", String, {}, "Tmux session name (= tile ID) for precise agent identification"},
};
constexpr Arg kGetDiffArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
    {"file", String, {}, "Optional: specific file to diff"},
};
constexpr Arg kRunShellCommandArgs[] = {
    {"command", String, {}, "Shell command to execute"},
    {"cwd", String, {}, "Working directory for the command"},
};
constexpr Arg kOperateTerminalArgs[] = {
    {"tile_id", String, {}, "Terminal tile to operate (from get_workspace_context)"},
    {"goal", String, {}, "Task to accomplish in the terminal (e.g., 'install dependencies and start dev server')"},
};
constexpr Arg kCreateTerminalArgs[] = {
    {"cwd", String, {}, "Working directory for the terminal (absolute path)"},
    {"command", String, {}, "Command to run after terminal opens (e.g., 'claude', 'npm run dev')"},
};
// tile_id stays out of the row's required names because leaving it out has a meaning: the tool
// then takes the one selected or focused terminal. The restart and close tables below follow the
// same rule, and with several terminals selected an explicit id is needed. Making the argument
// required would take that use away.
constexpr Arg kInspectAgentArgs[] = {
    {"tile_id", String, {}, "Optional exact terminal tile ID. Omit to use one selected/focused terminal."},
};
constexpr Arg kRestartAgentArgs[] = {
    {"tile_id", String, {}, "Optional exact terminal tile ID. Omit to use one selected/focused terminal."},
};
constexpr Arg kCloseTerminalArgs[] = {
    {"tile_id", String, {}, "Optional exact terminal tile ID. Omit to use one selected/focused terminal."},
};
// The default of 120 and the maximum of 400 are told only in the description. No bounds are
// declared, unlike wait_ms in kCollectWorkerArgs, so this table alone does not stop a larger
// number.
constexpr Arg kReadTerminalOutputArgs[] = {
    {"tile_id", String, {}, "ID of the terminal tile (from get_workspace_context)"},
    {"max_lines", Integer, {}, "How many recent lines to return (default 120, max 400)"},
};
constexpr Arg kSendToTerminalArgs[] = {
    {"tile_id", String, {}, "ID of the terminal tile (from get_workspace_context)"},
    {"command", String, {}, "Command to send to the terminal"},
    {"agent_type", String, {},
     "Optional: intended recipient ('claude', 'codex', 'amp', 'opencode', 'shell'). Agent input requires a matching "
     "live process; this hint does not override an exited agent or authorize sending its prompt to a shell."},
};
// An entry is either a key name or raw text, and the order of the array is the order of sending.
// To submit a line, the text and enter are two entries, as in hello world followed by enter.
constexpr Arg kSendKeysArgs[] = {
    {"tile_id", String, {}, "ID of the terminal tile"},
    {"keys", Array, K.items(String),
     "Sequence of keys to send, e.g. ['up', 'up', 'enter'] or ['ctrl+c'] or ['hello world', 'enter']"},
};
constexpr Arg kGetTerminalStatusArgs[] = {
    {"tile_id", String, {}, "ID of the terminal tile"},
};
// The required name in the row matters here: path_action in workspace.cpp writes an empty path
// when the argument is absent and returns no error. The same holds for kOpenFileArgs.
constexpr Arg kCreateFrameArgs[] = {
    {"path", String, {}, "Absolute path to the project directory"},
};
constexpr Arg kOpenFileArgs[] = {
    {"path", String, {}, "Absolute path to the file"},
};
// Unlike in the terminal tables above that allow leaving it out, tile_id is required here and
// takes the word all for every tile. workspace.cpp passes either form on as given, so the word is
// not told apart from an id there.
constexpr Arg kCloseTileArgs[] = {
    {"tile_id", String, {}, "ID of the tile to close, or 'all' to close everything"},
};
constexpr Arg kNavigateToTileArgs[] = {
    {"tile_id", String, {}, "ID of the tile to navigate to"},
};
// The row requires only the two tile ids, but the other needs depend on the values chosen.
// create_connection in workspace.cpp takes ai-routing as the default transform, and that transform
// needs a template with text in it; an on-keyword trigger needs a pattern in the same way. The
// defaults quoted here, 5 rounds, 3000 ms, on-complete and ai-routing, are also literals in that
// function, so a change has to be made in both places. flow_kind is the one argument of this table
// with a declared list of values.
constexpr Arg kCreateConnectionArgs[] = {
    {"from_tile_id", String, {}, "Source terminal tile ID"},
    {"to_tile_id", String, {}, "Target terminal tile ID"},
    {"trigger_type", String, {},
     "When to trigger: on-complete (agent stops), on-idle (response ends), on-keyword (pattern match), always. "
     "Default: on-complete"},
    {"pattern", String, {},
     "Keyword or regex that fires the connection. REQUIRED when trigger_type is on-keyword (the connection never fires "
     "without it)."},
    {"transform_type", String, {},
     "How to transform: ai-routing (smart reframing, recommended), prompt-wrap (custom template), full-output, raw, "
     "summary. Default: ai-routing"},
    {"template", String, {},
     "REQUIRED for ai-routing: the target agent's next task once the source finishes, in one or two sentences (e.g. "
     "'Review the diff and fix any failing tests'). The router follows it instead of guessing whether the handoff "
     "needs action. For prompt-wrap: the wrapper text, with {output} where the source output goes."},
    {"flow_kind", String, K.one_of("peer-review pipeline watcher"),
     "Optional visual collaboration intent; does not start a supervised Flow"},
    {"max_rounds", Integer, {}, "Max back-and-forth rounds before auto-deactivate. Default: 5"},
    {"cooldown_ms", Integer, {}, "Minimum ms between triggers (debounce). Default: 3000"},
    {"stop_keyword", String, {}, "Deactivate connection when output contains this word (e.g. 'LGTM')"},
};
constexpr Arg kRemoveConnectionArgs[] = {
    {"connection_id", String, {}, "ID of the connection to remove"},
};
// Each argument but connection_id may be left out, and update_connection in workspace.cpp then
// writes null for it. The condition on template cannot be read from this list: it depends on the
// stored transform and template, so ai_routing_template_missing tests it against the workspace
// snapshot. Sending transform_type ai-routing alone, for example, passes when the connection
// already holds a template and is refused when it holds none. trigger_type and transform_type
// declare their values here, while kCreateConnectionArgs gives them only in its descriptions.
constexpr Arg kUpdateConnectionArgs[] = {
    {"connection_id", String, {}, "ID of the connection to update"},
    {"active", Boolean, {},
     "Resume a paused route without resetting used rounds; an exhausted route starts a new delivery epoch"},
    {"max_rounds", Integer, {}, "New max rounds limit"},
    {"cooldown_ms", Integer, {}, "New cooldown in milliseconds"},
    {"stop_keyword", String, {}, "New stop keyword"},
    {"trigger_type", String, K.one_of("on-complete on-idle on-keyword always"), kNoDescription},
    {"pattern", String, {}, kNoDescription},
    {"transform_type", String, K.one_of("raw summary full-output prompt-wrap ai-routing"), kNoDescription},
    {"template", String, {},
     "For ai-routing: the target agent's next task. Required when switching a connection to ai-routing unless it "
     "already has one, and cannot be cleared on an ai-routing connection. For prompt-wrap: the wrapper text, with "
     "{output} where the source output goes."},
};
constexpr Arg kGitCommitArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
    {"message", String, {}, "Commit message"},
};
constexpr Arg kGitPushArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
};
constexpr Arg kGitPullArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
};
constexpr Arg kGitCreateBranchArgs[] = {
    {"path", String, {}, "Absolute path to the git repository"},
    {"branch_name", String, {}, "Name of the new branch"},
};
constexpr Arg kWriteFileArgs[] = {
    {"path", String, {}, "Absolute path to the file"},
    {"content", String, {}, "File content to write"},
};
// old_text has to occur exactly once. If the same line stands twice in a file, the call must quote
// enough of the lines around it to single out one place; new_text then replaces the whole quoted
// text, so the surrounding lines have to be repeated in it.
constexpr Arg kEditFileArgs[] = {
    {"path", String, {}, "Absolute path to the file"},
    {"old_text", String, {}, "Exact text to find (must be unique in file)"},
    {"new_text", String, {}, "Replacement text"},
};
constexpr Arg kSearchContentArgs[] = {
    {"path", String, {}, "Root directory to search from"},
    {"pattern", String, {}, "Text pattern to search for (case-insensitive)"},
    {"max_results", Integer, {}, "Maximum results to return (default 20)"},
};
// The agent types are given in the description alone, with no declared list, and the row requires
// only cwd and prompt. kStartWorkflowArgs declares its own list, which also has e2b-sandbox, so a
// new agent type has to be added in several tables.
constexpr Arg kSpawnAgentArgs[] = {
    {"agent_type", String, {}, "Agent type: 'claude' for Claude Code, 'codex' for OpenAI Codex, 'amp' for Amp"},
    {"cwd", String, {}, "Working directory for the agent"},
    {"prompt", String, {}, "Initial task/prompt to send to the agent after it starts"},
};
// The sandbox values stand only in the description, with workspace-write as the default, and no
// list is declared for them. The tile id that comes back is what kCollectWorkerArgs asks for, so
// the two tools form one sequence: dispatch, then collect.
constexpr Arg kDispatchCodexArgs[] = {
    {"spec", String, {},
     "Self-contained implementation spec: goal, exact files/areas, constraints, and verification steps. "
     "Multi-paragraph is fine — it travels via a file, not the command line."},
    {"cwd", String, {}, "Working directory the worker operates in (repo root usually)"},
    {"label", String, {}, "Optional short label for the worker tile title"},
    {"model", String, {}, "Optional model override passed to codex -m"},
    {"sandbox", String, {},
     "Codex sandbox policy: 'read-only', 'workspace-write' (default), or 'danger-full-access' (no sandbox — only when "
     "the task genuinely needs writes outside the workspace and the user has accepted that)"},
};
// Zero is a real choice here and not the same as leaving wait_ms out: 0 returns the state at once,
// while an absent value waits up to 30000 ms. A worker that runs longer than the 60000 ms maximum
// needs more than one call; for 150 seconds that is at least three. tile_id is the one
// dispatch_codex returned.
constexpr Arg kCollectWorkerArgs[] = {
    {"tile_id", String, {}, "Worker tile id returned by dispatch_codex"},
    {"wait_ms", Integer, K.minimum(0).maximum(60000),
     "Wait natively for completion; default 30000. Use 0 only for an immediate status snapshot."},
};
constexpr Arg kSetupDevEnvArgs[] = {
    {"path", String, {}, "Absolute path to the project directory"},
    {"commands", Array, K.items(String),
     "Shell commands to run in sequence after setup (e.g., ['npm install', 'npm run dev'])"},
};
constexpr Arg kCreateNoteArgs[] = {
    {"content", String, {}, "Note text content"},
    {"title", String, {}, "Optional title for the note"},
};
constexpr Arg kAssignTaskArgs[] = {
    {"task", String, {}, "Task description to give the agent"},
    {"agent_type", String, {}, "Agent type: 'claude' (default), 'codex', 'amp'"},
    {"cwd", String, {}, "Working directory (defaults to active project)"},
};
// agent_types takes the type as it stands on a tile, with Claude written claude-code, while
// kSpawnAgentArgs and kAssignTaskArgs write claude, so the lists are not interchangeable. cwd must
// match exactly: /work/app does not reach an agent in /work/app/ui. With neither filter, the
// message goes to every running agent.
constexpr Arg kBroadcastToAgentsArgs[] = {
    {"message", String, {}, "Message to send to matching agent terminals"},
    {"agent_types", Array, K.items(String),
     "Optional: only broadcast to tiles whose agent_type is in this list. Values: claude-code, codex, amp, opencode. "
     "Omit to include every agent type."},
    {"cwd", String, {}, "Optional: only broadcast to tiles whose cwd exactly matches. Omit to include every project."},
};
constexpr Arg kCancelAgentArgs[] = {
    {"tile_id", String, {}, "Terminal tile of the agent to cancel (from get_workspace_context)"},
};
// agent_type is meant for a tile made earlier in the same turn, which the workspace snapshot does
// not hold yet, and it supports just two of the agent types. timeout_ms bounds the wait for the
// answer, so a result that comes back at the limit may be partial.
constexpr Arg kAskAgentArgs[] = {
    {"tile_id", String, {}, "Existing agent tile id (from get_workspace_context)"},
    {"question", String, {}, "Prompt to send to the agent"},
    {"agent_type", String, {},
     "Optional hint for same-turn freshly created tiles that aren't in the workspace snapshot yet. Supported: "
     "'claude', 'codex'."},
    {"timeout_ms", Integer, {}, "Max wait before returning with whatever partial answer exists (default 60000)"},
};
// timeout_ms counts for one tile, so it is not a limit on the whole call. Its default of 300000 ms
// is five minutes, against one minute in kAskAgentArgs.
constexpr Arg kAwaitAgentsArgs[] = {
    {"tile_ids", Array, K.items(String), "Agent tile ids to wait for (from get_workspace_context)"},
    {"timeout_ms", Integer, {}, "Max wait per-tile before giving up (default 300000)"},
};
// Paging goes backwards through the journal. The first call needs only tile_id; a later one passes
// next_before_seq from the last result as before_seq, with the dispatch_id that came with it, so
// that the older page belongs to the same dispatch. turns counts messages or groups from 1 to 50,
// but a byte limit can return fewer, so a short page does not show that the start has been
// reached.
constexpr Arg kGetAgentHistoryArgs[] = {
    {"tile_id", String, {}, "Exact Agent tile id from task or workspace context"},
    {"workspace_id", String, {}, "Native workspace id returned with the task; preserve it when canvas focus changes"},
    {"turns", Integer, K.minimum(1).maximum(50),
     "Most recent public messages/groups (default 5, max 50; byte limits may return fewer)"},
    {"dispatch_id", String, {},
     "Expected native dispatch from the preceding result; always preserve this identity for subsequent pages"},
    {"before_seq", Integer, K.minimum(1),
     "Native journal cursor: pass the previous next_before_seq to read older entries"},
};
// A name with brackets describes a field of each array entry: assignments[].task is the task
// inside one element of assignments. A dot without brackets, as in agents.worker below, is a field
// of an object. The parent comes before its fields. At most 6 entries are allowed, and only task
// is required in each. The three fields match kAssignTaskArgs, and the row's description repeats
// both the fields and the limit of 6, so a change touches these places together.
constexpr Arg kAssignTasksArgs[] = {
    {"assignments", Array, K.max_items(6).items(Object).required("task"),
     "List of {task, agent_type?, cwd?} entries. Each entry spawns one agent."},
    {"assignments[].task", String, {}, "Task description for this agent"},
    {"assignments[].agent_type", String, {}, "Agent type: 'claude' (default), 'codex', 'amp'"},
    {"assignments[].cwd", String, {}, "Working directory (defaults to active project)"},
};
// Two shapes share this table. A preset call sends objective, preset and agents; a custom call
// sends objective, name, execution_strategy and roles. Only objective is needed by both, so it is
// the one name the row requires, and the other conditions are told in the descriptions. The
// numbers fit each other: with at most 5 roles, a stage can depend on at most 4 others, and
// max_concurrency stops at 5. result_stage and roles[].key carry the same pattern because the
// first names one of the second; change them together.
constexpr Arg kStartWorkflowArgs[] = {
    {"objective", String, K.min_length(1).max_length(8000),
     "Preserve the user's full task and constraints nearly verbatim. For a preset do not add a detailed plan, "
     "duplicate role instructions, or invent more requirements; the workers inspect the repository and choose tests."},
    {"name", String, K.min_length(1).max_length(200), "Optional for a preset; required for custom roles."},
    {"preset", String, K.one_of("single-agent-v1 peer-review-v1"),
     "Use single-agent-v1 for one task, peer-review-v1 for implementation then independent review. Omit custom roles, "
     "execution_strategy, result_stage and max_concurrency."},
    {"agents", Object, K.closed(),
     "Required with preset: single-agent-v1 requires only worker; peer-review-v1 requires only author and reviewer. Do "
     "not mix the two shapes."},
    {"agents.worker", String, K.one_of("claude codex amp e2b-sandbox"), kNoDescription},
    {"agents.author", String, K.one_of("claude codex amp e2b-sandbox"), kNoDescription},
    {"agents.reviewer", String, K.one_of("claude codex amp e2b-sandbox"), kNoDescription},
    {"execution_strategy", String, K.one_of("dependency-graph parallel-consensus"), kNoDescription},
    {"result_stage", String, K.pattern("^[A-Za-z0-9_-]{1,128}$"),
     "Required for dependency-graph; every stage must contribute to this terminal stage. Omit for parallel-consensus."},
    {"roles", Array,
     K.min_items(1).max_items(5).items(Object).required("key role responsibility success_criteria agent_type").closed(),
     kNoDescription},
    {"roles[].key", String, K.pattern("^[A-Za-z0-9_-]{1,128}$"), kNoDescription},
    {"roles[].depends_on", Array, K.max_items(4).unique_items().items(String),
     "Required for dependency-graph; roots use an empty array. Omit for parallel-consensus."},
    {"roles[].input_from", String, {},
     "For a non-root dependency stage, choose one depends_on key whose verified code is the starting workspace."},
    {"roles[].role", String, K.min_length(1).max_length(200), kNoDescription},
    {"roles[].responsibility", String, K.min_length(1).max_length(4000), kNoDescription},
    {"roles[].success_criteria", Array,
     K.min_items(1).max_items(10).items(String).item_min_length(1).item_max_length(500),
     kNoDescription},
    {"roles[].agent_type", String, K.one_of("claude codex amp e2b-sandbox"), kNoDescription},
    {"roles[].validator_recipe", String, K.one_of("git_integrity git_integrity_no_empty_diff project_checks_v1"),
     kNoDescription},
    {"max_concurrency", Integer, K.minimum(1).maximum(5), kNoDescription},
    {"retry_budget", Integer, K.minimum(0).maximum(5), kNoDescription},
};
constexpr Arg kListRunsArgs[] = {
    {"limit", Integer, K.minimum(1).maximum(20), kNoDescription},
};
// The rows that use workspace_id do not require it, but the active workspace can change between
// two calls, and passing the id that came with the task keeps the call on that task's workspace.
// The texts for workspace_id and run_id are repeated word for word in the next five tables, so an
// edit to one belongs in the others too.
constexpr Arg kInspectRunArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
};
// Without fork_id the instruction goes to the task as a whole; with it, to one active branch. That
// is why the row requires run_id and instruction only, while the kRetryRunBranch row requires
// fork_id too.
constexpr Arg kSteerRunArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
    {"fork_id", String, {}, "Exact branch fork_id from inspect_run"},
    {"instruction", String, K.min_length(1).max_length(4000), kNoDescription},
};
// reason does more than record why: when a finished stage of a dependency graph is revised, it
// carries the concrete changes wanted. It is therefore required and must have at least one
// character; its maximum of 4000 is the same as for instruction in kSteerRunArgs.
constexpr Arg kRetryRunBranchArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
    {"fork_id", String, {}, "Exact branch fork_id from inspect_run"},
    {"reason", String, K.min_length(1).max_length(4000), kNoDescription},
};
constexpr Arg kCancelRunArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
};
constexpr Arg kInspectRunPatchArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
    {"fork_id", String, {}, "Exact branch fork_id from inspect_run"},
};
constexpr Arg kRequestRunFixArgs[] = {
    {"workspace_id", String, {}, "Workspace id returned with the task; preserve it when canvas focus changes"},
    {"run_id", String, {}, "Exact task run_id from start_workflow or list_runs"},
    {"fork_id", String, {}, "Exact branch fork_id from inspect_run"},
};
// The times in flow_contract.limits are milliseconds: inactivity_ms runs from 30 seconds to 24
// hours, branch_deadline_ms from 1 minute to 7 days and report_cadence_ms from 1 minute to 1 hour.
// Stages keep the limits of kStartWorkflowArgs, at most 5 with at most 4 dependencies each.
// schema_version is 2 or 3; what version 3 needs beyond version 2, such as depends_on, is told in
// the descriptions and not in a stage's required names. flow_contract itself may be left out,
// since the row requires only prompt and approaches.
constexpr Arg kForkExploreArgs[] = {
    {"prompt", String, {}, "The shared problem all forks explore."},
    {"flow_contract", Object,
     K.required("schema_version flow_id flow_name objective coordination_policy execution_strategy completion_policy "
                "limits stages"),
     "Optional immutable Agent-native Flow contract. When present, the durable Supervisor — not canvas connections — "
     "owns coordination, follow-up, retry, and completion."},
    {"flow_contract.schema_version", Integer, K.one_of("2 3"), kNoDescription},
    {"flow_contract.flow_id", String, {}, kNoDescription},
    {"flow_contract.flow_name", String, {}, kNoDescription},
    {"flow_contract.objective", String, {}, kNoDescription},
    {"flow_contract.coordination_policy", String, K.one_of("adaptive-supervisor"), kNoDescription},
    {"flow_contract.companion_request_id", String,
     K.pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"),
     "Phone companion request id. Required and pinned to the trusted request when the Flow originates from the "
     "companion."},
    {"flow_contract.execution_strategy", String, K.one_of("parallel-consensus dependency-graph"), kNoDescription},
    {"flow_contract.result_stage", String, {},
     "Required for V3 dependency-graph; the terminal stage receiving all required work."},
    {"flow_contract.completion_policy", String, K.one_of("validator-backed-supervisor"), kNoDescription},
    {"flow_contract.limits", Object,
     K.required("max_concurrency retry_budget inactivity_ms branch_deadline_ms report_cadence_ms"),
     kNoDescription},
    {"flow_contract.limits.max_concurrency", Integer, K.minimum(1).maximum(5), kNoDescription},
    {"flow_contract.limits.retry_budget", Integer, K.minimum(0).maximum(5), kNoDescription},
    {"flow_contract.limits.inactivity_ms", Integer, K.minimum(30000).maximum(86400000), kNoDescription},
    {"flow_contract.limits.branch_deadline_ms", Integer, K.minimum(60000).maximum(604800000), kNoDescription},
    {"flow_contract.limits.report_cadence_ms", Integer, K.minimum(60000).maximum(3600000), kNoDescription},
    {"flow_contract.stages", Array,
     K.min_items(1).max_items(5).items(Object)
         .required("key role agent_type responsibility success_criteria validator_recipe"),
     kNoDescription},
    {"flow_contract.stages[].key", String, {}, kNoDescription},
    {"flow_contract.stages[].depends_on", Array, K.max_items(4).unique_items().items(String),
     "Required for V3; roots use an empty array."},
    {"flow_contract.stages[].input_from", String, {},
     "Required for each V3 non-root: the dependency providing its starting code."},
    {"flow_contract.stages[].role", String, {}, kNoDescription},
    {"flow_contract.stages[].agent_type", String, {}, kNoDescription},
    {"flow_contract.stages[].responsibility", String, {}, kNoDescription},
    {"flow_contract.stages[].validator_recipe", String,
     K.one_of("git_integrity git_integrity_no_empty_diff project_checks_v1"),
     kNoDescription},
    {"flow_contract.stages[].success_criteria", Array,
     K.min_items(1).max_items(10).items(String).item_min_length(1).item_max_length(500),
     kNoDescription},
    {"approaches", Array, K.items(Object).required("task goal success_criteria validator_recipe writable"),
     "Distinct approaches to try in parallel. Each entry spawns one fresh agent."},
    {"approaches[].label", String, {}, "Short name for this approach (e.g. 'lru', 'recursive')."},
    {"approaches[].task", String, {}, "Instructions for this fork's specific approach."},
    {"approaches[].goal", String, K.max_length(8000), kNoDescription},
    {"approaches[].success_criteria", Array,
     K.min_items(1).max_items(10).items(String).item_min_length(1).item_max_length(500),
     kNoDescription},
    {"approaches[].validator_recipe", String, K.one_of("git_integrity git_integrity_no_empty_diff project_checks_v1"),
     kNoDescription},
    {"approaches[].writable", Boolean, K.one_of("true"),
     "Must be true; read-only supervised branches are not supported."},
    {"approaches[].agent_type", String, {},
     "Agent type: 'e2b-sandbox' (default on Vorlith Cloud), 'claude', 'codex', 'amp', or 'opencode'."},
    {"approaches[].execution_backend", String, K.one_of("local-worktree e2b-sandbox"),
     "Execution backend: 'e2b-sandbox' (isolated 4-vCPU / 8 GB E2B Firecracker cloud microVM; preferred on Vorlith "
     "Cloud) or 'local-worktree' (local git worktree + local CLI agent). Omit to inherit top-level or runtime default."},
    {"approaches[].cwd", String, {}, "Working directory (defaults to active project)"},
    {"execution_backend", String, K.one_of("local-worktree e2b-sandbox"),
     "Default execution backend for approaches: 'e2b-sandbox' (preferred on Vorlith Cloud) or 'local-worktree'."},
    {"merge_strategy", String, {}, "How forks resolve: 'best-of-n' (default), 'first-wins', or 'consensus'."},
    {"max_forks", Integer, {}, "Max forks to allow (1-5, default 3)."},
};
constexpr Arg kGetAgentProgressArgs[] = {
    {"workspace_id", String, {},
     "Exact workspace returned with a durable task; omit for conversation-owned native tasks and visible terminals."},
};
constexpr Arg kWaitForAgentArgs[] = {
    {"tile_id", String, {}, "ID of the agent tile to wait for"},
};
// The minimum of 3 characters follows from the trigram index: FTS5 breaks the text into runs of
// three characters, so a query such as ci has no run to look up. kToolCallSearchArgs and
// kRecallArgs state the same minimum. It is told in the description and not declared as a bound.
constexpr Arg kSessionSearchArgs[] = {
    {"query", String, {}, "Search query — substring across all message content. Minimum 3 characters."},
    {"workspace_id", String, {}, "Optional: limit results to one workspace's sessions."},
    {"limit", Integer, {}, "Max hits to return (1-100, default 20)."},
};
// Both ends of the range are included, so 10 to 19 asks for ten sequence numbers and the next
// range starts at 20. limit applies on top: the default of 200 cuts a range of 500 messages short
// unless limit is raised to its maximum of 500.
constexpr Arg kSessionRecallArgs[] = {
    {"session_id", String, {}, "32-char hex session id (from session_search or session_recent)."},
    {"start_seq", Integer, {}, "Optional: minimum sequence (inclusive). Defaults to 0."},
    {"end_seq", Integer, {}, "Optional: maximum sequence (inclusive). Defaults to all."},
    {"limit", Integer, {}, "Max messages to return (1-500, default 200)."},
};
constexpr Arg kSessionRecentArgs[] = {
    {"limit", Integer, {}, "Max sessions to return (1-50, default 10)."},
};
constexpr Arg kToolCallSearchArgs[] = {
    {"query", String, {}, "Search query across both args and result text. Minimum 3 characters."},
    {"tool_name", String, {}, "Optional: limit to one tool name (e.g. 'read_file', 'run_shell_command')."},
    {"limit", Integer, {}, "Max hits to return (1-100, default 20)."},
};
constexpr Arg kRecallArgs[] = {
    {"query", String, {}, "Search query — substring across all memory content. Minimum 3 characters."},
    {"namespace", String, {},
     "Optional: scope to one namespace ('persona:<id>' / 'workspace:<id>' / 'reflection:<scope>'). Omit to search "
     "across all namespaces."},
    {"limit", Integer, {}, "Max hits (1-50, default 10)."},
};
// importance is a Number and not an Integer because it holds fractions such as 0.7; its range is
// told only in the text. Leaving it out means NULL, which is not the same as 0.0. namespace uses
// the prefixes of kRecallArgs, and when it is left out the entry goes to the active persona's
// namespace, so a later recall limited to a workspace namespace does not find it.
constexpr Arg kRememberArgs[] = {
    {"content", String, {}, "The memory content. One sentence is ideal; long-form is allowed."},
    {"kind", String, {}, "One of: preference, fact, decision, pattern, postmortem, event."},
    {"namespace", String, {},
     "Optional: 'persona:<id>' / 'workspace:<id>' / 'reflection:<scope>'. Defaults to the active persona's namespace."},
    {"importance", Number, {},
     "Optional 0.0-1.0 importance score (higher = more relevant). Used by future ranking, defaults to NULL."},
};
constexpr Arg kInspectPersonaArgs[] = {
    {"id", String, {},
     "Optional persona id ('orchestrate', 'devops', 'full', or a user-defined id). Omit to inspect the active persona."},
};
// The id has to name an existing persona, and the swap takes effect with the next chat, so the
// current one goes on with its old persona. The tool of kInspectPersonaArgs can look at an id
// first.
constexpr Arg kSwitchPersonaArgs[] = {
    {"id", String, {},
     "Target persona id (must already exist as a default preset or under the active Electron profile's "
     "personas/<id>/persona.toml)."},
};
constexpr Arg kListConnectionsArgs[] = {
    {"active_only", Boolean, {}, "If true, exclude paused / inactive connections. Default false."},
};
// tile_id is matched on both sides, so a tile that only receives still shows its events.
constexpr Arg kInspectRoutingHistoryArgs[] = {
    {"tile_id", String, {}, "Tile id to inspect; matches as source OR target."},
    {"limit", Integer, {}, "Max events to return (1-100, default 20)."},
};
constexpr Arg kExplainLastRoutingDecisionArgs[] = {
    {"connection_id", String, {}, "Connection id (e.g. 'conn-abc-123') to look up."},
};
// A routing sub-turn ends in one decision, and the first call of delegate or skip_routing is the
// one taken, so the two tables describe alternatives. payload is required here and reason is
// optional; in kSkipRoutingArgs there is nothing to forward, and reason becomes the required
// field.
constexpr Arg kDelegateArgs[] = {
    {"target_tile_id", String, {}, "Tile id of the target agent."},
    {"payload", String, {},
     "The target stage's next executable brief. Preserve the shared objective and technical evidence, follow the "
     "connection intent (review, pipeline, watcher, or custom), strip UI artifacts, and match the source language."},
    {"reason", String, {}, "Optional one-line summary of why this forward (logged in routing_events.decision_reason)."},
};
constexpr Arg kSkipRoutingArgs[] = {
    {"reason", String, {}, "Why skipping (one short sentence; logged as decision_reason)."},
};
// Leaving out workspace_path narrows the scan to the user scope. When a project entry and a user
// entry have the same name, the project one hides the other, so the result for one name can change
// with this argument.
constexpr Arg kListSubagentsArgs[] = {
    {"workspace_path", String, {},
     "Project root to scan for project-scope sub-agents. Optional — omit to scan user scope only."},
};
constexpr Arg kListMcpServersArgs[] = {
    {"workspace_path", String, {}, "Project root for project-scope Claude MCP discovery. Optional."},
};
constexpr Arg kListCustomCommandsArgs[] = {
    {"workspace_path", String, {}, "Project root for project-scope command discovery. Optional."},
};

// Rows are filled by position: name, handler, capability, class, a space-separated string of
// required argument names, argument table, description, then traits and a delegation body, which
// may be left off. A row with a body therefore has to write its traits first, as the kCreateNote
// row does with kNoTraits. A tool without arguments, such as get_workspace_context, has an empty
// string and empty braces. Row order shows in entries(), but lookups do not rest on it, because
// make_index sorts positions on its own. A new name may have at most 32 bytes.
constexpr Entry kCatalogue[] = {
    // 1
    {"get_workspace_context", &handlers::get_workspace_context, Read, kAction, "", {},

     "Get a snapshot of all agent tiles (id, title, type, state, cwd) and active connections. Use to understand the "
     "workspace topology.",
     kChecks},
    // 2
    {"get_git_status", &handlers::get_git_status, Read, kReadOnly, "path", kGetGitStatusArgs,
     "Get git status: branch, changed files count, staged status, insertions/deletions.",
     kChecks},
    // 3
    {kReadFile, &handlers::read_file, Read, kReadOnly, "path", kReadFileArgs,

     "Read a text file (default first 200 lines, files up to 50KB). For large files or saved tool results, set "
     "byte_offset=0 and max_bytes=4096, then follow next_byte_offset until null. Byte pages preserve exact UTF-8 "
     "content, are bounded, and ignore max_lines. Read results return directly without creating another result file.",
     kChecks},
    // 4
    {"list_directory", &handlers::list_directory, Read, kReadOnly, "path", kListDirectoryArgs,
     "List files and directories in a path (max 100 entries). Returns name, is_dir, and size.",
     kChecks},
    // 5
    {"search_files", &handlers::search_files, Read, kReadOnly, "path pattern", kSearchFilesArgs,
     "Search for files by name pattern in a directory tree (max depth 5). Skips hidden dirs and node_modules.",
     kChecks},
    // 6
    {kReadAgentOutput, &handlers::terminal_tools, Read, kReadOnly, "cwd", kReadAgentOutputArgs,

     "Read the last response from a Claude Code agent via JSONL logs. Slow — prefer read_terminal_output for most "
     "cases. Only use when you specifically need Claude Code's structured JSONL output."},
    // 7
    {"get_diff", &handlers::get_diff, Read, kReadOnly, "path", kGetDiffArgs,
     "Get git diff for a repository. Shows actual code changes (insertions/deletions). Max 10000 chars.",
     kChecks},
    // 8
    {kRunShellCommand, &handlers::run_shell_command, Read, kNoFlag, "command cwd", kRunShellCommandArgs,

     "Run a read-only shell command (ls, cat, wc, find, grep, etc.). Destructive commands (rm, mv, sudo) are blocked. "
     "Max 5000 chars output.",
     kChecks},
    // 9
    {kOperateTerminal, &handlers::terminal_tools, Action, kAction, "tile_id goal", kOperateTerminalArgs,

     "Start autonomous terminal operation mode. Continuously monitors terminal output and executes commands/keys to "
     "complete a task. Use when the user asks you to operate, drive, or interact with a terminal to accomplish "
     "something. The agent will observe output, decide actions, execute them, and repeat until the task is done."},
    // 10
    {kCreateTerminal, &handlers::terminal_tools, Action, kAction, "", kCreateTerminalArgs,

     "Create a new terminal tile on the canvas. Optionally specify a working directory and a command to run (e.g., "
     "'claude' to start Claude Code, 'npm run dev' to start a dev server)."},
    // 11
    {kInspectAgent, &handlers::terminal_tools, Read, kReadOnly, "", kInspectAgentArgs,

     "Inspect one terminal Agent using the user's current selection/focus when tile_id is omitted. Returns its exact "
     "target generation, state, and recent output. If several terminals are selected, pass an explicit tile_id.",
     kChecks},
    // 12
    {kRestartAgent, &handlers::terminal_tools, Action, kAction, "", kRestartAgentArgs,

     "Restart exactly one existing terminal Agent and wait for a verified action receipt. Omit tile_id to use one "
     "selected/focused terminal; ambiguous selection is refused."},
    // 13
    {kCloseTerminal, &handlers::terminal_tools, Action, kAction, "", kCloseTerminalArgs,

     "Close exactly one terminal after checking its current target generation. Omit tile_id to use one "
     "selected/focused terminal; ambiguous selection is refused."},
    // 14
    {kReadTerminalOutput, &handlers::terminal_tools, Read, kPoll, "tile_id", kReadTerminalOutputArgs,

     "Read recent terminal output from a tile. Tries live tmux capture first (returns up-to-the-moment output, "
     "source=\"live\"), falls back to the workspace snapshot if tmux is unavailable (source=\"snapshot\"). Use this "
     "before read_agent_output for fast inspection across agent types.",
     kChecks},
    // 15
    {kSendToTerminal, &handlers::terminal_tools, Action, kAction, "tile_id command", kSendToTerminalArgs,

     "Send a command or prompt to an existing terminal tile and wait for its delivery receipt. A failed receipt means "
     "submission was not confirmed; some text may already have reached the input buffer, so inspect before retrying "
     "and do not claim the task started. result.submitted=false means text was inserted as a draft because auto-submit "
     "is disabled. A successful dispatch is not task completion. Also works for regular shell commands."},
    // 16
    {kSendKeys, &handlers::terminal_tools, Action, kAction, "tile_id keys", kSendKeysArgs,

     "Send special key sequences to a terminal and wait for delivery confirmation. Delivery does not prove the command "
     "completed or the process stopped; inspect progress before claiming either. Supports: enter, tab, shift+tab, "
     "escape, up, down, left, right, home, end, pageup, pagedown, backspace, delete, ctrl+c, ctrl+d, ctrl+z, ctrl+l, "
     "ctrl+a, ctrl+e, ctrl+r, ctrl+w, ctrl+u, ctrl+k, space. Can also send raw text strings."},
    // 17
    {kGetTerminalStatus, &handlers::terminal_tools, Read, kPoll, "tile_id", kGetTerminalStatusArgs,

     "Get the current status of a terminal tile including its agent state (working/idle/stopped), agent type, and "
     "working directory.",
     kChecks},
    // 18
    {kCreateFrame, &handlers::canvas_tools, Action, kAction, "path", kCreateFrameArgs,

     "Open or reuse a project workspace frame with its file tree, and make it the active project. Does not create a "
     "terminal. For a project plus a terminal/command, use setup_dev_env instead."},
    // 19
    {kOpenFile, &handlers::canvas_tools, Action, kAction, "path", kOpenFileArgs,
     "Open a file on the canvas as a code viewer or image viewer tile."},
    // 20
    {kCloseTile, &handlers::canvas_tools, Action, kAction, "tile_id", kCloseTileArgs,
     "Close and remove a tile from the canvas. Use tile_id='all' to close all tiles at once."},
    // 21
    {kNavigateToTile, &handlers::canvas_tools, Action, kAction, "tile_id", kNavigateToTileArgs,
     "Pan the canvas viewport to center on a specific tile, bringing it into view."},
    // 22
    {kCreateConnection, &handlers::canvas_tools, Action, kAction, "from_tile_id to_tile_id", kCreateConnectionArgs,

     "Create a routing connection so output from one agent tile automatically feeds another. Use only for explicit "
     "manual routing requests; use start_workflow for supervised collaboration. Returns the connection ID and reuses "
     "an existing route between the same endpoints."},
    // 23
    {kRemoveConnection, &handlers::canvas_tools, Action, kAction, "connection_id", kRemoveConnectionArgs,
     "Remove a routing connection between two agent tiles."},
    // 24
    {kUpdateConnection, &handlers::canvas_tools, Action, kAction, "connection_id", kUpdateConnectionArgs,

     "Update an existing routing connection: reactivate a stopped connection, change max_rounds, cooldown, or "
     "stop_keyword. Get connection IDs from workspace context."},
    // 25
    {kGitCommit, &handlers::git_tools, Write, kNoFlag, "path message", kGitCommitArgs,
     "Create a git commit with staged changes."},
    // 26
    {kGitPush, &handlers::git_tools, Write, kNoFlag, "path", kGitPushArgs,
     "Push commits to the remote repository."},
    // 27
    {kGitPull, &handlers::git_tools, Write, kNoFlag, "path", kGitPullArgs,
     "Pull latest changes from the remote repository."},
    // 28
    {kGitCreateBranch, &handlers::git_tools, Write, kNoFlag, "path branch_name", kGitCreateBranchArgs,
     "Create and switch to a new git branch."},
    // 29
    {kWriteFile, &handlers::write_tools, Write, kNoFlag, "path content", kWriteFileArgs,
     "Create or overwrite a file with the given content. Creates parent directories if needed."},
    // 30
    {kEditFile, &handlers::write_tools, Write, kNoFlag, "path old_text new_text", kEditFileArgs,
     "Edit a file by replacing a unique text match. The old_text must appear exactly once in the file."},
    // 31
    {kSearchContent, &handlers::write_tools, Read, kReadOnly, "path pattern", kSearchContentArgs,

     "Search file contents for a text pattern (like grep). Returns matching lines with file path and line number. "
     "Searches recursively, skipping binary files and node_modules.",
     kChecks},
    // 32
    {kSpawnAgent, &handlers::delegation, Workflow, kAction, "cwd prompt", kSpawnAgentArgs,

     "Start an AI coding agent (Claude Code, Codex, or Amp) in a new terminal and give it a task prompt. The agent "
     "will start and receive the prompt automatically.",
     kStartsAgents | kDelegates, &orchestration::spawn_agent},
    // 33
    {kDispatchCodex, &handlers::dispatch_codex, Workflow, kAction, "spec cwd", kDispatchCodexArgs,

     "Delegate an implementation task to a headless Codex worker (codex exec) in a new terminal tile. YOU plan, Codex "
     "executes: first read the relevant code yourself, then hand over a self-contained spec — the goal, the exact "
     "files/areas to touch, constraints, and how to verify (which tests/build to run). Don't make the worker "
     "re-discover context you already have. The worker's output streams in its tile; poll it with collect_worker, and "
     "if it goes off track use cancel_agent then re-dispatch a refined spec. When collect_worker reports done you MUST "
     "verify the work yourself (get_diff, run the tests) — never relay the worker's self-report as fact. Prefer this "
     "over spawn_agent(codex) for well-specified implementation work: it runs headless with a deterministic completion "
     "signal instead of an interactive TUI.",
     kDelegates},
    // 34
    {kCollectWorker, &handlers::collect_worker, Read, kPoll, "tile_id", kCollectWorkerArgs,

     "Wait for a dispatched headless Codex worker without repeated model requests. Use this for dispatch_codex "
     "workers; await_agents/wait_for_agent observe interactive Agents. Cancellation interrupts the wait. done=false "
     "means still waiting. done=true ends the attempt, not necessarily the user's task: inspect failed, "
     "execution_state, exit_code, and evidence. execution_state=unknown means start or supervisor evidence was lost, "
     "and the worker may still be running; report uncertainty and inspect the original terminal/files, never blindly "
     "redispatch or claim success. An exact exit receipt plus a final message proves the worker turn ended; "
     "independently verify the resulting diff and project tests before reporting success."},
    // 35
    {kSetupDevEnv, &handlers::delegation, Workflow, kAction, "path", kSetupDevEnvArgs,

     "Set up a development environment: opens a project folder as a workspace frame with file tree and terminal, then "
     "optionally runs setup commands (e.g., npm install, npm run dev).",
     kNoTraits, &orchestration::setup_dev_env},
    // 36
    {kCreateNote, &handlers::delegation, Action, kAction, "content", kCreateNoteArgs,
     "Create a note tile on the canvas with text content. Good for recording progress, decisions, or reminders.",
     kNoTraits, &orchestration::create_note},
    // 37
    {kAssignTask, &handlers::delegation, Workflow, kAction, "task", kAssignTaskArgs,

     "Operate an explicitly requested interactive coding-agent terminal in the shared project checkout. Reuse a "
     "matching live tile or spawn its CLI. For delegated implementation, review, or another project deliverable use "
     "start_workflow, even with one worker; naming Codex or Claude alone does not request an interactive terminal. "
     "This tool confirms only terminal dispatch, not durable project acceptance.",
     kStartsAgents | kDelegates, &orchestration::assign_task},
    // 38
    {kBroadcastToAgents, &handlers::delegation, Workflow, kAction, "message", kBroadcastToAgentsArgs,

     "Send a message to coding agent terminals on the canvas. Default scope is every running agent; narrow it with "
     "agent_types (e.g. only Claude) or cwd (only agents in one project). Useful for 'commit your changes' to one "
     "cohort without spamming unrelated agents.",
     kStartsAgents | kDelegates, &orchestration::broadcast_to_agents},
    // 39
    {"cancel_agent", &handlers::delegation, Action, kAction, "tile_id", kCancelAgentArgs,

     "Send Ctrl+C to an agent's terminal and wait for delivery confirmation. This requests interruption and leaves the "
     "tile open. A successful receipt confirms only key delivery, not that the process stopped; inspect "
     "progress/output to verify cancellation before claiming it. Use when the agent is stuck, going in a wrong "
     "direction, or needs redirection.",
     kNoTraits, &orchestration::cancel_agent},
    // 40
    {"ask_agent", &handlers::delegation, Workflow, kNoFlag, "tile_id question", kAskAgentArgs,

     "Ask a Claude or Codex agent a question and block until it answers — one tool call replaces the old "
     "'send_to_terminal → wait_for_agent repeatedly → read_agent_output' sequence. Use when you need the agent's "
     "answer to proceed; prefer assign_task/spawn_agent to start new work. Waits for confirmed submission before "
     "polling the reply. Rejected delivery, draft-only input, or unconfirmed delivery returns is_error=true; inspect "
     "before retrying because input may already have arrived. Returns assistant reply text; answer timeout returns "
     "is_error=true with observed partial output when available. If the tile was created earlier this turn and is not "
     "in get_workspace_context yet, pass the same agent_type ('claude' or 'codex') so ask_agent can submit with the "
     "right Enter semantics.",
     kNoTraits, &orchestration::ask_agent},
    // 41
    {kAwaitAgents, &handlers::delegation, Read, kPoll, "tile_ids", kAwaitAgentsArgs,

     "Block until every listed assigned Agent produces a fresh terminal transcript after its confirmed dispatch, then "
     "return each new assistant reply. A pre-dispatch idle/stopped state and an old reply are never completion "
     "evidence. Use after parallel assign_task/assign_tasks to collect outputs in one call. "
     "completion_scope='worker_turn' proves only that the worker turn ended; independently verify the user's requested "
     "postcondition before reporting success. Tiles that do not finish before timeout return status='timeout'.",
     kNoTraits, &orchestration::await_agents},
    // 42
    {"get_agent_history", &handlers::delegation, Read, kReadOnly, "tile_id", kGetAgentHistoryArgs,

     "Read recent public conversation evidence for one exact Agent task. Native Codex tasks return acknowledged inputs "
     "and observed assistant messages from the Host journal, with run/dispatch/thread/turn identities and "
     "unresolved-work counts; this remains readable after the native server exits. Claude/Codex terminal sessions use "
     "their exact bounded session log. Follow source/truncation metadata: history is not proof that a task succeeded, "
     "and missing input is not permission to resend it. Native older pages require the returned dispatch_id and "
     "next_before_seq as before_seq. Never use terminal scraping to substitute for missing native receipts.",
     kNoTraits, &orchestration::get_agent_history},
    // 43
    {kAssignTasks, &handlers::delegation, Workflow, kAction, "assignments", kAssignTasksArgs,

     "Create up to 6 interactive coding-agent terminals only when the user explicitly requests independent interactive "
     "sessions in a shared checkout. Use start_workflow for parallel implementation, tests, review or other "
     "deliverables; it isolates work and preserves lifecycle and acceptance evidence. Each interactive assignment is "
     "{task, agent_type?, cwd?}; agent_type defaults to claude and cwd to the active project.",
     kStartsAgents | kDelegates, &orchestration::assign_tasks},
    // 44
    {"start_workflow", &handlers::start_workflow, Workflow, kAction, "objective", kStartWorkflowArgs,

     "Start durable delegated work. For a single task (including ongoing execution), use {preset:'single-agent-v1', "
     "objective:<complete task and constraints>, agents:{worker:<agent type>}}. For implementation followed by "
     "independent review, prefer the compact preset: {preset:'peer-review-v1', objective:<full task and acceptance "
     "criteria>, agents:{author:<agent type>, reviewer:<agent type>}}. For a new concrete task with a known workspace, "
     "start promptly; the workers inspect source files and choose tests. The Host supplies two stages, verified code "
     "handoff, revisions and re-review; do not generate extra fix/verify stages when this matches the task. Optional "
     "name and retry_budget override presentation and the bounded retry limit. For custom teams omit preset/agents and "
     "provide name, execution_strategy and roles: dependency-graph consumes exact upstream results; parallel-consensus "
     "compares independent alternatives. Do not mix preset and custom fields. Returns a run_id, not completed work. "
     "Git-only validation does not prove project tests passed.",
     kStartsAgents | kAwaitsApproval},
    // 45
    {kListRuns, &handlers::run_tasks, Read, kReadOnly, "", kListRunsArgs,

     "List current and recent durable tasks in the current active workspace. Use before guessing which earlier task "
     "the user means."},
    // 46
    {kInspectRun, &handlers::run_tasks, Read, kReadOnly, "run_id", kInspectRunArgs,

     "Inspect task branches, current attempt and dispatch, Flow phase and dependencies, frozen input versions, "
     "validation outcome, artifact identity and repair eligibility. Waiting for dependencies is not execution. "
     "Git-only evidence is not test success."},
    // 47
    {kSteerRun, &handlers::run_tasks, Workflow, kAction, "run_id instruction", kSteerRunArgs,

     "Append a requirement or answer to the same durable task and wake its coordinator. Set fork_id only to send to "
     "one active branch. Returns durable acceptance, not delivery or completion."},
    // 48
    {kRetryRunBranch, &handlers::run_tasks, Workflow, kAction, "run_id fork_id reason", kRetryRunBranchArgs,

     "Retry a failed, lost, stuck or timed-out branch within its existing retry budget. A dependency-graph Flow also "
     "allows revising a done stage: put concrete changes in reason; the Supervisor stops and rebuilds affected "
     "downstream attempts automatically. Inspect current state and evidence first. Returns durable acceptance, not "
     "completed work."},
    // 49
    {kCancelRun, &handlers::run_tasks, Workflow, kAction, "run_id", kCancelRunArgs,

     "Stop a specific durable task and queue cancellation of its exact worker attempts. This is independent of "
     "cancelling this chat turn."},
    // 50
    {"inspect_run_patch", &handlers::run_tasks, Read, kAction, "run_id fork_id", kInspectRunPatchArgs,

     "Read the verified patch artifact for a task branch. Returns patch text and its exact digest; does not mark the "
     "patch as approved by the user."},
    // 51
    {kRequestRunFix, &handlers::run_tasks, Workflow, kAction, "run_id fork_id", kRequestRunFixArgs,

     "Request repair of an eligible validated patch using the existing durable repair workflow. Does not apply or "
     "approve a patch."},
    // 52
    {kForkExplore, &handlers::delegation, Workflow, kAction, "prompt approaches", kForkExploreArgs,

     "Divergent supervised exploration. Give each approach a differentiated goal, 1-10 concrete success criteria, a "
     "fixed validator_recipe, and writable mode. On Vorlith Cloud, prefer execution_backend='e2b-sandbox' "
     "(agent_type='e2b-sandbox') unless the user explicitly names a local CLI agent. project_checks_v1 runs only a "
     "backend-detected validation plan (automatically inside isolated e2b-sandbox cloud microVMs, or after explicit "
     "user approval on local-worktree); the model cannot supply commands, arguments, or filesystem roots.",
     kStartsAgents | kAwaitsApproval, &orchestration::fork_explore},
    // 53
    {"get_agent_progress", &handlers::delegation, Read, kPoll, "", kGetAgentProgressArgs,

     "Get an agents list with native tasks owned by this conversation and visible terminal agents, including native "
     "tasks without a terminal. Native state comes from the Host journal; terminal state is a workspace snapshot. An "
     "explicit workspace_id reads native tasks in that exact workspace across focus changes. Returns at most 50 agents "
     "with truncation flags; use list_runs / inspect_run and get_agent_history for detailed evidence. An ended turn is "
     "not proof that validation or the user's task succeeded.",
     kNoTraits, &orchestration::get_agent_progress},
    // 54
    {kWaitForAgent, &handlers::delegation, Read, kPoll, "tile_id", kWaitForAgentArgs,

     "Check a dispatched Agent tile against its pre-delivery transcript fence. Returns 'done' only after a fresh "
     "assistant response reaches a terminal worker state; an old idle/stopped snapshot cannot satisfy it. "
     "completion_scope='worker_turn' still requires independent verification of the user's actual postcondition. "
     "Returns 'still_working' while fresh evidence is absent.",
     kNoTraits, &orchestration::wait_for_agent},
    // 55
    {kSessionSearch, &handlers::session_search, Read, kReadOnly, "query", kSessionSearchArgs,

     "Full-text search past chat messages across all sessions. Use to find prior discussions when the user references "
     "something from before. Query must be at least 3 characters (FTS5 trigram tokenizer). Returns ranked snippets "
     "with session_id, role, timestamp, and surrounding context. Pair with `session_recall` to load the full "
     "conversation around a hit."},
    // 56
    {"session_recall", &handlers::session_recall, Read, kReadOnly, "session_id", kSessionRecallArgs,

     "Load messages from a specific session, optionally limited to a sequence range. Use after `session_search` "
     "returns a session_id of interest, or to resume a long-running conversation. Returns ordered list of (seq, role, "
     "content_json, created_at)."},
    // 57
    {"session_recent", &handlers::session_recent, Read, kReadOnly, "", kSessionRecentArgs,

     "List the most recently active sessions across all workspaces, with a preview of each session's first user "
     "message and last assistant message. Useful at chat start to surface recent context the user might want to "
     "resume."},
    // 58
    {kToolCallSearch, &handlers::tool_call_search, Read, kReadOnly, "query", kToolCallSearchArgs,

     "Full-text search past tool invocations and their results. Use to find 'when did I last grep for X' or 'what did "
     "`read_file` return for foo.rs'. Query must be at least 3 characters. Optionally filter by tool_name. Returns "
     "ranked tool_call rows with args, result_inline, status, and originating session_id. Arguments marked "
     "_vorlith_truncated_arguments are incomplete previews, not replayable inputs; original_bytes describes their full "
     "serialized size. Older rows may contain truncated JSON fragments."},
    // 59
    {"recall", &handlers::recall, Read, kReadOnly, "query", kRecallArgs,

     "Search namespace-keyed long-lived memory (preferences, facts, decisions, patterns) saved via `remember`. "
     "Pin-aware: pinned entries surface first regardless of FTS rank. Query must be at least 3 characters (FTS5 "
     "trigram tokenizer). Pass `namespace` to scope (e.g. 'persona:alice', 'workspace:proj-a'); omit to search all "
     "namespaces. Returns ranked snippets with id, namespace, kind, content, importance, pinned, timestamps."},
    // 60
    {"remember", &handlers::remember, Write, kNoFlag, "content kind", kRememberArgs,

     "Save a long-lived memory entry that future chats can `recall`. Use for preferences ('user prefers pnpm over "
     "npm'), project facts ('this repo's commit style is sentence case'), decisions ('chose SQLite over duckdb because "
     "of trigram'), or postmortems. Choose the smallest stable namespace that makes sense — `persona:<id>` for "
     "cross-project user preferences, `workspace:<repo>` for project-specific facts. If `namespace` is omitted it "
     "defaults to the active persona's namespace. Returns the new entry's id."},
    // 61
    {"inspect_persona", &handlers::inspect_persona, Read, kReadOnly, "", kInspectPersonaArgs,

     "Return the full Persona record (id, name, role, capability_policy preset, system_prompt_fragment, "
     "preferred_model, memory_namespace, avatar). Pass `id` to inspect a specific persona; omit `id` to inspect the "
     "persona currently driving this chat. Useful for confirming role / capabilities before delegating or switching."},
    // 62
    {kSwitchPersona, &handlers::switch_persona, Action, kAction, "id", kSwitchPersonaArgs,

     "Ask the frontend to swap the active persona for subsequent chats. The change applies on the next chat "
     "invocation, not immediately. Does NOT persist to canvas-state.json from runtime — the frontend decides whether "
     "to pin the choice. Validates the id resolves to a known persona before emitting the action."},
    // 63
    {"list_connections", &handlers::list_connections, Read, kReadOnly, "", kListConnectionsArgs,

     "List the routing connections currently in the workspace (from canvas state, not the SessionDB log). Each entry "
     "has id, from_tile_id, to_tile_id, active flag, and round/max_rounds. Pass `active_only: true` to filter to live "
     "connections. Use this to ground reasoning about routing topology before inspecting individual decisions."},
    // 64
    {"inspect_routing_history", &handlers::inspect_routing_history, Read, kReadOnly, "tile_id", kInspectRoutingHistoryArgs,

     "List recent routing_events involving `tile_id` (either as source or target), most recent first. Each row "
     "includes from/to tiles, connection_id, decision_kind (forwarded / skipped / error), decision_reason, "
     "source_router_kind, and timestamp. payload_json is excluded — call `explain_last_routing_decision` for the "
     "actual forwarded content of one connection."},
    // 65
    {"explain_last_routing_decision", &handlers::explain_last_routing_decision, Read, kReadOnly, "connection_id", kExplainLastRoutingDecisionArgs,

     "Pull the most recent routing_events row for `connection_id`, including payload_json (the actual forwarded "
     "content or skip reason). Returns `result: 'no_event'` when the connection has never fired or events have rotated "
     "out. Use this to understand why a specific connection's last decision went the way it did."},
    // 66
    {"delegate", &handlers::delegate, Routing, kAction, "target_tile_id payload", kDelegateArgs,

     "Forward content to a connected agent. Call exactly once per routing sub-turn, then stop. The runtime takes the "
     "first delegate or skip_routing call as the sub-turn's decision; subsequent calls are ignored."},
    // 67
    {"skip_routing", &handlers::skip_routing, Routing, kAction, "reason", kSkipRoutingArgs,

     "Decide that the source content is not worth forwarding (e.g. it's a pure user-facing question or empty chatter). "
     "Call exactly once per routing sub-turn, then stop."},
    // 68
    {"list_subagents", &handlers::list_subagents, Read, kReadOnly, "", kListSubagentsArgs,

     "List Claude sub-agents discovered at user (~/.claude/agents/*.md) and project (<workspace>/.claude/agents/*.md) "
     "scope. Project entries shadow user entries with the same name. Each entry includes name, description, scope, "
     "source_path, declared tools, and (optional) model."},
    // 69
    {"list_mcp_servers", &handlers::list_mcp_servers, Read, kReadOnly, "", kListMcpServersArgs,

     "List MCP servers declared by Claude (~/.claude.json, <workspace>/.mcp.json) and Codex (~/.codex/config.toml "
     "[mcp_servers]). Returns provider, name, command, args, scope."},
    // 70
    {"list_custom_commands", &handlers::list_custom_commands, Read, kReadOnly, "", kListCustomCommandsArgs,

     "List Claude custom slash commands discovered at user (~/.claude/commands/*.md) and project "
     "(<workspace>/.claude/commands/*.md) scope."},
};


// A row that fails this check stops the build instead of failing when its tool is first called.
static_assert(well_formed(kCatalogue));

// The shared delegation handler runs exactly the rows that name a delegation
// body, so a delegation tool cannot be reached without its context.
consteval bool delegation_rows_agree() {
  // The two tests must agree: both are true for a row such as kSpawnAgent and both false for
  // kDispatchCodex, which has its own handler. If they differed, either the shared handler would
  // have no body to run or a row would carry a body that its handler is not meant for.
  for (const Entry& entry : kCatalogue)
    if ((entry.run == &handlers::delegation) != (entry.delegation != nullptr)) return false;
  return true;
}
static_assert(delegation_rows_agree());

constexpr std::size_t kCount = std::size(kCatalogue);

// Taken from the rows at compile time, so it follows a new name by itself. It sizes Index::start
// and bounds the lengths find looks up.
consteval std::size_t longest_name() {
  std::size_t longest = 0;
  for (const auto& entry : kCatalogue) longest = std::max(longest, entry.name.size());
  return longest;
}
constexpr std::size_t kLongest = longest_name();

// A name's bytes as four words that, with its length, decide equality: the
// eight bytes at offsets 0, 8, 16 and length-8 (the middle two pulled back so
// they stay inside), which cover every byte of a name of 8 to 32 bytes.
// Shorter names fill the first word and leave the others zero.
struct Words {
  // The zeros matter: words_of leaves three words untouched for a short name, and find compares
  // four words whatever the length.
  std::array<std::uint64_t, 4> w{};
};

// Packs n bytes into a word with the first byte lowest. n is at most 8, since a ninth byte would
// be shifted by 64 bits, which C++ leaves undefined. The index words are made at compile time by
// the loop, while a lookup may use the copy, so the two ways must give equal values; a difference
// would make find miss names that exist.
constexpr std::uint64_t load64(const char* p, std::size_t n) {
  // memcpy cannot run in a constant expression, and only on a little-endian machine does it put
  // the first byte lowest as the loop does. Other cases, a name shorter than 8 bytes among them,
  // take the loop.
  if (!std::is_constant_evaluated() && n == 8 && std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  std::uint64_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended over the
  // higher bytes. For recall, the r (0x72) lands in bits 0 to 7 and the last l in bits 40 to 47,
  // and the top two bytes stay zero.
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

constexpr Words words_of(const char* p, std::size_t n) {
  Words words;
  // Below 8 bytes an 8-byte read would run past the name, and n - 8 would wrap around because it
  // is unsigned. Such names are read byte by byte. An empty one reads nothing, so its pointer may
  // be null.
  if (n < 8) {
    words.w[0] = load64(p, n);
    return words;
  }
  words.w[0] = load64(p, 8);
  // The middle reads start at 8 and 16 but are pulled back to n - 8 when they would pass the end,
  // so reads may overlap. A name of 8 bytes, such as get_diff, is read four times at 0;
  // skip_routing, with 12, at 0, 4, 4 and 4; explain_last_routing_decision, with 29, at 0, 8, 16
  // and 21.
  words.w[1] = load64(p + std::min<std::size_t>(8, n - 8), 8);
  words.w[2] = load64(p + std::min<std::size_t>(16, n - 8), 8);
  words.w[3] = load64(p + n - 8, 8);
  return words;
}
// At 32 bytes the reads start at 0, 8, 16 and 24 and meet without a gap. At 33 the last one starts
// at 25, byte 24 is not read, and two names that differ only there would compare equal.
static_assert(kLongest <= 32, "four words no longer cover every name");

// The catalogue's names ordered by length, and where each length starts.
struct Index {
  std::array<Words, kCount> words{};
  // Turns a place in length order back into a position in kCatalogue; rows[i] belongs to words[i].
  std::array<std::uint8_t, kCount> rows{};
  // The names of one length take the places from start[length] up to, but not including,
  // start[length + 1]. Lengths run from 0 to kLongest, and the longest needs one more entry as its
  // end, hence kLongest + 2.
  std::array<std::uint8_t, kLongest + 2> start{};
};

consteval Index make_index() {
  std::array<std::size_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
  // Positions are sorted and the rows stay where they are. Names of equal length may come out in
  // any order, since std::sort promises none for them; find goes through such a group one by one.
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kCatalogue[a].name.size() < kCatalogue[b].name.size(); });
  Index index;
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto& entry = kCatalogue[order[i]];
    index.words[i] = words_of(entry.name.data(), entry.name.size());
    index.rows[i] = static_cast<std::uint8_t>(order[i]);
  }
  // i is not set back between lengths, so one pass fills the array: start[length] counts the names
  // shorter than length. For names of 6, 8 and 8 bytes, start[6] is 0, start[7] and start[8] are 1
  // and start[9] is 3, so length 7 has an empty range and length 8 has places 1 and 2.
  std::size_t i = 0;
  for (std::size_t length = 0; length <= kLongest + 1; ++length) {
    while (i < kCount && kCatalogue[order[i]].name.size() < length) ++i;
    index.start[length] = static_cast<std::uint8_t>(i);
  }
  return index;
}
// Built by the compiler as constant data, so a lookup has no start-up cost and already works while
// other static objects are being initialized.
constexpr Index kIndex = make_index();
// rows and start hold their numbers in one byte. The last entry of start is kCount itself, so 256
// rows would be stored there as 0 and leave the longest names with an empty range. The table has
// 70 rows.
static_assert(kCount < 256);

}  // namespace

// Gives the rows in table order, not in the length order of kIndex. The span points at static
// storage, so it stays valid for the whole run.
std::span<const Entry> entries() noexcept { return kCatalogue; }

// Returns a pointer into kCatalogue, or null for a name with no row, so callers must be ready for
// null, as class_of is. The match is exact, upper and lower case included, and nothing is
// allocated.
const Entry* find(std::string_view name) noexcept {
  const std::size_t length = name.size();
  // Has to come before the index is used: the last place of start is kLongest + 1, so a longer
  // name would make start[length + 1] read beyond the array.
  if (length > kLongest) return nullptr;
  const Words words = words_of(name.data(), length);
  // Only names of the same length are compared. Without this split, a name under 8 bytes and the
  // same name with a zero byte added would give equal words.
  for (std::size_t i = kIndex.start[length]; i < kIndex.start[length + 1]; ++i) {
    const auto& w = kIndex.words[i].w;
    // XOR gives zero only for equal words, and OR joins the four results, so the whole is zero
    // only when the four pairs agree. That takes one test for each candidate instead of four.
    if (((w[0] ^ words.w[0]) | (w[1] ^ words.w[1]) | (w[2] ^ words.w[2]) | (w[3] ^ words.w[3])) == 0)
      return &kCatalogue[kIndex.rows[i]];
  }
  return nullptr;
}

}  // namespace vorlith_agent::tools::catalogue

namespace vorlith_agent::tools {

// Beside the index, so the lookup stays one call.
ToolClass classify_tool(std::string_view name) noexcept { return catalogue::class_of(catalogue::find(name)); }

// A null entry, which is what find gives for an unknown name, is answered with poll and action
// false and read_only true. classify_tool passes the result of find straight in, so the null test
// here is what keeps an unknown name from being dereferenced.
ToolClass catalogue::class_of(const Entry* entry) noexcept {
  constexpr ToolClass kOutside{false, false, true};
  return entry ? entry->tool_class : kOutside;
}

}  // namespace vorlith_agent::tools
