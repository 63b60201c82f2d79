/*
 * Follows delegated workers from admission through dispatch to a result, then leases the finished
 * set to one claimant that resumes the turn that delegated it. Two states run side by side in a
 * row: status for the work itself, and continuation_status for the resumption, which moves from
 * dormant through pending and leased to complete or cancelled. The rows sharing a turn_id form a
 * set and are leased together. State changes are guarded by the WHERE clause of an UPDATE, and
 * where a stale caller matters the changed-row count exposes it. The resume turn is found again
 * through a run id derived from the turn's id.
 */
#include "vorlith_persistence/session_db/worker_tasks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_persistence::session_db {

namespace {

// A positional parameter: text, integer, 16-byte id or NULL.
using Param = std::variant<std::string_view, std::int64_t, const RowId*, std::nullptr_t>;

// The first parameter goes to ?1, the next to ?2, and so on; a placeholder used twice in the SQL
// takes one entry. Parameters merely borrow their text and ids, so these have to stay alive while
// the statement is in use. A RowId pointer is dereferenced and must not be null; SQL NULL is
// passed as nullptr.
DbResult<void> prepare_bound(Statement& statement, sqlite3* db, std::string_view sql,
                             std::initializer_list<Param> params) {
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  int index = 1;
  for (const Param& param : params) {
    DbResult<void> ok;
    if (const auto* text = std::get_if<std::string_view>(&param))
      ok = statement.bind_text(index, *text);
    else if (const auto* number = std::get_if<std::int64_t>(&param))
      ok = statement.bind_int64(index, *number);
    else if (const auto* id = std::get_if<const RowId*>(&param))
      ok = statement.bind_blob(index, std::span<const std::uint8_t>(**id));
    else
      ok = statement.bind_null(index);
    // Stops at the first failed bind, so a statement with some parameters missing is not run by
    // the callers.
    if (!ok) return ok;
    ++index;
  }
  return {};
}

// Runs one writing statement; the number of rows it changed.
DbResult<int> run_write(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, params); !ok) return std::unexpected(ok.error());
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  // SQLite counts the rows the WHERE clause matched, even if their values stay the same, so
  // repeating an update still reports its rows. The count belongs to the latest write on the
  // connection and is read at once, before another can replace it.
  return sqlite3_changes(db);
}

// The single integer of a query that always yields one row.
DbResult<std::int64_t> query_int(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, params); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // Counts and EXISTS queries yield a row even when nothing matches, so this is reached by plain
  // lookups, such as worker_task_idle_ms with an unknown tile.
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_int64(0);
}

// Gives badly shaped stored data the form of an SQLite type mismatch, so callers handle it like
// other database errors.
SessionDbError column_error(std::string message) {
  return SessionDbError::sqlite({SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(message)});
}

// ------------------------------------------------------------- identity

