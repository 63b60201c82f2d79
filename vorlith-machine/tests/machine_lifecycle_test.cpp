// vorlith-tests: one thread
// A machine attempt's life on a real session database file: the first
// turn's acknowledgement and its launch settlement (committed failure
// included), progress, the stop receipt, command ownership, completion,
// pause, uncertainty and the pending cancellation lookup, with the crash
// of a child process at the acknowledgement's and the owner batch's seams.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_attempts;
using Rows = std::vector<std::string>;

// The helpers fix the dispatch `d0`, the host generation, the thread `th-d0` and the turn `tu`,
// and turn each result into text: "ok", or the error as displayed. A test passes another thread or
// turn only to provoke a refusal.
class Lifecycle : public MachineFixture {
 protected:
  // Thread bound, first turn dispatched, not yet acknowledged.
  void SetUp() override {
    // The base setup must come first, since the thread and the phase are written onto the attempt
    // it creates.
    MachineFixture::SetUp();
    set_thread("th-d0");
    set_phase("turn_starting");
  }

  std::string ack(std::string_view thread = "th-d0", std::string_view turn = "tu") {
    return outcome(acknowledge_machine_turn(*db, "d0", kGeneration, thread, turn));
  }
  // Running turn "tu" with its machine_turns row, as the acknowledgement
  // leaves it.
  void running() {
    // A fatal assertion leaves only this helper, not the test that called it. If the
    // acknowledgement fails, the test goes on and its later checks fail too, so read the first
    // failure.
    ASSERT_EQ(ack(), "ok");
  }
  std::string stop(std::string_view turn = "tu") {
    return outcome(record_machine_stop_receipt(*db, "d0", kGeneration, "th-d0", turn));
  }
  std::string owners(const std::vector<CommandItem>& items) {
    return outcome(record_command_owners(*db, "d0", kGeneration, items));
  }
  // There are three outcomes: "true" when the attempt is completed, "false" when completion has to
  // wait without being an error, and otherwise the refusal's text.
  std::string complete(MachineTurnStatus status, std::string_view summary = "done", std::string_view turn = "tu") {
    auto done = complete_machine_attempt(*db, "d0", kGeneration, "th-d0", turn, status, summary);
    return done ? (*done ? "true" : "false") : done.error().display();
  }

  // Returns the payloads as stored text, in sequence order. Tests compare them literally, so key
  // order and spacing count.
  Rows events(std::string_view kind) {
    return rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='" + std::string(kind) + "' ORDER BY seq");
  }
  // phase|turn_id|turn_status|processes_stopped|error_text
  std::string attempt() {
    return rows(*db, "SELECT phase||'|'||COALESCE(turn_id,'-')||'|'||COALESCE(turn_status,'-')||'|'||"
                     "processes_stopped||'|'||COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  Rows turns() {
    // The last field is 1 or 0 for whether an end time is set, which keeps the clock out of the
    // comparison.
    return rows(*db, "SELECT thread_id||'|'||turn_id||'|'||COALESCE(status,'-')||'|'||processes_stopped||'|'||"
                     "(ended_at IS NOT NULL) FROM machine_turns ORDER BY turn_id");
  }
  std::string launch_job() {
    return rows(*db, "SELECT status||'|'||COALESCE(lease_owner,'-') FROM supervisor_jobs WHERE id='job-d0'").at(0);
  }
  Rows wakes() { return rows(*db, "SELECT status FROM supervisor_jobs WHERE kind='wake_parent'"); }
  std::size_t event_count() { return rows(*db, "SELECT seq FROM supervisor_events").size(); }
  // Joins the owners as `dispatch:turn:item`, sorted, so the order of insertion does not show. The
  // thread is left out, and an empty table gives an empty string.
  std::string owner_rows() {
    std::string out;
    for (const auto& row : rows(*db, "SELECT dispatch_id||':'||turn_id||':'||item_id FROM machine_command_owners "
                                     "ORDER BY dispatch_id,turn_id,item_id"))
      out += (out.empty() ? "" : ",") + row;
    return out;
  }
  std::string fork_status() { return rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'").at(0); }

  // Writes a job straight into the table. `available_at` is always 1000, long past, so the job is
  // due at once. `created_at` can be chosen because the cancellation lookup orders by it.
  void control_job(const std::string& id, const std::string& kind, const std::string& payload,
                   std::int64_t created_at = 1000, std::string_view status = "pending") {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r','f0',?2,'key:'||?1,?3,?5,1000,?4,?4)",
        id, kind, payload, created_at, status);
  }
  // The attempt number can be varied to build a cancellation that names the right dispatch but
  // another attempt.
  static std::string cancel_payload(std::int64_t attempt = 1) {
    return vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", attempt, "d0", "t0").serialize();
  }
};

// ---------------------------------------------------------- acknowledgement

TEST_F(Lifecycle, AcknowledgementStartsTheTurnOnceAndCompletesTheLaunch) {
  const auto before = event_count();
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(attempt(), "running|tu|-|0|-");
  EXPECT_EQ(turns(), Rows{"th-d0|tu|-|0|0"});
  EXPECT_EQ(events("machine_turn_acknowledged"),
            Rows{R"({"details":{"cancelled_launch":false},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"});
  // Read from the stored attempt instead of being spelled out, so the test follows whatever prompt
  // the fixture uses.
  const auto prompt = rows(*db, "SELECT json_extract(payload_json,'$.prompt') FROM machine_attempts").at(0);
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.message_id')||'|'||"
                      "json_extract(payload_json,'$.details.role')||'|'||json_extract(payload_json,'$.details.text') "
                      "FROM supervisor_events WHERE kind='machine_history_message'"),
            Rows{"input:job-d0|user|" + prompt});
  EXPECT_EQ(launch_job(), "complete|-");
  EXPECT_EQ(events("branch_dispatch_acknowledged"), Rows{R"({"job_id":"job-d0"})"});
  const auto after = event_count();
  // The three events are the turn's acknowledgement, the accepted input as a history message, and
  // the launch's own dispatch acknowledgement.
  EXPECT_EQ(after, before + 3);

  // The same receipt again: nothing appended.
  EXPECT_EQ(ack(), "ok");
  // Appending nothing matters because a host may deliver the same receipt twice. A second history
  // message would show the user's input twice.
  EXPECT_EQ(event_count(), after);
  EXPECT_EQ(attempt(), "running|tu|-|0|-");
}

