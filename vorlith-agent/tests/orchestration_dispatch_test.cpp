// vorlith-tests: one thread
// The delegation tools that answer from the call and the workspace
// snapshot alone: tile ids, where spawned and assigned work goes, the
// actions they answer, cancelling and waiting, and the argument rules of
// history and progress. The tests' tmux server has no sessions, so no tile
// has a transcript and the snapshot's states decide.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/private_tmux.hpp"
#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/tools/builtin/worker/tile_id.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"
#include "vorlith_agent/tools/orchestration/native_journal.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace orchestration = vorlith_agent::tools::orchestration;
namespace worker = vorlith_agent::tools::builtin::worker;
using nlohmann::json;
using orchestration::DelegationContext;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceSnapshot;
using vorlith_providers::ToolCall;
using vorlith_testkit::ScopedEnv;

// The defaults describe a tile that a spawn in "/w" takes over: resting, of type "claude-code" and
// with a generation. A test then changes just the property it is about. state_source is left
// unset, which matters for codex tiles.
TileInfo agent_tile(std::string id, std::string cwd = "/w", std::string state = "idle",
                    std::optional<std::string> generation = "gen-1", std::string type = "claude-code") {
  TileInfo tile;
  tile.id = std::move(id);
  // Built from tile.id because the id parameter has already been moved from. The result, such as
  // "Agent t1", is what the progress tests expect as a title.
  tile.title = "Agent " + tile.id;
  tile.agent_type = std::move(type);
  tile.state = std::move(state);
  tile.cwd = std::move(cwd);
  tile.target_generation = std::move(generation);
  return tile;
}

// A connection counts as busy in the spawn tests when it is active and has either a timer or a
// hand-off in flight, so those three values are arguments and the rest is derived.
ConnectionInfo connection(std::string from, std::string to, bool active, std::optional<std::uint64_t> timer,
                          std::optional<std::string> in_flight = std::nullopt) {
  ConnectionInfo c;
  // The id has to be put together before from and to are moved into the tile fields below;
  // afterwards their contents are unspecified.
  c.id = "c-" + from + "-" + to;
  c.from_tile_id = std::move(from);
  c.to_tile_id = std::move(to);
  c.active = active;
  c.timer_fires_at = timer;
  c.in_flight = std::move(in_flight);
  return c;
}

// The text with the minted id's milliseconds written as "<ms>".
std::string masked(std::string text) {
  // The digits and the dash after them are both required, so a given id such as "t1" passes
  // through unchanged. The four characters after the dash are kept: "tile-1700000000123-buh0"
  // becomes "tile-<ms>-buh0", which still shows which seed was used.
  static const std::regex minted("tile-[0-9]+-");
  return std::regex_replace(text, minted, "tile-<ms>-");
}

// Fixture for calling a tool by name and comparing its result. GoogleTest builds a new fixture
// object for each test, so a context changed in one test does not reach the next.
class Delegation : public ::testing::Test {
 protected:
  // The default id does two jobs: it comes back in the ToolResult, and it seeds any tile minted
  // for the call. That is why new tiles in these tests end in "buh0", the suffix for "call_1".
  ToolResult run(std::string name, json input, std::string id = "call_1") {
    return orchestration::execute(ToolCall{std::move(id), std::move(name), std::move(input)}, context_);
  }
  // Replaces the whole snapshot, so tiles and connections from an earlier call in the same test
  // are gone. Until the first call the context has no snapshot at all, which the tools treat
  // differently from an empty one: waiting, for example, answers "Workspace context not
  // available".
  void snapshot(std::vector<TileInfo> tiles, std::vector<ConnectionInfo> connections = {},
                std::optional<std::string> active_project = std::nullopt) {
    WorkspaceSnapshot s;
    s.tiles = std::move(tiles);
    s.connections = std::move(connections);
    s.active_project = std::move(active_project);
    context_.snapshot = std::make_shared<const WorkspaceSnapshot>(std::move(s));
  }

  // Starts with no snapshot, session database or parent session. Tests add these one at a time to
  // show which of them an answer depends on.
  DelegationContext context_;
  // Must stay above tmpdir_, whose initializer calls tmux_.dir(). Members are built in declaration
  // order and destroyed in reverse, so tmpdir_ also goes away before the server object.
  testkit::PrivateTmux tmux_;
  ScopedEnv tmpdir_{"TMUX_TMPDIR", tmux_.dir()};
  // A tmux client prefers the socket named in TMUX over the one under TMUX_TMPDIR. Without this,
  // tests started from inside a tmux session would talk to that session's server.
  ScopedEnv outer_tmux_{"TMUX", std::nullopt};
};

