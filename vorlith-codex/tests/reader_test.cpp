// The reader over a real connection to the scripted fake app-server:
// envelopes, notifications, the server-request registry and its answers,
// controller calls and the loaded thread inventory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio_thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace n = app_server::notification;
using app_server::AppServerConnection;
using app_server::CodexController;
using app_server::ServerRequestRecord;
using app_server::ServerRequestState;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;
using vorlith_testkit::kLongWait;

// A rule answering "go" by sending `texts` (raw), then the response.
json go_rule(std::vector<std::string> texts, json response = json{{"result", "done"}}) {
  // The answer goes last on purpose. The fake sends the entries of `then` in order, so once the
  // caller has its answer, the reader has already been through each text in `texts`. The tests
  // look at logs, events and the registry right after "go" on the strength of that.
  json then = json::array();
  for (auto& text : texts) then.push_back({{"send_raw", std::move(text)}});
  // The id is a placeholder the fake fills with the id of the request it answers, so one rule fits
  // whatever number the connection gives out. A `response` passed in must leave the id out, since
  // it is set here.
  response["id"] = "{{id}}";
  then.push_back({{"send", response}});
  return {{"on", "go"}, {"then", then}};
}

// `id` is JSON and not a number, because the tests need 1, "1" and null as three different ids.
// Leaving `params` as null still writes the member, as `"params":null`.
std::string request_text(const json& id, const std::string& method, const json& params) {
  return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

// Shared ground for the tests that run against the fake. The member `asio` hides the namespace
// alias in expressions such as `asio.run(...)`, while `asio::` still finds the namespace, because
// a name before `::` is not looked up among variables.
class ReaderTest : public ::testing::Test {
 protected:
  // Helpers that return a value cannot use the ASSERT macros, which need a void function. A throw
  // stops the test in their place, and GoogleTest reports it as a failure.
  AppServerConnection connect(FakeAppServer& fake) {
    auto connection = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
  }
  // From here on the server's requests are registered and queued for the controller. On a
  // connection that only went through `connect` they are refused straight away, so the choice of
  // helper decides which behaviour a test sees.
  CodexController take(FakeAppServer& fake) {
    auto controller = app_server::take_server_requests(connect(fake));
    if (!controller) throw std::runtime_error(controller.error().display());
    return std::move(*controller);
  }
  // Sends "go" and blocks until its answer, a failure or `kLongWait`. A success also means that
  // the reader has handled whatever the rule sent ahead of the answer. It says nothing about
  // replies the client writes on its own, for which tests wait on the transcript.
  std::expected<app_server::AppServerResponse, std::string> go(AppServerConnection& connection) {
    return asio.run(connection.request("go", nullptr, kLongWait));
  }
  // The texts the client sent, parsed, without its own requests.
  static std::vector<std::string> replies(FakeAppServer& fake) {
    // Parsing serves only to tell replies from requests, since a reply has no "method". What is
    // returned is the raw text, so the expectations pin the exact bytes, with the keys in the
    // alphabetical order in which nlohmann's default object writes them.
    std::vector<std::string> out;
    for (const auto& line : fake.transcript()) {
      if (!line.contains("text")) continue;
      auto value = json::parse(line["text"].get<std::string>());
      if (!value.contains("method")) out.push_back(line["text"]);
    }
    return out;
  }
  // Taking the log empties it, so a test that calls `log->take()` before the step under test sees
  // here just what that step logged. Lines of other targets are lost along with it.
  std::vector<std::string> reader_lines() {
    std::vector<std::string> out;
    for (auto& line : log->take())
      if (line.target == "vorlith_codex::app_server") out.push_back(line.message);
    return out;
  }
  // Polls without waiting, so it returns what has arrived by now and may come back short if called
  // too early. Call it after a request has been answered or the reader has ended. The end marker
  // stops the loop and is not part of the result.
  std::vector<app_server::Received> drain(CodexController& controller) {
    std::vector<app_server::Received> out;
    while (auto next = controller.events().poll()) {
      if (std::holds_alternative<app_server::EventsEnded>(*next)) break;
      out.push_back(std::move(*next));
    }
    return out;
  }

  // May be null, which is why tests that read the log begin with an ASSERT on it.
  vorlith_testkit::CapturedLog* log = vorlith_testkit::captured_log();
  AsioThread asio;
};

// Eight texts go out and seven lines are logged, because the blank one passes silently. With it
// gone, "{" is the fourth text left, so index 3 holds the parse error, and the other six are valid
// JSON of a wrong shape. A negative id or a string id does not count as the id of a response.
TEST_F(ReaderTest, SortsEnvelopesSkippingBlankAndLoggingMalformedOnes) {
  ASSERT_NE(log, nullptr);
  FakeAppServer fake(json::array({go_rule({"  \n", "[1]", "3", "{}", "{", R"({"id":3})", R"({"id":-1,"result":1})",
                                      R"({"id":"3","result":1})"})}));
  auto connection = connect(fake);
  // Drops whatever connecting may have logged, since the count below is exact.
  log->take();
  auto done = go(connection);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->result, "done");
  auto lines = reader_lines();
  const std::string bad = "[codex-app-server] malformed or unsupported protocol envelope";
  ASSERT_EQ(lines.size(), 7u);
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(lines[i], bad) << i;
  EXPECT_TRUE(lines[3].starts_with("[codex-app-server] protocol JSON parse error: ")) << lines[3];
}

