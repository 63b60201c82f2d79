// run_shell_command with the real sh: output layout and bounds, statuses,
// the environment it gets, cancellation and the time-out that kill the
// whole group.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "vorlith_agent/tools/builtin/shell.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using vorlith_agent::tools::ToolResult;
using vorlith_agent::tools::builtin::shell::run_shell_command;
using vorlith_testkit::TempDir;

ToolResult run(std::string_view command, std::string_view cwd = ".", const std::atomic<bool>* cancel = nullptr) {
  return run_shell_command(command, cwd, "c", cancel);
}

std::string proc_state(pid_t pid) {
  const auto state = vorlith_testkit::process_state(pid);
  return state ? std::string(1, *state) : std::string();
}

// A killed process is reaped by whoever inherited it; until then it may be
// a zombie. Waits the long bound for that.
bool dead(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
  for (;;) {
    auto state = proc_state(pid);
    if (state.empty() || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(ShellTool, OutputAndStatus) {
  struct Case {
    const char* command;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"echo a; echo b >&2", "a\n\n[stderr]: b\n", false},
      {"echo b >&2", "\n[stderr]: b\n", false},
      {"exit 3", "", true},
      {"true", "", false},
      {"cat", "", false},  // input is empty, not the host's
      {"printf 'x\\377y'", "x\xEF\xBF\xBDy", false},
      {"echo dying; kill -9 $$", "dying\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), (ToolResult{"c", c.content, c.is_error})) << c.command;
}

TEST(ShellTool, OutputIsCutAtFiveThousandCharacters) {
  std::string six_thousand;
  for (int i = 0; i < 6000; ++i) six_thousand += "\xC3\xA9";
  auto wide = run("i=0; while [ $i -lt 6000 ]; do printf '\\303\\251'; i=$((i+1)); done");
  EXPECT_EQ(wide, (ToolResult{"c", six_thousand.substr(0, 10'000), false}));
  // 50 MB are read to the end and dropped beyond the kept prefix.
  auto flood = run("head -c 50000000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(flood, (ToolResult{"c", std::string(5000, 'a'), false}));
}

TEST(ShellTool, TheCommandGetsNoApiKey) {
  const char* keys[] = {"ANTHROPIC_API_KEY",   "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY",
                        "CLAUDE_CODE_API_KEY", "OPENAI_API_KEY",       "VORLITH_CLOUD_API_KEY"};
  for (const char* key : keys) ASSERT_EQ(::setenv(key, "sk-test-secret-value", 1), 0);
  ASSERT_EQ(::setenv("VORLITH_SHELL_TEST", "kept", 1), 0);
  auto env = run("env");
  for (const char* key : keys) ::unsetenv(key);
  ::unsetenv("VORLITH_SHELL_TEST");
  EXPECT_FALSE(env.is_error);
  EXPECT_NE(env.content.find("VORLITH_SHELL_TEST=kept"), std::string::npos) << env.content;
  EXPECT_EQ(env.content.find("sk-test-secret-value"), std::string::npos) << env.content;
}

TEST(ShellTool, RunsInTheGivenDirectory) {
  TempDir temp("vorlith-shell");
  EXPECT_EQ(run("pwd -P", temp.path().string()), (ToolResult{"c", temp.path().string() + "\n", false}));
  EXPECT_EQ(run("true", temp / "missing"),
            (ToolResult{"c", "Command failed to start: No such file or directory (os error 2)", true}));
}

// The command reports its background sleeps through a FIFO; the test sets
// the flag once they run, and every one of them dies.
TEST(ShellTool, CancellingKillsTheWholeGroup) {
  TempDir temp("vorlith-shell");
  const std::string fifo = temp / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> cancel{false};
  std::vector<pid_t> pids;
  auto watcher = vorlith_platform::spawn_named_thread("shell-watch", [&] {
    pids = read_pids(fifo);
    cancel.store(true, std::memory_order_release);
  });
  ASSERT_TRUE(watcher);
  auto result = run("sleep 40 & a=$!; sleep 40 & echo \"$a $! $$\" > '" + fifo + "'; wait", ".", &cancel);
  watcher->join();
  EXPECT_EQ(result, (ToolResult{"c", "Command cancelled by user.", true}));
  ASSERT_EQ(pids.size(), 3U);
  for (pid_t pid : pids) EXPECT_TRUE(dead(pid)) << pid;
}

// A process the command left behind holds its outputs open: the command
// is answered as soon as it is done (well before the time-out) with its own
// output and status. What it left in its group dies with it; what left the
// group lives on, and the test ends it.
TEST(ShellTool, ACommandIsDoneWhenItExitsWhateverHoldsItsOutputs) {
  struct Case {
    const char* command;
    bool is_error;
    bool stray_lives;
  };
  const Case cases[] = {
      {"setsid sleep 1002 & echo $!", false, true},
      {"setsid sleep 1002 & echo $!; exit 3", true, true},
      {"sleep 1002 & echo $!", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = run(c.command);
    EXPECT_EQ(result.is_error, c.is_error);
    ASSERT_TRUE(!result.content.empty() && result.content.front() >= '1' && result.content.front() <= '9')
        << result.content;
    const pid_t stray = std::stoi(result.content);
    EXPECT_EQ(result.content, std::to_string(stray) + "\n");
    if (c.stray_lives) {
      EXPECT_NE(proc_state(stray), "");
      ::kill(stray, SIGKILL);
    } else {
      EXPECT_TRUE(dead(stray));
    }
  }
}

TEST(ShellTool, TheTimeOutKillsEverySleep) {
  // The kill is the same at any bound; five seconds leave the shell time to
  // write down its pids first on a busy machine.
  vorlith_agent::tools::builtin::shell::set_command_timeout_for_tests(std::chrono::seconds(5));
  struct Restore {
    ~Restore() { vorlith_agent::tools::builtin::shell::set_command_timeout_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  TempDir temp("vorlith-shell");
  const std::string list = temp / "pids";
  auto result = run("sleep 40 & echo $! > '" + list + "'; sleep 40 & echo $! >> '" + list + "'; echo $$ >> '" + list +
                    "'; exec sleep 40");
  EXPECT_EQ(result, (ToolResult{"c", "Command timed out after 30s (killed)", true}));
  auto pids = read_pids(list);
  ASSERT_EQ(pids.size(), 3U);
  for (pid_t pid : pids) EXPECT_TRUE(dead(pid)) << pid;
}

}  // namespace
