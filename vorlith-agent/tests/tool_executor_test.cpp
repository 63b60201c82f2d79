// vorlith-tests: one thread
// The tool executor through its one entry, with the process's session
// database installed and real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "agent_db_support.hpp"
#include "test_support.hpp"
#include "tools/catalogue.hpp"
#include "vorlith_agent/tools/dispatch.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_agent::tools {
namespace {

using vorlith_providers::ToolCall;
using testing::captured_log;
using testing::process_agent_db;
using vorlith_core::log::Level;

// The one answer for either page argument being out of range or of the wrong type, so a caller
// can't tell from it which of the two was at fault.
constexpr std::string_view kPageError =
    "byte_offset must be a nonnegative integer; max_bytes must be an integer from 4 to 8192.";

// Each test gets its own directory holding one small file, while the session database belongs to
// the process and is shared by the tests. Taken together the tests fix the order of the executor's
// checks: the resume lease is tested first, then a delegating tool marks its turn, then the
// companion rule may refuse the call. A check moved ahead of another one changes which answer or
// which database mark is seen here.
class ToolExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    process_agent_db();
    // Taking the log throws away lines left by earlier tests. The tests count their lines and
    // index them from zero, so a leftover line would shift every position.
    if (auto* log = captured_log()) log->take();
    std::ofstream(dir.path() / "notes.txt") << "alpha\nbeta\ngamma\n";
  }

  // The fixed id is the one each expected result carries. A test that passes no context runs with
  // the defaults, which the log shows as skill=Full.
  static ToolResult run(std::string name, nlohmann::json input, const ToolContext& context = {}) {
    return execute_tool(ToolCall{"call-1", std::move(name), std::move(input)}, context);
  }

  // This drains the log as well as reading it, so a second call in the same test sees only the
  // lines written since the first.
  static std::vector<testing::LogLine> logged() { return captured_log()->take(); }

  // Joining with / gives a string that fits straight into JSON input and expected messages, while
  // path() gives a filesystem path for the standard library.
  vorlith_testkit::TempDir dir{"vorlith-executor"};
};

// Lookup is by exact spelling: a name that differs from a tool's name only in capitals is as
// unknown as foo. The empty name takes the same way and leaves nothing after the colon.
TEST_F(ToolExecutor, UnknownNamesAnswerAfterTheExecutingLineAlone) {
  for (std::string name : {"foo", "Send_Keys", "Recall", "Spawn_Agent", "Collect_Worker", "Read_File", ""}) {
    auto result = run(name, nlohmann::json::object());
    EXPECT_EQ(result, (ToolResult{"call-1", "Unknown tool: " + name, true}));
  }
  // Seven calls leave seven lines, one for each name, which shows that the unknown-tool answer
  // itself logs nothing.
  auto lines = logged();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], (testing::LogLine{Level::Info, "vorlith_agent::tools",
                                        "[agent-tool] Executing tool: foo (id=call-1, skill=Full)"}));
}

// The rule takes effect once companion_request is set. The last check proves that fork_explore
// gets past it, because a complaint about a missing prompt can only come from a step after the
// rule.
TEST_F(ToolExecutor, TrustedCompanionTurnsOnlyRunForkExplore) {
  ToolContext context;
  context.companion_request = nlohmann::json{{"flow", "x"}};
  EXPECT_EQ(run("read_file", {{"path", dir / "notes.txt"}}, context),
            (ToolResult{"call-1", "Trusted Companion Flow turns only allow fork_explore", true}));
  // The executing line comes first and the refusal second, so a blocked call still shows up in the
  // log as an attempt.
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (testing::LogLine{Level::Warn, "vorlith_agent::tools",
                                        "[agent-tool] BLOCKED non-Flow tool during trusted Companion turn: read_file"}));
  // fork_explore passes on to the delegation tools.
  EXPECT_EQ(run("fork_explore", {}, context).content, "Missing required argument: prompt");
}

