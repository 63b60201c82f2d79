// vorlith-tests: one thread
// The journal of a dispatch's app-server processes on a real session
// database file: opening, socket binding, attachment, the leader's exit,
// reconnection of an uncertain attempt, and the stored rows that break the
// model (reported, never repaired).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_attempts;
using Rows = std::vector<std::string>;

// A generation other than kGeneration, standing for a process or a caller that does not belong to
// the current host.
constexpr std::string_view kOther = "machine-host-00000000-0000-4000-8000-000000000000";

// The process facts are fixed and only id and generation vary, so conn("c2") differs from conn()
// in its identity alone.
MachineConnection conn(std::string id = "machine-connection-1", std::string_view generation = kGeneration) {
  return MachineConnection{std::move(id), std::string(generation), 4242, "start-77", 4242};
}

// The helpers reduce each journal call to one string, "ok" or the refusal's text, so a test reads
// as a sequence of calls and answers. Unless told otherwise they act on dispatch d0 as
// kGeneration.
class Connections : public MachineFixture {
 protected:
  // Without a socket the call journals only the process; with one it also binds the socket to it.
  std::string open(const MachineConnection& c, std::optional<std::string_view> socket = std::nullopt,
                   const std::string& dispatch_id = "d0") {
    return outcome(record_native_connection(*db, dispatch_id, kGeneration, c, socket));
  }
  // The generation argument is the caller's own. The one the process was started under travels
  // inside the connection, and the two may differ.
  std::string exit(const MachineConnection& c, std::string_view source = "child_wait",
                   std::optional<bool> drained = true, std::string_view generation = kGeneration,
                   const std::string& dispatch_id = "d0") {
    return outcome(record_native_leader_exit(*db, dispatch_id, generation, c, source, drained));
  }
  std::string attach(const MachineConnection& c, std::string_view socket, std::string_view generation = kGeneration) {
    return outcome(record_native_socket_attached(*db, "d0", generation, c, socket));
  }
  // Gives three kinds of answer: the refusal's text, the id of the one open process, or "none"
  // when no process is open.
  std::string loaded() {
    auto found = load_native_connection(*db, "d0", kGeneration);
    if (!found) return found.error().display();
    return *found ? (*found)->connection_id : "none";
  }
  // On success the answer is the restored phase's text rather than "ok".
  std::string reconcile(const MachineConnection& c) {
    auto done = reconcile_native_reconnection(*db, "d0", kGeneration, c);
    if (!done) return done.error().display();
    return std::string(as_str(done->phase));
  }
  // kind details, in order
  Rows events() {
    // Only the details object is shown. The envelope with dispatch, thread and turn is left out,
    // so a test that cares about it must query it separately.
    return rows(*db,
                "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE "
                "'machine_%' ORDER BY seq");
  }
  // Writes the row directly, past the journal's checks, which is how tests store rows the journal
  // would refuse to write. The seq is one above the run's highest, or 1 when the table has been
  // emptied.
  void add_event(std::string_view kind, const std::string& payload) {
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',(SELECT "
        "COALESCE(MAX(seq),0)+1 FROM supervisor_events WHERE run_id='r'),'f0',?1,?2,1)",
        kind, payload);
  }
  // The control's thread is th-d0, the same one uncertain_attached gives the attempt.
  void add_control(std::string_view state) {
    run("INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,"
        "payload_json,created_at,updated_at) VALUES('ctl','job-d0','d0',?1,'th-d0','tu','steer',?2,'{}',1,1)",
        kGeneration, state);
  }
  // Uncertain with a thread, its process open on "/tmp/s" and attached by
  // this generation.
  void uncertain_attached() {
    // The order matters: an uncertain attempt does not admit a new process, so opening and
    // attaching come first and the phase is set last. A failing ASSERT here leaves only this
    // helper, not the test that called it.
    set_thread("th-d0");
    ASSERT_EQ(open(conn(), "/tmp/s"), "ok");
    ASSERT_EQ(attach(conn(), "/tmp/s"), "ok");
    set_phase("uncertain");
  }
};

