// The companion's TLS identity, checked with the openssl command line as an
// independent reader: what a generated identity holds, what loading
// refuses, the server configuration as a TLS client meets it, the install's
// refusal of a planted temporary file, and an install ended at a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_files_support.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_companion::tls_identity {
namespace {

using namespace companion_test;
using vorlith_platform::UniqueFd;

// Carries the profile directory from the crash test to its child process. Both sides read the name
// from here, so they cannot drift apart.
constexpr const char* kDirVariable = "VORLITH_TEST_COMPANION_DIR";

// Runs openssl with `args`, `input` on its standard input.
vorlith_platform::RunResult openssl(std::vector<std::string> args, std::string input = {}) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "openssl";
  // The program is a bare name, to be found through the search path, so these tests need an
  // openssl command installed.
  spec.search_path = true;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(2);
  limits.stdin_data = std::move(input);
  auto run = vorlith_platform::run_process(spec, limits);
  // Throws only if the command could not be run. A nonzero exit status is returned for the caller
  // to judge, which the refused TLS 1.1 client depends on.
  if (!run) throw std::runtime_error("openssl could not run: " + run.error().message());
  return std::move(*run);
}

// For commands that have to succeed. A failure marks the test and shows openssl's own message, but
// the output is still returned and the test goes on.
std::string openssl_ok(std::vector<std::string> args, std::string input = {}) {
  auto run = openssl(args, std::move(input));
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// The pin as an outside reader computes it from a public key in PEM:
// base64url of the SHA-256 of its SubjectPublicKeyInfo DER.
std::string pin_of_public_pem(const std::string& pem) {
  // openssl turns the PEM into DER, and the digest is taken over exactly those bytes. The
  // companion's own key code has no part in it, so a mistake there cannot hide itself.
  const std::string spki = openssl_ok({"pkey", "-pubin", "-outform", "DER"}, pem);
  return vorlith_core::base64::encode_url(openssl_ok({"dgst", "-sha256", "-binary"}, spki));
}

// Throws instead of asserting, because gtest's fatal assertions cannot be used in a function that
// returns a value. The exception ends the test as failed.
IdentityFile parse(const std::string& text) {
  auto file = vorlith_core::record::from_text<IdentityFile>(text);
  if (!file) throw std::runtime_error(file.error().display());
  return *file;
}

std::string der(const std::string& base64) { return vorlith_core::base64::decode(base64).value(); }

// Each test gets a directory of its own, so identities, planted files and leftovers of one cannot
// reach another.
class TlsIdentity : public ::testing::Test {
 protected:
  vorlith_testkit::TempDir dir_{"companion-tls"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  // Gives the text of a new identity without writing it anywhere. A failure throws, so calls can
  // stand inside larger expressions.
  std::string generate() {
    auto text = generate_companion_tls_identity();
    if (!text) throw std::runtime_error(text.error());
    return *text;
  }
};

TEST_F(TlsIdentity, AGeneratedIdentityHoldsTheKeyAndCertificateAnOutsideReaderExpects) {
  const std::string text = generate();
  const IdentityFile file = parse(text);
  EXPECT_EQ(file.version, 1);
  // The text itself is checked as well as its parsed fields: key order, two-space indentation and
  // no newline after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"certificate_der\": \"")) << text;
  EXPECT_NE(text.find("\",\n  \"private_key_der\": \""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;

  const std::string key = der(file.private_key_der);
  EXPECT_EQ(key.size(), 138u);
  put(at("key.der"), key);
  put(at("cert.der"), der(file.certificate_der));

  const std::string cert_text = openssl_ok({"x509", "-inform", "DER", "-in", at("cert.der"), "-noout", "-text"});
  // These are pieces of openssl's printed form and are matched with their exact spacing, such as
  // the two blanks in "Jan  1".
  for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                               "Issuer: CN = vorlith-companion", "Subject: CN = vorlith-companion",
                               "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                               "ASN1 OID: prime256v1",
                               "DNS:vorlith-companion, DNS:localhost, IP Address:127.0.0.1"})
    EXPECT_NE(cert_text.find(expected), std::string::npos) << expected << "\n" << cert_text;
  // The names are the only extension.
  EXPECT_EQ(std::regex_search(cert_text, std::regex("X509v3 (?!extensions|Subject Alternative Name)")), false)
      << cert_text;
  // The dates' encodings: UTCTime before 2050, GeneralizedTime after.
  const std::string parsed = openssl_ok({"asn1parse", "-inform", "DER", "-in", at("cert.der")});
  // UTCTime has two digits for the year, so 1975 is written 75. The year 4096 does not fit that
  // form and needs the four digits of GeneralizedTime.
  EXPECT_NE(parsed.find("UTCTIME           :750101000000Z"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << parsed;

  // The serial: the first 20 bytes of the SHA-256 of the 65-byte point,
  // top bit cleared (an integer, so leading zero bytes are not written).
  const std::string spki = openssl_ok({"pkey", "-inform", "DER", "-in", at("key.der"), "-pubout", "-outform", "DER"});
  // 91 bytes are 26 of header and the 65-byte point. The size is asserted first because the digest
  // below cuts the header off at that fixed place.
  ASSERT_EQ(spki.size(), 91u);
  std::string digest = openssl_ok({"dgst", "-sha256", "-binary"}, spki.substr(26));
  ASSERT_EQ(digest.size(), 32u);
  // A DER integer with its top bit set would be negative or need a zero byte in front. Clearing
  // the bit, as in 0xff to 0x7f, keeps the serial positive within 20 bytes.
  digest[0] = static_cast<char>(digest[0] & 0x7f);
  // Takes 20 of the digest's 32 bytes. The loop below strips whole zero bytes, so "00a1" becomes
  // "a1", while "0a1b" keeps its zero because openssl prints two digits for a byte.
  std::string serial = vorlith_core::hex_lower(
      std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), 20));
  while (serial.starts_with("00")) serial.erase(0, 2);
  std::string printed = openssl_ok({"x509", "-inform", "DER", "-in", at("cert.der"), "-noout", "-serial"});
  // openssl prints the serial in capitals and hex_lower does not, so the printed line is lowered
  // before the two are compared.
  for (char& c : printed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(printed, "serial=" + serial + "\n");

  auto loaded = load_companion_tls_identity(text);
  ASSERT_TRUE(loaded) << loaded.error();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters with no padding.
  EXPECT_EQ(loaded->pin.size(), 43u);
  EXPECT_EQ(loaded->pin, vorlith_core::base64::encode_url(openssl_ok({"dgst", "-sha256", "-binary"}, spki)));
  EXPECT_EQ(loaded->certificate_der, der(file.certificate_der));
  // A second call must give a different text; an equal one would mean that two installations share
  // a key.
  EXPECT_NE(generate(), text);
}

TEST_F(TlsIdentity, InstallWritesTheBytesPrivatelyAndTheSameFileLoadsToTheSamePin) {
  const std::string text = generate();
  ASSERT_TRUE(install_companion_tls_identity(at(std::string(kIdentityFileName)), text));
  EXPECT_EQ(slurp(at(std::string(kIdentityFileName))), text);
  EXPECT_EQ(mode_of(at(std::string(kIdentityFileName))), 0600u);
  // The install writes under the temporary name and renames it into place, so that name must be
  // gone afterwards.
  EXPECT_FALSE(fs::exists(at(std::string(kIdentityTempFileName))));
  // Loading twice from the same bytes must give one pin, since a phone recognises the companion by
  // it across restarts.
  auto first = load_companion_tls_identity(slurp(at(std::string(kIdentityFileName))));
  auto second = load_companion_tls_identity(slurp(at(std::string(kIdentityFileName))));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->pin, second->pin);

  // A temporary file left by a failed install is truncated and reused.
  put(at(std::string(kIdentityTempFileName)), std::string(5000, 'x'));
  ::chmod(at(std::string(kIdentityTempFileName)).c_str(), 0644);
  // The leftover planted above is 5,000 bytes long and has mode 0644. Without truncation its tail
  // of x's would follow a shorter identity, and without a mode change the installed file would be
  // readable by others.
  const std::string other = generate();
  ASSERT_TRUE(install_companion_tls_identity(at(std::string(kIdentityFileName)), other));
  EXPECT_EQ(slurp(at(std::string(kIdentityFileName))), other);
  EXPECT_EQ(mode_of(at(std::string(kIdentityFileName))), 0600u);
}

TEST_F(TlsIdentity, InstallRefusesATemporaryNameThatLeadsToAnotherFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*plant)(const fs::path& target, const fs::path& temp);
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& target, const fs::path& temp) { fs::create_symlink(target, temp); }},
      {"hard link", [](const fs::path& target, const fs::path& temp) { fs::create_hard_link(target, temp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case, so neither a temporary file nor an identity from the case
    // before is there. The targets stay in dir_, outside the profile.
    vorlith_testkit::TempDir profile("companion-tls-plant");
    const fs::path target = dir_.path() / (std::string("target-") + c.name);
    put(target, "the user's own file");
    ::chmod(target.c_str(), 0644);
    c.plant(target, profile.path() / kIdentityTempFileName);
    // Refusing to follow symbolic links would not catch the second case: a hard link opens like
    // any ordinary file, and it is the link count of 2 that gives it away.
    auto installed = install_companion_tls_identity(profile.path() / kIdentityFileName, generate());
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Failed to create Companion TLS identity: ")) << installed.error();
    // The refusal has to come before any truncation, write or mode change, since each of these
    // would reach the target through the planted name.
    EXPECT_EQ(slurp(target), "the user's own file");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::exists(profile.path() / kIdentityFileName));
  }
}

