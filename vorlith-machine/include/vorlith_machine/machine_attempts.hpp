#pragma once
// What every operation of the machine journal shares: the texts of an
// attempt's phases, the journal's refusal, the check of identities the
// native runtime hands us, the payload of machine events, and the one
// transaction every journal write runs in.
//
// The journal's rule: a response is not a receipt, and a finished turn is
// not evidence that its processes stopped. So each write checks, inside
// one immediate transaction, that the attempt is still the caller's
// (its host generation) and still the supervisor's current launch, and
// records its fact together with the event that tells the parent run.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

using vorlith_persistence::session_db::DbResult;
using vorlith_persistence::session_db::MachineAttemptPhase;
using vorlith_persistence::session_db::SessionDb;
using vorlith_persistence::session_db::SessionDbError;
using vorlith_supervisor::MachineAttempt;
using vorlith_supervisor::MachineTurnStatus;

// The text a phase is stored as and written into event payloads.
std::string_view as_str(MachineAttemptPhase phase);

// Paused, terminal, aborted and paused_before_start: an attempt in one of
// these never becomes uncertain and is not taken over by a new host
// generation.
bool is_finished(MachineAttemptPhase phase);

// The journal's refusal: Integrity "machine dispatch: {message}".
SessionDbError machine_dispatch_error(std::string_view message);

// The most bytes of a thread, turn or item id the native runtime may give.
inline constexpr std::size_t kMaxNativeIdentityBytes = 256;

// 1 to 256 bytes without a byte below 0x20 or 0x7F (bytes from 0x80 on are
// text of other scripts and pass).
bool is_native_identity(std::string_view id);
// The refusal "invalid identity" unless every id is a native identity;
// checked before the database is touched.
DbResult<void> check_native_identities(std::initializer_list<std::string_view> ids);

// The completion path's phase rule: only a running attempt may complete;
// any other phase is "operation is not admissible in this phase".
DbResult<void> require_running_phase(MachineAttemptPhase phase);

// Appends the machine event `kind` of the attempt to its run's events, with
// the payload {"details":…,"dispatch_id":…,"thread_id":…,"turn_id":…}
// (compact, keys sorted at every level), at now; returns the event's seq.
// Runs inside the caller's transaction. A details value that cannot be
// written (text that is not UTF-8) is refused with the JSON library's
// message.
DbResult<std::int64_t> machine_event_details(sqlite3* db, const MachineAttempt& attempt, std::string_view kind,
                                             const nlohmann::json& details);

// The compact text of a value whose strings are meant to be UTF-8, or the
// refusal carrying the JSON library's message when one is not.
DbResult<std::string> dump_journal_json(const nlohmann::json& value);

// What a journal body decided: it wrote (commit) or found nothing to
// change, such as a receipt seen before (roll back, succeed).
using vorlith_persistence::session_db::TransactionEnd;

// A journal body: runs on the locked connection inside the transaction,
// given the attempt as the launch guard verified it.
using JournalBody = std::function<DbResult<TransactionEnd>(sqlite3* db, const MachineAttempt& attempt)>;

// One journal write: takes the SessionDb lock (a poisoned lock stops the
// calling thread with "SessionDb mutex poisoned"), BEGIN IMMEDIATE,
// verifies that `host_generation` still owns the dispatch's current launch,
// runs `body`, and commits when the body wrote. A failure, and a body that
// changed nothing, roll back (the rollback's own error ignored). An
// exception out of the body is turned into the journal's refusal with its
// message, rolled back like any failure.
DbResult<void> run_journal_transaction(const SessionDb& db, std::string_view dispatch_id,
                                       std::string_view host_generation, const JournalBody& body);

// The same steps for a caller already holding the lock inside its own
// transaction: verify, then the body; the caller commits or rolls back.
DbResult<TransactionEnd> run_journal_step(sqlite3* db, std::string_view dispatch_id, std::string_view host_generation,
                                          const JournalBody& body);

// Writes that would each be a journal transaction of their own, run as the
// steps of one (one lock, one launch check, one commit). A step ends as a
// journal body does, Rollback meaning it found nothing to change; one that
// fails undoes only its own writes and ends the steps, and the writes of
// the steps before it are still committed, as if each had committed alone.
class JournalSteps {
 public:
  // Runs `step` unless a step failed before; false once one has failed. An
  // exception out of the step fails it as it would fail a journal body.
  bool run(const std::function<DbResult<TransactionEnd>()>& step);

 private:
  friend DbResult<void> run_journal_steps(const SessionDb&, std::string_view, std::string_view,
                                          const std::function<void(sqlite3*, const MachineAttempt&, JournalSteps&)>&);
  explicit JournalSteps(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  bool wrote_ = false;
  // A step's writes could not be undone: nothing of the steps may commit.
  bool broken_ = false;
  std::optional<SessionDbError> failure_;
};

// run_journal_transaction for a body made of steps: the body runs each one
// through `steps`, stopping when one fails. The transaction commits when a
// step wrote; then the failed step's failure, if any, is returned.
DbResult<void> run_journal_steps(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                                 const std::function<void(sqlite3*, const MachineAttempt&, JournalSteps&)>& body);

// The dispatch id and phase text of the attempt the launch job `job_id`
// was admitted as for `claimant`, if the journal holds one: the receipt a
// caller reads when the admission's reply did not reach it.
struct AdmittedLaunch {
  std::string dispatch_id;
  std::string phase;
};
DbResult<std::optional<AdmittedLaunch>> admitted_launch(const SessionDb& db, std::string_view job_id,
                                                        std::string_view claimant);

// ------------------------------------------- inside the caller's transaction
// The rows of an admission and of a new host generation's takeover.

// The dispatches of unfinished attempts of any other host generation than
// `host_generation`, oldest first.
DbResult<std::vector<std::string>> unfinished_attempts_elsewhere(sqlite3* db, std::string_view host_generation);
// Moves the unfinished attempt `dispatch_id` from `previous_generation` to
// `host_generation`: its dispatched launch job `launch_job_id`, while the
// previous generation leases it, is leased for `lease_ms` more; its open
// interactions go stale; the attempt is uncertain with `error_text`.
DbResult<void> take_over_attempt(sqlite3* db, std::string_view dispatch_id, std::string_view launch_job_id,
                                 std::string_view previous_generation, std::string_view host_generation,
                                 std::int64_t lease_ms, std::string_view error_text);
// The dispatch of the attempt admitted for the launch job, if any.
DbResult<std::optional<std::string>> attempt_of_launch_job(sqlite3* db, std::string_view job_id);
// Whether the launch job entered a transport already.
DbResult<bool> launch_dispatch_started(sqlite3* db, std::string_view job_id);
// A new attempt, preparing.
struct NewMachineAttempt {
  std::string_view dispatch_id;
  std::string_view launch_job_id;
  std::string_view run_id;
  std::string_view fork_id;
  std::string_view host_generation;
  std::string_view claimant;
  std::string_view payload_json;
  std::string_view prompt_sha256;
  std::int64_t created_at = 0;
  std::string_view client_message_id;
};
DbResult<void> insert_machine_attempt(sqlite3* db, const NewMachineAttempt& attempt);

}  // namespace vorlith_machine::machine_attempts
