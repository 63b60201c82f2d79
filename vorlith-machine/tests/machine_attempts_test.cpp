// vorlith-tests: one thread
// The shared pieces of the machine journal on a real session database:
// phase texts, identity checks, machine event payloads and the journal
// transaction with its rollbacks.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "machine_support.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_attempts;
using vorlith_persistence::session_db::TransactionEnd;

// Both readers turn rows into plain strings, so a test compares the stored text as a whole. They
// read the same session database that the journal functions write to.
class MachineAttempts : public MachineFixture {
 protected:
  // Each event becomes one string of seq, kind and payload. The kind filter keeps other supervisor
  // events, such as branch_state_changed, out of the result.
  std::vector<std::string> events() {
    return rows(*db, "SELECT seq||' '||kind||' '||payload_json FROM supervisor_events WHERE kind LIKE 'machine_%' "
                     "ORDER BY seq");
  }
  // quote() turns a NULL error_text into the word NULL; without it the whole concatenation would
  // be NULL. A row without an error reads preparing|NULL, one with the text x reads preparing|'x'.
  // With no row, at(0) throws.
  std::string attempt_row() { return rows(*db, "SELECT phase||'|'||quote(error_text) FROM machine_attempts").at(0); }
};

TEST(MachineAttemptPhases, TextsAndTheFinishedSet) {
  const std::vector<std::pair<MachineAttemptPhase, std::string_view>> phases{
      {MachineAttemptPhase::preparing, "preparing"},     {MachineAttemptPhase::thread_ready, "thread_ready"},
      {MachineAttemptPhase::turn_starting, "turn_starting"}, {MachineAttemptPhase::running, "running"},
      {MachineAttemptPhase::paused, "paused"},           {MachineAttemptPhase::uncertain, "uncertain"},
      {MachineAttemptPhase::terminal, "terminal"},       {MachineAttemptPhase::aborted, "aborted"},
      {MachineAttemptPhase::paused_before_start, "paused_before_start"}};
  // Filled in the order of the table above, so the comparison below depends on that order as well
  // as on the set.
  std::vector<std::string_view> finished;
  for (auto [phase, text] : phases) {
    EXPECT_EQ(as_str(phase), text);
    if (is_finished(phase)) finished.push_back(text);
  }
  // An uncertain attempt does not count as finished, while paused does.
  EXPECT_EQ(finished, (std::vector<std::string_view>{"paused", "terminal", "aborted", "paused_before_start"}));

  EXPECT_TRUE(require_running_phase(MachineAttemptPhase::running));
  EXPECT_EQ(outcome(require_running_phase(MachineAttemptPhase::uncertain)),
            "integrity: machine dispatch: operation is not admissible in this phase");
}

TEST(MachineAttemptIdentities, NativeIdentitiesAreOneTo256BytesWithoutControlBytes) {
  const std::string refused = "integrity: machine dispatch: invalid identity";
  // Lengths count bytes: the third id has 4 characters in 7 bytes. The bytes C2 85 encode a
  // control character, yet the id is accepted because neither byte is an ASCII control byte. The
  // id with a NUL is built with an explicit length of 3; otherwise it would end at the NUL and
  // become the valid id "a".
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {{"thread-1", true},          {std::string(256, 'a'), true}, {"t\xc3\xa9l\xe2\x82\xac", true},
               {"\xc2\x85", true},          {std::string(257, 'a'), false}, {"", false},
               {"item\tid", false},         {"a\x7f", false},               {std::string("a\0b", 3), false},
               {"line\nfeed", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_native_identity(c.id), c.accepted) << c.id;
    // The valid "ok" comes first in the list, so a refusal shows that later entries are checked
    // too and that one bad identity refuses the whole list.
    EXPECT_EQ(outcome(check_native_identities({"ok", c.id})), c.accepted ? "ok" : refused) << c.id;
  }
}

