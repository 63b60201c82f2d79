// The binary's three process modes: launch gate, native execution service
// and host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/host_process.hpp"

namespace {

using testkit::HostOptions;
using testkit::HostProcess;
using testkit::TempDir;
using namespace std::chrono_literals;

HostOptions binary() { return testkit::host_options(); }

TEST(LaunchGate, EmptyPathSelectsTheGateAndFailsToOpen) {
  auto o = binary();
  o.env = {{"VORLITH_PTY_LAUNCH_GATE_PATH", ""}, {"VORLITH_PTY_LAUNCH_GATE_SHELL", "/bin/sh"}};
  HostProcess p(o);
  EXPECT_EQ(p.wait_exit(), 125);
  EXPECT_EQ(p.stderr_text(),
            "PTY launch gate failed: failed to open PTY launch gate: No such file or directory (os error 2)\n");
}

TEST(LaunchGate, MissingShellLeavesBothVariablesAndFails) {
  auto o = binary();
  o.env = {{"VORLITH_PTY_LAUNCH_GATE_PATH", "/nonexistent/gate"}};
  o.unset_env = {"VORLITH_PTY_LAUNCH_GATE_SHELL"};
  HostProcess p(o);
  EXPECT_EQ(p.wait_exit(), 125);
  EXPECT_EQ(p.stderr_text(), "PTY launch gate failed: PTY launch gate is missing its target shell\n");
}

TEST(LaunchGate, WriterThatClosesWithoutAByteFailsTheWait) {
  TempDir dir;
  std::string fifo = dir.path() + "/gate";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto o = binary();
  o.env = {{"VORLITH_PTY_LAUNCH_GATE_PATH", fifo}, {"VORLITH_PTY_LAUNCH_GATE_SHELL", "/bin/sh"}};
  HostProcess p(o);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(p.wait_exit(), 125);
  EXPECT_EQ(p.stderr_text(),
            "PTY launch gate failed: failed while waiting for PTY launch gate: failed to fill whole buffer\n");
}

TEST(LaunchGate, OpenedGateRemovesThePipeAndRunsTheShellWithoutGateVariables) {
  TempDir dir;
  std::string fifo = dir.path() + "/gate";
  std::string shell = dir.path() + "/shell.sh";
  {
    std::ofstream s(shell);
    s << "#!/bin/sh\necho \"arg0=$0 args=$#\"\nenv | grep VORLITH_PTY_LAUNCH_GATE || echo no-gate-vars\n"
         "grep SigIgn /proc/$$/status\n";
  }
  ASSERT_EQ(chmod(shell.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto o = binary();
  o.env = {{"VORLITH_PTY_LAUNCH_GATE_PATH", fifo}, {"VORLITH_PTY_LAUNCH_GATE_SHELL", shell}};
  HostProcess p(o);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  std::string out = p.read_raw_until_eof();
  const std::string expected = "arg0=" + shell + " args=0\nno-gate-vars\nSigIgn:\t";
  ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
  // The host ignores SIGPIPE and SIGXFSZ; the shell starts with neither ignored.
  auto ignored = std::stoull(out.substr(expected.size()), nullptr, 16);
  for (int signal : {SIGPIPE, SIGXFSZ}) EXPECT_EQ(ignored & (1ull << (signal - 1)), 0u) << "signal " << signal;
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(fifo));
}

struct ServiceCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class NativeServiceArguments : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(NativeServiceArguments, EndWithTheServiceMessage) {
  auto o = binary();
  o.args = GetParam().args;
  HostProcess p(o);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.stderr_text(), "Native execution service stopped: " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    ProcessModes, NativeServiceArguments,
    ::testing::Values(ServiceCase{"two_arguments", {"--machine-runtime", "/a/b/c"}, "invalid native execution bootstrap"},
                      ServiceCase{"four_arguments", {"--machine-runtime", "/a/b/c", "", "x"},
                                  "invalid native execution bootstrap"},
                      ServiceCase{"relative_root", {"--machine-runtime", "a/b/c", ""},
                                  "invalid data root: path must be absolute"},
                      ServiceCase{"home_directory", {"--machine-runtime", "/Users/alice", ""},
                                  "invalid data root: path is a dangerous or overly broad root"},
                      ServiceCase{"normalises_to_two", {"--machine-runtime", "/Users/alice/x/..", ""},
                                  "invalid data root: path is a dangerous or overly broad root"},
                      ServiceCase{"above_root", {"--machine-runtime", "/../a/b/c", ""},
                                  "invalid data root: path traverses above the filesystem root"},
                      ServiceCase{"bad_profile_id", {"--machine-runtime", "/tmp/a/b", "../x"},
                                  "invalid isolated profile id"},
                      ServiceCase{"non_utf8_profile_id", {"--machine-runtime", "/tmp/a/b", "\xff"},
                                  "invalid native profile identity"}),
    [](const auto& info) { return info.param.name; });

TEST(NativeService, TakesTheProfilesWorkerLockOrFindsItsOwner) {
  TempDir dir;
  std::string root = dir.path() + "/data/profile";
  auto o = binary();
  o.args = {"--machine-runtime", root, ""};
  // Another owner holds the lock: the service refuses to start, having made
  // the lock file private on the way.
  std::filesystem::create_directories(root + "/native-runtime");
  std::string lock_path = root + "/native-runtime/worker.lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  HostProcess second(o);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Native execution service stopped: native execution owner already exists\n");
  struct stat st {};
  ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
}

TEST(ProcessModes, OtherArgumentsStartTheHost) {
  auto o = binary();
  o.args = {"--version", "--machine-runtime"};
  HostProcess p(o);
  p.write_frame(testkit::request_json(testkit::random_uuid(), "host_status", nlohmann::json::object()));
  auto r = p.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["error"]["code"], "handshake_required");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(ProcessModes, ClosedStandardDescriptorsAreReopened) {
  // Started with standard error closed, the host still runs and ends cleanly.
  auto o = binary();
  o.binary = "/bin/sh";
  o.args = {"-c", std::string("exec 2>&-; exec ") + VORLITH_HOST_BINARY};
  HostProcess p(o);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
