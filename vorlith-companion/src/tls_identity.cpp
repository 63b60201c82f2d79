/*
 * Makes, stores and loads the self-signed certificate and P-256 key by which the companion server
 * is known over TLS. Generating returns the identity as text and touches no file, installing
 * writes the bytes it is given without looking inside them, and loading turns such text into a
 * server context, the certificate's DER and a pin of the key. The caller carries the text between
 * the three. Loading replaces nothing: an identity it cannot use comes back as an error text,
 * since a new key would also mean a new pin. Generating and loading first empty the thread's
 * OpenSSL error queue, from which later error texts are drawn.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_companion/tls_identity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "path_parts.hpp"
#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/secret_string.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion::tls_identity {

namespace {

using vorlith_platform::UniqueFd;

// The free function is a template argument, so the deleter has no state and a unique_ptr using it
// needs no stored function pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    // The result is dropped, because BIO_free returns an int while the others return nothing.
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using KeyInfo = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

// The subject and issuer common name, and the names the certificate is
// valid for, in this order.
constexpr const char* kCommonName = "vorlith-companion";
constexpr std::array<std::string_view, 3> kSubjectAltNames = {"vorlith-companion", "localhost", "127.0.0.1"};
// UTCTime has a two-digit year, and 50 to 99 mean 19xx, so 75 is 1975.
constexpr const char* kNotBefore = "750101000000Z";     // UTCTime
// UTCTime ends with 2049, so a year such as 4096 needs the four digits of GeneralizedTime.
constexpr const char* kNotAfter = "40960101000000Z";    // GeneralizedTime
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.2 suites are set through a different call than those of TLS 1.3. Each one here pairs an
// ephemeral key exchange with an authenticated cipher.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Groups for the key exchange; they are independent of the curve of the signing key, which must be
// P-256.
constexpr const char* kGroups = "X25519:P-256:P-384";

// Each prefix ends in a colon and a space because the reason is appended to it. The mismatch
// prefix also covers an unreadable certificate and a context that could not be set up.
constexpr std::string_view kCorrupt = "Companion TLS identity is corrupt; refusing to rotate it: ";
constexpr std::string_view kKeyInvalid = "Companion TLS private key is invalid; refusing to rotate it: ";
constexpr std::string_view kMismatch = "Companion TLS identity does not match; refusing to rotate it: ";

// The reason of the library's most recent failure on this thread, or
// `fallback` when it recorded none; the thread's error queue is emptied.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string out(fallback);
  if (code != 0) {
    // The reason is null for a code the library has no text for; such a code is then reported in
    // its generic "error:" form, cut to the buffer if need be.
    if (const char* reason = ERR_reason_error_string(code)) {
      out = reason;
    } else {
      std::array<char, 256> text{};
      ERR_error_string_n(code, text.data(), text.size());
      out = text.data();
    }
  }
  ERR_clear_error();
  return out;
}

// Reads errno at the moment of the call, so it must come straight after the failed system call,
// before another one can overwrite the value.
std::string errno_text() { return vorlith_platform::describe_os_error(std::error_code(errno, std::system_category())); }

// The explicit size keeps zero bytes, which are common in DER and digests and would end a C string
// early.
std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Does nothing unless VORLITH_TEST_SEAMS is defined, which is why the parameter is marked as
// possibly unused.
void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

// The key as a PKCS#8 v1 document: algorithm ecPublicKey on prime256v1, the
// scalar and the uncompressed public point.
std::expected<std::string, std::string> pkcs8_der(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase leave the document unencrypted, so the result must be handled
  // as a secret.
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_reason("cannot encode the key"));
  char* data = nullptr;
  // `data` points into the BIO's own memory and is not a copy, so the bytes have to be copied out
  // before `bio` goes.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return std::unexpected(std::string("cannot encode the key"));
  std::string der(data, static_cast<std::size_t>(size));
  // Wipes the BIO's copy of the key; the returned string is left for the caller to wipe.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return der;
}

// An uncompressed P-256 point is the byte 0x04 and two coordinates of 32 bytes, 65 in all. A
// compressed point has 33 bytes and is refused by the size test. That test may fail without an
// OpenSSL error, in which case the fallback text is reported.
std::expected<std::string, std::string> public_point(EVP_PKEY* key) {
  std::array<unsigned char, 65> point{};
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
      size != point.size() || point[0] != 0x04)
    return std::unexpected(openssl_reason("the public point is not an uncompressed P-256 point"));
  return bytes_of(point.data(), size);
}

// A name that reads as an IP address becomes an IP entry, any other an
// ASCII DNS entry.
std::expected<Names, std::string> subject_alt_names() {
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(openssl_reason("out of memory"));
  for (std::string_view text : kSubjectAltNames) {
    const std::string name(text);
    // The entry belongs to this function until the push succeeds, so each failure before that
    // frees it by hand. Afterwards `names` frees it along with the stack.
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) return std::unexpected(openssl_reason("out of memory"));
    // Parsing doubles as the test: null means that the name is not an address. Otherwise the entry
    // takes over the parsed value.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    } else {
      // Not being an address is no failure here, so any error the attempt left is cleared before a
      // later openssl_reason() could report it.
      ERR_clear_error();
      // An IA5String holds only ASCII, and ASN1_STRING_set copies bytes without checking them.
      for (unsigned char c : name)
        if (c >= 0x80) {
          GENERAL_NAME_free(entry);
          return std::unexpected("subject alternative name is not ASCII: " + name);
        }
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        // Freeing null is allowed, so one branch serves both a failed allocation and a failed
        // copy.
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        return std::unexpected(openssl_reason("out of memory"));
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(names.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return std::unexpected(openssl_reason("out of memory"));
    }
  }
  return names;
}

// The unsigned v3 certificate of `key`: serial from the public point,
// 1975 to 4096, one common name as subject and issuer, the three names.
std::expected<Certificate, std::string> certificate_template(EVP_PKEY* key) {
  auto point = public_point(key);
  if (!point) return std::unexpected(std::move(point.error()));
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(point->data()), point->size(), digest.data());
  // The serial is the first 20 bytes of the digest, with the top bit cleared. A first byte of 0x9f
  // becomes 0x1f; left as it was, DER would put a zero byte in front to keep the number positive,
  // making 21 bytes where X.509 allows 20. The same key always yields the same serial.
  digest[0] &= 0x7f;
  BigNum serial(BN_bin2bn(digest.data(), 20, nullptr));

  Certificate cert(X509_new());
  Time not_before(ASN1_TIME_new());
  Time not_after(ASN1_TIME_new());
  if (!serial || !cert || !not_before || !not_after) return std::unexpected(openssl_reason("out of memory"));
  // This pointer is the certificate's own subject, so adding the common name edits the certificate
  // directly. The issuer is copied from it and therefore has to be set after that entry is added.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      ASN1_UTCTIME_set_string(not_before.get(), kNotBefore) != 1 ||
      ASN1_GENERALIZEDTIME_set_string(not_after.get(), kNotAfter) != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 || X509_set1_notAfter(cert.get(), not_after.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(openssl_reason("cannot fill the certificate"));
  auto names = subject_alt_names();
  if (!names) return std::unexpected(std::move(names.error()));
  // The zero marks the extension as not critical, and the default mode fails if one of this kind
  // is already present. The certificate keeps its own encoding, so `names` may be freed on return.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1)
    return std::unexpected(openssl_reason("cannot add the subject alternative names"));
  return cert;
}

std::expected<std::string, std::string> certificate_der(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, and it must be released with
  // OPENSSL_free once copied.
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return std::unexpected(openssl_reason("cannot encode the certificate"));
  std::string out = bytes_of(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// A PKCS#8 document of a P-256 key whose public point belongs to its
// scalar, and nothing after it.
std::expected<Key, std::string> signing_key(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // Decoding moves `p` past what it consumed, so comparing it with `end` shows whether bytes are
  // left over.
  KeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return std::unexpected(openssl_reason("not a PKCS#8 document"));
  if (p != end) return std::unexpected(std::string("trailing bytes after the PKCS#8 document"));
  Key key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(openssl_reason("unreadable key"));
  if (!EVP_PKEY_is_a(key.get(), "EC")) return std::unexpected(std::string("not an ECDSA key"));
  std::array<char, 64> group{};
  std::size_t group_size = 0;
  if (EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &group_size) != 1)
    return std::unexpected(openssl_reason("key without a named curve"));
  // OpenSSL reports P-256 under this name, so a key generated here as "P-256" passes.
  if (std::string_view(group.data(), group_size) != "prime256v1")
    return std::unexpected("curve " + std::string(group.data(), group_size) + " is not P-256");
  // A PKCS#8 document can carry its own public point. X509_check_private_key later compares public
  // halves only, so a point that does not fit the scalar has to be caught here.
  KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1)
    return std::unexpected(openssl_reason("the public point does not belong to the private scalar"));
  return key;
}

// Hashes the encoded public key and not the certificate, so the pin depends on the key alone:
// another certificate for the same key would have the same pin.
std::expected<std::string, std::string> key_pin(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  const int size = i2d_PUBKEY(key, &spki);
  if (size <= 0) return std::unexpected(openssl_reason("cannot encode the public key"));
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(spki, static_cast<std::size_t>(size), digest.data());
  OPENSSL_free(spki);
  return vorlith_core::base64::encode_url(bytes_of(digest.data(), digest.size()));
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> server_context(X509* cert, EVP_PKEY* key) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), Deleter<SSL_CTX_free>{});
  if (!context) return std::unexpected(openssl_reason("cannot create the TLS configuration"));
  SSL_CTX* ctx = context.get();
  // The calls run left to right and stop at the first failure, so the reason reported is that of
  // the failing call.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return std::unexpected(openssl_reason("cannot configure TLS"));
  // No client certificate is requested; the handshake proves the server's identity only.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The certificate goes first, so that setting the key fails if the two do not belong together.
  // The context holds its own references, and the caller may free both afterwards.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    return std::unexpected(openssl_reason("cannot use the certificate with its key"));
  return context;
}

}  // namespace

std::expected<std::string, std::string> generate_companion_tls_identity() {
  // Errors left by earlier work on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected("Failed to generate Companion TLS key: " + openssl_reason("key generation failed"));
  auto key_der = pkcs8_der(key.get());
  if (!key_der) return std::unexpected("Failed to generate Companion TLS key: " + key_der.error());
  vorlith_core::CleanseOnExit cleanse_key(*key_der);

  auto cert = certificate_template(key.get());
  if (!cert) return std::unexpected("Failed to create Companion TLS certificate: " + cert.error());
  // Signing comes last because the signature covers every field set before. X509_sign returns the
  // signature's length, or 0 on failure.
  if (X509_sign(cert->get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected("Failed to sign Companion TLS certificate: " + openssl_reason("signing failed"));
  auto cert_der = certificate_der(cert->get());
  if (!cert_der) return std::unexpected("Failed to sign Companion TLS certificate: " + cert_der.error());

  // Version 1 is the only one load_companion_tls_identity() accepts.
  IdentityFile file{1, vorlith_core::base64::encode(*cert_der), vorlith_core::base64::encode(*key_der)};
  // The base64 form gives away the key as much as the DER does. The returned text contains it too,
  // and is the caller's to protect.
  vorlith_core::CleanseOnExit cleanse_field(file.private_key_der);
  return vorlith_core::record::to_pretty_text(file);
}

// Writes a temporary file, syncs it, renames it over the target and syncs the directory, so an
// interrupted install does not leave a half-written identity under the final name. The temporary
// name is fixed, so two calls for the same directory must not overlap.
std::expected<void, std::string> install_companion_tls_identity(const std::filesystem::path& identity_path,
                                                                std::string_view bytes) {
  auto name = detail::last_normal_name(identity_path);
  auto parent = detail::parent_of(identity_path);
  if (!name || !parent) return std::unexpected(std::string("Companion TLS identity has no parent directory"));
  // A bare file name has an empty parent, which stands for the current directory but cannot be
  // opened as a path.
  const std::filesystem::path directory_path = parent->empty() ? std::filesystem::path(".") : *parent;
  const std::string temp_name(kIdentityTempFileName);

  // Every step works relative to the directory's descriptor, and the fixed
  // temporary name is never followed through a link nor written through a
  // second name, so nothing planted there can redirect the key. O_NONBLOCK
  // only keeps a FIFO planted there from holding the open.
  UniqueFd directory(::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected("Failed to create Companion TLS identity: " + errno_text());
  UniqueFd temp(vorlith_platform::retry_eintr([&] {
    // Without O_EXCL, a temporary file left by an interrupted install is opened again instead of
    // blocking each later one.
    return ::openat(directory.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }));
  if (!temp) return std::unexpected("Failed to create Companion TLS identity: " + errno_text());
  struct stat st {};
  if (::fstat(temp.get(), &st) != 0) return std::unexpected("Failed to create Companion TLS identity: " + errno_text());
  // O_NOFOLLOW stops symbolic links only; the link count catches a hard link.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected(std::string("Failed to create Companion TLS identity: not a single-linked regular file"));
  // Truncating is a separate step, not an open flag, so that a file refused by the checks above
  // keeps its content.
  if (vorlith_platform::retry_eintr([&] { return ::ftruncate(temp.get(), 0); }) != 0)
    return std::unexpected("Failed to create Companion TLS identity: " + errno_text());
  // The mode given to openat counts only for a new file. A reused one gets its permissions
  // narrowed here, before the key is written.
  if (::fchmod(temp.get(), 0600) != 0) return std::unexpected("Failed to secure Companion TLS identity: " + errno_text());
  if (auto error = vorlith_platform::write_all(temp.get(), bytes))
    return std::unexpected("Failed to write Companion TLS identity: " + vorlith_platform::describe_os_error(error));
  // The content must be on disk before the rename; otherwise a power loss could leave the final
  // name pointing at an empty or partial file.
  if (auto error = vorlith_platform::full_sync(temp.get()))
    return std::unexpected("Failed to write Companion TLS identity: " + vorlith_platform::describe_os_error(error));
  if (::renameat(directory.get(), temp_name.c_str(), directory.get(), name->c_str()) != 0)
    return std::unexpected("Failed to install Companion TLS identity: " + errno_text());
  crash_point("companion_tls_identity.after_rename");
  // The rename itself lasts only once the directory is synced. If this fails, the new identity is
  // already in place although an error is returned.
  if (auto error = vorlith_platform::full_sync_and_close(std::move(directory)))
    return std::unexpected("Failed to persist Companion TLS identity directory: " +
                           vorlith_platform::describe_os_error(error));
  return {};
}

// Checks the key fully before it looks at the certificate, so a fault in both is reported as an
// invalid key.
std::expected<CompanionTlsIdentity, std::string> load_companion_tls_identity(std::string_view bytes) {
  ERR_clear_error();
  auto file = vorlith_core::record::from_text<IdentityFile>(bytes);
  if (!file) return std::unexpected(std::string(kCorrupt) + file.error().display());
  // Set up before the version check, so that the early returns below also wipe the encoded key.
  vorlith_core::CleanseOnExit cleanse_field(file->private_key_der);
  if (file->version != 1)
    return std::unexpected(std::string("Companion TLS identity has an unsupported version; refusing to rotate it"));
  auto cert_der = vorlith_core::base64::decode(file->certificate_der);
  if (!cert_der) return std::unexpected(std::string("Companion TLS certificate is corrupt; refusing to rotate it"));
  auto key_der = vorlith_core::base64::decode(file->private_key_der);
  if (!key_der) return std::unexpected(std::string("Companion TLS private key is corrupt; refusing to rotate it"));
  vorlith_core::CleanseOnExit cleanse_key(*key_der);

  auto key = signing_key(*key_der);
  if (!key) return std::unexpected(std::string(kKeyInvalid) + key.error());
  auto pin = key_pin(key->get());
  if (!pin) return std::unexpected(std::string(kKeyInvalid) + pin.error());

  const auto* p = reinterpret_cast<const unsigned char*>(cert_der->data());
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der->size())));
  if (!cert) return std::unexpected(std::string(kMismatch) + openssl_reason("unreadable certificate"));
  if (p != reinterpret_cast<const unsigned char*>(cert_der->data()) + cert_der->size())
    return std::unexpected(std::string(kMismatch) + "trailing bytes after the certificate");
  // Without this test the pin, taken from the key, could describe another key than the one in the
  // certificate.
  if (X509_check_private_key(cert.get(), key->get()) != 1)
    return std::unexpected(std::string(kMismatch) + openssl_reason("the certificate is not for this key"));
  auto context = server_context(cert.get(), key->get());
  if (!context) return std::unexpected(std::string(kMismatch) + context.error());
  return CompanionTlsIdentity{std::move(*pin), std::move(*cert_der), std::move(*context)};
}

}  // namespace vorlith_companion::tls_identity