TEST_F(Lifecycle, TheAcceptedInputIsNamedByTheClientMessage) {
  run("UPDATE machine_attempts SET client_message_id='cm-7'");
  EXPECT_EQ(ack(), "ok");
  // Once a client message id is stored, it takes the place that `job-d0` had in the previous test,
  // behind the same `input:` prefix.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.message_id') FROM supervisor_events WHERE "
                      "kind='machine_history_message'"),
            Rows{"input:cm-7"});
}

TEST_F(Lifecycle, AcknowledgementRefusalsChangeNothing) {
  // Each case breaks one condition, either through the arguments or through `setup`. The expected
  // text names the condition, so a case that is refused for the wrong reason fails.
  struct Case {
    std::string name;
    std::string setup;
    std::string thread;
    std::string turn;
    std::string expected;
  } cases[] = {
      {"other thread", "", "th-x", "tu", "turn acknowledgement belongs to another thread"},
      {"control byte", "", "th-d0", "t\tu", "invalid identity"},
      {"not started", "UPDATE machine_attempts SET phase='thread_ready'", "th-d0", "tu",
       "operation is not admissible in this phase"},
      {"a turn exists", "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,created_at) VALUES('d0','th-d0','t0',1)",
       "th-d0", "tu", "continuation requires its own control receipt"},
      {"owner elsewhere",
       "INSERT INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) "
       "VALUES('d0','th-d0','other','i1',1)",
       "th-d0", "tu", "turn acknowledgement conflicts with durable command evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(*db, c.setup);
    // The snapshots are taken after the setup, so any difference below comes from the refused
    // call.
    const auto count = event_count();
    const auto row = attempt();
    EXPECT_EQ(ack(c.thread, c.turn), kRefused + c.expected);
    EXPECT_EQ(attempt(), row);
    EXPECT_EQ(event_count(), count);
    // A refusal must leave the launch leased to this host, so that the right acknowledgement can
    // still complete it.
    EXPECT_EQ(launch_job(), "leased|" + std::string(kGeneration));
    // Undoes every setup in the table at once. A case that changes anything else needs its own
    // line here, or it will leak into the next one.
    exec(*db, "DELETE FROM machine_turns; DELETE FROM machine_command_owners; "
              "UPDATE machine_attempts SET phase='turn_starting'");
  }
  // An owner on a descendant thread of the dispatch is no conflict, nor is
  // one on the very turn being acknowledged.
  exec(*db, "INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
            "VALUES('sub','d0','th-d0','/wt/f0',1);"
            "INSERT INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) VALUES"
            "('d0','sub','st','i1',1),('d0','th-d0','tu','i2',1)");
  // The sub-thread's owner passes because its thread is registered under `d0`. In the table, the
  // conflicting owner sat on `th-d0` itself, under another turn.
  EXPECT_EQ(ack(), "ok");
}

TEST_F(Lifecycle, ALaunchCancelledAfterDispatchIsLeftToItsCancellation) {
  // Puts the job into the state of a cancelled launch: failed, with the cancellation text and no
  // lease. The turn has started all the same, so its receipt still has to be taken.
  run("UPDATE supervisor_jobs SET status='failed',error_text='cancelled by supervisor',lease_owner=NULL,"
      "lease_until=NULL WHERE id='job-d0'");
  control_job("cx", "cancel_branch", cancel_payload());
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(events("machine_turn_acknowledged"),
            Rows{R"({"details":{"cancelled_launch":true},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"});
  // The job stays failed. Completing it here would overwrite the cancellation that the pending
  // `cancel_branch` job has yet to carry out.
  EXPECT_EQ(launch_job(), "failed|-");
  EXPECT_TRUE(events("branch_dispatch_acknowledged").empty());
}

TEST_F(Lifecycle, TheAcknowledgementCompletesTheSteersTheLaunchCarried) {
  // Writes both halves of a user's steer: the accepted event and the follow-up job that would
  // deliver it. They are tied by the request id, so `q1` belongs to the job `control-user-r-q1-0`.
  auto steer = [&](const std::string& request, std::string_view status, std::optional<std::int64_t> dispatched) {
    run("INSERT INTO supervisor_events(run_id,fork_id,seq,kind,payload_json,occurred_at) SELECT 'r',NULL,"
        "MAX(seq)+1,'user_command_accepted',json_object('request_id',?1,'direction',json_object('operation','steer',"
        "'instruction','do '||?1,'fork_id','f0')),1 FROM supervisor_events WHERE run_id='r'",
        request);
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at,dispatch_started_at) VALUES('control-user-r-'||?1||'-0','r','f0',"
        "'branch_followup','k-'||?1,'{\"dispatch_id\":\"d0\"}',?2,0,1,1,1,?3)",
        request, status, dispatched);
  };
  // `q1` has not been sent, so the launch can carry it. `q2` is already leased and has a dispatch
  // mark, which means its own delivery is under way.
  steer("q1", "pending", std::nullopt);
  steer("q2", "leased", 1900);
  {
    // The inner block gives the connection back before the statements below, which take it for
    // themselves.
    auto locked = db->lock_connection();
    auto frozen = sdb::run_in_transaction(locked.db(), sdb::TransactionKind::Immediate, [&] {
      return vorlith_supervisor::freeze_launch_requirements(locked.db(), "job-d0", 1700, true);
    });
    ASSERT_TRUE(frozen) << frozen.error().display();
  }
  // The attempt carries the payload its launch was frozen with.
  const auto payload = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0);
  const auto prompt = rows(*db, "SELECT json_extract(payload_json,'$.prompt') FROM supervisor_jobs WHERE id='job-d0'");
  // Freezing the steers changed the launch's prompt, so the payload and the prompt's hash are
  // replaced together. A hash of the old prompt would no longer match the payload.
  run("UPDATE machine_attempts SET payload_json=?1,prompt_sha256=?2", payload, vorlith_core::sha256_hex(prompt.at(0)));

  EXPECT_EQ(ack(), "ok");
  // Only `q1` is completed by the acknowledgement. `q2` stays leased, because completing it here
  // would settle a delivery that is still in progress.
  EXPECT_EQ(rows(*db, "SELECT id||'|'||status FROM supervisor_jobs WHERE kind='branch_followup' ORDER BY id"),
            (Rows{"control-user-r-q1-0|complete", "control-user-r-q2-0|leased"}));
  const auto included = events("branch_followup_included_in_launch");
  // A fatal check, since the next line reads the first element.
  ASSERT_EQ(included.size(), 1u);
  EXPECT_NE(included[0].find(R"("job_id":"control-user-r-q1-0")"), std::string::npos);
}