// Pins the id format and exact suffixes, because the expected JSON in the tests below has these
// suffixes written into it.
TEST(TileIds, SeedAndClockMakeTheName) {
  EXPECT_EQ(worker::tile_id_at("", 0), "tile-0-fq10");
  // The same "buh0" comes back in the spawn tests under the current time, so the suffix follows
  // from the seed and the clock sets just the middle part.
  EXPECT_EQ(worker::tile_id_at("call_1", 1'700'000'000'123), "tile-1700000000123-buh0");
  // Seeds of the form call id, dash, index are the ones assign_tasks uses. With the clock held at
  // 5 the two ids still differ, so tiles minted in the same millisecond for one wave stay apart.
  EXPECT_EQ(worker::tile_id_at("call_1-0", 5), "tile-5-qlcj");
  EXPECT_EQ(worker::tile_id_at("call_1-1", 5), "tile-5-90ba");
  // The clock is read on both sides of the call, so the id's time can be checked without a fixed
  // clock. Both bounds are inclusive since all three readings may fall in one millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Spaces, a slash and non-ASCII bytes in the seed must not leak into the id: the pattern below
  // allows just four lowercase letters or digits after the time.
  const std::string id = worker::tile_id("seed with spaces / and ünïcode");
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(id, parts, std::regex("tile-([0-9]+)-([a-z0-9]{4})"))) << id;
  const auto ms = std::stoll(parts[1]);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST_F(Delegation, NamesAreExactAndFailuresArePlainText) {
  // Names are matched case-sensitively. An unknown name gives an error result that still carries
  // the call id, so the caller can pair it with its request.
  EXPECT_EQ(run("Spawn_Agent", json::object()), (ToolResult{"call_1", "Unknown orchestration tool: Spawn_Agent", true}));
  EXPECT_EQ(run("fork_explore", json::object()).content, "Missing required argument: prompt");
  // ask_agent and await_agents are checked here by name alone; the other names are also run
  // somewhere in these tests.
  for (const char* name : {"ask_agent", "spawn_agent", "create_note", "assign_task", "cancel_agent", "await_agents",
                           "assign_tasks", "fork_explore", "setup_dev_env", "wait_for_agent", "get_agent_history",
                           "get_agent_progress", "broadcast_to_agents"})
    EXPECT_TRUE(orchestration::is_orchestration_tool(name)) << name;
  EXPECT_FALSE(orchestration::is_orchestration_tool("start_workflow"));
  // A required string of another type is missing, and so is an argument of
  // a call whose arguments are no object.
  EXPECT_EQ(run("assign_task", json{{"task", 5}}), ToolResult::missing_argument("call_1", "task"));
  EXPECT_EQ(run("cancel_agent", json::array({"t1"})), ToolResult::missing_argument("call_1", "tile_id"));
  // An empty string counts as missing too, so the caller gets the same message as for an absent
  // argument.
  EXPECT_EQ(run("broadcast_to_agents", json{{"message", ""}}), ToolResult::missing_argument("call_1", "message"));
}

