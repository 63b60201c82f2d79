// The agent-sessions conversation against a loopback stand-in for the
// cloud: what each request carries, the create retry, the cursor, run
// membership and the event kinds, cancellation, the revoke on every path,
// and ids from replies kept inside their path segment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_session_fixture.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorlith_cloud_sandbox::e2b_burst;
using namespace cloud_sandbox_tests;
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using Clock = std::chrono::steady_clock;

// These two ids are what the fake hands out and what the code under test must echo. The paths
// below spell them out again as sess-1 and run-1, and message_event in the fixture defaults to
// run-1, so a new value has to be changed in those places too.
const std::string kSid = "sess-1";
const std::string kRun = "run-1";
// Must stay above the four paths built from it: globals of one source file are initialised in the
// order they are written, and a path placed earlier would be built from a string not yet
// constructed.
const std::string kSessions = "/v1/agent-sessions";
const std::string kMessages = kSessions + "/sess-1/messages";
const std::string kEvents = kSessions + "/sess-1/events";
const std::string kRevoke = kSessions + "/sess-1/revoke";
const std::string kCancel = kSessions + "/sess-1/runs/run-1/cancel";

using Result = std::expected<CloudSessionOutcome, SessionFailure>;

// The quotes in the prompt matter. They are escaped once when the envelope becomes JSON text and
// again when that text becomes a string inside the message body, so a missing layer of escaping
// shows up in the body comparisons.
CloudForkEnvelope small_envelope() {
  CloudForkEnvelope envelope;
  envelope.approach_name = "probe";
  envelope.prompt = "say \"hi\"";
  return envelope;
}

// One conversation with `fake` on a run time of the test's own; all it
// borrows lives here until the run time has finished.
Result converse_with(const FakeAgentSessions& fake, const std::string& label = "l", SessionStopCheck stop = {},
                     SessionProgressObserver progress = {}, const CloudForkEnvelope& envelope = small_envelope()) {
  asio::io_context context(1);
  const std::string origin = fake.origin();
  // co_spawn only queues the conversation here. Nothing is sent until context.run() drives it.
  auto done = asio::co_spawn(context, run_cloud_agent_session(origin, "key-1", label, stop, envelope, progress),
                             asio::use_future);
  // Returns once the context has no work left, which is when the future is ready. Calling
  // done.get() first would wait forever, as no other thread runs this context. get() also rethrows
  // an exception that escaped the coroutine.
  context.run();
  return done.get();
}

class AgentSessionTest : public ::testing::Test {
 protected:
  Result converse(const std::string& label = "Session label", SessionStopCheck stop = {},
                  SessionProgressObserver progress = {}) {
    return converse_with(fake_, label, std::move(stop), std::move(progress));
  }

  // Compares the whole text, so errors that end in parser or transport wording are checked by
  // prefix in the tests instead. The ASSERT leaves this helper but not the test that called it,
  // which is why callers that go on to read the result assert first themselves.
  void expect_error(const Result& got, const std::string& error) {
    ASSERT_FALSE(got.has_value()) << "got a reply: " << got->text;
    EXPECT_EQ(got.error().display(), error);
    // A stopped run is told apart by its code, every other failure is one.
    EXPECT_EQ(got.error().code,
              error == "cancelled" ? SessionFailure::Code::Cancelled : SessionFailure::Code::Failed);
  }

  // Built afresh for each test, and before cloud_, which refers into it. A FakeAgentSessions sets
  // the HTTP client's CA file both when it is built and when it is destroyed, so a test that uses
  // fake_ and also makes fakes of its own must finish its conversation with fake_ first.
  FakeAgentSessions fake_;
  FakeCloud& cloud_ = fake_.cloud();
};