TEST_F(Lifecycle, ALostLaunchLeaseLeavesTheTurnUncertainAndCommitted) {
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  // Taken after the owner was changed, so the last check shows that the acknowledgement left the
  // other host's lease alone.
  const auto job = launch_job();
  // This error differs from the refusals above: it is returned after the attempt was changed and
  // committed. A caller must not read it as "nothing happened".
  EXPECT_EQ(ack(), "schema: launch job lease owner mismatch");
  EXPECT_EQ(attempt(), "uncertain|tu|-|0|schema: launch job lease owner mismatch");
  EXPECT_EQ(turns(), Rows{"th-d0|tu|-|0|0"});
  // The input is recorded even though the launch could not be settled, because the turn did accept
  // it.
  EXPECT_EQ(events("machine_history_message").size(), 1u);
  EXPECT_EQ(events("machine_turn_receipt_requires_reconciliation"),
            Rows{R"({"details":{"reason":"schema: launch job lease owner mismatch"},"dispatch_id":"d0",)"
                 R"("thread_id":"th-d0","turn_id":"tu"})"});
  // The outcome is recorded as one event or the other, never as both: a turn that needs
  // reconciliation is not also reported as acknowledged.
  EXPECT_TRUE(events("machine_turn_acknowledged").empty());
  EXPECT_EQ(wakes(), Rows{"pending"});
  EXPECT_EQ(launch_job(), job);
}

TEST_F(Lifecycle, NoWakeForARunThatNoLongerRuns) {
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  run("UPDATE ensemble_runs SET status='cancelled' WHERE id='r'");
  // The guard still holds the dispatch; only the wake depends on the run.
  EXPECT_EQ(ack(), "schema: launch job lease owner mismatch");
  EXPECT_EQ(attempt(), "uncertain|tu|-|0|schema: launch job lease owner mismatch");
  EXPECT_TRUE(wakes().empty());
}

// ------------------------------------------------------- progress and stop

