// The cloud sandbox turn commands through the built host: a turn against a
// loopback TLS stand-in for the agent-sessions API that the test build's
// deployment file points the host at, its cancel, the session revoke, the
// argument records and the key the commands carry.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using vorlith_testkit::http::FakeCloud;

// The host name here is repeated in the list given to cloud_ in the fixture, so the two have to
// change together.
const std::string kBase = "https://api.cloud.test";
// The leak checks search answers and stderr for this exact text, so it must stay a string that no
// other output would contain.
const std::string kKey = "cloud-key-7f3a9e";

// Builds one page of a poll's answer. The cursor is the position the host is expected to send with
// a later poll: a page built with 7 leads to a request carrying cursor=7.
std::string events_reply(const json& events, int cursor) {
  return json{{"nextCursor", cursor}, {"events", events}}.dump();
}
json event(const std::string& type, json payload) { return json{{"type", type}, {"payload", std::move(payload)}}; }

// Returns the path it has just created, so that the fixture's member initializers can make a
// directory and use it in one expression.
fs::path made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

testkit::HostOptions host_options_for(const fs::path& deployment) {
  auto options = testkit::host_options({{"VORLITH_TEST_CLOUD_DEPLOYMENT", deployment.string()}});
  options.unset_env = {"http_proxy",  "https_proxy", "HTTP_PROXY",           "HTTPS_PROXY",         "all_proxy",
                       "ALL_PROXY",   "no_proxy",    "NO_PROXY",             "VORLITH_CLOUD_BASE_URL",
                       "VORLITH_CLOUD_API_KEY"};
  return options;
}

class BackendCloudTurn : public ::testing::Test {
 protected:
  // The deployment file has to exist before the host starts, since the host gets its path through
  // the environment. The project ends up with one committed line, "one", changed to "two" and left
  // uncommitted, so turns run against a dirty work tree.
  BackendCloudTurn() {
    cloud_.write_deployment(dir_.path() / "deployment.json", kBase, ca_);
    host_ = std::make_unique<testkit::ProfileHost>(host_options_for(dir_.path() / "deployment.json"));
    vorlith_testkit::init_git_repo(work_.string());
    vorlith_testkit::write_file((work_ / "a.txt").string(), "one\n");
    vorlith_testkit::commit_all(work_.string(), "first");
    vorlith_testkit::write_file((work_ / "a.txt").string(), "two\n");
  }
  // The handshake is checked here and not in the constructor because a fatal gtest assertion
  // returns from its function, which a constructor can't do with a value. A failure here also
  // keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(host_->handshaken()); }