TEST_F(AgentSessionTest, AConversationSendsItsRequestsInOrderWithTheCredential) {
  // The first poll brings no events and cursor 3, which forces a second poll. That one must ask
  // with cursor=3, and its message ends the run.
  cloud_.agent_session(kSid, kRun, {events_reply("[]", "3"), events_reply("[" + message_event("done") + "]", "4")});
  auto got = converse(std::string(130, 'x'));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->session_id, kSid);
  EXPECT_EQ(got->text, "done");
  EXPECT_FALSE(got->patch);
  EXPECT_FALSE(got->report);

  EXPECT_EQ(fake_.lines(), (std::vector<std::string>{"POST " + kSessions, "POST " + kMessages,
                                                     "GET " + kEvents + "?cursor=0&waitMs=10000",
                                                     "GET " + kEvents + "?cursor=3&waitMs=10000", "POST " + kRevoke}));
  const auto requests = cloud_.requests();
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer key-1") << r.target;
  // The label went in with 130 characters and comes out with 120. The body is compared as text, so
  // the order of its members is fixed here as well.
  EXPECT_EQ(requests[0].body, R"({"kind":"container","label":")" + std::string(120, 'x') + R"(","size":"standard"})");
  auto envelope_text = to_json(small_envelope());
  ASSERT_TRUE(envelope_text);
  // The envelope travels as a string holding JSON, not as a nested object. The next check parses
  // the body once and must get the exact envelope text back.
  EXPECT_EQ(requests[1].body, (json{{"content", *envelope_text}}.dump()));
  EXPECT_EQ(json::parse(requests[1].body).at("content").get<std::string>(), *envelope_text);
}

TEST_F(AgentSessionTest, TheLabelIsCutToItsFirstCharactersNotBytes) {
  std::string label;
  for (int i = 0; i < 125; ++i) label += "\xC3\xA9";  // é
  // Each é takes two bytes, so 125 of them are 250 bytes and the first 120 characters are 240
  // bytes. A limit counted in bytes would keep just 60 of them, and an odd byte limit could split
  // one in half.
  EXPECT_EQ(json::parse(create_session_body(label)).at("label").get<std::string>(), label.substr(0, 240));
  EXPECT_EQ(create_session_body("a\"b"), R"({"kind":"container","label":"a\"b","size":"standard"})");
}

TEST_F(AgentSessionTest, TheMessageBodyCarriesTheEnvelopeTextAsOneString) {
  CloudForkEnvelope envelope;
  envelope.fork_id = "f\"1\\";
  // Mixes a newline, a control byte, a tab, a two-byte character and quotes, which JSON treats
  // differently. The \x01 escape ends at the t because t is not a hex digit; a letter from a to f
  // in its place would be read as part of the escape.
  envelope.prompt = "line one\nline \x01two\t\xC3\xA9 \"quoted\"";
  envelope.base_patch = "diff --git a/x b/x\n+\"\\n\"\n";
  envelope.files = {CloudForkFile{"a b/\"c\"", "AAAA", true}};
  envelope.validation_plan = SandboxValidationPlan{1, "project_checks_v1", std::string(40, 'a'),
                                                   {SandboxValidationCheck{"t", "sh", {"-c", "echo \"x\""}, 1000}}};
  auto text = to_json(envelope);
  ASSERT_TRUE(text) << text.error();
  auto body = envelope_message_body(envelope);
  ASSERT_TRUE(body) << body.error();
  // Building the body straight from the envelope must give the same bytes as the two separate
  // steps, to_json and then submit_message_body.
  EXPECT_EQ(*body, submit_message_body(*text));
  EXPECT_EQ(json::parse(*body).at("content").get<std::string>(), *text);

  // The byte 0xFF cannot occur in UTF-8. The error comes back bare here; a whole conversation puts
  // "envelope serialize error: " in front of it.
  envelope.prompt = "\xFF";
  auto broken = envelope_message_body(envelope);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "text is not valid UTF-8");
}

TEST_F(AgentSessionTest, TheSessionIdIsTheFirstPresentOfFourPlaces) {
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  };
  // The places are tried in the order sid, session.sid, session.id, id. The first one present
  // decides even when it is no string: a sid of 5 or null gives no id at all instead of moving on
  // to the next place. A session that is not an object is passed over, so {"session":"s","id":"d"}
  // still yields d.
  for (const Case& c : {Case{R"({"sid":"a","session":{"sid":"b","id":"c"},"id":"d"})", "a"},
                        Case{R"({"session":{"sid":"b","id":"c"},"id":"d"})", "b"},
                        Case{R"({"session":{"id":"c"},"id":"d"})", "c"},
                        Case{R"({"session":{},"id":"d"})", "d"}, Case{R"({"session":"s","id":"d"})", "d"},
                        Case{R"({"sid":""})", ""}, Case{R"({"sid":5,"session":{"sid":"b"}})", std::nullopt},
                        Case{R"({"sid":null,"id":"d"})", std::nullopt},
                        Case{R"({"session":{"sid":7,"id":"c"}})", std::nullopt},
                        Case{R"({"id":["d"]})", std::nullopt}, Case{R"({})", std::nullopt},
                        Case{R"(["a"])", std::nullopt}}) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(created_session_id(json::parse(c.reply)), c.id);
  }
}

