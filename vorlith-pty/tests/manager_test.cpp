// The terminal manager on real PTYs, real process groups and a tmux server
// of its own: creation through the launch gate, coalescing and replacement,
// supervised tiles, detach, kill by incarnation, and cancellation replay.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_pty/tmux.hpp"
#include "pty_test_support.hpp"

namespace vorlith_pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pty_test::RecordingSink;

// The clock the coalescing rule reads, moved by the test.
struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  std::function<Clock::time_point()> reader() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds by) { *now += by; }
};

PtyManagerOptions options(bool tmux, const FakeClock* clock = nullptr) {
  PtyManagerOptions o;
  o.gate_executable = VORLITH_PTY_GATE_HELPER;
  o.tmux_available = tmux;
  if (clock) o.monotonic_now = clock->reader();
  return o;
}

bool process_alive(pid_t pid) {
  auto identity = inspect_process_identity(static_cast<std::uint32_t>(pid));
  return identity && identity->has_value();
}

// What terminal creation does after the manager: writes the release byte
// and waits until the gate child has removed the FIFO.
void release_gate(PtySession& session) {
  ASSERT_TRUE(session.launch_gate_fd.valid());
  ASSERT_EQ(::write(session.launch_gate_fd.get(), "go\n", 3), 3);
  const auto path = *session.launch_gate_path;
  const auto deadline = Clock::now() + pty_test::kLongWait;
  while (std::filesystem::exists(path) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(std::filesystem::exists(path)) << "the gate child acknowledges by removing the FIFO";
  session.launch_gate_fd.reset();
  session.launch_gate_path.reset();
}

void type(PtySession& session, std::string_view text) {
  ASSERT_EQ(::write(session.writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class PtyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_test::CapturingLog::installed().take();
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-test", 1);
    ::setenv("OPENAI_API_KEY", "sk-openai-test", 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // The user's login shell runs in these terminals: with an empty home it
    // reads no start-up files of whoever runs the tests, which can be slow,
    // start processes of their own in the terminal's session (the replay
    // tests count its processes), and leave locks taken when a shell is killed.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("TMUX_TMPDIR", tmux_dir_.path().c_str(), 1);
    ::unsetenv("TMUX");
    cwd_ = std::filesystem::temp_directory_path().string();
  }
  void TearDown() override {
    (void)vorlith_platform::run_process({.program = "tmux", .argv = {"tmux", "kill-server"}, .search_path = true},
                                        {.timeout = pty_test::kLongWait});
  }

  pty_test::TempDir tmux_dir_;
  pty_test::TempDir home_;
  pty_test::GenerousTmuxDeadline tmux_deadline_;
  std::string cwd_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(PtyManagerTest, ARawSessionWaitsAtTheGateThenRunsTheShellWithTheTerminalEnvironment) {
  PtyManager manager(options(false));
  ASSERT_TRUE(manager.create_session("tile-1", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  PtySession* session = manager.find_session("tile-1");
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->tmux_backed);
  auto gate = *session->launch_gate_path;
  EXPECT_EQ(std::filesystem::status(gate).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(gate.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));

  const auto* recorded = manager.recorded_process_identity("tile-1");
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->pid, *manager.child_pid("tile-1"));
  EXPECT_TRUE(recorded->descendants.empty());
  auto identity = manager.process_identity("tile-1");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->process_start, recorded->process_start);
  EXPECT_EQ(identity->cwd, cwd_);

  release_gate(*session);
  type(*session, "env | grep -E '^(TERM|COLORTERM|VORLITH_TILE_ID|[A-Z_]*API_KEY)=' | sort; exit\n");
  ASSERT_TRUE(sink_->wait_for("pty-exit-tile-1"));
  const std::string out = sink_->output("tile-1");
  EXPECT_NE(out.find("COLORTERM=truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("VORLITH_TILE_ID=tile-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-ant-test"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-openai-test"), std::string::npos) << out;
  EXPECT_EQ(sink_->count("pty-exit-tile-1"), 1U);
}

TEST_F(PtyManagerTest, IdenticalCreatesCoalesceWithinTheWindowAndReplaceAfterIt) {
  FakeClock clock;
  PtyManager manager(options(false, &clock));
  auto create = [&](const std::string& cwd) {
    return manager.create_session("t", cwd, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_);
  };
  ASSERT_TRUE(create(cwd_));
  const auto first = *manager.child_pid("t");

  clock.advance(100ms);
  ASSERT_TRUE(create(cwd_));
  EXPECT_EQ(*manager.child_pid("t"), first) << "coalesced: nothing spawned";
  auto lines = pty_test::CapturingLog::installed().take();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l == "INFO|vorlith_pty::manager|[pty] Coalescing create_session for t (live session 100 ms old)";
  }));

  clock.advance(500ms);
  ASSERT_TRUE(create(cwd_));
  const auto second = *manager.child_pid("t");
  EXPECT_NE(second, first) << "replaced after the window";
  EXPECT_FALSE(process_alive(first)) << "the replaced raw session was terminated";

  ASSERT_TRUE(create("/"));
  EXPECT_NE(*manager.child_pid("t"), second) << "another cwd replaces at once";
  EXPECT_EQ(sink_->count("pty-exit-t"), 0U) << "replaced sessions report nothing";
}