// Ids run from 1 in the order of the requests, so a, b, c and d get 1 to 4. The rule for c answers
// twice: the first answer completes the request, and the second finds no one waiting under id 3
// and is only logged.
TEST_F(ReaderTest, DeliversResponsesWhateverTheirJsonrpcMemberAndOnlyOnce) {
  ASSERT_NE(log, nullptr);
  FakeAppServer fake(json::array({
      {{"on", "a"}, {"then", {{{"send_raw", R"({"id":{{id}},"result":null})"}}}}},
      {{"on", "b"}, {"then", {{{"send_raw", R"({"jsonrpc":2,"id":{{id}},"result":[2]})"}}}}},
      {{"on", "c"},
       {"then",
        {{{"send_raw", R"({"jsonrpc":"x","id":{{id}},"result":3})"}}, {{"send_raw", R"({"id":{{id}},"result":4})"}}}}},
      {{"on", "d"}, {"then", {{{"send_raw", R"({"id":{{id}},"error":"x"})"}}}}},
  }));
  auto connection = connect(fake);
  auto a = asio.run(connection.request("a", nullptr, kLongWait));
  // Two separate checks: the request succeeded, and a result is present. A result of JSON null
  // counts as present, unlike a missing one.
  ASSERT_TRUE(a && a->result);
  EXPECT_EQ(*a->result, nullptr);
  auto b = asio.run(connection.request("b", nullptr, kLongWait));
  ASSERT_TRUE(b && b->result);
  // `json({2})` is the array `[2]`, not the number 2.
  EXPECT_EQ(*b->result, json({2}));
  log->take();
  auto c = asio.run(connection.request("c", nullptr, kLongWait));
  ASSERT_TRUE(c && c->result);
  EXPECT_EQ(*c->result, 3);
  // An error that is a plain string does not read as an error object. The request still succeeds
  // as an exchange, but with neither a result nor an error. Waiting for this answer also makes
  // sure that the second answer to c has been read before the log is checked.
  auto d = asio.run(connection.request("d", nullptr, kLongWait));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->result);
  EXPECT_FALSE(d->error);
  // The second answer to c came before d's.
  EXPECT_EQ(reader_lines(), std::vector<std::string>{"[codex-app-server] response for unknown id 3"});
}

// The texts cover both ways a notification can come out: as its own type when method and params
// fit, and as `Other` when the method is unknown or the params do not fit. Nothing is dropped for
// being unreadable, so five texts give five events.
TEST_F(ReaderTest, BroadcastsTypedNotificationsInOrderAndRecordsCommands) {
  FakeAppServer fake(json::array({go_rule({
      R"({"method":"custom/thing"})",
      R"({"method":"turn/started","params":{"threadId":"t"}})",
      R"({"method":"turn/started","params":{"threadId":"t","turn":{"id":"u","status":"inProgress"}}})",
      R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"id":"c1","type":"commandExecution"}}})",
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t","turnId":"u","tokenUsage":{"total":{"inputTokens":1,"cachedInputTokens":0,"outputTokens":2,"reasoningOutputTokens":0,"totalTokens":3}}}})",
  })}));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto events = drain(controller);
  ASSERT_EQ(events.size(), 5u);
  // A notification without params arrives with null in their place.
  EXPECT_EQ(std::get<app_server::CodexNotification>(events[0]),
            app_server::CodexNotification(n::Other{"custom/thing", nullptr}));
  // "turn/started" is a known method, but the turn is missing here, so the event falls back to
  // `Other` and keeps the method and the params as they were sent.
  EXPECT_EQ(std::get<app_server::CodexNotification>(events[1]),
            app_server::CodexNotification(n::Other{"turn/started", {{"threadId", "t"}}}));
  EXPECT_TRUE(std::holds_alternative<n::TurnStarted>(std::get<app_server::CodexNotification>(events[2])));
  auto& completed = std::get<n::ItemCompleted>(std::get<app_server::CodexNotification>(events[3]));
  EXPECT_EQ(completed.params.item.id, "c1");
  auto& usage = std::get<n::TokenUsageUpdated>(std::get<app_server::CodexNotification>(events[4]));
  EXPECT_EQ(usage.params.tokenUsage.total.totalTokens, 3u);
  // The completed item has the type commandExecution, and that alone puts one entry in the ledger.
  // The turn and the usage notifications add none.
  EXPECT_EQ(controller.connection().command_ledger()->size(), 1u);
}

// Nothing reads the events while the 300 ticks arrive, and 256 of them are kept. The oldest 44
// (300 - 256) give way, and a single `EventLost` in front tells their number, which makes 257
// events in all.
TEST_F(ReaderTest, ASubscriberFarBehindLearnsHowManyItLostThenGetsTheRest) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(json{{"method", "tick"}, {"params", i}}.dump());
  FakeAppServer fake(json::array({go_rule(texts)}));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto events = drain(controller);
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(std::get<app_server::EventLost>(events[0]).count, 44u);
  // Ticks 0 to 43 are gone, so event 1 carries tick 44 (43 + 1) and event 256 carries tick 299 (43
  // + 256).
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(std::get<n::Other>(std::get<app_server::CodexNotification>(events[i])).params, 43 + i);
}

