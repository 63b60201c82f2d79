// Base64 against the RFC 4648 vectors, against OpenSSL's encoder for every
// length around the block edges, and the strict decoder's refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "vorlith_core/base64.hpp"

namespace vorlith_core::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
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
  for (int n = 0; n < 300; ++n) {
    std::string expected(4 * ((bytes.size() + 2) / 3), '\0');
    expected.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    ASSERT_EQ(encode(bytes), expected) << n;
    ASSERT_EQ(decode(expected), bytes) << n;
    bytes.push_back(static_cast<char>((n * 37) & 0xFF));
  }
}

TEST(Base64, TheDecoderRefusesAnythingButTheStrictForm) {
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=Zm9", "Zm=v", "Zm9v\n", "Zm-v", "Zm_v", "Z m9"})
    EXPECT_FALSE(decode(bad)) << bad;
}

}  // namespace
}  // namespace vorlith_core::base64