TEST_F(PtyManagerTest, SupervisedTilesAreNeverReplaced) {
  FakeClock clock;
  PtyManager manager(options(false, &clock));
  ASSERT_TRUE(manager.create_session("s", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  const auto pid = *manager.child_pid("s");
  manager.test_mark_supervised("s");
  clock.advance(10s);
  EXPECT_TRUE(manager.create_session("s", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_))
      << "the same request keeps the live session at any age";
  auto refused = manager.create_session("s", "/", 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot replace a supervised PTY without durable cancellation");
  EXPECT_EQ(*manager.child_pid("s"), pid);
  EXPECT_EQ(manager.detach("s").error(), "supervised PTY requires durable cancellation before detach");
  EXPECT_EQ(manager.kill("s").error(), "supervised PTY requires durable cancellation before kill");
  EXPECT_TRUE(process_alive(static_cast<pid_t>(pid)));

  // Shutdown lets go of it without a signal, for the next host run to finish.
  manager.hand_off_unconfirmed_sessions();
  EXPECT_FALSE(manager.is_supervised("s"));
  auto lines = pty_test::CapturingLog::installed().take();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l == "WARN|vorlith_pty::manager|[pty] Handing unconfirmed supervised session s to durable restart cleanup";
  }));
}

TEST_F(PtyManagerTest, CreationFailuresNameTheCauseAndMarkTheTileTerminated) {
  PtyManager with_tmux(options(true));
  for (std::string name : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("caf\xc3\xa9")}) {
    auto refused = with_tmux.create_session(name.empty() ? "empty" : name, cwd_, 80, 24, name, std::nullopt,
                                            std::nullopt, sink_);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().starts_with("Refusing to spawn: unsafe tmux session name \"")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(
        "\". Names must be alphanumeric with -_.:@ only, up to 128 chars."))
        << refused.error();
    EXPECT_TRUE(with_tmux.is_terminated(name.empty() ? "empty" : name));
  }

  PtyManager no_tmux(options(false));
  ASSERT_TRUE(no_tmux.create_session("r", cwd_, 80, 24, std::string("r"), std::nullopt, std::nullopt, sink_));
  EXPECT_FALSE(no_tmux.find_session("r")->tmux_backed) << "without tmux the request becomes a raw PTY";
  EXPECT_TRUE(no_tmux.find_session("r")->launch_gate_path.has_value());

  auto missing = no_tmux.create_session("m", "/nonexistent/dir", 80, 24, std::nullopt, std::nullopt, std::nullopt,
                                        sink_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to spawn: ")) << missing.error();
  EXPECT_TRUE(no_tmux.is_terminated("m"));
  EXPECT_EQ(no_tmux.find_session("m"), nullptr);

  EXPECT_EQ(no_tmux.resize("nope", 80, 24).error(), "Session nope not found");
  EXPECT_TRUE(no_tmux.resize("r", 100, 30));
}

