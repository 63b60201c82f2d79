// The queued line writer against a real pipe whose reader the test controls:
// a reader that stops reading fills the pipe, then the queue, and from then
// on lines are dropped and counted instead of blocking the caller.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/line_queue.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using vorlith_core::QueuedLineWriter;
using vorlith_platform::UniqueFd;
using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }

  // Fills the pipe to the last byte without blocking, and returns what went in.
  std::size_t fill() {
    int flags = ::fcntl(write.get(), F_GETFL);
    ::fcntl(write.get(), F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, '.');
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::write(write.get(), block.data(), block.size());
      if (n <= 0) {
        if (block.size() == 1) break;
        block.resize(1);  // then byte by byte into a last, partly filled page
        continue;
      }
      total += static_cast<std::size_t>(n);
    }
    ::fcntl(write.get(), F_SETFL, flags);
    return total;
  }

  // Reads exactly `size` bytes, waiting as long as it takes.
  std::string read_exactly(std::size_t size) {
    std::string out(size, '\0');
    auto n = vorlith_platform::read_up_to(read.get(), out);
    if (!n || *n != size) throw std::runtime_error("pipe ended early");
    return out;
  }
};

TEST(QueuedLineWriter, WritesLinesInOrderAndFlushWaitsForThem) {
  Pipe pipe;
  QueuedLineWriter writer(pipe.write.get());
  ASSERT_FALSE(writer.start("vorlith-log-writer"));
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x');
    writer.push(line);
    expected += line + "\n";
  }
  // The pipe holds all of it, so the writer can finish without a reader.
  EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + kLongWait));
  EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
}

TEST(QueuedLineWriter, FullQueueDropsLinesAndReportsTheCountOnceThereIsRoom) {
  Pipe pipe;
  const std::size_t filler = pipe.fill();
  // Ten lines of ten bytes fill the queue; the writer cannot finish writing
  // any of them into the full pipe, so they all stay counted.
  QueuedLineWriter writer(pipe.write.get(), 100);
  ASSERT_FALSE(writer.start("vorlith-log-writer"));
  std::string kept;
  for (int i = 0; i < 25; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line-%04d", i);
    writer.push(line);  // returns at once: the caller never waits for the reader
    if (i < 10) kept += std::string(line) + "\n";
  }
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now()));

  EXPECT_EQ(pipe.read_exactly(filler), std::string(filler, '.'));
  const std::string report = "[WARN] [host] 15 log lines were dropped\n";
  EXPECT_EQ(pipe.read_exactly(kept.size() + report.size()), kept + report);

  // Room again: lines are taken and follow the report.
  writer.push("after");
  EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + kLongWait));
  EXPECT_EQ(pipe.read_exactly(6), "after\n");
}

TEST(QueuedLineWriter, FinalLineFollowsTheQueuedLinesAndEndsTheWriting) {
  Pipe pipe;
  QueuedLineWriter writer(pipe.write.get());
  ASSERT_FALSE(writer.start("vorlith-log-writer"));
  writer.push("first");
  writer.push("second");
  writer.write_final("stopped: bad frame", kLongWait);
  writer.push("too late");
  const std::string expected = "first\nsecond\nstopped: bad frame\n";
  EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
  pipe.write.reset();
  char extra;
  auto n = vorlith_platform::read_up_to(pipe.read.get(), std::span<char>(&extra, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "nothing is written after the final line";
}

TEST(QueuedLineWriter, FinalLineGivesUpOnAReaderThatNeverMakesRoom) {
  Pipe pipe;
  const std::size_t filler = pipe.fill();
  {
    QueuedLineWriter writer(pipe.write.get());
    ASSERT_FALSE(writer.start("vorlith-log-writer"));
    writer.push("queued");
    // Returns after the bound although nobody reads: the line is lost
    // rather than the process held.
    writer.write_final("stopped", 50ms);
    EXPECT_EQ(pipe.read_exactly(filler), std::string(filler, '.'));
  }
  pipe.write.reset();
  std::string rest(64, '\0');
  auto n = vorlith_platform::read_up_to(pipe.read.get(), rest);
  ASSERT_TRUE(n);
  rest.resize(*n);
  // "queued" arrives when the writer had begun writing it before the final
  // line; the final line, which found no room in time, never does.
  EXPECT_TRUE(rest.empty() || rest == "queued\n") << rest;
}

}  // namespace