// A message over the bound may have been any waiting request's answer:
// those fail; the events tell the turn's follower once, even one far
// behind, and the connection goes on.
TEST_F(ReaderTest, AMessageOverTheBoundFailsTheWaitersAndIsToldOnceInTheEvents) {
  ASSERT_NE(log, nullptr);
  // The filler alone is as long as the bound, so the envelope around it takes the message over.
  const std::string over = R"({"id":{{id}},"result":")" + std::string(app_server::kMaxMessageBytes, 'a') + "\"}";
  std::vector<std::string> ticks;
  // More ticks than the 256 events kept for a subscriber, so the follower has also lost events by
  // the time it looks. The notice of the dropped message has to survive that.
  for (int i = 0; i < 300; ++i) ticks.push_back(json{{"method", "tick"}, {"params", i}}.dump());
  FakeAppServer fake(json::array({
      {{"on", "big"}, {"then", {{{"send_raw", over}}}}},
      go_rule(ticks),
  }));
  auto controller = take(fake);
  log->take();
  auto big = asio.run(controller.connection().request("big", nullptr, kLongWait));
  // The id inside a dropped message is not read, so the reader cannot tell whose answer it was.
  // The waiter is failed at once and does not sit out `kLongWait`.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "response channel closed before answer arrived");
  EXPECT_EQ(reader_lines(), std::vector<std::string>{"[codex-app-server] dropped a message over 16777216 bytes"});
  // A second request on the same connection shows that dropping the message did not end the
  // reader.
  auto done = go(controller.connection());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->result, "done");

  // `poll_event` wraps twice: the outer value says that something was there, the inner one whether
  // it is an event or an error. The dropped message is told first, and the next poll already
  // reports the lost ticks as an uncertain outcome, so the drop is not told again.
  auto first = controller.poll_event();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind(), app_server::CodexError::Kind::Protocol);
  EXPECT_EQ(first->error().display(), app_server::kMessageDroppedText);
  auto second = controller.poll_event();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind(), app_server::CodexError::Kind::UncertainOutcome);
}

// The observer must be in place before "go", which sets off the notifications. It is called for
// the thread start and for the start and end of the turn, in the order sent, and the item
// notification in between does not reach it.
TEST_F(ReaderTest, TellsTheLifecycleObserverOfThreadAndTurnStartsAndEnds) {
  FakeAppServer fake(json::array({go_rule({
      R"({"method":"thread/started","params":{"thread":{"id":"t"}}})",
      R"({"method":"turn/started","params":{"threadId":"t","turn":{"id":"u","status":"inProgress"}}})",
      R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"i","type":"agentMessage"}}})",
      R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u","status":"completed"}}})",
  })}));
  auto connection = connect(fake);
  std::vector<std::string> seen;
  ASSERT_TRUE(app_server::install_lifecycle_observer(
      connection, [&](const std::string& method, const json&) -> std::expected<void, std::string> {
        // `seen` is captured by reference and filled while the reader works. The test reads it
        // only after "go" has been answered, when the reader has passed all four texts.
        seen.push_back(method);
        return {};
      }));
  ASSERT_TRUE(go(connection));
  EXPECT_EQ(seen, (std::vector<std::string>{"thread/started", "turn/started", "turn/completed"}));
}

// With no controller to ask, the connection answers by itself: the two approvals are declined, and
// a method it does not know gets the JSON-RPC error -32601. Id 7 comes twice with different
// methods and does no harm, because refused requests are not registered.
TEST_F(ReaderTest, RefusesServerRequestsBeforeTheConnectionIsTakenIntoUse) {
  FakeAppServer fake(json::array({go_rule({
      request_text(7, "item/fileChange/requestApproval", {{"threadId", "t"}}),
      request_text("x", "item/commandExecution/requestApproval", nullptr),
      request_text(7, "foo/bar", nullptr),
  })}));
  auto connection = connect(fake);
  ASSERT_TRUE(go(connection));
  // The answer to "go" can be back before the replies have reached the fake, hence the wait. Five
  // lines are the handshake, "go" and three replies.
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.size() >= 5; }));
  EXPECT_EQ(replies(fake), (std::vector<std::string>{
                               R"({"id":7,"result":{"decision":"decline"}})",
                               R"({"id":"x","result":{"decision":"decline"}})",
                               R"({"error":{"code":-32601,"message":"Unsupported server request method: foo/bar"},"id":7})",
                           }));
  EXPECT_TRUE(app_server::server_requests_snapshot(connection)->empty());
}

// The id's JSON text is the key, so 1 and "1" are two requests, and null is a valid id as well.
// Four requests arrive, but the repeat of id 1 has the same params and is taken for the same
// request, which leaves three records and three places in the queue.
TEST_F(ReaderTest, RegistersEachServerRequestOnceByItsIdText) {
  const json params = {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "f"}};
  FakeAppServer fake(json::array({go_rule({
      R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"f","type":"fileChange","status":"inProgress","changes":[{"path":"a","kind":{"type":"add"},"diff":"x"}]}}})",
      request_text(1, "item/fileChange/requestApproval", params),
      request_text(1, "item/fileChange/requestApproval", params),
      request_text("1", "item/fileChange/requestApproval", {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "g"}}),
      request_text(nullptr, "item/tool/requestUserInput", {{"threadId", "t"}, {"turnId", "v"}}),
  })}));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto snapshot = app_server::server_requests_snapshot(controller.connection());
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 3u);
  std::map<std::string, ServerRequestRecord> by_key;
  for (auto& record : *snapshot) by_key[record.id.dump()] = record;
  ASSERT_TRUE(by_key.contains("1") && by_key.contains("\"1\"") && by_key.contains("null"));
  // The "item/started" for item f came before the request, so the file change it asks about is
  // known and attached to the record.
  EXPECT_TRUE(by_key["1"].context_ready);
  ASSERT_TRUE(by_key["1"].file_change_context);
  EXPECT_EQ((*by_key["1"].file_change_context)["item"]["id"], "f");
  // This request names item g, for which no start was seen. It is registered all the same, but
  // marked as not ready and without a context.
  EXPECT_FALSE(by_key["\"1\""].context_ready);
  EXPECT_FALSE(by_key["\"1\""].file_change_context);
  // A request for user input needs no file change to be understood, so it is ready although no
  // item was seen for it.
  EXPECT_TRUE(by_key["null"].context_ready);
  EXPECT_EQ(by_key["null"].state, ServerRequestState::Pending);

  std::vector<json> queued;
  bool ended = false;
  while (auto request = controller.server_requests().poll(ended)) queued.push_back(request->id);
  EXPECT_FALSE(ended);
  // The queue keeps the order of arrival, and the repeat of id 1 was not queued again.
  EXPECT_EQ(queued, (std::vector<json>{1, "1", nullptr}));
  EXPECT_TRUE(replies(fake).empty());

  // Discarding an unknown turn removes nothing; a known one its entries.
  app_server::discard_turn_requests(controller.connection(), "t", "nope");
  EXPECT_EQ(app_server::server_requests_snapshot(controller.connection())->size(), 3u);
  // Ids 1 and "1" both belong to turn u and go together. The null id belongs to turn v and stays.
  app_server::discard_turn_requests(controller.connection(), "t", "u");
  EXPECT_EQ(app_server::server_requests_snapshot(controller.connection())->size(), 1u);
}

