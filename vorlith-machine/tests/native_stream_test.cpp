// The owned turn's event stream over a real session database and the
// scripted fake app-server, whose notifications follow its initialize (or
// another request) in the order given: activity and its throttle, token
// usage, completed items, the turn's completion and the completions the
// stream must refuse, controls between and during turns, approvals and
// their answers, lost events, the host's stop and a closed connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "native_turns_support.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/controller/quiescence.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace native_turns_test;
namespace app_server = vorlith_codex::app_server;
namespace mi = vorlith_machine::machine_interactions;

// Builds one step of the fake server's script: the object under "send" is what goes over the wire.
// It has no "id", which in JSON-RPC makes it a notification that expects no reply;
// command_approval adds an id for the opposite reason.
json notice(std::string method, json params) {
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}
json item_event(std::string method, std::string thread_id, std::string turn_id, json item) {
  return notice(std::move(method),
                {{"threadId", std::move(thread_id)}, {"turnId", std::move(turn_id)}, {"item", std::move(item)}});
}
// The turn carries only its id and status, no items. Text for the excerpt therefore has to come
// from item events sent before this one or from the saved thread, and a test that sends neither
// expects an excerpt of length 0.
json turn_completed(std::string thread_id, std::string turn_id, std::string status = "completed") {
  return notice("turn/completed", {{"threadId", std::move(thread_id)},
                                   {"turn", {{"id", std::move(turn_id)}, {"status", std::move(status)}}}});
}
// The id makes this a request from the server, so the turn waits on an answer that repeats the
// same id. Thread and turn are fixed to the ones the fixture's stream owns; only the id and the
// item vary.
json command_approval(int id, std::string item) {
  return {{"send",
           {{"id", id},
            {"method", kCommandApproval},
            {"params", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", std::move(item)}, {"command", "make"}}}}}};
}
// The initialize rule that then sends `then`.
json after_initialize(json then) { return on("initialize", {{"result", json::object()}}, std::move(then)); }

class EventStreamTest : public NativeTurns {
 protected:
  void SetUp() override {
    NativeTurns::SetUp();
    run("UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL WHERE id='job-d0'");
  }

  // Blocks until the stream ends, so the script must hold something that ends it: a completion, an
  // error or a closed connection. A success becomes "ok" and a failure its error text, which lets
  // a test compare both as strings.
  std::string stream(std::optional<TurnStatus> end_status = std::nullopt) {
    auto watcher = stop->watch();
    auto done = asio.run(
        run_event_stream(*db, std::string(kGeneration), "d0", *controller, watcher, "th-d0", "tu", "", end_status));
    return done ? "ok" : done.error();
  }
  // For tests that must change the database or the stop signal while the stream runs. The watcher
  // is passed by reference, so the caller keeps it alive until the future is ready.
  std::future<std::expected<void, std::string>> start_stream(HostStopWatcher& watcher) {
    return asio.start(
        run_event_stream(*db, std::string(kGeneration), "d0", *controller, watcher, "th-d0", "tu", "", std::nullopt));
  }
  // phase|turn|turn_status|summary chars
  std::string closed() {
    // A "-" stands for NULL, which keeps "no excerpt stored" apart from "an empty excerpt stored"
    // ("0"). SQLite's length() counts characters of a text, not bytes, so multi-byte text is
    // measured by character. at(0) throws if the join finds no row for d0.
    return rows(*db,
                "SELECT a.phase||'|'||COALESCE(a.turn_id,'-')||'|'||COALESCE(a.turn_status,'-')||'|'||"
                "COALESCE(length(f.summary_text),'-') FROM machine_attempts a JOIN ensemble_forks f ON "
                "f.dispatch_id=a.dispatch_id WHERE a.dispatch_id='d0'")
        .at(0);
  }
  std::string fork_status() { return rows(*db, "SELECT status FROM ensemble_forks WHERE dispatch_id='d0'").at(0); }

  // Optional so that a test can destroy the signal while a watcher of it still exists. It is built
  // in place, so stop->watch() may be called from the start, but not after a reset().
  std::optional<HostStopSignal> stop{std::in_place};
};

// ------------------------------------------------------------------- rules

TEST(StreamRules, OnlyGrowingOutputOrReasoningCountsAsActivity) {
  // The mark starts empty and is carried through the steps, so their order matters.
  UsageMark mark;
  struct Step {
    std::uint64_t output, reasoning;
    bool activity;
    std::pair<std::uint64_t, std::uint64_t> mark;
  };
  // The mark keeps the highest value seen of each counter on its own. After {5,3}, the report
  // {4,9} is activity because reasoning grew, and the mark becomes {5,9}: the lower output does
  // not pull 5 down to 4. The final {0,0} then neither counts nor lowers anything.
  const std::vector<Step> steps{{0, 0, false, {0, 0}}, {5, 0, true, {5, 0}}, {5, 3, true, {5, 3}},
                                {5, 3, false, {5, 3}}, {4, 9, true, {5, 9}}, {0, 0, false, {5, 9}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.output) + "," + std::to_string(step.reasoning));
    EXPECT_EQ(usage_is_activity(mark, step.output, step.reasoning), step.activity);
    // Even the first report {0,0}, which is no activity, must fill the mark. The assertion also
    // stops the test before an empty mark would be dereferenced.
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, step.mark);
  }
  // With no earlier report to compare with, any non-zero counter is growth, here reasoning alone.
  UsageMark first;
  EXPECT_TRUE(usage_is_activity(first, 0, 2));
}

TEST(StreamRules, ADeltaCountsOnlyForTheOwnedTurnWithNonBlankText) {
  const auto params = [](std::string thread_id, std::string turn_id, json delta) {
    return json{{"threadId", std::move(thread_id)}, {"turnId", std::move(turn_id)}, {"delta", std::move(delta)}};
  };
  for (const char* method :
       {"item/agentMessage/delta", "item/plan/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
        "item/commandExecution/outputDelta", "item/fileChange/outputDelta"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(is_turn_delta(method, params("th", "tu", "x"), "th", "tu"));
  }
  struct Case {
    const char* name;
    std::string method;
    json params;
  };
  // Each case breaks one condition and leaves the others met. The white space case ends in a
  // multi-byte UTF-8 character, so a test for ASCII blanks alone would wrongly accept it. The
  // number as delta and the array as params must give false and not throw, since both are values a
  // JSON message can hold.
  const std::vector<Case> refused{
      {"white space only", "item/agentMessage/delta", params("th", "tu", " \t\n\xE2\x80\x83")},
      {"empty", "item/agentMessage/delta", params("th", "tu", "")},
      {"another turn", "item/agentMessage/delta", params("th", "tx", "x")},
      {"another thread", "item/agentMessage/delta", params("tx", "tu", "x")},
      {"not text", "item/agentMessage/delta", params("th", "tu", 5)},
      {"another method", "item/agentMessage/started", params("th", "tu", "x")},
      {"no object", "item/agentMessage/delta", json::array()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_turn_delta(c.method, c.params, "th", "tu"));
  }
}

using Activity = EventStreamTest;

TEST_F(Activity, AtMostOneWriteInThirtySecondsAndNeverOverARecentObservation) {
  // The throttle's memory belongs to the caller: empty means no write has been noted yet. The test
  // resets it to allow an immediate attempt, and reads it to see whether a call started the thirty
  // seconds.
  std::optional<SteadyTime> last;
  const auto note = [&] { return record_activity(*db, "d0", kGeneration, "th-d0", "tu", last); };
  // NULL reads as -1. The test sets the column to NULL before a call, so -1 afterwards means that
  // nothing was written.
  const auto observed = [&] {
    return rows(*db, "SELECT COALESCE(last_observed_at,-1) FROM ensemble_forks WHERE dispatch_id='d0'").at(0);
  };
  run("UPDATE ensemble_forks SET last_observed_at=NULL WHERE dispatch_id='d0'");
  ASSERT_TRUE(note());
  EXPECT_NE(observed(), "-1");
  // The row no longer shows an observation, yet the next call succeeds without writing: `last`
  // alone holds it back. Moving the stream clock on by 30 seconds lifts that without a real wait.
  run("UPDATE ensemble_forks SET last_observed_at=NULL WHERE dispatch_id='d0'");
  ASSERT_TRUE(note());
  EXPECT_EQ(observed(), "-1");
  advance_stream_clock_for_tests(std::chrono::seconds(30));
  ASSERT_TRUE(note());
  EXPECT_NE(observed(), "-1");

  // A fork observed less than 30,000 ms ago keeps its time.
  const std::string recent = std::to_string(vorlith_persistence::session_db::unix_time_ms() - 1000);
  run("UPDATE ensemble_forks SET last_observed_at=?1 WHERE dispatch_id='d0'", recent);
  // Without this reset the throttle in memory would stop the write and the check would prove
  // nothing about the row. With it, only the stored time, one second old, can be the reason that
  // the value stays.
  last.reset();
  ASSERT_TRUE(note());
  EXPECT_EQ(observed(), recent);

  // Stopped processes write nothing; another turn or phase is refused and
  // leaves the throttle as it was.
  run("UPDATE ensemble_forks SET last_observed_at=NULL WHERE dispatch_id='d0'");
  run("UPDATE machine_attempts SET processes_stopped=1 WHERE dispatch_id='d0'");
  last.reset();
  ASSERT_TRUE(note());
  EXPECT_EQ(observed(), "-1");
  // The call counts for the throttle although it wrote nothing, so the next one within thirty
  // seconds is held back as well.
  EXPECT_TRUE(last);
  // Emptied so that the last check can show that neither refusal filled it. processes_stopped is
  // still 1 here, so both refusals also show that a wrong turn or phase is an error even where a
  // matching call would quietly succeed.
  last.reset();
  EXPECT_EQ(record_activity(*db, "d0", kGeneration, "th-d0", "tx", last).error(),
            kRefused + std::string(kActivityOtherTurnText));
  set_phase("paused");
  EXPECT_EQ(note().error(), kRefused + "operation is not admissible in this phase");
  EXPECT_FALSE(last);
}

// -------------------------------------------------------------- completion

TEST_F(EventStreamTest, ACompletedTurnStoresItsMessagesThenClosesTheAttemptWithTheExcerpt) {
  // 9000 characters of three bytes each, 27,000 bytes in all. The expected excerpt length of 8000
  // is therefore a limit in characters; a cut at 8000 bytes would fall inside a character, as 8000
  // is not divisible by three.
  std::string euros;
  for (int i = 0; i < 9000; ++i) euros += "\xE2\x82\xAC";
  const json message = agent("m1", euros);
  serve(model(
      json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({message, command("c1")}))}))}),
      json::array({after_initialize(json::array({
          notice("turn/started", {{"threadId", "th-d0"}, {"turn", {{"id", "tu"}, {"status", "inProgress"}}}}),
          item_event("item/started", "th-d0", "tu", message),
          item_event("item/completed", "th-d0", "tu", command("c1")),
          item_event("item/completed", "th-d0", "tu", message),
          turn_completed("th-d0", "tu"),
      }))})));
  EXPECT_EQ(stream(), "ok");
  EXPECT_EQ(closed(), "terminal|tu|completed|8000");
  EXPECT_EQ(events("machine_turn_finished").size(), 1u);
  // The script reports the message as started and as completed, and a command as completed. One
  // row means that only the completed agent message is stored as history.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_history_message'"), Rows{"1"});
  EXPECT_EQ(stop_state(), "1 1 completed");
}

