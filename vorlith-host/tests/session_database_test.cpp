// The profile's session database through the built host: start-up
// recovery at the handshake, a profile whose database cannot be opened,
// and prepare_shutdown's stop of supervised work.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using nlohmann::json;
using testkit::HostProcess;
using testkit::TestProfile;
using vorlith_persistence::session_db::SessionDb;
using namespace std::chrono_literals;

// A connection of the test's own to the profile's database file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path);
    sqlite3_busy_timeout(db_, static_cast<int>(std::chrono::milliseconds(testkit::kLongWait).count()));
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }
  // Every row, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    return vorlith_testkit::sqlite_rows(db_, sql);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The profile's database at the current schema, as an earlier host left it.
std::string make_database(const TestProfile& profile) {
  std::string path = profile.root + "/sessions.db";
  auto db = SessionDb::open(path);
  if (!db) throw std::runtime_error(db.error().display());
  return path;
}

const std::string kChat = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
)sql";

std::string turn(int n, const std::string& run_id, const std::string& recovery) {
  char id[40];
  std::snprintf(id, sizeof id, "X'%032x'", n);
  return std::string("INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at,runtime_run_id,"
                     "delegation_recovery) VALUES(") +
         id + ",X'00000000000000000000000000000001'," + std::to_string(n) + ",1,10," + run_id + ",'" + recovery +
         "');\n";
}

std::string task(const std::string& tile, int turn_n, const std::string& status, const std::string& action,
                 const std::string& continuation) {
  char id[40];
  std::snprintf(id, sizeof id, "X'%032x'", turn_n);
  return "INSERT INTO worker_tasks(tile_id,workspace_id,parent_session_id,turn_id,source_cwd,spec_sha256,"
         "receipt_nonce,dispatch_action_id,status,continuation_status,continuation_owner,continuation_lease_until,"
         "created_at,updated_at) VALUES('" + tile + "','ws',X'00000000000000000000000000000001'," + id + ",'/work','" +
         std::string(64, 'a') + "','nonce-" + tile + "'," + action + ",'" + status + "','" + continuation + "'," +
         (continuation == "leased" ? "'gone',99" : "NULL,NULL") + ",5,5);\n";
}

json handshake(HostProcess& p, const TestProfile& profile) {
  return p.call("handshake", testkit::handshake_params(profile.root));
}

TEST(SessionDatabase, HandshakeRecoversWhatTheLastHostLeftLive) {
  TestProfile profile;
  std::string path = make_database(profile);
  {
    RawDb raw(path);
    raw.exec(kChat + turn(1, "'run-1'", "legacy") + turn(2, "NULL", "headless") + turn(3, "NULL", "legacy") +
             task("k-prepared", 2, "prepared", "NULL", "dormant") +
             task("k-leased", 2, "dispatched", "'act'", "leased"));
  }
  auto before = vorlith_persistence::session_db::unix_time_ms();
  HostProcess p(testkit::host_options());
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  auto after = vorlith_persistence::session_db::unix_time_ms();
  EXPECT_EQ(p.stderr_text().find("Host SessionDB authority is unavailable"), std::string::npos);

  RawDb raw(path);
  // The turns owning a runtime run or worker tasks end interrupted; the
  // plain open turn stays open.
  EXPECT_EQ(raw.rows("SELECT turn_seq,stop_reason,ended_at BETWEEN " + std::to_string(before) + " AND " +
                     std::to_string(after) + " FROM turns ORDER BY turn_seq"),
            (std::vector<std::string>{"1|interrupted|1", "2|interrupted|1", "3|NULL|NULL"}));
  EXPECT_EQ(raw.rows("SELECT tile_id,status,continuation_status,continuation_owner,continuation_lease_until "
                     "FROM worker_tasks ORDER BY tile_id"),
            (std::vector<std::string>{"k-leased|dispatched|pending|NULL|NULL",
                                      "k-prepared|failed|pending|NULL|NULL"}));
  auto stored = raw.rows("SELECT result_json FROM worker_tasks WHERE tile_id='k-prepared'");
  ASSERT_EQ(stored.size(), 1u);
  auto record = json::parse(stored[0]);
  EXPECT_EQ(record, (json{{"tile_id", "k-prepared"},
                          {"dispatch_action_id", "prepared:k-prepared"},
                          {"done", true},
                          {"failed", true},
                          {"completion_scope", "worker_attempt"},
                          {"task_postcondition", "unverified"},
                          {"execution_state", "not_started"},
                          {"error", "Host stopped before dispatch was admitted; no worker was relaunched"},
                          {"evidence",
                           {{"kind", "worker_dispatch_not_admitted"}, {"receipt_nonce", "nonce-k-prepared"}}}}));
  // Compact, members in ascending key order.
  EXPECT_EQ(stored[0], record.dump());
}

