// Leases on team members' panes, proven by a fresh team discovery against a
// tmux server and a home directory of the test's own.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "team_pane_fixture.hpp"
#include "vorlith_team/pane_authorization.hpp"

namespace {

using team_pane_test::TeamPaneTest;
using vorlith_team::Clock;
using vorlith_team::PaneLease;
using vorlith_team::discovery::authorize_team_pane;
using vorlith_team::discovery::authorize_team_tile;
using vorlith_team::discovery::capture_pane_authorized;
using vorlith_team::discovery::member_tile_id;
using vorlith_team::discovery::send_keys_authorized;

Clock::time_point soon() { return Clock::now() + team_pane_test::kLongWait; }

// A lease lives two seconds, and a busy machine can spend that between two
// steps of one test. Where the subject is what runs under a lease, not how
// long it lasts (the tests of granting and of expiry see to that), the test
// keeps it in force for its own long wait.
PaneLease kept_in_force(PaneLease lease) {
  lease.expiry = soon();
  return lease;
}

TEST(MemberTileId, BuiltOnlyFromSafeNames) {
  EXPECT_EQ(member_tile_id("alpha", "worker-1"), "pane-alpha-worker-1");
  EXPECT_EQ(member_tile_id("alpha", ""), "pane-alpha-");
  EXPECT_EQ(member_tile_id("alpha", "caf\u00e9 \u0085"), "pane-alpha-caf\u00e9 \u0085");
  EXPECT_EQ(member_tile_id("alpha", std::string(512, 'm')).value_or("").size(), 11u + 512u);
  EXPECT_FALSE(member_tile_id("alpha", std::string(513, 'm')));
  EXPECT_FALSE(member_tile_id("alpha", "tab\there"));
  EXPECT_FALSE(member_tile_id("alpha", "del\x7f"));
  EXPECT_FALSE(member_tile_id("..", "worker"));
  EXPECT_FALSE(member_tile_id("a/b", "worker"));
  EXPECT_FALSE(member_tile_id("", "worker"));
}

class PaneAuthorizationTest : public TeamPaneTest {
 protected:
  // A live team "alpha" with one member whose pane runs `cat`, so typed
  // text shows in the pane as the terminal echoes it.
  void start_alpha() {
    new_session("alpha-worker", "cat");
    worker_pane_ = pane_id("alpha-worker");
    new_session("other");
    other_pane_ = pane_id("other");
    write_team("alpha", {{"worker", worker_pane_}});
  }
  std::string worker_pane_;
  std::string other_pane_;
};

TEST_F(PaneAuthorizationTest, ExactlyOneMatchingMemberGetsALease) {
  start_alpha();
  const auto before = Clock::now();
  auto lease = authorize_team_pane(authority(), "pane-alpha-worker", worker_pane_, soon());
  const auto after = Clock::now();
  ASSERT_TRUE(lease.has_value()) << lease.error();
  EXPECT_EQ(lease->tile_id, "pane-alpha-worker");
  EXPECT_EQ(lease->pane_id, worker_pane_);
  EXPECT_EQ(lease->home_path, authority().home_path);
  EXPECT_EQ(lease->tmux.executable_path, authority().tmux->executable_path);
  EXPECT_GE(lease->expiry, before + std::chrono::seconds(2));
  EXPECT_LE(lease->expiry, after + std::chrono::seconds(2));

  auto tile = authorize_team_tile(authority(), "pane-alpha-worker", soon());
  ASSERT_TRUE(tile.has_value()) << tile.error();
  EXPECT_EQ(tile->pane_id, worker_pane_);
}

TEST_F(PaneAuthorizationTest, NoMatchingMemberIsRefused) {
  start_alpha();
  EXPECT_EQ(authorize_team_pane(authority(), "pane-alpha-worker", other_pane_, soon()).error(),
            "Claude team pane is not uniquely authorized");
  EXPECT_EQ(authorize_team_pane(authority(), "pane-alpha-nobody", worker_pane_, soon()).error(),
            "Claude team pane is not uniquely authorized");
  EXPECT_EQ(authorize_team_tile(authority(), "pane-alpha-nobody", soon()).error(),
            "Claude team tile is not uniquely authorized");
}

TEST_F(PaneAuthorizationTest, AMemberWhoseSessionIsNewerThanTheConfigIsRefused) {
  start_alpha();
  // The configuration predates the member's tmux session by an hour.
  const auto config = home() / ".claude" / "teams" / "alpha" / "config.json";
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimes(config.c_str(), times), 0);
  EXPECT_EQ(authorize_team_pane(authority(), "pane-alpha-worker", worker_pane_, soon()).error(),
            "Claude team pane is not uniquely authorized");
  EXPECT_EQ(authorize_team_tile(authority(), "pane-alpha-worker", soon()).error(),
            "Claude team tile is not uniquely authorized");
}