TEST_F(Lifecycle, ProgressKeepsTheForkObservedAndRecordsCutResponses) {
  running();
  // The response is 9000 characters long and is stored as 8000.
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tu", std::string(9000, 'x'))), "ok");
  EXPECT_EQ(rows(*db, "SELECT length(json_extract(payload_json,'$.details.text'))||'|'||"
                      "json_extract(payload_json,'$.details.turn_id')||'|'||"
                      "json_extract(payload_json,'$.details.dispatch_id') FROM supervisor_events WHERE "
                      "kind='machine_response'"),
            Rows{"8000|tu|d0"});
  // Set far into the past, so the next call's update shows without waiting for the clock to move.
  run("UPDATE ensemble_forks SET last_observed_at=1 WHERE id='f0'");
  const auto count = event_count();
  // Progress without text adds no event but still refreshes the fork's observed time. That lets a
  // quiet turn count as alive without filling the event log.
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tu", std::nullopt)), "ok");
  EXPECT_EQ(event_count(), count);
  EXPECT_EQ(rows(*db, "SELECT last_observed_at>1 FROM ensemble_forks WHERE id='f0'"), Rows{"1"});
  // Characters, not bytes: 8000 two-byte characters stay whole.
  std::string accents;
  // Each round adds one character of two UTF-8 bytes, 16,002 bytes in all. A cut at 8000 bytes
  // would leave only 4000 characters.
  for (int i = 0; i < 8001; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tu", accents)), "ok");
  EXPECT_EQ(rows(*db, "SELECT length(json_extract(payload_json,'$.details.text')) FROM supervisor_events WHERE "
                      "kind='machine_response' ORDER BY seq DESC LIMIT 1"),
            Rows{"8000"});

  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tx", std::nullopt)),
            kRefused + "progress belongs to another turn");
  // The turn id is right this time, but a stored turn end closes the turn to further progress,
  // with the same text as a wrong turn.
  run("UPDATE machine_attempts SET turn_status='completed'");
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tu", std::nullopt)),
            kRefused + "progress belongs to another turn");
  // The turn end set above is still there, yet the phase is reported, so the phase is checked
  // before the turn.
  set_phase("uncertain");
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", kGeneration, "th-d0", "tu", std::nullopt)),
            kRefused + "operation is not admissible in this phase");
  // The phase and the turn are both still wrong here. The generation is reported first, so a host
  // that no longer owns the attempt learns only that.
  EXPECT_EQ(outcome(record_machine_progress(*db, "d0", "machine-host-other", "th-d0", "tu", std::nullopt)),
            kRefused + "Host generation changed");
}

TEST_F(Lifecycle, TheStopReceiptIsRecordedOnce) {
  running();
  // A receipt for another turn must not mark this one as stopped, since completion and pause both
  // rely on that mark.
  EXPECT_EQ(stop("tx"), kRefused + "stop receipt belongs to another turn");
  EXPECT_EQ(stop(), "ok");
  EXPECT_EQ(attempt(), "running|tu|-|1|-");
  EXPECT_EQ(turns(), Rows{"th-d0|tu|-|1|0"});
  EXPECT_EQ(events("machine_processes_stopped"),
            Rows{R"({"details":{},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"});
  // A repeated receipt succeeds without a second event.
  EXPECT_EQ(stop(), "ok");
  EXPECT_EQ(events("machine_processes_stopped").size(), 1u);
  // The phase is not the stop's concern.
  set_phase("uncertain");
  // Clearing the flag on the attempt makes the next receipt count as new, so repeats are
  // recognised by this flag and not by the event already written.
  run("UPDATE machine_attempts SET processes_stopped=0");
  EXPECT_EQ(stop(), "ok");
  EXPECT_EQ(events("machine_processes_stopped").size(), 2u);
}

// ---------------------------------------------------------- command owners

TEST_F(Lifecycle, OwnerBatchesAreBoundedAndListedInOrder) {
  running();
  std::vector<CommandItem> items;
  // The ids run from `item-10000` to `item-14095`. With five digits throughout, text order equals
  // number order; with plain numbers, `item-10` would sort before `item-9`.
  for (int i = 0; i < 4096; ++i) items.push_back({"th-d0", "tu", "item-" + std::to_string(10000 + i)});
  EXPECT_EQ(owners(items), "ok");
  auto listed = list_command_owners(*db, "d0");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4096u);
  EXPECT_EQ(listed->front(), (CommandOwner{"th-d0", "tu", "item-10000"}));
  EXPECT_EQ(listed->back(), (CommandOwner{"th-d0", "tu", "item-14095"}));
  // Repeated items are skipped.
  EXPECT_EQ(owners(items), "ok");

  // One more makes 4097 items. The limit counts what is in the batch, not what is new: 4096 of
  // these are already stored, and the batch is refused all the same.
  items.push_back({"th-d0", "tu", "one-too-many"});
  EXPECT_EQ(owners(items), kRefused + "command ownership batch too large");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_command_owners"), Rows{"4096"});
  // Refused before the lock: a held lock does not block the refusal.
  auto locked = db->lock_connection();
  EXPECT_EQ(outcome(record_command_owners(*db, "d0", kGeneration, items)), kRefused + "command ownership batch too large");
}