TEST(SessionDatabase, NothingToRecoverCommitsNothing) {
  TestProfile profile;
  std::string path = make_database(profile);
  RawDb raw(path);
  raw.exec(kChat + turn(3, "NULL", "legacy"));
  auto version = raw.rows("PRAGMA data_version");
  HostProcess p(testkit::host_options());
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  // The same connection sees another's commit as a new data version.
  EXPECT_EQ(raw.rows("PRAGMA data_version"), version);
  EXPECT_EQ(raw.rows("SELECT ended_at,stop_reason FROM turns"), std::vector<std::string>{"NULL|NULL"});
  EXPECT_EQ(testkit::prepare_shutdown(p)["result"], (json{{"prepared", true}}));
  // Its last step moves the log into the file, which this connection sees
  // as a new data version too; what the database holds is as it was.
  EXPECT_EQ(raw.rows("SELECT ended_at,stop_reason FROM turns"), std::vector<std::string>{"NULL|NULL"});
  EXPECT_EQ(raw.rows("SELECT count(*) FROM supervisor_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.rows("SELECT count(*) FROM supervisor_jobs"), std::vector<std::string>{"0"});
}

struct UnusableCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* cause;
};

TEST(SessionDatabase, AnUnusableDatabaseLeavesTheProfileUpWithoutSupervision) {
  const UnusableCase cases[] = {
      {"garbage", [](const std::string& path) { testkit::write_file(path, std::string(8192, 'x')); },
       "sqlite: file is not a database"},
      {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
       "sqlite: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProfile profile;
    c.make(profile.root + "/sessions.db");
    HostProcess p(testkit::host_options());
    ASSERT_EQ(handshake(p, profile)["ok"], true);
    EXPECT_TRUE(p.wait_for_stderr(std::string("[WARN] Host SessionDB authority is unavailable: ") + c.cause + "\n"))
        << p.stderr_text();
    EXPECT_EQ(p.call("host_status")["result"]["ready"], true);
    auto r = p.call("prepare_shutdown");
    EXPECT_EQ(r["error"], (json{{"code", "pty_supervision_unavailable"},
                                {"message", "Durable terminal supervision database is unavailable"},
                                {"retryable", true},
                                {"details", {{"operation", "prepare_shutdown"}}}}));
    // Nothing stopped the host: it still answers.
    EXPECT_EQ(p.call("host_status")["result"]["shuttingDown"], false);
  }
}

// A running supervised run with one live branch, and a run whose branch
// the native execution service owns (its attempt, ended, is left alone by
// the service's start), which a host's shutdown spares.
const std::string kSupervised = R"sql(
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id)
  VALUES('r','ws','p','consensus','running',1,1,X'00000000000000000000000000000001'),
        ('m','ws','p','consensus','running',1,1,X'00000000000000000000000000000001');
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id)
  VALUES('a','r','t-a','l','codex','task','running',1,'d-a'),('b','m','t-b','l','codex','task','running',1,'d-b');
INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,created_at,
  updated_at,dispatch_started_at) VALUES('job-d-b','m','b','launch_branch','k','{"attempt":1,"dispatch_id":"d-b"}',
  'complete',1,1,1,5);
INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,
  prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d-b','job-d-b','m','b','g','c','{}',
  '0000000000000000000000000000000000000000000000000000000000000000','aborted',1,1,1);
)sql";

TEST(SessionDatabase, PrepareShutdownRecordsTheStopOfSupervisedWork) {
  TestProfile profile;
  std::string path = make_database(profile);
  RawDb raw(path);
  raw.exec(kChat + turn(1, "NULL", "headless") + task("k", 1, "dispatched", "'act'", "dormant") + kSupervised);
  HostProcess p(testkit::host_options());
  auto hs = handshake(p, profile);
  ASSERT_EQ(hs["ok"], true) << hs.dump() << p.stderr_text();

  // Another process holding the write lock keeps the stop from being
  // recorded; the front end asks again.
  raw.exec("BEGIN IMMEDIATE");
  auto refused = testkit::prepare_shutdown(p);
  raw.exec("ROLLBACK");
  EXPECT_EQ(refused["error"], (json{{"code", "pty_supervision_error"},
                                    {"message", "Unable to persist task cancellation before shutdown"},
                                    {"retryable", true},
                                    {"details", {{"operation", "prepare_shutdown"}}}}));
  EXPECT_EQ(raw.rows("SELECT status FROM worker_tasks"), std::vector<std::string>{"dispatched"});

  EXPECT_EQ(testkit::prepare_shutdown(p)["result"], (json{{"prepared", true}}));
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(raw.rows("SELECT status,continuation_status FROM worker_tasks"),
            std::vector<std::string>{"cancelled|cancelled"});
  EXPECT_EQ(raw.rows("SELECT id,status FROM ensemble_runs ORDER BY id"),
            (std::vector<std::string>{"m|running", "r|cancelled"}));
  EXPECT_EQ(raw.rows("SELECT id,status FROM ensemble_forks ORDER BY id"),
            (std::vector<std::string>{"a|cancelled", "b|running"}));
  EXPECT_EQ(raw.rows("SELECT id,kind,status FROM supervisor_jobs WHERE kind='cancel_branch'"),
            std::vector<std::string>{"control-shutdown-d-a-0|cancel_branch|pending"});
  EXPECT_EQ(raw.rows("SELECT run_id,kind FROM supervisor_events ORDER BY run_id,seq"),
            (std::vector<std::string>{"r|branch_cancel_requested", "r|run_cancelled"}));
}