bool is_tile_id(std::string_view text) {
  // Lengths 1 and 128 pass, 0 and 129 do not. The character ranges below are spelled out, so the
  // locale has no influence.
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Accepts either case. The length counts digits, not bytes: 32 digits spell 16 bytes.
bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Checks the form alone, without the database. Whether the turn and workspace exist and belong
// together is decided in admit_worker.
bool is_valid_identity(const WorkerTaskRecord& task) {
  return is_tile_id(task.tile_id) && is_hex_of_length(task.receipt_nonce, 32) &&
         is_hex_of_length(task.spec_sha256, 64) && task.source_cwd.starts_with('/');
}

// The turn whose resume turn runs as `run_id`: only the exact text this
// module makes names one, so the lookup can use the turn index.
std::optional<RowId> resumed_turn_of(std::string_view run_id) {
  // A run id without the prefix is an ordinary one, so the empty result means "resumes nothing",
  // not a failure.
  if (!run_id.starts_with(kWorkerResumeRunIdPrefix)) return std::nullopt;
  std::string_view hex = run_id.substr(kWorkerResumeRunIdPrefix.size());
  // Lower case only, unlike is_hex_of_length, because worker_resume_run_id writes lower case and
  // run ids are compared as exact text. The same digits in upper case name no turn here.
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  auto parsed = parse_session_id_hex(hex);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A time that is given wins over the clock, even when it is 0.
std::int64_t now_or_clock(std::optional<std::int64_t> now_ms) { return now_ms ? *now_ms : unix_time_ms(); }

// --------------------------------------------------------------- reading

constexpr std::string_view kSelectTask =
    "SELECT tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, receipt_nonce, "
    "dispatch_action_id, generation, status, result_json, typeof(parent_session_id), typeof(turn_id) "
    "FROM worker_tasks WHERE tile_id = ?1";

// Takes two columns: the value and its typeof(). SQLite hands out text as bytes when asked for a
// blob, so without the type a text of 16 characters would pass for an id.
DbResult<RowId> id_column(const Statement& statement, int index, int type_index, std::string_view name) {
  const std::string type = statement.column_text(type_index);
  if (type != "blob")
    return std::unexpected(column_error("invalid column type " + type + " for " + std::string(name)));
  const std::string bytes = statement.column_blob(index);
  RowId id{};
  // The size has to be settled before the copy, which would otherwise run past the end of the id
  // or leave part of it zero.
  if (bytes.size() != id.size())
    return std::unexpected(column_error("invalid blob size " + std::to_string(bytes.size()) + " for " +
                                        std::string(name) + ", expected 16"));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Keeps NULL apart from text that is present but empty.
std::optional<std::string> optional_text(const Statement& statement, int index) {
  if (statement.column_is_null(index)) return std::nullopt;
  return statement.column_text(index);
}

// Three outcomes: an error if the read fails or a column has the wrong shape, an empty optional if
// the tile is unknown, and otherwise the record. The column numbers below follow the order of
// kSelectTask.
DbResult<std::optional<WorkerTaskRecord>> read_worker_task(sqlite3* db, std::string_view tile_id) {
  Statement statement;
  if (auto ok = prepare_bound(statement, db, kSelectTask, {tile_id}); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<WorkerTaskRecord>{};
  WorkerTaskRecord task;
  task.tile_id = statement.column_text(0);
  task.workspace_id = statement.column_text(1);
  // Columns count from 0, so 11 is typeof(parent_session_id) and, further down, 12 is
  // typeof(turn_id). A column added before them in the query shifts both.
  auto session = id_column(statement, 2, 11, "parent_session_id");
  if (!session) return std::unexpected(session.error());
  task.parent_session_id = *session;
  auto turn = id_column(statement, 3, 12, "turn_id");
  if (!turn) return std::unexpected(turn.error());
  task.turn_id = *turn;
  task.source_cwd = statement.column_text(4);
  task.spec_sha256 = statement.column_text(5);
  task.receipt_nonce = statement.column_text(6);
  task.dispatch_action_id = optional_text(statement, 7);
  task.generation = optional_text(statement, 8);
  // A NULL status is refused, since an empty string would match none of the states used here.
  if (statement.column_is_null(9)) return std::unexpected(column_error("invalid column type null for status"));
  task.status = statement.column_text(9);
  task.result_json = optional_text(statement, 10);
  return std::optional<WorkerTaskRecord>(std::move(task));
}

// Reads each listed row under its own lock; a row gone meanwhile is left out.
DbResult<std::vector<WorkerTaskRecord>> read_listed_tasks(const SessionDb& db, const std::vector<std::string>& ids) {
  // get_worker_task locks the connection itself, so callers let go of their own lock first.
  // Between listing and reading a row may change state, and the record shows the later one. The
  // order of ids is kept.
  std::vector<WorkerTaskRecord> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto task = get_worker_task(db, id);
    if (!task) return std::unexpected(task.error());
    if (*task) out.push_back(std::move(**task));
  }
  return out;
}

// ------------------------------------------------------------ preparing

DbResult<void> admit_worker(sqlite3* db, const WorkerTaskRecord& task, std::int64_t now) {
  // Counting and inserting have to share one write transaction, which prepare_worker_task opens;
  // otherwise two callers could both take the last free place. This count spans all sessions, and
  // a count already at the limit refuses the new worker.
  auto pending = query_int(db, "SELECT count(*) FROM worker_tasks WHERE status IN ('prepared','dispatched')", {});
  if (!pending) return std::unexpected(pending.error());
  if (*pending >= kPendingWorkerLimit) return std::unexpected(SessionDbError::schema("pending worker limit reached"));

  // Counts the turn's workers in any state, so one that finishes or is cancelled does not make
  // room for another.
  auto of_turn = query_int(db, "SELECT count(*) FROM worker_tasks WHERE turn_id = ?1", {&task.turn_id});
  if (!of_turn) return std::unexpected(of_turn.error());
  if (*of_turn >= kWorkersPerTurnLimit)
    return std::unexpected(SessionDbError::schema("worker limit for this turn reached"));

  // EXISTS is 0 for an unknown turn as well, so the error below covers both a missing turn and one
  // of another session.
  auto in_session = query_int(db, "SELECT EXISTS (SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2)",
                              {&task.turn_id, &task.parent_session_id});
  if (!in_session) return std::unexpected(in_session.error());
  if (!*in_session) return std::unexpected(SessionDbError::schema("worker turn belongs to another session"));

  // The id and path have to match in the same row. The paths are compared as text, so another
  // spelling of the same directory is refused.
  auto workspace = query_int(db, "SELECT EXISTS (SELECT 1 FROM workspaces WHERE id = ?1 AND absolute_path = ?2)",
                             {task.workspace_id, task.source_cwd});
  if (!workspace) return std::unexpected(workspace.error());
  if (!*workspace)
    return std::unexpected(SessionDbError::integrity("worker workspace does not match its source directory"));

  // ?8 fills both created_at and updated_at. The status columns are not named and start from their
  // table defaults.
  auto inserted = run_write(db,
                            "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, "
                            "spec_sha256, receipt_nonce, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                            {task.tile_id, task.workspace_id, &task.parent_session_id, &task.turn_id,
                             task.source_cwd, task.spec_sha256, task.receipt_nonce, now});
  if (!inserted) return std::unexpected(inserted.error());
  // A turn that also delegated outside worker rows stays 'mixed'.
  auto marked = run_write(db, "UPDATE turns SET delegation_recovery = 'headless' "
                              "WHERE id = ?1 AND delegation_recovery = 'legacy'",
                          {&task.turn_id});
  // Zero changed rows is fine: the second worker of a turn finds it marked 'headless' already.
  if (!marked) return std::unexpected(marked.error());
  return {};
}

// ------------------------------------------------------------- claiming

// The first finished worker set of the session that nothing blocks: no
// worker of its turn still running, cancelled or under a live lease, and no
// open turn in the parent session that a resume turn would race.
constexpr std::string_view kClaimCandidate =
    "SELECT k.tile_id, k.turn_id, k.source_cwd FROM worker_tasks k "
    "JOIN turns t ON t.id = k.turn_id "
    "JOIN sessions s ON s.id = k.parent_session_id "
    "JOIN workspaces w ON w.id = s.workspace_id "
    "WHERE k.status IN ('completed','failed') AND w.absolute_path = ?1 AND k.parent_session_id = ?2 "
    "AND t.ended_at IS NOT NULL AND t.stop_reason IN ('end_turn','interrupted') "
    "AND k.continuation_status IN ('pending','leased') AND k.continuation_attempts < ?3 "
    "AND NOT EXISTS (SELECT 1 FROM turns o WHERE o.session_id = k.parent_session_id AND o.ended_at IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM worker_tasks r WHERE r.turn_id = k.turn_id AND "
    "(r.status IN ('prepared','dispatched') OR r.continuation_status = 'cancelled' OR "
    "(r.continuation_status = 'leased' AND r.continuation_lease_until > ?4))) "
    "ORDER BY k.created_at, k.tile_id LIMIT 1";

// One finished worker that stands for its whole set. Its tile id becomes the handle with which the
// claimant later renews, completes or releases the lease.
struct ClaimCandidate {
  std::string tile_id;
  RowId turn_id{};
  std::string source_cwd;
};

// Picks a set without changing it, so it has to run in the same transaction as the update that
// takes the lease. An empty optional means that nothing can be claimed now, which is no error.
DbResult<std::optional<ClaimCandidate>> find_claim_candidate(sqlite3* db, std::string_view workspace_path,
                                                             const RowId& session_id, std::int64_t now) {
  Statement statement;
  // A lease counts as live only while its end is greater than now: one ending at 1000 blocks the
  // set at 999 and no longer at 1000. An expired set with attempts left can thus be claimed again
  // after its claimant has gone.
  if (auto ok = prepare_bound(statement, db, kClaimCandidate,
                              {workspace_path, &session_id, kWorkerContinuationMaxAttempts, now});
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ClaimCandidate>{};
  ClaimCandidate candidate;
  candidate.tile_id = statement.column_text(0);
  const std::string turn = statement.column_blob(1);
  // Guards the copy below, which writes as many bytes as the blob has.
  if (turn.size() != candidate.turn_id.size())
    return std::unexpected(column_error("invalid blob size " + std::to_string(turn.size()) + " for turn_id"));
  std::copy(turn.begin(), turn.end(), candidate.turn_id.begin());
  candidate.source_cwd = statement.column_text(2);
  return std::optional<ClaimCandidate>(std::move(candidate));
}

// How the resume turn of a worker set ended, when it has.
DbResult<std::optional<std::string>> ended_resume_stop_reason(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_bound(statement, db,
                              "SELECT stop_reason FROM turns WHERE runtime_run_id = ?1 AND ended_at IS NOT NULL",
                              {run_id});
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // Empty stands for three cases: no resume turn, one still open, or one that ended without a stop
  // reason. The column is read only if there is a row.
  if (!*row || statement.column_is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(statement.column_text(0));
}

// Ends in one of three ways: no candidate, a set settled from a resume turn that is already over,
// or a new lease. The first two both return an empty claim, so an empty result does not prove that
// no other set is waiting. A settled set is no longer pending or leased, so the next call moves on
// to another.
DbResult<std::optional<WorkerContinuationClaim>> claim_in_transaction(sqlite3* db, std::string_view owner,
                                                                      std::string_view workspace_path,
                                                                      const RowId& session_id, std::int64_t now) {
  using Claim = std::optional<WorkerContinuationClaim>;
  auto candidate = find_claim_candidate(db, workspace_path, session_id, now);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) return Claim{};
  const ClaimCandidate& found = **candidate;
  const std::string run_id = worker_resume_run_id(found.turn_id);

  // A resume turn that already ended settles the set whoever ran it: its
  // claimant may have died before completing.
  auto stop_reason = ended_resume_stop_reason(db, run_id);
  if (!stop_reason) return std::unexpected(stop_reason.error());
  // Other stop reasons, and a resume turn that has not ended, go on to a new lease. The attempt
  // limit in the candidate query keeps a failing set from being leased without end.
  if (*stop_reason == "cancelled" || *stop_reason == "end_turn") {
    const std::string_view settled = **stop_reason == "cancelled" ? "cancelled" : "complete";
    // Settles the whole set, not just the candidate's row, because a row left pending would make
    // it a candidate again.
    auto changed = run_write(db,
                             "UPDATE worker_tasks SET continuation_status = ?2, continuation_owner = NULL, "
                             "continuation_lease_until = NULL WHERE turn_id = ?1",
                             {&found.turn_id, settled});
    if (!changed) return std::unexpected(changed.error());
    return Claim{};
  }

  // The attempt is counted when the lease is taken, so a claimant that dies still uses one up: a
  // row at 0 attempts goes to 1 here. A lease that has expired is overwritten with the new owner.
  auto leased = run_write(db,
                          "UPDATE worker_tasks SET continuation_status = 'leased', continuation_owner = ?2, "
                          "continuation_lease_until = ?3, continuation_attempts = continuation_attempts + 1 "
                          "WHERE turn_id = ?1 AND continuation_status IN ('pending','leased')",
                          {&found.turn_id, owner, now + kWorkerContinuationLeaseMs});
  if (!leased) return std::unexpected(leased.error());

  // Lists all workers of the turn, whatever their state, oldest first and with the tile id
  // breaking ties, so repeated claims of a set give the same order.
  Statement workers;
  if (auto ok = prepare_bound(workers, db,
                              "SELECT tile_id FROM worker_tasks WHERE turn_id = ?1 "
                              "ORDER BY created_at, tile_id",
                              {&found.turn_id});
      !ok)
    return std::unexpected(ok.error());
  auto worker_ids = collect_text_rows(workers);
  if (!worker_ids) return std::unexpected(worker_ids.error());

  WorkerContinuationClaim claim;
  claim.tile_id = found.tile_id;
  claim.run_id = run_id;
  // Joins the last six bytes of the turn id, highest first, into one number: bytes 00 00 00 00 01
  // 02 give 258. It depends on the turn id alone, so it stays the same when the set is claimed
  // again.
  for (std::size_t i = 10; i < 16; ++i) claim.generation = (claim.generation << 8) | found.turn_id[i];
  claim.session_id = vorlith_core::hex_lower(session_id);
  claim.workspace_path = std::string(workspace_path);
  claim.source_cwd = found.source_cwd;
  claim.worker_ids = std::move(*worker_ids);
  return Claim(std::move(claim));
}

// The rows of the tile's turn leased by `?2` with a lease live at `?3`.
constexpr std::string_view kLeasedByOwner =
    "turn_id = (SELECT turn_id FROM worker_tasks WHERE tile_id = ?1) AND continuation_status = 'leased' "
    "AND continuation_owner = ?2 AND continuation_lease_until > ?3";

// Whether the worker row's resume turn exists (in a correlated subquery).
constexpr std::string_view kResumeTurn =
    "SELECT 1 FROM turns r WHERE r.runtime_run_id = 'worker-resume-' || lower(hex(worker_tasks.turn_id))";

// The lock ends with this call, so the rows behind the returned ids may have changed by the time
// they are used.
DbResult<std::vector<std::string>> read_ids(const SessionDb& db, std::string_view sql,
                                            std::initializer_list<Param> params) {
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = prepare_bound(statement, locked.db(), sql, params); !ok) return std::unexpected(ok.error());
  return collect_text_rows(statement);
}

// The runtime run id of the turn when it has the form of a resume turn's.
DbResult<std::optional<std::string>> resume_run_id_of(sqlite3* db, const RowId& turn_id) {
  // SQLite's LIKE ignores ASCII case by default, so a run id starting with 'Worker-Resume-' is
  // found too. Callers pass the result on to resumed_turn_of, which insists on the exact form. An
  // unknown turn and an ordinary one both give an empty optional.
  Statement statement;
  if (auto ok = prepare_bound(
          statement, db, "SELECT runtime_run_id FROM turns WHERE id = ?1 AND runtime_run_id LIKE 'worker-resume-%'",
          {&turn_id});
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement.column_text(0));
}

// A worker that has finished keeps its status and loses just its continuation: completed and
// pending becomes completed and cancelled, while prepared and dormant becomes cancelled in both. A
// completed worker that is still dormant is not matched.
constexpr std::string_view kCancelOpenWorkerTasks =
    "UPDATE worker_tasks SET status=CASE WHEN status IN ('prepared','dispatched') THEN 'cancelled' ELSE status END,"
    "continuation_status='cancelled',continuation_owner=NULL,continuation_lease_until=NULL,updated_at=?1 "
    "WHERE status IN ('prepared','dispatched') OR continuation_status IN ('pending','leased')";

}  // namespace

// Applies to every session in the database. Works on a bare connection, so the lock and any
// surrounding transaction belong to the caller. Finding nothing open counts as success.
DbResult<void> cancel_open_worker_tasks(sqlite3* db, std::int64_t now) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kCancelOpenWorkerTasks, now); !ok) return ok;
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  return {};
}

