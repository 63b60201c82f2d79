// The routing telemetry file: the record's line, the detached append, and
// rotation by size against sparse files in a temporary logs directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "test_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/routing_telemetry.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace telemetry = vorlith_agent::routing_telemetry;
using vorlith_agent::testing::captured_log;
using vorlith_agent::testing::LogLine;

// This is 50 × 1024 × 1024, or 50 MiB. The tests place files one byte below it, exactly on it and
// a few bytes above it, so it has to equal the limit that append_record applies.
constexpr std::uint64_t kLimit = 52'428'800;

// A file that cannot be opened gives an empty string instead of an error, so a missing telemetry
// file shows up as a mismatch in the caller's comparison. Binary mode keeps the bytes as they are
// on disk.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A sparse file of exactly `size` bytes.
void sized_file(const fs::path& path, std::uint64_t size) {
  // O_TRUNC drops earlier content first, so the ftruncate below extends an empty file and leaves
  // nothing but a hole that reads as zeros. That lets a test reuse a path that already holds
  // lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An ASSERT macro returns only from the function it stands in, which must return void. A failure
  // here is recorded, but the calling test carries on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Gives the day in the form used by rotated file names. tm_year counts from 1900 and tm_mon from
// 0, so 125 and 2 with day 1 become "2025-03-01".
std::string utc_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

// Keeps the order of the lines but drops those with another prefix, so the exact comparisons below
// do not depend on what other code logs meanwhile.
std::vector<std::string> messages_of(const std::vector<LogLine>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.message.starts_with(prefix)) out.push_back(line.message);
  return out;
}

// Gives each test its own temporary directory as the data root. That root is a process-wide
// setting, so two of these tests must not overlap in one process.
class RoutingTelemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests dereference this pointer freely; a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_NE(captured_log(), nullptr);
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
    logs = root.path() / "logs";
    fs::create_directories(logs);
    // Taking the log empties it, so each test sees only the messages it caused itself.
    captured_log()->take();
  }
  void TearDown() override {
    // record_decision works in the background, and a task still running would need the data root.
    // It has to finish before the root is reset and the temporary directory goes away with the
    // fixture.
    ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
    vorlith_persistence::profile::reset_process_data_root_for_tests();
  }

  fs::path file() const { return logs / "routing-decisions.jsonl"; }

  vorlith_testkit::TempDir root{"vorlith-routing-telemetry"};
  fs::path logs;
};

TEST_F(RoutingTelemetry, TheRecordKeepsTwelveKeysInOrderWithAbsentTextsNull) {
  telemetry::RoutingDecisionRecord bare;
  bare.ts = 1700000000123;
  bare.from_tile_id = "a";
  bare.to_tile_id = "b";
  bare.source_router_kind = "ai-router";
  bare.decision_kind = "forwarded";
  bare.input_chars = 30;
  bare.output_chars = 7;
  bare.latency_ms = 12;
  // The comparison is on the raw text, so it fixes the key order as well as the values. The three
  // unset texts must appear as null, not be left out.
  EXPECT_EQ(telemetry::serialize_record(bare),
            R"({"ts":1700000000123,"connection_id":null,"from_tile_id":"a","to_tile_id":"b",)"
            R"("source_router_kind":"ai-router","decision_kind":"forwarded","decision_reason":null,)"
            R"("input_chars":30,"output_chars":7,"latency_ms":12,"session_id":null,"shadow_compare_to":null})");

  auto full = bare;
  full.connection_id = "c1";
  full.decision_kind = "skipped";
  full.decision_reason = "chatter \"only\"";
  full.session_id = "s";
  full.shadow_compare_to = "ev-1";
  EXPECT_EQ(telemetry::serialize_record(full),
            R"({"ts":1700000000123,"connection_id":"c1","from_tile_id":"a","to_tile_id":"b",)"
            R"("source_router_kind":"ai-router","decision_kind":"skipped","decision_reason":"chatter \"only\"",)"
            R"("input_chars":30,"output_chars":7,"latency_ms":12,"session_id":"s","shadow_compare_to":"ev-1"})");

  // A text no reader could take is logged and never written.
  auto broken = bare;
  // The byte 0xff never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow the "b" of "byte".
  broken.decision_reason = std::string("bad \xff byte");
  telemetry::record_decision(broken);
  telemetry::record_decision(full);
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  // The broken record was handed over first, so finding just the full one shows that a failed
  // record neither leaves a partial line nor stops later ones.
  EXPECT_EQ(read_file(file()), *telemetry::serialize_record(full) + "\n");
  EXPECT_EQ(messages_of(captured_log()->take(), "[routing-telemetry]"),
            std::vector<std::string>{"[routing-telemetry] serialize failed: decision_reason is not valid UTF-8"});
}