TEST_F(AgentSessionTest, CreateRepliesThatEndTheConversationBeforeASessionExists) {
  // One scripted series of replies to the create request, used in order, with the number of create
  // requests it should cause.
  struct Case {
    std::string name;
    std::vector<vorlith_testkit::http::Handler> creates;
    std::string error;  // empty: the conversation succeeds
    std::size_t create_requests;
    bool pauses;  // the second attempt came after the 500 ms pause
  };
  auto reset = [](Exchange& e) { e.reset(); };
  // A 502, a 503 or a dropped connection on the first attempt earns one more attempt, while 400,
  // 500 and unusable 201 replies end the conversation at once. When both attempts fail the second
  // one is reported: 502 "one" and then 504 "two" ends as HTTP 504: two.
  const std::vector<Case> cases{
      {"id only under /session/id", {FakeCloud::json(201, R"({"session":{"id":"sess-1"}})")}, "", 1, false},
      {"numeric sid", {FakeCloud::json(201, R"({"sid":5,"session":{"sid":"sess-1"}})")},
       "missing sid in E2B session response", 1, false},
      {"503 then 201", {FakeCloud::json(503, "busy"), FakeCloud::json(201, R"({"sid":"sess-1"})")}, "", 2, true},
      {"502 then 504", {FakeCloud::json(502, "one"), FakeCloud::json(504, "two")}, "create E2B session HTTP 504: two",
       2, true},
      {"503 twice", {FakeCloud::json(503, "first"), FakeCloud::json(503, "second")},
       "create E2B session HTTP 503: second", 2, true},
      {"reset then 201", {reset, FakeCloud::json(201, R"({"sid":"sess-1"})")}, "", 2, true},
      {"400 is not retried", {FakeCloud::json(400, R"({"error":"no"})")}, R"(create E2B session HTTP 400: {"error":"no"})",
       1, false},
      {"500 is not retried", {FakeCloud::json(500, "")}, "create E2B session HTTP 500: ", 1, false},
      {"not JSON", {FakeCloud::json(201, "{\"sid\":")}, "invalid create E2B session JSON: ", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the request counts below from including those of earlier
    // cases.
    FakeAgentSessions fake;
    fake.cloud().agent_session(kSid, kRun, {events_reply("[" + message_event("ok") + "]")});
    // Set after agent_session so that these replies answer the create in place of the one it
    // scripts.
    fake.cloud().sequence("POST", kSessions, c.creates);
    const auto started = Clock::now();
    auto got = converse_with(fake);
    const auto elapsed = Clock::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->text, "ok");
      EXPECT_EQ(fake.count("POST", kRevoke), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display().substr(0, c.error.size()), c.error);
      // An expected text ending in a space is treated as a prefix, since what follows it may be
      // the JSON parser's own wording. The other texts must match to the end.
      if (c.error.back() != ' ') {
        EXPECT_EQ(got.error().display(), c.error);
      }
      // Without a session id there is no path to revoke or to post a message to, so neither
      // request may appear.
      EXPECT_EQ(fake.count("POST", kRevoke), 0u);
      EXPECT_EQ(fake.count("POST", kMessages), 0u);
    }
    EXPECT_EQ(fake.count("POST", kSessions), c.create_requests);
    if (c.pauses) {
      // A lower bound only, measured over the whole conversation: a slow machine can make it
      // longer but cannot make it fail.
      EXPECT_GE(elapsed, kCreateRetryPause);
    }
  }
}

TEST_F(AgentSessionTest, TwoFailedConnectionsEndWithTheTransportText) {
  cloud_.reset("POST", kSessions);
  auto got = converse();
  ASSERT_FALSE(got);
  // rfind with position 0 tests for a prefix. The rest of the text is the transport's own and
  // differs between systems.
  EXPECT_EQ(got.error().display().rfind("create E2B session failed: ", 0), 0u) << got.error().display();
  // The first attempt and its single retry. Neither yields a session, hence no revoke.
  EXPECT_EQ(fake_.count("POST", kSessions), 2u);
  EXPECT_EQ(fake_.count("POST", kRevoke), 0u);
}

