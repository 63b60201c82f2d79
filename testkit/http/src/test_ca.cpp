/*
 * Makes a short-lived certificate authority for TLS tests. Construction generates its key, signs
 * its own certificate and writes that to ca.pem; issue then signs server certificates with the
 * same key and returns the paths of the files it wrote. The authority's key stays in memory, while
 * server keys are written as unencrypted PEM. The directory must already exist, because opening a
 * file in it does not create it.
 */
#include "vorlith_testkit/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vorlith_testkit::http {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context lets OpenSSL derive values such as "hash" and "keyid" from the two certificates, so
// the subject's public key must be set beforehand. X509_add_ext stores a copy, which is why the
// extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("bad certificate extension: " + value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

bool is_address(const std::string& name) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// A certificate for `key`, signed by the issuer (itself when none); a CA
// when `names` is empty.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::string>& names, long serial) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; validity ends 24 hours from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // For a self-signed certificate the signer is `cert` itself, so its subject has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Must come before the authority identifier, which is taken from the signer's subject
  // identifier; when self-signed, that is this very extension.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (names.empty()) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& n : names) {
      if (!alt.empty()) alt += ",";
      alt += (is_address(n) ? "IP:" : "DNS:") + n;
    }
    add_extension(cert.get(), signer, NID_subject_alt_name, alt);
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
    throw std::runtime_error("could not sign a test certificate");
  }
  return cert;
}

// Either pointer may be null to leave that part out. An existing file is overwritten, and the file
// is closed before a failure is thrown.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path.string());
  bool ok = (!cert || PEM_write_X509(file, cert) == 1) &&
            (!key || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(file);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("could not make a test key");
  return key;
}

}  // namespace

struct TestCertificateAuthority::State {
  Key key;
  Cert cert;
  // Starts at 2 because the authority's own certificate uses serial 1.
  long next_serial = 2;
};

TestCertificateAuthority::TestCertificateAuthority(std::filesystem::path directory, std::string common_name)
    : directory_(std::move(directory)), state_(std::make_unique<State>()) {
  state_->key = new_key();
  state_->cert = make_certificate(state_->key.get(), common_name, nullptr, nullptr, {}, 1);
  write_pem(directory_ / "ca.pem", state_->cert.get(), nullptr);
}

// Defined here, where State is complete, as destroying the unique_ptr requires.
TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::ca_file() const { return (directory_ / "ca.pem").string(); }

// An empty list has to be refused, because make_certificate would take it as a request for a CA.
// The first name also becomes the common name. The serial keeps file names apart: the first call
// writes server-2.pem and server-2-key.pem.
TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& names) {
  if (names.empty()) throw std::invalid_argument("a server certificate needs a name");
  long serial = state_->next_serial++;
  Key key = new_key();
  Cert cert = make_certificate(key.get(), names.front(), state_->cert.get(), state_->key.get(), names, serial);
  std::string stem = "server-" + std::to_string(serial);
  TlsIdentity identity{(directory_ / (stem + ".pem")).string(), (directory_ / (stem + "-key.pem")).string()};
  write_pem(identity.certificate_file, cert.get(), nullptr);
  write_pem(identity.key_file, nullptr, key.get());
  return identity;
}

}  // namespace vorlith_testkit::http
