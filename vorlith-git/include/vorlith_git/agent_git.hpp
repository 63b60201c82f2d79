#pragma once
// Git as the user runs it, for the agent's git tools: the "git" found on
// PATH, in the given directory, with the user's configuration, hooks and
// environment. Unlike the pinned runner these act in the user's working tree
// on the user's behalf. Two things differ from a terminal: git never asks
// for credentials on a terminal (GIT_TERMINAL_PROMPT=0), and the caller's
// cancel flag kills git's whole group, so a prompt or a dead remote cannot
// hold a turn. The queries that only look at a repository are the
// exception: a cloned repository's own configuration names programs git
// runs while it reads (a file system monitor hook, an external diff, a text
// conversion filter, a pager), so looking must not run them. Committing and
// creating a branch keep the user's hooks: they are the user's workflow.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vorlith_git {

// How much of each output of a user git run is kept; the rest is read and
// dropped, so a huge output never grows memory.
inline constexpr std::size_t kUserGitOutputCap = 64 * 1024;

// What a commit or branch creation tells the model, and whether git exited 0.
struct GitOutcome {
  std::string message;
  bool success = false;
  bool operator==(const GitOutcome&) const = default;
};

// A repository as the agent sees it; outside a repository all empty.
struct RepositorySummary {
  bool is_repo = false;
  std::string branch;
  std::uint32_t changed_count = 0;
  bool has_staged = false;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const RepositorySummary&) const = default;
};

// Settings given before the subcommand of every query that only reads:
// the repository's configuration can name no program that runs meanwhile.
inline constexpr std::array<std::string_view, 6> kReadOnlyGitSettings = {
    "-c", "core.fsmonitor=false", "-c", "diff.external=", "-c", "core.pager=cat"};
// Options of every reading "diff": no external diff driver, no text
// conversion filter, whatever the configuration or attributes say.
inline constexpr std::array<std::string_view, 2> kReadOnlyDiffOptions = {"--no-ext-diff", "--no-textconv"};

// Runs git with `args` (without "git") in `directory`, used as given (an
// empty one fails to start), input empty, no time limit. `on_output` sees all
// of both outputs. Fails with the system's error text when git cannot be
// started, or with "cancelled" when `cancel` was set before or while it ran.
std::expected<vorlith_platform::RunResult, std::string> run_user_git(
    std::string_view directory, const std::vector<std::string>& args, const std::atomic<bool>* cancel = nullptr,
    std::function<void(vorlith_platform::OutputStream, std::string_view)> on_output = {});

// run_user_git for a query that only reads the repository: the read-only
// settings come first, and a "diff" subcommand gets the read-only diff
// options right after it.
std::expected<vorlith_platform::RunResult, std::string> run_read_only_git(
    std::string_view directory, const std::vector<std::string>& args, const std::atomic<bool>* cancel = nullptr,
    std::function<void(vorlith_platform::OutputStream, std::string_view)> on_output = {});

// The two outputs decoded with replacement and trimmed; both present: standard
// output, a line feed, standard error; else the one present, else empty.
std::string failure_text(std::string_view out, std::string_view err);

// Never fails: each query that fails leaves its fields empty. Every query
// runs read-only.
RepositorySummary summarize_repository(std::string_view directory);

// "add -u" (its outcome ignored), then "commit -m". Fails only when the
// commit cannot be started: "Failed to run git commit: {}".
std::expected<GitOutcome, std::string> commit_tracked_changes(std::string_view directory, std::string_view message,
                                                              const std::atomic<bool>* cancel = nullptr);

// "checkout -b" with the name as one argument, exactly as given. Fails only
// when git cannot be started: "Failed to create branch: {}".
std::expected<GitOutcome, std::string> create_branch(std::string_view directory, std::string_view branch_name,
                                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace vorlith_git
