// A cloud terminal's sandbox client against a loopback TLS stand-in for the
// agent-sessions API and for envd: the lease, the envd address and headers,
// Connect envelopes both ways, commands run for real with bash under
// bubblewrap, uploads and the unary process calls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_session_fixture.hpp"
#include "sandboxed_envd.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vorlith_cloud_sandbox::cloud_pty;
using cloud_sandbox_tests::FakeAgentSessions;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::ReceivedRequest;

// The session id in this path is the `sid-1` that the tests pass to lease_cloud_pty, so the two
// have to change together.
constexpr const char* kLeasePath = "/v1/agent-sessions/sid-1/pty-lease";
constexpr const char* kStartPath = "/process.Process/Start";
// Spelled out as a literal and compared with envd_basic_auth(), so a change in how that value is
// built shows up in the tests instead of being followed by them.
constexpr const char* kAuth = "Basic d29ya3NwYWNlLWFnZW50Og==";

// Drives one coroutine to its end on a private io_context: run() returns once no work is left, and
// get() then hands over the result or rethrows what the coroutine threw. The context is destroyed
// on return, so anything bound to it, such as an open stream, has to be used up inside the task.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return done.get();
}

// Builds the expected bytes independently of connect_json_frame: one flag byte, the payload's byte
// count as four big-endian bytes, then the payload. A 258-byte payload gets the length 00 00 01
// 02. The tests use flag 0 for messages and flag 2 for the end of the stream.
std::string envelope(std::uint8_t flags, std::string_view payload) {
  std::string out(1, static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}
std::string data_message(const nlohmann::json& event) { return envelope(0, nlohmann::json{{"event", event}}.dump()); }
// An empty argument leaves its key out instead of sending an empty string, so output_message("",
// "x") carries stderr alone. The text goes in as base64, which keeps arbitrary bytes legal inside
// JSON.
std::string output_message(std::string_view out, std::string_view err = {}) {
  nlohmann::json data = nlohmann::json::object();
  if (!out.empty()) data["stdout"] = vorlith_core::base64::encode(out);
  if (!err.empty()) data["stderr"] = vorlith_core::base64::encode(err);
  return data_message({{"data", data}});
}
std::string end_message(const nlohmann::json& end) { return data_message({{"end", end}}); }

// The Start request's one envelope, decoded.
nlohmann::json start_request(const ReceivedRequest& request) {
  // EXPECT is used because ASSERT macros need a function returning void. A failed check therefore
  // does not stop here: with fewer than five bytes substr throws, and anything after the first
  // JSON text, such as a second envelope, makes parse throw. The four length bytes are skipped
  // unchecked.
  EXPECT_GE(request.body.size(), 5u);
  EXPECT_EQ(request.body[0], '\0');
  return nlohmann::json::parse(request.body.substr(5));
}

// Streams `body` in pieces of `piece` bytes (all at once when 0).
vorlith_testkit::http::Handler stream_reply(std::string body, std::size_t piece = 0) {
  // The handler owns its copy of the body, so it outlives this call and can answer several
  // requests with the same bytes.
  return [body = std::move(body), piece](Exchange& exchange) {
    exchange.start_stream(200, "application/connect+json");
    // Zero needs its own branch, since a step of zero would keep the loop below from advancing.
    if (piece == 0) {
      exchange.send_chunk(body);
    } else {
      // substr clamps the last piece: ten bytes in pieces of three go out as 3, 3, 3 and 1.
      for (std::size_t at = 0; at < body.size(); at += piece) exchange.send_chunk(body.substr(at, piece));
    }
    exchange.end_stream();
  };
}

// Makes sandbox host names reachable without DNS: the deployment's sandbox domain becomes
// sandbox.test, and connections to that domain are redirected to the local fake. Both settings
// live outside the fixture object, so the destructor has to undo them or they would leak into the
// next test.
class CloudPtyTest : public ::testing::Test {
 protected:
  CloudPtyTest() {
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
    // The port can be read here because fake_, as a member, is already constructed when the
    // constructor body runs.
    vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake_.cloud().port());
  }
  // The body runs before fake_ is destroyed, so the redirect is gone before the server it points
  // to.
  ~CloudPtyTest() override {
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
  }

  // Overrides the connect timeout whatever the caller passed and keeps the other options, which is
  // how the terminal stream test gets its short total_timeout through. Each call builds a new
  // client.
  static vorlith_http::Client client(vorlith_http::ClientOptions options = {}) {
    options.connect_timeout = 15s;
    auto built = vorlith_http::Client::build(options);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // The key given here is the one LeaseReplies expects back as `Bearer cloud-key`.
  CloudEndpoint endpoint() const { return CloudEndpoint{fake_.origin(), "cloud-key"}; }

  // A lease made by hand, without asking the cloud. The empty domain makes envd_base_url fall back
  // to the deployment's sandbox.test, and the port stays at the type's default, giving the host
  // 49983-sbx-1.sandbox.test. The token is a parameter so that a test can put characters in it
  // that are illegal in a header.
  static PtyLease lease(std::string token = "envd-token") {
    PtyLease out;
    out.agent_session_id = "sid-1";
    out.sandbox_id = "sbx-1";
    out.domain = "";
    out.envd_access_token = std::move(token);
    return out;
  }

  std::expected<EnvdCommandOutput, std::string> run(std::string script, PtyLease with = lease()) {
    return run_task(envd_run_command(client(), std::move(with), std::move(script), 60s));
  }

  // Compares the path without its query, so `/files` also finds `/files?path=...`. Without a `?`,
  // find returns npos and substr keeps the whole target. The result holds copies, which later
  // requests do not change.
  std::vector<ReceivedRequest> requests_to(const std::string& path) {
    std::vector<ReceivedRequest> out;
    for (auto& r : fake_.cloud().requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

  // A TLS wildcard stands for a single label, so `*.sandbox.test` does not match
  // 49983-sbx-1.other.sandbox.test, and the nested domain needs its own entry.
  FakeAgentSessions fake_{{"127.0.0.1", "*.sandbox.test", "*.other.sandbox.test"}};
};

// ------------------------------------------------------------- envelopes

TEST(ConnectEnvelope, IsFlagLengthAndCompactSortedJson) {
  auto empty = connect_json_frame(nlohmann::json::object());
  ASSERT_TRUE(empty) << empty.error();
  // The explicit length is needed because the literal starts with NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(*empty, std::string("\x00\x00\x00\x00\x02{}", 7));

  // The keys are given out of order and must come out sorted. The `é` has to stay as raw UTF-8,
  // and it counts as two bytes in the length field, as it does in envelope().
  auto frame = connect_json_frame(nlohmann::json{{"stdin", false}, {"process", {{"pid", 7}}}, {"a", "é"}});
  ASSERT_TRUE(frame) << frame.error();
  const std::string text = R"({"a":"é","process":{"pid":7},"stdin":false})";
  EXPECT_EQ(*frame, envelope(0, text));

  // A lone 0xff byte is not valid UTF-8, so the JSON cannot be serialised. That has to come back
  // as an error value, not as an exception.
  auto bad = connect_json_frame(nlohmann::json{{"x", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("ConnectRPC JSON encode error: ")) << bad.error();
  EXPECT_EQ(envd_basic_auth(), kAuth);
}

TEST(ConnectEnvelope, CommandStreamSplitAnywhereReadsTheSame) {
  const std::string stream = data_message({{"start", {{"pid", 12}}}}) + output_message("hello\n", "warn\n") +
                             data_message({{"keepalive", nlohmann::json::object()}}) + output_message("bye\n") +
                             end_message({{"exitCode", 4}});
  // Each run gets a fresh collector, because finish() is called on an rvalue and uses it up.
  auto whole = [&](std::vector<std::string_view> chunks) {
    EnvdCommandCollector collector;
    for (auto chunk : chunks) EXPECT_TRUE(collector.feed(chunk));
    return std::move(collector).finish();
  };
  // The bound is inclusive, so the first and last rounds also feed an empty chunk. The cuts in
  // between fall inside flag bytes, length fields, JSON text and base64 alike.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view view(stream);
    auto out = whole({view.substr(0, cut), view.substr(cut)});
    EXPECT_EQ(out.stdout_text, "hello\nbye\n");
    EXPECT_EQ(out.stderr_text, "warn\n");
    EXPECT_EQ(out.exit_code, 4);
  }
  // One byte at a time, and an incomplete last message dropped.
  std::vector<std::string_view> bytes;
  std::string_view view(stream);
  // Leaving off the last three bytes keeps the end message incomplete. Its exit code 4 is then not
  // seen and the default 0 is reported, while the output before it is kept.
  for (std::size_t i = 0; i < view.size() - 3; ++i) bytes.push_back(view.substr(i, 1));
  auto cut_short = whole(bytes);
  EXPECT_EQ(cut_short.stdout_text, "hello\nbye\n");
  EXPECT_EQ(cut_short.exit_code, 0);
}

TEST(ConnectEnvelope, ExitCodes) {
  struct Case {
    const char* end;
    std::int32_t code;
  };
  // Integers are read as 64 bits and cut to the low 32: 9223372036854775807 becomes -1, and
  // 4294967297, which is 2^32 + 1, becomes 1. Fractions, strings, null and 9223372036854775808,
  // which no longer fits a signed 64-bit integer, give 0. A present `exitCode` hides `exit_code`
  // even when it is null, hence 0 and not 3.
  for (const Case& c : {Case{R"({})", 0}, Case{R"({"exitCode":3})", 3}, Case{R"({"exit_code":3})", 3},
                        Case{R"({"exitCode":1.5})", 0}, Case{R"({"exitCode":-2})", -2},
                        Case{R"({"exitCode":null,"exit_code":3})", 0}, Case{R"({"exitCode":"3"})", 0},
                        Case{R"({"exitCode":9223372036854775808})", 0},
                        Case{R"({"exitCode":9223372036854775807})", -1}, Case{R"({"exitCode":4294967297})", 1},
                        Case{R"({"exitCode":-9223372036854775808})", 0}}) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(end_event_exit_code(nlohmann::json::parse(c.end)), c.code);
  }
}

TEST(ConnectEnvelope, TerminalStreamEvents) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<EnvdPtyEvent> events;
  };
  // Comparing the index first guarantees that std::get on `b` finds the same alternative as in `a`
  // and cannot throw. An alternative not listed here compares equal by its index alone.
  auto same = [](const EnvdPtyEvent& a, const EnvdPtyEvent& b) {
    if (a.index() != b.index()) return false;
    if (auto* s = std::get_if<EnvdPtyStarted>(&a)) return s->pid == std::get<EnvdPtyStarted>(b).pid;
    if (auto* o = std::get_if<EnvdPtyOutput>(&a)) return o->data == std::get<EnvdPtyOutput>(b).data;
    if (auto* e = std::get_if<EnvdPtyExited>(&a)) return e->code == std::get<EnvdPtyExited>(b).code;
    if (auto* f = std::get_if<EnvdPtyFailed>(&a)) return f->message == std::get<EnvdPtyFailed>(b).message;
    return true;
  };
  // A header without any payload, announcing 0x01000001 bytes, one more than 16 MiB. The reader
  // must refuse on the announced length, before the payload arrives.
  const std::string too_long = std::string("\x00\x01\x00\x00\x01", 5);
  // In the whole session, the empty output and the message that is not JSON produce no event, and
  // the output after the end-of-stream envelope is ignored. Pid 4294967296 is 2^32, one too large
  // for 32 bits, so no start is reported. Terminal data stays base64 in the event, unlike command
  // output, which the collector decodes.
  const std::vector<Case> cases{
      {"a whole session",
       data_message({{"start", {{"pid", 7}}}}) + data_message({{"data", {{"pty", "aGk="}}}}) +
           data_message({{"data", {{"pty", ""}}}}) + envelope(0, "not json") + end_message({{"exit_code", 3}}) +
           envelope(2, "{}") + data_message({{"data", {{"pty", "bm8="}}}}),
       {EnvdPtyStarted{7}, EnvdPtyOutput{"aGk="}, EnvdPtyExited{3}, EnvdPtyClosed{}}},
      {"pid out of range", data_message({{"start", {{"pid", 4294967296}}}}) + envelope(2, "not json"),
       {EnvdPtyClosed{}}},
      {"error at the end", envelope(2, R"({"error":{"message":"x","code":"internal"}})"), {EnvdPtyFailed{"x"}}},
      {"a message over the limit", data_message({{"start", {{"pid", 1}}}}) + too_long,
       {EnvdPtyStarted{1}, EnvdPtyFailed{"ConnectRPC PTY frame exceeded 16 MiB bound"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvdPtyStreamReader reader;
    std::vector<EnvdPtyEvent> events;
    for (char byte : c.stream) reader.feed(std::string_view(&byte, 1), events);
    // finish() must add nothing once the stream has closed or failed; a second closing event would
    // break the exact count checked next.
    reader.finish(events);
    // This has to be an ASSERT, because the loop below indexes both vectors by the same `i`.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(same(events[i], c.events[i])) << i;
  }
}

// ------------------------------------------------------------------- lease

TEST_F(CloudPtyTest, LeaseReplies) {
  // The defaults describe a lease without surprises, so a row spells out only what differs.
  // `domain` is the value stored in the lease, while `base` is the address built from it; the two
  // can disagree.
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: a lease
    std::string domain = "";
    std::uint16_t port = 49983;
    std::string base = "https://49983-sbx-1.sandbox.test";
  };
  // The braces are left out so that a row can append one more field before closing the object.
  const std::string ok = R"("sandboxId":"sbx-1","envdAccessToken":"tok")";
  // An error reply uses `message` before `error`, but a `message` that is not a string gives the
  // general text instead of falling through to `error`. An id with characters that would change
  // the URL counts as missing. An unusable domain is replaced by the default, while an empty or
  // padded one is stored as sent and sorted out in envd_base_url. Port 65535 is the highest
  // accepted; 65536, negative, fractional and quoted ports fall back to 49983.
  const std::vector<Case> cases{
      {500, R"({"error":"boom"})", "boom (HTTP 500)"},
      {500, R"({"message":5,"error":"x"})", "failed to lease E2B PTY (HTTP 500)"},
      {502, R"({"message":"down","error":"x"})", "down (HTTP 502)"},
      {503, "<html>", "failed to lease E2B PTY (HTTP 503)"},
      {200, R"({"sandboxId":"   ","envdAccessToken":"tok"})", "pty-lease missing sandboxId"},
      {200, R"({"envdAccessToken":"tok"})", "pty-lease missing sandboxId"},
      {200, R"({"sandboxId":"x@evil.test#","envdAccessToken":"tok"})", "pty-lease missing sandboxId"},
      {200, R"({"sandboxId":"sbx-1"})", "pty-lease missing envdAccessToken"},
      {200, R"({"sandboxId":"sbx-1","envdAccessToken":" "})", "pty-lease missing envdAccessToken"},
      {200, "[]", "pty-lease missing sandboxId"},
      {200, "{" + ok + "}", "", "sandbox.test"},
      {200, "{" + ok + R"(,"domain":""})", "", ""},
      {200, "{" + ok + R"(,"domain":5})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"domain":"a/b"})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"domain":"evil.test#"})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"domain":" other.sandbox.test "})", "", " other.sandbox.test ", 49983,
       "https://49983-sbx-1.other.sandbox.test"},
      {200, "{" + ok + R"(,"envdPort":65535})", "", "sandbox.test", 65535, "https://65535-sbx-1.sandbox.test"},
      {200, "{" + ok + R"(,"envdPort":65536})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"envdPort":-1})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"envdPort":1.5})", "", "sandbox.test"},
      {200, "{" + ok + R"(,"envdPort":"49983"})", "", "sandbox.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.cloud().reply("POST", kLeasePath, c.status, c.body);
    // Taken before the call, so obtained_at can be checked as a lower bound without knowing the
    // exact time.
    const auto before = std::chrono::steady_clock::now();
    auto got = run_task(lease_cloud_pty(client(), endpoint(), "sid-1"));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // There are two layers: the outer one holds an error, the inner one says whether there is a
    // lease at all. Both have to be checked before `**got`.
    ASSERT_TRUE(got->has_value());
    const PtyLease& l = **got;
    EXPECT_EQ(l.agent_session_id, "sid-1");
    EXPECT_EQ(l.sandbox_id, "sbx-1");
    EXPECT_EQ(l.envd_access_token, "tok");
    EXPECT_EQ(l.domain, c.domain);
    EXPECT_EQ(l.envd_port, c.port);
    EXPECT_GE(l.obtained_at, before);
    EXPECT_EQ(envd_base_url(l), c.base);
  }
  // These statuses mean that there is no lease, which is a success with an empty value and not an
  // error. The body is a complete lease on purpose, to show that the status decides.
  for (int status : {404, 409, 410}) {
    fake_.cloud().reply("POST", kLeasePath, status, R"({"sandboxId":"sbx-1","envdAccessToken":"tok"})");
    auto got = run_task(lease_cloud_pty(client(), endpoint(), "sid-1"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value()) << status;
  }
  // Only lease requests were made, each as the cloud expects it.
  for (const auto& r : fake_.cloud().requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kLeasePath);
    EXPECT_EQ(r.header("Authorization"), "Bearer cloud-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{}");
  }
}

TEST_F(CloudPtyTest, LeaseSessionIdIsOnePathSegmentAndTransportFailuresAreNamed) {
  fake_.cloud().route_any([](Exchange& exchange) { exchange.respond(404, "application/json", "{}"); });
  auto got = run_task(lease_cloud_pty(client(), endpoint(), "../x/y z"));
  ASSERT_TRUE(got) << got.error();
  // Slashes and the space are percent-encoded, so an id such as `../x/y z` stays a single segment
  // and cannot climb to another path.
  EXPECT_EQ(fake_.cloud().requests().back().target, "/v1/agent-sessions/..%2Fx%2Fy%20z/pty-lease");

  fake_.cloud().reset("POST", kLeasePath);
  auto reset = run_task(lease_cloud_pty(client(), endpoint(), "sid-1"));
  ASSERT_FALSE(reset);
  // Only the prefix is compared, since the rest of the text comes from the transport layer.
  EXPECT_TRUE(reset.error().starts_with("pty-lease transport failed: ")) << reset.error();
}

// --------------------------------------------------------------- commands

// Runs the Start request's script with real bash under bubblewrap: system
// directories read-only, `workspace` at /workspace, `home` at
// /home/workspace-agent, a private /tmp. The output goes back in envd's
// messages: start, stdout and stderr in separate data events, end.
class SandboxedEnvd {
 public:
  // Both directories must exist before a command runs, as the sandbox mounts them. They lie below
  // `dir`, which therefore has to outlive this object.
  explicit SandboxedEnvd(vorlith_testkit::TempDir& dir) : workspace_(dir.path() / "ws"), home_(dir.path() / "home") {
    std::filesystem::create_directories(workspace_);
    std::filesystem::create_directories(home_);
  }
  const std::filesystem::path& workspace() const { return workspace_; }

  // Plays envd for one Start request: it decodes the envelope, runs the requested process to its
  // end and only then sends the messages, so the client sees real output but not real timing.
  void operator()(Exchange& exchange) const {
    auto request = start_request(exchange.request());
    auto result = cloud_sandbox_test::run_envd_process(request.at("process"), {workspace_, home_, {}, {}});
    // This is for a sandbox that could not be run. A script that fails still has a result, and its
    // status travels in the end message below.
    if (!result) {
      exchange.respond(500, "text/plain", "bwrap failed");
      return;
    }
    std::string body = data_message({{"start", {{"pid", 41}}}});
    if (!result->out.empty()) body += output_message(result->out);
    if (!result->err.empty()) body += output_message({}, result->err);
    body += end_message({{"exitCode", result->status}, {"exited", true}});
    // Seven-byte pieces do not line up with the envelopes, so the client has to join headers and
    // payloads across chunks.
    stream_reply(body, 7)(exchange);
  }

 private:
  std::filesystem::path workspace_;
  std::filesystem::path home_;
};

TEST_F(CloudPtyTest, CommandRunsInTheSandboxAndReturnsItsOutput) {
  vorlith_testkit::TempDir dir("cloud-pty-sandbox");
  SandboxedEnvd envd(dir);
  // The lambda holds a reference, so `envd` must stay alive while requests can arrive. run()
  // blocks until the reply has been read.
  fake_.cloud().route("POST", kStartPath, [&envd](Exchange& exchange) { envd(exchange); });

  const std::string script = "echo hi; echo err >&2; exit 3";
  auto out = run(script);
  // A script that exits with 3 is still a successful call; the error side is kept for failures of
  // the RPC itself.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "hi\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);

  auto seen = requests_to(kStartPath);
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  // The whole body is compared, so a new variable, another working directory or a different shell
  // argument fails here. The keys appear in sorted order, as connect_json_frame writes them.
  EXPECT_EQ(r.body, envelope(0, R"({"process":{"args":["-c","echo hi; echo err >&2; exit 3"],"cmd":"/bin/bash",)"
                                R"("cwd":"/workspace","envs":{"LANG":"C.UTF-8","LC_ALL":"C.UTF-8"}},"stdin":false})"));
  EXPECT_EQ(r.header("Host"), "49983-sbx-1.sandbox.test");
  EXPECT_EQ(r.header("Content-Type"), "application/connect+json");
  EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");
  EXPECT_EQ(r.header("Keepalive-Ping-Interval"), "30");
  EXPECT_EQ(r.header("X-Access-Token"), "envd-token");
  EXPECT_EQ(r.header("Authorization"), kAuth);
  EXPECT_EQ(r.header("X-Sandbox-ID"), "sbx-1");

  // The workspace is the sandbox's: the script writes there, and nowhere
  // outside the places the sandbox lends it.
  auto wrote = run("printf 'x' > /workspace/made && printf '\\xff\\xfeok' && touch /usr/nope");
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(std::filesystem::exists(envd.workspace() / "made"));
  EXPECT_EQ(wrote->stdout_text, "\xEF\xBF\xBD\xEF\xBF\xBDok");
  EXPECT_NE(wrote->stderr_text.find("Read-only file system"), std::string::npos) << wrote->stderr_text;
  EXPECT_EQ(wrote->exit_code, 1);
}

TEST_F(CloudPtyTest, CommandStreams) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t piece;
    std::string stdout_text;
    std::int32_t exit_code;
    std::string error;  // empty: success
  };
  // A stream without an end event succeeds with code 0. Unlike the terminal reader, the command
  // reader goes on after a clean end-of-stream envelope, so `b` and code 3 still count. An
  // end-of-stream payload that is not JSON is tolerated, but one with an error fails the call even
  // though output came first.
  const std::vector<Case> cases{
      {"no end event", output_message("a\n") + output_message("b\n"), 1, "a\nb\n", 0, ""},
      {"clean end-of-stream then more", output_message("a") + envelope(2, "{}") + output_message("b") +
                                            end_message({{"exit_code", 3}}),
       3, "ab", 3, ""},
      {"end-of-stream that is not json", output_message("a") + envelope(2, "]") + end_message({{"exitCode", -2}}),
       0, "a", -2, ""},
      {"fractional exit code", end_message({{"exitCode", 1.5}}), 0, "", 0, ""},
      {"bad base64 skipped", data_message({{"data", {{"stdout", "%%%"}}}}) + output_message("ok"), 2, "ok", 0, ""},
      {"error at the end", output_message("a") + envelope(2, R"({"error":{"message":"x"}})"), 4, "", 0,
       "envd RPC error: x"},
      {"announced beyond the limit", std::string("\x00\x01\x00\x00\x01", 5), 0, "", 0,
       "envd command frame exceeded safety limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.cloud().route("POST", kStartPath, stream_reply(c.body, c.piece));
    // The script does not matter here, since the reply is canned and nothing is run.
    auto out = run("true");
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, c.stdout_text);
    EXPECT_EQ(out->exit_code, c.exit_code);
  }

  fake_.cloud().reply("POST", kStartPath, 503, "busy");
  auto refused = run("true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "envd command HTTP 503: busy");

  // The connection drops before any response, which is reported as a transport failure. The case
  // below drops it after the headers and one message, which is a stream error instead, and the
  // output received so far is not returned.
  fake_.cloud().reset("POST", kStartPath);
  auto reset = run("true");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("envd command transport failed: ")) << reset.error();

  fake_.cloud().route("POST", kStartPath, [](Exchange& exchange) {
    exchange.start_stream(200, "application/connect+json");
    exchange.send_chunk(output_message("a"));
    exchange.reset();
  });
  auto broken = run("true");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("envd command stream error: ")) << broken.error();
}

TEST_F(CloudPtyTest, AMessageOfExactlyTheLimitIsAccepted) {
  // {"event":{"data":{"stdout":<spaces>"<base64>"}}} of exactly 16 MiB.
  const std::string head = R"({"event":{"data":{"stdout":)";
  const std::string tail = R"("}}})";
  // The extra 1 is the opening quote, which `head` does not contain. With 16 MiB this leaves
  // 16777216 - 27 - 4 - 1 = 16777184 characters for padding and base64.
  std::size_t room = kEnvdFrameLimit - head.size() - tail.size() - 1;
  // Unpadded base64 has a length divisible by four, so any remainder is filled with spaces, which
  // JSON allows after the colon. Here 16777184 divides evenly and no space is needed; another
  // limit could need up to three.
  const std::size_t spaces = room % 4;
  // Four base64 characters carry three bytes, which gives 12582888 bytes of output.
  const std::string raw(room / 4 * 3, 'z');
  const std::string payload = head + std::string(spaces, ' ') + "\"" + vorlith_core::base64::encode(raw) + tail;
  ASSERT_EQ(payload.size(), kEnvdFrameLimit);
  // Pieces of 1 MiB make the reader gather the one message over many chunks, and the end message
  // after it shows that parsing continues correctly at the boundary.
  fake_.cloud().route("POST", kStartPath, stream_reply(envelope(0, payload) + end_message({{"exitCode", 0}}),
                                                       1 << 20));
  auto out = run("true");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), raw.size());
  EXPECT_EQ(out->stdout_text, raw);
}

