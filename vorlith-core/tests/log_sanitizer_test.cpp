// vorlith-tests: one thread
// What the process log does to the values it writes: control characters
// escaped so that no value starts a line of its own, credentials masked,
// everything else left byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "vorlith_core/log_sanitizer.hpp"

namespace {

using vorlith_core::sanitize_log_text;
using namespace std::string_literals;

struct Case {
  const char* label;
  std::string in;
  std::string out;
};

TEST(LogSanitizer, LinesWithNothingToMaskStayByteForByte) {
  const std::string same[] = {
      "[INFO] tmux detected, terminal sessions will persist",
      "[WARN] [persistence] quarantined invalid profile JSON: missing field `version` at line 1 column 17",
      "caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0 ready",  // é, an em dash and a no-break space are not controls
      "task-list, desk-top and mask-x are words, not keys",
      "the secret word; a password policy; cookie jar",
      "bearer",
      "sk- alone, ghp_ alone",
      "C:\\path\\with\\backslashes",
      "",
  };
  for (const auto& s : same) EXPECT_EQ(sanitize_log_text(s), s);
}

TEST(LogSanitizer, ControlCharactersAreEscaped) {
  const Case cases[] = {
      {"line feed cannot forge a line", "root /x\n[ERROR] forged", "root /x\\n[ERROR] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 and DEL", "nul\0esc\x1b" "[31mbell\x07" "del\x7f"s, "nul\\u{0}esc\\u{1b}[31mbell\\u{7}del\\u{7f}"},
      {"C1 as UTF-8", "next\xc2\x85line csi\xc2\x9b" "1m end\xc2\x9f", "next\\u{85}line csi\\u{9b}1m end\\u{9f}"},
      {"a lone C2 lead before a non-C1 byte", "\xc2\xa0\xc2", "\xc2\xa0\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sanitize_log_text(c.in), c.out);
  }
}

TEST(LogSanitizer, CredentialsAreRedactedAndTheRestStaysReadable) {
  const Case cases[] = {
      {"vendor key in a reader error",
       "invalid type: string \"sk-ant-api03-AbC_12-xyz\", expected u32 at line 1 column 40",
       "invalid type: string \"[redacted]\", expected u32 at line 1 column 40"},
      {"prefix any case, at the start", "SK-live1234 then text", "[redacted] then text"},
      {"each issuer prefix",
       "ghp_abcd1234 github_pat_11AB_cdef xoxa-12345678 xoxb-22345678 xoxp-32345678 xoxr-42345678 xoxs-52345678 "
       "sk-62345678",
       "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"prefix inside a word is not a token", "disk-full12345678 and mask-12345678",
       "disk-full12345678 and mask-12345678"},
      {"too short after the prefix to be a token", "xoxb-1234567 done, sk-abc.defgh",
       "xoxb-1234567 done, sk-abc.defgh"},
      {"token runs on to the next comma or quote", "keys=[sk-abcdefgh.ij,'xoxb-12345678/x'] ok",
       "keys=[[redacted],'[redacted]'] ok"},
      {"bearer token", "Authorization: Bearer abc.def-ghi trailing", "Authorization: Bearer [redacted] trailing"},
      {"bearer any case", "BEARER x1234567", "BEARER [redacted]"},
      {"bearer word too short to be a token", "bearer abcdefg", "bearer abcdefg"},
      {"key with colon", "password: hunter2 next", "password: [redacted] next"},
      {"key with equals", "api_key=12345&x", "api_key=[redacted]"},
      {"key spellings and case", "ApiKey=1 API-KEY=2 access_token=3 Refresh-Token:4",
       "ApiKey=[redacted] API-KEY=[redacted] access_token=[redacted] Refresh-Token:[redacted]"},
      {"quoted JSON member", "{\"secret\":\"s3cr3t value\",\"n\":1}", "{\"secret\":\"[redacted] value\",\"n\":1}"},
      {"escaped JSON member", "{\\\"password\\\": \\\"pw\\\"}", "{\\\"password\\\": \\\"[redacted]\\\"}"},
      {"key inside a longer name", "client_secret=abc", "client_secret=[redacted]"},
      {"cookie value ends at white space", "Cookie: sid=1; path=/ x", "Cookie: [redacted] path=/ x"},
      {"key without a value", "password: \"\"", "password: \"\""},
      {"key followed by other text", "password reset for alice", "password reset for alice"},
      {"secret after a newline is masked and the newline escaped", "dataRoot /x\npassword=hunter2",
       "dataRoot /x\\npassword=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sanitize_log_text(c.in), c.out);
  }
}

}  // namespace
