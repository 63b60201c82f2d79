/*
 * Finds what a supervisor has to pick up again from the store, and ends tmux sessions that nothing
 * claims any more. The listings select the runs that need attention, recent wake reports, the run
 * behind a companion request, and the tiles whose launch still stands.
 * cleanup_orphan_tmux_sessions joins that last list with the caller's live tiles and spares both.
 * Every database helper locks the connection for its own call, so cleanup holds no lock while it
 * talks to tmux.
 */
#include "vorlith_supervisor/recovery/recovery.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

#include "runs/run_row.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// A payload field compared only when the payload is JSON at all: one
// unreadable payload must match nothing rather than fail every listing.
#define PAYLOAD_DISPATCH(j) \
  "CASE WHEN json_valid(" j ".payload_json) THEN json_extract(" j ".payload_json,'$.dispatch_id') END"
// The job's payload names the fork's current attempt and dispatch exactly.
#define PAYLOAD_IS_CURRENT(j, f)                                                                          \
  "CASE WHEN json_valid(" j ".payload_json) THEN "                                                       \
  "json_type(" j ".payload_json,'$.attempt')='integer' AND json_extract(" j ".payload_json,'$.attempt')=" f \
  ".attempt AND json_type(" j ".payload_json,'$.dispatch_id')='text' AND "                                  \
  "json_extract(" j ".payload_json,'$.dispatch_id')=" f ".dispatch_id ELSE 0 END"

// Stop work is unfinished while a cancel of a fork's current dispatch is
// open, or failed with no completed cancel of that dispatch, or while a
// machine attempt's processes were not proven stopped.
constexpr std::string_view kRecoverableRuns =
    "WITH stop_work(run_id) AS ("
    "SELECT f.run_id FROM ensemble_forks f JOIN supervisor_jobs j ON j.run_id=f.run_id AND j.fork_id=f.id "
    "WHERE j.kind='cancel_branch' AND " PAYLOAD_DISPATCH("j") "=f.dispatch_id AND (j.status IN ('pending','leased') "
    "OR (j.status='failed' AND NOT EXISTS(SELECT 1 FROM supervisor_jobs c WHERE c.run_id=f.run_id AND "
    "c.fork_id=f.id AND c.kind='cancel_branch' AND c.status='complete' AND " PAYLOAD_DISPATCH("c") "=f.dispatch_id))) "
    "UNION SELECT run_id FROM machine_attempts WHERE processes_stopped=0), "
    "recent(id) AS (SELECT id FROM ensemble_runs WHERE dismissed_at IS NULL AND status<>'running' AND "
    "created_at>=?1 ORDER BY created_at DESC LIMIT ?2) "
    VORLITH_RUN_COLUMNS "FROM ensemble_runs WHERE id IN (SELECT run_id FROM stop_work) OR (dismissed_at IS NULL AND "
    "(status='running' OR id IN (SELECT id FROM recent))) ORDER BY created_at DESC,id";

// The limit is applied before the joins, so no call reads more than that
// many results even when many drop out.
constexpr std::string_view kWakeReports =
    "SELECT k.job_id,lower(hex(k.parent_session_id)),w.absolute_path,k.assistant_seq,k.report FROM "
    "(SELECT rowid AS rid,job_id,parent_session_id,assistant_seq,report,created_at FROM supervisor_wake_results "
    "WHERE created_at>=?1 AND assistant_seq IS NOT NULL ORDER BY created_at DESC,rowid DESC LIMIT ?2) k "
    "JOIN sessions s ON s.id=k.parent_session_id JOIN workspaces w ON w.id=s.workspace_id "
    "ORDER BY k.created_at ASC,k.rid ASC";

// json_extract raises an error on malformed JSON, so the CASE turns an unreadable policy into a
// plain mismatch. Two rows are enough to tell a unique request from a duplicate.
constexpr std::string_view kCompanionFlowRun =
    "SELECT id,policy_json FROM ensemble_runs WHERE CASE WHEN json_valid(policy_json) THEN "
    "json_extract(policy_json,'$.run_kind')='agent-native-flow' AND "
    "json_extract(policy_json,'$.flow_contract.companion_request_id')=?1 ELSE 0 END "
    "ORDER BY created_at,id LIMIT 2";

