// vorlith-tests: one thread
// The terminal tools: argument handling and action records, target
// resolution over a snapshot, and the readers against a tmux server of the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_agent/tools/builtin/terminal.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceAttention;
using vorlith_core::types::WorkspaceSnapshot;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
namespace terminal = vorlith_agent::tools::builtin::terminal;

ToolResult run(const std::string& name, json input, const WorkspaceSnapshot* workspace = nullptr) {
  return terminal::execute(ToolCall{"call-1", name, std::move(input)}, workspace);
}
ToolResult ok(std::string content) { return {"call-1", std::move(content), false}; }
ToolResult fails(std::string content) { return {"call-1", std::move(content), true}; }

TileInfo tile(std::string id, std::string title, std::string agent_type = "claude-code",
              std::optional<std::string> generation = "gen-1") {
  TileInfo t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.agent_type = std::move(agent_type);
  t.state = "idle";
  t.target_generation = std::move(generation);
  return t;
}

WorkspaceSnapshot canvas(std::vector<TileInfo> tiles, std::optional<WorkspaceAttention> attention = std::nullopt) {
  WorkspaceSnapshot s;
  s.tiles = std::move(tiles);
  s.attention = std::move(attention);
  return s;
}

WorkspaceAttention attention(std::vector<std::string> selected, std::optional<std::string> focused = std::nullopt,
                             std::optional<std::string> last = std::nullopt) {
  WorkspaceAttention a;
  a.selected_tile_ids = std::move(selected);
  a.focused_tile_id = std::move(focused);
  a.last_interacted_tile_id = std::move(last);
  return a;
}

// ----------------------------------------------------------- the actions

TEST(SendKeys, NamedKeysBecomeTheirBytesAndOtherTextStaysAsItIs) {
  struct Case {
    json keys;
    std::string data;
  };
  const Case cases[] = {
      {json::array({"ctrl+c", 5, "enter"}), "\x03\r"},
      {json::array({"Enter"}), "Enter"},
      {json::array({"up", "down", "right", "left", "home", "end", "pageup", "pagedown", "delete"}),
       "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F\x1b[5~\x1b[6~\x1b[3~"},
      {json::array({"tab", "backtab", "shift+tab", "return", "esc", "escape", "space", "backspace"}),
       "\t\x1b[Z\x1b[Z\r\x1b\x1b \x7f"},
      {json::array({"ctrl+a", "ctrl+d", "ctrl+e", "ctrl+k", "ctrl+l", "ctrl+r", "ctrl+u", "ctrl+w", "ctrl+z"}),
       "\x01\x04\x05\x0b\x0c\x12\x15\x17\x1a"},
      {json::array({"git status", nullptr, "ctrl+C", ""}), "git statusctrl+C"},
  };
  for (const auto& c : cases) {
    json expected = {{"__action", "send_keys"}, {"__receipt_required", true}, {"data", c.data}, {"tile_id", "t1"}};
    EXPECT_EQ(run("send_keys", {{"tile_id", "t1"}, {"keys", c.keys}}), ok(vorlith_core::json::dump_compact(expected)))
        << c.keys.dump();
  }
  EXPECT_EQ(run("send_keys", {{"tile_id", "t1"}, {"keys", json::array({"ctrl+c", 5, "enter"})}}),
            ok(R"({"__action":"send_keys","__receipt_required":true,"data":"\u0003\r","tile_id":"t1"})"));
}