TEST_F(ReaderTest, AnswersOnceAndRefusesAnswersToWhatIsGone) {
  const json params = {{"threadId", "t"}, {"turnId", "u"}};
  FakeAppServer fake(json::array({go_rule({
      request_text(7, "item/commandExecution/requestApproval", params),
      request_text(8, "item/commandExecution/requestApproval", params),
  })}));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto snapshot = *app_server::server_requests_snapshot(controller.connection());
  ASSERT_EQ(snapshot.size(), 2u);
  // The test does not rely on the order of the snapshot and picks the records by id.
  auto record = snapshot[0].id == 7 ? snapshot[0] : snapshot[1];
  auto other = snapshot[0].id == 7 ? snapshot[1] : snapshot[0];

  auto answered = asio.run(app_server::answer_server_request(controller, record, {{"decision", "accept"}}));
  ASSERT_TRUE(answered) << answered.error().display();
  // `record` is a copy from before the first answer, so it still says Pending while the registry
  // holds Answered. The answer is checked against the registry's entry, so the old copy cannot
  // send a second reply.
  auto again = asio.run(app_server::answer_server_request(controller, record, {{"decision", "accept"}}));
  EXPECT_EQ(again.error().display(), app_server::kIdentityChangedText);
  // Same id, other params: an answer meant for a different question must not go out under id 8.
  // The refusal leaves the entry Pending, as the states below show.
  auto changed = other;
  changed.params = {{"threadId", "t"}, {"turnId", "other"}};
  EXPECT_TRUE(app_server::server_request_changed(other, changed));
  EXPECT_EQ(asio.run(app_server::answer_server_request(controller, changed, true)).error().display(),
            app_server::kIdentityChangedText);
  auto states = app_server::server_requests_snapshot(controller.connection());
  ASSERT_TRUE(states);
  for (auto& now : *states)
    EXPECT_EQ(now.state, now.id == 7 ? ServerRequestState::Answered : ServerRequestState::Pending);

  app_server::discard_turn_requests(controller.connection(), "t", "u");
  // Once its turn is discarded, the entry is gone, and the refusal has a text of its own, apart
  // from the one for a changed identity.
  EXPECT_EQ(asio.run(app_server::answer_server_request(controller, other, true)).error().display(),
            app_server::kNoLongerPendingText);
  // The handshake, "go" and the one reply.
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.size() >= 3; }));
  EXPECT_EQ(replies(fake), std::vector<std::string>{R"({"id":7,"result":{"decision":"accept"}})"});
}

