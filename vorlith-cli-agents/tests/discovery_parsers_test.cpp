// vorlith-tests: one thread
// The discovery parsers and the markdown walk: pure functions of text.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"

namespace vorlith_cli_agents::discovery {
namespace {

// ------------------------------------------------------------ front matter

TEST(FrontMatter, ReadsFlatPairsAndTheBody) {
  // The text packs an oddity into nearly every line: CRLF endings, a colon inside quotes, an empty
  // key, a line with no colon, and padding around a key whose value is empty.
  auto fm = parse_front_matter("---\r\nname: \"Rev:iewer\"\n:no key\nplain line\n  tools :  \n---\nBody 1\r\nBody 2\n");
  ASSERT_TRUE(fm);
  // The first colon splits a pair, so the value Rev:iewer keeps its own. The lines ":no key" and
  // "plain line" give no pair, while "tools" stays with an empty value, which a caller can tell
  // from an absent key.
  std::vector<std::pair<std::string, std::string>> want{{"name", "Rev:iewer"}, {"tools", ""}};
  EXPECT_EQ(fm->pairs, want);
  // CRLF becomes a plain newline inside the body, and the final line break is dropped.
  EXPECT_EQ(fm->body, "Body 1\nBody 2");
}

TEST(FrontMatter, IsAbsentWithoutAnOpeningOrAClosingDelimiter) {
  EXPECT_FALSE(parse_front_matter(""));
  // Delimiters further down do not count: the opening one has to be the first line.
  EXPECT_FALSE(parse_front_matter("# title\n---\nname: x\n---\n"));
  EXPECT_FALSE(parse_front_matter("---\nname: x\ndescription: never closed\n"));
  // Delimiter lines are compared after trimming, and the closing one needs no newline after it. An
  // empty block still counts as front matter.
  EXPECT_TRUE(parse_front_matter("  ---  \n---"));
}

TEST(FrontMatter, FirstContentLineSkipsHeadingsAndCutsByCharacters) {
  // The indented "  ## sub" is a heading too, and the chosen line comes back trimmed.
  EXPECT_EQ(first_content_line("# Title\n\n   \n  ## sub\n  Run the tests.  \nmore", 120), "Run the tests.");
  EXPECT_EQ(first_content_line("# only headings\n", 120), "");
  std::string long_line;
  for (int i = 0; i < 130; ++i) long_line += "é";
  // Each é takes two bytes in UTF-8, so 120 characters are 240 bytes. A limit counted in bytes
  // would give 120 here.
  EXPECT_EQ(first_content_line(long_line, 120).size(), 240u);
}

TEST(FileNames, ExtensionsAndStemsFollowTheLastDot) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> ext;
    std::string_view stem;
  };
  // A dot in first place starts no extension, so ".md" is all stem, but ".x.md" has a later dot
  // and splits into ".x" and "md". Letter case is kept: "X.MD" gives "MD".
  for (const Case& c : {Case{"review.md", "md", "review"}, Case{".md", std::nullopt, ".md"},
                        Case{"a.b.md", "md", "a.b"}, Case{"X.MD", "MD", "X"}, Case{"..", std::nullopt, ".."},
                        Case{"plain", std::nullopt, "plain"}, Case{".x.md", "md", ".x"}}) {
    EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
  }
}

TEST(MarkdownWalk, KeepsMarkdownFilesInByteOrder) {
  // The entry flagged true is dropped although its name ends in .md. "c.MD" goes because the match
  // is case-sensitive, and ".md" because it has no extension at all.
  auto files = markdown_files({{"/d/b.md", false},
                               {"/d/sub.md", true},
                               {"/d/A.md", false},
                               {"/d/c.MD", false},
                               {"/d/.md", false},
                               {"/d/a.txt", false},
                               {"/d/\xc3\xa9.md", false}});
  // Bytes compare as unsigned: 'A' is 0x41, 'b' is 0x62 and é starts with 0xc3, so it sorts last.
  // A signed comparison would put it first.
  EXPECT_EQ(files, (std::vector<std::string>{"/d/A.md", "/d/b.md", "/d/\xc3\xa9.md"}));
}