TEST_F(EventStreamTest, CompletionsOfOtherTurnsAreIgnoredOnlyWhenTheyAreKnown) {
  // This row is what makes t0 a known turn of the attempt: ended, with its processes stopped. tx
  // in the second case has no such row.
  run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
      "VALUES('d0','th-d0','t0','completed',1,1,1)");
  struct Case {
    const char* name;
    json completion;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"an earlier closed turn", turn_completed("th-d0", "t0"), "ok"},
      {"an unknown turn", turn_completed("th-d0", "tx"), std::string(kUnknownTurnText)},
      {"another thread", turn_completed("th-other", "o1"), std::string(kUnownedThreadText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's completion goes out before the owned turn's. "ok" thus means that the stream
    // passed over the first and went on to the second, while an error text means that it stopped
    // at the first.
    serve(model(json::array({thread("th-d0", json::array({turn("t0", "completed"), turn("tu", "completed")}))}),
                json::array({after_initialize(json::array({c.completion, turn_completed("th-d0", "tu")}))})));
    EXPECT_EQ(stream(), c.expected);
  }
  EXPECT_EQ(closed(), "terminal|tu|completed|0");
}

TEST_F(EventStreamTest, ARepeatedCompletionOfTheOwnedTurnCleansUpAgainAndClosesOnce) {
  // A continue job not yet due holds the ended turn's completion, so the
  // stream is still there when the completion comes again.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "created_at,updated_at) VALUES('fu','r','f0','branch_followup','fu',?1,'pending',0,?2,1000,1000)",
      followup_payload("next"), vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
  const json message = agent("m1", "done");
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({message}))}))}),
              json::array({after_initialize(json::array({item_event("item/completed", "th-d0", "tu", message),
                                                         turn_completed("th-d0", "tu"),
                                                         turn_completed("th-d0", "tu")}))})));
  // Every cleanup lists the loaded threads once to stop the descendants,
  // and once before and once after each pass of the idle inspection.
  const auto per_cleanup = static_cast<std::size_t>(2 + vorlith_codex::controller::kIdlePasses);
  const auto cleanups = [&] { return count(methods(), "thread/loaded/list"); };
  auto watcher = stop->watch();
  auto running = start_stream(watcher);
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return cleanups() == 2 * per_cleanup; })) << cleanups();
  // The turn's status is stored as soon as its cleanup is done, while the phase stays "running"
  // and the excerpt stays unset until the attempt itself may close.
  EXPECT_EQ(closed(), "running|tu|completed|-");
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(600)), std::future_status::ready);
  // Ending the job by hand removes what holds the completion without making the job due. The
  // stream can then close the attempt, and no turn/start is sent, as the last check confirms.
  run("UPDATE supervisor_jobs SET status='complete' WHERE id='fu'");
  ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto done = running.get();
  EXPECT_TRUE(done) << done.error();
  // Closing the attempt adds no third cleanup: the count is the same as before the job was
  // released.
  EXPECT_EQ(cleanups(), 2 * per_cleanup);
  EXPECT_EQ(closed(), "terminal|tu|completed|4");
  EXPECT_EQ(stop_state(), "1 1 completed");
  EXPECT_EQ(events("machine_turn_finished").size(), 1u);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_history_message'"), Rows{"1"});
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
}

