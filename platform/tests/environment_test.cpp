// The process's own environment as a lookup: set, empty and unset names,
// and values changed after the lookup was made; and variables withheld
// from it, in a process of their own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "vorlith_testkit/fixture_process.hpp"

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

TEST(WithheldVariables, LeaveTheEnvironmentBlockAndChildrenButKeepTheirValues) {
  vorlith_platform::ProcessSpec launch;
  launch.program = VORLITH_WITHHOLD_CHILD;
  launch.argv = {VORLITH_WITHHOLD_CHILD, "KEY_A", "KEY_B", "KEY_MISSING"};
  // A name given twice: getenv and the kept value see the first entry, and
  // /proc/<pid>/environ shows both.
  launch.env = std::vector<std::string>{"KEY_A=first-secret-a", "KEEP=kept value", "KEY_A=second-secret-a",
                                        "KEY_B=secret-b", "KEY_AB=not withheld"};
  auto run = vorlith_testkit::run_fixture_process(launch);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 0) << run->err;
  const std::string& out = run->out;
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Each value only where the kept one is printed.
  EXPECT_EQ(count("first-secret-a"), 1u) << out;
  EXPECT_EQ(count("second-secret-a"), 0u) << out;
  EXPECT_EQ(count("secret-b"), 1u) << out;
  for (const char* gone : {"environ KEY_A=", "environ KEY_B=", "child KEY_A=", "child KEY_B="})
    EXPECT_EQ(count(gone), 0u) << gone << "\n" << out;
  const std::string lines[] = {"environ KEEP=kept value",       "environ KEY_AB=not withheld",
                               "getenv KEY_A=(none)",           "withheld KEY_A=first-secret-a",
                               "getenv KEY_B=(none)",           "withheld KEY_B=secret-b",
                               "getenv KEY_MISSING=(none)",     "withheld KEY_MISSING=(none)",
                               "child KEEP=kept value",         "child KEY_AB=not withheld"};
  for (const auto& line : lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
}

}  // namespace
