// Pane runs against a real tmux server of the test's own and a real Claude
// team configuration in a temporary home: reservations, starts, the
// poller's captures, keys, stops and the drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/team_panes.hpp"
#include "vorlith_pane/registry.hpp"
#include "vorlith_pane/test_seams.hpp"
#include "vorlith_pane/worker.hpp"
#include "vorlith_team/team_authority.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlith_pane;
using vorlith_testkit::kLongWait;

// One callback as the test saw it, copied into owned strings because the callbacks hand over
// string views. The run id is the lookup key: a restarted tile keeps its tile id but gets a new
// run id. For an exit, screen stays empty.
struct Event {
  std::string kind;  // "output" or "exit"
  std::string tile_id;
  std::uint64_t run_id = 0;
  std::string screen;
};

// Callbacks append under the mutex while the test thread reads or waits, so a test can block on an
// event instead of sleeping for a guessed time.
class RecordingEvents final : public PaneEvents {
 public:
  void output(std::string_view tile_id, std::uint64_t run_id, std::string_view screen) override {
    add({"output", std::string(tile_id), run_id, std::string(screen)});
  }
  void exit(std::string_view tile_id, std::uint64_t run_id) override {
    add({"exit", std::string(tile_id), run_id, {}});
  }

  // Returns a copy in arrival order, so callers walk it without the lock and may take back() as
  // the latest event so far.
  std::vector<Event> of_run(std::uint64_t run_id) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.run_id == run_id) out.push_back(e);
    return out;
  }
  std::size_t count(std::uint64_t run_id, const std::string& kind) const {
    // Goes through of_run, which takes the lock itself; locking here as well would deadlock, as
    // the mutex is not recursive. The count is a snapshot, so a zero does not rule out a later
    // event.
    auto events = of_run(run_id);
    return static_cast<std::size_t>(std::ranges::count_if(events, [&](const Event& e) { return e.kind == kind; }));
  }
  // Waits for an event of the run that `matches`; false only for a stuck test.
  template <class Fn>
  bool wait_for(std::uint64_t run_id, Fn matches) const {
    std::unique_lock lock(mutex_);
    // Each wake scans the whole history, so an event recorded before the wait began also satisfies
    // it. The predicate runs with the mutex held, so `matches` must not call of_run or count.
    return changed_.wait_for(lock, kLongWait, [&] {
      return std::ranges::any_of(events_, [&](const Event& e) { return e.run_id == run_id && matches(e); });
    });
  }
  bool wait_for_screen(std::uint64_t run_id, const std::string& text) const {
    // The text must lie within one captured screen; pieces spread over two outputs do not match.
    return wait_for(run_id,
                    [&](const Event& e) { return e.kind == "output" && e.screen.find(text) != std::string::npos; });
  }
  bool wait_for_exit(std::uint64_t run_id) const {
    return wait_for(run_id, [](const Event& e) { return e.kind == "exit"; });
  }

 private:
  void add(Event e) {
    {
      // The inner scope releases the lock before the notify, so a woken waiter does not run
      // straight into a mutex still held here.
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  // Mutable because the const query methods lock and wait too.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

vorlith_platform::EnvLookup lookup(std::map<std::string, std::string> values) {
  // The closure owns the map, so the lookup stays valid after the argument is gone. A name that is
  // not in the map gives nullopt, which differs from a variable set to an empty string.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

using Answer = std::expected<std::optional<std::uint64_t>, std::string>;

// A worker's answer as text, so a failed comparison shows what came.
std::string shown(const Answer& answer) {
  // An answer has three states: an error, success without a run id (keys and stops), and success
  // with one (starts). The first dereference below opens the expected, the second the optional.
  if (!answer) return "error: " + answer.error();
  return *answer ? "run " + std::to_string(**answer) : std::string("null");
}
const std::string kNull = "null";
std::string run(std::uint64_t id) { return "run " + std::to_string(id); }
std::string error(const std::string& text) { return "error: " + text; }

// A team "crew" whose members sit in panes that print a line and then
// stay still, and a registry of the test's chosen capacity. No test here is
// about the poller's one-second bound on its tmux steps, so a loaded machine
// gets a minute for them instead of ending a run.
class PaneRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bound is not a member of the fixture, so it would outlast this test; TearDown sets it
    // again for that reason.
    test_seams::set_poll_step_bound(kLongWait);
    for (const char* member : {"ann", "bob", "cid"})
      panes[member] = team.open_still_pane(member, std::string("ready ") + member);
    // The panes must be open by now, since the team configuration names each member's pane id.
    team.write_team("crew", {{"ann", panes["ann"]}, {"bob", panes["bob"]}, {"cid", panes["cid"]}});
    // The lookup answers from the test team's environment only, so the authority is built from the
    // temporary home and not from the settings of whoever runs the tests.
    auto built = vorlith_team::discovery::build_team_authority(lookup(team.env()));
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a null
    // authority. TearDown still runs.
    ASSERT_TRUE(built) << built.error();
    authority = *built;
    ASSERT_TRUE(authority->tmux) << "no tmux was pinned";
  }

  void TearDown() override { test_seams::set_poll_step_bound(std::chrono::milliseconds::zero()); }

  static std::string tile(const std::string& member) { return testkit::TeamPanes::tile_of("crew", member); }

  // A null `on` means the fixture's registry; tests of capacity pass their own. The deadline
  // starts counting when the job is built, so a job should be built just before it is run.
  PaneJob job_of(PaneStartJob start, std::shared_ptr<PaneRegistry> on = nullptr) {
    PaneJob job{Clock::now() + kLongWait, std::move(start), on ? on : registry, authority, events};
    return job;
  }

  // Takes the reservation from outside, so a test can let something happen between reserving and
  // starting, such as a newer reservation or a drain. The hold and the job must name the same
  // registry.
  Answer start_with(const PaneStartReservation& reservation, const std::string& member,
                    std::shared_ptr<PaneRegistry> on = nullptr) {
    auto target = on ? on : registry;
    auto job = job_of(PaneStartJob{tile(member), panes[member], ReservationHold(target, reservation)}, target);
    return run_pane_worker(job);
  }

  // The usual two steps in one: reserve the tile, then run the worker with that token. A refused
  // reservation comes back in the same form as a refused start.
  Answer start(const std::string& member, std::shared_ptr<PaneRegistry> on = nullptr) {
    auto target = on ? on : registry;
    auto reservation = reserve_pane_start(*target, tile(member));
    if (!reservation) return std::unexpected(reservation.error());
    return start_with(*reservation, member, target);
  }

  Answer send(const std::string& member, std::uint64_t run_id, std::string data) {
    // Keys and stops carry no authority: the tile and run id are matched against the runs already
    // registered.
    PaneJob job{Clock::now() + kLongWait, PaneSendKeysJob{tile(member), run_id, std::move(data)}, registry, nullptr, events};
    return run_pane_worker(job);
  }

  Answer stop(const std::string& member, std::uint64_t run_id) {
    PaneJob job{Clock::now() + kLongWait, PaneStopJob{tile(member), run_id}, registry, nullptr, events};
    return run_pane_worker(job);
  }

  // The temporary lock lives until the end of the full expression, so the size is read while it is
  // held.
  std::size_t runs_of(PaneRegistry& r) { return r.tables().lock()->runs.size(); }
  std::optional<std::uint64_t> reservation_of(PaneRegistry& r, const std::string& member) {
    // A named lock, unlike in runs_of, because the iterator must stay valid from the find to the
    // read of the token.
    auto tables = r.tables().lock();
    auto it = tables->reservations.find(tile(member));
    if (it == tables->reservations.end()) return std::nullopt;
    return it->second;
  }

  testkit::TeamPanes team;
  std::map<std::string, std::string> panes;
  SharedTeamAuthority authority;
  std::shared_ptr<PaneRegistry> registry = std::make_shared<PaneRegistry>();
  // Members are destroyed in reverse order, so the fixture's references to the events and the
  // registry go before the team and its panes.
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

// The one answer for a wrong run id, a wrong tile, a run already stopped and a run that was
// drained.
const std::string kStale = error("pane run is stale or unavailable");

TEST(PaneRules, FieldsFollowTheirForms) {
  struct Case {
    bool (*check)(std::string_view);
    std::string value;
    bool valid;
  };
  // Limits are tested on both sides: 20 digits after the percent sign pass and 21 fail, 768 tile
  // bytes pass and 769 fail. Tile ids refuse control bytes, yet input takes tab, escape and
  // return, though not NUL. The NUL case passes its length of 3, as a plain literal would end at
  // "a" and be valid.
  const std::vector<Case> cases = {
      {is_valid_pane_id, "%1", true},
      {is_valid_pane_id, "%" + std::string(20, '9'), true},
      {is_valid_pane_id, "%", false},
      {is_valid_pane_id, "%" + std::string(21, '1'), false},
      {is_valid_pane_id, "12", false},
      {is_valid_pane_id, "%1a", false},
      {is_valid_pane_tile_id, "pane-crew-ann", true},
      {is_valid_pane_tile_id, std::string(768, 't'), true},
      {is_valid_pane_tile_id, std::string(769, 't'), false},
      {is_valid_pane_tile_id, "", false},
      {is_valid_pane_tile_id, "a\x1f", false},
      {is_valid_pane_tile_id, "a\x7f", false},
      {is_valid_pane_tile_id, "caf\xc3\xa9", true},
      {is_valid_pane_input, std::string(65536, 'k'), true},
      {is_valid_pane_input, std::string(65537, 'k'), false},
      {is_valid_pane_input, "", false},
      {is_valid_pane_input, std::string("a\0b", 3), false},
      {is_valid_pane_input, "\t\x1b[A\r", true},
  };
  // Only the first 24 bytes are shown, or a failing input case would print 64 KiB.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.value), c.valid) << c.value.substr(0, 24);
}

TEST(PaneRegistryReservations, TheNewestTokenOfATileHoldsIt) {
  PaneRegistry registry;
  auto first = reserve_pane_start(registry, "t");
  auto second = reserve_pane_start(registry, "t");
  auto other = reserve_pane_start(registry, "u");
  ASSERT_TRUE(first && second && other);
  // Tokens come from one counter for the whole registry, not one for each tile, so "u" gets 3
  // after the two for "t".
  EXPECT_EQ(first->token, 1u);
  EXPECT_EQ(second->token, 2u);
  EXPECT_EQ(other->token, 3u);
  // An older start giving its reservation back leaves the newer one.
  release_pane_start(registry, *first);
  EXPECT_EQ(registry.tables().lock()->reservations.at("t"), 2u);
  release_pane_start(registry, *second);
  EXPECT_FALSE(registry.tables().lock()->reservations.contains("t"));
  EXPECT_EQ(reserve_pane_start(registry, "").error(), "pane tile id is invalid");
  EXPECT_EQ(reserve_pane_start(registry, "a\nb").error(), "pane tile id is invalid");
}

TEST_F(PaneRuns, AStillPaneIsSentOnceAndAStopEndsItsRunQuietly) {
  ASSERT_EQ(shown(start("ann")), run(1));
  ASSERT_TRUE(events->wait_for_screen(1, "ready ann"));
  // Three further captures of an unchanged screen must pass before the count below means anything;
  // checked at once, a single output would prove nothing about repeats.
  ASSERT_TRUE(test_seams::wait_for_more_captures(1, 3, kLongWait));
  EXPECT_EQ(events->count(1, "output"), 1u);
  for (const auto& e : events->of_run(1)) EXPECT_EQ(e.tile_id, tile("ann"));
  // A successful start keeps its reservation.
  EXPECT_TRUE(reservation_of(*registry, "ann"));

  // First the right tile with a wrong run id, then the right run id with another tile. Both must
  // match, and neither refusal harms the run, as the next stop still finds it.
  EXPECT_EQ(shown(stop("ann", 2)), kStale);
  EXPECT_EQ(shown(stop("bob", 1)), kStale);
  EXPECT_EQ(shown(stop("ann", 1)), kNull);
  EXPECT_EQ(runs_of(*registry), 0u);
  EXPECT_FALSE(reservation_of(*registry, "ann"));
  EXPECT_EQ(events->count(1, "exit"), 0u);
  EXPECT_EQ(shown(stop("ann", 1)), kStale);
}

TEST_F(PaneRuns, KeysAreTypedLiterallyIntoTheLeasedPane) {
  const std::string pane = team.open_pane("typist", "exec cat");
  // Written after the authority was built in SetUp, and the start below still succeeds, so
  // membership is not frozen when the authority is built. The tile id is spelled out because
  // tile() is fixed to "crew".
  team.write_team("keys", {{"dee", pane}});
  auto reservation = reserve_pane_start(*registry, "pane-keys-dee");
  ASSERT_TRUE(reservation);
  PaneJob job{Clock::now() + kLongWait, PaneStartJob{"pane-keys-dee", pane, ReservationHold(registry, *reservation)},
              registry, authority, events};
  ASSERT_EQ(shown(run_pane_worker(job)), run(1));
  // A leading "-" and a key's name are typed as text, not read as an
  // option or a key.
  PaneJob keys{Clock::now() + kLongWait, PaneSendKeysJob{"pane-keys-dee", 1, "-n Enter"}, registry, nullptr, events};
  ASSERT_EQ(shown(run_pane_worker(keys)), kNull);
  EXPECT_TRUE(events->wait_for_screen(1, "-n Enter"));
  PaneJob stale{Clock::now() + kLongWait, PaneSendKeysJob{"pane-keys-dee", 2, "x"}, registry, nullptr, events};
  EXPECT_EQ(shown(run_pane_worker(stale)), kStale);
}

// The largest input the method takes is four times what one tmux command
// may carry; it still arrives whole and in order.
TEST_F(PaneRuns, TheLargestPasteArrivesWholeAndInOrder) {
  std::string text;
  // Numbered lines of changing length make a lost or swapped piece show, and put the multi-byte
  // characters at shifting offsets. The loop stops at 65472 bytes or more; a line has at most 43
  // bytes (4 digits, 10 of text, 28 dots, a newline), so the size stays at or below 65514.
  for (int line = 0; text.size() < 65536 - 64; ++line)
    text += std::to_string(line) + " caf\xc3\xa9 \xe2\x82\xac" + std::string(line % 29, '.') + "\n";
  // At most 63 fill bytes, and the subtraction cannot wrap. The final newline counts: a terminal
  // in its usual line mode hands over whole lines, so head would wait for the end of an unfinished
  // one.
  text += std::string(65535 - text.size(), 'z') + "\n";
  ASSERT_EQ(text.size(), 65536u);
  ASSERT_TRUE(is_valid_pane_input(text));
  const std::string file = team.home() + "/pasted";
  // head ends after exactly 65536 bytes, and only then is the channel signalled, so the file is
  // complete when the test reads it. The sleep keeps the pane alive.
  const std::string pane =
      team.open_pane("paster", "head -c 65536 > '" + file + "'; tmux wait-for -S pasted; exec sleep 100000");
  team.write_team("paste", {{"eve", pane}});
  auto reservation = reserve_pane_start(*registry, "pane-paste-eve");
  ASSERT_TRUE(reservation);
  PaneJob job{Clock::now() + kLongWait, PaneStartJob{"pane-paste-eve", pane, ReservationHold(registry, *reservation)},
              registry, authority, events};
  ASSERT_EQ(shown(run_pane_worker(job)), run(1));

  PaneJob keys{Clock::now() + kLongWait, PaneSendKeysJob{"pane-paste-eve", 1, text}, registry, nullptr, events};
  ASSERT_EQ(shown(run_pane_worker(keys)), kNull);
  ASSERT_TRUE(team.wait_for("pasted"));
  std::ifstream in(file, std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arrived.size(), text.size());
  // Compared as a bool so that a failure does not print both 64 KiB texts.
  EXPECT_TRUE(arrived == text) << "the paste arrived changed or out of order";
}

TEST_F(PaneRuns, AStartRefusedForAnyReasonGivesItsReservationBack) {
  struct Case {
    const char* name;
    SharedTeamAuthority authority;
    std::string reserved_tile;
    std::string pane;
    std::string error;
  };
  // Each case breaks one condition and keeps the others valid, so the expected text shows which
  // check refused the start.
  const std::vector<Case> cases = {
      {"no authority", nullptr, tile("ann"), panes["ann"], "Team discovery authority is unavailable"},
      {"another tile's reservation", authority, tile("bob"), panes["ann"],
       "pane start reservation tile does not match"},
      {"another member's pane", authority, tile("ann"), panes["bob"], "Claude team pane is not uniquely authorized"},
  };
  for (const auto& c : cases) {
    auto reservation = reserve_pane_start(*registry, c.reserved_tile);
    ASSERT_TRUE(reservation);
    PaneJob job{Clock::now() + kLongWait, PaneStartJob{tile("ann"), c.pane, ReservationHold(registry, *reservation)},
                registry, c.authority, events};
    EXPECT_EQ(shown(run_pane_worker(job)), error(c.error)) << c.name;
    // Checked while the job still exists, so the reservation must be gone by the time the worker
    // answers, not just when the job is destroyed.
    EXPECT_TRUE(registry->tables().lock()->reservations.empty()) << c.name;
  }
  EXPECT_EQ(runs_of(*registry), 0u);
}

TEST_F(PaneRuns, ANewerReservationSupersedesAnOlderStart) {
  auto older = reserve_pane_start(*registry, tile("ann"));
  auto newer = reserve_pane_start(*registry, tile("ann"));
  ASSERT_TRUE(older && newer);
  EXPECT_EQ(shown(start_with(*older, "ann")), error(std::string("pane start was superseded")));
  // The refused older start must not take the newer token away with it.
  EXPECT_EQ(reservation_of(*registry, "ann"), newer->token);
  // The id is 1, so the superseded start used up no run id.
  EXPECT_EQ(shown(start_with(*newer, "ann")), run(1));
}

TEST_F(PaneRuns, AFullRegistryRefusesANewTileButStillRestartsARunningOne) {
  auto small = std::make_shared<PaneRegistry>(2);
  ASSERT_EQ(shown(start("ann", small)), run(1));
  ASSERT_EQ(shown(start("bob", small)), run(2));
  EXPECT_EQ(shown(start("cid", small)), error(std::string("pane polling capacity is busy")));
  EXPECT_FALSE(reservation_of(*small, "cid"));
  ASSERT_TRUE(events->wait_for_screen(1, "ready ann"));

  // The replaced run is over before its successor answers, without an exit.
  ASSERT_EQ(shown(start("ann", small)), run(3));
  // The restart took id 3, so the refused "cid" used none, and it replaced the old run of "ann"
  // instead of adding a third to a registry of two.
  EXPECT_EQ(runs_of(*small), 2u);
  EXPECT_EQ(events->count(1, "exit"), 0u);
  EXPECT_TRUE(events->wait_for_screen(3, "ready ann"));
  drain_pane_runs(*small);
  // Covers the replaced run 1 as well as runs 2 and 3, which the drain ended.
  for (std::uint64_t id : {1u, 2u, 3u}) EXPECT_EQ(events->count(id, "exit"), 0u) << id;
}

TEST_F(PaneRuns, APaneThatVanishesEndsItsRunWithOneExit) {
  ASSERT_EQ(shown(start("bob")), run(1));
  ASSERT_TRUE(events->wait_for_screen(1, "ready bob"));
  // The "=" asks tmux for an exact session name instead of a prefix match.
  ASSERT_TRUE(team.tmux({"kill-session", "-t", "=bob"}));
  ASSERT_TRUE(events->wait_for_exit(1));
  auto seen = events->of_run(1);
  EXPECT_EQ(events->count(1, "exit"), 1u);
  EXPECT_EQ(seen.back().kind, "exit");
  EXPECT_EQ(seen.back().tile_id, tile("bob"));
  // The run stays registered until it is stopped.
  EXPECT_EQ(runs_of(*registry), 1u);
  EXPECT_EQ(shown(stop("bob", 1)), kNull);
  // Stopping a run that has already ended must not report a second exit.
  EXPECT_EQ(events->count(1, "exit"), 1u);
}

TEST_F(PaneRuns, DrainingEmptiesTheRegistryWithoutExits) {
  ASSERT_EQ(shown(start("ann")), run(1));
  ASSERT_EQ(shown(start("bob")), run(2));
  auto pending = reserve_pane_start(*registry, tile("cid"));
  ASSERT_TRUE(pending);
  drain_pane_runs(*registry);
  EXPECT_EQ(runs_of(*registry), 0u);
  EXPECT_TRUE(registry->tables().lock()->reservations.empty());
  EXPECT_EQ(shown(stop("ann", 1)), kStale);
  EXPECT_EQ(events->count(1, "exit") + events->count(2, "exit"), 0u);
  // A start whose reservation the drain took is superseded, not registered.
  EXPECT_EQ(shown(start_with(*pending, "cid")), error(std::string("pane start was superseded")));
  // Run ids go on growing after a drain.
  EXPECT_EQ(shown(start("cid")), run(3));
}

TEST_F(PaneRuns, ARunOutlivesItsFirstLease) {
  ASSERT_EQ(shown(start("ann")), run(1));
  // Ten looks at 300 ms apart span more than the two-second lease, so the
  // poller has renewed it on the way.
  ASSERT_TRUE(test_seams::wait_for_more_captures(1, 10, kLongWait));
  EXPECT_EQ(events->count(1, "exit"), 0u);
  // The absence of an exit alone would not show that the lease still works; typing into the pane
  // does.
  EXPECT_EQ(shown(send("ann", 1, "x")), kNull);
  EXPECT_EQ(shown(stop("ann", 1)), kNull);
}

}  // namespace
