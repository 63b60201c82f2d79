#pragma once
// What the front end reads back after a restart: the runs that still need
// attention (open stop work, running, or recently finished), the reports
// parent wakes produced in the last seven days, the flow run a companion
// request started, and the cleanup of tmux sessions no tile owns any more.
// Nothing here writes to the store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/recovery/branch_terminals.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_supervisor {

// How far back recovery looks for finished runs and wake reports.
inline constexpr std::int64_t kRecoveryWindowMs = 604'800'000;
// Finished runs listed per call; running runs and runs with open stop work
// come on top, however many.
inline constexpr std::int64_t kRecentFinishedRuns = 20;
// Wake results read per call, counted before the joins that may drop some.
inline constexpr std::int64_t kWakeReportLimit = 1000;

// Every run with unfinished stop work (an open or failed-and-never-completed
// cancel of a fork's current dispatch, or a machine attempt whose processes
// were not proven stopped), dismissed or not; every running run that is not
// dismissed; and the newest 20 finished runs created at or after `since_ms`
// that are not dismissed. Newest first, each with its forks oldest first.
// The lock is held for the whole call, without a transaction.
vorlith_persistence::session_db::DbResult<std::vector<SupervisedRunView>> list_recoverable_runs(
    const vorlith_persistence::session_db::SessionDb& db, std::int64_t since_ms);

// `now_ms` minus the recovery window, the smallest value on overflow.
std::int64_t recovery_window_start(std::int64_t now_ms);

struct WakeReport {
  std::string job_id;
  // 32 lower-case hex digits.
  std::string parent_session_id;
  std::string workspace_path;
  std::int64_t assistant_seq = 0;
  std::string report;

  bool operator==(const WakeReport&) const = default;
};

// The reports of parent wakes recorded with an assistant message in the
// last seven days, oldest first; a report whose session or workspace is
// gone drops out. `now_ms` stands in for the wall clock.
vorlith_persistence::session_db::DbResult<std::vector<WakeReport>> list_wake_reports(
    const vorlith_persistence::session_db::SessionDb& db, std::optional<std::int64_t> now_ms = std::nullopt);

// The agent-native flow run whose contract carries `request_id` as its
// companion request id: (run id, policy_json). Two such runs are
// Integrity "duplicate Companion flow request id: {id}".
vorlith_persistence::session_db::DbResult<std::optional<std::pair<std::string, std::string>>>
find_companion_flow_request(const vorlith_persistence::session_db::SessionDb& db, std::string_view request_id);

// Tiles of supervised branches whose current dispatch durably began and
// whose cancel of exactly that dispatch has not completed; distinct,
// ascending.
vorlith_persistence::session_db::DbResult<std::vector<std::string>> list_launched_supervised_tiles(
    const vorlith_persistence::session_db::SessionDb& db);

// Kills the "tile-" tmux sessions that are neither live tiles nor
// launched supervised branches and whose fork recorded exactly one
// incarnation, each by that incarnation. An empty live list kills nothing
// and reads nothing. The lock is held only around each query, never while
// tmux runs; the first failure stops the pass and is answered alone
// (sessions killed before it stay killed). Returns the number killed.
std::expected<std::uint32_t, std::string> cleanup_orphan_tmux_sessions(
    const vorlith_persistence::session_db::SessionDb& db, BranchTerminals& terminals,
    const std::vector<std::string>& live_tile_ids);

}  // namespace vorlith_supervisor
