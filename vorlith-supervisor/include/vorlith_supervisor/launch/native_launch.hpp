#pragma once
// The guard every step on a native dispatch passes first: the persisted
// machine_attempts row must still be the launch it was given, owned by the
// caller's host generation, and the supervisor's own rows must still mean
// that same launch. Also whether a native execution is provably stopped,
// so that a retry may start the next attempt. Everything here only reads,
// on a connection whose lock the caller holds, inside whatever transaction
// the caller has open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/native_history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

using vorlith_persistence::session_db::MachineAttemptPhase;

// How a native turn ended.
enum class MachineTurnStatus { completed, interrupted, failed };

// The phase stored as `text` (exact, case included); none for any other.
std::optional<MachineAttemptPhase> read_machine_attempt_phase(std::string_view text);
// The turn status stored as `text`; none for any other.
std::optional<MachineTurnStatus> read_machine_turn_status(std::string_view text);
// The text a turn status is stored and bound as.
std::string_view native_turn_status_value(MachineTurnStatus status);

// One machine_attempts row, read and checked.
struct MachineAttempt {
  std::string launch_job_id;
  std::string host_generation;
  std::string claimant;
  vorlith_core::types::LaunchBranchPayload payload;
  std::string prompt_sha256;
  MachineAttemptPhase phase = MachineAttemptPhase::preparing;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<MachineTurnStatus> turn_status;
  // Present (possibly JSON null) when the column is not NULL.
  std::optional<nlohmann::json> configuration;
  std::optional<std::string> error;
  bool processes_stopped = false;
  std::optional<std::string> client_message_id;
};

// The dispatch's persisted launch once its payload decodes, its fingerprint
// (dispatch id and prompt digest) holds and its phase, turn status and
// configuration read. Integrity "machine dispatch: {reason}" otherwise; no
// row is the no-row error.
vorlith_persistence::session_db::DbResult<MachineAttempt> load_persisted_machine_launch(sqlite3* db,
                                                                                       std::string_view dispatch_id);

// The persisted launch while `host_generation` owns it and the fork and its
// launch job still describe exactly that launch (the job's payload equal
// to the persisted one byte for byte).
vorlith_persistence::session_db::DbResult<MachineAttempt> verify_native_launch_current(
    sqlite3* db, std::string_view dispatch_id, std::string_view host_generation);

// Whether nothing of the execution can still be running: its processes are
// stopped and its turns provably ended, or it never started a turn at all.
// Anything short of proof is false.
vorlith_persistence::session_db::DbResult<bool> native_execution_stopped(sqlite3* db, const MachineAttempt& attempt);

}  // namespace vorlith_supervisor
