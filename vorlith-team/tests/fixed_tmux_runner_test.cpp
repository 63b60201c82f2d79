// The runner against real processes: the machine's tmux on a private
// server, and shell scripts standing in for a tmux that writes too much,
// never ends, or shows what it was given.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "platform/thread.hpp"
#include "team_test_support.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/pane_authorization.hpp"

namespace {

using namespace std::chrono_literals;
using namespace team_test;
using vorlith_team::Clock;
using vorlith_team::FixedTmux;
using vorlith_team::FixedTmuxOutput;
namespace discovery = vorlith_team::discovery;

// A stand-in tmux: the script is copied into a directory of its own with
// safe modes and pinned through a PATH naming only that directory.
class ScriptTmux : public ::testing::Test {
 protected:
  FixedTmux pin(std::string_view body, std::optional<std::string> tmpdir = std::nullopt) {
    std::string bin = make_dir(tmp / ("bin-" + std::to_string(next_++)));
    make_file(bin + "/tmux", 0755, "#!/bin/sh\n" + std::string(body));
    std::map<std::string, std::string> env{{"PATH", bin}};
    if (tmpdir) env["TMUX_TMPDIR"] = *tmpdir;
    auto resolved = discovery::resolve_fixed_tmux(env_of(env));
    EXPECT_TRUE(resolved && *resolved) << (resolved ? "no candidate" : resolved.error());
    return resolved && *resolved ? **resolved : FixedTmux{};
  }

  std::expected<FixedTmuxOutput, std::string> run(const FixedTmux& tmux, std::vector<std::string> args = {},
                                                  Clock::duration budget = kLongWait,
                                                  vorlith_team::CancelFlag cancel = nullptr) {
    return discovery::run_fixed_tmux(tmux, home, args, Clock::now() + budget, cancel);
  }

  static std::string error_of(const std::expected<FixedTmuxOutput, std::string>& r) {
    return r ? "ran with status " + std::to_string(r->status) : r.error();
  }

  FixedCandidates no_fixed_candidates;
  TempDir tmp;
  std::string home = make_dir(tmp / "home");
  int next_ = 0;
};

TEST_F(ScriptTmux, OutputAndRawStatusComeBackAndArgumentsStayWhole) {
  auto tmux = pin("for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\nexit 3\n");
  auto r = run(tmux, {"list-sessions", "-F", "#{session_name} with spaces", ""});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "[" + tmux.executable_path + "][list-sessions][-F][#{session_name} with spaces][]");
  EXPECT_TRUE(WIFEXITED(r->status));
  EXPECT_EQ(WEXITSTATUS(r->status), 3);
  EXPECT_EQ(r->status, 3 << 8) << "the raw wait status";

  auto killed = run(pin("kill -TERM $$\n"));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(WIFSIGNALED(killed->status));
  EXPECT_EQ(WTERMSIG(killed->status), SIGTERM);
}

TEST_F(ScriptTmux, EnvironmentHoldsOnlyHomeLocaleAndThePinnedTmpdir) {
  // /proc/$$/environ is exactly what the executable was started with.
  const std::string body = "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ\n";
  ASSERT_EQ(::setenv("TMUX", "/tmp/outer,1,0", 1), 0);
  auto without = run(pin(body));
  ::unsetenv("TMUX");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->stdout_bytes, "HOME=" + home + "\nLC_ALL=C\n");

  std::string sockets = make_dir(tmp / "sockets", 0700);
  make_link(sockets, tmp / "sockets-link");
  auto with = run(pin(body, tmp / "sockets-link"));
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->stdout_bytes, "HOME=" + home + "\nLC_ALL=C\nTMUX_TMPDIR=" + sockets + "\n")
      << "the canonical path, not the link";
}

TEST_F(ScriptTmux, OutputLimitsAreExactAndStderrCountsToo) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::size_t> stdout_size;  // none: the limit error
  };
  const std::vector<Case> cases{
      {"stdout at the limit", "/usr/bin/head -c 262144 /dev/zero\n", 262144},
      {"stdout one byte over", "/usr/bin/head -c 262145 /dev/zero\n", std::nullopt},
      {"stderr at the limit", "/usr/bin/head -c 16384 /dev/zero >&2\necho ok\n", 3},
      {"stderr one byte over, status 0", "/usr/bin/head -c 16385 /dev/zero >&2\necho ok\nexit 0\n", std::nullopt},
      // Still running when the limit is passed: only killing the group ends it
      // before the deadline.
      {"over the limit and then silent", "/usr/bin/head -c 300000 /dev/zero\nexec /bin/sleep 600\n", std::nullopt},
      {"over the limit from a child that lingers",
       "/usr/bin/head -c 16385 /dev/zero >&2\n/bin/sleep 600 &\nwait\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(pin(c.body));
    if (c.stdout_size) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->stdout_bytes.size(), *c.stdout_size) << c.name;
      EXPECT_EQ(r->status, 0) << c.name;
    } else {
      EXPECT_EQ(error_of(r), "tmux output exceeds the configured byte limit") << c.name;
    }
  }
}

