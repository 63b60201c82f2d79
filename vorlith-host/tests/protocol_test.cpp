// End-to-end tests of the frame protocol: the built host driven over its
// standard input and output.
#include <gtest/gtest.h>

#include <string>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"

namespace {

using testkit::HostOptions;
using testkit::HostProcess;
using testkit::length_prefix;
using testkit::request_json;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";

HostOptions host(std::map<std::string, std::string> env = {}) { return testkit::host_options(std::move(env)); }

// A host that has passed the envelope's handshake check, so that methods
// behind it can be reached before the handshake itself exists in tests.
HostOptions handshaken_host() { return host({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}); }

// Standard error without the router's one line about tmux, which comes
// when the host is first idle, wherever that fell.
std::string errors_of(HostProcess& p) {
  std::string text = p.stderr_text();
  // The tmux line of the router's construction, and the agent watcher's
  // line of every stop path.
  for (std::string_view line : {"[INFO] tmux detected, terminal sessions will persist\n",
                                "[INFO] tmux not found, using raw shell sessions\n",
                                "[INFO] [watcher] Agent watcher stopped\n"})
    if (auto at = text.find(line); at != std::string::npos && (at == 0 || text[at - 1] == '\n'))
      text.erase(at, line.size());
  return text;
}

std::string frame(std::string_view payload) {
  return length_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

struct FrameErrorCase {
  const char* name;
  std::string bytes;
  bool close_input;
  std::string expected_stderr;  // the whole stopping line
};

void PrintTo(const FrameErrorCase& c, std::ostream* os) { *os << c.name; }

class FrameErrors : public ::testing::TestWithParam<FrameErrorCase> {};

TEST_P(FrameErrors, StopTheHostWithStatusOneAndNoResponse) {
  const auto& c = GetParam();
  HostProcess p(host());
  p.write_raw(c.bytes);
  if (c.close_input) p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.read_raw_until_eof(), "");
  EXPECT_EQ(errors_of(p), "Vorlith Host stopped after a protocol error: " + c.expected_stderr + "\n");
}

std::string valid_request() { return request_json(kId, "host_status", nlohmann::json::object()); }

INSTANTIATE_TEST_SUITE_P(
    Protocol, FrameErrors,
    ::testing::Values(
        FrameErrorCase{"zero_length", std::string(4, '\0'), false, "zero-length frames are invalid"},
        // Refused on the length alone: the input stays open and no payload follows.
        FrameErrorCase{"too_large", length_prefix(2'097'153), false, "frame length 2097153 exceeds maximum 2097152"},
        FrameErrorCase{"length_cut_short", std::string("\0\0", 2), true, "frame length ended after 2 of 4 bytes"},
        FrameErrorCase{"payload_cut_short", length_prefix(10) + "{\"v\"", true,
                       "frame payload ended after 4 of 10 bytes"},
        FrameErrorCase{"not_json", frame("{x"), false, "frame JSON is invalid: key must be a string at line 1 column 2"},
        FrameErrorCase{"extra_key", frame(R"({"v":3,"id":"a","method":"m","deadlineMs":1,"params":{},"extra":1})"),
                       false,
                       "frame JSON is invalid: unknown field `extra`, expected one of `v`, `id`, `method`, "
                       "`deadlineMs`, `params` at line 1 column 63"},
        FrameErrorCase{"missing_params", frame(R"({"v":3,"id":"a","method":"m","deadlineMs":1})"), false,
                       "frame JSON is invalid: missing field `params` at line 1 column 44"},
        FrameErrorCase{"repeated_key", frame(R"({"v":3,"v":3,"id":"a","method":"m","deadlineMs":1,"params":{}})"),
                       false, "frame JSON is invalid: duplicate field `v` at line 1 column 10"},
        FrameErrorCase{"trailing_characters", frame(valid_request() + " x"), false,
                       "frame JSON is invalid: trailing characters at line 1 column " +
                           std::to_string(valid_request().size() + 2)},
        FrameErrorCase{"wrong_type", frame(R"({"v":"3","id":"a","method":"m","deadlineMs":1,"params":{}})"), false,
                       "frame JSON is invalid: invalid type: string \"3\", expected u16 at line 1 column 8"},
        FrameErrorCase{"version_out_of_range", frame(R"({"v":70000,"id":"a","method":"m","deadlineMs":1,"params":{}})"),
                       false, "frame JSON is invalid: invalid value: integer `70000`, expected u16 at line 1 column 10"},
        FrameErrorCase{"short_array", frame(R"([3,"a","m",1])"), false,
                       "frame JSON is invalid: invalid length 4, expected struct RequestFrame with 5 elements at line "
                       "1 column 13"},
        FrameErrorCase{"long_array", frame(R"([3,"a","m",1,{},2])"), false,
                       "frame JSON is invalid: trailing characters at line 1 column 17"},
        // A surrogate written as UTF-8 bytes is no escape: still refused.
        FrameErrorCase{"surrogate_bytes",
                       frame("{\"v\":3,\"id\":\"\xed\xa0\x80\",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}"), false,
                       "frame JSON is invalid: invalid unicode code point at line 1 column 16"},
        FrameErrorCase{"cut_escape", frame(R"({"v":3,"id":"\ud8","method":"m","deadlineMs":1,"params":{}})"), false,
                       "frame JSON is invalid: invalid escape at line 1 column 18"}),
    [](const auto& info) { return info.param.name; });

TEST(Protocol, EndOfInputAtAFrameBoundaryEndsCleanly) {
  HostProcess p(host());
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(errors_of(p), "");

  HostProcess q(host());
  q.write_frame(valid_request());
  ASSERT_TRUE(q.read_response());
  q.close_stdin();
  EXPECT_EQ(q.wait_exit(), 0);
}

TEST(Protocol, FrameOfExactlyTheMaximumLengthIsRead) {
  HostProcess p(host());
  std::string base = request_json(kId, "host_status", std::string());
  std::string padding(2'097'152 - base.size(), 'a');
  std::string payload = request_json(kId, "host_status", padding);
  ASSERT_EQ(payload.size(), 2'097'152u);
  p.write_frame(payload);
  auto r = p.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["error"]["code"], "handshake_required");
}