TEST_F(EventStreamTest, AnAgentMessageWithoutAnIdentityEndsTheStream) {
  // The item has a type and a text but no id. The turn is still in progress and no completion
  // follows, so the error can only come from the item itself.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({after_initialize(json::array(
                  {item_event("item/completed", "th-d0", "tu", {{"type", "agentMessage"}, {"text", "hello"}})}))})));
  EXPECT_EQ(stream(), kNoItemIdentityText);
}

// ---------------------------------------------------------------- controls

TEST_F(EventStreamTest, ASteerIsDeliveredOnATickWhileTheTurnRuns) {
  followup_job("fu", 1000, "also test");
  // The turn's completion is scripted as the consequence of turn/steer, not of initialize. The
  // stream hears it only if it sent the steer first, so a steer that is never delivered would
  // leave the test waiting instead of passing.
  serve(model(
      json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
      json::array({on("turn/steer", {{"result", {{"turnId", "tu"}}}}, json::array({turn_completed("th-d0", "tu")}))})));
  EXPECT_EQ(stream(), "ok");
  EXPECT_EQ(rows(*db, "SELECT state FROM machine_controls"), Rows{"acknowledged"});
  EXPECT_EQ(closed(), "terminal|tu|completed|0");
}

TEST_F(EventStreamTest, AFailedDeliveryEndsTheStreamWithItsReason) {
  followup_job("fu", 1000, "also test");
  // The server accepts the steer but names another turn. A reply without an error is not enough;
  // its turnId must be the owned turn's.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({on("turn/steer", {{"result", {{"turnId", "other"}}}})})));
  EXPECT_EQ(stream(), "turn/steer did not acknowledge the expected turn");
}