TEST_F(Lifecycle, OwnerBatchRefusalsRollTheWholeBatchBack) {
  running();
  // A second run with its own dispatch, so that an item can be owned by someone other than `d0`.
  add_run("s", 1);
  dispatch("s-d0");
  // Prepares one obstacle for each case below: an item held by `s-d0` under the same thread and
  // turn, an ended turn of `d0`, and a sub-thread with one finished and one live turn.
  exec(*db, "INSERT INTO machine_command_owners(dispatch_id,thread_id,turn_id,item_id,created_at) "
            "VALUES('s-d0','th-d0','tu','taken',1);"
            "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,created_at,ended_at,status,processes_stopped) "
            "VALUES('d0','th-d0','old',1,2,'completed',1);"
            "INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
            "VALUES('sub','d0','th-d0','/wt/f0',1);"
            "INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status,processes_stopped) "
            "VALUES('sub','done','d0','tu','completed',1),('sub','live','d0','tu','inProgress',0)");
  struct Case {
    CommandItem item;
    std::string expected;
  } cases[] = {
      {{"th-d0", "tu", "bad\titem"}, "invalid identity"},
      {{"th-d0", "tu", "taken"}, "command identity collision"},
      {{"th-d0", "old", "late"}, "new command belongs to a closed historical turn"},
      {{"sub", "done", "late"}, "new command appeared after confirmed descendant stop"},
      {{"th-d0", "other", "x"}, "command belongs to another turn"},
      {{"th-other", "tu", "x"}, "command belongs to another turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The valid item comes first, so it has been accepted by the time the second is refused. If it
    // were still stored afterwards, the batch would not be atomic.
    EXPECT_EQ(owners({{"th-d0", "tu", "first"}, c.item}), kRefused + c.expected);
    EXPECT_EQ(owner_rows(), "s-d0:tu:taken");
  }
  // A live descendant turn of the current turn owns its commands.
  EXPECT_EQ(owners({{"th-d0", "tu", "first"}, {"sub", "live", "child"}}), "ok");
  EXPECT_EQ(owner_rows(), "d0:live:child,d0:tu:first,s-d0:tu:taken");
}

// The connection's commit hook counts the write transactions committed: a
// batch that adds no owner (none given, every one known already, or known
// owners after the stop) commits none.
TEST_F(Lifecycle, AnOwnerBatchThatAddsNoOwnerCommitsNothing) {
  running();
  int commits = 0;
  // Installs or removes the counter. SQLite calls the hook on each commit and turns the commit
  // into a rollback if it returns anything but 0, hence the comma expression that counts and then
  // yields 0. The `+` makes the lambda a plain function pointer, so that both branches have a
  // common type.
  const auto count_commits = [&](bool on) {
    auto locked = db->lock_connection();
    sqlite3_commit_hook(
        locked.db(), on ? +[](void* n) { return ++*static_cast<int*>(n), 0; } : nullptr, on ? &commits : nullptr);
  };
  // Installed after `running()`, so the acknowledgement's own commit is not counted.
  count_commits(true);
  EXPECT_EQ(owners({}), "ok");
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}}), "ok");
  EXPECT_EQ(commits, 1);
  // The repeat finds its owner already stored, so the count stays at 1.
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}}), "ok");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(stop(), "ok");
  // The stop does write, so the count goes to 2. This also shows that the hook is still in place
  // for the two checks that follow.
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}}), "ok");
  EXPECT_EQ(owners({}), "ok");
  EXPECT_EQ(commits, 2);
  // The hook holds a pointer to the local `commits`, while the connection outlives this test body.
  // It has to be removed before the function returns.
  count_commits(false);
  EXPECT_EQ(owner_rows(), "d0:tu:a");
}

TEST_F(Lifecycle, AfterTheStopOnlyKnownCommandsPass) {
  running();
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}}), "ok");
  EXPECT_EQ(stop(), "ok");
  // A host may report a command again after the stop, so a known owner passes. Only new ones
  // contradict the stop.
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}}), "ok");
  // One new item is enough to refuse the batch, even next to a known one.
  EXPECT_EQ(owners({{"th-d0", "tu", "a"}, {"th-d0", "tu", "b"}}),
            kRefused + "new command appeared after confirmed process stop");
  EXPECT_EQ(owner_rows(), "d0:tu:a");
}

TEST_F(Lifecycle, BeforeTheFirstAcknowledgementAnyTurnOfTheThreadMayOwnUnlessAnotherDoes) {
  // The attempt has no turn id yet, so the thread is the only thing to check against. The first
  // owner stored settles which turn is meant.
  EXPECT_EQ(owners({{"th-d0", "early", "a"}, {"th-d0", "early", "b"}}), "ok");
  // `early` already owns items, and a second turn would leave it open which of the two the launch
  // started.
  EXPECT_EQ(owners({{"th-d0", "second", "c"}}), kRefused + "initial turn ownership is ambiguous");
  EXPECT_EQ(owners({{"th-other", "early", "c"}}), kRefused + "command belongs to another turn");
  EXPECT_EQ(owner_rows(), "d0:early:a,d0:early:b");
  EXPECT_EQ(owners({}), "ok");
  // Within one batch: an item repeated is stored once, and owners the batch
  // itself added on one turn make a second turn ambiguous.
  EXPECT_EQ(owners({{"th-d0", "early", "c"}, {"th-d0", "early", "c"}, {"th-d0", "early", "a"}}), "ok");
  // Starts again from an empty table, so the next conflict can come only from within the batch.
  exec(*db, "DELETE FROM machine_command_owners");
  EXPECT_EQ(owners({{"th-d0", "one", "a"}, {"th-d0", "one", "b"}, {"th-d0", "two", "c"}}),
            kRefused + "initial turn ownership is ambiguous");
  // The first two items were fine by themselves but are rolled back with the third.
  EXPECT_EQ(owner_rows(), "");
}

// --------------------------------------------------------------- completion