  json turn_args(const std::string& key = "conv-1") const {
    return json{{"conversationKey", key}, {"cwd", work_.string()}, {"prompt", "fix it"},
                {"cloudBaseUrl", kBase},   {"cloudApiKey", kKey}};
  }
  // Keeps just the events of the chat stream, in the order the host process recorded them. An
  // event without a streamId reads as an empty string and is skipped instead of throwing.
  std::vector<json> chat_events() {
    std::vector<json> out;
    for (const auto& e : host_->p.events())
      if (e.json.value("streamId", "") == "backend:cloud-chat-event") out.push_back(e.json);
    return out;
  }
  // Compares the path without its query, so polls with different cursors count as the same path. A
  // target without '?' is compared whole, as substr then runs to the end. The count covers all
  // requests since the fixture was built, including those of an earlier host.
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.method == method && r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }
  // The cursors of the event polls of `sid` made after the first `from`
  // requests, in order.
  std::vector<std::string> polled_cursors(const std::string& sid, std::size_t from) const {
    std::vector<std::string> out;
    auto requests = cloud_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto& target = requests[i].target;
      if (requests[i].method != "GET" || target.substr(0, target.find('?')) != FakeCloud::events_path(sid)) continue;
      auto at = target.find("cursor=");
      // Seven is the length of "cursor=". In "/e?cursor=12&x=1" the match is at 3 and the '&' at
      // 12, so the value starts at 10 and is 12 - 3 - 7 = 2 characters long: "12". Without a
      // following '&' the length becomes huge and substr cuts it at the end. A poll with no cursor
      // is kept as an empty string, so it still shows up in the list.
      out.push_back(at == std::string::npos ? "" : target.substr(at + 7, target.find('&', at) - at - 7));
    }
    return out;
  }
  // Polls every 50 ms for up to 1200 rounds, about a minute, and returns false instead of failing,
  // so the caller has to assert on it. It accepts more than the asked number of requests, since
  // the host may go on polling between two looks.
  bool wait_for(const std::string& method, const std::string& path, std::size_t times = 1) const {
    for (int i = 0; i < 1200; ++i) {
      if (count(method, path) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declaration order matters from here on: ca_ and work_ build their directories under dir_, and
  // cloud_ needs ca_. Destruction runs backwards, so the host goes before the cloud it talks to,
  // and the directory goes last.
  vorlith_testkit::TempDir dir_{"backend-cloud-turn"};
  vorlith_testkit::http::TestCertificateAuthority ca_{made_dir(dir_.path() / "ca")};
  FakeCloud cloud_{ca_, {"api.cloud.test"}};
  fs::path work_ = made_dir(dir_.path() / "project");
  std::unique_ptr<testkit::ProfileHost> host_;
};

TEST_F(BackendCloudTurn, ATurnSendsItsEventsInOrderThenAnswersTheComponentsResult) {
  // The events are split over two pages with cursors 4 and 9, so the turn completes only if the
  // host polls again after the first page.
  cloud_.agent_session(
      "sess-1", "run-1",
      {events_reply(json::array({event("assistant.delta", {{"text", "Hel"}, {"messageId", "run-1"}})}), 4),
       events_reply(json::array({event("workspace.patch", {{"diff", "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ "
                                                                    "b/a.txt\n@@ -1 +1 @@\n-one\n+two\n"}}),
                                 event("assistant.message", {{"content", "Done."}, {"runId", "run-1"}})}),
                    9)});
  auto r = invoke(*host_, "cloud_sandbox_send_turn", turn_args());
  ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->p.stderr_text();
  const json& result = r["result"];
  EXPECT_EQ(result.at("cloudSessionId"), "sess-1");
  EXPECT_TRUE(result.contains("addedLines")) << result.dump();

  auto events = chat_events();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    EXPECT_EQ(e["kind"], "cloud-chat-event");
    kinds.push_back(e["payload"].value("kind", "<none>"));
  }
  // The whole list is compared, so an extra, missing or reordered event fails the test.
  EXPECT_EQ(kinds, (std::vector<std::string>{"provisioning", "action", "started", "delta", "completed"}));
  EXPECT_EQ(events.back()["payload"].at("conversationKey"), "conv-1");

  const std::string all = r.dump() + host_->p.stderr_text();
  EXPECT_EQ(all.find(kKey), std::string::npos);
}

TEST_F(BackendCloudTurn, CancelDuringThePollStopsTheRemoteRun) {
  // The scripted page holds no events, so the turn gets no final message and is still open when
  // the cancel arrives.
  cloud_.agent_session("sess-c", "run-c", {events_reply(json::array(), 0)});
  auto id = send_invoke(*host_, "cloud_sandbox_send_turn", turn_args("conv-c"), 120000);
  // A poll shows that the remote run has been started, so the cancel has something to stop.
  // Cancelling earlier would test a different path.
  ASSERT_TRUE(wait_for("GET", FakeCloud::events_path("sess-c")));

  // The blanks around the key are deliberate: the cancel has to trim them to find the turn started
  // as "conv-c".
  auto cancelled = invoke(*host_, "cloud_sandbox_cancel_turn", {{"conversationKey", " conv-c "}});
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["result"], json({{"cancelled", true}}));

  // The cancel command succeeds, while the turn it stopped gets its own answer, an error, under
  // the id kept from send_invoke.
  auto answer = host_->p.response_for(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["ok"], false) << answer->payload;
  EXPECT_EQ(answer->json["error"]["message"], "cancelled") << answer->payload;
  // Waits instead of counting once, because the remote cancel may reach the service after the turn
  // has been answered.
  EXPECT_TRUE(wait_for("POST", FakeCloud::cancel_path("sess-c", "run-c")));
}