TEST(Protocol, ArrayFormAndNullParamsAreValidEnvelopes) {
  HostProcess p(host());
  p.write_frame(std::string("[3,\"") + kId + "\",\"host_status\",1000,{}]");
  p.write_frame(std::string(" {\"params\":null,\"deadlineMs\":5,\"method\":\"x\",\"id\":\"") + kId + "\",\"v\":3}\n");
  for (int i = 0; i < 2; ++i) {
    auto r = p.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["error"]["code"], "handshake_required");
  }
}

struct EnvelopeCase {
  const char* name;
  int version;
  std::string id;
  std::string method;
  std::uint64_t deadline;
  std::string expected;  // the exact response text; "{id}" stands for the id
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeChecks : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeChecks, AnswerTheFirstFailedCheckByteForByte) {
  const auto& c = GetParam();
  HostProcess p(host());
  p.write_frame(request_json(c.id, c.method, nlohmann::json::object(), c.deadline, c.version));
  auto r = p.read_response();
  ASSERT_TRUE(r);
  std::string expected = c.expected;
  if (auto pos = expected.find("{id}"); pos != std::string::npos) expected.replace(pos, 4, c.id);
  EXPECT_EQ(r->payload, expected);
}

const std::string kHandshakeRequired =
    R"({"v":3,"id":"{id}","ok":false,"error":{"code":"handshake_required","message":"The first request must complete the host handshake","retryable":false}})";
const std::string kInvalidMethod =
    R"({"v":3,"id":"{id}","ok":false,"error":{"code":"invalid_method","message":"Method name is invalid","retryable":false}})";
const std::string kInvalidDeadline =
    R"({"v":3,"id":"{id}","ok":false,"error":{"code":"invalid_deadline","message":"deadlineMs must be a positive relative timeout within the host limit","retryable":false,"details":{"maximumMs":660000}}})";