TEST_F(ScriptTmux, RunsFromManyThreadsAtOnceKeepTheirOwnOutput) {
  // Each run writes more than a pipe holds, so the readers really overlap.
  auto tmux = pin("i=0\nwhile [ $i -lt 2000 ]; do echo \"$1 line $i\"; i=$((i + 1)); done\n");
  constexpr int kRuns = 6;
  std::vector<std::expected<FixedTmuxOutput, std::string>> results(kRuns, std::unexpected("not run"));
  std::vector<vorlith_platform::ThreadHandle> threads;
  for (int i = 0; i < kRuns; ++i) {
    auto started = vorlith_platform::spawn_named_thread(
        "tmux-run-" + std::to_string(i), [&, i] { results[i] = run(tmux, {"run-" + std::to_string(i)}); });
    ASSERT_TRUE(started);
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    std::string expected;
    for (int line = 0; line < 2000; ++line)
      expected += "run-" + std::to_string(i) + " line " + std::to_string(line) + "\n";
    EXPECT_EQ(results[i]->stdout_bytes, expected) << i;
  }
}

// Announces itself on a FIFO with its own pid and its child's, then waits.
class StuckScript : public ScriptTmux {
 protected:
  void SetUp() override {
    fifo = tmp / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tmux = pin("/bin/sleep 600 &\necho $$ $! > " + fifo + "\nwait\n");
  }

  // Runs on a thread of its own and reads the two pids the script
  // announces. False when the run ended first: a busy machine can take
  // longer than a short budget to start the script's shell.
  bool start(Clock::duration budget, vorlith_team::CancelFlag cancel) {
    result = std::make_shared<std::expected<FixedTmuxOutput, std::string>>(std::unexpected("not run"));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto started = vorlith_platform::spawn_named_thread(
        "tmux-run-test", [this, budget, cancel, out = result, ended] {
          *out = run(tmux, {}, budget, cancel);
          ended->store(true);
        });
    EXPECT_TRUE(started);
    if (!started) return false;
    runner = std::move(*started);
    // Opened without waiting for the writer, which may never come.
    vorlith_platform::UniqueFd announced(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(announced);
    std::string line;
    auto whole_line = [&] {
      char buffer[64];
      ssize_t got = 0;
      while ((got = ::read(announced.get(), buffer, sizeof buffer)) > 0) line.append(buffer, got);
      return line.find('\n') != std::string::npos;
    };
    const bool read = vorlith_testkit::wait_until([&] { return whole_line() || ended->load(); }) && whole_line();
    if (!read) {
      runner.join();
      return false;
    }
    std::istringstream(line) >> leader >> child;
    EXPECT_GT(leader, 0);
    EXPECT_GT(child, 0);
    child_exit.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
    EXPECT_TRUE(child_exit) << "the child is alive while the run goes on";
    return leader > 0 && child > 0 && child_exit;
  }

  // The child, which never ends on its own, was killed with the group.
  void expect_group_gone() {
    pollfd p{child_exit.get(), POLLIN, 0};
    const auto wait_ms = static_cast<int>(std::chrono::milliseconds(kLongWait).count());
    EXPECT_EQ(::poll(&p, 1, wait_ms), 1) << "the lingering child was killed";
    EXPECT_EQ(::kill(leader, 0), -1) << "the leader was reaped";
  }

  std::string fifo;
  FixedTmux tmux;
  std::shared_ptr<std::expected<FixedTmuxOutput, std::string>> result;
  vorlith_platform::ThreadHandle runner;
  pid_t leader = 0, child = 0;
  vorlith_platform::UniqueFd child_exit;
};

TEST_F(StuckScript, CancellingStopsTheRunAndItsGroup) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start(kLongWait, cancel));
  cancel->store(true, std::memory_order_release);
  runner.join();
  EXPECT_EQ(error_of(*result), "tmux operation cancelled");
  expect_group_gone();
}

TEST_F(StuckScript, TheDeadlineStopsTheRunAndItsGroup) {
  // The budget doubles until the script was running when it ran out.
  Clock::duration budget = 300ms;
  while (!start(budget, nullptr)) {
    budget *= 2;
    ASSERT_LT(budget, kLongWait) << "the script never started within its budget";
  }
  runner.join();
  EXPECT_EQ(error_of(*result), "tmux discovery deadline exceeded");
  expect_group_gone();
}

