#pragma once
// Git as the front end's git methods and the workspace watcher run it: only
// the pinned executable, in a granted workspace opened by descriptor, with a
// cleared environment that forbids every prompt, in a process group of its
// own whose output is capped and which is killed whole at the deadline, on
// cancellation or past a cap. The workspace's state is read into a small
// summary whose hash tells one state from another.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorlith_git/safe_git.hpp"
#include "vorlith_persistence/profile/git_records.hpp"

namespace vorlith_git::host_git {

using Clock = std::chrono::steady_clock;

// Why a run or a reading gave no result; a kind only, never git's words.
enum class SafeGitError : std::uint8_t {
  ExecutableUnusable,
  ExecutableChanged,
  RepositoryRejected,
  InvalidInput,
  DeadlineReached,
  OutputLimit,
  Failed,
};
// The kind's name, for logs and test messages.
std::string_view error_name(SafeGitError error);

inline constexpr std::size_t kOutputCap = 65'536;
inline constexpr std::size_t kStatusEntryLimit = 10'000;
inline constexpr std::size_t kConfigFileLimit = 262'144;
inline constexpr std::size_t kBranchMaxBytes = 255;

struct SafeGitOutput {
  std::string out;
  std::string err;
  int status = 0;  // raw wait status; zero only for a clean exit with code 0
};

// Runs the pinned git with `args` in the directory `cwd_fd` (kept open by
// the caller). `isolate_config` also keeps git away from the system's and
// the user's configuration and from optional locks.
std::expected<SafeGitOutput, SafeGitError> run_safe_git(const SafeGit& git, int cwd_fd,
                                                        std::span<const std::string> args, Clock::time_point deadline,
                                                        const std::atomic<bool>& cancel, bool isolate_config);

struct GitStatusSnapshot {
  bool is_repo = false;
  std::string branch;
  std::uint64_t changed_count = 0;
  bool has_staged = false;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
  std::string state_hash;

  // The fixed snapshot of a directory outside any work tree.
  static GitStatusSnapshot not_a_repository();
  // {branch, changedCount, deletions, hasStaged, insertions, isRepo, stateHash}
  nlohmann::json to_json() const;
  bool operator==(const GitStatusSnapshot&) const = default;
};

// SHA-256 of the summary fields (the hash itself excluded), as hex.
std::string snapshot_state_hash(const GitStatusSnapshot& snapshot);

// Refuses a repository configuration file that would make git run
// something of the repository's choosing while its state is read.
std::expected<void, SafeGitError> check_repository_config(std::string_view bytes);

// The branch named by the first line of porcelain status output.
std::expected<std::string, SafeGitError> parse_branch_header(std::string_view line);

// Re-checks the granted workspace, screens its configuration, and reads its
// state with two git runs under `deadline` and `cancel`.
std::expected<GitStatusSnapshot, SafeGitError> inspect_status(
    const SafeGit& git, const vorlith_persistence::profile::RegisteredGitWorkspace& workspace,
    Clock::time_point deadline, const std::atomic<bool>& cancel);

// ---- the mutations the front end asks for

struct GitCommit {
  std::string message;
};
struct GitPush {};
struct GitPull {};
struct GitCreateBranch {
  std::string branch;
};
using GitMutation = std::variant<GitCommit, GitPush, GitPull, GitCreateBranch>;

// A commit message: 1 to 4,096 bytes, one line of printable bytes.
bool valid_commit_message(std::string_view message);
// A branch as asked for: 1 to 255 printable bytes, not an option.
bool valid_branch_request(std::string_view branch);

// What a mutation that ran to its end reports: git's own refusal is an
// outcome, not an error.
struct GitMutationOutcome {
  bool ok = false;
  std::string_view message;
  bool operator==(const GitMutationOutcome&) const = default;
};

// Runs the mutation with the user's own configuration and hooks in the
// re-checked workspace. A branch git's ref-format check refuses, or a
// message or branch that breaks its rule, is InvalidInput.
std::expected<GitMutationOutcome, SafeGitError> run_git_mutation(
    const SafeGit& git, const vorlith_persistence::profile::RegisteredGitWorkspace& workspace,
    const GitMutation& mutation, Clock::time_point deadline, const std::atomic<bool>& cancel);

}  // namespace vorlith_git::host_git