TEST_F(ReaderTest, AnAnswerWithoutRoomForThirtySecondsTimesOutAndCommitsNothing) {
  // No place ever frees while the answer waits, so it runs out the same way
  // at any length.
  app_server::set_server_reply_wait_for_tests(std::chrono::milliseconds(500));
  // Puts the setting back on each way out, including an ASSERT that returns early. The wait is set
  // through a free function and not on the connection, so it could otherwise reach into later
  // tests of the same process.
  struct Restore {
    ~Restore() { app_server::set_server_reply_wait_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  FakeAppServer fake(json::array({
      go_rule({request_text(9, "item/commandExecution/requestApproval", {{"threadId", "t"}, {"turnId", "u"}})}),
      // Stops reading, so the transport's next write never ends.
      {{"on", "stall"}, {"then", {{{"sleep_ms", 600000}}}}},
  }));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto record = app_server::server_requests_snapshot(controller.connection())->at(0);

  const auto& outgoing = controller.connection().outgoing();
  // A notification without an id, so nothing waits for an answer while the fake sleeps for ten
  // minutes.
  ASSERT_TRUE(asio.run(controller.connection().send_text(R"({"method":"stall"})")));
  // Far more than the socket holds: the transport stays inside its write.
  ASSERT_TRUE(asio.run(controller.connection().send_text(std::string(app_server::kMaxMessageBytes - 64, ' '))));
  // Every place, the last one freed only once the transport has taken the
  // large text.
  std::vector<app_server::TextPermit> room;
  // A permit holds a place without sending anything. Taking as many as the queue has places leaves
  // none for the answer below, and `room` keeps them alive.
  for (std::size_t i = 0; i < app_server::kOutgoingCapacity; ++i) {
    auto permit = asio.run(outgoing.reserve());
    ASSERT_TRUE(permit);
    room.push_back(std::move(*permit));
  }

  auto late = asio.run(app_server::answer_server_request(controller, record, {{"decision", "accept"}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), app_server::kReplyTimedOutText);
  EXPECT_EQ(late.error().kind(), app_server::CodexError::Kind::Protocol);
  // The state changes only once the reply has a place in the queue. Had it been set to Answered
  // before the wait, the request could no longer be answered after the timeout.
  EXPECT_EQ(app_server::server_requests_snapshot(controller.connection())->at(0).state, ServerRequestState::Pending);

  // With a place free again the same answer goes through.
  room.pop_back();
  // Destroying one permit frees one place, which is enough. Answered means that the reply was
  // queued, not that the server has read it, for the transport is still stuck in its write.
  ASSERT_TRUE(asio.run(app_server::answer_server_request(controller, record, {{"decision", "accept"}})));
  EXPECT_EQ(app_server::server_requests_snapshot(controller.connection())->at(0).state, ServerRequestState::Answered);
}

// Ids 0 to 32 make 33 requests. The first 32 are registered, and the one with id 32 finds the
// registry at its bound and is declined without being queued.
TEST_F(ReaderTest, ThirtyTwoUnresolvedRequestsHoldOffTheNextUntilOneIsResolved) {
  std::vector<std::string> first;
  for (int i = 0; i < 33; ++i) first.push_back(request_text(i, "item/commandExecution/requestApproval", {{"threadId", "t"}}));
  FakeAppServer fake(json::array({
      go_rule(first),
      {{"on", "more"},
       {"then",
        {{{"send_raw", R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":0}})"}},
         {{"send_raw", R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":99}})"}},
         {{"send_raw", request_text(40, "item/commandExecution/requestApproval", {{"threadId", "t"}})}},
         {{"send", {{"id", "{{id}}"}, {"result", 1}}}}}}},
  }));
  auto controller = take(fake);
  // Take the queue out of the way, so only the unresolved bound holds.
  ASSERT_TRUE(go(controller.connection()));
  bool ended = false;
  int taken = 0;
  while (controller.server_requests().poll(ended)) ++taken;
  // Taking a request from the queue does not resolve it. All 32 still count against the bound
  // afterwards, and only the server's "serverRequest/resolved" makes room.
  EXPECT_EQ(taken, 32);
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.size() >= 3; }));
  EXPECT_EQ(replies(fake), std::vector<std::string>{R"({"id":32,"result":{"decision":"decline"}})"});

  // Resolving id 0 brings the unresolved count from 32 to 31, so id 40 fits. Id 99 was not
  // registered, and its resolution frees nothing.
  ASSERT_TRUE(asio.run(controller.connection().request("more", nullptr, kLongWait)));
  auto events = drain(controller);
  ASSERT_EQ(events.size(), 2u);
  // Only the request nobody registered comes out as an event.
  EXPECT_EQ(std::get<n::Other>(std::get<app_server::CodexNotification>(events[1])).params["requestId"], 99);
  auto snapshot = *app_server::server_requests_snapshot(controller.connection());
  // The 32 from the start plus id 40. The resolved entry stays in the registry with its new state,
  // so the bound counts unresolved entries and not the size of the registry.
  EXPECT_EQ(snapshot.size(), 33u);
  for (auto& record : snapshot)
    EXPECT_EQ(record.state, record.id == 0 ? ServerRequestState::Resolved : ServerRequestState::Pending);
  // Still just the decline of id 32, so id 40 was not refused.
  EXPECT_EQ(replies(fake).size(), 1u);
}

// One case of the test below: `texts` are sent as they stand, in order, and the last one
// contradicts the first.
struct Contradiction {
  const char* name;
  std::vector<std::string> texts;
};

// An exact repeat of a request is tolerated, but the same id with other params, or a resolution
// that names another thread, leaves it unclear what an answer would apply to. The reader then
// stops instead of choosing one, and the registry reports itself as inconsistent.
TEST_F(ReaderTest, AServerThatContradictsARequestIdentityEndsTheReader) {
  const std::string first = request_text(5, "item/commandExecution/requestApproval", {{"threadId", "t"}});
  for (const auto& c : {
           Contradiction{"same id, other params",
                         {first, request_text(5, "item/commandExecution/requestApproval", {{"threadId", "z"}})}},
           Contradiction{"resolved on another thread",
                         {first, R"({"method":"serverRequest/resolved","params":{"threadId":"z","requestId":5}})"}},
       }) {
    SCOPED_TRACE(c.name);
    // Never answered: the reader ends first.
    json then = json::array();
    // Built by hand and not with `go_rule`, which would add an answer to "go".
    for (const auto& text : c.texts) then.push_back({{"send_raw", text}});
    FakeAppServer scripted(json::array({{{"on", "go"}, {"then", then}}}));
    auto controller = take(scripted);
    auto failed = go(controller.connection());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "response channel closed before answer arrived");
    // The wait comes before the look at the registry and the queue, so that both are checked in
    // their final state.
    asio.run(controller.exit_signal().wait());
    EXPECT_EQ(app_server::server_requests_snapshot(controller.connection()).error().display(),
              app_server::kInconsistentText);
    EXPECT_TRUE(drain(controller).size() <= 1u);
    // The first request was queued before the contradiction and can still be taken. The empty
    // result after it is the end of the queue, so a consumer that loops on `receive` stops by
    // itself.
    auto queued = asio.run(controller.server_requests().receive());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->id, 5);
    EXPECT_FALSE(asio.run(controller.server_requests().receive()));
    EXPECT_TRUE(replies(scripted).empty());
  }
}

