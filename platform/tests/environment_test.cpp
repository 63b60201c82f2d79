// The process's own environment as a lookup: set, empty and unset names,
// and values changed after the lookup was made.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace {

TEST(ProcessEnvironment, ReadsTheVariablesAtTheTimeOfTheCall) {
  auto env = vorlith_platform::process_environment();
  ASSERT_EQ(::setenv("VORLITH_ENV_TEST_SET", "a value", 1), 0);
  ASSERT_EQ(::setenv("VORLITH_ENV_TEST_EMPTY", "", 1), 0);
  ASSERT_EQ(::unsetenv("VORLITH_ENV_TEST_UNSET"), 0);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"VORLITH_ENV_TEST_SET", "a value"},
      {"VORLITH_ENV_TEST_EMPTY", ""},
      {"VORLITH_ENV_TEST_UNSET", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(env(name), expected) << name;

  ASSERT_EQ(::setenv("VORLITH_ENV_TEST_SET", "changed", 1), 0);
  EXPECT_EQ(env("VORLITH_ENV_TEST_SET"), "changed");
  ::unsetenv("VORLITH_ENV_TEST_SET");
  ::unsetenv("VORLITH_ENV_TEST_EMPTY");
}

}  // namespace
