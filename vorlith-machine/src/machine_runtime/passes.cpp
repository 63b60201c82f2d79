/*
 * Moves journaled machine attempts forward from what the session database records: it settles
 * cancellations, handles attempts that never started, retires or recovers attempts with a bound
 * socket, resumes others and keeps leases alive. The passes share the actor's host generation,
 * active dispatches, cooldown map and retirement slot. The sweep drops expired cooldowns and then
 * runs prestart, retirement, recovery and resume in that order, so earlier passes get first claim
 * on free dispatch capacity. Passes that start tasks do so only after releasing the connection
 * lock. Only the two receipt passes log errors; the others end early or skip a dispatch silently.
 */
#include "vorlith_machine/machine_runtime/passes.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal_sql.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_control_recovery.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_passes.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"

namespace vorlith_machine::machine_runtime {

namespace sdb = vorlith_persistence::session_db;
using journal_sql::failed;
using journal_sql::refused;
using machine_attempts::DbResult;
using machine_attempts::MachineAttemptPhase;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A pass's selection, read under the lock.
template <class Select, class... Values>
auto locked_select(const machine_attempts::SessionDb& db, Select select, const Values&... values) {
  // The lock lives until the select has returned its result, so callers loop over the rows without
  // holding it. Rows can therefore be out of date by the time they are handled, and later steps
  // must check the attempt again.
  auto locked = db.lock_connection();
  return select(locked.db(), values...);
}

// A deadline equal to now counts as over, matching expire_cooldowns: with a deadline of 100, a
// dispatch is cooling at 99 and free at 100. A dispatch with no entry is not cooling.
bool cooling_down(MachineActor& actor, const std::string& dispatch_id, Clock::time_point now) {
  auto& cooldowns = actor.recovery_cooldowns();
  auto it = cooldowns.find(dispatch_id);
  return it != cooldowns.end() && it->second > now;
}

bool active(const MachineActor& actor, const std::string& dispatch_id) {
  return actor.active_dispatches().contains(dispatch_id);
}

// The attempt qualifies for a stop receipt: closed before it started, or
// ended with its turn's processes proved stopped.
DbResult<bool> stop_receipt_applies(sqlite3* c, const machine_attempts::MachineAttempt& attempt) {
  if (attempt.phase == MachineAttemptPhase::aborted || attempt.phase == MachineAttemptPhase::paused_before_start)
    return true;
  // Closed-before-start phases have already returned true, so from here only paused and terminal
  // attempts can qualify, and they need proof that the turn stopped.
  if (attempt.phase != MachineAttemptPhase::paused && attempt.phase != MachineAttemptPhase::terminal) return false;
  // This check must come before the next line, which dereferences both ids. The flag on the
  // attempt is not enough by itself; the database is asked about that exact turn too.
  if (!attempt.processes_stopped || !attempt.thread_id || !attempt.turn_id) return false;
  return machine_attempts::turn_processes_stopped(c, attempt.payload.dispatch_id, *attempt.thread_id, *attempt.turn_id);
}

// Whether the attempt's open native connection has its socket bound (so
// its server can be reached again).
DbResult<bool> has_bound_socket(sqlite3* c, const machine_attempts::MachineAttempt& attempt) {
  auto connection = machine_attempts::load_machine_connection(c, attempt);
  if (!connection) return failed<bool>(std::move(connection.error()));
  // Having no open connection is an ordinary false, while a failed read is passed on as an error.
  // Callers treat the two differently: false leaves one attempt out, an error ends their pass.
  if (!*connection) return false;
  auto bound = machine_attempts::native_socket_binding(c, attempt, (*connection)->connection_id);
  if (!bound) return failed<bool>(std::move(bound.error()));
  return bound->has_value();
}

}  // namespace

