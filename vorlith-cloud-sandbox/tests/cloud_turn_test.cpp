// Cloud chat turns against a loopback stand-in for the agent-sessions API,
// reached under the deployment's own host name, on real repositories and
// directories: the events a turn sends, what the sandbox receives, follow-up
// turns and their cursor, a gone session, cancellation by either flag and by
// a newer turn, and session revocation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_session_fixture.hpp"
#include "vorlith_cloud_sandbox/cloud_turn.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/gate.hpp"

namespace {

using vorlith_testkit::Gate;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::cloud_chat;
using namespace cloud_sandbox_tests;
using nlohmann::json;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::Handler;
using TurnResult = std::expected<json, std::string>;

const std::string kBase = "https://api.cloud.test";
const std::string kKey = "key-c";
const std::string kSessions = "/v1/agent-sessions";

// Opens in binary so the bytes come back exactly as stored. A path that cannot be opened gives an
// empty string and no error, so a before and after comparison means something only for a file that
// exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Collects the events of one or more turns. A turn emits from its own thread while the test reads
// from another, and two turns may share one sink, so the list is touched only under the mutex.
class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    std::lock_guard lock(mutex_);
    // Checked here, on the turn's thread, so an event under a different name fails the running
    // test even if the test never looks at the events.
    EXPECT_EQ(name, "cloud-chat-event");
    raw_.push_back(payload.value_or(""));
  }
  // Returns a copy made under the lock, which stays valid while a turn goes on emitting.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // Reads through raw() and parses after the lock is released. Taking the mutex here as well would
  // deadlock, because std::mutex is not recursive.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& text : raw()) out.push_back(json::parse(text));
    return out;
  }
  // "kind:summary" (or "kind:text" for deltas) per event.
  std::vector<std::string> lines() const {
    // An event with both members would give both parts, summary first. One with neither gives its
    // kind alone, as "completed" does.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string line = e.at("kind").get<std::string>();
      if (e.contains("summary")) line += ":" + e.at("summary").get<std::string>();
      if (e.contains("text")) line += ":" + e.at("text").get<std::string>();
      out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> raw_;
};

// A turn on a run time and thread of its own.
std::future<TurnResult> start_turn(CloudSandboxSendTurnArgs args, vorlith_core::SharedEventSink sink,
                                   CancelFlag cancel = nullptr) {
  // The closure owns the arguments and the sink, so they outlive the coroutine even if the
  // caller's copies are gone. The launch policy is explicit because a deferred task would not
  // start until get(), and the cancellation tests need the turn running while they act on it.
  return std::async(std::launch::async, [args = std::move(args), sink = std::move(sink), cancel] {
    asio::io_context context(1);
    auto done = asio::co_spawn(context, send_turn(args, sink, cancel), asio::use_future);
    // This thread is the only one driving the context, so run() must come before get(). Waiting on
    // the future first would block forever with nothing left to advance the coroutine.
    context.run();
    return done.get();
  });
}

// Same pattern as start_turn, but on the calling thread, because no test has to act while a
// revocation is under way.
TurnResult revoke(CloudSandboxRevokeSessionArgs args) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, revoke_session(std::move(args)), asio::use_future);
  context.run();
  return done.get();
}

// Holds every request of a route until opened, telling how many arrived.
// Shared with the handlers, which may still be inside it when a test ends.
Handler hold(std::shared_ptr<Gate> gate, Handler then) {
  // The arrival is reported before the wait, so a test blocked in wait_arrived(1) knows the
  // request has reached the server and that its answer is still held back.
  return [gate = std::move(gate), then = std::move(then)](Exchange& exchange) {
    gate->arrive_and_wait();
    then(exchange);
  };
}

// Runs at the end of its scope, so a test that stops early still lets its
// turns finish (a turn's future waits for it when destroyed).
struct AtExit {
  // Declare the guard after the future it protects. Locals are destroyed in reverse order, so the
  // gate is opened first and only then does the future's destructor wait. The other way round, an
  // early return would hang.
  std::function<void()> run;
  ~AtExit() { run(); }
};

json event(const std::string& type, json payload) { return json{{"type", type}, {"payload", std::move(payload)}}; }

// Serialises the events to the array text that events_reply expects. The cursor is the position
// the turn should ask from in its next poll.
std::string events_of(std::vector<json> events, const std::string& cursor = "0") {
  return events_reply(json(std::move(events)).dump(), cursor);
}

