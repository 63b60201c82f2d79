#pragma once
// The user's review of a validated branch's patch and the application of
// the winner's patch to the source checkout. Every review action is bound
// to the exact frozen snapshot the user saw, so a later attempt never
// inherits an old decision. Applying changes a checkout outside SQLite, so
// it is fenced by a durable reservation of one snapshot: reserved, then
// marked applied or released; a reservation left by a crash blocks a
// rejection until the same application is replayed. The entry operations
// take the session database's lock and run their own transaction; the
// others run on a connection whose lock the caller holds, inside its
// transaction. `now_ms` stands in for the wall clock when given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

class ValidationSnapshotMemo;
struct ProvedBytes;

// A review action, also the kind of the event that records it.
enum class PatchReviewAction { Opened, Rejected, FixRequested };
// "patch_review_opened", "patch_rejected", "fix_after_validation_requested".
std::string_view patch_review_action_text(PatchReviewAction action);

// The terminal supervised validation a review is about: the frozen
// snapshot's identity, the fork's outcome and report digest, and whether
// this fork's patch is the applied winner.
struct PatchReviewTarget {
  std::string validation_job_id;
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
  std::string snapshot_oid;
  std::string artifact_path;
  std::string artifact_sha256;
  std::string validation_outcome;
  std::optional<std::string> validation_report_sha256;
  std::int64_t attempt = 0;
  bool winner_patch_applied = false;

  bool operator==(const PatchReviewTarget&) const = default;
};

// Committed: recorded now; Replay: the action was recorded before.
enum class PatchReviewWrite { Committed, Replay };

// A parent wake queued by a fix request waits this long after it.
inline constexpr std::int64_t kPatchFixWakeDelayMs = 350;

vorlith_persistence::session_db::DbResult<PatchReviewTarget> load_patch_review_target(sqlite3* db,
                                                                                      std::string_view run_id,
                                                                                      std::string_view fork_id);
// The same, the fork's snapshot taken through `memo` (one a caller that
// already loaded it shares).
vorlith_persistence::session_db::DbResult<PatchReviewTarget> load_patch_review_target(sqlite3* db,
                                                                                      std::string_view run_id,
                                                                                      std::string_view fork_id,
                                                                                      ValidationSnapshotMemo* memo);
// The target's stored actions, each proved to be bound to the target.
vorlith_persistence::session_db::DbResult<std::vector<PatchReviewAction>> load_patch_review_decisions(
    sqlite3* db, const PatchReviewTarget& target);
// Whether the patch of the fork's current validation was rejected.
vorlith_persistence::session_db::DbResult<bool> load_patch_review_state(sqlite3* db, std::string_view run_id,
                                                                        std::string_view fork_id);
// True when the run's reservation is the target's, false when the run has
// none; a reservation of anything else is an integrity failure.
vorlith_persistence::session_db::DbResult<bool> load_patch_apply_reservation(sqlite3* db,
                                                                             const PatchReviewTarget& target);
// The run's policy text while it is running; else the no-row error.
vorlith_persistence::session_db::DbResult<std::string> load_running_run_policy(sqlite3* db, std::string_view run_id);

// Records the action once per validation job; `expected_artifact_sha256`
// is the digest of the patch the user was shown, when given.
vorlith_persistence::session_db::DbResult<PatchReviewWrite> record_patch_review_decision(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id,
    PatchReviewAction action, std::optional<std::string_view> expected_artifact_sha256,
    std::optional<std::int64_t> now_ms = std::nullopt);
// The user opened the review of the patch of digest
// `expected_artifact_sha256` (64 lower-case hex digits).
vorlith_persistence::session_db::DbResult<PatchReviewWrite> open_patch_review(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id,
    std::string_view expected_artifact_sha256, std::optional<std::int64_t> now_ms = std::nullopt);

// ------------------------------------------------------------ winner apply

// What applying the winner of a completed run needs.
struct WinnerPatchSource {
  std::string fork_id;
  std::string source_cwd;
  std::string base_oid;
  std::string git_common_dir;
  std::string artifact_path;
  std::string artifact_sha256;
  bool winner_patch_applied = false;
  std::string changed_files_json;

  bool operator==(const WinnerPatchSource&) const = default;
};

// The done winner of a complete run with its artifact and Git identity;
// none such is the database layer's no-row error.
vorlith_persistence::session_db::DbResult<WinnerPatchSource> load_winner_patch_source(sqlite3* db,
                                                                                      std::string_view run_id);
// The Git common directory of the run's winner; a winner without one (or
// none) is the database layer's no-row error.
vorlith_persistence::session_db::DbResult<std::string> load_winner_git_common_dir(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id);

// What reserving the winner's application read: the patch source and,
// when the frozen snapshot's patch was proved to have the source's digest,
// that patch.
struct WinnerPatchReservation {
  WinnerPatchSource source;
  std::optional<std::string> verified_patch;
};
// Reserves the application of the run's reviewed winner snapshot, in one
// immediate transaction; an existing reservation of the same validation
// job is kept. A winner whose outcome cannot win or whose patch was
// rejected is schema "winner validation outcome is not applyable", one
// whose review was not opened "patch review must be opened before
// application".
vorlith_persistence::session_db::DbResult<WinnerPatchReservation> reserve_winner_patch_application(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id);
// Schema "winner patch application is not reserved" unless the run's
// reservation in force is the target's; called right after inserting it.
vorlith_persistence::session_db::DbResult<void> require_winner_patch_reservation(sqlite3* db,
                                                                                 const PatchReviewTarget& target);
// Sets the run's applied mark under its reservation: true when this call
// set it, false when it was set before. `applied`, when given, is the patch
// the caller applied, proved to have its digest: the snapshot's patch is
// then proved by comparing it.
vorlith_persistence::session_db::DbResult<bool> mark_winner_patch_applied(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id,
    std::optional<std::int64_t> now_ms = std::nullopt, const ProvedBytes* applied = nullptr);
// Drops the winner's reservation of an application refused before the
// checkout was changed.
vorlith_persistence::session_db::DbResult<void> release_winner_patch_reservation(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id);
// Whether the run's winner patch was applied and the winner is this fork.
vorlith_persistence::session_db::DbResult<bool> winner_patch_applied(sqlite3* db, std::string_view run_id,
                                                                     std::string_view fork_id);

}  // namespace vorlith_supervisor