TEST_F(MachineAttempts, EventPayloadsCarryExactlyFourSortedKeysWithDetailsFirst) {
  // An event of another kind at seq 40 shows that numbering continues from the highest seq of all
  // the run's events: the first machine event gets 41, not 1.
  exec(*db, "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',40,'f0',"
            "'branch_state_changed','{}',1)");
  // machine_event_details takes the raw connection, so the test holds the lock itself to the end
  // and reads the rows back through the same handle.
  auto locked = db->lock_connection();
  auto attempt = vorlith_supervisor::load_persisted_machine_launch(locked.db(), "d0");
  ASSERT_TRUE(attempt) << attempt.error().display();
  auto seq = machine_event_details(locked.db(), *attempt, "machine_launch_admitted", nlohmann::json::object());
  ASSERT_TRUE(seq) << seq.error().display();
  EXPECT_EQ(*seq, 41);

  // Only the attempt in memory is changed. The payload takes its thread and turn from the attempt
  // passed in, so the second event carries th and tu although the stored row was not updated.
  attempt->thread_id = "th";
  attempt->turn_id = "tu";
  // The keys are given out of order at both levels. nlohmann::json keeps object keys sorted, so
  // the stored text has a before b, and c before d inside a.
  auto nested = nlohmann::json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
  seq = machine_event_details(locked.db(), *attempt, "machine_turn_acknowledged", nested);
  ASSERT_TRUE(seq) << seq.error().display();
  EXPECT_EQ(*seq, 42);

  // Text that is not UTF-8 cannot be written: a refusal, nothing appended.
  auto bad = machine_event_details(locked.db(), *attempt, "machine_response", {{"text", "\xff"}});
  ASSERT_FALSE(bad);
  // Only the prefix and the word UTF-8 are checked, because the rest of the message comes from the
  // JSON library.
  EXPECT_TRUE(bad.error().display().starts_with("integrity: machine dispatch: ")) << bad.error().display();
  EXPECT_NE(bad.error().display().find("UTF-8"), std::string::npos) << bad.error().display();

  // Exactly two rows also prove that the refused third event left nothing behind. The event at seq
  // 40 is filtered out by its kind.
  EXPECT_EQ(vorlith_testkit::sqlite_rows(
                locked.db(), "SELECT seq||' '||fork_id||' '||kind||' '||payload_json FROM supervisor_events WHERE "
                             "kind LIKE 'machine_%' ORDER BY seq"),
            (std::vector<std::string>{
                R"(41 f0 machine_launch_admitted {"details":{},"dispatch_id":"d0","thread_id":null,"turn_id":null})",
                R"(42 f0 machine_turn_acknowledged {"details":{"a":{"c":2,"d":1},"b":1},"dispatch_id":"d0","thread_id":"th","turn_id":"tu"})"}));
}

TEST_F(MachineAttempts, AFailingBodyLeavesTheRowsAsTheyWereAndTheConnectionInAutocommit) {
  const auto before = rows(*db, "SELECT * FROM machine_attempts");
  auto failed = run_journal_transaction(*db, "d0", kGeneration, [](sqlite3* c, const MachineAttempt&) {
    // The update itself must succeed; otherwise the unchanged rows below would prove nothing about
    // the rollback.
    auto ok = vorlith_persistence::session_db::execute_batch(
        c, "UPDATE machine_attempts SET phase='thread_ready',thread_id='th' WHERE dispatch_id='d0'");
    EXPECT_TRUE(ok);
    return sdb::DbResult<TransactionEnd>(std::unexpected(machine_dispatch_error("stop here")));
  });
  EXPECT_EQ(outcome(failed), "integrity: machine dispatch: stop here");
  EXPECT_EQ(rows(*db, "SELECT * FROM machine_attempts"), before);
  auto locked = db->lock_connection();
  // sqlite3_get_autocommit returns nonzero when no transaction is open. Zero here would mean the
  // failed body left its transaction open for the next user of the connection.
  EXPECT_NE(sqlite3_get_autocommit(locked.db()), 0);
}

TEST_F(MachineAttempts, AThrowingBodyIsARefusalAndRollsBack) {
  const auto before = rows(*db, "SELECT * FROM machine_attempts");
  // The body ends only by throwing, so the lambda must name its return type; otherwise it would be
  // deduced as void and not fit the journal's body type.
  auto failed = run_journal_transaction(*db, "d0", kGeneration,
                                        [](sqlite3* c, const MachineAttempt&) -> sdb::DbResult<TransactionEnd> {
                                          (void)vorlith_persistence::session_db::execute_batch(
                                              c, "UPDATE machine_attempts SET error_text='x'");
                                          // The row has already been changed at this point, so the
                                          // comparison with the earlier rows tests a real
                                          // rollback. The exception does not reach the caller: its
                                          // what() text becomes the refusal's text.
                                          throw std::runtime_error("library failure");
                                        });
  EXPECT_EQ(outcome(failed), "integrity: machine dispatch: library failure");
  EXPECT_EQ(rows(*db, "SELECT * FROM machine_attempts"), before);
  // The lock was released normally, not poisoned.
  EXPECT_TRUE(db->try_lock_connection().has_value());
}

