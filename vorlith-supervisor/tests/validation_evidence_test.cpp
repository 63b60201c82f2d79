// vorlith-tests: one thread
// Frozen validation snapshots, the fork validation contract and winner
// eligibility on a real SQLite file, with the snapshot's OIDs and patch
// taken from a real Git repository: a fork is seeded as project validation
// stores it, then one thing is changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_branch.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
namespace fs = std::filesystem;

// ------------------------------------------------------------ the records

ProjectValidationPlan plan() {
  // The stored plan text, its digest, the trust and the report all derive from this one plan, so
  // they agree until a test changes one of them. The base is the branch's real base commit, which
  // the contract loader compares with the fork's base_oid.
  return {1, ProjectValidationRecipe::ProjectChecksV1, Branch::get().base_oid, {{"unit", "make", {"test"}, 60000}}};
}
std::string plan_text() { return *plan().serialize(); }
std::string plan_sha256() { return *encode_validation_plan(plan()); }

// The directories must equal the source_cwd and git_common_dir that seed_fork stores, because
// trust is checked against them. Passing another workspace gives a well-formed record that fails
// only on identity.
std::string trust_text(const std::string& workspace = "ws") {
  return *ProjectValidationTrust{1, workspace, "/src", "/src/.git", Branch::get().base_oid, plan_sha256(), 1000}
              .serialize();
}

// A Failed outcome also makes the single check fail with exit code 1; any other outcome leaves the
// check passed with exit code 0. The times fit together: from 1000 to 2200 is the check's 1200 ms.
std::string report_text(ValidationOutcome overall = ValidationOutcome::Passed) {
  ValidationCheckResult result;
  result.check_id = "unit";
  result.status = overall == ValidationOutcome::Failed ? ValidationCheckStatus::Failed : ValidationCheckStatus::Passed;
  result.exit_code = overall == ValidationOutcome::Failed ? 1 : 0;
  result.duration_ms = 1200;
  result.stdout_tail = "ok\n";
  // Serialization takes the plan as well, and the report carries the plan's digest, so report and
  // plan must be built from the same record.
  return *ProjectValidationReport{1, plan_sha256(), overall, 1000, 2200, {result}}.serialize(plan());
}

StoredGitValidationEvidence evidence() {
  // Evidence of a successful check: exit code 0, no output, and the branch's files in the branch's
  // order. Winner eligibility compares that list with the snapshot's, order included.
  return {std::string(kSnapshotDiffCheckCommand), true, 0, "", Branch::get().changed_files};
}
std::string evidence_text(const StoredGitValidationEvidence& e = evidence()) {
  // This text is in canonical form, which the snapshot loader insists on; a hand-written
  // equivalent with one extra space is refused.
  return *json_value_to_text(StoredGitValidationEvidence::to_value(e));
}
std::string changed_files_text() { return *changed_files_to_json(Branch::get().changed_files); }

// ------------------------------------------------------------ the fixture

class ValidationEvidence : public SessionDbTest {
 protected:
  ValidationEvidence() : SessionDbTest("vorlith-validation-evidence") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // The run row comes first because both forks refer to it. Fork "p" then stands for project
    // checks and "g" for Git-only validation in the tests that follow.
    exec(*db,
         "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
         "VALUES('r','ws','p','consensus','running',3,1)");
    seed_fork("p", "project_checks_v1");
    seed_fork("g", "git_integrity");
  }

  // A done fork as storing its validation result leaves it: outcome,
  // report (project forks), Git evidence, artifact columns, the
  // validate_branch job and its published snapshot.
  void seed_fork(const std::string& id, const std::string& recipe) {
    const auto& b = Branch::get();
    // Decides which columns are filled: a project fork gets plan, digest, trust and report, a
    // Git-only fork gets NULL in all four. Those NULLs matter, since a Git-only row holding such
    // data is refused.
    const bool project = recipe == "project_checks_v1";
    const std::string dispatch = "d-" + id;
    const std::string sha256 = vorlith_core::sha256_hex(b.patch);
    // The path is derived from run, fork, attempt and patch digest. A test that changes the patch
    // must therefore recompute both digest and path, or the row is refused.
    const std::string path = validation_artifact_path("r", id, 1, sha256);
    // The artifact columns and Git evidence are written here and again in the snapshot below with
    // equal values, because a winner needs the two copies to agree.
    run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,"
        "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe,validation_plan_json,"
        "validation_plan_sha256,validation_trust_json,validation_report_json,validation_outcome,"
        "git_validation_evidence_json,artifact_path,artifact_sha256,changed_files_json) "
        "VALUES(?1,'r',?2,'l','codex','t','done',1,1,?3,?4,'/src','/src/.git',?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
        "?15)",
        id, "tile-" + id, dispatch, "/worktrees/" + id, b.base_oid, recipe,
        project ? std::optional(plan_text()) : std::nullopt, project ? std::optional(plan_sha256()) : std::nullopt,
        project ? std::optional(trust_text()) : std::nullopt, project ? std::optional(report_text()) : std::nullopt,
        project ? "passed" : "git_only", evidence_text(), path, sha256, changed_files_text());
    // The job id and key follow from the dispatch: "d-p" gives the id "validate-d-p" and the key
    // "validate:d-p", which tests use literally.
    const auto job = validate_job(dispatch);
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r',?2,'validate_branch',?3,?4,'complete',1,1,1,1)",
        job.id, id, job.key, validation_job_payload("r", id, 1, dispatch));
    // The patch is bound as text, so the cast is what stores it as a blob; the loader refuses a
    // patch stored as text. Publication at 20 comes after capture at 10, as the row's rules
    // require.
    run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
        "artifact_published_at,captured_at) VALUES(?1,'r',?2,1,?3,?4,1,?5,CAST(?6 AS BLOB),?7,?8,?9,20,10)",
        job.id, id, dispatch, b.snapshot_oid, evidence_text(), std::string_view(b.patch), path, sha256,
        changed_files_text());
  }

  // The job's snapshot as load_validation_snapshot gives it; a view's memo,
  // which verifies the patch without copying it, must give the same answer.
  // The patch the full load copies is the branch's unless one is given.
  std::string snapshot(const std::string& job_id = "validate-d-p", const std::string* patch = nullptr) {
    // Both loaders run under one lock, so they read the same row.
    auto locked = db->lock_connection();
    auto loaded = load_validation_snapshot(locked.db(), job_id);
    // A new memo for each call has nothing remembered, so it must verify the row it is compared
    // on.
    ValidationSnapshotMemo memo;
    auto memoised = memo.load(locked.db(), job_id);
    if (!loaded) {
      EXPECT_FALSE(memoised) << "the memo accepted what the loader refused";
      // The expectation above does not stop the test, so the error is read only when there is one.
      if (!memoised) {
        EXPECT_EQ(memoised.error().display(), loaded.error().display());
      }
      return loaded.error().display();
    }
    EXPECT_TRUE(memoised) << memoised.error().display();
    if (!*loaded) {
      if (memoised) {
        // The loader's empty optional and the memo's null pointer both mean that the job exists
        // but has no snapshot.
        EXPECT_EQ(*memoised, nullptr);
      }
      return "none";
    }
    const auto& s = **loaded;
    if (memoised && *memoised) {
      const auto& m = **memoised;
      // The default memo leaves the patch empty after verifying it. The other fields are compared
      // one by one, so a field added to the snapshot must be added to both ties.
      EXPECT_EQ(m.patch, "");
      EXPECT_EQ(std::tie(m.job_id, m.run_id, m.fork_id, m.attempt, m.dispatch_id, m.snapshot_oid, m.git_success,
                         m.git_evidence_json, m.artifact_path, m.artifact_sha256, m.changed_files_json,
                         m.artifact_published_at, m.captured_at),
                std::tie(s.job_id, s.run_id, s.fork_id, s.attempt, s.dispatch_id, s.snapshot_oid, s.git_success,
                         s.git_evidence_json, s.artifact_path, s.artifact_sha256, s.changed_files_json,
                         s.artifact_published_at, s.captured_at));
    } else {
      ADD_FAILURE() << "the memo found no snapshot";
    }
    EXPECT_EQ(s.patch, patch ? *patch : Branch::get().patch);
    // The answer starts with the word "snapshot", so a test that cares only about acceptance
    // compares the first 8 characters.
    return "snapshot " + s.job_id + " " + s.snapshot_oid.substr(0, 7) + " " + std::to_string(s.attempt);
  }

  std::string contract(const std::string& fork, const std::string& recipe) {
    auto locked = db->lock_connection();
    // The recipe comes from the caller and not from the fork's row, which lets a test ask about a
    // recipe the row does not hold.
    auto loaded = load_validation_contract(locked.db(), "r", fork, recipe);
    if (!loaded) return loaded.error().display();
    if (!*loaded) return "none";
    // "other contract" would mean that the row loaded but gave a plan or digest different from the
    // one seeded.
    return (*loaded)->plan == plan() && (*loaded)->plan_sha256 == plan_sha256() ? "contract" : "other contract";
  }

  std::string trust(const std::string& fork, const std::string& recipe) {
    auto locked = db->lock_connection();
    auto loaded = check_validation_trust_identity(locked.db(), "r", fork, recipe);
    if (!loaded) return loaded.error().display();
    return *loaded ? "trust" : "none";
  }

  std::string recipe(const std::string& fork) {
    auto locked = db->lock_connection();
    // Reads the recipe stored on the fork, and fails as well when the fork's contract or trust
    // does not fit that recipe.
    auto ok = load_validator_recipe(locked.db(), "r", fork);
    return ok ? "ok" : ok.error().display();
  }

  std::string winner(const std::string& fork) {
    auto locked = db->lock_connection();
    auto eligible = check_winner_validation(locked.db(), "r", fork);
    if (!eligible) return eligible.error().display();
    // Three kinds of answer are kept apart: eligible, a lost outcome that is no error, and
    // evidence that cannot be relied on, which comes back as the error's text.
    return *eligible ? "eligible" : "not eligible";
  }

  std::string effective(const std::string& fork) {
    auto locked = db->lock_connection();
    auto outcome = effective_validation_outcome(locked.db(), "r", fork);
    return outcome ? *outcome : outcome.error().display();
  }

  void set_fork(const std::string& fork, const std::string& assignment) {
    // The assignment is pasted in as SQL, so callers can pass expressions such as substr() or
    // NULL, and must quote their own literals.
    exec(*db, "UPDATE ensemble_forks SET " + assignment + " WHERE id='" + fork + "'");
  }
  void set_snapshot(const std::string& fork, const std::string& assignment) {
    // Selects by fork and not by job, so it changes every snapshot row that names the fork.
    exec(*db, "UPDATE supervisor_validation_snapshots SET " + assignment + " WHERE fork_id='" + fork + "'");
  }
};

