#pragma once
// Checks of every credential text of the cloud account session before the
// host stores it, sends it to the cloud or accepts it from the cloud. Pure
// functions. Lengths are UTF-8 bytes; text that is not UTF-8 fails every
// check. A control character is U+0000 to U+001F, U+007F or U+0080 to
// U+009F; white space is the Unicode White_Space property.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/secret_string.hpp"

namespace vorlith_cloud_session {

enum class CredentialError {
  InvalidEmail,
  InvalidPassword,
  InvalidLocale,
  InvalidAuthorizationCode,
  InvalidNonce,
  InvalidPkceVerifier,
  InvalidRedirectUri,
  InvalidVerificationCode,
};

// "Cloud email is invalid" and the like.
std::string_view display(CredentialError error);

using CredentialCheck = std::expected<void, CredentialError>;

// 1 to 65,536 bytes, no white space at either end, no control character.
bool is_valid_refresh_token(std::string_view token);
// Absent; or 1 to 1,024 bytes, no white space at either end, no control
// character. The text itself is the cloud's and never interpreted.
bool is_valid_token_expiry(std::optional<std::string_view> expiry);

// 1 to 320 bytes, trimmed, no control character, no white space anywhere,
// exactly one "@" with something before it, and after it at least one "."
// and no "." at the end. Nothing more is asked of the domain.
CredentialCheck is_valid_email(std::string_view email);
// 1 to 1,024 bytes and no control character; white space is part of the
// password, also at its ends.
CredentialCheck is_valid_password(std::string_view password);
// Absent; or 1 to 32 bytes of ASCII letters, digits and "-".
CredentialCheck is_valid_locale(std::optional<std::string_view> locale);
// 8 to 4,096 bytes, trimmed, no control character.
CredentialCheck is_valid_authorization_code(std::string_view code);
// 32 to 128 bytes of ASCII letters, digits, "-", ".", "_" and "~".
CredentialCheck is_valid_nonce(std::string_view nonce);
// 43 to 128 bytes of the same characters (an RFC 7636 code_verifier).
CredentialCheck is_valid_pkce_verifier(std::string_view verifier);
// At most 2,048 bytes; an absolute "http:" URL on the host 127.0.0.1 with
// an explicit port other than 80, the path "/oauth2redirect", and no user
// information, query or fragment (an empty "?" or "#" counts).
CredentialCheck is_valid_redirect_uri(std::string_view uri);
// Exactly six ASCII digits.
CredentialCheck is_valid_verification_code(std::string_view code);

// The fields of each sign-in method. The validators check them in the
// order declared, stop at the first failure and otherwise hand them back
// unchanged.
struct LoginFields {
  std::string email;
  vorlith_core::SecretString password;
};
struct RegisterFields {
  std::string email;
  vorlith_core::SecretString password;
  std::optional<std::string> locale;
};
struct VerifyEmailFields {
  std::string email;
  vorlith_core::SecretString code;
};
struct ResendVerificationFields {
  std::string email;
  std::optional<std::string> locale;
};
struct AppleFields {
  vorlith_core::SecretString authorization_code;
  vorlith_core::SecretString nonce;
  std::optional<std::string> locale;
};
struct GoogleFields {
  vorlith_core::SecretString authorization_code;
  vorlith_core::SecretString pkce_verifier;
  std::string redirect_uri;
  vorlith_core::SecretString nonce;
  std::optional<std::string> locale;
};

std::expected<LoginFields, CredentialError> validate_login(LoginFields fields);
std::expected<RegisterFields, CredentialError> validate_register(RegisterFields fields);
std::expected<VerifyEmailFields, CredentialError> validate_verify_email(VerifyEmailFields fields);
std::expected<ResendVerificationFields, CredentialError> validate_resend_verification(ResendVerificationFields fields);
std::expected<AppleFields, CredentialError> validate_apple(AppleFields fields);
std::expected<GoogleFields, CredentialError> validate_google(GoogleFields fields);

}  // namespace vorlith_cloud_session
