#include "vorlith_build/seams.hpp"
#include "vorlith_agent/tools/builtin/shell.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/utf8.hpp"

extern char** environ;

namespace vorlith_agent::tools::builtin::shell {
namespace {

// The host's environment without the variables that carry API keys, so
// that `env` in a command sends no key to the provider. The host withholds
// them from its environment at start; a process that did not (a test, a
// benchmark) still has them there.
std::vector<std::string> command_environment() {
  auto dropped = [](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (auto variable : vorlith_core::credential_words::kWithheldVariables)
      if (name == variable) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!dropped(*entry)) env.emplace_back(*entry);
  return env;
}

#if defined(VORLITH_TEST_SEAMS)
std::atomic<std::chrono::milliseconds::rep> g_test_timeout{0};
std::chrono::milliseconds command_timeout() {
  const auto timeout = g_test_timeout.load();
  return timeout != 0 ? std::chrono::milliseconds(timeout) : std::chrono::milliseconds(kCommandTimeout);
}
#else
std::chrono::milliseconds command_timeout() { return kCommandTimeout; }
#endif

}  // namespace

#if defined(VORLITH_TEST_SEAMS)
void set_command_timeout_for_tests(std::chrono::milliseconds timeout) { g_test_timeout.store(timeout.count()); }
#endif

ToolResult run_shell_command(std::string_view command, std::string_view cwd, std::string call_id,
                             const std::atomic<bool>* cancel) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "sh";
  launch.search_path = true;
  launch.argv = {"sh", "-c", std::string(command)};
  launch.env = command_environment();
  launch.cwd = std::string(cwd);
  launch.new_process_group = true;
  // A host that dies mid-command, however it dies, takes the command's
  // group with it.
  launch.group_dies_with_us = true;
  vorlith_platform::RunLimits limits;
  limits.timeout = command_timeout();
  // A process the command started outside its group may hold the outputs
  // open long after the command is done; its own status is the answer.
  limits.exit_grace = kOutputGrace;
  limits.max_stdout = kKeptOutputBytes;
  limits.max_stderr = kKeptOutputBytes;
  limits.cancel = cancel;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run)
    return ToolResult::error(std::move(call_id),
                             fmt::format("Command failed to start: {}", vorlith_platform::describe_os_error(run.error())));
  if (run->cancelled) return ToolResult::error(std::move(call_id), "Command cancelled by user.");
  if (run->timed_out)
    return ToolResult::error(std::move(call_id),
                             fmt::format("Command timed out after {}s (killed)", kCommandTimeout.count()));
  std::string output = vorlith_core::utf8::decode_lossy(run->out);
  if (!run->err.empty()) {
    output += "\n[stderr]: ";
    output += vorlith_core::utf8::decode_lossy(run->err);
  }
  output.resize(vorlith_core::utf8::first_chars(output, kMaxOutputChars).size());
  return {std::move(call_id), std::move(output), run->status != 0};
}

}  // namespace vorlith_agent::tools::builtin::shell
