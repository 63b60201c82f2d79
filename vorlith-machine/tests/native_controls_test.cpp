// Delivering machine controls to a dispatch's native thread and relaying
// the user's answers to the server's requests, over a real session
// database whose controls are claimed by dispatch_machine_control and the
// scripted fake app-server: steer, continue and cancel with their
// acknowledgements, lost acknowledgements and refusals, the journalled
// failure of a delivery, the answer relay and its reply errors, and child
// processes that end at the seams of both.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native_turns_support.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_runtime/controls.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "vorlith_machine/machine_runtime/relay.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace native_turns_test;
using vorlith_machine::machine_attempts::MachineControl;
using vorlith_machine::machine_attempts::MachineControlKind;
namespace app_server = vorlith_codex::app_server;
namespace cr = vorlith_machine::machine_runtime::control_result;

// Gives an absent status its own mark, "-", so an expected string such as "status -" tells "no
// status reported" apart from a turn reported as "inProgress".
std::string status_text(const std::optional<TurnStatus>& status) {
  if (!status) return "-";
  switch (*status) {
    case TurnStatus::Completed:
      return "completed";
    case TurnStatus::Interrupted:
      return "interrupted";
    case TurnStatus::Failed:
      return "failed";
    case TurnStatus::InProgress:
      return "inProgress";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when an enumerator is added and not handled here.
  return "?";
}

// Flattens the result variant to one line, so a single comparison checks both which alternative
// came back and what it carries. The final std::get assumes a ReconciledTurn; an alternative added
// to ControlResult without a branch here would make it throw std::bad_variant_access.
std::string describe(const ControlResult& result) {
  if (const auto* failed = std::get_if<cr::Failed>(&result)) return "failed: " + failed->reason;
  if (std::holds_alternative<cr::Finished>(result)) return "finished";
  if (const auto* status = std::get_if<cr::Status>(&result)) return "status " + status_text(status->status);
  if (const auto* started = std::get_if<cr::NewTurn>(&result))
    return "new turn " + started->thread_id + "/" + started->turn_id;
  const auto& reconciled = std::get<cr::ReconciledTurn>(result);
  return "reconciled " + reconciled.thread_id + "/" + reconciled.turn_id + " " + status_text(reconciled.status) + " " +
         reconciled.excerpt.value_or("-");
}

// Fixture for controls of dispatch d0, whose attempt runs turn tu on thread th-d0. A test claims a
// control, scripts the server, delivers, then compares the returned result with the rows and
// events left in the database.
class ControlDelivery : public NativeTurns {
 protected:
  void SetUp() override {
    NativeTurns::SetUp();
    // Completes job-d0 and clears both lease columns, so a test body does not start with that job
    // still leased.
    run("UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL WHERE id='job-d0'");
  }

  // The next due control job of the dispatch, claimed as the event stream
  // claims it.
  MachineControl claim() {
    // The result has two layers: the outer one holds an error, the inner one is empty when no job
    // is due. Both cases throw because a gtest ASSERT cannot be used in a function that returns a
    // value.
    auto sent = vorlith_machine::machine_attempts::dispatch_machine_control(*db, "d0", kGeneration, false);
    if (!sent) throw std::runtime_error(sent.error().display());
    if (!*sent) throw std::runtime_error("no control is due");
    return **sent;
  }
  // Queues a job and claims straight away. The claim takes whatever control is due next, so an
  // earlier job must be claimed or settled first for the returned control to belong to job_id.
  MachineControl followup(const std::string& job_id, std::string_view instruction = "more") {
    followup_job(job_id, 1000, instruction);
    return claim();
  }
  // The attempt's turn ended with its processes stopped.
  void end_turn(std::string_view status = "completed") {
    // The attempt and its turn row both carry the status and the stop flag, so both are updated
    // together. A followup claimed after this comes out as continue_, while one claimed during the
    // running turn comes out as steer; call this before followup.
    run("UPDATE machine_attempts SET turn_status=?1,processes_stopped=1 WHERE dispatch_id='d0'", status);
    run("UPDATE machine_turns SET status=?1,processes_stopped=1,ended_at=1 WHERE dispatch_id='d0' AND turn_id='tu'",
        status);
  }

  // fail_control runs the whole delivery, not just its failure path: the same call yields
  // acknowledgements, turns found by receipt, and failures it has already journalled by the time
  // it returns.
  ControlResult deliver(const MachineControl& control) {
    return asio.run(fail_control(*db, std::string(kGeneration), *controller, control));
  }

  Rows wakes() { return rows(*db, "SELECT run_id||' '||status FROM supervisor_jobs WHERE kind='wake_parent'"); }
  // Builds the payload expected in the event journal. It is compared as exact text with what
  // events() returns, so the keys and their values must both match.
  std::string refs(const MachineControl& control) {
    return json{{"control_id", control.id}, {"job_id", control.job_id}}.dump();
  }
};

// -------------------------------------------------------------------- steer

TEST_F(ControlDelivery, AnAcknowledgedSteerIsJournalledAndLeavesTheTurnRunning) {
  // The script is a saved thread with one running turn, plus the answer to turn/steer. That answer
  // counts as an acknowledgement because its turnId equals the expected turn, tu.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", {{"result", {{"turnId", "tu"}}}})})));
  const MachineControl control = followup("fu", "more");
  ASSERT_EQ(control.kind, MachineControlKind::steer);
  ASSERT_TRUE(control.client_message_id);
  // A Status result without a status: the steer was taken and the turn goes on, so there is no end
  // to report.
  EXPECT_EQ(describe(deliver(control)), "status -");
  ASSERT_EQ(sent("turn/steer").size(), 1u);
  // Compares the full serialized parameters, so an extra, missing or renamed field fails the test.
  // expectedTurnId ties the steer to tu, and clientUserMessageId is what a later receipt search
  // matches on.
  EXPECT_EQ(sent("turn/steer")[0].dump(), R"({"clientUserMessageId":")" + *control.client_message_id +
                                              R"(","expectedTurnId":"tu","input":[{"text":"more","type":"text"}],)"
                                              R"("threadId":"th-d0"})");
  EXPECT_EQ(control_row(control.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
  // The fields are phase, turn, turn status, processes stopped and error text, with "-" for null.
  // Nothing here has moved, since an acknowledged steer does not end or replace the turn.
  EXPECT_EQ(attempt(), "running|tu|-|0|-");

  // A control without a client message id sends none.
  MachineControl bare = followup("fu2", "again");
  // Clears the id on the local copy only; the control's row is not touched. The acknowledgement
  // still settles it, because that depends on the turn id in the answer and not on the message id.
  bare.client_message_id.reset();
  EXPECT_EQ(describe(deliver(bare)), "status -");
  ASSERT_EQ(sent("turn/steer").size(), 2u);
  EXPECT_FALSE(sent("turn/steer")[1].contains("clientUserMessageId"));
  EXPECT_EQ(control_row(bare.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
}

// An unusable answer does not prove that the input was refused, so the saved turn decides. If it
// holds a user message with the control's client id, the control is acknowledged; if it does not,
// the delivery fails.
TEST_F(ControlDelivery, ALostAcknowledgementIsSettledByTheReceiptInTheSavedTurn) {
  struct Case {
    const char* name;
    json reply;
  };
  // None of these confirms tu: one is an error, one names another turn, one has no turnId, and one
  // has a turnId that is not a string. The last also shows that an unexpected type is handled as a
  // missing acknowledgement.
  const std::vector<Case> cases{
      {"an error answer", rpc_error("busy")},
      {"another turn", {{"result", {{"turnId", "other"}}}}},
      {"no turn", {{"result", json::object()}}},
      {"a numeric turn", {{"result", {{"turnId", 5}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be claimed before the script is built, because the saved user message carries this
    // control's client id. The counter gives each round its own job and item ids, from fu1 to fu4.
    const MachineControl control = followup("fu" + std::to_string(++n), "more");
    // The server takes the input into the running turn but the answer
    // does not say so.
    const json applied =
        json::array({turn("tu", "inProgress",
                          json::array({user("u" + std::to_string(n), *control.client_message_id, "more"),
                                       agent("m" + std::to_string(n), "on it")}))});
    // The last argument swaps the saved turns once the first turn/steer has arrived. Before the
    // steer the thread shows no receipt, afterwards it shows the user message and the agent's
    // reply.
    serve(model(
        json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
        json::array({on("turn/steer", c.reply)}),
        json::array({{{"after", 1}, {"method", "turn/steer"}, {"thread", "th-d0"}, {"set", {{"turns", applied}}}}})));
    // The excerpt "on it" comes from the agent message in the saved turn. The turn is still in
    // progress, which is reported as no status, hence the dash.
    EXPECT_EQ(describe(deliver(control)), "reconciled th-d0/tu - on it");
    EXPECT_EQ(control_row(control.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
    EXPECT_EQ(attempt(), "running|tu|-|0|-");
  }

  // Without a receipt an answer that is not an acknowledgement fails the
  // delivery; an empty instruction fails before anything is sent.
  const MachineControl unacknowledged = followup("fu-x", "more");
  // There is no change to the saved turns this time, so the search for a receipt finds nothing and
  // the wrong turn id becomes the failure.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", {{"result", {{"turnId", "other"}}}})})));
  EXPECT_EQ(describe(deliver(unacknowledged)), "failed: turn/steer did not acknowledge the expected turn");
  EXPECT_EQ(control_row(unacknowledged.id),
            R"(uncertain {"reason":"turn/steer did not acknowledge the expected turn"})");
}

TEST_F(ControlDelivery, AnEmptyInstructionIsCheckedBeforeAnythingIsSent) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))})));
  // The instruction is a single space, which is refused with the same input size text as other
  // unusable input.
  const MachineControl control = followup("fu", " ");
  EXPECT_EQ(describe(deliver(control)), "failed: " + std::string(app_server::kInputSizeText));
  EXPECT_TRUE(sent("turn/steer").empty());
  // The receipt was looked for in the saved thread.
  EXPECT_EQ(sent("thread/read").size() + sent("thread/turns/list").size() > 0, true);
  // The refusal is made locally, yet it is journalled like any failed delivery: the control ends
  // uncertain, not rejected.
  EXPECT_EQ(control_row(control.id), R"(uncertain {"reason":")" + std::string(app_server::kInputSizeText) + "\"}");
}

// A refusal together with a saved turn that has ended proves that the input was not applied. The
// control can then be rejected outright and its job queued again, where an unproven refusal would
// leave both failed.
TEST_F(ControlDelivery, ARefusedSteerWhoseTurnEndedIsRejectedAndItsJobIsDueAgain) {
  serve(
      model(json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "done")}))}))}),
            json::array({on("turn/steer", rpc_error("turn already ended"))})));
  const MachineControl control = followup("fu");
  // The result carries the turn's end and not the steer's error; the error text is kept in the
  // control's row.
  EXPECT_EQ(describe(deliver(control)), "status completed");
  EXPECT_EQ(control_row(control.id), R"(rejected {"reason":"turn already ended"})");
  // The job is pending again with no lease owner, so it can be claimed anew, this time against an
  // ended turn. The last field tells why it came back.
  EXPECT_EQ(job("fu"), "pending|-|0|0|1|" + std::string(kSteerRejectedJobText));
  EXPECT_EQ(events("machine_steer_rejected_after_turn_end"), Rows{refs(control)});
  // The turn was cleaned up and its end recorded.
  EXPECT_EQ(attempt(), "running|tu|completed|1|-");
  EXPECT_EQ(stop_state(), "1 1 completed");
  // Rejected and uncertain exclude each other: a proven refusal must not also be recorded as a
  // delivery of unknown outcome.
  EXPECT_TRUE(events("machine_control_delivery_uncertain").empty());
}