TEST_F(Connections, OpeningJournalsTheProcessThenItsSocketAndRepeatsChangeNothing) {
  // One call with a socket leaves two events, the process first and then its binding.
  ASSERT_EQ(open(conn(), "/tmp/vorlith/s.sock"), "ok");
  const Rows expected{
      R"(machine_connection_opened {"connection_id":"machine-connection-1","host_generation":")" +
          std::string(kGeneration) + R"(","pid":4242,"process_start":"start-77","session_id":4242})",
      R"(machine_socket_bound {"connection_id":"machine-connection-1","socket":"/tmp/vorlith/s.sock"})"};
  EXPECT_EQ(events(), expected);
  // The binding must also carry the fork and the dispatch, which events() does not show.
  EXPECT_EQ(rows(*db, "SELECT fork_id||' '||json_extract(payload_json,'$.dispatch_id') FROM supervisor_events WHERE "
                      "kind='machine_socket_bound'"),
            Rows{"f0 d0"});
  // Repeating the opening without a socket is accepted although one is bound, and so is repeating
  // it with the same one. Neither adds an event. Only a different socket is refused.
  EXPECT_EQ(open(conn()), "ok");
  EXPECT_EQ(open(conn(), "/tmp/vorlith/s.sock"), "ok");
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(open(conn(), "/tmp/vorlith/other.sock"), kRefused + "native socket binding changed");
  EXPECT_EQ(loaded(), "machine-connection-1");
  auto owner = verify_native_socket_owner(*db, "d0", kGeneration, conn());
  ASSERT_TRUE(owner) << owner.error().display();
  // The owner check hands back the socket bound to the process.
  EXPECT_EQ(*owner, std::optional<std::string>("/tmp/vorlith/s.sock"));
  // Same pid, start and session but another connection id: that is enough not to be the current
  // process.
  EXPECT_EQ(outcome(verify_native_socket_owner(*db, "d0", kGeneration, conn("machine-connection-2"))),
            kRefused + "native socket owner is not the current process");
}

TEST_F(Connections, ASocketWhereNoneWasBoundIsAChangedBinding) {
  // Opened without a socket. A repeat cannot add one later, since going from no socket to "/tmp/s"
  // counts as a change, and no second event is written.
  ASSERT_EQ(open(conn()), "ok");
  EXPECT_EQ(open(conn(), "/tmp/s"), kRefused + "native socket binding changed");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Connections, OneProcessAtATimeAndAnExitedIdentityIsNeverReused) {
  ASSERT_EQ(open(conn()), "ok");
  // A second process has to wait for the recorded exit of the first, even though its identity is
  // new.
  EXPECT_EQ(open(conn("machine-connection-2")), kRefused + "previous native process has not confirmed exit");
  ASSERT_EQ(exit(conn()), "ok");
  EXPECT_EQ(loaded(), "none");
  // No process is open now, so this refusal comes from the spent id alone. The next line shows
  // that a new id is admitted in the same state.
  EXPECT_EQ(open(conn()), kRefused + "native connection identity cannot be reused");
  ASSERT_EQ(open(conn("machine-connection-2")), "ok");
  EXPECT_EQ(loaded(), "machine-connection-2");
  // A late exit for the first process does not close the second: the exit has to name a process
  // that is open.
  EXPECT_EQ(exit(conn()), kRefused + "native exit does not match the open process");

}

class TwoDispatches : public Connections {
 protected:
  void SetUp() override {
    // The base fixture's open has to be named in full, because the helper open in Connections
    // hides it. This setup replaces the inherited one in order to seed a run with two forks, each
    // with its own dispatch.
    MachineFixture::open();
    exec(*db, kParentSeed);
    add_run("r", 2);
    dispatch("d0");
    dispatch("d1");
  }
};

TEST_F(TwoDispatches, AnotherDispatchOfTheRunCannotReuseAnIdentity) {
  ASSERT_EQ(open(conn()), "ok");
  // The limit of one process at a time holds per dispatch, so d1 may open its own while d0 still
  // has one.
  EXPECT_EQ(open(conn("machine-connection-9"), std::nullopt, "d1"), "ok");
  ASSERT_EQ(exit(conn()), "ok");
  EXPECT_EQ(exit(conn("machine-connection-9"), "child_wait", true, kGeneration, "d1"), "ok");
  // The id was used and closed under d0, and d1 is refused it as well: a spent identity is looked
  // up beyond the dispatch that used it.
  EXPECT_EQ(open(conn(), std::nullopt, "d1"), kRefused + "native connection identity cannot be reused");
  // Each dispatch sees only its own process.
  ASSERT_EQ(open(conn("c3"), std::nullopt, "d1"), "ok");
  // loaded() asks for d0, whose process has exited, while c3 is open under d1.
  EXPECT_EQ(loaded(), "none");
}

