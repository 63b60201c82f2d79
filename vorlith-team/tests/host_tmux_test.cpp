// Port roots and scrollback of host-owned tmux sessions, against a tmux
// server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host_session.hpp"
#include "team_pane_fixture.hpp"
#include "vorlith_team/host_tmux.hpp"

namespace {

using team_pane_test::new_incarnation;
using team_pane_test::supervision;
using team_pane_test::TeamPaneTest;
using vorlith_team::discovery::capture_host_scrollback;
using vorlith_team::discovery::host_port_roots;
using vorlith_team::discovery::is_host_session_name;
using vorlith_team::discovery::is_incarnation_id;
using vorlith_team::discovery::host_session::parse_port_roots;

// Letters, digits and the marks "-", ".", ":", "@" and "_" pass in a session name, up to 128
// bytes. Spaces, quotes, "$", ";" and "/" do not, nor does a letter outside ASCII.
TEST(HostSessionIdentity, NamesAndIncarnations) {
  EXPECT_TRUE(is_host_session_name("tile-1.a:b@c_d"));
  EXPECT_TRUE(is_host_session_name(std::string(128, 'a')));
  EXPECT_FALSE(is_host_session_name(std::string(129, 'a')));
  EXPECT_FALSE(is_host_session_name(""));
  for (const char* bad : {"has space", "semi;colon", "quote'", "dollar$", "caf\u00e9", "slash/"})
    EXPECT_FALSE(is_host_session_name(bad)) << bad;

  EXPECT_TRUE(is_incarnation_id("0f0e0d0c-0000-4000-8000-00000000abcd"));
  EXPECT_TRUE(is_incarnation_id("0F0E0D0C-0000-4000-8000-00000000ABCD"));
  // In turn: one digit short, one digit too many, the first hyphen one place late with the total
  // length still 36, a letter that is no hex digit, and a space where a hyphen belongs. Length
  // alone would let the last three through.
  for (const char* bad : {"0f0e0d0c-0000-4000-8000-00000000abc", "0f0e0d0c-0000-4000-8000-00000000abcde",
                          "0f0e0d0c0-000-4000-8000-00000000abcd", "0f0e0d0c-0000-4000-8000-00000000abcg",
                          "0f0e0d0c 0000-4000-8000-00000000abcd"})
    EXPECT_FALSE(is_incarnation_id(bad)) << bad;
}

TEST(ParsePortRoots, SortsDeduplicatesAndBounds) {
  struct Case {
    const char* name;
    std::string output;
    std::expected<std::vector<std::uint32_t>, std::string> expected;
  };
  std::string sixty_four, sixty_five;
  // The values run through 1 to 10 over and over (i = 9 gives 10, i = 10 gives 1), so 64 lines
  // hold only ten different PIDs.
  for (int i = 1; i <= 64; ++i) sixty_four += std::to_string(i % 10 + 1) + "\n";
  // The 65th line repeats a PID that is already there. The limit thus has to count lines as they
  // come in, not the PIDs left after removing duplicates.
  sixty_five = sixty_four + "3\n";
  const std::string invalid = "tmux returned an invalid pane PID";
  const std::string limit = "tmux pane PID result exceeds the safety limit";
  // The two messages mark different failures: text that is no unsigned 32-bit number is invalid,
  // while too many lines or a zero exceed the limit. Wholly empty output is an empty list, yet an
  // empty line between two PIDs is invalid. 4294967295 is the last value that fits; one more is
  // invalid.
  const Case cases[] = {
      {"sorted without duplicates", "512\n77\n512\n", std::vector<std::uint32_t>{77, 512}},
      {"empty output", "", std::vector<std::uint32_t>{}},
      {"white space, plus sign, CRLF, no final newline", " 10 \r\n+9\n8", std::vector<std::uint32_t>{8, 9, 10}},
      {"largest 32-bit value", "4294967295\n", std::vector<std::uint32_t>{4294967295u}},
      {"64 lines with repeats", sixty_four, std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"65 lines with repeats", sixty_five, std::unexpected(limit)},
      {"zero is over the limit, not invalid", "5\n0\n", std::unexpected(limit)},
      {"blank line in the middle", "5\n\n6\n", std::unexpected(invalid)},
      {"too large", "4294967296\n", std::unexpected(invalid)},
      {"negative", "-5\n", std::unexpected(invalid)},
      {"text", "12a\n", std::unexpected(invalid)},
      {"sign alone", "+\n", std::unexpected(invalid)},
      {"marker text", "__VORLITH_PORT_ROOTS_UNAVAILABLE__\n", std::unexpected(invalid)},
  };
  // Whole results are compared, so a case fails on a wrong error text just as on a wrong list.
  for (const auto& c : cases) EXPECT_EQ(parse_port_roots(c.output), c.expected) << c.name;
}

using HostTmuxTest = TeamPaneTest;

TEST_F(HostTmuxTest, InvalidIdentityIsRefusedBeforeTmuxRuns) {
  auto cancelled = supervision();
  cancelled.cancel->store(true);
  const std::string good = new_incarnation();
  struct Case {
    std::string session;
    std::string incarnation;
  };
  // Each case spoils one half of the identity and leaves the other valid, so neither half can go
  // unchecked behind the other.
  const Case cases[] = {
      {"bad name", good},
      {"", good},
      {"host", good.substr(1)},
      {"host", good + "0"},
      {"host", "0f0e0d0c0-000-4000-8000-00000000abcd"},
  };
  for (const auto& c : cases) {
    // A set cancel flag would be reported if the identity were checked later.
    EXPECT_EQ(host_port_roots(authority(), c.session, c.incarnation, cancelled).error(),
              "Host-owned tmux session identity is invalid");
    EXPECT_EQ(capture_host_scrollback(authority(), c.session, c.incarnation, cancelled).error(),
              "Host-owned tmux session identity is invalid");
  }
}

TEST_F(HostTmuxTest, CancelledOrExpiredBeforeStart) {
  auto cancelled = supervision();
  cancelled.cancel->store(true);
  const std::string incarnation = new_incarnation();
  // Both calls get the same valid identity and the same flag; the text names the operation that
  // was stopped.
  EXPECT_EQ(host_port_roots(authority(), "host", incarnation, cancelled).error(), "terminal port roots cancelled");
  EXPECT_EQ(capture_host_scrollback(authority(), "host", incarnation, cancelled).error(),
            "terminal scrollback cancelled");
  // A null flag means that nobody can cancel, so the deadline alone ends the call. It is set to
  // the present moment and has been reached by the time either check looks at it.
  vorlith_team::DiscoverySupervision expired{nullptr, vorlith_team::Clock::now()};
  EXPECT_EQ(host_port_roots(authority(), "host", incarnation, expired).error(),
            "terminal port roots deadline exceeded");
  EXPECT_EQ(capture_host_scrollback(authority(), "host", incarnation, expired).error(),
            "terminal scrollback deadline exceeded");
}

TEST_F(HostTmuxTest, WithoutTmuxAtStartTheChecksAreUnavailable) {
  // Only the home path is filled in and tmux stays empty, the state an authority has when no
  // executable was found. Identity and supervision are valid, which leaves the missing tmux as the
  // only reason to fail.
  vorlith_team::TeamAuthority without_tmux;
  without_tmux.home_path = authority().home_path;
  const std::string incarnation = new_incarnation();
  EXPECT_EQ(host_port_roots(without_tmux, "host", incarnation, supervision()).error(), "tmux is unavailable");
  EXPECT_EQ(capture_host_scrollback(without_tmux, "host", incarnation, supervision()).error(),
            "tmux is unavailable");
}

TEST_F(HostTmuxTest, PortRootsAreThePanesOfTheHostsOwnSession) {
  const std::string incarnation = new_incarnation();
  new_session("host-1", "sleep 600", incarnation);
  // The "=" makes tmux match the session name exactly, and -d leaves the first pane active. The
  // second pane gives the result more than one PID to sort.
  tmux({"split-window", "-t", "=host-1:", "-d", "sleep 600"});
  std::vector<std::uint32_t> expected;
  // The expected PIDs come from tmux directly. They are sorted because host_port_roots returns
  // them in ascending order, while list-panes goes by position.
  for (const auto& line : team_pane_test::split_lines(tmux({"list-panes", "-t", "=host-1:", "-F", "#{pane_pid}"})))
    expected.push_back(static_cast<std::uint32_t>(std::stoul(line)));
  std::ranges::sort(expected);
  // Makes sure that the split took place; with a single pane the comparison below would say
  // little.
  ASSERT_EQ(expected.size(), 2u);

  auto roots = host_port_roots(authority(), "host-1", incarnation, supervision());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_EQ(*roots, expected);

  // Upper-case hex is a valid identity; tmux compares texts, so it is
  // simply another incarnation here.
  std::string upper = incarnation;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The upper-case text has a valid shape, so the failure is the one for a session that was not
  // found and not the one for an invalid identity.
  EXPECT_EQ(host_port_roots(authority(), "host-1", upper, supervision()).error(),
            "Host-owned tmux port roots are unavailable");
}

TEST_F(HostTmuxTest, ASessionRecreatedByOthersYieldsNothing) {
  const std::string recorded = new_incarnation();
  // Another session keeps the server up: killing its only session makes tmux
  // exit, and the next new-session could meet the server shutting down.
  new_session("keeper");
  new_session("host-2", "echo secret-text; sleep 600", recorded);
  tmux({"kill-session", "-t", "=host-2:"});
  // Same name, same command, another incarnation. A lookup by name alone would hand over the
  // output of a session the host did not start.
  new_session("host-2", "echo secret-text; sleep 600", new_incarnation());

  // The two calls answer differently here: port roots fail with an error, while scrollback
  // succeeds and holds no lines.
  EXPECT_EQ(host_port_roots(authority(), "host-2", recorded, supervision()).error(),
            "Host-owned tmux port roots are unavailable");
  auto scrollback = capture_host_scrollback(authority(), "host-2", recorded, supervision());
  ASSERT_TRUE(scrollback.has_value()) << scrollback.error();
  EXPECT_FALSE(scrollback->has_value());

  // A session without any incarnation, and a name that no longer exists.
  new_session("host-3");
  // value() throws if the call failed, so these lines accept only a successful answer without
  // lines, never an error.
  EXPECT_FALSE(capture_host_scrollback(authority(), "host-3", recorded, supervision()).value().has_value());
  EXPECT_FALSE(capture_host_scrollback(authority(), "gone", recorded, supervision()).value().has_value());
}

// Without an exact match tmux takes a target as a prefix, so "host" would find "host-long". The
// incarnation is the right one, which means that only the name can cause the refusal.
TEST_F(HostTmuxTest, APrefixOfASessionNameDoesNotMatchIt) {
  const std::string incarnation = new_incarnation();
  new_session("host-long", "sleep 600", incarnation);
  EXPECT_EQ(host_port_roots(authority(), "host", incarnation, supervision()).error(),
            "Host-owned tmux port roots are unavailable");
  EXPECT_FALSE(capture_host_scrollback(authority(), "host", incarnation, supervision()).value().has_value());
  // The full name works with the same incarnation, so the refusals above were not caused by a
  // session that had failed to start.
  EXPECT_TRUE(host_port_roots(authority(), "host-long", incarnation, supervision()).has_value());
}

TEST_F(HostTmuxTest, ScrollbackIsTheLastThousandCleanedLines) {
  const std::string incarnation = new_incarnation();
  // The signal is sent only after seq has written its last line, and the sleep keeps the pane open
  // for the captures.
  new_session("host-4", "seq -f '%g end' 1 1200; tmux wait-for -S host-4-ready; sleep 600", incarnation);
  wait_for("host-4-ready");
  // The signal tells that the shell is done, not that tmux has read the pane's output. Waiting for
  // the last number to appear closes that gap.
  ASSERT_TRUE(pane_shows("=host-4:", "1200"));

  auto scrollback = capture_host_scrollback(authority(), "host-4", incarnation, supervision());
  ASSERT_TRUE(scrollback.has_value()) << scrollback.error();
  ASSERT_TRUE(scrollback->has_value());
  const auto& lines = **scrollback;
  ASSERT_EQ(lines.size(), 1000u);

  // The same range captured directly holds more lines (1,000 of history
  // and the visible pane); the check keeps its last 1,000.
  auto direct = team_pane_test::split_lines(capture("=host-4:", "-1000"));
  // If the direct capture held no more than 1,000 lines, this test could not tell keeping the last
  // ones from keeping them all.
  ASSERT_GT(direct.size(), 1000u);
  direct.erase(direct.begin(), direct.end() - 1000);
  EXPECT_EQ(lines, direct);
  // Whole lines are compared, so "1 end" is not found inside "201 end". The newest line must be
  // there and the oldest must have dropped out.
  EXPECT_NE(std::ranges::find(lines, "1200 end"), lines.end());
  EXPECT_EQ(std::ranges::find(lines, "1 end"), lines.end());
}

}  // namespace