TEST_F(ControlDelivery, ARejectedSteerWhoseJobLeaseWentElsewhereLeavesTheJob) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({on("turn/steer", rpc_error("turn already ended"))})));
  const MachineControl control = followup("fu");
  // Plays another worker taking the job's lease between the claim and the delivery. Putting the
  // job back to pending now would take it away from its new owner.
  run("UPDATE supervisor_jobs SET lease_owner='someone-else' WHERE id='fu'");
  // Read after the lease change, so the comparison below expects "someone-else" to remain as
  // owner.
  const std::string before = job("fu");
  EXPECT_EQ(describe(deliver(control)), "status completed");
  EXPECT_EQ(control_row(control.id), R"(rejected {"reason":"turn already ended"})");
  EXPECT_EQ(job("fu"), before);
  // The control's rejection and its event do not depend on the lease; only the job's row is left
  // alone.
  EXPECT_EQ(events("machine_steer_rejected_after_turn_end").size(), 1u);
}

// A refused steer is rejected only if the saved thread has the target turn, that turn has ended,
// and its processes are recorded as stopped. Each case breaks one of these conditions and expects
// the matching failure text.
TEST_F(ControlDelivery, ARefusedSteerWithoutAProvenEndFailsAndBecomesUncertain) {
  struct Case {
    const char* name;
    json turns;
    bool clear_stop;  // another writer clears the proven stop after the cleanup
    std::string expected;
  };
  // In the first case the thread holds only t0, so tu cannot be found. In the second the turn
  // still runs, so the server's own text, "refused", is kept. In the third the turn has ended but
  // the stop flag is taken back.
  const std::vector<Case> cases{
      {"target missing", json::array({turn("t0", "completed")}), false,
       "failed: " + std::string(kSteerTargetMissingText)},
      {"target still running", json::array({turn("tu", "inProgress")}), false, "failed: refused"},
      {"processes not stopped", json::array({turn("tu", "completed")}), true,
       "failed: " + kRefused + std::string(kNoContinuationPointText)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running turn of a fresh dispatch journal.
    run("DELETE FROM machine_controls");
    // The trigger outlives the case that creates it, so it is dropped before the rows are reset.
    run("DROP TRIGGER IF EXISTS clear_stop");
    // The previous case left the attempt uncertain with an error text. It has to be running
    // without a turn status again, or the next followup would not be claimed as a steer.
    run("UPDATE machine_attempts SET phase='running',turn_status=NULL,processes_stopped=0,error_text=NULL");
    run("UPDATE machine_turns SET status=NULL,processes_stopped=0,ended_at=NULL");
    // The trigger fires when a turn status is recorded and sets processes_stopped back to 0. Its
    // own update does not touch turn_status, so it does not set itself off again.
    if (c.clear_stop)
      run("CREATE TRIGGER clear_stop AFTER UPDATE OF turn_status ON machine_attempts WHEN NEW.turn_status IS NOT NULL "
          "BEGIN UPDATE machine_attempts SET processes_stopped=0 WHERE dispatch_id=NEW.dispatch_id; END");
    const MachineControl control = followup("fu" + std::to_string(++n));
    serve(model(json::array({thread("th-d0", c.turns)}), json::array({on("turn/steer", rpc_error("refused"))})));
    const std::string result = describe(deliver(control));
    EXPECT_EQ(result, c.expected);
    // Drops the 8 characters of "failed: ", so "failed: refused" gives "refused", which is the
    // reason the control's row must hold.
    const std::string reason = result.substr(std::string("failed: ").size());
    EXPECT_EQ(control_row(control.id), "uncertain " + (json{{"reason", reason}}).dump());
    // Only the start is compared, as the end of the row holds the reason, which differs from case
    // to case.
    EXPECT_EQ(job(control.job_id).substr(0, 8), "failed|-");
    EXPECT_EQ(attempt().substr(0, 10), "uncertain|");
  }
}

// ----------------------------------------------------------------- continue

TEST_F(ControlDelivery, AContinueStartsTheNextTurnOrFindsItsReceipt) {
  // With the turn ended and its processes stopped, the same kind of followup job is claimed as a
  // continue, delivered by turn/start instead of turn/steer.
  end_turn();
  const MachineControl control = followup("fu", "next");
  ASSERT_EQ(control.kind, MachineControlKind::continue_);
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({on("turn/start", {{"result", {{"turn", turn("tu2", "inProgress")}}}})})));
  EXPECT_EQ(describe(deliver(control)), "new turn th-d0/tu2");
  ASSERT_EQ(sent("turn/start").size(), 1u);
  EXPECT_EQ(sent("turn/start")[0]["clientUserMessageId"], *control.client_message_id);
  // A continue is journalled with the turn it started, tu2, not with the ended turn it followed.
  EXPECT_EQ(control_row(control.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu2"})");
  // The attempt has moved to tu2, and the status and stop flag left by tu are cleared; otherwise
  // the new turn would look ended from its first moment.
  EXPECT_EQ(attempt(), "running|tu2|-|0|-");
}

