// vorlith-tests: one thread
// The launch binding on a real session database file: marking the leased
// launch dispatched (repeated, refused, with a steer frozen, for a flow
// stage whose clock starts once) and the flow checkout's re-check before
// dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/dispatch/machine_launch.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"

namespace {

using namespace machine_test;
using vorlith_supervisor::FlowInputCheckout;
using Rows = std::vector<std::string>;

// Every refusal this file provokes from `begin_machine_launch` gives this one text, whether the
// lease, the owner, the worktree or the job is at fault. The text alone can't tell the causes
// apart, so the refusal table changes one thing at a time.
const std::string kLeaseText = "schema: launch lease expired or payload invalid";

// Runs `begin_machine_launch` in an immediate transaction of its own, as
// its callers do: a failure rolls back whatever it wrote.
std::string begin(sdb::SessionDb& db, std::string_view job, std::string_view owner, std::int64_t now,
                  std::string* prompt = nullptr) {
  auto locked = db.lock_connection();
  std::string result;
  auto done = sdb::run_in_transaction(locked.db(), sdb::TransactionKind::Immediate, [&]() -> sdb::DbResult<void> {
    auto payload = vorlith_supervisor::begin_machine_launch(locked.db(), job, owner, now);
    if (!payload) return std::unexpected(payload.error());
    result = vorlith_core::record::to_text(*payload);
    if (prompt) *prompt = payload->prompt;
    return {};
  });
  // `result` is filled inside the transaction but handed out only if the transaction as a whole
  // succeeded. Otherwise the caller gets the error's text, so a test can compare both outcomes as
  // plain strings.
  return done ? result : done.error().display();
}

class MachineLaunch : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // Each test needs a launch that has not begun. With a dispatch mark already set, the first
    // `begin` would behave as a repeat and keep the old time.
    run("UPDATE supervisor_jobs SET dispatch_started_at=NULL WHERE id='job-d0'");
  }
  std::string begin_now(std::int64_t now) { return begin(*db, "job-d0", kGeneration, now); }
  // Gives the dispatch mark and the update time as `mark|updated`. The COALESCE is needed because
  // joining NULL with `||` gives NULL in SQL, which would lose the update time as well.
  std::string job_row() {
    return rows(*db, "SELECT COALESCE(dispatch_started_at,'-')||'|'||updated_at FROM supervisor_jobs WHERE "
                     "id='job-d0'")
        .at(0);
  }
};

TEST_F(MachineLaunch, BeginningTwiceKeepsTheFirstDispatch) {
  const std::int64_t now = sdb::unix_time_ms();
  const auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0);
  const auto started = rows(*db, "SELECT COALESCE(started_at,'-') FROM ensemble_forks WHERE id='f0'");
  auto first = begin_now(now);
  // Compared as parsed JSON, because the returned text is serialised anew and may differ from the
  // stored column in key order or spacing without differing in content.
  EXPECT_EQ(nlohmann::json::parse(first), nlohmann::json::parse(payload));
  EXPECT_EQ(job_row(), std::to_string(now) + "|" + std::to_string(now));
  EXPECT_EQ(begin_now(now + 10), first);
  // The repeat at `now + 10` still writes the row, but only `updated_at` moves. The dispatch mark
  // stays at `now`, the time of the first call.
  EXPECT_EQ(job_row(), std::to_string(now) + "|" + std::to_string(now + 10));
  // An ordinary run's fork has no flow clock to start.
  EXPECT_EQ(rows(*db, "SELECT COALESCE(started_at,'-') FROM ensemble_forks WHERE id='f0'"), started);
}