TEST_F(Connections, OnlyPhasesBeforeATurnOrPausedAdmitAProcess) {
  // The attempt has a thread throughout. The turn is set only for the phases that follow a turn's
  // start, and taken away again before the aborted case.
  set_thread("th-d0");
  set_phase("turn_starting");
  EXPECT_EQ(open(conn()), kRefused + "native connection is not admissible in this phase");
  set_phase("uncertain");
  EXPECT_EQ(open(conn()), kRefused + "native connection is not admissible in this phase");
  set_turn("tu");
  for (std::string_view phase : {"running", "terminal"}) {
    set_phase(phase);
    EXPECT_EQ(open(conn()), kRefused + "native connection is not admissible in this phase") << phase;
  }
  set_phase("uncertain");
  set_turn(std::nullopt);
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1");
  EXPECT_EQ(open(conn()), kRefused + "native connection is not admissible in this phase");
  // None of the refused openings left an event.
  EXPECT_TRUE(events().empty());
  // The same connection that was refused in each phase above is now admitted, so the refusals came
  // from the phase and did not use up its id.
  run("UPDATE machine_attempts SET phase='thread_ready',processes_stopped=0");
  EXPECT_EQ(open(conn()), "ok");
  ASSERT_EQ(exit(conn()), "ok");
  set_turn("tu");
  set_phase("paused");
  // Paused admits a process even with a turn set. It needs a new id, because the first one has
  // exited.
  EXPECT_EQ(open(conn("machine-connection-2")), "ok");
}

TEST_F(Connections, BadIdentitiesAndEndpointsAreRefusedBeforeTheDatabase) {
  struct Case {
    MachineConnection connection;
    std::string socket;
    std::string expected;
  };
  // Each case starts from a valid connection and breaks one field, so the expected text can be put
  // down to that field.
  auto with = [](auto change) {
    auto c = conn();
    change(c);
    return c;
  };
  // One slash and 99 letters make exactly 100 bytes, the longest endpoint accepted. The case below
  // adds one letter for 101 and is refused.
  const std::string hundred = "/" + std::string(99, 'a');
  // A pid of 1 and a negative session are refused as a domain error, apart from malformed text.
  // The bytes C2 85 are a control character and are refused in an endpoint. That literal is split
  // before the b, because a hex escape would otherwise take the b as another digit. FF can never
  // occur in UTF-8.
  const std::vector<Case> cases{
      {with([](auto& c) { c.connection_id = std::string(257, 'x'); }), "/s", "invalid native process identity"},
      {with([](auto& c) { c.connection_id = "a\tb"; }), "/s", "invalid native process identity"},
      {with([](auto& c) { c.process_start = ""; }), "/s", "invalid native process identity"},
      {with([](auto& c) { c.host_generation = "x\x7F"; }), "/s", "invalid native process identity"},
      {with([](auto& c) { c.pid = 1; }), "/s", "invalid native process domain"},
      {with([](auto& c) { c.session_id = -1; }), "/s", "invalid native process domain"},
      {conn("machine-connection-1", kOther), "/s", "native connection generation changed"},
      {conn(), hundred + "a", "invalid native socket endpoint"},
      {conn(), "relative/s", "invalid native socket endpoint"},
      {conn(), "/tmp/a\xC2\x85" "b", "invalid native socket endpoint"},
      {conn(), "/tmp/\xFF", "invalid native socket endpoint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_native_endpoint(*db, "d0", kGeneration, c.connection, c.socket)),
              kRefused + c.expected)
        << c.expected << " " << c.socket;
  EXPECT_TRUE(events().empty());
  // 100 bytes from "/" and text of other scripts pass.
  EXPECT_EQ(outcome(validate_native_endpoint(*db, "d0", kGeneration, conn(), hundred)), "ok");
  // Characters outside ASCII are fine as long as the bytes are valid UTF-8 and hold no control
  // character.
  EXPECT_TRUE(is_native_socket_endpoint("/tmp/\xC3\xA9t\xC3\xA9"));
  auto with_utf8 = conn();
  with_utf8.connection_id = "machine-\xC3\xA9";
  EXPECT_TRUE(with_utf8.validate());
}

TEST_F(Connections, ExitEvidenceMustFitItsSource) {
  ASSERT_EQ(open(conn()), "ok");
  // Kernel absence says only that the process is gone, so it may carry no drained value, neither
  // false nor true.
  EXPECT_EQ(exit(conn(), "kernel_absence", false), kRefused + "invalid native leader exit evidence");
  EXPECT_EQ(exit(conn(), "kernel_absence", true), kRefused + "invalid native leader exit evidence");
  // A source other than the two known ones is refused even without a drained value.
  EXPECT_EQ(exit(conn(), "signal", std::nullopt), kRefused + "invalid native leader exit evidence");
  // The caller is the current generation, but the process is marked with another one. Waiting for
  // a child is evidence only about a process of one's own generation.
  EXPECT_EQ(exit(conn("machine-connection-1", kOther), "child_wait", true),
            kRefused + "invalid native leader exit evidence");
  // Only the opening is stored, so the process is still open and the accepted exits below can
  // start from it.
  EXPECT_EQ(events().size(), 1u);

  // child_wait takes io_drained true, false or absent; kernel_absence none.
  ASSERT_EQ(exit(conn(), "child_wait", false), "ok");
  ASSERT_EQ(open(conn("c2")), "ok");
  ASSERT_EQ(exit(conn("c2"), "child_wait", std::nullopt), "ok");
  ASSERT_EQ(open(conn("c3")), "ok");
  ASSERT_EQ(exit(conn("c3"), "kernel_absence", std::nullopt), "ok");
  // An absent drained value is stored as null rather than left out, so the details have the same
  // three keys whatever the evidence.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details') FROM supervisor_events WHERE "
                      "kind='machine_connection_leader_exited' ORDER BY seq"),
            (Rows{R"({"connection_id":"machine-connection-1","io_drained":false,"source":"child_wait"})",
                  R"({"connection_id":"c2","io_drained":null,"source":"child_wait"})",
                  R"({"connection_id":"c3","io_drained":null,"source":"kernel_absence"})"}));
}

