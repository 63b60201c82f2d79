// vorlith-tests: one thread
// The flow and evidence tables on a real session database file: what their
// constraints refuse, what version 16 does to project-validated forks that
// predate trust records, and that an upgrade cut short leaves the file as
// it was.
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "session_db_support.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Runs SQL against real session database files to pin what the schema accepts and what the upgrade
// from version 15 does. The constraint tests share one seeded run with two forks, and each probe
// is rolled back, so cases can't affect one another. The migration tests write a file at version
// 15, open it through SessionDb to upgrade it, and read the result straight from the file. The
// crash test starts this same program again as a child that ends in the middle of the upgrade.
const std::string kOid(40, 'a');
// Made of letters on purpose: the upper-case digest case applies upper() to this value, which
// would change nothing if it held digits alone.
const std::string kSha(64, 'b');

// Adds the quotes but escapes nothing, so the text must not contain a single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ------------------------------------------------------------ constraints

class FlowTables : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturingLog::installed().take();
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // Both forks get a validation job and a snapshot, so cases can pair two jobs of one run. Only
    // f1 has a stage, not marked as the result, which leaves f2 free for the stage cases. The flow
    // run starts without base_oid and git_common_dir, and no inputs, decisions or reservations
    // exist yet, so the cases can insert them without meeting an earlier row.
    exec(*db,
         "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) VALUES"
         " ('r','ws','p','consensus','running',2,1);"
         "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id)"
         " VALUES ('f1','r','t1','l','codex','t','running',1,'d1'),('f2','r','t2','l','codex','t','running',1,'d2');"
         "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,available_at,created_at,"
         "updated_at) VALUES ('v1','r','f1','validate_branch','k1','{}',1,1,1),"
         " ('v2','r','f2','validate_branch','k2','{}',1,1,1);"
         "INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
         "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,captured_at) VALUES"
         " ('v1','r','f1',1,'d1'," + quoted(kOid) + ",1,'{}',X'','a.patch'," + quoted(kSha) + ",'[]',1),"
         " ('v2','r','f2',1,'d2'," + quoted(kOid) + ",1,'{}',X'','b.patch'," + quoted(kSha) + ",'[]',1);"
         "INSERT INTO supervisor_flow_runs(run_id,contract_sha256,source_cwd) VALUES ('r'," + quoted(kSha) + ",'/src');"
         "INSERT INTO supervisor_flow_stages(run_id,fork_id,stage_key,input_fork_id,is_result)"
         " VALUES ('r','f1','a',NULL,0);");
  }

  // Whether the database takes `sql`; whatever it did is undone after.
  bool accepts(const std::string& sql) {
    // The lock is kept from the savepoint to its release, so nothing else can use the connection
    // in between. The SQL may hold several statements, and an error in any of them counts as a
    // refusal.
    auto locked = db->lock_connection();
    EXPECT_TRUE(execute_batch(locked.db(), "SAVEPOINT probe"));
    auto outcome = execute_batch(locked.db(), sql);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
    // Without it the savepoints would pile up and the transaction would stay open. When a batch
    // fails at its second statement, this also removes what the first one did.
    EXPECT_TRUE(execute_batch(locked.db(), "ROLLBACK TO probe; RELEASE probe"));
    return outcome.has_value();
  }

  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(FlowTables, EveryObjectIdColumnTakesOnlyLowerCaseHexOf40Or64) {
  struct Column {
    const char* name;
    std::string sql;  // with @ for the value
  };
  // The first statement sets git_common_dir as well, because base_oid alone is refused by the
  // pairing rule and a valid id would then look rejected. Each statement contains exactly one @,
  // and everything else in it is valid, so the outcome depends on the id.
  const std::vector<Column> columns{
      {"flow base_oid", "UPDATE supervisor_flow_runs SET base_oid=@,git_common_dir='/g' WHERE run_id='r'"},
      {"materialized_commit_oid",
       "INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
       "materialized_commit_oid,created_at) VALUES('r','f1',1,'d1','{}'," + quoted(kSha) + ",@,1)"},
      {"snapshot_oid", "UPDATE supervisor_validation_snapshots SET snapshot_oid=@ WHERE job_id='v1'"},
      {"review snapshot_oid",
       "INSERT INTO supervisor_patch_review_decisions(validation_job_id,action,run_id,fork_id,attempt,dispatch_id,"
       "snapshot_oid,artifact_sha256,validation_outcome,created_at) VALUES('v1','patch_review_opened','r','f1',1,"
       "'d1',@," + quoted(kSha) + ",'passed',1)"},
      {"reservation snapshot_oid",
       "INSERT INTO supervisor_patch_apply_reservations(validation_job_id,run_id,fork_id,snapshot_oid,"
       "artifact_sha256,created_at) VALUES('v1','r','f1',@," + quoted(kSha) + ",1)"},
  };
  struct Value {
    std::string text;
    bool accepted;
  };
  // Both permitted lengths pass. The others miss by one thing each: 39 lower-case digits and a
  // capital C, a length one above 40 or one below 64, and the right length ending in g, which is
  // no hex digit.
  const std::vector<Value> values{{std::string(40, 'c'), true},
                                  {std::string(64, '0'), true},
                                  {std::string(39, 'c') + "C", false},
                                  {std::string(41, 'c'), false},
                                  {std::string(63, 'c'), false},
                                  {std::string(39, 'c') + "g", false}};
  for (const auto& column : columns) {
    for (const auto& value : values) {
      std::string sql = column.sql;
      // Works on a copy, so the template keeps its @ for the next value. A template without @
      // would make replace throw.
      sql.replace(sql.find('@'), 1, quoted(value.text));
      // The inserts use the same keys for every value. That works because accepts() has already
      // undone the previous one.
      EXPECT_EQ(accepts(sql), value.accepted) << column.name << " = " << value.text;
    }
  }
}