INSTANTIATE_TEST_SUITE_P(
    Protocol, EnvelopeChecks,
    ::testing::Values(
        EnvelopeCase{"version_before_id", 2, "not-a-uuid", "host_status", 1000,
                     R"({"v":3,"id":"not-a-uuid","ok":false,"error":{"code":"protocol_version_mismatch","message":"Host protocol version is incompatible","retryable":false,"details":{"expected":3,"received":2}}})"},
        EnvelopeCase{"bad_id", 3, "123e4567-e89b-12d3-a456-42661417400", "host_status", 1000,
                     R"({"v":3,"id":"{id}","ok":false,"error":{"code":"invalid_request_id","message":"Request id must be a UUID","retryable":false}})"},
        EnvelopeCase{"id_with_bad_digit", 3, "123e4567-e89b-12d3-a456-42661417400g", "host_status", 1000,
                     R"({"v":3,"id":"{id}","ok":false,"error":{"code":"invalid_request_id","message":"Request id must be a UUID","retryable":false}})"},
        EnvelopeCase{"deadline_zero", 3, kId, "host_status", 0, kInvalidDeadline},
        EnvelopeCase{"deadline_over_limit", 3, kId, "host_status", 660'001, kInvalidDeadline},
        EnvelopeCase{"deadline_one", 3, kId, "host_status", 1, kHandshakeRequired},
        EnvelopeCase{"deadline_at_limit", 3, kId, "host_status", 660'000, kHandshakeRequired},
        EnvelopeCase{"method_digit", 3, kId, "host_status2", 1000, kInvalidMethod},
        EnvelopeCase{"method_upper", 3, kId, "Host_status", 1000, kInvalidMethod},
        EnvelopeCase{"method_empty", 3, kId, "", 1000, kInvalidMethod},
        EnvelopeCase{"method_65", 3, kId, std::string(65, 'a'), 1000, kInvalidMethod},
        EnvelopeCase{"method_64", 3, kId, std::string(64, 'a'), 1000, kHandshakeRequired},
        EnvelopeCase{"uuid_simple", 3, "123E4567E89B12D3A456426614174000", "host_status", 1000, kHandshakeRequired},
        EnvelopeCase{"uuid_braced", 3, "{123e4567-e89b-12d3-a456-426614174000}", "host_status", 1000,
                     kHandshakeRequired},
        EnvelopeCase{"uuid_urn", 3, "urn:uuid:123e4567-E89B-12d3-a456-426614174000", "host_status", 1000,
                     kHandshakeRequired}),
    [](const auto& info) { return info.param.name; });

TEST(Protocol, IdIsEchoedAsSentWithEscapes) {
  HostProcess p(host());
  p.write_frame(request_json("a\"b\\c\u0001\n\u00e9", "host_status", nlohmann::json::object(), 1000, 4));
  auto r = p.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.rfind("{\"v\":3,\"id\":\"a\\\"b\\\\c\\u0001\\n\xc3\xa9\",\"ok\":false", 0), 0u) << r->payload;
}

// A JavaScript front end writes half of a split emoji as a lone surrogate
// escape; the request is answered and the half reads as U+FFFD.
TEST(Protocol, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  testkit::ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  const std::string id = testkit::random_uuid();
  std::string payload = request_json(id, "persistence_chat_save", {{"state", {{"draft", "@"}, {"@", 1}}}});
  // Keys are sorted: the key "@" comes before the draft's text "@".
  payload.replace(payload.find("\"@\""), 3, R"("\udbff")");
  payload.replace(payload.find("\"@\""), 3, R"("cut \ud83d, low \udc00, \ud800\u0041, whole \ud83d\ude00")");
  h.p.write_frame(payload);
  auto saved = h.p.response_for(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->json["ok"], true) << saved->payload;
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(h.call("persistence_chat_load")["result"],
            (nlohmann::json{{"draft", "cut " + fffd + ", low " + fffd + ", " + fffd + "A, whole \xf0\x9f\x98\x80"},
                            {fffd, 1}}));
}

TEST(Protocol, AsynchronousFamiliesAreExactNamesOnly) {
  HostProcess p(handshaken_host());
  auto prefixed = p.call("pane_anything");
  EXPECT_EQ(prefixed["error"]["code"], "method_not_found");
  EXPECT_EQ(prefixed["error"]["details"], (nlohmann::json{{"method", "pane_anything"}}));
  auto git = p.call("git_status", {{"path", "/tmp"}});
  EXPECT_EQ(git["error"]["code"], "workspace_unavailable");
  EXPECT_EQ(git["error"]["details"], (nlohmann::json{{"operation", "git"}}));
  auto second = p.call("handshake");
  EXPECT_EQ(second["error"]["code"], "handshake_already_complete");
}

TEST(Protocol, FullFamilyAnswersBusyAtOnceAndReapsFinishedWorkers) {
  HostProcess p(handshaken_host());
  std::string first = p.send_request("test_latch_wait");
  std::string second = p.send_request("test_latch_wait");
  ASSERT_EQ(p.call("test_latch_entered", {{"count", 2}})["result"], (nlohmann::json{{"entered", true}}));
  // Over the limit: answered at once, before the two blocked workers.
  auto busy = p.call("test_latch_wait");
  EXPECT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["error"]["code"], "test_busy");
  EXPECT_EQ(busy["error"]["retryable"], true);
  EXPECT_EQ(busy["error"]["details"], (nlohmann::json{{"operation", "wait"}}));
  // Synchronous methods are answered while the workers still block.
  EXPECT_EQ(p.call("no_such_method")["error"]["code"], "method_not_found");

  EXPECT_EQ(p.call("test_latch_release")["ok"], true);
  for (const auto& id : {first, second}) {
    auto r = p.response_for(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["result"], (nlohmann::json{{"released", true}}));
  }
  // Both threads have ended; whatever is still listed is reaped by the
  // next request before its admission.
  EXPECT_EQ(p.call("test_workers_ended")["result"], (nlohmann::json{{"ended", true}}));
  // The next requests reap them first and are admitted, not refused.
  std::string third = p.send_request("test_latch_wait");
  std::string fourth = p.send_request("test_latch_wait");
  ASSERT_EQ(p.call("test_latch_entered", {{"count", 2}})["result"], (nlohmann::json{{"entered", true}}));
  EXPECT_EQ(p.call("test_latch_release")["ok"], true);
  for (const auto& id : {third, fourth}) {
    auto r = p.response_for(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["result"], (nlohmann::json{{"released", true}})) << r->payload;
  }
}