// Finishes pending cancel jobs whose attempt already qualifies for a stop receipt. The connection
// lock is held throughout and all jobs share one transaction, so an error on one job ends the work
// for all, whereas a job that does not qualify is just skipped.
void stop_receipt_pass(MachineActor& actor) {
  const std::string& generation = actor.host_generation();
  auto fail = [](const sdb::SessionDbError& error) {
    vorlith_core::log::error(kActorLogTarget, "machine stop receipt reconciliation failed: {}", error.display());
  };
  // The generation is about to be written as the lease owner, so an invalid one stops the pass
  // before the lock is taken.
  if (auto valid = machine_attempts::check_native_identities({generation}); !valid) return fail(valid.error());
  auto locked = actor.db().lock_connection();
  sqlite3* c = locked.db();
  auto rows = machine_attempts::stop_receipt_jobs(c);
  if (!rows) return fail(rows.error());
  // An immediate transaction takes SQLite's write lock at once, so none is opened when there is
  // nothing to do.
  if (rows->empty()) return;
  auto done = sdb::run_in_transaction(c, sdb::TransactionKind::Immediate, [&]() -> DbResult<void> {
    for (const auto& [job_id, dispatch_id] : *rows) {
      auto attempt = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
      if (!attempt) return failed<void>(std::move(attempt.error()));
      // The launch is checked against the generation stored on the attempt, not the actor's,
      // because the attempt may belong to an earlier host. A failed check skips the job instead of
      // failing the transaction.
      if (!vorlith_supervisor::verify_native_launch_current(c, dispatch_id, attempt->host_generation)) continue;
      auto applies = stop_receipt_applies(c, *attempt);
      if (!applies) return failed<void>(std::move(applies.error()));
      if (!*applies) continue;
      // One timestamp serves the lease, the completion and the close, so the three records agree.
      // The lease runs from it to now + kPassLaunchLeaseMs.
      const std::int64_t now = sdb::unix_time_ms();
      // The job is leased to this generation first, because the completion that follows is made in
      // the name of the same generation.
      if (auto ok = vorlith_supervisor::lease_pending_cancel_job(c, job_id, generation, now + kPassLaunchLeaseMs, now);
          !ok)
        return ok;
      if (auto ok = vorlith_supervisor::complete_control_job_dispatch(c, job_id, generation, "cancel_branch", now); !ok)
        return failed<void>(std::move(ok.error()));
      if (auto ok = machine_attempts::close_cancelled_attempt(c, dispatch_id, now); !ok) return ok;
      // The event is written inside the same transaction as the state changes, so the journal does
      // not report a cancellation that was not stored.
      if (auto seq = machine_attempts::machine_event_details(c, *attempt, "machine_cancel_from_stop_receipt",
                                                             json{{"host_generation", generation}, {"job_id", job_id}});
          !seq)
        return failed<void>(std::move(seq.error()));
    }
    return {};
  });
  if (!done) fail(done.error());
}

