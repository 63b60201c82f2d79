// vorlith-tests: one thread
// An older session database brought up to now: the machine tables'
// rebuilds keep every row as it was and invent no turn or receipt.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"

namespace {

using namespace machine_test;

// A raw connection to a file, without the database handle's settings.
class RawFile {
 public:
  // A failed open is recorded, not thrown, so the object still gets built. sqlite3_open usually
  // hands back a handle even on failure, and that handle must be closed too.
  explicit RawFile(const std::filesystem::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  // Closing a null handle is harmless. The close has to come before the same file is opened
  // through SessionDb, hence the inner block in the test below.
  ~RawFile() { sqlite3_close(db_); }
  // Runs a whole script of statements and stops at the first that fails. A failure marks the test
  // but does not end it, so later steps still run on a half-built file; read the first reported
  // failure first.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // SQLite fills the message on an error and leaves it null otherwise, so it is checked before
    // streaming. The SQL is cut to 200 characters to keep a long migration out of the log.
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql.substr(0, 200);
    sqlite3_free(message);
  }
  // Applies the migrations up to and including `version`, above `from`.
  void migrate(std::uint32_t from, std::uint32_t version) {
    // Takes a half-open range: migrate(0, 24) applies versions 1 to 24, and migrate(24, 25)
    // applies 25 alone. Migrations run in the order the list gives them.
    for (const auto& migration : sdb::session_migrations()) {
      if (migration.version <= from || migration.version > version) continue;
      // The runner's repair before version 20: the two columns one of the
      // two development lines of versions 18 and 19 lacked.
      if (migration.version == 20)
        for (const char* added : {"ALTER TABLE turns ADD COLUMN runtime_run_id TEXT",
                                  "ALTER TABLE messages ADD COLUMN client_message_id TEXT"})
          sqlite3_exec(db_, added, nullptr, nullptr, nullptr);
      // For version 20 this follows the two ALTER statements, whose results are dropped: SQLite
      // has no "add column if missing", so an already present column gives an error that means
      // nothing here.
      exec(std::string(migration.sql));
    }
    exec("PRAGMA user_version = " + std::to_string(version));
  }
  std::vector<std::string> rows(const std::string& sql) { return vorlith_testkit::sqlite_rows(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of `table` as the quote() of each of `columns`.
std::string quoted(const std::string& table, const std::vector<std::string>& columns, const std::string& order) {
  // For table t with columns a and b ordered by a, this gives SELECT quote(a)||','||quote(b) FROM
  // t ORDER BY a. quote() keeps NULL apart from the text 'NULL' and 1 from '1'; without it, one
  // NULL column would turn the whole joined row into NULL. The column list must not be empty.
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? "||','||quote(" : "quote(") + columns[i] + ")";
  return sql + " FROM " + table + " ORDER BY " + order;
}

TEST(MachineMigrations, OlderRowsSurviveTheRebuildsUnchanged) {
  vorlith_testkit::TempDir dir("vorlith-machine-migrations");
  const auto path = dir.path() / "sessions.db";
  // Columns are named one by one so that the same query works before and after the upgrade, even
  // where a later migration adds a column such as client_message_id.
  const std::vector<std::string> attempt_columns{
      "dispatch_id", "launch_job_id", "run_id",     "fork_id",        "host_generation",  "claimant",
      "payload_json", "prompt_sha256", "phase",     "thread_id",      "turn_id",          "turn_status",
      "configuration_json", "error_text", "processes_stopped", "created_at", "updated_at"};
  const std::vector<std::string> owner_columns{"dispatch_id", "thread_id", "turn_id", "item_id", "created_at"};
  const std::vector<std::string> turn_columns{"dispatch_id", "thread_id",  "turn_id", "status",
                                              "processes_stopped", "created_at", "ended_at"};
  const std::vector<std::string> control_columns{"id",          "job_id",        "dispatch_id", "host_generation",
                                                 "thread_id",   "expected_turn_id", "kind",     "state",
                                                 "payload_json", "receipt_json",  "created_at", "updated_at"};
  // Declared outside the block because the snapshots must outlive the raw connection.
  std::vector<std::string> attempts, owners, turns, controls;
  {
    RawFile raw(path);
    raw.migrate(0, 24);
    // d0 has its turn, error and configuration filled, while d1 leaves those columns NULL, so both
    // shapes go through the rebuild. The payload of d0 has unsorted keys and a stray space, which
    // a copy that parsed and rewrote the JSON would alter.
    raw.exec(std::string(kParentSeed) + R"sql(
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at)
  VALUES('r','ws','p','best-of-n','running',2,1);
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id)
  VALUES('f0','r','t0','a','codex','x','running',1,'d0'),('f1','r','t1','b','codex','y','running',1,'d1');
INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,available_at,created_at,updated_at)
  VALUES('job-d0','r','f0','launch_branch','launch:d0','{}',1,1,1),
        ('job-d1','r','f1','launch_branch','launch:d1','{}',1,1,1),
        ('fu','r','f0','branch_followup','fu','{}',1,1,1);
INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,
  prompt_sha256,phase,thread_id,turn_id,turn_status,configuration_json,error_text,processes_stopped,created_at,updated_at)
  VALUES('d0','job-d0','r','f0','g','c','{"b":1, "a":2}',printf('%064d',0),'terminal','th','tu','completed',
         '{"x":null}','it ended',1,100,250),
        ('d1','job-d1','r','f1','g','c','{}',printf('%064d',1),'preparing',NULL,NULL,NULL,NULL,NULL,0,110,120);
INSERT INTO machine_command_owners VALUES('d0','th','tu','item-1',150);
)sql");
    raw.migrate(24, 25);
    // The seed above writes no turn row, so this one is derived from attempt d0: created_at 100
    // stays and updated_at 250 becomes ended_at. d1 has no turn and must yield no row.
    EXPECT_EQ(raw.rows(quoted("machine_turns", turn_columns, "turn_id")),
              std::vector<std::string>{"'d0','th','tu','completed',1,100,250"});
    raw.exec("INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,"
             "state,payload_json,receipt_json,created_at,updated_at) VALUES('c1','fu','d0','g','th','tu','steer',"
             "'acknowledged','{\"i\":\"go\"}','{\"ok\":true}',160,170)");
    // The snapshots are taken at version 25, so the comparisons below cover what changes between
    // 25 and the current version.
    attempts = raw.rows(quoted("machine_attempts", attempt_columns, "dispatch_id"));
    owners = raw.rows(quoted("machine_command_owners", owner_columns, "item_id"));
    turns = raw.rows(quoted("machine_turns", turn_columns, "turn_id"));
    controls = raw.rows(quoted("machine_controls", control_columns, "id"));
  }
  auto opened = sdb::SessionDb::open(path);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& db = *opened;
  EXPECT_EQ(rows(db, quoted("machine_attempts", attempt_columns, "dispatch_id")), attempts);
  EXPECT_EQ(rows(db, quoted("machine_command_owners", owner_columns, "item_id")), owners);
  EXPECT_EQ(rows(db, quoted("machine_turns", turn_columns, "turn_id")), turns);
  EXPECT_EQ(rows(db, quoted("machine_controls", control_columns, "id")), controls);
  // UNION ALL keeps duplicates: two attempts and one control give three NULLs, where a plain UNION
  // would fold them into one.
  EXPECT_EQ(rows(db, "SELECT quote(client_message_id) FROM machine_attempts UNION ALL SELECT "
                     "quote(client_message_id) FROM machine_controls"),
            (std::vector<std::string>{"NULL", "NULL", "NULL"}));

  // The rebuilt table takes the two pre-start closings only without a turn
  // and with stopped processes.
  auto locked = db.lock_connection();
  // d1 has no turn and the update sets processes_stopped to 1, so both conditions hold.
  EXPECT_TRUE(sdb::execute_batch(locked.db(), "UPDATE machine_attempts SET phase='aborted',processes_stopped=1 "
                                              "WHERE dispatch_id='d1'"));
  EXPECT_FALSE(sdb::execute_batch(locked.db(), "UPDATE machine_attempts SET phase='paused_before_start',"
                                               "processes_stopped=0 WHERE dispatch_id='d1'"));
  // d0 already has processes_stopped at 1, so its turn is what makes the update fail.
  EXPECT_FALSE(sdb::execute_batch(locked.db(), "UPDATE machine_attempts SET phase='aborted' WHERE dispatch_id='d0'"));
}

}  // namespace