TEST_F(ControlDelivery, AFailedContinueIsSettledOnlyByATurnAfterTheEndedOne) {
  end_turn();
  const MachineControl found = followup("fu", "next");
  // The new turn holds a user message with the control's client id, which is the receipt. The
  // control must therefore be claimed before this turn can be built.
  const json started =
      turn("tu2", "inProgress", json::array({user("u2", *found.client_message_id, "next"), agent("m2", "working")}));
  // turn/start answers with an error, yet the saved thread then gains tu2 after the ended tu. The
  // delivery has to trust the saved thread over the answer, or the same instruction could be
  // started twice.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({on("turn/start", rpc_error("overloaded"))}),
              json::array({{{"after", 1},
                            {"method", "turn/start"},
                            {"thread", "th-d0"},
                            {"set", {{"turns", json::array({turn("tu", "completed"), started})}}}}})));
  // The result is a reconciled turn and not a new turn, which shows that tu2 was found in the
  // saved thread and not read from the answer.
  EXPECT_EQ(describe(deliver(found)), "reconciled th-d0/tu2 - working");
  EXPECT_EQ(control_row(found.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu2"})");
  EXPECT_EQ(attempt(), "running|tu2|-|0|-");
}

TEST_F(ControlDelivery, AFailedContinueWithoutAReceiptFailsWithTheStartsText) {
  end_turn();
  const MachineControl control = followup("fu", "next");
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({on("turn/start", rpc_error("overloaded"))})));
  // The saved thread still ends with tu, so no receipt exists and the server's error text is
  // passed on unchanged as the reason.
  EXPECT_EQ(describe(deliver(control)), "failed: overloaded");
  EXPECT_EQ(control_row(control.id), R"(uncertain {"reason":"overloaded"})");
}