TEST_F(EventStreamTest, AContinueThatIsNotYetDueHoldsTheCompletionThenTheStreamFollowsItsTurn) {
  // Not yet due: the ended turn cannot complete before it.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "created_at,updated_at) VALUES('fu','r','f0','branch_followup','fu',?1,'pending',0,?2,1000,1000)",
      followup_payload("next"), vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
  const json second = turn("tu2", "completed");
  // The reply to turn/start shows tu2 in progress and its completion follows as an event. The last
  // argument changes the saved thread after the first turn/start, so that a later read of it finds
  // tu2 completed beside tu and agrees with the events.
  serve(model(
      json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "first")}))}))}),
      json::array({after_initialize(json::array({item_event("item/completed", "th-d0", "tu", agent("m1", "first")),
                                                 turn_completed("th-d0", "tu")})),
                   on("turn/start", {{"result", {{"turn", turn("tu2", "inProgress")}}}},
                      json::array({turn_completed("th-d0", "tu2")}))}),
      json::array(
          {{{"after", 1},
            {"method", "turn/start"},
            {"thread", "th-d0"},
            {"set",
             {{"turns", json::array({turn("tu", "completed", json::array({agent("m1", "first")})), second})}}}}})));
  auto watcher = stop->watch();
  auto running = start_stream(watcher);
  // The turn ended and was cleaned up; the attempt waits for the job.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return closed() == "running|tu|completed|-"; })) << closed();
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(600)), std::future_status::ready);
  // A time of 1 ms after the epoch has long passed, so the job is due at once. The stream that is
  // already running must notice this and start the turn; nothing restarts it.
  run("UPDATE supervisor_jobs SET available_at=1 WHERE id='fu'");
  ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto done = running.get();
  EXPECT_TRUE(done) << done.error();
  // One turn/start for one job. The excerpt length checked next is 0 because tu2 has no agent
  // message; a 5 would mean that "first" was carried over from tu.
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  // The new turn's excerpt starts empty.
  EXPECT_EQ(closed(), "terminal|tu2|completed|0");
}

