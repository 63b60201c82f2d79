/*
 * Seeds a session database with a finished run, its forks, their validation jobs and snapshots, so
 * that tests start from rows that agree with each other. Plan, evidence and report texts come from
 * the supervisor's own serializers, and OIDs, patch and changed files from the shared
 * Branch::get(). SetUp inserts the run first, then passes each fork to seed_fork, which writes the
 * fork, job and snapshot rows. A test then alters a row, or calls reserve once the snapshot it
 * copies from exists.
 */
#pragma once
// A supervised run whose forks finished their validations as the
// validation store leaves them, with snapshots, OIDs and patches from a
// real Git repository: "g" (Git-only, done, the winner), "p" (project
// checks, passed, with a report) and "x" (Git-only, failed). The run is
// complete with "g" as its winner; tests change one thing from there.
#include <optional>
#include <string>
#include <vector>

#include "git_branch.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace supervisor_test {

using Rows = std::vector<std::string>;

// Plan column, plan hash, trust record and report are all derived from this one plan, so a change
// here reaches them together.
inline vorlith_supervisor::ProjectValidationPlan review_plan() {
  return {1, vorlith_supervisor::ProjectValidationRecipe::ProjectChecksV1, Branch::get().base_oid,
          {{"unit", "make", {"test"}, 60000}}};
}

// Exit code and flag move together: 0 for success, 1 for failure. The fork and its snapshot store
// this same text.
inline std::string review_evidence_text(bool success) {
  vorlith_supervisor::StoredGitValidationEvidence e{std::string(vorlith_supervisor::kSnapshotDiffCheckCommand),
                                                    success, success ? 0 : 1, "", Branch::get().changed_files};
  return *vorlith_supervisor::json_value_to_text(vorlith_supervisor::StoredGitValidationEvidence::to_value(e));
}

inline std::string review_report_text() {
  using namespace vorlith_supervisor;
  ValidationCheckResult result;
  // Names the one check in review_plan, against which the report is serialized. The 1200 ms below
  // equals the span from 1000 to 2200 given to the report.
  result.check_id = "unit";
  result.status = ValidationCheckStatus::Passed;
  result.exit_code = 0;
  result.duration_ms = 1200;
  result.stdout_tail = "ok\n";
  return *ProjectValidationReport{1, *encode_validation_plan(review_plan()), ValidationOutcome::Passed, 1000, 2200,
                                  {result}}
              .serialize(review_plan());
}

// Base lets a test choose another GoogleTest base class. Because the parent depends on it,
// inherited members such as db and run need "this->" to be found.
template <class Base = ::testing::Test>
class ReviewFixture : public SessionDbFixture<Base> {
 protected:
  explicit ReviewFixture(std::string_view prefix) : SessionDbFixture<Base>(prefix) {}

  void SetUp() override {
    // Goes first, since the statements after it work on this->db.
    SessionDbFixture<Base>::SetUp();
    exec(*this->db, kParentSeed);
    this->run(
        "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
        "parent_session_id,winner_fork_id,policy_json) VALUES('r','ws','p','consensus','complete',3,1,?1,'g','{}')",
        kParentSession);
    seed_fork("g", "git_integrity", "done", "git_only");
    seed_fork("p", "project_checks_v1", "done", "passed");
    seed_fork("x", "git_integrity", "failed", "failed");
    // seed_fork does not set the winner column, so it is set here to agree with the run's
    // winner_fork_id.
    exec(*this->db, "UPDATE ensemble_forks SET winner=1 WHERE id='g'");
  }

  // A fork of run "r" at `attempt` (dispatch "d-{id}" on attempt 1,
  // "d-{id}-{attempt}" later) with its validation job, published snapshot
  // and evidence columns.
  void seed_fork(const std::string& id, const std::string& recipe, const std::string& status,
                 const std::string& outcome, std::int64_t attempt = 1) {
    using namespace vorlith_supervisor;
    const auto& b = Branch::get();
    const bool project = recipe == "project_checks_v1";
    // Both "git_only" and "passed" count as a Git success; only "failed" gives failing evidence.
    const bool success = outcome != "failed";
    const std::string dispatch = attempt == 1 ? "d-" + id : "d-" + id + "-" + std::to_string(attempt);
    // One hash feeds the artifact path, the fork row and the snapshot row. Forks share the patch
    // and so the hash, while their paths are still built from id and attempt.
    const std::string sha256 = vorlith_core::sha256_hex(b.patch);
    const std::string path = validation_artifact_path("r", id, attempt, sha256);
    const std::string files = *changed_files_to_json(b.changed_files);
    const auto plan_sha = *encode_validation_plan(review_plan());
    // Workspace, directories and base OID repeat what the run and fork rows hold; change them
    // together.
    const std::string trust =
        *ProjectValidationTrust{1, "ws", "/src", "/src/.git", b.base_oid, plan_sha, 1000}.serialize();
    // The plan, its hash, the trust record and the report are bound as NULL for a Git-only fork,
    // although the hash and trust text were computed above.
    this->run(
        "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,"
        "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe,validation_plan_json,"
        "validation_plan_sha256,validation_trust_json,validation_report_json,validation_outcome,"
        "git_validation_evidence_json,artifact_path,artifact_sha256,changed_files_json) "
        "VALUES(?1,'r',?2,'l','codex','t',?3,1,?4,?5,?6,'/src','/src/.git',?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
        id, "tile-" + id, status, attempt, dispatch, "/worktrees/" + id, b.base_oid, recipe,
        project ? std::optional(*review_plan().serialize()) : std::nullopt,
        project ? std::optional(plan_sha) : std::nullopt, project ? std::optional(trust) : std::nullopt,
        project ? std::optional(review_report_text()) : std::nullopt, outcome, review_evidence_text(success), path,
        sha256, files);
    // Id and key both derive from the dispatch id, and the snapshot below reuses job.id to point
    // at this job.
    const auto job = validate_job(dispatch);
    this->run(
        "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r',?2,'validate_branch',?3,?4,'complete',1,1,1,1)",
        job.id, id, job.key, validation_job_payload("r", id, attempt, dispatch));
    // The patch is bound as text, so the cast makes the column hold a blob. Capture at 10 precedes
    // publication at 20, and reserve uses 30, which keeps the times in order.
    this->run(
        "INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
        "artifact_published_at,captured_at) VALUES(?1,'r',?2,?3,?4,?5,?6,?7,CAST(?8 AS BLOB),?9,?10,?11,20,10)",
        job.id, id, attempt, dispatch, b.snapshot_oid, success, review_evidence_text(success),
        std::string_view(b.patch), path, sha256, files);
  }

  // What the backend's winner apply inserts when it reserves the target
  // of fork `fork` (its current snapshot).
  void reserve(const std::string& fork = "g") {
    // Copies the OID and hash from the snapshot row, so a test that altered the snapshot
    // beforehand reserves the altered values. A fork without a snapshot inserts nothing and raises
    // no error; a second call for the same job leaves the first row as it was.
    this->run(
        "INSERT INTO supervisor_patch_apply_reservations(validation_job_id,run_id,fork_id,snapshot_oid,"
        "artifact_sha256,created_at) SELECT job_id,run_id,fork_id,snapshot_oid,artifact_sha256,30 FROM "
        "supervisor_validation_snapshots s WHERE s.run_id='r' AND s.fork_id=?1 ON CONFLICT(validation_job_id) DO "
        "NOTHING",
        fork);
  }

  // The value seed_fork stores as artifact_sha256, the same for g, p and x.
  static std::string patch_sha256() { return vorlith_core::sha256_hex(Branch::get().patch); }
};

}  // namespace supervisor_test