// ------------------------------------------------------------------- cancel

TEST_F(ControlDelivery, ACancelCleansTheTurnUpThenFinishesTheAttempt) {
  // A cancel has its own kind of job, so it is queued and claimed in two steps instead of through
  // followup.
  cancel_job("cx");
  const MachineControl control = claim();
  ASSERT_EQ(control.kind, MachineControlKind::cancel);
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))})));
  EXPECT_EQ(describe(deliver(control)), "finished");
  EXPECT_EQ(count(methods(), "turn/interrupt"), 1u);
  EXPECT_EQ(control_row(control.id), R"(acknowledged {"thread_id":"th-d0","turn_id":"tu"})");
  // The turn is interrupted and its processes are stopped before the attempt becomes terminal, so
  // the final row shows all three.
  EXPECT_EQ(attempt(), "terminal|tu|interrupted|1|-");
}

// ---------------------------------------------------------- failed delivery

TEST_F(ControlDelivery, AFailedDeliveryJournalsTheCutReasonAndWakesTheParent) {
  std::string long_reason;
  // Each character takes two bytes, so the reason is 5000 bytes but only 2500 characters. A limit
  // of 4000 characters would leave it whole; the expected cut at 4000 bytes keeps 2000 characters
  // and splits none.
  for (int i = 0; i < 2500; ++i) long_reason += "\xC3\xA9";
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", rpc_error(long_reason))})));
  const MachineControl control = followup("fu");
  const std::string cut = long_reason.substr(0, 4000);
  // The caller gets the full reason; only the copies stored in the control, the job and the
  // attempt are cut.
  EXPECT_EQ(describe(deliver(control)), "failed: " + long_reason);
  EXPECT_EQ(control_row(control.id), "uncertain " + (json{{"reason", cut}}).dump());
  EXPECT_EQ(job("fu"), "failed|-|0|1|0|" + cut);
  EXPECT_EQ(attempt(), "uncertain|tu|-|0|" + cut);
  EXPECT_EQ(events("machine_control_delivery_uncertain"), Rows{refs(control)});
  // One wake job for run r is pending, so the parent learns of the failure without having to poll
  // the control.
  EXPECT_EQ(wakes(), Rows{"r pending"});
}

