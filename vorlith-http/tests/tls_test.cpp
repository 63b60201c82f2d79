// HTTPS against a loopback server whose certificate comes from a CA made in
// the test: refused while the CA is unknown, accepted once trusted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

using vorlith_http::Client;
using vorlith_http::ErrorKind;
using vorlith_http::Request;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when none).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  EXPECT_GT(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  if (cert) {
    EXPECT_EQ(PEM_write_X509(file, cert), 1);
  }
  if (key) {
    EXPECT_EQ(PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  std::fclose(file);
}

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlith-http-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Key ca_key(EVP_EC_gen("P-256"));
    Key other_ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ca_key && other_ca_key && server_key);
    Cert ca = make_certificate(ca_key.get(), "Vorlith Test CA", nullptr, nullptr, true, 1);
    Cert other_ca = make_certificate(other_ca_key.get(), "Vorlith Other CA", nullptr, nullptr, true, 2);
    Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 3);
    write_pem(dir_ / "ca.pem", ca.get(), nullptr);
    write_pem(dir_ / "other-ca.pem", other_ca.get(), nullptr);
    write_pem(dir_ / "server.pem", server.get(), nullptr);
    write_pem(dir_ / "server-key.pem", nullptr, server_key.get());
  }
  void TearDown() override {
    vorlith_http::test_seams::set_ca_file("");
    std::filesystem::remove_all(dir_);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  std::filesystem::path dir_;
};

TEST_F(HttpTlsTest, CertificateIsAcceptedOnlyFromATrustedCa) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "secure"); }, "127.0.0.1",
                        {(dir_ / "server.pem").string(), (dir_ / "server-key.pem").string()});
  ASSERT_TRUE(server.origin().starts_with("https://127.0.0.1:"));
  struct Case {
    std::string name;
    std::string extra_ca;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"system trust only", "", false},
      {"another CA", (dir_ / "other-ca.pem").string(), false},
      {"the issuing CA", (dir_ / "ca.pem").string(), true},
  };
  auto client = Client::build({});
  ASSERT_TRUE(client.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
