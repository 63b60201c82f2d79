// vorlith-tests: one thread
// Pane captures for the agent's terminal tools: against a real tmux server
// of the test's own, and against stand-in tmux programs placed first on PATH
// where a real server cannot be made to answer that way.
#include "vorlith_build/seams.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_terminal/capture.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::kLongWait;
using testkit::TempDir;
using vorlith_terminal::capture_tmux_pane;
using vorlith_terminal::kMaxCaptureBytes;
using vorlith_terminal::TmuxCaptureError;
using Lines = std::vector<std::string>;
using Outcome = std::variant<Lines, TmuxCaptureError>;

using vorlith_testkit::ScopedEnv;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in "tmux" (a shell script body) found before the real one.
class FakeTmux {
 public:
  explicit FakeTmux(const std::string& body)
      : path_("PATH", dir_.path() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "")) {
    const fs::path script = fs::path(dir_.path()) / "tmux";
    std::ofstream(script) << "#!/bin/sh\n" << body;
    ::chmod(script.c_str(), 0700);
  }
  fs::path file(const std::string& name) const { return fs::path(dir_.path()) / name; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

void expect_outcome(const std::expected<Lines, TmuxCaptureError>& got, const Outcome& expected,
                    const std::string& label) {
  if (const Lines* lines = std::get_if<Lines>(&expected)) {
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().display();
    EXPECT_EQ(*got, *lines) << label;
  } else {
    const auto& error = std::get<TmuxCaptureError>(expected);
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error(), error) << label;
    EXPECT_EQ(got.error().display(), error.display()) << label;
  }
}

// Tests whose subject is not the deadline of a tmux command give their
// commands the tests' long wait (a loaded machine can slow tmux past it).
class GenerousTmuxDeadline {
#ifdef VORLITH_TEST_SEAMS
  vorlith_pty::ScopedTmuxCommandDeadlineForTests deadline_{kLongWait};
#endif
};

TEST(TmuxCaptureError, DisplaysTheTextOfEachKind) {
  EXPECT_EQ(TmuxCaptureError::no_server().display(), "no tmux server running");
  EXPECT_EQ(TmuxCaptureError::session_not_found().display(), "tmux session not found");
  EXPECT_EQ(TmuxCaptureError::capture_failed("can't find window: 7\n").display(),
            "tmux capture failed: can't find window: 7\n");
}

// ------------------------------------------------- stand-in tmux programs

TEST(CaptureTmuxPane, PassesTheTargetUnchangedAndStartsAtLeastOneLineBack) {
  FakeTmux fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
  struct Case {
    std::string target;
    std::size_t lines;
    std::string args;
  };
  const Case cases[] = {
      {"t1", 0, "[capture-pane][-t][t1][-p][-J][-S][-1]"},
      {"t1", 1, "[capture-pane][-t][t1][-p][-J][-S][-1]"},
      {"=odd name;x:", 40, "[capture-pane][-t][=odd name;x:][-p][-J][-S][-40]"},
  };
  for (const auto& c : cases) {
    auto got = capture_tmux_pane(c.target, c.lines);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, Lines{});
    EXPECT_EQ(read_file(fake.file("args")), c.args) << c.lines;
  }
}