TEST_F(ControlDelivery, AControlSettledMeanwhileIsLeftAsItIs) {
  // Only the first steer is acknowledged.
  json script = model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
                      json::array({{{"on", "turn/steer"}, {"times", 1}, {"reply", {{"result", {{"turnId", "tu"}}}}}},
                                   on("turn/steer", {{"result", {{"turnId", "other"}}}})}));
  serve(script);
  const MachineControl control = followup("fu");
  ASSERT_EQ(describe(deliver(control)), "status -");
  // Taken after the first delivery has settled the control, so the comparison below shows that a
  // second delivery changes none of the three rows.
  const std::string before = control_row(control.id) + job("fu") + attempt();
  // Delivered again: the failure is reported but the settled control stands.
  EXPECT_EQ(describe(deliver(control)), "failed: turn/steer did not acknowledge the expected turn");
  EXPECT_EQ(control_row(control.id) + job("fu") + attempt(), before);
  EXPECT_TRUE(events("machine_control_delivery_uncertain").empty());
}

// -------------------------------------------------------------------- relay

class AnswerRelay : public ControlDelivery {
 protected:
  // A command approval of the running turn, as the server asks it.
  static json params(const std::string& item) {
    // Both the server's request and the stored interaction are built from these parameters, so
    // their fingerprints agree. A test that needs a mismatch has to change the row itself.
    return {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", item}, {"command", "make"}};
  }
  // The id is passed as JSON because a server may use a number or a string, and the reply has to
  // carry it back in the same type.
  static json request(const json& id, const std::string& item) {
    return {{"id", id}, {"method", kCommandApproval}, {"params", params(item)}};
  }
  // A server that asks `requests` once it is initialized, then sends
  // `notifications`.
  void serve_asking(const std::vector<json>& requests, const std::vector<json>& notifications = {}) {
    // Requests are queued before notifications, so a notification that resolves a request arrives
    // after the request it names.
    json then = json::array();
    for (const auto& r : requests) then.push_back({{"send", r}});
    for (const auto& n : notifications) then.push_back({{"send", n}});
    serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
                json::array({on("initialize", {{"result", json::object()}}, then)})));
    // The requests arrive on their own after the initialize answer. Without this wait a relay
    // could run before the connection knows the request, and would fail as if it were no longer
    // pending.
    ASSERT_TRUE(vorlith_testkit::wait_until([&] {
      auto all = app_server::server_requests_snapshot(controller->connection());
      return all && all->size() == requests.size();
    }));
  }
  // An interaction of the request, answered with `answer`: kept in the row,
  // or (secret) only in the vault when `in_vault`.
  void answered(const std::string& id, const json& request_id, const std::string& item, const json& answer,
                bool secret = false, bool in_vault = true, std::int64_t created_at = 5000) {
    const json p = params(item);
    // Inserts the row as it stands once the user has answered. A secret answer leaves
    // response_json null, so the database holds no copy of it; ?9 fills both the creation and the
    // update time.
    run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,contains_secret,answer_nonce,response_json,created_at,updated_at) "
        "VALUES(?1,'d0',?2,'th-d0','tu',?3,?4,?5,?6,'answered',?7,'n',?8,?9,?9)",
        id, kGeneration, request_id.dump(), kCommandApproval, p.dump(),
        vorlith_machine::machine_interactions::interaction_fingerprint(kCommandApproval, p), secret ? 1 : 0,
        secret ? std::optional<std::string>() : std::optional<std::string>(answer.dump()), created_at);
    // The vault is keyed by the interaction id. Leaving the entry out while the row says answered
    // plays a host that has lost its memory of the secret.
    if (secret && in_vault) db->answer_vault()->lock()->emplace(id, answer);
  }
  std::string relay() {
    // Returns "ok" both when a reply was handed over and when there was nothing to relay, so tests
    // also check the row and the replies.
    auto done = asio.run(relay_answered_interaction(*db, std::string(kGeneration), "d0", *controller, root()));
    return done ? "ok" : done.error();
  }
  // state|nonce|contains_secret
  std::string row(const std::string& id) {
    return rows(*db,
                "SELECT state||'|'||COALESCE(answer_nonce,'-')||'|'||contains_secret FROM machine_interactions "
                "WHERE id='" +
                    id + "'")
        .at(0);
  }
  // The replies the fake received, as their texts.
  Rows replies(std::size_t at_least = 0) {
    // A finished relay does not mean the fake has read the reply yet, so a test that expects
    // replies waits for that many. With 0 it takes what has arrived so far.
    if (at_least > 0) {
      EXPECT_TRUE(fake->wait_for_transcript([&](const auto&) {
        std::size_t n = 0;
        for (const auto& text : fake->received_texts()) n += text.contains("result") ? 1 : 0;
        return n >= at_least;
      }));
    }
    Rows out;
    for (const auto& text : fake->received_texts())
      if (text.contains("result") && !text.contains("method")) out.push_back(text.dump());
    return out;
  }
};

