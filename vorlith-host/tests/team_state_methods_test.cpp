// The team state methods through the built host: params in both forms, the
// answers given without a worker, the family's bound and deadline, and the
// inboxes and tasks of a live team kept in a temporary home, with its
// members in panes of a tmux server of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "platform/process.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/private_tmux.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using testkit::ProfileHost;

json family_error(const char* code, bool retryable, const char* operation) {
  return {{"code", code},
          {"message", "Team state operation failed"},
          {"retryable", retryable},
          {"details", {{"operation", operation}}}};
}

const json kNotHostOwned = {{"reason", "not-host-owned-tmux"}, {"status", "unavailable"}};

using testkit::PrivateTmux;

// A home directory of the test's own, holding agent team files as the
// agents lay them out.
class TeamHome {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string team_dir(const std::string& team) const { return path() + "/.claude/teams/" + team; }
  std::string task_dir(const std::string& team) const { return path() + "/.claude/tasks/" + team; }

  void write_config(const std::string& team, const std::vector<std::pair<std::string, std::string>>& members) const {
    json list = json::array();
    for (const auto& [name, pane] : members)
      list.push_back({{"agentId", name + "@" + team}, {"name", name}, {"tmuxPaneId", pane}, {"color", "blue"},
                      {"backendType", "tmux"}, {"isActive", true}, {"cwd", "/"}});
    write(team_dir(team) + "/config.json",
          json{{"name", team}, {"description", "d"}, {"leadAgentId", "lead@" + team}, {"members", list}}.dump());
  }
  void write(const std::string& file, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    testkit::write_file(file, bytes);
  }

 private:
  testkit::TempDir dir_;
};

testkit::HostOptions team_options(const std::string& home, const std::string& tmux_dir) {
  auto o = testkit::host_options({{"HOME", home}, {"TMUX_TMPDIR", tmux_dir}, {"PATH", "/usr/bin:/bin"}});
  o.unset_env = {"TMUX"};
  return o;
}

json error_of(const json& response) {
  EXPECT_EQ(response.value("ok", true), false) << response.dump();
  return response.value("error", json());
}

// One host for the checks that keep no state.
class TeamStateParams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmux_ = new PrivateTmux();
    home_ = new TeamHome();
    host_ = new ProfileHost(team_options(home_->path(), tmux_->dir()));
  }
  static void TearDownTestSuite() {
    delete host_;
    delete home_;
    delete tmux_;
  }
  static PrivateTmux* tmux_;
  static TeamHome* home_;
  static ProfileHost* host_;
};

PrivateTmux* TeamStateParams::tmux_ = nullptr;
TeamHome* TeamStateParams::home_ = nullptr;
ProfileHost* TeamStateParams::host_ = nullptr;

