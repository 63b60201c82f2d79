#include "plain_git.hpp"

#include <sys/wait.h>

#include <chrono>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

namespace {

vorlith_platform::ProcessSpec plain_process(std::string_view directory, const std::vector<std::string>& args) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args = args;
  auto launch = git_process(command);
  launch.env = std::nullopt;
  return launch;
}

}  // namespace

std::expected<vorlith_platform::RunResult, std::error_code> run_plain_git(std::string_view directory,
                                                                          const std::vector<std::string>& args,
                                                                          std::optional<std::string> input) {
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = kPlainOutputCap;
  limits.max_stderr = kPlainOutputCap;
  limits.stdin_data = std::move(input);
  return vorlith_platform::run_process(plain_process(directory, args), limits);
}

std::expected<int, std::error_code> run_plain_git_status(std::string_view directory,
                                                         const std::vector<std::string>& args) {
  auto child = vorlith_platform::spawn_process(
      plain_process(directory, args),
      {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null});
  if (!child) return std::unexpected(child.error());
  auto raw = child->reap_raw();
  if (!raw) return std::unexpected(raw.error());
  if (WIFEXITED(*raw)) return WEXITSTATUS(*raw);
  if (WIFSIGNALED(*raw)) return -WTERMSIG(*raw);
  return *raw;
}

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