// ------------------------------------------------------------ snapshots

TEST_F(ValidationEvidence, SnapshotOfTheJobLoads) {
  const auto& b = Branch::get();
  // Conditions on the branch that later cases depend on: a patch with binary content, and three
  // changed files, enough to swap two or drop one.
  ASSERT_NE(b.patch.find("GIT binary patch"), std::string::npos) << b.patch;
  ASSERT_EQ(b.changed_files, (std::vector<std::string>{"README", "data.bin", "src/main.c"}));
  EXPECT_EQ(snapshot(), "snapshot validate-d-p " + b.snapshot_oid.substr(0, 7) + " 1");
  EXPECT_EQ(snapshot("validate-d-g"), "snapshot validate-d-g " + b.snapshot_oid.substr(0, 7) + " 1");

  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='p'");
  // A validation job without a snapshot is an ordinary answer, while a job that does not exist is
  // an error.
  EXPECT_EQ(snapshot(), "none");
  EXPECT_EQ(snapshot("validate-missing"), "integrity: snapshot validation job is missing");
  // The fork is real, but this is its launch job. A job of another kind is treated like a missing
  // one.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,available_at,created_at,"
      "updated_at) VALUES('job-d-p','r','p','launch_branch','launch:d-p','{}',1,1,1)");
  EXPECT_EQ(snapshot("job-d-p"), "integrity: snapshot validation job is missing");
}

