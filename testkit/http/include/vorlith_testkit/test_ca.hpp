#pragma once
// A certificate authority made for one test: its certificate in a PEM file
// that a client can be told to trust, and server identities it issues for
// given names (IP addresses and DNS names), for loopback TLS servers.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorlith_testkit/http_server.hpp"

namespace vorlith_testkit::http {

class TestCertificateAuthority {
 public:
  // Writes "ca.pem" into `directory`, which must exist.
  TestCertificateAuthority(std::filesystem::path directory, std::string common_name = "Vorlith Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The PEM file of the CA's certificate.
  std::string ca_file() const;
  // A server certificate for `names` and its key, written beside the CA's.
  TlsIdentity issue(const std::vector<std::string>& names);

 private:
  struct State;
  std::filesystem::path directory_;
  std::unique_ptr<State> state_;
};

}  // namespace vorlith_testkit::http