TEST_F(AgentSessionTest, AFailedSubmitEndsTheConversationAndStillRevokes) {
  struct Case {
    std::string name;
    vorlith_testkit::http::Handler submit;
    std::string error;
  };
  // Covers refusals, a receipt whose id is missing or not a string, a body that is not JSON and a
  // dropped connection. Unlike the create, a submit that loses its connection is not tried again.
  const std::vector<Case> cases{
      {"404", FakeCloud::json(404, R"({"error":"gone"})"), R"(submit E2B message HTTP 404: {"error":"gone"})"},
      {"410", FakeCloud::json(410, ""), "submit E2B message HTTP 410: "},
      {"no id", FakeCloud::json(200, R"({"id":7})"), "missing message receipt id"},
      {"not an object", FakeCloud::json(200, R"(["run-1"])"), "missing message receipt id"},
      {"not JSON", FakeCloud::json(200, "run-1"), "invalid submit message JSON: "},
      {"reset", [](Exchange& e) { e.reset(); }, "submit E2B message failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentSessions fake;
    // The poll is scripted to succeed, so a conversation that carried on after the failed submit
    // would return "ok" and be caught by the assertion below.
    fake.cloud().agent_session(kSid, kRun, {events_reply("[" + message_event("ok") + "]")});
    fake.cloud().route("POST", kMessages, c.submit);
    auto got = converse_with(fake);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display().substr(0, c.error.size()), c.error);
    // Never retried, never polled, revoked exactly once, and last.
    EXPECT_EQ(fake.count("POST", kMessages), 1u);
    EXPECT_EQ(fake.count("GET", kEvents), 0u);
    EXPECT_EQ(fake.count("POST", kRevoke), 1u);
    EXPECT_EQ(fake.lines().back(), "POST " + kRevoke);
  }
}

TEST_F(AgentSessionTest, TheCursorOnlyMovesForward) {
  const std::string none = "[]";
  // Ten replies, one per poll. The last carries the message that ends the run, so its own cursor
  // is not used in a request.
  cloud_.agent_session(kSid, kRun,
                       {events_reply(none, "5"), events_reply(none, "3"), events_reply(none, "9"),
                        events_reply(none, "1.5"), events_reply(none, "9223372036854775808"),
                        events_reply(none, "-4"), events_reply(none, "\"12\""), R"({"events":[]})",
                        events_reply(none, "9223372036854775807"), events_reply("[" + message_event("ok") + "]")});
  auto got = converse();
  ASSERT_TRUE(got) << got.error().display();
  // Traced through: 5 is taken, 3 is lower and leaves 5, 9 is taken. Then 1.5, 9223372036854775808
  // (one past the largest signed 64-bit value), -4, the string "12" and a missing cursor each
  // leave 9. The largest signed value, 9223372036854775807, is still accepted and appears in the
  // tenth request.
  EXPECT_EQ(fake_.cursors(), (std::vector<std::string>{"0", "5", "5", "9", "9", "9", "9", "9", "9",
                                                       "9223372036854775807"}));
}

TEST_F(AgentSessionTest, FailedPollsAreRetriedAfterAPauseAndAGoneSessionEndsTheRun) {
  auto reset = [](Exchange& e) { e.reset(); };
  // 500 and a reset: retried after 750 ms each, no error.
  cloud_.agent_session(kSid, kRun, {});
  // Two failures and then a good reply: three polls in all, with a pause after each failure, which
  // is why the elapsed time must reach two pauses.
  cloud_.sequence("GET", kEvents,
                  {FakeCloud::json(500, "oops"), reset, FakeCloud::json(200, events_reply("[" + message_event("ok") + "]"))});
  const auto started = Clock::now();
  auto got = converse();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "ok");
  EXPECT_GE(Clock::now() - started, 2 * kPollRetryPause);
  EXPECT_EQ(fake_.count("GET", kEvents), 3u);

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // These replies end the run on the first poll. A 410 or 404 means the session is gone, and a 200
  // with broken JSON is an error of its own, not a failed poll to repeat as the 500 above was.
  for (const Case& c : {Case{410, "", "E2B cloud session expired before completion"},
                        Case{404, "{}", "E2B cloud session expired before completion"},
                        Case{200, "{\"events\":[", "invalid events JSON: "}}) {
    SCOPED_TRACE(c.status);
    FakeAgentSessions fake;
    fake.cloud().agent_session(kSid, kRun, {});
    fake.cloud().reply("GET", kEvents, c.status, c.body);
    auto result = converse_with(fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display().substr(0, c.error.size()), c.error);
    EXPECT_EQ(fake.count("GET", kEvents), 1u);
    EXPECT_EQ(fake.count("POST", kRevoke), 1u);
  }
}

