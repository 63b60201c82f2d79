/*
 * Finds machine attempts that are due for a follow-up step and applies two small updates to them.
 * Every selection runs a fixed SQL text through one row reader that turns columns into strings,
 * and the exported functions only bind values and reshape the rows. Each selection stops at 20
 * rows, so a longer backlog is worked off over repeated calls. The rows are candidates as of the
 * read; code that acts on one later has to check its state again.
 */
#include "vorlith_machine/machine_passes.hpp"

#include "journal_sql.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;

namespace {

// A never-started attempt qualifies on its phase alone. A terminal or paused one also needs a
// finished, stopped turn row for its exact thread and turn, and a NULL turn_id matches none. The
// fork join drops jobs whose fork is no longer bound to that dispatch.
constexpr std::string_view kStopReceiptJobs =
    "SELECT j.id,m.dispatch_id FROM supervisor_jobs j\n"
    "  JOIN machine_attempts m ON m.dispatch_id=json_extract(j.payload_json,'$.dispatch_id')\n"
    "  JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id AND f.id=j.fork_id AND f.run_id=j.run_id\n"
    "  WHERE j.kind='cancel_branch' AND j.status='pending' AND (\n"
    "  m.phase IN ('aborted','paused_before_start') OR (m.phase IN ('terminal','paused')\n"
    "  AND m.processes_stopped=1 AND EXISTS(SELECT 1 FROM machine_turns t WHERE t.dispatch_id=m.dispatch_id\n"
    "  AND t.thread_id=m.thread_id AND t.turn_id=m.turn_id AND t.status IS NOT NULL AND t.processes_stopped=1)))\n"
    "  ORDER BY j.created_at,j.id LIMIT 20";
// An attempt closed before its start keeps the reason it never started,
// and one whose turn failed keeps why it failed; any other finished one
// keeps no warning of an earlier generation.
constexpr std::string_view kCloseCancelled =
    "UPDATE machine_attempts SET phase=CASE WHEN phase IN ('aborted','paused_before_start') THEN 'aborted' ELSE "
    "'terminal' END,error_text=CASE WHEN phase IN ('aborted','paused_before_start') OR (phase='terminal' AND "
    "turn_status='failed') THEN error_text END,updated_at=?2 WHERE dispatch_id=?1";
// The cancel control must name the thread and turn the attempt holds now, so a cancel sent for an
// earlier turn does not count.
constexpr std::string_view kCancellationReceipts =
    "SELECT m.dispatch_id FROM machine_attempts m WHERE m.host_generation=?1\n"
    "  AND m.phase='uncertain' AND m.processes_stopped=1 AND m.turn_status IS NOT NULL\n"
    "  AND EXISTS(SELECT 1 FROM machine_controls c WHERE c.dispatch_id=m.dispatch_id AND c.kind='cancel'\n"
    "  AND c.state IN ('sent','uncertain') AND c.thread_id=m.thread_id AND c.expected_turn_id=m.turn_id)\n"
    "  ORDER BY m.updated_at LIMIT 20";
// Candidates for prestart_machine_attempt: launch admitted, no turn dispatch recorded, and no row
// in turns, command owners or controls. A single trace of execution removes the attempt from the
// list.
constexpr std::string_view kPrestartAttempts =
    "SELECT m.dispatch_id FROM machine_attempts m\n"
    "  WHERE m.host_generation=?1 AND m.phase='uncertain' AND m.turn_id IS NULL\n"
    "  AND EXISTS(SELECT 1 FROM supervisor_events e WHERE e.run_id=m.run_id AND e.kind='machine_launch_admitted'\n"
    "  AND json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id)\n"
    "  AND NOT EXISTS(SELECT 1 FROM supervisor_events e WHERE e.run_id=m.run_id AND "
    "e.kind='machine_turn_dispatch_started'\n"
    "  AND json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id)\n"
    "  AND NOT EXISTS(SELECT 1 FROM machine_turns t WHERE t.dispatch_id=m.dispatch_id)\n"
    "  AND NOT EXISTS(SELECT 1 FROM machine_command_owners o WHERE o.dispatch_id=m.dispatch_id)\n"
    "  AND NOT EXISTS(SELECT 1 FROM machine_controls c WHERE c.dispatch_id=m.dispatch_id)\n"
    "  ORDER BY m.updated_at LIMIT 20";
// Bound and exited events are paired by connection_id. With connections A and B bound and only A
// exited, the attempt is still listed because of B. The host generation is not filtered, so
// attempts from earlier generations are found too.
constexpr std::string_view kRetirementAttempts =
    "SELECT m.dispatch_id FROM machine_attempts m\n"
    "  JOIN supervisor_jobs launch ON launch.id=m.launch_job_id\n"
    "  JOIN ensemble_forks f ON f.run_id=launch.run_id AND f.id=launch.fork_id\n"
    "  WHERE m.phase='terminal' AND m.processes_stopped=1 AND m.turn_id IS NOT NULL\n"
    "  AND m.turn_status IS NOT NULL AND EXISTS(SELECT 1 FROM supervisor_events e\n"
    "  WHERE e.run_id=f.run_id AND e.kind='machine_socket_bound'\n"
    "  AND json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id\n"
    "  AND NOT EXISTS(SELECT 1 FROM supervisor_events closed WHERE closed.run_id=e.run_id\n"
    "  AND closed.kind='machine_connection_leader_exited'\n"
    "  AND json_extract(closed.payload_json,'$.dispatch_id')=m.dispatch_id\n"
    "  AND json_extract(closed.payload_json,'$.details.connection_id')=json_extract(e.payload_json,"
    "'$.details.connection_id')))\n"
    "  ORDER BY m.updated_at,m.dispatch_id LIMIT 20";
// The comparison with <> is not true for NULL, so a fork without a cwd is left out, as is one that
// runs directly in its source directory.
constexpr std::string_view kRecoveryAttempts =
    "SELECT m.dispatch_id,f.source_cwd,f.git_common_dir FROM machine_attempts m\n"
    "  JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id\n"
    "  WHERE m.host_generation=?1 AND m.phase='uncertain' AND f.worktree_materialized_at IS NOT NULL\n"
    "  AND f.base_oid IS NOT NULL AND f.cwd<>f.source_cwd\n"
    "  AND EXISTS(SELECT 1 FROM supervisor_events e WHERE e.run_id=f.run_id AND e.kind='machine_socket_bound'\n"
    "  AND json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id)\n"
    "  ORDER BY m.updated_at LIMIT 20";
// An unstarted attempt with an error_text is held back. close_failed_start and
// record_machine_recovery_waiting both write that column, so such an attempt is not picked up
// again until the text is cleared. A plain paused attempt is listed with or without one.
constexpr std::string_view kResumeAttempts =
    "SELECT m.dispatch_id FROM machine_attempts m\n"
    "  JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id JOIN ensemble_runs r ON r.id=f.run_id\n"
    "  WHERE m.phase IN ('paused','paused_before_start') AND m.processes_stopped=1\n"
    "  AND NOT (m.phase='paused_before_start' AND m.error_text IS NOT NULL)\n"
    "  AND r.status='running' AND f.status IN ('running','waiting','stuck') ORDER BY m.updated_at LIMIT 20";
// Only the owning generation and the time change; phase, receipts and error text stay as they
// were.
constexpr std::string_view kRepointAttempt =
    "UPDATE machine_attempts SET host_generation=?2,updated_at=?3 WHERE dispatch_id=?1";

using PassRow = std::vector<std::string>;

// Every row of a selection, its first `columns` columns as text (NULL as
// "").
template <class... Values>
DbResult<std::vector<PassRow>> select_pass_rows(sqlite3* db, int columns, std::string_view sql,
                                                const Values&... values) {
  // The statement stays local, so it is released on every return path, including a failure halfway
  // through the rows.
  Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, values...); !ok)
    return journal_sql::failed<std::vector<PassRow>>(ok.error());
  std::vector<PassRow> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return journal_sql::failed<std::vector<PassRow>>(std::move(row.error()));
    // The end of the rows is the one successful exit; an earlier error discards the rows gathered
    // so far instead of returning a partial list.
    if (!*row) return rows;
    PassRow values_of_row;
    for (int i = 0; i < columns; ++i) {
      auto text = statement.optional_text(i);
      if (!text) return journal_sql::failed<std::vector<PassRow>>(std::move(text.error()));
      values_of_row.push_back(text->value_or(""));
    }
    rows.push_back(std::move(values_of_row));
  }
}

