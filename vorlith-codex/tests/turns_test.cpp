// Starting, steering and interrupting turns over the scripted fake
// app-server's thread model, and the bound on a turn's input.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/turns.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using app_server::CodexError;
using app_server::TurnStatus;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;
using vorlith_codex::controller::TurnStopReceipt;
using vorlith_codex_test::methods_after_initialize;
using vorlith_codex_test::model;
using vorlith_codex_test::model_thread;
using vorlith_codex_test::requests_after_initialize;
using vorlith_testkit::FakeAppServer;

// The id is what a terminal's itemId points to, so terminal("c1", "p1") belongs to whichever turn
// holds command("c1").
json command(const std::string& id) { return {{"id", id}, {"type", "commandExecution"}, {"command", "sleep 100"}}; }

// The items go through a vector, so a turn without any still carries an empty JSON array and not
// null.
json turn(const std::string& id, const std::string& status, std::vector<json> items) {
  return {{"id", id}, {"status", status}, {"items", json(std::move(items))}};
}

// Ties a running process to the item that started it: ownership is looked up by itemId, while
// terminate requests and receipts name the processId.
json terminal(const std::string& item, const std::string& process) { return {{"itemId", item}, {"processId", process}}; }

// The thread is a parameter because a completion counts only for its own thread; a test can send
// the same turn id on another one and expect it to be passed over.
json turn_completed(const std::string& thread, const std::string& turn_id) {
  return {{"method", "turn/completed"},
          {"params", {{"threadId", thread}, {"turn", {{"id", turn_id}, {"status", "interrupted"}, {"items", json::array()}}}}}};
}

// The extra object is merged last, so it can add a limit such as {"times", 1} and would also
// replace "on", "reply" or "then" if it held those keys.
json rule(const std::string& method, json reply, json then = json::array(), json extra = json::object()) {
  json r = {{"on", method}, {"reply", std::move(reply)}, {"then", std::move(then)}};
  r.update(extra);
  return r;
}

// Changes the model once `after` requests of `method` have come. The thread is fixed to "t", so a
// script that uses this must name its thread "t" too.
json change(const std::string& method, int after, json set) {
  return {{"after", after}, {"method", method}, {"thread", "t"}, {"set", std::move(set)}};
}

// The rules first, then the thread model.
json script(std::vector<json> rules, std::vector<json> threads, std::vector<json> mutate = {}) {
  json out = json::array();
  // The order matters when several rules name one method: a rule limited by "times" answers first,
  // and the next one takes over when it is used up.
  for (auto& r : rules) out.push_back(std::move(r));
  // model() wraps its rule in an array of its own; only that one element is taken, so that the
  // script stays a flat list.
  out.push_back(model(std::move(threads), json(std::move(mutate)))[0]);
  return out;
}

// Gives only the params, in the order the requests were sent. An empty result therefore means that
// no such request left the controller.
std::vector<json> requests_of(const FakeAppServer& fake, const std::string& method) {
  std::vector<json> out;
  for (auto& request : requests_after_initialize(fake))
    if (request["method"] == method) out.push_back(request["params"]);
  return out;
}

// Length and blankness are separate conditions on the same bytes: the length is that of the raw
// text, never of a trimmed one, and the blank check knows white space beyond ASCII.
TEST(InputSize, BoundsTheRawTextAndWantsSomethingBesidesWhiteSpace) {
  // Exactly the bound, with its only visible character in the middle: one more space makes 131073
  // bytes and is refused, although trimming would leave a single byte.
  std::string at_bound(131072, ' ');
  at_bound[65536] = 'x';
  // The row of Unicode spaces is 16 bytes of UTF-8, well inside the bound, so only the blank check
  // can refuse it. The lone byte 0xff is not valid UTF-8 and still passes: the check does not
  // judge the encoding.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"x", true},
      {at_bound, true},
      {at_bound + " ", false},
      {"", false},
      {" \t\n\r\v\f", false},
      {"\u00a0\u3000\u2028\u0085\u200a\u205f", false},
      {"  do it \n", true},
      {"\u200b", true},  // zero width space is not White_Space
      {"\xff", true},
  };
  for (const auto& [text, ok] : cases) {
    // Names the case by its length, since the text itself can be 128 KiB long.
    SCOPED_TRACE(text.size());
    auto checked = app_server::check_input_size(text);
    EXPECT_EQ(checked.has_value(), ok);
    // Empty, blank and oversized texts share one kind and one message, so a caller cannot tell
    // them apart by the error.
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), CodexError::Kind::InvalidInput);
      EXPECT_EQ(checked.error().display(), "Codex input must contain 1–131072 bytes");
    }
  }
}

