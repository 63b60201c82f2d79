// Confirming cancellations on a real session database file against a real
// tmux server of the test's own: attempts without a terminal complete at
// once, a live session of the recorded incarnation is killed first, and
// every failure leaves the job leased for the sweep to offer again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_supervisor/claims/cancel_confirmation.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_terminal/supervision.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using vorlith_core::types::RunCommand;
using Rows = std::vector<std::string>;

const std::string kIncarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
const std::string kOtherIncarnation = "11111111-2222-4333-8444-555555555555";
const std::string kJob =
    "SELECT status,COALESCE(lease_owner,'-'),COALESCE(dispatch_started_at,'-'),COALESCE(error_text,'-') FROM "
    "supervisor_jobs WHERE kind='cancel_branch'";
const std::string kRetire = "SELECT count(*) FROM supervisor_jobs WHERE kind='retire_worktree'";

std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// What a terminal of the host's own reports, unread here.
class DiscardedEvents final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view, const std::optional<std::string>&) override {}
};

class CancelConfirmation : public SessionDbTest {
 protected:
  CancelConfirmation() : SessionDbTest("vorlith-cancel-confirmation") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    ASSERT_EQ(setenv("TMUX_TMPDIR", tmux.dir().c_str(), 1), 0);
    exec(*db, kParentSeed);
    auto request = supervised_run_request("r", 2);
    request.forks[0].tile_id = "tile-0";
    request.forks[1].tile_id = "tile-1";
    auto created = create_supervised_run(*db, request, 1000);
    ASSERT_TRUE(created) << created.error().display();
    exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE kind='launch_branch'");
  // Each branch works in a worktree of its own.
  run(
         "UPDATE ensemble_forks SET status='stuck',cwd='/w/'||id,base_oid=?1,git_common_dir='/src/.git'; UPDATE ensemble_runs SET status='running',"
         "policy_json='{\"retry_budget\":2}'",
      std::string(40, 'b'));
  }

  void TearDown() override { unsetenv("TMUX_TMPDIR"); }

  // f0's terminal was created as a tmux session carrying `incarnation`.
  void terminal(const std::string& recorded, const std::string& live) {
    run("UPDATE ensemble_forks SET pty_creation_started_at=1600,tmux_incarnation=?1 WHERE id='f0'", recorded);
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "tile-0", "sleep 1000"})) << tmux.last_error();
    ASSERT_TRUE(tmux.run({"set-option", "-t", "tile-0", "@vorlith_incarnation", live})) << tmux.last_error();
  }
  bool alive() const { return tmux.run({"has-session", "-t", "=tile-0"}).has_value(); }

  // The user's retry of f0 after its terminal began, its stop claimed and
  // dispatched by "o".
  std::string retry() {
    exec(*db, "UPDATE ensemble_forks SET pty_creation_started_at=1600 WHERE id='f0'");
    auto receipt = accept_task_command(*db, "ws", "r", "again", RunCommand{RunCommand::Retry{"f0", "stuck"}});
    EXPECT_TRUE(receipt) << receipt.error().display();
    return claim_and_begin();
  }
  // A stop of f0 without a retry, claimed and dispatched by "o".
  std::string plain_stop() {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES('cx','r','f0','cancel_branch','key:cx',?1,'pending',1000,1000,1000)",
        SupervisorControlPayload::cancel("r", "f0", 1, "d0", "tile-0").serialize());
    return claim_and_begin();
  }
  std::string claim_and_begin() {
    auto claimed = claim_control_jobs(*db, "cancel_branch", "o", 5, 60000);
    EXPECT_TRUE(claimed && claimed->size() == 1) << (claimed ? std::to_string(claimed->size()) : claimed.error().display());
    if (!claimed || claimed->empty()) return "";
    auto begun = begin_control_dispatch(*db, claimed->front().id, "o");
    EXPECT_TRUE(begun) << begun.error().display();
    return claimed->front().id;
  }
  std::string confirm(const std::string& job, const std::string& owner = "o") {
    return outcome(confirm_cancel_job(*db, branch_terminals, job, owner));
  }

  testkit::PrivateTmux tmux;
  static vorlith_pty::PtyManagerOptions with_tmux() {
    vorlith_pty::PtyManagerOptions options;
    options.tmux_available = true;
    return options;
  }
  vorlith_pty::PtyManager terminals{with_tmux()};
  vorlith_terminal::PtyBranchTerminals branch_terminals{terminals};
};

TEST_F(CancelConfirmation, AnAttemptWithoutTerminalCompletesAtOnce) {
  const auto job = retry();
  // As if the launch never began making the terminal: no tmux is asked.
  exec(*db, "UPDATE ensemble_forks SET pty_creation_started_at=NULL WHERE id='f0'");
  EXPECT_EQ(confirm(job, "other"), "sqlite: Query returned no rows");
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_EQ(rows(*db, kJob), (Rows{"complete|-|" + rows(*db, "SELECT dispatch_started_at FROM supervisor_jobs WHERE "
                                                               "kind='cancel_branch'")[0] + "|-"}));
  EXPECT_EQ(rows(*db, kRetire), Rows{"1"});
  EXPECT_EQ(rows(*db, "SELECT attempt FROM ensemble_forks WHERE id='f0'"), (Rows{"2"}));
  EXPECT_EQ(confirm(job), "sqlite: Query returned no rows");
}

TEST_F(CancelConfirmation, AValidatingBranchKeepsItsWorktree) {
  const auto job = plain_stop();
  exec(*db, "UPDATE ensemble_forks SET status='validating' WHERE id='f0'");
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_EQ(rows(*db, kRetire), Rows{"0"});
}

