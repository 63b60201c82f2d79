// The pane methods through the built host: a Claude team whose members sit
// in real tmux panes on a server of the test's own, found under a
// temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/team_panes.hpp"
#include "vorlith_core/base64.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using namespace std::chrono_literals;
using testkit::HostProcess;
using testkit::ProfileHost;

json pane_refusal(const char* code, const char* operation, bool retryable = false) {
  return {{"code", code},
          {"message", "Pane terminal operation failed"},
          {"retryable", retryable},
          {"details", {{"operation", operation}}}};
}

json error_of(const json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  return response.value("error", json());
}

testkit::HostOptions options_for(const testkit::TeamPanes& team) {
  auto o = testkit::host_options(team.env());
  o.unset_env = {"TMUX"};
  return o;
}

std::string stream_of(std::uint64_t run_id) { return "pane:" + std::to_string(run_id); }

// The frames of a pane stream, in arrival order, read until `done` holds
// for them; events of other streams are left aside.
template <class Done>
std::vector<json> read_stream_until(HostProcess& p, std::uint64_t run_id, Done done,
                                    std::chrono::milliseconds limit = testkit::kLongWait) {
  std::vector<json> frames;
  auto take = [&](const testkit::Frame& f) {
    if (f.json.value("streamId", "") == stream_of(run_id)) frames.push_back(f.json);
  };
  for (const auto& f : p.events()) take(f);
  std::erase_if(p.events(), [&](const testkit::Frame& f) { return f.json.value("streamId", "") == stream_of(run_id); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(frames)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto f = p.read_frame(left);
    if (!f) break;
    if (f->is_response()) continue;
    if (f->json.value("streamId", "") == stream_of(run_id)) frames.push_back(f->json);
    else p.events().push_back(*f);
  }
  return frames;
}

std::string screen_of(const json& frame) {
  return vorlith_core::base64::decode(frame["payload"]["data"].get<std::string>()).value_or("<invalid base64>");
}

// Read until a pane.output whose screen holds `text`.
std::vector<json> read_screen_with(HostProcess& p, std::uint64_t run_id, const std::string& text) {
  return read_stream_until(p, run_id, [&](const std::vector<json>& frames) {
    return !frames.empty() && frames.back().value("kind", "") == "pane.output" &&
           screen_of(frames.back()).find(text) != std::string::npos;
  });
}

// Everything the stream has sent by the time the host answers one more
// request (frames are written in order, so none can come later unseen).
std::vector<json> stream_so_far(ProfileHost& h, std::uint64_t run_id) {
  EXPECT_TRUE(h.call("host_status").value("ok", false));
  return read_stream_until(h.p, run_id, [](const std::vector<json>&) { return true; });
}

std::size_t count_kind(const std::vector<json>& frames, const std::string& kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(frames, [&](const json& f) { return f.value("kind", "") == kind; }));
}