// Adds nothing to the shared fixture, which supplies `asio` and controller_for(); it only gives
// these tests a suite name.
class TurnsTest : public vorlith_codex_test::FakeControllerTest {};

TEST_F(TurnsTest, StartTurnSendsTheInputUnchangedAndReadsTheNewTurn) {
  // The rule has no "times", so it answers both calls below.
  FakeAppServer fake(script({rule("turn/start", {{"result", {{"turn", turn("u1", "inProgress", json::array())}}}})}, json::array()));
  auto controller = controller_for(fake);
  // One visible byte and 131071 newlines, exactly the bound. Trimming anywhere on the way would
  // shorten the text and break the comparison with what was sent.
  std::string big(131072, '\n');
  big[0] = 'x';
  auto started = asio.run(controller.start_turn("t", big, std::nullopt));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->id, "u1");
  EXPECT_EQ(started->status, TurnStatus::InProgress);
  auto blanks = asio.run(controller.start_turn("t", "  go \n", "m-1"));
  ASSERT_TRUE(blanks) << blanks.error().display();
  auto sent = requests_of(fake, "turn/start");
  ASSERT_EQ(sent.size(), 2u);
  // The whole params object is compared, which also shows that an absent client message id leaves
  // its key out instead of sending null.
  EXPECT_EQ(sent[0], json({{"threadId", "t"}, {"input", {{{"type", "text"}, {"text", big}}}}}));
  EXPECT_EQ(sent[1], json({{"threadId", "t"}, {"input", {{{"type", "text"}, {"text", "  go \n"}}}}, {"clientUserMessageId", "m-1"}}));
}