TEST_F(FlowTables, TableChecksBoundSizesAndPairings) {
  // Builds the long text inside SQLite: 32768 zero bytes become 65536 hex zeros, these are turned
  // into x, and substr cuts them to the wanted length. The added double quotes make the result a
  // JSON string. Lengths up to 65536 can be asked for; beyond that substr would quietly return
  // less.
  const std::string manifest_of = "'\"'||substr(replace(hex(zeroblob(32768)),'0','x'),1,{})||'\"'";
  // The length excludes the two quotes, so manifest(65534) yields 65536 bytes and manifest(65535)
  // yields 65537.
  auto manifest = [&](int chars) {
    std::string value = manifest_of;
    value.replace(value.find("{}"), 2, std::to_string(chars));
    return "INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
           "created_at) VALUES('r','f1',1,'d1'," + value + "," + quoted(kSha) + ",1)";
  };
  // Ends in a semicolon, as reservation() does, so that two of these strings can be joined into
  // one batch and run under the same savepoint.
  auto decision = [&](const std::string& job, const std::string& action) {
    return "INSERT INTO supervisor_patch_review_decisions(validation_job_id,action,run_id,fork_id,attempt,"
           "dispatch_id,snapshot_oid,artifact_sha256,validation_outcome,created_at) VALUES('" + job + "','" + action +
           "','r','f1',1,'d1'," + quoted(kOid) + "," + quoted(kSha) + ",'failed',1);";
  };
  auto reservation = [&](const std::string& job, const std::string& fork) {
    return "INSERT INTO supervisor_patch_apply_reservations(validation_job_id,run_id,fork_id,snapshot_oid,"
           "artifact_sha256,created_at) VALUES('" + job + "','r','" + fork + "'," + quoted(kOid) + "," +
           quoted(kSha) + ",1);";
  };
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  // Size limits are tested on the last accepted value and the first refused one: 4194304 bytes is
  // 4 MiB. A job can't hold both a rejection and a fix request, but either can stand beside an
  // opened review, and different jobs don't affect each other. The two reservations differ in job
  // and fork, so what they collide on is the run. The stage inserts name no columns and rely on
  // the order run, fork, key, input fork, result flag.
  const std::vector<Case> cases{
      {"patch of 4194304 bytes", "UPDATE supervisor_validation_snapshots SET patch=zeroblob(4194304)", true},
      {"patch of 4194305 bytes", "UPDATE supervisor_validation_snapshots SET patch=zeroblob(4194305)", false},
      // Quotes included: 65536 and 65537 bytes of valid JSON.
      {"manifest of 65536 bytes", manifest(65534), true},
      {"manifest of 65537 bytes", manifest(65535), false},
      {"manifest that is no JSON", "INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,"
                                   "manifest_json,manifest_sha256,created_at) VALUES('r','f1',1,'d1','{'," +
                                       quoted(kSha) + ",1)",
       false},
      {"one result stage", "INSERT INTO supervisor_flow_stages VALUES('r','f2','b','f1',1)", true},
      {"second result stage",
       "UPDATE supervisor_flow_stages SET is_result=1; INSERT INTO supervisor_flow_stages VALUES('r','f2','b',NULL,1)",
       false},
      {"stage that is its own code input", "INSERT INTO supervisor_flow_stages VALUES('r','f2','b','f2',0)", false},
      {"stage key of 129 characters",
       "INSERT INTO supervisor_flow_stages VALUES('r','f2','" + std::string(129, 'k') + "',NULL,0)", false},
      {"rejection beside fix request",
       decision("v1", "patch_rejected") + decision("v1", "fix_after_validation_requested"), false},
      {"opened beside rejection", decision("v1", "patch_rejected") + decision("v1", "patch_review_opened"), true},
      {"opened beside fix request",
       decision("v1", "fix_after_validation_requested") + decision("v1", "patch_review_opened"), true},
      {"terminal decisions of two jobs",
       decision("v1", "patch_rejected") + decision("v2", "fix_after_validation_requested"), true},
      {"second reservation of a run", reservation("v1", "f1") + reservation("v2", "f2"), false},
      {"base_oid without git_common_dir", "UPDATE supervisor_flow_runs SET base_oid=" + quoted(kOid), false},
      {"git_common_dir without base_oid", "UPDATE supervisor_flow_runs SET git_common_dir='/g'", false},
      {"base_oid with git_common_dir",
       "UPDATE supervisor_flow_runs SET base_oid=" + quoted(kOid) + ",git_common_dir='/g'", true},
      {"empty flow source_cwd", "UPDATE supervisor_flow_runs SET source_cwd=''", false},
      {"upper-case contract digest", "UPDATE supervisor_flow_runs SET contract_sha256=upper(contract_sha256)", false},
  };
  // EXPECT and not ASSERT, so one wrong constraint doesn't hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(accepts(c.sql), c.accepted) << c.name;
}