// The result depends on the turn id alone, so it can be rebuilt at any time to find the resume
// turn. kResumeTurn and resume_run_id_of spell the prefix out in their SQL, so those literals and
// the constant have to stay equal.
std::string worker_resume_run_id(const RowId& turn_id) {
  return std::string(kWorkerResumeRunIdPrefix) + vorlith_core::hex_lower(turn_id);
}

// Checks the identity before locking, then admits the worker in an immediate transaction. That
// takes SQLite's write lock at the start, so no other connection can add a worker between the
// limit checks and the insert.
DbResult<void> prepare_worker_task(const SessionDb& session_db, const WorkerTaskRecord& task,
                                   std::optional<std::int64_t> now_ms) {
  if (!is_valid_identity(task)) return std::unexpected(SessionDbError::schema("invalid worker identity"));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  const std::int64_t now = now_or_clock(now_ms);
  return run_in_transaction(db, TransactionKind::Immediate, [&] { return admit_worker(db, task, now); });
}

// Ties a prepared worker to the action that will dispatch it. Repeating the call with the same
// action id succeeds, while a different id is refused. Once the dispatch is confirmed the status
// is no longer 'prepared', and even the same id fails.
DbResult<void> bind_worker_dispatch(const SessionDb& session_db, std::string_view tile_id,
                                    std::string_view dispatch_action_id, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET dispatch_action_id = ?2, updated_at = ?3 WHERE tile_id = ?1 "
                           "AND status = 'prepared' AND (dispatch_action_id IS NULL OR dispatch_action_id = ?2)",
                           {tile_id, dispatch_action_id, now_or_clock(now_ms)});
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return std::unexpected(SessionDbError::integrity("worker dispatch is no longer pending"));
  return {};
}