TEST_F(TlsIdentity, LoadingRefusesADamagedIdentityWithoutTouchingTheFile) {
  const std::string text = generate();
  // The sound identity from which most cases below are made, each by damaging one field.
  IdentityFile file = parse(text);
  // A certificate whose base64 ends in padding, to lose one "=" of it.
  IdentityFile padded = file;
  while (!padded.certificate_der.ends_with("=")) padded = parse(generate());
  const IdentityFile other = parse(generate());
  // A well-formed private key on another curve. It passes as base64 and as DER, so the curve is
  // what it is refused for.
  const std::string p384 =
      openssl_ok({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-outform", "DER"});
  // Takes the identity by value, so a change stays within its case, and writes it out again as
  // text for the loader.
  auto with = [](IdentityFile f, auto change) {
    change(f);
    return vorlith_core::record::to_pretty_text(f);
  };
  const std::string corrupt = "Companion TLS identity is corrupt; refusing to rotate it: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // A text ending in ": " names a prefix.
  };
  // The errors show the order of the checks: parsing, version, the base64 of certificate and key,
  // the key itself, then whether the two belong together. So version 2 parses and is unsupported,
  // while 256 already fails in parsing, and bytes that are no certificate come up only at the last
  // step. A repeated key is refused even when both values agree.
  const std::vector<Case> cases = {
      {"version 2", with(file, [](auto& f) { f.version = 2; }),
       "Companion TLS identity has an unsupported version; refusing to rotate it"},
      {"version 0", with(file, [](auto& f) { f.version = 0; }),
       "Companion TLS identity has an unsupported version; refusing to rotate it"},
      {"certificate short of one =",
       with(padded, [](auto& f) { f.certificate_der.pop_back(); }),
       "Companion TLS certificate is corrupt; refusing to rotate it"},
      {"certificate in the URL-safe alphabet",
       with(file, [](auto& f) { f.certificate_der[4] = '-'; }),
       "Companion TLS certificate is corrupt; refusing to rotate it"},
      {"key short of a character", with(file, [](auto& f) { f.private_key_der.erase(0, 1); }),
       "Companion TLS private key is corrupt; refusing to rotate it"},
      {"P-384 key", with(file, [&](auto& f) { f.private_key_der = vorlith_core::base64::encode(p384); }),
       "Companion TLS private key is invalid; refusing to rotate it: "},
      {"key that is no key", with(file, [](auto& f) { f.private_key_der = vorlith_core::base64::encode("abc"); }),
       "Companion TLS private key is invalid; refusing to rotate it: "},
      {"another identity's certificate", with(file, [&](auto& f) { f.certificate_der = other.certificate_der; }),
       "Companion TLS identity does not match; refusing to rotate it: "},
      {"certificate that is no certificate",
       with(file, [](auto& f) { f.certificate_der = vorlith_core::base64::encode("abc"); }),
       "Companion TLS identity does not match; refusing to rotate it: "},
      {"not JSON", "version: 1", corrupt},
      {"empty", "", corrupt},
      {"version 256", std::regex_replace(text, std::regex("\"version\": 1"), "\"version\": 256"), corrupt},
      {"version as text", std::regex_replace(text, std::regex("\"version\": 1"), "\"version\": \"1\""), corrupt},
      {"key missing", "{\"version\": 1, \"certificate_der\": \"" + file.certificate_der + "\"}", corrupt},
      {"key repeated",
       std::regex_replace(text, std::regex("\"version\": 1,"), "\"version\": 1, \"version\": 1,"), corrupt},
  };
  const fs::path path = at(std::string(kIdentityFileName));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged text is put in the real file, so that its bytes and mode can be compared after
    // the refusal.
    put(path, c.bytes);
    ::chmod(path.c_str(), 0600);
    auto loaded = load_companion_tls_identity(slurp(path));
    ASSERT_FALSE(loaded);
    // Where the error goes on with a reason from a library, the beginning is compared and
    // something must follow it. The other errors have to match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
      EXPECT_GT(loaded.error().size(), c.error.size()) << "a reason follows";
    } else {
      EXPECT_EQ(loaded.error(), c.error);
    }
    EXPECT_EQ(slurp(path), c.bytes);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST_F(TlsIdentity, ThePinDependsOnlyOnTheKey) {
  const std::string text = generate();
  IdentityFile file = parse(text);
  auto original = load_companion_tls_identity(text);
  ASSERT_TRUE(original) << original.error();

  // An extra key is ignored.
  std::string extra = text;
  // Position 1 is just behind the opening brace, so the unknown key comes first in the object. Its
  // nested value has to be skipped whole.
  extra.insert(1, "\n  \"comment\": [1, {\"a\": null}],");
  auto with_extra = load_companion_tls_identity(extra);
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_EQ(with_extra->pin, original->pin);

  // A certificate the openssl tool makes anew for the same key.
  put(at("key.der"), der(file.private_key_der));
  // The new certificate has another name and other dates but is signed by the stored key, so the
  // loader's check that key and certificate match still passes.
  openssl_ok({"req", "-x509", "-new", "-key", at("key.der"), "-keyform", "DER", "-subj", "/CN=someone else", "-days",
              "2", "-outform", "DER", "-out", at("resigned.der")});
  const std::string resigned = slurp(at("resigned.der"));
  // If the two certificates were equal, the comparison of pins below would prove nothing.
  ASSERT_NE(resigned, der(file.certificate_der));
  file.certificate_der = vorlith_core::base64::encode(resigned);
  auto again = load_companion_tls_identity(vorlith_core::record::to_pretty_text(file));
  ASSERT_TRUE(again) << again.error();
  // The pin is taken from the public key, so phones that have pinned it keep working when the
  // certificate is replaced. The certificate itself is handed on as stored.
  EXPECT_EQ(again->pin, original->pin);
  EXPECT_EQ(again->certificate_der, resigned);
}

// ------------------------------------------------------------ TLS

// Accepts `count` TLS connections on 127.0.0.1 with the loaded server
// configuration, one after the other, and records the protocol version of
// each handshake (0 for one that failed).
class LoopbackAcceptor {
 public:
  // Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
  // getsockname. The thread is started last because serve() uses the listener from its first step.
  LoopbackAcceptor(std::shared_ptr<SSL_CTX> context, int count) : context_(std::move(context)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    auto thread = vorlith_platform::spawn_named_thread("tls-acceptor", [this, count] { serve(count); });
    if (!thread) throw std::runtime_error("cannot start the acceptor");
    thread_ = std::move(*thread);
  }
  // Shutting the listener down wakes an accept that is still waiting, so the thread ends even if
  // fewer clients came than were announced. It has to be joined before the members it uses are
  // destroyed.
  ~LoopbackAcceptor() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits for the thread to finish, so the list is complete. That takes as many clients as the
  // constructor was told; with fewer, this call would go on waiting.
  std::vector<int> versions() {
    thread_.join();
    std::lock_guard lock(mutex_);
    return versions_;
  }

 private:
  void serve(int count) {
    for (int i = 0; i < count; ++i) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // An accept that fails, as it does once the destructor has shut the listener down, ends the
      // loop and leaves the list shorter.
      if (!connection) return;
      SSL* ssl = SSL_new(context_.get());
      // SSL_set_fd does not take the descriptor over. UniqueFd closes it at the end of the pass,
      // after SSL_free.
      SSL_set_fd(ssl, connection.get());
      int version = 0;
      // Any result but 1 is a failed handshake. The version then stays 0, which is how a refused
      // client is recorded.
      if (SSL_accept(ssl) == 1) {
        version = SSL_version(ssl);
        char buffer[256];
        // Reads until the client leaves, so the server does not end the connection while s_client
        // is still printing what the test looks for.
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      std::lock_guard lock(mutex_);
      versions_.push_back(version);
    }
  }

  std::shared_ptr<SSL_CTX> context_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  vorlith_platform::ThreadHandle thread_;
  std::mutex mutex_;
  std::vector<int> versions_;
};

TEST_F(TlsIdentity, AClientMeetsTheStoredCertificateOverTls13And12Only) {
  auto identity = load_companion_tls_identity(generate());
  ASSERT_TRUE(identity) << identity.error();
  // The count has to equal the number of client runs below, since versions() waits for that many.
  LoopbackAcceptor acceptor(identity->server_context, 3);
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.port());
  // -msg prints the handshake messages by name, which the searches for Certificate and
  // CertificateRequest rely on. -alpn offers two protocols, of which the server must choose none.
  const std::vector<std::string> common = {"s_client", "-connect", target, "-msg", "-alpn", "h2,http/1.1"};
  // Standard input is empty, so s_client ends by itself after the handshake. The exit status is
  // left to the caller because the last client is meant to fail.
  auto client = [&](std::vector<std::string> extra) {
    auto args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return openssl(args);
  };

  auto tls13 = client({});
  EXPECT_EQ(tls13.status, 0) << tls13.err;
  EXPECT_NE(tls13.out.find("New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"), std::string::npos) << tls13.out;
  EXPECT_NE(tls13.out.find("No ALPN negotiated"), std::string::npos) << tls13.out;
  EXPECT_NE(tls13.out.find(", Certificate"), std::string::npos) << tls13.out;
  // Not finding the message is the wanted outcome: the server must not ask the phone for a
  // certificate.
  EXPECT_EQ(tls13.out.find("CertificateRequest"), std::string::npos) << tls13.out;
  std::smatch pem;
  // The base64 body of a PEM block has no hyphen, so the match ends at the first END line.
  ASSERT_TRUE(std::regex_search(tls13.out, pem, std::regex("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")));
  // Computed from the certificate the client received, this ties the published pin to the key that
  // is really served.
  EXPECT_EQ(pin_of_public_pem(openssl_ok({"x509", "-pubkey", "-noout"}, pem.str() + "\n")), identity->pin);

  auto tls12 = client({"-tls1_2"});
  EXPECT_EQ(tls12.status, 0) << tls12.err;
  EXPECT_NE(tls12.out.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << tls12.out;
  EXPECT_EQ(tls12.out.find("CertificateRequest"), std::string::npos) << tls12.out;

  // The client is let offer TLS 1.1 at all, so the refusal is the server's.
  auto tls11 = client({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_NE(tls11.status, 0) << tls11.out;
  EXPECT_NE(tls11.err.find("protocol version"), std::string::npos) << tls11.err;
  // One entry for each client in the order they connected, with 0 for the TLS 1.1 client whose
  // handshake failed.
  EXPECT_EQ(acceptor.versions(), (std::vector<int>{TLS1_3_VERSION, TLS1_2_VERSION, 0}));
}

// ------------------------------------------------------------ crashes

// The other process of the crash test: installs a new identity in the
// directory its environment names, ending at the crash point its
// environment names.
TEST(TlsIdentityInstallCrash, DISABLED_InstallsAnIdentity) {
  // Set by the crash test alone. Without it, a run that includes disabled tests skips this one and
  // does not end the whole process with the exit below.
  const char* dir = std::getenv(kDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of a crash test";
  auto text = generate_companion_tls_identity();
  // The crash point lies inside the install. If the install returns, or no identity could be made,
  // the process goes on to exit with 1 and the parent's status check fails.
  if (text) (void)install_companion_tls_identity(fs::path(dir) / kIdentityFileName, *text);
  ::_exit(1);
}

TEST_F(TlsIdentity, AnInstallEndedAfterTheRenameLeavesAnIdentityThatLoadsToOnePin) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  // The child ends right after the rename, before anything the install may do later, so what is on
  // disk at that moment has to be complete already.
  auto child = run_self("TlsIdentityInstallCrash.DISABLED_InstallsAnIdentity",
                        {std::string(kDirVariable) + "=" + dir_.path().string(),
                         std::string(seams::kCrashAtVariable) + "=companion_tls_identity.after_rename"});
  ASSERT_EQ(child.wait(), seams::kCrashExitStatus);
  EXPECT_FALSE(fs::exists(at(std::string(kIdentityTempFileName))));
  // The mode must be private as soon as the file has its final name. Narrowing it after the rename
  // would leave a moment in which others could read the key.
  EXPECT_EQ(mode_of(at(std::string(kIdentityFileName))), 0600u);
  // The bytes must load as a whole identity and give the same pin each time, so a later start can
  // go on with what the ended process left.
  auto first = load_companion_tls_identity(slurp(at(std::string(kIdentityFileName))));
  auto second = load_companion_tls_identity(slurp(at(std::string(kIdentityFileName))));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->pin, second->pin);
}

}  // namespace
}  // namespace vorlith_companion::tls_identity
