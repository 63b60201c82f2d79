// Proxies named by the environment, and the warning about credentials sent
// in the clear. A loopback server plays the proxy: it answers requests in
// absolute form for hosts that do not exist.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <utility>

#include "vorlith_core/log.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

using vorlith_http::Client;
using vorlith_http::Header;
using vorlith_http::Request;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Collects log lines in memory so that a test can compare them. The mutex guards lines_, since
// log() may be called from another thread while the test thread is inside take().
class CapturedLog : public vorlith_core::log::Backend {
 public:
  bool enabled(vorlith_core::log::Level) const override { return true; }
  void log(const vorlith_core::log::Record& record) override {
    std::lock_guard lock(mutex_);
    // Both strings are copied, so a stored line does not depend on how long the record's own text
    // lives.
    lines_.emplace_back(std::string(record.target), std::string(record.message));
  }
  void flush() override {}
  // Hands over the lines gathered so far and leaves the list empty in the same locked step. A line
  // is returned by one call only, and one logged between two calls turns up in the second.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

CapturedLog* captured_log() {
  // Never destroyed: a thread the code under test left running may still
  // log while the program's statics are torn down at exit.
  static CapturedLog& log = *new CapturedLog;
  // A function static, so install() runs once per process and later calls reuse its result. When
  // it was refused the caller gets nullptr and has to skip, because nothing would reach this
  // backend.
  static bool installed = vorlith_core::log::install(&log, vorlith_core::log::Level::Info);
  return installed ? &log : nullptr;
}

class HttpProxyTest : public ::testing::Test {
 protected:
  // The body runs after both members are constructed: the environment has been dealt with by
  // no_proxy_, and proxy_ already has an origin to put into http_proxy. Tests build their clients
  // after this point.
  HttpProxyTest()
      : proxy_([](Exchange& exchange) { exchange.respond(200, "text/plain", "via proxy"); }) {
    ::setenv("http_proxy", proxy_.origin().c_str(), 1);
  }

