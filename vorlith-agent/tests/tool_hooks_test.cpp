// vorlith-tests: one thread
// Tool hooks with real hook commands and a real hooks.json in a temporary
// data root, read afresh for each test.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tool_round_support.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_agent::hooks {
namespace {

using vorlith_core::log::Level;
using Kind = PreHookOutcome::Kind;
using Strings = std::vector<std::string>;

class ToolHooks : public testing::ToolRoundFixture {
 protected:
  // Takes a list of pairs rather than a map because hooks run in file order and several may name
  // the same tool, as two "*" entries do in the tests below.
  void pre_hooks(const std::vector<std::pair<std::string, std::string>>& entries) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [tool, command] : entries) list.push_back({{"tool", tool}, {"command", command}});
    write_hooks({{"pre_tool_use", list}});
  }
};

TEST_F(ToolHooks, WithoutHooksJsonEveryCallIsAllowedAndTheFileIsLookedForOnce) {
  EXPECT_EQ(run_pre_tool_hooks("read_file", {}).kind, Kind::Allow);
  run_post_tool_hooks("read_file", {}, "x", false);
  // Created later, the file changes nothing in this process.
  pre_hooks({{"*", R"(echo '{"action":"deny"}')"}});
  // The first call has already recorded that there is no file, so the deny hook written since then
  // is not loaded.
  EXPECT_EQ(run_pre_tool_hooks("read_file", {}).kind, Kind::Allow);
  // Three calls, two before and one after the hooks were written, leave a single message: the
  // lookup is not repeated.
  EXPECT_EQ(messages(Level::Info),
            Strings{"[hooks] No hooks.json found at " + (root / "hooks.json") +
                    " — hooks disabled (app restart required after creating)"});
}

TEST_F(ToolHooks, ABrokenHooksJsonDisablesEveryHookWithOneWarning) {
  // The entry lacks its command. Column 31 in the expected warning is the brace that closes the
  // entry, the first point at which the field is known to be missing.
  write(root / "hooks.json", R"({"pre_tool_use": [{"tool": "*"}]})");
  EXPECT_EQ(run_pre_tool_hooks("read_file", {}).kind, Kind::Allow);
  EXPECT_EQ(run_pre_tool_hooks("write_file", {}).kind, Kind::Allow);
  // Two calls give one warning, so the failed parse is remembered and not tried again for the
  // second tool.
  EXPECT_EQ(messages(Level::Warn),
            Strings{"[hooks] Failed to parse hooks.json: missing field `command` at line 1 column 31"});
}