// Settles open cancel controls of uncertain attempts whose turn is already recorded as stopped.
// Each dispatch gets its own transaction, so a failure is logged and the loop goes on to the next
// one.
void cancellation_receipt_pass(MachineActor& actor) {
  const auto& db = actor.db();
  const std::string& generation = actor.host_generation();
  auto rows = locked_select(db, machine_attempts::cancellation_receipt_attempts, generation);
  if (!rows) return;
  for (const auto& dispatch_id : *rows) {
    if (active(actor, dispatch_id)) continue;
    if (!check_previous_connection(db, dispatch_id, generation)) continue;
    auto done = machine_attempts::run_journal_transaction(
        db, dispatch_id, generation,
        [&](sqlite3* c, const machine_attempts::MachineAttempt& attempt) -> DbResult<machine_attempts::TransactionEnd> {
          using End = machine_attempts::TransactionEnd;
          // The attempt is checked again inside the transaction because the selection ran earlier.
          // The test also guards the optional values dereferenced below. Rollback here is a quiet
          // "not applicable", not an error, so nothing is logged.
          if (attempt.phase != MachineAttemptPhase::uncertain || !attempt.processes_stopped || !attempt.turn_status ||
              !attempt.thread_id || !attempt.turn_id)
            return End::Rollback;
          auto connection = machine_attempts::load_machine_connection(c, attempt);
          if (!connection) return failed<End>(std::move(connection.error()));
          // An attempt that still has a connection is left alone.
          if (*connection) return End::Rollback;
          auto exact = machine_attempts::turn_stopped_with_status(
              c, dispatch_id, *attempt.thread_id, *attempt.turn_id,
              vorlith_supervisor::native_turn_status_value(*attempt.turn_status));
          if (!exact) return failed<End>(std::move(exact.error()));
          // The attempt claims a stopped turn but the stored turn does not confirm it with the
          // same status. That contradiction is returned as an error so that it reaches the log,
          // unlike the quiet rollbacks around it.
          if (!*exact) return refused<End>(kLostStopProofText);
          auto open = machine_attempts::open_cancel_controls(c, dispatch_id, *attempt.thread_id, *attempt.turn_id);
          if (!open) return failed<End>(std::move(open.error()));
          if (!*open) return End::Rollback;
          // The outer dereference unwraps the result and the inner one the optional. The control
          // is loaded under the generation that issued it, then passed on with the current
          // generation, and the event keeps the earlier one.
          const auto& [control_id, previous_generation] = **open;
          auto control = machine_attempts::load_machine_control(c, control_id, previous_generation);
          if (!control) return failed<End>(std::move(control.error()));
          if (auto ok = machine_attempts::resend_machine_control(c, attempt, generation, *control, control->thread_id,
                                                                 control->expected_turn_id);
              !ok)
            return failed<End>(std::move(ok.error()));
          if (auto seq = machine_attempts::machine_event_details(c, attempt, "machine_control_receipt_reconciled",
                                                                 json{{"control_id", control->id},
                                                                      {"kind", machine_attempts::as_str(control->kind)},
                                                                      {"previous_host_generation", previous_generation},
                                                                      {"source", "persisted_stop_and_leader_exit"},
                                                                      {"thread_id", control->thread_id},
                                                                      {"turn_id", control->expected_turn_id}});
              !seq)
            return failed<End>(std::move(seq.error()));
          // This is the only path that commits; it is reached once both the control change and its
          // event have succeeded.
          return End::Commit;
        });
    if (!done)
      vorlith_core::log::error(kActorLogTarget, "native cancellation receipt reconciliation failed: {}",
                               done.error().display());
  }
}

void receipt_pass(MachineActor& actor) {
  stop_receipt_pass(actor);
  cancellation_receipt_pass(actor);
}

// Keeps the map from growing with finished dispatches. cooling_down compares deadlines itself, so
// a stale entry would not block a dispatch.
void expire_cooldowns(MachineActor& actor) {
  const auto now = Clock::now();
  std::erase_if(actor.recovery_cooldowns(), [&](const auto& entry) { return entry.second <= now; });
}

// Offers each selected attempt that is not active and passes the previous-connection check to
// prestart_machine_attempt. The result is ignored, so one failure does not hold up the rest.
void prestart_pass(MachineActor& actor) {
  const auto& db = actor.db();
  const std::string& generation = actor.host_generation();
  auto rows = locked_select(db, machine_attempts::prestart_attempts, generation);
  if (!rows) return;
  for (const auto& dispatch_id : *rows) {
    if (active(actor, dispatch_id)) continue;
    if (!check_previous_connection(db, dispatch_id, generation)) continue;
    (void)machine_attempts::prestart_machine_attempt(db, dispatch_id, generation, true);
  }
}