// The caller gets the plain message, while the log gets the whole reason, with its kind, its field
// names and the strings in quotes. Both texts are compared in full, so rewording one breaks this
// test.
TEST_F(ToolExecutor, PolicyRefusalsAreLoggedInDebugForm) {
  ToolContext context;
  context.skill = AgentSkill::orchestrate;
  const std::string message =
      "Tool 'write_file' is not available in Orchestrate mode. Use start_workflow to delegate to a coding agent.";
  EXPECT_EQ(run("write_file", {{"path", dir / "a.md"}, {"content", "x"}}, context),
            (ToolResult{"call-1", message, true}));
  // The missing file shows that the refusal came before the tool ran, not merely that an error was
  // reported afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.md"));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[agent-tool] Executing tool: write_file (id=call-1, skill=Orchestrate)");
  EXPECT_EQ(lines[1], (testing::LogLine{Level::Warn, "vorlith_agent::tools",
                                        "[agent-tool] BLOCKED by policy: tool=write_file, reason=ToolDenied { tool: "
                                        "\"write_file\", message: \"" + message + "\" }"}));
  // The match is on the text, not on whole words: the letters rm inside "inform" are enough to
  // refuse a harmless echo. This call uses the default context, so the check doesn't depend on
  // Orchestrate mode.
  EXPECT_EQ(run("run_shell_command", {{"command", "echo inform you"}}).content,
            "Command blocked for safety: contains 'rm'");
}

// The unknown name foo gets the lease answer too, not "Unknown tool", so the lease is tested
// before the name is looked up.
TEST_F(ToolExecutor, ALapsedResumeLeaseRefusesEveryCall) {
  auto& agent_db = process_agent_db();
  ToolContext context;
  // The run id is what sets this turn apart from the ordinary one at the end of the test, whose
  // call is let through.
  context.turn_binding = agent_db.begin_turn("worker-resume-" + std::string(32, 'a'));
  for (std::string name : {"read_file", "foo", "spawn_agent"})
    EXPECT_EQ(run(name, {{"path", dir / "notes.txt"}}, context),
              (ToolResult{"call-1", "Worker continuation authority is unavailable: Ok(false)", true}));
  // The refusal came before the delegation mark.
  EXPECT_EQ(agent_db.rows("SELECT delegation_recovery FROM turns WHERE runtime_run_id = 'worker-resume-" +
                          std::string(32, 'a') + "'"),
            std::vector<std::string>{"legacy"});
  // An ordinary bound turn may act.
  context.turn_binding = agent_db.begin_turn();
  EXPECT_FALSE(run("read_file", {{"path", dir / "notes.txt"}}, context).is_error);
}

// The companion rule refuses spawn_agent, yet its turn already reads "mixed" in the database. That
// pins the order: the mark is written first and stays even when the call is then refused.
TEST_F(ToolExecutor, DelegatingToolsMarkADurableTurnBeforeTheCompanionRule) {
  auto& agent_db = process_agent_db();
  ToolContext context;
  context.turn_binding = agent_db.begin_turn("companion-run");
  // An empty object is enough to bring in the companion rule; what counts is that the request is
  // present, not what it holds.
  context.companion_request = nlohmann::json::object();
  EXPECT_EQ(run("spawn_agent", {}, context).content, "Trusted Companion Flow turns only allow fork_explore");
  EXPECT_EQ(agent_db.rows("SELECT delegation_recovery FROM turns WHERE runtime_run_id = 'companion-run'"),
            std::vector<std::string>{"mixed"});
  // Other tools leave the mark alone.
  context.turn_binding = agent_db.begin_turn("plain-run");
  // The answer is ignored, since the test asks only what the call did to the turn's row, which
  // must still read "legacy".
  run("read_file", {{"path", dir / "notes.txt"}}, context);
  EXPECT_EQ(agent_db.rows("SELECT delegation_recovery FROM turns WHERE runtime_run_id = 'plain-run'"),
            std::vector<std::string>{"legacy"});
}