// Gives each test a fresh fake service, an empty workspace and a new sink. The deployment and the
// connection mapping sit outside the fixture object, so the constructor sets them and the
// destructor has to undo them. Session cursors and active turns are kept per process and are not
// reset here, so a test that checks a cursor needs a session id whose stored state it knows.
class CloudTurnTest : public ::testing::Test {
 protected:
  CloudTurnTest() {
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://cn.cloud.test", "sb.cloud.test"});
    // The constructor body runs after all members are initialised, so the fake already has its
    // port. Requests keep the host name of the base URL and only the connection goes to the
    // loopback address.
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
    fs::create_directories(work_);
  }
  ~CloudTurnTest() override {
    // Some tests point this mapping at a server of their own that is gone by now, so it must not
    // survive into the next test.
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
  }

  // The default prompt has blanks around it on purpose: requests are expected to carry "fix it".
  // Tests change members of the returned copy to build their variants.
  CloudSandboxSendTurnArgs args(const std::string& key = "conv-1", const std::string& prompt = "  fix it  ") const {
    CloudSandboxSendTurnArgs a;
    a.conversation_key = key;
    a.cwd = work_.string();
    a.prompt = prompt;
    a.cloud_base_url = kBase;
    a.cloud_api_key = kKey;
    return a;
  }

  // Blocks until the turn ends, so it suits only tests whose scripted replies bring the turn to an
  // end. Tests that act during a turn call start_turn themselves.
  TurnResult turn(const CloudSandboxSendTurnArgs& a, CancelFlag cancel = nullptr) {
    return start_turn(a, sink_, std::move(cancel)).get();
  }

  // Commits "one" and then leaves "two" uncommitted, so a snapshot has both a base commit to
  // archive and a local change to send as a patch.
  void make_repository() {
    vorlith_testkit::init_git_repo(work_.string());
    vorlith_testkit::write_file((work_ / "a.txt").string(), "one\n");
    vorlith_testkit::commit_all(work_.string(), "first");
    vorlith_testkit::write_file((work_ / "a.txt").string(), "two\n");
  }

  // The commit id differs from run to run, so the expected base is read from the repository and
  // not written as a literal.
  std::string head() const {
    return std::string(vorlith_cloud_sandbox::cloud_chat::head_commit(work_).value_or(""));
  }

