// The agent insight methods. The handler runs on the protocol thread: it
// checks the tile id, finds the tile's local terminal (its directory, start
// time and agent), takes worker copies of the authorities the method needs
// and starts a worker of the family. The worker reads and answers; a failure
// text goes to the log, the front end gets the family's one error with the
// operation that names what went wrong.
#include "vorlith_build/seams.hpp"
#include "agents/agent_insight_methods.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agents/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/families.hpp"
#include "terminals/terminal_methods.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_team/insights.hpp"

namespace vorlith_host::router {
namespace {

namespace insights = vorlith_team::insights;

constexpr std::string_view kTarget = "vorlith_host::router";

// What the tile's terminal tells about the agent running in it.
struct TileTerminal {
  std::string directory;
  vorlith_team::FileTime started;
  std::string agent;  // the provider whose rule files apply
};

// Refusals answered before any worker starts.
struct Refusal {
  ResponseError error;
};

std::expected<TileTerminal, Refusal> tile_terminal(MethodContext& ctx, const std::string& tile_id) {
  if (auto bad = validate_pty_session_id(tile_id))
    return std::unexpected(Refusal{ResponseError::make("invalid_params", std::move(*bad), false)});
  auto identity = vorlith_terminal::terminal_process_identity(ctx.router().pty, tile_id);
  if (!identity) return std::unexpected(Refusal{agent_insight_error("stale_tile", true)});
  return TileTerminal{identity->cwd,
                      {identity->created_wall_time.seconds, identity->created_wall_time.nanoseconds},
                      std::string(insight_provider_for_program(identity->agent_type))};
}

// The worker copies of the authorities; the team authority only when the
// request reads Claude's files.
std::expected<void, Refusal> attach_authorities(MethodContext& ctx, insights::AgentInsightRequest& request,
                                                bool needs_team) {
  const auto& profile = ctx.profile();
  if (!profile || !profile->workspace || !profile->runtime_lock)
    return std::unexpected(Refusal{agent_insight_error("authority", false)});
  request.workspace = std::make_shared<const vorlith_persistence::profile::WorkspaceAuthoritySnapshot>(
      profile->workspace->copy_for_worker(profile->runtime_lock));
  if (needs_team) {
    const auto& team = ctx.checks().team_authority;
    if (!team) return std::unexpected(Refusal{agent_insight_error("authority", false)});
    request.team = *team;
  }
  return {};
}

#ifdef VORLITH_TEST_SEAMS
// Holds the family's workers before they read, so that tests can fill the
// family or let a deadline pass: at the test latch (counted as entered)
// until it opens or the worker is cancelled, or until the worker's deadline.
struct InsightHold {
  std::mutex mutex;
  std::shared_ptr<TestLatch> latch;
  bool until_deadline = false;
};

InsightHold& insight_hold() {
  static auto* hold = new InsightHold();
  return *hold;
}

// Returns how long the worker stood at the latch: a test that fills the
// family holds its workers for as long as a loaded machine makes it, and that
// time stands for nothing the product does, so it is not counted against
// the read's deadline.
std::chrono::steady_clock::duration hold_if_asked(const WorkerContext& worker) {
  std::shared_ptr<TestLatch> latch;
  bool until_deadline = false;
  {
    std::lock_guard lock(insight_hold().mutex);
    latch = insight_hold().latch;
    until_deadline = insight_hold().until_deadline;
  }
  const auto entered = std::chrono::steady_clock::now();
  if (latch) latch->hold_worker(worker);
  const auto held = std::chrono::steady_clock::now() - entered;
  if (until_deadline && worker.deadline) std::this_thread::sleep_until(*worker.deadline);
  return latch ? held : std::chrono::steady_clock::duration::zero();
}

// params {"mode": "latch" | "deadline" | "off"}
HostResponse handle_test_agent_insight_hold(MethodContext& ctx) {
  auto mode = ctx.raw_params().parse().value("mode", std::string("off"));
  std::lock_guard lock(insight_hold().mutex);
  insight_hold().latch = mode == "latch" ? ctx.test_latch() : nullptr;
  insight_hold().until_deadline = mode == "deadline";
  return ctx.succeed(nlohmann::json{{"mode", mode}});
}
#endif

HostResponse answer(const WorkerContext& worker, std::expected<nlohmann::json, std::string> outcome) {
  if (outcome) {
    // A value read after the request was cancelled may describe a terminal
    // that is gone.
    if (worker.stop_requested())
      return HostResponse::from_error(worker.request_id, agent_insight_error("stale", true));
    return HostResponse::make_success(worker.request_id, std::move(*outcome));
  }
  const std::string& text = outcome.error();
  if (text == "workspace_mismatch" || text == "workspace_not_granted")
    return HostResponse::from_error(worker.request_id, agent_insight_error(text, false));
  vorlith_core::log::warn(kTarget, "bounded Agent insight failed for {}: {}", worker.method, text);
  return HostResponse::from_error(worker.request_id, agent_insight_error(worker.method, true));
}

// Starts the worker; a worker started for a tile is cancelled when that
// tile's terminal is replaced or ends.
std::optional<HostResponse> start(MethodContext& ctx, insights::AgentInsightRequest request,
                                  std::optional<std::string> tile_id) {
  auto shared = std::make_shared<insights::AgentInsightRequest>(std::move(request));
  auto started = ctx.start_worker(
      [shared](const WorkerContext& worker) {
        auto deadline = worker.deadline.value_or(std::chrono::steady_clock::now());
#ifdef VORLITH_TEST_SEAMS
        deadline += hold_if_asked(worker);
#endif
        return answer(worker, insights::read_agent_insight(*shared, deadline, worker.stop));
      },
      shared);
  if (!started && tile_id) ctx.router().pty.watch_tile(*tile_id, ctx.router().workers.of(Family::AgentInsight).back().stop);
  return started;
}

std::optional<HostResponse> handle_read_project_rules(MethodContext& ctx, ProjectRulesParams params) {
  auto terminal = tile_terminal(ctx, params.tileId);
  if (!terminal) return ctx.fail(std::move(terminal.error().error));
  insights::AgentInsightRequest request;
  request.kind = insights::ProjectRulesRequest{std::move(params.workspacePath), std::move(terminal->directory),
                                               std::move(terminal->agent)};
  if (auto ok = attach_authorities(ctx, request, false); !ok) return ctx.fail(std::move(ok.error().error));
  return start(ctx, std::move(request), std::move(params.tileId));
}

std::optional<HostResponse> handle_list_resumable_claude_sessions(MethodContext& ctx,
                                                                  ResumableSessionsParams params) {
  insights::AgentInsightRequest request;
  request.kind = insights::ResumableSessionsRequest{std::move(params.workspacePath)};
  if (auto ok = attach_authorities(ctx, request, true); !ok) return ctx.fail(std::move(ok.error().error));
  return start(ctx, std::move(request), std::nullopt);
}

std::optional<HostResponse> handle_agent_session_stats(MethodContext& ctx, AgentSessionStatsParams params) {
  auto terminal = tile_terminal(ctx, params.tileId);
  if (!terminal) return ctx.fail(std::move(terminal.error().error));
  insights::AgentInsightRequest request;
  request.kind = insights::SessionStatsRequest{std::move(terminal->directory), terminal->started};
  if (auto ok = attach_authorities(ctx, request, true); !ok) return ctx.fail(std::move(ok.error().error));
  return start(ctx, std::move(request), std::move(params.tileId));
}

}  // namespace

std::string_view insight_provider_for_program(const std::optional<std::string>& program) {
  if (program && (*program == "codex" || *program == "codex-app-server")) return "codex";
  return "claude";
}

std::span<const MethodRow> agent_insight_rows() {
  static const MethodRow rows[] = {
      family_row("read_project_rules", Family::AgentInsight, "read_project_rules", bind<&handle_read_project_rules>(),
                 kRouter | kProfile | kChecks | kWorkers),
      family_row("list_resumable_claude_sessions", Family::AgentInsight, "list_resumable_claude_sessions",
                 bind<&handle_list_resumable_claude_sessions>(), kProfile | kChecks | kWorkers),
      family_row("agent_session_stats", Family::AgentInsight, "agent_session_stats",
                 bind<&handle_agent_session_stats>(), kRouter | kProfile | kChecks | kWorkers),
#ifdef VORLITH_TEST_SEAMS
      // Holds the family's next workers before they read.
      test_row(sync_row("test_agent_insight_hold", Catalogue::Test, "agent_insight_hold",
                        bind<&handle_test_agent_insight_hold>(), kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