TEST_F(Lifecycle, CompletionWaitsForTheStopAndForPendingControls) {
  running();
  EXPECT_EQ(complete(MachineTurnStatus::completed), kRefused + "owned processes have not confirmed stop");
  // The processes have not stopped either, yet the turn is what gets reported, so the turn is
  // checked before the stop.
  EXPECT_EQ(complete(MachineTurnStatus::completed, "s", "tx"), kRefused + "completion belongs to another turn");
  EXPECT_EQ(stop(), "ok");
  // A follow-up still pending for this dispatch. Completing now would end the attempt before the
  // follow-up was dealt with.
  control_job("fu", "branch_followup", R"({"dispatch_id":"d0"})");
  // Held back, not refused: nothing changes, and the same call succeeds once the follow-up is
  // settled.
  EXPECT_EQ(complete(MachineTurnStatus::completed), "false");
  EXPECT_EQ(attempt(), "running|tu|-|1|-");
  run("UPDATE supervisor_jobs SET status='complete' WHERE id='fu'");

  const auto before = event_count();
  EXPECT_EQ(complete(MachineTurnStatus::completed, std::string(9000, 's')), "true");
  EXPECT_EQ(attempt(), "terminal|tu|completed|1|-");
  EXPECT_EQ(turns(), Rows{"th-d0|tu|completed|1|1"});
  // The summary was 9000 characters long and is kept as 8000, the same bound as for progress text.
  EXPECT_EQ(rows(*db, "SELECT length(summary_text) FROM ensemble_forks WHERE id='f0'"), Rows{"8000"});
  EXPECT_EQ(fork_status(), "validating");
  // The validation job is named after the dispatch, and the single row shows that completion
  // queued it once.
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='validate_branch'"), Rows{"validate-d0"});
  EXPECT_EQ(events("machine_turn_finished"),
            Rows{R"({"details":{"status":"completed"},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"});
  const auto after = event_count();
  EXPECT_GT(after, before);

  // The same status again succeeds and appends nothing, although the summary now differs from the
  // stored one. The status decides whether a completion is a repeat.
  EXPECT_EQ(complete(MachineTurnStatus::completed), "true");
  EXPECT_EQ(event_count(), after);
  // Another status is no repeat, and a terminal attempt takes no new end.
  EXPECT_EQ(complete(MachineTurnStatus::failed), kRefused + "operation is not admissible in this phase");
}

TEST_F(Lifecycle, AFailedTurnFailsTheFork) {
  running();
  EXPECT_EQ(stop(), "ok");
  EXPECT_EQ(complete(MachineTurnStatus::interrupted), "true");
  EXPECT_EQ(attempt(), "terminal|tu|interrupted|1|-");
  // For the fork an interrupted turn is a failure: it is not sent to validation as a completed one
  // is.
  EXPECT_EQ(fork_status(), "failed");
}

TEST_F(Lifecycle, ATurnEndThatChangesIsRefused) {
  running();
  EXPECT_EQ(stop(), "ok");
  run("UPDATE machine_attempts SET turn_status='failed'");
  // Progress no longer applies, and completing with another status is a
  // changed receipt.
  EXPECT_EQ(complete(MachineTurnStatus::completed), kRefused + "turn end receipt changed");
  // The stored end wins: the attempt keeps `failed` and stays in its phase.
  EXPECT_EQ(attempt(), "running|tu|failed|1|-");
}

// ------------------------------------------------------ pause and uncertain

TEST_F(Lifecycle, PauseNeedsTheStopAndHappensOnce) {
  running();
  // Pausing earlier would record the task as at rest while its processes might still be running.
  EXPECT_EQ(outcome(pause_machine_attempt(*db, "d0", kGeneration)), kRefused + "pause requires verified process stop");
  EXPECT_EQ(stop(), "ok");
  EXPECT_EQ(outcome(pause_machine_attempt(*db, "d0", kGeneration)), "ok");
  // No turn end was stored, so the pause itself writes `interrupted`, on the attempt and on its
  // turn row.
  EXPECT_EQ(attempt(), "paused|tu|interrupted|1|-");
  EXPECT_EQ(turns(), Rows{"th-d0|tu|interrupted|1|1"});
  EXPECT_EQ(fork_status(), "waiting");
  EXPECT_EQ(events("machine_task_paused"),
            Rows{R"({"details":{"reason":"Host shutdown"},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"});
  const auto count = event_count();
  // A repeated pause succeeds and appends nothing, so a shutdown that is run twice leaves one
  // event.
  EXPECT_EQ(outcome(pause_machine_attempt(*db, "d0", kGeneration)), "ok");
  EXPECT_EQ(event_count(), count);
  // A paused attempt has a verified stop behind it, so a late report of a lost connection must not
  // reopen it.
  EXPECT_EQ(outcome(mark_machine_attempt_uncertain(*db, "d0", kGeneration, "lost")),
            kRefused + "terminal receipt cannot become uncertain");
  EXPECT_EQ(attempt(), "paused|tu|interrupted|1|-");
}

TEST_F(Lifecycle, PauseKeepsAStoredTurnEnd) {
  running();
  EXPECT_EQ(stop(), "ok");
  run("UPDATE machine_attempts SET turn_status='completed'");
  EXPECT_EQ(outcome(pause_machine_attempt(*db, "d0", kGeneration)), "ok");
  // The turn had already ended by itself, so the pause keeps `completed` instead of replacing it
  // with `interrupted`.
  EXPECT_EQ(attempt(), "paused|tu|completed|1|-");
  // The stop is still recorded here, so the phase alone is what refuses the pause.
  set_phase("uncertain");
  EXPECT_EQ(outcome(pause_machine_attempt(*db, "d0", kGeneration)),
            kRefused + "operation is not admissible in this phase");
}

