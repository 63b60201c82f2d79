/*
 * Carries routing commands from their argument structs to the routing coroutines, and records a
 * veto as a routing event. The two invoke functions fill a request, run its coroutine to
 * completion on the calling thread and return its result, so they block for as long as the routing
 * takes. The veto path runs no coroutine: it refreshes the workspace row first and then appends
 * the event that refers to it.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/backend/routing_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#ifdef VORLITH_TEST_SEAMS
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#endif

#include "vorlith_agent/routing/subturn.hpp"
#include "vorlith_persistence/session_db/routing_events.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::backend {
namespace {

namespace sdb = vorlith_persistence::session_db;

// Stands in as the workspace id when a veto has no path, so such events share one workspace row.
constexpr std::string_view kNoProjectWorkspace = "no-project";

// Runs a routing coroutine to its end on a run time of its own.
template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
  // The context is local, so nothing else can run on it. co_spawn only queues the body; run() then
  // drives it on this thread until no work is left, so by get() the future is ready. An exception
  // thrown in the coroutine is rethrown there. Calling get() before run() would wait forever.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace

std::expected<std::string, std::string> invoke_routing_agent(RoutingArgs args,
                                                             std::shared_ptr<std::atomic<bool>> cancel) {
  // The arguments were taken by value, so their strings are moved instead of copied; args must not
  // be read for them afterwards.
  routing::RoutingRequest request;
  request.source_content = std::move(args.sourceContent);
  request.source_name = std::move(args.sourceName);
  request.target_name = std::move(args.targetName);
  request.round = args.round;
  request.max_rounds = args.maxRounds;
  request.connection_id = std::move(args.connectionId);
  request.source_tile_id = std::move(args.sourceTileId);
  request.target_tile_id = std::move(args.targetTileId);
  request.shadow_event_id = std::move(args.shadowEventId);
  request.config = std::move(args.config);
  request.workspace = std::move(args.workspace);
  // The request shares ownership of the flag, so the coroutine can keep testing it while the
  // caller sets it from another thread.
  request.cancel_flag = std::move(cancel);
  return run_to_end(routing::run_routing_agent(std::move(request)));
}

std::expected<routing::RoutingDecision, std::string> invoke_routing_subturn(RoutingSubturnArgs args,
                                                                            std::shared_ptr<std::atomic<bool>> cancel) {
  // Unlike the plain routing request, this one carries tile ids without display names, adds the
  // trigger kind and a shadow setting, and yields a decision instead of text.
  routing_subturn::SubturnRequest request;
  request.source_content = std::move(args.sourceContent);
  request.source_tile_id = std::move(args.sourceTileId);
  request.target_tile_id = std::move(args.targetTileId);
  request.connection_id = std::move(args.connectionId);
  request.round = args.round;
  request.max_rounds = args.maxRounds;
  request.workspace = std::move(args.workspace);
  request.config = std::move(args.config);
  request.shadow = args.shadow;
  request.shadow_event_id = std::move(args.shadowEventId);
  request.trigger_kind = std::move(args.triggerKind);
  request.cancel_flag = std::move(cancel);
  return run_to_end(routing_subturn::run_subturn(std::move(request)));
}

std::expected<void, std::string> record_routing_veto(const sdb::SessionDb& db, const RoutingVetoArgs& args) {
  // The id comes from the path, so vetoes for one directory fall under one workspace. It is worked
  // out once and used for both the row and the event, which must agree.
  const std::string workspace_id = args.workspace_path.empty()
                                       ? std::string(kNoProjectWorkspace)
                                       : sdb::WorkspaceIdentity::from_directory(args.workspace_path);
  const std::int64_t now = sdb::unix_time_ms();
  // A name equal to the id keeps a display name stored earlier, and an
  // empty path keeps a stored path. The event needs the row; one that
  // cannot be refreshed may still stand, so only the event's own failure
  // counts.
  sdb::WorkspaceRecord workspace;
  workspace.id = workspace_id;
  workspace.name = workspace_id;
  workspace.absolute_path = args.workspace_path;
  workspace.created_at = now;
  workspace.last_seen_at = now;
  (void)sdb::upsert_workspace(db, workspace);
#ifdef VORLITH_TEST_SEAMS
  // Crash tests end the process between the two writes.
  if (const char* seam = std::getenv("VORLITH_TEST_EXIT_AFTER_VETO_UPSERT"); seam && std::string_view(seam) == "1")
    ::syscall(SYS_exit_group, 86);  // as a crash: no exit hook runs
#endif

  sdb::NewRoutingEvent event;
  event.workspace_id = workspace_id;
  event.from_tile_id = args.from_tile_id;
  event.to_tile_id = args.to_tile_id;
  event.connection_id = args.connection_id;
  event.trigger_kind = args.trigger_kind;
  // The decision kind and the router kind are fixed here, not taken from the caller; they are what
  // marks the stored event as a veto.
  event.decision_kind = std::string(kVetoDecisionKind);
  event.decision_reason = args.decision_reason;
  event.source_router_kind = std::string(kVetoRouterKind);
  if (auto appended = sdb::append_routing_event(db, event); !appended)
    return std::unexpected(appended.error().display());
  return {};
}

}  // namespace vorlith_agent::backend