  // The order of these members matters: cloud_ refers into fake_, and work_ is built from dir_, so
  // each must follow the one it depends on.
  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test"}};
  FakeCloud& cloud_ = fake_.cloud();
  vorlith_testkit::TempDir dir_{"cloud-turn"};
  // The last path component is also an expected value: a turn without a label names its session
  // "cloud:project".
  fs::path work_ = dir_.path() / "project";
  // Both variables are held without a value for the test's lifetime, so settings on the
  // developer's machine cannot supply a key or a base URL that a test left out.
  ScopedEnv no_base_{"VORLITH_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv no_key_{"VORLITH_CLOUD_API_KEY", std::nullopt};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(CloudTurnTest, AFirstTurnProvisionsUploadsTheRepositoryAndAnswers) {
  make_repository();
  // Taking the snapshot must not disturb the user's staging area, so the index is compared byte
  // for byte after the turn.
  const std::string index_before = slurp(work_ / ".git" / "index");
  // Two polls are scripted. The first hands back cursor 4 with a delta of run-1 and one of run-9,
  // of which only "Hel" is passed on. The second ends with run-1's message, so the delta after it
  // never becomes an event.
  cloud_.agent_session("sess-1", "run-1",
                       {events_of({event("assistant.delta", {{"text", "Hel"}, {"messageId", "run-1"}}),
                                   event("assistant.delta", {{"text", "other run"}, {"messageId", "run-9"}})},
                                  "4"),
                        events_of({event("workspace.patch", {{"diff", "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ "
                                                                      "b/a.txt\n@@ -1 +1 @@\n-one\n+two\n"}}),
                                   event("assistant.message", {{"content", "Done."}, {"runId", "run-1"}}),
                                   event("assistant.delta", {{"text", "after the end"}})},
                                  "9")});
  auto a = args();
  // Longer than the limit on purpose: 70 characters go in and the session request below carries
  // 64.
  a.label = std::string(70, 'L');
  a.base_oid = "ignored-on-a-first-turn";
  auto got = turn(a);
  ASSERT_TRUE(got) << got.error();

  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "provisioning:Provisioning E2B Firecracker sandbox & syncing repository...",
                                "action:Uploading workspace snapshot to E2B sandbox...",
                                "started:E2B Cloud Sandbox active", "delta:Hel", "completed"}));
  const auto events = sink_->events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Parsing and dumping again sorts the keys and drops spacing, so equality with the raw text
    // proves that the turn emitted compact JSON with sorted keys.
    EXPECT_EQ(sink_->raw()[i], events[i].dump()) << "keys in byte order";
    EXPECT_EQ(events[i].at("conversationKey"), "conv-1");
    // The provisioning event comes before any session exists, so it has no session id. The ones
    // after it must name the session.
    EXPECT_EQ(events[i].contains("cloudSessionId"), i > 0) << sink_->raw()[i];
    if (i > 0) {
      EXPECT_EQ(events[i].at("cloudSessionId"), "sess-1");
    }
  }

  // The patch has one added and one removed line; its "+++" and "---" header lines are not
  // counted. The response is the final message, not the streamed "Hel", and the base is the real
  // commit even though the arguments named another.
  EXPECT_EQ(*got, (json{{"addedLines", 1},
                        {"baseOid", head()},
                        {"changedFiles", {"a.txt"}},
                        {"cloudSessionId", "sess-1"},
                        {"removedLines", 1},
                        {"reprovisioned", false},
                        {"response", "Done."},
                        {"workspacePatch", "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n"}}));
  EXPECT_EQ(got->dump().substr(0, 15), R"({"addedLines":1)");

  const auto requests = cloud_.requests();
  // Fatal on a mismatch, because the checks below index into the requests by position.
  ASSERT_EQ(fake_.lines(), (std::vector<std::string>{"POST " + kSessions, "POST " + kSessions + "/sess-1/messages",
                                                     "GET " + kSessions + "/sess-1/events?cursor=0&waitMs=10000",
                                                     "GET " + kSessions + "/sess-1/events?cursor=4&waitMs=10000"}))
      << "no revoke at the end of a turn";
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer key-c");
  EXPECT_EQ(requests[0].body, R"({"driver":"e2b-sandbox","kind":"container","label":")" + std::string(64, 'L') +
                                  R"(","size":"standard"})");
  // The message's content is a string that itself holds JSON, hence the second parse further down.
  // The opening is compared as text because parsing would lose the order of the members.
  const std::string content = json::parse(requests[1].body).at("content").get<std::string>();
  EXPECT_EQ(content.rfind(R"({"kind":"vorlith.cloud_fork.v1","fork_id":null,"approach_name":null,"prompt":"fix it",)", 0),
            0u)
      << content.substr(0, 120);
  const json envelope = json::parse(content);
  // These two are null when there is no commit, and get<std::string>() throws on null, so the type
  // is asserted first.
  ASSERT_TRUE(envelope.at("base_archive_tgz_b64").is_string()) << content.substr(0, 300);
  ASSERT_TRUE(envelope.at("base_patch").is_string()) << content.substr(0, 300);
  EXPECT_TRUE(vorlith_core::base64::decode(envelope.at("base_archive_tgz_b64").get<std::string>()).has_value());
  EXPECT_NE(envelope.at("base_patch").get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(envelope.at("files"), json::array());
  EXPECT_TRUE(envelope.at("validation_plan").is_null());
  EXPECT_EQ(slurp(work_ / ".git" / "index"), index_before);
  // The last poll's cursor is kept under the session id, which is where a later turn on the same
  // session resumes.
  EXPECT_EQ(CloudSessionCursors::process().find("sess-1"), 9);
  EXPECT_FALSE(ActiveCloudTurns::process().contains("conv-1"));
}