TEST_F(CloudPtyTest, ALeaseOfAMovedDomainStillReachesTheDefaultOne) {
  fake_.cloud().reply("POST", kLeasePath, 200,
                      R"({"sandboxId":"sbx-1","envdAccessToken":"tok","domain":"a/b","envdPort":49983})");
  fake_.cloud().route("POST", kStartPath, stream_reply(output_message("ok") + end_message({{"exitCode", 0}})));
  auto got = run_task(lease_cloud_pty(client(), endpoint(), "sid-1"));
  ASSERT_TRUE(got && got->has_value());
  // Uses the lease as the cloud returned it, so the fallback domain is tested through to the
  // request's Host header.
  auto out = run("true", **got);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(requests_to(kStartPath).at(0).header("Host"), "49983-sbx-1.sandbox.test");

  // A sandbox id that would move the host reaches no envd at all.
  fake_.cloud().reply("POST", kLeasePath, 200, R"({"sandboxId":"x@evil.test#","envdAccessToken":"tok"})");
  auto moved = run_task(lease_cloud_pty(client(), endpoint(), "sid-1"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "pty-lease missing sandboxId");
  // The one request is from the first lease; the refused one added none.
  EXPECT_EQ(requests_to(kStartPath).size(), 1u);
}

TEST_F(CloudPtyTest, AHeaderValueWithALineFeedFailsBeforeSending) {
  const std::size_t before = fake_.cloud().request_count();
  // Sent as it is, the line feed would end the header and turn the rest of the token into a header
  // of its own.
  auto out = run("true", lease("envd-secret\nX-Injected: 1"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("envd command transport failed: invalid value for header `X-Access-Token`"))
      << out.error();
  // The error may name the header but must not repeat its value, because the value is a
  // credential.
  EXPECT_EQ(out.error().find("envd-secret"), std::string::npos);
  auto update = run_task(envd_process_update(client(), lease("tok\r"), 7, 80, 24));
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("envd Update failed: ")) << update.error();
  auto upload = run_task(envd_upload_file(client(), lease("tok\n"), "/tmp/x", "x"));
  ASSERT_FALSE(upload);
  EXPECT_TRUE(upload.error().starts_with("envd file upload transport failed: ")) << upload.error();
  // Counting connections is stricter than counting requests: the bad value has to be caught before
  // a connection is even opened.
  EXPECT_EQ(fake_.cloud().connection_count(), before);
}

// ------------------------------------------------------------- files, unary

TEST_F(CloudPtyTest, UploadSendsTheBytesToTheFormEncodedPath) {
  fake_.cloud().reply("POST", "/files", 200, "[]");
  // The length is given because the content holds a NUL byte, and the 0xff makes it invalid UTF-8.
  // Both must arrive unchanged, as an upload is not text.
  const std::string content("bin\0ary\xff", 8);
  auto done = run_task(envd_upload_file(client(), lease(), "/home/workspace-agent/a b&c", content));
  ASSERT_TRUE(done) << done.error();
  auto seen = requests_to("/files");
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  // Query values use form encoding, where a space becomes `+` and `&` becomes `%26`, unlike the
  // lease path, where a space is `%20`.
  EXPECT_EQ(r.target, "/files?path=%2Fhome%2Fworkspace-agent%2Fa+b%26c&username=workspace-agent");
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("Host"), "49983-sbx-1.sandbox.test");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // The upload is a plain HTTP request and not a Connect call, so the protocol header must be
  // absent while the access headers stay the same.
  EXPECT_FALSE(r.header("Connect-Protocol-Version").has_value());
  EXPECT_EQ(r.header("X-Access-Token"), "envd-token");
  EXPECT_EQ(r.header("Authorization"), kAuth);
  EXPECT_EQ(r.header("X-Sandbox-ID"), "sbx-1");

  fake_.cloud().reply("POST", "/files", 500, "no");
  auto failed = run_task(envd_upload_file(client(), lease(), "/tmp/x", "x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "envd file upload failed (HTTP 500): no");
}

TEST_F(CloudPtyTest, UnaryCalls) {
  fake_.cloud().reply("POST", "/process.Process/SendInput", 200, "{}");
  fake_.cloud().reply("POST", "/process.Process/Update", 200, "{}");
  // The bytes 03 ff are not valid UTF-8, so terminal input has to travel as base64: the bits
  // 000000 111111 1111(00) give `A/8=`.
  auto input = run_task(envd_send_input(client(), lease(), 7, std::string("\x03\xff", 2)));
  ASSERT_TRUE(input) << input.error();
  auto update = run_task(envd_process_update(client(), lease(), 7, 120, 40));
  ASSERT_TRUE(update) << update.error();

  auto sent = requests_to("/process.Process/SendInput");
  ASSERT_EQ(sent.size(), 1u);
  // Unary calls send bare JSON, without the five-byte envelope that Start uses, and carry no
  // keepalive header.
  EXPECT_EQ(sent[0].body, R"({"input":{"pty":"A/8="},"process":{"pid":7}})");
  auto resized = requests_to("/process.Process/Update");
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0].body, R"({"process":{"pid":7},"pty":{"size":{"cols":120,"rows":40}}})");
  for (const auto& r : {sent[0], resized[0]}) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");
    EXPECT_FALSE(r.header("Keepalive-Ping-Interval").has_value());
    EXPECT_EQ(r.header("X-Access-Token"), "envd-token");
    EXPECT_EQ(r.header("Authorization"), kAuth);
    EXPECT_EQ(r.header("X-Sandbox-ID"), "sbx-1");
  }

  fake_.cloud().reply("POST", "/process.Process/Update", 500, "{}");
  fake_.cloud().reply("POST", "/process.Process/SendInput", 404, "{}");
  auto update_failed = run_task(envd_process_update(client(), lease(), 7, 80, 24));
  ASSERT_FALSE(update_failed);
  // Unary failures report the status alone, while uploads and Start append the response body.
  EXPECT_EQ(update_failed.error(), "envd Update HTTP 500");
  auto input_failed = run_task(envd_send_input(client(), lease(), 7, "x"));
  ASSERT_FALSE(input_failed);
  EXPECT_EQ(input_failed.error(), "envd SendInput HTTP 404");
}