// Has to follow bind_worker_dispatch: a dispatch_action_id that is still NULL equals nothing, so
// no row would match. Accepting 'dispatched' lets the same receipt arrive twice, but a receipt
// with another generation is refused once one is stored.
DbResult<void> confirm_worker_dispatch(const SessionDb& session_db, std::string_view tile_id,
                                       std::string_view dispatch_action_id, std::string_view generation,
                                       std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET status = 'dispatched', generation = ?3, updated_at = ?4 "
                           "WHERE tile_id = ?1 AND dispatch_action_id = ?2 AND status IN ('prepared','dispatched') "
                           "AND (generation IS NULL OR generation = ?3)",
                           {tile_id, dispatch_action_id, generation, now_or_clock(now_ms)});
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return std::unexpected(SessionDbError::integrity("worker receipt does not match its dispatch"));
  return {};
}

// Stores a worker's outcome if the nonce matches and a dispatch was bound; the dispatch need not
// have been confirmed. The JSON of a failure has to be well formed, because json_extract reads it
// when a later result arrives.
DbResult<void> record_worker_result(const SessionDb& session_db, std::string_view tile_id,
                                    std::string_view receipt_nonce, bool failed, std::string_view result_json,
                                    std::optional<std::int64_t> now_ms) {
  // Counts bytes; a result exactly at the limit is accepted.
  if (result_json.size() > kWorkerResultLimitBytes)
    return std::unexpected(SessionDbError::schema("worker result exceeds limit"));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // A failure whose execution state is unknown is provisional: the worker
  // may still have run, and its evidence may settle it later.
  auto changed = run_write(db,
                           "UPDATE worker_tasks SET status = ?3, result_json = ?4, updated_at = ?5 "
                           "WHERE tile_id = ?1 AND receipt_nonce = ?2 AND dispatch_action_id IS NOT NULL AND "
                           "(status IN ('prepared','dispatched') OR "
                           "(status = 'failed' AND json_extract(result_json, '$.execution_state') = 'unknown'))",
                           {tile_id, receipt_nonce, std::string_view(failed ? "failed" : "completed"), result_json,
                            now_or_clock(now_ms)});
  if (!changed) return std::unexpected(changed.error());
  // A failure with execution_state 'unknown' followed by a completed result changes the row here.
  // A further result changes nothing and goes on to the check below, which returns success with
  // the earlier result kept.
  if (*changed == 1) return {};
  // The first final result stands; callers read the row back to see it.
  auto recorded = query_int(db,
                            "SELECT EXISTS (SELECT 1 FROM worker_tasks WHERE tile_id = ?1 AND receipt_nonce = ?2 "
                            "AND status IN ('completed','failed') AND result_json IS NOT NULL)",
                            {tile_id, receipt_nonce});
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return {};
  // Reached when no final result is stored under this nonce: the tile is unknown, the nonce
  // differs, no dispatch was bound or the worker was cancelled.
  return std::unexpected(SessionDbError::integrity("worker result is stale or the task was cancelled"));
}

