// The Claude integration's methods. The protocol thread answers the busy
// family before it reads any params, then the params, then an authority
// that could not be built; the operation runs on a worker whose deadline is
// the request's, at most five seconds.
#include "claude/claude_methods.hpp"

#include "agents/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_cli_agents/claude.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_supervised_runs/terminal_signals.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"

namespace vorlith_host::router {
namespace {

using vorlith_cli_agents::claude::ClaudeHostErrorKind;
using K = ClaudeHostErrorKind;

ResponseError claude_host_error(std::string_view operation, K kind) {
  struct Text {
    const char* code;
    const char* message;
    bool retryable;
  };
  static constexpr Text kTexts[] = {
      {"claude_host_unavailable", "Claude integration authority is unavailable", false},
      {"claude_host_ownership_conflict", "Claude integration refused a non-Vorlith-owned filesystem object", false},
      {"claude_host_invalid_data", "Claude integration data is outside the closed contract", false},
      {"claude_host_deadline", "Claude integration reached its deadline or was cancelled", true},
      {"claude_host_output_limit", "Claude integration exceeded a safe output limit", false},
      {"claude_host_failed", "Claude integration failed", true},
  };
  const auto& t = kTexts[static_cast<std::size_t>(kind)];
  return ResponseError::make(t.code, t.message, t.retryable).with_operation(operation);
}

// The notifications' stops, as the tiles' branches take them.
std::vector<vorlith_supervisor::TileActivity> stops_of(const nlohmann::json& found) {
  std::vector<vorlith_supervisor::TileActivity> stops;
  if (!found.is_array()) return stops;
  for (const auto& notification : found) {
    const auto tile = notification.find("tmux_session");
    const auto timestamp = notification.find("timestamp");
    if (tile == notification.end() || !tile->is_string() || timestamp == notification.end() ||
        !timestamp->is_number_unsigned())
      continue;
    stops.push_back(
        vorlith_supervisor::stop_hook_activity(tile->get<std::string>(), timestamp->get<std::uint64_t>()));
  }
  return stops;
}

std::optional<HostResponse> start(MethodContext& ctx, vorlith_cli_agents::claude::OperationRequest request) {
  std::string_view name = vorlith_cli_agents::claude::operation_name(request.operation);
  const auto& slot = ctx.router().claude_authority;
  if (!slot || !*slot) return ctx.fail(claude_host_error(name, K::Unavailable));
  std::shared_ptr<const vorlith_cli_agents::claude::ClaudeHostAuthority> authority = **slot;
  std::optional<vorlith_persistence::session_db::SessionDb> db;
  std::shared_ptr<vorlith_supervised_runs::PendingClaudeStops> pending;
  if (request.operation == vorlith_cli_agents::claude::Operation::ScanNotifications) {
    db = ctx.router().session_db.handle();
    auto& kept = ctx.router().claude_pending_stops;
    if (!kept) kept = std::make_shared<vorlith_supervised_runs::PendingClaudeStops>();
    pending = kept;
  }
  return ctx.start_worker([request, authority, db = std::move(db),
                           pending = std::move(pending)](const WorkerContext& worker) {
    std::string_view operation = vorlith_cli_agents::claude::operation_name(request.operation);
    auto deadline = worker.deadline.value_or(vorlith_cli_agents::claude::Clock::now());
    auto outcome = vorlith_cli_agents::claude::run_host_operation(request, *authority, deadline, *worker.stop);
    if (!outcome) return HostResponse::from_error(worker.request_id, claude_host_error(operation, outcome.error()));
    // The scan is the one reader of the notifications and deletes what it
    // read: a supervised branch whose agent stopped learns it here, before
    // the front end does, and a stop read too early is looked at again.
    if (db)
      vorlith_supervised_runs::record_claude_stops(*db, *pending, stops_of(*outcome),
                                                   vorlith_supervised_runs::PendingClaudeStops::Clock::now());
    // What was found after the host began to stop may no longer hold.
    if (worker.stop_requested())
      return HostResponse::from_error(worker.request_id, claude_host_error(operation, K::Deadline));
    return HostResponse::make_success(worker.request_id, std::move(*outcome));
  });
}

std::optional<HostResponse> admit(MethodContext& ctx) {
  if (!ctx.router().profile) return ctx.fail(claude_host_error("authority", K::Unavailable));
  return ctx.refuse_if_busy();
}

std::optional<HostResponse> without_params(MethodContext& ctx, vorlith_cli_agents::claude::Operation operation) {
  if (auto refused = admit(ctx)) return refused;
  if (auto err = invalid_params_error(ctx.raw_params())) return ctx.fail(std::move(*err));
  return start(ctx, {operation, false});
}

std::optional<HostResponse> handle_install(MethodContext& ctx) {
  return without_params(ctx, vorlith_cli_agents::claude::Operation::InstallHook);
}
std::optional<HostResponse> handle_remove(MethodContext& ctx) {
  return without_params(ctx, vorlith_cli_agents::claude::Operation::RemoveHook);
}
std::optional<HostResponse> handle_scan(MethodContext& ctx) {
  return without_params(ctx, vorlith_cli_agents::claude::Operation::ScanNotifications);
}
std::optional<HostResponse> handle_status(MethodContext& ctx, Deferred<ClaudeCrossSessionParams> params) {
  if (auto refused = admit(ctx)) return refused;
  auto decoded = params.decode();
  if (!decoded) return ctx.fail(std::move(decoded.error()));
  return start(ctx, {vorlith_cli_agents::claude::Operation::CrossSessionStatus, decoded->includeSessions});
}

}  // namespace

std::span<const MethodRow> claude_rows() {
  // The Claude integration reads the authority the handshake built.
  constexpr std::uint16_t kServices = kRouter | kWorkers;
  static const MethodRow rows[] = {
      family_row("claude_hook_install", Family::Claude, "install_hook", bind<&handle_install>(), kServices),
      family_row("claude_hook_remove", Family::Claude, "remove_hook", bind<&handle_remove>(), kServices),
      family_row("claude_scan_notifications", Family::Claude, "scan_notifications", bind<&handle_scan>(), kServices),
      family_row("claude_cross_session_status", Family::Claude, "cross_session_status", bind<&handle_status>(),
                 kServices),
  };
  return rows;
}

}  // namespace vorlith_host::router