// tmux exits at once, but a process it started outside its group (as a
// server leaves the client's group) keeps an output open: killing the group
// cannot end that pipe, so only the deadline ends the run.
TEST_F(ScriptTmux, AStrayHoldingAnOutputCannotHoldTheRunPastItsDeadline) {
  // Both outputs held, standard output only, standard error only.
  for (const std::string held : {"", "2>/dev/null", ">/dev/null"}) {
    const std::string pid_file = tmp / ("stray" + std::to_string(next_));
    const std::string fifo = pid_file + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The stray tells its own pid (setsid may fork before it gets there),
    // and the script writes it down before it exits.
    auto tmux = pin("echo done\n/usr/bin/setsid /bin/sh -c 'echo $$ > " + fifo + "; exec /bin/sleep 120' " + held +
                    " &\nread stray < " + fifo + "\necho $stray > " + pid_file + "\n");
    // The deadline has to fall after the script has told the stray's pid:
    // a run too starved to get there is made again with twice the time.
    auto r = run(tmux, {}, 2s);
    pid_t stray = 0;
    std::ifstream(pid_file) >> stray;
    for (auto limit = 4s; stray <= 0 && limit <= 64s; limit *= 2) {
      r = run(tmux, {}, limit);
      std::ifstream(pid_file) >> stray;
    }
    ASSERT_GT(stray, 0) << held;
    vorlith_platform::UniqueFd stray_exit(static_cast<int>(::syscall(SYS_pidfd_open, stray, 0U)));
    struct KillStray {
      pid_t pid;
      ~KillStray() { ::kill(pid, SIGKILL); }
    } cleanup{stray};
    ASSERT_TRUE(stray_exit) << held;
    EXPECT_EQ(error_of(r), "tmux discovery deadline exceeded") << held;
    pollfd p{stray_exit.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << held << ": the run came back while the stray still held the pipe";
    EXPECT_EQ(::getsid(stray), stray) << held << ": the stray leads a session of its own, out of the group's reach";
  }
}

// tmux refuses a command of 16 KiB or more and reads each command's text as
// UTF-8 of its own: a long paste reaches it in shorter pieces of whole
// characters, in order.
TEST_F(ScriptTmux, ALongPasteGoesInPiecesOfWholeCharacters) {
  const std::string log = tmp / "pieces";
  // Each run appends the arguments before the text once, then the text,
  // and a NUL (which no pane input holds).
  auto tmux = pin("last=\nfor a in \"$@\"; do last=$a; done\n"
                  "[ -e " + log + ".args ] || printf '%s ' \"$@\" > " + log + ".args\n"
                  "printf '%s\\0' \"$last\" >> " + log + "\n");
  std::string mixed;
  for (int line = 0; mixed.size() < 65536 - 64; ++line)
    mixed += std::to_string(line) + " \xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e" + std::string(line % 5, 'a') + "\n";
  std::string four_byte = "a";  // every fourth byte a character's first, from the second on
  while (four_byte.size() + 4 <= 65536) four_byte += "\xf0\x9d\x84\x9e";
  for (const std::string& text : {mixed, four_byte}) {
    fs::remove(log);
    fs::remove(log + ".args");
    vorlith_team::PaneLease lease{"pane-t-m", "%7", home, tmux, Clock::now() + 1min};
    auto sent = discovery::send_keys_authorized(lease, text, Clock::now() + kLongWait);
    ASSERT_TRUE(sent) << sent.error();
    std::ifstream in(log, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < logged.size();) {
      const std::size_t end = logged.find('\0', at);
      ASSERT_NE(end, std::string::npos);
      pieces.push_back(logged.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_GT(pieces[i].size(), 0u) << i;
      EXPECT_LT(pieces[i].size(), 16384u) << i;
      EXPECT_TRUE(vorlith_core::utf8::is_valid(pieces[i])) << "piece " << i << " splits a character";
      joined += pieces[i];
    }
    EXPECT_TRUE(joined == text) << "the pieces do not make up the text in order";
    std::ifstream args_in(log + ".args");
    std::string args;
    std::getline(args_in, args, '\0');
    EXPECT_TRUE(args.starts_with("send-keys -t %7 -l -- ")) << args.substr(0, 40);
  }
}

TEST_F(ScriptTmux, ACancelFlagAlreadySetReportsCancelledWhateverTmuxDid) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error_of(run(pin("exit 0\n"), {}, kLongWait, cancel)), "tmux operation cancelled");
  // Cancellation is named before a deadline that has also passed.
  EXPECT_EQ(error_of(run(pin("exec /bin/sleep 600\n"), {}, 50ms, cancel)), "tmux operation cancelled");
}