TEST_F(MachineLaunch, ASteerAcceptedBeforeIsFrozenIntoTheLaunch) {
  // The steer takes the next sequence number of run `r`. The row's own `fork_id` is NULL; the fork
  // it is meant for is named only inside the payload's `direction`.
  run("INSERT INTO supervisor_events(run_id,fork_id,seq,kind,payload_json,occurred_at) SELECT 'r',NULL,MAX(seq)+1,"
      "'user_command_accepted',json_object('request_id','q1','direction',json_object('operation','steer',"
      "'instruction','look at the tests','fork_id','f0')),1 FROM supervisor_events WHERE run_id='r'");
  // Read before the launch begins, so this is the steer's own sequence number. The requirement row
  // must name exactly this event as the last one it covers.
  const auto through = rows(*db, "SELECT MAX(seq) FROM supervisor_events WHERE run_id='r'").at(0);
  std::string prompt;
  // An error text would not contain the instruction, so finding it also shows that the launch was
  // begun.
  ASSERT_NE(begin(*db, "job-d0", kGeneration, sdb::unix_time_ms(), &prompt).find("look at the tests"),
            std::string::npos);
  EXPECT_EQ(rows(*db, "SELECT through_seq FROM supervisor_launch_requirements WHERE launch_job_id='job-d0'"),
            Rows{through});
  // The payload text could hold the instruction in some other field, so the prompt is checked
  // separately.
  EXPECT_NE(prompt.find("look at the tests"), std::string::npos);
}

TEST_F(MachineLaunch, ALaunchNotReadyForDispatchIsRefusedAndNothingIsWritten) {
  const std::int64_t now = sdb::unix_time_ms();
  // One way for a launch to be unready. `setup` breaks a single precondition in the fork's row and
  // `undo` restores it, so the next case starts from a valid launch. The first two cases leave
  // both empty and vary the time or the owner passed in instead.
  struct Case {
    std::string name;
    std::string setup;
    std::string undo;
    std::int64_t at;
    std::string owner;
  } cases[] = {
      {"lease ended", "", "", now + 700'000, std::string(kGeneration)},
      {"other owner", "", "", now, "machine-host-other"},
      {"no worktree", "UPDATE ensemble_forks SET cwd=source_cwd WHERE id='f0'",
       "UPDATE ensemble_forks SET cwd='/wt/f0' WHERE id='f0'", now, std::string(kGeneration)},
      {"not materialised", "UPDATE ensemble_forks SET worktree_materialized_at=NULL WHERE id='f0'",
       "UPDATE ensemble_forks SET worktree_materialized_at=1500 WHERE id='f0'", now, std::string(kGeneration)},
      {"no base", "UPDATE ensemble_forks SET base_oid=NULL WHERE id='f0'",
       "UPDATE ensemble_forks SET base_oid='" + std::string(kBaseOid) + "' WHERE id='f0'", now,
       std::string(kGeneration)},
      {"superseded", "UPDATE ensemble_forks SET attempt=2 WHERE id='f0'",
       "UPDATE ensemble_forks SET attempt=1 WHERE id='f0'", now, std::string(kGeneration)},
  };
  // One snapshot serves all the cases, since a refusal must leave the job row alone and the setups
  // touch only `ensemble_forks`.
  const auto job = job_row();
  const auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(*db, c.setup);
    EXPECT_EQ(begin(*db, "job-d0", c.owner, c.at), kLeaseText);
    EXPECT_EQ(job_row(), job);
    EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'"), payload);
    EXPECT_TRUE(rows(*db, "SELECT 1 FROM supervisor_launch_requirements").empty());
    if (!c.undo.empty()) exec(*db, c.undo);
  }
  // A job id that does not exist is refused with the same text, not with a missing-row error.
  EXPECT_EQ(begin(*db, "job-none", kGeneration, now), kLeaseText);

  // A steer frozen before the dispatch mark failed is rolled back with it.
  run("INSERT INTO supervisor_events(run_id,fork_id,seq,kind,payload_json,occurred_at) SELECT 'r',NULL,MAX(seq)+1,"
      "'user_command_accepted',json_object('request_id','q1','direction',json_object('operation','steer',"
      "'instruction','steer','fork_id','f0')),1 FROM supervisor_events WHERE run_id='r'");
  // Index 3 is the "not materialised" case. A case inserted before it in the table would shift
  // this index and the one used for the undo below.
  exec(*db, cases[3].setup);
  EXPECT_EQ(begin_now(now), kLeaseText);
  EXPECT_TRUE(rows(*db, "SELECT 1 FROM supervisor_launch_requirements").empty());
  // The payload is compared too, because a frozen steer changes the launch's prompt as well as
  // adding a requirement row. Both must be gone after the rollback.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'"), payload);
  exec(*db, cases[3].undo);
  // With the worktree mark restored, the same call is no longer refused, so the missing mark was
  // what held the launch back and the refusal left nothing that blocks a retry.
  EXPECT_NE(begin_now(now), kLeaseText);
}

