/*
 * Guards the human review of a validated patch and the application of the winner's patch.
 * load_patch_review_target first proves that a fork's validation evidence agrees with its
 * snapshot, and the identities it returns are then compared with every stored decision and
 * reservation, so rows made for other evidence are refused. A review must be opened before it can
 * be rejected or sent back for a fix. For a winner, reserving comes first, and then the patch is
 * either marked as applied or its reservation is released. Each write step repeats its checks
 * inside one immediate transaction.
 */
#include "vorlith_supervisor/review/patch_review.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "hex_rules.hpp"
#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/branch_evidence.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The applied flag holds only for the fork that is the winner, so a sibling in the same run reads
// as not applied. While no applied time is set the AND gives 0 even if winner_fork_id is NULL.
constexpr std::string_view kTargetRow =
    "SELECT f.status,f.validation_outcome,f.validation_report_json,r.parent_session_id IS NOT NULL,"
    "r.winner_patch_applied_at IS NOT NULL AND r.winner_fork_id=f.id FROM ensemble_forks f JOIN ensemble_runs r ON "
    "r.id=f.run_id WHERE f.run_id=?1 AND f.id=?2";
// Decisions hang on the validation job, not on the fork, so a branch validated again by a new job
// starts with no decisions.
constexpr std::string_view kDecisions =
    "SELECT action,run_id,fork_id,attempt,dispatch_id,snapshot_oid,artifact_sha256,validation_outcome,"
    "validation_report_sha256 FROM supervisor_patch_review_decisions WHERE validation_job_id=?1";
// A second insert of the same job and action changes no row instead of failing, which lets the
// writer tell a replay from a new decision.
constexpr std::string_view kInsertDecision =
    "INSERT INTO supervisor_patch_review_decisions(validation_job_id,action,run_id,fork_id,attempt,dispatch_id,"
    "snapshot_oid,artifact_sha256,validation_outcome,validation_report_sha256,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(validation_job_id,action) DO NOTHING";
// Looks up by run and not by validation job, so a reservation held for another fork or snapshot is
// found and reported as a mismatch rather than missed.
constexpr std::string_view kReservation =
    "SELECT validation_job_id,fork_id,snapshot_oid,artifact_sha256 FROM supervisor_patch_apply_reservations "
    "WHERE run_id=?1";
// Yields a row only for a complete run whose winner is flagged, done and has its artifact, base
// and common directory recorded. Any gap makes the row disappear, so callers see one plain no-row
// error.
constexpr std::string_view kWinnerSource =
    "SELECT f.id,f.source_cwd,f.base_oid,f.git_common_dir,f.artifact_path,f.artifact_sha256,"
    "r.winner_patch_applied_at IS NOT NULL,f.changed_files_json FROM ensemble_runs r JOIN ensemble_forks f ON "
    "f.run_id=r.id AND f.id=r.winner_fork_id WHERE r.id=?1 AND r.status='complete' AND f.winner=1 AND "
    "f.status='done' AND f.artifact_path IS NOT NULL AND f.artifact_sha256 IS NOT NULL AND f.base_oid IS NOT NULL "
    "AND f.git_common_dir IS NOT NULL";
// Asks less than kWinnerSource: the run need not be complete and the artifact need not exist, only
// a winner with a recorded directory.
constexpr std::string_view kWinnerCommonDir =
    "SELECT f.git_common_dir FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id AND f.id=r.winner_fork_id "
    "WHERE r.id=?1 AND f.git_common_dir IS NOT NULL";
// Reserving the same validation job again keeps the first row and its creation time.
constexpr std::string_view kReserveApplication =
    "INSERT INTO supervisor_patch_apply_reservations(validation_job_id,run_id,fork_id,snapshot_oid,artifact_sha256,"
    "created_at) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(validation_job_id) DO NOTHING";
// The NULL test makes the mark happen once; a later call changes no row and keeps the first
// applied time.
constexpr std::string_view kMarkApplied =
    "UPDATE ensemble_runs SET winner_patch_applied_at=?2,updated_at=?2 WHERE id=?1 AND status='complete' AND "
    "winner_patch_applied_at IS NULL";
