#pragma once
// The life of a machine attempt after the runtime inserted it and bound its
// thread: the acknowledgement of its first turn (which also settles the
// launch job), progress, the stop receipt of the turn's processes, the
// commands the turn started, its completion, a pause at host shutdown and
// the fall to uncertain. A turn's end and the stop of its processes stay
// two facts: nothing ends or pauses until the stop is confirmed.
//
// Each writing operation is one journal transaction (run_journal_transaction)
// for the caller's host generation; the helpers below the operations run
// inside a caller's transaction on its locked connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_machine/machine_attempts.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

// The longest reason (error texts included) and the longest response or
// summary the journal stores, in characters.
inline constexpr std::size_t kMaxReasonChars = 2000;
inline constexpr std::size_t kMaxResponseChars = 8000;
// The most command items one ownership batch may carry.
inline constexpr std::size_t kMaxCommandOwnerBatch = 4096;

// A command the native runtime reported, with the turn it belongs to.
struct CommandItem {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;

  bool operator==(const CommandItem&) const = default;
};

// A stored owner row: the same three texts.
using CommandOwner = CommandItem;

// The dispatch's attempt as stored and checked (no transaction, no
// ownership check); a missing row is the no-row error.
DbResult<MachineAttempt> load_machine_attempt(const SessionDb& db, std::string_view dispatch_id);

// The native runtime confirmed the first turn `turn_id` on `thread_id`:
// the attempt runs that turn, the accepted input enters the native history
// and the launch job is acknowledged (or found cancelled after dispatch).
// A repeat for the running turn changes nothing. When the launch job cannot
// be settled, the attempt is committed as uncertain (with the turn, the
// event and the parent's wake) and the settlement's error is returned.
DbResult<void> acknowledge_machine_turn(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, std::string_view thread_id,
                                        std::string_view turn_id);

// The running turn is alive: the fork's last observation moves to now and,
// with a text, a machine_response (cut to 8000 characters) is recorded.
DbResult<void> record_machine_progress(const SessionDb& db, std::string_view dispatch_id,
                                       std::string_view host_generation, std::string_view thread_id,
                                       std::string_view turn_id, std::optional<std::string_view> text);

// The current turn's processes are confirmed stopped (once; a repeat is a
// no-op). The phase is not checked.
DbResult<void> record_machine_stop_receipt(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation, std::string_view thread_id,
                                           std::string_view turn_id);

// Records which turn owns each command, in order, all or none: up to 4096
// items, an item already recorded skipped.
DbResult<void> record_command_owners(const SessionDb& db, std::string_view dispatch_id,
                                     std::string_view host_generation, std::span<const CommandItem> items);

// Ends the running attempt with its turn's `status` once the processes are
// confirmed stopped: true when the attempt is terminal, false when a
// control for the dispatch is still to be delivered (nothing changes). The
// summary is kept cut to 8000 characters and the fork moves on as the
// status says (validating or failed).
// A failed turn's reason, when the server gave one, becomes the attempt's
// error_text (cut to 2000 characters).
DbResult<bool> complete_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, std::string_view thread_id,
                                        std::string_view turn_id, MachineTurnStatus status, std::string_view summary,
                                        std::optional<std::string_view> reason = std::nullopt);

// The attempt's turn ended with its server: the server and everything it
// started are gone, so nothing of the turn runs and nothing is left to
// reconcile. An attempt of this generation, uncertain or running, with a
// thread and a turn, becomes terminal with the turn failed, processes
// stopped and `reason` as its error_text, and its fork fails as a branch
// whose turn failed does. False (nothing written) for any other attempt.
DbResult<bool> fail_ended_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                          std::string_view host_generation, std::string_view reason);

// Host shutdown: the running attempt, its processes confirmed stopped, is
// paused and its fork waits. A paused attempt stays as it is.
DbResult<void> pause_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                     std::string_view host_generation);

// The runtime's state cannot be known: an unfinished attempt becomes
// uncertain with `reason` (cut to 2000 characters) and the parent is woken.
DbResult<void> mark_machine_attempt_uncertain(const SessionDb& db, std::string_view dispatch_id,
                                              std::string_view host_generation, std::string_view reason);

