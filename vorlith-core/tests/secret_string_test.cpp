// vorlith-tests: one thread
// Credentials in memory: every buffer a SecretString lets go of is all
// zeros by the time it is freed, and the record machinery reads and writes
// it as a plain JSON string.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "vorlith_core/secret_record.hpp"
#include "vorlith_core/secret_string.hpp"

namespace {

using vorlith_core::SecretString;

#if defined(VORLITH_TEST_SEAMS)
std::atomic<int> released{0};
std::atomic<int> released_dirty{0};

void observe(const void* buffer, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  released.fetch_add(1);
  if (std::any_of(p, p + bytes, [](unsigned char c) { return c != 0; })) released_dirty.fetch_add(1);
}

struct ObserveReleases : ::testing::Test {
  void SetUp() override {
    released = 0;
    released_dirty = 0;
    vorlith_core::test_seams::set_secret_release_observer(&observe);
  }
  void TearDown() override { vorlith_core::test_seams::set_secret_release_observer(nullptr); }
};

TEST_F(ObserveReleases, EveryReleasedBufferIsZeroed) {
  {
    SecretString secret("short");
    secret.append(std::string(200, 'x'));  // grows: the first buffer goes
    EXPECT_EQ(secret.view(), "short" + std::string(200, 'x'));
    secret.assign(std::string(5000, 'y'));  // too small again
    EXPECT_EQ(secret.size(), 5000u);
    SecretString copy = secret;
    SecretString moved = std::move(copy);
    EXPECT_EQ(moved, secret);
    secret.assign("tiny");  // kept buffer, overwritten
    EXPECT_EQ(secret.view(), "tiny");
  }
  EXPECT_GE(released.load(), 4);
  EXPECT_EQ(released_dirty.load(), 0);
}
#endif

TEST(SecretString, ShorterValueReplacesTheWholeOldOne) {
  SecretString secret("a long refresh token");
  secret.assign("new");
  EXPECT_EQ(secret.view(), "new");
  EXPECT_EQ(secret.size(), 3u);
  secret.clear();
  EXPECT_TRUE(secret.empty());
}

struct Holder {
  std::optional<SecretString> token;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<Holder>(
        "Holder", record::UnknownKeys::Reject, record::omit_if_absent(record::field("token", &Holder::token)));
    return d;
  }
};

TEST(SecretString, ReadsAndWritesAsAJsonString) {
  namespace record = vorlith_core::record;
  auto read = record::from_text<Holder>(R"({"token":"a\"b"})");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->token);
  EXPECT_EQ(read->token->view(), "a\"b");
  EXPECT_EQ(record::to_text(*read), R"({"token":"a\"b"})");
  EXPECT_EQ(record::to_text(Holder{}), "{}");

  auto wrong = record::from_text<Holder>(R"({"token":5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "invalid type: integer `5`, expected a string at line 1 column 10");
}

}  // namespace