TEST_F(MachineLaunch, AnOrdinaryLaunchHasNoCheckoutToChange) {
  auto locked = db->lock_connection();
  EXPECT_EQ(outcome(vorlith_supervisor::verify_flow_checkout_before_dispatch(locked.db(), "job-d0", std::nullopt)),
            "ok");
  // A checkout that was seen while the job has none counts as a change as well. Presence is
  // compared, not only the fields.
  FlowInputCheckout seen;
  seen.cwd = "/wt/f0";
  EXPECT_EQ(outcome(vorlith_supervisor::verify_flow_checkout_before_dispatch(locked.db(), "job-d0", seen)),
            "integrity: Flow dependencies: Flow checkout changed during pre-dispatch verification");
}

TEST(FlowCheckout, EveryFieldCounts) {
  FlowInputCheckout base;
  base.input.manifest.run_id = "r";
  base.input.manifest_sha256 = std::string(64, 'a');
  base.input.materialized_commit_oid = std::string(40, 'c');
  base.cwd = "/wt/f1";
  base.source_cwd = "/src";
  base.git_common_dir = "/src/.git";
  base.base_oid = std::string(40, 'b');
  // The base must equal itself first. Otherwise the inequalities below would prove nothing about
  // the field each one changes.
  EXPECT_TRUE(vorlith_supervisor::same_flow_input_checkout(base, base));
  // Each entry alters one field and leaves the rest equal, so a field dropped from the comparison
  // makes one entry fail. The third entry clears an optional, which checks present against absent.
  // A new field in the comparison needs an entry of its own here.
  std::vector<std::function<void(FlowInputCheckout&)>> changes{
      [](auto& c) { c.input.manifest.fork_id = "f2"; },
      [](auto& c) { c.input.manifest_sha256 = std::string(64, 'e'); },
      [](auto& c) { c.input.materialized_commit_oid.reset(); },
      [](auto& c) { c.cwd = "/wt/other"; },
      [](auto& c) { c.source_cwd = "/elsewhere"; },
      [](auto& c) { c.git_common_dir = "/elsewhere/.git"; },
      [](auto& c) { c.base_oid = std::string(40, 'd'); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each round keeps the changes from adding up, which would hide a field that is
    // not compared.
    auto changed = base;
    changes[i](changed);
    // The index names the failing change, counted from 0: a failure showing 4 means `source_cwd`
    // is not compared.
    EXPECT_FALSE(vorlith_supervisor::same_flow_input_checkout(base, changed)) << i;
  }
}

// A flow run's first stage, carried through its worktree steps as the git
// layer does, then dispatched.
class FlowMachineLaunch : public ::testing::Test {
 protected:
  FlowMachineLaunch() : dir("vorlith-machine-flow") {}
  // The steps run in the order of a real launch: create the run, reserve the inputs, lease the
  // job, bind the source, record the worktree, mark it materialised. Each one is asserted, so a
  // failing step stops the setup there instead of surfacing later as a puzzling refusal.
  void SetUp() override {
    auto opened = sdb::SessionDb::open(dir.path() / "data" / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    exec(*db, kParentSeed);
    auto created = vorlith_supervisor::create_supervised_run(
        *db,
        supervisor_test::flow_run_request(
            supervisor_test::preset_contract(vorlith_supervisor::flow_contract::peer_review_preset_document())),
        1000);
    ASSERT_TRUE(created) << created.error().display();
    {
      // The stage's inputs are reserved at its claim, before the lease.
      auto locked = db->lock_connection();
      auto reserved = sdb::run_in_transaction(locked.db(), sdb::TransactionKind::Immediate,
                                              [&]() -> sdb::DbResult<void> {
                                                auto ready = vorlith_supervisor::reserve_flow_inputs(locked.db(),
                                                                                                     "job-d0", 1100);
                                                // Two outcomes are told apart here. An error rolls
                                                // the reservation back and stops the setup, while a
                                                // `false` result is only noted as a test failure.
                                                if (!ready) return std::unexpected(ready.error());
                                                EXPECT_TRUE(*ready);
                                                return {};
                                              });
      ASSERT_TRUE(reserved) << reserved.error().display();
    }
    // The worktree steps below take an owner but no time, so the lease end is set from the real
    // clock, 600,000 ms ahead, and not from small fixed times such as the 1000 and 1100 above.
    const auto until = sdb::unix_time_ms() + 600'000;
    // The owner `o` must match the one passed to the worktree steps and to `begin` in the tests.
    run_bound(*db, "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?1 WHERE id='job-d0'",
              until);
    auto bound = vorlith_supervisor::bind_launch_source_identity(*db, "job-d0", "o", "/src", std::string(40, 'b'),
                                                                 "/src/.git");
    ASSERT_TRUE(bound) << bound.error().display();
    auto placed = vorlith_supervisor::record_launch_worktree(*db, "job-d0", "o", "/wt/f0");
    ASSERT_TRUE(placed) << placed.error().display();
    auto marked = vorlith_supervisor::mark_worktree_materialized(*db, "job-d0", "o", "/wt/f0");
    ASSERT_TRUE(marked) << marked.error().display();
    // The commit is the same forty `b` characters that were bound as the base above. It is written
    // directly, since no call in this setup stores it.
    run_bound(*db, "UPDATE supervisor_flow_inputs SET materialized_commit_oid=?1 WHERE dispatch_id='d0'",
              std::string(40, 'b'));
  }
  // Declared before `db`, so it is destroyed after it: the database is closed before its directory
  // goes away.
  vorlith_testkit::TempDir dir;
  std::optional<sdb::SessionDb> db;
};

TEST_F(FlowMachineLaunch, TheStageClockStartsAtTheFirstDispatchOnly) {
  const std::int64_t now = sdb::unix_time_ms();
  const auto first = begin(*db, "job-d0", "o", now);
  ASSERT_NE(first.find("\"dispatch_id\":\"d0\""), std::string::npos) << first;
  EXPECT_EQ(begin(*db, "job-d0", "o", now + 50), first);
  // Both clocks come back in one row, and both must show `now`, not `now + 50`: the fork's start
  // and the job's dispatch mark are set by the first call and kept by the second.
  EXPECT_EQ(rows(*db, "SELECT started_at||'|'||(SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0') "
                      "FROM ensemble_forks WHERE id='f0'"),
            Rows{std::to_string(now) + "|" + std::to_string(now)});
}

TEST_F(FlowMachineLaunch, TheCheckoutMustBeTheOneSeen) {
  const std::string changed = "integrity: Flow dependencies: Flow checkout changed during pre-dispatch verification";
  auto locked = db->lock_connection();
  auto seen = vorlith_supervisor::load_flow_input_checkout(locked.db(), "job-d0");
  ASSERT_TRUE(seen) << seen.error().display();
  // The loader has two layers. The line above rules out an error, and this one rules out a job
  // without a checkout, which would make the reads below invalid.
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->cwd, "/wt/f0");
  using vorlith_supervisor::verify_flow_checkout_before_dispatch;
  EXPECT_EQ(outcome(verify_flow_checkout_before_dispatch(locked.db(), "job-d0", *seen)), "ok");
  // The mirror of the ordinary launch: here the job has a checkout, so having seen none is a
  // change.
  EXPECT_EQ(outcome(verify_flow_checkout_before_dispatch(locked.db(), "job-d0", std::nullopt)), changed);
  auto moved = **seen;
  // Only the base commit differs while the paths stay equal, so a check of the directory alone
  // would miss this change.
  moved.base_oid = std::string(40, 'c');
  EXPECT_EQ(outcome(verify_flow_checkout_before_dispatch(locked.db(), "job-d0", moved)), changed);
}

}  // namespace
