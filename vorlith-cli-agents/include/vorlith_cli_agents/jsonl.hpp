#pragma once
// The outside coding agent behind a terminal and the transcript it writes:
// which process in a tmux session is the agent, which agent it is, which
// file holds its conversation, what its last reply says and what state it
// is in, and the snapshot of all that a delegated task is later proved
// against.
//
// Outside programs (tmux, ps, lsof) are found through PATH and run with
// this process's environment, each for at most kOutsideProgramDeadline and
// kOutsideProgramOutputCap of output; nothing about processes is cached.
// Transcript reading is incremental: two process-wide caches remember, per
// path, how far each reader got and what it gathered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorlith_cli_agents {

// The pid of the coding agent running in the tmux session `session` (a
// terminal tile's id): the first process, breadth first below each pane in
// tmux's order, whose agent name matches. Absent when there is none or
// anything on the way fails.
std::optional<std::uint32_t> resolve_agent_pid(std::string_view session);

// The Codex transcript (".codex" in the path, ".jsonl" at the end) that
// `pid` holds open, or the failure text.
std::expected<std::string, std::string> resolve_codex_jsonl_by_pid(std::uint32_t pid);

namespace jsonl {

// The numbers travel between callers; never renumber.
enum class AgentKind : std::uint8_t { Claude = 0, Codex = 1, Amp = 2, OpenCode = 3, Other = 4 };

// How long tmux, ps or lsof may run, and how much each may print; past
// either bound the program counts as having failed.
inline constexpr std::chrono::seconds kOutsideProgramDeadline{5};
inline constexpr std::size_t kOutsideProgramOutputCap = 8 * 1024 * 1024;

struct ProcessEntry {
  std::uint32_t parent_pid = 0;
  std::string command;
  bool operator==(const ProcessEntry&) const = default;
};
using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

// One `ps -eo pid=,ppid=,comm=` listing, or "ps failed: {}".
std::expected<ProcessTable, std::string> read_process_table();
// The part of `command` after its last "/", lower-cased (full Unicode rules).
std::string agent_name_of(std::string_view command);
// Whether an agent name contains "claude", "codex", "amp" or "opencode".
bool is_agent_name(std::string_view agent_name);
// Other when the process is not listed or the listing fails.
AgentKind detect_agent_kind(std::uint32_t pid);

// ~/.claude/sessions/<pid>.json names the session; its transcript is
// <sessionId>.jsonl in one of the directories of ~/.claude/projects.
std::expected<std::string, std::string> resolve_claude_jsonl_by_pid(std::uint32_t pid);
// The Amp thread file ("/amp/" and "T-" in the path, ".json" at the end)
// that `pid` holds open.
std::expected<std::string, std::string> resolve_amp_thread_by_pid(std::uint32_t pid);

// What the records of a transcript read so far add up to.
struct TranscriptScanState {
  std::string last_record_type;
  std::string last_event;
  std::string last_agent_message;
  std::vector<std::string> reply_blocks;
  bool in_assistant_run = false;
  bool tool_use_pending = false;
  bool has_typed_records = false;
  // Codex: an assistant message item has said its phase, so the items say
  // which text is commentary; agent messages without a phase then leave
  // the reply alone.
  bool items_carry_phase = false;
  // Codex: the reply as it stood before agent messages without a phase
  // replaced it, until the next assistant message item says whether they
  // were commentary.
  std::optional<std::string> reply_before_unphased;
  // Codex: the turn the last task_started opened (its turn_id) and when it
  // was written (wall-clock Unix milliseconds, none when its record's
  // timestamp could not be read).
  std::string open_turn_id;
  std::optional<std::int64_t> open_turn_started_ms;
  // Codex: when the turn that the last turn completion closed began, if
  // that completion named the turn opened before it in this transcript.
  std::optional<std::int64_t> closed_turn_started_ms;
  bool operator==(const TranscriptScanState&) const = default;
};

// One path's memory in the TranscriptCache: the shared scan state, and for
// each of the two readers (state, reply) the file length its last pass
// began with and the byte offset where its next pass resumes.
struct TranscriptCacheEntry {
  TranscriptScanState scan;
  std::uint64_t state_size = 0;
  std::uint64_t state_offset = 0;
  std::uint64_t reply_size = 0;
  std::uint64_t reply_offset = 0;
};

// How many paths each cache keeps; the least recently used one goes first.
inline constexpr std::size_t kTranscriptCacheCapacity = 256;

// Applies one record (its "type" member, empty when it has none) to `state`.
void apply_transcript_record(std::string_view type, const nlohmann::json& record, TranscriptScanState& state);
bool is_turn_start_event(std::string_view event);
bool is_turn_boundary_event(std::string_view event);
// The text of a Codex message record: payload.message, or the text parts of
// payload.content joined with "\n".
std::optional<std::string> codex_message_text(const nlohmann::json& record);

// The last assistant run's text blocks joined with "\n\n" (possibly empty).
std::expected<std::string, std::string> read_claude_last_response(const std::filesystem::path& path);
// The last Codex agent message; never empty.
std::expected<std::string, std::string> read_codex_last_response(const std::filesystem::path& path);
// The text of the last assistant message of an Amp thread; never empty.
std::expected<std::string, std::string> read_amp_last_response(const std::filesystem::path& path);
// The thread's "v" when it is a non-negative integer, else 0.
std::uint64_t amp_thread_revision(const nlohmann::json& thread);

// State words: "idle", "working", "stopped", "completed", "failed".
struct TranscriptState {
  std::string state;
  bool has_typed_records = false;
  bool operator==(const TranscriptState&) const = default;
};
std::string_view derive_transcript_state(AgentKind kind, const TranscriptScanState& scan);
// Never fails: anything that goes wrong reads as "idle" without typed records.
TranscriptState read_transcript_state(const std::filesystem::path& path, AgentKind kind);
std::string_view amp_thread_state(const nlohmann::json& thread);

// What a tmux session's agent shows at one moment.
struct TranscriptObservation {
  AgentKind kind = AgentKind::Other;  // Claude, Codex or Amp
  std::string transcript_path;
  // Claude and Codex: the transcript's length; Amp: the thread's revision.
  std::uint64_t revision = 0;
  std::string state;
  // Codex: when the turn the transcript's last completion closed began
  // (TranscriptScanState::closed_turn_started_ms).
  std::optional<std::int64_t> closed_turn_started_ms;
  std::string reply;  // empty when the reply could not be read
  std::optional<std::uint64_t> reply_hash;
};
// Why a tmux session's agent could not be observed: the code callers
// decide on, the message beside it.
struct ObservationError {
  enum class Code {
    NotDetectable,  // "Agent process is not currently detectable"
    NoVerifier,     // "OpenCode task completion has no process-bound transcript verifier"
    NotAnAgent,     // "Terminal process is not a supported Agent"
    Unreadable,     // the transcript could not be found or read
  };
  Code code = Code::Unreadable;
  std::string message;