// Reads one column per row, which is why row[0] below always exists.
template <class... Values>
DbResult<std::vector<std::string>> select_pass_dispatches(sqlite3* db, std::string_view sql,
                                                          const Values&... values) {
  auto rows = select_pass_rows(db, 1, sql, values...);
  if (!rows) return journal_sql::failed<std::vector<std::string>>(std::move(rows.error()));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row[0]));
  return ids;
}

// Drops the success value of execute, so callers learn only whether the statement failed.
template <class... Values>
DbResult<void> run_pass_write(sqlite3* db, std::string_view sql, const Values&... values) {
  if (auto ok = journal_sql::execute(db, sql, values...); !ok) return journal_sql::failed<void>(std::move(ok.error()));
  return {};
}

}  // namespace

// Each pair is the cancel job id first and the dispatch id second, in the column order of the
// query.
DbResult<std::vector<std::pair<std::string, std::string>>> stop_receipt_jobs(sqlite3* db) {
  using Out = std::vector<std::pair<std::string, std::string>>;
  auto rows = select_pass_rows(db, 2, kStopReceiptJobs);
  if (!rows) return journal_sql::failed<Out>(std::move(rows.error()));
  Out jobs;
  jobs.reserve(rows->size());
  for (auto& row : *rows) jobs.emplace_back(std::move(row[0]), std::move(row[1]));
  return jobs;
}

