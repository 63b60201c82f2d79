// Judging a pane by its last line, and the tail text the companion shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "team_pane_fixture.hpp"
#include "vorlith_team/pane_activity.hpp"

namespace {

using vorlith_team::PaneActivity;
using vorlith_team::discovery::capture_tail_text;
using vorlith_team::team_state::classify_pane_activity;
using vorlith_team::team_state::pane_activity_json;
using vorlith_team::team_state::tail_result;

TEST(ClassifyPaneActivity, JudgesOnlyTheLastNonEmptyLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string state;
    std::string activity;
  };
  const std::string sixty = "make -C build all && ctest --output-on-failure -j8 --timeout";
  ASSERT_EQ(sixty.size(), 60u);
  const Case cases[] = {
      {"empty pane", "", "idle", ""},
      {"only blank lines", "\n   \n\t\n", "idle", ""},
      {"approval after a running command", "$ make\nBash(make)\n  Allow once  \n\n", "waiting", "Waiting for approval"},
      {"bypass permissions", "\u23F5\u23F5 bypass permissions on", "waiting", "Waiting for approval"},
      {"allow always", "2. Allow always", "waiting", "Waiting for approval"},
      {"approval wins over an edit", "Edit file.c? (y/n)", "waiting", "Waiting for approval"},
      {"stopped comes first", "Saut for 3s (y/n)", "stopped", "Saut for 3s (y/n)"},
      {"stopped needs both words", "Saut", "working", ""},
      {"editing a nested path", "editing src/team/pane.cpp", "working", "editing: pane.cpp"},
      {"Edit with a path", "\u23FA Edit include/a.hpp", "working", "editing: a.hpp"},
      {"Edit needs the space after it", "\u23FA Edit(include/a.hpp)", "working", ""},
      {"edit without a file", "Edit something", "working", ""},
      {"reading a file", "Read \"notes.md\",", "working", "reading: notes.md"},
      {"read without a file", "Read the docs", "working", ""},
      {"reading wins over running", "reading running.log", "working", "reading: running.log"},
      {"prompt with a long command", "$ " + sixty, "working", "running: " + sixty.substr(0, 40)},
      {"repeated prompt markers", "$ $ ls -la", "working", "running: ls -la"},
      {"Bash tool call", "Bash(git status)", "working", "running: Bash(git status)"},
      {"running word", "   running tests   ", "working", "running: running tests"},
      {"idle prompt", "output\n\u276F", "idle", ""},
      {"idle prompt with text", "\u276F type here", "idle", ""},
      {"anything else", "Thinking\u2026", "working", ""},
      {"earlier lines do not matter", "Allow once\nplain words", "working", ""},
      {"carriage returns are line breaks", "Allow once\r\nplain\r\n", "working", ""},
  };
  for (const auto& c : cases) {
    PaneActivity activity = classify_pane_activity(c.text);
    EXPECT_EQ(activity.state, c.state) << c.name;
    EXPECT_EQ(activity.current_activity, c.activity) << c.name;
  }
}

TEST(ClassifyPaneActivity, StoppedDescriptionKeepsAtMost512Characters) {
  std::string line = "Saut for ";
  while (line.size() < 600) line += "\u00e9";
  PaneActivity activity = classify_pane_activity(line);
  EXPECT_EQ(activity.state, "stopped");
  EXPECT_EQ(activity.current_activity, line.substr(0, 9 + 2 * (512 - 9)));
}

TEST(PaneActivityJson, KeysInAscendingOrder) {
  EXPECT_EQ(pane_activity_json({"working", "reading: a.c"}).dump(),
            R"({"currentActivity":"reading: a.c","state":"working"})");
}

TEST(TailResult, TextOrUnavailable) {
  EXPECT_EQ(tail_result(std::string("a\nb")).dump(), R"({"status":"available","tail":"a\nb"})");
  EXPECT_EQ(tail_result(std::string()).dump(), R"({"status":"available","tail":""})");
  EXPECT_EQ(tail_result(std::unexpected(std::string("secret failure"))).dump(),
            R"({"reason":"capture-unavailable","status":"unavailable"})");
}

TEST(CaptureTailText, TrimsBlankEdgesAndKeepsTheLastFortyLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string tail;
  };
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "line " + std::to_string(i) + "\n";
  std::string last_forty;
  for (int i = 11; i <= 50; ++i) last_forty += (i == 11 ? "" : "\n") + ("line " + std::to_string(i));
  const Case cases[] = {
      {"empty capture", "", ""},
      {"only blank lines", "\n  \n\n", ""},
      {"trailing white space and blank edges", "\n\n  first  \n\nsecond\t\n   \n\n", "  first\n\nsecond"},
      {"escape sequences cleaned", "\x1b[32mok\x1b[0m\r\n", "ok"},
      {"last forty lines", fifty, last_forty},
      {"blank lines at the end are not counted", fifty + "\n\n\n\n\n", last_forty},
  };
  for (const auto& c : cases) {
    auto tail = capture_tail_text(c.bytes);
    ASSERT_TRUE(tail.has_value()) << c.name << ": " << tail.error();
    EXPECT_EQ(*tail, c.tail) << c.name;
  }
  auto bad = capture_tail_text("\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "tmux capture output is not UTF-8");
}

