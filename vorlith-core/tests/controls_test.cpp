// vorlith-tests: one thread
// Where the control characters of UTF-8 text begin and how long they are.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "vorlith_core/controls.hpp"

namespace {

TEST(Controls, C0DelAndC1AreControlsAndNothingElseIs) {
  struct Case {
    std::string_view text;
    std::size_t length;  // of the control at byte 0
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 1}, {"\t", 1},       {"\x1F", 1},      {"\x7F", 1},     {"\xC2\x80", 2},
      {"\xC2\x9F", 2},                {" ", 0},        {"~", 0},         {"\xC2\xA0", 0}, {"\xC2", 0},
      {"\xC3\xA9", 0},                {"\xE2\x80\xA8", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorlith_core::control_at(c.text, 0), c.length) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(vorlith_core::has_control(c.text), c.length != 0) << testing::PrintToString(std::string(c.text));
  }
  EXPECT_TRUE(vorlith_core::has_control("caf\xC3\xA9\xC2\x85"));
  EXPECT_FALSE(vorlith_core::has_control("caf\xC3\xA9"));
}

}  // namespace
