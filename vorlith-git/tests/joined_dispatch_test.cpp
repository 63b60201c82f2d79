// The terminal dispatch of a Flow stage that holds reserved inputs: the
// stage "join" on three validated first stages, its code from the first,
// every input retained under its anchor with the handoff record, its
// attempt worktree on the code input's commit. Over a real session
// database file and a real repository.
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_testkit/joined_flow_stage.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;
using vorlith_testkit::git_in;

// PATH pointing at an empty directory while it lives: any git run fails.
class NoGit {
 public:
  NoGit() : saved_(std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt) {
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
  ~NoGit() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  vorlith_testkit::TempDir empty_{"vorlith-no-git"};
  std::optional<std::string> saved_;
};

class JoinedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(dir_ / "data/sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    stage_ = vorlith_testkit::prepare_joined_stage(
        *db_, *vorlith_platform::canonical_path(dir_.path().string()) + "/source", root_);
    undispatched_ = state();
    ASSERT_TRUE(undispatched_.starts_with("leased 0 ")) << undispatched_;
    manifest_ = sql_row("SELECT manifest_json FROM supervisor_flow_inputs WHERE dispatch_id='d3'");
  }

  std::expected<vorlith_core::types::LaunchBranchPayload, std::string> launch() {
    return vorlith_supervisor::checkout_flow_inputs(*db_, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d3", "o", [] { return false; });
  }

  std::string dispatch() {
    auto launched = launch();
    if (!launched) return launched.error();
    return launched->fork_id == "f3" && launched->dispatch_id == "d3" ? std::string("dispatched")
                                                                      : std::string("another launch");
  }

  std::string sql_row(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto got = vorlith_testkit::sqlite_rows(locked.db(), sql);
    return got.empty() ? std::string("none") : got.front();
  }

  // The launch's status, whether its dispatch started, and the fork's start.
  std::string state() {
    return sql_row(
        "SELECT j.status||' '||(j.dispatch_started_at IS NOT NULL)||' '||COALESCE(f.started_at,'-') FROM "
        "supervisor_jobs j JOIN ensemble_forks f ON f.id=j.fork_id WHERE j.id='job-d3'");
  }

  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }

  // Replaces the reserved manifest by `change` of it, with its digest, as a
  // damaged or foreign store row would hold it.
  void rewrite_manifest(const std::function<void(nlohmann::json&)>& change) {
    auto manifest = nlohmann::json::parse(manifest_);
    change(manifest);
    set_manifest(vorlith_core::json::dump_compact(manifest));
  }
  void set_manifest(const std::string& text) {
    auto locked = db_->lock_connection();
    vorlith_persistence::session_db::Statement update;
    auto bound = vorlith_persistence::session_db::prepare_bound(
        update, locked.db(),
        "UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 WHERE dispatch_id='d3'", text,
        vorlith_core::sha256_hex(text));
    ASSERT_TRUE(bound) << bound.error().display();
    ASSERT_TRUE(update.step());
  }

  std::string input_ref(std::size_t i) {
    auto refs = vorlith_git::flow_input_refs("r", "f3", 1, stage_.anchors);
    EXPECT_TRUE(refs);
    return refs ? refs->at(i).ref : std::string();
  }

  vorlith_testkit::TempDir dir_{"vorlith-joined-dispatch"};
  std::string root_ = dir_ / "profile/supervised-worktrees";
  std::optional<SessionDb> db_;
  vorlith_testkit::JoinedFlowStage stage_;
  std::string undispatched_;
  // The reserved manifest as the fixture left it.
  std::string manifest_;
};

TEST_F(JoinedDispatchTest, AnUntouchedCheckoutReturnsItsPayloadAndStartsOnce) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error();
  auto stored = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(
      sql_row("SELECT payload_json FROM supervisor_jobs WHERE id='job-d3'"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*launched, *stored);
  EXPECT_EQ(launched->fork_id, "f3");
  const std::string dispatched = state();
  EXPECT_TRUE(dispatched.starts_with("leased 1 ")) << dispatched;
  // The fork's clock starts with the first dispatch, at the same instant.
  const std::string first = sql_row("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d3'");
  EXPECT_EQ(sql_row("SELECT started_at FROM ensemble_forks WHERE id='f3'"), first);
  // Again: already started, so the plain path without git, both starts kept.
  {
    NoGit no_git;
    ASSERT_EQ(dispatch(), "dispatched");
  }
  EXPECT_EQ(state(), dispatched);
  EXPECT_EQ(sql_row("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d3'"), first);
}