TEST_F(AnswerRelay, TheOldestAnsweredInteractionIsMarkedSentThenAnswered) {
  // One numeric and one string id: the replies below must return 42 without quotes and "r-7" with
  // them.
  serve_asking({request(42, "c1"), request("r-7", "c2")});
  // Nothing answered: nothing written, nothing sent.
  EXPECT_EQ(relay(), "ok");
  EXPECT_TRUE(events("machine_interaction_response_started").empty());

  // Both rows get the same default creation time, and i-b is inserted first. That i-a is still
  // sent first shows that insertion order does not settle a tie.
  answered("i-b", "r-7", "c2", {{"decision", "decline"}});
  answered("i-a", 42, "c1", {{"decision", "accept"}});
  EXPECT_EQ(relay(), "ok");
  EXPECT_EQ(row("i-a"), "sent|n|0");
  EXPECT_EQ(row("i-b"), "answered|n|0");
  EXPECT_EQ(replies(1), Rows{R"({"id":42,"result":{"decision":"accept"}})"});
  // One call relays one interaction, so i-b needs a second call, and a third finds nothing left to
  // send.
  EXPECT_EQ(relay(), "ok");
  EXPECT_EQ(row("i-b"), "sent|n|0");
  EXPECT_EQ(replies(2),
            (Rows{R"({"id":42,"result":{"decision":"accept"}})", R"({"id":"r-7","result":{"decision":"decline"}})"}));
  EXPECT_EQ(events("machine_interaction_response_started"),
            (Rows{R"({"interaction_id":"i-a"})", R"({"interaction_id":"i-b"})"}));
  EXPECT_EQ(relay(), "ok");
  EXPECT_EQ(replies().size(), 2u);
}

TEST_F(AnswerRelay, ASecretAnswerIsSentFromTheVaultOrGoesBackToTheUser) {
  serve_asking({request(1, "c1"), request(2, "c2")});
  answered("i-kept", 1, "c1", {{"decision", "accept"}}, true, true, 5000);
  // Created later than i-kept, so the first relay takes the kept answer and the second meets the
  // lost one.
  answered("i-lost", 2, "c2", {{"decision", "accept"}}, true, false, 6000);
  EXPECT_EQ(relay(), "ok");
  EXPECT_EQ(row("i-kept"), "sent|n|1");
  EXPECT_EQ(replies(1), Rows{R"({"id":1,"result":{"decision":"accept"}})"});

  EXPECT_EQ(relay(), "ok");
  // The answer cannot be rebuilt, so the interaction is pending again with its nonce and secret
  // mark cleared, ready for the user to answer anew.
  EXPECT_EQ(row("i-lost"), "pending|-|0");
  EXPECT_EQ(events("machine_interaction_requires_reentry"), Rows{R"({"interaction_id":"i-lost"})"});
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(AnswerRelay, AReplyThatCannotBeGivenIsReportedOnceTheServerNoLongerWaits) {
  const json resolved{{"method", "serverRequest/resolved"}, {"params", {{"threadId", "th-d0"}, {"requestId", 1}}}};
  serve_asking({request(1, "c1")}, {resolved});
  // A resolved request stays in the snapshot with its state changed, so the wait looks at the
  // state and not at the size alone.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    auto all = app_server::server_requests_snapshot(controller->connection());
    return all && all->size() == 1 && all->at(0).state == app_server::ServerRequestState::Resolved;
  }));
  answered("i-resolved", 1, "c1", {{"decision", "accept"}});
  EXPECT_EQ(relay(), app_server::kIdentityChangedText);
  // The row is committed as sent before the reply is tried, and a failed reply does not take that
  // back. Returning it to answered could lead to a second reply.
  EXPECT_EQ(row("i-resolved"), "sent|n|0");

  // A request the server never asked (or forgot) is not pending.
  answered("i-gone", 99, "c9", {{"decision", "accept"}}, false, true, 6000);
  // An id the connection does not know gets a different text from a request it knows to be
  // resolved.
  EXPECT_EQ(relay(), app_server::kNoLongerPendingText);
  EXPECT_EQ(row("i-gone"), "sent|n|0");
  EXPECT_TRUE(replies().empty());
}