// The commands keep nothing on disk and the cursors live in the process:
// a host killed while a turn polls leaves only the remote session, which a
// later host continues from its id, reading its events from the start.
TEST_F(BackendCloudTurn, AfterAHostIsKilledMidTurnTheSessionContinuesAsAFollowUp) {
  cloud_.agent_session("sess-k", "run-k",
                       {events_reply(json::array({event("assistant.delta", {{"text", "Hel"}, {"messageId", "run-k"}})}), 5),
                        events_reply(json::array(), 5)});
  send_invoke(*host_, "cloud_sandbox_send_turn", turn_args("conv-k"), 120000);
  // The second poll means the first page, with cursor 5, has already been served. That gives the
  // later check its worth: a new host that starts from 0 can't have picked up the old position.
  ASSERT_TRUE(wait_for("GET", FakeCloud::events_path("sess-k"), 2));
  host_->p.kill(SIGKILL);
  ASSERT_TRUE(host_->p.wait_exit());
  EXPECT_EQ(count("POST", FakeCloud::sessions_path()), 1u);

  host_ = std::make_unique<testkit::ProfileHost>(host_options_for(dir_.path() / "deployment.json"));
  ASSERT_TRUE(host_->handshaken());
  const json finished = json::array({event("assistant.message", {{"content", "Again."}, {"runId", "run-k2"}})});
  cloud_.reply("POST", FakeCloud::messages_path("sess-k"), 200, json{{"id", "run-k2"}}.dump());
  cloud_.sequence("GET", FakeCloud::events_path("sess-k"), {FakeCloud::json(200, events_reply(finished, 7))});
  auto follow_up = turn_args("conv-k");
  follow_up["cloudSessionId"] = "sess-k";
  const std::size_t before = cloud_.requests().size();
  auto r = invoke(*host_, "cloud_sandbox_send_turn", follow_up);
  ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->p.stderr_text();
  EXPECT_EQ(r["result"]["cloudSessionId"], "sess-k");
  EXPECT_EQ(r["result"]["reprovisioned"], false);
  EXPECT_EQ(r["result"]["response"], "Again.");
  // Still the single create made by the killed host: the follow-up reused the session instead of
  // making another.
  EXPECT_EQ(count("POST", FakeCloud::sessions_path()), 1u);
  EXPECT_EQ(count("POST", FakeCloud::messages_path("sess-k")), 2u);
  auto cursors = polled_cursors("sess-k", before);
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.front(), "0");

  // The next turn goes on from where this one stopped; after a revoke the
  // session's cursor is forgotten and a turn on it starts from 0 again.
  const std::size_t second = cloud_.requests().size();
  ASSERT_EQ(invoke(*host_, "cloud_sandbox_send_turn", follow_up)["ok"], true);
  cursors = polled_cursors("sess-k", second);
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.front(), "7");
  auto revoked = invoke(*host_, "cloud_sandbox_revoke_session",
                        {{"cloudSessionId", "sess-k"}, {"cloudBaseUrl", kBase}, {"cloudApiKey", kKey}});
  EXPECT_EQ(revoked["result"], json({{"revoked", true}})) << revoked.dump();
  const std::size_t third = cloud_.requests().size();
  ASSERT_EQ(invoke(*host_, "cloud_sandbox_send_turn", follow_up)["ok"], true);
  cursors = polled_cursors("sess-k", third);
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.front(), "0");
}