TEST_F(Connections, AProcessOfAnEarlierGenerationEndsByKernelAbsenceOnly) {
  // The row an older host wrote, now owned by this generation's attempt.
  add_event("machine_connection_opened",
            R"({"details":{"connection_id":"old","host_generation":")" + std::string(kOther) +
                R"(","pid":77,"process_start":"s","session_id":0},"dispatch_id":"d0","thread_id":null,"turn_id":null})");
  // The older process still counts as open and blocks a new one, although another generation
  // started it.
  EXPECT_EQ(open(conn()), kRefused + "previous native process has not confirmed exit");
  // The identity matches the stored row field by field, so the refusal comes from the source. The
  // next call differs only in its evidence and is accepted, which then lets a new process open.
  EXPECT_EQ(exit(MachineConnection{"old", std::string(kOther), 77, "s", 0}, "child_wait", true),
            kRefused + "invalid native leader exit evidence");
  EXPECT_EQ(exit(MachineConnection{"old", std::string(kOther), 77, "s", 0}, "kernel_absence", std::nullopt), "ok");
  EXPECT_EQ(open(conn()), "ok");
}

TEST_F(Connections, AttachmentsAreAppendedEachTimeForTheOneOpenProcess) {
  ASSERT_EQ(open(conn(), "/tmp/s"), "ok");
  ASSERT_EQ(attach(conn(), "/tmp/s"), "ok");
  // Unlike an opening, a repeated attachment is not folded into the first: each one is a row of
  // its own.
  ASSERT_EQ(attach(conn(), "/tmp/s"), "ok");
  // The braces pick the vector's count constructor, because 2 cannot become a string: two equal
  // rows are expected, not a list starting with 2.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details') FROM supervisor_events WHERE "
                      "kind='machine_socket_attached'"),
            (Rows{2, R"({"connection_id":"machine-connection-1","generation":")" + std::string(kGeneration) + "\"}"}));
  EXPECT_EQ(attach(conn(), "/tmp/other"), kRefused + "native socket attachment changed its process owner");
  EXPECT_EQ(attach(conn("c2"), "/tmp/s"), kRefused + "native socket attachment changed its process owner");
  ASSERT_EQ(exit(conn()), "ok");
  ASSERT_EQ(open(conn("c2")), "ok");
  // The new process was opened without a socket. The binding of "/tmp/s" belongs to the exited one
  // and is not inherited.
  EXPECT_EQ(attach(conn("c2"), "/tmp/s"), kRefused + "native socket attachment changed its process owner");
}

