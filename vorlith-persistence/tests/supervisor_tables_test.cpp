// vorlith-tests: one thread
// The data steps of the supervisor tables' upgrades, on files built at an
// older version from the first migrations' own texts: what versions 13, 14
// and 31 do to rows written before them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_db_support.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Builds a database file at an older schema version, fills it with rows, lets SessionDb::open
// upgrade it, and compares what the rows became. make_file_at() writes the old file, raw_rows()
// reads it by path once upgrade() has let its handle go, and rows() reads through a handle that a
// test keeps open. Every seed starts with these parent rows, because the later inserts name their
// ids. The second session exists so that a wake result can name a parent other than its run's.
constexpr const char* kParentRows = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev'),
  (X'00000000000000000000000000000002','ws','rozo','p','m','active',1,'dev');
INSERT INTO messages(id,session_id,seq,role,content_json,created_at)
  VALUES(X'000000000000000000000000000000aa',X'00000000000000000000000000000001',1,'assistant','{}',1);
)sql";

class SupervisorMigrations : public ::testing::Test {
 protected:
  void SetUp() override { CapturingLog::installed().take(); }
  fs::path path() const { return tree.data_root() / "sessions.db"; }

  // Opening is what runs the migrations. The handle is local, so it is closed again before a test
  // reads the file by path.
  void upgrade() {
    auto db = SessionDb::open(path());
    ASSERT_TRUE(db) << db.error().display();
  }

  TempTree tree;
};

TEST_F(SupervisorMigrations, Version13GivesSupervisedForksTheirTaskAsGoalAndFirstCriterion) {
  // 600 characters in 601 bytes, with the two-byte one in place 500. A cut after 500 characters
  // keeps it whole and gives 501 bytes, while a cut after 500 bytes would split it.
  const std::string task = std::string(499, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // The two runs differ in their parent session: 's' has one and so counts as supervised, 'legacy'
  // has NULL. Their forks 'f' and 'g' show both outcomes.
  make_file_at(path(), 12,
               std::string(kParentRows) +
                   "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
                   "parent_session_id) VALUES('s','ws','p','best-of-n','running',1,1,"
                   "X'00000000000000000000000000000001'),('legacy','ws','p','best-of-n','running',1,1,NULL);"
                   "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at) VALUES"
                   "('f','s','t','l','codex','" + task + "','running',1),"
                   "('g','legacy','u','l','codex','legacy task','running',1);");
  upgrade();
  // The goal is the whole task; only the criterion is cut to 500 characters. Comparing inside SQL
  // gives 1 when they are equal.
  EXPECT_EQ(raw_rows(path(), "SELECT goal_text=task_text FROM ensemble_forks WHERE id='f'"),
            std::vector<std::string>{"1"});
  // 500 characters, the last of them two bytes long.
  EXPECT_EQ(raw_rows(path(), "SELECT success_criteria_json FROM ensemble_forks WHERE id='f'"),
            std::vector<std::string>{"[\"" + std::string(499, 'a') + "\xC3\xA9\"]"});
  // A fork of a run without a parent gets an empty goal and an empty list, although it has a task
  // text.
  EXPECT_EQ(raw_rows(path(), "SELECT goal_text||'|'||success_criteria_json FROM ensemble_forks WHERE id='g'"),
            std::vector<std::string>{"|[]"});
}

// Before version 14: forks of mixed agent spellings, launches of the
// current and an earlier attempt, wakes with and without their durable
// result, and a tombstone.
std::string v13_seed() {
  // The launch jobs differ in how they match their fork. job-d1 is complete and has its fork's
  // dispatch and attempt; job-d2 matches but is pending; job-old names attempt 0 while f3 is at 1;
  // job-d4 failed and holds its attempt as text; job-bad is not valid JSON. Of the wakes, wake-r-1
  // has a result for the run's parent, wake-r-2 has none, and wake-r-3 has one for the other
  // session. The UPDATE gives wake-r-3 a lease, so that its removal can be seen.
  return std::string(kParentRows) + R"sql(
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id)
  VALUES('r','ws','p','best-of-n','running',4,1,X'00000000000000000000000000000001');
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id,attempt,
  updated_at) VALUES
  ('f1','r','t1','l','Claude-Code ','t','running',1,'d1',1,77),
  ('f2','r','t2','l','CODEX-CLI','t','running',1,'d2',2,88),
  ('f3','r','t3','l','amp','t','running',1,'d3',1,99),
  ('f4','r','t4','l','codex','t','running',1,'d4',1,66);
INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,created_at,
  updated_at,dispatch_started_at) VALUES
  ('job-d1','r','f1','launch_branch','launch:d1','{"attempt":1,"dispatch_id":"d1","agent_type":"claude-code"}',
   'complete',1,1,10,5),
  ('job-d2','r','f2','launch_branch','launch:d2','{"attempt":2,"dispatch_id":"d2","agent_type":"CODEX-CLI"}',
   'pending',1,1,10,NULL),
  ('job-old','r','f3','launch_branch','launch:old','{"attempt":0,"dispatch_id":"d3"}','complete',1,1,10,5),
  ('job-d4','r','f4','launch_branch','launch:d4','{"attempt":"1","dispatch_id":"d4"}','failed',1,1,10,5),
  ('job-bad','r','f3','launch_branch','launch:bad','{','pending',1,1,10,NULL),
  ('wake-r-1','r',NULL,'wake_parent','wake:r:1','{}','complete',1,1,40,NULL),
  ('wake-r-2','r',NULL,'wake_parent','wake:r:2','{}','complete',1,1,50,NULL),
  ('wake-r-3','r',NULL,'wake_parent','wake:r:3','{}','complete',1,1,60,NULL);
UPDATE supervisor_jobs SET lease_owner='w', lease_until=99 WHERE id='wake-r-3';
INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,created_at)
  VALUES('wake-r-1',X'00000000000000000000000000000001',X'000000000000000000000000000000aa',1,'done',1),
  ('wake-r-3',X'00000000000000000000000000000002',X'000000000000000000000000000000aa',1,'other parent',1);
INSERT INTO supervised_tile_tombstones(tile_id,run_id,fork_id,attempt,dispatch_id,reason,created_at)
  VALUES('t3','r','f3',1,'d3','run_cancelled',5);
)sql";
}

