// vorlith-tests: one thread
// Quotes of known secrets taken out of texts: whole, cut, as any run of
// eight or more of their bytes, through JSON string escapes; and the secrets
// held process-wide, which the log sanitiser takes out of every line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlith_core/log_sanitizer.hpp"
#include "vorlith_core/secret_text.hpp"
#include "vorlith_testkit/escapes.hpp"

namespace {

namespace secret_text = vorlith_core::secret_text;

using vorlith_testkit::unicode_escaped;

TEST(SecretText, QuotesOfTheSecretAreRedactedInEveryForm) {
  const std::string gsk = "gsk_4fQ9zR2mXv8LpT6wNc1YbK3sHd7Ju0Ea5Gi";
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string slashed = "k3y/with\"quote\\and/slash-0123456789";
  struct Case {
    const char* label;
    std::string secret;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"whole", gsk, "Incorrect API key provided: " + gsk + ".", "Incorrect API key provided: [redacted]."},
      {"cut by its last character", gsk, "key " + gsk.substr(0, gsk.size() - 1) + " refused", "key [redacted] refused"},
      {"cut by its first character", hex, "key=" + hex.substr(1), "key=[redacted]"},
      {"a run of eight from the middle", hex, "ends in " + hex.substr(20, 8) + "!", "ends in [redacted]!"},
      {"seven characters are ordinary text", hex, "ends in " + hex.substr(20, 7) + "!", "ends in " + hex.substr(20, 7) + "!"},
      {"twice, with text between", gsk, gsk + " and " + gsk, "[redacted] and [redacted]"},
      {"every character escaped", gsk, R"({"message":"bad key )" + unicode_escaped(gsk) + R"("})",
       R"({"message":"bad key [redacted]"})"},
      {"escaped and cut", gsk, R"("key: )" + unicode_escaped(gsk.substr(0, 12)) + R"(")", R"("key: [redacted]")"},
      {"quotes, backslashes and slashes escaped", slashed,
       R"({"error":"k3y\/with\"quote\\and\/slash-0123456789 is wrong"})", R"({"error":"[redacted] is wrong"})"},
      {"escaped twice", slashed, R"("{\"error\":\"k3y\\\/with\\\"quote\\\\and\\\/slash\"}")",
       R"("{\"error\":\"[redacted]\"}")"},
      {"a short secret only whole", "abc12", "abc12 and abc1", "[redacted] and abc1"},
      {"no quote", gsk, "nothing to see", "nothing to see"},
      {"an empty secret", "", "nothing to see", "nothing to see"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> secrets{c.secret};
    EXPECT_EQ(secret_text::redact(c.in, secrets), c.out);
  }
}

TEST(SecretText, ARedactionNeverSplitsACharacter) {
  const std::string secret = "caf\xC3\xA9-0123456789-\xE2\x82\xAC";
  const std::vector<std::string> secrets{secret};
  // "\xC2\xA9" (a copyright sign) shares its last byte with the secret's "\xC3\xA9",
  // and U+20AD its first two bytes with the secret's euro sign: the runs
  // found begin and end inside those characters, which go whole.
  EXPECT_EQ(secret_text::redact("x \xC2\xA9-0123456789 y", secrets), "x [redacted] y");
  EXPECT_EQ(secret_text::redact("x 0123456789-\xE2\x82\xAD y", secrets), "x [redacted] y");
  EXPECT_EQ(secret_text::redact("x \xC3\xA9-0123456789-\xE2\x82\xAC!", secrets), "x [redacted]!");
}

TEST(SecretText, HeldSecretsLeaveEveryLogLineWhileHeld) {
  const std::string key = "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY";
  const std::string line = "[ERROR] provider HTTP 400: API key not valid: " + key;
  EXPECT_EQ(vorlith_core::sanitize_log_text(line), line) << "no shape of a known issuer";
  {
    secret_text::Hold held({key});
    secret_text::Hold again({key});
    EXPECT_EQ(vorlith_core::sanitize_log_text(line), "[ERROR] provider HTTP 400: API key not valid: [redacted]");
    secret_text::Hold moved = std::move(again);
  }
  EXPECT_EQ(vorlith_core::sanitize_log_text(line), line) << "released with the last hold";
  EXPECT_EQ(secret_text::redact_held(line), line);
}

}  // namespace