TEST_F(EventStreamTest, NothingIsRelayedOnceTheOwnedTurnEnded) {
  // A continue job not yet due holds the ended turn's completion.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "created_at,updated_at) VALUES('fu','r','f0','branch_followup','fu',?1,'pending',0,?2,1000,1000)",
      followup_payload("next"), vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({after_initialize(json::array({turn_completed("th-d0", "tu")}))})));
  auto watcher = stop->watch();
  auto running = start_stream(watcher);
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return closed() == "running|tu|completed|-"; })) << closed();
  // An answer that arrives now would find the execution over: the ticks
  // leave it, and the stream goes on waiting.
  const json p{{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "c1"}, {"command", "make"}};
  run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
      "params_json,request_sha256,state,contains_secret,answer_nonce,response_json,created_at,updated_at) "
      "VALUES('i-1','d0',?1,'th-d0','tu','1',?2,?3,?4,'answered',0,'n','{\"decision\":\"accept\"}',1,1)",
      kGeneration, kCommandApproval, p.dump(), mi::interaction_fingerprint(kCommandApproval, p));
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready);
  EXPECT_EQ(rows(*db, "SELECT state FROM machine_interactions"), Rows{"answered"});
  // The job is still not due, so the stop is what lets the stream end here. The replies are
  // checked only after that, which covers the ending as well as the wait.
  stop->set(true);
  ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto done = running.get();
  EXPECT_TRUE(done) << done.error();
  // A message with "result" and without "method" is an answer to a server request. None may have
  // been sent for the interaction inserted above.
  for (const auto& text : fake->received_texts()) EXPECT_FALSE(text.contains("result") && !text.contains("method"));
}