// Matches the whole identity, so a reservation made for a different snapshot or artifact is not
// deleted by mistake.
constexpr std::string_view kReleaseReservation =
    "DELETE FROM supervisor_patch_apply_reservations WHERE validation_job_id=?1 AND run_id=?2 AND fork_id=?3 AND "
    "snapshot_oid=?4 AND artifact_sha256=?5";

constexpr std::string_view kWinnerPatchApplied = "winner_patch_applied";

SessionDbError snapshot_missing() { return SessionDbError::integrity("patch review validation snapshot is missing"); }
SessionDbError identity_mismatch() { return SessionDbError::integrity("patch review decision identity mismatch"); }
SessionDbError not_reserved() { return SessionDbError::schema("winner patch application is not reserved"); }

// Inverts patch_review_action_text by trying the listed actions. A new action must be added to
// this list too, or its stored rows will be reported as unknown.
std::optional<PatchReviewAction> action_of(std::string_view text) {
  for (auto action : {PatchReviewAction::Opened, PatchReviewAction::Rejected, PatchReviewAction::FixRequested})
    if (patch_review_action_text(action) == text) return action;
  return std::nullopt;
}

bool contains(const std::vector<PatchReviewAction>& actions, PatchReviewAction action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// The mutex and the immediate transaction around one review or apply step.
template <class Body>
DbResult<void> in_write_transaction(const SessionDb& session_db, Body&& body) {
  // Declared before the transaction runs, so the connection stays locked until the commit or
  // rollback is over. The immediate kind takes SQLite's write lock at the start, which keeps what
  // the body has checked valid until it writes.
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() { return body(db); });
}

}  // namespace

// The texts are stored in the action column and also serve as event kinds, so changing one makes
// existing decisions unreadable to action_of.
std::string_view patch_review_action_text(PatchReviewAction action) {
  switch (action) {
    case PatchReviewAction::Opened:
      return "patch_review_opened";
    case PatchReviewAction::Rejected:
      return "patch_rejected";
    case PatchReviewAction::FixRequested:
      return "fix_after_validation_requested";
  }
  // Reached only by a value outside the enumerators.
  return "patch_review_opened";
}

DbResult<PatchReviewTarget> load_patch_review_target(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return load_patch_review_target(db, run_id, fork_id, nullptr);
}