  static Client make_client() {
    auto client = Client::build({});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  LoopbackServer proxy_;
};

// The host is under .test and does not exist, so an answer of "via proxy" can only come from the
// loopback server.
TEST_F(HttpProxyTest, PlainRequestGoesThroughTheProxyFromTheEnvironment) {
  Client client = make_client();
  auto response = client.post(
      Request{"http://models.example.test/v1/messages", {{"content-type", "application/json"}}, R"({"a":1})"},
      nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  auto text = response->read_text(100);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "via proxy");

  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // A proxy receives the whole URL as the request target, while Host still names the destination
  // and not the proxy.
  EXPECT_EQ(seen[0].target, "http://models.example.test/v1/messages");
  EXPECT_EQ(seen[0].header("Host"), "models.example.test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(HttpProxyTest, CredentialsInTheClearAreWarnedOncePerOrigin) {
  auto* log = captured_log();
  if (!log) GTEST_SKIP() << "another logger is installed in this process";
  // Drops whatever earlier tests logged, so that the comparison at the end sees this test's lines
  // alone.
  log->take();
  // Each run has its own origins: the warning is once per process.
  static int run = 0;
  // The counter is raised here and only read on the next line, so both names carry the same
  // number: one-1 and two-1 in the first run, one-2 and two-2 when the test is repeated.
  const std::string one = "one-" + std::to_string(++run) + ".example.test";
  const std::string two = "two-" + std::to_string(run) + ".example.test";
  struct Case {
    std::string url;
    std::vector<Header> headers;
  };
  const std::vector<Case> cases{
      {"http://" + one + "/v1/messages", {{"x-api-key", "sk-warn-1"}}},
      // The same origin again, with the other credential header: already said.
      {"http://" + one + "/v1/other", {{"Authorization", "Bearer sk-warn-1"}}},
      {"http://" + one + ":8080/v1/messages", {{"X-Api-Key", "sk-warn-1"}}},
      {"HTTP://" + two + "/v1/chat/completions", {{"authorization", "Bearer sk-warn-2"}}},
      // No credential, or a loopback host: nothing to say.
      {"http://three.example.test/v1/messages", {{"content-type", "application/json"}}},
      {"http://127.0.0.9:9/v1/messages", {{"x-api-key", "sk-warn-3"}}},
      {"http://localhost:9/v1/messages", {{"x-api-key", "sk-warn-3"}}},
      {"http://[::1]:9/v1/messages", {{"x-api-key", "sk-warn-3"}}},
  };
  Client client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = client.post(Request{c.url, c.headers, "{}"}, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    // The warning is not a refusal: the credential still goes out.
    EXPECT_EQ(proxy_.requests().back().header(c.headers[0].name), c.headers[0].value);
  }
  using Line = std::pair<std::string, std::string>;
  auto lines = log->take();
  EXPECT_EQ(lines, (std::vector<Line>{
                       {"vorlith_http::client", "credentials sent without encryption to http://" + one + ":80"},
                       {"vorlith_http::client", "credentials sent without encryption to http://" + one + ":8080"},
                       {"vorlith_http::client", "credentials sent without encryption to http://" + two + ":80"},
                   }));
  // Every credential above contains "sk-warn", so this one search shows that no warning repeats a
  // secret.
  for (const auto& [target, message] : lines) EXPECT_EQ(message.find("sk-warn"), std::string::npos);
}

// The first usable of the six variables, whatever the URL's scheme, and
// NO_PROXY before no_proxy.
TEST(EnvironmentProxy, FirstSetValidAndParseableVariableWins) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Vars vars;
    // nullopt means that no variable gave a value. For no_proxy that differs from an empty string,
    // which is a value of its own: an empty NO_PROXY still hides no_proxy.
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
  };
  const std::vector<Case> cases{
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"all six: ALL_PROXY first",
       {{"http_proxy", "http://f.test:6"},
        {"HTTP_PROXY", "http://e.test:5"},
        {"https_proxy", "http://d.test:4"},
        {"HTTPS_PROXY", "http://c.test:3"},
        {"all_proxy", "http://b.test:2"},
        {"ALL_PROXY", "http://a.test:1"}},
       "http://a.test:1/",
       std::nullopt},
      {"lower all_proxy before HTTPS_PROXY", {{"all_proxy", "http://b.test:2"}, {"HTTPS_PROXY", "http://c.test:3"}},
       "http://b.test:2/", std::nullopt},
      {"upper HTTP_PROXY is read", {{"HTTP_PROXY", "http://e.test:5"}}, "http://e.test:5/", std::nullopt},
      {"no scheme is http", {{"https_proxy", "d.test:3128"}}, "http://d.test:3128/", std::nullopt},
      {"socks accepted", {{"ALL_PROXY", "socks5h://s.test:1080"}}, "socks5h://s.test:1080/", std::nullopt},
      {"invalid UTF-8 skipped", {{"ALL_PROXY", "http://\xff.test:1"}, {"HTTP_PROXY", "http://e.test:5"}},
       "http://e.test:5/", std::nullopt},
      {"empty skipped", {{"ALL_PROXY", ""}, {"http_proxy", "http://f.test:6"}}, "http://f.test:6/", std::nullopt},
      {"unparseable skipped", {{"ALL_PROXY", "http://"}, {"https_proxy", "http://d.test:4"}}, "http://d.test:4/",
       std::nullopt},
      {"unknown scheme skipped", {{"HTTPS_PROXY", "ftp://c.test:21"}, {"http_proxy", "http://f.test:6"}},
       "http://f.test:6/", std::nullopt},
      {"nothing usable", {{"ALL_PROXY", "gopher://x.test"}, {"http_proxy", ""}}, std::nullopt, std::nullopt},
      {"NO_PROXY before no_proxy", {{"no_proxy", "b.test"}, {"NO_PROXY", "a.test,.c.test"}}, std::nullopt,
       "a.test,.c.test"},
      {"no_proxy alone", {{"no_proxy", "b.test"}}, std::nullopt, "b.test"},
      {"empty NO_PROXY is set", {{"NO_PROXY", ""}, {"no_proxy", "b.test"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed anew for each case, before its variables are set. Otherwise ALL_PROXY from the
    // case with all six would win in the cases after it.
    vorlith_testkit::http::ProxyEnvironmentCleared cleared;
    for (const auto& [name, value] : c.vars) ::setenv(name.c_str(), value.c_str(), 1);
    auto chosen = vorlith_http::environment_proxy();
    EXPECT_EQ(chosen.proxy, c.proxy);
    EXPECT_EQ(chosen.no_proxy, c.no_proxy);
  }
}

// The transport alone never reads HTTP_PROXY; in variable order it is used.
TEST_F(HttpProxyTest, UpperCaseHttpProxyIsUsedInVariableOrder) {
  ::unsetenv("http_proxy");
  ::setenv("HTTP_PROXY", proxy_.origin().c_str(), 1);
  vorlith_http::ClientOptions options;
  options.proxy_in_variable_order = true;
  // Built here because make_client() passes default options, which leave proxy_in_variable_order
  // alone.
  auto client = Client::build(options);
  ASSERT_TRUE(client.has_value());
  auto response = client->get(Request{"http://models.example.test/ggml-tiny.bin", {}, {}}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->read_text(100).value_or(""), "via proxy");
  ASSERT_EQ(proxy_.request_count(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, "http://models.example.test/ggml-tiny.bin");
}

}  // namespace
