// list_cli_inventory through the built host: a home and a granted project
// of the test's own, read through the bounded scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_methods_test::kContract;

// All four lists are present even when nothing was found, so tests compare an empty answer as a
// whole object.
const json kEmpty = {{"commands", json::array()}, {"mcp_servers", json::array()}, {"skills", json::array()},
                     {"subagents", json::array()}};
// Expected error when the request itself was acceptable but the scan could not be completed. Only
// the retry flag varies: true after a missed deadline, false for a broken bound or a workspace
// without a grant, where the same request would meet the same files again.
json failed(bool retryable) {
  return {{"code", "cli_inventory_error"},
          {"message", "CLI inventory scan failed"},
          {"retryable", retryable},
          {"details", {{"operation", "list_cli_inventory"}}}};
}

// Both values are pasted into the front matter without quoting or escaping, which is what lets a
// later case place a raw tab inside a description.
std::string agent(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// Runs the host against a home and a project that belong to one test. A test writes its files
// first, then calls start(), and calls grant() if the project is to be read; the grant goes
// through the host, so it needs a running one.
class CliInventory : public ::testing::Test {
 protected:
  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  vorlith_testkit::TempDir tmp{"vorlith-inventory"};
  std::string home = tmp / "home";
  std::string project = tmp / "project";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
  }

  // HOME is set after the caller's entries, so the scan reads the test's home whatever env holds.
  // With discovery off the variable is left out of the map rather than set to another value. The
  // handshake uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<testkit::ProfileHost> start(bool discovery = true, std::map<std::string, std::string> env = {}) {
    env["HOME"] = home;
    if (discovery) env["VORLITH_CLI_DISCOVERY"] = "1";
    auto host = std::make_unique<testkit::ProfileHost>(testkit::host_options(env));
    EXPECT_TRUE(host->handshaken());
    return host;
  }

  // A failed ASSERT here returns from this helper alone; the calling test goes on without its
  // grant.
  void grant(testkit::ProfileHost& host) {
    auto r = host.call("workspace_register_open", {{"path", project}, {"directory", true}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
};

TEST_F(CliInventory, WithDiscoveryOffTheInventoryIsEmptyAndNothingIsRead) {
  // An agent is there to be found, so the empty answers below come from the switch and not from an
  // empty home.
  testkit::write_file(home + "/.claude/agents/a.md", agent("a"));
  auto host = start(false);
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", nullptr}})["result"], kEmpty);
  // With discovery on, a workspace without a grant is an error; here the path is never put to that
  // test.
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", "/not/granted"}})["result"], kEmpty);
  // The type of the parameter is still checked while discovery is off, so a malformed request is
  // not hidden behind the empty answer.
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", 42}})["error"]["code"], "invalid_params");
}

TEST_F(CliInventory, ParamsAreCheckedBeforeAnyScan) {
  auto host = start();
  json invalid = {{"code", "invalid_params"},
                  {"message", "CLI inventory parameters are invalid"},
                  {"retryable", false},
                  {"details", {{"operation", "list_cli_inventory"}}}};
  // These have the right key but an unacceptable value: empty, not a string, relative, nothing but
  // the root, or holding a control character.
  for (const json& value : {json(""), json(42), json("x"), json("/"), json("//"), json("/a\tb"), json::object()}) {
    EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", value}})["error"], invalid) << value.dump();
  }
  // A wrong shape gets the contract error instead: the key missing, the positional list too short,
  // or an unknown key beside the right one.
  EXPECT_EQ(host->call("list_cli_inventory", json::object())["error"], kContract);
  EXPECT_EQ(host->call("list_cli_inventory", json::array())["error"], kContract);
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", nullptr}, {"x", 1}})["error"], kContract);
  // Parameters may also come by position. Discovery is on here, and the result is empty because
  // this home holds no files.
  EXPECT_EQ(host->call("list_cli_inventory", json::array({nullptr}))["result"], kEmpty);
}

TEST_F(CliInventory, AWorkspaceThatIsNotGrantedFailsTheWholeRequest) {
  // A readable user agent exists, so a partial answer would be possible; the request must fail as
  // a whole instead of listing it.
  testkit::write_file(home + "/.claude/agents/a.md", agent("a"));
  auto host = start();
  // Absolute and free of control characters, this path passes the parameter check and is turned
  // down at the next stage, hence the scan error and not invalid_params.
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", "/a/../b"}})["error"], failed(false));
  // The directory exists, but grant() was not called, and existing is not enough.
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", project}})["error"], failed(false));
}

TEST_F(CliInventory, ProjectEntriesTakeTheirUserNamesakesPlace) {
  // Two user files claim the name x. The one from a.md wins over b.md, and the project's c.md then
  // replaces that winner, so x is listed once.
  testkit::write_file(home + "/.claude/agents/a.md", agent("x", "first user"));
  testkit::write_file(home + "/.claude/agents/b.md", agent("x", "second user"));
  // Without a name in the front matter the file's stem, z, becomes the name, and the missing
  // description becomes an empty string.
  testkit::write_file(home + "/.claude/agents/z.md", "---\ntools: [Read, Grep]\nmodel: opus\n---\n");
  testkit::write_file(project + "/.claude/agents/c.md", agent("x", "project"));
  testkit::write_file(home + "/.claude.json", R"({"mcpServers":{"s":{"command":"run","args":["-v"]},"u":{}}})");
  // This server shares the name s with the one in .claude.json. Both stay in the list because the
  // provider differs, whereas u, defined twice for the same provider, collapses into the project's
  // entry.
  testkit::write_file(home + "/.codex/config.toml", "[mcp_servers.s]\ncommand = \"codex-s\"\n");
  testkit::write_file(project + "/.mcp.json", R"({"mcpServers":{"u":{"command":"proj"}}})");
  // The heading and the blank line are passed over, so the description is the first line of
  // ordinary text.
  testkit::write_file(home + "/.claude/commands/go.md", "# Title\n\nRun it all\n");
  testkit::write_file(home + "/.claude/skills/empty/.keep-dir/x", "");  // a directory, no skill file
  // Removing the inner directory leaves the skill directory itself behind, now empty. It is still
  // listed, with the directory as its source path.
  fs::remove_all(home + "/.claude/skills/empty/.keep-dir");
  // A skill is named after its directory, so "other" is ignored. With no description given, the
  // body supplies one, cut from 200 characters to 160.
  testkit::write_file(home + "/.claude/skills/named/named.md", "---\nname: other\n---\n\n" + std::string(200, 'w'));
  // A directory called dist is skipped although it holds a proper skill file, which is why three
  // skills are expected and not four.
  testkit::write_file(home + "/.claude/skills/dist/SKILL.md", "---\ndescription: never\n---\n");
  testkit::write_file(project + "/.claude/skills/top/SKILL.md", "---\ndescription: Top skill\n---\nbody\n");
  auto host = start();
  grant(*host);
  auto r = host->call("list_cli_inventory", {{"workspacePath", project}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const json& inv = r["result"];

  ASSERT_EQ(inv["subagents"].size(), 2u) << inv.dump();
  EXPECT_EQ(inv["subagents"][0], json({{"name", "x"}, {"description", "project"}, {"scope", "project"},
                                       {"source_path", project + "/.claude/agents/c.md"}, {"tools", json::array()},
                                       {"model", nullptr}}));
  EXPECT_EQ(inv["subagents"][1], json({{"name", "z"}, {"description", ""}, {"scope", "user"},
                                       {"source_path", home + "/.claude/agents/z.md"},
                                       {"tools", json::array({"Read", "Grep"})}, {"model", "opus"}}));

  json servers = inv["mcp_servers"];
  ASSERT_EQ(servers.size(), 3u) << servers.dump();
  EXPECT_EQ(servers[0], json({{"name", "s"}, {"scope", "user"}, {"source_path", home + "/.claude.json"},
                              {"provider", "claude"}, {"command", "run"}, {"args", json::array({"-v"})}}));
  EXPECT_EQ(servers[1]["scope"], "project");
  EXPECT_EQ(servers[1]["command"], "proj");
  EXPECT_EQ(servers[2]["provider"], "codex");
  EXPECT_EQ(servers[2]["name"], "s");

  EXPECT_EQ(inv["commands"], json::array({{{"name", "go"}, {"scope", "user"},
                                           {"source_path", home + "/.claude/commands/go.md"},
                                           {"description", "Run it all"}}}));
  json skills = inv["skills"];
  ASSERT_EQ(skills.size(), 3u) << skills.dump();
  EXPECT_EQ(skills[0], json({{"name", "empty"}, {"description", ""}, {"scope", "user"},
                             {"source_path", home + "/.claude/skills/empty"}}));
  EXPECT_EQ(skills[1], json({{"name", "named"}, {"description", std::string(160, 'w')}, {"scope", "user"},
                             {"source_path", home + "/.claude/skills/named/named.md"}}));
  EXPECT_EQ(skills[2], json({{"name", "top"}, {"description", "Top skill"}, {"scope", "project"},
                             {"source_path", project + "/.claude/skills/top/SKILL.md"}}));

  // Without a project only the user's sources are read.
  auto user_only = host->call("list_cli_inventory", {{"workspacePath", nullptr}})["result"];
  // The grant still stands on this host, yet a null workspace leaves the project out, and the
  // user's a.md shows through again.
  EXPECT_EQ(user_only["subagents"][0]["description"], "first user");
  EXPECT_EQ(user_only["skills"].size(), 2u);
}

TEST_F(CliInventory, WhatBreaksABoundFailsTheWholeRequest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> arrange;
  };
  const Case cases[] = {
      {"a link among the skills",
       [](const std::string& h) {
         // The real directory is harmless by itself; the link beside it is what makes the scan
         // fail.
         fs::create_directories(h + "/.claude/skills/real");
         fs::create_directory_symlink(h + "/.claude/skills/real", h + "/.claude/skills/link");
       }},
      {"1,025 agents",
       [](const std::string& h) {
         // One more than the largest count accepted, which the next test lists in full. The names
         // differ, so no two agents merge and lower the count.
         for (int i = 0; i < 1025; ++i) testkit::write_file(h + "/.claude/agents/a" + std::to_string(i) + ".md", agent("a" + std::to_string(i)));
       }},
      {"a tab in a description",
       [](const std::string& h) { testkit::write_file(h + "/.claude/agents/a.md", agent("a", "one\ttwo")); }},
      {"a 300,000-byte .claude.json",
       [](const std::string& h) { testkit::write_file(h + "/.claude.json", std::string(300'000, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is emptied between cases, otherwise an earlier case's files would make the later
    // ones fail for the wrong reason.
    fs::remove_all(home);
    fs::create_directories(home);
    c.arrange(home);
    auto host = start();
    EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", nullptr}})["error"], failed(false));
  }
}

TEST_F(CliInventory, AThousandAndTwentyFourAgentsAreListed) {
  // Indexes 0 to 1023 give 1,024 distinct names, exactly at the bound.
  for (int i = 0; i < 1024; ++i) testkit::write_file(home + "/.claude/agents/a" + std::to_string(i) + ".md", agent("a" + std::to_string(i)));
  auto host = start();
  auto r = host->call("list_cli_inventory", {{"workspacePath", nullptr}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["result"]["subagents"].size(), 1024u);
}

// A worker that has written its answer no longer counts against the
// family, so a client that waits for each answer never meets "busy".
TEST_F(CliInventory, EachAnsweredScanFreesTheFamilyForTheNextRequest) {
  testkit::write_file(home + "/.claude/agents/a.md", agent("a"));
  // Each worker stays alive a while after its answer, as a loaded machine
  // may keep it.
  auto host = start(true, {{"VORLITH_TEST_WORKER_LINGER_MS", "200"}});
  // call() waits for the answer and the next request follows at once, when the previous worker may
  // still be lingering.
  for (int i = 0; i < 5; ++i) {
    auto r = host->call("list_cli_inventory", {{"workspacePath", nullptr}});
    ASSERT_EQ(r["ok"], true) << i << ": " << r.dump().substr(0, 300);
  }
}

TEST_F(CliInventory, AScanPastItsDeadlineMayBeAskedAgainAndOneRunsAtATime) {
  testkit::write_file(home + "/.claude/agents/a.md", agent("a"));
  auto host = start();
  ASSERT_EQ(host->call("test_cli_inventory_hold", {{"mode", "deadline"}})["ok"], true);
  // The scan is held until the one-second deadline passes. This is the case marked retryable,
  // since a later scan may finish in time.
  EXPECT_EQ(host->p.call("list_cli_inventory", {{"workspacePath", nullptr}}, 1'000)["error"], failed(true));

  ASSERT_EQ(host->call("test_cli_inventory_hold", {{"mode", "latch"}})["ok"], true);
  auto first = host->p.send_request("list_cli_inventory", {{"workspacePath", nullptr}});
  // Wait until the first scan is known to be inside the latch. Without this the second request
  // could arrive before the first had started, and the busy answer would depend on timing.
  ASSERT_EQ(host->call("test_latch_entered", {{"count", 1}})["result"]["entered"], true);
  EXPECT_EQ(host->call("list_cli_inventory", {{"workspacePath", nullptr}})["error"],
            json({{"code", "cli_inventory_busy"},
                  {"message", "A CLI inventory scan is already in progress"},
                  {"retryable", true},
                  {"details", {{"operation", "list_cli_inventory"}}}}));
  // The hold is switched off before the latch is released, so that no later scan is held.
  ASSERT_EQ(host->call("test_cli_inventory_hold", {{"mode", "off"}})["ok"], true);
  ASSERT_EQ(host->call("test_latch_release")["ok"], true);
  // Other answers have been read since the first request was sent, so its own is picked out by id.
  auto answer = host->p.response_for(first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["result"]["subagents"][0]["name"], "a");
}

}  // namespace
