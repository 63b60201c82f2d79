// The team discovery methods through the built host, with a tmux server of
// the test's own (a private TMUX_TMPDIR) and a temporary home holding team
// configurations.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_methods_support.hpp"
#include "platform/process.hpp"
#include "home_tmux_support.hpp"
#include "testkit/host_fixture.hpp"
#include "team/team_discovery_methods.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_methods_test::kContract;
using vorlith_host::router::parse_session_cwd;
using vorlith_host::router::select_tile_sessions;

// The family's failure when a later try may succeed. Answers are compared with it whole, so a
// missing or extra field fails the test. `operation` is the method's name without its `team_`
// prefix: `team_get_tmux_session_cwd` answers with `get_tmux_session_cwd`.
json discovery_error(const char* operation) {
  return {{"code", "team_discovery_error"},
          {"message", "Team discovery operation failed"},
          {"retryable", true},
          {"details", {{"operation", operation}}}};
}

// A home and a tmux socket directory of the test's own, and the host
// started with them.
class TeamMethods : public host_methods_test::HomeTmuxTest {
 protected:
  // Starts a detached session and returns its pane id, with the line feed taken off so that it can
  // serve as a `-t` target and inside a team configuration. `cwd` must be the path as tmux reports
  // it, symlinks resolved, because the wait below compares the strings exactly; callers with a
  // temporary directory pass its canonical form.
  std::string new_session(const std::string& name, const std::string& cwd = "/") {
    auto run = tmux({"new-session", "-d", "-s", name, "-c", cwd, "-P", "-F", "#{pane_id}", "sleep 600"});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    // tmux reads a pane's directory from its foreground process, which a
    // loaded machine may not have started (or moved into cwd) yet: until
    // then the pane reports no directory or the server's own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Reaching the deadline only ends the wait and fails nothing here; a directory that is still
    // wrong shows in the caller's own expectations.
    for (;;) {
      auto shown = tmux({"display-message", "-p", "-t", run.out, "#{pane_current_path}"});
      if (shown.out == cwd + "\n" || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run.out;
  }
};

TEST_F(TeamMethods, ListsUnroutedTileSessionsOnce) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  // Before any server runs, tmux fails to list: nothing to report.
  EXPECT_EQ(h.call("team_detect_tmux_sessions")["result"], json::array());

  // One name for each reason to be passed over: "shell" lacks the prefix, one holds a space and
  // one is too long. They are left out without failing the listing. `c_str()` keeps the braced
  // list a single type, which the loop needs to deduce it.
  const std::string long_name = "tile-" + std::string(124, 'x');  // 129 bytes
  for (const auto& name : {"tile-a", "shell", "tile-b", "tile-", "tile-with space", long_name.c_str()})
    new_session(name);
  // The terminal's id equals the name of a running session, so the host now routes "tile-b" and
  // the next listing must leave it out.
  ASSERT_EQ(h.call("pty_create", {{"id", "tile-b"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}})["ok"], true);

  auto listed = h.call("team_detect_tmux_sessions", json::array());
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["result"], (json{"tile-", "tile-a"}));

  // Once the terminal is no longer routed its session is listed again.
  ASSERT_EQ(h.call("pty_detach", {{"id", "tile-b"}})["ok"], true);
  EXPECT_EQ(h.call("team_detect_tmux_sessions")["result"], (json{"tile-", "tile-a", "tile-b"}));

  // The empty array above reads as no arguments, but an explicit null does not, nor does a value
  // that carries anything.
  for (const json& params : {json(nullptr), json{{"x", 1}}, json::array({1}), json("s")})
    EXPECT_EQ(h.call("team_detect_tmux_sessions", params)["error"], kContract) << params.dump();
}