// ------------------------------------------------------------ migration 16

std::string fork_row(const std::string& id, const std::string& recipe, const std::string& status, int attempt,
                     const std::string& cwd, const std::string& git_common_dir, int updated_at) {
  // The tile and dispatch ids derive from the fork id, so fork "f" has tile "t-f" and dispatch
  // "d-f", which the expected rows below repeat. An empty git_common_dir becomes NULL. The start
  // time is always 5, so a time copied from updated_at can't be mistaken for it.
  return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id,"
         "attempt,cwd,source_cwd,git_common_dir,validator_recipe,updated_at) VALUES('" + id + "','r','t-" + id +
         "','l','codex','task','" + status + "',5,'d-" + id + "'," + std::to_string(attempt) + ",'" + cwd +
         "','/src'," + (git_common_dir.empty() ? "NULL" : "'" + git_common_dir + "'") + ",'" + recipe + "'," +
         std::to_string(updated_at) + ");";
}

std::string job_row(const std::string& id, const std::string& fork, const std::string& kind,
                    const std::string& status) {
  // An empty fork means a job of the run as a whole and is stored as NULL. Only a leased job gets
  // an owner and an expiry, which lets the test see whether the migration clears them. The
  // idempotency key contains the job id, so jobs of the same kind don't clash.
  return "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at,lease_owner,lease_until) VALUES('" + id + "','r'," +
         (fork.empty() ? "NULL" : "'" + fork + "'") + ",'" + kind + "','key-" + id + "','{}','" + status + "',1,1,1," +
         (status == "leased" ? "'worker',99" : "NULL,NULL") + ");";
}

// Before version 16: a running project fork with open work, a validating
// one whose termination completed, a validating one whose checkout is
// quarantined, a finished project fork and a running Git-only fork.
std::string v15_seed() {
  // Each fork has its own updated_at, 50 to 90, so a time in the migrated rows tells which fork it
  // came from. The termination ids are built from run, fork and attempt, the form the migration
  // itself writes: fv is on its second attempt, so its job is terminate-r-fv-2. With another
  // attempt number the job wouldn't belong to the fork's current attempt.
  return "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
         "VALUES('r','ws','p','consensus','running',5,1);" +
         fork_row("f", "project_checks_v1", "running", 1, "/wt/f", "/src/.git", 50) +
         fork_row("fv", "project_checks_v1", "validating", 2, "/wt/fv", "/src/.git", 60) +
         fork_row("fq", "project_checks_v1", "validating", 1, "/wt/fq", "/src/.git", 70) +
         fork_row("fd", "project_checks_v1", "done", 1, "/wt/fd", "/src/.git", 80) +
         fork_row("g", "git_integrity", "running", 1, "/wt/g", "/src/.git", 90) +
         job_row("launch-f", "f", "launch_branch", "pending") + job_row("validate-f", "f", "validate_branch", "leased") +
         job_row("followup-f", "f", "branch_followup", "pending") +
         job_row("launched-f", "f", "launch_branch", "complete") + job_row("wake", "", "wake_parent", "pending") +
         job_row("terminate-r-fv-2", "fv", "cancel_branch", "complete") +
         job_row("terminate-r-fq-1", "fq", "cancel_branch", "complete") +
         job_row("launch-g", "g", "launch_branch", "pending") +
         "INSERT INTO supervised_worktree_quarantines(run_id,fork_id,attempt,materialized_cwd,source_cwd,"
         "git_common_dir,reason,created_at) VALUES('r','fq',1,'/wt/fq','/src','/src/.git','lost',1);";
}

