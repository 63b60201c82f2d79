#include "backend/capture_run_commands.hpp"

#include <chrono>
#include <string>

#include "backend/params.hpp"
#include "backend/run_command_args.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_terminal/read.hpp"

namespace vorlith_host::router {

using boost::asio::awaitable;

namespace {

// How long one capture may keep tmux running.
constexpr std::chrono::seconds kCaptureDeadline{2};

}  // namespace

// tmux runs on the worker's own run time, which has nothing else to do: the
// two-second deadline and the command's cancel flag (which the request's
// deadline sets too) end it.
awaitable<BackendOutcome> capture_terminal_pane(BackendContext& ctx) {
  // The handler resolves the target before any capture reaches a worker.
  if (!ctx.capture_target) co_return std::unexpected(std::string("terminal capture is unavailable"));
  const auto& target = *ctx.capture_target;
  auto text = vorlith_terminal::capture_recent_pane_text(
      *target.authority, {target.session_name, target.incarnation},
      vorlith_team::DiscoverySupervision{ctx.cancel, vorlith_team::Clock::now() + kCaptureDeadline});
  if (!text) co_return std::unexpected(std::move(text.error()));
  BackendOutcome outcome = nlohmann::json(std::move(*text));
  co_return outcome;
}

// One immediate transaction under the database's lock, made on the
// worker's run time like the other store commands.
awaitable<BackendOutcome> command_run(BackendContext& ctx, RunCommandArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto receipt =
      vorlith_supervisor::accept_task_command(*db, args.workspace_id, args.run_id, args.request_id, args.command);
  if (!receipt) co_return std::unexpected(receipt.error().display());
  // The generic value's object writes its keys in byte order.
  BackendOutcome outcome = nlohmann::json::object();
  auto& value = *outcome;
  value["completion_scope"] = receipt->completion_scope;
  value["event_seq"] = receipt->event_seq;
  value["replayed"] = receipt->replayed;
  value["request_id"] = receipt->request_id;
  value["run_id"] = receipt->run_id;
  co_return outcome;
}

}  // namespace vorlith_host::router
