// vorlith-tests: one thread
// User task commands on a real session database file: steering native and
// named branches, replays under one request id, retry and cancel, and the
// refusals that leave nothing behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using vorlith_core::types::RunCommand;
using Rows = std::vector<std::string>;

// Leaving `fork` empty steers the whole run, which the event records as a null fork_id; giving one
// names a single branch.
RunCommand steer(std::string text, std::optional<std::string> fork = std::nullopt) {
  return RunCommand{RunCommand::Steer{std::move(text), std::move(fork)}};
}

const std::string kCommandEvents =
    "SELECT seq,payload_json FROM supervisor_events WHERE kind='user_command_accepted' ORDER BY seq";
const std::string kFollowups = "SELECT id,fork_id FROM supervisor_jobs WHERE kind='branch_followup' ORDER BY id";
// Query rows come back as text with columns joined by '|', so a wake that is due at 5000 reads
// "pending|5000".
const std::string kWakes = "SELECT status,available_at FROM supervisor_jobs WHERE kind='wake_parent' ORDER BY id";

class RunCommands : public SessionDbTest {
 protected:
  RunCommands() : SessionDbTest("vorlith-run-commands") {}

  // The parent seed goes in before the run, because creation refuses a run whose parent session
  // does not exist.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    make_run("r", 3);
  }

  // Creates the run through the real creation path at time 1000, then moves its rows by hand to
  // the state after launch, so that commands meet running branches with no launch still pending. A
  // failed ASSERT here leaves this helper but not the calling test.
  void make_run(const std::string& id, std::size_t forks) {
    auto created = create_supervised_run(*db, supervised_run_request(id, forks), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // Every launch reached its terminal; the branches run.
    run("UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE kind='launch_branch' AND "
        "run_id=?1",
        id);
    run("UPDATE ensemble_forks SET status='running' WHERE run_id=?1", id);
    run("UPDATE ensemble_runs SET status='running' WHERE id=?1", id);
  }

  // The native execution service runs fork `fork` of run "r" now.
  void native(const std::string& fork, const std::string& phase = "running") {
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
        "prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) SELECT f.dispatch_id,'job-'||f.dispatch_id,"
        "f.run_id,f.id,'h','c','{}',?2,?3,'th-'||f.dispatch_id,'tu-'||f.dispatch_id,1,1 FROM ensemble_forks f WHERE f.id=?1",
        fork, std::string(64, 'a'), phase);
  }

  // Folds the result into one text: the error's display, or the event's seq followed by " new" or
  // " replayed", as in "5 new". Tests that are not about the seq cut it off with substr(2), which
  // works while seq has a single digit; an error text cut the same way does not equal "new", so a
  // refusal still fails them.
  std::string accept(std::string_view request, const RunCommand& command, const std::string& run_id = "r",
                     std::int64_t now = 5000) {
    auto receipt = accept_task_command(*db, "ws", run_id, request, command, now);
    if (!receipt) return receipt.error().display();
    EXPECT_EQ(receipt->run_id, run_id);
    EXPECT_EQ(receipt->request_id, request);
    EXPECT_EQ(receipt->completion_scope, "durable_acceptance");
    return std::to_string(receipt->event_seq) + (receipt->replayed ? " replayed" : " new");
  }

  // With no event stored it returns a null JSON value after the failed expectation, so lookups by
  // the caller compare unequal instead of reading past an empty list.
  nlohmann::json last_event() {
    auto events = rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='user_command_accepted' ORDER BY "
                            "seq DESC LIMIT 1");
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? nlohmann::json() : nlohmann::json::parse(events[0]);
  }
};

TEST_F(RunCommands, RunWideSteerQueuesFollowupsForEveryNativeBranch) {
  // Running, paused and uncertain attempts are used together to show that each of these phases
  // counts as a native branch for a run-wide steer.
  native("f0");
  native("f1", "paused");
  native("f2", "uncertain");
  // The blanks around the text must survive: the event below holds the instruction exactly as it
  // was given.
  const auto answer = accept("req", steer("  use the faster path  "));
  EXPECT_EQ(answer, rows(*db, "SELECT seq FROM supervisor_events WHERE kind='user_command_accepted'")[0] + " new");
  // A followup id is made of the run, the request and a counter from 0, here run r and request
  // req, so the same request cannot name two different sets of jobs.
  EXPECT_EQ(rows(*db, kFollowups),
            (Rows{"control-user-r-req-0|f0", "control-user-r-req-1|f1", "control-user-r-req-2|f2"}));
  auto event = last_event();
  EXPECT_EQ(event["direction"],
            nlohmann::json::parse(R"({"fork_id":null,"instruction":"  use the faster path  ","operation":"steer"})"));
  EXPECT_EQ(event["direct_deliveries"], nlohmann::json::parse(R"([{"fork_id":"f0","job_id":"control-user-r-req-0"},
      {"fork_id":"f1","job_id":"control-user-r-req-1"},{"fork_id":"f2","job_id":"control-user-r-req-2"}])"));
  EXPECT_EQ(event["delivery_note"], kDirectDeliveryNote);
  EXPECT_EQ(event["branches"].size(), 3u);
  EXPECT_EQ(event["branches"][0], nlohmann::json::parse(R"({"attempt":1,"fork_id":"f0","role":"label 0",
      "status":"running"})"));
  // The parent is woken at once.
  EXPECT_EQ(rows(*db, kWakes), (Rows{"pending|5000"}));
}

