#include <gtest/gtest.h>
#include "vorlith_core/record.hpp"
TEST(Smoke, Empty) {
  auto r = vorlith_core::record::from_text<vorlith_core::record::EmptyParams>("{}");
  EXPECT_TRUE(r.has_value());
}