TEST_F(Delegation, SpawnWithoutArgumentsMintsANewClaudeTile) {
  // Keys come out in sorted order, so whole strings can be compared. A new tile has reused false
  // and a null target_generation, because there is no existing terminal to name.
  const std::string expected =
      R"({"__action":"spawn_agent","__receipt_required":true,"agent_type":"claude","cwd":"~","prompt":"",)"
      R"("reused":false,"target_generation":null,"tile_id":"tile-<ms>-buh0"})";
  // Spawning has no required argument, so arguments that are not an object fall back to the
  // defaults here, where assign_task or cancel_agent would report a missing argument.
  for (const json& arguments : {json::array(), json("text"), json(nullptr), json::object()}) {
    SCOPED_TRACE(arguments.dump());
    auto result = run("spawn_agent", arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(masked(result.content), expected);
  }
  // Values of the wrong type take their defaults; strings are not trimmed.
  auto result = run("spawn_agent", json{{"agent_type", 7}, {"cwd", " /w "}, {"prompt", " go "}});
  // The untrimmed " /w " is passed on as it is. Since directories are compared exactly, it would
  // not match a tile in "/w".
  EXPECT_EQ(masked(result.content),
            R"({"__action":"spawn_agent","__receipt_required":true,"agent_type":"claude","cwd":" /w ","prompt":" go ",)"
            R"("reused":false,"target_generation":null,"tile_id":"tile-<ms>-buh0"})");
}

// A tile is reused when its type and directory match, its state is a resting one, it has a
// generation and no active connection has something pending. Most rows break one of these
// conditions and expect a new tile; the others show what still passes.
TEST_F(Delegation, WhichTileASpawnReuses) {
  struct Case {
    const char* name;
    std::vector<TileInfo> tiles;
    std::vector<ConnectionInfo> connections;
    json arguments;
    std::optional<std::string> reused;  // the tile taken, or none for a new one
  };
  // Differs from the unwatched codex tile in the table just by its state_source. An "idle" codex
  // tile is taken when the watcher reported that state, while a claude-code tile needs no such
  // source.
  auto codex_watched = agent_tile("t1", "/w", "idle", "gen-1", "codex");
  codex_watched.state_source = "jsonl-watcher";
  // Tiles are tried in snapshot order: with a failed t1 before a completed t2, t1 is taken. The
  // default type "claude" and "claude-code" both match a "claude-code" tile. Without a cwd the
  // directory is "~", so a tile in "/w" does not match.
  const Case cases[] = {
      {"an idle claude-code tile in the directory", {agent_tile("t1")}, {}, json{{"cwd", "/w"}}, "t1"},
      {"asked for as claude-code", {agent_tile("t1")}, {}, json{{"cwd", "/w"}, {"agent_type", "claude-code"}}, "t1"},
      {"each resting state", {agent_tile("t0", "/w", "working"), agent_tile("t1", "/w", "stopped")}, {},
       json{{"cwd", "/w"}}, "t1"},
      {"failed and completed rest too", {agent_tile("t1", "/w", "failed"), agent_tile("t2", "/w", "completed")}, {},
       json{{"cwd", "/w"}}, "t1"},
      {"one end of an active connection with a timer", {agent_tile("t1")},
       {connection("t1", "t9", true, 1'700'000'000'000)}, json{{"cwd", "/w"}}, std::nullopt},
      {"the other end, with a hand-off in flight", {agent_tile("t1")}, {connection("t9", "t1", true, {}, "msg")},
       json{{"cwd", "/w"}}, std::nullopt},
      {"an inactive connection with a timer", {agent_tile("t1")}, {connection("t1", "t9", false, 5)},
       json{{"cwd", "/w"}}, "t1"},
      {"an active connection with nothing pending", {agent_tile("t1")}, {connection("t1", "t9", true, {})},
       json{{"cwd", "/w"}}, "t1"},
      {"no generation", {agent_tile("t1", "/w", "idle", std::nullopt)}, {}, json{{"cwd", "/w"}}, std::nullopt},
      {"a trailing slash", {agent_tile("t1")}, {}, json{{"cwd", "/w/"}}, std::nullopt},
      {"the default directory", {agent_tile("t1")}, {}, json::object(), std::nullopt},
      {"\"Idle\" is working", {agent_tile("t1", "/w", "Idle")}, {}, json{{"cwd", "/w"}}, std::nullopt},
      {"a codex tile whose state no watcher reported", {agent_tile("t1", "/w", "idle", "gen-1", "codex")}, {},
       json{{"cwd", "/w"}, {"agent_type", "codex"}}, std::nullopt},
      {"a codex tile the watcher reported", {codex_watched}, {}, json{{"cwd", "/w"}, {"agent_type", "codex"}}, "t1"},
      {"another type", {agent_tile("t1")}, {}, json{{"cwd", "/w"}, {"agent_type", "codex"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot(c.tiles, c.connections);
    auto result = run("spawn_agent", c.arguments);
    // Stops here on an error, since error content is plain text and json::parse below would throw
    // on it.
    ASSERT_FALSE(result.is_error) << result.content;
    auto object = json::parse(result.content);
    // The three fields move together: a reused tile brings its own id and generation, and a new
    // one has a minted id and a null generation.
    EXPECT_EQ(object["reused"], c.reused.has_value());
    if (c.reused) {
      EXPECT_EQ(object["tile_id"], *c.reused);
      EXPECT_EQ(object["target_generation"], "gen-1");
    } else {
      EXPECT_TRUE(object["target_generation"].is_null());
      EXPECT_TRUE(masked(object["tile_id"]) == "tile-<ms>-buh0") << object["tile_id"];
    }
  }
  // The action keeps the type as written.
  snapshot({agent_tile("t1")});
  EXPECT_EQ(run("spawn_agent", json{{"cwd", "/w"}, {"prompt", "hi"}}).content,
            R"({"__action":"spawn_agent","__receipt_required":true,"agent_type":"claude","cwd":"/w","prompt":"hi",)"
            R"("reused":true,"target_generation":"gen-1","tile_id":"t1"})");
}

TEST_F(Delegation, AssignTaskWorksInTheActiveProjectByDefault) {
  snapshot({agent_tile("t1", "/project")}, {}, "/project");
  // No cwd is given, so the active project supplies it, and the idle tile there is taken. The text
  // travels as "task" here, where spawn_agent uses "prompt".
  EXPECT_EQ(run("assign_task", json{{"task", "fix it"}}).content,
            R"({"__action":"assign_task","__receipt_required":true,"agent_type":"claude","cwd":"/project",)"
            R"("reused":true,"target_generation":"gen-1","task":"fix it","tile_id":"t1"})");
  // Same tile, but no active project: the directory falls back to "~" and the type asked for is
  // codex, so the tile in "/project" matches on neither count.
  snapshot({agent_tile("t1", "/project")});
  EXPECT_EQ(masked(run("assign_task", json{{"task", "fix it"}, {"agent_type", "codex"}}).content),
            R"({"__action":"assign_task","__receipt_required":true,"agent_type":"codex","cwd":"~",)"
            R"("reused":false,"target_generation":null,"task":"fix it","tile_id":"tile-<ms>-buh0"})");
  EXPECT_EQ(run("assign_task", json{{"task", ""}}), ToolResult::missing_argument("call_1", "task"));
}

// A wave is checked as a whole before anything is placed, and then its assignments are placed in
// order, with a tile taken by one no longer free for the next.
TEST_F(Delegation, AssignTasksPlacesOneWave) {
  const std::string too_many =
      "assign_tasks accepts at most 6 assignments per wave; split this work into bounded batches and observe each "
      "wave before starting the next";
  // All seven entries are valid on their own, so the size of the wave is the one thing that can be
  // refused.
  json seven = json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(json{{"task", "t"}});
  EXPECT_EQ(run("assign_tasks", json{{"assignments", seven}}), (ToolResult{"call_1", too_many, true}));
  EXPECT_EQ(run("assign_tasks", json{{"assignments", json::array()}}), ToolResult::missing_argument("call_1", "assignments"));
  // A single assignment given as an object instead of a list is not wrapped; it counts as a
  // missing argument, like the empty list.
  EXPECT_EQ(run("assign_tasks", json{{"assignments", json{{"task", "t"}}}}),
            ToolResult::missing_argument("call_1", "assignments"));
  // The first assignment is good in each round, yet the whole call fails and no action is returned
  // for it. The index in the message counts from zero, so the second entry is assignments[1].
  for (const json& second : {json{{"agent_type", "codex"}}, json{{"task", ""}}, json("task"), json{{"task", 3}}})
    EXPECT_EQ(run("assign_tasks", json{{"assignments", json::array({{{"task", "a"}}, second})}}),
              (ToolResult{"call_1", "Missing required field 'task' in assignments[1]", true}));

  // Two assignments that fit the one idle tile: the second gets a new tile
  // minted from its own seed.
  snapshot({agent_tile("t1")});
  // The seed number is the position in the list, not a count of new tiles. The first assignment
  // reuses t1 and needs no id, the second is seeded "call_1-1" and ends in "90ba", and the third
  // is seeded "call_1-2".
  auto result = run("assign_tasks", json{{"assignments", json::array({{{"task", "a"}, {"cwd", "/w"}},
                                                                      {{"task", "b"}, {"cwd", "/w"}},
                                                                      {{"task", "c"}, {"agent_type", "codex"}}})}});
  // The third suffix is computed instead of written out: at time 0 the id starts with "tile-0-",
  // which is 7 characters, so substr(7) leaves the four that depend on the seed.
  EXPECT_EQ(masked(result.content),
            R"({"__action":"assign_tasks","__receipt_required":true,"assignments":[)"
            R"({"agent_type":"claude","cwd":"/w","reused":true,"target_generation":"gen-1","task":"a","tile_id":"t1"},)"
            R"({"agent_type":"claude","cwd":"/w","reused":false,"target_generation":null,"task":"b","tile_id":"tile-<ms>-90ba"},)"
            R"({"agent_type":"codex","cwd":"~","reused":false,"target_generation":null,"task":"c","tile_id":"tile-<ms>-)" +
                worker::tile_id_at("call_1-2", 0).substr(7) + R"("}]})");
}

