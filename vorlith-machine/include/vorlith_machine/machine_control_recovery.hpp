#pragma once
// After a restart or a lost connection, a control that was sent or whose
// delivery failed has no known outcome. Once the runtime reattached under a
// new host generation and read the native thread, it records here which
// turn each such control produced: the control is owned again by the new
// generation (its job leased again) and acknowledged in the same
// transaction, unless it changed since the runtime looked at it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_controls.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

// The comparison form of a control: two snapshots are the same control in
// the same state when these values are equal.
nlohmann::json serialize_machine_control(const MachineControl& control);

// Settles the control `snapshot` of the uncertain attempt with the turn the
// runtime found, under `host_generation` attached to `connection`.
DbResult<void> reconcile_uncertain_controls(const SessionDb& db, std::string_view dispatch_id,
                                            std::string_view host_generation, const MachineConnection& connection,
                                            const MachineControl& snapshot, std::string_view thread_id,
                                            std::string_view result_turn_id);

// ------------------------------------------- inside the caller's transaction

// Re-owns the control for `host_generation` and acknowledges it; the
// attempt as the caller verified it.
DbResult<void> resend_machine_control(sqlite3* db, const MachineAttempt& attempt, std::string_view host_generation,
                                      const MachineControl& snapshot, std::string_view thread_id,
                                      std::string_view result_turn_id);

// (control id, host generation) of the dispatch's sent or uncertain
// controls, oldest first: up to `limit`.
DbResult<std::vector<std::pair<std::string, std::string>>> unresolved_control_ids(sqlite3* db,
                                                                                   std::string_view dispatch_id,
                                                                                   std::int64_t limit);

// Each (control id, host generation) loaded in order; the first failure ends.
DbResult<std::vector<MachineControl>> load_machine_controls(
    sqlite3* db, const std::vector<std::pair<std::string, std::string>>& controls);

// Whether the turn ended with `status` and its processes stopped.
DbResult<bool> turn_stopped_with_status(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                        std::string_view turn_id, std::string_view status);

// The oldest open cancel control of the turn: (id, host generation).
DbResult<std::optional<std::pair<std::string, std::string>>> open_cancel_controls(sqlite3* db,
                                                                                  std::string_view dispatch_id,
                                                                                  std::string_view thread_id,
                                                                                  std::string_view turn_id);

enum class ReconcileSeam { after_job_lease, after_control_update };
void set_reconcile_seam_for_tests(ReconcileSeam where, void (*seam)());

}  // namespace vorlith_machine::machine_attempts
