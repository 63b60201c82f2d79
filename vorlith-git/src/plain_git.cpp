/*
 * Runs git in a process group of its own and hands back its result, its exit status or an error.
 * Runs given as an argument list all go through run_plain_git, which caps the output, sets no
 * practical time limit and reports a cancelled run as an error. run_git_with_limits takes a
 * prepared command and the caller's own limits instead.
 */
#include "plain_git.hpp"

#include <unistd.h>

#include <chrono>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

namespace {

// Its own group, so the hooks git starts are ended with it; the group also
// ends when the host ends, however it ends.
vorlith_platform::ProcessSpec in_own_group(vorlith_platform::ProcessSpec launch) {
  launch.new_process_group = true;
  launch.group_dies_with_us = true;
  return launch;
}

// The launch is built from the command first and its env cleared after, so whatever environment
// git_process set does not stay in it.
vorlith_platform::ProcessSpec plain_process(std::string_view directory, const std::vector<std::string>& args) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args = args;
  auto launch = git_process(command);
  launch.env = std::nullopt;
  return in_own_group(std::move(launch));
}

// One error for both moments a cancel can show: before the launch and during the run.
std::unexpected<std::error_code> canceled() {
  return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

// A nonzero exit of git is not an error here: it comes back in the result's status, for the caller
// to judge.
std::expected<vorlith_platform::RunResult, std::error_code> run_plain_git(std::string_view directory,
                                                                          const std::vector<std::string>& args,
                                                                          std::optional<std::string> input,
                                                                          const std::atomic<bool>* cancel) {
  // A flag that is already set starts no process at all.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return canceled();
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = kPlainOutputCap;
  limits.max_stderr = kPlainOutputCap;
  limits.stdin_data = std::move(input);
  limits.cancel = cancel;
  // git removes its lock files when asked to end; SIGKILL would leave them.
  limits.stop_grace = kPlainStopGrace;
  auto run = vorlith_platform::run_process(plain_process(directory, args), limits);
  if (!run) return std::unexpected(run.error());
  // A run stopped by the flag still comes back as a result; without this check its status would
  // pass for git's own answer.
  if (run->cancelled) return canceled();
  return run;
}

std::expected<vorlith_platform::RunResult, std::error_code> run_plain_command(std::string_view directory,
                                                                              const std::vector<std::string>& args,
                                                                              const std::atomic<bool>* cancel) {
  return run_plain_git(directory, args, std::nullopt, cancel);
}

GitCommand plain_command(std::string_view directory) {
  GitCommand command;
  command.directory = std::string(directory);
  // The list ends at a null entry, and environ itself may be null, so both are tested before an
  // entry is read.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) command.env.emplace_back(*entry);
  return command;
}

// Unlike run_plain_git, this leaves a cancelled run as a result, so the caller has to look at its
// cancelled field.
std::expected<vorlith_platform::RunResult, std::error_code> run_git_with_limits(
    const GitCommand& command, const vorlith_platform::RunLimits& limits) {
  return vorlith_platform::run_process(in_own_group(git_process(command)), limits);
}

std::expected<int, std::error_code> run_plain_git_status(std::string_view directory,
                                                         const std::vector<std::string>& args,
                                                         const std::atomic<bool>* cancel) {
  auto run = run_plain_git(directory, args, std::nullopt, cancel);
  if (!run) return std::unexpected(run.error());
  return run->status;
}

// The views point into `text`, which must outlive them. "a\nb\n" gives two lines and empty text
// gives none, but "a\nb" gives nullopt: a last line without its newline may have been cut short.
std::optional<std::vector<std::string_view>> split_terminated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vorlith_git
