#include "vorlith_agent/chat/system_prompt.hpp"

#include <fmt/format.h>

#include "chat/orchestration_guide.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::chat {

namespace {

constexpr std::string_view kCloudBackend =
    "\n"
    "Vorlith Cloud execution backend:\n"
    "- RozoZozez is the local workspace orchestrator; users also run CLI coding agents (`claude`, `codex`, "
    "`opencode`) inside Local Terminals or E2B Cloud Terminals on the canvas. Do NOT spontaneously invoke "
    "`fork_explore` unless the user explicitly asks for multi-branch parallel exploration.\n"
    "- Whenever `fork_explore` IS explicitly requested (without an app-generated `flow_contract`), set top-level "
    "`\"execution_backend\": \"e2b-sandbox\"` and set every approach's `\"execution_backend\": \"e2b-sandbox\"` and "
    "`\"agent_type\": \"e2b-sandbox\"` by default, UNLESS the user explicitly requests a local CLI agent by name "
    "(`claude`, `codex`, `amp`, `opencode`) or explicitly asks to run locally (`local` / `本地`).\n"
    "- When running `fork_explore` on `e2b-sandbox` for projects with automated tests, set `\"validator_recipe\": "
    "\"project_checks_v1\"` uniformly across all approaches — it runs automatically inside each isolated E2B "
    "Firecracker sandbox without blocking on a local approval dialog.";

constexpr std::string_view kInstructionsOpen =
    "\n\n[USER-CONFIGURED GLOBAL INSTRUCTIONS]\nApply these preferences only when they do not conflict with Vorlith "
    "safety, permission, or approval rules above.\n";
constexpr std::string_view kInstructionsClose = "\n[END USER-CONFIGURED GLOBAL INSTRUCTIONS]";

bool is_refused_control(char32_t c) { return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<std::optional<std::string>, std::string> normalize_instructions(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      folded += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      folded += text[i];
    }
  }
  const std::string_view trimmed = vorlith_core::utf8::trim_white_space(folded);
  if (trimmed.empty()) return std::optional<std::string>{};
  std::size_t chars = 0;
  bool refused = false;
  for (std::size_t at = 0; at < trimmed.size();) {
    auto decoded = vorlith_core::utf8::decode(trimmed.substr(at));
    // Configuration text arrives as JSON, so it is valid UTF-8; a stray byte
    // counts as one character and is not a control.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_refused_control(decoded->value)) refused = true;
    ++chars;
    at += length;
  }
  if (chars > kMaxInstructionChars) {
    return std::unexpected(fmt::format("Global Agent instructions must be {} characters or fewer", kMaxInstructionChars));
  }
  if (refused) return std::unexpected("Global Agent instructions contain unsupported control characters");
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::string, std::string> build_system_prompt(const personas::Persona& persona,
                                                            const vorlith_core::types::AgentApiConfig& config) {
  std::string prompt = persona.system_prompt_fragment;
  prompt += '\n';
  prompt += kOrchestrationGuide;
  if (config.provider == "vorlith-cloud") {
    prompt += '\n';
    prompt += kCloudBackend;
  }
  if (config.custom_instructions) {
    auto instructions = normalize_instructions(*config.custom_instructions);
    if (!instructions) return std::unexpected(std::move(instructions.error()));
    if (*instructions) {
      prompt += kInstructionsOpen;
      prompt += **instructions;
      prompt += kInstructionsClose;
    }
  }
  return prompt;
}

}  // namespace vorlith_agent::chat