// The first exchange ends normally, so the server request is registered and queued before "die"
// makes the process exit. The test then follows what is left: the waiter fails, the queue gives up
// its one entry and ends, and an answer to the old record is refused.
TEST_F(ReaderTest, TheFakeExitingMidwayFailsEveryWaiterAndEndsTheQueue) {
  FakeAppServer fake(json::array({go_rule(
      {R"({"method":"tick"})", request_text(3, "item/commandExecution/requestApproval", {{"threadId", "t"}}),
       R"({"method":"tick"})"},
      json{{"result", 1}}),
                                  {{"on", "die"}, {"then", {{{"exit", 0}}}}}}));
  auto controller = take(fake);
  ASSERT_TRUE(go(controller.connection()));
  auto record = app_server::server_requests_snapshot(controller.connection())->at(0);
  auto died = asio.run(controller.connection().request("die", nullptr, kLongWait));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "response channel closed before answer arrived");
  asio.run(controller.exit_signal().wait());
  EXPECT_TRUE(controller.exit_signal().ready());
  auto queued = asio.run(controller.server_requests().receive());
  ASSERT_TRUE(queued);
  EXPECT_FALSE(asio.run(controller.server_requests().receive()));
  auto late = asio.run(app_server::answer_server_request(controller, record, true));
  ASSERT_FALSE(late);
  // Which of the two refusals comes depends on what the answer meets first, the closed registry or
  // the closed reply channel, so either is accepted.
  EXPECT_TRUE(late.error().display() == app_server::kRegistryUnavailableText ||
              late.error().display() == app_server::kReplyChannelClosedText)
      << late.error().display();
  // A request made after the end is refused up front, with a text that differs from the one for a
  // waiter caught by the end.
  EXPECT_EQ(asio.run(controller.connection().request("x", nullptr, kLongWait)).error(),
            "App Server reader is closed; execution outcome must be reconciled");
}

// One way for the server to die: `before_exit` is sent raw, then the process exits.
// `notifications` is the number of events that must still come out. The test also reads 0 there as
// "the texts are server requests".
struct Crash {
  const char* name;
  std::vector<std::string> before_exit;
  std::size_t notifications;
};

TEST_F(ReaderTest, AServerDyingAtAnyPointFailsTheWaitersAndEndsEveryStream) {
  std::vector<std::string> burst;
  // A hundred ticks stay below the 256 events kept for a subscriber, so none may be missing
  // afterwards.
  for (int i = 0; i < 100; ++i) burst.push_back(json{{"method", "tick"}, {"params", i}}.dump());
  for (const auto& c : {
           Crash{"between a request and its answer", {}, 0},
           Crash{"in the middle of a burst", burst, 100},
           Crash{"right after a server request",
                 {request_text(3, "item/commandExecution/requestApproval", {{"threadId", "t"}})}, 0},
       }) {
    SCOPED_TRACE(c.name);
    json then = json::array();
    for (const auto& text : c.before_exit) then.push_back({{"send_raw", text}});
    // The exit follows the texts with no answer to "go" between them, so "go" is still waiting in
    // each case when the server dies.
    then.push_back({{"exit", 0}});
    FakeAppServer fake(json::array({{{"on", "go"}, {"then", then}}}));
    auto controller = take(fake);
    auto died = go(controller.connection());
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error(), "response channel closed before answer arrived");
    asio.run(controller.exit_signal().wait());
    EXPECT_EQ(asio.run(controller.connection().request("x", nullptr, kLongWait)).error(),
              "App Server reader is closed; execution outcome must be reconciled");

    // Whatever was queued can still be taken; then the queue ends.
    std::vector<ServerRequestRecord> held = *app_server::server_requests_snapshot(controller.connection());
    // Gives 0 for the empty case, 1 for the single server request and 0 for the burst, whose texts
    // are notifications and register nothing.
    EXPECT_EQ(held.size(), c.notifications == 0 ? c.before_exit.size() : 0u);
    std::size_t queued = 0;
    while (asio.run(controller.server_requests().receive())) ++queued;
    EXPECT_EQ(queued, held.size());
    // Every event sent before the end is there; the end itself is the
    // exit signal's to tell.
    std::size_t events = 0;
    // The ASSERT inside also fails on an end marker or a loss. The loop therefore has to stop
    // because nothing is queued, not because the stream says that it ended.
    while (auto next = controller.events().poll()) {
      ASSERT_TRUE(std::holds_alternative<app_server::CodexNotification>(*next));
      ++events;
    }
    EXPECT_EQ(events, c.notifications);
    for (const auto& record : held) {
      auto late = asio.run(app_server::answer_server_request(controller, record, true));
      ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().display() == app_server::kRegistryUnavailableText ||
                  late.error().display() == app_server::kReplyChannelClosedText)
          << late.error().display();
    }
    EXPECT_TRUE(replies(fake).empty());
  }
}

// Being owned is remembered with the connection and not with the controller, so moving the
// connection out of the first controller does not make it free to take again.
TEST_F(ReaderTest, TakingIntoUseTwiceFails) {
  FakeAppServer fake;
  auto controller = take(fake);
  auto again = app_server::take_server_requests(std::move(controller.connection()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), app_server::kAlreadyOwnedText);
  EXPECT_EQ(again.error().kind(), app_server::CodexError::Kind::Protocol);
}

// ---------------------------------------------------------------- channel room

TEST(TextChannelRoom, AReservedPlaceIsNeverTakenByAnotherSender) {
  AsioThread asio;
  // Two places, so that two permits use up the channel.
  auto channel = app_server::make_text_channel(asio.executor(), 2);
  auto first = asio.run(channel.sender.reserve());
  auto second = asio.run(channel.sender.reserve());
  ASSERT_TRUE(first && second);
  // The queue holds no text yet, but both places are promised. Were reserved places not counted,
  // this text would take one, and a permit holder could find the channel full when sending.
  EXPECT_EQ(channel.sender.try_send("x"), app_server::TrySend::Full);
  // Started without blocking the test, since this reservation cannot finish until a permit is
  // given back. The short wait after it checks that it really is held up.
  auto waiting = asio.start(channel.sender.reserve());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Given back unused, it goes to the one waiting.
  first.reset();
  ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
  auto third = waiting.get();
  ASSERT_TRUE(third);
  // A permit is used up by sending, hence the move. The texts come out in the order in which they
  // were sent.
  EXPECT_TRUE(std::move(*second).send("b"));
  EXPECT_TRUE(std::move(*third).send("c"));
  EXPECT_EQ(channel.receiver.poll().text, "b");
  EXPECT_EQ(channel.receiver.poll().text, "c");
  // Both texts have been taken, so their places are free again for a sender without a permit.
  EXPECT_EQ(channel.sender.try_send("d"), app_server::TrySend::Sent);
  channel.receiver.close();
  // With the receiver closed, a reservation fails at once and does not wait for a place that would
  // be of no use.
  EXPECT_FALSE(asio.run(channel.sender.reserve()));
}