TEST_F(RunCommands, SteerOfOneForkOrOfARunWithoutNativeBranches) {
  // f0 has an attempt that ended, f1 a live one and f2 none. The steer that names f2 still queues
  // its followup, so a named branch needs no native attempt, while the run-wide steer further down
  // looks for live ones.
  native("f0", "terminal");
  native("f1");
  EXPECT_EQ(accept("one", steer("look at f2", "f2")).substr(2), "new");
  EXPECT_EQ(rows(*db, kFollowups), (Rows{"control-user-r-one-0|f2"}));
  EXPECT_EQ(last_event()["direct_deliveries"],
            nlohmann::json::parse(R"([{"fork_id":"f2","job_id":"control-user-r-one-0"}])"));

  // f0's attempt ended and f1 no longer runs: nothing native is left.
  exec(*db, "UPDATE ensemble_forks SET status='validating' WHERE id='f1'");
  EXPECT_EQ(accept("all", steer("everyone")).substr(2), "new");
  auto event = last_event();
  // With no native branch to reach, the two keys are left out of the event rather than written as
  // null or as an empty list; the steer itself is still accepted.
  EXPECT_FALSE(event.contains("direct_deliveries"));
  EXPECT_FALSE(event.contains("delivery_note"));
  EXPECT_EQ(rows(*db, kFollowups).size(), 1u);
}

TEST_F(RunCommands, ARepeatedRequestReplaysItsFirstAcceptance) {
  native("f0");
  // A tab, a non-ASCII letter and quotes all change form when written as JSON, so the replay has
  // to compare equal after that round trip. The request id likewise uses each punctuation mark an
  // identity may hold here: colon, underscore and hyphen.
  const std::string text = "tab\there / caf\xC3\xA9 \"quoted\"";
  EXPECT_EQ(accept("a:b_c-1", steer(text)).substr(2), "new");
  const auto seq = rows(*db, "SELECT seq FROM supervisor_events WHERE kind='user_command_accepted'")[0];
  const auto events = rows(*db, "SELECT count(*) FROM supervisor_events")[0];
  const auto jobs = rows(*db, "SELECT count(*) FROM supervisor_jobs")[0];
  EXPECT_EQ(accept("a:b_c-1", steer(text)), seq + " replayed");
  exec(*db, "UPDATE ensemble_runs SET status='complete'");
  // A new steer on a complete run is refused, yet the repeat still gets its first receipt: the
  // stored acceptance is found before the run's state matters.
  EXPECT_EQ(accept("a:b_c-1", steer(text)), seq + " replayed");
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events")[0], events);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_jobs")[0], jobs);
  // The request id stands for one exact command. One more character in the text, or another
  // operation, is a conflict and not a replay.
  EXPECT_EQ(accept("a:b_c-1", steer(text + "!")), "schema: task command identity conflicts with an earlier request");
  EXPECT_EQ(accept("a:b_c-1", RunCommand{RunCommand::Cancel{}}),
            "schema: task command identity conflicts with an earlier request");
}

TEST_F(RunCommands, CancelIsAcceptedInAnyStateAndNeverWakes) {
  exec(*db, "UPDATE ensemble_runs SET status='complete'");
  EXPECT_EQ(accept("s", steer("more")),
            "schema: task is not an active supervised run; inspect its result before starting new work");
  EXPECT_EQ(accept("c", RunCommand{RunCommand::Cancel{}}).substr(2), "new");
  EXPECT_EQ(last_event()["direction"], nlohmann::json::parse(R"({"operation":"cancel"})"));
  EXPECT_EQ(rows(*db, kWakes), Rows{});
}

TEST_F(RunCommands, ARunWithoutParentIsNeverWoken) {
  // Without a parent session the run no longer counts as an active supervised one, although its
  // status is still running, so steer and retry get the same refusal as on a finished run.
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=NULL");
  EXPECT_EQ(accept("s", steer("more")),
            "schema: task is not an active supervised run; inspect its result before starting new work");
  EXPECT_EQ(accept("r", RunCommand{RunCommand::Retry{"f0", "again"}}),
            "schema: task is not an active supervised run; inspect its result before starting new work");
  EXPECT_EQ(accept("c", RunCommand{RunCommand::Cancel{}}).substr(2), "new");
  EXPECT_EQ(rows(*db, kWakes), Rows{});
  // Here the cancel also settles the run's own status as part of its acceptance.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"cancelled"});
}