TEST_F(TeamStateParams, ObjectAndArrayFormsAndTheFamilysOwnRefusals) {
  ASSERT_TRUE(host_->handshaken());
  const std::string tile_768(768, 't');
  struct Case {
    const char* method;
    json params;
    json error;  // null: the answer is `result`
    json result = nullptr;
  };
  const auto capture_invalid = family_error("invalid_params", false, "capture_tail");
  const auto activity_invalid = family_error("invalid_params", false, "get_pane_activity");
  // No team is live, so whatever reaches a worker fails there.
  const auto no_team = [](const char* operation) { return family_error("team_state_error", true, operation); };
  const std::vector<Case> cases = {
      {"team_read_messages", {{"teamName", 1}}, kContract},
      {"team_read_messages", json::object(), kContract},
      {"team_read_messages", {{"teamName", "t"}, {"extra", "x"}}, kContract},
      {"team_read_messages", json::array({"a", "b"}), kContract},
      {"team_read_messages", nullptr, kContract},
      {"team_read_messages", "alpha", kContract},
      {"team_read_messages", {{"teamName", ""}}, no_team("read_messages")},
      {"team_read_messages", json::array({"alpha"}), no_team("read_messages")},
      {"team_read_tasks", {{"teamName", "../etc"}}, no_team("read_tasks")},
      {"team_read_tasks", json::array(), kContract},
      {"team_get_pane_activity", {{"tileId", "a"}, {"teamName", "x"}}, kContract},
      {"team_get_pane_activity", {{"tileId", 5}}, kContract},
      {"team_get_pane_activity", json::object(), kContract},
      {"team_get_pane_activity", json::array({"pane-alpha-worker"}), no_team("get_pane_activity")},
      {"team_get_pane_activity", {{"tileId", ""}}, activity_invalid},
      {"team_get_pane_activity", {{"tileId", std::string(769, 't')}}, activity_invalid},
      {"team_get_pane_activity", {{"tileId", "a\tb"}}, activity_invalid},
      {"team_get_pane_activity", {{"tileId", "a\x7f"}}, activity_invalid},
      {"companion_capture_tail", json::array({"t"}), kContract},
      {"companion_capture_tail", {{"tileId", "t"}}, kContract},
      {"companion_capture_tail", {{"tileId", "t"}, {"kind", "Terminal"}}, capture_invalid},
      {"companion_capture_tail", {{"tileId", "t"}, {"kind", "TeamPane"}}, capture_invalid},
      {"companion_capture_tail", {{"tileId", "t"}, {"kind", ""}}, capture_invalid},
      {"companion_capture_tail", {{"tileId", ""}, {"kind", "terminal"}}, capture_invalid},
      {"companion_capture_tail", json::array({"t", "terminal"}), nullptr, kNotHostOwned},
      {"companion_capture_tail", {{"tileId", tile_768}, {"kind", "terminal"}}, nullptr, kNotHostOwned},
      // Non-ASCII letters and C1 controls are allowed in tile ids.
      {"companion_capture_tail", {{"tileId", "caf\xc3\xa9\xc2\x85"}, {"kind", "terminal"}}, nullptr, kNotHostOwned},
      {"companion_capture_tail", json::array({"pane-alpha-worker", "teamPane"}), nullptr,
       {{"reason", "capture-unavailable"}, {"status", "unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    auto response = host_->call(c.method, c.params);
    if (c.error.is_null()) {
      EXPECT_EQ(response.value("ok", false), true) << response.dump();
      EXPECT_EQ(response.value("result", json()), c.result);
    } else {
      EXPECT_EQ(error_of(response), c.error);
    }
  }
  EXPECT_TRUE(host_->p.wait_for_stderr("Bounded Team state operation failed for read_messages"));
}

TEST_F(TeamStateParams, FifthRequestIsBusyWhileFourRunAndTheDeadlineIsCappedAtTwoSeconds) {
  ASSERT_TRUE(host_->handshaken());
  auto& p = host_->p;
  // Four workers held by the test latch, with the deadlines they were given.
  std::vector<std::string> held = {p.send_request("test_team_state_hold", json::object(), 500),
                                   p.send_request("test_team_state_hold", json::object(), 5'000),
                                   p.send_request("test_team_state_hold", json::object(), 2'000),
                                   p.send_request("test_team_state_hold", json::object(), 1)};
  ASSERT_EQ(host_->call("test_latch_entered", {{"count", 4}})["result"], (json{{"entered", true}}));

  struct Busy {
    const char* method;
    json params;
    const char* operation;
  };
  for (const auto& b : {Busy{"team_read_messages", {{"teamName", "alpha"}}, "read_messages"},
                        Busy{"team_read_tasks", json::array({"alpha"}), "read_tasks"},
                        Busy{"team_get_pane_activity", {{"tileId", "t"}}, "get_pane_activity"},
                        Busy{"companion_capture_tail", {{"tileId", "t"}, {"kind", "teamPane"}}, "capture_tail"}}) {
    SCOPED_TRACE(b.method);
    EXPECT_EQ(error_of(host_->call(b.method, b.params)), family_error("team_state_busy", true, b.operation));
  }
  // Params are judged before the bound: a refused tile or a terminal the
  // host does not own in tmux is answered even now.
  EXPECT_EQ(host_->call("companion_capture_tail", {{"tileId", "t"}, {"kind", "terminal"}})["result"], kNotHostOwned);
  EXPECT_EQ(error_of(host_->call("team_get_pane_activity", {{"tileId", ""}})),
            family_error("invalid_params", false, "get_pane_activity"));

  ASSERT_EQ(host_->call("test_latch_release")["ok"], true);
  const std::int64_t budgets[] = {500, 2'000, 2'000, 1};
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto response = p.response_for(held[i]);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->json["result"], (json{{"budgetMs", budgets[i]}})) << response->json.dump();
  }
}

TEST(TeamStateAuthority, MissingHomeMakesTheFamilyUnavailable) {
  PrivateTmux tmux;
  ProfileHost h(team_options(tmux.dir() + "/no-such-home", tmux.dir()));
  ASSERT_TRUE(h.handshaken());
  EXPECT_EQ(error_of(h.call("team_read_messages", {{"teamName", "alpha"}})),
            family_error("team_state_unavailable", false, "read_messages"));
  EXPECT_EQ(error_of(h.call("companion_capture_tail", {{"tileId", "t"}, {"kind", "teamPane"}})),
            family_error("team_state_unavailable", false, "capture_tail"));
  EXPECT_EQ(h.call("companion_capture_tail", {{"tileId", "t"}, {"kind", "terminal"}})["result"], kNotHostOwned);

  // A key the request text repeats keeps its last value.
  const std::string id = testkit::random_uuid();
  h.p.write_frame(R"({"v":3,"id":")" + id +
                  R"(","method":"companion_capture_tail","deadlineMs":5000,)"
                  R"("params":{"tileId":"t","kind":"bogus","kind":"terminal"}})");
  auto repeated = h.p.response_for(id);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->json["result"], kNotHostOwned) << repeated->payload;
}

