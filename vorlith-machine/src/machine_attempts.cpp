#include "vorlith_machine/machine_attempts.hpp"

#include <exception>
#include <utility>

#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;

std::string_view as_str(MachineAttemptPhase phase) {
  return vorlith_core::record::Codec<MachineAttemptPhase>::name_of(phase);
}

bool is_finished(MachineAttemptPhase phase) {
  switch (phase) {
    case MachineAttemptPhase::paused:
    case MachineAttemptPhase::terminal:
    case MachineAttemptPhase::aborted:
    case MachineAttemptPhase::paused_before_start:
      return true;
    default:
      return false;
  }
}

SessionDbError machine_dispatch_error(std::string_view message) {
  return SessionDbError::integrity("machine dispatch: " + std::string(message));
}

bool is_native_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxNativeIdentityBytes) return false;
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

DbResult<void> check_native_identities(std::initializer_list<std::string_view> ids) {
  for (auto id : ids)
    if (!is_native_identity(id)) return std::unexpected(machine_dispatch_error("invalid identity"));
  return {};
}

DbResult<void> require_running_phase(MachineAttemptPhase phase) {
  if (phase != MachineAttemptPhase::running)
    return std::unexpected(machine_dispatch_error("operation is not admissible in this phase"));
  return {};
}

DbResult<std::string> dump_journal_json(const nlohmann::json& value) {
  // nlohmann's writer is compact with keys in byte order, the journal's
  // form; it throws on text that is not UTF-8.
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(machine_dispatch_error(e.what()));
  }
}

DbResult<std::int64_t> machine_event_details(sqlite3* db, const MachineAttempt& attempt, std::string_view kind,
                                             const nlohmann::json& details) {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json payload{{"details", details},
                         {"dispatch_id", attempt.payload.dispatch_id},
                         {"thread_id", optional_text(attempt.thread_id)},
                         {"turn_id", optional_text(attempt.turn_id)}};
  auto text = dump_journal_json(payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return vorlith_supervisor::append_supervisor_event(db, attempt.payload.run_id, attempt.payload.fork_id, kind, *text,
                                                     unix_time_ms());
}

DbResult<TransactionEnd> run_journal_step(sqlite3* db, std::string_view dispatch_id, std::string_view host_generation,
                                          const JournalBody& body) {
  auto attempt = vorlith_supervisor::verify_native_launch_current(db, dispatch_id, host_generation);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  try {
    return body(db, *attempt);
  } catch (const SessionDbPoisoned&) {
    throw;
  } catch (const SessionDbClosed&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(machine_dispatch_error(e.what()));
  }
}

DbResult<void> run_journal_transaction(const SessionDb& db, std::string_view dispatch_id,
                                       std::string_view host_generation, const JournalBody& body) {
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  return run_in_transaction(connection, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    return run_journal_step(connection, dispatch_id, host_generation, body);
  });
}

DbResult<std::optional<AdmittedLaunch>> admitted_launch(const SessionDb& db, std::string_view job_id,
                                                        std::string_view claimant) {
  auto locked = db.lock_connection();
  Statement find;
  if (auto ok = prepare_bound(find, locked.db(),
                              "SELECT dispatch_id,phase FROM machine_attempts WHERE launch_job_id=?1 AND claimant=?2",
                              job_id, claimant);
      !ok)
    return std::unexpected(std::move(ok.error()));
  auto row = find.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<AdmittedLaunch>();
  AdmittedLaunch found;
  auto dispatch_id = find.required_text(0);
  if (!dispatch_id) return std::unexpected(std::move(dispatch_id.error()));
  auto phase = find.required_text(1);
  if (!phase) return std::unexpected(std::move(phase.error()));
  found.dispatch_id = std::move(*dispatch_id);
  found.phase = std::move(*phase);
  return std::optional<AdmittedLaunch>(std::move(found));
}

}  // namespace vorlith_machine::machine_attempts