// --------------------------------------------------------------- approvals

TEST_F(EventStreamTest, AnApprovalIsRecordedAnsweredRelayedAndResolved) {
  const json resolved = notice("serverRequest/resolved", {{"threadId", "th-d0"}, {"requestId", 42}});
  // The second rule fires only on a response with id 42 and then sends both the resolution and the
  // turn's completion. The stream can finish only if the answer reached the server under the id of
  // the request.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed")}))}),
              json::array({after_initialize(json::array({command_approval(42, "c1")})),
                           {{"on", "response"},
                            {"params", {{"id", 42}}},
                            {"then", json::array({resolved, turn_completed("th-d0", "tu")})}}})));
  auto watcher = stop->watch();
  auto running = start_stream(watcher);
  // Waits for both the row and the fork's status, since the test must not answer before the
  // request is recorded and the fork is shown as waiting.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    return rows(*db, "SELECT count(*) FROM machine_interactions").at(0) == "1" && fork_status() == "waiting";
  }));
  const std::string id = rows(*db, "SELECT id FROM machine_interactions").at(0);
  // The digest goes back with the answer, which ties it to the request as it was recorded and not
  // just to the row's id.
  const std::string digest = rows(*db, "SELECT request_sha256 FROM machine_interactions").at(0);
  ASSERT_EQ(outcome(mi::answer_machine_interaction(*db, "ws", id, digest, "n1",
                                                   mi::InteractionAnswer{mi::InteractionAnswer::Choice{"0"}})),
            "ok");
  ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto done = running.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(rows(*db, "SELECT state FROM machine_interactions"), Rows{"resolved"});
  Rows replies;
  for (const auto& text : fake->received_texts())
    if (text.contains("result") && !text.contains("method")) replies.push_back(text.dump());
  // Exactly one reply, compared as text. The JSON library's default object type keeps its keys
  // sorted, so "id" comes before "result" whatever the order in which they were set.
  EXPECT_EQ(replies, Rows{R"({"id":42,"result":{"decision":"accept"}})"});
  EXPECT_EQ(closed(), "terminal|tu|completed|0");
}

// -------------------------------------------------------------- lost events

TEST_F(EventStreamTest, LostEventsAreRepairedFromTheSavedThread) {
  // Fifty deltas more than the broadcast can hold, then the completion. No item/completed is among
  // them, so the events never carry the text of the message.
  json burst = json::array();
  for (std::size_t i = 0; i < app_server::kEventBroadcastCapacity + 50; ++i)
    burst.push_back(notice("item/agentMessage/delta", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"delta", "x"}}));
  burst.push_back(turn_completed("th-d0", "tu"));
  // Registered only once everything before it was read.
  burst.push_back(command_approval(7, "c7"));
  serve(
      model(json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "done")}))}))}),
            json::array({after_initialize(burst)})));
  // The stream starts only after the approval is registered, that is after the whole burst was
  // read. This makes the overflow certain instead of a matter of timing.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    auto all = app_server::server_requests_snapshot(controller->connection());
    return all && all->size() == 1;
  }));
  EXPECT_EQ(stream(), "ok");
  // The 4 is the length of "done", which only the saved thread contains. It proves that the stream
  // read the thread and did not just end on the completion event.
  EXPECT_EQ(closed(), "terminal|tu|completed|4");
  EXPECT_EQ(stop_state(), "1 1 completed");
}

