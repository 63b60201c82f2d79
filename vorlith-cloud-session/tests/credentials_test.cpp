// vorlith-tests: one thread
// Credential checks at their boundaries, one table per field, and the
// composite validators' order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlith_cloud_session/credentials.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
using cloud::CredentialError;
using vorlith_core::SecretString;

// Both constants are two bytes long in UTF-8, so a check that looked at single ASCII bytes would
// miss them.
const std::string kNel = "\xC2\x85";   // U+0085, white space and a control
const std::string kNbsp = "\xC2\xA0";  // U+00A0, white space only

// A row for the checks that return a plain bool. Failures print the label instead of the text,
// which may be 65,537 bytes long or not valid UTF-8.
struct BoolCase {
  std::string label;
  std::string text;
  bool valid;
};

// A token is 1 to 65,536 bytes of valid UTF-8 with no white space at either end and no control
// character anywhere. White space in the middle is allowed, so "to k" passes, but U+0085 in the
// same place fails because it is also a control.
TEST(CloudCredentials, RefreshToken) {
  const std::vector<BoolCase> cases{
      {"one byte", "t", true},
      {"65,536 bytes", std::string(65'536, 't'), true},
      {"65,537 bytes", std::string(65'537, 't'), false},
      {"empty", "", false},
      {"leading space", " tok", false},
      {"trailing no-break space", "tok" + kNbsp, false},
      {"tab inside", "to\tk", false},
      {"U+0085 inside", "to" + kNel + "k", false},
      {"DEL inside", "to\x7Fk", false},
      {"space inside", "to k", true},
      {"not UTF-8", "to\xFFk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::is_valid_refresh_token(c.text), c.valid) << c.label;
}

// An absent expiry is valid and an empty one is not, so callers must pass nullopt rather than ""
// when there is none. The text is not read as a date: 1,024 nines pass.
TEST(CloudCredentials, TokenExpiry) {
  EXPECT_TRUE(cloud::is_valid_token_expiry(std::nullopt));
  const std::vector<BoolCase> cases{
      {"1,024 bytes", std::string(1'024, '9'), true},
      {"1,025 bytes", std::string(1'025, '9'), false},
      {"empty", "", false},
      {"iso time", "2026-12-15T20:00:00Z", true},
      {"trailing line feed", "2026\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::is_valid_token_expiry(c.text), c.valid) << c.label;
}

struct CheckCase {
  std::string label;
  std::string text;
  bool valid;
};

// Runs one table against one check. Valid rows need success; the others must also carry the given
// error, so a check that refuses with another field's code fails.
void expect_check(cloud::CredentialCheck (*check)(std::string_view), CredentialError error,
                  const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    auto result = check(c.text);
    if (c.valid) {
      EXPECT_TRUE(result) << c.label;
    } else {
      // ASSERT_FALSE leaves this helper at a wrongly accepted row, before the error of a success
      // is read. The rest of that table is skipped, but the calling test goes on.
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), error) << c.label;
    }
  }
}

// The check looks at shape, not at whether the domain could exist. It wants one at sign with text
// before it and a dot after it that is not the last character. That is why "a@.b" and "a@b..c"
// pass.
TEST(CloudCredentials, Email) {
  // 320 bytes: 64 + "@" + a domain of 255.
  const std::string domain = std::string(251, 'd') + ".com";
  const std::string longest = std::string(64, 'a') + "@" + domain;
  // Guards the arithmetic above: if a part changed length, the 320 and 321 byte rows would no
  // longer sit on the limit.
  ASSERT_EQ(longest.size(), 320u);
  expect_check(cloud::is_valid_email, CredentialError::InvalidEmail,
               {
                   {"plain", "a@b.c", true},
                   {"320 bytes", longest, true},
                   {"321 bytes", "a" + longest, false},
                   {"nothing before the at sign", "@b.c", false},
                   {"no dot after it", "a@b", false},
                   {"ends with a dot", "a@b.", false},
                   {"space", "a b@c.d", false},
                   {"no-break space", "a" + kNbsp + "b@c.d", false},
                   {"leading space", " a@b.c", false},
                   {"two at signs", "a@@b.c", false},
                   {"at signs apart", "a@b@c.d", false},
                   {"domain starting with a dot", "a@.b", true},
                   {"two dots in a row", "a@b..c", true},
                   {"control", "a\x01@b.c", false},
                   {"empty", "", false},
               });
}

// Unlike a token, a password may begin and end with spaces, since they are part of what the user
// chose. Control characters are still refused, and the length is 1 to 1,024 bytes.
TEST(CloudCredentials, Password) {
  expect_check(cloud::is_valid_password, CredentialError::InvalidPassword,
               {
                   {"spaces at both ends", "  p  ", true},
                   {"no-break space inside", "p" + kNbsp + "q", true},
                   {"line feed", "p\nq", false},
                   {"tab", "p\tq", false},
                   {"empty", "", false},
                   {"1,024 bytes", std::string(1'024, 'p'), true},
                   {"1,025 bytes", std::string(1'025, 'p'), false},
               });
}

TEST(CloudCredentials, Locale) {
  EXPECT_TRUE(cloud::is_valid_locale(std::nullopt));
  // is_valid_locale also takes nullopt, so its signature does not match the pointer expect_check
  // wants. The lambda narrows it to a string_view, and the unary plus below turns it into a plain
  // function pointer, which works only while it captures nothing.
  auto check = [](std::string_view s) { return cloud::is_valid_locale(s); };
  expect_check(+check, CredentialError::InvalidLocale,
               {
                   {"language tag", "en-US", true},
                   {"digits", "es-419", true},
                   {"underscore", "en_US", false},
                   {"space", "en US", false},
                   {"32 bytes", std::string(32, 'a'), true},
                   {"33 bytes", std::string(33, 'a'), false},
                   {"empty", "", false},
               });
}

// The length runs from 8 to 4,096 bytes. The rows with a space and a line feed are 9 bytes long,
// so the length cannot be the reason they are refused.
TEST(CloudCredentials, AuthorizationCode) {
  expect_check(cloud::is_valid_authorization_code, CredentialError::InvalidAuthorizationCode,
               {
                   {"7 bytes", std::string(7, 'c'), false},
                   {"8 bytes", std::string(8, 'c'), true},
                   {"4,096 bytes", std::string(4'096, 'c'), true},
                   {"4,097 bytes", std::string(4'097, 'c'), false},
                   {"leading space", " " + std::string(8, 'c'), false},
                   {"line feed inside", "cccc\ncccc", false},
               });
}

// Both values are limited to letters, digits and the marks "-._~". The nonce has 32 to 128
// characters, and the plus and slash rows are 31 + 1 = 32 long, so they fail on the character and
// not on the length.
TEST(CloudCredentials, NonceAndPkceVerifier) {
  expect_check(cloud::is_valid_nonce, CredentialError::InvalidNonce,
               {
                   {"31", std::string(31, 'n'), false},
                   {"32", std::string(32, 'n'), true},
                   {"128", std::string(128, 'n'), true},
                   {"129", std::string(129, 'n'), false},
                   {"unreserved marks", std::string(28, 'n') + "-._~", true},
                   {"plus", std::string(31, 'n') + "+", false},
                   {"slash", std::string(31, 'n') + "/", false},
               });
  // The verifier has a higher minimum, 43. The row with the equals sign is 42 + 1 = 43 long, so
  // again the character decides.
  expect_check(cloud::is_valid_pkce_verifier, CredentialError::InvalidPkceVerifier,
               {
                   {"42", std::string(42, 'v'), false},
                   {"43", std::string(43, 'v'), true},
                   {"128", std::string(128, 'v'), true},
                   {"129", std::string(129, 'v'), false},
                   {"equals sign", std::string(42, 'v') + "=", false},
               });
}

TEST(CloudCredentials, RedirectAddress) {
  // The prefix is 22 bytes, which leaves 2,026 for path. In the last row 37 bytes stand before it,
  // which makes 2,063 in all and puts the address over the limit.
  const std::string path(2'048 - std::string("http://127.0.0.1:5173/").size(), 'p');
  expect_check(cloud::is_valid_redirect_uri, CredentialError::InvalidRedirectUri,
               {
                   {"loopback with a port", "http://127.0.0.1:5173/oauth2redirect", true},
                   {"upper-case scheme", "HTTP://127.0.0.1:5173/oauth2redirect", true},
                   {"loopback spelt in hex", "http://0x7f.1:5173/oauth2redirect", true},
                   {"https", "https://127.0.0.1:5173/oauth2redirect", false},
                   {"localhost", "http://localhost:5173/oauth2redirect", false},
                   {"another loopback address", "http://127.0.0.2:5173/oauth2redirect", false},
                   {"IPv6 loopback", "http://[::1]:5173/oauth2redirect", false},
                   {"no port", "http://127.0.0.1/oauth2redirect", false},
                   {"empty port", "http://127.0.0.1:/oauth2redirect", false},
                   {"port 80", "http://127.0.0.1:80/oauth2redirect", false},
                   {"trailing slash", "http://127.0.0.1:5173/oauth2redirect/", false},
                   {"empty query", "http://127.0.0.1:5173/oauth2redirect?", false},
                   {"empty fragment", "http://127.0.0.1:5173/oauth2redirect#", false},
                   {"query", "http://127.0.0.1:5173/oauth2redirect?a=1", false},
                   {"user", "http://user@127.0.0.1:5173/oauth2redirect", false},
                   {"password", "http://:pw@127.0.0.1:5173/oauth2redirect", false},
                   {"other path", "http://127.0.0.1:5173/callback", false},
                   {"not a URL", "oauth2redirect", false},
                   {"over 2,048 bytes", "http://127.0.0.1:5173/oauth2redirect?" + path, false},
               });
}

// The code is text of six ASCII digits, not a number, so the leading zero in "012345" counts. The
// full-width digit makes six characters as well, but it takes three bytes and is no ASCII digit.
TEST(CloudCredentials, VerificationCode) {
  expect_check(cloud::is_valid_verification_code, CredentialError::InvalidVerificationCode,
               {
                   {"leading zero", "012345", true},
                   {"five digits", "12345", false},
                   {"seven digits", "1234567", false},
                   {"a letter", "12345a", false},
                   {"full-width digit", "12345\xEF\xBC\x91", false},
               });
}

// Each text names the field that failed and never repeats the rejected value, which could be a
// password or a code.
TEST(CloudCredentials, MessagesAreTheUsersTexts) {
  EXPECT_EQ(cloud::display(CredentialError::InvalidEmail), "Cloud email is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidPassword), "Cloud password is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidLocale), "Cloud locale is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidAuthorizationCode), "Cloud authorization code is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidNonce), "Cloud OAuth nonce is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidPkceVerifier), "Cloud PKCE verifier is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidRedirectUri), "Cloud OAuth redirect URI is invalid");
  EXPECT_EQ(cloud::display(CredentialError::InvalidVerificationCode), "Cloud verification code is invalid");
}

TEST(CloudCredentials, CompositeValidatorsStopAtTheFirstFailure) {
  // The shortest values the single checks accept, so the composite validators are also seen to
  // take the lower limits.
  const std::string nonce(32, 'n');
  const std::string verifier(43, 'v');
  const std::string code(8, 'c');
  const std::string redirect = "http://127.0.0.1:5173/oauth2redirect";

  // Every field wrong: the first in order is the one reported.
  auto login = cloud::validate_login({"bad", SecretString("")});
  // Email and password are both wrong here, and the email is reported.
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), CredentialError::InvalidEmail);
  // With a valid email, the empty password must be reported before the bad locale, which shows the
  // order of those two.
  auto reg = cloud::validate_register({"a@b.c", SecretString(""), "en_US"});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), CredentialError::InvalidPassword);
  auto verify = cloud::validate_verify_email({"a@b.c", SecretString("12345")});
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error(), CredentialError::InvalidVerificationCode);
  auto resend = cloud::validate_resend_verification({"a@b.c", "en_US"});
  ASSERT_FALSE(resend);
  EXPECT_EQ(resend.error(), CredentialError::InvalidLocale);
  // The code is valid, while the nonce and the locale are both wrong: the nonce is checked first.
  auto apple = cloud::validate_apple({SecretString(code), SecretString("short"), "en_US"});
  ASSERT_FALSE(apple);
  EXPECT_EQ(apple.error(), CredentialError::InvalidNonce);
  // Code and verifier pass, so the redirect address is the first of three wrong fields.
  auto google = cloud::validate_google(
      {SecretString(code), SecretString(verifier), "https://x", SecretString("short"), "en_US"});
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error(), CredentialError::InvalidRedirectUri);
  // All five fields are wrong, and the authorization code comes before the rest.
  auto google_code = cloud::validate_google({SecretString("short"), SecretString("v"), "x", SecretString("n"), "_"});
  ASSERT_FALSE(google_code);
  EXPECT_EQ(google_code.error(), CredentialError::InvalidAuthorizationCode);

  // All valid: the fields come back unchanged.
  auto ok =
      cloud::validate_google({SecretString(code), SecretString(verifier), redirect, SecretString(nonce), std::nullopt});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->authorization_code.view(), code);
  EXPECT_EQ(ok->pkce_verifier.view(), verifier);
  EXPECT_EQ(ok->redirect_uri, redirect);
  EXPECT_EQ(ok->nonce.view(), nonce);
  // An absent locale stays absent and is not filled with a default.
  EXPECT_FALSE(ok->locale);
  auto registered = cloud::validate_register({"a@b.c", SecretString("  p  "), "en-US"});
  ASSERT_TRUE(registered);
  // The spaces at both ends survive: validation must not trim a password, or the user would sign
  // in with a different one.
  EXPECT_EQ(registered->password.view(), "  p  ");
  EXPECT_EQ(registered->locale, "en-US");
}

}  // namespace
