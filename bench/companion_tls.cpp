// Companion TLS identity and pairing address costs, each beside the same
// work done bare in the same run, alternating, compared by medians (one
// JSON line per pair):
//  - load_companion_tls_identity of a generated identity beside the OpenSSL
//    calls it makes, issued bare: both base64 decodes, the PKCS#8 and the
//    certificate reads, the key's curve and pairwise checks, the pin's
//    digest, the server configuration and the key-certificate check. Ours
//    adds the strict record parse. Target ratio 1.2.
//  - companion_pairing_address for a stopped server beside a bare
//    getifaddrs walk and the UDP route probe. It runs on the protocol
//    thread, so both sides are reported in microseconds. Target ratio 1.5.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_companion/pairing_address.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_core/record.hpp"

namespace {

namespace tls = vorlith_companion::tls_identity;
namespace address = vorlith_companion::pairing_address;

using bench_support::fail;

std::string bare_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) fail("bare base64 failed");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The same OpenSSL work as a load, without the record parse or any checks
// beyond the library's.
void bare_load(const std::string& cert_b64, const std::string& key_b64) {
  const std::string cert_der = bare_base64(cert_b64);
  const std::string key_der = bare_base64(key_b64);
  const auto* kp = reinterpret_cast<const unsigned char*>(key_der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_der.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !EVP_PKEY_is_a(key, "EC")) fail("bare key failed");
  char group[64];
  std::size_t group_size = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_size) != 1) fail("bare curve failed");
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (!check || EVP_PKEY_pairwise_check(check) != 1) fail("bare key check failed");
  EVP_PKEY_CTX_free(check);
  unsigned char* spki = nullptr;
  const int spki_size = i2d_PUBKEY(key, &spki);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(spki_size), digest);
  OPENSSL_free(spki);
  const auto* cp = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(cert_der.size()));
  if (!cert || X509_check_private_key(cert, key) != 1) fail("bare certificate failed");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
    fail("bare configuration failed");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) fail("bare use failed");
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A bare getifaddrs walk and the UDP route probe.
std::size_t bare_addresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) fail("bare getifaddrs failed");
  for (ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    if (!(e->ifa_flags & IFF_UP) || (e->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
    found.emplace_back(text);
  }
  ::freeifaddrs(list);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      found.emplace_back(text);
    }
  }
  ::close(s);
  return found.size();
}

}  // namespace

int main() {
  auto text = tls::generate_companion_tls_identity();
  if (!text) fail("generate failed");
  auto file = vorlith_core::record::from_text<tls::IdentityFile>(*text);
  if (!file) fail("parse failed");
  auto expected = tls::load_companion_tls_identity(*text);
  if (!expected) fail("first load failed");

  auto load_ours = [&] {
    return bench_support::timed_ms([&] {
      auto identity = tls::load_companion_tls_identity(*text);
      if (!identity || identity->pin != expected->pin) fail("load_companion_tls_identity failed");
    });
  };
  auto load_bare = [&] {
    return bench_support::timed_ms([&] { bare_load(file->certificate_der, file->private_key_der); });
  };
  bool ok = bench_support::report_us("load_companion_tls_identity", "bare_openssl_calls",
                   bench_support::alternate(2000, load_ours, load_bare, 50), 1.2);

  const std::string token(32, 'a');
  auto address_ours = [&] {
    return bench_support::timed_ms([&] {
      if (!address::companion_pairing_address(std::nullopt, token)) fail("companion_pairing_address failed");
    });
  };
  auto address_bare = [&] { return bench_support::timed_ms([&] { (void)bare_addresses(); }); };
  ok = bench_support::report_us("companion_pairing_address_stopped", "bare_getifaddrs_and_udp_probe",
              bench_support::alternate(5000, address_ours, address_bare, 100), 1.5) &&
       ok;
  return ok ? 0 : 1;
}
