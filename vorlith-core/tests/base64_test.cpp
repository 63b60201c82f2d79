// vorlith-tests: one thread
// Base64 against the RFC 4648 vectors, against OpenSSL's encoder for every
// length around the block edges, and the strict decoder's refusals; the
// unpadded URL-safe form round-tripped and its strict decoder's refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "vorlith_core/base64.hpp"

namespace vorlith_core::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // Lengths 0 to 6 cover each padding form at least twice. The last row brings in '/' and a NUL
  // byte, hence its explicit length.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode(plain), encoded);
    EXPECT_EQ(decode(encoded), plain) << encoded;
  }
}

TEST(Base64, MatchesOpensslForEveryLengthAndByte) {
  std::string bytes;
  // bytes grows by one each round, so n is also its length.
  for (int n = 0; n < 300; ++n) {
    // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
    // NUL that EVP_EncodeBlock adds falls on the string's own terminator.
    std::string expected(4 * ((bytes.size() + 2) / 3), '\0');
    expected.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    ASSERT_EQ(encode(bytes), expected) << n;
    ASSERT_EQ(decode(expected), bytes) << n;
    // Appended after text already there, which stays as it was.
    std::string appended = "{\"data\":\"";
    append_encoded(appended, bytes);
    ASSERT_EQ(appended, "{\"data\":\"" + expected) << n;
    // 37 is odd, so the first 256 rounds add each byte value once.
    bytes.push_back(static_cast<char>((n * 37) & 0xFF));
  }
}

TEST(Base64, TheDecoderRefusesAnythingButTheStrictForm) {
  // Covers missing, excess and misplaced padding, a line feed, a blank and the URL-safe alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=Zm9", "Zm=v", "Zm9v\n", "Zm-v", "Zm_v", "Z m9"})
    EXPECT_FALSE(decode(bad)) << bad;
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    std::string bytes = all.substr(all.size() - length);
    std::string text = encode_url(bytes);
    // Rounds up without padding: 1 byte gives 6 / 3 = 2 characters, and 2 bytes give 10 / 3 = 3.
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(decode_url(text), bytes) << text;
  }
  EXPECT_EQ(encode_url(""), "");
  EXPECT_EQ(encode_url("f"), "Zg");
  EXPECT_EQ(encode_url("fo"), "Zm8");
  EXPECT_EQ(encode_url("foo"), "Zm9v");
  EXPECT_EQ(encode_url("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(encode_url(std::string(32, '\0')), std::string(43, 'A'));
  EXPECT_EQ(encode_url(std::string("\xfb\xff\x00\x01\x3e", 5)), "-_8AAT4");
}

// One byte fills 8 of the 12 bits in two characters, and the other four must be zero. "Zh" differs
// from "Zg" only there, so accepting it would give one byte two spellings.
TEST(Base64Url, TheDecoderRefusesPaddingForeignCharactersAndTrailingBits) {
  const std::pair<std::string, std::string> refused[] = {
      {"padding", "Zg=="},
      {"single padding", "Zm8="},
      {"standard alphabet plus", "+_-_"},
      {"standard alphabet slash", "-/-_"},
      {"lone last character", "Zm9vZ"},
      {"blank", "Zm 9v"},
      {"trailing bits after one byte", "Zh"},
      {"trailing bits after two bytes", "Zm9"},
      {"trailing bits after four bytes", "-_8AAT5"},
      {"32 bytes with a non-canonical last character", std::string(42, 'A') + "B"},
  };
  for (const auto& [name, text] : refused) EXPECT_EQ(decode_url(text), std::nullopt) << name;
  EXPECT_EQ(decode_url(""), "");
  // 43 characters hold 258 bits for 256 bits of data. A final B sets one of the two spare bits and
  // is refused above; E sets the lowest data bit, so the last byte is 1.
  EXPECT_EQ(decode_url(std::string(42, 'A') + "E"), std::string(31, '\0') + "\x01");
}

}  // namespace
}  // namespace vorlith_core::base64