TEST_F(CancelConfirmation, ALiveSessionOfTheRecordedIncarnationIsKilled) {
  const auto job = plain_stop();
  // Upper-case hexadecimal digits are the same incarnation's text.
  std::string upper = kIncarnation;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  terminal(upper, upper);
  ASSERT_TRUE(alive());
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_FALSE(alive());
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 10), "complete|-");
  EXPECT_EQ(rows(*db, kRetire), Rows{"1"});
}

TEST_F(CancelConfirmation, AnotherIncarnationIsNeverKilled) {
  const auto job = plain_stop();
  terminal(kOtherIncarnation, kIncarnation);
  struct Case {
    std::string incarnation;
    std::string expected;
  } cases[] = {
      {kIncarnation.substr(0, 35), "schema: invalid tmux session incarnation"},
      {kIncarnation.substr(0, 8) + "a-" + kIncarnation.substr(10), "schema: invalid tmux session incarnation"},
  };
  for (const auto& c : cases) {
    run("UPDATE ensemble_forks SET tmux_incarnation=?1 WHERE id='f0'", c.incarnation);
    EXPECT_EQ(confirm(job), c.expected) << c.incarnation;
  }
  run("UPDATE ensemble_forks SET tmux_incarnation=NULL WHERE id='f0'");
  EXPECT_EQ(confirm(job), "canonical supervised tmux identity is unavailable");
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 8), "leased|o");
  // The recorded incarnation has no session: its terminal is gone, and the
  // session of the tile's name that carries another one is left alone.
  run("UPDATE ensemble_forks SET tmux_incarnation=?1 WHERE id='f0'", kOtherIncarnation);
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_TRUE(alive());
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 8), "complete");
}

// The host's own terminal of the tile carries another incarnation than the
// row records: the kill is refused, the session lives on and the job stays
// leased; once the row names the terminal's incarnation it goes.
TEST_F(CancelConfirmation, TheHostsTerminalOfAnotherIncarnationRefusesTheKill) {
  const auto job = plain_stop();
  run("UPDATE ensemble_forks SET pty_creation_started_at=1600,tmux_incarnation=?1 WHERE id='f0'", kOtherIncarnation);
  ASSERT_TRUE(terminals.create_session("tile-0", tmux.dir(), 80, 24, std::string("tile-0"), std::nullopt,
                                       vorlith_pty::TmuxIncarnationPlan{kIncarnation, false},
                                       std::make_shared<DiscardedEvents>()));
  // The terminal's shell makes the tmux session once its launch gate
  // opens, as the host opens it after recording the terminal.
  auto* session = terminals.find_session("tile-0");
  ASSERT_TRUE(session && session->launch_gate_fd.valid());
  ASSERT_EQ(::write(session->launch_gate_fd.get(), "go\n", 3), 3);
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    return tmux.run({"show-options", "-v", "-t", "tile-0", "@vorlith_incarnation"}) == kIncarnation;
  })) << tmux.run({"list-sessions"}).value_or(tmux.last_error());
  EXPECT_EQ(confirm(job), "tmux session incarnation changed before termination");
  EXPECT_TRUE(alive());
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 8), "leased|o");
  run("UPDATE ensemble_forks SET tmux_incarnation=?1 WHERE id='f0'", kIncarnation);
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_FALSE(alive());
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 8), "complete");
}

SessionDb* g_db = nullptr;

TEST_F(CancelConfirmation, ABranchMovedToAnotherTileHasNoIdentity) {
  const auto job = plain_stop();
  terminal(kIncarnation, kIncarnation);
  g_db = &*db;
  set_cancel_confirmation_seam_for_tests(
      [] { exec(*g_db, "UPDATE ensemble_forks SET tile_id='tile-9' WHERE id='f0'"); });
  EXPECT_EQ(confirm(job), "canonical supervised tmux identity is unavailable");
  set_cancel_confirmation_seam_for_tests(nullptr);
  EXPECT_TRUE(alive());
}

TEST_F(CancelConfirmation, ALeaseLostDuringTheKillIsConfirmedAgainOnce) {
  const auto job = retry();
  terminal(kIncarnation, kIncarnation);
  g_db = &*db;
  // The lease lapses while tmux runs, as if the confirming process had died.
  set_cancel_confirmation_seam_for_tests(
      [] { exec(*g_db, "UPDATE supervisor_jobs SET lease_until=1 WHERE kind='cancel_branch'"); });
  EXPECT_EQ(confirm(job), "schema: control job lease or dispatch mismatch");
  set_cancel_confirmation_seam_for_tests(nullptr);
  EXPECT_FALSE(alive());
  EXPECT_EQ(rows(*db, kJob).at(0).substr(0, 8), "leased|o");
  // The sweep offers it again, safe to retry; the second confirmation finds
  // the session gone and completes the stop, whose retry starts once.
  EXPECT_EQ(claim_and_begin(), job);
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_EQ(rows(*db, kJob).at(0), "complete|-|" + rows(*db, "SELECT dispatch_started_at FROM supervisor_jobs WHERE "
                                                             "kind='cancel_branch'")[0] + "|-");
  EXPECT_EQ(rows(*db, "SELECT attempt FROM ensemble_forks WHERE id='f0'"), Rows{"2"});
  EXPECT_EQ(rows(*db, kRetire), Rows{"1"});
  EXPECT_EQ(confirm(job), "sqlite: Query returned no rows");
}

TEST_F(CancelConfirmation, AnAbandonedRetryIsRecordedAndStillSucceeds) {
  const auto job = retry();
  // The fork moved on before the stop was confirmed: its plan is no longer
  // the next attempt.
  exec(*db, "UPDATE ensemble_forks SET status='done',pty_creation_started_at=NULL WHERE id='f0'");
  EXPECT_EQ(confirm(job), "ok");
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_retry_abandoned'"), Rows{"{}"});
}

}  // namespace