TEST_F(Delegation, BroadcastReachesRestingAgentsWithAGeneration) {
  const std::string none =
      "No available Agent matched the broadcast scope with an exact terminal generation. Refresh context or assign "
      "explicit tasks instead.";
  // With no snapshot there are no targets, and a broadcast that reaches no one is an error, not an
  // action with an empty list.
  EXPECT_EQ(run("broadcast_to_agents", json{{"message", "hi"}}), (ToolResult{"call_1", none, true}));
  auto shell = agent_tile("s1", "/w", "idle", "gen-s", "shell");
  // This codex tile has no state_source and is still a broadcast target below, while spawn_agent
  // would not reuse an unwatched codex tile.
  auto codex = agent_tile("c1", "/x", "completed", "gen-c", "codex");
  auto no_cwd = agent_tile("a3", "/w", "idle", "gen-3", "amp");
  no_cwd.cwd.reset();
  // t2 drops out because it is working and t3 because it has no generation. That leaves t1, the
  // codex tile and the one without a directory.
  snapshot({shell, agent_tile("t1"), agent_tile("t2", "/w", "working"), agent_tile("t3", "/w", "idle", std::nullopt),
            codex, no_cwd});
  // Naming "shell" outright does not bring the shell tile in. It is idle and has a generation, so
  // its type alone rules it out.
  EXPECT_EQ(run("broadcast_to_agents", json{{"message", "hi"}, {"agent_types", json::array({"shell"})}}),
            (ToolResult{"call_1", none, true}));
  // With no filters, agent_types is an empty list and cwd is null, and both mean no restriction.
  // Targets keep the snapshot's order, and a tile without a directory is listed with a null cwd.
  EXPECT_EQ(run("broadcast_to_agents", json{{"message", "hi"}}).content,
            R"({"__action":"broadcast_to_agents","__receipt_required":true,"agent_types":[],"cwd":null,"message":"hi",)"
            R"("targets":[{"agent_type":"claude-code","cwd":"/w","target_generation":"gen-1","tile_id":"t1"},)"
            R"({"agent_type":"codex","cwd":"/x","target_generation":"gen-c","tile_id":"c1"},)"
            R"({"agent_type":"amp","cwd":null,"target_generation":"gen-3","tile_id":"a3"}]})");
  // The number 1 is dropped from the filter and the strings are echoed in the order given, "shell"
  // included. The amp tile passes the type filter but has no directory, so the "/x" filter leaves
  // it out.
  EXPECT_EQ(run("broadcast_to_agents",
                json{{"message", "hi"}, {"agent_types", json::array({1, "codex", "shell", "amp"})}, {"cwd", "/x"}})
                .content,
            R"({"__action":"broadcast_to_agents","__receipt_required":true,"agent_types":["codex","shell","amp"],)"
            R"("cwd":"/x","message":"hi","targets":[{"agent_type":"codex","cwd":"/x","target_generation":"gen-c",)"
            R"("tile_id":"c1"}]})");
}

TEST_F(Delegation, NotesAndDevEnvironmentsNeverFail) {
  // Missing content becomes an empty string but a missing title becomes null, so a reader of the
  // action can tell an untitled note from one with an empty title.
  EXPECT_EQ(run("create_note", json::array()),
            (ToolResult{"call_1", R"({"__action":"create_note","__receipt_required":true,"content":"","title":null})",
                        false}));
  EXPECT_EQ(run("create_note", json{{"content", "c"}, {"title", "T"}}).content,
            R"({"__action":"create_note","__receipt_required":true,"content":"c","title":"T"})");
  EXPECT_EQ(run("setup_dev_env", json::object()).content,
            R"({"__action":"setup_dev_env","__receipt_required":true,"commands":[],"path":""})");
  // Entries of commands that are not strings are dropped and the rest keep their order: "npm i",
  // 2, "make" gives two commands.
  EXPECT_EQ(run("setup_dev_env", json{{"path", "/p"}, {"commands", json::array({"npm i", 2, "make"})}}).content,
            R"({"__action":"setup_dev_env","__receipt_required":true,"commands":["npm i","make"],"path":"/p"})");
}