// The presence of byte_offset or max_bytes selects a page, whatever its value, and wins over
// max_lines. Without either, the file is read by lines.
TEST_F(ToolExecutor, ReadFileChoosesItsModeByItsMembers) {
  const std::string path = dir / "notes.txt";
  struct Case {
    nlohmann::json extra;
    std::optional<std::string> error;  // none: a page or lines come back
    // Tells which of the two answer shapes must come back. It isn't looked at when an error is
    // expected.
    bool page;
  };
  // The limits are tested on both sides: 4 and 8192 pass, 3 and 8193 fail. A byte_offset of null
  // counts as given and is refused; it doesn't fall back to zero or to line mode.
  const std::vector<Case> cases = {
      {{{"max_bytes", 4}}, std::nullopt, true},
      {{{"max_bytes", 8192}}, std::nullopt, true},
      {{{"max_bytes", 3}}, std::string(kPageError), true},
      {{{"max_bytes", 8193}}, std::string(kPageError), true},
      {{{"byte_offset", -1}}, std::string(kPageError), true},
      {{{"byte_offset", 1.5}}, std::string(kPageError), true},
      {{{"byte_offset", "1"}}, std::string(kPageError), true},
      {{{"byte_offset", nullptr}}, std::string(kPageError), true},
      {{{"byte_offset", 6}}, std::nullopt, true},
      {{{"max_lines", 1}}, std::nullopt, false},
      {{{"max_lines", 1}, {"byte_offset", 0}}, std::nullopt, true},
      {nlohmann::json::object(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    nlohmann::json input = c.extra;
    input["path"] = path;
    auto result = run("read_file", input);
    if (c.error) {
      EXPECT_EQ(result, (ToolResult{"call-1", *c.error, true}));
      continue;
    }
    ASSERT_FALSE(result.is_error) << result.content;
    auto body = nlohmann::json::parse(result.content);
    // Each shape is known by a member the other lacks, so these two checks together reject an
    // answer that mixes them.
    EXPECT_EQ(body.contains("byte_offset"), c.page);
    EXPECT_EQ(body.contains("total_lines"), !c.page);
  }
  auto lines = nlohmann::json::parse(run("read_file", {{"path", path}, {"max_lines", 1}}).content);
  EXPECT_EQ(lines["content"], "alpha");
  // "alpha" and its newline take bytes 0 to 5, so offset 6 is the b of "beta", and four bytes end
  // just before the next newline.
  auto page = nlohmann::json::parse(run("read_file", {{"path", path}, {"byte_offset", 6}, {"max_bytes", 4}}).content);
  EXPECT_EQ(page["content"], "beta");
}

// An argument that is absent, empty or of the wrong type gets one and the same answer from the
// shell tool. Its output comes back as plain text with the trailing newline kept, while the
// listing, search and status tools answer in JSON.
TEST_F(ToolExecutor, SimpleToolsReadTheirArguments) {
  EXPECT_EQ(run("run_shell_command", nlohmann::json::object()),
            (ToolResult{"call-1", "Missing required argument: command", true}));
  EXPECT_EQ(run("run_shell_command", {{"command", ""}}).content, "Missing required argument: command");
  EXPECT_EQ(run("run_shell_command", {{"command", 5}}).content, "Missing required argument: command");
  auto echoed = run("run_shell_command", {{"command", "pwd"}, {"cwd", dir.path().string()}});
  EXPECT_EQ(echoed, (ToolResult{"call-1", dir.path().string() + "\n", false}));

  auto listing = nlohmann::json::parse(run("list_directory", {{"path", dir.path().string()}}).content);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["name"], "notes.txt");
  auto found = nlohmann::json::parse(run("search_files", {{"path", dir.path().string()}, {"pattern", "NOTES"}}).content);
  EXPECT_EQ(found, nlohmann::json::array({dir / "notes.txt"}));

  auto status = run("get_git_status", {{"path", dir.path().string()}});
  EXPECT_FALSE(status.is_error);
  // A directory outside any repository is a normal answer with is_repo false, not a tool error.
  EXPECT_EQ(nlohmann::json::parse(status.content)["is_repo"], false);

  // The write comes last because the listing above expects notes.txt to be the only entry.
  auto written = run("write_file", {{"path", dir / "out.md"}, {"content", "hello"}});
  EXPECT_FALSE(written.is_error) << written.content;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out.md"));
}

// The same context is built up in three steps. With nothing set the tool fails, with a snapshot it
// returns that snapshot as text, and with a sink it returns an action, although the snapshot is
// still there.
TEST_F(ToolExecutor, WorkspaceContextDependsOnSinkAndSnapshot) {
  ToolContext context;
  EXPECT_EQ(run("get_workspace_context", {}, context),
            (ToolResult{"call-1", "Workspace context not available", true}));
  auto snapshot = std::make_shared<WorkspaceSnapshot>();
  snapshot->active_project = "/repo";
  context.snapshot = snapshot;
  EXPECT_EQ(run("get_workspace_context", {}, context),
            (ToolResult{"call-1", vorlith_core::record::to_pretty_text(*snapshot), false}));
  EXPECT_TRUE(run("get_workspace_context", {}, context).content.starts_with("{\n  \"active_project\": \"/repo\""));
  // The sink does nothing with what it is given; having one set is what changes the answer.
  context.action_sink = [](std::string) {};
  EXPECT_EQ(run("get_workspace_context", {}, context),
            (ToolResult{"call-1", R"({"__action":"get_workspace_context","__receipt_required":true})", false}));
}

// Surrounding white space is trimmed before the value is judged, so a string of blanks counts as
// missing. The last input is an array that holds the word goal, which must not pass for an object
// with that member.
TEST_F(ToolExecutor, RequiredStringArguments) {
  auto call = [](nlohmann::json input) { return ToolCall{"c", "t", std::move(input)}; };
  EXPECT_EQ(required_str_arg(call({{"goal", "  ship it \n"}}), "goal"), "ship it");
  for (auto input : {nlohmann::json{{"goal", " \t"}}, nlohmann::json{{"goal", 3}}, nlohmann::json::object(),
                     nlohmann::json::array({"goal"})})
    EXPECT_EQ(required_str_arg(call(input), "goal"), std::unexpected(std::string("goal is required")));
}

// Each refusal has its own message: a relative or empty path, a path that can't be resolved, and a
// path that resolves to something other than a directory.
TEST_F(ToolExecutor, WorkspaceTargetsAreAbsoluteDirectories) {
  auto& agent_db = process_agent_db();
  EXPECT_EQ(resolve_workspace_target(agent_db.db, "repo"),
            std::unexpected(std::string("Workspace target must be absolute")));
  EXPECT_EQ(resolve_workspace_target(agent_db.db, ""),
            std::unexpected(std::string("Workspace target must be absolute")));
  EXPECT_EQ(resolve_workspace_target(agent_db.db, dir / "notes.txt"),
            std::unexpected(std::string("Workspace target must be a directory")));
  EXPECT_EQ(resolve_workspace_target(agent_db.db, dir / "missing"),
            std::unexpected(std::string("Cannot resolve workspace: No such file or directory (os error 2)")));

  std::filesystem::create_directory(dir.path() / "project");
  std::filesystem::create_directory_symlink(dir.path() / "project", dir.path() / "link");
  // The path goes through a link and ends in a dot, so it equals the canonical path only after
  // both are resolved. Two spellings of one directory thus lead to the same stored path.
  auto target = resolve_workspace_target(agent_db.db, dir / "link/.");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->canonical_path, dir / "project");
  EXPECT_EQ(target->workspace_id.size(), 64u);
  // Resolving also leaves a row for the workspace, named after the last part of the resolved path:
  // project, not link.
  EXPECT_EQ(agent_db.rows("SELECT name, absolute_path FROM workspaces WHERE id = '" + target->workspace_id + "'"),
            std::vector<std::string>{"project|" + (dir / "project")});
}

