// vorlith-tests: one thread
// The guard over marked sources, seen from outside: each case runs one
// disabled test of this program alone and reads how it ended. A thread
// started by a test of a marked source fails it and names the mark; a test
// of a marked source that starts none, and one of an unmarked source that
// starts one, pass.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct Ended {
  int status = -1;
  std::string output;
};

Ended run_alone(const std::string& test) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string command =
      "'" + self + "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
  Ended ended;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ended;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ended.output.append(buffer, got);
  const int status = ::pclose(pipe);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

TEST(MarkedSource, DISABLED_StartsAThread) {
  std::thread([] {}).join();
}

TEST(MarkedSource, DISABLED_StartsNone) {
  SUCCEED();
}

TEST(OneThreadGuard, AThreadStartedByATestOfAMarkedSourceFailsItAndNamesTheMark) {
  const Ended ended = run_alone("MarkedSource.DISABLED_StartsAThread");
  EXPECT_EQ(ended.status, 1) << ended.output;
  EXPECT_THAT(ended.output, testing::HasSubstr("this test started 1 thread(s)"));
  EXPECT_THAT(ended.output, testing::HasSubstr("\"// vorlith-tests: one thread\""));
  EXPECT_THAT(ended.output, testing::HasSubstr("[  FAILED  ] MarkedSource.DISABLED_StartsAThread"));
}

TEST(OneThreadGuard, NoThreadInAMarkedSourceAndAThreadInAnUnmarkedOnePass) {
  for (const char* test : {"MarkedSource.DISABLED_StartsNone", "UnmarkedSource.DISABLED_StartsAThread"}) {
    const Ended ended = run_alone(test);
    EXPECT_EQ(ended.status, 0) << test << "\n" << ended.output;
    EXPECT_THAT(ended.output, testing::HasSubstr("[  PASSED  ] 1 test.")) << test;
  }
}

}  // namespace
