// HTTPS against a loopback server whose certificate comes from a CA made in
// the test: refused while the CA is unknown, accepted once trusted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace {

using vorlith_http::Client;
using vorlith_http::ErrorKind;
using vorlith_http::Request;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Each test gets its own temporary directory with two separate CAs and a server identity signed by
// the first one. The trust and routing settings are made through free functions, not on a client,
// so they outlive a test body and TearDown has to reset them.
class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/vorlith-http-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "ca");
    std::filesystem::create_directory(dir_ / "other");
    ca_.emplace(dir_ / "ca");
    other_ca_.emplace(dir_ / "other", "Vorlith Other CA");
    // The tests reach this server by address, so the certificate is issued for the address and not
    // for a host name.
    identity_ = ca_->issue({"127.0.0.1"});
  }
  void TearDown() override {
    vorlith_http::test_seams::set_ca_file("");
    vorlith_http::test_seams::clear_connect_to();
    std::filesystem::remove_all(dir_);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  std::filesystem::path dir_;
  // Optional because a CA is built from a directory that exists only once SetUp has made it.
  std::optional<vorlith_testkit::http::TestCertificateAuthority> ca_;
  std::optional<vorlith_testkit::http::TestCertificateAuthority> other_ca_;
  vorlith_testkit::http::TlsIdentity identity_;
};

TEST_F(HttpTlsTest, CertificateIsAcceptedOnlyFromATrustedCa) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "secure"); }, "127.0.0.1",
                        identity_);
  ASSERT_TRUE(server.origin().starts_with("https://127.0.0.1:"));
  struct Case {
    std::string name;
    std::string extra_ca;
    bool accepted;
  };
  // The accepted case comes last, so it also shows that earlier refusals leave the shared client
  // usable.
  const std::vector<Case> cases{
      {"system trust only", "", false},
      {"another CA", other_ca_->ca_file(), false},
      {"the issuing CA", ca_->ca_file(), true},
  };
  auto client = Client::build({});
  ASSERT_TRUE(client.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set after the client was built: the test relies on an existing client picking up the change
    // at its next post.
    vorlith_http::test_seams::set_ca_file(c.extra_ca);
    auto response = client->post(Request{server.origin() + "/v1/messages", {{"x-api-key", "k"}}, "{}"}, nullptr);
    if (c.accepted) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      auto text = response->read_text(100);
      ASSERT_TRUE(text.has_value()) << text.error().message;
      EXPECT_EQ(*text, "secure");
      EXPECT_EQ(server.requests().back().header("x-api-key"), "k");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, ErrorKind::Connect) << response.error().message;
      // The transport's own words, with its verification detail.
      EXPECT_EQ(response.error().message,
                "SSL peer certificate or SSH remote key was not OK: "
                "SSL certificate problem: unable to get local issuer certificate");
      EXPECT_TRUE(response.error().transient());
    }
  }
  // The refused handshakes reached the server, but never a request.
  EXPECT_EQ(server.connection_count(), 3u);
  // Three posts make three connections, so a refused handshake is not retried inside the client
  // even though its error is transient. Only the third case gets as far as a request.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTlsTest, ConnectToSendsANamedHostToTheLoopbackServer) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "fake cloud"); }, "127.0.0.1",
                        ca_->issue({"api.cloud.test"}));
  vorlith_http::test_seams::set_ca_file(ca_->ca_file());
  // The mapping is given as Cloud.Test yet must catch api.cloud.test, so it has to ignore case and
  // cover subdomains. It also replaces the port, as the server does not listen on 443.
  vorlith_http::test_seams::set_connect_to("Cloud.Test", "127.0.0.1", server.port());
  auto client = Client::build({});
  ASSERT_TRUE(client.has_value());
  // The URL keeps its default port; the name is what the certificate is checked against.
  auto response = client->post(Request{"https://api.cloud.test/v1/auth/login", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto text = response->read_text(100);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "fake cloud");
  // Fatal on a mismatch, since the next line indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  // No port here: the header follows the URL, not the loopback port really connected to.
  EXPECT_EQ(server.requests()[0].header("Host"), "api.cloud.test");

  // A name that only ends in the same letters is not covered.
  auto unmapped = client->post(Request{"https://api.notcloud.test/", {}, "{}"}, nullptr);
  ASSERT_FALSE(unmapped.has_value());
  // The .test domain is reserved and has no public hosts, so an unmapped name fails before any
  // request is sent.
  EXPECT_EQ(unmapped.error().kind, ErrorKind::Connect) << unmapped.error().message;
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
