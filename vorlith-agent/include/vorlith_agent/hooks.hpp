#pragma once
// Tool hooks: shell commands the user configures in hooks.json in the data
// root to run before a tool call (and let it through, refuse it or replace
// its input) and after it (only to observe). The file is read once per
// process, at the first hook call; a broken file disables every hook.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_agent::hooks {

inline constexpr std::string_view kLogTarget = "vorlith_agent::hooks";
inline constexpr int kHookTimeoutSeconds = 10;
// How much of each output of a hook is kept; the rest is read and dropped.
inline constexpr std::size_t kMaxHookOutputBytes = 1 << 20;
// How much of a result a post-hook sees in TOOL_RESULT, in characters.
inline constexpr std::size_t kMaxResultChars = 2000;

struct PreHookOutcome {
  enum class Kind { Allow, Deny, Transform };
  Kind kind = Kind::Allow;
  std::string reason;   // Deny
  nlohmann::json input; // Transform

  static PreHookOutcome allow() { return {}; }
  static PreHookOutcome deny(std::string reason) { return {Kind::Deny, std::move(reason), {}}; }
  static PreHookOutcome transform(nlohmann::json input) { return {Kind::Transform, {}, std::move(input)}; }
};

// Runs the matching pre-hooks in file order until one denies or
// transforms. May take up to 10 seconds per matching hook.
PreHookOutcome run_pre_tool_hooks(std::string_view tool, const nlohmann::json& input);

// Runs the matching post-hooks; their output and outcome are ignored.
void run_post_tool_hooks(std::string_view tool, const nlohmann::json& input, std::string_view content, bool is_error);

// Forgets the loaded configuration, so the next hook call reads hooks.json
// again.
void reset_for_tests();

}  // namespace vorlith_agent::hooks
