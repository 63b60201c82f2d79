// vorlith-tests: one thread
// The host's launch store over a real session database file: the leased
// launch's tile is read and its completion refused until its dispatch was
// durably started.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_terminal/supervision.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;

// One job, job-d0, is carried through its states in order: created, leased, dispatch started,
// dispatch cancelled. Each step relies on the rows the step before left, so the steps cannot be
// reordered.
TEST(SupervisorLaunchStore, AnswersThroughTheSupervisorStore) {
  vorlith_testkit::TempDir dir("vorlith-terminal-launch");
  auto db = SessionDb::open(dir.path() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  {
    // The inner braces end the life of `locked` before the database itself is handed to the next
    // call.
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), vorlith_testkit::kSupervisedParentSeed);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  auto run = vorlith_testkit::one_fork_run();
  auto created = vorlith_supervisor::create_supervised_run(*db, run, 1000);
  ASSERT_TRUE(created) << created.error().display();

  auto& store = vorlith_terminal::supervisor_launch_store();
  // The job row exists by now but nobody leases it, and the answer is the same "not found" a
  // caller would get for an unknown id.
  EXPECT_EQ(store.load_launch_job_tile(*db, "job-d0", "o").error(), "schema: launch job not found");
  {
    auto locked = db->lock_connection();
    // The lease end is the largest signed 64-bit value, so the lease cannot run out whatever the
    // clock says during the test.
    auto ok = execute_batch(locked.db(),
                            "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9223372036854775807 "
                            "WHERE id='job-d0'");
    ASSERT_TRUE(ok) << ok.error().display();
  }
  auto tile = store.load_launch_job_tile(*db, "job-d0", "o");
  ASSERT_TRUE(tile) << tile.error();
  EXPECT_EQ(*tile, "t0");
  // The tile is the one just loaded for this job, so the refusal below cannot come from a tile
  // mismatch.
  const vorlith_supervisor::TerminalLaunchIdentity terminal{"t0", "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5", 1400};
  EXPECT_EQ(store.complete_terminal_launch_job(*db, "job-d0", "o", terminal).error(),
            "schema: launch dispatch was not durably started");

  // A launched branch is listed until the cancel of its dispatch completes.
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{}));
  // A failed ASSERT returns from this lambda only: the test is marked failed, but the statements
  // after the call still run.
  auto exec = [&](const char* sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  };
  // Only the start mark changes. The completion was refused above, so t0 gets listed on a started
  // dispatch alone.
  exec("UPDATE supervisor_jobs SET dispatch_started_at=1500 WHERE id='job-d0'");
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{"t0"}));
  // The payload names attempt 1 and dispatch d0 and the row is already 'complete'. The row of
  // job-d0 stays untouched, so it is this cancel that takes t0 off the list.
  exec("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('c','r','f0','cancel_branch','k','{\"attempt\":1,\"dispatch_id\":\"d0\"}',"
       "'complete',1,1,1)");
  EXPECT_EQ(store.list_launched_supervised_tiles(*db), (std::vector<std::string>{}));
  // This comes last because nothing can read the jobs afterwards. A failed read has to be an
  // error, since an empty list would pass for "nothing launched".
  exec("DROP TABLE supervisor_jobs");
  EXPECT_FALSE(store.list_launched_supervised_tiles(*db));
}

class FenceSink final : public vorlith_pty::EventSink {
 public:
  void emit(std::string_view, const std::optional<std::string>&) override {}
};

// A stopped branch attempt's tile gets no terminal, and the work watching
// it is left alone; an unreadable fence refuses as well. A tile that is not
// fenced stops its own watchers, no other tile's, before its create runs.
TEST(TerminalFence, AFencedTileGetsNoTerminalAndAnOpenOneStopsItsWatchersFirst) {
  vorlith_testkit::TempDir dir("vorlith-terminal-fence");
  auto db = SessionDb::open(dir.path() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  auto exec = [&](const char* sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  };
  exec(vorlith_testkit::kSupervisedParentSeed);
  auto created_run = vorlith_supervisor::create_supervised_run(*db, vorlith_testkit::one_fork_run(), 1000);
  ASSERT_TRUE(created_run) << created_run.error().display();
  // Only t0 gets a tombstone. Its reason text is what the refusal must carry back; t1 and t2 stay
  // open.
  exec("INSERT INTO supervised_tile_tombstones(tile_id,run_id,fork_id,attempt,dispatch_id,reason,created_at) "
       "VALUES('t0','r','f0',1,'d0','run_cancelled',1)");

  vorlith_pty::PtyManagerOptions options;
  options.tmux_available = false;
  vorlith_terminal::TerminalAuthority authority(vorlith_terminal::unavailable_cloud_pty_runtime(), options);
  // Each flag starts false and turns true once its watcher is told to stop, so a flag still false
  // shows that the watcher was left alone.
  auto fenced_watcher = std::make_shared<std::atomic<bool>>(false);
  auto open_watcher = std::make_shared<std::atomic<bool>>(false);
  auto other_watcher = std::make_shared<std::atomic<bool>>(false);
  authority.watch_tile("t0", fenced_watcher);
  authority.watch_tile("t1", open_watcher);
  authority.watch_tile("t2", other_watcher);
  // The test keeps no pointer to this second t1 flag. Stopping the watchers of t1 must cope with
  // it and still set `open_watcher`.
  authority.watch_tile("t1", std::make_shared<std::atomic<bool>>(false));  // its work already gone
  const auto sink = std::make_shared<FenceSink>();
  auto request = [&](const char* id) {
    // The directory exists, so a refused t0 or t2 cannot be blamed on its working directory.
    return vorlith_terminal::CreateTerminalRequest{.id = id, .cwd = dir.path().string(), .cols = 80, .rows = 24};
  };

  auto fenced = vorlith_terminal::create_unfenced_terminal(authority, &*db, request("t0"), sink);
  ASSERT_FALSE(fenced);
  // get_if gives null when the error holds another alternative, hence the check before the reason
  // is read.
  auto* reason = std::get_if<vorlith_terminal::TileFenced>(&fenced.error());
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->reason, "run_cancelled");
  EXPECT_FALSE(fenced_watcher->load());
  EXPECT_FALSE(vorlith_terminal::terminal_generation(authority, "t0"));

  // The create itself fails here (its directory is missing), after the
  // watchers were stopped: its error comes back as it was.
  auto missing = request("t1");
  missing.cwd = (dir.path() / "missing").string();
  auto opened = vorlith_terminal::create_unfenced_terminal(authority, &*db, missing, sink);
  ASSERT_FALSE(opened);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened.error()));
  // The expected text comes from a direct create with the same request, so the test does not
  // depend on the wording of the message.
  EXPECT_EQ(std::get<std::string>(opened.error()),
            vorlith_terminal::create_terminal(authority, missing, sink).error());
  EXPECT_TRUE(open_watcher->load());
  EXPECT_FALSE(other_watcher->load());

  // t2 has no tombstone and its flag is still false, so the refusal below can only stem from the
  // fence being unreadable, and it must happen before any watcher is stopped.
  exec("DROP TABLE supervised_tile_tombstones");
  auto unread = vorlith_terminal::create_unfenced_terminal(authority, &*db, request("t2"), sink);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(std::holds_alternative<vorlith_terminal::FenceUnread>(unread.error()));
  EXPECT_FALSE(other_watcher->load());
}

}  // namespace
