#pragma once
// The journal transactions of one host generation of the machine runtime:
// its identity, the takeover of whatever earlier generations left
// unfinished, and the admission of a launch. Each runs in one immediate
// transaction on the session database and changes nothing when it fails.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_runtime {

using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;

// The lease a generation holds on a launch job it owns, in milliseconds.
inline constexpr std::int64_t kLaunchLeaseMs = 60'000;
// The most dispatches one generation runs at once.
inline constexpr std::size_t kMaxActiveDispatches = 10;

inline constexpr std::string_view kTakeoverErrorText = "Host stopped; inspect saved thread before further execution";

// "machine-host-{uuid}" with a fresh random version-4 UUID (49 characters).
// Throws std::system_error when the system has no entropy to give.
std::string new_host_generation();

// The identity rule for every identity the runtime writes: 1 to 256 bytes,
// no byte below 0x20 and no 0x7F; the machine dispatch error "invalid
// identity" otherwise.
DbResult<void> check_identity(std::string_view identity);

// Moves every unfinished attempt of another generation to
// `host_generation` as uncertain, in creation order: its launch lease (when
// the previous generation held it after dispatch) is re-pointed, its open
// interactions go stale, and the run hears machine_recovery_required. All
// or nothing; on success the answer vault is emptied. Returns how many
// attempts were taken over.
DbResult<std::size_t> take_over_unfinished_attempts(const SessionDb& db, std::string_view host_generation);

// What an admission found or made.
struct Admission {
  MachineAttempt attempt;
  // True when this call inserted the attempt (a task is to be started);
  // false when the job already had one for the same claimant.
  bool created = false;
};

// Admits the launch job `job_id` for `claimant` under `host_generation`
// with `active` dispatches already running: returns the job's existing
// attempt when the claimant is the same, or inserts a new attempt in phase
// preparing, leases the job to the generation and records
// machine_launch_admitted. Every refusal rolls back.
DbResult<Admission> admit_launch(const SessionDb& db, std::string_view host_generation, std::string_view job_id,
                                 std::string_view claimant, std::size_t active);

// Where a crash test may end the process: it `_exit`s with
// kMachineSeamExitStatus when VORLITH_TEST_MACHINE_EXIT_AT names `seam`
// ("takeover.after_attempt_update", "admission.after_insert",
// "admission.after_commit", "service.after_takeover", "native.after_spawn",
// "native.after_socket_bound", "steer.before_request",
// "steer.after_acknowledgement", "control_failure.before_commit",
// "relay.after_sent_commit", "thread.after_start",
// "first_turn.after_dispatch_commit", "first_turn.before_acknowledgement",
// "recovery.after_check"). Does nothing in builds without test seams.
inline constexpr int kMachineSeamExitStatus = 86;
void machine_seam(std::string_view seam);

// An in-process test acts at a seam (before its exit test) through this
// hook; an empty one removes it. Set it only while no machine work runs.
void set_machine_seam_hook(std::function<void(std::string_view)> hook);

}  // namespace vorlith_machine::machine_runtime
