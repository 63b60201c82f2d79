/*
 * Makes host generation ids and ties the attempts in the journal to them, either by taking over
 * unfinished attempts of other generations or by admitting a launch job as a new attempt. Both
 * paths check the generation id, lock the connection and do their work in one immediate
 * transaction, with an event written beside each change of an attempt. machine_seam marks points
 * in this order where test builds can call a hook or end the process.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/dispatch/machine_launch.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_runtime {

namespace sdb = vorlith_persistence::session_db;
using journal_sql::failed;
using journal_sql::refused;
using nlohmann::json;

namespace {

// One unfinished attempt moved to `host_generation`, inside the takeover's
// transaction.
DbResult<void> take_over_one(sqlite3* c, std::string_view dispatch_id, std::string_view host_generation,
                             bool first) {
  // Loaded before the update, because the old generation is an argument of the takeover and, with
  // the old phase, goes into the event.
  auto previous = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
  if (!previous) return failed<void>(std::move(previous.error()));
  if (auto ok = machine_attempts::take_over_attempt(c, dispatch_id, previous->launch_job_id, previous->host_generation,
                                                    host_generation, kLaunchLeaseMs, kTakeoverErrorText);
      !ok)
    return ok;
  // Reached for the first attempt alone, so a test can stop while one attempt is changed and the
  // rest are not, with the transaction still open.
  if (first) machine_seam("takeover.after_attempt_update");
  const json details{{"previous_host_generation", previous->host_generation},
                     {"previous_phase", std::string(machine_attempts::as_str(previous->phase))}};
  // The sequence number of this event is what the parent is woken with, so the event has to be
  // written first.
  auto seq = machine_attempts::machine_event_details(c, *previous, "machine_recovery_required", details);
  if (!seq) return failed<void>(std::move(seq.error()));
  if (auto ok = machine_attempts::wake_parent_if_current(c, *previous, *seq); !ok)
    return failed<void>(std::move(ok.error()));
  // The moved row must still read as a launch.
  if (auto reread = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id); !reread)
    return failed<void>(std::move(reread.error()));
  return {};
}

}  // namespace

// Yields the 13-character prefix and a 36-character UUID, 49 characters in all. Missing random
// bytes throw, unlike the other functions here, which return their errors.
std::string new_host_generation() {
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes) throw std::system_error(bytes.error(), "random bytes for a host generation");
  return "machine-host-" + vorlith_core::uuid::format_hyphenated(*bytes);
}

DbResult<void> check_identity(std::string_view identity) {
  return machine_attempts::check_native_identities({identity});
}

// Returns how many attempts were moved. The first error ends the loop and is returned in place of
// a count.
DbResult<std::size_t> take_over_unfinished_attempts(const SessionDb& db, std::string_view host_generation) {
  if (auto ok = check_identity(host_generation); !ok) return failed<std::size_t>(std::move(ok.error()));
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  std::size_t taken = 0;
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the attempts between listing and updating them.
  auto done = sdb::run_in_transaction(c, sdb::TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto ids = machine_attempts::unfinished_attempts_elsewhere(c, host_generation);
    if (!ids) return failed<void>(std::move(ids.error()));
    for (const auto& id : *ids) {
      // taken is still 0 for the first id only. With three ids the flag is true, false, false and
      // the result is 3.
      if (auto ok = take_over_one(c, id, host_generation, taken == 0); !ok) return ok;
      ++taken;
    }
    return {};
  });
  // A failed takeover leaves here with the vault untouched. A takeover that found no attempts goes
  // on and clears it too.
  if (!done) return failed<std::size_t>(std::move(done.error()));
  // Secret answers were given to interactions of earlier generations, all
  // stale now. The database lock is still held: its order comes first.
  db.answer_vault()->lock()->clear();
  return taken;
}

// Can be repeated for the same job: the first call creates the attempt, a later one by the same
// generation and claimant gets it back with created false. The caller supplies the number of
// active dispatches.
DbResult<Admission> admit_launch(const SessionDb& db, std::string_view host_generation, std::string_view job_id,
                                 std::string_view claimant, std::size_t active) {
  if (auto ok = check_identity(host_generation); !ok) return failed<Admission>(std::move(ok.error()));
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  // Set on both successful ends of the body, Rollback for a found attempt and Commit for a new
  // one, so it holds a value once the error check has passed.
  std::optional<Admission> admission;
  auto done = sdb::run_in_transaction(c, sdb::TransactionKind::Immediate, [&]() -> DbResult<sdb::TransactionEnd> {
    using End = sdb::TransactionEnd;
    auto existing = machine_attempts::attempt_of_launch_job(c, job_id);
    if (!existing) return failed<End>(std::move(existing.error()));
    // Comes before the capacity test, so a repeated call still gets its attempt when the host is
    // full. Nothing was written on this path, hence the rollback.
    if (*existing) {
      auto attempt = vorlith_supervisor::verify_native_launch_current(c, **existing, host_generation);
      if (!attempt) return failed<End>(std::move(attempt.error()));
      if (attempt->claimant != claimant) return refused<End>("launch claimant changed");
      admission = Admission{std::move(*attempt), false};
      return End::Rollback;
    }
    // The limit itself is already too many: a new launch needs active to be at least one below
    // kMaxActiveDispatches.
    if (active >= kMaxActiveDispatches) return refused<End>("machine execution capacity reached; launch was not admitted");
    auto started = machine_attempts::launch_dispatch_started(c, job_id);
    if (!started) return failed<End>(std::move(started.error()));
    if (*started) return refused<End>("launch already entered another transport");
    auto launch = vorlith_supervisor::begin_machine_launch(c, job_id, claimant);
    if (!launch) return failed<End>(std::move(launch.error()));
    if (launch->agent_type != "codex") return refused<End>("unsupported machine provider");

    // One reading of the clock serves both the attempt row and the lease, so the lease ends
    // exactly kLaunchLeaseMs after the time given to the row.
    const std::int64_t now = sdb::unix_time_ms();
    auto payload = vorlith_supervisor::load_job_payload_json(c, job_id);
    if (!payload) return failed<End>(std::move(payload.error()));
    const std::string prompt_sha256 = vorlith_core::sha256_hex(launch->prompt);
    const auto row_id = sdb::new_row_id();
    // Handed over with the new row. start_first_turn later sends the attempt's client message id
    // with the prompt and searches for it when the start reports an error.
    const std::string client_message_id = "machine-input-" + vorlith_core::hex_lower(row_id);
    if (auto ok = machine_attempts::insert_machine_attempt(
            c, machine_attempts::NewMachineAttempt{launch->dispatch_id, job_id, launch->run_id, launch->fork_id,
                                                   host_generation, claimant, *payload, prompt_sha256, now,
                                                   client_message_id});
        !ok)
      return failed<End>(std::move(ok.error()));
    machine_seam("admission.after_insert");
    if (auto ok = vorlith_supervisor::lease_launch_job(c, job_id, host_generation, now + kLaunchLeaseMs); !ok)
      return failed<End>(std::move(ok.error()));
    // Event and result come from the stored row, which also shows that the new row can be read
    // back as a launch before it is committed.
    auto attempt = vorlith_supervisor::load_persisted_machine_launch(c, launch->dispatch_id);
    if (!attempt) return failed<End>(std::move(attempt.error()));
    auto seq = machine_attempts::machine_event_details(c, *attempt, "machine_launch_admitted",
                                                       json{{"prompt_sha256", prompt_sha256}});
    if (!seq) return failed<End>(std::move(seq.error()));
    admission = Admission{std::move(*attempt), true};
    return End::Commit;
  });
  if (!done) return failed<Admission>(std::move(done.error()));
  // Skipped for an attempt that already existed, since that path committed nothing.
  if (admission->created) machine_seam("admission.after_commit");
  return std::move(*admission);
}

#if defined(VORLITH_TEST_SEAMS)
namespace {
// A static inside the function is built on first use, so the hook can be set or read during static
// initialisation of other code.
std::function<void(std::string_view)>& seam_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void set_machine_seam_hook(std::function<void(std::string_view)> hook) { seam_hook() = std::move(hook); }
#endif

// Without VORLITH_TEST_SEAMS the body is empty and the parameter unused, which the attribute
// allows for.
void machine_seam([[maybe_unused]] std::string_view seam) {
#if defined(VORLITH_TEST_SEAMS)
  // The hook runs before the exit test, so it still sees the seam at which the process ends.
  if (const auto& hook = seam_hook()) hook(seam);
  const char* where = std::getenv("VORLITH_TEST_MACHINE_EXIT_AT");
  // _exit runs no destructors or exit handlers, much like a crash. With the variable set to
  // admission.after_insert, the process ends after the row is inserted but before its lease and
  // the commit.
  if (where != nullptr && seam == where) ::_exit(kMachineSeamExitStatus);
#endif
}

}  // namespace vorlith_machine::machine_runtime