// A copy of the database file alone, without its log, holds what the host
// wrote once it has stopped cleanly, either way.
TEST(SessionDatabase, ACleanStopLeavesWhatTheHostWroteInTheDatabaseFileAlone) {
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepare_shutdown" : "end of input");
    TestProfile profile;
    std::string path = make_database(profile);
    RawDb(path).exec(kChat + turn(1, "NULL", "headless") + task("k", 1, "dispatched", "'act'", "dormant"));
    HostProcess p(testkit::host_options());
    // The handshake's recovery ends the turn interrupted.
    ASSERT_EQ(handshake(p, profile)["ok"], true);
    if (prepared) {
      // The stop of supervised work cancels the task.
      EXPECT_EQ(testkit::prepare_shutdown(p)["result"], (json{{"prepared", true}}));
    } else {
      p.close_stdin();
    }
    ASSERT_EQ(p.wait_exit(60s), 0) << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("session database was not closed cleanly"), std::string::npos)
        << p.stderr_text();
    std::error_code ec;
    auto wal = std::filesystem::file_size(path + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << wal << " bytes left in the log";

    std::string alone = profile.tmp.path() + "/alone.db";
    std::filesystem::copy_file(path, alone);
    RawDb copy(alone);
    EXPECT_EQ(copy.rows("SELECT stop_reason FROM turns"), std::vector<std::string>{"interrupted"});
    EXPECT_EQ(copy.rows("SELECT status FROM worker_tasks"),
              std::vector<std::string>{prepared ? "cancelled" : "dispatched"});
  }
}

}  // namespace

namespace {

// Supervised worker tasks name the terminal they were dispatched to by its
// generation: only a terminal that still has it is killed.
TEST(SessionDatabase, CancelAllSupervisedKillsOnlyTerminalsWhoseGenerationStillMatches) {
  TestProfile profile;
  std::string path = make_database(profile);
  auto options = testkit::host_options({{"PATH", "/nonexistent"}});  // raw terminals, no tmux
  options.unset_env = {"TMUX"};
  HostProcess p(options);
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  for (const char* tile : {"t-a", "t-b", "t-c"})
    ASSERT_EQ(p.call("pty_create", {{"id", tile}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}})["result"], json());
  auto generation = p.call("pty_get_generation", {{"id", "t-a"}})["result"];
  ASSERT_TRUE(generation.is_string());

  RawDb raw(path);
  raw.exec(kChat + turn(1, "NULL", "headless") + task("t-a", 1, "dispatched", "'act-a'", "dormant") +
           task("t-b", 1, "dispatched", "'act-b'", "dormant") + task("t-c", 1, "prepared", "NULL", "dormant") +
           "UPDATE worker_tasks SET generation='" + generation.get<std::string>() + "' WHERE tile_id='t-a';" +
           "UPDATE worker_tasks SET generation='tg1_earlier' WHERE tile_id='t-b';");

  EXPECT_EQ(p.call("pty_cancel_all_supervised")["result"], json());
  EXPECT_EQ(p.call("pty_get_pid", {{"id", "t-a"}})["result"], json());
  EXPECT_TRUE(p.call("pty_get_pid", {{"id", "t-b"}})["result"].is_number());
  EXPECT_TRUE(p.call("pty_get_pid", {{"id", "t-c"}})["result"].is_number());
  EXPECT_EQ(raw.rows("SELECT tile_id,status FROM worker_tasks ORDER BY tile_id"),
            (std::vector<std::string>{"t-a|cancelled", "t-b|cancelled", "t-c|cancelled"}));
}

}  // namespace