TEST_F(CloudPtyTest, SignalToASilentSandboxReturnsWithNothingReported) {
  fake_.cloud().stall("POST", "/process.Process/SendSignal");
  // The server takes the request and does not answer, so this line returns only because the call
  // limits its own wait. It yields no value, and an exception would be rethrown by run_task and
  // fail the test.
  run_task(envd_send_signal(client(), lease(), 9));
  auto seen = requests_to("/process.Process/SendSignal");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"process":{"pid":9},"signal":"SIGNAL_SIGKILL"})");
  fake_.cloud().reply("POST", "/process.Process/SendSignal", 500, "{}");
  run_task(envd_send_signal(client(), lease(), 9));
}

// ---------------------------------------------------------- terminal stream

TEST_F(CloudPtyTest, TerminalStreamOutlivesTheClientsTimeOut) {
  const nlohmann::json message{{"process", {{"cmd", "/bin/bash"}}}, {"pty", {{"size", {{"cols", 80}, {"rows", 24}}}}}};
  fake_.cloud().route("POST", kStartPath, [](Exchange& exchange) {
    exchange.start_stream(200, "application/connect+json");
    exchange.send_chunk(data_message({{"start", {{"pid", 7}}}}));
    // Silent for longer than the client's own limit.
    std::this_thread::sleep_for(600ms);
    exchange.send_chunk(data_message({{"data", {{"pty", "aGk="}}}}) + end_message({{"exitCode", 0}}));
    exchange.send_chunk(envelope(2, "{}"));
    exchange.end_stream();
  });
  vorlith_http::ClientOptions options;
  options.total_timeout = 200ms;
  // Start and the reads share one coroutine because run_task destroys its io_context on return.
  // The parameters are taken by value, so they live in the coroutine frame.
  auto events = run_task([](vorlith_http::Client c, nlohmann::json m) -> asio::awaitable<std::vector<EnvdPtyEvent>> {
    // An asio awaitable starts suspended, so nothing is sent until the co_await below. The
    // temporary lease is gone by then, which means envd_pty_start has to own its arguments.
    auto start = envd_pty_start(std::move(c), lease(), std::move(m));
    auto stream = co_await std::move(start);
    std::vector<EnvdPtyEvent> all;
    if (!stream) {
      // A failed start is turned into an event, so the count check outside fails in the ordinary
      // way instead of the stream being read without a value.
      all.emplace_back(EnvdPtyFailed{stream.error()});
      co_return all;
    }
    while (true) {
      auto next = co_await stream->next_events();
      // An empty batch marks the end of the stream. One batch can hold several events, as a single
      // chunk may carry several messages.
      if (next.empty()) break;
      all.insert(all.end(), next.begin(), next.end());
    }
    co_return all;
  }(client(options), message));
  ASSERT_EQ(events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<EnvdPtyStarted>(events[0]));
  EXPECT_EQ(std::get<EnvdPtyStarted>(events[0]).pid, 7u);
  ASSERT_TRUE(std::holds_alternative<EnvdPtyOutput>(events[1]));
  EXPECT_EQ(std::get<EnvdPtyOutput>(events[1]).data, "aGk=");
  ASSERT_TRUE(std::holds_alternative<EnvdPtyExited>(events[2]));
  EXPECT_TRUE(std::holds_alternative<EnvdPtyClosed>(events[3]));

  auto seen = requests_to(kStartPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, *connect_json_frame(message));
  EXPECT_EQ(seen[0].header("Keepalive-Ping-Interval"), "30");

  fake_.cloud().reply("POST", kStartPath, 500, "nope");
  auto refused = run_task(envd_pty_start(client(), lease(), message));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "envd PTY Start HTTP 500: nope");
  fake_.cloud().reset("POST", kStartPath);
  auto reset = run_task(envd_pty_start(client(), lease(), message));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("envd PTY Start transport failed: ")) << reset.error();
}

}  // namespace