// Opens no database in SetUp, unlike the fixture above: opening would create or upgrade the file
// before a test has put its version 15 data there.
class FlowMigrations : public ::testing::Test {
 protected:
  void SetUp() override { CapturingLog::installed().take(); }
  fs::path path() const { return tree.data_root() / "sessions.db"; }
  TempTree tree;
};

TEST_F(FlowMigrations, Version16QuarantinesActiveProjectForksAndLeavesTheRest) {
  make_file_at(path(), 15, v15_seed());
  {
    // Opening is what runs the upgrade. The block closes the database again before the file is
    // read directly.
    auto db = SessionDb::open(path());
    ASSERT_TRUE(db) << db.error().display();
  }
  // The three active project forks fail, and their ended_at is taken from updated_at, as in 50 for
  // f. The fork fd has the same recipe but was already done, and g is running under another
  // recipe, so both keep their status and their NULLs.
  EXPECT_EQ(raw_rows(path(), "SELECT id,status,ended_at,validation_outcome FROM ensemble_forks ORDER BY id"),
            (std::vector<std::string>{"f|failed|50|infrastructure_error", "fd|done|NULL|NULL",
                                      "fq|failed|70|infrastructure_error", "fv|failed|60|infrastructure_error",
                                      "g|running|NULL|NULL"}));
  // One tombstone for each fork that was failed, carrying that fork's own attempt and dispatch id.
  // The attempt of 2 for fv shows that it is copied and not assumed to be 1.
  EXPECT_EQ(raw_rows(path(), "SELECT tile_id,run_id,fork_id,attempt,dispatch_id,reason,created_at "
                             "FROM supervised_tile_tombstones ORDER BY tile_id"),
            (std::vector<std::string>{"t-f|r|f|1|d-f|v16_project_trust_quarantine|50",
                                      "t-fq|r|fq|1|d-fq|v16_project_trust_quarantine|70",
                                      "t-fv|r|fv|2|d-fv|v16_project_trust_quarantine|60"}));
  // Of the three failed forks only f had no termination job, so it alone gets a new one, pending
  // from time 50. The payload is compared as text, so the order of its keys and the explicit nulls
  // are part of what is pinned.
  EXPECT_EQ(raw_rows(path(), "SELECT id,idempotency_key,kind,status,attempts,available_at,created_at,updated_at,"
                             "payload_json FROM supervisor_jobs WHERE id='terminate-r-f-1'"),
            std::vector<std::string>{
                "terminate-r-f-1|terminate:r:f:1|cancel_branch|pending|0|50|50|50|"
                R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,)"
                R"("dispatch_id":"d-f","tile_id":"t-f","retry_plan":null,"termination":null})"});
  // Terminations already recorded stay as they were.
  EXPECT_EQ(raw_rows(path(), "SELECT id,status,payload_json FROM supervisor_jobs WHERE kind='cancel_branch' "
                             "AND id<>'terminate-r-f-1' ORDER BY id"),
            (std::vector<std::string>{"terminate-r-fq-1|complete|{}", "terminate-r-fv-2|complete|{}"}));
  // Only the validating fork with a finished termination and its own,
  // unquarantined checkout hands it to cleanup.
  EXPECT_EQ(raw_rows(path(), "SELECT id,idempotency_key,fork_id,status,attempts,available_at,created_at,updated_at,"
                             "payload_json FROM supervisor_jobs WHERE kind='retire_worktree'"),
            std::vector<std::string>{
                "retire-r-fv-2|retire:r:fv:2|fv|pending|0|60|60|60|"
                R"({"schema_version":1,"run_id":"r","fork_id":"fv","attempt":2,"materialized_cwd":"/wt/fv",)"
                R"("source_cwd":"/src","git_common_dir":"/src/.git","branch":"vorlith/ensemble/r/fv/attempt-2",)"
                R"("branch_oid_pinned":false,"expected_branch_oid":null})"});
  // The open jobs of f fail whether they were pending or leased, and the lease of validate-f is
  // cleared. Its completed launch, the job of fork g and the wake job without a fork are
  // untouched. COALESCE shows NULL as "-".
  EXPECT_EQ(raw_rows(path(), "SELECT id,status,COALESCE(lease_owner,'-'),COALESCE(lease_until,'-'),"
                             "COALESCE(error_text,'-') FROM supervisor_jobs WHERE kind NOT IN "
                             "('cancel_branch','retire_worktree') ORDER BY id"),
            (std::vector<std::string>{
                "followup-f|failed|-|-|quarantined by v16: project validation trust unavailable",
                "launch-f|failed|-|-|quarantined by v16: project validation trust unavailable",
                "launch-g|pending|-|-|-", "launched-f|complete|-|-|-",
                "validate-f|failed|-|-|quarantined by v16: project validation trust unavailable",
                "wake|pending|-|-|-"}));
}

