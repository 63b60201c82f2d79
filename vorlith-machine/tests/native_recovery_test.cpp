// vorlith-tests: one thread
// Recovery after a restart over real git repositories and a real session
// database: the checkout check that proves a fork's working directory is
// still its attempt's worktree apart from the source checkout, and the
// recovery task that records a failed proof or hands the attempt on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "machine_support.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/recovery_task.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
namespace rv = vorlith_machine::machine_runtime::recovery;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Rows = std::vector<std::string>;

// A source checkout "src" with the directories "sub" and "other", and the
// worktree of attempt 1 of fork "f0" of run "r" beside it.
class RecoveryCheckout : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The paths are resolved before use because the check refuses a source recorded through a
    // link, as the table of cases below shows, and a temporary directory may itself lie behind
    // one.
    const fs::path base = fs::canonical(dir.path());
    source = (base / "src").string();
    vorlith_testkit::init_git_repo(source);
    vorlith_testkit::write_file(source + "/sub/a.txt", "a");
    vorlith_testkit::write_file(source + "/other/b.txt", "b");
    // A worktree is filled from a commit, so "sub" and "other" have to be committed before it is
    // added, or the cases below the root would name directories that do not exist.
    vorlith_testkit::commit_all(source);
    worktree = (base / "wt").string();
    // The branch name carries the identity the check is asked about: run "r", fork "f0", attempt
    // 1. Asking about attempt 2 with this same worktree gives the identity mismatch.
    vorlith_testkit::git_in(source, {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-1", worktree});
    common = fs::canonical(source + "/.git").string();
  }
  // Folds the outcome into one string, "ok" or the error text, so that a case can compare it
  // directly. Run, fork and common directory stay fixed; only the two directories and the attempt
  // vary.
  std::string check(std::string source_cwd, std::string cwd, std::uint64_t attempt = 1) {
    auto done =
        rv::prepare_recovery_checkout(std::move(source_cwd), common, "r", "f0", std::move(cwd), attempt, stop.watch());
    return done ? "ok" : done.error();
  }

  // Shared by the check and the recovery task through `watch()`, so a test can stop the service
  // before a run or, from a seam hook, in the middle of it.
  HostStopSignal stop;
  std::string source;
  std::string worktree;
  std::string common;
};

TEST_F(RecoveryCheckout, OnlyTheAttemptsOwnWorktreeAtTheSourcesPlaceIsAccepted) {
  const fs::path link = fs::path(dir.path()) / "link";
  fs::create_directory_symlink(source, link);
  struct Case {
    const char* name;
    std::string source_cwd;
    std::string cwd;
    std::uint64_t attempt;
    std::string expected;
  };
  // Each refused case differs from an accepted one in a single respect. With "src/sub" against
  // "wt/other" both directories exist, and only their places below the two roots disagree.
  const std::vector<Case> cases{
      {"the worktree", source, worktree, 1, "ok"},
      {"the same place below the root", source + "/sub", worktree + "/sub", 1, "ok"},
      {"another place below the root", source + "/sub", worktree + "/other", 1, std::string(rv::kCheckoutChangedText)},
      {"the source itself", source, source, 1, std::string(rv::kInSourceCheckoutText)},
      {"another attempt's branch", source, worktree, 2, std::string(rv::kIdentityMismatchText)},
      {"a source recorded through a link", link.string(), worktree, 1, std::string(rv::kCheckoutChangedText)},
      {"a source that is gone", source + "/gone", worktree, 1, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.source_cwd, c.cwd, c.attempt), c.expected);
  }
}

TEST_F(RecoveryCheckout, AStoppingServiceChecksNothing) {
  // The arguments are the ones accepted as "ok" in the table above, so the error can come only
  // from the stop.
  stop.set(true);
  EXPECT_EQ(check(source, worktree), "supervised snapshot cancelled");
}

// The recovery task over the fixture's attempt "d0", its fork moved into
// the worktree; the dispatch body only records what it was handed.
class RecoveryTaskTest : public RecoveryCheckout {
 protected:
  void SetUp() override {
    RecoveryCheckout::SetUp();
    run("UPDATE ensemble_forks SET cwd=?1,source_cwd=?2,git_common_dir=?3 WHERE dispatch_id='d0'", worktree, source,
        common);
    // The payload holds its own copy of the directory. It has to change before the next statement
    // copies the whole payload into the job, or the job would keep the old one.
    run("UPDATE machine_attempts SET payload_json=json_set(payload_json,'$.cwd',?1) WHERE dispatch_id='d0'", worktree);
    run("UPDATE supervisor_jobs SET payload_json=(SELECT payload_json FROM machine_attempts WHERE dispatch_id='d0') "
        "WHERE id='job-d0'");
  }
  // Runs one recovery to its end on the calling thread. The source directory is a parameter, not
  // read from the fork's row, so a test can make the check fail without touching the database.
  void recover(std::string source_cwd) {
    std::optional<vorlith_supervisor::MachineAttempt> attempt;
    {
      // The connection lock ends with this block, before the task starts to work on the same
      // database.
      auto locked = db->lock_connection();
      auto loaded = vorlith_supervisor::load_persisted_machine_launch(locked.db(), "d0");
      ASSERT_TRUE(loaded) << loaded.error().display();
      attempt = std::move(*loaded);
    }
    RecoveryTask task{std::string(kGeneration),
                      RecoveryCandidate{*attempt, std::move(source_cwd), common},
                      *db,
                      stop.watch(),
                      nullptr,
                      nullptr};
    asio::io_context io;
    asio::co_spawn(io,
                   rv::run_recovery(std::move(task),
                                    [this](DispatchTask handed) -> asio::awaitable<void> {
                                      // Records the phase as handed over, which tells an attempt
                                      // passed on as it was ("d0 uncertain") from one activated
                                      // first ("d0 preparing").
                                      handed_to.push_back(
                                          handed.attempt.payload.dispatch_id + " " +
                                          std::string(vorlith_machine::machine_attempts::as_str(handed.attempt.phase)));
                                      co_return;
                                    }),
                   asio::detached);
    // Returns once the coroutine has finished, so the callers can read the rows and `handed_to`
    // straight away.
    io.run();
  }
  std::string attempt_row() {
    // In SQL a null operand makes the whole concatenation null, so a missing error is written as
    // '-', giving for example "uncertain|-".
    return rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  }
  Rows events(std::string_view kind) {
    return rows(*db, "SELECT json_extract(payload_json,'$.details.reason') FROM supervisor_events WHERE kind='" +
                         std::string(kind) + "' ORDER BY seq");
  }
  // One entry per handover: comparing with a single row also proves that the attempt was not
  // handed on twice.
  Rows handed_to;
};

