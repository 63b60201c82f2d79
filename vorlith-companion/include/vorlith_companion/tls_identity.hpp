#pragma once
// The companion server's TLS identity: a P-256 key and a self-signed
// certificate made once and kept in companion-tls-identity.json in the
// companion profile directory. No authority vouches for the certificate;
// phones recognise the server by the pin, a digest of its public key, that
// the pairing address carries. A damaged identity is therefore never
// replaced here (that would change the pin): loading refuses it, with texts
// ending in "refusing to rotate it".
//
// The server start calls these with the identity lock held; the fixed
// temporary name is safe only under that lock.
#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"

namespace vorlith_companion::tls_identity {

inline constexpr std::string_view kIdentityFileName = "companion-tls-identity.json";
inline constexpr std::string_view kIdentityTempFileName = "companion-tls-identity.json.tmp";
inline constexpr std::string_view kIdentityLockFileName = "companion-tls-identity.lock";

// companion-tls-identity.json; unknown keys are ignored.
struct IdentityFile {
  std::uint8_t version = 1;
  // Standard padded base64 of the certificate's DER bytes.
  std::string certificate_der;
  // Standard padded base64 of the PKCS#8 v1 DER document of the key.
  std::string private_key_der;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<IdentityFile>("IdentityFile", r::UnknownKeys::Skip,
                                                    r::field("version", &IdentityFile::version),
                                                    r::field("certificate_der", &IdentityFile::certificate_der),
                                                    r::field("private_key_der", &IdentityFile::private_key_der));
    return d;
  }
};

struct CompanionTlsIdentity {
  // Unpadded URL-safe base64 of the SHA-256 digest of the key's
  // SubjectPublicKeyInfo: 43 characters.
  std::string pin;
  std::string certificate_der;
  // The server configuration every connection of a run shares, read-only:
  // TLS 1.2 and 1.3, the fixed suites and groups, no client certificate, no
  // ALPN, the stored certificate with its key.
  std::shared_ptr<SSL_CTX> server_context;
};

// The text of a new IdentityFile; nothing is written.
std::expected<std::string, std::string> generate_companion_tls_identity();

// Writes `bytes` to companion-tls-identity.json.tmp beside `identity_path`
// (never through a link), syncs it, renames it over `identity_path` and
// syncs the directory. A failure may leave the temporary file; the next
// install truncates and reuses it.
std::expected<void, std::string> install_companion_tls_identity(const std::filesystem::path& identity_path,
                                                                std::string_view bytes);

// The pin, certificate and server configuration of an IdentityFile text.
std::expected<CompanionTlsIdentity, std::string> load_companion_tls_identity(std::string_view bytes);

}  // namespace vorlith_companion::tls_identity