#if defined(VORLITH_TEST_SEAMS)
// The other process of the test below (disabled, so that only that test
// runs it): opens the file and ends itself right after version 16 is
// applied, before the upgrade commits.
TEST(FlowMigrationsCrash, DISABLED_EndsAfterVersion16) {
  // The parent test passes the path through the environment. Without it the test skips, so running
  // the disabled tests by hand opens no database.
  const char* path = std::getenv("VORLITH_TEST_MIGRATION_CRASH_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // Called after a version is applied while the upgrade is still uncommitted. _exit runs no
  // destructors or exit handlers, so nothing gets to roll back or close the database, much as if
  // the process had been killed. Code 42 is returned only from here; if version 16 is never
  // reached, the child ends with 1.
  set_migration_applied_seam_for_tests([](std::uint32_t version) {
    if (version == 16) ::_exit(42);
  });
  (void)SessionDb::open(path);
  ::_exit(1);
}

TEST_F(FlowMigrations, UpgradeEndedAfterVersion16LeavesTheFileAtVersion15) {
  make_file_at(path(), 15, v15_seed());
  // Collects the data and the shape of the schema in one row: fork and job states, the tombstone
  // count, the number of schema objects and the columns of ensemble_forks. A half-applied upgrade
  // would show up in one of these even if user_version were still 15.
  const std::string everything =
      "SELECT (SELECT group_concat(id||status,',') FROM ensemble_forks),"
      "(SELECT group_concat(id||status,',') FROM supervisor_jobs),"
      "(SELECT count(*) FROM supervised_tile_tombstones),"
      "(SELECT count(*) FROM sqlite_master),(SELECT group_concat(name,',') FROM pragma_table_info('ensemble_forks'))";
  const auto before = raw_rows(path(), everything);

  auto child = vorlith_testkit::run_self("FlowMigrationsCrash.DISABLED_EndsAfterVersion16",
                                         {"VORLITH_TEST_MIGRATION_CRASH_DB=" + path().string()});
  // Must stop the test if it fails: with any other code the child didn't end after version 16, and
  // an unchanged file would prove nothing about an interrupted upgrade.
  ASSERT_EQ(child.wait(), 42);

  // The version number lives in the file and is rolled back with the rest, so the next open sees a
  // version 15 file and starts the upgrade again.
  EXPECT_EQ(raw_rows(path(), "PRAGMA user_version"), std::vector<std::string>{"15"});
  EXPECT_EQ(raw_rows(path(), everything), before);

  {
    // The interrupted file must still be usable: a normal open now carries the upgrade through.
    auto db = SessionDb::open(path());
    ASSERT_TRUE(db) << db.error().display();
  }
  // Compared with the constant and not with 16, since opening goes on to the newest version. The
  // fork status below shows that version 16 did its work on this second run.
  EXPECT_EQ(raw_rows(path(), "PRAGMA user_version"), std::vector<std::string>{std::to_string(kSchemaVersion)});
  EXPECT_EQ(raw_rows(path(), "SELECT status FROM ensemble_forks WHERE id='f'"), std::vector<std::string>{"failed"});
}
#endif

}  // namespace