// ------------------------------------------------------------- sub-agents

TEST(SubagentFile, FollowsTheFrontMatterRules) {
  struct Case {
    std::string_view label;
    std::string_view path;
    std::string_view text;
    // nullopt means that the file yields no agent at all.
    std::optional<SubagentEntry> want;
  };
  // Repeated keys follow two different rules: an empty later model leaves "opus" in place, but an
  // empty later tools line wipes the earlier list. In a tools list the brackets, quotes and blank
  // entries fall away. An empty or absent name is replaced by the file stem, so a stem that is not
  // UTF-8 refuses the file.
  const Case cases[] = {
      {"no front matter", "/a/x.md", "name: x\n", std::nullopt},
      {"unterminated", "/a/x.md", "---\nname: x\n", std::nullopt},
      {"empty name takes the stem", "/a/rev.iew.md", "---\nname:\ndescription: d\n---\n",
       SubagentEntry{"rev.iew", "d", DiscoveryScope::User, "/a/rev.iew.md", {}, std::nullopt}},
      {"later empty model keeps the earlier", "/a/x.md", "---\nname: n\nmodel: opus\nmodel:\n---\n",
       SubagentEntry{"n", "", DiscoveryScope::User, "/a/x.md", {}, "opus"}},
      {"tools list", "/a/x.md", "---\ntools: [Read, \"Grep\", , Write]\n---\n",
       SubagentEntry{"x", "", DiscoveryScope::User, "/a/x.md", {"Read", "Grep", "Write"}, std::nullopt}},
      {"later tools replace, empty gives none", "/a/x.md", "---\ntools: Read\ntools:\n---\n",
       SubagentEntry{"x", "", DiscoveryScope::User, "/a/x.md", {}, std::nullopt}},
      {"stem of a dot file", "/a/.md", "---\n---\n",
       SubagentEntry{".md", "", DiscoveryScope::User, "/a/.md", {}, std::nullopt}},
      {"stem not UTF-8", "/a/\xff.md", "---\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_agents::parse_agent_file(c.path, DiscoveryScope::User, c.text), c.want) << c.label;
  }
}

TEST(CommandFile, DescribesItselfFromFrontMatterOrFirstContentLine) {
  std::string long_line(130, 'x');
  struct Case {
    std::string_view label;
    std::string text;
    std::string description;
  };
  // The first description wins over a later one, unlike tools in an agent file. An empty or absent
  // one falls back to the first content line, cut from 130 to 120 characters. A file with headings
  // alone still gives an entry, with an empty description.
  const Case cases[] = {
      {"front matter description", "---\ndescription: Deploy it\ndescription: later\n---\nbody", "Deploy it"},
      {"empty description takes the body", "---\ndescription:\n---\n# H\n" + long_line, std::string(120, 'x')},
      {"no description key", "---\nmodel: x\n---\n\nFirst\n", "First"},
      {"no front matter", "# Title\n\n" + long_line + "\n", std::string(120, 'x')},
      {"nothing to say", "# Title\n", ""},
  };
  for (const auto& c : cases) {
    auto entry = claude_commands::parse_command_file("/p/.claude/commands/ship.md", DiscoveryScope::Project, c.text);
    ASSERT_TRUE(entry) << c.label;
    EXPECT_EQ(*entry, (CommandEntry{"ship", DiscoveryScope::Project, "/p/.claude/commands/ship.md", c.description}))
        << c.label;
  }
  // The byte 0xfe cannot occur in UTF-8, so the name is unusable and the command is refused even
  // though its text is fine.
  EXPECT_FALSE(claude_commands::parse_command_file("/p/\xfe.md", DiscoveryScope::User, "x"));
}

// ------------------------------------------------------------ MCP servers

TEST(ClaudeMcpJson, ReadsCommandsAndStringArgumentsInNameOrder) {
  std::vector<McpServerEntry> out;
  // A server whose value is not an object still gives an entry, with neither command nor
  // arguments. Values of the wrong type are dropped one by one: the 3 goes, "-y" and "pkg" stay.
  claude_mcp::parse_claude_mcp_json(
      "/h/.claude.json", DiscoveryScope::User,
      R"({"mcpServers": {"zeta": {"command": "npx", "args": ["-y", 3, "pkg"], "env": {"A": "1"}},
                         "Alpha": "just a string", "mid": {"command": 7, "args": "no"}}})",
      out);
  std::vector<McpServerEntry> want{
      {"Alpha", DiscoveryScope::User, "/h/.claude.json", McpProvider::Claude, std::nullopt, {}},
      {"mid", DiscoveryScope::User, "/h/.claude.json", McpProvider::Claude, std::nullopt, {}},
      {"zeta", DiscoveryScope::User, "/h/.claude.json", McpProvider::Claude, "npx", {"-y", "pkg"}},
  };
  EXPECT_EQ(out, want);
}

