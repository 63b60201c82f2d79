// The fake app-server itself: its command line, later connections, exit,
// and its end with the process that started it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "asio_thread.hpp"
#include "platform/process.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;

constexpr const char* kPidFile = "VORLITH_TEST_FAKE_SERVER_PID_FILE";

// Whether `pid` is gone: no such process, or one that has ended and waits
// only to be reaped.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

TEST(FakeAppServer, RefusesAnyOtherCommandLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"codex"},
           {"codex", "app-server"},
           {"codex", "app-server", "--listen", "/tmp/x.sock"},
           {"codex", "serve", "--listen", "unix:///tmp/x.sock"},
           {"codex", "app-server", "--listen", "unix:///tmp/x.sock", "extra"},
       }) {
    vorlith_platform::ProcessSpec spec;
    spec.program = FakeAppServer::binary();
    spec.argv = args;
    auto run = vorlith_testkit::run_fixture_process(spec);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 2) << args.size();
  }
}

TEST(FakeAppServer, ServesLaterConnectionsUntilItsScriptSaysExit) {
  AsioThread asio;
  FakeAppServer fake(json::parse(R"([{"on": "ok", "reply": {"result": true}}, {"on": "bye", "then": [{"exit": 3}]}])"));
  {
    auto first = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(asio.run(first->request("ok", nullptr, vorlith_testkit::kLongWait)));
  }
  auto second = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(asio.run(second->request("ok", nullptr, vorlith_testkit::kLongWait)));
  EXPECT_EQ(asio.run(second->request("bye", nullptr, vorlith_testkit::kLongWait)).error(),
            "response channel closed before answer arrived");
  EXPECT_EQ(fake.wait_exit(), 3);
}

// Started by the test below: a server up, its pid written, and an exit that
// runs no destructor, as a failed check in a benchmark ends it.
TEST(FakeAppServerChild, DISABLED_ExitsWithoutStoppingItsServer) {
  FakeAppServer fake(json::parse(R"([])"));
  {
    std::ofstream out(std::getenv(kPidFile));
    out << fake.pid() << "\n";
  }
  std::_Exit(7);
}

TEST(FakeAppServer, EndsWithTheProcessThatStartedItEvenWithoutItsDestructor) {
  vorlith_testkit::TempDir dir("fake-server-end");
  const auto pid_file = dir.path() / "pid";
  auto child = vorlith_testkit::run_self("FakeAppServerChild.DISABLED_ExitsWithoutStoppingItsServer",
                                         {std::string(kPidFile) + "=" + pid_file.string()});
  ASSERT_EQ(child.wait(), 7);
  pid_t server = 0;
  std::ifstream(pid_file) >> server;
  ASSERT_GT(server, 0);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return ended(server); }));
  if (!ended(server)) ::kill(server, SIGKILL);
}

}  // namespace