TEST_F(RunCommands, APendingWakeIsMovedToNow) {
  EXPECT_EQ(accept("first", steer("more", "f1"), "r", 4000).substr(2), "new");
  // Pushes the wake made by the first command far into the future. The second command must pull
  // that same row back to its own time, 5000; a second row in the result would mean two wakes for
  // one parent.
  exec(*db, "UPDATE supervisor_jobs SET available_at=99999 WHERE kind='wake_parent'");
  EXPECT_EQ(accept("second", steer("and more", "f1")).substr(2), "new");
  EXPECT_EQ(rows(*db, kWakes), (Rows{"pending|5000"}));
}

TEST_F(RunCommands, RetryTakesTheParentsRetryPath) {
  // f1 stopped answering after its terminal was made: the retry must
  // first cancel that terminal.
  exec(*db, "UPDATE ensemble_forks SET status='stuck',pty_creation_started_at=1600 WHERE id='f1'");
  EXPECT_EQ(accept("rt", RunCommand{RunCommand::Retry{"f1", "stuck on tests"}}).substr(2), "new");
  // The LIKE yields 1 when the job id ends in run, request and counter, which ties the cancel job
  // to this command.
  EXPECT_EQ(rows(*db, "SELECT fork_id,id LIKE '%user-r-rt-0' FROM supervisor_jobs WHERE kind='cancel_branch'"),
            (Rows{"f1|1"}));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f1'"), Rows{"retrying"});
  // The plan for the next attempt travels in the payload of the cancel job.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.retry_plan') IS NOT NULL FROM supervisor_jobs WHERE "
                      "kind='cancel_branch'"),
            Rows{"1"});
}

TEST_F(RunCommands, RefusalsLeaveNothingBehind) {
  // Six native branches of one run cannot be steered at once.
  make_run("big", 5);
  // A sixth branch, as if added beside the five (runs are made with at
  // most five).
  exec(*db, R"sql(
    CREATE TEMP TABLE sixth_fork AS SELECT * FROM ensemble_forks WHERE id='big-f4';
    UPDATE sixth_fork SET id='big-f5',ordinal=5,tile_id='big-t5',dispatch_id='big-d5';
    INSERT INTO ensemble_forks SELECT * FROM sixth_fork;
    CREATE TEMP TABLE sixth_job AS SELECT * FROM supervisor_jobs WHERE id='job-big-d4';
    UPDATE sixth_job SET id='job-big-d5',fork_id='big-f5',idempotency_key=idempotency_key||'-5';
    INSERT INTO supervisor_jobs SELECT * FROM sixth_job;
  )sql");
  // Each copied or created fork gets an attempt, so six native branches stand against the steer,
  // one more than creation allows in a run.
  for (int k = 0; k < 6; ++k) native("big-f" + std::to_string(k));
  EXPECT_EQ(accept("s", steer("all of you"), "big"), "integrity: too many native branches for task direction");
  // A direction that leaves a branch's launch prompt no room.
  run("UPDATE ensemble_runs SET prompt=?1 WHERE id='r'", std::string(131000, 'p'));
  // Run r's prompt now takes 131000 bytes, so 2000 more do not fit. Just the error's kind is
  // compared here. Request id "s" is reused on purpose: had an earlier refusal on this run been
  // stored, the next text would report an identity conflict.
  EXPECT_EQ(accept("s", steer(std::string(2000, 'x'))).rfind("schema: ", 0), 0u);
  EXPECT_EQ(accept("s", steer(std::string(4001, 'x'))), "schema: supervisor action text out of range");
  EXPECT_EQ(accept("s", steer("x"), "missing"), "schema: task does not belong to this workspace");
  // Both queries span the whole database, so they cover run big as well as run r.
  EXPECT_EQ(rows(*db, kCommandEvents), Rows{});
  EXPECT_EQ(rows(*db, kFollowups), Rows{});
}

TEST_F(RunCommands, RequestIdentityAndSizeAreCheckedFirst) {
  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {std::string(200, 'a'), "new"},
      {std::string(201, 'a'), "schema: invalid task command identity"},
      {"", "schema: invalid task command identity"},
      {"a b", "schema: invalid task command identity"},
      {"caf\xC3\xA9", "schema: invalid task command identity"},
      {"a/b", "schema: invalid task command identity"},
  };
  // The run does not exist, so an identity that passes must fail at the workspace lookup instead.
  // That gives "new" its meaning in the table and shows that the identity is checked before the
  // run is looked up; 200 bytes pass and 201 do not.
  for (const auto& c : cases) {
    auto got = accept(c.id, RunCommand{RunCommand::Cancel{}}, "no-such-run");
    if (c.expected == "new")
      EXPECT_EQ(got, "schema: task does not belong to this workspace") << c.id;
    else
      EXPECT_EQ(got, c.expected) << c.id;
  }
  // This text is also far beyond the action text limit, and the run is unknown, but the event size
  // is reported: that check comes before both.
  EXPECT_EQ(accept("big", steer(std::string(16384, 'x')), "no-such-run"),
            "schema: task direction exceeds the event size limit");
}

}  // namespace