TEST_F(CloudTurnTest, AWorkspaceWithoutACommitSendsItsFilesWithinTheBounds) {
  vorlith_testkit::write_file((work_ / "src" / "main.py").string(), "print(1)\n");
  vorlith_testkit::write_file((work_ / "run.sh").string(), "#!/bin/sh\n");
  ::chmod((work_ / "run.sh").c_str(), 0750);
  // Over the size allowed for one file. The next test shows that 500,000 bytes still pass.
  vorlith_testkit::write_file((work_ / "big.bin").string(), std::string(600000, 'b'));
  vorlith_testkit::write_file((work_ / "node_modules" / "dep.js").string(), "x");
  vorlith_testkit::write_file((work_ / "src" / "build" / "out.o").string(), "x");
  // Fatal if the link cannot be made: the count of two files would then hold anyway and prove
  // nothing about links being left out.
  ASSERT_EQ(::symlink("src/main.py", (work_ / "link.py").c_str()), 0);
  cloud_.agent_session("sess-d", "run-1", {events_reply("[" + message_event("ok") + "]")});

  auto got = turn(args());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->at("baseOid").is_null());
  const auto requests = cloud_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body).at("label"), "cloud:project");
  const json envelope = json::parse(json::parse(requests[1].body).at("content").get<std::string>());
  EXPECT_TRUE(envelope.at("base_archive_tgz_b64").is_null());
  EXPECT_TRUE(envelope.at("base_patch").is_null());
  std::map<std::string, json> files;
  // Indexed by path so that the checks do not depend on the order in which the directory is
  // walked.
  for (const auto& f : envelope.at("files")) files[f.at("path").get<std::string>()] = f;
  // Six entries were written and two remain: the large file, the link and the files under
  // node_modules and build are all left out, the last one even though build lies below src.
  ASSERT_EQ(files.size(), 2u) << envelope.at("files").dump();
  EXPECT_EQ(files.at("src/main.py"),
            (json{{"path", "src/main.py"}, {"content_b64", "cHJpbnQoMSkK"}, {"executable", false}}));
  EXPECT_EQ(files.at("run.sh").at("executable"), true);
  // The members keep their order in the text the sandbox receives.
  EXPECT_NE(json::parse(requests[1].body).at("content").get<std::string>().find(
                R"({"path":"src/main.py","content_b64":"cHJpbnQoMSkK","executable":false})"),
            std::string::npos);
}

TEST_F(CloudTurnTest, ADirectorySnapshotStopsAtItsFileCountAndByteTotal) {
  // One byte each, so the byte total stays tiny and only the file count can stop the collection.
  for (int i = 0; i < 450; ++i) vorlith_testkit::write_file((work_ / ("f" + std::to_string(i))).string(), "x");
  EXPECT_EQ(collect_workspace_files(work_).size(), 400u);

  const fs::path sized = dir_.path() / "sized";
  // Nine files of 500,000 bytes: the ninth would pass 4,194,304 in all.
  for (int i = 0; i < 9; ++i)
    vorlith_testkit::write_file((sized / ("g" + std::to_string(i))).string(), std::string(500000, 'g'));
  // Eight large files make 4,000,000 bytes and a ninth would make 4,500,000, over the total. The
  // small file still fits at 4,000,100, so a file that is too big for the remainder is passed over
  // and does not end the walk. The result is the same in whatever order the files are visited.
  vorlith_testkit::write_file((sized / "small").string(), std::string(100, 's'));
  auto files = collect_workspace_files(sized);
  std::size_t total = 0;
  for (const auto& f : files) total += vorlith_core::base64::decode(f.content_b64)->size();
  EXPECT_EQ(files.size(), 9u);
  EXPECT_EQ(total, 8u * 500000u + 100u);
}

TEST_F(CloudTurnTest, TheSessionLabelFallsBackToTheDirectoryName) {
  // The root has no last component to use as a name, so the fixed word takes its place.
  EXPECT_EQ(session_label(std::nullopt, "/"), "cloud:workspace");
  // A blank label counts as none. A real one is trimmed and used as it is, without the "cloud:"
  // prefix.
  EXPECT_EQ(session_label(std::string(" \t"), "/home/u/app"), "cloud:app");
  EXPECT_EQ(session_label(std::string(" mine "), "/home/u/app"), "mine");
  // The byte 0xff is not valid UTF-8 and could not go into the JSON request, so such a directory
  // name is treated like a missing one.
  EXPECT_EQ(session_label(std::nullopt, "/home/u/\xff"), "cloud:workspace");
  EXPECT_EQ(bearer_authorization("k"), "Bearer k");
}

