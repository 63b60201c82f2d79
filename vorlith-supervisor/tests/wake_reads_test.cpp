// vorlith-tests: one thread
// The wake turn's reads and the branch snapshots it shows the parent model.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"
#include "vorlith_supervisor/wake/wake_reads.hpp"

namespace {

using namespace supervisor_test;
using namespace vorlith_supervisor;
using namespace vorlith_persistence::session_db;

class WakeReads : public SessionDbTest {
 protected:
  WakeReads() : SessionDbTest("vorlith-wake-reads") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 2), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  void machine(const std::string& fork, const std::string& dispatch, const std::string& phase,
               bool stopped = false) {
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
        "payload_json,prompt_sha256,phase,thread_id,turn_id,processes_stopped,created_at,updated_at) "
        "VALUES(?2,'job-'||?2,'r',?1,'gen-7','c','{}',printf('%064d',0),?3,'th','tu',?4,1,1)",
        fork, dispatch, phase, stopped);
  }

  // `count` interactions of d0's own turn in `state`, method "m{k mod 10}".
  void interactions(int count, const std::string& state, const std::string& prefix = "i") {
    run("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<?1) "
        "INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,created_at,updated_at) "
        "SELECT ?3||k,'d0','gen-7','th','tu',json_quote(?3||k),'m'||(k%10),'{}',printf('%064d',0),?2,k,k FROM n",
        count, state, prefix);
  }

  DbResult<std::vector<nlohmann::json>> snapshots(const std::string& status = "running") {
    auto locked = db->lock_connection();
    auto forks = load_run_view(locked.db(), "r", ForkOrder::Ordinal);
    if (!forks) return std::unexpected(forks.error());
    return collect_fork_wake_snapshots(locked.db(), status, "r", *forks);
  }

  nlohmann::json first(const std::string& status = "running") {
    auto s = snapshots(status);
    EXPECT_TRUE(s) << s.error().display();
    return s && !s->empty() ? s->front() : nlohmann::json();
  }

  void event(const std::string& kind, const std::string& payload) {
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) "
        "SELECT 'r',MAX(seq)+1,NULL,?1,?2,1 FROM supervisor_events WHERE run_id='r'",
        kind, payload);
  }
};

TEST_F(WakeReads, SnapshotOfABranchWithoutDispatchOrMachine) {
  exec(*db, "UPDATE ensemble_forks SET dispatch_id=NULL WHERE id='f0'");
  auto s = first();
  EXPECT_EQ(s["fork_id"], "f0");
  EXPECT_EQ(s["tile_id"], "t0");
  EXPECT_EQ(s["role"], "label 0");
  EXPECT_EQ(s["task"], "task 0");
  EXPECT_EQ(s["attempt"], 1);
  EXPECT_TRUE(s["dispatch_id"].is_null());
  EXPECT_TRUE(s["flow"].is_null());
  EXPECT_TRUE(s["summary"].is_null());
  EXPECT_TRUE(s["machine"].is_null());
  EXPECT_TRUE(s["processes_stopped"].is_null());
  EXPECT_TRUE(s["latest_worker_report"].is_null());
  EXPECT_EQ(s["launch_requirements_seq"], 0);
  EXPECT_EQ(s["artifact_available"], false);
  EXPECT_EQ(s["validation_evidence_valid"], false);
  // Keys in byte order.
  EXPECT_EQ(s.dump().find("{\"artifact_available\""), 0u);
}

TEST_F(WakeReads, TextsAreCutByCharacters) {
  std::string summary;
  for (int k = 0; k < 5000; ++k) summary += "\xc3\xa9";  // é
  run("UPDATE ensemble_forks SET summary_text=?1,task_text=?1 WHERE id='f0'", summary);
  auto s = first();
  const std::string expected(summary.substr(0, 6000));
  EXPECT_EQ(s["summary"], expected);
  EXPECT_EQ(s["task"], expected);
}

