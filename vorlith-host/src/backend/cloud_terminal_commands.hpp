/*
 * Declares the coroutines that hand a worker's cloud requests to the sandbox component and return
 * its JSON answer or failure text. The dispatcher's rows bind them to command names and read the
 * argument record before the body starts. The patch delivery is bound through `taking`, which
 * moves the strings out of the context's arguments; the others use `reading`. Records come by
 * value, while the context is a reference and must outlive the coroutine.
 */
#pragma once
// The cloud terminal commands of a project's sandbox and the delivery of a
// cloud patch into the user's repository.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_cloud_sandbox/terminal_commands.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> cloud_terminal_status(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalStatusArgs args);
boost::asio::awaitable<BackendOutcome> cloud_terminal_get_diff(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalWorkspaceArgs args);
boost::asio::awaitable<BackendOutcome> cloud_terminal_sync_workspace(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalWorkspaceArgs args);
boost::asio::awaitable<BackendOutcome> cloud_terminal_reset_sandbox(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalWorkspaceArgs args);
boost::asio::awaitable<BackendOutcome> cloud_terminal_set_auth_mode(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalSetAuthModeArgs args);
boost::asio::awaitable<BackendOutcome> cloud_terminal_deliver(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_pty::CloudTerminalDeliverArgs args);
boost::asio::awaitable<BackendOutcome> cloud_sandbox_deliver_patch(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_chat::CloudSandboxDeliverPatchArgs args);

}  // namespace vorlith_host::router
