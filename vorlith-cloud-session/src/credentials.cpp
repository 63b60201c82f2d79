/*
 * Checks sign-in and token fields against fixed length and character rules before they are used.
 * Small text predicates are combined into one is_valid function per field, most of which return
 * the error that names the field. The validate_ functions take a whole form by value, run its
 * field checks in a fixed order and return either the same form or the first error. Redirect URIs
 * go through parse_url, so they are judged by their parsed parts and not by their spelling.
 */
#include "vorlith_cloud_session/credentials.hpp"

#include <algorithm>
#include <array>

#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_core/controls.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_session {
namespace {

namespace utf8 = vorlith_core::utf8;

// These limits count bytes, not characters, because within() compares size(); text outside ASCII
// reaches them sooner.
constexpr std::size_t kTokenLimit = 65'536;
constexpr std::size_t kExpiryLimit = 1'024;
constexpr std::size_t kEmailLimit = 320;
constexpr std::size_t kPasswordLimit = 1'024;
constexpr std::size_t kLocaleLimit = 32;
constexpr std::size_t kAuthorizationCodeMin = 8;
constexpr std::size_t kAuthorizationCodeMax = 4'096;
constexpr std::size_t kNonceMin = 32;
constexpr std::size_t kPkceMin = 43;
constexpr std::size_t kOAuthTextMax = 128;
constexpr std::size_t kRedirectLimit = 2'048;
constexpr std::size_t kVerificationCodeLength = 6;
constexpr std::string_view kRedirectPath = "/oauth2redirect";
// Compared with the first four bytes of a parsed address, so it relies on parse_ipv4 storing them
// in network order.
constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_unreserved(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_locale_char(char c) { return is_ascii_alnum(c) || c == '-'; }

bool within(std::string_view text, std::size_t min, std::size_t max) { return text.size() >= min && text.size() <= max; }

// UTF-8 without a control character.
bool is_clean_text(std::string_view text) { return utf8::is_valid(text) && !vorlith_core::has_control(text); }

// For UTF-8 text: no white space at either end.
bool is_trimmed(std::string_view text) { return utf8::trim_white_space(text).size() == text.size(); }

// Steps by whole code points, so white space that takes several bytes in UTF-8 is found as well.
bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    auto decoded = utf8::decode(text);
    if (!decoded) return false;  // callers check UTF-8 first
    if (utf8::is_white_space(decoded->value)) return true;
    text.remove_prefix(decoded->length);
  }
  return false;
}

// The order matters: the length test bounds the work of the later scans, and the UTF-8 test must
// come before is_trimmed, which expects valid text.
bool is_trimmed_clean(std::string_view text, std::size_t min, std::size_t max) {
  return within(text, min, max) && is_clean_text(text) && is_trimmed(text);
}

// The minimum must stay above zero, since all_of accepts empty text.
bool only_unreserved(std::string_view text, std::size_t min, std::size_t max) {
  return within(text, min, max) && std::all_of(text.begin(), text.end(), is_unreserved);
}

// An empty initializer is the success value of the expected type.
CredentialCheck check(bool valid, CredentialError error) {
  if (valid) return {};
  return std::unexpected(error);
}

// The result points into the string held by the argument, so that optional must outlive it; the
// form held by validate does.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::string_view display(CredentialError error) {
  switch (error) {
    case CredentialError::InvalidEmail: return "Cloud email is invalid";
    case CredentialError::InvalidPassword: return "Cloud password is invalid";
    case CredentialError::InvalidLocale: return "Cloud locale is invalid";
    case CredentialError::InvalidAuthorizationCode: return "Cloud authorization code is invalid";
    case CredentialError::InvalidNonce: return "Cloud OAuth nonce is invalid";
    case CredentialError::InvalidPkceVerifier: return "Cloud PKCE verifier is invalid";
    case CredentialError::InvalidRedirectUri: return "Cloud OAuth redirect URI is invalid";
    case CredentialError::InvalidVerificationCode: return "Cloud verification code is invalid";
  }
  // Reached only by a value outside the listed enumerators, which gets an empty text.
  return {};
}

// Returns a plain bool, with no error kind of its own; the token store turns a failure into its
// own error.
bool is_valid_refresh_token(std::string_view token) { return is_trimmed_clean(token, 1, kTokenLimit); }

// An absent expiry is valid but an empty one is not. Only length and characters are judged; the
// text is not read as a date.
bool is_valid_token_expiry(std::optional<std::string_view> expiry) {
  return !expiry || is_trimmed_clean(*expiry, 1, kExpiryLimit);
}

CredentialCheck is_valid_email(std::string_view email) {
  constexpr auto kError = CredentialError::InvalidEmail;
  // is_trimmed_clean looks at the ends and has_white_space at the inside. The first must run
  // before the second, which reports no white space for text that is not UTF-8.
  if (!is_trimmed_clean(email, 1, kEmailLimit) || has_white_space(email)) return std::unexpected(kError);
  auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos)
    return std::unexpected(kError);
  auto local = email.substr(0, at);
  auto domain = email.substr(at + 1);
  return check(!local.empty() && domain.find('.') != std::string_view::npos && !domain.ends_with('.'), kError);
}