TEST_F(PaneAuthorizationTest, TwoMembersSharingATileIdAreRefused) {
  new_session("s1");
  new_session("s2");
  new_session("s3");
  const std::string p1 = pane_id("s1"), p2 = pane_id("s2"), p3 = pane_id("s3");
  // "pane-x-y-z" belongs to both x/y-z and x-y/z; "pane-twins-w" to two
  // members of one name.
  write_team("x", {{"y-z", p1}});
  write_team("x-y", {{"z", p2}});
  write_team("twins", {{"w", p3}, {"w", p3}});
  for (const char* tile : {"pane-x-y-z", "pane-twins-w"})
    EXPECT_EQ(authorize_team_tile(authority(), tile, soon()).error(), "Claude team tile is not uniquely authorized")
        << tile;
  EXPECT_EQ(authorize_team_pane(authority(), "pane-x-y-z", p1, soon()).value().pane_id, p1);
  EXPECT_EQ(authorize_team_pane(authority(), "pane-twins-w", p3, soon()).error(),
            "Claude team pane is not uniquely authorized");
}

TEST_F(PaneAuthorizationTest, MalformedRequestsAreRefusedBeforeDiscovery) {
  start_alpha();
  // An already passed deadline would fail discovery: these never get there.
  const auto passed = Clock::now();
  struct Case {
    std::string tile;
    std::string pane;
  };
  const Case cases[] = {
      {"pane-alpha-worker", worker_pane_.substr(1)},
      {"pane-alpha-worker", "%1a"},
      {"pane-alpha-worker", "%"},
      {"pane-alpha-worker", "%" + std::string(21, '1')},
      {"", worker_pane_},
      {std::string(769, 't'), worker_pane_},
      {"pane-alpha\tworker", worker_pane_},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorize_team_pane(authority(), c.tile, c.pane, passed).error(), "Claude team pane request is invalid")
        << c.tile << " " << c.pane;
  for (const std::string& tile : {std::string(), std::string(769, 't'), std::string("a\x7f")})
    EXPECT_EQ(authorize_team_tile(authority(), tile, passed).error(), "Claude team tile request is invalid");
}

TEST_F(PaneAuthorizationTest, WithoutTmuxAtStartNothingIsAuthorized) {
  start_alpha();
  vorlith_team::TeamAuthority without_tmux{authority().home_path, std::nullopt, authority().anchor};
  EXPECT_EQ(authorize_team_pane(without_tmux, "pane-alpha-worker", worker_pane_, soon()).error(),
            "Claude team pane is not uniquely authorized");
  EXPECT_EQ(authorize_team_tile(without_tmux, "pane-alpha-worker", soon()).error(),
            "Claude team tile is not uniquely authorized");
}

TEST_F(PaneAuthorizationTest, SendKeysTypesTextLiterally) {
  start_alpha();
  auto granted = authorize_team_pane(authority(), "pane-alpha-worker", worker_pane_, soon());
  ASSERT_TRUE(granted.has_value()) << granted.error();
  const PaneLease lease = kept_in_force(*granted);
  // Option-like text and key names arrive as the characters they are made
  // of: typed as keys, Enter would end the line and C-c would stop cat.
  for (const char* text : {"-dash ", "Enter ", "C-c"}) ASSERT_TRUE(send_keys_authorized(lease, text, soon()));
  EXPECT_TRUE(pane_shows(worker_pane_, "-dash Enter C-c"));
  EXPECT_EQ(tmux_line({"display-message", "-p", "-t", worker_pane_, "#{pane_dead}"}), "0");
}