// The dispatch's command owners, oldest first (then by item id).
DbResult<std::vector<CommandOwner>> list_command_owners(const SessionDb& db, std::string_view dispatch_id);

// ------------------------------------------- inside the caller's transaction

// Records the end of the attempt's current turn with `status`; the
// processes must be confirmed stopped, and an end already stored must say
// the same.
DbResult<void> record_machine_turn_end(sqlite3* db, const MachineAttempt& attempt, MachineTurnStatus status);

// record_command_owners for the attempt the caller's launch check
// returned: Commit when an owner was added, Rollback when the batch
// changed nothing; a refusal may leave owners of the batch written, for
// the caller to roll back.
DbResult<TransactionEnd> record_command_owners(sqlite3* db, const MachineAttempt& attempt,
                                               std::span<const CommandItem> items);

// Inserts the machine_turns row of `turn_id` on the attempt's thread.
DbResult<void> insert_machine_turn(sqlite3* db, const MachineAttempt& attempt, std::string_view turn_id);

// Whether (thread_id, turn_id) is a native descendant turn of the attempt's
// current turn (or, before the first turn is acknowledged, of an in-progress
// turn on its thread); with `require_live`, only while it runs with its
// processes not stopped.
DbResult<bool> dispatch_has_native_turn(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                        std::string_view turn_id, bool require_live);

// Whether the recorded machine turn ended with its processes stopped.
DbResult<bool> turn_processes_stopped(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                      std::string_view turn_id);

// Whether the dispatch has any machine_turns row.
DbResult<bool> dispatch_has_machine_turns(sqlite3* db, std::string_view dispatch_id);

// Whether a command of the dispatch is owned by a turn other than `turn_id`
// that is neither a recorded machine turn nor on a native descendant thread.
DbResult<bool> has_unowned_turn_commands(sqlite3* db, std::string_view dispatch_id, std::string_view turn_id);

// Acknowledges the attempt's launch job for `host_generation`, or, when the
// supervisor cancelled it after dispatch and its cancellation is pending,
// leaves it: true in that second case (cancelled_launch).
DbResult<bool> settle_launch_job_on_acknowledgement(sqlite3* db, const MachineAttempt& attempt,
                                                    std::string_view host_generation);

// Queues the run's wake up to `event_seq` while the run runs and the fork
// still serves the attempt's dispatch; nothing otherwise.
DbResult<void> wake_parent_if_current(sqlite3* db, const MachineAttempt& attempt, std::int64_t event_seq);

// The oldest pending, undispatched cancel_branch job of the attempt's
// dispatch that is available now, checked against its payload: the
// journal's "invalid cancellation payload" or "cancellation identity
// changed" when it no longer describes its job.
DbResult<std::optional<std::string>> pending_cancel_jobs(sqlite3* db, const MachineAttempt& attempt);

// Whether `lease_owner` holds the job's lease at `now`; a missing job is
// the no-row error. Needs only the locked connection.
DbResult<bool> job_lease_is_held(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                 std::int64_t now);

// Moves the attempt to thread_ready on the native thread `thread_id` with
// its configuration receipt, and names the thread on the dispatch's fork.
DbResult<void> record_thread_ready(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                   std::string_view configuration_json, std::int64_t now_ms);

// Moves the attempt to turn_starting: its first turn is being dispatched.
DbResult<void> record_turn_starting(sqlite3* db, std::string_view dispatch_id, std::int64_t now_ms);

// Stamps the dispatch's live fork (running, waiting or stuck) observed at
// `now_ms`, unless it was observed less than `interval_ms` before.
DbResult<void> note_fork_activity(sqlite3* db, std::string_view dispatch_id, std::int64_t now_ms,
                                  std::int64_t interval_ms);

// Where a crash test ends its process inside the acknowledgement.
enum class AcknowledgeSeam { after_turn_insert, inside_savepoint, after_uncertain_update };
// Calls `seam` at `where` (none removes it).
void set_acknowledge_seam_for_tests(AcknowledgeSeam where, void (*seam)());
// Calls `seam` in record_command_owners once `after_items` items are
// stored (none removes it).
void set_command_owner_seam_for_tests(std::size_t after_items, void (*seam)());

}  // namespace vorlith_machine::machine_attempts