TEST(PaneMethods, ParamsAndFieldsAreCheckedBeforeAnyWork) {
  testkit::TeamPanes team;
  ProfileHost h(options_for(team));
  ASSERT_TRUE(h.handshaken());
  struct Case {
    const char* method;
    json params;
    json error;
  };
  const std::string twenty(20, '7');
  const json start_invalid = pane_refusal("invalid_params", "start");
  const json keys_invalid = pane_refusal("invalid_params", "send_keys");
  const json stop_invalid = pane_refusal("invalid_params", "stop");
  const std::vector<Case> cases = {
      {"pane_start", {{"tileId", "t"}, {"paneId", "%"}}, start_invalid},
      {"pane_start", {{"tileId", "t"}, {"paneId", "%" + twenty + "1"}}, start_invalid},
      {"pane_start", {{"tileId", "t"}, {"paneId", "17"}}, start_invalid},
      {"pane_start", {{"tileId", "t"}, {"paneId", "%1a"}}, start_invalid},
      {"pane_start", {{"tileId", ""}, {"paneId", "%1"}}, start_invalid},
      {"pane_start", {{"tileId", "a\u007f"}, {"paneId", "%1"}}, start_invalid},
      {"pane_start", {{"tileId", "t"}, {"paneId", 1}}, kContract},
      {"pane_start", {{"tileId", "t"}, {"paneId", "%1"}, {"x", 1}}, kContract},
      {"pane_start", json::array({"t"}), kContract},
      // Well formed: the worker finds no team member for them.
      {"pane_start", {{"tileId", "t"}, {"paneId", "%1"}}, pane_refusal("pane_error", "start")},
      {"pane_start", json::array({"t", "%" + twenty}), pane_refusal("pane_error", "start")},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", ""}}, keys_invalid},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", std::string(65537, 'k')}}, keys_invalid},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", std::string("a\0b", 3)}}, keys_invalid},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 0}, {"data", "ls"}}, keys_invalid},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 1}}, kContract},
      {"pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", std::string(65536, 'k')}},
       pane_refusal("pane_error", "send_keys")},
      {"pane_send_keys", json::array({"t", 1, "\t\u001b"}), pane_refusal("pane_error", "send_keys")},
      {"pane_stop", {{"tileId", "t"}, {"runId", 0}}, stop_invalid},
      {"pane_stop", {{"tileId", "t"}, {"runId", -1}}, kContract},
      {"pane_stop", {{"tileId", "t"}, {"runId", 1.5}}, kContract},
      {"pane_stop", nullptr, kContract},
      {"pane_stop", json::array({"t", 5}), pane_refusal("pane_error", "stop")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(h.call(c.method, c.params)), c.error) << c.method << " " << c.params.dump().substr(0, 80);

  // Only the three names are pane methods; any other is no method at all.
  EXPECT_EQ(error_of(h.call("pane_restart", json::object())),
            (json{{"code", "method_not_found"},
                  {"message", "Host method is not available"},
                  {"retryable", false},
                  {"details", {{"method", "pane_restart"}}}}));
}

TEST(PaneMethods, AFifthRequestWhileFourWorkersRunIsBusy) {
  testkit::TeamPanes team;
  auto options = options_for(team);
  options.env["VORLITH_TEST_HOLD_PANE_WORKERS"] = "1";
  ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) held.push_back(h.p.send_request("pane_stop", {{"tileId", "t"}, {"runId", i + 1}}));
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 4}})["result"], (json{{"entered", true}}));

  // The limit comes before the start's own checks.
  EXPECT_EQ(error_of(h.call("pane_start", {{"tileId", "t"}, {"paneId", "%1"}})),
            pane_refusal("pane_busy", "start", true));
  EXPECT_EQ(error_of(h.call("pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", "x"}})),
            pane_refusal("pane_busy", "send_keys", true));
  EXPECT_EQ(error_of(h.call("pane_stop", {{"tileId", "t"}, {"runId", 9}})), pane_refusal("pane_busy", "stop", true));

  ASSERT_TRUE(h.call("test_latch_release", json::object()).value("ok", false));
  for (const auto& id : held) {
    auto response = h.p.response_for(id);
    ASSERT_TRUE(response);
    EXPECT_EQ(error_of(response->json), pane_refusal("pane_error", "stop"));
  }
}

TEST(PaneMethods, WithoutTheTeamAuthorityOnlyStartsAreUnavailable) {
  testkit::TeamPanes team;
  auto options = options_for(team);
  // A TMUX_TMPDIR that is not absolute keeps the team authority from being
  // built at all.
  options.env["TMUX_TMPDIR"] = "tmp";
  ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  EXPECT_EQ(error_of(h.call("pane_start", {{"tileId", "t"}, {"paneId", "%1"}})),
            pane_refusal("pane_unavailable", "start"));
  // Keys and stops go to the registry, which knows no such run.
  EXPECT_EQ(error_of(h.call("pane_send_keys", {{"tileId", "t"}, {"runId", 1}, {"data", "x"}})),
            pane_refusal("pane_error", "send_keys"));
  EXPECT_EQ(error_of(h.call("pane_stop", {{"tileId", "t"}, {"runId", 1}})), pane_refusal("pane_error", "stop"));
}

// A team "crew": ann's pane prints a line and stays still, bob's runs cat,
// which shows what is typed into it.
class TeamHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = team.open_still_pane("ann", "ready ann");
    bob = team.open_pane("bob", "exec cat");
    team.write_team("crew", {{"ann", ann}, {"bob", bob}});
    host.emplace(options_for(team));
    ASSERT_TRUE(host->handshaken());
  }

  json start(const std::string& tile, const std::string& pane) {
    return host->call("pane_start", {{"tileId", tile}, {"paneId", pane}});
  }

  static inline const std::string kAnn = testkit::TeamPanes::tile_of("crew", "ann");
  static inline const std::string kBob = testkit::TeamPanes::tile_of("crew", "bob");
  testkit::TeamPanes team;
  std::string ann, bob;
  std::optional<ProfileHost> host;
};