TEST_F(PtyManagerTest, DetachingARawSessionEndsItsProcessGroup) {
  PtyManager manager(options(false));
  ASSERT_TRUE(manager.create_session("d", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  PtySession* session = manager.find_session("d");
  release_gate(*session);
  // A shell that ignores both the hang-up and SIGTERM is only ended by SIGKILL.
  type(*session, "trap '' HUP TERM; echo re''ady\n");
  ASSERT_TRUE(sink_->wait_for_output("d", "ready\r\n"));
  const auto pid = static_cast<pid_t>(*manager.child_pid("d"));
  ASSERT_TRUE(manager.detach("d"));
  EXPECT_EQ(manager.find_session("d"), nullptr);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(manager.process_identity("d"));
  EXPECT_EQ(sink_->count("pty-exit-d"), 0U) << "a detach reports no exit";
}

class TmuxManagerTest : public PtyManagerTest {
 protected:
  static std::string tmux_out(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    auto r = vorlith_platform::run_process({.program = "tmux", .argv = args, .search_path = true},
                                           {.timeout = pty_test::kLongWait});
    return r && r->status == 0 ? r->out : std::string("<failed>");
  }
};

TEST_F(TmuxManagerTest, ANewTmuxSessionCarriesItsIncarnationAndSurvivesADetach) {
  if (!detect_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string incarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
  PtyManager manager(options(true));
  ASSERT_TRUE(manager.create_session("t1", cwd_, 80, 24, std::string("t1"), std::nullopt,
                                     TmuxIncarnationPlan{incarnation, false}, sink_));
  PtySession* session = manager.find_session("t1");
  ASSERT_TRUE(session->tmux_backed);
  release_gate(*session);
  ASSERT_TRUE(sink_->wait_for("pty-output-t1"));

  EXPECT_EQ(tmux_out({"show-options", "-v", "-t", "t1", "@vorlith_incarnation"}), incarnation + "\n");
  EXPECT_EQ(tmux_out({"show-options", "-v", "-t", "t1", "@vorlith_cwd"}), cwd_ + "\n");
  EXPECT_EQ(tmux_out({"show-options", "-v", "-t", "t1", "status"}), "off\n");
  EXPECT_EQ(tmux_out({"show-options", "-v", "-t", "t1", "mouse"}), "on\n");
  const auto global_env = tmux_out({"show-environment", "-g"});
  EXPECT_EQ(global_env.find("API_KEY="), std::string::npos) << global_env;
  EXPECT_EQ(manager.tmux_identity("t1"), (TmuxIdentity{"t1", incarnation}));

  const auto pane_pid = tmux_out({"display-message", "-p", "-t", "=t1:", "#{pane_pid}"});
  ASSERT_TRUE(manager.detach("t1"));
  EXPECT_EQ(manager.find_session("t1"), nullptr);
  EXPECT_EQ(tmux_out({"display-message", "-p", "-t", "=t1:", "#{pane_pid}"}), pane_pid)
      << "the tmux session and the shell inside it keep running";
  EXPECT_EQ(sink_->count("pty-exit-t1"), 0U);

  // Attaching again to the same incarnation, then killing it exactly.
  ASSERT_TRUE(manager.create_session("t1", cwd_, 80, 24, std::string("t1"), std::nullopt,
                                     TmuxIncarnationPlan{incarnation, true}, sink_));
  auto killed = manager.kill("t1");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(tmux_out({"has-session", "-t", "=t1"}), "<failed>");
  EXPECT_TRUE(manager.is_terminated("t1"));
  EXPECT_FALSE(manager.has_pending_tmux_termination("t1"));
}

// A tmux server hands a new session's processes its global environment, which
// holds whatever the client that started the server had: each terminal's own
// variables are set on its session, and credentials the server still holds
// never reach a terminal's shell.
TEST_F(TmuxManagerTest, EveryTerminalInOneServerReadsBackItsOwnVariables) {
  if (!detect_tmux()) GTEST_SKIP() << "tmux is not installed";
  // A server started before the host, from an environment with a credential
  // and another tile's id.
  ASSERT_NE(tmux_out({"new-session", "-d", "-s", "keeper", "sleep 600"}), "<failed>");
  ASSERT_NE(tmux_out({"set-environment", "-g", "VORLITH_TILE_ID", "stale"}), "<failed>");
  ASSERT_NE(tmux_out({"show-environment", "-g", "ANTHROPIC_API_KEY"}), "<failed>");

  PtyManager manager(options(true));
  const std::vector<std::string> tiles = {"t1", "t2", "t3"};
  for (const auto& tile : tiles) {
    ASSERT_TRUE(manager.create_session(tile, cwd_, 80, 24, tile, std::nullopt,
                                       TmuxIncarnationPlan{pty_test::new_incarnation(), false}, sink_));
    release_gate(*manager.find_session(tile));
  }
  for (const auto& tile : tiles) {
    type(*manager.find_session(tile),
         "echo \"[$VORLITH_TILE_ID|$COLORTERM|${ANTHROPIC_API_KEY-none}|${OPENAI_API_KEY-none}]\"\n");
    const std::string expected = "[" + tile + "|truecolor|none|none]";
    EXPECT_TRUE(sink_->wait_for_output(tile, expected)) << tile << ": " << sink_->output(tile);
  }
}

// The server a tile starts keeps nothing of that tile in its global
// environment: a session someone else makes on it later is not that tile.
TEST_F(TmuxManagerTest, ASessionMadeLaterOnTheTilesServerDoesNotCarryTheFirstTilesId) {
  if (!detect_tmux()) GTEST_SKIP() << "tmux is not installed";
  PtyManager manager(options(true));
  ASSERT_TRUE(manager.create_session("first-tile", cwd_, 80, 24, std::string("first-tile"), std::nullopt,
                                     TmuxIncarnationPlan{pty_test::new_incarnation(), false}, sink_));
  release_gate(*manager.find_session("first-tile"));
  type(*manager.find_session("first-tile"), "echo \"[$VORLITH_TILE_ID]\"\n");
  ASSERT_TRUE(sink_->wait_for_output("first-tile", "[first-tile]")) << sink_->output("first-tile");

  const auto global = tmux_out({"show-environment", "-g"});
  ASSERT_NE(global, "<failed>");
  EXPECT_EQ(global.find("VORLITH_TILE_ID="), std::string::npos) << global;
  const std::string seen = (home_.path() / "seen").string();
  ASSERT_NE(tmux_out({"new-session", "-d", "-s", "users-own",
                      "printf '[%s]' \"${VORLITH_TILE_ID-none}\" > " + seen + ".part && mv " + seen + ".part " + seen +
                          "; sleep 600"}),
            "<failed>");
  const auto deadline = Clock::now() + pty_test::kLongWait;
  while (!std::filesystem::exists(seen) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[none]");
}

// The one lookup a keystroke makes answers what the separate lookups answer,
// for a tmux-backed session, a raw one, one handed off (still in the table,
// its PTY closed) and a tile with none.
TEST_F(TmuxManagerTest, ASessionViewAnswersWhatEachLookupAnswers) {
  if (!detect_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string incarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
  PtyManager manager(options(true));
  ASSERT_TRUE(manager.create_session("t1", cwd_, 80, 24, std::string("t1"), std::nullopt,
                                     TmuxIncarnationPlan{incarnation, false}, sink_));
  ASSERT_TRUE(manager.create_session("r1", cwd_, 80, 24, std::nullopt, std::string("codex"), std::nullopt, sink_));
  ASSERT_TRUE(manager.create_session("h1", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  const auto handed_off_pid = static_cast<pid_t>(*manager.child_pid("h1"));
  manager.test_mark_supervised("h1");
  manager.hand_off_unconfirmed_sessions();

  struct Case {
    const char* tile;
    bool found, tmux_backed;
    std::optional<TmuxIdentity> tmux;
    bool has_process, has_writer;
  };
  const Case cases[] = {
      {"t1", true, true, TmuxIdentity{"t1", incarnation}, true, true},
      {"r1", true, false, std::nullopt, true, true},
      {"h1", true, false, std::nullopt, false, false},
      {"none", false, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    auto view = manager.session_view(c.tile);
    PtySession* session = manager.find_session(c.tile);
    ASSERT_EQ(view.has_value(), c.found);
    ASSERT_EQ(session != nullptr, c.found);
    EXPECT_EQ(manager.is_tmux_backed(c.tile), c.tmux_backed);
    EXPECT_EQ(manager.tmux_identity(c.tile), c.tmux);
    auto process = manager.process_identity(c.tile);
    EXPECT_EQ(process.has_value(), c.has_process);
    if (!view) continue;
    EXPECT_EQ(view->tmux_backed, c.tmux_backed);
    EXPECT_EQ(view->tmux, c.tmux);
    ASSERT_EQ(view->process.has_value(), c.has_process);
    if (process) {
      EXPECT_EQ(view->process->process_start, process->process_start);
      EXPECT_EQ(view->process->cwd, process->cwd);
      EXPECT_EQ(view->process->agent_type, process->agent_type);
      EXPECT_EQ(view->process->created_wall_time, process->created_wall_time);
    }
    EXPECT_EQ(view->writer >= 0, c.has_writer);
    if (c.has_writer) {
      EXPECT_EQ(view->writer, session->writer.get());
    }
  }
  EXPECT_EQ(manager.session_view("r1")->process->agent_type, std::optional<std::string>("codex"));

  // Handed off, its child is the test's to end.
  ::kill(handed_off_pid, SIGKILL);
  (void)::waitpid(handed_off_pid, nullptr, 0);
}

TEST_F(TmuxManagerTest, AKilledIncarnationThatIsNoLongerThereStillConfirms) {
  if (!detect_tmux()) GTEST_SKIP() << "tmux is not installed";
  PtyManager manager(options(true));
  EXPECT_TRUE(kill_supervised_tmux_session(manager, "gone", "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5"));
  auto refused = kill_supervised_tmux_session(manager, "gone", "not-a-uuid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid tmux incarnation");
}

// A raw tile whose earlier session must be proven gone: its recorded
// process session is stabilised, its groups validated, signalled and reaped.
TEST_F(PtyManagerTest, ConfirmingARawTileReplaysCancellationOfItsProcessGroups) {
  PtyManager manager(options(false));
  ASSERT_TRUE(manager.create_session("p", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  PtySession* session = manager.find_session("p");
  release_gate(*session);
  // The shell ignores SIGTERM, so its group only goes after the SIGKILL
  // that follows two seconds of reaping; the background job has a group of
  // its own and ends at the first signal.
  type(*session, "trap '' HUP TERM; set -m; sleep 1000 & echo st''arted\n");
  ASSERT_TRUE(sink_->wait_for_output("p", "started\r\n"));
  const auto leader = static_cast<pid_t>(*manager.child_pid("p"));

  manager.test_mark_pending_confirmation("p");
  auto done = manager.kill("p");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(manager.is_terminated("p"));
  EXPECT_FALSE(manager.is_pending_confirmation("p"));
  EXPECT_EQ(manager.find_session("p"), nullptr);
  EXPECT_FALSE(process_alive(leader));
  EXPECT_TRUE(manager.abort_raw_creation("p")) << "a terminated tile confirms at once";
  EXPECT_TRUE(manager.confirm_termination("p"));
}

TEST_F(PtyManagerTest, ReplayRefusesAGroupHoldingAnUnrecordedProcessAndSignalsNothing) {
  PtyManager manager(options(false));
  ASSERT_TRUE(manager.create_session("u", cwd_, 80, 24, std::nullopt, std::nullopt, std::nullopt, sink_));
  PtySession* session = manager.find_session("u");
  release_gate(*session);
  // Without job control the background job stays in the shell's group.
  type(*session, "set +m; sleep 1000 & echo $! st''arted\n");
  const std::string marker = " started\r\n";
  ASSERT_TRUE(sink_->wait_for_output("u", marker));
  const std::string out = sink_->output("u");
  const auto end = out.rfind(marker);
  const auto begin = out.rfind('\n', end) + 1;
  const pid_t job = std::stoi(out.substr(begin, end - begin));
  const auto leader = static_cast<pid_t>(*manager.child_pid("u"));

  PtyProcessIdentity only_leader = *manager.recorded_process_identity("u");
  auto refused = manager.replay_supervised_cancellation("u", only_leader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to validate PTY group " + std::to_string(leader) +
                                 ": cannot confirm PTY process-group ownership during cancellation replay");
  EXPECT_TRUE(process_alive(leader));
  EXPECT_TRUE(process_alive(job));
  EXPECT_FALSE(manager.is_terminated("u"));

  PtyProcessIdentity wrong = only_leader;
  wrong.pid = only_leader.pid + 1;
  EXPECT_EQ(manager.replay_supervised_cancellation("u", wrong).error(),
            "tile is owned by a different PTY during cancellation replay");
  ::kill(job, SIGKILL);
}

}  // namespace
}  // namespace vorlith_pty