TEST(SendKeys, TheTileIsCheckedFirstAndKeysNeedOneText) {
  struct Case {
    json input;
    std::string missing;
  };
  const Case cases[] = {
      {{{"tile_id", "t1"}, {"keys", json::array()}}, "keys"},
      {{{"tile_id", "t1"}, {"keys", json::array({5})}}, "keys"},
      {{{"tile_id", "t1"}, {"keys", "enter"}}, "keys"},
      {{{"tile_id", "t1"}}, "keys"},
      {{{"keys", json::array({"enter"})}}, "tile_id"},
      {{{"tile_id", ""}, {"keys", json::array()}}, "tile_id"},
      {{{"tile_id", 7}, {"keys", "x"}}, "tile_id"},
      {json::array({"t1"}), "tile_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run("send_keys", c.input), fails("Missing required argument: " + c.missing)) << c.input.dump();
}

TEST(TerminalActions, RecordsCarryTheirArgumentsAndTheReceiptFlag) {
  struct Case {
    std::string tool;
    json input;
    ToolResult expected;
  };
  const Case cases[] = {
      {"send_to_terminal", {{"tile_id", "t1"}, {"command", "ls -la"}, {"agent_type", "claude"}},
       ok(R"({"__action":"send_to_terminal","__receipt_required":true,"agent_type_hint":"claude-code",)"
          R"("command":"ls -la","tile_id":"t1"})")},
      {"send_to_terminal", {{"tile_id", "t1"}, {"command", "ls"}, {"agent_type", "Claude"}},
       ok(R"({"__action":"send_to_terminal","__receipt_required":true,"agent_type_hint":"Claude","command":"ls",)"
          R"("tile_id":"t1"})")},
      {"send_to_terminal", {{"tile_id", "t1"}, {"command", "ls"}, {"agent_type", 3}},
       ok(R"({"__action":"send_to_terminal","__receipt_required":true,"command":"ls","tile_id":"t1"})")},
      {"send_to_terminal", {{"command", "ls"}}, fails("Missing required argument: tile_id")},
      {"send_to_terminal", {{"tile_id", "t1"}, {"command", ""}}, fails("Missing required argument: command")},
      {"create_terminal", json::object(),
       ok(R"({"__action":"create_terminal","__receipt_required":true,"command":null,"cwd":"~"})")},
      {"create_terminal", {{"cwd", ""}, {"command", "htop"}},
       ok(R"({"__action":"create_terminal","__receipt_required":true,"command":"htop","cwd":""})")},
      {"create_terminal", {{"cwd", 1}, {"command", false}},
       ok(R"({"__action":"create_terminal","__receipt_required":true,"command":null,"cwd":"~"})")},
      {"operate_terminal", {{"tile_id", "t1"}, {"goal", "quit vim"}},
       ok(R"({"__action":"operate_terminal","goal":"quit vim","tile_id":"t1"})")},
      {"operate_terminal", {{"goal", "quit vim"}}, fails("Missing required argument: tile_id")},
      {"operate_terminal", {{"tile_id", "t1"}}, fails("Missing required argument: goal")},
      {"list_everything", json::object(), fails("Unknown terminal tool: list_everything")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tool, c.input), c.expected) << c.tool << " " << c.input.dump();
}

// ------------------------------------------------------------- targets

TEST(TerminalTargets, AnExplicitTileThenTheSelectionThenFocusDecide) {
  const auto a = tile("t1", "A");
  const auto b = tile("t2", "B");
  const auto shell = tile("t3", "Shell", "shell", std::nullopt);
  const std::string close_t1 = R"({"__action":"terminal_action","__receipt_required":true,"agent_type":"claude-code",)"
                               R"("operation":"close_terminal","target_generation":"gen-1","tile_id":"t1"})";
  struct Case {
    std::string label;
    std::optional<WorkspaceSnapshot> workspace;
    json input;
    ToolResult expected;
  };
  const Case cases[] = {
      {"no snapshot", std::nullopt, json::object(), fails("Workspace context is unavailable")},
      {"a named tile, padded", canvas({a, b}), {{"tile_id", " t1\t"}}, ok(close_t1)},
      {"a named tile not there", canvas({a, b}), {{"tile_id", " t9 "}},
       fails("Terminal target 't9' is not present in the current workspace")},
      {"a blank tile id and no attention", canvas({a}), {{"tile_id", "   "}},
       fails("No terminal was specified and current user attention is unavailable")},
      {"a blank tile id, the selection decides", canvas({a, b}, attention({"t1"})), {{"tile_id", "  "}}, ok(close_t1)},
      {"two selected, one focused", canvas({a, b}, attention({"t1", "t2"}, "t1")), json::object(),
       fails("Terminal target is ambiguous; selected candidates: A (t1), B (t2)")},
      {"one tile selected twice", canvas({a}, attention({"t1", "t1"})), json::object(),
       fails("Terminal target is ambiguous; selected candidates: A (t1), A (t1)")},
      {"a selection of absent tiles falls to focus", canvas({a, b}, attention({"x", "y"}, "t1")), json::object(),
       ok(close_t1)},
      {"nothing selected or focused", canvas({a}, attention({}, std::nullopt, "t1")), json::object(),
       fails("No unique terminal target is selected or focused")},
      {"a focus naming no tile", canvas({a}, attention({}, "t9", "t1")), json::object(),
       fails("No unique terminal target is selected or focused")},
      {"a shell that is still attaching", canvas({shell}), {{"tile_id", "t3"}},
       fails("Terminal 't3' is still attaching; inspect it again before acting")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("close_terminal", c.input, c.workspace ? &*c.workspace : nullptr), c.expected) << c.label;
  }
}

TEST(TerminalTargets, RestartRefusesAShellBeforeAskingWhetherItIsAttaching) {
  const auto workspace = canvas({tile("t3", "Shell", "shell", std::nullopt), tile("t4", "Agent", "codex", std::nullopt),
                                 tile("t5", "Bash", "bash", "g5")});
  EXPECT_EQ(run("restart_agent", {{"tile_id", "t3"}}, &workspace),
            fails("The selected terminal is a shell, not an Agent"));
  EXPECT_EQ(run("restart_agent", {{"tile_id", "t4"}}, &workspace),
            fails("Terminal 't4' is still attaching; inspect it again before acting"));
  EXPECT_EQ(run("restart_agent", {{"tile_id", "t5"}}, &workspace),
            ok(R"({"__action":"terminal_action","__receipt_required":true,"agent_type":"bash",)"
               R"("operation":"restart_agent","target_generation":"g5","tile_id":"t5"})"));
}

TEST(TerminalTargets, OnlyInspectionFallsBackToTheLastInteractedTile) {
  auto last = tile("t1", "A");
  last.cwd = "/w";
  last.output_digest = "d1";
  last.output_revision = 12;
  last.recent_output = std::vector<std::string>{"one", "two"};
  const auto workspace = canvas({last}, attention({}, std::nullopt, "t1"));
  EXPECT_EQ(run("restart_agent", json::object(), &workspace),
            fails("No unique terminal target is selected or focused"));
  // No tmux server answers in this process's empty socket directory, so the
  // reported lines stand in.
  TempDir sockets;
  ScopedEnv tmux_tmpdir("TMUX_TMPDIR", sockets.path().string());
  ScopedEnv outer("TMUX", std::nullopt);
  EXPECT_EQ(run("inspect_agent", json::object(), &workspace),
            ok(R"({"agent_type":"claude-code","cwd":"/w","output_digest":"d1","output_revision":12,)"
               R"("recent_output":["one","two"],"state":"idle","target_generation":"gen-1","tile_id":"t1","title":"A"})"));
  EXPECT_EQ(run("inspect_agent", json::object(), nullptr), fails("Workspace context is unavailable"));
}

// ------------------------------------------------------------- readers

TEST(TerminalReaders, StatusIsOfTheNamedTileOnly) {
  auto t = tile("t1", "A");
  t.cwd = "/w/app";
  const auto workspace = canvas({t}, attention({"t1"}, "t1"));
  EXPECT_EQ(run("get_terminal_status", {{"tile_id", "t1"}}, &workspace),
            ok(R"({"agent_type":"claude-code","cwd":"/w/app","id":"t1","state":"idle","title":"A"})"));
  EXPECT_EQ(run("get_terminal_status", json::object(), &workspace), fails("Tile not found: "));
  EXPECT_EQ(run("get_terminal_status", {{"tile_id", " t1"}}, &workspace), fails("Tile not found:  t1"));
  EXPECT_EQ(run("get_terminal_status", {{"tile_id", "t1"}}, nullptr), fails("Workspace context not available"));
}

TEST(TerminalReaders, AnAgentsOutputNeedsItsDirectory) {
  EXPECT_EQ(run("read_agent_output", json::object()), fails("cwd is required"));
  EXPECT_EQ(run("read_agent_output", {{"cwd", ""}}), fails("cwd is required"));
  EXPECT_EQ(run("read_agent_output", {{"cwd", "/nowhere"}, {"tmux_session", ""}}),
            fails("No agent response found for cwd: /nowhere"));
}

TEST(TerminalReaders, LineHelpers) {
  const std::vector<std::string> lines{"a", "b", "c"};
  EXPECT_EQ(terminal::tail_lines(2, lines), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(terminal::tail_lines(3, lines), lines);
  EXPECT_EQ(terminal::tail_lines(9, lines), lines);
  EXPECT_EQ(terminal::tail_lines(0, lines), std::vector<std::string>{});
  auto t = tile("t", "T");
  EXPECT_EQ(terminal::recent_output_lines(t), std::vector<std::string>{});
  t.recent_output = lines;
  EXPECT_EQ(terminal::recent_output_lines(t), lines);
}

// A tmux server of the test's own (its sockets in a private directory, no
// configuration read); until a session is made there is no server at all.
class TerminalOutput : public ::testing::Test {
 protected:
  TerminalOutput()
      : tmux_tmpdir_("TMUX_TMPDIR", sockets_.path().string()), outer_tmux_("TMUX", std::nullopt) {}
  ~TerminalOutput() override { (void)vorlith_pty::run_tmux({"kill-server"}); }

  void new_session(const std::string& name, const std::string& command) {
    auto run = vorlith_pty::run_tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "history-limit",
                                      "2000", ";", "new-session", "-d", "-s", name, "-x", "80", "-y", "30", command});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_EQ(run->status, 0) << run->err;
  }
  // tmux offers nothing to wait on for a pane's output: its screen is looked
  // at until `marker` shows.
  void wait_for_screen(const std::string& name, const std::string& marker) {
    ASSERT_TRUE(vorlith_testkit::wait_until([&] {
      auto run = vorlith_pty::run_tmux({"capture-pane", "-p", "-t", "=" + name + ":"});
      return run && run->status == 0 && run->out.find(marker) != std::string::npos;
    })) << "the pane never showed " << marker;
  }

  static json read(json input, const WorkspaceSnapshot* workspace) {
    auto got = run("read_terminal_output", std::move(input), workspace);
    EXPECT_FALSE(got.is_error) << got.content;
    return json::parse(got.content, nullptr, false);
  }

 private:
  TempDir sockets_;
  ScopedEnv tmux_tmpdir_;
  ScopedEnv outer_tmux_;
};

TEST_F(TerminalOutput, WithoutTmuxTheSnapshotAnswersForAKnownTile) {
  auto known = tile("t1", "A");
  known.recent_output_total_lines = 3;
  const auto workspace = canvas({known});
  EXPECT_EQ(run("read_terminal_output", {{"tile_id", "t1"}}, &workspace),
            ok(R"({"agent_type":"claude-code","captured_line_count":0,"line_count":0,"lines":[],)"
               R"j("live_error":"no tmux server running","output":"(no output captured)","requested_max_lines":120,)j"
               R"("returned_max_lines":120,"source":"snapshot","state":"idle","tile_id":"t1","total_line_count":3,)"
               R"("truncated":true})"));
  EXPECT_EQ(run("read_terminal_output", {{"tile_id", "zz"}}, &workspace),
            fails("Tile not found and live capture failed: zz (no tmux server running)"));
  EXPECT_EQ(run("read_terminal_output", {{"tile_id", "zz"}}, nullptr),
            fails("Tile not found and live capture failed: zz (no tmux server running)"));
  EXPECT_EQ(run("read_terminal_output", {{"tile_id", ""}}, &workspace), fails("tile_id is required"));
  EXPECT_EQ(run("read_terminal_output", json::object(), &workspace), fails("tile_id is required"));
}

TEST_F(TerminalOutput, TheLineCountIsBoundedAndAWrongOneIsTheDefault) {
  auto known = tile("t1", "A");
  known.recent_output = std::vector<std::string>();
  for (int i = 1; i <= 500; ++i) known.recent_output->push_back("line " + std::to_string(i));
  known.recent_output_line_count = 7;  // the lines themselves count
  const auto workspace = canvas({known});
  struct Case {
    json max_lines;
    std::uint64_t requested;
    std::size_t returned;
  };
  const Case cases[] = {
      {0, 0, 1},     {1, 1, 1},        {400, 400, 400}, {1000, 1000, 400}, {-5, 120, 120},
      {2.5, 120, 120}, {"50", 120, 120}, {nullptr, 120, 120},
  };
  for (const auto& c : cases) {
    json got = read({{"tile_id", "t1"}, {"max_lines", c.max_lines}}, &workspace);
    EXPECT_EQ(got["requested_max_lines"], c.requested) << c.max_lines;
    EXPECT_EQ(got["returned_max_lines"], c.returned) << c.max_lines;
    EXPECT_EQ(got["line_count"], c.returned) << c.max_lines;
    EXPECT_EQ(got["lines"].back(), "line 500") << c.max_lines;
    EXPECT_EQ(got["captured_line_count"], 500) << c.max_lines;
    EXPECT_EQ(got["total_line_count"], 500) << c.max_lines;
    EXPECT_EQ(got["truncated"], true) << c.max_lines;
  }
  json all = read({{"tile_id", "t1"}, {"max_lines", 1000}}, &workspace);
  const std::string output = all["output"];
  EXPECT_TRUE(output.starts_with("line 101\nline 102\n")) << output.substr(0, 40);
  EXPECT_TRUE(output.ends_with("\nline 499\nline 500")) << output.substr(output.size() - 40);
}

TEST_F(TerminalOutput, ALivePaneGivesItsLastLines) {
  new_session("t1", "seq 1 200; echo done; exec sleep 600");
  wait_for_screen("t1", "done");
  // 120 lines of history and the 30 rows of the screen come back.
  json live = read({{"tile_id", "t1"}}, nullptr);
  EXPECT_EQ(live["source"], "live");
  EXPECT_EQ(live["agent_type"], "unknown");
  EXPECT_EQ(live["state"], "unknown");
  EXPECT_EQ(live["line_count"], 120);
  EXPECT_EQ(live["captured_line_count"], 150);
  EXPECT_EQ(live["total_line_count"], 150);
  EXPECT_EQ(live["truncated"], true);
  ASSERT_EQ(live["lines"].size(), 120u);
  EXPECT_EQ(live["lines"][0], "83");
  EXPECT_EQ(live["lines"][119], "");
  EXPECT_EQ(live["lines"][118], "done");
  EXPECT_FALSE(live.contains("live_error"));

  const auto workspace = canvas({tile("t1", "A")});
  json two = read({{"tile_id", "t1"}, {"max_lines", 2}}, &workspace);
  EXPECT_EQ(two["agent_type"], "claude-code");
  EXPECT_EQ(two["state"], "idle");
  EXPECT_EQ(two["output"], "done\n");
  EXPECT_EQ(two["captured_line_count"], 32);

  // Inspection asks for 40 lines of history and keeps everything.
  auto inspected = json::parse(run("inspect_agent", {{"tile_id", "t1"}}, &workspace).content, nullptr, false);
  ASSERT_EQ(inspected["recent_output"].size(), 70u);
  EXPECT_EQ(inspected["recent_output"][0], "133");
}

}  // namespace