TEST_F(ValidationEvidence, SnapshotRowsRefused) {
  const auto& b = Branch::get();
  const std::string representation = "integrity: frozen validation snapshot has invalid SQLite representation";
  const std::string invalid = "integrity: invalid frozen validation snapshot";
  const std::string mismatch = "integrity: frozen validation snapshot identity mismatch";
  const std::string empty_sha256 = vorlith_core::sha256_hex("");
  struct Case {
    const char* name;
    std::string snapshot_change;
    std::string expected;
  };
  // The numbers sit at the edges. Capture is at 10, so publication at 9 is refused and at 10
  // accepted. X'14' is the byte 20, the stored value in the wrong type. The evidence text is
  // 131065 characters plus 8 of JSON, 131073 bytes; the file list is 65533 plus 4, 65537. A path
  // with a dot piece is malformed, but one for attempt 2 is well formed and fails only on
  // identity.
  const std::vector<Case> cases = {
      {"published before capture", "artifact_published_at=9", representation},
      {"published at capture", "artifact_published_at=10", "snapshot"},
      {"not yet published", "artifact_published_at=NULL", "snapshot"},
      {"published as text", "artifact_published_at='later'", representation},
      {"published as a blob", "artifact_published_at=X'14'", representation},
      {"patch as text", "patch=CAST(patch AS TEXT)", representation},
      {"captured before the epoch", "captured_at=-1,artifact_published_at=NULL", representation},
      {"attempt as text", "attempt='one'", representation},
      {"artifact path of 1025 bytes", "artifact_path=printf('%.1025c','a')", representation},
      {"Git evidence of 131073 bytes",
       "git_evidence_json='{\"a\":\"'||printf('%.131065c','x')||'\"}'", representation},
      // The columns stored after the patch.
      {"artifact digest as a blob", "artifact_sha256=CAST(artifact_sha256 AS BLOB)", representation},
      {"changed files of 65537 bytes", "changed_files_json='[\"'||printf('%.65533c','x')||'\"]'", representation},
      {"captured as text", "captured_at='ten'", representation},
      {"patch of another digest",
       "artifact_sha256='" + vorlith_core::sha256_hex("other") + "'", invalid},
      {"empty patch under the branch patch's digest", "patch=X''", invalid},
      {"artifact path with a leading dot piece", "artifact_path='./validation-artifacts/x.patch'", invalid},
      {"artifact path with a dot-dot piece", "artifact_path='validation-artifacts/../x.patch'", invalid},
      {"artifact path of another attempt",
       "artifact_path='" + validation_artifact_path("r", "p", 2, vorlith_core::sha256_hex(b.patch)) + "'", mismatch},
      {"Git evidence with a space", "git_evidence_json=replace(git_evidence_json,'\":','\": ')",
       "integrity: schema: Git evidence JSON is not canonical"},
      {"Git evidence as an array", "git_evidence_json='[]'", "integrity: schema: Git evidence JSON is not canonical"},
      {"changed files holding a number", "changed_files_json='[1]'",
       "integrity: schema: invalid changed files: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"changed file with a dot-dot piece", "changed_files_json='[\"src/../x\"]'",
       "integrity: schema: invalid changed-file metadata"},
      {"no changed files", "changed_files_json='[]'", "snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside a savepoint and is undone afterwards, so its change is the only
    // difference from the seeded row.
    exec(*db, "SAVEPOINT c");
    set_snapshot("p", c.snapshot_change);
    auto loaded = snapshot();
    // An accepted snapshot is compared by its first 8 characters, a refusal by its full text.
    EXPECT_EQ(loaded.substr(0, c.expected == "snapshot" ? 8 : std::string::npos), c.expected);
    // Rolling back to a savepoint leaves it open in SQLite, so it is released too; otherwise each
    // case would nest inside the one before.
    exec(*db, "ROLLBACK TO c; RELEASE c");
  }

  // A patch beyond the bound, which only a store written without its
  // checks can hold, is refused as well.
  exec(*db, "PRAGMA ignore_check_constraints=ON; SAVEPOINT c");
  // One byte more than 4 MiB, which is 4194304 bytes. The refusal is about representation and not
  // digest, so the size is judged before the content.
  set_snapshot("p", "patch=zeroblob(4194305)");
  EXPECT_EQ(snapshot(), representation);
  exec(*db, "ROLLBACK TO c; RELEASE c; PRAGMA ignore_check_constraints=OFF");

  // The empty patch under its own digest and path is a snapshot.
  run("UPDATE supervisor_validation_snapshots SET patch=X'',artifact_sha256=?1,artifact_path=?2 WHERE fork_id='p'",
      empty_sha256, validation_artifact_path("r", "p", 1, empty_sha256));
  auto locked = db->lock_connection();
  auto loaded = load_validation_snapshot(locked.db(), "validate-d-p");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  // An empty patch is a value of its own and must not be confused with an absent snapshot.
  EXPECT_EQ((*loaded)->patch, "");
}

TEST_F(ValidationEvidence, AMemoServesASnapshotOnlyWhileItsPublicationIsUnchanged) {
  const std::string invalid = "integrity: invalid frozen validation snapshot";
  // One memo lives through the whole test, because what it remembers between loads is the thing
  // being tested.
  ValidationSnapshotMemo memo;
  // Takes and gives up the lock on each call, so rows can be changed between two loads of the same
  // memo.
  auto published_at = [&]() -> std::string {
    auto locked = db->lock_connection();
    auto loaded = memo.load(locked.db(), "validate-d-p");
    if (!loaded) return loaded.error().display();
    if (!*loaded) return "none";
    return (*loaded)->artifact_published_at ? std::to_string(*(*loaded)->artifact_published_at) : "unpublished";
  };
  EXPECT_EQ(published_at(), "20");
  // While its publication holds, the verified snapshot is served without
  // its patch being read or hashed again.
  set_snapshot("p", "patch=X'00'");
  // The stored patch no longer matches its digest, yet the answer stays 20. A caller of a
  // long-lived memo learns of a damaged patch only when the publication changes.
  EXPECT_EQ(published_at(), "20");
  // A publication changed under it is a new snapshot, verified afresh.
  set_snapshot("p", "artifact_published_at=30");
  // Going from 20 to 30 forces a new verification, which now meets the one-byte patch stored
  // above.
  EXPECT_EQ(published_at(), invalid);
  // The intact patch is restored in the same statement that clears the publication, so the reload
  // has good bytes to verify.
  run("UPDATE supervisor_validation_snapshots SET patch=CAST(?1 AS BLOB),artifact_published_at=NULL "
      "WHERE fork_id='p'",
      std::string_view(Branch::get().patch));
  EXPECT_EQ(published_at(), "unpublished");
  set_snapshot("p", "artifact_published_at=40");
  EXPECT_EQ(published_at(), "40");
  // Going back from a time to NULL counts as a change too, not just going forward.
  set_snapshot("p", "artifact_published_at=NULL");
  EXPECT_EQ(published_at(), "unpublished");
  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='p'");
  // A deleted row is noticed as well; the memo does not go on serving what it remembers.
  EXPECT_EQ(published_at(), "none");
}

// A patch spread over many pages is verified whole by both loaders, the
// memo's reading it in pieces: a byte changed at either end or on either
// side of a piece's edge is refused.
TEST_F(ValidationEvidence, ALargePatchIsVerifiedWholeByBothLoaders) {
  const std::string invalid = "integrity: invalid frozen validation snapshot";
  std::string patch;
  // The running line number makes the content differ from place to place, so pieces read twice or
  // in the wrong order would change the digest. The loop ends once 300000 bytes are reached.
  for (int line = 0; patch.size() < 300'000; ++line) patch += "+line " + std::to_string(line) + " of a large patch\n";
  const std::string sha256 = vorlith_core::sha256_hex(patch);
  // Digest and path always belong to the original patch, whatever bytes are stored, so any altered
  // copy has to be caught by its content.
  auto store = [&](const std::string& bytes) {
    run("UPDATE supervisor_validation_snapshots SET patch=CAST(?1 AS BLOB),artifact_sha256=?2,artifact_path=?3 "
        "WHERE fork_id='p'",
        std::string_view(bytes), sha256, validation_artifact_path("r", "p", 1, sha256));
  };
  store(patch);
  EXPECT_EQ(snapshot("validate-d-p", &patch).substr(0, 8), "snapshot");
  // Offsets 65535 and 65536 are the last byte of the first 64 KiB and the first byte of the next.
  // The others are the first byte, one in the middle and the last.
  for (std::size_t at : {std::size_t{0}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{150'000},
                         patch.size() - 1}) {
    std::string changed = patch;
    // Flipping the lowest bit always changes the byte and keeps the length, so a length check
    // alone could not catch it.
    changed[at] = static_cast<char>(changed[at] ^ 1);
    store(changed);
    EXPECT_EQ(snapshot(), invalid) << at;
  }
  // The original bytes are all there with one more behind them, so a reader that stopped at the
  // expected end would accept it wrongly.
  store(patch + "x");
  EXPECT_EQ(snapshot(), invalid);

  // Bytes the caller proved are compared instead of hashed: the stored
  // patch is accepted only when it is intact, whether the caller's bytes
  // are it or differ from it anywhere.
  auto with_known = [&](const std::string& known) {
    auto locked = db->lock_connection();
    ValidationSnapshotMemo memo;
    // The caller's bytes are declared under the original digest even when they were altered, which
    // is how the loop below hands the memo a wrong claim.
    memo.know_patch({known, sha256});
    auto loaded = memo.load(locked.db(), "validate-d-p");
    return loaded ? std::string(*loaded ? "snapshot" : "none") : loaded.error().display();
  };
  store(patch);
  EXPECT_EQ(with_known(patch), "snapshot");
  for (std::size_t at : {std::size_t{0}, std::size_t{65'536}, std::size_t{150'000}, patch.size() - 1}) {
    std::string changed = patch;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    store(patch);
    // The caller's copy differs but the stored patch is intact, so a failed comparison alone must
    // not refuse it.
    EXPECT_EQ(with_known(changed), "snapshot") << at;
    store(changed);
    // The reverse case: knowing the right bytes must not hide damage in the stored ones.
    EXPECT_EQ(with_known(patch), invalid) << at;
  }
}

// Patches of every length class are read back whole: empty, within a short
// string's inline buffer, just past it (where a short string first grows),
// and spanning pages.
TEST_F(ValidationEvidence, PatchesOfEveryLengthAreReadBackWhole) {
  // In libstdc++ 15 characters fit inline and 16 do not, and 30 is twice the inline capacity, so
  // the short sizes surround the first growth. The two million bytes stay below the 4 MiB bound.
  for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{21}, std::size_t{29},
                           std::size_t{30}, std::size_t{2'000'000}}) {
    std::string patch(size, 'a');
    // A newline at every seventh position keeps the content from being uniform, so misplaced bytes
    // would show.
    for (std::size_t i = 0; i < size; i += 7) patch[i] = '\n';
    const std::string sha256 = vorlith_core::sha256_hex(patch);
    run("UPDATE supervisor_validation_snapshots SET patch=CAST(?1 AS BLOB),artifact_sha256=?2,artifact_path=?3 "
        "WHERE fork_id='p'",
        std::string_view(patch), sha256, validation_artifact_path("r", "p", 1, sha256));
    EXPECT_EQ(snapshot("validate-d-p", &patch).substr(0, 8), "snapshot") << size;
    // Taken only after snapshot() has given up its own lock, and released at the end of each round
    // before the next update.
    auto locked = db->lock_connection();
    // The patch has to be kept here, because the default memo would return it empty and leave
    // nothing to compare.
    ValidationSnapshotMemo keeping(ValidationSnapshotMemo::Reuse::WhilePublishedUnchanged,
                                   ValidationSnapshotMemo::Patch::Keep);
    auto loaded = keeping.load(locked.db(), "validate-d-p");
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_NE(*loaded, nullptr);
    EXPECT_EQ((*loaded)->patch, patch) << size;
  }
}

TEST_F(ValidationEvidence, AMemoKeepingPatchesHandsOutOnlyAVerifiedOne) {
  const std::string sha256 = vorlith_core::sha256_hex(Branch::get().patch);
  auto locked = db->lock_connection();
  ValidationSnapshotMemo leaving;
  ASSERT_TRUE(leaving.load(locked.db(), "validate-d-p"));
  // A memo that does not keep patches has none to give, even though the load above verified one.
  EXPECT_EQ(leaving.take_verified_patch(sha256), std::nullopt);

  ValidationSnapshotMemo keeping(ValidationSnapshotMemo::Reuse::WhilePublishedUnchanged,
                                 ValidationSnapshotMemo::Patch::Keep);
  // Before the first load nothing has been verified, so asking for the right digest still gives
  // nothing.
  EXPECT_EQ(keeping.take_verified_patch(sha256), std::nullopt);
  auto loaded = keeping.load(locked.db(), "validate-d-p");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->patch, Branch::get().patch);
  // Asking with a wrong digest neither returns the patch nor uses it up, as the next line shows.
  EXPECT_EQ(keeping.take_verified_patch(vorlith_core::sha256_hex("other")), std::nullopt);
  EXPECT_EQ(keeping.take_verified_patch(sha256), Branch::get().patch);
  // Handed out once; the snapshot stays, without its patch.
  EXPECT_EQ(keeping.take_verified_patch(sha256), std::nullopt);
  loaded = keeping.load(locked.db(), "validate-d-p");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_NE(*loaded, nullptr);
  // After the patch was taken, the remembered snapshot is served with an empty patch and its old
  // digest. An empty patch here therefore does not mean that the stored one is empty.
  EXPECT_EQ((*loaded)->patch, "");
  EXPECT_EQ((*loaded)->artifact_sha256, sha256);
}