// Builds the identity that the review and apply steps compare against. It reads the fork, finds
// its current validation job, loads that snapshot and checks that artifact and evidence still
// agree with it. Callers that need several checks in one transaction pass a memo so that the
// snapshot can be shared; with null a local one serves this call alone.
DbResult<PatchReviewTarget> load_patch_review_target(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                                     ValidationSnapshotMemo* memo) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kTargetRow, run_id, fork_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(SessionDbError::schema("patch review target not found"));
  Row row(statement);
  auto status = row.expect<std::string>(0, "status");
  auto outcome = row.expect<std::optional<std::string>>(1, "validation_outcome");
  auto report = row.expect<std::optional<std::string>>(2, "validation_report_json");
  auto supervised = row.expect<bool>(3, "supervised");
  auto applied = row.expect<bool>(4, "winner_patch_applied");
  // Column errors are gathered by the row and looked at once here, so none of the values above may
  // be used before this test.
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  // Ends the read before the further queries below; the values are owned strings and outlive it.
  statement.reset();

  if (!outcome) return std::unexpected(SessionDbError::schema("patch review target has no validation outcome"));
  // Status and outcome must tell the same story: passed and git_only require done, and every other
  // outcome requires failed. A fork that is done with outcome failed is therefore refused, as is
  // one still validating.
  const std::string_view expected_status = *outcome == "passed" || *outcome == "git_only" ? "done" : "failed";
  if (!supervised || status != expected_status)
    return std::unexpected(SessionDbError::integrity("patch review target is not a terminal supervised validation"));

  auto job_id = current_validation_snapshot_job_id(db, run_id, fork_id);
  if (!job_id) {
    // A missing job is turned into an integrity error, because a fork with a validation outcome is
    // expected to have a snapshot; other database errors pass through unchanged.
    if (is_no_row_error(job_id.error())) return std::unexpected(snapshot_missing());
    return std::unexpected(std::move(job_id.error()));
  }
  // A target is made of its snapshot's identities and digest: the patch is
  // verified where SQLite holds it and never copied, memo or none.
  ValidationSnapshotMemo own;
  auto loaded = (memo ? memo : &own)->load(db, *job_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The snapshot belongs to the memo, so this pointer must not outlive it. The target returned at
  // the end holds no reference to it when its fields are owned values.
  const ValidationSnapshot* current = *loaded;
  if (!current) return std::unexpected(snapshot_missing());
  const ValidationSnapshot& s = *current;

  // The three checks run in order, and each is skipped once an earlier one fails: the artifact is
  // published, the fork's artifact matches the snapshot, and the evidence matches too. A database
  // error is returned as itself and not as incoherence.
  bool coherent = s.artifact_published_at.has_value();
  if (coherent) {
    auto matches = fork_artifact_matches_snapshot(db, s);
    if (!matches) return std::unexpected(std::move(matches.error()));
    coherent = *matches;
  }
  if (coherent) {
    auto projected = project_validation_evidence_of(db, run_id, fork_id, s);
    if (!projected) return std::unexpected(std::move(projected.error()));
    coherent = *projected;
  }
  if (!coherent) return std::unexpected(SessionDbError::integrity("patch review validation evidence is not coherent"));

  // No report stays distinct from an empty one: the first has no digest, the second has the digest
  // of zero bytes. Decisions compare this value as well, so a changed report invalidates them.
  std::optional<std::string> report_sha256;
  if (report) report_sha256 = vorlith_core::sha256_hex(*report);
  // The values are matched by position, so their order must follow the declaration of the struct.
  return PatchReviewTarget{s.job_id,          s.run_id,     s.fork_id, s.dispatch_id,
                           s.snapshot_oid,    s.artifact_path, s.artifact_sha256, *outcome,
                           std::move(report_sha256), s.attempt, applied};
}

// Returns the actions stored for the target's validation job and fails on the first row that does
// not fit the target in full. An empty list means that the review was never opened.
DbResult<std::vector<PatchReviewAction>> load_patch_review_decisions(sqlite3* db, const PatchReviewTarget& target) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kDecisions, target.validation_job_id); !ok)
    return std::unexpected(ok.error());
  std::vector<PatchReviewAction> actions;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Row row(statement);
    auto action_text = row.expect<std::string>(0, "action");
    auto run_id = row.expect<std::string>(1, "run_id");
    auto fork_id = row.expect<std::string>(2, "fork_id");
    auto attempt = row.expect<std::int64_t>(3, "attempt");
    auto dispatch_id = row.expect<std::string>(4, "dispatch_id");
    auto snapshot_oid = row.expect<std::string>(5, "snapshot_oid");
    auto artifact_sha256 = row.expect<std::string>(6, "artifact_sha256");
    auto outcome = row.expect<std::string>(7, "validation_outcome");
    auto report_sha256 = row.expect<std::optional<std::string>>(8, "validation_report_sha256");
    if (row.take_error()) return std::unexpected(SessionDbError::integrity("malformed patch review decision"));

    auto action = action_of(action_text);
    if (!action) return std::unexpected(SessionDbError::integrity("unknown stored patch review action"));
    const bool same = run_id == target.run_id && fork_id == target.fork_id && attempt == target.attempt &&
                      dispatch_id == target.dispatch_id && snapshot_oid == target.snapshot_oid &&
                      artifact_sha256 == target.artifact_sha256 && outcome == target.validation_outcome &&
                      report_sha256 == target.validation_report_sha256;
    // The same action twice is treated like a foreign identity, since the insert allows one row
    // per job and action.
    if (!same || contains(actions, *action)) return std::unexpected(identity_mismatch());
    actions.push_back(*action);
  }
  // Checked after all rows are read because the query promises no order. The valid sets are none,
  // opened alone, opened with rejected, and opened with fix requested.
  const bool rejected = contains(actions, PatchReviewAction::Rejected);
  const bool fix = contains(actions, PatchReviewAction::FixRequested);
  if (((rejected || fix) && !contains(actions, PatchReviewAction::Opened)) || (rejected && fix))
    return std::unexpected(SessionDbError::integrity("invalid patch review decision sequence"));
  return actions;
}