TEST_F(CloudTurnTest, FollowUpTurnsSendThePromptAndReadOnFromTheStoredCursor) {
  make_repository();
  // Only the message and event routes of the existing session are scripted; the check further down
  // confirms that no session is created.
  cloud_.reply("POST", kSessions + "/sess-f/messages", 200, R"({"id":"run-2"})");
  cloud_.sequence("GET", kSessions + "/sess-f/events",
                  {FakeCloud::json(200, events_reply("[" + message_event("first", "run-2") + "]", "12")),
                   FakeCloud::json(200, events_reply("[" + message_event("second", "run-2") + "]", "15"))});
  auto a = args();
  a.cloud_session_id = " sess-f ";
  // Nothing is stored for sess-f yet, so this turn polls from 0 and leaves 12 behind. The second
  // turn then starts at 12, which the cursor list below confirms.
  auto first = turn(a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("response"), "first");
  EXPECT_EQ(first->at("baseOid"), head());
  EXPECT_EQ(first->at("cloudSessionId"), "sess-f");
  // Without a base the result reports the current commit. A given one is trimmed and handed back,
  // with no check that it names a commit.
  a.base_oid = " abc ";
  auto second = turn(a);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("response"), "second");
  EXPECT_EQ(second->at("baseOid"), "abc");
  EXPECT_EQ(second->at("reprovisioned"), false);

  EXPECT_EQ(fake_.cursors(), (std::vector<std::string>{"0", "12"}));
  EXPECT_EQ(fake_.count("POST", kSessions), 0u);
  const auto requests = cloud_.requests();
  // The sandbox already holds the workspace, so a follow-up sends the bare prompt and no snapshot
  // envelope.
  EXPECT_EQ(requests[0].body, R"({"content":"fix it"})");
  EXPECT_EQ(sink_->lines()[0], "action:Sending follow-up turn to E2B sandbox");
  EXPECT_EQ(sink_->events()[0].at("cloudSessionId"), "sess-f");
}

TEST_F(CloudTurnTest, AFollowUpToAGoneSessionProvisionsAFreshOne) {
  make_repository();
  // The id has a slash to show its two forms: stored as it is in the cursor table, and
  // percent-encoded as old%2F1 in the request path.
  CloudSessionCursors::process().store("old/1", 33);
  cloud_.reply("POST", kSessions + "/old%2F1/messages", 410, R"({"error":"gone"})");
  cloud_.agent_session("sess-n", "run-1", {events_reply("[" + message_event("fresh") + "]", "2")});
  auto a = args();
  a.cloud_session_id = "old/1";
  a.base_oid = "given";
  auto got = turn(a);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("reprovisioned"), true);
  EXPECT_EQ(got->at("cloudSessionId"), "sess-n");
  // The fresh sandbox starts from a new snapshot, so the base given for the old session no longer
  // applies and the current commit is reported.
  EXPECT_EQ(got->at("baseOid"), head());
  EXPECT_FALSE(CloudSessionCursors::process().find("old/1"));
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "action:Sending follow-up turn to E2B sandbox",
                                "provisioning:Previous sandbox expired; provisioning fresh E2B sandbox...",
                                "action:Uploading workspace snapshot to E2B sandbox...",
                                "started:E2B Cloud Sandbox active", "completed"}));
  // At this point the old session is gone and the new one not yet created, so the event names
  // neither.
  EXPECT_FALSE(sink_->events()[1].contains("cloudSessionId"));
  EXPECT_EQ(fake_.lines()[0], "POST " + kSessions + "/old%2F1/messages");
  EXPECT_EQ(fake_.cursors(), (std::vector<std::string>{"0"}));
}

TEST_F(CloudTurnTest, AFreshSessionThatRefusesItsFirstMessageIsRevoked) {
  struct Case {
    int status;
    std::string error;
  };
  // For a session that was only just created, 404 and 410 are failures and do not lead to another
  // provisioning. In all three cases the session is revoked, since the failed turn returns no id
  // by which a caller could reach it.
  for (const Case& c : {Case{500, "submit E2B message HTTP 500: boom"},
                        Case{404, "newly created E2B session disappeared before accepting message"},
                        Case{410, "newly created E2B session disappeared before accepting message"}}) {
    // Each case gets its own server so that its request list starts empty, and the mapping must
    // then be moved to that server's port.
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    fake.cloud().agent_session("sess-r", "run-1", {events_reply("[]")});
    // Replaces the message reply that agent_session has just set up, so it must come after it.
    fake.cloud().reply("POST", kSessions + "/sess-r/messages", c.status, "boom");
    auto got = turn(args());
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"POST " + kSessions, "POST " + kSessions + "/sess-r/messages",
                                                      "POST " + kSessions + "/sess-r/revoke"}))
        << c.status;
  }
}

