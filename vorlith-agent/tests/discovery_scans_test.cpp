// vorlith-tests: one thread
// The direct discovery scans and the three discovery tools, over files
// written into a temporary HOME and project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_db_support.hpp"
#include "test_support.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_agent/tools/builtin/discovery.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_cli_agents::discovery {
namespace {

namespace testing = vorlith_agent::testing;
namespace tools = vorlith_agent::tools;

namespace fs = std::filesystem;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and a scan on
// the next line sees the complete file. Parent directories are made as needed, and an existing
// file is overwritten.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A HOME of the test's own, and a project root beside it.
struct DiscoveryTree {
  // Members are built in this order and destroyed in reverse: the paths need the directory, env
  // needs home, and the override of HOME ends before the directory goes.
  TempDir dir{"vorlith-discovery"};
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "project";
  // HOME belongs to the whole process, so tests holding such a tree cannot run beside others that
  // read it.
  ScopedEnv env{"HOME", home.string()};
  DiscoveryTree() {
    fs::create_directories(home);
    fs::create_directories(project);
  }
};

// The fixed name does not matter where a tool function is called directly, even for the other two
// tools; only the executor picks a tool by name. The id is what comes back in the result.
vorlith_providers::ToolCall call_with(nlohmann::json input) { return {"call-1", "list_subagents", std::move(input)}; }


// The same agent name in both scopes gives two entries, user before project, with no merging.
// Fields absent from the front matter still appear: an empty description, an empty tools list or a
// null model.
TEST(DiscoveryTools, AnswerPrettyJsonInDeclaredKeyOrder) {
  DiscoveryTree t;
  write_file(t.home / ".claude/agents/reviewer.md", "---\nname: reviewer\ndescription: Reviews\ntools: Read\n---\n");
  write_file(t.project / ".claude/agents/reviewer.md", "---\nname: reviewer\nmodel: opus\n---\n");
  auto result = tools::builtin::discovery::list_subagents(call_with({{"workspace_path", t.project.string()}}));
  std::string want = R"([
  {
    "name": "reviewer",
    "description": "Reviews",
    "scope": "user",
    "source_path": ")" + (t.home / ".claude/agents/reviewer.md").string() +
                     R"(",
    "tools": [
      "Read"
    ],
    "model": null
  },
  {
    "name": "reviewer",
    "description": "",
    "scope": "project",
    "source_path": ")" + (t.project / ".claude/agents/reviewer.md").string() +
                     R"(",
    "tools": [],
    "model": "opus"
  }
])";
  // The text is compared, not the parsed JSON, because parsing would lose the key order and the
  // indentation. A default nlohmann object would sort the keys and put description before name.
  EXPECT_EQ(result, (tools::ToolResult{"call-1", want, false}));
}

// Missing directories and files are an ordinary empty answer, not an error.
TEST(DiscoveryTools, AnswerEmptyListsWithoutAnyConfiguration) {
  DiscoveryTree t;
  auto call = call_with({{"workspace_path", t.project.string()}});
  EXPECT_EQ(tools::builtin::discovery::list_subagents(call), (tools::ToolResult{"call-1", "[]", false}));
  EXPECT_EQ(tools::builtin::discovery::list_mcp_servers(call), (tools::ToolResult{"call-1", "[]", false}));
  EXPECT_EQ(tools::builtin::discovery::list_custom_commands(call), (tools::ToolResult{"call-1", "[]", false}));
}

TEST(DiscoveryTools, McpServersComeClaudeUserThenProjectThenCodex) {
  DiscoveryTree t;
  // The value of a is a string and not an object, yet the server is still listed, with a null
  // command and no arguments. Written after b, it comes out first, as the names within one file
  // are sorted.
  write_file(t.home / ".claude.json", R"({"mcpServers": {"b": {"command": "b-cmd"}, "a": "str"}})");
  write_file(t.project / ".mcp.json", R"({"mcpServers": {"a": {"args": ["-y", 3, "pkg"]}}})");
  write_file(t.home / ".codex/config.toml", "[mcp_servers.a]\ncommand = \"codex-a\"\n");
  auto result = tools::builtin::discovery::list_mcp_servers(call_with({{"workspace_path", t.project.string()}}));
  auto json = nlohmann::json::parse(result.content);
  ASSERT_EQ(json.size(), 4u) << result.content;
  auto row = [&](std::size_t i) {
    // The command is dumped rather than read as a string, which keeps null apart from a quoted
    // value and does not throw on it.
    return json[i]["name"].get<std::string>() + "|" + json[i]["scope"].get<std::string>() + "|" +
           json[i]["provider"].get<std::string>() + "|" + json[i]["command"].dump() + "|" + json[i]["args"].dump();
  };
  EXPECT_EQ(row(0), "a|user|claude|null|[]");
  EXPECT_EQ(row(1), "b|user|claude|\"b-cmd\"|[]");
  // The number 3 among the arguments is dropped, and the strings around it keep their order.
  EXPECT_EQ(row(2), "a|project|claude|null|[\"-y\",\"pkg\"]");
  EXPECT_EQ(row(3), "a|user|codex|\"codex-a\"|[]");
  EXPECT_EQ(json[3]["source_path"], (t.home / ".codex/config.toml").string());
  EXPECT_FALSE(result.is_error);
}