TEST_F(ToolHooks, DecisionsFollowFileOrderAndFailuresDecideNothing) {
  // Each case calls read_file with {"a":1}. The reason stays empty when the call is allowed, and
  // the warnings must match as a whole list, so an unexpected extra one fails the case too.
  struct Case {
    std::vector<std::pair<std::string, std::string>> hooks;
    Kind kind;
    std::string reason;
    Strings warnings;
  };
  // An allow passes control to the next hook, while a deny ends the run, with "Denied by hook" in
  // place of a null reason. A non-zero exit voids the printed decision. Two JSON values on one
  // line count as non-JSON, but blank or no output is ignored silently. A transform with null
  // input warns and moves on, so the next hook can still deny. The hook that fills standard error
  // with 1,048,576 bytes reaches its echo only if that pipe is drained while it runs.
  const std::vector<Case> cases = {
      {{{"*", R"(echo '{"action":"allow"}')"}, {"*", R"(echo '{"action":"deny","reason":"second"}')"}},
       Kind::Deny, "second", {}},
      {{{"*", R"(echo '{"action":"deny","reason":null}')"}}, Kind::Deny, "Denied by hook", {}},
      {{{"*", R"(echo '{"action":"deny","reason":"no"}'; echo oops >&2; exit 1)"}},
       Kind::Allow, "", {"[hooks] Hook failed: oops"}},
      {{{"*", R"(echo '{"action":"deny"} {"action":"deny"}')"}, {"*", "echo '   '"}, {"*", "true"}},
       Kind::Allow, "", {"[hooks] Pre-hook returned non-JSON output, ignoring"}},
      {{{"*", "echo plain text"}}, Kind::Allow, "", {"[hooks] Pre-hook returned non-JSON output, ignoring"}},
      {{{"*", R"(echo '{"action":"transform","input":null}')"}, {"read_file", R"(echo '{"action":"deny"}')"}},
       Kind::Deny, "Denied by hook",
       {"[hooks] Pre-hook returned 'transform' without 'input' field, treating as allow"}},
      {{{"Read_File", R"(echo '{"action":"deny"}')"}}, Kind::Allow, "", {}},
      {{{"read_file", R"(printf '\377{"action":"deny"}')"}}, Kind::Allow, "", {}},
      // More than a pipe holds on standard error, then the decision.
      {{{"*", R"(head -c 1048576 /dev/zero | tr '\0' e >&2; echo '{"action":"deny","reason":"big"}')"}},
       Kind::Deny, "big", {}},
      {{{"*", R"x([ "$(readlink /proc/$$/fd/0)" = /dev/null ] && echo '{"action":"deny","reason":"null input"}')x"}},
       Kind::Deny, "null input", {}},
      {{{"*", R"x([ "$TOOL_INPUT" = '{"a":1}' ] && echo "{\"action\":\"deny\",\"reason\":\"$TOOL_NAME\"}")x"}},
       Kind::Deny, "read_file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks.front().second);
    pre_hooks(c.hooks);
    // The loaded configuration outlives a call, so without this reset the second case would still
    // run the first case's hooks. It has to follow the write, and come before the call that loads
    // the file.
    reset_for_tests();
    messages(Level::Warn);
    auto outcome = run_pre_tool_hooks("read_file", nlohmann::json::parse(R"({"a":1})"));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(messages(Level::Warn), c.warnings);
  }
}

TEST_F(ToolHooks, ATransformEndsTheHooksWithItsInput) {
  // The second hook would deny the call, so a Transform outcome shows that the first one ended the
  // run.
  pre_hooks({{"*", R"(echo '{"action":"transform","input":{"path":"/other"}}')"},
             {"*", R"(echo '{"action":"deny"}')"}});
  auto outcome = run_pre_tool_hooks("read_file", {{"path", "/asked"}});
  EXPECT_EQ(outcome.kind, Kind::Transform);
  EXPECT_EQ(outcome.input, (nlohmann::json{{"path", "/other"}}));
  // Just one "Running pre-hook" line is expected, so the deny hook was not even started.
  EXPECT_EQ(messages(Level::Info),
            (Strings{"[hooks] Loaded hooks config from " + (root / "hooks.json"),
                     "[hooks] Running pre-hook for read_file: echo '{\"action\":\"transform\",\"input\":{\"path\":"
                     "\"/other\"}}'"}));
}

TEST_F(ToolHooks, PostHooksSeeTheResultCutAndItsErrorFlag) {
  // The hook reports through a file, because a post hook's output does not come back to the
  // caller. The file is read right after the call, which therefore has to wait for the hook to
  // finish.
  const std::string seen = root / "seen";
  write_hooks({{"post_tool_use",
                {{{"tool", "*"},
                  {"command", "printf '%s|%s|%s' \"$TOOL_NAME\" \"$TOOL_ERROR\" \"$TOOL_RESULT\" > " + seen}}}}});
  std::string result;
  for (int i = 0; i < 2500; ++i) result += "ü";  // 5,000 bytes
  run_post_tool_hooks("read_file", {}, result, true);
  std::string expected = "read_file|true|";
  // The cut is at 2000 characters, not bytes: "ü" takes two bytes, so 4,000 of the 5,000 bytes
  // remain and no character is split.
  for (int i = 0; i < 2000; ++i) expected += "ü";
  EXPECT_EQ(read(seen), expected);
}

// The hook's whole process group goes at the deadline, so what it started
// does not outlive it.
TEST_F(ToolHooks, AHookPastItsDeadlineIsKilledWithWhatItStarted) {
  const std::string pid_file = root / "child.pid";
  // The shell starts a child in the background, writes down its process id and waits for it. The
  // child would sleep for 30 seconds, well past the 10 second deadline, so it would still be there
  // if only the shell were killed.
  const std::string command = "sleep 30 & echo $! > " + pid_file + "; wait";
  // The second hook shows that a timeout decides nothing: the run goes on and takes the denial
  // from here.
  pre_hooks({{"*", command}, {"*", R"(echo '{"action":"deny","reason":"after"}')"}});
  auto outcome = run_pre_tool_hooks("read_file", {});
  EXPECT_EQ(outcome.kind, Kind::Deny);
  EXPECT_EQ(outcome.reason, "after");
  EXPECT_EQ(messages(Level::Warn), Strings{"[hooks] Hook timed out after 10s, killed: " + command});
  const pid_t child = std::stoi(read(pid_file));
  const auto deadline = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child still
  // counts as existing until it has been reaped, which may happen a little after the hook call
  // returns, hence the polling with a time limit.
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0) << "the hook's child " << child << " outlived it";
  // ESRCH means that no such process exists. The failed call alone would not prove it, since kill
  // also fails with EPERM for a process that is alive.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vorlith_agent::hooks