TEST(TeamStateShutdown, ClosedInputCancelsRunningWorkers) {
  PrivateTmux tmux;
  TeamHome home;
  ProfileHost h(team_options(home.path(), tmux.dir()));
  ASSERT_TRUE(h.handshaken());
  h.p.send_request("test_team_state_hold");
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  // The latch stays shut: only the worker's cancel flag can end it, and the
  // host waits for it before it exits.
  h.p.close_stdin();
  EXPECT_EQ(h.p.wait_exit(), 0);
}

// A live team: its members sit in panes of the test's tmux server, and its
// configuration was written after their session was made.
class LiveTeam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", "alpha", "-x", "80", "-y", "24"}));
    auto pane = tmux_.run({"display-message", "-p", "-t", "=alpha:", "#{pane_id}"});
    ASSERT_TRUE(pane);
    pane_ = *pane;
    home_.write_config("alpha", {{"worker", pane_}, {"lead", pane_}});
    // A team whose member has no pane is not live.
    home_.write_config("ghost", {{"worker", "%999"}});
  }

  json call(const char* method, const json& params) { return host_.call(method, params); }

  PrivateTmux tmux_;
  TeamHome home_;
  std::string pane_;
  ProfileHost host_{team_options(home_.path(), tmux_.dir())};
};