TEST_F(AgentSessionTest, EventsOfTheRunDecideTheOutcome) {
  // nlohmann turns a braced list of string and value pairs into an object, which is what an event
  // needs. Lists of events are written with json::array so that they stay arrays whatever they
  // hold.
  auto ev = [](const std::string& type, json payload) { return json{{"type", type}, {"payload", payload}}; };
  auto delta = [&](const std::string& text) { return ev("assistant.delta", {{"text", text}}); };
  struct Case {
    std::string name;
    std::vector<json> batches;  // one events array per poll
    // The final text when ok is true, otherwise the complete error text.
    std::string text_or_error;
    bool ok = true;
    std::optional<std::string> patch = std::nullopt;
    std::optional<json> report = std::nullopt;
    std::size_t polls = 1;
  };
  const json other = {{"messageId", "run-2"}};
  // Deltas are joined and stand in when the final message is blank or has no text, so "Hel" and
  // "lo" give "Hello"; a message with text replaces them. An event is matched by messageId, then
  // by runId, and counts as ours when it has neither or the id is no string. The last patch with a
  // string diff is kept. The first event that ends the run decides: an error after the message is
  // ignored, and so is a message after run.cancelled. A session.error whose code is a number
  // reports session_error, even with a message beside it.
  const std::vector<Case> cases{
      {"two deltas then a blank message", {json::array({delta("Hel"), delta("lo")}), json::array({ev("assistant.message", {{"content", " \n "}})})},
       "Hello", true, std::nullopt, std::nullopt, 2},
      {"a message without text", {json::array({delta("Hel"), ev("assistant.message", nullptr)})}, "Hel"},
      {"a non-blank message wins", {json::array({delta("Hel"), ev("assistant.message", {{"content", "Final"}})})},
       "Final"},
      {"response parts", {json::array({ev("assistant.message", {{"response", {{"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}}}})})},
       "a\nb"},
      {"another run's events are ignored",
       {json::array({ev("run.cancelled", other), ev("assistant.message", {{"content", "theirs"}, {"messageId", "run-2"}}),
                     ev("session.error", {{"code", "x"}, {"messageId", "run-2"}}),
                     ev("assistant.message", {{"content", "ours"}, {"messageId", "run-1"}})})},
       "ours"},
      {"runId counts without messageId",
       {json::array({ev("assistant.message", {{"content", "theirs"}, {"runId", "run-2"}}),
                     ev("assistant.message", {{"content", "ours"}, {"runId", "run-1"}})})},
       "ours"},
      {"messageId wins over runId",
       {json::array({ev("assistant.message", {{"content", "ours"}, {"messageId", "run-1"}, {"runId", "run-2"}})})},
       "ours"},
      {"an id that is not a string belongs to the run",
       {json::array({ev("assistant.message", {{"content", "ours"}, {"messageId", 5}}),
                     ev("session.error", {{"code", "late"}})})},
       "ours"},
      {"non-events and unknown kinds are passed over",
       {json::array({5, "x", json{{"payload", {{"content", "no type"}}}}, ev("agent.thinking", {{"text", "t"}}),
                     json{{"type", 3}}, ev("assistant.message", {{"content", "ok"}})})},
       "ok"},
      {"the last patch and the report member",
       {json::array({ev("workspace.patch", {{"diff", "one"}}), ev("workspace.patch", {{"diff", 5}}),
                     ev("validation.report", {{"report", {{"a", 1}}}, {"messageId", "run-1"}})}),
        json::array({ev("workspace.patch", {{"diff", "two\n"}}), ev("assistant.message", {{"content", "ok"}})})},
       "ok", true, "two\n", json{{"a", 1}}, 2},
      {"a report payload without report is the report",
       {json::array({ev("validation.report", {{"report", 1}}), ev("validation.report", {{"schema_version", 1}}),
                     ev("assistant.message", {{"content", "ok"}})})},
       "ok", true, std::nullopt, json{{"schema_version", 1}}},
      {"run.cancelled", {json::array({ev("run.cancelled", nullptr), ev("assistant.message", {{"content", "ok"}})})},
       "cancelled", false},
      {"session.error message", {json::array({ev("session.error", {{"message", "m"}})})},
       "E2B cloud session error: m", false},
      {"session.error code", {json::array({ev("session.error", {{"code", "quota"}, {"message", "m"}})})},
       "E2B cloud session error: quota", false},
      {"session.error numeric code", {json::array({ev("session.error", {{"code", 5}, {"message", "m"}})})},
       "E2B cloud session error: session_error", false},
      {"session.error without payload", {json::array({json{{"type", "session.error"}}})},
       "E2B cloud session error: session_error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentSessions fake;
    std::vector<std::string> polls;
    for (const auto& batch : c.batches) polls.push_back(events_reply(batch.dump()));
    // Anything polled past the expected end would fail the run.
    polls.push_back(events_reply(json::array({ev("session.error", {{"code", "polled too far"}})}).dump()));
    fake.cloud().agent_session(kSid, kRun, polls);
    auto got = converse_with(fake);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->text, c.text_or_error);
      EXPECT_EQ(got->patch, c.patch);
      EXPECT_EQ(got->report, c.report);
    } else {
      ASSERT_FALSE(got);
      expect_error(got, c.text_or_error);
    }
    // An exact count, so a conversation that stops early or asks once more after the deciding
    // event is noticed.
    EXPECT_EQ(fake.count("GET", kEvents), c.polls);
    EXPECT_EQ(fake.count("POST", kRevoke), 1u);
    // Holds for the run.cancelled case as well: the run was ended from the other side, so there is
    // nothing to cancel even though the outcome is "cancelled".
    EXPECT_EQ(fake.count("POST", kCancel), 0u);
  }
}

TEST_F(AgentSessionTest, AStopDuringAPollLetsItsEventsCountThenCancelsTheRun) {
  // Atomic because the fake answers on a thread other than the test's, which is busy in
  // context.run() and calls the stop check from there.
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  cloud_.agent_session(kSid, kRun, {});
  cloud_.route("GET", kEvents, [&](Exchange& e) {
    // Set before the reply goes out, so the stop already holds when the events arrive. They must
    // still be reported before the cancel is sent.
    stop.store(true);
    e.respond(200, "application/json",
              events_reply(json::array({{{"type", "agent.action"}, {"payload", {{"action", {{"summary", "ls"}}}}}},
                                        {{"type", "assistant.delta"}, {"payload", {{"text", "partial"}}}}})
                               .dump()));
  });
  auto progress = [&](const SessionProgress& p) {
    // Indexed by the numeric value of the progress kind, so the names must follow the order of
    // that enum, and a new kind needs an entry here.
    const char* names[] = {"accepted", "agent.action", "assistant.delta"};
    // Notes how many cancels the fake had received at the moment of the call. A 0 in each line
    // shows that both events were delivered before the cancel went out, which the request list
    // alone could not tell.
    seen.push_back(std::string(names[static_cast<int>(p.kind)]) + " " + std::string(p.session_id) + " " +
                   std::string(p.run_id) + " " + p.payload.dump() + " cancel sent: " +
                   std::to_string(fake_.count("POST", kCancel)));
  };
  auto got = converse("l", [&] { return stop.load(); }, progress);
  expect_error(got, "cancelled");
  EXPECT_EQ(fake_.lines(), (std::vector<std::string>{"POST " + kSessions, "POST " + kMessages,
                                                     "GET " + kEvents + "?cursor=0&waitMs=10000", "POST " + kCancel,
                                                     "POST " + kRevoke}));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "accepted sess-1 run-1 null cancel sent: 0",
                      R"(agent.action sess-1 run-1 {"action":{"summary":"ls"}} cancel sent: 0)",
                      R"(assistant.delta sess-1 run-1 {"text":"partial"} cancel sent: 0)"}));
  // Entry 3 is the cancel, by the order checked above.
  EXPECT_EQ(cloud_.requests()[3].body, "");
}

TEST_F(AgentSessionTest, EveryPathAfterTheCreateRevokesOnceWhateverTheRevokeAnswers) {
  struct Ending {
    std::string name;
    std::function<void(FakeCloud&)> script;
    bool stop = false;
    std::string error;  // empty: success
  };
  // Ways a conversation can end once the session exists. Each script runs after the normal one is
  // in place and overrides a single reply.
  const std::vector<Ending> endings{
      {"success", [](FakeCloud&) {}, false, ""},
      {"submit refused", [](FakeCloud& f) { f.reply("POST", kMessages, 404, "{}"); }, false,
       "submit E2B message HTTP 404: {}"},
      {"expired", [](FakeCloud& f) { f.reply("GET", kEvents, 410, ""); }, false,
       "E2B cloud session expired before completion"},
      {"session error",
       [](FakeCloud& f) { f.reply("GET", kEvents, 200, events_reply(R"([{"type":"session.error"}])")); }, false,
       "E2B cloud session error: session_error"},
      {"cancelled", [](FakeCloud&) {}, true, "cancelled"},
      {"cancel refused", [](FakeCloud& f) { f.reset("POST", kCancel); }, true, "cancelled"},
  };
  // Each ending is run against each of these answers, six times three conversations, with the same
  // expected outcome: a refused or dropped revoke neither hides a result, replaces an error nor
  // causes a second revoke.
  const std::vector<std::pair<std::string, vorlith_testkit::http::Handler>> revokes{
      {"200", FakeCloud::json(200, "{}")},
      {"500", FakeCloud::json(500, "no")},
      {"reset", [](Exchange& e) { e.reset(); }}};
  for (const auto& ending : endings) {
    for (const auto& [revoke_name, revoke] : revokes) {
      SCOPED_TRACE(ending.name + ", revoke " + revoke_name);
      FakeAgentSessions fake;
      fake.cloud().agent_session(kSid, kRun, {events_reply("[" + message_event("ok") + "]")});
      ending.script(fake.cloud());
      fake.cloud().route("POST", kRevoke, revoke);
      const bool stop = ending.stop;
      // In the cancelled endings the stop holds from the very start. The session is created all
      // the same, which is why a revoke is still due. A cancel that loses its connection leaves
      // the error as "cancelled".
      auto got = converse_with(fake, "l", [stop] { return stop; });
      if (ending.error.empty()) {
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->text, "ok");
      } else {
        ASSERT_FALSE(got);
        expect_error(got, ending.error);
      }
      EXPECT_EQ(fake.count("POST", kRevoke), 1u);
      EXPECT_EQ(fake.lines().back(), "POST " + kRevoke);
    }
  }
}

TEST_F(AgentSessionTest, AnEnvelopeThatCannotBeWrittenIsNotSentAndTheSessionIsRevoked) {
  cloud_.agent_session(kSid, kRun, {events_reply("[" + message_event("ok") + "]")});
  CloudForkEnvelope envelope = small_envelope();
  // The byte 0xC3 opens a two-byte character that never gets its second byte, so the envelope
  // cannot be written as JSON text.
  envelope.base_patch = "\xC3";
  auto got = converse_with(fake_, "l", {}, {}, envelope);
  expect_error(got, "envelope serialize error: text is not valid UTF-8");
  // The envelope is found unusable only after the session was created, so the revoke is still
  // needed, and no message is posted in between.
  EXPECT_EQ(fake_.lines(), (std::vector<std::string>{"POST " + kSessions, "POST " + kRevoke}));
}

TEST_F(AgentSessionTest, TheCallersExecutorRunsOtherWorkWhileARequestWaits) {
  // The poll is answered only once a timer of the same single-threaded
  // context has fired: a conversation that blocked its executor on the
  // network would never let it fire.
  std::promise<void> fired;
  // Shared so that the handler can hold a copy; a plain future can only be moved and would make
  // the handler impossible to copy.
  auto fired_future = fired.get_future().share();
  cloud_.agent_session(kSid, kRun, {});
  cloud_.route("GET", kEvents, [fired_future](Exchange& e) {
    // The wait is bounded so that a blocked executor makes the test fail instead of hang. The
    // reset counts as a failed poll, which the conversation repeats, so it could still finish with
    // "ok"; the check for exactly one poll at the end is what exposes it.
    if (fired_future.wait_for(vorlith_testkit::kLongWait) != std::future_status::ready) return e.reset();
    e.respond(200, "application/json", events_reply("[" + message_event("ok") + "]"));
  });
  // Not converse_with, because the timer has to share the conversation's context and its only
  // thread.
  asio::io_context context(1);
  const CloudForkEnvelope envelope = small_envelope();
  const std::string origin = fake_.origin();
  const SessionStopCheck no_stop;
  auto done = asio::co_spawn(context, run_cloud_agent_session(origin, "k", "l", no_stop, envelope), asio::use_future);
  asio::steady_timer timer(context);
  // A std::function so that the lambda can call itself through the timer, looking again every 5
  // ms. The create, the submit and the poll make three requests. Returning without setting the
  // timer again lets context.run() finish and keeps the promise from being set twice, which would
  // throw.
  std::function<void()> arm = [&] {
    // Fires once the poll has arrived and is being held.
    if (cloud_.request_count() >= 3) return fired.set_value();
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([&](const boost::system::error_code&) { arm(); });
  };
  arm();
  context.run();
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "ok");
  EXPECT_EQ(fake_.count("GET", kEvents), 1u);
}

TEST_F(AgentSessionTest, IdsFromRepliesStayInsideTheirPathSegment) {
  struct Case {
    std::string id, segment;
  };
  // Letters, digits and - _ . ~ pass through, and other bytes are percent-encoded one by one, so é
  // becomes %C3%A9. An id that is exactly . or .. is encoded because URL handling would resolve it
  // as a step in the path; in a..b or ..%2Fadmin the dots are ordinary text. The percent sign is
  // encoded too, or the id %2F would be read back as a slash.
  for (const Case& c : {Case{"sess_1-A.b~z", "sess_1-A.b~z"}, Case{"a..b", "a..b"}, Case{"a/b", "a%2Fb"},
                        Case{"..", "%2E%2E"}, Case{".", "%2E"}, Case{"../admin", "..%2Fadmin"},
                        Case{"x?y#z", "x%3Fy%23z"}, Case{"%2F", "%252F"}, Case{"a b", "a%20b"},
                        Case{"\xC3\xA9", "%C3%A9"}, Case{"", ""}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(session_path_segment(c.id), c.segment);
  }

  // Through a conversation: the session id and the run id that the replies
  // hand back reach the paths encoded, and nothing else on the origin.
  const std::string sid = "../../v1/admin?x=";
  const std::string run = "../../revoke#";
  const std::string sid_segment = "..%2F..%2Fv1%2Fadmin%3Fx%3D";
  cloud_.reply("POST", kSessions, 201, json{{"sid", sid}}.dump());
  cloud_.reply("POST", kSessions + "/" + sid_segment + "/messages", 200, json{{"id", run}}.dump());
  cloud_.reply("GET", kSessions + "/" + sid_segment + "/events", 200, events_reply("[]"));
  std::atomic<bool> stop{false};
  cloud_.route("GET", kSessions + "/" + sid_segment + "/events", [&](Exchange& e) {
    // Stopping during the poll brings about the cancel, the one request whose path contains the
    // run id.
    stop.store(true);
    e.respond(200, "application/json", events_reply("[]"));
  });
  // Answers the requests that have no reply of their own here, the cancel and the revoke.
  cloud_.reply_any(200, "{}");
  auto got = converse("l", [&] { return stop.load(); });
  expect_error(got, "cancelled");
  // Whole request lines are compared, so an id that broke out of its segment would show as a
  // different path. The # in the run id must arrive as %23, since a bare one would cut the path
  // before /cancel.
  EXPECT_EQ(fake_.lines(),
            (std::vector<std::string>{"POST " + kSessions, "POST " + kSessions + "/" + sid_segment + "/messages",
                                      "GET " + kSessions + "/" + sid_segment + "/events?cursor=0&waitMs=10000",
                                      "POST " + kSessions + "/" + sid_segment + "/runs/..%2F..%2Frevoke%23/cancel",
                                      "POST " + kSessions + "/" + sid_segment + "/revoke"}));
}

TEST_F(AgentSessionTest, TheBlockingEntryUsesTheRemoteValidationLabel) {
  cloud_.agent_session(kSid, kRun, {events_reply("[" + message_event("ok") + "]")});
  // This entry takes the origin and the key together, needs no context from the caller and chooses
  // the label itself. Its error is plain text, printed below without display().
  auto got = run_cloud_agent_session_blocking({fake_.origin(), "key-2"}, small_envelope(), [] { return false; });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "ok");
  const auto requests = cloud_.requests();
  EXPECT_EQ(requests.front().body, R"({"kind":"container","label":"Vorlith Remote Validation","size":"standard"})");
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer key-2");
}

}  // namespace