// A receive called off leaves this Asio's channel refusing try_send until
// the next wait; every text and the end must still reach a receiver that
// waits for the next text, as the transport does.
TEST(TextChannelRoom, AfterACalledOffReceiveTextsAndTheEndStillArrive) {
  using namespace boost::asio::experimental::awaitable_operators;
  AsioThread asio;
  auto channel = app_server::make_text_channel(asio.executor(), 2);
  // `||` runs both waits and cancels the loser once one is done. Nothing is queued and a sender is
  // still there, so the receive cannot finish and the timer, index 1, wins. That leaves the
  // channel with a cancelled receive behind it.
  auto call_off_a_receive = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(asio.executor(), std::chrono::milliseconds(1));
    auto won = co_await (channel.receiver.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(won.index(), 1u);
  };
  // Folds the outcome of `next` into an optional: a text, or nothing for the end. Another status,
  // such as Empty, fails the test, because `next` is meant to wait until there is something to
  // tell.
  auto next_text = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto taken = co_await channel.receiver.next();
    if (taken.status == app_server::TextReceiver::Polled::Status::Text) co_return std::move(taken.text);
    EXPECT_EQ(taken.status, app_server::TextReceiver::Polled::Status::Ended);
    co_return std::nullopt;
  };

  asio.run(call_off_a_receive());
  // Must report Sent although the receive before it was called off. A refusal here would look like
  // a full channel, with both places free.
  EXPECT_EQ(channel.sender.try_send("a"), app_server::TrySend::Sent);
  EXPECT_EQ(asio.run(next_text()), "a");

  // The receiver found the queue empty while a sender was left; the last
  // one goes before its wait starts.
  asio.run(call_off_a_receive());
  // Empty and Ended are different answers: nothing is there yet, but a sender could still send.
  // Releasing that last sender turns the one into the other without a text passing through.
  EXPECT_EQ(channel.receiver.poll().status, app_server::TextReceiver::Polled::Status::Empty);
  channel.sender.release();
  EXPECT_EQ(asio.run(next_text()), std::nullopt);
  // The end is lasting: it can be read again after `next` has already reported it.
  EXPECT_EQ(channel.receiver.poll().status, app_server::TextReceiver::Polled::Status::Ended);
}

// ---------------------------------------------------------------- controller

class ControllerCallTest : public ReaderTest {
 protected:
  // The script of the fake needs a rule for "initialize", or this throws. The tests that call it
  // put that rule first.
  CodexController initialized(FakeAppServer& fake) {
    auto controller = take(fake);
    auto init = asio.run(controller.initialize());
    if (!init) throw std::runtime_error(init.error().display());
    return controller;
  }
};

// The three rules for "thread/read" serve one call each, in the order written. The calls below
// therefore get an error next to a result, an error that cannot be read, and a null result.
TEST_F(ControllerCallTest, JudgesResponsesAndSendsNothingBeforeInitialize) {
  FakeAppServer fake(json::array({
      {{"on", "initialize"}, {"reply", {{"result", json::object()}}}},
      {{"on", "thread/read"}, {"times", 1}, {"reply", {{"result", 1}, {"error", {{"code", 5}, {"message", "no"}, {"data", 1}}}}}},
      // A response without both members is no response at all; one whose
      // error does not read as an error carries neither.
      {{"on", "thread/read"}, {"times", 1}, {"reply", {{"error", "x"}}}},
      {{"on", "thread/read"}, {"times", 1}, {"reply", {{"result", nullptr}}}},
  }));
  auto controller = take(fake);
  auto early = asio.run(controller.call("thread/read", nullptr));
  EXPECT_EQ(early.error().display(), "Controller has not initialized");
  EXPECT_EQ(early.error().kind(), app_server::CodexError::Kind::Protocol);
  // The early call did not even use up a request id, so it was stopped before anything was
  // prepared for sending.
  EXPECT_EQ(controller.connection().next_request_id(), 1u);
  ASSERT_TRUE(asio.run(controller.initialize()));
  // The server got the initialize request first.
  auto received = fake.received_texts();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front()["method"], "initialize");

  // The reply carries a result and an error, and the error wins.
  auto rpc = asio.run(controller.call("thread/read", nullptr));
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().kind(), app_server::CodexError::Kind::JsonRpc);
  // The reply had a data member of 1, yet the error compares equal to one with nothing in third
  // place.
  EXPECT_EQ(*rpc.error().json_rpc_error(), (app_server::JsonRpcError{5, "no", std::nullopt}));
  EXPECT_EQ(asio.run(controller.call("thread/read", nullptr)).error().display(), "thread/read response has no result");
  // Null is a result like any other here. Only a missing one is an error.
  auto null = asio.run(controller.call("thread/read", nullptr));
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, nullptr);
}

// `cursor` has three kinds of value: a discarded JSON value leaves "nextCursor" out, null writes
// it as null, and anything else is written as it is. The cases need the missing and the null form
// to both mean the last page.
json page(std::vector<std::string> ids, json cursor) {
  json result = {{"data", ids}};
  if (!cursor.is_discarded()) result["nextCursor"] = cursor;
  return {{"result", result}};
}

// Covers `from` up to but not including `to`, so `ids(0, 64)` gives thread-1000 to thread-1063.
// Neighbouring ranges that share a bound do not overlap.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("thread-" + std::to_string(1000 + i));
  return out;
}

// `expected` is compared as the beginning of the error, so a case can leave out the details that
// follow, as those with invalid data do.
struct InventoryCase {
  const char* name;
  json script;
  std::string expected;  // empty: success
};

