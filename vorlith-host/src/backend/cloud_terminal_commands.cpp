// Each command reads its record and makes its one call into the cloud
// sandbox component, whose answer or failure text goes back unchanged. The
// component holds the project's entry lock for as long as its operation
// runs; a command dropped at its deadline drops the operation, and with it
// the lock.
#include "vorlith_build/seams.hpp"
#include "backend/cloud_terminal_commands.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "backend/params.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_cloud_sandbox/terminal_commands.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#endif

namespace vorlith_host::router {
namespace cloud_pty = vorlith_cloud_sandbox::cloud_pty;
namespace cloud_chat = vorlith_cloud_sandbox::cloud_chat;
using boost::asio::awaitable;

namespace {

#ifdef VORLITH_TEST_SEAMS
// "throw": the delivery task throws.
std::string_view delivery_seam() {
  // Null when the variable is not set; the empty view then differs from "throw" and the delivery
  // runs as usual.
  const char* seam = std::getenv("VORLITH_TEST_DELIVERY_SEAM");
  return seam ? std::string_view(seam) : std::string_view();
}
#endif

}  // namespace

// The record is taken by value, so it lives in the coroutine's own frame while the call is
// suspended.
awaitable<BackendOutcome> cloud_terminal_status(BackendContext&, cloud_pty::CloudTerminalStatusArgs args) {
  co_return co_await cloud_pty::terminal_status(std::move(args));
}

awaitable<BackendOutcome> cloud_terminal_get_diff(BackendContext&, cloud_pty::CloudTerminalWorkspaceArgs args) {
  co_return co_await cloud_pty::terminal_get_diff(std::move(args));
}

awaitable<BackendOutcome> cloud_terminal_sync_workspace(BackendContext&,
                                                        cloud_pty::CloudTerminalWorkspaceArgs args) {
  co_return co_await cloud_pty::terminal_sync_workspace(std::move(args));
}

awaitable<BackendOutcome> cloud_terminal_reset_sandbox(BackendContext&,
                                                       cloud_pty::CloudTerminalWorkspaceArgs args) {
  co_return co_await cloud_pty::terminal_reset_sandbox(std::move(args));
}

awaitable<BackendOutcome> cloud_terminal_set_auth_mode(BackendContext&,
                                                       cloud_pty::CloudTerminalSetAuthModeArgs args) {
  co_return co_await cloud_pty::terminal_set_auth_mode(std::move(args));
}

// Of the terminal commands here, this one hands on the context's cancel flag and commit point, so
// the component sees a cancel while the delivery is under way.
awaitable<BackendOutcome> cloud_terminal_deliver(BackendContext& ctx, cloud_pty::CloudTerminalDeliverArgs args) {
  co_return co_await cloud_pty::terminal_deliver(std::move(args), ctx.cancel, ctx.commit_point);
}

awaitable<BackendOutcome> cloud_sandbox_deliver_patch(BackendContext& ctx,
                                                      cloud_chat::CloudSandboxDeliverPatchArgs args) {
  // The task owns its record, flag and commit point, and borrows nothing from this coroutine's
  // frame. A std::function must be copyable, so the record sits behind a shared pointer: copying
  // the function copies a pointer and not the patch.
  std::function<BackendOutcome()> delivery =
      [args = std::make_shared<const cloud_chat::CloudSandboxDeliverPatchArgs>(std::move(args)),
       cancel = cloud_chat::CancelFlag(ctx.cancel), commit = ctx.commit_point]() -> BackendOutcome {
#ifdef VORLITH_TEST_SEAMS
    if (delivery_seam() == "throw") throw std::runtime_error("test delivery failure");
#endif
    // A failure this call returns goes back unchanged through the co_return below; what it throws
    // gets the worker prefix.
    return cloud_chat::deliver_patch_task(*args, cancel, commit);
  };
  std::string failure;
  try {
    co_return co_await ctx.tasks->run(std::move(delivery));
  } catch (const std::exception& e) {
    // The text is copied because it belongs to the exception, which ends with the handler.
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Reached after an exception alone. The test seam's throw, for example, answers "cloud patch
  // delivery worker failed: test delivery failure".
  co_return std::unexpected(fmt::format("cloud patch delivery worker failed: {}", failure));
}

}  // namespace vorlith_host::router