TEST_F(LiveTeam, InboxesAreMergedByTimestampAndAddressedToTheirOwner) {
  ASSERT_TRUE(host_.handshaken());
  // No inboxes yet, no task list yet.
  EXPECT_EQ(call("team_read_messages", {{"teamName", "alpha"}})["result"], json::array());
  EXPECT_EQ(call("team_read_tasks", {{"teamName", "alpha"}})["result"], json::array());

  const std::string inboxes = home_.team_dir("alpha") + "/inboxes/";
  home_.write(inboxes + "worker.json", json::array({{{"from", "lead"}, {"text", "start on the parser"},
                                                      {"timestamp", "2026-12-14T10:00:00.000Z"},
                                                      {"summary", "parser"}, {"to", "someone-else"}},
                                                     {{"from", "lead"}, {"text", "and the tests"},
                                                      {"timestamp", "2026-12-14T10:05:00.000Z"}}})
                                           .dump());
  home_.write(inboxes + "lead.json", json::array({{{"from", "worker"}, {"text", "on it"},
                                                    {"timestamp", "2026-12-14T10:05:00.000Z"}, {"read", true},
                                                    {"color", "green"}}})
                                         .dump());
  auto messages = call("team_read_messages", {{"teamName", "alpha"}});
  json expected = json::array({
      {{"color", ""}, {"from", "lead"}, {"read", false}, {"summary", "parser"}, {"text", "start on the parser"},
       {"timestamp", "2026-12-14T10:00:00.000Z"}, {"to", "worker"}},
      {{"color", "green"}, {"from", "worker"}, {"read", true}, {"summary", ""}, {"text", "on it"},
       {"timestamp", "2026-12-14T10:05:00.000Z"}, {"to", "lead"}},
      {{"color", ""}, {"from", "lead"}, {"read", false}, {"summary", ""}, {"text", "and the tests"},
       {"timestamp", "2026-12-14T10:05:00.000Z"}, {"to", "worker"}},
  });
  EXPECT_EQ(messages["result"], expected) << messages.dump();
  // The same read with no time to run fails at its deadline: one
  // millisecond cannot hold a tmux run.
  auto late = host_.p.response_for(host_.p.send_request("team_read_messages", {{"teamName", "alpha"}}, 1));
  ASSERT_TRUE(late);
  EXPECT_EQ(error_of(late->json), family_error("team_state_error", true, "read_messages"));

  // A linked inbox or one that is a FIFO fails the read at once.
  ASSERT_EQ(::symlink((inboxes + "lead.json").c_str(), (inboxes + "linked.json").c_str()), 0);
  EXPECT_EQ(error_of(call("team_read_messages", {{"teamName", "alpha"}})),
            family_error("team_state_error", true, "read_messages"));
  std::filesystem::remove(inboxes + "linked.json");
  ASSERT_EQ(::mkfifo((inboxes + "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(error_of(call("team_read_messages", {{"teamName", "alpha"}})),
            family_error("team_state_error", true, "read_messages"));
}

TEST_F(LiveTeam, PaneActivityAndTailsOfMembersAndHostOwnedTerminals) {
  ASSERT_TRUE(host_.handshaken());
  ASSERT_TRUE(tmux_.run({"send-keys", "-t", pane_, "-l", "echo member-says-$((6*7))"}));
  ASSERT_TRUE(tmux_.run({"send-keys", "-t", pane_, "Enter"}));
  // The tail is read once the shell has answered, as the companion would.
  json tail;
  for (auto deadline = std::chrono::steady_clock::now() + testkit::kLongWait;
       std::chrono::steady_clock::now() < deadline;) {
    tail = call("companion_capture_tail", {{"tileId", "pane-alpha-worker"}, {"kind", "teamPane"}})["result"];
    if (tail.value("tail", "").find("member-says-42") != std::string::npos) break;
  }
  EXPECT_EQ(tail.value("status", ""), "available") << tail.dump();
  EXPECT_NE(tail.value("tail", "").find("member-says-42"), std::string::npos) << tail.dump();

  auto activity = call("team_get_pane_activity", {{"tileId", "pane-alpha-worker"}});
  ASSERT_EQ(activity.value("ok", false), true) << activity.dump();
  EXPECT_TRUE(activity["result"].contains("currentActivity"));
  EXPECT_TRUE(activity["result"]["state"].is_string());
  // A tile that is no member's is refused by the worker.
  EXPECT_EQ(error_of(call("team_get_pane_activity", {{"tileId", "pane-alpha-nobody"}})),
            family_error("team_state_error", true, "get_pane_activity"));

  // A terminal the host made in tmux is read through its own session.
  ASSERT_EQ(call("pty_create", {{"id", "t1"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", "t1"}})
                .value("ok", false),
            true);
  ASSERT_TRUE(tmux_.run({"send-keys", "-t", "=t1:", "-l", "echo terminal-says-$((6*7))"}));
  ASSERT_TRUE(tmux_.run({"send-keys", "-t", "=t1:", "Enter"}));
  for (auto deadline = std::chrono::steady_clock::now() + testkit::kLongWait;
       std::chrono::steady_clock::now() < deadline;) {
    tail = call("companion_capture_tail", {{"tileId", "t1"}, {"kind", "terminal"}})["result"];
    if (tail.value("tail", "").find("terminal-says-42") != std::string::npos) break;
  }
  EXPECT_NE(tail.value("tail", "").find("terminal-says-42"), std::string::npos) << tail.dump();
  // Once killed, the tile has no tmux session the host owns.
  ASSERT_EQ(call("pty_kill", {{"id", "t1"}}).value("ok", false), true);
  EXPECT_EQ(call("companion_capture_tail", {{"tileId", "t1"}, {"kind", "terminal"}})["result"], kNotHostOwned);
}

TEST_F(LiveTeam, TasksInFileNameOrderOnlyForALiveTeam) {
  ASSERT_TRUE(host_.handshaken());
  home_.write(home_.task_dir("alpha") + "/1.json",
              json{{"id", "1"}, {"subject", "Write the parser"}, {"owner", "worker"}, {"status", "in_progress"},
                   {"blocks", {"2"}}}
                  .dump());
  home_.write(home_.task_dir("alpha") + "/2.json",
              json::array({"2", "Test the parser", "", "pending", json::array(), {"1"}}).dump());
  home_.write(home_.task_dir("ghost") + "/1.json", json{{"id", "1"}, {"status", "pending"}}.dump());

  auto tasks = call("team_read_tasks", json::array({"alpha"}));
  json expected = json::array({
      {{"blockedBy", json::array()}, {"blocks", {"2"}}, {"id", "1"}, {"owner", "worker"}, {"status", "in_progress"},
       {"subject", "Write the parser"}},
      {{"blockedBy", {"1"}}, {"blocks", json::array()}, {"id", "2"}, {"owner", ""}, {"status", "pending"},
       {"subject", "Test the parser"}},
  });
  EXPECT_EQ(tasks["result"], expected) << tasks.dump();
  // Files of a team that is not live are never read.
  EXPECT_EQ(error_of(call("team_read_tasks", {{"teamName", "ghost"}})),
            family_error("team_state_error", true, "read_tasks"));
  // A task with a status the agents never write fails the whole list.
  home_.write(home_.task_dir("alpha") + "/3.json", json{{"id", "3"}, {"status", "done"}}.dump());
  EXPECT_EQ(error_of(call("team_read_tasks", {{"teamName", "alpha"}})),
            family_error("team_state_error", true, "read_tasks"));

  // A task directory that is a link to another team's tasks is not
  // followed: the read fails instead.
  std::filesystem::remove_all(home_.task_dir("alpha"));
  ASSERT_EQ(::symlink(home_.task_dir("ghost").c_str(), home_.task_dir("alpha").c_str()), 0);
  EXPECT_EQ(error_of(call("team_read_tasks", {{"teamName", "alpha"}})),
            family_error("team_state_error", true, "read_tasks"));
}

}  // namespace