// Works in two steps: collect attempts with a bound socket under the lock, then start tasks after
// the block has released it. A read error in the first step abandons the whole pass before any
// task starts.
void retirement_pass(MachineActor& actor) {
  const auto& db = actor.db();
  std::vector<machine_attempts::MachineAttempt> kept;
  {
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    auto rows = machine_attempts::retirement_attempts(c);
    if (!rows) return;
    for (const auto& dispatch_id : *rows) {
      auto persisted = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
      if (!persisted) return;
      // The stored generation is used because the attempt may have been launched under a different
      // one from the actor's.
      auto attempt = machine_attempts::native_connection_launch(c, dispatch_id, persisted->host_generation);
      if (!attempt) return;
      auto bound = has_bound_socket(c, *attempt);
      if (!bound) return;
      if (*bound) kept.push_back(std::move(*attempt));
    }
  }
  const auto now = Clock::now();
  for (const auto& attempt : kept) {
    // The slot and the count are read again for each attempt because starting a task can change
    // them. Once the slot is taken, the remaining attempts are passed over without getting a
    // cooldown.
    if (actor.retirement_slot() || actor.active_dispatches().size() >= kMaxActiveDispatches) continue;
    if (active(actor, attempt.payload.dispatch_id) || cooling_down(actor, attempt.payload.dispatch_id, now)) continue;
    // Set before the task starts, so even a task that fails at once is not retried until the
    // deadline.
    actor.recovery_cooldowns()[attempt.payload.dispatch_id] = now + kRecoveryCooldown;
    actor.start_retirement_task(attempt);
  }
}

// Recovers attempts selected for the current generation, using the same collect-then-start steps
// as retirement_pass. Capacity is tested first to avoid reading the database when no task could
// start.
void recovery_pass(MachineActor& actor) {
  if (actor.active_dispatches().size() >= kMaxActiveDispatches) return;
  const auto& db = actor.db();
  const std::string& generation = actor.host_generation();
  std::vector<RecoveryCandidate> candidates;
  {
    auto locked = db.lock_connection();
    sqlite3* c = locked.db();
    auto rows = machine_attempts::recoverable_attempts(c, generation);
    if (!rows) return;
    for (const auto& row : *rows) {
      // Verified against the actor's own generation, since nothing is taken over here; resume_pass
      // is the one that moves attempts between generations.
      auto attempt = vorlith_supervisor::verify_native_launch_current(c, row.dispatch_id, generation);
      if (!attempt) return;
      auto bound = has_bound_socket(c, *attempt);
      if (!bound) return;
      if (*bound) candidates.push_back(RecoveryCandidate{std::move(*attempt), row.source_cwd, row.git_common_dir});
    }
  }
  const auto now = Clock::now();
  for (auto& candidate : candidates) {
    // Tested again per candidate: with one place free and three candidates, the first start can
    // fill it, and the other two stay without a cooldown, ready for a later pass.
    if (actor.active_dispatches().size() >= kMaxActiveDispatches) return;
    const std::string dispatch_id = candidate.attempt.payload.dispatch_id;
    if (active(actor, dispatch_id) || cooling_down(actor, dispatch_id, now)) continue;
    actor.recovery_cooldowns()[dispatch_id] = now + kRecoveryCooldown;
    actor.start_recovery_task(std::move(candidate));
  }
}