// A flood of deltas far faster than the stream takes them costs neither the
// connection nor the turn: the transport makes the server wait, and what
// the stream missed the saved thread tells.
TEST_F(EventStreamTest, AFloodOfDeltasKeepsTheConnectionAndTheTurn) {
  // send_repeat takes the finished text of a message, so the notification is taken out of its
  // "send" wrapper and serialized once for all 20,000 copies.
  const std::string delta =
      notice("item/agentMessage/delta", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"delta", "x"}}).at("send").dump();
  serve(model(
      json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({agent("m1", "done")}))}))}),
      json::array({after_initialize(json::array({{{"send_repeat", {{"text", delta}, {"times", 20000}}}},
                                                 turn_completed("th-d0", "tu")}))})));
  EXPECT_EQ(stream(), "ok");
  // Whether the stream kept up (no reply seen) or the saved thread told
  // what it missed (its reply "done") depends on how fast each side ran.
  const std::string ended = closed();
  EXPECT_TRUE(ended == "terminal|tu|completed|0" || ended == "terminal|tu|completed|4") << ended;
  EXPECT_EQ(stop_state(), "1 1 completed");
}

// --------------------------------------------------------------- host stop

class HostStopping : public EventStreamTest {
 protected:
  // The stream of a host that stops (or whose stop signal is gone) before
  // it starts; the attempt as it closed.
  std::string stopping(bool cancel, const std::string& turn_status, bool drop_sender) {
    if (cancel) cancel_job("cx");
    serve(model(json::array({thread("th-d0", json::array({turn("tu", turn_status)}))})));
    // Taken before the signal is set or destroyed: once `stop` is empty, there is no signal left
    // to watch.
    auto watcher = stop->watch();
    if (drop_sender)
      stop.reset();
    else
      stop->set(true);
    // Runs the stream with the watcher from above. stream() would ask `stop` for a new one, which
    // is not possible after the reset.
    auto done = asio.run(
        run_event_stream(*db, std::string(kGeneration), "d0", *controller, watcher, "th-d0", "tu", "", std::nullopt));
    EXPECT_TRUE(done) << done.error();
    return closed();
  }
};

TEST_F(HostStopping, APendingCancelIsDeliveredAndNothingIsPaused) {
  // The pending cancel decides the outcome: the attempt becomes terminal, whereas the same turn
  // without a cancel is only paused. In both cases the turn that was in progress ends as
  // interrupted.
  EXPECT_EQ(stopping(true, "inProgress", false), "terminal|tu|interrupted|-");
  EXPECT_EQ(rows(*db, "SELECT state FROM machine_controls"), Rows{"acknowledged"});
  EXPECT_TRUE(events("machine_task_paused").empty());
}

TEST_F(HostStopping, AnInterruptedTurnPausesTheAttempt) {
  EXPECT_EQ(stopping(false, "inProgress", false), "paused|tu|interrupted|-");
  EXPECT_EQ(events("machine_task_paused"), Rows{R"({"reason":"Host shutdown"})"});
}

TEST_F(HostStopping, ACompletedTurnCompletesTheAttempt) {
  // The script sends no completion event, so the status comes from the saved thread. A turn
  // already completed there closes the attempt normally even though the host is stopping.
  EXPECT_EQ(stopping(false, "completed", false), "terminal|tu|completed|0");
  EXPECT_TRUE(events("machine_task_paused").empty());
}

TEST_F(HostStopping, ASignalWhoseSenderIsGoneClosesOnceWithoutSpinning) {
  // A destroyed signal has the same effect as a stop that was set. The count of one event shows
  // that the lost sender is not handled again and again.
  EXPECT_EQ(stopping(false, "inProgress", true), "paused|tu|interrupted|-");
  EXPECT_EQ(events("machine_task_paused").size(), 1u);
}