TEST_F(TeamHost, AStillPaneIsSentOnceOnItsOwnStream) {
  ASSERT_EQ(start(kAnn, ann)["result"], (json{{"runId", 1}}));
  auto first = read_screen_with(host->p, 1, "ready ann");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front()["seq"], 1);
  EXPECT_EQ(first.front()["kind"], "pane.output");
  EXPECT_EQ(first.front()["payload"]["encoding"], "base64");
  EXPECT_EQ(first.front()["payload"]["runId"], 1);
  EXPECT_EQ(first.front()["payload"]["tileId"], kAnn);

  // Several more looks at the unchanged pane send nothing more.
  ASSERT_EQ(host->call("test_pane_captures", {{"runId", 1}, {"count", 3}})["result"], (json{{"reached", true}}));
  auto rest = stream_so_far(*host, 1);
  EXPECT_EQ(first.size() + rest.size(), 1u);
  EXPECT_EQ(host->call("pane_stop", {{"tileId", kAnn}, {"runId", 1}})["result"], nullptr);
  EXPECT_EQ(count_kind(stream_so_far(*host, 1), "pane.exit"), 0u);
}

TEST_F(TeamHost, ARestartReplacesTheRunQuietlyAndLeavesItsIdStale) {
  ASSERT_EQ(start(kBob, bob)["result"], (json{{"runId", 1}}));
  ASSERT_EQ(host->call("pane_send_keys", {{"tileId", kBob}, {"runId", 1}, {"data", "first"}})["result"], nullptr);
  ASSERT_FALSE(read_screen_with(host->p, 1, "first").empty());

  ASSERT_EQ(start(kBob, bob)["result"], (json{{"runId", 2}}));
  // The old run was over before the new start answered, and said nothing.
  EXPECT_TRUE(stream_so_far(*host, 1).empty());
  EXPECT_EQ(error_of(host->call("pane_stop", {{"tileId", kBob}, {"runId", 1}})), pane_refusal("pane_error", "stop"));
  EXPECT_EQ(error_of(host->call("pane_send_keys", {{"tileId", kBob}, {"runId", 1}, {"data", "x"}})),
            pane_refusal("pane_error", "send_keys"));

  // The live run goes on: what is typed now shows on its own stream.
  ASSERT_EQ(host->call("pane_send_keys", {{"tileId", kBob}, {"runId", 2}, {"data", " second"}})["result"], nullptr);
  auto live = read_screen_with(host->p, 2, "first second");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.front()["seq"], 1);
  EXPECT_EQ(host->call("pane_stop", {{"tileId", kBob}, {"runId", 2}})["result"], nullptr);
  EXPECT_TRUE(stream_so_far(*host, 1).empty());
}

TEST_F(TeamHost, AVanishedPaneEndsItsRunWithOneExit) {
  ASSERT_EQ(start(kAnn, ann)["result"], (json{{"runId", 1}}));
  ASSERT_FALSE(read_screen_with(host->p, 1, "ready ann").empty());
  ASSERT_TRUE(team.tmux({"kill-session", "-t", "=ann"}));
  auto frames = read_stream_until(host->p, 1, [](const std::vector<json>& f) {
    return !f.empty() && f.back().value("kind", "") == "pane.exit";
  });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["payload"], (json{{"runId", 1}, {"tileId", kAnn}}));
  // The run stays until it is stopped, and stopping it says nothing more.
  EXPECT_EQ(host->call("pane_stop", {{"tileId", kAnn}, {"runId", 1}})["result"], nullptr);
  EXPECT_TRUE(stream_so_far(*host, 1).empty());
}

TEST_F(TeamHost, OnlyTheMembersOwnPaneIsAuthorized) {
  EXPECT_EQ(error_of(start(kAnn, bob)), pane_refusal("pane_error", "start"));
  EXPECT_EQ(error_of(start(testkit::TeamPanes::tile_of("crew", "eve"), ann)), pane_refusal("pane_error", "start"));
  // Refused starts leave nothing behind: the next run is the first.
  EXPECT_EQ(start(kAnn, ann)["result"], (json{{"runId", 1}}));
}

}  // namespace