TEST(ClaudeMcpJson, InvalidJsonLogsAWarningAndAddsNothing) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  // Lines logged by earlier tests are thrown away here, so that the last check sees just what
  // these calls write.
  log->take();
  std::vector<McpServerEntry> out;
  claude_mcp::parse_claude_mcp_json("/p/.mcp.json", DiscoveryScope::Project, "{\"mcpServers\": {", out);
  claude_mcp::parse_claude_mcp_json("/p/.mcp.json", DiscoveryScope::Project, "[1]", out);
  // This text and "[1]" are valid JSON of the wrong shape, which is ignored without a warning. Of
  // the three calls the broken text alone accounts for the single expected log line.
  claude_mcp::parse_claude_mcp_json("/p/.mcp.json", DiscoveryScope::Project, "{\"mcpServers\": []}", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log->take(), (std::vector<testing::LogLine>{{vorlith_core::log::Level::Warn,
                                                          "vorlith_agent::discovery::claude_mcp",
                                                          "[discovery] failed to parse /p/.mcp.json"}}));
}

TEST(CodexConfig, ReadsServerTablesAndSkipsOtherValues) {
  std::vector<McpServerEntry> out;
  // Here a value that is not a table gives no entry, whereas the Claude parser keeps such a server
  // by name. Wrongly typed arguments are dropped in the same way in both.
  codex_config::parse_codex_config("/h/.codex/config.toml", R"(
model = "o3"
[mcp_servers]
plain = "not a table"
[mcp_servers.search]
command = "search-mcp"
args = ["--port", 8080, "x"]
[mcp_servers.Docs]
args = "nope"
)",
                                   out);
  std::vector<McpServerEntry> want{
      {"Docs", DiscoveryScope::User, "/h/.codex/config.toml", McpProvider::Codex, std::nullopt, {}},
      {"search", DiscoveryScope::User, "/h/.codex/config.toml", McpProvider::Codex, "search-mcp", {"--port", "x"}},
  };
  EXPECT_EQ(out, want);
}

TEST(CodexConfig, InvalidTomlLogsAWarningAndAddsNothing) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  std::vector<McpServerEntry> out;
  codex_config::parse_codex_config("/h/.codex/config.toml", "[mcp_servers\ncommand = ", out);
  // This is valid TOML with a number where a table belongs, so it adds nothing and logs nothing.
  // The one warning comes from the unclosed header above.
  codex_config::parse_codex_config("/h/.codex/config.toml", "mcp_servers = 3\n", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log->take(), (std::vector<testing::LogLine>{{vorlith_core::log::Level::Warn,
                                                          "vorlith_agent::discovery::codex_config",
                                                          "[discovery] failed to parse codex config.toml"}}));
}

}  // namespace
}  // namespace vorlith_cli_agents::discovery