// Takes over attempts by pointing them at the current generation, then starts recovery. Each
// takeover is committed in its own transaction before its task starts, so the task works on an
// attempt this host already holds.
void resume_pass(MachineActor& actor) {
  if (actor.active_dispatches().size() >= kMaxActiveDispatches) return;
  const auto& db = actor.db();
  const std::string& generation = actor.host_generation();
  auto rows = locked_select(db, machine_attempts::resumable_attempts);
  if (!rows) return;
  for (const auto& dispatch_id : *rows) {
    if (actor.active_dispatches().size() >= kMaxActiveDispatches) return;
    // Read per row, because the transactions of earlier rows take time.
    const auto now = Clock::now();
    if (active(actor, dispatch_id) || cooling_down(actor, dispatch_id, now)) continue;
    // Set before the takeover is tried, so an attempt that is refused or fails also waits before
    // the next try.
    actor.recovery_cooldowns()[dispatch_id] = now + kRecoveryCooldown;
    // This generation would be stored on the attempt, so an empty or overlong one must not get as
    // far as the transaction.
    if (generation.empty() || generation.size() > machine_attempts::kMaxNativeIdentityBytes) continue;
    std::optional<RecoveryCandidate> candidate;
    {
      auto locked = db.lock_connection();
      sqlite3* c = locked.db();
      // The checks and the takeover share one immediate transaction, so no other connection can
      // write between verifying the attempt and repointing it.
      auto done = sdb::run_in_transaction(
          c, sdb::TransactionKind::Immediate, [&]() -> DbResult<machine_attempts::TransactionEnd> {
            using End = machine_attempts::TransactionEnd;
            auto persisted = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
            if (!persisted) return failed<End>(std::move(persisted.error()));
            auto attempt = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, persisted->host_generation);
            if (!attempt) return failed<End>(std::move(attempt.error()));
            if (auto ok = machine_attempts::check_recovery_receipts(c, *attempt); !ok)
              return failed<End>(std::move(ok.error()));
            auto live = machine_attempts::recovery_authorized(c, *attempt);
            if (!live) return failed<End>(std::move(live.error()));
            // Lack of authorization is not an error: nothing has been written, and the candidate
            // stays empty, so no task starts.
            if (!*live) return End::Rollback;
            auto source = machine_attempts::materialized_worktree_source(c, dispatch_id);
            if (!source) return failed<End>(std::move(source.error()));
            if (auto ok = machine_attempts::repoint_attempt(c, dispatch_id, generation, sdb::unix_time_ms()); !ok)
              return failed<End>(std::move(ok.error()));
            // Loaded again so the task receives the attempt as it stands after repointing. The
            // first copy still holds the former generation: when A hands over to B, the event
            // below records A.
            auto reloaded = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
            if (!reloaded) return failed<End>(std::move(reloaded.error()));
            if (auto seq = machine_attempts::machine_event_details(
                    c, *reloaded, "machine_recovery_inspecting",
                    json{{"previous_host_generation", persisted->host_generation}});
                !seq)
              return failed<End>(std::move(seq.error()));
            candidate = RecoveryCandidate{std::move(*reloaded), source->first, source->second};
            return End::Commit;
          });
      // The candidate is filled before the commit happens, so a failed commit must clear it, or a
      // task would start for a takeover that was not stored.
      if (!done) candidate.reset();
    }
    if (candidate) actor.start_recovery_task(std::move(*candidate));
  }
}

void sweep_pass(MachineActor& actor) {
  expire_cooldowns(actor);
  prestart_pass(actor);
  retirement_pass(actor);
  recovery_pass(actor);
  resume_pass(actor);
}

// Extends the leases of sent controls in one call, then renews the launch lease of each active
// dispatch that is still starting up. With no active dispatches it does neither.
void lease_pass(MachineActor& actor) {
  if (actor.active_dispatches().empty()) return;
  const auto& db = actor.db();
  const std::string& generation = actor.host_generation();
  {
    // The inner block frees the connection before the loop, whose calls are given the database
    // itself.
    auto locked = db.lock_connection();
    (void)vorlith_supervisor::extend_sent_control_leases(locked.db(), generation,
                                                         sdb::unix_time_ms() + kPassControlLeaseMs);
  }
  for (const auto& [dispatch_id, launch_job_id] : actor.active_dispatches()) {
    auto attempt = machine_attempts::load_machine_attempt(db, dispatch_id);
    if (!attempt) continue;
    // Only these three phases need the launch lease renewed; an attempt in another phase is left
    // as it is.
    if (attempt->phase != MachineAttemptPhase::preparing && attempt->phase != MachineAttemptPhase::thread_ready &&
        attempt->phase != MachineAttemptPhase::turn_starting)
      continue;
    auto renewed = vorlith_supervisor::renew_job_lease(db, attempt->launch_job_id, "launch_branch", generation,
                                                       kPassLaunchLeaseMs);
    // A failed renewal means this host can no longer count on owning the launch, so the attempt is
    // marked uncertain with the error text. Uncertain is also the phase cancellation_receipt_pass
    // requires.
    if (!renewed)
      (void)machine_attempts::mark_machine_attempt_uncertain(db, dispatch_id, generation,
                                                             "launch lease lost: " + renewed.error().display());
  }
}

}  // namespace vorlith_machine::machine_runtime