// Ties a tile to the launch of its fork's current dispatch. For dispatch d1 the job has to be
// job-d1 with the key launch:d1, and its payload has to name the same attempt and dispatch. Only a
// completed cancel of that same attempt takes the tile off the list; a cancel that is pending or
// failed leaves it on.
constexpr std::string_view kLaunchedTiles =
    "SELECT DISTINCT f.tile_id FROM ensemble_forks f WHERE EXISTS(SELECT 1 FROM supervisor_jobs j WHERE "
    "j.run_id=f.run_id AND j.fork_id=f.id AND j.kind='launch_branch' AND j.dispatch_started_at IS NOT NULL AND "
    "j.id='job-'||f.dispatch_id AND j.idempotency_key='launch:'||f.dispatch_id AND " PAYLOAD_IS_CURRENT("j", "f")
    ") AND NOT EXISTS(SELECT 1 FROM supervisor_jobs c WHERE c.run_id=f.run_id AND c.fork_id=f.id AND "
    "c.kind='cancel_branch' AND c.status='complete' AND " PAYLOAD_IS_CURRENT("c", "f") ") ORDER BY f.tile_id";

#undef PAYLOAD_DISPATCH
#undef PAYLOAD_IS_CURRENT


// The session names tmux lists: lossy UTF-8, one per line, "\n" or "\r\n"
// removed.
std::vector<std::string> session_names(std::string_view output) {
  std::vector<std::string> names;
  // The views below point into this string, so it has to outlive the loop.
  const std::string text = vorlith_core::utf8::decode_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is removed only in front of a newline. The output "a\r\nb\r" gives the
    // names "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    names.emplace_back(line);
    if (end == std::string_view::npos) break;
    // After a final newline nothing is left, so the loop ends without adding an empty name. An
    // empty line in the middle does add one, which the prefix test in the cleanup then passes
    // over.
    rest.remove_prefix(end + 1);
  }
  return names;
}

// The one incarnation recorded for the tile, none when none is recorded.
DbResult<std::optional<std::string>> recorded_incarnation(const SessionDb& session_db, BranchTerminals& terminals,
                                                          const std::string& tile_id) {
  // The lock lasts for this lookup alone and is released on return, before the caller asks tmux to
  // end anything.
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, locked.db(), statements::kTileIncarnations, tile_id); !ok)
    return std::unexpected(ok.error());
  auto found = collect_text_rows(statement);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::nullopt;
  // With two recorded incarnations it cannot be told which one the session belongs to, so this is
  // an error and not a choice of the first.
  if (found->size() > 1) return std::unexpected(SessionDbError::integrity("durable tmux ownership is ambiguous"));
  // The stored text is checked before it can reach a command that ends a session.
  if (!terminals.is_valid_incarnation(found->front()))
    return std::unexpected(SessionDbError::schema("invalid tmux session incarnation"));
  return std::move(found->front());
}

}  // namespace

// Gives the earliest creation time that still counts as recent. If the subtraction overflows, the
// smallest possible value is returned, so the window takes in everything instead of wrapping round
// to a time in the future.
std::int64_t recovery_window_start(std::int64_t now_ms) {
  std::int64_t since = 0;
  if (__builtin_sub_overflow(now_ms, kRecoveryWindowMs, &since)) return std::numeric_limits<std::int64_t>::min();
  return since;
}

// Returns runs newest first, each with its forks. The time limit and kRecentFinishedRuns narrow
// only the runs that are neither running nor waiting for stop work. A run with unfinished stop
// work is listed even if it was dismissed.
DbResult<std::vector<SupervisedRunView>> list_recoverable_runs(const SessionDb& session_db, std::int64_t since_ms) {
  auto locked = session_db.lock_connection();
  std::vector<SupervisedRunView> runs;
  {
    // The runs are read to the end and the statement's scope is closed before the forks are loaded
    // over the same connection.
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, locked.db(), kRecoverableRuns, since_ms, kRecentFinishedRuns); !ok)
      return std::unexpected(ok.error());
    auto read = collect_rows(statement, read_run_row);
    if (!read) return std::unexpected(std::move(read.error()));
    runs = std::move(*read);
  }
  for (auto& run : runs) {
    // The forks of one run failing to load fails the whole listing, so no run is returned with its
    // forks silently left out.
    auto forks = load_run_view(locked.db(), run.id, ForkOrder::StartedAtAsc);
    if (!forks) return std::unexpected(std::move(forks.error()));
    run.forks = std::move(*forks);
  }
  return runs;
}