TEST_F(Delegation, CancelSendsCtrlCToAnyTile) {
  EXPECT_EQ(run("cancel_agent", json::object()), ToolResult::missing_argument("call_1", "tile_id"));
  EXPECT_EQ(run("cancel_agent", json{{"tile_id", "nowhere"}}),
            (ToolResult{"call_1", R"({"__action":"send_keys","__receipt_required":true,"data":"\u0003","tile_id":"nowhere"})",
                        false}));
}

TEST_F(Delegation, WaitAnswersFromTheSnapshotWithoutATranscript) {
  EXPECT_EQ(run("wait_for_agent", json::object()), ToolResult::missing_argument("call_1", "tile_id"));
  // The tile_id check comes first, so this message means that the argument was good and the
  // snapshot was absent.
  EXPECT_EQ(run("wait_for_agent", json{{"tile_id", "t1"}}),
            (ToolResult{"call_1", "Workspace context not available", true}));
  // Completed and failed both end the wait with status "done"; the state field tells success from
  // failure, and neither is an error result.
  snapshot({agent_tile("t1", "/w", "completed"), agent_tile("t2", "/w", "working"), agent_tile("t3", "/w", "failed")});
  EXPECT_EQ(run("wait_for_agent", json{{"tile_id", "t1"}}),
            (ToolResult{"call_1", R"({"source":"snapshot","state":"completed","status":"done","tile_id":"t1"})", false}));
  EXPECT_EQ(run("wait_for_agent", json{{"tile_id", "t3"}}),
            (ToolResult{"call_1", R"({"source":"snapshot","state":"failed","status":"done","tile_id":"t3"})", false}));
  // A working tile gets an immediate answer that asks for another call, so waiting goes on through
  // repeated calls.
  EXPECT_EQ(run("wait_for_agent", json{{"tile_id", "t2"}}).content,
            R"({"message":"Agent is still running. Call wait_for_agent again to recheck.","source":"snapshot",)"
            R"("state":"working","status":"still_working","tile_id":"t2"})");
  // An id the snapshot does not hold is taken for a tile that has just been spawned, so it is
  // reported as launching instead of failing as unknown.
  EXPECT_EQ(run("wait_for_agent", json{{"tile_id", "new"}}),
            (ToolResult{"call_1",
                        R"({"message":"Agent was just spawned and is starting up. Tell the user the agent is launching.",)"
                        R"("status":"launching","tile_id":"new"})",
                        false}));
}

// Each row gives arguments and the one message expected. Rows that break a single rule show the
// rule; rows that break several, or none, show which check answers first.
TEST_F(Delegation, HistoryArgumentsAreCheckedInOrder) {
  const std::string tile_error = "tile_id is required and must identify one exact task";
  const std::string turns_error = "turns must be an integer from 1 to 50";
  struct Case {
    json arguments;
    std::string message;
  };
  // The snapshot below holds a tile with this very id, so the refusal comes from the length and
  // not from a failed lookup.
  const std::string long_id(257, 'x');
  // The row with tile_id 4 and turns 0 breaks two rules and gets the tile error, so tile_id is
  // checked first. An explicit null for turns is refused, not treated as absent, while 50 passes
  // and reaches the target lookup. 18446744073709551615 is too large for a signed 64-bit sequence.
  // The later rows pass the value checks and fail on finding the history.
  const Case cases[] = {
      {json::object(), tile_error},
      {json::array({"t1"}), tile_error},
      {json{{"tile_id", nullptr}}, tile_error},
      {json{{"tile_id", ""}}, tile_error},
      {json{{"tile_id", long_id}}, tile_error},
      {json{{"tile_id", 4}, {"turns", 0}}, tile_error},
      {json{{"tile_id", "t1"}, {"turns", 0}}, turns_error},
      {json{{"tile_id", "t1"}, {"turns", 51}}, turns_error},
      {json{{"tile_id", "t1"}, {"turns", 2.5}}, turns_error},
      {json{{"tile_id", "t1"}, {"turns", -1}}, turns_error},
      {json{{"tile_id", "t1"}, {"turns", "5"}}, turns_error},
      {json{{"tile_id", "t1"}, {"turns", nullptr}}, turns_error},
      {json{{"tile_id", "t1"}, {"before_seq", 0}}, "before_seq must be a positive journal sequence"},
      {json{{"tile_id", "t1"}, {"before_seq", 18446744073709551615ull}}, "before_seq must be a positive journal sequence"},
      {json{{"tile_id", "t1"}, {"dispatch_id", ""}}, "dispatch_id must identify the expected native attempt"},
      {json{{"tile_id", "t1"}, {"dispatch_id", long_id}}, "dispatch_id must identify the expected native attempt"},
      {json{{"tile_id", "t1"}, {"workspace_id", 3}}, "workspace_id must identify the workspace returned with the task"},
      {json{{"tile_id", "t1"}, {"before_seq", 10}}, "Native history pagination requires the previous dispatch_id"},
      {json{{"tile_id", "t1"}, {"before_seq", 10}, {"dispatch_id", "d"}},
       "Native history is unavailable for this exact task. Refresh inspect_run; do not substitute another terminal or log."},
      {json{{"tile_id", "t1"}, {"workspace_id", "w"}},
       "Native history is unavailable for this exact task. Refresh inspect_run; do not substitute another terminal or log."},
      {json{{"tile_id", "t9"}, {"turns", 50}},
       "History target is not in the visible workspace or an owned native task; refresh get_workspace_context or "
       "inspect_run"},
      {json{{"tile_id", "t1"}},
       "Could not resolve the exact task log. Refresh task status; native tasks use their persisted dispatch history, "
       "not terminal output."},
  };
  // The context has no session database here. Arguments that ask for native history, such as
  // workspace_id, therefore end in "unavailable" even for the visible t1, instead of falling back
  // to its transcript.
  snapshot({agent_tile("t1"), agent_tile(long_id)});
  for (const auto& c : cases) {
    // Cut to 80 characters because some rows contain the 257-character id.
    SCOPED_TRACE(c.arguments.dump().substr(0, 80));
    EXPECT_EQ(run("get_agent_history", c.arguments), (ToolResult{"call_1", c.message, true}));
  }
}