TEST_F(Connections, BrokenStoredRowsAreReportedByEveryReader) {
  const std::string tail = R"(,"dispatch_id":"d0","thread_id":null,"turn_id":null})";
  // The body of a valid details object without its braces, so a case can append a key to it or cut
  // it short.
  const std::string good = R"("connection_id":"machine-connection-1","host_generation":")" +
                           std::string(kGeneration) + R"(","pid":4242,"process_start":"start-77","session_id":4242)";
  // In order: an unknown extra key, the key pid given twice, a missing host_generation, and a pid
  // of 4294967298. That last number is 2^32 + 2, so cut to 32 bits it would pass as the valid pid
  // 2; it has to be refused instead.
  const std::vector<std::string> broken{
      R"({"details":{)" + good + R"(,"extra":1})" + tail,
      R"({"details":{)" + good + R"(,"pid":4242})" + tail,
      R"({"details":{"connection_id":"machine-connection-1","pid":4242,"process_start":"s","session_id":1})" + tail,
      R"({"details":{)" + good.substr(0, good.find(",\"pid\"")) +
          R"(,"pid":4294967298,"process_start":"s","session_id":1})" + tail,
  };
  for (const auto& payload : broken) {
    // Each broken row must stand alone, or the one before it would cause the refusal.
    run("DELETE FROM supervisor_events");
    add_event("machine_connection_opened", payload);
    const std::string expected = kRefused + "invalid saved native process identity";
    EXPECT_EQ(loaded(), expected) << payload;
    // Each call gives the same text, whether it reads or wants to write: the stored row is parsed
    // before the caller's connection is compared with it.
    EXPECT_EQ(open(conn()), expected);
    EXPECT_EQ(attach(conn(), "/tmp/s"), expected);
    EXPECT_EQ(exit(conn()), expected);
    EXPECT_EQ(outcome(verify_native_socket_owner(*db, "d0", kGeneration, conn())), expected);
  }
  // A stored pid of 1 breaks the process domain rule.
  run("DELETE FROM supervisor_events");
  // This row is well formed, so it gets past the identity check and fails on the value of its pid,
  // with the other message.
  add_event("machine_connection_opened", R"({"details":{"connection_id":"x","host_generation":"g","pid":1,)"
                                         R"("process_start":"s","session_id":0})" + tail);
  EXPECT_EQ(loaded(), kRefused + "invalid native process domain");
}

TEST_F(Connections, TwoOpenRowsOrTwoBindingsBreakTheModel) {
  ASSERT_EQ(open(conn(), "/tmp/s"), "ok");
  // The journal itself refuses a second socket, so the row is written directly. It names the same
  // connection with another path.
  add_event("machine_socket_bound",
            R"({"details":{"connection_id":"machine-connection-1","socket":"/tmp/t"},"dispatch_id":"d0"})");
  EXPECT_EQ(outcome(verify_native_socket_owner(*db, "d0", kGeneration, conn())),
            kRefused + "native process has multiple socket bindings");
  EXPECT_EQ(attach(conn(), "/tmp/s"), kRefused + "native process has multiple socket bindings");
  // A second open process for the same dispatch. From here on the count of open processes is
  // reported, ahead of the double binding.
  add_event("machine_connection_opened",
            R"({"details":{"connection_id":"c2","host_generation":")" + std::string(kGeneration) +
                R"(","pid":9,"process_start":"s","session_id":0},"dispatch_id":"d0"})");
  EXPECT_EQ(loaded(), kRefused + "multiple open native connections");
  EXPECT_EQ(open(conn("c3")), kRefused + "multiple open native connections");
  // The exit of one of the two is still recorded: it is among the open.
  EXPECT_EQ(exit(conn()), "ok");
  // With the first process closed one open row remains, so the dispatch can be read again without
  // any row being repaired.
  EXPECT_EQ(loaded(), "c2");
}