TEST_F(Lifecycle, UncertaintyRepeatsWithTheReasonCut) {
  running();
  EXPECT_EQ(outcome(mark_machine_attempt_uncertain(*db, "d0", kGeneration, "socket closed")), "ok");
  // Marking an uncertain attempt again is allowed. The newer reason replaces the old one, and its
  // 2100 characters are cut to 2000.
  EXPECT_EQ(outcome(mark_machine_attempt_uncertain(*db, "d0", kGeneration, std::string(2100, 'r'))), "ok");
  EXPECT_EQ(attempt(), "uncertain|tu|-|0|" + std::string(2000, 'r'));
  // The first row holds the 13 characters of "socket closed", and the second the shortened reason.
  // `previous_phase` keeps the way back to where the attempt stood.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.previous_phase')||'|'||"
                      "length(json_extract(payload_json,'$.details.reason')) FROM supervisor_events WHERE "
                      "kind='machine_reconciliation_required' ORDER BY seq"),
            (Rows{"running|13", "uncertain|2000"}));
  // Two markings leave a single wake, so the parent is not woken once for each report.
  EXPECT_EQ(wakes(), Rows{"pending"});
  for (auto phase : {"terminal", "aborted", "paused_before_start"}) {
    // The CASE has no ELSE, so the turn id is kept for `terminal` and becomes NULL for the other
    // two phases. `terminal` therefore has to come first in the list: after either of the others
    // there is no id left to keep.
    run("UPDATE machine_attempts SET phase=?1,turn_id=CASE WHEN ?1='terminal' THEN turn_id END,processes_stopped=1",
        std::string_view(phase));
    EXPECT_EQ(outcome(mark_machine_attempt_uncertain(*db, "d0", kGeneration, "x")),
              kRefused + "terminal receipt cannot become uncertain")
        << phase;
  }
}

// ------------------------------------------------------------ cancellation