// The lock covers this one read, so the record is a snapshot that a later write can outdate.
DbResult<std::optional<WorkerTaskRecord>> get_worker_task(const SessionDb& session_db, std::string_view tile_id) {
  auto locked = session_db.lock_connection();
  return read_worker_task(locked.db(), tile_id);
}

// Beyond kWorkerListLimit the newest workers are left out. Each row is read again after the
// listing, so a worker that finished in between appears with its final status.
DbResult<std::vector<WorkerTaskRecord>> list_active_worker_tasks(const SessionDb& session_db) {
  auto ids = read_ids(session_db,
                      "SELECT tile_id FROM worker_tasks WHERE status IN ('prepared','dispatched') "
                      "ORDER BY created_at, tile_id LIMIT ?1",
                      {kWorkerListLimit});
  if (!ids) return std::unexpected(ids.error());
  return read_listed_tasks(session_db, *ids);
}

// updated_at moves with changes such as dispatch and result, but not with lease renewals. A row
// updated at 4200 is 800 ms idle at 5000; one stamped 5300 gives 0 instead of a negative time. An
// unknown tile is an error.
DbResult<std::int64_t> worker_task_idle_ms(const SessionDb& session_db, std::string_view tile_id,
                                           std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  return query_int(locked.db(), "SELECT max(0, ?2 - updated_at) FROM worker_tasks WHERE tile_id = ?1",
                   {tile_id, now_or_clock(now_ms)});
}