TEST_F(ControllerCallTest, ReadsTheLoadedThreadInventoryWithinItsBounds) {
  const json init = {{"on", "initialize"}, {"reply", {{"result", json::object()}}}};
  // The rule matches on the params too, so a page is served only to a request with the right
  // cursor and a limit of 100. The first request has a null cursor, and later ones must hand back
  // the cursor of the page before.
  auto on = [](json reply, json cursor = nullptr) {
    json rule = {{"on", "thread/loaded/list"}, {"times", 1}, {"reply", std::move(reply)}};
    rule["params"] = {{"cursor", cursor}, {"limit", 100}};
    return rule;
  };
  // The bound is 128 threads in total, not per page: 64 + 64 passes, while 100 + 29 = 129 fails on
  // its second page. The first case serves the higher ids first, which makes no difference, as the
  // result is a set.
  std::vector<InventoryCase> cases = {
      {"128 over two pages", {init, on(page(ids(64, 128), "c")), on(page(ids(0, 64), nullptr), "c")}, ""},
      {"129th", {init, on(page(ids(0, 100), "c")), on(page(ids(100, 129), json::value_t::discarded), "c")},
       "loaded thread inventory repeated an identity or exceeded its bound"},
      {"repeated id", {init, on(page({"a", "a"}, nullptr))},
       "loaded thread inventory repeated an identity or exceeded its bound"},
      {"empty cursor", {init, on(page({"a"}, ""))}, "loaded thread inventory has an invalid or repeated cursor"},
      {"numeric cursor", {init, on(page({"a"}, 3))}, "loaded thread inventory has an invalid or repeated cursor"},
      {"repeated cursor", {init, on(page({"a"}, "c")), on(page({"b"}, "c"), "c")},
       "loaded thread inventory has an invalid or repeated cursor"},
      {"data of numbers", {init, on({{"result", {{"data", {1}}}}})}, "invalid loaded thread inventory: "},
      {"no data", {init, on({{"result", json::object()}})}, "invalid loaded thread inventory: "},
      {"invalid id", {init, on(page({"a\tb"}, nullptr))}, "invalid Codex task identity"},
  };
  // A chain of 32 good pages with one new id each. The request for page p carries the cursor of
  // page p - 1, so page 2 is asked for with "c1". Page 32 still returns "c32", and following it
  // would take a 33rd page, so the call fails even though only 32 ids were listed.
  json many = json::array({init, on(page({"p1"}, "c1"))});
  for (int p = 2; p <= 32; ++p)
    many.push_back(on(page({"p" + std::to_string(p)}, "c" + std::to_string(p)), "c" + std::to_string(p - 1)));
  cases.push_back({"cursor on page 32", many, "loaded thread inventory exceeded its pagination bound"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and controller, because the rules are used up as they are
    // served.
    FakeAppServer fake(c.script);
    auto controller = initialized(fake);
    auto listed = asio.run(controller.list_loaded_threads());
    if (c.expected.empty()) {
      ASSERT_TRUE(listed) << listed.error().display();
      auto want = ids(0, 128);
      EXPECT_EQ(*listed, std::set<std::string>(want.begin(), want.end()));
    } else {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(listed.error().display().starts_with(c.expected)) << listed.error().display();
    }
  }
}

TEST(CodexTaskIdentityRule, TakesOneTo256BytesWithoutControlCharacters) {
  using vorlith_codex::controller::CodexTaskIdentity;
  // Each "é" takes two bytes in UTF-8, so 128 of them make exactly 256 bytes. That shows the limit
  // counts bytes: 129 characters, with the "a" added below, are already too long at 257 bytes.
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "é";
  struct Case {
    std::string id;
    bool valid;
  };
  // The control characters include DEL and the range U+0080 to U+009F, not just those below the
  // space. U+009F is the last one refused and U+00A0 the first one allowed after it. The lone byte
  // 0xFF is refused because it is not valid UTF-8.
  for (const auto& c : std::vector<Case>{{std::string(256, 'a'), true},
                                         {two_byte, true},
                                         {"a\u00a0b c", true},
                                         {"日本", true},
                                         {"", false},
                                         {std::string(257, 'a'), false},
                                         {two_byte + "a", false},
                                         {"a\tb", false},
                                         {"a\x7f", false},
                                         {"a\u0085", false},
                                         {"a\u009f", false},
                                         {"\xff", false}}) {
    auto checked = CodexTaskIdentity::validate_id(c.id);
    EXPECT_EQ(checked.has_value(), c.valid) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), vorlith_codex::app_server::CodexError::Kind::InvalidInput);
      EXPECT_EQ(checked.error().display(), "invalid Codex task identity");
    }
  }
  // The rule applies to both ids of an identity, so one bad half is enough to refuse the whole.
  EXPECT_TRUE((CodexTaskIdentity{"t", "u"}.validate()));
  EXPECT_FALSE((CodexTaskIdentity{"t", ""}.validate()));
  EXPECT_FALSE((CodexTaskIdentity{"\n", "u"}.validate()));
}

TEST(AgentMessageText, OnlyTheStringTextOfAnAgentMessage) {
  using vorlith_codex::controller::agent_message_text;
  // The flag and the shape of the JSON must both fit. A text that is not a string, or an item that
  // is not an object, gives nothing and does not throw.
  EXPECT_EQ(agent_message_text(true, {{"text", "hi"}}), "hi");
  EXPECT_EQ(agent_message_text(false, {{"text", "hi"}}), std::nullopt);
  EXPECT_EQ(agent_message_text(true, {{"text", 3}}), std::nullopt);
  EXPECT_EQ(agent_message_text(true, json::array()), std::nullopt);
}

}  // namespace