TEST(Protocol, WorkerFamilyParamsAreCheckedBeforeAdmission) {
  HostProcess p(handshaken_host());
  auto r = p.call("test_latch_wait", nlohmann::json{{"x", 1}});
  EXPECT_EQ(r.dump(), nlohmann::json::parse(
                          R"({"v":3,"id":")" + r["id"].get<std::string>() +
                          R"(","ok":false,"error":{"code":"invalid_params","message":"Request parameters do not match the method contract","retryable":false}})")
                          .dump());
}

TEST(Protocol, ClosedOutputEndsTheHostWithTheWriteFailure) {
  HostProcess p(host());
  p.close_stdout();
  p.write_frame(valid_request());
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(errors_of(p),
            "Vorlith Host stopped after a protocol error: failed to write response frame: frame I/O failed: Broken "
            "pipe (os error 32)\n");
}

TEST(Protocol, PanickingProtocolThreadIsReported) {
  HostProcess p(handshaken_host());
  p.send_request("test_panic");
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(errors_of(p), "Vorlith Host stopped after a protocol error: Host protocol worker panicked\n");
}

TEST(Protocol, PipelinedRequestsAreAnsweredInOrder) {
  HostProcess p(host());
  std::string batch;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(testkit::random_uuid());
    batch += frame(request_json(ids.back(), "host_status", nlohmann::json::object()));
  }
  p.write_raw(batch);
  for (const auto& id : ids) {
    auto r = p.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["id"], id);
  }
}

}  // namespace