// Replaces whatever value is there, and admit_worker changes only 'legacy', so the mark survives
// later workers. It keeps finalize_turn from arming the turn's workers on interruption. An unknown
// turn is not reported.
DbResult<void> mark_delegation_mixed(const SessionDb& session_db, const RowId& turn_id) {
  auto locked = session_db.lock_connection();
  auto changed = run_write(locked.db(), "UPDATE turns SET delegation_recovery = 'mixed' WHERE id = ?1", {&turn_id});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// True if at least one worker went from dormant to pending, so a second call returns false. The
// turn's delegation_recovery and the worker's status, which finalize_turn looks at, are not
// considered here; that choice is the caller's.
DbResult<bool> arm_worker_continuations(const SessionDb& session_db, const RowId& turn_id,
                                        std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET continuation_status = 'pending', updated_at = ?2 "
                           "WHERE turn_id = ?1 AND continuation_status = 'dormant'",
                           {&turn_id, now_or_clock(now_ms)});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Leases the next finished worker set of a session to the given owner. An error means a bad owner
// or a database failure; an empty claim means there is nothing to resume in this call.
DbResult<std::optional<WorkerContinuationClaim>> claim_worker_continuation(const SessionDb& session_db,
                                                                           std::string_view lease_owner,
                                                                           std::string_view workspace_path,
                                                                           std::string_view session_id,
                                                                           std::optional<std::int64_t> now_ms) {
  using Claim = std::optional<WorkerContinuationClaim>;
  // The owner is the text later calls are matched against, so an empty one is refused. The limit
  // counts bytes.
  if (lease_owner.empty() || lease_owner.size() > kWorkerContinuationOwnerMaxBytes)
    return std::unexpected(SessionDbError::schema("invalid worker continuation owner"));
  // Ids coming back from the front end may use either case; text that is
  // no session id names no worker set.
  auto session = parse_session_id_hex(session_id);
  if (!session) return Claim{};
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // One reading of the time serves both the test for expired leases and the end of the new one.
  const std::int64_t now = now_or_clock(now_ms);
  // Filled inside the transaction but returned only after it has succeeded, so no claim is handed
  // out for a lease that was not stored.
  Claim claim;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto found = claim_in_transaction(db, lease_owner, workspace_path, *session, now);
    if (!found) return std::unexpected(found.error());
    claim = std::move(*found);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return claim;
}

// Extends the lease from now, not from its old end, on all leased rows of the set. It has to come
// before the lease runs out: after that even the same owner is refused, because another claimant
// may take the set.
DbResult<void> renew_worker_continuation(const SessionDb& session_db, std::string_view tile_id,
                                         std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  const std::int64_t now = now_or_clock(now_ms);
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET continuation_lease_until = ?4 WHERE " + std::string(kLeasedByOwner),
                           {tile_id, lease_owner, now, now + kWorkerContinuationLeaseMs});
  if (!changed) return std::unexpected(changed.error());
  // Zero rows covers an expired lease, another owner, a set already settled and an unknown tile
  // alike.
  if (*changed == 0) return std::unexpected(SessionDbError::integrity("worker continuation lease is stale"));
  return {};
}