TEST_F(TurnsTest, StartTurnRefusesBadInputBeforeSendingAndBadAnswersAfter) {
  // Each rule answers once, so the three calls that reach the server get an error, a result
  // without a turn and a turn with an empty id, in that order. A call that should have been
  // refused locally would use up a rule and shift the rest. The first reply carries both an error
  // and a valid result, and the error must win.
  FakeAppServer fake(script(
      {rule("turn/start", {{"error", {{"code", -32000}, {"message", "busy"}}}, {"result", {{"turn", turn("u", "inProgress", json::array())}}}},
            json::array(), {{"times", 1}}),
       rule("turn/start", {{"result", {{"other", 1}}}}, json::array(), {{"times", 1}}),
       rule("turn/start", {{"result", {{"turn", turn("", "inProgress", json::array())}}}}, json::array(), {{"times", 1}})},
      json::array()));
  auto controller = controller_for(fake);
  auto bad_thread = asio.run(controller.start_turn("", "go", std::nullopt));
  ASSERT_FALSE(bad_thread);
  EXPECT_EQ(bad_thread.error().display(), "invalid Codex task identity");
  // A control character makes the client message id invalid; it is reported with the same message
  // as a bad thread id.
  auto bad_client = asio.run(controller.start_turn("t", "go", std::string("a\x01")));
  ASSERT_FALSE(bad_client);
  EXPECT_EQ(bad_client.error().display(), "invalid Codex task identity");
  auto blank = asio.run(controller.start_turn("t", " \u3000 ", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Codex input must contain 1–131072 bytes");
  // Checked before the first good call, so the three refusals above are known to have sent
  // nothing.
  EXPECT_TRUE(requests_after_initialize(fake).empty());

  auto rpc = asio.run(controller.start_turn("t", "go", std::nullopt));
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().kind(), CodexError::Kind::JsonRpc);
  EXPECT_EQ(rpc.error().json_rpc_error()->message, "busy");
  auto missing = asio.run(controller.start_turn("t", "go", std::nullopt));
  ASSERT_FALSE(missing);
  // Only the prefix is pinned; what follows it is the detail of the parse failure.
  EXPECT_EQ(missing.error().display().rfind("invalid turn acknowledgement: ", 0), 0u) << missing.error().display();
  // This answer has the right shape, so it passes the parse and is caught by a check of its own on
  // the id.
  auto empty = asio.run(controller.start_turn("t", "go", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "turn/start returned an empty turn id");
}

TEST_F(TurnsTest, SteerNamesTheExpectedTurnAndWantsItAcknowledged) {
  // The first acknowledgement names the expected turn, and later ones name "u2", which must be
  // refused even though the server reported success.
  FakeAppServer fake(script({rule("turn/steer", {{"result", {{"turnId", "u1"}}}}, json::array(), {{"times", 1}}),
                             rule("turn/steer", {{"result", {{"turnId", "u2"}}}})},
                            json::array()));
  auto controller = controller_for(fake);
  auto steered = asio.run(vorlith_codex::controller::steer_turn(controller, {"t", "u1"}, " more ", "c1"));
  ASSERT_TRUE(steered) << steered.error().display();
  auto sent = requests_of(fake, "turn/steer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json({{"threadId", "t"},
                           {"expectedTurnId", "u1"},
                           {"input", {{{"type", "text"}, {"text", " more "}}}},
                           {"clientUserMessageId", "c1"}}));
  // This request is sent, unlike the two after it: the error comes from comparing the acknowledged
  // id "u2" with "u1".
  auto other = asio.run(vorlith_codex::controller::steer_turn(controller, {"t", "u1"}, "more", std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "turn/steer did not acknowledge the expected turn");
  auto bad = asio.run(vorlith_codex::controller::steer_turn(controller, {"t", ""}, "more", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid Codex task identity");
  auto blank = asio.run(vorlith_codex::controller::steer_turn(controller, {"t", "u1"}, "", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Codex input must contain 1–131072 bytes");
  // The first two calls account for both requests, so the empty turn id and the empty input were
  // refused before sending.
  EXPECT_EQ(requests_of(fake, "turn/steer").size(), 2u);
}

TEST_F(TurnsTest, ACompletedTurnIsNotInterruptedButItsCommandsAreTerminated) {
  // u0's command keeps running: another turn owns it.
  const json terminals = {terminal("c0", "p0"), terminal("c1", "p1"), terminal("c2", "p2")};
  // After the second terminate request the model lists only c0. Its owner u0 is a known turn, so
  // what remains does not stand in the way of confirming the stop of u1.
  FakeAppServer fake(script(
      {rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", true}}}})},
      {model_thread("t",
                    {turn("u0", "completed", {command("c0")}),
                     turn("u1", "completed", {command("c1"), vorlith_codex_test::agent_item("a1"), command("c2")})},
                    {{"terminals", terminals}})},
      {change("thread/backgroundTerminals/terminate", 2, {{"terminals", {terminal("c0", "p0")}}})}));
  auto controller = controller_for(fake);
  auto receipt = asio.run(controller.interrupt_turn({"t", "u1"}));
  ASSERT_TRUE(receipt) << receipt.error().display();
  // The receipt lists the processes of u1 in order and leaves out p0. The agent item between the
  // two commands comes back as a message, not as something to terminate.
  EXPECT_EQ(*receipt, (TurnStopReceipt{{"t", "u1"}, TurnStatus::Completed, {"p1", "p2"}, {{"a1", "said a1"}}}));
  // The first read already shows the turn as completed, so interrupting is skipped, but the
  // cleanup of its commands is not.
  EXPECT_TRUE(requests_of(fake, "turn/interrupt").empty());
  EXPECT_EQ(requests_of(fake, "thread/backgroundTerminals/terminate"),
            (std::vector<json>{{{"threadId", "t"}, {"processId", "p1"}}, {{"threadId", "t"}, {"processId", "p2"}}}));
}

TEST_F(TurnsTest, ARunningTurnIsInterruptedAndOnlyItsOwnCompletionEndsTheWait) {
  // The same turn id on another thread and a server request come first; a
  // marker after the right completion shows where the wait stopped.
  const json approval = {{"id", 77}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "t"}}}};
  // The interrupt request changes the saved turn to interrupted, and the terminate request empties
  // the list of terminals. The status in the receipt thus comes from a state that is read again
  // after the wait.
  FakeAppServer fake(script(
      {rule("turn/interrupt", {{"result", json::object()}},
            {{{"send", turn_completed("other", "u1")}}, {{"send", approval}}, {{"send", turn_completed("t", "u1")}},
             {{"send", {{"method", "marker"}, {"params", 1}}}}}),
       rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", false}}}})},
      {model_thread("t", {turn("u1", "inProgress", {command("c1")})}, {{"terminals", {terminal("c1", "p1")}}})},
      {change("turn/interrupt", 1, {{"turns", {turn("u1", "interrupted", {command("c1")})}}}),
       change("thread/backgroundTerminals/terminate", 1, {{"terminals", json::array()}})}));
  auto controller = controller_for(fake);
  auto receipt = asio.run(controller.interrupt_turn({"t", "u1"}));
  ASSERT_TRUE(receipt) << receipt.error().display();
  // p1 counts as stopped although the server answered "terminated": false, because the terminal is
  // gone from the list read afterwards. The same answer with the terminal still listed is an
  // error, as a later test shows.
  EXPECT_EQ(*receipt, (TurnStopReceipt{{"t", "u1"}, TurnStatus::Interrupted, {"p1"}, {}}));
  EXPECT_EQ(requests_of(fake, "turn/interrupt"), (std::vector<json>{{{"threadId", "t"}, {"turnId", "u1"}}}));
  // The wait took everything up to the completion on thread "t" and nothing beyond it, so the
  // marker is the next event.
  auto next = asio.run(controller.next_event());
  ASSERT_TRUE(next) << next.error().display();
  const auto* other = std::get_if<app_server::notification::Other>(&std::get<app_server::CodexNotification>(*next));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->method, "marker");
  // Consumed by the wait, yet still the connection's to answer.
  auto registered = app_server::server_requests_snapshot(controller.connection());
  ASSERT_TRUE(registered);
  // The approval request must still be registered after the wait has read past it; otherwise
  // nobody could answer it and the server would keep waiting.
  ASSERT_EQ(registered->size(), 1u);
}

TEST_F(TurnsTest, WithoutACompletionTheWaitEndsAfterItsBoundAndTheSecondReadDecides) {
  // No completion ever comes, so the wait runs out the same way at any
  // length.
  vorlith_codex::controller::set_interrupt_wait_for_tests(std::chrono::milliseconds(500));
  // A failed ASSERT returns from the test at once, so the setting is undone in a destructor, which
  // runs on that path too.
  struct Restore {
    ~Restore() { vorlith_codex::controller::set_interrupt_wait_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  // Both runs are alike up to the end of the wait; only the state that the second read finds
  // differs.
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends);
    const std::string after = ends ? "interrupted" : "inProgress";
    FakeAppServer fake(script(
        {rule("turn/interrupt", {{"result", json::object()}})},
        {model_thread("t", {turn("u1", "inProgress", json::array())})},
        {change("turn/interrupt", 1, {{"turns", {turn("u1", after, {vorlith_codex_test::agent_item("a")})}}})}));
    auto controller = controller_for(fake);
    const auto start = std::chrono::steady_clock::now();
    auto receipt = asio.run(controller.interrupt_turn({"t", "u1"}));
    // Only the lower bound is checked: an earlier return would mean that the wait was cut short
    // without a completion, while a slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, vorlith_codex::controller::interrupt_wait());
    if (ends) {
      ASSERT_TRUE(receipt) << receipt.error().display();
      EXPECT_EQ(receipt->status, TurnStatus::Interrupted);
      EXPECT_EQ(receipt->messages.size(), 1u);
    } else {
      // An acknowledged interrupt is no proof that the turn ended; if the saved turn still says
      // "inProgress", the result is an error.
      ASSERT_FALSE(receipt);
      EXPECT_EQ(receipt.error().display(), "turn is still active after interruption");
    }
  }
}

TEST_F(TurnsTest, AStopIsNotConfirmedWhileAnyCommandIsUnownedOrStillRunning) {
  const json done = turn("u1", "completed", {command("c1")});
  const json terminate_ok = rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", true}}}});
  struct Case {
    const char* name;
    json script;
    std::string turn_id;
    CodexError::Kind kind;
    std::string error;
    // The number of terminate requests expected, which tells whether the stop failed before or
    // after processes were touched.
    std::size_t terminations;
  };
  // An unknown owner gives UncertainOutcome and the other failures give Protocol. In the first
  // case "zz" is in no turn, so p1 is not terminated either. In the second, p1 is terminated and
  // "zz" turns up only in the list read afterwards, so ownership has to be checked both times. A
  // receipt with the string "yes" is malformed, unlike false, which leaves it to the second list
  // to decide. The last case asks for "u9", which the thread does not hold.
  const std::vector<Case> cases = {
      {"unknown item listed before an owned one",
       script({terminate_ok}, {model_thread("t", {done}, {{"terminals", {terminal("zz", "p9"), terminal("c1", "p1")}}})}),
       "u1", CodexError::Kind::UncertainOutcome, "a running command has no verified turn owner; stop is not confirmed", 0},
      {"unknown item remaining after termination",
       script({terminate_ok}, {model_thread("t", {done}, {{"terminals", {terminal("c1", "p1")}}})},
              {change("thread/backgroundTerminals/terminate", 1, {{"terminals", {terminal("zz", "p9")}}})}),
       "u1", CodexError::Kind::UncertainOutcome, "a remaining command has no verified turn owner; stop is not confirmed",
       1},
      {"owned command not terminated",
       script({rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", false}}}})},
              {model_thread("t", {done}, {{"terminals", {terminal("c1", "p1")}}})}),
       "u1", CodexError::Kind::Protocol, "turn ended but an owned background command is still running", 1},
      {"termination receipt without a boolean",
       script({rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", "yes"}}}})},
              {model_thread("t", {done}, {{"terminals", {terminal("c1", "p1")}}})}),
       "u1", CodexError::Kind::Protocol, "invalid process termination receipt", 1},
      {"interrupt answered with a non-object",
       script({rule("turn/interrupt", {{"result", "ok"}})},
              {model_thread("t", {turn("u1", "inProgress", json::array())})}),
       "u1", CodexError::Kind::Protocol, "invalid interrupt acknowledgement", 0},
      {"turn not saved", script({}, {model_thread("t", {done})}), "u9", CodexError::Kind::Protocol,
       "saved turn is missing; cannot identify its processes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the rule counts and the recorded requests apart.
    FakeAppServer fake(c.script);
    auto controller = controller_for(fake);
    auto receipt = asio.run(controller.interrupt_turn({"t", c.turn_id}));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().kind(), c.kind);
    EXPECT_EQ(receipt.error().display(), c.error);
    EXPECT_EQ(requests_of(fake, "thread/backgroundTerminals/terminate").size(), c.terminations);
  }
  // The model holds no threads at all, so the message shows that the empty turn id is refused
  // before any thread is looked up.
  FakeAppServer fake(model(json::array()));
  auto controller = controller_for(fake);
  auto bad = asio.run(controller.interrupt_turn({"t", ""}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid Codex task identity");
}

TEST_F(TurnsTest, AServerGoneMidInterruptionLeavesTheStopUnconfirmed) {
  {
    SCOPED_TRACE("exit after the interrupt acknowledgement");
    // The server acknowledges the interrupt and then exits, so the connection is lost where a
    // completion is awaited. That must not be taken for the end of the turn or for a wait that ran
    // out.
    FakeAppServer fake(script({rule("turn/interrupt", {{"result", json::object()}}, {{{"exit", 0}}})},
                              {model_thread("t", {turn("u1", "inProgress", json::array())})}));
    auto controller = controller_for(fake);
    auto receipt = asio.run(controller.interrupt_turn({"t", "u1"}));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().kind(), CodexError::Kind::Disconnected);
  }
  {
    SCOPED_TRACE("exit after one of two terminations");
    // The first terminate request uses up the rule limited to one; the second meets the rule that
    // has no reply and only exits.
    FakeAppServer fake(script({rule("thread/backgroundTerminals/terminate", {{"result", {{"terminated", true}}}},
                                    json::array(), {{"times", 1}}),
                               {{"on", "thread/backgroundTerminals/terminate"}, {"then", {{{"exit", 0}}}}}},
                              {model_thread("t", {turn("u1", "completed", {command("c1"), command("c2")})},
                                            {{"terminals", {terminal("c1", "p1"), terminal("c2", "p2")}}})}));
    auto controller = controller_for(fake);
    auto receipt = asio.run(controller.interrupt_turn({"t", "u1"}));
    ASSERT_FALSE(receipt);
    // Both requests went out and one was confirmed, yet no receipt is given: a partial stop is
    // reported as a failure.
    EXPECT_EQ(requests_of(fake, "thread/backgroundTerminals/terminate").size(), 2u);
  }
}

}  // namespace