TEST_F(ValidationEvidence, AMemoOfOneTransactionDoesNotAskAgain) {
  auto published_at = [&](ValidationSnapshotMemo& memo) -> std::string {
    auto locked = db->lock_connection();
    auto loaded = memo.load(locked.db(), "validate-d-p");
    if (!loaded) return loaded.error().display();
    if (!*loaded) return "none";
    return (*loaded)->artifact_published_at ? std::to_string(*(*loaded)->artifact_published_at) : "unpublished";
  };
  ValidationSnapshotMemo asking;
  // This memo answers from its first load for as long as it lives, so it fits only where no
  // snapshot is written between its loads.
  ValidationSnapshotMemo trusting(ValidationSnapshotMemo::Reuse::WholeTransaction);
  EXPECT_EQ(published_at(asking), "20");
  EXPECT_EQ(published_at(trusting), "20");
  // Nothing inside such a transaction writes a snapshot; the default memo
  // still notices a publication changed between its loads.
  set_snapshot("p", "artifact_published_at=30");
  EXPECT_EQ(published_at(asking), "30");
  // The row already says 30. The stale answer is the agreed price of not asking the database
  // again.
  EXPECT_EQ(published_at(trusting), "20");
}

TEST_F(ValidationEvidence, SnapshotBelongsToTheJobAndTheCurrentDispatch) {
  const std::string mismatch = "integrity: frozen validation snapshot identity mismatch";
  // The payload's keys in declared order rather than byte order.
  run("UPDATE supervisor_jobs SET payload_json=?1 WHERE id='validate-d-p'",
      std::string(R"({"schema_version":1,"run_id":"r","fork_id":"p","attempt":1,"dispatch_id":"d-p"})"));
  EXPECT_EQ(snapshot(), mismatch);
  // The payload is repaired and the key broken in the same statement, so this refusal can only
  // come from the key.
  run("UPDATE supervisor_jobs SET payload_json=?1,idempotency_key='validate:d-p2' WHERE id='validate-d-p'",
      validation_job_payload("r", "p", 1, "d-p"));
  EXPECT_EQ(snapshot(), mismatch);
  run("UPDATE supervisor_jobs SET idempotency_key='validate:d-p' WHERE id='validate-d-p'");
  // With both repaired the snapshot loads again, which shows that the two refusals had no other
  // cause.
  EXPECT_EQ(snapshot().substr(0, 8), "snapshot");

  // A retry moves the fork on: the old job's snapshot no longer holds, and
  // the current attempt has none yet.
  set_fork("p", "attempt=2,dispatch_id='d-p-2'");
  EXPECT_EQ(snapshot(), mismatch);
  auto locked = db->lock_connection();
  // The current job is looked up for the fork's present attempt and dispatch. None has been
  // created after the retry, and that is an error here, not an empty result.
  auto current = current_validation_snapshot_job_id(locked.db(), "r", "p");
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().display(), "sqlite: Query returned no rows");
  auto job = load_validation_job_identity(locked.db(), "validate-d-p");
  ASSERT_TRUE(job) << job.error().display();
  // The job's payload still says attempt 1. The identity comes from the fork's row, which is how
  // an old job is found not to match.
  EXPECT_EQ(job->attempt, 2);
  EXPECT_EQ(job->dispatch_id, "d-p-2");
  EXPECT_EQ(load_validation_job_identity(locked.db(), "job-x").error().display(), "sqlite: Query returned no rows");
}