TEST(CaptureTmuxPane, SplitsTrimsAndClassifiesWhatTmuxAnswers) {
  using Kind = TmuxCaptureError::Kind;
  struct Case {
    std::string label;
    std::string body;
    Outcome expected;
  };
  const Case cases[] = {
      {"line feeds, a carriage return before one, trailing spaces", "printf 'a \\nb\\r\\n\\n'\n",
       Lines{"a", "b", ""}},
      {"no final line feed", "printf 'a\\n\\nb'\n", Lines{"a", "", "b"}},
      {"nothing at all", "true\n", Lines{}},
      {"a lone carriage return stays inside its line", "printf 'a\\rb\\n'\n", Lines{"a\rb"}},
      {"Unicode white space at the end only, invalid bytes replaced",
       "printf '\\342\\200\\203x\\377\\302\\240\\t\\343\\200\\200\\n'\n",
       Lines{"\xE2\x80\x83x\xEF\xBF\xBD"}},
      {"a successful exit is never reclassified", "printf 'kept\\n'; echo 'no server running on /s' >&2\n",
       Lines{"kept"}},
      {"no server behind a left socket", "echo 'no server running on /tmp/t/default' >&2; exit 1\n",
       TmuxCaptureError::no_server()},
      {"no socket at all",
       "echo 'error connecting to /tmp/t/default (No such file or directory)' >&2; exit 1\n",
       TmuxCaptureError::no_server()},
      {"no server wins over a missing session",
       "echo \"can't find session: x; no server running on /s\" >&2; exit 1\n", TmuxCaptureError::no_server()},
      {"can't find session", "echo \"can't find session: =x\" >&2; exit 1\n", TmuxCaptureError::session_not_found()},
      {"session not found", "echo 'session not found: x' >&2; exit 1\n", TmuxCaptureError::session_not_found()},
      {"no current target", "echo 'no current target' >&2; exit 1\n", TmuxCaptureError::session_not_found()},
      {"any other failure keeps all of standard error",
       "printf 'lines\\n'; printf 'error connecting to /s (Permission denied)\\n\\377 \\n' >&2; exit 3\n",
       TmuxCaptureError{Kind::CaptureFailed, "error connecting to /s (Permission denied)\n\xEF\xBF\xBD \n"}},
      {"a failure without a word", "exit 1\n", TmuxCaptureError::capture_failed("")},
  };
  for (const auto& c : cases) {
    FakeTmux fake(c.body);
    expect_outcome(capture_tmux_pane("t1", 40), c.expected, c.label);
  }
}

TEST(CaptureTmuxPane, OutputUpToTheCapIsWholeAndOneByteMoreIsRefused) {
  ASSERT_EQ(kMaxCaptureBytes, 8u * 1024 * 1024);
  GenerousTmuxDeadline deadline;
  const std::string print = "head -c \"$1\" /dev/zero | tr '\\0' a; echo\n";
  {
    FakeTmux fake("set -- " + std::to_string(kMaxCaptureBytes - 1) + "\n" + print);
    auto got = capture_tmux_pane("t1", 40);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), std::string(kMaxCaptureBytes - 1, 'a'));
  }
  {
    FakeTmux fake("set -- " + std::to_string(kMaxCaptureBytes) + "\n" + print);
    expect_outcome(capture_tmux_pane("t1", 40), TmuxCaptureError::capture_failed("output exceeds 8388608 bytes"),
                   "one byte over");
  }
}

#ifdef VORLITH_TEST_SEAMS
TEST(CaptureTmuxPane, AHungTmuxFailsAtTheDeadlineOfEveryTmuxCommand) {
  vorlith_pty::set_tmux_command_deadline_for_tests(300ms);
  struct Restore {
    ~Restore() { vorlith_pty::set_tmux_command_deadline_for_tests(vorlith_pty::kTmuxCommandDeadline); }
  } restore;
  FakeTmux fake("exec sleep 60\n");
  expect_outcome(capture_tmux_pane("t1", 40), TmuxCaptureError::capture_failed("timed out"), "hung");
}
#endif

TEST(CaptureTmuxPane, AMissingTmuxIsTheSystemsError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  expect_outcome(capture_tmux_pane("t1", 40),
                 TmuxCaptureError::capture_failed("No such file or directory (os error 2)"), "no tmux");
}

// ------------------------------------------------------------- real tmux

// A tmux server of the test's own: its socket lives in a private
// TMUX_TMPDIR, and an outer tmux client's TMUX is hidden. No test here is
// about the deadline of a tmux command.
class RealTmux : public ::testing::Test {
 protected:
  RealTmux() : tmux_tmpdir_("TMUX_TMPDIR", sockets_.path()), outer_tmux_("TMUX", std::nullopt) {}
  ~RealTmux() override { (void)vorlith_pty::run_tmux({"kill-server"}); }

  const std::string& tmux_tmpdir() const { return sockets_.path(); }

