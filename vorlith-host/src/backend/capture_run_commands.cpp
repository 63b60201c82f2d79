#include "backend/capture_run_commands.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/params.hpp"
#include "backend/run_command_args.hpp"
#include "vorlith_supervisor/run_commands.hpp"
#include "vorlith_terminal/read.hpp"

namespace vorlith_host::router {

using boost::asio::awaitable;

namespace {

// How long one capture may keep tmux running.
constexpr std::chrono::seconds kCaptureDeadline{2};

}  // namespace

// tmux runs as the command's blocking work; the two-second deadline and the
// command's cancel flag bound it.
awaitable<BackendOutcome> capture_terminal_pane(BackendContext& ctx) {
  // The handler resolves the target before any capture reaches a worker.
  if (!ctx.capture_target) co_return std::unexpected(std::string("terminal capture is unavailable"));
  std::function<std::expected<std::string, std::string>()> capture =
      [target = *ctx.capture_target,
       supervision = vorlith_team::DiscoverySupervision{ctx.cancel, vorlith_team::Clock::now() + kCaptureDeadline}] {
        return vorlith_terminal::capture_recent_pane_text(*target.authority,
                                                          {target.session_name, target.incarnation}, supervision);
      };
  auto text = co_await ctx.tasks->run(std::move(capture));
  if (!text) co_return std::unexpected(std::move(text.error()));
  BackendOutcome outcome = nlohmann::json(std::move(*text));
  co_return outcome;
}

awaitable<BackendOutcome> command_run(BackendContext& ctx) {
  auto args = read_backend_args<RunCommandArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  std::function<std::expected<vorlith_supervisor::CommandReceipt, std::string>()> accept =
      [db = std::move(*db), args = std::make_shared<const RunCommandArgs>(std::move(*args))]()
      -> std::expected<vorlith_supervisor::CommandReceipt, std::string> {
    auto receipt =
        vorlith_supervisor::accept_task_command(db, args->workspace_id, args->run_id, args->request_id, args->command);
    if (!receipt) return std::unexpected(receipt.error().display());
    return std::move(*receipt);
  };
  auto receipt = co_await ctx.tasks->run(std::move(accept));
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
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
