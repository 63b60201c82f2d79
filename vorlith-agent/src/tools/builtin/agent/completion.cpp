/*
 * Judges whether the task delivered to a tile has finished, by comparing the agent's transcript
 * now with a baseline captured for that delivery. observe_task_completion rules out the cases that
 * cannot be compared, works out whether the transcript advanced and whether its reply is fresh,
 * and leaves the verdict to decide. A final verdict retires the delivery record, while
 * StillWorking keeps it for the next look. Two further functions report a tile's plain state,
 * without regard to any delivery.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <utility>

#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_cli_agents/jsonl.hpp"

namespace vorlith_agent::tools::builtin::agent {
namespace {

namespace jsonl = vorlith_cli_agents::jsonl;
using nlohmann::json;

constexpr std::string_view kNoNewerRecord = "No transcript record newer than the confirmed task delivery";
constexpr std::string_view kAdvancedNotFresh = "Agent transcript advanced, but no fresh assistant response is complete";

#ifdef VORLITH_TEST_SEAMS
// Null means no hook. It is atomic so that a test can set it while another thread is observing.
std::atomic<void (*)(std::string_view)> g_settle_hook{nullptr};
#endif

// The state's verdict once the transcript was observed.
std::pair<CompletionVerdict, std::string> decide(std::string_view state, bool advanced, bool fresh) {
  using enum CompletionVerdict;
  // "stopped" needs an advanced transcript as well, since the stop may date from before the
  // delivery. With state "completed", a new reply gives Done; a changed revision with the old
  // reply gives StillWorking, as does no change at all, each with its own reason.
  if (state == "completed" || (state == "stopped" && advanced)) {
    if (fresh) return {Done, "Fresh assistant response reached a terminal worker state"};
    return {StillWorking, std::string(advanced ? kAdvancedNotFresh : kNoNewerRecord)};
  }
  // A failure without a newer record may be left over from before the task, so it falls through to
  // StillWorking.
  if (state == "failed" && advanced) return {Failed, "Fresh Agent failure record observed"};
  // The remaining states never finish a task, "idle" included; the reason names the first thing
  // lacking, or else the state itself.
  if (!advanced) return {StillWorking, std::string(kNoNewerRecord)};
  if (!fresh) return {StillWorking, std::string(kAdvancedNotFresh)};
  return {StillWorking, fmt::format("Agent is {}", state)};
}

}  // namespace

std::string_view verdict_text(CompletionVerdict verdict) {
  switch (verdict) {
    case CompletionVerdict::StillWorking:
      return "still_working";
    case CompletionVerdict::Done:
      return "done";
    case CompletionVerdict::Failed:
      return "failed";
    case CompletionVerdict::Unverifiable:
      return "unverifiable";
  }
  // Reached only by a value outside the enumerators, which is reported as unverifiable.
  return "unverifiable";
}

json CompletionObservation::to_json() const {
  // An unknown revision becomes null rather than 0, so the key is present and the two cases stay
  // distinct.
  auto optional_number = [](const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); };
  json evidence = json::object();
  evidence["kind"] = verdict == CompletionVerdict::StillWorking ? "dispatch_fence" : "fresh_agent_transcript";
  evidence["target_generation"] = target_generation;
  evidence["baseline_revision"] = optional_number(baseline_revision);
  evidence["observed_revision"] = optional_number(observed_revision);
  evidence["reason"] = reason;
  json out = json::object();
  out["status"] = verdict_text(verdict);
  out["tile_id"] = tile_id;
  out["dispatch_action_id"] = dispatch_action_id;
  out["state"] = state ? json(*state) : json(nullptr);
  out["text"] = text;
  // These two are fixed whatever the verdict: the result speaks for the worker's turn, not for
  // whether the task's goal was met.
  out["completion_scope"] = "worker_turn";
  out["task_postcondition"] = "unverified";
  out["evidence"] = std::move(evidence);
  return out;
}

ToolResult CompletionObservation::to_tool_result(std::string call_id) const {
  ToolResult result = ToolResult::json(std::move(call_id), to_json());
  result.is_error = is_error();
  return result;
}

// nullopt means that no delivery is on record for the tile, and await_agents then judges by state
// instead. With a record there is an observation, even if the transcript cannot be read.
std::optional<CompletionObservation> observe_task_completion(std::string_view tile_id) {
  auto& records = delivery::task_delivery_baselines();
  const auto record = records.get(tile_id);
  if (!record) return std::nullopt;
  const auto& capture = record->baseline;
  CompletionObservation out;
  out.tile_id = capture.tile_id;
  out.dispatch_action_id = capture.action_id;
  out.target_generation = record->result_generation;
  const auto& baseline = capture.baseline;
  if (baseline) out.baseline_revision = baseline->revision;

  // All returns below go through here. It captures by reference, so verdict and reason must be set
  // before the call. The action id is passed along to name the delivery being retired, not just
  // the tile.
  auto settle = [&]() -> CompletionObservation {
#ifdef VORLITH_TEST_SEAMS
    if (auto* hook = g_settle_hook.load()) hook(tile_id);
#endif
    if (out.verdict != CompletionVerdict::StillWorking) records.retire(tile_id, out.dispatch_action_id);
    return out;
  };

  if (capture.headless_worker) {
    out.reason = "Headless Codex workers must be observed with collect_worker";
    return settle();
  }
  // No observation was made before the delivery although the terminal was
  // an agent's already: nothing to tell a fresh answer from an old one.
  if (!baseline && (capture.error || capture.reused)) {
    out.verdict = CompletionVerdict::Unverifiable;
    out.reason = fmt::format("Pre-delivery transcript baseline was unavailable: {}",
                             capture.error ? *capture.error : std::string("unknown transcript error"));
    return settle();
  }
  auto observed = jsonl::observe_agent_transcript(tile_id);
  if (!observed) {
    // Without a verifier a later look is no use, so that verdict is final. Other errors may pass,
    // and the record is kept for another try.
    out.verdict = observed.error().code == jsonl::ObservationError::Code::NoVerifier ? CompletionVerdict::Unverifiable
                                                                                      : CompletionVerdict::StillWorking;
    out.reason = observed.error().display();
    return settle();
  }
  out.state = observed->state;
  out.text = observed->reply;
  out.observed_revision = observed->revision;
  // Revisions and hashes mean something only within one transcript, so another agent kind or file
  // ends the comparison. Comparing as paths ignores doubled separators: "a//b" equals "a/b".
  if (baseline && (observed->kind != baseline->kind ||
                   std::filesystem::path(observed->transcript_path) != std::filesystem::path(baseline->transcript_path))) {
    out.verdict = CompletionVerdict::Failed;
    out.reason = "Agent transcript identity changed after task delivery";
    return settle();
  }
  // The test is for difference, not growth: from baseline 12, both 15 and 3 count as advanced, and
  // 12 does not. Without a baseline, any revision but 0 does.
  const bool advanced = baseline ? observed->revision != baseline->revision : observed->revision != 0;
  // The fingerprint is there exactly when the text holds more than white space.
  const auto& fingerprint = observed->reply_hash;
  // A reply with the baseline's hash is taken for the old one. If there was no baseline or it had
  // no reply, any reply that is not blank is fresh.
  const bool fresh = fingerprint && !(baseline && baseline->reply_hash && *baseline->reply_hash == *fingerprint);
  auto [verdict, reason] = decide(observed->state, advanced, fresh);
  out.verdict = verdict;
  out.reason = std::move(reason);
  return settle();
}

std::optional<std::string> resolve_tile_transcript_state(std::string_view tile_id) {
  const auto transcript = resolve_tile_jsonl(tile_id);
  if (!transcript) return std::nullopt;
  return jsonl::read_transcript_state(transcript->path, transcript->kind).state;
}

// The transcript is read at the time of the call, so it is preferred to the snapshot, which serves
// only when no transcript can be resolved.
std::optional<std::string> tile_state(std::string_view tile_id, const vorlith_core::types::WorkspaceSnapshot* snapshot) {
  if (auto state = resolve_tile_transcript_state(tile_id)) return state;
  if (snapshot == nullptr) return std::nullopt;
  for (const auto& tile : snapshot->tiles)
    if (tile.id == tile_id) return tile.state;
  return std::nullopt;
}

#ifdef VORLITH_TEST_SEAMS
void set_completion_settle_hook_for_tests(void (*hook)(std::string_view tile_id)) { g_settle_hook.store(hook); }
#endif

}  // namespace vorlith_agent::tools::builtin::agent
