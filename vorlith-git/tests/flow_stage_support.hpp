#pragma once
// The first stage of a registered peer-review flow over a real repository,
// ready for its launch's dispatch: run "r" of the parent session, fork "f0"
// (tile "t0", dispatch "d0") whose launch "job-d0" is leased to "o" as the
// backend's claim leaves it, its inputs reserved (none: it starts from the
// baseline), its attempt worktree created and recorded, the run's base
// anchor reserved, and the materialisation receipt naming the baseline.
// Shared by the dispatch tests of the git layer and of the host.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../vorlith-supervisor/tests/support.hpp"
#include "platform/path.hpp"
#include "supervised_test_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "worktree_test_support.hpp"

namespace flow_stage_test {

struct FlowStage {
  std::string repo;      // the source repository, canonical
  std::string base;      // its committed baseline
  std::string worktree;  // the stage's attempt worktree
  vorlith_git::SourceRepository recorded;
};

// Makes the repository at `repo` (a path whose parent exists) and the stage
// of it in `db`, with attempt worktrees under `root`; fills `out`. The
// flow is the peer-review preset unless `contract` is given.
inline void prepare_first_stage(
    const vorlith_persistence::session_db::SessionDb& db, const std::string& repo, const std::string& root,
    FlowStage& out, std::optional<vorlith_supervisor::flow_contract::FlowGraphContract> contract = std::nullopt) {
  using vorlith_testkit::git_in;
  vorlith_testkit::init_git_repo(repo);
  git_in(repo, {"config", "user.name", "Flow Test"});
  git_in(repo, {"config", "user.email", "flow@example.invalid"});
  vorlith_testkit::write_file(repo + "/sub/file.txt", "kept\n");
  vorlith_testkit::commit_all(repo, "base");
  out.repo = *vorlith_platform::canonical_path(repo);
  out.base = supervised_test::trimmed(supervised_test::git_out(out.repo, {"rev-parse", "HEAD"}));

  auto exec = [&db](const std::string& sql) {
    auto locked = db.lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  };
  exec(vorlith_testkit::kSupervisedParentSeed);
  auto created = vorlith_supervisor::create_supervised_run(
      db, vorlith_testkit::flow_run(
              contract ? *contract
                       : supervisor_test::preset_contract(vorlith_supervisor::flow_contract::peer_review_preset_document()),
              out.repo));
  ASSERT_TRUE(created) << created.error().display();
  exec("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=" +
       std::to_string(worktree_test::now_ms() + 3'600'000) + " WHERE id='job-d0'");
  {
    auto locked = db.lock_connection();
    auto reserved = vorlith_supervisor::reserve_flow_inputs(locked.db(), "job-d0", worktree_test::now_ms());
    ASSERT_TRUE(reserved) << reserved.error().display();
  }
  auto identity = vorlith_git::resolve_source_identity(out.repo);
  ASSERT_TRUE(identity) << identity.error();
  out.recorded = *identity;
  auto bound = vorlith_supervisor::bind_launch_source_identity(db, "job-d0", "o", out.recorded.source_cwd,
                                                               out.recorded.head_oid, out.recorded.git_common_dir);
  ASSERT_TRUE(bound) << bound.error().display();
  worktree_test::StoreLaunch launch(db, "job-d0", "o");
  auto worktree = vorlith_git::create_deterministic_worktree(out.recorded, root, "r", "f0", 1, launch, launch);
  ASSERT_TRUE(worktree) << worktree.error();
  out.worktree = *vorlith_platform::canonical_path(root) + "/r/f0/attempt-1";
  auto supervision = supervised_test::supervision_for(std::chrono::minutes(5));
  auto anchored = vorlith_git::reserve_flow_run_base(out.repo, "r", out.base, supervision);
  ASSERT_TRUE(anchored) << anchored.error();
  exec("UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + out.base + "' WHERE fork_id='f0'");
}

}  // namespace flow_stage_test
