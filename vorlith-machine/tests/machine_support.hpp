#pragma once
// The fixture every machine journal test starts from: a session database
// file of its own holding a supervised run whose codex fork is ready for
// dispatch (its worktree materialized apart from its source), its launch
// job leased by the machine runtime's host generation, and the attempt
// inserted as the machine runtime inserts it (phase preparing, the job's
// payload text, the prompt's digest).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
// The supervisor store tests' seeding and reading helpers.
#include "support.hpp"

namespace machine_test {

namespace sdb = vorlith_persistence::session_db;

using supervisor_test::exec;
using supervisor_test::kParentSeed;
using supervisor_test::kParentSession;
using supervisor_test::rows;
using supervisor_test::run_bound;

template <class T>
std::string outcome(const sdb::DbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// How the machine dispatch's integrity refusals begin.
inline const std::string kRefused = "integrity: machine dispatch: ";
// Ends a crash test's other process where it stands, with nothing flushed.
inline void end_process() { ::_exit(42); }

inline constexpr std::string_view kGeneration = "machine-host-6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
// Who claimed a launch job before the machine runtime admits it.
inline constexpr std::string_view kClaimant = "claim-1";
inline constexpr std::string_view kBaseOid = "0123456789abcdef0123456789abcdef01234567";

// A run `run_id` of the parent session with `forks` codex forks: fork
// "{p}f{k}", tile "{p}t{k}", dispatch "{p}d{k}", source "/src", where {p}
// is empty for run "r" and "{run_id}-" otherwise.
inline vorlith_supervisor::SupervisedRunRequest run_request(const std::string& run_id, std::size_t forks) {
  return supervisor_test::supervised_run_request(run_id, forks);
}

// The payload of a branch_followup job of fork "f0", dispatch "d0".
inline std::string followup_payload(std::string_view instruction = "also add tests") {
  vorlith_supervisor::ControlBranchFollowup followup;
  followup.run_id = "r";
  followup.fork_id = "f0";
  followup.attempt = 1;
  followup.dispatch_id = "d0";
  followup.tile_id = "t0";
  followup.agent_type = "codex";
  followup.instruction = std::string(instruction);
  return vorlith_supervisor::SupervisorControlPayload{followup}.serialize();
}

class MachineFixture : public ::testing::Test {
 protected:
  MachineFixture() : dir("vorlith-machine") {}

  void SetUp() override {
    open();
    exec(*db, kParentSeed);
    add_run("r", 1);
    dispatch("d0");
  }

  void open() {
    auto opened = sdb::SessionDb::open(path());
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }

  std::filesystem::path path() const { return dir.path() / "data" / "sessions.db"; }

  template <class... Values>
  void run(std::string_view sql, const Values&... values) {
    run_bound(*db, sql, values...);
  }

  void add_run(const std::string& run_id, std::size_t forks) {
    auto created = vorlith_supervisor::create_supervised_run(*db, run_request(run_id, forks), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Makes the fork of `dispatch_id` ready (its worktree "/wt/{fork}" apart
  // from the source, its base and common directory set), leases its launch
  // job to the host generation and inserts the attempt in phase preparing.
  void dispatch(const std::string& dispatch_id, std::int64_t updated_at = 2000) {
    auto fork = rows(*db, "SELECT id FROM ensemble_forks WHERE dispatch_id='" + dispatch_id + "'");
    ASSERT_EQ(fork.size(), 1u);
    const std::string worktree = "/wt/" + fork[0];
    run("UPDATE ensemble_forks SET cwd=?1,source_cwd='/src',base_oid=?2,git_common_dir='/src/.git',"
        "worktree_materialized_at=1500,status='running' WHERE dispatch_id=?3",
        worktree, kBaseOid, dispatch_id);
    const std::string job_id = "job-" + dispatch_id;
    auto job_payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='" + job_id + "'");
    ASSERT_EQ(job_payload.size(), 1u);
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(job_payload[0]);
    ASSERT_TRUE(launch);
    launch->cwd = worktree;
    const std::string payload = vorlith_supervisor::encode_launch_branch_payload(*launch);
    run("UPDATE supervisor_jobs SET payload_json=?1,status='leased',lease_owner=?2,lease_until=?3,"
        "dispatch_started_at=1800,attempts=1 WHERE id=?4",
        payload, kGeneration, sdb::unix_time_ms() + 600'000, job_id);
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
        "prompt_sha256,phase,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?5,?6,?7,'preparing',?8,?8)",
        dispatch_id, job_id, launch->run_id, launch->fork_id, kGeneration, payload,
        vorlith_core::sha256_hex(launch->prompt), updated_at);
  }

  // A launch job of `dispatch_id` leased to `claimant`, its fork ready for
  // dispatch and nothing dispatched yet: as a claim leaves it.
  void lease_launch(const std::string& dispatch_id, std::string_view claimant = kClaimant) {
    auto fork = rows(*db, "SELECT id FROM ensemble_forks WHERE dispatch_id='" + dispatch_id + "'");
    ASSERT_EQ(fork.size(), 1u);
    const std::string worktree = "/wt/" + fork[0];
    run("UPDATE ensemble_forks SET cwd=?1,source_cwd='/src',base_oid=?2,git_common_dir='/src/.git',"
        "worktree_materialized_at=1500,status='running' WHERE dispatch_id=?3",
        worktree, kBaseOid, dispatch_id);
    const std::string job_id = "job-" + dispatch_id;
    auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='" + job_id + "'");
    ASSERT_EQ(payload.size(), 1u);
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload[0]);
    ASSERT_TRUE(launch);
    launch->cwd = worktree;
    run("UPDATE supervisor_jobs SET payload_json=?1,status='leased',lease_owner=?2,lease_until=?3,"
        "dispatch_started_at=NULL,attempts=1 WHERE id=?4",
        vorlith_supervisor::encode_launch_branch_payload(*launch), claimant, sdb::unix_time_ms() + 600'000, job_id);
  }

  // Moves the launch of d0 into `cwd`, as the worktree step would have.
  void relocate(const std::string& cwd) {
    auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0);
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload);
    ASSERT_TRUE(launch);
    launch->cwd = cwd;
    const std::string text = vorlith_supervisor::encode_launch_branch_payload(*launch);
    run("UPDATE ensemble_forks SET cwd=?1 WHERE dispatch_id='d0'", cwd);
    run("UPDATE supervisor_jobs SET payload_json=?1 WHERE id='job-d0'", text);
    run("UPDATE machine_attempts SET payload_json=?1 WHERE dispatch_id='d0'", text);
  }

  // Pending control jobs of fork "f0" for dispatch "d0".
  void followup_job(const std::string& id, std::int64_t created_at = 1000, std::string_view instruction = "more") {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "created_at,updated_at) VALUES(?1,'r','f0','branch_followup',?1,?2,'pending',0,1000,?3,?3)",
        id, followup_payload(instruction), created_at);
  }
  void cancel_job(const std::string& id = "cx", std::int64_t created_at = 1000) {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?1,?2,'pending',0,1000,?3,?3)",
        id, vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), created_at);
  }
  void set_phase(std::string_view phase, const std::string& dispatch_id = "d0") {
    run("UPDATE machine_attempts SET phase=?1 WHERE dispatch_id=?2", phase, dispatch_id);
  }
  void set_thread(std::optional<std::string_view> thread, const std::string& dispatch_id = "d0") {
    run("UPDATE machine_attempts SET thread_id=?1 WHERE dispatch_id=?2", thread, dispatch_id);
  }
  void set_turn(std::optional<std::string_view> turn, const std::string& dispatch_id = "d0") {
    run("UPDATE machine_attempts SET turn_id=?1 WHERE dispatch_id=?2", turn, dispatch_id);
  }
  // Thread "th", turn "tu", running: where a turn's messages arrive.
  void start_turn(const std::string& dispatch_id = "d0") {
    set_thread(std::string_view("th-" + dispatch_id), dispatch_id);
    set_turn(std::string_view("tu"), dispatch_id);
    set_phase("running", dispatch_id);
  }

  vorlith_testkit::TempDir dir;
  std::optional<sdb::SessionDb> db;
};

}  // namespace machine_test