// The selection alone, on text as tmux would print it, so that line endings, repeats and the item
// limit can be tried without starting sessions.
TEST(TileSessions, FilterDeduplicateAndBoundTheListing) {
  const std::set<std::string> routed{"tile-b"};
  // Traced line by line: the carriage return is dropped from the first "tile-a", "shell" and
  // "tile" lack the prefix "tile-", the second "tile-a" is a repeat, "tile-b" is routed and the
  // empty line is skipped. The bare prefix "tile-" counts as a name, and "tile-d" counts without a
  // closing line feed. The order of the input is kept.
  auto picked = select_tile_sessions("tile-a\r\nshell\ntile-a\ntile-b\ntile-c\n\ntile-\ntile\ntile-d", routed);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, (std::vector<std::string>{"tile-a", "tile-c", "tile-", "tile-d"}));

  // Exactly 512 lines pass, so the line feed that ends the last one must not count as the start of
  // a 513th.
  std::string lines;
  for (int i = 0; i < 512; ++i) lines += "tile-" + std::to_string(i) + "\n";
  auto full = select_tile_sessions(lines, {});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 512u);
  // A 513th line of any content fails the listing.
  EXPECT_EQ(select_tile_sessions(lines + "shell\n", {}).error(), "tmux session result exceeds the item limit");
  // The byte 0xff never occurs in UTF-8. It fails the whole listing, where a name with a space
  // only drops out of it.
  EXPECT_EQ(select_tile_sessions("tile-\xff\n", {}).error(), "tmux session output is not UTF-8");
}

TEST_F(TeamMethods, AnswersASessionsWorkingDirectory) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  // The temporary directory may be reached through a symlink, while tmux reports the resolved
  // path; without the canonical form the comparison could fail.
  const std::string dir = fs::canonical(tmp_.path()).string();
  // tmux keeps no "." or ":" in a session's name (it writes "_" instead),
  // so the name asked for is the one it keeps.
  new_session("work_1", dir);

  auto cwd = h.call("team_get_tmux_session_cwd", {{"session", "work_1"}});
  ASSERT_EQ(cwd["ok"], true) << cwd.dump();
  EXPECT_EQ(cwd["result"], dir);
  // The same request with its argument given by position.
  EXPECT_EQ(h.call("team_get_tmux_session_cwd", json::array({"work_1"}))["result"], dir);

  EXPECT_EQ(h.call("team_get_tmux_session_cwd", {{"session", "missing"}})["error"],
            discovery_error("get_tmux_session_cwd"));
  for (const json& params : {json{{"session", "work_1"}, {"extra", 1}}, json::array({"a", "b"}),
                             json{{"session", 1}}, json::array(), json(nullptr), json::object()})
    EXPECT_EQ(h.call("team_get_tmux_session_cwd", params)["error"], kContract) << params.dump();
  // These params have the right shape, so they pass the record and are refused for the name
  // itself, with a message of its own and no details: a space, nothing at all, and 129 bytes.
  for (const std::string& bad : std::vector<std::string>{"with space", "", std::string(129, 'a')})
    EXPECT_EQ(h.call("team_get_tmux_session_cwd", {{"session", bad}})["error"],
              (json{{"code", "invalid_params"}, {"message", "tmux session name is invalid"}, {"retryable", false}}))
        << bad;
}

// tmux would take a bare name as the start of a longer one: only the
// session of exactly that name answers.
TEST_F(TeamMethods, ASessionWhoseNameOnlyBeginsWithTheAskedOneDoesNotAnswer) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  const std::string dir = fs::canonical(tmp_.path()).string();
  new_session("tile-12", dir);

  EXPECT_EQ(h.call("team_get_tmux_session_cwd", {{"session", "tile-1"}})["error"],
            discovery_error("get_tmux_session_cwd"));
  // Shows that the session can be reached, so the refusal above comes from the name and not from a
  // tmux that answers nobody.
  EXPECT_EQ(h.call("team_get_tmux_session_cwd", {{"session", "tile-12"}})["result"], dir);
}

