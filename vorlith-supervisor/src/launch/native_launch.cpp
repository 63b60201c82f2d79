/*
 * Reads the stored record of a machine dispatch back into a MachineAttempt and decides how far it
 * can be relied on. Loading checks the row for consistency, verification adds a check against the
 * host generation and the current branch state, and a separate question asks whether execution has
 * ended. That question takes an attempt loaded earlier and compares it with the turn and event
 * tables. Damaged data surfaces as an integrity error, while execution that cannot be shown to
 * have stopped is reported as false.
 */
#include "vorlith_supervisor/launch/native_launch.hpp"

#include <array>
#include <utility>

#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Needs a stopped row for this exact thread, turn and status, and no unfinished turn elsewhere on
// the dispatch. If turn 1 is completed and stopped but turn 2 has no status yet, the result is 0.
constexpr std::string_view kTurnsStopped =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND status=?4 AND "
    "processes_stopped=1) AND NOT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND (status IS NULL OR "
    "processes_stopped<>1))";
// One trace in any of these tables is enough for 0, for example a command owner without a turn.
// The start event is matched by the dispatch id inside its JSON payload.
constexpr std::string_view kNeverStarted =
    "SELECT NOT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1) AND NOT EXISTS(SELECT 1 FROM "
    "machine_command_owners WHERE dispatch_id=?1) AND NOT EXISTS(SELECT 1 FROM machine_controls WHERE "
    "dispatch_id=?1) AND NOT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?2 AND "
    "kind='machine_turn_dispatch_started' AND json_extract(payload_json,'$.dispatch_id')=?1)";

// Serves both directions, text to status and back, so the names must match what is stored in the
// database. A new status needs an entry here and a larger array size.
constexpr std::array<std::pair<std::string_view, MachineTurnStatus>, 3> kTurnStatuses{{
    {"completed", MachineTurnStatus::completed},
    {"interrupted", MachineTurnStatus::interrupted},
    {"failed", MachineTurnStatus::failed},
}};

SessionDbError dispatch_error(std::string_view reason) {
  return SessionDbError::integrity("machine dispatch: " + std::string(reason));
}

}  // namespace

std::optional<MachineAttemptPhase> read_machine_attempt_phase(std::string_view text) {
  for (const auto& [name, phase] : vorlith_core::record::EnumNames<MachineAttemptPhase>::variants)
    if (name == text) return phase;
  return std::nullopt;
}

std::optional<MachineTurnStatus> read_machine_turn_status(std::string_view text) {
  for (const auto& [name, status] : kTurnStatuses)
    if (name == text) return status;
  return std::nullopt;
}

std::string_view native_turn_status_value(MachineTurnStatus status) {
  for (const auto& [name, value] : kTurnStatuses)
    if (value == status) return name;
  // Reached only for a value that has no entry in the table.
  return "failed";
}

DbResult<MachineAttempt> load_persisted_machine_launch(sqlite3* db, std::string_view dispatch_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kLoadMachineAttempt, dispatch_id); !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(no_row_error());
  Row row(statement);
  MachineAttempt attempt;
  attempt.launch_job_id = row.expect<std::string>(0, "launch_job_id");
  attempt.host_generation = row.expect<std::string>(1, "host_generation");
  attempt.claimant = row.expect<std::string>(2, "claimant");
  auto payload_json = row.expect<std::string>(3, "payload_json");
  attempt.prompt_sha256 = row.expect<std::string>(4, "prompt_sha256");
  auto phase = row.expect<std::string>(5, "phase");
  attempt.thread_id = row.expect<std::optional<std::string>>(6, "thread_id");
  attempt.turn_id = row.expect<std::optional<std::string>>(7, "turn_id");
  auto turn_status = row.expect<std::optional<std::string>>(8, "turn_status");
  auto configuration = row.expect<std::optional<std::string>>(9, "configuration_json");
  attempt.error = row.expect<std::optional<std::string>>(10, "error_text");
  attempt.processes_stopped = row.expect<bool>(11, "processes_stopped");
  attempt.client_message_id = row.expect<std::optional<std::string>>(12, "client_message_id");
  // The locals above may hold placeholders until this check passes, so parsing starts after it.
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));

  auto payload = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload_json);
  if (!payload) return std::unexpected(dispatch_error("corrupt persisted launch"));
  attempt.payload = std::move(*payload);
  // The hash is taken over the decoded prompt, so a payload stored with a new prompt fails here
  // unless prompt_sha256 was updated with it.
  if (attempt.payload.dispatch_id != dispatch_id ||
      vorlith_core::sha256_hex(attempt.payload.prompt) != attempt.prompt_sha256)
    return std::unexpected(dispatch_error("persisted launch fingerprint changed"));
  auto read_phase = read_machine_attempt_phase(phase);
  if (!read_phase) return std::unexpected(dispatch_error("invalid persisted phase"));
  attempt.phase = *read_phase;
  // A missing status is valid and leaves the field empty; only text outside the table is an error.
  if (turn_status) {
    auto status = read_machine_turn_status(*turn_status);
    if (!status) return std::unexpected(dispatch_error("invalid turn status"));
    attempt.turn_status = *status;
  }
  if (configuration) {
    auto value = vorlith_core::record::from_text<nlohmann::json>(*configuration);
    if (!value) return std::unexpected(dispatch_error("invalid configuration"));
    attempt.configuration = std::move(*value);
  }
  return attempt;
}

// Returns the attempt only if it belongs to the given host generation and its launch is still the
// current one for the branch. The result holds for the moment of the query.
DbResult<MachineAttempt> verify_native_launch_current(sqlite3* db, std::string_view dispatch_id,
                                                      std::string_view host_generation) {
  auto attempt = load_persisted_machine_launch(db, dispatch_id);
  if (!attempt) return attempt;
  if (attempt->host_generation != host_generation) return std::unexpected(dispatch_error("Host generation changed"));
  const auto& p = attempt->payload;
  // The values compared come from the decoded payload, so the fingerprint check during loading has
  // to happen first.
  auto current = query_bool(db, statements::kLaunchStillCurrent, attempt->launch_job_id, p.run_id, p.fork_id,
                            p.dispatch_id, p.attempt, p.tile_id, p.cwd);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(dispatch_error("branch attempt or canonical launch changed"));
  return attempt;
}

// False means "not proven stopped", not "still running"; errors are kept for failed queries.
DbResult<bool> native_execution_stopped(sqlite3* db, const MachineAttempt& attempt) {
  if (!attempt.processes_stopped) return false;
  const auto& dispatch_id = attempt.payload.dispatch_id;
  switch (attempt.phase) {
    case MachineAttemptPhase::paused:
    case MachineAttemptPhase::terminal: {
      std::optional<std::string_view> status;
      // The view points into the static status table, so it stays valid through the query. With no
      // turn status the optional stays empty.
      if (attempt.turn_status) status = native_turn_status_value(*attempt.turn_status);
      return query_bool(db, kTurnsStopped, dispatch_id, attempt.thread_id, attempt.turn_id, status);
    }
    case MachineAttemptPhase::aborted:
    case MachineAttemptPhase::paused_before_start:
      // A turn id or status contradicts a launch that never began, so the tables are not
      // consulted. A thread id alone does not rule it out.
      if (attempt.turn_id || attempt.turn_status) return false;
      return query_bool(db, kNeverStarted, dispatch_id, attempt.payload.run_id);
    // Any phase not listed above counts as not stopped, including one added later.
    default:
      return false;
  }
}

}  // namespace vorlith_supervisor