TEST_F(AnswerRelay, AReplyWithoutRoomForThirtySecondsIsUncertainEvenWhileTheServerWaits) {
  // No place ever frees while the reply waits, so it runs out the same way
  // at any length.
  app_server::set_server_reply_wait_for_tests(std::chrono::milliseconds(500));
  struct Restore {
    // Runs when the scope is left, also when an ASSERT returns early, so the 500 ms wait does not
    // carry over into later tests.
    ~Restore() { app_server::set_server_reply_wait_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  serve_asking({request(1, "c1")});
  answered("i-1", 1, "c1", {{"decision", "accept"}});
  // Every place of the outgoing queue held: the reply never gets one.
  std::vector<app_server::TextPermit> room;
  // Reserves as many places as the queue has and keeps the permits in the vector. A permit dropped
  // here would free its place and let the reply through.
  for (std::size_t i = 0; i < app_server::kOutgoingCapacity; ++i) {
    auto permit = asio.run(controller->connection().outgoing().reserve());
    ASSERT_TRUE(permit);
    room.push_back(std::move(*permit));
  }
  EXPECT_EQ(relay(), app_server::kReplyTimedOutText);
  EXPECT_EQ(row("i-1"), "sent|n|0");
  // Frees the places before the last checks, so a reply still waiting for room could now go out
  // and would show up in replies().
  room.clear();
  // From the server's side the request is still open, although the row says sent. The timeout
  // alone makes the outcome uncertain.
  EXPECT_EQ(app_server::server_requests_snapshot(controller->connection())->at(0).state,
            app_server::ServerRequestState::Pending);
  EXPECT_TRUE(replies().empty());
}

TEST_F(AnswerRelay, AnInactiveExecutionOrAChangedRowSendsNothing) {
  serve_asking({request(1, "c1")});
  struct Case {
    const char* name;
    std::string setup;
    std::string undo;
    std::string expected;
  };
  // The first two cases stop the relay because the execution is no longer active, the third
  // because the stored parameters no longer match their fingerprint. An empty expected text
  // accepts any error.
  const std::vector<Case> cases{
      {"a cancel pending",
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
       "created_at,updated_at) VALUES('cx','r','f0','cancel_branch','cx','" +
           vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize() +
           "','pending',0,1000,1000,1000)",
       "DELETE FROM supervisor_jobs WHERE id='cx'", kRefused + "interaction task was cancelled"},
      {"the turn ended", "UPDATE machine_attempts SET turn_status='completed'",
       "UPDATE machine_attempts SET turn_status=NULL", kRefused + "interaction execution is no longer active"},
      {"the request changed", "UPDATE machine_interactions SET params_json='{}'",
       "UPDATE machine_interactions SET params_json='" + params("c1").dump() + "'", ""},
  };
  // One row serves all the cases, since a refused relay must leave it answered and each undo
  // restores what its setup changed.
  answered("i-1", 1, "c1", {{"decision", "accept"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.setup);
    const std::string got = relay();
    if (c.expected.empty())
      EXPECT_NE(got, "ok");
    else
      EXPECT_EQ(got, c.expected);
    run(c.undo);
    // Still answered and not sent: these checks come before the commit that marks the row, so the
    // same answer can be relayed once the obstacle is gone.
    EXPECT_EQ(row("i-1"), "answered|n|0");
    EXPECT_TRUE(events("machine_interaction_response_started").empty());
  }
  EXPECT_TRUE(replies().empty());
}

// ---------------------------------------------------------------- crash cases

// Runs only in the child (without its variables it does nothing).
TEST(NativeControlsCrashChild, DISABLED_RunsTheOperation) {
  // The DISABLED_ prefix keeps this out of normal runs, and the missing variable covers a run that
  // asks for disabled tests without being the crash child.
  if (std::getenv(kCrashDb) == nullptr) GTEST_SKIP();
  CrashChild child;
  const std::string what = std::getenv(kCrashRun);
  if (what == "relay") {
    auto done = child.asio.run(
        relay_answered_interaction(*child.db, std::string(kGeneration), "d0", *child.controller, {"th-d0", "tu"}));
    EXPECT_TRUE(done) << done.error();
  } else {
    // The one sent control of the dispatch.
    const std::string id = rows(*child.db, "SELECT id FROM machine_controls WHERE state='sent'").at(0);
    // Declared outside the block so that the connection lock is held only while the control is
    // loaded and is released before fail_control uses the same database.
    std::optional<MachineControl> control;
    {
      auto locked = child.db->lock_connection();
      auto loaded = vorlith_machine::machine_attempts::load_machine_control(locked.db(), id, kGeneration);
      ASSERT_TRUE(loaded) << loaded.error().display();
      control = std::move(*loaded);
    }
    auto done = child.asio.run(fail_control(*child.db, std::string(kGeneration), *child.controller, *control));
    // The process should have ended at the seam inside the delivery, so any result that comes back
    // is a failure; printing it shows how far the delivery went.
    ADD_FAILURE() << describe(done);
  }
  ADD_FAILURE() << "the seam did not end the process";
}

class NativeControlsCrash : public AnswerRelay {
 protected:
  // The name must match the child test's suite and name exactly, as it selects what the child
  // process runs. Callers compare the returned status with kMachineSeamExitStatus to know that the
  // seam ended it.
  int crash_at(const std::string& what, const std::string& seam) {
    return run_crash_child("NativeControlsCrashChild.DISABLED_RunsTheOperation", what, seam);
  }
};

TEST_F(NativeControlsCrash, AHostEndingBeforeTheSteerLeavesItSentAndUnsent) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", {{"result", {{"turnId", "tu"}}}})})));
  const MachineControl control = followup("fu");
  ASSERT_EQ(crash_at("control", "steer.before_request"), kMachineSeamExitStatus);
  // The claim already marks a control as sent, before any message leaves the host. The row alone
  // therefore cannot tell whether the server got the steer, which is why receipts are needed.
  EXPECT_EQ(control_row(control.id), "sent -");
  EXPECT_TRUE(sent("turn/steer").empty());
}

TEST_F(NativeControlsCrash, ASteerAcceptedBeforeTheHostEndedIsSettledByItsReceipt) {
  const MachineControl control = followup("fu", "more");
  const json applied =
      json::array({turn("tu", "inProgress", json::array({user("u1", *control.client_message_id, "more")}))});
  serve(model(
      json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
      json::array({on("turn/steer", {{"result", {{"turnId", "tu"}}}})}),
      json::array({{{"after", 1}, {"method", "turn/steer"}, {"thread", "th-d0"}, {"set", {{"turns", applied}}}}})));
  // The server has taken the steer and answered, but the child ends before the answer is
  // journalled, so the row looks just as it does when nothing was sent.
  ASSERT_EQ(crash_at("control", "steer.after_acknowledgement"), kMachineSeamExitStatus);
  EXPECT_EQ(control_row(control.id), "sent -");
  EXPECT_EQ(sent("turn/steer").size(), 1u);
  // The saved thread holds the receipt that settles it; nothing is sent again.
  auto receipt = asio.run(vorlith_machine::machine_runtime::receipts::inspect_receipt(
      *db, std::string(kGeneration), "d0", *controller, "th-d0", "more", control.client_message_id,
      vorlith_machine::machine_runtime::receipts::Same{"tu"}));
  // The outer check is for an error, the inner one for a receipt that was not found; both must
  // hold before the id is read.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->id, "tu");
  // Settles the control from the receipt alone. The count of steers below stays at 1, so the
  // instruction is not given to the turn twice.
  EXPECT_EQ(
      outcome(vorlith_machine::machine_attempts::record_steer_control(*db, control.id, kGeneration, "th-d0", "tu")),
      "ok");
  EXPECT_EQ(sent("turn/steer").size(), 1u);
}

TEST_F(NativeControlsCrash, AFailureCutShortBeforeItsCommitLeavesEverythingAsItWas) {
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", {{"result", {{"turnId", "other"}}}})})));
  const MachineControl control = followup("fu");
  const std::string before = job("fu") + attempt();
  // The child ends after the failure's writes but before their commit. The control, the job and
  // the attempt must all be unchanged, for a partial write would leave a failed job beside a
  // control still marked sent.
  ASSERT_EQ(crash_at("control", "control_failure.before_commit"), kMachineSeamExitStatus);
  EXPECT_EQ(control_row(control.id), "sent -");
  EXPECT_EQ(job("fu") + attempt(), before);
}

TEST_F(NativeControlsCrash, AnAnswerMarkedSentBeforeTheHostEndedIsNeverReplied) {
  serve_asking({request(1, "c1")});
  answered("i-1", 1, "c1", {{"decision", "accept"}});
  // Ends the child between the commit that marks the answer sent and the reply itself, the gap in
  // which an answer can be lost but not given twice.
  ASSERT_EQ(crash_at("relay", "relay.after_sent_commit"), kMachineSeamExitStatus);
  EXPECT_EQ(row("i-1"), "sent|n|0");
  // The next generation takes the attempt over: the interaction is stale.
  auto taken = vorlith_machine::machine_runtime::take_over_unfinished_attempts(*db, "machine-host-next");
  ASSERT_TRUE(taken) << taken.error().display();
  // Only the start of the row is compared, as the new state is what matters here. A stale row is
  // no longer answered, so a relay does not pick it up.
  EXPECT_EQ(row("i-1").substr(0, 6), "stale|");
  EXPECT_TRUE(replies().empty());
}

}  // namespace