TEST_F(RecoveryTaskTest, AFailedCheckKeepsAnUncertainAttemptUncertainWithTheReason) {
  start_turn();
  set_phase("uncertain");
  recover(source + "/gone");
  EXPECT_EQ(attempt_row(), "uncertain|No such file or directory (os error 2)");
  EXPECT_EQ(events("machine_reconciliation_required"), Rows{"No such file or directory (os error 2)"});
  EXPECT_TRUE(handed_to.empty());
}

TEST_F(RecoveryTaskTest, APassedCheckHandsTheAttemptToTheDispatch) {
  start_turn();
  set_phase("uncertain");
  recover(source);
  EXPECT_EQ(handed_to, Rows{"d0 uncertain"});
  EXPECT_EQ(attempt_row(), "uncertain|-");
}

TEST_F(RecoveryTaskTest, AServiceAlreadyStoppingRecordsTheCancelledCheck) {
  start_turn();
  set_phase("uncertain");
  // Set before the run, so the check itself fails and its reason is recorded, unlike a stop that
  // comes after a passed check.
  stop.set(true);
  recover(source);
  EXPECT_TRUE(handed_to.empty());
  EXPECT_EQ(attempt_row(), "uncertain|supervised snapshot cancelled");
}

TEST_F(RecoveryTaskTest, AnAttemptClosedBeforeItsStartIsActivatedAndHandedOnForAFreshStart) {
  auto closed = vorlith_machine::machine_attempts::prestart_machine_attempt(*db, "d0", kGeneration, true);
  ASSERT_TRUE(closed && *closed);
  recover(source);
  EXPECT_EQ(handed_to, Rows{"d0 preparing"});
  EXPECT_EQ(attempt_row(), "preparing|-");
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_recovery_activated'"), Rows{"1"});
}

TEST_F(RecoveryTaskTest, AServiceThatStopsAfterAPassedCheckWritesNothing) {
  auto closed = vorlith_machine::machine_attempts::prestart_machine_attempt(*db, "d0", kGeneration, true);
  ASSERT_TRUE(closed && *closed);
  // Taken after the attempt was closed, so the comparison at the end shows only what the recovery
  // added.
  const Rows before = rows(*db, "SELECT kind FROM supervisor_events ORDER BY seq");
  const std::string row = attempt_row();
  // The signal is still unset while the check runs; it is set at the seam between the passed check
  // and the writes that would follow.
  set_machine_seam_hook([this](std::string_view seam) {
    if (seam == "recovery.after_check") stop.set(true);
  });
  recover(source);
  // The hook captures this fixture, so it is removed before the fixture goes away.
  set_machine_seam_hook({});
  EXPECT_TRUE(stop.value());
  EXPECT_TRUE(handed_to.empty());
  EXPECT_EQ(attempt_row(), row);
  EXPECT_EQ(rows(*db, "SELECT kind FROM supervisor_events ORDER BY seq"), before);
}

TEST_F(RecoveryTaskTest, AGitThatNeverAnswersEndsTheCheckAtItsDeadline) {
  start_turn();
  set_phase("uncertain");
  vorlith_testkit::TempDir bin{"vorlith-hung-git"};
  {
    // The inner block closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(bin / "git");
    // `exec` turns the shell into the sleep itself, so ending the one process leaves no child
    // behind.
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  ::chmod((bin / "git").c_str(), 0700);
  const char* old = std::getenv("PATH");
  // The hung git comes first and hides the real one, while the rest of the path stays so that the
  // script finds `sleep`. The fixture has already done its own git work by now.
  vorlith_testkit::ScopedEnv path("PATH", bin.path().string() + ":" + (old ? old : ""));
  recover(source);
  EXPECT_EQ(attempt_row(), "uncertain|supervised snapshot timed out");
  EXPECT_TRUE(handed_to.empty());
}

}  // namespace
