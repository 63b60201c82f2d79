#include "vorlith_git/hardened_git.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/process.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/agent_git.hpp"

extern char** environ;

namespace vorlith_git {
namespace {

// How long a git that has exited may leave helpers holding its outputs.
constexpr std::chrono::milliseconds kExitGrace{100};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool removed(std::string_view name) {
  return std::find(std::begin(kHardenedRemovedVariables), std::end(kHardenedRemovedVariables), name) !=
         std::end(kHardenedRemovedVariables);
}

vorlith_platform::ProcessSpec git_process(const GitCommand& command) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "git";
  launch.search_path = true;
  launch.argv.reserve(command.args.size() + 1);
  launch.argv.emplace_back("git");
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.env = command.env;
  launch.cwd = command.directory;
  return launch;
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(bytes)));
}

}  // namespace

GitCommand& GitCommand::arg(std::string_view value) {
  args.emplace_back(value);
  return *this;
}

GitCommand& GitCommand::args_from(std::span<const std::string_view> values) {
  for (auto value : values) args.emplace_back(value);
  return *this;
}

GitCommand& GitCommand::set_env(std::string_view name, std::string_view value) {
  remove_env(name);
  env.push_back(fmt::format("{}={}", name, value));
  return *this;
}

GitCommand& GitCommand::remove_env(std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  return *this;
}

GitCommand hardened_command(std::string_view directory, std::optional<std::string_view> private_index) {
  GitCommand command;
  command.directory = std::string(directory);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = name_of(text);
    if (removed(name) || name == "GIT_NO_REPLACE_OBJECTS") continue;
    command.env.emplace_back(text);
  }
  command.env.emplace_back("GIT_NO_REPLACE_OBJECTS=1");
  command.args.reserve(2 * std::size(kHardenedSettings) + 8);
  for (auto setting : kHardenedSettings) {
    command.args.emplace_back("-c");
    command.args.emplace_back(setting);
  }
  if (private_index) command.set_env("GIT_INDEX_FILE", *private_index);
  return command;
}

std::expected<GitRunOutput, std::string> run_supervised(const GitCommand& command, std::size_t stdout_cap) {
  // Counted on the reading thread as the bytes arrive; the run looks at the
  // flag before every further read, so git is killed at once, not after it
  // has written everything.
  std::atomic<bool> over_cap{false};
  bool stdout_over = false;
  bool stderr_over = false;
  std::size_t stdout_seen = 0;
  std::size_t stderr_seen = 0;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = stdout_cap;
  limits.max_stderr = kGitStderrCap;
  limits.cancel = &over_cap;
  limits.exit_grace = kExitGrace;
  limits.on_output = [&](vorlith_platform::OutputStream stream, std::string_view chunk) {
    if (stream == vorlith_platform::OutputStream::Stdout) {
      stdout_seen += chunk.size();
      if (stdout_seen > stdout_cap) stdout_over = true;
    } else {
      stderr_seen += chunk.size();
      if (stderr_seen > kGitStderrCap) stderr_over = true;
    }
    if (stdout_over || stderr_over) over_cap.store(true, std::memory_order_release);
  };
  auto run = vorlith_platform::run_process(git_process(command), limits);
  if (!run) return std::unexpected(fmt::format("failed to execute git: {}", run.error().message()));
  if (stdout_over) return std::unexpected(std::string("git stdout exceeded configured cap"));
  if (stderr_over) return std::unexpected(std::string("git stderr exceeded configured cap"));
  return GitRunOutput{std::move(run->out), std::move(run->err), run->status};
}

std::expected<GitRunOutput, std::string> run_hardened(std::string_view directory,
                                                      std::initializer_list<std::string_view> args,
                                                      std::initializer_list<int> allowed_exits,
                                                      std::size_t stdout_cap) {
  auto command = hardened_command(directory);
  command.args_from(std::span<const std::string_view>(args.begin(), args.size()));
  auto run = run_supervised(command, stdout_cap);
  if (!run) return run;
  if (!run->exited_normally() ||
      std::find(allowed_exits.begin(), allowed_exits.end(), run->status) == allowed_exits.end())
    return std::unexpected(fmt::format("git command failed: {}", vorlith_core::utf8::decode_lossy(run->err)));
  return run;
}

std::expected<std::string, std::string> read_git_text(std::string_view directory,
                                                      std::initializer_list<std::string_view> args) {
  auto run = run_hardened(directory, args, {0}, kGitValueCap);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!vorlith_core::utf8::is_valid(run->out))
    return std::unexpected(std::string("Git returned non-UTF-8 identity data"));
  return std::string(vorlith_core::utf8::trim_white_space(run->out));
}

std::expected<std::string, std::string> run_plain(std::string_view directory,
                                                  std::initializer_list<std::string_view> args) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args_from(std::span<const std::string_view>(args.begin(), args.size()));
  auto launch = git_process(command);
  launch.env = std::nullopt;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  limits.max_stderr = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(fmt::format("failed to run git: {}", run.error().message()));
  if (run->status != 0) return std::unexpected(failure_text(run->out, run->err));
  return decoded_trimmed(run->out);
}

std::expected<std::string, std::string> read_git_value(std::string_view directory,
                                                       std::initializer_list<std::string_view> args) {
  return run_plain(directory, args);
}

}  // namespace vorlith_git