TEST_F(TeamMethods, RepeatedParamsKeyKeepsItsLastValue) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  const std::string dir = fs::canonical(tmp_.path()).string();
  new_session("work", dir);
  std::string id = testkit::random_uuid();
  // Written as raw text because a json object holds one value per key and could not carry the
  // repeat. The first value has a space, so reading it instead of the last would give
  // invalid_params.
  h.p.write_frame(R"({"v":3,"id":")" + id +
                  R"(","method":"team_get_tmux_session_cwd","deadlineMs":5000,"params":{"session":"no such",)"
                  R"("session":"work"}})");
  auto r = h.p.response_for(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["result"], dir) << r->payload;
}

TEST(SessionCwd, TakesOneAbsoluteLineWithoutControls) {
  EXPECT_EQ(parse_session_cwd("/srv/app\n").value(), "/srv/app");
  EXPECT_EQ(parse_session_cwd("/srv/app\r\n").value(), "/srv/app");
  EXPECT_EQ(parse_session_cwd("/caf\xc3\xa9").value(), "/caf\xc3\xa9");
  // The limit counts the leading slash: 1 + 4095 = 4096 bytes pass, while 1 + 4096 = 4097 are
  // refused below.
  EXPECT_EQ(parse_session_cwd("/" + std::string(4095, 'a')).value().size(), 4096u);
  for (const std::string& bad :
       std::vector<std::string>{"", "\n", "relative/dir\n", "/with\ttab\n", "/del\x7f", "/" + std::string(4096, 'a')})
    EXPECT_EQ(parse_session_cwd(bad).error(), "tmux cwd output is invalid") << bad;
  EXPECT_EQ(parse_session_cwd("/\xff\n").error(), "tmux cwd output is not UTF-8");
}

TEST_F(TeamMethods, ListsLiveClaudeTeamsWithSortedKeys) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  EXPECT_EQ(h.call("team_detect_claude_teams")["result"], json::array());
  std::string pane = new_session("lead");
  const std::string config = fs::path(home()) / ".claude" / "teams" / "crew" / "config.json";
  // Both members name the same live pane and differ in `isActive`, which "idle" lacks; only "lead"
  // is expected back. Fields that the configuration leaves out are answered as empty strings.
  testkit::write_file(config, json{{"name", "crew"},
                                   {"description", "ships"},
                                   {"members",
                                    {{{"name", "lead"}, {"tmuxPaneId", pane}, {"backendType", "tmux"},
                                      {"isActive", true}},
                                     {{"name", "idle"}, {"tmuxPaneId", pane}, {"backendType", "tmux"}}}}}
                                  .dump());
  auto teams = h.call("team_detect_claude_teams", json::array());
  ASSERT_EQ(teams["ok"], true) << teams.dump();
  const std::string expected =
      R"([{"description":"ships","leadAgentId":"","members":[{"agentId":"","backendType":"tmux","color":"",)"
      R"("cwd":"","isActive":true,"name":"lead","tmuxPaneId":")" +
      pane + R"("}],"name":"crew"}])";
  EXPECT_EQ(teams["result"].dump(), expected);
  // Parsing sorts an object's keys, so the comparison above cannot tell in which order the host
  // wrote them. The raw payload can.
  auto raw = h.p.send_request("team_detect_claude_teams");
  auto frame = h.p.response_for(raw);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->payload.find(R"("result":)" + expected), std::string::npos) << frame->payload;

  // A FIFO in the config's place fails the request at once.
  fs::remove(config);
  // Opening a FIFO to read normally blocks until a writer comes, and none does here. The old file
  // has to go first, since mkfifo fails on a path that exists.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(h.call("team_detect_claude_teams")["error"], discovery_error("detect_claude_teams"));
  // The answer carries only the general message; the cause is found on the host's stderr.
  EXPECT_TRUE(h.p.wait_for_stderr(
      "Bounded Team discovery failed for detect_claude_teams: Claude team config is not a regular file"));
}