TEST_F(JoinedDispatchTest, ChangesAreRefusedAndNothingIsDispatched) {
  const std::string& repo = stage_.repo;
  const std::string aside = dir_ / "attempt-1-aside";
  const std::string next_attempt = root_ + "/r/f3/attempt-2";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string expected;
  };
  const Case cases[] = {
      {"the base anchor moved",
       [&] {
         git_in(repo, {"update-ref", "refs/vorlith/flow-runs/r/base", stage_.anchors.at(1)});
       },
       [&] {
         git_in(repo, {"update-ref", "refs/vorlith/flow-runs/r/base", stage_.base});
       },
       "Flow run baseline reference changed before dispatch"},
      {"input-0's anchor deleted",
       [&] {
         git_in(repo, {"update-ref", "-d", input_ref(0)});
       },
       [&] {
         git_in(repo, {"update-ref", input_ref(0), stage_.anchors.at(0)});
       },
       "Flow input or handoff reference changed before dispatch"},
      {"a retained input's anchor on another input",
       [&] {
         git_in(repo, {"update-ref", input_ref(2), stage_.anchors.at(1)});
       },
       [&] {
         git_in(repo, {"update-ref", input_ref(2), stage_.anchors.at(2)});
       },
       "Flow input or handoff reference changed before dispatch"},
      {"the handoff anchor deleted",
       [&] {
         git_in(repo, {"update-ref", "-d", vorlith_git::flow_handoff_ref("r", "f3", 1)});
       },
       [&] {
         // The record is the one the fixture anchored; put it back the way
         // it was reserved.
         auto read = vorlith_core::record::from_text<vorlith_supervisor::FlowInputManifest>(manifest_);
         ASSERT_TRUE(read);
         auto handoff = vorlith_supervisor::build_flow_handoff(*read, vorlith_core::sha256_hex(manifest_));
         ASSERT_TRUE(handoff && *handoff);
         auto supervision = vorlith_git::GitSupervision::start([] { return false; }, std::chrono::minutes(5));
         ASSERT_TRUE(supervision);
         auto ok = vorlith_git::reserve_flow_input_anchors(repo, "r", "f3", 1, stage_.anchors, (*handoff)->record,
                                                           *supervision);
         ASSERT_TRUE(ok) << ok.error();
       },
       "Flow input or handoff reference changed before dispatch"},
      {"the source resolves elsewhere",
       [&] {
         fs::rename(repo, repo + "-moved");
         fs::create_directory_symlink(repo + "-moved", repo);
       },
       [&] {
         fs::remove(repo);
         fs::rename(repo + "-moved", repo);
       },
       "Flow source changed before dispatch"},
      // The fork's recorded cwd now leads to the worktree of its next
      // attempt: a real worktree of the same repository, on its own attempt
      // branch (the store still records the same path, so only git can
      // tell).
      {"the fork's cwd is another attempt's worktree",
       [&] {
         git_in(repo, {"worktree", "add", "-q", "-b", vorlith_git::attempt_branch("r", "f3", 2), next_attempt,
                       stage_.input_commit});
         fs::rename(stage_.worktree, aside);
         fs::create_directory_symlink(next_attempt, stage_.worktree);
       },
       [&] {
         fs::remove(stage_.worktree);
         fs::rename(aside, stage_.worktree);
         git_in(repo, {"worktree", "remove", "--force", next_attempt});
       },
       "Flow checkout identity changed before dispatch"},
      {"the worktree's HEAD on another input's commit",
       [&] {
         git_in(stage_.worktree, {"reset", "-q", "--hard", stage_.anchors.at(1)});
       },
       [&] {
         git_in(stage_.worktree, {"reset", "-q", "--hard", stage_.input_commit});
       },
       "Flow worktree HEAD differs from its reserved input"},
      {"an input's file of the checkout changed",
       [&] { vorlith_testkit::write_file(stage_.worktree + "/sub/a.txt", "b\n"); },
       [&] { vorlith_testkit::write_file(stage_.worktree + "/sub/a.txt", "a\n"); },
       "existing Flow input content changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(dispatch(), c.expected);
    EXPECT_EQ(state(), undispatched_);
    c.repair();
  }
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_TRUE(state().starts_with("leased 1 ")) << state();
}

// Receipts whose inputs name two code inputs or another source, or that
// carry no context version, never reach git: the store compares the
// reservation with the upstreams it names and the launch's prompt with the
// one the reservation renders, and refuses them first; the launch stays
// undispatched.
TEST_F(JoinedDispatchTest, ReceiptsTheStoreNoLongerVouchesForAreRefusedBeforeAnyGit) {
  const std::string stale = "integrity: Flow dependencies: stage input version is stale or launch identity changed";
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"two code inputs", [](nlohmann::json& m) { m["inputs"][1]["is_code_input"] = true; }},
      {"an input of another source checkout",
       [&](nlohmann::json& m) { m["inputs"][2]["source_cwd"] = dir_.path().string() + "/elsewhere"; }},
      {"an input on another baseline", [&](nlohmann::json& m) { m["inputs"][1]["base_oid"] = stage_.anchors.at(0); }},
      // Every reservation carries a context version; without one the
      // stage's launch prompt can no longer be rebuilt from the manifest.
      {"no context version",
       [](nlohmann::json& m) {
         m.erase("context_version");
         m.erase("worker_scope");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_manifest(c.change);
    {
      NoGit no_git;
      EXPECT_EQ(dispatch(), stale);
    }
    EXPECT_EQ(state(), undispatched_);
  }
  set_manifest(manifest_);
  ASSERT_EQ(dispatch(), "dispatched");
}

}  // namespace