TEST_F(ScriptTmux, AReachedDeadlineFailsBeforeAnythingStarts) {
  std::string marker = tmp / "ran";
  auto tmux = pin("echo > " + marker + "\n");
  auto r = discovery::run_fixed_tmux(tmux, home, {}, Clock::now() - 1ms, nullptr);
  EXPECT_EQ(error_of(r), "tmux discovery deadline exceeded");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptTmux, AChangedExecutableFailsEveryRun) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::function<void(const std::string& path)> restore;  // may be empty
    bool fixed_by_restoring;
  };
  const std::vector<Case> cases{
      {"group-writable", [](const std::string& p) { ::chmod(p.c_str(), 0775); },
       [](const std::string& p) { ::chmod(p.c_str(), 0755); }, true},
      {"execute bits gone", [](const std::string& p) { ::chmod(p.c_str(), 0644); },
       [](const std::string& p) { ::chmod(p.c_str(), 0755); }, true},
      {"setuid bit added", [](const std::string& p) { ::chmod(p.c_str(), 04755); },
       [](const std::string& p) { ::chmod(p.c_str(), 0755); }, true},
      {"replaced by a new file",
       [](const std::string& p) {
         // Made before the old one goes, so it cannot get the old inode.
         make_file(p + ".new", 0755);
         fs::rename(p + ".new", p);
       },
       nullptr, false},
      {"replaced by a link to the same content",
       [](const std::string& p) {
         fs::rename(p, p + "-moved");
         make_link(p + "-moved", p);
       },
       [](const std::string& p) {
         fs::remove(p);
         fs::rename(p + "-moved", p);
       },
       true},
  };
  for (const auto& c : cases) {
    auto tmux = pin("exit 0\n");
    ASSERT_TRUE(run(tmux)) << c.name;
    c.change(tmux.executable_path);
    EXPECT_EQ(error_of(run(tmux)), "fixed tmux executable identity changed") << c.name;
    EXPECT_EQ(error_of(run(tmux)), "fixed tmux executable identity changed") << c.name << " (again)";
    if (c.restore) c.restore(tmux.executable_path);
    if (c.fixed_by_restoring) {
      EXPECT_TRUE(run(tmux)) << c.name << " restored";
    }
  }
  auto tmux = pin("exit 0\n");
  fs::remove(tmux.executable_path);
  EXPECT_EQ(error_of(run(tmux)), "revalidate fixed tmux executable: " + os_error(ENOENT));
}

TEST_F(ScriptTmux, AChangedTmuxTmpdirFailsEveryRun) {
  std::string sockets = make_dir(tmp / "sockets", 0700);
  auto tmux = pin("exit 0\n", sockets);
  ASSERT_TRUE(tmux.tmpdir);
  ASSERT_TRUE(run(tmux));

  ASSERT_EQ(::chmod(sockets.c_str(), 0755), 0);
  EXPECT_EQ(error_of(run(tmux)), "TMUX_TMPDIR directory identity changed");
  ASSERT_EQ(::chmod(sockets.c_str(), 0700), 0);
  EXPECT_TRUE(run(tmux)) << "the same directory with its mode back";

  fs::rename(sockets, sockets + "-old");
  EXPECT_EQ(error_of(run(tmux)), "revalidate TMUX_TMPDIR: " + os_error(ENOENT));
  make_dir(sockets, 0700);
  EXPECT_EQ(error_of(run(tmux)), "TMUX_TMPDIR directory identity changed") << "recreated: a new inode";
  fs::remove(sockets);
  make_link(sockets + "-old", sockets);
  EXPECT_TRUE(run(tmux)) << "a link back to the pinned directory is followed";
}

// The machine's tmux on a private server.
TEST(RealTmux, RunsCommandsOnAPrivateServer) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "needs tmux";
  TempDir tmp;
  std::string home = make_dir(tmp / "home");
  std::string sockets = make_dir(tmp / "sockets", 0700);
  auto resolved = discovery::resolve_fixed_tmux(env_of({{"PATH", "/usr/bin"}, {"TMUX_TMPDIR", sockets}}));
  ASSERT_TRUE(resolved && *resolved);
  const FixedTmux& tmux = **resolved;
  EXPECT_EQ(tmux.executable_path, fs::canonical("/usr/bin/tmux").string());
  auto run = [&](std::vector<std::string> args) {
    return discovery::run_fixed_tmux(tmux, home, args, Clock::now() + kLongWait, nullptr);
  };
  struct KillServer {
    std::function<void()> kill;
    ~KillServer() { kill(); }
  } cleanup{[&] { (void)run({"kill-server"}); }};

  auto created = run({"new-session", "-d", "-s", "vorlith team", "-x", "80", "-y", "24"});
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->status, 0);
  auto listed = run({"list-sessions", "-F", "#{session_name}|#{socket_path}"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 0);
  EXPECT_EQ(listed->stdout_bytes, "vorlith team|" + sockets + "/tmux-" + std::to_string(::getuid()) + "/default\n");

  auto missing = run({"has-session", "-t", "=no such session"});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_NE(missing->status, 0) << "tmux's own failure is a status, not an error";
}

}  // namespace