TEST_F(RoutingTelemetry, TheAppendTaskRunsWhatTheCallerHandsItAfterTheLine) {
  telemetry::RoutingDecisionRecord record;
  record.from_tile_id = "a";
  record.to_tile_id = "b";
  record.source_router_kind = "ai-router";
  record.decision_kind = "forwarded";
  std::string seen_by_after;
  std::latch ran(1);
  // The callback reads the file itself, which proves that the line is on disk before it runs. The
  // latch then makes seen_by_after visible to the test thread without a lock.
  telemetry::record_decision(record, [&] {
    seen_by_after = read_file(file());
    ran.count_down();
  });
  ran.wait();
  EXPECT_EQ(seen_by_after, *telemetry::serialize_record(record) + "\n");

  // A record that cannot be written still lets the rest run.
  record.from_tile_id = std::string("\xc3");
  std::latch also_ran(1);
  // The byte 0xc3 opens a two-byte UTF-8 sequence that never ends, so serializing fails, yet the
  // callback must still run or the wait below would not return.
  telemetry::record_decision(record, [&] { also_ran.count_down(); });
  also_ran.wait();
  EXPECT_EQ(read_file(file()), seen_by_after);
}

TEST_F(RoutingTelemetry, AFileBelowTheLimitIsAppendedToAndOneAtTheLimitIsRotated) {
  sized_file(file(), kLimit - 1);
  telemetry::append_record("{\"n\":1}");
  // The size is checked before the write: {"n":1} and its newline are 8 bytes, so the file ends at
  // 52,428,807, past the limit, without being rotated.
  EXPECT_EQ(fs::file_size(file()), kLimit - 1 + 8);
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);

  // The date is taken on both sides of the call because midnight UTC may fall in between; either
  // day is then accepted in the rotated name.
  const std::string before = utc_date_now();
  sized_file(file(), kLimit);
  telemetry::append_record("{\"n\":2}");
  const std::string after = utc_date_now();
  EXPECT_EQ(read_file(file()), "{\"n\":2}\n");
  fs::path rotated = logs / fmt::format("routing-decisions-{}.jsonl", before);
  if (!fs::exists(rotated)) rotated = logs / fmt::format("routing-decisions-{}.jsonl", after);
  ASSERT_TRUE(fs::exists(rotated));
  // The old file is moved whole, and the new line starts a fresh one.
  EXPECT_EQ(fs::file_size(rotated), kLimit);
  EXPECT_EQ(messages_of(captured_log()->take(), "[routing-telemetry]"),
            std::vector<std::string>{"[routing-telemetry] rotated to " + rotated.string()});
}

TEST_F(RoutingTelemetry, ATakenDayNameMovesOnToNumberedOnesThenGivesUp) {
  const std::string date = utc_date_now();
  // Index 0 is the plain day name; index 3, for example, ends in ".3.jsonl" after the date.
  auto name = [&](int i) {
    return logs / (i == 0 ? fmt::format("routing-decisions-{}.jsonl", date)
                          : fmt::format("routing-decisions-{}.{}.jsonl", date, i));
  };
  // Even an empty file makes the name count as taken, so the rotation must go on to name(1) and
  // leave this one alone.
  sized_file(name(0), 0);
  sized_file(file(), kLimit);
  telemetry::append_record("one");
  if (utc_date_now() != date) GTEST_SKIP() << "the UTC day changed during the test";
  EXPECT_EQ(fs::file_size(name(1)), kLimit);
  EXPECT_EQ(read_file(file()), "one\n");

  // Names 0 and 1 exist by now. Filling 2 to 99 takes all 100 candidates.
  for (int i = 2; i < 100; ++i) sized_file(name(i), 0);
  sized_file(file(), kLimit + 5);
  captured_log()->take();
  telemetry::append_record("two");
  if (utc_date_now() != date) GTEST_SKIP() << "the UTC day changed during the test";
  // When no name is free the line is still kept: "two" and its newline add 4 bytes to the
  // oversized file.
  EXPECT_EQ(fs::file_size(file()), kLimit + 5 + 4);
  EXPECT_EQ(messages_of(captured_log()->take(), "[routing-telemetry]"),
            std::vector<std::string>{"[routing-telemetry] rotation gave up after 100 suffix collisions"});
  EXPECT_FALSE(fs::exists(logs / fmt::format("routing-decisions-{}.100.jsonl", date)));
}

TEST_F(RoutingTelemetry, ALogsDirectoryThatCannotBeMadeLosesTheLine) {
  // "logs" leads below a plain file, where no directory can be made.
  fs::remove(logs);
  std::ofstream(root.path() / "plain") << "x";
  // The link's target runs through a regular file, so the path cannot be resolved and creating the
  // directory fails whatever the user's permissions are.
  fs::create_symlink(root.path() / "plain" / "logs", logs);
  telemetry::append_record("lost");
  auto warnings = messages_of(captured_log()->take(), "[routing-telemetry]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[routing-telemetry] append failed: Failed to create log dir: ")) << warnings[0];

  // Without a data root there is no path to build, which gives a different message from the
  // directory failure above. TearDown resets the root a second time.
  vorlith_persistence::profile::reset_process_data_root_for_tests();
  telemetry::append_record("lost");
  EXPECT_EQ(messages_of(captured_log()->take(), "[routing-telemetry]"),
            std::vector<std::string>{"[routing-telemetry] append failed: Electron Host data root is not configured"});
}

TEST_F(RoutingTelemetry, AnUnwritableFileIsReportedWithItsSystemError) {
  fs::create_directory(file());  // a directory where the file should be
  // Opening a directory for writing fails with EISDIR, which is error 21 on Linux.
  telemetry::append_record("x");
  EXPECT_EQ(messages_of(captured_log()->take(), "[routing-telemetry]"),
            std::vector<std::string>{"[routing-telemetry] append failed: Is a directory (os error 21)"});
}

}  // namespace
