// vorlith-tests: one thread
// The recovery pass over headless workers' evidence after a restart, on a
// session database file of its own and receipt files under a temporary
// data root: each dispatched worker whose receipts show its end is
// recorded, one unreadable worker is a warning that stops nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_agent::tools::builtin::worker {
namespace {

using namespace vorlith_persistence::session_db;
using Rows = std::vector<std::string>;

constexpr const char* kSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at) VALUES(X'00000000000000000000000000000002',
  X'00000000000000000000000000000001',1,1,1);
)sql";

std::string nonce_of(int n) { return fmt::format("{:032x}", n); }
std::string tile_of(int n) { return fmt::format("tile-1700000000000-w{:03}", n); }

class WorkerRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
    auto opened = SessionDb::open(dir.path() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    exec(kSeed);
    log = vorlith_testkit::captured_log();
    ASSERT_NE(log, nullptr);
    log->take();
  }
  void TearDown() override { vorlith_persistence::profile::reset_process_data_root_for_tests(); }

  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  Rows rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }

  // Worker n, created at n, dispatched unless `prepared`.
  std::string task(int n, bool prepared = false) {
    return fmt::format(
        "INSERT INTO worker_tasks(tile_id,workspace_id,parent_session_id,turn_id,source_cwd,spec_sha256,"
        "receipt_nonce,dispatch_action_id,status,created_at,updated_at) VALUES('{}','ws',"
        "X'00000000000000000000000000000001',X'00000000000000000000000000000002','/work','{}','{}',{},'{}',{},{});\n",
        tile_of(n), std::string(64, 'a'), nonce_of(n), prepared ? "NULL" : fmt::format("'action-{}'", n),
        prepared ? "prepared" : "dispatched", n, n);
  }
  // The worker's receipts: it exited 0 with a last message.
  void ended(int n) {
    auto paths = output_paths(tile_of(n));
    ASSERT_TRUE(paths) << paths.error();
    std::ofstream(paths->last_message) << "Done " << n << ".";
    std::ofstream(paths->exit_receipt) << R"({"schema_version":1,"nonce":")" << nonce_of(n) << R"(","exit_code":0})"
                                       << "\n";
  }
  std::vector<vorlith_testkit::LogLine> warnings() {
    std::vector<vorlith_testkit::LogLine> out;
    for (auto& line : log->take())
      if (line.level == vorlith_core::log::Level::Warn) out.push_back(std::move(line));
    return out;
  }

  vorlith_testkit::TempDir root{"vorlith-worker-recovery-root"};
  vorlith_testkit::TempDir dir{"vorlith-worker-recovery-db"};
  std::optional<SessionDb> db;
  vorlith_testkit::CapturedLog* log = nullptr;
};

TEST_F(WorkerRecovery, OneUnreadableWorkerIsAWarningAndTheNextIsStillRecorded) {
  exec(task(1) + task(2) + task(3, true));
  // The first worker's exit receipt cannot be read as a file.
  auto first = output_paths(tile_of(1));
  ASSERT_TRUE(first);
  std::filesystem::create_directory(first->exit_receipt);
  ended(2);
  // Never dispatched: its receipts, even present, are not looked at.
  ended(3);

  auto recovered = recover_worker_evidence(*db);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(rows("SELECT tile_id,status FROM worker_tasks ORDER BY created_at"),
            (Rows{tile_of(1) + "|dispatched", tile_of(2) + "|completed", tile_of(3) + "|prepared"}));
  EXPECT_EQ(rows("SELECT json_extract(result_json,'$.last_message') FROM worker_tasks WHERE tile_id='" + tile_of(2) +
                 "'"),
            Rows{"Done 2."});
  EXPECT_EQ(warnings(), (std::vector<vorlith_testkit::LogLine>{
                            {vorlith_core::log::Level::Warn, std::string(kWorkerLogTarget),
                             "Worker " + tile_of(1) +
                                 " evidence recovery failed: Worker evidence must be a bounded regular file"}}));
}

TEST_F(WorkerRecovery, WithNothingActiveItSucceedsAtOnce) {
  EXPECT_TRUE(recover_worker_evidence(*db));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(WorkerRecovery, OnePassProbesOnlyTheOldest256) {
  std::string seed;
  for (int n = 1; n <= 300; ++n) seed += task(n);
  exec(seed);
  for (int n = 1; n <= 300; ++n) ended(n);
  auto recovered = recover_worker_evidence(*db);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(rows("SELECT status,count(*),min(created_at),max(created_at) FROM worker_tasks GROUP BY status "
                 "ORDER BY status"),
            (Rows{"completed|256|1|256", "dispatched|44|257|300"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(WorkerRecovery, AListingFailureIsItsDisplayText) {
  exec("PRAGMA foreign_keys=OFF; DROP TABLE worker_tasks;");
  auto failed = recover_worker_evidence(*db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sqlite: no such table: worker_tasks");
}

}  // namespace
}  // namespace vorlith_agent::tools::builtin::worker