TEST_F(MachineAttempts, ANoChangeReturnRollsBackWhatTheBodyDid) {
  // Rollback is a successful result, not an error: the caller hears ok while the body's update is
  // dropped. The body is handed the attempt as loaded, here still preparing.
  auto same = run_journal_transaction(*db, "d0", kGeneration, [](sqlite3* c, const MachineAttempt& attempt) {
    EXPECT_EQ(attempt.phase, MachineAttemptPhase::preparing);
    EXPECT_TRUE(vorlith_persistence::session_db::execute_batch(c, "UPDATE machine_attempts SET error_text='x'"));
    return sdb::DbResult<TransactionEnd>(TransactionEnd::Rollback);
  });
  EXPECT_EQ(outcome(same), "ok");
  EXPECT_EQ(attempt_row(), "preparing|NULL");
  {
    // The inner scope gives the lock back before the next journal transaction, which has to take
    // it on the same database.
    auto locked = db->lock_connection();
    EXPECT_NE(sqlite3_get_autocommit(locked.db()), 0);
  }

  // The same update, now ended with Commit, is the counterpart: the row keeps the error text.
  auto wrote = run_journal_transaction(*db, "d0", kGeneration, [](sqlite3* c, const MachineAttempt& attempt) {
    EXPECT_TRUE(vorlith_persistence::session_db::execute_batch(c, "UPDATE machine_attempts SET error_text='x'"));
    // The event is written on the transaction's own connection, so it and the row change are
    // committed together. If it fails, the error is returned and the update is undone with it.
    auto seq = machine_event_details(c, attempt, "machine_recovery_required", {{"reason", "test"}});
    if (!seq) return sdb::DbResult<TransactionEnd>(std::unexpected(seq.error()));
    return sdb::DbResult<TransactionEnd>(TransactionEnd::Commit);
  });
  EXPECT_EQ(outcome(wrote), "ok");
  EXPECT_EQ(attempt_row(), "preparing|'x'");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(MachineAttempts, AnotherGenerationOrLaunchIsRefusedBeforeTheBodyRuns) {
  // One flag serves each call below. It must still be false after the refused generation and
  // launch, and turns true only when the step at the end runs the body.
  bool ran = false;
  const JournalBody body = [&](sqlite3*, const MachineAttempt&) {
    ran = true;
    return sdb::DbResult<TransactionEnd>(TransactionEnd::Commit);
  };
  EXPECT_EQ(outcome(run_journal_transaction(*db, "d0", "machine-host-other", body)),
            "integrity: machine dispatch: Host generation changed");
  // The fork now stands at attempt 2 while d0 was launched for attempt 1, so the dispatch no
  // longer belongs to the fork's current attempt. The value is put back before the last part.
  exec(*db, "UPDATE ensemble_forks SET attempt=2");
  EXPECT_EQ(outcome(run_journal_transaction(*db, "d0", kGeneration, body)),
            "integrity: machine dispatch: branch attempt or canonical launch changed");
  EXPECT_FALSE(ran);
  // An unknown dispatch gives the database layer's plain no-row error, without the machine
  // dispatch prefix.
  EXPECT_EQ(outcome(run_journal_transaction(*db, "d9", kGeneration, body)),
            vorlith_persistence::session_db::no_row_error().display());

  // Inside a caller's transaction the step leaves the ending to the caller.
  exec(*db, "UPDATE ensemble_forks SET attempt=1");
  auto locked = db->lock_connection();
  ASSERT_TRUE(vorlith_persistence::session_db::execute_batch(locked.db(), "BEGIN IMMEDIATE"));
  // The step returns Commit only as the body's wish. Autocommit is still 0 afterwards, so the
  // caller's BEGIN stays open and the caller must end it, as the ROLLBACK below does.
  auto step = run_journal_step(locked.db(), "d0", kGeneration, body);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, TransactionEnd::Commit);
  EXPECT_TRUE(ran);
  EXPECT_EQ(sqlite3_get_autocommit(locked.db()), 0);
  ASSERT_TRUE(vorlith_persistence::session_db::execute_batch(locked.db(), "ROLLBACK"));
}

TEST_F(MachineAttempts, APoisonedLockStopsTheCaller) {
  // The exception unwinds through the held lock, and that poisons the connection for whoever locks
  // it next.
  try {
    auto locked = db->lock_connection();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  bool ran = false;
  // A poisoned lock comes out as an exception, unlike a throwing body, which becomes a refusal.
  // ADD_FAILURE catches the case where the call returns at all.
  try {
    (void)run_journal_transaction(*db, "d0", kGeneration, [&](sqlite3*, const MachineAttempt&) {
      ran = true;
      return sdb::DbResult<TransactionEnd>(TransactionEnd::Commit);
    });
    ADD_FAILURE() << "the journal ran on a poisoned connection";
  } catch (const vorlith_persistence::session_db::SessionDbPoisoned& stopped) {
    EXPECT_STREQ(stopped.what(), "SessionDb mutex poisoned");
  }
  EXPECT_FALSE(ran);
}

}  // namespace