CredentialCheck is_valid_password(std::string_view password) {
  // Unlike the email and the authorization code, a password is not tested for white space at its
  // ends, as a space there may be part of it.
  return check(within(password, 1, kPasswordLimit) && is_clean_text(password), CredentialError::InvalidPassword);
}

CredentialCheck is_valid_locale(std::optional<std::string_view> locale) {
  // The test for an absent locale comes first because the rest dereferences the optional.
  return check(!locale || (within(*locale, 1, kLocaleLimit) && std::all_of(locale->begin(), locale->end(), is_locale_char)),
               CredentialError::InvalidLocale);
}

CredentialCheck is_valid_authorization_code(std::string_view code) {
  return check(is_trimmed_clean(code, kAuthorizationCodeMin, kAuthorizationCodeMax),
               CredentialError::InvalidAuthorizationCode);
}

CredentialCheck is_valid_nonce(std::string_view nonce) {
  return check(only_unreserved(nonce, kNonceMin, kOAuthTextMax), CredentialError::InvalidNonce);
}

CredentialCheck is_valid_pkce_verifier(std::string_view verifier) {
  return check(only_unreserved(verifier, kPkceMin, kOAuthTextMax), CredentialError::InvalidPkceVerifier);
}

// Accepts an http URI on the IPv4 loopback address with an explicit port and exactly the path
// kRedirectPath. parse_url drops a port equal to the scheme's default, so a URI written with port
// 80 has no port here and is refused.
CredentialCheck is_valid_redirect_uri(std::string_view uri) {
  constexpr auto kError = CredentialError::InvalidRedirectUri;
  // Refuses overlong text before any parsing work is spent on it.
  if (uri.size() > kRedirectLimit) return std::unexpected(kError);
  auto url = parse_url(uri);
  if (!url) return std::unexpected(kError);
  // The host is compared as the address it parses to, so only the loopback
  // address of this machine is accepted whichever way it is spelt.
  bool loopback = url->address && !url->address->v6 &&
                  std::equal(kLoopback.begin(), kLoopback.end(), url->address->bytes.begin());
  // Password, query and fragment are tested for presence, so a URI that ends in a bare "?" or "#"
  // is refused although nothing follows the mark.
  return check(url->scheme == "http" && loopback && url->port && url->path == kRedirectPath && url->username.empty() &&
                   !url->password && !url->query && !url->fragment,
               kError);
}

CredentialCheck is_valid_verification_code(std::string_view code) {
  return check(code.size() == kVerificationCodeLength &&
                   std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }),
               CredentialError::InvalidVerificationCode);
}

namespace {
// Runs the checks in order and hands the fields back when all pass; the
// fold over && stops at the first failure.
template <class Fields, class... Checks>
std::expected<Fields, CredentialError> validate(Fields fields, Checks... checks) {
  // Starts as success and always holds the outcome of the last check that ran. The checks take the
  // form by const reference, so it is still intact when it is returned.
  CredentialCheck result;
  (void)((result = checks(fields)) && ...);
  if (!result) return std::unexpected(result.error());
  return fields;
}
}  // namespace

// The form is consumed: on failure only the error comes back. When several fields are wrong, the
// first in check order is reported, here the email before the password.
std::expected<LoginFields, CredentialError> validate_login(LoginFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_email(f.email); },
                  [](const auto& f) { return is_valid_password(f.password.view()); });
}

std::expected<RegisterFields, CredentialError> validate_register(RegisterFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_email(f.email); },
                  [](const auto& f) { return is_valid_password(f.password.view()); },
                  [](const auto& f) { return is_valid_locale(view_of(f.locale)); });
}

std::expected<VerifyEmailFields, CredentialError> validate_verify_email(VerifyEmailFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_email(f.email); },
                  [](const auto& f) { return is_valid_verification_code(f.code.view()); });
}

std::expected<ResendVerificationFields, CredentialError> validate_resend_verification(ResendVerificationFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_email(f.email); },
                  [](const auto& f) { return is_valid_locale(view_of(f.locale)); });
}

// The code is checked before the nonce and the locale, so that order decides which error the
// caller sees.
std::expected<AppleFields, CredentialError> validate_apple(AppleFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_authorization_code(f.authorization_code.view()); },
                  [](const auto& f) { return is_valid_nonce(f.nonce.view()); },
                  [](const auto& f) { return is_valid_locale(view_of(f.locale)); });
}

// The redirect check is the costly one, as it parses a URL; it runs only once the code and the
// verifier have passed.
std::expected<GoogleFields, CredentialError> validate_google(GoogleFields fields) {
  return validate(std::move(fields), [](const auto& f) { return is_valid_authorization_code(f.authorization_code.view()); },
                  [](const auto& f) { return is_valid_pkce_verifier(f.pkce_verifier.view()); },
                  [](const auto& f) { return is_valid_redirect_uri(f.redirect_uri); },
                  [](const auto& f) { return is_valid_nonce(f.nonce.view()); },
                  [](const auto& f) { return is_valid_locale(view_of(f.locale)); });
}

}  // namespace vorlith_cloud_session
