#include "vorlith_machine/machine_attempts.hpp"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::string_view kSelectUnfinished =
    "SELECT dispatch_id FROM machine_attempts WHERE phase NOT IN ('terminal','paused','aborted',"
    "'paused_before_start') AND host_generation<>?1 ORDER BY created_at";
constexpr std::string_view kStaleInteractions =
    "UPDATE machine_interactions SET state='stale',updated_at=?2 WHERE dispatch_id=?1 AND state IN "
    "('pending','answered','sent')";
constexpr std::string_view kTakeOverAttempt =
    "UPDATE machine_attempts SET host_generation=?2,phase='uncertain',error_text=?3,updated_at=?4 WHERE "
    "dispatch_id=?1";
constexpr std::string_view kFindAttempt = "SELECT dispatch_id FROM machine_attempts WHERE launch_job_id=?1";
constexpr std::string_view kDispatchStarted =
    "SELECT dispatch_started_at IS NOT NULL FROM supervisor_jobs WHERE id=?1";
constexpr std::string_view kInsertAttempt =
    "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,\n"
    "  host_generation,claimant,payload_json,prompt_sha256,phase,created_at,updated_at,client_message_id)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'preparing',?9,?9,?10)";

}  // namespace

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

namespace {

// A journal body's end, an exception out of it turned into the journal's
// refusal with its message; a poisoned or closed connection goes on up.
template <class Body>
DbResult<TransactionEnd> end_of_body(const Body& body) {
  try {
    return body();
  } catch (const SessionDbPoisoned&) {
    throw;
  } catch (const SessionDbClosed&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(machine_dispatch_error(e.what()));
  }
}

}  // namespace

DbResult<TransactionEnd> run_journal_step(sqlite3* db, std::string_view dispatch_id, std::string_view host_generation,
                                          const JournalBody& body) {
  auto attempt = vorlith_supervisor::verify_native_launch_current(db, dispatch_id, host_generation);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  return end_of_body([&] { return body(db, *attempt); });
}

bool JournalSteps::run(const std::function<DbResult<TransactionEnd>()>& step) {
  if (failure_) return false;
  // Only the writes of earlier steps need keeping apart from this one's:
  // before any, undoing it is rolling the whole transaction back.
  const bool keep = wrote_;
  if (keep) {
    if (auto ok = execute_batch(db_, "SAVEPOINT journal_step"); !ok) {
      failure_ = std::move(ok.error());
      return false;
    }
  }
  auto end = end_of_body(step);
  if (end && *end == TransactionEnd::Commit) {
    wrote_ = true;
    if (!keep) return true;
    auto released = execute_batch(db_, "RELEASE journal_step");
    if (released) return true;
    failure_ = std::move(released.error());
    broken_ = true;
    return false;
  }
  if (!end) failure_ = std::move(end.error());
  // SQLite may have ended the whole transaction itself (a full disk, an
  // I/O error), and then there is no savepoint left to return to.
  if (keep && !sqlite3_get_autocommit(db_)) {
    auto undone = execute_batch(db_, "ROLLBACK TO journal_step");
    if (undone) undone = execute_batch(db_, "RELEASE journal_step");
    if (!undone) {
      if (!failure_) failure_ = std::move(undone.error());
      broken_ = true;
    }
  }
  return !failure_;
}

DbResult<void> run_journal_steps(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                                 const std::function<void(sqlite3*, const MachineAttempt&, JournalSteps&)>& body) {
  std::optional<SessionDbError> failure;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        JournalSteps steps(c);
        body(c, attempt, steps);
        failure = std::move(steps.failure_);
        // Nothing to commit: a step's writes could not be told from the
        // others', or no transaction is left.
        if (failure && (steps.broken_ || sqlite3_get_autocommit(c)))
          return std::unexpected(std::move(*std::exchange(failure, std::nullopt)));
        return steps.wrote_ ? TransactionEnd::Commit : TransactionEnd::Rollback;
      });
  if (!done) return done;
  if (failure) return std::unexpected(std::move(*failure));
  return {};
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

DbResult<std::vector<std::string>> unfinished_attempts_elsewhere(sqlite3* db, std::string_view host_generation) {
  Statement select;
  if (auto ok = prepare_bound(select, db, kSelectUnfinished, host_generation); !ok)
    return journal_sql::failed<std::vector<std::string>>(std::move(ok.error()));
  return collect_text_rows(select);
}

DbResult<void> take_over_attempt(sqlite3* db, std::string_view dispatch_id, std::string_view launch_job_id,
                                 std::string_view previous_generation, std::string_view host_generation,
                                 std::int64_t lease_ms, std::string_view error_text) {
  using journal_sql::execute;
  using journal_sql::failed;
  if (auto ok = vorlith_supervisor::repoint_launch_lease(db, launch_job_id, host_generation, unix_time_ms() + lease_ms,
                                                         previous_generation);
      !ok)
    return failed<void>(std::move(ok.error()));
  if (auto ok = execute(db, kStaleInteractions, dispatch_id, unix_time_ms()); !ok)
    return failed<void>(std::move(ok.error()));
  if (auto ok = execute(db, kTakeOverAttempt, dispatch_id, host_generation, error_text, unix_time_ms()); !ok)
    return failed<void>(std::move(ok.error()));
  return {};
}

DbResult<std::optional<std::string>> attempt_of_launch_job(sqlite3* db, std::string_view job_id) {
  using Found = std::optional<std::string>;
  Statement find;
  if (auto ok = prepare_bound(find, db, kFindAttempt, job_id); !ok)
    return journal_sql::failed<Found>(std::move(ok.error()));
  auto row = find.step();
  if (!row) return journal_sql::failed<Found>(std::move(row.error()));
  if (!*row) return Found();
  auto id = find.required_text(0);
  if (!id) return journal_sql::failed<Found>(std::move(id.error()));
  return Found(std::move(*id));
}

DbResult<bool> launch_dispatch_started(sqlite3* db, std::string_view job_id) {
  return journal_sql::query_bool(db, kDispatchStarted, job_id);
}

DbResult<void> insert_machine_attempt(sqlite3* db, const NewMachineAttempt& a) {
  if (auto ok = journal_sql::execute(db, kInsertAttempt, a.dispatch_id, a.launch_job_id, a.run_id, a.fork_id,
                                     a.host_generation, a.claimant, a.payload_json, a.prompt_sha256, a.created_at,
                                     a.client_message_id);
      !ok)
    return journal_sql::failed<void>(std::move(ok.error()));
  return {};
}

}  // namespace vorlith_machine::machine_attempts
