#pragma once
// The six things the front end asks of a project's cloud terminal sandbox:
// its status (with the sandbox's diff statistics on request), its patch, a
// resync of the project into it, the coding agents' auth mode (switched
// live in the sandbox's tmux), the delivery of its changes into the user's
// repository, and its reset.
//
// Each operation resolves the command's cwd to the canonical project
// directory, takes the project's record and holds its lock until it
// answers, across every network call; destroying the operation's frame
// (the command dropped at its deadline) releases the lock, and the record
// keeps whatever the operation had written by then. Each answers its
// result object (keys in ascending order) or one error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {

struct CloudTerminalStatusArgs {
  std::string cwd;
  std::optional<std::string> cloud_access_token;
  std::optional<std::string> cloud_base_url;
  bool refresh_diff = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudTerminalStatusArgs;
    static const auto d = r::describe<R>(
        "CloudTerminalStatusArgs", r::UnknownKeys::Reject, r::field("cwd", &R::cwd),
        r::defaulted("refreshDiff", &R::refresh_diff), r::defaulted("cloudBaseUrl", &R::cloud_base_url),
        r::defaulted("cloudAccessToken", &R::cloud_access_token));
    return d;
  }
};

// The arguments of get diff, sync and reset.
struct CloudTerminalWorkspaceArgs {
  std::string cwd;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudTerminalWorkspaceArgs;
    static const auto d = r::describe<R>("CloudTerminalWorkspaceArgs", r::UnknownKeys::Reject,
                                         r::field("cwd", &R::cwd), r::defaulted("cloudBaseUrl", &R::cloud_base_url),
                                         r::defaulted("cloudAccessToken", &R::cloud_access_token));
    return d;
  }
};

struct CloudTerminalSetAuthModeArgs {
  std::string cwd;
  std::string auth_mode;
  std::optional<std::string> cloud_access_token;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> local_api_key;
  std::optional<std::string> local_provider;
  bool sync_local_credentials = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudTerminalSetAuthModeArgs;
    static const auto d = r::describe<R>(
        "CloudTerminalSetAuthModeArgs", r::UnknownKeys::Reject, r::field("cwd", &R::cwd),
        r::field("authMode", &R::auth_mode), r::defaulted("syncLocalCredentials", &R::sync_local_credentials),
        r::defaulted("localProvider", &R::local_provider), r::defaulted("localApiKey", &R::local_api_key),
        r::defaulted("cloudBaseUrl", &R::cloud_base_url), r::defaulted("cloudAccessToken", &R::cloud_access_token));
    return d;
  }
};

struct CloudTerminalDeliverArgs {
  std::string cwd;
  std::string mode;
  std::optional<std::string> branch_name;
  std::optional<std::string> commit_message;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_body;
  std::optional<std::string> cloud_access_token;
  std::optional<std::string> cloud_base_url;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudTerminalDeliverArgs;
    static const auto d = r::describe<R>(
        "CloudTerminalDeliverArgs", r::UnknownKeys::Reject, r::field("cwd", &R::cwd), r::field("mode", &R::mode),
        r::defaulted("branchName", &R::branch_name), r::defaulted("commitMessage", &R::commit_message),
        r::defaulted("prTitle", &R::pr_title), r::defaulted("prBody", &R::pr_body),
        r::defaulted("cloudBaseUrl", &R::cloud_base_url), r::defaulted("cloudAccessToken", &R::cloud_access_token));
    return d;
  }
};

using TerminalCommandResult = std::expected<nlohmann::json, std::string>;

// The canonical directory a command's cwd names: trimmed, absolute,
// existing and a directory. "cwd must not be empty", "cwd must be an
// absolute workspace path", "workspace directory unavailable: {}" or
// "cwd must identify a directory".
std::expected<std::filesystem::path, std::string> resolve_workspace_cwd(std::string_view cwd);

// `git diff --numstat` output summed: lines of exactly three tab-separated
// fields; a count that is not an unsigned decimal (the "-" of a binary
// file, an overflow) counts 0; paths trimmed, kept in order with repeats,
// an empty one counted but not listed.
struct NumstatSummary {
  std::vector<std::string> paths;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
};
NumstatSummary read_numstat(std::string_view output);

// The scripts only these commands run in the sandbox.
std::string_view diff_statistics_script();
std::string_view live_auth_switch_script(bool gateway);
std::string_view credential_permission_script();
std::string_view applied_local_rebaseline_script();

// Answers from the record without a network call, unless `refresh_diff`
// finds an active, connected sandbox: then its diff statistics are
// measured again (a failed measurement keeps the stored ones, silently).
boost::asio::awaitable<TerminalCommandResult> terminal_status(CloudTerminalStatusArgs args);

// The sandbox's patch against its baseline and its statistics, stored in
// the record; the empty answer, without a request, when no sandbox is active.
boost::asio::awaitable<TerminalCommandResult> terminal_get_diff(CloudTerminalWorkspaceArgs args);

// Leases (or creates) the sandbox and uploads the project again, keeping the
// sandbox's repository; the local HEAD becomes the baseline.
boost::asio::awaitable<TerminalCommandResult> terminal_sync_workspace(CloudTerminalWorkspaceArgs args);

// Records the mode at once; on an active sandbox also copies the local
// keys and agent credential files when asked, and switches the sandbox.
boost::asio::awaitable<TerminalCommandResult> terminal_set_auth_mode(CloudTerminalSetAuthModeArgs args);

// Delivers the sandbox's patch into the project (`mode` as the patch
// delivery takes it); after "apply_local" the sandbox commits what was
// delivered and the local HEAD becomes the baseline. `cancel` reaches the
// git and gh children of the delivery, `commit` the local apply.
boost::asio::awaitable<TerminalCommandResult> terminal_deliver(CloudTerminalDeliverArgs args,
                                                               cloud_chat::CancelFlag cancel = nullptr,
                                                               cloud_chat::SharedCommitPoint commit = nullptr);

// Forgets the lease and the statistics and revokes the agent session
// (best effort); never fails once the record is found.
boost::asio::awaitable<TerminalCommandResult> terminal_reset_sandbox(CloudTerminalWorkspaceArgs args);

}  // namespace vorlith_cloud_sandbox::cloud_pty