TEST_F(TeamMethods, ThirdRequestWhileTwoRunIsBusy) {
  testkit::ProfileHost h(options({{"VORLITH_TEST_HOLD_TEAM_DISCOVERY", "1"}}));
  ASSERT_TRUE(h.handshaken());
  std::string first = h.p.send_request("team_detect_claude_teams");
  std::string second = h.p.send_request("team_detect_tmux_sessions");
  // Both requests must be held before the third is sent, or it might find a free place. They are
  // different methods, which shows that the limit of two is shared by the family.
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 2}})["result"], (json{{"entered", true}}));
  EXPECT_EQ(h.call("team_get_tmux_session_cwd", {{"session", "work"}})["error"],
            (json{{"code", "team_discovery_busy"},
                  {"message", "Too many Team discovery requests are in progress"},
                  {"retryable", true},
                  {"details", {{"operation", "get_tmux_session_cwd"}}}}));
  // A params error is still answered as such while the family is full.
  EXPECT_EQ(h.call("team_detect_claude_teams", nullptr)["error"], kContract);
  EXPECT_EQ(h.call("test_latch_release")["ok"], true);
  // With no team configuration and no tmux server, both held requests end in an empty list once
  // released.
  for (const auto& id : {first, second}) {
    auto r = h.p.response_for(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["result"], json::array()) << r->payload;
  }
}

// A stopped tmux server never answers, so only the worker's deadline ends
// the run; the deadline is the request's, capped at two seconds.
TEST_F(TeamMethods, AStuckTmuxIsEndedByTheDeadline) {
  testkit::ProfileHost h(options());
  ASSERT_TRUE(h.handshaken());
  new_session("tile-x");
  auto pid = tmux({"display-message", "-p", "#{pid}"}).out;
  pid_t server = static_cast<pid_t>(std::stol(pid));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Resumes the server however the test ends, including an early return from a failed ASSERT.
  // Until then it can answer no tmux command, the fixture's own included.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};

  // The home holds no team, yet the request still waits on tmux and ends at its own 300 ms.
  std::string quick = h.p.send_request("team_detect_claude_teams", json::object(), 300);
  auto answer = h.p.response_for(quick);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["error"], discovery_error("detect_claude_teams"));
  EXPECT_TRUE(h.p.wait_for_stderr(
      "Bounded Team discovery failed for detect_claude_teams: tmux discovery deadline exceeded"));
  // Eleven minutes asked for; the answer still comes within the test's
  // minute.
  std::string id = h.p.send_request("team_detect_tmux_sessions", json::object(), 660'000);
  auto capped = h.p.response_for(id, testkit::kLongWait);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->json["error"], discovery_error("detect_tmux_sessions"));
}

TEST_F(TeamMethods, AnUnpinnableHomeLeavesTheFamilyUnavailable) {
  // The link needs a real directory to lead to, so that the refusal comes from the home being a
  // symlink and not from a missing one.
  fs::create_directories(home());
  const std::string linked = tmp_.path() + "/linked-home";
  fs::create_directory_symlink(home(), linked);
  testkit::ProfileHost h(options({{"HOME", linked}}));
  ASSERT_TRUE(h.handshaken());
  // Listing tmux sessions is refused as well, though the handshake succeeded. Here `retryable` is
  // false, unlike in `discovery_error`, so the expected answer is spelled out.
  for (const auto& [method, operation] : {std::pair{"team_detect_tmux_sessions", "detect_tmux_sessions"},
                                          std::pair{"team_detect_claude_teams", "detect_claude_teams"}}) {
    auto error = h.call(method)["error"];
    EXPECT_EQ(error, (json{{"code", "team_discovery_error"},
                           {"message", "Team discovery operation failed"},
                           {"retryable", false},
                           {"details", {{"operation", operation}}}}));
  }
  EXPECT_TRUE(h.p.wait_for_stderr("Team discovery authority is unavailable: "));
}

}  // namespace