TEST(CaptureTailText, KeepsAtMost4000Utf16UnitsFromTheEnd) {
  std::string line;
  for (int i = 0; i < 5000; ++i) line.push_back(static_cast<char>('a' + i % 26));
  auto tail = capture_tail_text(line);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, line.substr(1000));

  // Characters outside the Basic Multilingual Plane count two units each.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\U0001F600";
  tail = capture_tail_text("x" + wide);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, wide.substr(wide.size() - 2000 * 4));

  // An odd budget left for a wide character: it is not split, the cut
  // falls after it.
  tail = capture_tail_text(wide.substr(0, 4) + std::string(3999, 'b'));
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, std::string(3999, 'b'));
}

using team_pane_test::new_incarnation;
using team_pane_test::supervision;
using team_pane_test::TeamPaneTest;
using vorlith_team::team_state::get_pane_activity;
using vorlith_team::team_state::team_pane_tail;
using vorlith_team::team_state::team_pane_tail_text;
using vorlith_team::team_state::terminal_tail;
using vorlith_team::team_state::terminal_tail_text;

const nlohmann::json kUnavailable = {{"reason", "capture-unavailable"}, {"status", "unavailable"}};

class TeamPaneActivityTest : public TeamPaneTest {
 protected:
  // A member pane whose last line asks for approval after a command ran.
  void start_member() {
    new_session("gamma-agent",
                "printf '$ make\\nBash(make)\\n\\033[1mAllow once\\033[0m\\n'; "
                "tmux wait-for -S gamma-ready; sleep 600");
    pane_ = pane_id("gamma-agent");
    write_team("gamma", {{"agent", pane_}});
    wait_for("gamma-ready");
    ASSERT_TRUE(pane_shows(pane_, "Allow once"));
  }
  std::string pane_;
};

TEST_F(TeamPaneActivityTest, ActivityOfAnAuthorizedMemberPane) {
  start_member();
  auto activity = get_pane_activity(authority(), "pane-gamma-agent", supervision());
  ASSERT_TRUE(activity.has_value()) << activity.error();
  EXPECT_EQ(activity->state, "waiting");
  EXPECT_EQ(activity->current_activity, "Waiting for approval");

  EXPECT_EQ(get_pane_activity(authority(), "pane-gamma-nobody", supervision()).error(),
            "Claude team tile is not uniquely authorized");
  auto cancelled = supervision();
  cancelled.cancel->store(true);
  EXPECT_EQ(get_pane_activity(authority(), "pane-gamma-agent", cancelled).error(),
            "Claude team pane activity cancelled");
}

TEST_F(TeamPaneActivityTest, TailOfAnAuthorizedMemberPane) {
  start_member();
  auto tail = team_pane_tail_text(authority(), "pane-gamma-agent", supervision());
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ(*tail, "$ make\nBash(make)\nAllow once");
  EXPECT_EQ(team_pane_tail(authority(), "pane-gamma-agent", supervision()),
            nlohmann::json({{"status", "available"}, {"tail", *tail}}));

  EXPECT_EQ(team_pane_tail(authority(), "pane-gamma-nobody", supervision()), kUnavailable);
  auto cancelled = supervision();
  cancelled.cancel->store(true);
  EXPECT_EQ(team_pane_tail_text(authority(), "pane-gamma-agent", cancelled).error(),
            "Companion Team pane tail cancelled");
}

TEST_F(TeamPaneActivityTest, TailOfAHostOwnedTerminal) {
  const std::string incarnation = new_incarnation();
  new_session("tile-7", "seq -f 'out %g' 1 150; printf '\\n\\n\\n'; tmux wait-for -S tile-7-ready; sleep 600",
              incarnation);
  wait_for("tile-7-ready");
  ASSERT_TRUE(pane_shows("=tile-7:", "out 150"));

  auto tail = terminal_tail_text(authority(), "tile-7", incarnation, supervision());
  ASSERT_TRUE(tail.has_value()) << tail.error();
  std::string expected;
  for (int i = 111; i <= 150; ++i) expected += (i == 111 ? "out " : "\nout ") + std::to_string(i);
  EXPECT_EQ(*tail, expected);
  EXPECT_EQ(terminal_tail(authority(), "tile-7", incarnation, supervision())["status"], "available");

  // Another generation under the same name, a missing session and a bad
  // identity are all only unavailable.
  EXPECT_EQ(terminal_tail_text(authority(), "tile-7", new_incarnation(), supervision()).error(),
            "Host-owned tmux capture failed");
  EXPECT_EQ(terminal_tail(authority(), "tile-7", new_incarnation(), supervision()), kUnavailable);
  EXPECT_EQ(terminal_tail(authority(), "tile-8", incarnation, supervision()), kUnavailable);
  EXPECT_EQ(terminal_tail_text(authority(), "tile-7", incarnation.substr(1), supervision()).error(),
            "Host-owned tmux session identity is invalid");
  EXPECT_EQ(terminal_tail(authority(), "tile 7", incarnation, supervision()), kUnavailable);

  auto cancelled = supervision();
  cancelled.cancel->store(true);
  EXPECT_EQ(terminal_tail_text(authority(), "tile-7", incarnation, cancelled).error(),
            "Companion terminal tail cancelled");
  vorlith_team::TeamAuthority without_tmux{authority().home_path, std::nullopt, authority().anchor};
  EXPECT_EQ(terminal_tail_text(without_tmux, "tile-7", incarnation, supervision()).error(), "tmux is unavailable");
}

}  // namespace