TEST_F(WakeReads, LiveInteractionsAreCountedToTheLimit) {
  machine("f0", "d0", "running");
  run("INSERT INTO supervisor_launch_requirements(launch_job_id,run_id,through_seq,created_at) "
      "VALUES('job-d0','r',4,1)");
  exec(*db,
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('k1','r','f0','branch_followup','k1','{}','complete',1,1,1),"
       "('k2','r','f0','branch_followup','k2','{}','complete',1,1,1),"
       "('k3','r','f0','branch_followup','k3','{}','complete',1,1,1)");
  exec(*db,
       "INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,"
       "payload_json,created_at,updated_at) VALUES('c1','k1','d0','gen-7','th','tu','steer','sent','{}',1,1),"
       "('c2','k2','d0','gen-7','th','tu','steer','uncertain','{}',1,1),"
       "('c3','k3','d0','gen-7','th','tu','steer','acknowledged','{}',1,1)");
  interactions(90, "pending");
  interactions(3, "answered", "a");
  auto s = first();
  EXPECT_EQ(s["launch_requirements_seq"], 4);
  EXPECT_EQ(s["processes_stopped"], false);
  const auto& m = s["machine"];
  ASSERT_TRUE(m.is_object()) << s.dump();
  EXPECT_EQ(m["phase"], "running");
  EXPECT_EQ(m["generation"], "gen-7");
  EXPECT_EQ(m["thread_id"], "th");
  EXPECT_EQ(m["pending_controls"], 2);
  EXPECT_EQ(m["interactions_live"], true);
  EXPECT_EQ(m["interactions_count_limit"], 64);
  EXPECT_EQ(m["interactions_pending"], 64);
  EXPECT_EQ(m["interactions_pending_methods"],
            nlohmann::json({"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}));
  EXPECT_EQ(m["interactions_awaiting_ack"], 3);
  EXPECT_EQ(m["interactions_awaiting_ack_methods"], nlohmann::json({"m1", "m2", "m3"}));

  // A run that is not running is never live.
  for (const char* status : {"complete", "partial", "cancelled", "Running"}) {
    auto quiet = first(status)["machine"];
    EXPECT_EQ(quiet["interactions_live"], false) << status;
    EXPECT_TRUE(quiet["interactions_pending"].is_null()) << status;
  }
}

TEST_F(WakeReads, AStoppedAttemptIsNotLive) {
  machine("f0", "d0", "running", true);
  interactions(5, "pending");
  auto s = first();
  EXPECT_EQ(s["processes_stopped"], true);
  const auto& m = s["machine"];
  EXPECT_EQ(m["interactions_live"], false);
  EXPECT_EQ(m["interactions_count_limit"], 64);
  for (const char* key : {"interactions_pending", "interactions_pending_methods", "interactions_awaiting_ack",
                          "interactions_awaiting_ack_methods"})
    EXPECT_TRUE(m[key].is_null()) << key;
}

TEST_F(WakeReads, SingleValueReads) {
  auto locked = db->lock_connection();
  sqlite3* c = locked.db();
  EXPECT_EQ(*run_status(c, "r"), "running");
  EXPECT_EQ(*run_policy_json(c, "r"), "{}");
  EXPECT_EQ(*session_workspace_path(c, "00000000000000000000000000000001"), "/work");
  EXPECT_FALSE(run_status(c, "nope"));
  EXPECT_EQ(*next_turn_seq(c, kParentSession), 1);
  EXPECT_EQ(*next_message_seq(c, kParentSession), 1);
  EXPECT_EQ(*job_run_id(c, "job-d0"), "r");
  EXPECT_EQ(*wake_lease_held(c, "job-d0", "o", kParentSession, 5), 0);
  EXPECT_EQ(invalid_wake_payload_error().display(), "schema: invalid wake payload");
}

TEST_F(WakeReads, WakeLeaseHeldOnlyByItsOwnerBeforeItsEnd) {
  run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,created_at,"
      "updated_at,lease_owner,lease_until) VALUES('w','r','wake_parent','w','{}','leased',1,1,1,'o',100)");
  auto locked = db->lock_connection();
  EXPECT_EQ(*wake_lease_held(locked.db(), "w", "o", kParentSession, 99), 1);
  EXPECT_EQ(*wake_lease_held(locked.db(), "w", "o", kParentSession, 100), 0);
  EXPECT_EQ(*wake_lease_held(locked.db(), "w", "p", kParentSession, 99), 0);
  vorlith_persistence::session_db::RowId other{};
  EXPECT_EQ(*wake_lease_held(locked.db(), "w", "o", other, 99), 0);
}

TEST_F(WakeReads, PendingUserInputIsTheNewestSinceTheLastAcceptedCommand) {
  auto pending = [&]() -> std::string {
    auto locked = db->lock_connection();
    auto p = pending_user_input_request(locked.db(), "r");
    return p ? *p : "none";
  };
  EXPECT_EQ(pending(), "none");
  event("supervisor_user_input_requested", R"({"question":"one"})");
  event("supervisor_user_input_requested", R"({"question":"two"})");
  EXPECT_EQ(pending(), R"({"question":"two"})");
  event("user_command_accepted", "{}");
  EXPECT_EQ(pending(), "none");
}

TEST(WakeDispatchIds, ExtractionAndMatching) {
  EXPECT_EQ(extract_dispatch_ids(nlohmann::json{{"dispatch_ids", {"a"}}}), nlohmann::json({"a"}));
  EXPECT_EQ(extract_dispatch_ids(nlohmann::json{{"other", 1}}), std::nullopt);
  EXPECT_EQ(extract_dispatch_ids(nlohmann::json::array({1})), std::nullopt);
  EXPECT_TRUE(any_dispatch_matches({"x", "b"}, {"a", "b"}));
  EXPECT_FALSE(any_dispatch_matches({"B"}, {"b"}));
  EXPECT_FALSE(any_dispatch_matches({}, {"b"}));
  EXPECT_FALSE(any_dispatch_matches({"b"}, {}));
  ForkView with, without;
  with.dispatch_id = "d";
  EXPECT_EQ(collect_fork_dispatch_ids({without, with}), std::vector<std::string>{"d"});
}

}  // namespace
