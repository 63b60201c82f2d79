// The fake app-server itself: its command line, later connections, exit.
#include <gtest/gtest.h>

#include <string>

#include "asio_thread.hpp"
#include "platform/process.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/fixture_process.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;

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

}  // namespace
