/*
 * Runs create_deterministic_worktree against a real git repository and a real session database,
 * both in a temporary directory. A test calls prepare(), which commits the repository and hands
 * its source directory to open_store(); that fills db_ and recorded_, which create() then needs.
 * The job id job-d0 and the owner o are literals that the lease, the identity binding and the
 * launch context have to agree on.
 */
#pragma once
// What the tests of attempt worktrees share: a source repository with a
// committed sub/dir, an owned root beside it, a session database file with
// the launch of fork f0 of run r leased by SQL as the backend's claim would
// and bound to the repository, and the two launch contexts over it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "supervised_test_support.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace worktree_test {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

// The launch job's store calls, as the backend makes them.
class StoreLaunch : public vorlith_git::LaunchJobContext, public vorlith_git::MaterializationContext {
 public:
  // The database is held by reference and has to outlive this object; the job id and owner are
  // kept as own copies.
  StoreLaunch(const SessionDb& db, std::string job, std::string owner)
      : db_(db), job_(std::move(job)), owner_(std::move(owner)) {}

  std::expected<vorlith_core::types::LaunchBranchPayload, std::string> record_worktree(
      std::string_view cwd) override {
    // The contexts report failures as plain text, so a store error is reduced to its display
    // string here.
    auto stored = vorlith_supervisor::record_launch_worktree(db_, job_, owner_, cwd);
    if (!stored) return std::unexpected(stored.error().display());
    return std::move(*stored);
  }

  std::expected<void, std::string> mark_materialized(std::string_view cwd) override {
    auto marked = vorlith_supervisor::mark_worktree_materialized(db_, job_, owner_, cwd);
    if (!marked) return std::unexpected(marked.error().display());
    return {};
  }

 private:
  const SessionDb& db_;
  std::string job_;
  std::string owner_;
};

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WorktreeFixture : public ::testing::Test {
 protected:
  // `source_below` is the source cwd below the repository root.
  void prepare(const std::string& source_below = "") {
    vorlith_testkit::init_git_repo(repo_);
    vorlith_testkit::write_file(repo_ + "/sub/dir/file.txt", "kept\n");
    vorlith_testkit::commit_all(repo_, "base");
    base_ = supervised_test::trimmed(supervised_test::git_out(repo_, {"rev-parse", "HEAD"}));
    // With "sub/dir" the source is repo_ + "/sub/dir", which the commit already holds; any other
    // name becomes a new, uncommitted directory on the next line.
    source_ = source_below.empty() ? repo_ : repo_ + "/" + source_below;
    fs::create_directories(source_);
    open_store(source_);
  }

  // A failed ASSERT_TRUE returns from this function only, which is why it returns void; the caller
  // carries on.
  void open_store(const std::string& source) {
    auto opened = SessionDb::open(db_path());
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    exec(vorlith_testkit::kSupervisedParentSeed);
    auto run = vorlith_testkit::one_fork_run(*vorlith_platform::canonical_path(source));
    auto created = vorlith_supervisor::create_supervised_run(*db_, run);
    ASSERT_TRUE(created) << created.error().display();
    // The lease ends 3,600,000 ms, one hour, from now, so it does not run out during a test. It
    // comes after the run is created, because an UPDATE that matches no row still succeeds.
    lease(now_ms() + 3'600'000);

    auto identity = vorlith_git::resolve_source_identity(source);
    ASSERT_TRUE(identity) << identity.error();
    recorded_ = *identity;
    auto bound = vorlith_supervisor::bind_launch_source_identity(*db_, "job-d0", "o", recorded_.source_cwd,
                                                                 recorded_.head_oid, recorded_.git_common_dir);
    ASSERT_TRUE(bound) << bound.error().display();
  }

  void lease(std::int64_t until) {
    exec("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=" + std::to_string(until) +
         " WHERE id='job-d0'");
  }

  void exec(const std::string& sql) {
    // Held until the function returns, so the batch runs under the connection lock.
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db_->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }

  // Taking the database as a parameter lets a test launch through another handle; the one
  // StoreLaunch serves as both contexts.
  std::expected<vorlith_git::CreatedWorktree, std::string> create(const SessionDb& db, std::uint64_t attempt = 1) {
    StoreLaunch launch(db, "job-d0", "o");
    return vorlith_git::create_deterministic_worktree(recorded_, root_, "r", "f0", attempt, launch, launch);
  }
  std::expected<vorlith_git::CreatedWorktree, std::string> create() { return create(*db_); }

  // The attempt directory of attempt 1 under the canonical owned root.
  std::string attempt_dir() {
    // The root has to exist before its canonical path is taken, so calling this creates it.
    fs::create_directories(root_);
    return *vorlith_platform::canonical_path(root_) + "/r/f0/attempt-1";
  }

  // The worktree paths git lists for the source repository.
  std::vector<std::string> worktrees() {
    std::vector<std::string> paths;
    auto listing = supervised_test::git_out(repo_, {"worktree", "list", "--porcelain"});
    std::size_t at = 0;
    while ((at = listing.find("worktree ", at)) != std::string::npos) {
      auto end = listing.find('\n', at);
      // "worktree " is 9 characters long: for "worktree /tmp/source\n" at 0, end is 20 and the 11
      // characters from 9 give "/tmp/source".
      paths.push_back(listing.substr(at + 9, end - at - 9));
      at = end;
    }
    return paths;
  }

  std::string db_path() const { return dir_ / "data/sessions.db"; }

  // Declared first because repo_, root_ and db_path() build on it; it is also destroyed last,
  // after db_.
  vorlith_testkit::TempDir dir_{"vorlith-attempt-worktree"};
  std::string repo_ = *vorlith_platform::canonical_path(dir_.path().string()) + "/source";
  std::string root_ = dir_ / "profile/supervised-worktrees";
  std::string source_;
  std::string base_;
  vorlith_git::SourceRepository recorded_;
  std::optional<SessionDb> db_;
};

}  // namespace worktree_test