// The boolean means rejected. False covers both a review not yet opened and one that is open or
// has asked for a fix.
DbResult<bool> load_patch_review_state(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  auto target = load_patch_review_target(db, run_id, fork_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto decisions = load_patch_review_decisions(db, *target);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  return contains(*decisions, PatchReviewAction::Rejected);
}

// Has three results: false when the run has no reservation, true when its reservation matches the
// target, and an error when it belongs to other evidence. A mismatch must not read as false, or a
// caller could take the run for unreserved.
DbResult<bool> load_patch_apply_reservation(sqlite3* db, const PatchReviewTarget& target) {
  const auto malformed = [] { return SessionDbError::integrity("malformed patch apply reservation"); };
  Statement statement;
  // Failures to prepare, step or read are all reported as a malformed reservation, so the
  // underlying database error is not visible to the caller.
  if (!prepare_cached_bound(statement, db, kReservation, target.run_id)) return std::unexpected(malformed());
  auto found = statement.step();
  if (!found) return std::unexpected(malformed());
  if (!*found) return false;
  Row row(statement);
  auto job_id = row.expect<std::string>(0, "validation_job_id");
  auto fork_id = row.expect<std::string>(1, "fork_id");
  auto snapshot_oid = row.expect<std::string>(2, "snapshot_oid");
  auto artifact_sha256 = row.expect<std::string>(3, "artifact_sha256");
  if (row.take_error()) return std::unexpected(malformed());
  if (job_id == target.validation_job_id && fork_id == target.fork_id && snapshot_oid == target.snapshot_oid &&
      artifact_sha256 == target.artifact_sha256)
    return true;
  return std::unexpected(SessionDbError::integrity("patch apply reservation identity mismatch"));
}

// An unknown run and one that is no longer running both give the no-row error, which
// record_patch_review_decision rewrites into a message for the user.
DbResult<std::string> load_running_run_policy(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, "SELECT policy_json FROM ensemble_runs WHERE id=?1 AND status='running'",
                              run_id);
      !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// Records one action at most once per validation job. It returns Committed when this call wrote
// the decision and Replay when it was already there; rule violations and stale evidence are
// errors.
DbResult<PatchReviewWrite> record_patch_review_decision(const SessionDb& session_db, std::string_view run_id,
                                                        std::string_view fork_id, PatchReviewAction action,
                                                        std::optional<std::string_view> expected_artifact_sha256,
                                                        std::optional<std::int64_t> now_ms) {
  // Stays Replay on the paths that return early with success.
  PatchReviewWrite write = PatchReviewWrite::Replay;
  auto done = in_write_transaction(session_db, [&](sqlite3* db) -> DbResult<void> {
    auto target = load_patch_review_target(db, run_id, fork_id);
    if (!target) return std::unexpected(std::move(target.error()));
    const PatchReviewTarget& t = *target;
    // Compares the digest of the patch the caller displayed with the current one, so nobody
    // decides on a patch that was replaced meanwhile. Without an expected digest the check is
    // skipped.
    if (expected_artifact_sha256 && *expected_artifact_sha256 != t.artifact_sha256)
      return std::unexpected(
          SessionDbError::integrity("displayed patch does not match the current validation snapshot"));
    auto decisions = load_patch_review_decisions(db, t);
    if (!decisions) return std::unexpected(std::move(decisions.error()));
    // Stands before the rules below so that repeating an action succeeds even where a new one
    // would be refused, for example a second rejection.
    if (contains(*decisions, action)) return {};

    // Rejected and fix requested exclude each other and both end the review; this is the same rule
    // that load_patch_review_decisions enforces on stored rows.
    if (action != PatchReviewAction::Opened) {
      if (!contains(*decisions, PatchReviewAction::Opened))
        return std::unexpected(SessionDbError::schema("patch review must be opened before taking a review action"));
      if (contains(*decisions, PatchReviewAction::Rejected) || contains(*decisions, PatchReviewAction::FixRequested))
        return std::unexpected(SessionDbError::schema("patch review already has a terminal decision"));
    }
    // A rejection loses against an application that has happened or is reserved. The reservation
    // test covers the time in which a patch may be going into the worktree but is not yet marked.
    if (action == PatchReviewAction::Rejected) {
      if (t.winner_patch_applied)
        return std::unexpected(SessionDbError::schema("an applied winner patch cannot be rejected"));
      auto reserved = load_patch_apply_reservation(db, t);
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      if (*reserved) return std::unexpected(SessionDbError::schema("patch application is already reserved"));
    } else if (action == PatchReviewAction::FixRequested) {
      if (t.validation_outcome != "failed")
        return std::unexpected(SessionDbError::schema("only a failed validation can request an agent fix"));
      auto policy = load_running_run_policy(db, run_id);
      if (!policy) {
        if (is_no_row_error(policy.error()))
          return std::unexpected(
              SessionDbError::schema("a fix can only be requested while the supervised run is active"));
        return std::unexpected(std::move(policy.error()));
      }
      auto budget = parse_retry_budget(*policy);
      if (!budget) return std::unexpected(std::move(budget.error()));
      // The attempt that failed is compared, not the next one: with a budget of 2, attempts 1 and
      // 2 may ask for a fix and attempt 3 may not.
      if (*budget < t.attempt) return std::unexpected(SessionDbError::schema("branch retry budget exhausted"));
    }

    const std::int64_t now = now_ms.value_or(unix_time_ms());
    const std::string_view kind = patch_review_action_text(action);
    if (auto ok = run_statement(db, kInsertDecision, t.validation_job_id, kind, run_id, fork_id, t.attempt,
                                t.dispatch_id, t.snapshot_oid, t.artifact_sha256, t.validation_outcome,
                                t.validation_report_sha256, now);
        !ok)
      return ok;
    // Read at once, because sqlite3_changes describes the latest write and the event below would
    // replace it.
    const bool inserted = sqlite3_changes(db) == 1;
    // Reading back runs the stored row through the full identity check, which also covers a row
    // that was already there and made the insert do nothing.
    auto reloaded = load_patch_review_decisions(db, t);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    if (!contains(*reloaded, action))
      return std::unexpected(
          SessionDbError::integrity("patch review decision does not match the current validation snapshot"));
    if (!inserted) return {};
    write = PatchReviewWrite::Committed;
    // The outcome goes through the JSON writer so that it is quoted and escaped; a failed
    // validation gives {"outcome":"failed"}.
    const std::string payload = R"({"outcome":)" + vorlith_core::json::dump_compact(t.validation_outcome) + "}";
    // The event shares the transaction with the decision and is written only for a new row, so a
    // replay adds no second event.
    auto seq = append_supervisor_event(db, run_id, fork_id, kind, payload, now);
    if (!seq) return std::unexpected(std::move(seq.error()));
    // Only a fix request wakes the parent. The wake carries the event's sequence number and is due
    // after a delay counted from the decision time.
    if (action == PatchReviewAction::FixRequested)
      return enqueue_wake_parent(db, run_id, *seq, now + kPatchFixWakeDelayMs, now);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return write;
}

// Opening is the one action that demands the digest of the displayed patch. The format is checked
// first because the later comparison is exact: the right digest in upper case would otherwise look
// like a different patch.
DbResult<PatchReviewWrite> open_patch_review(const SessionDb& session_db, std::string_view run_id,
                                             std::string_view fork_id, std::string_view expected_artifact_sha256,
                                             std::optional<std::int64_t> now_ms) {
  if (!is_lower_sha256(expected_artifact_sha256))
    return std::unexpected(SessionDbError::schema("invalid expected patch artifact SHA-256"));
  return record_patch_review_decision(session_db, run_id, fork_id, PatchReviewAction::Opened,
                                      expected_artifact_sha256, now_ms);
}

// ------------------------------------------------------------ winner apply

DbResult<WinnerPatchSource> load_winner_patch_source(sqlite3* db, std::string_view run_id) {
  // The query already filters out winners that are not ready, so a missing row means no applicable
  // winner and not necessarily an unknown run. An applied winner is still returned, with its flag
  // set.
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kWinnerSource, run_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  Row row(statement);
  // Braced initialisation evaluates from left to right, and column numbers, query and struct
  // fields must keep the same order.
  WinnerPatchSource source{row.expect<std::string>(0, "id"),
                           row.expect<std::string>(1, "source_cwd"),
                           row.expect<std::string>(2, "base_oid"),
                           row.expect<std::string>(3, "git_common_dir"),
                           row.expect<std::string>(4, "artifact_path"),
                           row.expect<std::string>(5, "artifact_sha256"),
                           row.expect<bool>(6, "winner_patch_applied"),
                           row.expect<std::string>(7, "changed_files_json")};
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return source;
}

// Takes the connection lock itself, unlike load_winner_patch_source, which uses a connection its
// caller already holds.
DbResult<std::string> load_winner_git_common_dir(const SessionDb& session_db, std::string_view run_id) {
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, locked.db(), kWinnerCommonDir, run_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// Claims the winner's patch for application and hands back its source together with the verified
// patch. Calling it again for the same validation job succeeds, since the insert then does nothing
// and the existing row is checked instead.
DbResult<WinnerPatchReservation> reserve_winner_patch_application(const SessionDb& session_db,
                                                                  std::string_view run_id) {
  WinnerPatchReservation reservation;
  auto done = in_write_transaction(session_db, [&](sqlite3* db) -> DbResult<void> {
    auto loaded = load_winner_patch_source(db, run_id);
    if (!loaded) return std::unexpected(loaded.error());
    reservation.source = std::move(*loaded);
    const auto& source = reservation.source;
    // Shared by an ineligible outcome and a rejected review, so the caller gets the same message
    // for both.
    const auto not_applyable = SessionDbError::schema("winner validation outcome is not applyable");
    // The eligibility check and the review target read the same frozen
    // snapshot in this one transaction, which writes no snapshot: it is
    // read and hashed once, and the target and its decisions answer both
    // the rejection and the opening. Its patch is kept for the artifact
    // check.
    ValidationSnapshotMemo memo(ValidationSnapshotMemo::Reuse::WholeTransaction, ValidationSnapshotMemo::Patch::Keep);
    auto eligible = check_winner_validation(db, run_id, source.fork_id, &memo);
    if (!eligible) return std::unexpected(eligible.error());
    if (!*eligible) return std::unexpected(not_applyable);
    auto target = load_patch_review_target(db, run_id, source.fork_id, &memo);
    if (!target) return std::unexpected(target.error());
    auto decisions = load_patch_review_decisions(db, *target);
    if (!decisions) return std::unexpected(decisions.error());
    if (contains(*decisions, PatchReviewAction::Rejected)) return std::unexpected(not_applyable);
    // A rejection is tested first, because a rejected review has been opened too and would pass
    // this check.
    if (!contains(*decisions, PatchReviewAction::Opened))
      return std::unexpected(SessionDbError::schema("patch review must be opened before application"));
    if (auto ok = run_statement(db, kReserveApplication, target->validation_job_id, run_id, source.fork_id,
                                target->snapshot_oid, target->artifact_sha256, unix_time_ms());
        !ok)
      return ok;
    // The insert may have met an existing row, so the stored reservation is compared with the
    // target before success is reported.
    if (auto ok = require_winner_patch_reservation(db, *target); !ok) return ok;
    // Taken after the last check that uses the memo, and asked for by the digest of the winner's
    // own artifact.
    reservation.verified_patch = memo.take_verified_patch(source.artifact_sha256);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return reservation;
}

// Turns the plain answer that nothing is reserved into an error, for callers that may go on only
// with a matching reservation; a mismatch is passed on as it is.
DbResult<void> require_winner_patch_reservation(sqlite3* db, const PatchReviewTarget& target) {
  auto reserved = load_patch_apply_reservation(db, target);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (!*reserved) return std::unexpected(not_reserved());
  return {};
}

// Returns true when this call set the applied time and false when it was set before. The
// reservation must match in both cases; it is not deleted here, so a repeated call still finds it.
DbResult<bool> mark_winner_patch_applied(const SessionDb& session_db, std::string_view run_id,
                                         std::optional<std::int64_t> now_ms, const ProvedBytes* applied) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  bool marked = false;
  auto done = in_write_transaction(session_db, [&](sqlite3* db) -> DbResult<void> {
    auto source = load_winner_patch_source(db, run_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // Only the target's identity is needed: its snapshot is verified where
    // SQLite holds the patch, without a copy of it.
    ValidationSnapshotMemo memo(ValidationSnapshotMemo::Reuse::WholeTransaction);
    // Bytes the caller has already proved are given to the memo before the snapshot is loaded, as
    // the load is where they can be of use.
    if (applied) memo.know_patch(*applied);
    auto target = load_patch_review_target(db, run_id, source->fork_id, &memo);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = require_winner_patch_reservation(db, *target); !ok) return ok;
    if (auto ok = run_statement(db, kMarkApplied, run_id, now); !ok) return ok;
    // Already marked: leave without a second event, and marked stays false.
    if (sqlite3_changes(db) == 0) return {};
    marked = true;
    // The event belongs to the run as a whole and so names no fork.
    auto seq = append_supervisor_event(db, run_id, std::nullopt, kWinnerPatchApplied, R"({"approved":true})", now);
    if (!seq) return std::unexpected(std::move(seq.error()));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return marked;
}

// Gives up a reservation whose patch was not applied, after which the run can be reserved or its
// patch rejected again. Releasing without a reservation is an error, not a silent success.
DbResult<void> release_winner_patch_reservation(const SessionDb& session_db, std::string_view run_id) {
  return in_write_transaction(session_db, [&](sqlite3* db) -> DbResult<void> {
    auto source = load_winner_patch_source(db, run_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // Once the patch is applied the reservation stays as the record that mark_winner_patch_applied
    // checks on a repeated call.
    if (source->winner_patch_applied)
      return std::unexpected(SessionDbError::schema("applied winner reservation cannot be released"));
    ValidationSnapshotMemo memo(ValidationSnapshotMemo::Reuse::WholeTransaction);
    auto target = load_patch_review_target(db, run_id, source->fork_id, &memo);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = require_winner_patch_reservation(db, *target); !ok) return ok;
    const PatchReviewTarget& t = *target;
    if (auto ok = run_statement(db, kReleaseReservation, t.validation_job_id, t.run_id, t.fork_id, t.snapshot_oid,
                                t.artifact_sha256);
        !ok)
      return ok;
    // Exactly one row must go. Zero would mean that the row checked just above no longer matches,
    // and the error keeps that from passing as a release.
    if (sqlite3_changes(db) != 1)
      return std::unexpected(SessionDbError::integrity("winner patch reservation release mismatch"));
    return {};
  });
}

// Answers for one fork, not for the run: with b as the applied winner, asking about b gives true
// and asking about a gives false.
DbResult<bool> winner_patch_applied(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return query_bool(db,
                    "SELECT r.winner_patch_applied_at IS NOT NULL AND r.winner_fork_id=?2 FROM ensemble_runs r "
                    "WHERE r.id=?1",
                    run_id, fork_id);
}

}  // namespace vorlith_supervisor