TEST(ValidationSnapshotPayload, RulesInTheirOrder) {
  const auto& b = Branch::get();
  const std::string evidence_json = evidence_text();
  const std::string files = changed_files_text();
  // Builds "f0" to "f1000", which is 1001 names and one more than allowed.
  std::string many = "[";
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]";
  // Cuts the list at its last name and closes it again, leaving the 1000 names "f0" to "f999".
  std::string thousand = many.substr(0, many.rfind(",\"f1000\"")) + "]";
  struct Case {
    const char* name;
    std::function<void(ValidationSnapshotPayload&)> change;
    std::string expected;
  };
  const std::string upper_oid = [&] {
    auto oid = b.snapshot_oid;
    // The cast is needed because toupper is undefined for negative char values.
    for (auto& c : oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return oid;
  }();
  // A SHA-256 object name has 64 hex digits, so that length passes next to the branch's own, while
  // 63 fits no kind of object name.
  const std::string oid63(63, 'a'), oid64(64, 'a');
  const std::string big_patch(4194304, 'p'), bigger_patch(4194305, 'p');
  // The JSON around the filler is 8 characters: 131064 plus 8 is exactly 131072 bytes, and one
  // more character passes the bound.
  const std::string big_evidence = "{\"a\":\"" + std::string(131064, 'x') + "\"}";
  const std::string bigger_evidence = "{\"a\":\"" + std::string(131065, 'x') + "\"}";
  // Canonical means the text equals what the writer would produce: sorted keys, no spaces, no
  // needless escapes, no repeated key. Text that does not parse reports the parse error instead.
  // Paths may hold a dot piece in the middle or doubled slashes, but not a leading dot, a dot-dot
  // piece, a leading slash or nothing at all.
  const std::vector<Case> cases = {
      {"as captured", [](auto&) {}, "ok"},
      {"upper-case OID", [&](auto& p) { p.snapshot_oid = upper_oid; }, "schema: invalid snapshot OID"},
      {"63-character OID", [&](auto& p) { p.snapshot_oid = oid63; }, "schema: invalid snapshot OID"},
      {"64-character OID", [&](auto& p) { p.snapshot_oid = oid64; }, "ok"},
      {"patch of 4 MiB", [&](auto& p) { p.patch = big_patch; }, "ok"},
      {"patch past 4 MiB", [&](auto& p) { p.patch = bigger_patch; }, "schema: validation patch exceeded 4 MiB"},
      {"evidence at its bound", [&](auto& p) { p.git_evidence_json = big_evidence; }, "ok"},
      {"evidence past its bound", [&](auto& p) { p.git_evidence_json = bigger_evidence; },
       "schema: Git evidence exceeds its bound"},
      {"empty evidence", [&](auto& p) { p.git_evidence_json = ""; }, "schema: Git evidence exceeds its bound"},
      {"evidence not JSON", [&](auto& p) { p.git_evidence_json = "{"; },
       "schema: invalid Git evidence: EOF while parsing an object at line 1 column 1"},
      {"evidence keys out of order", [&](auto& p) { p.git_evidence_json = R"({"b":1,"a":2})"; },
       "schema: Git evidence JSON is not canonical"},
      {"evidence with an escaped solidus", [&](auto& p) { p.git_evidence_json = R"({"a":"x\/y"})"; },
       "schema: Git evidence JSON is not canonical"},
      {"evidence with a repeated key", [&](auto& p) { p.git_evidence_json = R"({"a":1,"a":1})"; },
       "schema: Git evidence JSON is not canonical"},
      {"evidence with a space", [&](auto& p) { p.git_evidence_json = R"({"a": 1})"; },
       "schema: Git evidence JSON is not canonical"},
      {"evidence as an array", [&](auto& p) { p.git_evidence_json = "[]"; },
       "schema: Git evidence JSON is not canonical"},
      {"changed files as an object", [&](auto& p) { p.changed_files_json = "{}"; },
       "schema: changed files JSON is not canonical"},
      {"changed files holding a number", [&](auto& p) { p.changed_files_json = "[1]"; },
       "schema: invalid changed files: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"a thousand changed files", [&](auto& p) { p.changed_files_json = thousand; }, "ok"},
      {"1001 changed files", [&](auto& p) { p.changed_files_json = many; }, "schema: invalid changed-file metadata"},
      {"a dot-dot piece", [&](auto& p) { p.changed_files_json = R"(["a/../b"])"; },
       "schema: invalid changed-file metadata"},
      {"an absolute path", [&](auto& p) { p.changed_files_json = R"(["/a"])"; },
       "schema: invalid changed-file metadata"},
      {"a leading dot piece", [&](auto& p) { p.changed_files_json = R"(["./a"])"; },
       "schema: invalid changed-file metadata"},
      {"a middle dot piece and doubled slashes", [&](auto& p) { p.changed_files_json = R"(["a/./b//c/"])"; }, "ok"},
      {"an empty path", [&](auto& p) { p.changed_files_json = R"([""])"; }, "schema: invalid changed-file metadata"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fully valid payload and changes one field, so the expected error
    // belongs to that field.
    ValidationSnapshotPayload payload{b.snapshot_oid, evidence_json, b.patch, files, true};
    c.change(payload);
    auto ok = check_validation_snapshot_payload(payload);
    EXPECT_EQ(ok ? "ok" : ok.error().display(), c.expected) << c.name;
  }
  // Only the form of the digest is judged here; no patch is given to compare it with.
  EXPECT_TRUE(check_artifact_sha256(vorlith_core::sha256_hex("")));
  EXPECT_EQ(check_artifact_sha256(std::string(63, 'a')).error().display(), "schema: invalid artifact SHA-256");
  EXPECT_FALSE(is_normal_relative_path(std::string(4097, 'a')));
  EXPECT_TRUE(is_normal_relative_path(std::string(4096, 'a')));
  // The explicit length keeps the NUL inside the string; without it the constructor would stop
  // after "a".
  EXPECT_FALSE(is_normal_relative_path(std::string("a\0b", 3)));
  EXPECT_FALSE(is_normal_relative_path("."));
  EXPECT_FALSE(is_normal_relative_path(".."));
  // A dot piece is refused only at the start, so "a/." passes, and ".a" is an ordinary name that
  // begins with a dot.
  EXPECT_TRUE(is_normal_relative_path("a/."));
  EXPECT_TRUE(is_normal_relative_path(".a/b"));
}

TEST(StoredGitValidationEvidence, ReadsOnlyItsOwnKeys) {
  const std::string files = R"(["README"])";
  auto decoded = StoredGitValidationEvidence::decode(
      R"({"changed_files":["README"],"command":"identity + git diff --check","exit_code":null,"output":"","success":false})");
  ASSERT_TRUE(decoded) << decoded.error().display();
  // A null exit code reads as no exit code, not as 0.
  EXPECT_FALSE(decoded->exit_code);
  // Without the exit code it reads, and is written back with null.
  const std::string without = R"({"changed_files":[],"command":"c","output":"o","success":false})";
  auto read = StoredGitValidationEvidence::decode(without);
  ASSERT_TRUE(read) << read.error().display();
  // The writer always emits the key, so this evidence does not come back byte for byte as it was
  // read.
  EXPECT_EQ(*json_value_to_text(StoredGitValidationEvidence::to_value(*read)),
            R"({"changed_files":[],"command":"c","exit_code":null,"output":"o","success":false})");
  auto refusal = [](std::string_view text) {
    auto e = StoredGitValidationEvidence::decode(text);
    return e ? std::string("read") : e.error().display();
  };
  // An unknown key is skipped by the reader. Callers that need the exact text have to check that
  // themselves, as the winner check does.
  EXPECT_EQ(refusal(R"({"changed_files":[],"command":"c","output":"o","success":false,"extra":1})"), "read");
  // Columns count from 1 and point at where the reader noticed: 47 is the closing brace, where the
  // field is found missing. Below, 43 is the end of the second "command" key, and 64 is the first
  // character after the 63 of the valid object.
  EXPECT_EQ(refusal(R"({"changed_files":[],"command":"c","output":"o"})"),
            "missing field `success` at line 1 column 47");
  EXPECT_EQ(refusal(R"({"changed_files":[],"command":"c","command":"c","output":"o","success":false})"),
            "duplicate field `command` at line 1 column 43");
  EXPECT_EQ(refusal(without + "x"), "trailing characters at line 1 column 64");
  // White space after the object is allowed, unlike any other trailing character.
  EXPECT_EQ(refusal(without + " \n"), "read");
}

// ------------------------------------------------------------ the contract

TEST_F(ValidationEvidence, GitOnlyContract) {
  EXPECT_EQ(contract("g", "git_integrity"), "none");
  // The fork's row says plain git_integrity; the recipe passed in decides, and both Git-only
  // recipes have no contract.
  EXPECT_EQ(contract("g", "git_integrity_no_empty_diff"), "none");
  EXPECT_EQ(trust("g", "git_integrity"), "none");
  EXPECT_EQ(recipe("g"), "ok");
  const std::string refused = "integrity: Git-only validation row contains project validation data";
  set_fork("g", "validation_report_json='{}'");
  EXPECT_EQ(contract("g", "git_integrity"), refused);
  EXPECT_EQ(recipe("g"), refused);
  // Each step clears the column set before and fills another, so one column at a time is to blame.
  set_fork("g", "validation_report_json=NULL,validation_plan_sha256='x'");
  EXPECT_EQ(contract("g", "git_integrity"), refused);
  // An empty string is enough to be refused: what counts is that the column is not NULL, not what
  // it holds.
  set_fork("g", "validation_plan_sha256=NULL,validation_plan_json=''");
  EXPECT_EQ(contract("g", "git_integrity"), refused);
  // Its base commit is not judged, whatever its form.
  set_fork("g", "validation_plan_json=NULL,base_oid='not an OID'");
  EXPECT_EQ(contract("g", "git_integrity"), "none");
  set_fork("g", "validation_trust_json='{}'");
  // Trust has its own check and message, apart from the three columns the contract looks at.
  EXPECT_EQ(trust("g", "git_integrity"), "integrity: Git-only row contains validation trust");

  // Recipe names must match exactly; neither a different case nor a trailing space is forgiven.
  EXPECT_EQ(contract("g", "Git_integrity"), "integrity: unknown stored validator recipe: Git_integrity");
  EXPECT_EQ(contract("g", "git_integrity "), "integrity: unknown stored validator recipe: git_integrity ");
  // The trust set above is cleared as well, so the stored recipe name is the only thing wrong with
  // the row.
  set_fork("g", "validator_recipe='Git_integrity',validation_trust_json=NULL");
  EXPECT_EQ(recipe("g"), "integrity: unknown stored validator recipe: Git_integrity");
  EXPECT_EQ(recipe("missing"), "sqlite: Query returned no rows");
}

TEST_F(ValidationEvidence, ProjectContract) {
  EXPECT_EQ(contract("p", "project_checks_v1"), "contract");
  EXPECT_EQ(trust("p", "project_checks_v1"), "trust");
  EXPECT_EQ(recipe("p"), "ok");
  const std::string upper_base = [] {
    auto oid = Branch::get().base_oid;
    for (auto& c : oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return oid;
  }();
  const std::string upper_digest = [] {
    auto d = plan_sha256();
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
  };
  // Type and size are judged before content, so an empty plan passes the size check and fails on
  // its digest. The oversized plan is 320 KiB plus one byte. substr(x,2) drops the first character
  // and leaves a digest of 63 or a base of 39. A base that is NULL is simply not compared here,
  // and the report is not read.
  const std::vector<Case> cases = {
      {"plan NULL", "validation_plan_json=NULL", "integrity: project validation plan is missing"},
      {"plan as a blob", "validation_plan_json=CAST(validation_plan_json AS BLOB)",
       "integrity: stored validation plan exceeds its size bound"},
      {"plan of 327681 bytes", "validation_plan_json=printf('%.327681c','{')",
       "integrity: stored validation plan exceeds its size bound"},
      {"empty plan", "validation_plan_json=''",
       "integrity: invalid stored validation plan: validation plan SHA-256 mismatch"},
      {"digest NULL", "validation_plan_sha256=NULL",
       "integrity: stored validation plan SHA-256 has an invalid representation"},
      {"digest of 63 bytes", "validation_plan_sha256=substr(validation_plan_sha256,2)",
       "integrity: stored validation plan SHA-256 has an invalid representation"},
      {"digest as an integer", "validation_plan_sha256=42",
       "integrity: stored validation plan SHA-256 has an invalid representation"},
      {"digest in upper case", "validation_plan_sha256='" + upper_digest + "'",
       "integrity: invalid stored validation plan: validation plan SHA-256 must be 64 lowercase hex characters"},
      {"base of 39 bytes", "base_oid=substr(base_oid,2)",
       "integrity: stored validation base OID has an invalid representation"},
      {"base as a blob", "base_oid=CAST(base_oid AS BLOB)",
       "integrity: stored validation base OID has an invalid representation"},
      {"base in upper case", "base_oid='" + upper_base + "'",
       "integrity: stored validation base OID does not match its frozen plan"},
      {"base of 64 other characters", "base_oid=printf('%.64c','a')",
       "integrity: stored validation base OID does not match its frozen plan"},
      {"base NULL", "base_oid=NULL", "contract"},
      {"report present", "validation_report_json='not judged here'", "contract"},
  };
  for (const auto& c : cases) {
    exec(*db, "SAVEPOINT c");
    set_fork("p", c.change);
    // The rows are changed but the recipe stays the caller's, so each result depends on the stored
    // columns alone.
    EXPECT_EQ(contract("p", "project_checks_v1"), c.expected) << c.name;
    exec(*db, "ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(ValidationEvidence, TrustTiedToTheForkIdentity) {
  const std::string mismatch = "integrity: stored validation trust identity mismatch";
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
  };
  // Unlike the contract, trust does not accept a NULL base: every identity column has to be
  // present and equal to the trust record.
  const std::vector<Case> cases = {
      {"trust of another workspace", "validation_trust_json='" + trust_text("other") + "'", mismatch},
      {"Git directory NULL", "git_common_dir=NULL", mismatch},
      {"another source checkout", "source_cwd='/elsewhere'", mismatch},
      {"base NULL", "base_oid=NULL", mismatch},
      {"another digest", "validation_plan_sha256=printf('%.64c','0')", mismatch},
      {"trust NULL", "validation_trust_json=NULL",
       "integrity: project validation trust has invalid SQLite representation"},
  };
  for (const auto& c : cases) {
    exec(*db, "SAVEPOINT c");
    set_fork("p", c.change);
    EXPECT_EQ(trust("p", "project_checks_v1"), c.expected) << c.name;
    // Only the 10 characters "integrity:" are compared, because the recipe check may stop at the
    // contract with another message before it reaches the trust.
    EXPECT_EQ(recipe("p").substr(0, 10), "integrity:") << c.name;
    exec(*db, "ROLLBACK TO c; RELEASE c");
  }
  // The workspace belongs to the run and not to the fork, so moving the run breaks the trust while
  // the fork's own row is unchanged.
  exec(*db, "UPDATE ensemble_runs SET workspace_id='other'");
  EXPECT_EQ(trust("p", "project_checks_v1"), mismatch);
}

// ------------------------------------------------------------ the winner

TEST_F(ValidationEvidence, EligibleWinners) {
  EXPECT_EQ(winner("p"), "eligible");
  EXPECT_EQ(winner("g"), "eligible");
  // An unknown fork is an error, not a fork that is merely not eligible.
  EXPECT_EQ(winner("missing"), "sqlite: Query returned no rows");
  // The identity check is accepted as well as the snapshot diff check.
  set_fork("g", "git_validation_evidence_json=NULL");
  auto identity = evidence();
  identity.command = kIdentityDiffCheckCommand;
  // The new evidence goes to the fork here and to its snapshot on the next line; changing only one
  // would fail on the two copies being different.
  run("UPDATE ensemble_forks SET git_validation_evidence_json=?1 WHERE id='g'", evidence_text(identity));
  run("UPDATE supervisor_validation_snapshots SET git_evidence_json=?1 WHERE fork_id='g'", evidence_text(identity));
  EXPECT_EQ(winner("g"), "eligible");
}

TEST_F(ValidationEvidence, LosingOutcomesAreAnswersNotErrors) {
  // Broken evidence is never read for them.
  set_fork("p", "git_validation_evidence_json='{',validation_report_json='{',validation_trust_json=NULL");
  // A patch stored as text is refused by the snapshot loader, so "not eligible" without an error
  // shows that the loader was not asked.
  set_snapshot("p", "patch=CAST(patch AS TEXT)");
  for (const char* outcome : {"timed_out", "failed", "mutated_worktree", "infrastructure_error"}) {
    set_fork("p", std::string("validation_outcome='") + outcome + "'");
    EXPECT_EQ(winner("p"), "not eligible") << outcome;
  }
}

TEST_F(ValidationEvidence, LegacyGitIntegrityForks) {
  const std::string unverifiable = "integrity: winner has no verifiable validation outcome";
  // A legacy fork is one with neither an outcome, nor Git evidence, nor a snapshot. This removes
  // the snapshot, and the next line clears the two columns.
  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='g'");
  set_fork("g", "validation_outcome=NULL,git_validation_evidence_json=NULL");
  EXPECT_EQ(winner("g"), "eligible");
  EXPECT_EQ(effective("g"), "git_only");

  // A snapshot of any attempt says it was validated after outcomes were
  // stored.
  set_fork("g", "attempt=2,dispatch_id='d-g-2'");
  // Fork "h" is seeded only to obtain a valid snapshot row, which is then moved to "g". It belongs
  // to attempt 1 while "g" is at attempt 2, so an old snapshot alone is enough to end the legacy
  // rule.
  seed_fork("h", "git_integrity");
  exec(*db, "UPDATE supervisor_validation_snapshots SET fork_id='g' WHERE fork_id='h'");
  EXPECT_EQ(winner("g"), unverifiable);
  // The effective outcome does not look at snapshots.
  EXPECT_EQ(effective("g"), "git_only");
  // Removed again so that the loop below starts from a fork that qualifies.
  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='g'");

  for (const char* column : {"validation_plan_json", "validation_plan_sha256", "validation_trust_json",
                             "validation_report_json", "git_validation_evidence_json"}) {
    // Any one of these columns, whatever it holds, shows that the fork is not a legacy one. It is
    // reset at the end of each round so the columns are tried singly.
    set_fork("g", std::string(column) + "='x'");
    EXPECT_EQ(winner("g"), unverifiable) << column;
    EXPECT_EQ(effective("g"), "ineligible") << column;
    set_fork("g", std::string(column) + "=NULL");
  }
  set_fork("g", "validator_recipe='git_integrity_no_empty_diff'");
  EXPECT_EQ(winner("g"), "eligible");
  // The legacy rule covers the Git-only recipes; a project fork without an outcome does not
  // qualify.
  set_fork("p", "validation_outcome=NULL");
  EXPECT_EQ(winner("p"), unverifiable);
  EXPECT_EQ(effective("p"), "ineligible");
  set_fork("p", "validation_outcome='failed'");
  EXPECT_EQ(effective("p"), "failed");
  // An effective outcome exists only for a done fork, so the stored "failed" is not returned once
  // the fork is running again.
  set_fork("p", "status='running'");
  EXPECT_EQ(effective("p"), "sqlite: Query returned no rows");
}

TEST_F(ValidationEvidence, WinnerEvidenceMustAgreeWithItsSnapshot) {
  const std::string not_applyable = "integrity: winner frozen validation projection is not applyable";
  const std::string not_matching = "integrity: winner Git validation evidence does not match its frozen snapshot";
  const std::string not_supporting = "integrity: winner Git evidence does not support its frozen snapshot";
  // Applies one edit to valid evidence and writes it out again in canonical form, so what is
  // judged is the content and not the spelling.
  auto with = [](auto change) {
    auto e = evidence();
    change(e);
    return evidence_text(e);
  };
  struct Case {
    const char* name;
    std::string fork;
    std::function<void()> change;
    std::string expected;
  };
  // Evidence changed on both the fork and its snapshot, so only its content
  // is judged.
  auto both = [this](const std::string& fork, const std::string& text) {
    // Captures fork and text by value, because the change runs later from the case table, after
    // the arguments are gone.
    return [this, fork, text] {
      run("UPDATE ensemble_forks SET git_validation_evidence_json=?1 WHERE id=?2", text, fork);
      run("UPDATE supervisor_validation_snapshots SET git_evidence_json=?1 WHERE fork_id=?2", text, fork);
    };
  };
  // The messages tell which check failed. "Not applyable" covers an unpublished or failed snapshot
  // and fork artifact columns that differ from it; "does not match" covers evidence texts that are
  // not equal byte for byte; "does not support" covers equal texts whose content fails, such as
  // success with exit code 1. A retried fork has no job for its new dispatch, so the lookup fails
  // before any evidence is read.
  const std::vector<Case> cases = {
      {"artifact not acknowledged", "g", [this] { set_snapshot("g", "artifact_published_at=NULL"); }, not_applyable},
      {"Git check failed", "g", [this] { set_snapshot("g", "git_success=0"); }, not_applyable},
      {"fork artifact path missing", "p", [this] { set_fork("p", "artifact_path=NULL"); }, not_applyable},
      {"fork changed files differ", "g", [this] { set_fork("g", "changed_files_json='[]'"); }, not_applyable},
      {"fork artifact digest differs", "p",
       [this] { set_fork("p", "artifact_sha256=printf('%.64c','0')"); }, not_applyable},
      {"fork evidence one byte off", "g",
       [this] { set_fork("g", "git_validation_evidence_json=replace(git_validation_evidence_json,'\"output\":\"\"',"
                              "'\"output\":\" \"')"); },
       not_matching},
      {"fork evidence NULL", "p", [this] { set_fork("p", "git_validation_evidence_json=NULL"); },
       "sqlite: invalid column type null at index 0"},
      {"success without exit code", "g", both("g", with([](auto& e) { e.exit_code.reset(); })), not_supporting},
      {"success with exit code 1", "g", both("g", with([](auto& e) { e.exit_code = 1; })), not_supporting},
      {"another command", "p", both("p", with([](auto& e) { e.command = "git diff --check"; })), not_supporting},
      {"changed files in another order", "g",
       both("g", with([](auto& e) { std::swap(e.changed_files[0], e.changed_files[1]); })), not_supporting},
      {"changed files missing one", "g", both("g", with([](auto& e) { e.changed_files.pop_back(); })),
       not_supporting},
      {"evidence of a failed check", "g", both("g", with([](auto& e) { e.success = false; })), not_supporting},
      // The extra key is read past, but the text is not the canonical one.
      {"evidence with an extra key", "p",
       both("p", R"({"changed_files":[],"command":"c","exit_code":0,"extra":1,"output":"","success":true})"),
       not_supporting},
      {"Git-only outcome with a report", "g", [this] { set_fork("g", "validation_report_json='{}'"); },
       "integrity: Git-only validation row contains project validation data"},
      {"Git-only outcome on a project fork", "p", [this] { set_fork("p", "validation_outcome='git_only'"); },
       "integrity: winner validation contract does not support its outcome"},
      {"passed outcome on a Git-only fork", "g", [this] { set_fork("g", "validation_outcome='passed'"); },
       "integrity: winner validation contract does not support its outcome"},
      {"passed over a failed report", "p",
       [this] { run("UPDATE ensemble_forks SET validation_report_json=?1 WHERE id='p'", report_text(ValidationOutcome::Failed)); },
       "integrity: winner validation report does not support its outcome"},
      {"report missing", "p", [this] { set_fork("p", "validation_report_json=NULL"); },
       "integrity: winner validation report is missing"},
      {"report not canonical", "p",
       [this] {
         // Adds one space after a colon. The report keeps its meaning but is no longer canonical,
         // which is enough to refuse it.
         set_fork("p", "validation_report_json=replace(validation_report_json,'\"ended_at_ms\":','\"ended_at_ms\": ')");
       },
       "integrity: invalid stored validation report: validation report JSON is not canonical"},
      {"trust of another workspace", "p",
       [this] { run("UPDATE ensemble_forks SET validation_trust_json=?1 WHERE id='p'", trust_text("other")); },
       "integrity: stored validation trust identity mismatch"},
      {"snapshot identity broken", "p",
       [this] { exec(*db, "UPDATE supervisor_jobs SET idempotency_key='x' WHERE id='validate-d-p'"); },
       "integrity: frozen validation snapshot identity mismatch"},
      {"retried without a new snapshot", "p", [this] { set_fork("p", "attempt=2,dispatch_id='d-p-2'"); },
       "sqlite: Query returned no rows"},
  };
  for (const auto& c : cases) {
    exec(*db, "SAVEPOINT c");
    // Runs inside the savepoint, so even the cases that edit two tables are undone together.
    c.change();
    EXPECT_EQ(winner(c.fork), c.expected) << c.name;
    exec(*db, "ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(ValidationEvidence, RunLevelReaders) {
  auto passed = [this] {
    auto locked = db->lock_connection();
    // Asks about the whole run: one fork that is done with the outcome "passed" is enough.
    auto has = run_has_passed_fork(locked.db(), "r");
    return has ? (*has ? "yes" : "no") : has.error().display();
  };
  EXPECT_EQ(passed(), "yes");
  set_fork("p", "status='validating'");
  // Fork "g" is still done with "git_only", so that outcome does not count as passed. Fork "p"
  // keeps its passed outcome but is no longer done, and both are required.
  EXPECT_EQ(passed(), "no");
  set_fork("p", "status='done',validation_outcome='failed'");
  EXPECT_EQ(passed(), "no");
  EXPECT_EQ(effective("g"), "git_only");

  // Seeded before the lock below is taken, since seeding takes the lock itself.
  seed_fork("q", "git_integrity");
  auto locked = db->lock_connection();
  auto siblings = collect_sibling_forks(locked.db(), "r", "g");
  ASSERT_TRUE(siblings) << siblings.error().display();
  std::vector<std::string> ids;
  for (const auto& s : *siblings) ids.push_back(s.id + "/" + s.tile_id + "/" + std::to_string(s.attempt) + "/" + s.dispatch_id + "/" + s.status);
  // Sorted before comparing, so the test does not depend on the order in which the rows are
  // returned. Fork "g" itself is left out of its siblings.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"p/tile-p/1/d-p/done", "q/tile-q/1/d-q/done"}));
  // Runs on the connection already locked here, where exec would ask for the lock again.
  ASSERT_TRUE(execute_batch(locked.db(), "UPDATE ensemble_forks SET dispatch_id=NULL WHERE id='q'"));
  auto broken = collect_sibling_forks(locked.db(), "r", "g");
  // A sibling without a dispatch id fails the whole collection; it is not skipped, so a caller
  // does not get a short list unnoticed.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), SessionDbError::Kind::Sqlite);
}

}  // namespace