// The insert into the set fails on a repeated name, and the lookup must return the handler of that
// very row. The checks below the loop cover names that have no row, where the answer is null.
TEST(ToolDispatch, EveryNameHasOneRow) {
  std::set<std::string_view> seen;
  for (const auto& row : vorlith_agent::tools::catalogue::entries()) {
    ASSERT_NE(row.run, nullptr);
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_EQ(find_handler(row.name), row.run) << row.name;
  }
  EXPECT_NE(find_handler("read_file"), nullptr);
  EXPECT_EQ(find_handler(""), nullptr);
  EXPECT_NE(find_handler("collect_worker"), nullptr);
  EXPECT_EQ(find_handler("Collect_Worker"), nullptr);
  // The delegation tools share one row.
  EXPECT_NE(find_handler("spawn_agent"), nullptr);
  // Handlers are compared here, so equality means both names end up in the same function, which
  // must tell them apart by the call's name.
  EXPECT_EQ(find_handler("spawn_agent"), find_handler("get_agent_progress"));
}

// Analytics keeps its own list of the tool names it may carry, below the
// catalogue: a tool missing there would have its calls go unreported.
TEST(ToolDispatch, AnalyticsCarriesExactlyTheCatalogueNames) {
  std::set<std::string_view> catalogue_names;
  for (const auto& row : vorlith_agent::tools::catalogue::entries()) catalogue_names.insert(row.name);
  const auto listed = vorlith_core::analytics::allowed_tool_names();
  const std::set<std::string_view> analytics_names(listed.begin(), listed.end());
  // A set swallows duplicates, so comparing its size with the list's is what reveals a name
  // entered twice.
  EXPECT_EQ(analytics_names.size(), listed.size()) << "a name is listed twice";
  // The two directions are checked name by name rather than as whole sets, so that a failure says
  // which list lacks which tool.
  for (auto name : catalogue_names)
    EXPECT_TRUE(analytics_names.contains(name)) << name << " is a tool that analytics does not allow";
  for (auto name : analytics_names)
    EXPECT_TRUE(catalogue_names.contains(name)) << name << " is allowed by analytics but is no tool";
  // The lookup function is checked besides the list, since a caller may ask it about one name
  // without going through the list.
  for (auto name : catalogue_names) EXPECT_TRUE(vorlith_core::analytics::is_allowed_tool_name(name)) << name;
}

}  // namespace
}  // namespace vorlith_agent::tools
