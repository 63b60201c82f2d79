// How the built host ends: within its bounds whatever its front end and its
// workers do, and with what it wrote to its files on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/host_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testkit::ProfileHost;

// A host whose PATH has no tmux, so its terminals are raw PTYs running the
// user's shell.
testkit::HostOptions raw_terminal_options() {
  auto o = testkit::host_options({{"PATH", "/nonexistent"}});
  o.unset_env = {"TMUX"};
  return o;
}

json terminal_params(const std::string& id) { return {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}}; }

// Waits until the pipe behind the host's standard output is full: a writer
// of its own, opened through the host's descriptor, could not write.
bool wait_until_output_pipe_full(pid_t host, std::chrono::milliseconds limit) {
  int fd = ::open(("/proc/" + std::to_string(host) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool full = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
      full = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  return full;
}

// A terminal prints without pause while the front end reads nothing more:
// the reader of the terminal blocks on the full standard output. Closing
// the input still ends the host.
TEST(HostStop, EndOfInputEndsTheHostWhileATerminalPrintsToAnOutputNobodyReads) {
  ProfileHost h(raw_terminal_options());
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", terminal_params("t1"))["result"], json());
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "exec /usr/bin/yes\n"}})["ok"], true);
  // From here on the test reads nothing of the host's output; the host's
  // writes fill the pipe and then wait for a reader that never comes.
  ASSERT_TRUE(wait_until_output_pipe_full(h.p.pid(), 60s));
  h.p.close_stdin();
  auto status = h.p.wait_exit(60s);
  ASSERT_TRUE(status) << "the host did not end; stderr:\n" << h.p.stderr_text();
  EXPECT_EQ(*status, 0) << h.p.stderr_text();
}

// Before the transport closed, an answer that cannot be written by its
// deadline is a failed write: the host stops, reporting it.
TEST(HostStop, AnswerThatCannotBeWrittenInTimeEndsTheHostWithTheWriteFailure) {
  auto options = raw_terminal_options();
  options.env["VORLITH_TEST_OUTPUT_DEADLINE_MS"] = "200";
  ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  // The answer must not fit what a full pipe may still take into its last
  // page, so it is larger than a page.
  const std::string large(64 * 1024, 'x');
  ASSERT_EQ(h.call("persistence_template_save", {{"name", "big"}, {"value", {{"name", "big"}, {"note", large}}}})
                ["result"],
            "big");
  ASSERT_EQ(h.call("pty_create", terminal_params("t1"))["result"], json());
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "exec /usr/bin/yes\n"}})["ok"], true);
  ASSERT_TRUE(wait_until_output_pipe_full(h.p.pid(), 60s));
  h.p.send_request("persistence_template_read", {{"slug", "big"}});
  auto status = h.p.wait_exit(60s);
  ASSERT_TRUE(status) << "the host did not end; stderr:\n" << h.p.stderr_text();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(h.p.wait_for_stderr("Vorlith Host stopped after a protocol error: failed to write response frame: "
                                  "frame I/O failed: Connection timed out (os error 110)\n"))
      << h.p.stderr_text();
}

// A worker that never ends, whatever it is told, holds up neither stop
// beyond the bound of its family's wait: the host ends and leaves it behind.
TEST(HostStop, AWorkerThatNeverEndsHoldsUpNeitherStop) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepare_shutdown" : "end of input");
    ProfileHost h;
    ASSERT_TRUE(h.handshaken());
    std::string held = h.p.send_request("test_team_state_hold", {{"stuck", true}});
    ASSERT_EQ(h.call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
    if (prepared) {
      EXPECT_EQ(testkit::prepare_shutdown(h.p, json::object(), 60'000)["result"], (json{{"prepared", true}}));
    } else {
      h.p.close_stdin();
    }
    auto status = h.p.wait_exit(60s);
    ASSERT_TRUE(status) << "the host did not end; stderr:\n" << h.p.stderr_text();
    EXPECT_EQ(*status, 0) << h.p.stderr_text();
    EXPECT_TRUE(h.p.wait_for_stderr(prepared ? "[WARN] Team state workers are still stopping after prepare_shutdown\n"
                                             : "[WARN] Team state workers are still stopping after Host transport "
                                               "closed\n"))
        << h.p.stderr_text();
    EXPECT_FALSE(h.p.response_for(held, 0ms)) << "the stuck worker answered";
  }
}

// A file-size limit below what a new session database needs: writing it
// fails with an error the handshake answers, and the host lives on.
TEST(HostStop, FileSizeLimitFailsTheSessionDatabaseWithoutEndingTheHost) {
  auto options = testkit::host_options();
  // 32 blocks (of 512 or 1,024 bytes, as the shell counts them): room for
  // the profile's small files, not for a database with its schema.
  options.args = {"-c", "ulimit -f 32 && exec \"$0\"", options.binary};
  options.binary = "/bin/sh";
  ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  EXPECT_TRUE(h.p.wait_for_stderr("Host SessionDB authority is unavailable: sqlite: disk I/O error"))
      << h.p.stderr_text();
  auto status = h.call("host_status");
  EXPECT_EQ(status["result"]["ready"], true) << status;
  // What needs the database answers as for one that cannot be opened.
  EXPECT_EQ(h.call("pty_detach_all")["error"]["code"], "pty_supervision_unavailable");
  h.p.close_stdin();
  EXPECT_EQ(h.p.wait_exit(60s), 0) << h.p.stderr_text();
}

}  // namespace