TEST_F(BackendCloudTurn, CancelAndRevokeAnswerTheComponentsValues) {
  struct Case {
    std::string command;
    json args;
    json result;
  };
  // These cases are settled without asking the service, which the request count after the loop
  // confirms.
  const std::vector<Case> cases = {
      {"cloud_sandbox_cancel_turn", {{"conversationKey", "nobody"}}, {{"cancelled", false}}},
      {"cloud_sandbox_revoke_session", {{"cloudSessionId", " "}}, {{"revoked", false}}},
      // No credential: nothing to ask the service with.
      {"cloud_sandbox_revoke_session", {{"cloudSessionId", "s-1"}, {"cloudBaseUrl", kBase}}, {{"revoked", false}}},
      // The array form: a text and two nulls.
      {"cloud_sandbox_revoke_session", json::array({"s-2", nullptr, nullptr}), {{"revoked", false}}},
  };
  for (const auto& c : cases) {
    auto r = invoke(*host_, c.command, c.args);
    ASSERT_EQ(r["ok"], true) << c.args.dump() << " -> " << r.dump();
    EXPECT_EQ(r["result"], c.result) << c.args.dump();
  }
  // This has to stay ahead of the two revokes below, which do send requests.
  EXPECT_EQ(cloud_.request_count(), 0u);

  cloud_.reply("POST", FakeCloud::revoke_path("gone"), 404, "{}");
  cloud_.route("POST", FakeCloud::revoke_path("live"), FakeCloud::json(204, ""));
  auto live = invoke(*host_, "cloud_sandbox_revoke_session",
                     {{"cloudSessionId", "live"}, {"cloudBaseUrl", kBase}, {"cloudApiKey", kKey}});
  EXPECT_EQ(live["result"], json({{"revoked", true}})) << live.dump();
  // The arguments are wrapped in an "args" object here and passed bare in the call above, so both
  // forms are covered. The 404 turns into revoked false.
  auto gone = invoke(*host_, "cloud_sandbox_revoke_session",
                     {{"args", {{"cloudSessionId", "gone"}, {"cloudBaseUrl", kBase}, {"cloudApiKey", kKey}}}});
  EXPECT_EQ(gone["result"], json({{"revoked", false}})) << gone.dump();
}

TEST_F(BackendCloudTurn, BadArgumentsAreRefusedWithTheirReason) {
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  // Messages are compared in full, so renaming or reordering the arguments changes the expected
  // text. A blank conversation key is refused by both commands but with different wording, and the
  // array form needs all three elements, with null standing for an absent one.
  const std::vector<Case> cases = {
      {"cloud_sandbox_send_turn",
       {{"conversationKey", "k"}, {"cwd", "/"}, {"prompt", "p"}, {"x", 1}},
       "invalid backend arguments: unknown field `x`, expected one of `conversationKey`, `cwd`, `prompt`, "
       "`cloudSessionId`, `baseOid`, `label`, `cloudBaseUrl`, `cloudApiKey`"},
      {"cloud_sandbox_cancel_turn", {{"conversationKey", "  "}}, "conversationKey must not be empty"},
      {"cloud_sandbox_cancel_turn",
       {{"conversationKey", "k"}, {"x", 1}},
       "invalid backend arguments: unknown field `x`, expected `conversationKey`"},
      {"cloud_sandbox_revoke_session", json::array({"s"}),
       "invalid backend arguments: invalid length 1, expected struct CloudSandboxRevokeSessionArgs with 3 elements"},
      {"cloud_sandbox_send_turn",
       {{"conversationKey", " "}, {"cwd", "/"}, {"prompt", "p"}, {"cloudSessionId", nullptr}},
       "conversationKey must be 1..=160 characters"},
  };
  for (const auto& c : cases) {
    auto r = invoke(*host_, c.command, c.args);
    ASSERT_EQ(r["ok"], false) << c.args.dump() << " -> " << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << c.args.dump();
  }
}

TEST_F(BackendCloudTurn, TheCloudKeyIsNeitherLoggedNorAnswered) {
  // The stand-in answers the create with the key it was sent, so a
  // failure that quotes the service's reply would carry it.
  cloud_.reply("POST", FakeCloud::sessions_path(), 500, json{{"error", "bad key " + kKey}}.dump());
  auto args = turn_args("conv-s");
  auto r = invoke(*host_, "cloud_sandbox_send_turn", args);
  // The turn has to fail for the checks below to mean anything, since it is the error text that
  // could quote the reply.
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r.dump().find(kKey), std::string::npos) << r.dump();
  EXPECT_EQ(host_->p.stderr_text().find(kKey), std::string::npos);
}

}  // namespace
