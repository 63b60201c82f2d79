// vorlith-tests: one thread
// Lower-case hex text of bytes and of SHA-256 digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/sha256_stream.hpp"

namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}, "abcdef0123456789"},
      {{0xff, 0x7f, 0x80}, "ff7f80"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(vorlith_core::hex_lower(bytes), expected) << expected;
}

TEST(Hex, Sha256IsSixtyFourLowerCaseDigits) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // a NUL inside the input counts like any other byte
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(vorlith_core::sha256_hex(input), expected) << input;
}

// Fed in pieces, any split of the bytes gives the digest of the whole:
// across the 64-byte block boundary and with empty pieces among them.
TEST(Hex, Sha256StreamOfPiecesIsTheDigestOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string whole = vorlith_core::sha256_hex(bytes);
  const std::vector<std::vector<std::size_t>> splits{{}, {0}, {1}, {63}, {64}, {65}, {0, 0, 500}, {64, 128, 999}};
  for (const auto& cuts : splits) {
    vorlith_core::Sha256Stream stream;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      stream.update(std::string_view(bytes).substr(from, cut - from));
      from = cut;
    }
    stream.update(std::string_view(bytes).substr(from));
    EXPECT_EQ(stream.finish_hex(), whole) << cuts.size();
  }
  vorlith_core::Sha256Stream empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
