#include "vorlith_build/seams.hpp"
#include "team/team_state_methods.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "team/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/router_setup.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_team/team_state.hpp"

namespace vorlith_host::router {
namespace {

namespace team_state = vorlith_team::team_state;
using team_state::TeamStateOperation;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::size_t kMaxTileIdBytes = 768;

// The operation's result text as the response's result.
HostResponse success_with_text(const std::string& request_id, std::string text) {
  auto response = HostResponse::make_empty_success(request_id);
  response.write_result = [text = std::move(text)](std::string& out) { out += text; };
  return response;
}

// Admits an operation: busy, then the authority, then the worker.
std::optional<HostResponse> start_team_state(MethodContext& ctx, TeamStateOperation operation) {
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& authority = ctx.checks().team_authority;
  if (!authority) return ctx.fail(catalogue_unavailable(Catalogue::TeamState, ctx.operation()));
  return ctx.start_worker(
      [operation = std::move(operation), authority = *authority](const WorkerContext& worker) -> HostResponse {
        const auto name = team_state::operation_name(operation);
        vorlith_team::DiscoverySupervision supervision{worker.stop, *worker.deadline};
        auto result = team_state::run_operation(operation, *authority, supervision);
        if (!result) {
          // The failure text names files and panes of the user; it stays
          // out of both the log and the answer.
          vorlith_core::log::warn(kTarget, "Bounded Team state operation failed for {}", name);
          return HostResponse::from_error(worker.request_id, catalogue_error(Catalogue::TeamState, name));
        }
        return success_with_text(worker.request_id, std::move(*result));
      });
}

// The params of these methods are read from the parsed value, in which a
// key the request text repeats has kept its last value.
std::optional<HostResponse> handle_read_messages(MethodContext& ctx, Deferred<TeamNameParams> raw) {
  auto params = raw.decode_parsed();
  if (!params) return ctx.fail(std::move(params.error()));
  return start_team_state(ctx, team_state::ReadMessages{std::move(params->teamName)});
}

std::optional<HostResponse> handle_read_tasks(MethodContext& ctx, Deferred<TeamNameParams> raw) {
  auto params = raw.decode_parsed();
  if (!params) return ctx.fail(std::move(params.error()));
  return start_team_state(ctx, team_state::ReadTasks{std::move(params->teamName)});
}

std::optional<HostResponse> handle_get_pane_activity(MethodContext& ctx, Deferred<TeamTileParams> raw) {
  auto params = raw.decode_parsed();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!validate_team_tile_id(params->tileId))
    return ctx.fail(catalogue_invalid_params(Catalogue::TeamState, ctx.operation()));
  return start_team_state(ctx, team_state::GetPaneActivity{std::move(params->tileId)});
}

std::optional<HostResponse> handle_capture_tail(MethodContext& ctx, Deferred<CompanionCaptureTailParams> raw) {
  auto decoded = raw.decode_parsed();
  if (!decoded) return ctx.fail(std::move(decoded.error()));
  auto& params = *decoded;
  if (!validate_team_tile_id(params.tileId) || (params.kind != "teamPane" && params.kind != "terminal"))
    return ctx.fail(catalogue_invalid_params(Catalogue::TeamState, ctx.operation()));
  if (params.kind == "teamPane") return start_team_state(ctx, team_state::TeamPaneTail{std::move(params.tileId)});
  // Only the terminals this host made in tmux have a tail to read; the
  // answer needs no worker, so it is given even while the family is full.
  auto identity = vorlith_terminal::terminal_tmux_identity(ctx.router().pty, params.tileId);
  if (!identity)
    return ctx.succeed(nlohmann::json{{"reason", "not-host-owned-tmux"}, {"status", "unavailable"}});
  return start_team_state(
      ctx, team_state::TerminalTail{std::move(identity->session_name), std::move(identity->incarnation)});
}

#ifdef VORLITH_TEST_SEAMS
// Holds a worker of the family until the test latch opens or the worker is
// told to stop, then answers how long a budget its deadline gave it. With
// params {"stuck": true} the worker, once counted at the latch, never ends:
// a worker blocked where no stop flag reaches it.
std::optional<HostResponse> handle_test_team_state_hold(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  bool stuck = params.is_object() && params.value("stuck", false);
  if (auto busy = ctx.refuse_if_busy()) return busy;
  auto latch = ctx.test_latch();
  return ctx.start_worker([latch, stuck](const WorkerContext& worker) {
    latch->hold_worker(worker, stuck);
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(*worker.deadline - worker.dispatched);
    return HostResponse::make_success(worker.request_id, nlohmann::json{{"budgetMs", budget.count()}});
  });
}
#endif

}  // namespace

bool validate_team_tile_id(std::string_view tile_id) {
  if (tile_id.empty() || tile_id.size() > kMaxTileIdBytes) return false;
  for (char c : tile_id) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::span<const MethodRow> team_state_rows() {
  static const MethodRow rows[] = {
      family_row("team_read_messages", Family::TeamState, "read_messages", bind<&handle_read_messages>(),
                 kChecks | kWorkers),
      family_row("team_read_tasks", Family::TeamState, "read_tasks", bind<&handle_read_tasks>(), kChecks | kWorkers),
      family_row("team_get_pane_activity", Family::TeamState, "get_pane_activity", bind<&handle_get_pane_activity>(),
                 kChecks | kWorkers),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_team_state_hold", Family::TeamState, "test_hold", bind<&handle_test_team_state_hold>(),
                          kWorkers | kTestSeams)),
#endif
  };
  return rows;
}

std::span<const MethodRow> companion_tail_rows() {
  static const MethodRow rows[] = {
      // kRouter: the terminals whose tmux identity a terminal tail reads.
      family_row("companion_capture_tail", Family::TeamState, "capture_tail", bind<&handle_capture_tail>(),
                 kChecks | kWorkers | kRouter),
  };
  return rows;
}

}  // namespace vorlith_host::router
