/*
 * Runs configured shell commands around tool calls. The configuration is loaded from hooks.json on
 * first use and kept for the life of the process. Hooks that run before a tool can let the call
 * pass, replace its input or deny it; those that run after it only observe. Both kinds share one
 * runner, which hands over the call's details as environment variables and turns every failure
 * into a logged "no output".
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/hooks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vorlith_agent::hooks {
namespace {

namespace record = vorlith_core::record;
using vorlith_core::log::info;
using vorlith_core::log::warn;

// Pairs a tool name, or "*" for every tool, with the shell command to run for it.
struct HookEntry {
  std::string tool;
  std::string command;

  static const auto& record_description() {
    static const auto d = record::describe<HookEntry>("HookEntry", record::UnknownKeys::Skip,
                                                      record::field("tool", &HookEntry::tool),
                                                      record::field("command", &HookEntry::command));
    return d;
  }
};

// Either list may be left out: a file with only post_tool_use loads with an empty pre_tool_use.
struct HookConfig {
  std::vector<HookEntry> pre_tool_use;
  std::vector<HookEntry> post_tool_use;

  static const auto& record_description() {
    static const auto d = record::describe<HookConfig>(
        "HookConfig", record::UnknownKeys::Skip, record::defaulted("pre_tool_use", &HookConfig::pre_tool_use),
        record::defaulted("post_tool_use", &HookConfig::post_tool_use));
    return d;
  }
};

// What a pre-hook prints. A null input or reason counts as missing.
struct PreHookResult {
  std::string action;
  std::optional<nlohmann::json> input;
  std::optional<std::string> reason;

  static const auto& record_description() {
    static const auto d = record::describe<PreHookResult>(
        "PreHookResult", record::UnknownKeys::Skip, record::field("action", &PreHookResult::action),
        record::field("input", &PreHookResult::input), record::field("reason", &PreHookResult::reason));
    return d;
  }
};

// The configuration moves once from "not loaded" to loaded (a config, or
// none: hooks disabled) and is then read without the lock.
struct Loaded {
  std::optional<HookConfig> config;
};

// Held while loading or resetting, not while reading a loaded configuration.
std::mutex load_mutex;
// Null means not loaded yet. The release store in config() pairs with the acquire loads, so a
// thread that sees the pointer also sees the complete object behind it.
std::atomic<const Loaded*> loaded{nullptr};

// No data root, no file, an unreadable file and a parse error all give none. config() keeps that
// answer too, so a corrected file is not picked up until the process restarts.
std::optional<HookConfig> load_hook_config() {
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) return std::nullopt;
  const auto path = *root / "hooks.json";
  struct stat st {};
  // Tested apart from reading, so that a missing file is logged as an ordinary state and not as a
  // parse failure.
  if (::stat(path.c_str(), &st) != 0) {
    info(kLogTarget, "[hooks] No hooks.json found at {} — hooks disabled (app restart required after creating)",
         path.string());
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file || !vorlith_core::utf8::is_valid(text.view())) return std::nullopt;
  auto config = record::from_text<HookConfig>(text.view());
  if (!config) {
    warn(kLogTarget, "[hooks] Failed to parse hooks.json: {}", config.error().display());
    return std::nullopt;
  }
  info(kLogTarget, "[hooks] Loaded hooks config from {}", path.string());
  return std::move(*config);
}

// Loaded once per process; the first callers wait for the first load.
const std::optional<HookConfig>& config() {
  if (const auto* done = loaded.load(std::memory_order_acquire)) return done->config;
  std::lock_guard lock(load_mutex);
  // Second look, now under the lock: a thread that waited here while another loaded takes that
  // result instead of reading the file again.
  if (const auto* done = loaded.load(std::memory_order_acquire)) return done->config;
  // Never freed: readers hold no lock.
  const auto* fresh = new Loaded{load_hook_config()};
  loaded.store(fresh, std::memory_order_release);
  return fresh->config;
}

using Variables = std::vector<std::pair<std::string_view, std::string>>;

// The host's environment with the hook variables added or replaced.
std::vector<std::string> hook_environment(const Variables& variables) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // For an entry without "=", find returns npos and the whole text is taken as the name.
    auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [variable, value] : variables) replaced = replaced || name == variable;
    // Inherited entries with a hook variable's name are dropped, not just followed by the new one:
    // with two TOOL_NAME entries, the one a program sees would depend on how it searches.
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [variable, value] : variables) env.push_back(fmt::format("{}={}", variable, value));
  return env;
}

// Bytes that are not valid UTF-8 become an empty string, which a pre-hook's caller treats as no
// answer.
std::string valid_text(std::string_view bytes) {
  return vorlith_core::utf8::is_valid(bytes) ? std::string(bytes) : std::string();
}

// Runs one hook command: its output, or none when it could not run,
// failed or timed out (each logged). The hook leads its own process group,
// which is killed whole at the deadline; both outputs are drained while it
// runs, and it reads nothing but /dev/null.
std::optional<std::string> run_hook_command(const std::string& command, const Variables& variables) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "sh";
  launch.search_path = true;
  // The command is a single argument to -c, so pipes and quoting in it work as in a shell. Tool
  // name and input travel in the environment and are not pasted into this text.
  launch.argv = {"sh", "-c", command};
  launch.env = hook_environment(variables);
  launch.new_process_group = true;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(kHookTimeoutSeconds);
  limits.max_stdout = kMaxHookOutputBytes;
  limits.max_stderr = kMaxHookOutputBytes;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) {
    warn(kLogTarget, "[hooks] Failed to spawn hook: {}", vorlith_platform::describe_os_error(run.error()));
    return std::nullopt;
  }
  // Looked at before the status, so that a hook killed at the deadline is logged as a timeout and
  // not as an ordinary failure.
  if (run->timed_out) {
    warn(kLogTarget, "[hooks] Hook timed out after {}s, killed: {}", kHookTimeoutSeconds, command);
    return std::nullopt;
  }
  if (run->status != 0) {
    warn(kLogTarget, "[hooks] Hook failed: {}", vorlith_core::utf8::trim_white_space(valid_text(run->err)));
    return std::nullopt;
  }
  return valid_text(run->out);
}

// Names are compared whole and by case. Only a lone "*" is a wildcard; "Read*" matches just a tool
// with that exact name.
bool matches(const HookEntry& entry, std::string_view tool) { return entry.tool == "*" || entry.tool == tool; }

std::string input_text(const nlohmann::json& input) {
  return vorlith_core::json::dump_compact_strict(input).value_or(std::string());
}

}  // namespace

// Matching hooks run in file order until one answers transform or deny. If the first prints
// nothing and the second prints {"action":"deny"}, the call is denied with "Denied by hook" and a
// third never starts. Any other action moves on to the next hook, and the call is allowed when
// none decides.
PreHookOutcome run_pre_tool_hooks(std::string_view tool, const nlohmann::json& input) {
  const auto& loaded_config = config();
  if (!loaded_config) return PreHookOutcome::allow();
  // Built once, so each hook in the loop sees the same original input.
  const Variables variables = {{"TOOL_NAME", std::string(tool)}, {"TOOL_INPUT", input_text(input)}};
  for (const auto& entry : loaded_config->pre_tool_use) {
    if (!matches(entry, tool)) continue;
    info(kLogTarget, "[hooks] Running pre-hook for {}: {}", tool, entry.command);
    auto output = run_hook_command(entry.command, variables);
    if (!output) continue;
    auto text = vorlith_core::utf8::trim_white_space(*output);
    if (text.empty()) continue;
    auto result = record::from_text<PreHookResult>(text);
    if (!result) {
      warn(kLogTarget, "[hooks] Pre-hook returned non-JSON output, ignoring");
      continue;
    }
    if (result->action == "transform") {
      if (result->input) return PreHookOutcome::transform(std::move(*result->input));
      warn(kLogTarget, "[hooks] Pre-hook returned 'transform' without 'input' field, treating as allow");
      continue;
    }
    if (result->action == "deny") return PreHookOutcome::deny(result->reason.value_or("Denied by hook"));
  }
  return PreHookOutcome::allow();
}

void run_post_tool_hooks(std::string_view tool, const nlohmann::json& input, std::string_view content, bool is_error) {
  const auto& loaded_config = config();
  if (!loaded_config) return;
  // The result is cut by characters, not bytes, so a multi-byte character is not split. TOOL_ERROR
  // is spelled out as true or false.
  const Variables variables = {
      {"TOOL_NAME", std::string(tool)},
      {"TOOL_INPUT", input_text(input)},
      {"TOOL_RESULT", std::string(vorlith_core::utf8::first_chars(content, kMaxResultChars))},
      {"TOOL_ERROR", is_error ? "true" : "false"}};
  for (const auto& entry : loaded_config->post_tool_use) {
    if (!matches(entry, tool)) continue;
    info(kLogTarget, "[hooks] Running post-hook for {}: {}", tool, entry.command);
    // The output is dropped, so a failing post-hook leaves its log line and the remaining hooks
    // still run.
    run_hook_command(entry.command, variables);
  }
}

#ifdef VORLITH_TEST_SEAMS
void reset_for_tests() {
  // Waits for a load in progress, whose late store would otherwise undo the reset.
  std::lock_guard lock(load_mutex);
  // The old value stays allocated (a reader may still hold it) and
  // reachable.
  static auto* retired = new std::vector<const Loaded*>();
  // With the pointer null again, the next call to config() rereads the file.
  retired->push_back(loaded.exchange(nullptr, std::memory_order_acq_rel));
}
#endif

}  // namespace vorlith_agent::hooks