// The name comes from the file name. A description in the front matter is used where present;
// otherwise the first body line that is not a heading serves, so "# Ship" is passed over for "Ship
// the build".
TEST(DiscoveryTools, CommandsListUserThenProjectWithoutMerging) {
  DiscoveryTree t;
  write_file(t.home / ".claude/commands/ship.md", "# Ship\nShip the build\n");
  // Only the commands directory itself is scanned; a file one level down must not show up.
  write_file(t.home / ".claude/commands/nested/inner.md", "never read\n");
  write_file(t.project / ".claude/commands/ship.md", "---\ndescription: Project ship\n---\n");
  auto entries = claude_commands::scan(t.project.string());
  std::vector<CommandEntry> want{
      {"ship", DiscoveryScope::User, (t.home / ".claude/commands/ship.md").string(), "Ship the build"},
      {"ship", DiscoveryScope::Project, (t.project / ".claude/commands/ship.md").string(), "Project ship"},
  };
  EXPECT_EQ(entries, want);
}

// A wrong type, a null and a missing key are treated alike: the project is left out and the call
// still succeeds. With empty front matter the agent's name falls back to the file name, u.
TEST(DiscoveryTools, AWorkspacePathThatIsNoStringScansTheUserScopeOnly) {
  DiscoveryTree t;
  write_file(t.home / ".claude/agents/u.md", "---\n---\n");
  write_file(t.project / ".claude/agents/p.md", "---\n---\n");
  for (const nlohmann::json& input : {nlohmann::json{{"workspace_path", 42}}, nlohmann::json{{"workspace_path", nullptr}},
                                      nlohmann::json::object()}) {
    auto json = nlohmann::json::parse(tools::builtin::discovery::list_subagents(call_with(input)).content);
    ASSERT_EQ(json.size(), 1u) << input.dump();
    EXPECT_EQ(json[0]["name"], "u");
    EXPECT_EQ(json[0]["scope"], "user");
  }
}

// A FIFO named like a definition would hold a blocking open for ever, and a
// link to /dev/zero would be read without end: both are left out.
TEST(DiscoveryTools, SpecialFilesInTheProjectAreSkippedWithoutBlocking) {
  DiscoveryTree t;
  fs::path agents = t.project / ".claude/agents";
  // One ordinary definition among the special files shows that the scan goes on past them instead
  // of giving up on the directory.
  write_file(agents / "a.md", "---\nname: real\n---\n");
  // Opening a FIFO for reading waits for a writer that never comes, so a regression here would
  // show as a hanging test rather than a failed check.
  ASSERT_EQ(::mkfifo((agents / "f.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", agents / "z.md");
  fs::create_symlink("/dev/zero", t.project / ".mcp.json");
  // The server list reads single files at fixed paths, not a directory, so both scopes get a
  // special file of their own: a FIFO for the user and a device link for the project.
  ASSERT_EQ(::mkfifo((t.home / ".claude.json").c_str(), 0600), 0);
  auto subagents = nlohmann::json::parse(
      tools::builtin::discovery::list_subagents(call_with({{"workspace_path", t.project.string()}})).content);
  ASSERT_EQ(subagents.size(), 1u);
  EXPECT_EQ(subagents[0]["name"], "real");
  EXPECT_EQ(tools::builtin::discovery::list_mcp_servers(call_with({{"workspace_path", t.project.string()}})).content,
            "[]");
}

TEST(DiscoveryTools, RunAsRowsOfTheToolExecutor) {
  testing::process_agent_db();
  DiscoveryTree t;
  write_file(t.project / ".claude/commands/ship.md", "Ship it\n");
  write_file(t.home / ".claude/agents/a.md", "---\n---\n");
  write_file(t.home / ".claude.json", R"({"mcpServers": {"s": {}}})");
  // The tree holds exactly one command, one agent and one server, so a size of 1 for each name
  // shows that the executor reached the right scan. Here the name in the call decides.
  for (std::string name : {"list_subagents", "list_mcp_servers", "list_custom_commands"}) {
    vorlith_providers::ToolCall call{"call-9", name, {{"workspace_path", t.project.string()}}};
    auto result = tools::execute_tool(call, tools::ToolContext{});
    EXPECT_FALSE(result.is_error) << name << ": " << result.content;
    EXPECT_EQ(nlohmann::json::parse(result.content).size(), 1u) << name;
  }
}

// Invalid UTF-8, a directory and a missing path all give the same empty optional, so a caller
// cannot tell from the result why a file was left out.
TEST(DirectRead, RefusesFilesThatAreNotRegularOrNotUtf8) {
  TempDir dir;
  write_file(dir.path() / "ok.json", "{}");
  write_file(dir.path() / "bad.json", "\xff\xfe");
  EXPECT_EQ(read_config_text(dir / "ok.json"), "{}");
  EXPECT_EQ(read_config_text(dir / "bad.json"), std::nullopt);
  EXPECT_EQ(read_config_text(dir.path().string()), std::nullopt);
  EXPECT_EQ(read_config_text(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vorlith_cli_agents::discovery