TEST_F(CloudTurnTest, TheRunsEventsShapeTheReplyAndThePatch) {
  // The empty text, the number and the payload that is not an object are skipped without ending
  // the turn. The validation report produces no event either.
  cloud_.agent_session(
      "sess-p", "run-1",
      {events_of({event("workspace.patch", {{"diff", "diff --git a/x b/x\n+y\n"}}),
                  event("assistant.delta", {{"text", ""}}), event("assistant.delta", {{"text", 5}}),
                  event("assistant.delta", "not an object"), event("assistant.delta", {{"text", "streamed"}}),
                  event("agent.action", {{"action", {{"phase", "done"}, {"tool", "bash"}, {"summary", "ran"}}}}),
                  event("agent.action", {{"action", {{"phase", 1}}}}),
                  event("validation.report", {{"report", {{"x", 1}}}}),
                  event("workspace.patch", {{"diff", " \n\t"}})},
                 "3"),
       events_of({event("assistant.message", {{"content", "   "}})}, "5")});
  auto got = turn(args());
  ASSERT_TRUE(got) << got.error();
  // The final message is blank: it still ends the turn, but the reply falls back to the text
  // gathered from the deltas.
  EXPECT_EQ(got->at("response"), "streamed");
  // The last patch wins even when it is blank, so the earlier diff is dropped and the file list
  // and counts are empty too.
  EXPECT_TRUE(got->at("workspacePatch").is_null());
  EXPECT_EQ(got->at("changedFiles"), json::array());
  EXPECT_EQ(got->at("addedLines"), 0);
  const auto events = sink_->events();
  // Three events for setting up, one delta, two actions and the completion.
  ASSERT_EQ(events.size(), 7u) << json(events).dump();
  EXPECT_EQ(events[3], (json{{"cloudSessionId", "sess-p"}, {"conversationKey", "conv-1"}, {"kind", "delta"},
                             {"text", "streamed"}}));
  EXPECT_EQ(events[4], (json{{"cloudSessionId", "sess-p"}, {"conversationKey", "conv-1"}, {"kind", "action"},
                             {"phase", "done"}, {"summary", "ran"}, {"tool", "bash"}}));
  // Missing or mistyped members of an action get defaults: the phase was the number 1 and becomes
  // "running", while the tool and summary were absent.
  EXPECT_EQ(events[5], (json{{"cloudSessionId", "sess-p"}, {"conversationKey", "conv-1"}, {"kind", "action"},
                             {"phase", "running"}, {"summary", "Running sandbox tool"}, {"tool", "tool"}}));
  EXPECT_EQ(events[6].at("kind"), "completed");
}