TEST_F(Lifecycle, ThePendingCancellationIsTheOldestThatStillDescribesItsJob) {
  auto pending = [&]() -> std::string {
    auto locked = db->lock_connection();
    // The attempt is loaded afresh on each call, so the lookup works from what is stored at that
    // moment.
    auto attempt = vorlith_supervisor::load_persisted_machine_launch(locked.db(), "d0");
    if (!attempt) return attempt.error().display();
    auto found = pending_cancel_jobs(locked.db(), *attempt);
    return found ? found->value_or("none") : found.error().display();
  };
  EXPECT_EQ(pending(), "none");
  control_job("cb", "cancel_branch", cancel_payload(), 1000);
  control_job("ca", "cancel_branch", cancel_payload(), 1000);
  control_job("cz", "cancel_branch", cancel_payload(), 1200);
  control_job("cl", "cancel_branch", cancel_payload(), 900, "leased");
  // `cl` is the oldest but is leased, so it is not pending. `ca` and `cb` share the time 1000 and
  // the id breaks the tie, although `cb` was inserted first. `cz` is younger.
  EXPECT_EQ(pending(), "ca");
  run("UPDATE supervisor_jobs SET payload_json='{\"dispatch_id\":\"d0\"}' WHERE id='ca'");
  // A damaged payload stops the lookup with an error. It does not pass over to `cb`, which would
  // hide the broken job.
  EXPECT_EQ(pending(), kRefused + "invalid cancellation payload");
  // The payload is well formed again but names attempt 2, while the one being looked up is attempt
  // 1.
  run("UPDATE supervisor_jobs SET payload_json=?1 WHERE id='ca'", cancel_payload(2));
  run("UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.dispatch_id','d0') WHERE id='ca'");
  EXPECT_EQ(pending(), kRefused + "cancellation identity changed");
  // A job that is not due yet is left out before its payload is judged, so the mismatch in `ca` no
  // longer matters and `cb` is next.
  run("UPDATE supervisor_jobs SET available_at=?1 WHERE id='ca'", sdb::unix_time_ms() + 600'000);
  EXPECT_EQ(pending(), "cb");
}

TEST_F(Lifecycle, TheLeaseIsHeldOnlyByItsOwnerUntilItEnds) {
  auto locked = db->lock_connection();
  const auto now = sdb::unix_time_ms();
  // Keeps three outcomes apart: the lease is held, it is not held, or the question could not be
  // answered.
  auto held = [&](std::string_view job, std::string_view owner, std::int64_t at) {
    auto h = job_lease_is_held(locked.db(), job, owner, at);
    return h ? (*h ? "held" : "not held") : h.error().display();
  };
  EXPECT_EQ(held("job-d0", kGeneration, now), "held");
  EXPECT_EQ(held("job-d0", "machine-host-other", now), "not held");
  // The owner is right, but the time asked about lies beyond the end of the lease. The owner's
  // name alone is not enough.
  EXPECT_EQ(held("job-d0", kGeneration, now + 700'000), "not held");
  // A job that does not exist is an error, not a lease that nobody holds.
  EXPECT_EQ(held("job-none", kGeneration, now), sdb::no_row_error().display());
}

TEST_F(Lifecycle, TheAttemptLoadsAsStored) {
  auto loaded = load_machine_attempt(*db, "d0");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->phase, MachineAttemptPhase::turn_starting);
  EXPECT_EQ(loaded->thread_id, std::optional<std::string>("th-d0"));
  // A missing dispatch gives the general missing-row error and not a refusal.
  EXPECT_EQ(outcome(load_machine_attempt(*db, "nope")), sdb::no_row_error().display());
}

// ------------------------------------------------------------------ crash

// The other process of the crash tests below (disabled, so that only they
// run it): acknowledges, or records 200 owners, and ends at the seam named
// by VORLITH_TEST_MACHINE_SEAM.
TEST(LifecycleCrashChild, DISABLED_EndsAtTheSeam) {
  const char* path = std::getenv("VORLITH_TEST_MACHINE_LIFECYCLE_DB");
  const char* where = std::getenv("VORLITH_TEST_MACHINE_SEAM");
  // Without both variables there is no database to work on, so the test skips itself if someone
  // runs the disabled tests directly.
  if (!path || !where) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  // The exit codes tell the parent what went wrong: 1 means the database did not open, and 2, used
  // further down, means the call returned without ending at the seam. The parent asserts 42.
  // `_exit` skips destructors, so nothing is closed or tidied up on the way out.
  if (!db) ::_exit(1);
  const std::string seam = where;
  if (seam == "owners") {
    // The seam is set to 100 for a batch of 200, so the process ends with the batch under way and
    // not yet committed.
    set_command_owner_seam_for_tests(100, &end_process);
    std::vector<CommandItem> items;
    for (int i = 0; i < 200; ++i) items.push_back({"th-d0", "tu", "item-" + std::to_string(i)});
    (void)record_command_owners(*db, "d0", kGeneration, items);
    ::_exit(2);
  }
  // Any name other than "turn" and "savepoint" selects the last seam. A misspelt name would
  // silently test that one.
  const AcknowledgeSeam at = seam == "turn" ? AcknowledgeSeam::after_turn_insert
                             : seam == "savepoint" ? AcknowledgeSeam::inside_savepoint
                                                   : AcknowledgeSeam::after_uncertain_update;
  // Must be set before the call below, which is what runs into it.
  set_acknowledge_seam_for_tests(at, &end_process);
  (void)acknowledge_machine_turn(*db, "d0", kGeneration, "th-d0", "tu");
  ::_exit(2);
}

class LifecycleCrash : public Lifecycle {
 protected:
  int crash(const std::string& seam) {
    // Closes this process's connection, so the child works on the file alone. Opening it again
    // afterwards makes the checks read what is really stored, not what an old connection
    // remembers.
    db.reset();
    // The filter must match the suite and the test name above exactly, including the `DISABLED_`
    // prefix.
    auto child = vorlith_testkit::run_self("LifecycleCrashChild.DISABLED_EndsAtTheSeam",
                                           {"VORLITH_TEST_MACHINE_LIFECYCLE_DB=" + path().string(),
                                            "VORLITH_TEST_MACHINE_SEAM=" + seam});
    const int status = child.wait();
    open();
    return status;
  }
};

TEST_F(LifecycleCrash, AnAcknowledgementCutShortLeavesNothingAndIsRepeatedOnce) {
  // Both seams run against the same database. That works only because the first crash leaves
  // nothing behind, which the checks in the loop confirm before the second begins.
  for (const std::string seam : {"turn", "savepoint"}) {
    SCOPED_TRACE(seam);
    const auto count = event_count();
    const auto job = launch_job();
    // Fatal, because the checks below would also pass if the child had failed before writing
    // anything. Only 42 shows that it got as far as the seam.
    ASSERT_EQ(crash(seam), 42);
    EXPECT_EQ(attempt(), "turn_starting|-|-|0|-");
    EXPECT_TRUE(turns().empty());
    EXPECT_EQ(event_count(), count);
    EXPECT_EQ(launch_job(), job);
  }
  // After two crashes the acknowledgement succeeds as if for the first time, and its repeat adds
  // no second event.
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(events("machine_turn_acknowledged").size(), 1u);
}

TEST_F(LifecycleCrash, AnUncertainAcknowledgementCutShortBeforeItsCommitLeavesNothing) {
  // With the lease held elsewhere the child takes the uncertain path, the only one that reaches
  // the seam it is given.
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-d0'");
  const auto count = event_count();
  const auto job = launch_job();
  ASSERT_EQ(crash("uncertain"), 42);
  EXPECT_EQ(attempt(), "turn_starting|-|-|0|-");
  EXPECT_TRUE(turns().empty());
  EXPECT_EQ(event_count(), count);
  EXPECT_EQ(launch_job(), job);
  // The wake is written together with the uncertain mark, so it must vanish with it. Otherwise the
  // parent would be woken for an attempt that shows nothing to reconcile.
  EXPECT_TRUE(wakes().empty());
  // The lease given back to this host: acknowledged once.
  run("UPDATE supervisor_jobs SET lease_owner=?1 WHERE id='job-d0'", kGeneration);
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(ack(), "ok");
  EXPECT_EQ(events("machine_turn_acknowledged").size(), 1u);
}

TEST_F(LifecycleCrash, AnOwnerBatchCutShortStoresNoOwner) {
  // The acknowledgement is committed here, before the child starts, so the child finds a running
  // turn that may own commands.
  running();
  ASSERT_EQ(crash("owners"), 42);
  // Not one owner remains, although the child was part way through the batch: all of it shares a
  // single transaction.
  EXPECT_EQ(owner_rows(), "");
}

}  // namespace