  const std::string& display() const { return message; }
};
std::expected<TranscriptObservation, ObservationError> observe_agent_transcript(std::string_view session);

// SipHash-1-3 (both keys 0) of the text's bytes and one 0xFF; absent for a
// text that is empty or white space only.
std::optional<std::uint64_t> reply_hash(std::string_view text);

// The part of an observation a delivered task is later compared with.
struct TranscriptBaseline {
  std::optional<std::uint64_t> reply_hash;
  std::string transcript_path;
  std::uint64_t revision = 0;
  AgentKind kind = AgentKind::Other;
  bool operator==(const TranscriptBaseline&) const = default;
};

// One target terminal of a terminal action, observed just before delivery.
// At most one of `baseline` and `error` is present; `error` only for a
// reused terminal, whose agent should have been observable.
struct TargetTranscriptCapture {
  std::string action_id;
  std::string tile_id;
  bool reused = false;
  bool headless_worker = false;  // never observed
  std::optional<TranscriptBaseline> baseline;
  std::optional<std::string> error;
  bool operator==(const TargetTranscriptCapture&) const = default;
};

// The baselines of every target of the action `arguments` (its "__action"
// member names it), in the arguments' order; empty for actions that reach
// no agent. Never fails.
std::vector<TargetTranscriptCapture> capture_target_transcripts(const nlohmann::json& arguments,
                                                                std::string_view action_id);

// Poisons the TranscriptCache lock the way a failing holder would.
void poison_transcript_cache_for_tests();
// Poisons the AmpReplyCache lock the way a failing holder would.
void poison_amp_reply_cache_for_tests();
// Replaces both caches with empty, unpoisoned ones. No reader may run.
void reset_transcript_caches_for_tests();
// The entry the TranscriptCache holds for `path`, if any.
std::optional<TranscriptCacheEntry> transcript_cache_entry_for_tests(const std::filesystem::path& path);

}  // namespace jsonl
}  // namespace vorlith_cli_agents
