// vorlith-tests: one thread
// The tool policy of each skill, checked through ToolPolicy::check on the
// inputs a model sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlith_agent/tools/policy.hpp"

namespace vorlith_agent::tools {
namespace {

using vorlith_core::types::AgentSkill;

constexpr std::string_view kDevopsRefusal =
    "Path '{}' is not allowed in DevOps mode. Only config files (*.md, *.toml, *.yaml, *.json, .env*) can be edited. "
    "Use start_workflow for source code.";

// Replaces the two characters of the only "{}" in the text. An empty path gives "Path '' is not
// allowed", which is what the cases without a usable path expect.
std::string devops_refusal(std::string_view path) {
  std::string text(kDevopsRefusal);
  text.replace(text.find("{}"), 2, path);
  return text;
}

// The refusal is the complete message, not a fragment of it, so a change of wording in the policy
// has to be made here as well.
struct Case {
  AgentSkill skill;
  std::string tool;
  nlohmann::json input;
  std::optional<std::string> refusal;  // none: the call passes
};

TEST(ToolPolicy, EachSkillRefusesExactlyWhatItsRulesSay) {
  auto path = [](std::string p) { return nlohmann::json{{"path", std::move(p)}}; };
  auto command = [](std::string c) { return nlohmann::json{{"command", std::move(c)}}; };
  const auto all = {AgentSkill::orchestrate, AgentSkill::devops, AgentSkill::full};
  // DevOps looks at the last part of the path: "Config.TOML" passes because case is ignored, and
  // "/repo/.env/" passes as ".env", but "/repo/.env/.." ends in ".." and is refused. A missing or
  // numeric path is treated as empty, which DevOps refuses. The sensitive paths outrank the
  // allowed extensions: "notes.md" would pass, but not under ".ssh". They are matched as plain
  // substrings, which is why "/tmp/my.gnupg.txt" is refused for ".gnupg".
  std::vector<Case> cases = {
      {AgentSkill::orchestrate, "write_file", path("/repo/a.md"),
       "Tool 'write_file' is not available in Orchestrate mode. Use start_workflow to delegate to a coding agent."},
      {AgentSkill::orchestrate, "git_push", {},
       "Tool 'git_push' is not available in Orchestrate mode. Use start_workflow to delegate to a coding agent."},
      {AgentSkill::orchestrate, "git_create_branch", {},
       "Tool 'git_create_branch' is not available in Orchestrate mode. Use start_workflow to delegate to a coding "
       "agent."},
      {AgentSkill::orchestrate, "read_file", path("/repo/a"), std::nullopt},
      {AgentSkill::orchestrate, "start_workflow", {}, std::nullopt},
      {AgentSkill::devops, "git_commit", {}, std::nullopt},
      {AgentSkill::full, "git_push", {}, std::nullopt},
      // DevOps: configuration files only, sensitive paths never.
      {AgentSkill::devops, "write_file", path("/repo/README.md"), std::nullopt},
      {AgentSkill::devops, "write_file", path("/repo/Config.TOML"), std::nullopt},
      {AgentSkill::devops, "edit_file", path("/repo/.env.local"), std::nullopt},
      {AgentSkill::devops, "write_file", path("/repo/config.yml"), std::nullopt},
      {AgentSkill::devops, "write_file", path("/repo/src/main.py"), devops_refusal("/repo/src/main.py")},
      {AgentSkill::devops, "edit_file", path("/repo/src/main.rs"), devops_refusal("/repo/src/main.rs")},
      {AgentSkill::devops, "write_file", nlohmann::json::object(), devops_refusal("")},
      {AgentSkill::devops, "write_file", nlohmann::json{{"path", 7}}, devops_refusal("")},
      {AgentSkill::devops, "write_file", path("/repo/.env/"), std::nullopt},
      {AgentSkill::devops, "write_file", path("/repo/.env/.."), devops_refusal("/repo/.env/..")},
      {AgentSkill::devops, "write_file", path("/home/u/.ssh/notes.md"),
       "Blocked: writing to sensitive path '/home/u/.ssh/notes.md'"},
      {AgentSkill::devops, "write_file", path("/home/u/.ssh/keys.json"),
       "Blocked: writing to sensitive path '/home/u/.ssh/keys.json'"},
      // Full: only sensitive paths, matched with case.
      {AgentSkill::full, "write_file", path("/repo/src/main.py"), std::nullopt},
      {AgentSkill::full, "write_file", nlohmann::json::object(), std::nullopt},
      {AgentSkill::full, "edit_file", path("/home/u/.ssh/config"), "Blocked: writing to sensitive path '/home/u/.ssh/config'"},
      {AgentSkill::full, "write_file", path("/home/u/.SSH/notes.md"), std::nullopt},
      {AgentSkill::full, "write_file", path("/tmp/my.gnupg.txt"), "Blocked: writing to sensitive path '/tmp/my.gnupg.txt'"},
      {AgentSkill::full, "write_file", path("/h/.aws/credentials"), "Blocked: writing to sensitive path '/h/.aws/credentials'"},
      {AgentSkill::full, "Write_File", path("/home/u/.ssh/config"), std::nullopt},
  };
  // The shell rule is the same for the three skills, so its eleven cases are added once for each,
  // 33 in all.
  for (auto skill : all) {
    cases.push_back({skill, "run_shell_command", command("ls -la"), std::nullopt});
    cases.push_back({skill, "run_shell_command", command("sudo ls"), "Command blocked for safety: contains 'sudo'"});
    // Case is ignored for commands, unlike for sensitive paths. The message shows the pattern
    // trimmed and in lower case.
    cases.push_back({skill, "run_shell_command", command("RM -rf build"), "Command blocked for safety: contains 'rm'"});
    // A tab after the name is matched by a pattern of its own, "rm\t", yet the message reads the
    // same as for a space because the blank is trimmed off.
    cases.push_back({skill, "run_shell_command", command("rm\tx"), "Command blocked for safety: contains 'rm'"});
    cases.push_back({skill, "run_shell_command", command("rm"), std::nullopt});
    cases.push_back({skill, "run_shell_command", command("echo hi > out"), "Command blocked for safety: contains '>'"});
    cases.push_back({skill, "run_shell_command", command("echo hi >out"), std::nullopt});
    cases.push_back({skill, "run_shell_command", command("cat a >> b"), "Command blocked for safety: contains '>'"});
    // Patterns are searched for as substrings, not as words: "inform you" holds "rm" followed by a
    // space, so a harmless echo is refused as well.
    cases.push_back({skill, "run_shell_command", command("echo inform you"), "Command blocked for safety: contains 'rm'"});
    cases.push_back({skill, "run_shell_command", nlohmann::json::object(), std::nullopt});
    cases.push_back({skill, "run_shell_command", nlohmann::json{{"command", 1}}, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump() + " skill " + std::to_string(static_cast<int>(c.skill)));
    auto violation = ToolPolicy::for_skill(c.skill).check(c.tool, c.input);
    if (!c.refusal) {
      // The message is read only if the expectation fails, which means that there is a violation
      // to read it from.
      EXPECT_FALSE(violation) << violation->message;
    } else {
      // A missing violation must end the test here, since the next lines dereference it.
      ASSERT_TRUE(violation);
      EXPECT_EQ(violation->message, *c.refusal);
      EXPECT_EQ(violation->tool, c.tool);
    }
  }
}

TEST(ToolPolicy, ViolationsHaveTheirDebugForm) {
  // A tool refused by name needs no input, and its debug form has no "arg" part, unlike the two
  // kinds below.
  auto denied = ToolPolicy::for_skill(AgentSkill::orchestrate).check("write_file", {});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->debug(),
            "ToolDenied { tool: \"write_file\", message: \"Tool 'write_file' is not available in Orchestrate mode. "
            "Use start_workflow to delegate to a coding agent.\" }");
  // The quotes in the command do not appear in the debug text, because the message names the
  // pattern that matched and not the command.
  auto arg_denied = ToolPolicy::for_skill(AgentSkill::full).check("run_shell_command", {{"command", "sudo \"x\""}});
  ASSERT_TRUE(arg_denied);
  EXPECT_EQ(arg_denied->debug(),
            "ArgDenied { tool: \"run_shell_command\", arg: \"command\", message: \"Command blocked for safety: "
            "contains 'sudo'\" }");
  // The path hits no deny pattern but fails the allow list, and that is a kind of its own: a deny
  // hit, as in the sudo case above, is ArgDenied instead.
  auto constraint = ToolPolicy::for_skill(AgentSkill::devops).check("write_file", {{"path", "a.py"}});
  ASSERT_TRUE(constraint);
  EXPECT_EQ(constraint->kind, ToolPolicyViolation::Kind::ArgConstraintFailed);
  EXPECT_TRUE(constraint->debug().starts_with("ArgConstraintFailed { tool: \"write_file\", arg: \"path\", message: "));
}

TEST(ToolPolicy, PlaceholdersAreFilledOnceEachValueFirst) {
  // A value that itself holds "{matched}" is filled in by the second pass,
  // which runs over the text of the first.
  ArgConstraint rule = policy::sensitive_path_rule({{}, {"secret"}}, "{value} hit {matched} {value}");
  // The rule has no deny message of its own, so the tool is not refused outright and the argument
  // constraint decides.
  ToolPolicy policy{{ToolRule{"write_file", std::nullopt, {rule}}}};
  auto violation = policy.check("write_file", {{"path", "a{matched}secret"}});
  ASSERT_TRUE(violation);
  // The first pass puts the value in for both "{value}" marks, giving "a{matched}secret hit
  // {matched} a{matched}secret". The second then turns all three "{matched}" marks into "secret".
  // With the passes the other way round, the marks inside the value would remain.
  EXPECT_EQ(violation->message, "asecretsecret hit secret asecretsecret");
  // Only the first rule naming a tool is consulted.
  policy.rules.push_back(ToolRule{"write_file", std::string("never"), {}});
  // The added rule would refuse the tool outright with "never". The first rule finds no "secret"
  // in "plain" and lets it through, and that settles the call, so the order of the rules matters.
  EXPECT_FALSE(policy.check("write_file", {{"path", "plain"}}));
}

TEST(ToolPolicy, BuildersCarryTheirParts) {
  EXPECT_EQ(policy::sensitive_path_patterns(),
            (std::vector<std::string>{".ssh", ".gnupg", ".aws/credentials", ".kube/config"}));
  auto shell = policy::shell_safety_rule();
  EXPECT_EQ(shell.tool, "run_shell_command");
  // Without a deny message the shell tool stays available, and only its one argument is checked,
  // against a deny list with no allow list beside it.
  EXPECT_FALSE(shell.deny_message);
  ASSERT_EQ(shell.args.size(), 1u);
  // Both the number of patterns and the place of "rm\t" are fixed here, so adding, removing or
  // reordering shell patterns means changing these lines too.
  EXPECT_EQ(shell.args[0].deny->folded.size(), 11u);
  EXPECT_EQ(shell.args[0].deny->folded[1], "rm\t");
  EXPECT_FALSE(shell.args[0].allow);
  auto devops = policy::devops_write_rule({{".md"}, {".env"}}, {{}, {".ssh"}}, "c {value}", "d {value}");
  // The rule is compared as a whole value. The two messages and the lists all differ from one
  // another, so a builder that swapped any two of them would fail.
  EXPECT_EQ(devops, (ArgConstraint{"path", "c {value}", "d {value}", PathAllowList{{".md"}, {".env"}},
                                   DenyList{{}, {".ssh"}}}));
}

}  // namespace
}  // namespace vorlith_agent::tools