// 64 KiB of lines mixing two-, three- and four-byte characters, so almost
// every place a paste could be cut falls inside a character. Lines stay far
// below the terminal's line limit; the text ends with a line feed so the
// last line is delivered too.
std::string multibyte_paste() {
  constexpr std::size_t kSize = 64 * 1024;
  const std::string_view pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "a"};
  std::string text;
  for (std::size_t line = 0; text.size() < kSize - 128; ++line) {
    text += "line " + std::to_string(line) + ":";
    for (std::size_t i = 0; i < 12 + line % 7; ++i) text += pieces[(line + i) % 4];
    text += '\n';
  }
  text += std::string(kSize - 1 - text.size(), 'z');
  text += '\n';
  return text;
}

TEST_F(PaneAuthorizationTest, APasteLongerThanOneTmuxCommandArrivesWholeAndInOrder) {
  const std::string text = multibyte_paste();
  ASSERT_EQ(text.size(), 64u * 1024u);
  const std::string file = (home() / "pasted").string();
  // head ends after exactly the paste's size, then tells the test.
  new_session("paste-worker", "head -c " + std::to_string(text.size()) + " > '" + file +
                                  "'; tmux wait-for -S pasted; sleep 600");
  const std::string pane = pane_id("paste-worker");
  write_team("paste", {{"worker", pane}});
  auto granted = authorize_team_pane(authority(), "pane-paste-worker", pane, soon());
  ASSERT_TRUE(granted.has_value()) << granted.error();

  auto sent = send_keys_authorized(kept_in_force(*granted), text, soon());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  wait_for("pasted");
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arrived.size(), text.size());
  const auto differ = std::ranges::mismatch(arrived, text);
  EXPECT_TRUE(arrived == text) << "the paste differs from byte " << (differ.in1 - arrived.begin());
}

TEST_F(PaneAuthorizationTest, AnExpiredLeaseRunsNothing) {
  start_alpha();
  auto lease = authorize_team_pane(authority(), "pane-alpha-worker", worker_pane_, soon());
  ASSERT_TRUE(lease.has_value()) << lease.error();
  PaneLease expired = *lease;
  expired.expiry = Clock::now();
  // Were tmux started, this path would fail its identity check instead.
  expired.tmux.executable_path = "/nonexistent/tmux";
  EXPECT_EQ(send_keys_authorized(expired, "typed", soon()).error(), "Claude team pane authorization lease expired");
  EXPECT_EQ(capture_pane_authorized(expired, 10, soon()).error(), "Claude team pane authorization lease expired");

  const auto asked = Clock::now();
  auto fresh = authorize_team_pane(authority(), "pane-alpha-worker", worker_pane_, soon());
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_GT(fresh->expiry, asked);
  EXPECT_TRUE(send_keys_authorized(kept_in_force(*fresh), "typed", soon()).has_value());
}

TEST_F(PaneAuthorizationTest, CaptureReachesTheRequestedHistory) {
  new_session("history", "seq -f 'row %g' 1 100; tmux wait-for -S history-ready; sleep 600");
  const std::string pane = pane_id("history");
  write_team("beta", {{"reader", pane}});
  wait_for("history-ready");
  ASSERT_TRUE(pane_shows(pane, "row 100"));

  auto granted = authorize_team_tile(authority(), "pane-beta-reader", soon());
  ASSERT_TRUE(granted.has_value()) << granted.error();
  // Still in force after the pane is gone: what fails then is tmux, which
  // the lease cannot hide.
  const PaneLease lease = kept_in_force(*granted);
  auto bytes = capture_pane_authorized(lease, 10, soon());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, capture(pane, "-10"));
  // Ten lines of history above the visible pane.
  EXPECT_EQ(team_pane_test::split_lines(*bytes).size(), team_pane_test::split_lines(capture(pane, "-0")).size() + 10);

  tmux({"kill-session", "-t", "=history:"});
  EXPECT_EQ(capture_pane_authorized(lease, 10, soon()).error(), "authorized tmux capture-pane failed");
  EXPECT_EQ(send_keys_authorized(lease, "x", soon()).error(), "authorized tmux send-keys failed");
}

}  // namespace