TEST_F(Connections, ReconnectionRestoresThePhaseTheRowsShow) {
  uncertain_attached();
  // A thread but no sign of a turn gives thread_ready. The cases below change one piece of
  // evidence at a time; each sets the phase back to uncertain, because a reconnection is accepted
  // only from there.
  EXPECT_EQ(reconcile(conn()), "thread_ready");
  EXPECT_EQ(rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts"), Rows{"thread_ready|-"});
  EXPECT_EQ(events().back(), R"(machine_connection_reconciled {"connection_id":"machine-connection-1","phase":"thread_ready"})");

  set_phase("uncertain");
  run("UPDATE machine_attempts SET error_text='lost'");
  // Without a thread the attempt goes back to preparing.
  set_thread(std::nullopt);
  EXPECT_EQ(reconcile(conn()), "preparing");

  set_phase("uncertain");
  set_thread("th-d0");
  // The event says a turn was being sent, but no turn id is stored yet, so the phase becomes
  // turn_starting.
  add_event("machine_turn_dispatch_started", R"({"dispatch_id":"d0"})");
  EXPECT_EQ(reconcile(conn()), "turn_starting");

  set_phase("uncertain");
  // A stored turn id outweighs the start event, which is still there, and gives running.
  set_turn("tu");
  EXPECT_EQ(reconcile(conn()), "running");
}

TEST_F(Connections, ReconnectionRefusals) {
  uncertain_attached();
  const auto before = events();
  // A control that was sent but not answered blocks the reconnection, and so does one whose own
  // state is uncertain. Once acknowledged it no longer does, so the refusals after that have other
  // causes.
  add_control("sent");
  EXPECT_EQ(reconcile(conn()), kRefused + "native control receipts still require reconciliation");
  run("UPDATE machine_controls SET state='uncertain'");
  EXPECT_EQ(reconcile(conn()), kRefused + "native control receipts still require reconciliation");
  run("UPDATE machine_controls SET state='acknowledged'");
  // The wrong process and, below, an attempt that is not uncertain give the same text.
  EXPECT_EQ(reconcile(conn("c2")), kRefused + "reconnection no longer owns the uncertain process");
  set_phase("thread_ready");
  EXPECT_EQ(reconcile(conn()), kRefused + "reconnection no longer owns the uncertain process");
  // Attached by another generation only.
  set_phase("uncertain");
  // Removes the attachment by this generation and stores one by another. The process and its
  // binding are untouched, so only the generation of the attachment is at fault.
  run("DELETE FROM supervisor_events WHERE kind='machine_socket_attached'");
  add_event("machine_socket_attached", R"({"details":{"connection_id":"machine-connection-1","generation":")" +
                                           std::string(kOther) + R"("},"dispatch_id":"d0"})");
  EXPECT_EQ(reconcile(conn()), kRefused + "original native endpoint has not been verified");
  // The refusals changed nothing: the phase is still uncertain and no reconciled event was
  // written.
  EXPECT_EQ(rows(*db, "SELECT phase FROM machine_attempts"), Rows{"uncertain"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='machine_connection_reconciled'"),
            Rows{"0"});
}

TEST_F(Connections, AnAttachmentWithoutABindingIsNotVerified) {
  set_thread("th-d0");
  ASSERT_EQ(open(conn()), "ok");
  // Here the attachment names the right process and generation, but the process was opened without
  // a socket. Both a binding and an attachment are needed for a verified endpoint.
  add_event("machine_socket_attached", R"({"details":{"connection_id":"machine-connection-1","generation":")" +
                                           std::string(kGeneration) + R"("},"dispatch_id":"d0"})");
  set_phase("uncertain");
  EXPECT_EQ(reconcile(conn()), kRefused + "original native endpoint has not been verified");
}

TEST_F(Connections, TheOldDispatchOfARetryIsClosedOnlyOnceItsAttemptEnded) {
  ASSERT_EQ(open(conn()), "ok");
  // The retry moved the fork to attempt 2 of another dispatch.
  run("UPDATE ensemble_forks SET attempt=attempt+1,dispatch_id='d0-retry' WHERE dispatch_id='d0'");
  EXPECT_EQ(exit(conn()), kRefused + "branch attempt or canonical launch changed");
  EXPECT_EQ(loaded(), kRefused + "branch attempt or canonical launch changed");
  // Once the old attempt has ended, its leftover process can be loaded and closed, although the
  // fork has moved on.
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1");
  EXPECT_EQ(loaded(), "machine-connection-1");
  // The looser rule covers only the launch: the caller must still be the attempt's own generation.
  EXPECT_EQ(outcome(record_native_leader_exit(*db, "d0", kOther, conn(), "kernel_absence", std::nullopt)),
            kRefused + "Host generation changed");
  EXPECT_EQ(exit(conn()), "ok");
  // A fresh opening is still bound to the strict launch.
  EXPECT_EQ(open(conn("c2")), kRefused + "branch attempt or canonical launch changed");
}

TEST_F(Connections, TheTerminalPathRefusesAMachineLaunchJob) {
  auto locked = db->lock_connection();
  // The launch job of a machine dispatch is kept off the terminal path, while a job id not tied to
  // one passes. The check takes the raw connection, so the test holds the lock around both calls.
  EXPECT_EQ(outcome(vorlith_supervisor::ensure_terminal_launch_path(locked.db(), "job-d0")),
            kRefused + "machine launch cannot use the terminal dispatch path");
  EXPECT_EQ(outcome(vorlith_supervisor::ensure_terminal_launch_path(locked.db(), "job-other")), "ok");
}

}  // namespace
