// Each command reads its record and makes its one call into the cloud chat
// component, whose answer or failure text goes back unchanged; a turn's
// events reach the front end as host events.
#include "backend/cloud_turn_commands.hpp"

#include <utility>

#include "backend/params.hpp"
#include "vorlith_cloud_sandbox/cloud_turn.hpp"
#include "vorlith_host/services.hpp"

namespace vorlith_host::router {
namespace cloud_chat = vorlith_cloud_sandbox::cloud_chat;
using boost::asio::awaitable;

awaitable<BackendOutcome> cloud_sandbox_send_turn(BackendContext& ctx, cloud_chat::CloudSandboxSendTurnArgs args) {
  co_return co_await cloud_chat::send_turn(std::move(args), terminal_event_sink(ctx.events), ctx.cancel);
}

awaitable<BackendOutcome> cloud_sandbox_cancel_turn(BackendContext&, cloud_chat::CloudSandboxCancelTurnArgs args) {
  co_return cloud_chat::cancel_turn(args);
}

awaitable<BackendOutcome> cloud_sandbox_revoke_session(BackendContext&,
                                                       cloud_chat::CloudSandboxRevokeSessionArgs args) {
  co_return co_await cloud_chat::revoke_session(std::move(args));
}

}  // namespace vorlith_host::router