// Meant for dispatches that stop_receipt_jobs returned, because the update does not test the phase
// itself: one outside the two unstarted phases becomes terminal. SQLite evaluates both CASE
// expressions on the old row, so paused_before_start with error "x" becomes aborted and keeps "x",
// while paused with "x" becomes terminal with a NULL error.
DbResult<void> close_cancelled_attempt(sqlite3* db, std::string_view dispatch_id, std::int64_t now) {
  return run_pass_write(db, kCloseCancelled, dispatch_id, now);
}

DbResult<std::vector<std::string>> cancellation_receipt_attempts(sqlite3* db, std::string_view host_generation) {
  return select_pass_dispatches(db, kCancellationReceipts, host_generation);
}

DbResult<std::vector<std::string>> prestart_attempts(sqlite3* db, std::string_view host_generation) {
  return select_pass_dispatches(db, kPrestartAttempts, host_generation);
}

// Takes no generation, unlike the cancellation and prestart selections.
DbResult<std::vector<std::string>> retirement_attempts(sqlite3* db) {
  return select_pass_dispatches(db, kRetirementAttempts);
}

DbResult<std::vector<std::string>> resumable_attempts(sqlite3* db) {
  return select_pass_dispatches(db, kResumeAttempts);
}

DbResult<std::vector<RecoverableAttempt>> recoverable_attempts(sqlite3* db, std::string_view host_generation) {
  auto rows = select_pass_rows(db, 3, kRecoveryAttempts, host_generation);
  if (!rows) return journal_sql::failed<std::vector<RecoverableAttempt>>(std::move(rows.error()));
  std::vector<RecoverableAttempt> out;
  out.reserve(rows->size());
  // The initializer follows the column order dispatch_id, source_cwd, git_common_dir. A NULL
  // directory arrives here as an empty string.
  for (auto& row : *rows) out.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  return out;
}

// Argument order matters: the bound values are ?1 dispatch, ?2 generation and ?3 time.
DbResult<void> repoint_attempt(sqlite3* db, std::string_view dispatch_id, std::string_view host_generation,
                               std::int64_t now) {
  return run_pass_write(db, kRepointAttempt, dispatch_id, host_generation, now);
}

}  // namespace vorlith_machine::machine_attempts
