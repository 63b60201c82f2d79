// vorlith-tests: one thread
// read_log_file against a real data root in a temporary directory.
#include <dirent.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vorlith_agent/tools/log_file.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using vorlith_agent::tools::read_log_file;
using Answer = std::expected<std::string, std::string>;

// Creates the missing parent directories and replaces any earlier content. Binary mode keeps
// "\r\n" and invalid bytes as given, and the temporary stream closes at the end of the statement,
// so the content is in the file before the next read.
void put(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class LogFile : public ::testing::Test {
 protected:
  // The data root is a setting of the whole process, so each test sets its own and TearDown clears
  // it again.
  void SetUp() override { ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root_.path().string())); }
  void TearDown() override { vorlith_persistence::profile::reset_process_data_root_for_tests(); }
  std::string logs(std::string_view name) const { return root_ / ("logs/" + std::string(name)); }

  vorlith_testkit::TempDir root_{"vorlith-log-file"};
};

TEST_F(LogFile, TheLastLinesOfTheHostLog) {
  // The carriage return of the first line is dropped with its line end, and the final newline does
  // not count as a sixth, empty line: asking for 3 gives "three" to "five".
  put(logs("vorlith.log"), "one\r\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(read_log_file(3), Answer("three\nfour\nfive"));
  EXPECT_EQ(read_log_file(0), Answer(""));
  EXPECT_EQ(read_log_file(100), Answer("one\ntwo\nthree\nfour\nfive"));
  EXPECT_EQ(read_log_file(std::nullopt), Answer("one\ntwo\nthree\nfour\nfive"));
  put(logs("vorlith.log"), "bad \xFF\n");
  EXPECT_EQ(read_log_file(3), Answer(std::unexpected("Failed to read log: stream did not contain valid UTF-8")));
}

TEST_F(LogFile, WithoutTheHostLogTheFirstListedLogIsRead) {
  put(logs("notes.LOG"), "upper\n");
  put(logs(".log"), "hidden\n");
  put(logs("a.txt"), "text\n");
  put(logs("first.log"), "from first\n");
  put(logs("second.log"), "from second\n");
  std::string expected;
  // The order of readdir is unspecified, so the test walks the directory itself to learn which of
  // the two candidates comes first. The other three names are not candidates: "notes.LOG" differs
  // in case, ".log" has nothing before the dot and "a.txt" has another extension.
  DIR* dir = ::opendir(logs("").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "first.log" || name == "second.log") {
      expected = name == "first.log" ? "from first" : "from second";
      break;
    }
  }
  ::closedir(dir);
  EXPECT_EQ(read_log_file(std::nullopt), Answer(expected));
}

TEST_F(LogFile, NoLogs) {
  // Finding no log is an ordinary answer, not an error. The same holds below once the directory
  // has a file that is not a log. Only a data root that was never set, or was reset, gives an
  // error.
  EXPECT_EQ(read_log_file(std::nullopt), Answer("No log file found"));
  put(logs("other.txt"), "x\n");
  EXPECT_EQ(read_log_file(std::nullopt), Answer("No log file found"));
  vorlith_persistence::profile::reset_process_data_root_for_tests();
  EXPECT_EQ(read_log_file(std::nullopt), Answer(std::unexpected("Electron Host data root is not configured")));
}

}  // namespace