// Keeps the newest reports but returns them oldest first. With a limit of 2 and reports created at
// 10, 20 and 30, the result is 20 and then 30. Results without an assistant_seq are not reports
// and are left out.
DbResult<std::vector<WakeReport>> list_wake_reports(const SessionDb& session_db, std::optional<std::int64_t> now_ms) {
  const std::int64_t since = recovery_window_start(now_ms.value_or(unix_time_ms()));
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, locked.db(), kWakeReports, since, kWakeReportLimit); !ok)
    return std::unexpected(ok.error());
  // The fields are read by position, so their order here has to follow the SELECT list of
  // kWakeReports.
  return collect_rows(statement, [](Row& row) {
    return WakeReport{row.expect<std::string>(0, "job_id"), row.expect<std::string>(1, "parent_session_id"),
                      row.expect<std::string>(2, "absolute_path"), row.expect<std::int64_t>(3, "assistant_seq"),
                      row.expect<std::string>(4, "report")};
  });
}

// Returns the run's id and its policy text, or nothing if no run carries the request id.
DbResult<std::optional<std::pair<std::string, std::string>>> find_companion_flow_request(const SessionDb& session_db,
                                                                                        std::string_view request_id) {
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, locked.db(), kCompanionFlowRun, request_id); !ok)
    return std::unexpected(ok.error());
  auto found = collect_rows(statement, [](Row& row) {
    return std::pair{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "policy_json")};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  // A request id should lead to one run. Choosing the older of two would hide the conflict, so it
  // is reported as an integrity error.
  if (found->size() > 1)
    return std::unexpected(SessionDbError::integrity(fmt::format("duplicate Companion flow request id: {}", request_id)));
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// These are the tiles that the cleanup has to spare even when the front end does not name them.
DbResult<std::vector<std::string>> list_launched_supervised_tiles(const SessionDb& session_db) {
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, locked.db(), kLaunchedTiles); !ok) return std::unexpected(ok.error());
  return collect_text_rows(statement);
}

// Ends the tile sessions that neither the front end nor the store claims, and returns how many
// were ended. It stops at the first error; sessions ended before that stay ended, and their count
// is not returned.
std::expected<std::uint32_t, std::string> cleanup_orphan_tmux_sessions(const SessionDb& session_db,
                                                                       BranchTerminals& terminals,
                                                                       const std::vector<std::string>& live_tile_ids) {
  // The front end always has live tiles; an empty list most likely means it
  // has not loaded its canvas yet, and must never kill everything.
  if (live_tile_ids.empty()) return 0;
  std::unordered_set<std::string> spared(live_tile_ids.begin(), live_tile_ids.end());
  auto launched = list_launched_supervised_tiles(session_db);
  // If the launched tiles cannot be read, nothing may be killed, since a supervised session could
  // then pass for an orphan.
  if (!launched) return std::unexpected(launched.error().display());
  spared.insert(launched->begin(), launched->end());
  if (!terminals.tmux_available()) return 0;

  // The result has two layers: an error if listing failed, and an empty optional if no server is
  // running.
  auto listed = terminals.list_sessions();
  if (!listed) return std::unexpected(fmt::format("Failed to list tmux sessions: {}", listed.error()));
  // No server means no sessions.
  if (!*listed) return 0;

  std::uint32_t killed = 0;
  for (const auto& name : session_names(**listed)) {
    // The prefix keeps sessions that are not tiles out of reach. The session name is also the tile
    // id, so it can be looked up in the set and in the store as it stands.
    if (!name.starts_with("tile-") || spared.contains(name)) continue;
    // Looked up for each candidate just before the kill. Ambiguous or invalid ownership stops the
    // whole cleanup and does not merely skip this one session.
    auto incarnation = recorded_incarnation(session_db, terminals, name);
    if (!incarnation) return std::unexpected(incarnation.error().display());
    // A session whose ownership was never recorded is not ours to end.
    if (!*incarnation) continue;
    // The recorded incarnation is passed along with the name, because a tile's name alone does not
    // tell one incarnation of its session from another.
    if (auto ok = terminals.kill_supervised_session(name, **incarnation); !ok)
      return std::unexpected(std::move(ok.error()));
    // The count stops at its maximum instead of wrapping round to zero.
    if (killed < std::numeric_limits<std::uint32_t>::max()) ++killed;
  }
  return killed;
}

}  // namespace vorlith_supervisor
