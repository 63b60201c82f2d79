// vorlith-tests: one thread
// The watcher's fork reads: only running forks of running runs whose
// current attempt's launch job has started count, through statements the
// connection keeps prepared until it closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support.hpp"
#include "vorlith_supervisor/runs/watcher_forks.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using supervisor_test::exec;

// A fork on `tile` in `cwd` of run `run`, its launch job holding `payload`
// (with "{d}" standing for its dispatch id) and started when `started`.
std::string fork_rows(const std::string& run, const std::string& fork, const std::string& tile,
                      const std::string& agent, const std::string& cwd, const std::string& status,
                      std::string payload = R"({"attempt":1,"dispatch_id":"{d}"})", bool started = true) {
  const std::string d = "d-" + fork;
  payload.replace(payload.find("{d}"), 3, d);
  return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,cwd,dispatch_id,"
         "attempt) VALUES('" + fork + "','" + run + "','" + tile + "','l','" + agent + "','t','" + status + "',1,'" +
         cwd + "','" + d + "',1);\n"
         "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,available_at,created_at,"
         "updated_at,dispatch_started_at) VALUES('job-" + d + "','" + run + "','" + fork + "','launch_branch','launch:" +
         d + "','" + payload + "',1,1,1," + (started ? "2" : "NULL") + ");\n";
}

std::string run_row(const std::string& id, const std::string& status) {
  return "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) VALUES('" + id +
         "','ws','p','consensus','" + status + "',5,1);\n";
}

TEST(WatcherForks, OnlyLaunchedRunningForksCount) {
  vorlith_testkit::TempDir tree("watcher-forks");
  const auto path = tree.path() / "data" / "sessions.db";
  {
    auto db = SessionDb::open(path);
    ASSERT_TRUE(db) << db.error().display();
    exec(*db, run_row("r1", "running") + run_row("r2", "completed") +
                  fork_rows("r1", "f1", "tile-1", "codex", "/w/app", "running") +
                  fork_rows("r1", "f2", "tile-2", "codex", "/w/app", "validating") +
                  fork_rows("r1", "f3", "tile-3", "codex", "/w/app", "completed") +
                  fork_rows("r2", "f4", "tile-4", "codex", "/w/app", "running") +
                  fork_rows("r1", "f5", "tile-5", "codex", "/w/other", "running", R"({"attempt":"1","dispatch_id":"{d}"})") +
                  fork_rows("r1", "f6", "tile-6", "codex", "/w/third", "running", R"({"attempt":1,"dispatch_id":"{d}"})",
                            false) +
                  fork_rows("r1", "f7", "tile-7", "amp", "/w/other", "stuck") +
                  fork_rows("r1", "f8", "tile-8", "claude", "/w/app", "waiting") +
                  fork_rows("r1", "f9", "tile-9", "claude", "/w/x", "running", R"({"attempt":2,"dispatch_id":"{d}"})"));
    // Twice: the second run reuses the prepared statement with new bindings.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(launched_fork_tiles_in(*db, "/w/app", "codex").value(), (std::vector<std::string>{"tile-1", "tile-2"}));
      EXPECT_EQ(launched_fork_tiles_in(*db, "/w/other", "codex").value(), std::vector<std::string>{});
      EXPECT_EQ(launched_fork_tiles_in(*db, "/w/third", "codex").value(), std::vector<std::string>{});
      EXPECT_EQ(launched_fork_tiles_in(*db, "/w/other", "amp").value(), std::vector<std::string>{"tile-7"});
      EXPECT_EQ(launched_fork_tiles(*db, "claude").value(),
                (std::vector<std::pair<std::string, std::string>>{{"tile-8", "/w/app"}}));
    }
    // Closing finalizes what the cache holds, so the file is left whole.
    ASSERT_TRUE(db->close(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    EXPECT_THROW((void)launched_fork_tiles(*db, "claude"), SessionDbClosed);
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal") &&
               std::filesystem::file_size(path.string() + "-wal") > 0);
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(launched_fork_tiles_in(*reopened, "/w/app", "codex").value().size(), 2u);
}

}  // namespace