// Needs a lease that is still live and a resume turn already stored as ended with 'end_turn', so
// the turn has to be finalized before this call. If either is lacking, no row changes and the same
// stale error is returned.
DbResult<void> complete_worker_continuation(const SessionDb& session_db, std::string_view tile_id,
                                            std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET continuation_status = 'complete', continuation_owner = NULL, "
                           "continuation_lease_until = NULL WHERE " +
                               std::string(kLeasedByOwner) + " AND EXISTS (" + std::string(kResumeTurn) +
                               " AND r.ended_at IS NOT NULL AND r.stop_reason = 'end_turn')",
                           {tile_id, lease_owner, now_or_clock(now_ms)});
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(SessionDbError::integrity("worker continuation lease is stale"));
  return {};
}

// Hands back a claim that was not used: the set becomes pending at once, without waiting for the
// lease to expire, and its attempt is refunded. A row at 2 attempts goes back to 1, and one at 0
// stays there.
DbResult<void> release_worker_continuation(const SessionDb& session_db, std::string_view tile_id,
                                           std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  // Once a resume turn exists the claim has been used; giving its attempt
  // back would let a set whose resume keeps failing be offered forever.
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET continuation_status = 'pending', continuation_owner = NULL, "
                           "continuation_lease_until = NULL, "
                           "continuation_attempts = max(continuation_attempts - 1, 0) WHERE " +
                               std::string(kLeasedByOwner) + " AND NOT EXISTS (" + std::string(kResumeTurn) + ")",
                           {tile_id, lease_owner, now_or_clock(now_ms)});
  // The count is not checked, so releasing a lease that has expired or whose resume turn exists
  // succeeds without changing anything.
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// The run id may be that of the delegating turn or that of its resume turn; either way the set's
// continuation is cancelled. Complete rows stay as they are, and the status of a worker still
// running is not touched.
DbResult<void> cancel_worker_continuations(const SessionDb& session_db, std::string_view runtime_run_id) {
  const std::optional<RowId> resumed = resumed_turn_of(runtime_run_id);
  auto locked = session_db.lock_connection();
  // For an ordinary run id ?2 is NULL, and a comparison with NULL is not true, so that half of the
  // condition matches nothing. A resume run id matches through ?2 even if no turn is stored under
  // it yet.
  auto changed = run_write(locked.db(),
                           "UPDATE worker_tasks SET continuation_status = 'cancelled', continuation_owner = NULL, "
                           "continuation_lease_until = NULL "
                           "WHERE continuation_status IN ('dormant','pending','leased') AND "
                           "(turn_id IN (SELECT id FROM turns WHERE runtime_run_id = ?1) OR turn_id = ?2)",
                           {runtime_run_id, resumed ? Param(&*resumed) : Param(nullptr)});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Tells whether the turn may still act for its worker set. An ordinary turn needs no lease and
// gets true; a resume turn gets true only while a lease on its set is live. The owner of that
// lease is not compared.
DbResult<bool> check_worker_resume_lease(const SessionDb& session_db, const RowId& turn_id,
                                         std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  auto run_id = resume_run_id_of(locked.db(), turn_id);
  if (!run_id) return std::unexpected(run_id.error());
  if (!*run_id) return true;
  // LIKE also admits run ids this module never makes; they resume no
  // worker set, so no lease can be current for them.
  const std::optional<RowId> resumed = resumed_turn_of(**run_id);
  if (!resumed) return false;
  auto live = query_int(locked.db(),
                        "SELECT EXISTS (SELECT 1 FROM worker_tasks WHERE turn_id = ?1 "
                        "AND continuation_status = 'leased' AND continuation_lease_until > ?2)",
                        {&*resumed, now_or_clock(now_ms)});
  if (!live) return std::unexpected(live.error());
  return *live != 0;
}

// Gives a resume turn the records of the workers it resumes, as long as their lease is live. An
// ordinary turn, an unknown one and an expired lease all give an empty list, not an error.
DbResult<std::vector<WorkerTaskRecord>> list_resume_worker_tasks(const SessionDb& session_db, const RowId& turn_id,
                                                                 std::optional<std::int64_t> now_ms) {
  // Declared outside the block so that the ids outlast the lock, which has to be released before
  // read_listed_tasks locks again for each row.
  std::vector<std::string> ids;
  {
    auto locked = session_db.lock_connection();
    auto run_id = resume_run_id_of(locked.db(), turn_id);
    if (!run_id) return std::unexpected(run_id.error());
    const std::optional<RowId> resumed = *run_id ? resumed_turn_of(**run_id) : std::nullopt;
    // Covers a turn without a resume run id as well as one whose run id merely resembles that
    // form.
    if (!resumed) return std::vector<WorkerTaskRecord>{};
    Statement statement;
    if (auto ok = prepare_bound(statement, locked.db(),
                                "SELECT tile_id FROM worker_tasks WHERE turn_id = ?1 "
                                "AND continuation_status = 'leased' AND continuation_lease_until > ?2 "
                                "ORDER BY created_at, tile_id LIMIT ?3",
                                {&*resumed, now_or_clock(now_ms), kWorkerListLimit});
        !ok)
      return std::unexpected(ok.error());
    auto read = collect_text_rows(statement);
    if (!read) return std::unexpected(read.error());
    ids = std::move(*read);
  }
  return read_listed_tasks(session_db, ids);
}

}  // namespace vorlith_persistence::session_db
