#pragma once
// The cloud sandbox turn commands: a turn, its cancel, and the revoke of a
// conversation's agent session.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_cloud_sandbox/cloud_turn.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> cloud_sandbox_send_turn(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_chat::CloudSandboxSendTurnArgs args);
boost::asio::awaitable<BackendOutcome> cloud_sandbox_cancel_turn(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_chat::CloudSandboxCancelTurnArgs args);
boost::asio::awaitable<BackendOutcome> cloud_sandbox_revoke_session(
    BackendContext& ctx, vorlith_cloud_sandbox::cloud_chat::CloudSandboxRevokeSessionArgs args);

}  // namespace vorlith_host::router