TEST_F(CloudTurnTest, ATurnEndsWithTheSessionsFailures) {
  struct Case {
    std::vector<Handler> polls;
    std::string error;
  };
  // The first case also shows that a 503 is polled again: the turn fails with the 410 that
  // follows, not with the busy reply.
  const std::vector<Case> cases = {
      {{FakeCloud::json(503, "busy"), FakeCloud::json(410, "{}")},
       "E2B cloud session expired before turn completion"},
      {{FakeCloud::json(200, events_of({event("session.error", {{"code", "sandbox_oom"}})}))},
       "E2B cloud session error: sandbox_oom"},
      {{FakeCloud::json(200, events_of({event("run.cancelled", json::object())}))}, "cancelled"},
      {{FakeCloud::json(200, "not json")}, "invalid events JSON: "},
  };
  for (const auto& c : cases) {
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    fake.cloud().agent_session("sess-e", "run-1", {events_reply("[]")});
    fake.cloud().sequence("GET", kSessions + "/sess-e/events", c.polls);
    auto got = turn(args());
    ASSERT_FALSE(got) << c.error;
    // Compared as a prefix because the JSON failure goes on with the parser's own text.
    EXPECT_EQ(got.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(fake.count("POST", kSessions + "/sess-e/revoke"), 0u) << "the session stays for the next turn";
  }
}

TEST_F(CloudTurnTest, CancellingAPollingTurnCancelsItsRun) {
  auto gate = std::make_shared<Gate>();
  cloud_.agent_session("sess-c", "run-1", {events_reply("[]")});
  cloud_.route("GET", kSessions + "/sess-c/events", hold(gate, FakeCloud::json(200, events_reply("[]", "1"))));
  // The blanks around the key matter: the calls below use "conv-c" and a variant with a tab, and
  // all must find the same turn.
  auto running = start_turn(args(" conv-c "), sink_);
  // Cancels before opening the gate. The held reply has no event that ends a turn, so a released
  // but uncancelled turn would go on polling and its future would never finish.
  const AtExit finish{[&] {
    cancel_turn({"conv-c"});
    gate->open();
  }};
  // Waits until the first poll is in flight. By then the turn is registered and knows its run, so
  // the cancellation has something to act on.
  ASSERT_TRUE(gate->wait_arrived(1));

  EXPECT_EQ(cancel_turn({"unknown"}), (json{{"cancelled", false}}));
  auto blank = cancel_turn({"  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "conversationKey must not be empty");
  EXPECT_EQ(cancel_turn({"\tconv-c "}), (json{{"cancelled", true}}));
  gate->open();

  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_EQ(fake_.count("POST", kSessions + "/sess-c/runs/run-1/cancel"), 1u);
  // A single poll was made: once the held reply is out, the turn stops and does not ask again.
  EXPECT_EQ(fake_.cursors(), (std::vector<std::string>{"0"}));
  // The finished turn has removed its entry, so there is nothing left to cancel.
  EXPECT_EQ(cancel_turn({"conv-c"}), (json{{"cancelled", false}}));
}

TEST_F(CloudTurnTest, TheBackendOperationsFlagAloneEndsTheTurn) {
  auto gate = std::make_shared<Gate>();
  cloud_.agent_session("sess-b", "run-1", {events_reply("[]")});
  cloud_.route("GET", kSessions + "/sess-b/events", hold(gate, FakeCloud::json(200, events_reply("[]"))));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto running = start_turn(args("conv-b"), sink_, flag);
  const AtExit finish{[&] {
    flag->store(true);
    gate->open();
  }};
  ASSERT_TRUE(gate->wait_arrived(1));
  // The flag is set before the gate opens, so the turn finds it raised as soon as the poll
  // returns. cancel_turn is not called on the tested path, which leaves this flag as the only
  // cause.
  flag->store(true);
  gate->open();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_EQ(fake_.count("POST", kSessions + "/sess-b/runs/run-1/cancel"), 1u);
}

TEST_F(CloudTurnTest, ANewerTurnSupersedesTheOlderAndStaysCancellable) {
  auto first_gate = std::make_shared<Gate>();
  auto second_gate = std::make_shared<Gate>();
  // Sessions are handed out in request order, so the older turn gets sess-1 only because the newer
  // one starts after the older has reached its poll.
  cloud_.sequence("POST", kSessions, {FakeCloud::json(201, R"({"sid":"sess-1"})"),
                                      FakeCloud::json(201, R"({"sid":"sess-2"})")});
  for (const std::string sid : {"sess-1", "sess-2"}) {
    cloud_.reply("POST", kSessions + "/" + sid + "/messages", 200, R"({"id":"run-1"})");
    cloud_.reply("POST", kSessions + "/" + sid + "/runs/run-1/cancel", 200, "{}");
  }
  cloud_.route("GET", kSessions + "/sess-1/events", hold(first_gate, FakeCloud::json(200, events_reply("[]"))));
  cloud_.route("GET", kSessions + "/sess-2/events", hold(second_gate, FakeCloud::json(200, events_reply("[]"))));

  auto first = start_turn(args("conv-s"), sink_);
  // Declared empty before the guard so that it is destroyed after it. If the test stops before the
  // second turn starts, a future without a task waits for nothing.
  std::future<TurnResult> second;
  const AtExit finish{[&] {
    cancel_turn({"conv-s"});
    first_gate->open();
    second_gate->open();
  }};
  ASSERT_TRUE(first_gate->wait_arrived(1));
  second = start_turn(args("conv-s"), sink_);
  ASSERT_TRUE(second_gate->wait_arrived(1));

  // Nobody has called cancel_turn yet. The older turn ends as cancelled purely because another
  // turn started under the same key.
  first_gate->open();
  auto first_got = first.get();
  ASSERT_FALSE(first_got);
  EXPECT_EQ(first_got.error(), "cancelled");
  EXPECT_EQ(fake_.count("POST", kSessions + "/sess-1/runs/run-1/cancel"), 1u);

  // The older turn's end left the newer one's entry in place.
  EXPECT_EQ(cancel_turn({"conv-s"}), (json{{"cancelled", true}}));
  second_gate->open();
  auto second_got = second.get();
  ASSERT_FALSE(second_got);
  EXPECT_EQ(second_got.error(), "cancelled");
  EXPECT_EQ(fake_.count("POST", kSessions + "/sess-2/runs/run-1/cancel"), 1u);
  EXPECT_FALSE(ActiveCloudTurns::process().contains("conv-s"));
}

TEST_F(CloudTurnTest, ASignedOutTurnFailsBeforeAnyRequestOrEvent) {
  // The cache outlives a single test, and a credential in it could stand in for the missing key.
  // Skipping keeps the outcome from depending on the order in which the tests run.
  if (vorlith_cloud_sandbox::e2b_burst::CloudEndpointCache::process().load())
    GTEST_SKIP() << "an earlier test in this process left a remembered credential";
  auto a = args();
  a.cloud_api_key.reset();
  auto got = turn(a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Vorlith Cloud session token is required for E2B sandbox execution");
  EXPECT_EQ(cloud_.request_count(), 0u);
  EXPECT_TRUE(sink_->raw().empty());
  // A turn that fails this early must not leave an entry that makes the conversation look busy.
  EXPECT_FALSE(ActiveCloudTurns::process().contains("conv-1"));
}

TEST_F(CloudTurnTest, BadArgumentsFailInTheirOrder) {
  fs::create_directories(work_);
  vorlith_testkit::write_file((dir_.path() / "file").string(), "x");
  // The key limit is measured in bytes: 60 signs of three bytes each make 180, which is over 160.
  std::string three_byte_key;
  for (int i = 0; i < 60; ++i) three_byte_key += "\xE2\x82\xAC";  // €
  struct Case {
    std::string key;
    std::string prompt;
    std::string cwd;
    std::string error;
  };
  const std::string dir = work_.string();
  // The order shows where a case has two faults: a blank prompt with a relative directory reports
  // the prompt. The path with leading blanks is trimmed before it is checked, so it fails as a
  // file and not as a relative path.
  for (const Case& c : {
           Case{std::string(161, 'k'), "p", dir, "conversationKey must be 1..=160 characters"},
           Case{three_byte_key, "p", dir, "conversationKey must be 1..=160 characters"},
           Case{" \n ", "p", dir, "conversationKey must be 1..=160 characters"},
           Case{"k", "  ", "rel", "prompt must not be empty"},
           Case{"k", "p", "rel", "cwd must be an absolute workspace path"},
           Case{"k", "p", "  " + (dir_.path() / "file").string(), "cwd must identify a directory"},
           Case{"k", "p", (dir_.path() / "missing").string(),
                "workspace directory unavailable: No such file or directory (os error 2)"},
       }) {
    auto a = args(c.key, c.prompt);
    a.cwd = c.cwd;
    auto got = turn(a);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
  EXPECT_TRUE(sink_->raw().empty());

  // 160 ASCII characters with white space around them pass the checks.
  cloud_.agent_session("sess-k", "run-1", {events_reply("[" + message_event("ok") + "]")});
  // The raw key is 163 characters long and passes because it is trimmed before it is measured.
  // Events carry the trimmed form.
  auto got = turn(args("  " + std::string(160, 'k') + "\t"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(sink_->events()[0].at("conversationKey"), std::string(160, 'k'));
}

TEST_F(CloudTurnTest, RevokingForgetsTheCursorAndAsksTheService) {
  struct Case {
    std::string id;
    int status;
    bool revoked;
  };
  // Only a successful answer counts as revoked. A 404 or a 500 gives false as a normal result and
  // not an error, and the exact request list shows that the 500 is not retried.
  for (const Case& c : {Case{" sess-v ", 204, true}, Case{"sess-v", 404, false}, Case{"sess-v", 500, false}}) {
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    fake.cloud().reply("POST", kSessions + "/sess-v/revoke", c.status, "");
    // Stored anew for each case, because every revocation forgets the cursor whatever the service
    // answers.
    CloudSessionCursors::process().store("sess-v", 7);
    auto got = revoke({c.id, kBase, kKey});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{{"revoked", c.revoked}})) << c.status;
    EXPECT_FALSE(CloudSessionCursors::process().find("sess-v"));
    ASSERT_EQ(fake.lines(), (std::vector<std::string>{"POST " + kSessions + "/sess-v/revoke"}));
    EXPECT_EQ(fake.cloud().requests()[0].header("Authorization"), "Bearer key-c");
  }

  // A blank id asks nothing; an endpoint that does not resolve answers false
  // with the cursor already gone.
  CloudSessionCursors::process().store("sess-w", 3);
  EXPECT_EQ(revoke({" \t", kBase, kKey}), (json{{"revoked", false}}));
  // This host is not part of the deployment set by the fixture, so no endpoint comes of it.
  EXPECT_EQ(revoke({"sess-w", std::string("https://elsewhere.example"), kKey}), (json{{"revoked", false}}));
  EXPECT_FALSE(CloudSessionCursors::process().find("sess-w"));
  EXPECT_EQ(cloud_.request_count(), 0u);
}

}  // namespace
