#pragma once
// Controls the supervisor sends to the native thread of a running dispatch:
// steer the running turn, continue the task with a new turn once the old
// one ended and its processes stopped, or cancel the dispatch. A pending
// branch_followup or cancel_branch job becomes one machine_controls row
// (dispatch); the native receipt settles it (acknowledge). A control keeps
// a copy of its job's payload, and every read checks that the job still
// carries exactly that payload, so a control never acts on a job that
// changed under it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

using vorlith_supervisor::SupervisorControlPayload;

enum class MachineControlKind { steer, continue_, cancel };
enum class MachineControlState { sent, acknowledged, rejected, uncertain, superseded };

std::string_view as_str(MachineControlKind kind);
std::string_view as_str(MachineControlState state);
// The stored kind; any other text is "invalid control kind".
DbResult<MachineControlKind> read_control_kind(std::string_view text);

struct MachineControl {
  std::string id;
  std::string job_id;
  std::string dispatch_id;
  std::string host_generation;
  std::string thread_id;
  std::string expected_turn_id;
  // As stored, unchecked.
  std::string state;
  SupervisorControlPayload payload;
  std::optional<std::string> client_message_id;
  MachineControlKind kind = MachineControlKind::steer;

  bool operator==(const MachineControl&) const = default;
};

// How long a dispatched control job is leased to the host generation.
inline constexpr std::int64_t kControlLeaseMs = 120'000;

// Turns the dispatch's next due control job into a sent control; absent
// when the attempt is not controllable now, no job is due, or a follow-up
// does not belong to the fork's acknowledged launch. With `cancel_only`,
// follow-ups are left pending.
DbResult<std::optional<MachineControl>> dispatch_machine_control(const SessionDb& db, std::string_view dispatch_id,
                                                                 std::string_view host_generation, bool cancel_only);

// The native runtime answered a control with the turn it produced: checks,
// settles and records it in one transaction.
DbResult<void> record_steer_control(const SessionDb& db, std::string_view control_id,
                                    std::string_view host_generation, std::string_view thread_id,
                                    std::string_view result_turn_id);

// Whether the turn ended with its processes confirmed stopped.
DbResult<bool> check_turn_stopped_for_control(const SessionDb& db, std::string_view dispatch_id,
                                              std::string_view thread_id, std::string_view turn_id);

// Records the end of the attempt's current turn, which must be exactly
// (thread_id, turn_id).
DbResult<void> record_turn_end(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                               std::string_view thread_id, std::string_view turn_id,
                               vorlith_supervisor::MachineTurnStatus status);

// ------------------------------------------- inside the caller's transaction

// The control as stored for `host_generation`, its job confirmed as still
// carrying its payload; no row is the no-row error.
DbResult<MachineControl> load_machine_control(sqlite3* db, std::string_view control_id,
                                              std::string_view host_generation);

// Settles a sent control with the native receipt (a replay of the stored
// receipt succeeds without change).
DbResult<void> acknowledge_machine_control(sqlite3* db, std::string_view control_id, std::string_view host_generation,
                                           std::string_view thread_id, std::string_view result_turn_id);

// Completes the steer follow-ups that a resume job's prompt already holds.
DbResult<void> complete_machine_resume_job(sqlite3* db, std::string_view job_id, std::int64_t now);

// Whether the supervisor failed the follow-up job as cancelled, its fork
// still on the payload's attempt and a cancellation of the dispatch queued
// or done.
DbResult<bool> followup_cancelled_by_supervisor(sqlite3* db, std::string_view job_id,
                                                const SupervisorControlPayload& payload);

// Whether the control already finished with a receipt that the journal
// confirms; a stored receipt that does not read is "invalid historical
// control receipt".
DbResult<bool> control_history(sqlite3* db, std::string_view control_id, const SupervisorControlPayload& payload);

// Whether a command of the dispatch belongs to a turn other than
// `turn_id` that has no machine_turns row.
DbResult<bool> has_unrecorded_command_turn(sqlite3* db, std::string_view dispatch_id, std::string_view turn_id);

// Whether the machine_turns row exists.
DbResult<bool> machine_turn_exists(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                   std::string_view turn_id);

// A sent steer whose turn ended first: the control is rejected with
// `receipt_json` and its job, while `host_generation` still leases it, is
// due again.
DbResult<void> reject_sent_steer(sqlite3* db, std::string_view control_id, std::string_view job_id,
                                 std::string_view receipt_json, std::string_view host_generation);
// A control whose delivery cannot be known: the control is uncertain with
// the reason as its receipt, its job failed and its attempt uncertain, each
// with `reason`.
DbResult<void> mark_control_uncertain(sqlite3* db, std::string_view control_id, std::string_view job_id,
                                      std::string_view dispatch_id, std::string_view reason);

// The compact text of a receipt {"thread_id":…,"turn_id":…}.
std::string control_turn_receipt(std::string_view thread_id, std::string_view turn_id);

enum class ControlSeam { dispatch_after_job_lease, dispatch_after_control_insert, acknowledge_after_job_completion };
void set_control_seam_for_tests(ControlSeam where, void (*seam)());

}  // namespace vorlith_machine::machine_attempts
