#pragma once
// Keeping a project's cloud terminal sandbox usable: reuse a recent lease,
// re-lease the session in use, adopt the project's running session or
// create one, and make sure the sandbox's /workspace holds the project;
// and the two workspace operations behind it, the upload of the project
// (fresh or resync) and the export of the sandbox's changes as a patch.
//
// The caller holds the project's record lock for the whole of each call.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {

// The sandbox's auth environment file for the auth mode.
std::string_view cloud_auth_mode_script(bool gateway);

// The scripts that rebuild /workspace from the uploaded archive.
std::string_view fresh_workspace_script();
std::string_view resync_workspace_script();

// "cloud-pty:" and the project directory's last component ("workspace"
// when it has none or it is not UTF-8).
std::string cloud_terminal_label(const std::filesystem::path& project_dir);

// Terminal output of an interactive cloud terminal.
using OutputSink = std::function<void(std::string_view bytes)>;

// The lease to use for the record's project, or the failure's text (a lease
// failure is also kept as the record's last error). `record` must stay
// locked until the task ends. `now` is the monotonic instant the reuse rule
// compares the cached lease with.
boost::asio::awaitable<std::expected<PtyLease, std::string>> ensure_cloud_terminal_lease(
    CloudSandboxFields& record, std::optional<std::string> base_url_override,
    std::optional<std::string> credential_override, vorlith_http::Client client, bool force, OutputSink sink,
    std::chrono::steady_clock::time_point now);

// The sandbox's uncommitted work as a binary patch ("" without a repository
// or changes).
boost::asio::awaitable<std::expected<std::string, std::string>> cloud_terminal_get_diff(vorlith_http::Client client,
                                                                                       PtyLease lease);

// Uploads the project and the auth environment and rebuilds /workspace.
boost::asio::awaitable<std::expected<void, std::string>> cloud_terminal_sync_workspace(
    vorlith_http::Client client, PtyLease lease, std::filesystem::path project_dir, bool gateway, bool resync);

}  // namespace vorlith_cloud_sandbox::cloud_pty