// Adds an open but empty session database. It is not put into the context here, so a test can
// compare answers before and after it is connected.
class DelegationWithDb : public Delegation {
 protected:
  // Opening can fail, so it is done here and not in a constructor: GoogleTest skips the test body
  // after a fatal failure in SetUp, and db_ is not dereferenced while empty.
  void SetUp() override {
    auto opened = vorlith_persistence::session_db::SessionDb::open(dir_.path() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }
  // Declared before db_ so that it is destroyed after it: the database object is gone before the
  // directory object that holds its file.
  vorlith_testkit::TempDir dir_{"vorlith-delegation-db"};
  std::optional<vorlith_persistence::session_db::SessionDb> db_;
};

TEST_F(DelegationWithDb, AnEmptyJournalLeavesVisibleTasksToTheirTranscripts) {
  snapshot({agent_tile("t1")});
  context_.session_db = db_;
  // A dispatch_id names one native attempt, so a journal without it is a final answer. The visible
  // tile's transcript is not tried in its place.
  EXPECT_EQ(run("get_agent_history", json{{"tile_id", "t1"}, {"dispatch_id", "d-1"}}).content,
            "Native history is unavailable for this exact task. Refresh inspect_run; do not substitute another terminal "
            "or log.");
  // Without a dispatch_id the empty journal does not settle the matter. The tool goes on to the
  // transcript, which this tile lacks, and so the message is a different one.
  EXPECT_EQ(run("get_agent_history", json{{"tile_id", "t1"}}).content,
            "Could not resolve the exact task log. Refresh task status; native tasks use their persisted dispatch "
            "history, not terminal output.");
  // Finding no native task is reported as an empty optional here and as a successful empty list
  // below, so neither function treats an empty journal as a failure.
  EXPECT_EQ(orchestration::native_task_progress(*db_, agent_tile("t1"), std::nullopt), std::nullopt);
  auto rows = orchestration::list_native_fork_tiles(*db_, "ws", std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(DelegationWithDb, ProgressListsVisibleAgentsUpToFifty) {
  EXPECT_EQ(run("get_agent_progress", json::object()), (ToolResult{"call_1", "Workspace context not available", true}));
  // The argument is checked before the snapshot, which is still absent at this point. An explicit
  // null is refused like the empty string; leaving workspace_id out is the way to ask for no
  // scope.
  EXPECT_EQ(run("get_agent_progress", json{{"workspace_id", ""}}),
            (ToolResult{"call_1", "workspace_id must identify a task workspace", true}));
  EXPECT_EQ(run("get_agent_progress", json{{"workspace_id", nullptr}}),
            (ToolResult{"call_1", "workspace_id must identify a task workspace", true}));

  auto talker = agent_tile("t1");
  // Five lines against an expected "three\nfour\nfive": the last three are kept and joined with
  // newlines.
  talker.recent_output = std::vector<std::string>{"one", "two", "three", "four", "five"};
  auto quiet = agent_tile("t2", "/w", "working");
  quiet.cwd.reset();
  quiet.recent_output = std::vector<std::string>{"only"};
  snapshot({agent_tile("s", "/w", "idle", "g", "shell"), talker, quiet, agent_tile("t3")});
  // A workspace scope is answered from the journal, so the call fails without a database even
  // though the snapshot has agents to show.
  EXPECT_EQ(run("get_agent_progress", json{{"workspace_id", "ws"}}),
            (ToolResult{"call_1", "Native task history is unavailable", true}));
  // The shell tile is absent, and the others follow in snapshot order. A missing directory becomes
  // null, while missing output becomes an empty string.
  const std::string visible =
      R"({"agents":[{"agent_type":"claude-code","cwd":"/w","id":"t1","recent_output":"three\nfour\nfive",)"
      R"("source":"workspace_snapshot","state":"idle","title":"Agent t1"},{"agent_type":"claude-code","cwd":null,)"
      R"("id":"t2","recent_output":"only","source":"workspace_snapshot","state":"working","title":"Agent t2"},)"
      R"({"agent_type":"claude-code","cwd":"/w","id":"t3","recent_output":"","source":"workspace_snapshot",)"
      R"("state":"idle","title":"Agent t3"}],"limit":50,"native_tasks_truncated":false,)"
      R"("visible_tasks_truncated":false,"workspace_id":null})";
  EXPECT_EQ(run("get_agent_progress", json::object()), (ToolResult{"call_1", visible, false}));
  context_.session_db = db_;
  // Connecting an empty journal changes nothing in the unscoped answer; scoped to "ws", the next
  // call leaves out the snapshot's agents altogether.
  EXPECT_EQ(run("get_agent_progress", json::object()).content, visible);
  EXPECT_EQ(run("get_agent_progress", json{{"workspace_id", "ws"}}).content,
            R"({"agents":[],"limit":50,"native_tasks_truncated":false,"visible_tasks_truncated":false,)"
            R"("workspace_id":"ws"})");

  // Output is cut to its first 800 characters.
  auto loud = agent_tile("t1");
  // The "é" is two bytes in UTF-8 but counts as one character: 500 a's, the newline and the "é"
  // make 502, which leaves room for 298 of the b's. Counting bytes would leave 297.
  loud.recent_output = std::vector<std::string>{std::string(500, 'a'), "é" + std::string(500, 'b')};
  snapshot({loud});
  auto entry = json::parse(run("get_agent_progress", json::object()).content)["agents"][0];
  EXPECT_EQ(entry["recent_output"], std::string(500, 'a') + "\né" + std::string(298, 'b'));

  // Exactly 50 agents fill the list without setting the truncated flag; 60 give the same 50
  // entries with the flag set.
  for (int count : {50, 60}) {
    SCOPED_TRACE(count);
    // The shell tile comes first to show that it does not use up a place: entry 49 must be t49,
    // and it would be t48 if the shell had been counted.
    std::vector<TileInfo> tiles{agent_tile("s", "/w", "idle", "g", "shell")};
    for (int i = 0; i < count; ++i) tiles.push_back(agent_tile("t" + std::to_string(i)));
    snapshot(tiles);
    auto object = json::parse(run("get_agent_progress", json::object()).content);
    EXPECT_EQ(object["agents"].size(), 50u);
    EXPECT_EQ(object["agents"][49]["id"], "t49");
    EXPECT_EQ(object["visible_tasks_truncated"], count > 50);
  }
  // Without a snapshot the journal alone answers, given a scope.
  context_.snapshot.reset();
  EXPECT_EQ(run("get_agent_progress", json::object()), (ToolResult{"call_1", "Workspace context not available", true}));
  // A parent session is scope enough to replace the snapshot. This one owns no tasks, so the
  // answer is an empty list and not an error.
  context_.parent_session_id = std::string(32, 'a');
  EXPECT_EQ(run("get_agent_progress", json::object()).content,
            R"({"agents":[],"limit":50,"native_tasks_truncated":false,"visible_tasks_truncated":false,)"
            R"("workspace_id":null})");
}

// A codex fork of a supervised run of the chat session "0…01", dispatched
// to the native runtime (thread "th", turn "tu", running, worktree
// "/wt/f0") with two assistant messages in its journal.
class DelegationWithNativeTask : public DelegationWithDb {
 protected:
  // The same value goes into the job's lease, the attempt row and the message calls below, so that
  // all three speak of one host.
  static constexpr std::string_view kGeneration = "machine-host-0f0e0d0c-0b0a-4908-8706-050403020100";

  // Takes the connection lock for the length of one batch. The SQL is added to the failure message
  // because a batch may hold several statements.
  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  }

  // The order matters: the base class opens the database, the parent session is seeded, the run is
  // created with its launch job, that job is turned into a running attempt, and last come the
  // messages, which refer to the attempt.
  void SetUp() override {
    DelegationWithDb::SetUp();
    exec(vorlith_testkit::kSupervisedParentSeed);
    // This local hides the fixture's run() for the rest of the function.
    auto run = vorlith_testkit::one_fork_run();
    run.forks[0].tile_id = "nt";
    run.forks[0].label = "native one";
    auto created = vorlith_supervisor::create_supervised_run(*db_, run, 1000);
    ASSERT_TRUE(created) << created.error().display();

    std::string payload;
    {
      // The inner block ends the lock before exec below takes its own.
      auto locked = db_->lock_connection();
      payload = vorlith_testkit::sqlite_rows(locked.db(), "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'")
                    .at(0);
    }
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload);
    ASSERT_TRUE(launch);
    // The payload is decoded, changed and encoded again so that its directory agrees with the cwd
    // written to the fork row. The one encoded text then goes into both the job and the attempt.
    launch->cwd = "/wt/f0";
    payload = vorlith_supervisor::encode_launch_branch_payload(*launch);
    const std::string quoted = "'" + payload + "'";  // the payload holds no quote
    // The prompt hash is computed from the decoded payload, so it stays in step with the prompt
    // stored beside it. Thread "th" and turn "tu" are the ones the messages below are filed under.
    exec("UPDATE ensemble_forks SET cwd='/wt/f0',source_cwd='/src',status='running',worktree_materialized_at=1;"
         "UPDATE supervisor_jobs SET status='leased',lease_owner='" + std::string(kGeneration) +
         "',payload_json=" + quoted + " WHERE id='job-d0';"
         "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
         "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) VALUES('d0','job-d0','r','f0','" +
         std::string(kGeneration) + "','c'," + quoted + ",'" + vorlith_core::sha256_hex(launch->prompt) +
         "','running','th','tu',1,1)");
    // The order of insertion decides the sequence numbers: "second answer" is the newer message,
    // and the history and progress tests rely on that.
    for (auto [item, text] : {std::pair{"i1", "first answer"}, std::pair{"i2", "second answer"}}) {
      auto ok = vorlith_machine::machine_history::ingest_native_history_message(*db_, "d0", kGeneration, "th", "tu",
                                                                                item, text);
      ASSERT_TRUE(ok) << ok.error().display();
    }
    context_.session_db = db_;
    // 31 zeros and a "1" make the 32-character id of the session that owns the run. There is no
    // snapshot in this fixture, so this ownership is what makes the task reachable.
    context_.parent_session_id = std::string(31, '0') + "1";
  }
};

TEST_F(DelegationWithNativeTask, HistoryReadsTheJournalPage) {
  // A limit of one turn returns the newest message, not the first. The older one is left over, so
  // complete_transcript is false and a cursor is given.
  auto result = run("get_agent_history", json{{"tile_id", "nt"}, {"turns", 1}});
  ASSERT_FALSE(result.is_error) << result.content;
  auto page = json::parse(result.content);
  EXPECT_EQ(page["source"], "host_journal");
  EXPECT_EQ(page["dispatch_id"], "d0");
  EXPECT_EQ(page["phase"], "running");
  EXPECT_EQ(page["attempt"], 1);
  ASSERT_EQ(page["turns"].size(), 1u);
  EXPECT_EQ(page["turns"][0]["text"], "second answer");
  // The journal's message id is the item id "i2" with "item:" in front.
  EXPECT_EQ(page["turns"][0]["message_id"], "item:i2");
  EXPECT_EQ(page["turns_returned"], 1);
  EXPECT_EQ(page["complete_transcript"], false);
  const auto before = page["next_before_seq"];
  ASSERT_TRUE(before.is_number_integer());

  // The cursor goes back as before_seq together with the dispatch_id, which paging requires. The
  // page holds messages older than the cursor, so "second answer" does not appear twice, and a
  // null cursor marks the end.
  auto older = json::parse(
      run("get_agent_history", json{{"tile_id", "nt"}, {"dispatch_id", "d0"}, {"before_seq", before}}).content);
  ASSERT_EQ(older["turns"].size(), 1u);
  EXPECT_EQ(older["turns"][0]["text"], "first answer");
  EXPECT_EQ(older["next_before_seq"], nullptr);

  auto whole = json::parse(run("get_agent_history", json{{"tile_id", "nt"}}).content);
  EXPECT_EQ(whole["turns"].size(), 2u);
  EXPECT_EQ(whole["complete_transcript"], true);

  // Asking for an attempt other than the current "d0" is refused instead of being answered from
  // "d0", so pages of two attempts cannot be mixed.
  EXPECT_EQ(run("get_agent_history", json{{"tile_id", "nt"}, {"dispatch_id", "d1"}}).content,
            "integrity: machine dispatch: native history dispatch changed; refresh task identity");
  // The tile and its journal are unchanged; another parent session is enough to have the same
  // request refused.
  context_.parent_session_id = std::string(32, 'a');
  EXPECT_EQ(run("get_agent_history", json{{"tile_id", "nt"}}).content,
            "integrity: machine dispatch: native history target is outside the visible task or owning session");
}

TEST_F(DelegationWithNativeTask, ProgressListsTheNativeTask) {
  // No snapshot is set, so the list comes from the journal through the parent session alone.
  auto result = run("get_agent_progress", json::object());
  ASSERT_FALSE(result.is_error) << result.content;
  auto progress = json::parse(result.content);
  ASSERT_EQ(progress["agents"].size(), 1u);
  const auto& entry = progress["agents"][0];
  EXPECT_EQ(entry["id"], "nt");
  EXPECT_EQ(entry["title"], "native one");
  EXPECT_EQ(entry["source"], "host_journal");
  EXPECT_EQ(entry["dispatch_id"], "d0");
  EXPECT_EQ(entry["cwd"], "/wt/f0");
  EXPECT_EQ(entry["state"], "running");
  // Just the newest message is shown, where a visible tile's recent output joins up to three
  // lines.
  EXPECT_EQ(entry["recent_output"], "second answer");
  EXPECT_EQ(progress["native_tasks_truncated"], false);
}

// Fills a page by hand, without a database, to fix the rendered form. Fields not set here, such as
// error and turn_id, show how defaults are written: null, 0 or false.
TEST(NativeHistory, APageIsRenderedWithSortedKeys) {
  orchestration::NativeTaskHistoryPage page;
  page.source = "host_journal";
  page.tile_id = "t1";
  page.workspace_id = "w";
  page.run_id = "r";
  page.fork_id = "f";
  page.dispatch_id = "d";
  page.attempt = 2;
  page.phase = "running";
  page.branch_status = "running";
  page.thread_id = "th";
  page.observed_through_seq = 9;
  // The values are positional: sequence, thread, turn, message id, role, text, source and
  // truncated. Two fields of the same type could be swapped without a compile error, and the
  // expected text below would show it.
  page.messages.push_back({9, "th", "tu", "m", "assistant", "hello", "item", false});
  page.turns_returned = 1;
  page.next_before_seq = 9;
  // The messages are rendered under the key "turns". The page's own turn_id is null although its
  // message has turn "tu", so the one is not filled in from the other.
  EXPECT_EQ(vorlith_core::json::dump_compact(orchestration::native_history_json(page)),
            R"({"attempt":2,"branch_status":"running","complete_transcript":false,"dispatch_id":"d","error":null,)"
            R"("fork_id":"f","legacy_response":null,"next_before_seq":9,"observed_through_seq":9,)"
            R"("pending_controls":0,"pending_interactions":0,"phase":"running","processes_stopped":false,"run_id":"r",)"
            R"("source":"host_journal","thread_id":"th","tile_id":"t1","turn_id":null,"turns":[{"message_id":"m",)"
            R"("role":"assistant","seq":9,"source":"item","text":"hello","thread_id":"th","truncated":false,)"
            R"("turn_id":"tu"}],"turns_returned":1,"unresolved_controls":0,"workspace_id":"w"})");
}

}  // namespace