TEST_F(SupervisorMigrations, Version14RepairsRowsWrittenBeforeIt) {
  make_file_at(path(), 13, v13_seed());
  // The pending job-d2 has its agent rewritten from CODEX-CLI to codex, while the complete job-d1
  // keeps claude-code as it was written.
  upgrade();
  // Only f1 is marked, since its launch completed for the current attempt. Its time is 77, the
  // fork's own updated_at, not the job's 10 or 5. Agent names lose case, outer spaces and the
  // longer spelling, so 'Claude-Code ' becomes claude.
  EXPECT_EQ(raw_rows(path(), "SELECT id||'|'||agent_type||'|'||ifnull(pty_creation_started_at,'-')||'|'||"
                             "legacy_pty_identity_unknown FROM ensemble_forks ORDER BY id"),
            (std::vector<std::string>{"f1|claude|77|1", "f2|codex|-|0", "f3|amp|-|0", "f4|codex|-|0"}));
  // Only pending and leased launches are rewritten, and only valid JSON.
  EXPECT_EQ(raw_rows(path(), "SELECT id||'|'||payload_json FROM supervisor_jobs WHERE kind='launch_branch' ORDER BY id"),
            (std::vector<std::string>{R"(job-bad|{)",
                                      R"(job-d1|{"attempt":1,"dispatch_id":"d1","agent_type":"claude-code"})",
                                      R"(job-d2|{"attempt":2,"dispatch_id":"d2","agent_type":"codex"})",
                                      R"(job-d4|{"attempt":"1","dispatch_id":"d4"})",
                                      R"(job-old|{"attempt":0,"dispatch_id":"d3"})"}));
  // A wake whose result is missing, or was recorded for another parent, is
  // delivered again.
  EXPECT_EQ(raw_rows(path(), "SELECT id||'|'||status||'|'||available_at||'|'||ifnull(error_text,'-')||'|'||"
                             "ifnull(lease_owner,'-')||'|'||ifnull(lease_until,'-') FROM supervisor_jobs "
                             "WHERE kind='wake_parent' ORDER BY id"),
            (std::vector<std::string>{"wake-r-1|complete|1|-|-|-",
                                      "wake-r-2|pending|50|requeued after missing durable wake result|-|-",
                                      "wake-r-3|pending|60|requeued after missing durable wake result|-|-"}));
  // The result recorded for the wrong parent is deleted when its wake is queued again. The
  // requeued wakes above became available at 50 and 60, their updated_at, instead of the seeded 1.
  EXPECT_EQ(raw_rows(path(), "SELECT job_id FROM supervisor_wake_results"), std::vector<std::string>{"wake-r-1"});

  // Fences outlive the run they fenced.
  auto db = SessionDb::open(path());
  ASSERT_TRUE(db) << db.error().display();
  // Rows are deleted from the dependent tables first and the run last. The tombstone and the
  // quarantine still name run r and fork f3, so a foreign key from either would block these
  // deletes or change the rows.
  exec(*db,
       "INSERT INTO supervised_worktree_quarantines(run_id,fork_id,attempt,materialized_cwd,source_cwd,reason,"
       "created_at) VALUES('r','f3',1,'/wt','/src','kept',5);"
       "DELETE FROM supervisor_wake_results; DELETE FROM supervisor_jobs; DELETE FROM supervisor_events;"
       "DELETE FROM ensemble_forks; DELETE FROM ensemble_runs;");
  // All three ids are joined, so one that had been set to NULL would make the whole text NULL and
  // fail the comparison.
  EXPECT_EQ(rows(*db, "SELECT tile_id||'|'||run_id||'|'||fork_id FROM supervised_tile_tombstones"),
            std::vector<std::string>{"t3|r|f3"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervised_worktree_quarantines"), std::vector<std::string>{"1"});
}

TEST_F(SupervisorMigrations, Version31KeepsResultsAndRefusesPartReplies) {
  // Four completed wakes, of which only w1 has a result. The others are free for the inserts tried
  // after the upgrade.
  make_file_at(path(), 30,
               std::string(kParentRows) + R"sql(
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id)
  VALUES('r','ws','p','best-of-n','running',1,1,X'00000000000000000000000000000001');
INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,created_at,updated_at)
  VALUES('w1','r','wake_parent','k1','{}','complete',1,1,1),('w2','r','wake_parent','k2','{}','complete',1,1,1),
  ('w3','r','wake_parent','k3','{}','complete',1,1,1),('w4','r','wake_parent','k4','{}','complete',1,1,1);
INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,created_at)
  VALUES('w1',X'00000000000000000000000000000001',X'000000000000000000000000000000aa',1,'report',1);
)sql");
  upgrade();
  auto db = SessionDb::open(path());
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(rows(*db, "SELECT job_id||'|'||report FROM supervisor_wake_results"), std::vector<std::string>{"w1|report"});
  // Tries one insert and tells only whether it succeeded. An accepted row stays in the table, so
  // each accepted case needs a job of its own.
  auto accepts = [&](const std::string& values) {
    auto locked = db->lock_connection();
    return execute_batch(locked.db(),
                         "INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,"
                         "assistant_seq,report,created_at) VALUES(" + values + ")")
        .has_value();
  };
  const std::string parent = "X'00000000000000000000000000000001'";
  const std::string message = "X'000000000000000000000000000000aa'";
  // The refused cases can all use w2, because a refused insert leaves no row behind. A report of
  // spaces alone counts as empty when a message is named.
  EXPECT_FALSE(accepts("'w2'," + parent + "," + message + ",1,'   ',1"));
  EXPECT_FALSE(accepts("'w2'," + parent + "," + message + ",1,'',1"));
  // The reverse also fails: a report needs the message it came from.
  EXPECT_FALSE(accepts("'w2'," + parent + ",NULL,NULL,'a report',1"));
  // A message id without its sequence number is refused, so the two are given together or not at
  // all.
  EXPECT_FALSE(accepts("'w2'," + parent + "," + message + ",NULL,'a report',1"));
  // With no message, no sequence and an empty report the row is accepted: nothing is recorded in
  // part.
  EXPECT_TRUE(accepts("'w3'," + parent + ",NULL,NULL,'',1"));
  // Spaces around real text are fine; only a report with nothing else in it is refused.
  EXPECT_TRUE(accepts("'w4'," + parent + "," + message + ",1,' a report ',1"));
}

}  // namespace