namespace {

TEST(Analytics, AcceptedEventsBecomeFramesOnTheInstanceStream) {
  HostProcess p(handshaken_host());
  EXPECT_EQ(p.call("test_emit_event", {{"name", "pty-output-t1"}, {"payload", "YQ=="}})["ok"], true);
  EXPECT_EQ(p.call("test_track", {{"name", "tool_call"}, {"properties", {{"tool_name", "read_file"}}}})["ok"], true);
  EXPECT_EQ(p.call("test_track", {{"name", "tool_call"}, {"properties", {{"tool_name", "shred"}}}})["ok"], true);
  std::optional<testkit::Frame> analytics_frame;
  for (auto& e : p.events())
    if (e.json["kind"] == "analytics.event") analytics_frame = e;
  while (!analytics_frame) {
    auto f = p.read_frame();
    if (!f) break;
    if (f->json["kind"] == "analytics.event") analytics_frame = f;
  }
  ASSERT_TRUE(analytics_frame);
  const auto& j = analytics_frame->json;
  std::string stream = j["streamId"];
  ASSERT_EQ(stream.rfind("analytics:", 0), 0u);
  std::string run_id = stream.substr(10);
  EXPECT_EQ(run_id.size(), 36u);
  EXPECT_EQ(analytics_frame->payload,
            R"({"v":3,"streamId":")" + stream +
                R"(","seq":1,"kind":"analytics.event","payload":{"name":"tool_call","properties":{"tool_name":"read_file"},"runId":")" +
                run_id + R"("}})");
  EXPECT_TRUE(p.wait_for_stderr("rejected native analytics event: tool_call\n"));
}

}  // namespace

namespace {

TEST(Protocol, OversizedResponseIsRefusedAndTheHostGoesOn) {
  HostProcess p(handshaken_host());
  auto r = p.call("test_result_of_size", {{"bytes", 2'100'000}});
  EXPECT_EQ(r["error"], (nlohmann::json{{"code", "response_too_large"},
                                        {"message", "Host response exceeds the frame limit"},
                                        {"retryable", false},
                                        {"details", {{"operation", "test_result_of_size"}}}}));
  EXPECT_TRUE(p.wait_for_stderr("test_result_of_size response not sent: frame length"));
  EXPECT_EQ(p.call("test_result_of_size", {{"bytes", 10}})["result"], "aaaaaaaaaa");
}

TEST(Protocol, RequestWhoseRefusalCannotFitIsDroppedAndTheHostGoesOn) {
  HostProcess p(host());
  // Not a UUID, so it is refused with its id echoed; the id alone makes
  // even the response_too_large refusal exceed the frame limit.
  std::string base = request_json("", "host_status", nlohmann::json::object());
  std::string id(2'097'152 - base.size(), 'i');
  std::string payload = request_json(id, "host_status", nlohmann::json::object());
  ASSERT_EQ(payload.size(), 2'097'152u);
  p.write_frame(payload);
  p.write_frame(valid_request());
  auto r = p.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["id"], kId);
  EXPECT_EQ(r->json["error"]["code"], "handshake_required");
  EXPECT_TRUE(p.wait_for_stderr("host_status refusal not sent: frame length"));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stderr_text().find("protocol error"), std::string::npos) << p.stderr_text();
}

// Answers made while more requests wait in the input are batched; frames
// of other writers must still follow every answer made before them.
TEST(Protocol, BatchedAnswersKeepTheirOrderWithEventsAndWorkerAnswers) {
  HostProcess p(handshaken_host());
  struct Sent {
    std::string id;
    std::string method;
    nlohmann::json params;
  };
  std::vector<Sent> sent = {
      {testkit::random_uuid(), "test_latch_wait", nlohmann::json::object()},
      {testkit::random_uuid(), "test_latch_entered", {{"count", 1}}},
      {testkit::random_uuid(), "test_emit_event", {{"name", "pty-exit-t1"}}},
      {testkit::random_uuid(), "test_latch_release", nlohmann::json::object()},
      {testkit::random_uuid(), "test_workers_ended", nlohmann::json::object()},
      {testkit::random_uuid(), "host_status", nlohmann::json::object()},
  };
  std::string batch;
  for (const auto& s : sent) batch += frame(request_json(s.id, s.method, s.params));
  p.write_raw(batch);
  // The event leaves behind the answers made before it. The worker answers
  // once the release has opened its latch, so behind every answer queued
  // before the release ran; whether the release's own answer is queued
  // before the worker writes is up to the two threads.
  const std::vector<std::string> expected = {"test_latch_entered", "event", "test_emit_event", "test_latch_release",
                                             "test_workers_ended", "host_status"};
  std::vector<std::string> seen;
  std::size_t worker_at = 0;
  while (seen.size() < expected.size() + 1) {
    auto f = p.read_frame();
    ASSERT_TRUE(f) << seen.size();
    if (!f->is_response()) {
      if (f->json["kind"] == "pty.exit") seen.push_back("event");
      continue;
    }
    EXPECT_EQ(f->json["ok"], true) << f->payload;
    for (const auto& s : sent)
      if (f->json["id"] == s.id) seen.push_back(s.method);
    if (seen.back() == "test_latch_wait") worker_at = seen.size() - 1;
  }
  ASSERT_EQ(seen[worker_at], "test_latch_wait");
  EXPECT_GT(worker_at, 2u) << "the worker answered before the answers queued ahead of its release";
  EXPECT_LT(worker_at, 5u) << "the worker's answer waited for later answers";
  seen.erase(seen.begin() + static_cast<std::ptrdiff_t>(worker_at));
  EXPECT_EQ(seen, expected);
}

