// The host's launch store over a real session database file: the leased
// launch's tile is read and its completion refused until its dispatch was
// durably started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_terminal/supervision.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;

TEST(SupervisorLaunchStore, AnswersThroughTheSupervisorStore) {
  vorlith_testkit::TempDir dir("vorlith-terminal-launch");
  auto db = SessionDb::open(dir.path() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), vorlith_testkit::kSupervisedParentSeed);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  auto run = vorlith_testkit::one_fork_run();
  auto created = vorlith_supervisor::create_supervised_run(*db, run, 1000);
  ASSERT_TRUE(created) << created.error().display();

  auto& store = vorlith_terminal::supervisor_launch_store();
  EXPECT_EQ(store.load_launch_job_tile(*db, "job-d0", "o").error(), "schema: launch job not found");
  {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(),
                            "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9223372036854775807 "
                            "WHERE id='job-d0'");
    ASSERT_TRUE(ok) << ok.error().display();
  }
  auto tile = store.load_launch_job_tile(*db, "job-d0", "o");
  ASSERT_TRUE(tile) << tile.error();
  EXPECT_EQ(*tile, "t0");
  const vorlith_supervisor::TerminalLaunchIdentity terminal{"t0", "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5", 1400};
  EXPECT_EQ(store.complete_terminal_launch_job(*db, "job-d0", "o", terminal).error(),
            "schema: launch dispatch was not durably started");

  // A launched branch is listed until the cancel of its dispatch completes.
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{}));
  auto exec = [&](const char* sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  };
  exec("UPDATE supervisor_jobs SET dispatch_started_at=1500 WHERE id='job-d0'");
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{"t0"}));
  exec("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('c','r','f0','cancel_branch','k','{\"attempt\":1,\"dispatch_id\":\"d0\"}',"
       "'complete',1,1,1)");
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{}));
  exec("DROP TABLE supervisor_jobs");
  EXPECT_FALSE(store.list_launched_supervised_tiles(*db));
}

}  // namespace
