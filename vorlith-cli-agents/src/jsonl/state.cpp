// One state word for what an agent is doing now, from its transcript's
// scan state (Claude, Codex) or its thread document (Amp).
#include <nlohmann/json.hpp>

#include "jsonl/transcript_cache.hpp"
#include "vorlith_cli_agents/jsonl.hpp"

namespace vorlith_cli_agents::jsonl {
namespace {

std::string_view claude_state(const TranscriptScanState& scan) {
  const std::string& type = scan.last_record_type;
  if (type == "user") return "working";
  if (type == "assistant") return scan.tool_use_pending ? "working" : "stopped";
  return "idle";
}

std::string_view codex_state(const TranscriptScanState& scan) {
  const std::string& event = scan.last_event;
  if (event == "error" || event == "turn_aborted") return "failed";
  if (event == "task_started" || event == "turn_started" || event == "user_message" || event == "agent_message")
    return "working";
  if (event == "task_complete" || event == "turn_complete") return "completed";
  if (event == "ri_message") return "stopped";
  if (event == "ri_reasoning" || event == "ri_function_call" || event == "ri_function_call_output") return "working";
  return "idle";
}

}  // namespace

std::string_view derive_transcript_state(AgentKind kind, const TranscriptScanState& scan) {
  switch (kind) {
    case AgentKind::Amp:
    case AgentKind::OpenCode: return "idle";
    case AgentKind::Claude: return claude_state(scan);
    case AgentKind::Codex:
    case AgentKind::Other: return codex_state(scan);
  }
  return "idle";
}

namespace detail {

StateReading read_state(const std::filesystem::path& path, AgentKind kind) {
  auto pass = incremental_pass(path, ReaderPair::State, {});
  if (!pass) return StateReading{TranscriptState{"idle", false}, std::nullopt};
  return StateReading{
      TranscriptState{std::string(derive_transcript_state(kind, pass->scan)), pass->scan.has_typed_records},
      pass->scan.closed_turn_started_ms};
}

}  // namespace detail

TranscriptState read_transcript_state(const std::filesystem::path& path, AgentKind kind) {
  return detail::read_state(path, kind).state;
}

std::string_view amp_thread_state(const nlohmann::json& thread) {
  if (!thread.is_object()) return "idle";
  auto messages = thread.find("messages");
  if (messages == thread.end() || !messages->is_array() || messages->empty()) return "idle";
  const auto& last = messages->back();
  if (!last.is_object()) return "idle";
  auto role = last.find("role");
  if (role == last.end() || !role->is_string()) return "idle";
  const auto& who = role->get_ref<const std::string&>();
  if (who == "user") return "working";
  if (who != "assistant") return "idle";
  auto state = last.find("state");
  if (state == last.end() || !state->is_object()) return "working";
  auto type = state->find("type");
  if (type == state->end() || !type->is_string()) return "working";
  const auto& word = type->get_ref<const std::string&>();
  if (word.empty() || word == "streaming") return "working";
  if (word == "complete") {
    auto reason = state->find("stopReason");
    const bool tool_use = reason != state->end() && reason->is_string() && reason->get_ref<const std::string&>() == "tool_use";
    return tool_use ? "working" : "completed";
  }
  if (word == "error" || word == "failed" || word == "aborted" || word == "errored" || word == "cancelled" ||
      word == "interrupted")
    return "failed";
  return "idle";
}

}  // namespace vorlith_cli_agents::jsonl