TEST(Events, EmittedEventsReachTheirStreamsThroughTheHost) {
  HostProcess p(handshaken_host());
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"name", "pty-output-t1"}, {"payload", "YQ=="}}, "pty:t1"},
      {{{"name", "chat-token"}, {"payload", R"({"runId":"r9","text":"x"})"}}, "chat:r9"},
      {{{"name", "autonomous-token"}, {"payload", "tok"}}, "backend:autonomous-token"},
      {{{"name", "agent-watcher-event"}}, "agent-watcher"},
      {{{"name", "companion-run"}, {"payload", "4"}}, "event:companion-run"},
      {{{"name", "pty-output-t1"}, {"payload", "Yg=="}}, "pty:t1"},
  };
  for (const auto& [params, stream] : cases) ASSERT_EQ(p.call("test_emit_event", params)["ok"], true);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (auto& e : p.events())
    if (e.json["kind"] != "analytics.event") seen.emplace_back(e.json["streamId"], e.json["seq"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"pty:t1", 1},
                                                                     {"chat:r9", 1},
                                                                     {"backend:autonomous-token", 1},
                                                                     {"agent-watcher", 1},
                                                                     {"event:companion-run", 1},
                                                                     {"pty:t1", 2}}));
}

}  // namespace

namespace {

TEST(Protocol, WorkerThatFailsAnswersItsFamilyErrorAndTheHostGoesOn) {
  HostProcess p(handshaken_host());
  auto r = p.call("test_worker_throw");
  EXPECT_EQ(r["error"], (nlohmann::json{{"code", "test_error"},
                                        {"message", "Test latch worker failed"},
                                        {"retryable", false},
                                        {"details", {{"operation", "throw"}}}}));
  EXPECT_TRUE(p.wait_for_stderr("[ERROR] test_worker_throw worker failed: test worker failure\n"));
  EXPECT_EQ(p.call("host_status")["ok"], true);
}

}  // namespace

namespace {

TEST(Events, RegisteredVoiceShortcutPressReachesTheBackendStream) {
  HostProcess p(host({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}, {"VORLITH_TEST_SCRIPTED_HOT_KEYS", "1"}}));
  ASSERT_EQ(p.call("test_press_voice_shortcut", {{"kind", "retry"}, {"shortcut", " Alt+Space "}})["ok"], true);
  std::optional<testkit::Frame> frame;
  for (auto& e : p.events())
    if (e.json["kind"] == "voice-global-shortcut") frame = e;
  while (!frame) {
    auto f = p.read_frame();
    if (!f) break;
    if (f->json["kind"] == "voice-global-shortcut") frame = f;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload,
            R"({"v":3,"streamId":"backend:voice-global-shortcut","seq":1,"kind":"voice-global-shortcut","payload":{"kind":"retry","shortcut":"Alt+Space","state":"Pressed"}})");
  // Another application's signature is ignored.
  ASSERT_EQ(p.call("test_press_voice_shortcut", {{"id", 1}, {"signature", 1}})["ok"], true);
  EXPECT_FALSE(p.read_frame(200ms));
}

}  // namespace
