#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/claims/cancel_confirmation.hpp"

#include <sqlite3.h>

#include <atomic>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)()> g_confirmation_seam{nullptr};
#endif

constexpr std::string_view kDispatchedCancel =
    "SELECT payload_json FROM supervisor_jobs WHERE id=?1 AND kind='cancel_branch' AND status='leased' AND "
    "lease_owner=?2 AND lease_until>?3 AND dispatch_started_at IS NOT NULL";
constexpr std::string_view kIncarnation =
    "SELECT tmux_incarnation FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND tile_id=?3";
constexpr std::string_view kIdentityUnavailable = "canonical supervised tmux identity is unavailable";

std::unexpected<std::string> fail(const SessionDbError& error) { return std::unexpected(error.display()); }

// The job's payload while the owner holds its dispatched lease; none when
// it no longer does.
DbResult<std::optional<std::string>> dispatched_payload(sqlite3* db, std::string_view job_id,
                                                        std::string_view lease_owner, std::int64_t now) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kDispatchedCancel, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = read.required_text(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The stop the payload describes, while it still describes its job.
DbResult<ControlCancelBranch> current_stop(sqlite3* db, std::string_view job_id, std::string_view payload_json) {
  auto payload = load_control_payload(payload_json);
  if (!payload) return std::unexpected(SessionDbError::integrity("invalid canonical control payload"));
  auto current = load_control_job_identity(db, job_id, *payload);
  if (!current) return std::unexpected(current.error());
  const auto* stop = std::get_if<ControlCancelBranch>(&payload->value);
  if (!*current || !stop) return std::unexpected(SessionDbError::integrity("cancel payload is no longer canonical"));
  return *stop;
}

// Completes the job inside the caller's transaction when no terminal can
// exist for the attempt; false when one may. `host_terminal`: this host
// holds a terminal of the attempt's tile, which the branch records only once
// its launch completes.
DbResult<bool> complete_without_terminal(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                         bool host_terminal, std::int64_t now) {
  auto payload_json = dispatched_payload(db, job_id, lease_owner, now);
  if (!payload_json) return std::unexpected(payload_json.error());
  if (!*payload_json) return std::unexpected(SessionDbError::schema("cancel job lease or dispatch mismatch"));
  auto stop = current_stop(db, job_id, **payload_json);
  if (!stop) return std::unexpected(stop.error());
  auto started = branch_terminal_launch_started(db, stop->run_id, stop->fork_id, stop->attempt);
  if (!started) return std::unexpected(started.error());
  if (*started || host_terminal) return false;
  if (auto ok = run_statement(db, statements::kCompleteLeasedJob, job_id, now); !ok) return std::unexpected(ok.error());
  auto status = fork_status(db, stop->run_id, stop->fork_id);
  if (!status) return std::unexpected(status.error());
  if (*status != "validating")
    if (auto ok = enqueue_retire_worktree(db, stop->run_id, stop->fork_id, now); !ok)
      return std::unexpected(ok.error());
  if (!stop->retry_plan) return true;
  auto activated = activate_branch_retry(db, *stop->retry_plan, now);
  if (!activated) return std::unexpected(activated.error());
  if (*activated) return true;
  auto seq = append_supervisor_event(db, stop->run_id, stop->fork_id, event_kind::kBranchRetryAbandoned, "{}", now);
  if (!seq) return std::unexpected(seq.error());
  return true;
}

// Completes the job once the attempt's terminal is gone.
std::expected<void, std::string> complete_stopped(const SessionDb& session_db, std::string_view job_id,
                                                  std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  if (auto completed = complete_control_job(session_db, job_id, lease_owner, job_kind::kCancelBranch, now_ms);
      !completed)
    return fail(completed.error());
  return {};
}

}  // namespace

DbResult<bool> branch_terminal_launch_started(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                              std::int64_t attempt) {
  auto launched = count_dispatched_launches(db, run_id, fork_id, attempt);
  if (!launched) return std::unexpected(launched.error());
  return *launched > 0;
}

std::expected<void, std::string> confirm_cancel_job(const SessionDb& session_db, BranchTerminals& terminals,
                                                    std::string_view job_id, std::string_view lease_owner,
                                                    std::optional<std::int64_t> now_ms) {
  // Phase 1: the job must be the owner's dispatched, current cancellation.
  ControlCancelBranch stop;
  {
    auto locked = session_db.lock_connection();
    sqlite3* db = locked.db();
    auto payload_json = dispatched_payload(db, job_id, lease_owner, now_ms.value_or(unix_time_ms()));
    if (!payload_json) return fail(payload_json.error());
    if (!*payload_json) return fail(no_row_error());
    auto current = current_stop(db, job_id, **payload_json);
    if (!current) return fail(current.error());
    stop = std::move(*current);
  }

  // Phase 2: an attempt that never began its terminal completes at once.
  // Between the terminal's creation and the launch's completion the branch
  // records no terminal, but the tile's terminal in this host runs its agent.
  // Only the protocol thread creates terminals, so none appears meanwhile.
  const bool host_terminal = terminals.holds(stop.tile_id);
  {
    auto locked = session_db.lock_connection();
    sqlite3* db = locked.db();
    bool completed = false;
    auto decided = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto done =
          complete_without_terminal(db, job_id, lease_owner, host_terminal, now_ms.value_or(unix_time_ms()));
      if (!done) return std::unexpected(done.error());
      completed = *done;
      return {};
    });
    if (!decided) return fail(decided.error());
    if (completed) return {};
  }

#if defined(VORLITH_TEST_SEAMS)
  if (auto* seam = g_confirmation_seam.load()) seam();
#endif

  // Phase 3: the terminal of exactly this incarnation is killed, then the
  // completion re-checks lease and currency in its own transaction.
  std::string incarnation;
  bool plain_terminal = false;
  {
    auto locked = session_db.lock_connection();
    Statement read;
    if (auto ok = prepare_cached_bound(read, locked.db(), kIncarnation, stop.run_id, stop.fork_id, stop.tile_id); !ok)
      return fail(ok.error());
    auto row = read.step();
    if (!row) return fail(row.error());
    if (!*row) return std::unexpected(std::string(kIdentityUnavailable));
    if (read.column_is_null(0)) {
      // The launch has not completed: the terminal is the one this host
      // created for the tile, if any.
      if (auto identity = terminals.tmux_incarnation(stop.tile_id)) incarnation = std::move(*identity);
      else if (terminals.holds(stop.tile_id)) plain_terminal = true;
      else return std::unexpected(std::string(kIdentityUnavailable));
    } else {
      auto text = read.required_text(0);
      if (!text) return fail(text.error());
      incarnation = std::move(*text);
    }
  }
  if (plain_terminal) {
    if (auto killed = terminals.kill(stop.tile_id); !killed) return std::unexpected(killed.error());
    return complete_stopped(session_db, job_id, lease_owner, now_ms);
  }
  if (!terminals.is_valid_incarnation(incarnation))
    return fail(SessionDbError::schema("invalid tmux session incarnation"));
  if (auto killed = terminals.kill_supervised_session(stop.tile_id, incarnation); !killed)
    return std::unexpected(killed.error());
  return complete_stopped(session_db, job_id, lease_owner, now_ms);
}

#if defined(VORLITH_TEST_SEAMS)
void set_cancel_confirmation_seam_for_tests(void (*seam)()) { g_confirmation_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