  void tmux(const std::vector<std::string>& args) {
    auto run = vorlith_pty::run_tmux(args);
    ASSERT_TRUE(run.has_value()) << "tmux could not run: " << run.error();
    ASSERT_EQ(run->status, 0) << "tmux " << args.front() << ": " << run->err;
  }
  // A session of the given size running `command`, on a server that reads
  // no configuration of the user's.
  void new_session(const std::string& name, const std::string& size_x, const std::string& size_y,
                   const std::string& command, const std::string& history_limit = "2000") {
    tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "history-limit", history_limit, ";",
          "new-session", "-d", "-s", name, "-x", size_x, "-y", size_y, command});
  }
  // tmux offers nothing to wait on for a pane's output: its visible screen is
  // looked at until `marker` shows.
  void wait_for_screen(const std::string& name, const std::string& marker) {
    ASSERT_TRUE(vorlith_testkit::wait_until([&] {
      auto run = vorlith_pty::run_tmux({"capture-pane", "-p", "-t", "=" + name + ":"});
      return run && run->status == 0 && run->out.find(marker) != std::string::npos;
    })) << "the pane never showed " << marker;
  }

 private:
  TempDir sockets_;
  ScopedEnv tmux_tmpdir_;
  ScopedEnv outer_tmux_;
  GenerousTmuxDeadline deadline_;
};

TEST_F(RealTmux, WithoutAServerTheCaptureSaysSoWithOrWithoutASocketLeftBehind) {
  expect_outcome(capture_tmux_pane("=t1:", 40), TmuxCaptureError::no_server(), "no socket");

  // What a server that is gone leaves: its socket file, refusing
  // connections. Made here rather than by killing a server, whose socket
  // still answers for a moment after kill-server returns.
  const fs::path dir = fs::path(tmux_tmpdir()) / ("tmux-" + std::to_string(::getuid()));
  // The client that found no socket may already have made the directory.
  ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "default").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  {
    vorlith_platform::UniqueFd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(left);
    ASSERT_EQ(::bind(left.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  expect_outcome(capture_tmux_pane("=t1:", 40), TmuxCaptureError::no_server(), "socket left behind");
}

TEST_F(RealTmux, AMissingSessionOrWindowIsTold) {
  new_session("t1", "40", "3", "exec sleep 600");
  expect_outcome(capture_tmux_pane("=missing:", 40), TmuxCaptureError::session_not_found(), "missing session");
  // A bare name is looked up as a pane last, and that is what tmux reports.
  expect_outcome(capture_tmux_pane("missing", 40), TmuxCaptureError::capture_failed("can't find pane: missing\n"),
                 "bare missing name");
  expect_outcome(capture_tmux_pane("=t1:7", 40), TmuxCaptureError::capture_failed("can't find window: 7\n"),
                 "missing window");
}

TEST_F(RealTmux, CapturesTheHistoryAskedForAndTheWholeScreen) {
  // Three rows of 40 columns: the 50-column line wraps across the history's
  // last row and the screen's first, and "end" carries a no-break space.
  new_session("t1", "40", "3",
              "printf 'l%s \\n' 1 2 3 4 5 6 7 8; printf '%050d\\n' 9; printf 'end\\302\\240\\n'; exec sleep 600");
  wait_for_screen("t1", "end");
  const std::string wrapped = std::string(49, '0') + "9";
  struct Case {
    std::size_t lines;
    Lines expected;
  };
  const Case cases[] = {
      {0, {wrapped, "end", ""}},
      {1, {wrapped, "end", ""}},
      {2, {"l8", wrapped, "end", ""}},
      {40, {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", wrapped, "end", ""}},
  };
  for (const auto& c : cases) expect_outcome(capture_tmux_pane("=t1:", c.lines), c.expected, std::to_string(c.lines));
}

TEST_F(RealTmux, AHistoryLargerThanTheCapIsRefusedWhileARecentCaptureOfItWorks) {
  // 90000 lines of 100 bytes: about 8.6 MiB, more than one capture may hold.
  new_session("big", "120", "5", "yes $(printf '%099d' 7) | head -n 90000; echo filled; exec sleep 600", "100000");
  wait_for_screen("big", "filled");
  expect_outcome(capture_tmux_pane("=big:", 100000), TmuxCaptureError::capture_failed("output exceeds 8388608 bytes"),
                 "whole history");
  auto recent = capture_tmux_pane("=big:", 2);
  ASSERT_TRUE(recent.has_value()) << recent.error().display();
  const std::string line = std::string(98, '0') + "7";
  EXPECT_EQ(*recent, (Lines{line, line, line, line, line, "filled", ""}));
}

}  // namespace
