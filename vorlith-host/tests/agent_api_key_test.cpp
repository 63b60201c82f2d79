// The agent API key store through the built host: the key lives in the
// profile's private file "secrets/agent-api-key" and nowhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/host_fixture.hpp"

namespace {

using nlohmann::json;

const json kInvalidKey = {{"code", "invalid_params"}, {"message", "Agent API key is invalid"}, {"retryable", false}};

json unavailable(const char* operation) {
  return {{"code", "agent_api_key_unavailable"},
          {"message", "Agent API-key authority is unavailable"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AgentApiKey : public ::testing::Test {
 protected:
  testkit::ProfileHost host;
  std::string key_file() const { return host.file("secrets/agent-api-key"); }
};

TEST_F(AgentApiKey, ReadsNullBeforeAnyWriteAndMakesThePrivateDirectory) {
  ASSERT_TRUE(host.handshaken());
  auto r = host.call("agent_api_key_read");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"], nullptr);
  EXPECT_EQ(mode_of(host.file("secrets")), 0700u);
}

TEST_F(AgentApiKey, StoresReadsAndDeletesTheKey) {
  ASSERT_TRUE(host.handshaken());
  auto w = host.call("agent_api_key_write", {{"value", "sk-1"}});
  ASSERT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(w["result"], nullptr);
  EXPECT_EQ(mode_of(host.file("secrets")), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(testkit::read_file(key_file()), "sk-1");
  EXPECT_EQ(host.call("agent_api_key_read")["result"], "sk-1");

  // The array form of the params.
  ASSERT_EQ(host.call("agent_api_key_write", json::array({"sk-2 with inner space"}))["ok"], true);
  EXPECT_EQ(host.call("agent_api_key_read", json::array())["result"], "sk-2 with inner space");

  for (int i = 0; i < 2; ++i) {
    auto d = host.call("agent_api_key_delete");
    EXPECT_EQ(d["ok"], true) << d.dump();
    EXPECT_EQ(d["result"], nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(host.call("agent_api_key_read")["result"], nullptr);
  // Nothing of a key reaches the log.
  EXPECT_EQ(host.p.stderr_text().find("sk-1"), std::string::npos);
  EXPECT_EQ(host.p.stderr_text().find("sk-2"), std::string::npos);
}

TEST_F(AgentApiKey, RefusesInvalidValuesAndKeepsTheStoredKey) {
  ASSERT_TRUE(host.handshaken());
  ASSERT_EQ(host.call("agent_api_key_write", {{"value", "kept"}})["ok"], true);
  for (const std::string& bad : {std::string("sk-1\n"), std::string(" sk-1"), std::string("sk\t1"), std::string(""),
                                 std::string("sk-1\xc2\xa0"), std::string("a\x7f"), std::string(65'537, 'k')}) {
    auto r = host.call("agent_api_key_write", {{"value", bad}});
    EXPECT_EQ(r["error"], kInvalidKey) << r.dump();
  }
  auto shape = host.call("agent_api_key_write", {{"value", 1}});
  EXPECT_EQ(shape["error"]["message"], "Request parameters do not match the method contract");
  EXPECT_EQ(host.call("agent_api_key_write", {{"value", "a"}, {"extra", 1}})["error"]["code"], "invalid_params");
  EXPECT_EQ(host.call("agent_api_key_read", {{"x", 1}})["error"]["code"], "invalid_params");
  EXPECT_EQ(testkit::read_file(key_file()), "kept");
  EXPECT_EQ(host.p.stderr_text().find("sk-1"), std::string::npos);
}

TEST_F(AgentApiKey, TheLongestKeyIsStoredAndReadBack) {
  ASSERT_TRUE(host.handshaken());
  std::string longest(65'536, 'k');
  longest.replace(0, 2, "\xc3\xa9");  // non-ASCII is allowed
  ASSERT_EQ(host.call("agent_api_key_write", {{"value", longest}})["ok"], true);
  EXPECT_EQ(host.call("agent_api_key_read")["result"], longest);
}

TEST_F(AgentApiKey, AReadHardensTheModeAndAHandEditedFileIsUnavailable) {
  ASSERT_TRUE(host.handshaken());
  ASSERT_EQ(host.call("agent_api_key_write", {{"value", "sk-1"}})["ok"], true);
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  EXPECT_EQ(host.call("agent_api_key_read")["result"], "sk-1");
  EXPECT_EQ(mode_of(key_file()), 0600u);

  testkit::write_file(key_file(), "sk-1\n");
  EXPECT_EQ(host.call("agent_api_key_read")["error"], unavailable("read"));
  EXPECT_EQ(testkit::read_file(key_file()), "sk-1\n");  // reading never repairs it
  testkit::write_file(key_file(), std::string(65'537, 'k'));
  EXPECT_EQ(host.call("agent_api_key_read")["error"], unavailable("read"));
}

TEST_F(AgentApiKey, ALinkInTheKeysPlaceIsUnavailableForAllThree) {
  ASSERT_TRUE(host.handshaken());
  ASSERT_EQ(host.call("agent_api_key_read")["ok"], true);  // makes "secrets"
  std::string target = host.file("elsewhere");
  testkit::write_file(target, "sk-1");
  ASSERT_EQ(::symlink(target.c_str(), key_file().c_str()), 0);
  EXPECT_EQ(host.call("agent_api_key_read")["error"], unavailable("read"));
  EXPECT_EQ(host.call("agent_api_key_write", {{"value", "sk-2"}})["error"], unavailable("write"));
  EXPECT_EQ(host.call("agent_api_key_delete")["error"], unavailable("delete"));
  EXPECT_EQ(testkit::read_file(target), "sk-1");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(key_file(), ec));
}

}  // namespace
