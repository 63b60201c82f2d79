// What the test kit adds to the host client: failures become test failures,
// and a host that reports a data race fails the test that started it.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using testkit::HostOptions;
using testkit::HostProcess;

HostOptions shell(std::string script) {
  HostOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(HostProcess, ARaceReportFailsTheTest) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"sanitizer exit status", "exit 66"},
      {"report on standard error", "echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2; exit 0"},
      {"report, then stopped by the test kit", "echo 'WARNING: ThreadSanitizer: data race' >&2; exec cat >/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NONFATAL_FAILURE(
        {
          HostProcess p(shell(c.script));
          // The last case is still running when the test kit ends it.
          if (c.script.find("cat") != std::string::npos) {
            EXPECT_TRUE(p.wait_for_stderr("ThreadSanitizer"));
          } else {
            p.wait_exit();
          }
        },
        "reported a data race");
  }
  // A clean end fails nothing.
  HostProcess clean(shell("echo fine >&2; exit 0"));
  EXPECT_EQ(clean.wait_exit(), 0);
}

TEST(HostProcess, NoAnswerFailsACall) {
  // A host that closes its output without answering: the call knows at once
  // that no answer can come, instead of sitting out its wait.
  HostProcess p(shell("exec >&-; cat >/dev/null"));
  nlohmann::json answer;
  EXPECT_NONFATAL_FAILURE(answer = p.call("host_status"), "no response to host_status");
  EXPECT_TRUE(answer.is_null());
}

TEST(HostProcess, WritingToAHostThatIsGoneFailsTheTest) {
  HostProcess p(shell("exit 0"));
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_NONFATAL_FAILURE(p.write_raw("x"), "write to host stdin failed");
}

TEST(HostProcess, StartingSomethingThatIsNotThereThrows) {
  HostOptions o;
  o.binary = "/nonexistent/vorlith-host";
  EXPECT_THROW(HostProcess{o}, std::runtime_error);
}

TEST(ProfileHost, HandshakesIntoItsOwnProfile) {
  testkit::ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  EXPECT_EQ(h.handshake()["result"]["profile"], h.profile.root);
  EXPECT_TRUE(std::filesystem::exists(h.file("runtime.lock")));
  // Ready once its native execution service is up, which the handshake
  // does not wait for.
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return h.call("host_status")["result"]["ready"] == true; }));
}

TEST(ProfileHost, AFailedHandshakeFailsTheTest) {
#ifndef VORLITH_TEST_SEAMS
  GTEST_SKIP() << "needs the test seams";
#else
  // A host that counts as handshaken already refuses the fixture's handshake.
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::ProfileHost h(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
        EXPECT_FALSE(h.handshaken());
        EXPECT_EQ(h.handshake()["error"]["code"], "handshake_already_complete");
      },
      "handshake_already_complete");
#endif
}

// The test kit stops a host as the front end does, by ending its input, so
// the host cleans up after itself: here the launch-gate directory of its
// terminal goes with it, which a killed host would leave behind.
TEST(ProfileHost, AStoppedHostCleansUpAfterItself) {
  testkit::TempDir tmp;
  auto options = testkit::host_options({{"TMPDIR", tmp.path()}, {"PATH", "/nonexistent"}});
  options.unset_env = {"XDG_RUNTIME_DIR", "TMUX"};
  testkit::ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", {{"id", "t1"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}})["ok"], true);
  auto gate_directories = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
      n += entry.path().filename().string().starts_with("vorlith-pty-gates-") ? 1 : 0;
    return n;
  };
  ASSERT_EQ(gate_directories(), 1);
  EXPECT_EQ(h.p.client().stop(), 0);
  EXPECT_EQ(gate_directories(), 0);
}

}  // namespace