TEST_F(EventStreamTest, AClosedConnectionEndsTheStream) {
  // The connection closes only after initialize was answered, so this is the loss of a working
  // session. The turn's fate is unknown at that point, and the stream reports an error instead of
  // closing the attempt as completed.
  serve(model(json::array({thread("th-d0", json::array({turn("tu", "inProgress")}))}),
              json::array({after_initialize(json::array({{{"close", nullptr}}}))})));
  EXPECT_EQ(stream(), "Codex App Server disconnected; reconcile the saved thread");
}

// ---------------------------------------------------------------- crash cases

// Runs only in the child (without its variables it does nothing).
TEST(NativeStreamCrashChild, DISABLED_RunsTheStream) {
  // The DISABLED_ prefix keeps the test out of ordinary runs; the crash tests below start it by
  // its full name in a child process. The skip covers a run with disabled tests switched on by
  // hand.
  if (std::getenv(kCrashDb) == nullptr) GTEST_SKIP();
  CrashChild child;
  HostStopSignal stop;
  auto watcher = stop.watch();
  auto done = child.asio.run(run_event_stream(*child.db, std::string(kGeneration), "d0", *child.controller, watcher,
                                              "th-d0", "tu", "", std::nullopt));
  // Reached only if the stream returned, which means that the named seam was never passed or did
  // not end the process.
  ADD_FAILURE() << "the seam did not end the process: " << (done ? "ok" : done.error());
}

class EventStreamCrash : public EventStreamTest {
 protected:
  // A turn with one agent message that completes; every connection hears
  // its events after its initialize, the child's first.
  void serve_turn() {
    // Eight characters, the excerpt length that both crash tests expect at the end.
    const json message = agent("m1", "all done");
    serve(model(json::array({thread("th-d0", json::array({turn("tu", "completed", json::array({message}))}))}),
                json::array({after_initialize(json::array(
                    {item_event("item/completed", "th-d0", "tu", message), turn_completed("th-d0", "tu")}))})));
  }
  std::string history_rows() {
    return rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_history_message'").at(0);
  }
};

TEST_F(EventStreamCrash, AStreamEndingAfterTheStopReceiptIsCompletedOnceByTheNextOne) {
  serve_turn();
  // The exit status separates an end at the seam from an ordinary test failure in the child;
  // without this check the state below could come from some other failure.
  ASSERT_EQ(run_crash_child("NativeStreamCrashChild.DISABLED_RunsTheStream", "stream", "cleanup.after_stop_receipt"),
            kMachineSeamExitStatus);
  // The child died between two writes: the stop is recorded, the turn's status and the attempt's
  // end are not. The second stream works on the same database, and has to fill in the rest without
  // a second finished event.
  EXPECT_EQ(closed(), "running|tu|-|-");
  EXPECT_EQ(stop_state(), "1 1 -");
  EXPECT_EQ(stream(), "ok");
  EXPECT_EQ(closed(), "terminal|tu|completed|8");
  EXPECT_EQ(history_rows(), "1");
  EXPECT_EQ(events("machine_turn_finished").size(), 1u);
}

TEST_F(EventStreamCrash, AStreamEndingAfterAHistoryRowAddsNothingTwice) {
  serve_turn();
  ASSERT_EQ(run_crash_child("NativeStreamCrashChild.DISABLED_RunsTheStream", "stream", "stream.after_history_message"),
            kMachineSeamExitStatus);
  // The history row is there but nothing of the turn's end is. The next stream hears the same
  // item/completed again and must recognize the message as stored.
  EXPECT_EQ(history_rows(), "1");
  EXPECT_EQ(closed(), "running|tu|-|-");
  EXPECT_EQ(stream(), "ok");
  EXPECT_EQ(history_rows(), "1");
  // The excerpt is complete although the second stream added no row, so skipping a known message
  // must not drop its text from the excerpt.
  EXPECT_EQ(closed(), "terminal|tu|completed|8");
}

}  // namespace
