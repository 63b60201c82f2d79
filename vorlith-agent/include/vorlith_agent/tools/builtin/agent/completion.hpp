#pragma once
// Whether an agent that was handed a task has finished it, never taken
// from its own claims: its transcript now is compared with the baseline
// taken just before the task was delivered (the tile's record in
// `delivery::task_delivery_baselines()`), and the answer says what was
// compared. Also the small readers that name an agent tile's state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::tools::builtin::agent {

enum class CompletionVerdict { StillWorking, Done, Failed, Unverifiable };

// "still_working", "done", "failed" or "unverifiable".
std::string_view verdict_text(CompletionVerdict verdict);

struct CompletionObservation {
  CompletionVerdict verdict = CompletionVerdict::StillWorking;
  std::string reason;
  // From the delivery record.
  std::string tile_id;
  std::string dispatch_action_id;
  std::string target_generation;
  // The transcript state observed; absent when the observation failed.
  std::optional<std::string> state;
  // The newest assistant text; empty when there is none.
  std::string text;
  std::optional<std::uint64_t> baseline_revision;
  std::optional<std::uint64_t> observed_revision;

  bool operator==(const CompletionObservation&) const = default;

  // The tools' answer: keys in byte order, "completion_scope" always
  // "worker_turn", "task_postcondition" always "unverified", and the
  // evidence of what was compared.
  nlohmann::json to_json() const;
  // A tool result that carries it is an error exactly when the agent
  // failed or its completion cannot be verified.
  bool is_error() const {
    return verdict == CompletionVerdict::Failed || verdict == CompletionVerdict::Unverifiable;
  }
  ToolResult to_tool_result(std::string call_id) const;
};

// The completion of the task last delivered to `tile_id`; nothing when no
// delivery is on record for it (or the records' lock is poisoned). A
// verdict other than still_working settles that delivery: its record goes,
// unless a newer delivery to the tile replaced it meanwhile. Blocks on the
// outside programs that find the agent (tmux, ps), never on the records'
// lock while it does.
std::optional<CompletionObservation> observe_task_completion(std::string_view tile_id);

// The transcript state of the Claude or Codex agent running in the tile's
// tmux session; nothing for any other agent, or when anything on the way
// fails.
std::optional<std::string> resolve_tile_transcript_state(std::string_view tile_id);

// The tile's transcript state, else the state of the tile of that id in
// `snapshot`; nothing when neither knows it.
std::optional<std::string> tile_state(std::string_view tile_id, const vorlith_core::types::WorkspaceSnapshot* snapshot);

// Runs between the observation of a transcript and the settling of its
// delivery record, on the observing thread; none to clear.
void set_completion_settle_hook_for_tests(void (*hook)(std::string_view tile_id));

}  // namespace vorlith_agent::tools::builtin::agent
