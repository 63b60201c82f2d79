// Terminals under durable supervision.
#include "vorlith_terminal/supervision.hpp"

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_terminal/authority.hpp"

namespace vorlith_terminal {

namespace {

// Joins live terminals to the supervisor's durable records by adapting both sides to narrow
// interfaces. The store adapter forwards launch job calls to the supervisor and flattens its
// errors to text, while the PtyBranchTerminals methods answer from the PTY manager or from tmux
// itself. On top of these, one function completes a launch job once tmux ownership is proven, one
// kills the terminals of active worker tasks, and one creates a terminal after a tombstone check.
// The database and the authority are passed in by the caller; the store adapter holds no state.
class StoreLaunchJobs final : public SupervisorLaunchStore {
 public:
  std::expected<std::vector<std::string>, std::string> list_launched_supervised_tiles(
      const vorlith_persistence::session_db::SessionDb& db) override {
    auto tiles = vorlith_supervisor::list_launched_supervised_tiles(db);
    if (!tiles) return std::unexpected(tiles.error().display());
    return std::move(*tiles);
  }
  std::expected<std::string, std::string> load_launch_job_tile(const vorlith_persistence::session_db::SessionDb& db,
                                                               std::string_view job_id,
                                                               std::string_view lease_owner) override {
    auto payload = vorlith_supervisor::load_launch_job(db, job_id, lease_owner);
    if (!payload) return std::unexpected(payload.error().display());
    return std::move(payload->tile_id);
  }
  // A launch completed before is answered as success: nothing is left to do.
  std::expected<void, std::string> complete_terminal_launch_job(const vorlith_persistence::session_db::SessionDb& db,
                                                                std::string_view job_id,
                                                                std::string_view lease_owner,
                                                                const vorlith_supervisor::TerminalLaunchIdentity&
                                                                    terminal) override {
    auto completed = vorlith_supervisor::complete_terminal_launch_job(db, job_id, lease_owner, terminal);
    if (!completed) return std::unexpected(completed.error().display());
    return {};
  }
};

}  // namespace

bool PtyBranchTerminals::holds(std::string_view tile_id) {
  return manager_.find_session(std::string(tile_id)) != nullptr;
}

// Empty when the manager has no tmux identity for the tile, so a caller cannot tell an unknown
// tile from a terminal that runs without tmux.
std::optional<std::string> PtyBranchTerminals::tmux_incarnation(std::string_view tile_id) {
  auto identity = manager_.tmux_identity(std::string(tile_id));
  if (!identity) return std::nullopt;
  return std::move(identity->incarnation);
}

std::expected<void, std::string> PtyBranchTerminals::kill(std::string_view tile_id) {
  return manager_.kill(std::string(tile_id));
}

bool PtyBranchTerminals::is_valid_incarnation(std::string_view text) { return vorlith_pty::is_valid_incarnation(text); }

std::expected<void, std::string> PtyBranchTerminals::kill_supervised_session(std::string_view session_name,
                                                                             std::string_view incarnation) {
  return vorlith_pty::kill_supervised_tmux_session(manager_, std::string(session_name), std::string(incarnation));
}

bool PtyBranchTerminals::tmux_available() { return manager_.tmux_available(); }

// Bounded like every short tmux command: the cleanup of orphan sessions
// runs on the protocol thread, and a hung server must not hold it forever.
std::expected<std::optional<std::string>, std::string> PtyBranchTerminals::list_sessions() {
  auto listed = vorlith_pty::run_tmux({"list-sessions", "-F", "#{session_name}"});
  if (!listed) return std::unexpected(std::move(listed.error()));
  // tmux ran but exited with a failure, as it does when no server is running. That is answered as
  // "no listing" and kept apart from the error above, where the command itself did not complete.
  if (listed->status != 0) return std::nullopt;
  return std::move(listed->out);
}

// The one instance is built on the first call and lives until the program exits, so callers may
// keep the reference.
SupervisorLaunchStore& supervisor_launch_store() {
  static StoreLaunchJobs store;
  return store;
}

// Completes the job only after the tile's tmux identity is confirmed; an earlier return leaves the
// completion unrecorded.
std::expected<void, std::string> require_canonical_tmux_ownership(TerminalAuthority& authority,
                                                                  const vorlith_persistence::session_db::SessionDb& db,
                                                                  SupervisorLaunchStore& store,
                                                                  std::string_view job_id,
                                                                  std::string_view lease_owner) {
  auto tile = store.load_launch_job_tile(db, job_id, lease_owner);
  if (!tile) return std::unexpected(tile.error());
  const auto* manager = authority.existing_manager();
  // Without its incarnation the session could not be stopped exactly later.
  auto identity = manager ? manager->tmux_identity(*tile) : std::nullopt;
  // The session must bear the tile's own id: tile "t1" in session "t1" passes, in session "x" it
  // is refused. A null manager leaves the identity empty and is refused here too, which is why the
  // manager can be dereferenced below.
  if (!identity || identity->session_name != *tile)
    return std::unexpected(std::string("Electron supervised terminals require canonical tmux ownership"));
  vorlith_supervisor::TerminalLaunchIdentity terminal{.session_name = identity->session_name,
                                                      .incarnation = identity->incarnation};
  // Wall time is cut to whole milliseconds: 12 s and 345678901 ns give 12345. Without a process
  // identity the current time stands in.
  if (auto created = manager->process_identity(*tile))
    terminal.created_at_ms = created->created_wall_time.seconds * 1000 + created->created_wall_time.nanoseconds / 1000000;
  else
    terminal.created_at_ms = vorlith_persistence::session_db::unix_time_ms();
  return store.complete_terminal_launch_job(db, job_id, lease_owner, terminal);
}

// Stops at the first kill that fails: terminals killed before it stay killed, and later tasks are
// not reached.
std::expected<void, std::string> cancel_supervised_terminals(TerminalAuthority& authority,
                                                             const vorlith_persistence::session_db::SessionDb& db) {
  auto tasks = vorlith_persistence::session_db::list_active_worker_tasks(db);
  if (!tasks) return std::unexpected(tasks.error().display());
  for (const auto& task : *tasks) {
    // Without a recorded generation nothing ties the task to the terminal now under its tile id,
    // so that terminal is left alone.
    if (!task.generation) continue;
    auto current = terminal_generation(authority, task.tile_id);
    // A tile id can outlive its terminal. If the task recorded "tg1_a" and the tile now runs
    // "tg1_b", the newer terminal is kept.
    if (!current || *current != *task.generation) continue;
    if (auto killed = kill_terminal(authority, task.tile_id); !killed) return killed;
  }
  return {};
}

// With a null db the tombstone check is skipped and creation goes straight ahead.
std::expected<void, CreateRefusal> create_unfenced_terminal(TerminalAuthority& authority,
                                                           const vorlith_persistence::session_db::SessionDb* db,
                                                           const CreateTerminalRequest& request,
                                                           const vorlith_pty::SharedEventSink& sink) {
  if (db) {
    auto fence = vorlith_supervisor::tile_tombstone_reason(*db, request.id);
    // An unreadable fence refuses the create, since the tile might be tombstoned.
    if (!fence) return std::unexpected(FenceUnread{fence.error().display()});
    // The outer value says the read worked, the inner optional whether a tombstone exists; its
    // text becomes the refusal's reason.
    if (*fence) return std::unexpected(TileFenced{std::move(**fence)});
  }
  // Comes after the fence, so a fenced tile's watchers are not disturbed, and before the create,
  // so old watchers are told to stop before a new terminal takes the id.
  authority.stop_tile_watchers(request.id);
  if (auto created = create_terminal(authority, request, sink); !created) return std::unexpected(created.error());
  return {};
}

}  // namespace vorlith_terminal
