// The host's output when its reader stops reading: writes that give up at
// their deadline, an output cut inside a frame that takes nothing more, and
// a closed transport that no writer waits for. On a real pipe of one page.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vorlith_host/frame.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using vorlith_host::router::FrameError;
using vorlith_host::router::HostOutput;
using vorlith_host::router::HostResponse;
using namespace std::chrono_literals;

const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);
const std::error_code kCanceled = std::make_error_code(std::errc::operation_canceled);

class OnePagePipe {
 public:
  OnePagePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    EXPECT_EQ(::fcntl(write_fd_, F_SETPIPE_SZ, 4096), 4096);
  }
  ~OnePagePipe() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  int write_fd() const { return write_fd_; }

  // Fills what room is left with bytes that are no frame.
  std::size_t fill() {
    const std::string chunk(4096, 'f');
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::write(write_fd_, chunk.data(), chunk.size());
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
  bool full() const {
    pollfd p{write_fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

std::string frame_of(const std::string& payload) {
  std::string out(4, '\0');
  auto n = payload.size();
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + payload;
}

HostResponse answer(const char* id, std::size_t result_bytes = 1) {
  return HostResponse::make_success(id, std::string(result_bytes, 'r'));
}

bool is_io(const std::expected<void, FrameError>& r, std::error_code ec) {
  return !r && r.error().kind == FrameError::Kind::Io && r.error().io == ec;
}

TEST(HostOutput, WriteThatFindsNoRoomGivesUpAtItsDeadlineWithTheOutputAtAFrameBoundary) {
  OnePagePipe pipe;
  HostOutput output(pipe.write_fd(), 50ms);
  std::size_t filler = pipe.fill();
  auto start = std::chrono::steady_clock::now();
  auto failed = vorlith_host::router::write_response_frame(output, answer("a"));
  EXPECT_TRUE(is_io(failed, kTimedOut));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(failed.error().display(), "frame I/O failed: Connection timed out (os error 110)");
  EXPECT_EQ(pipe.drain(), std::string(filler, 'f'));
  // Nothing of the lost frame went out, so the next one may follow.
  ASSERT_TRUE(vorlith_host::router::write_response_frame(output, answer("b")));
  EXPECT_EQ(pipe.drain(), frame_of(R"({"v":3,"id":"b","ok":true,"result":"r"})"));
}

TEST(HostOutput, FrameCutShortAtItsDeadlineEndsTheOutputForGood) {
  OnePagePipe pipe;
  HostOutput output(pipe.write_fd(), 50ms);
  auto cut = vorlith_host::router::write_response_frame(output, answer("a", 10'000));
  EXPECT_TRUE(is_io(cut, kTimedOut));
  std::string sent = pipe.drain();
  EXPECT_EQ(sent, frame_of(R"({"v":3,"id":"a","ok":true,"result":")" + std::string(10'000, 'r') + "\"}")
                      .substr(0, sent.size()));
  EXPECT_GT(sent.size(), 0u);
  // Whatever follows fails at once with the cause, and nothing of it goes
  // out behind the cut frame.
  EXPECT_TRUE(is_io(vorlith_host::router::write_response_frame(output, answer("b")), kTimedOut));
  EXPECT_TRUE(is_io(vorlith_host::runtime::write_event_frame(output, "pty:t1", "pty.exit", nullptr), kTimedOut));
  EXPECT_EQ(pipe.drain(), "");
}

// The protocol thread reads its input (and so learns that the transport
// closed) while a writer waits for the reader; closing the transport then
// releases that writer, and later frames go out only as far as there is room.
TEST(HostOutput, NothingBatchedNeedsNoWaitAndAClosedTransportReleasesTheWaitingWriter) {
  OnePagePipe pipe;
  HostOutput output(pipe.write_fd(), 10min);
  auto writer = std::async(std::launch::async, [&] {
    return vorlith_host::router::write_response_frame(output, answer("a", 10'000));
  });
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return pipe.full(); }));
  ASSERT_EQ(writer.wait_for(0s), std::future_status::timeout) << "the writer should be waiting for room";
  EXPECT_TRUE(output.flush());
  output.close_transport();
  ASSERT_EQ(writer.wait_for(1min), std::future_status::ready);
  EXPECT_TRUE(is_io(writer.get(), kCanceled));
  (void)pipe.drain();
  EXPECT_TRUE(is_io(vorlith_host::router::write_response_frame(output, answer("b")), kCanceled));
}

TEST(HostOutput, AfterTheTransportClosedWhatFitsStillGoesOut) {
  OnePagePipe pipe;
  HostOutput output(pipe.write_fd(), 10min);
  output.close_transport();
  ASSERT_TRUE(vorlith_host::router::write_response_frame(output, answer("a")));
  ASSERT_TRUE(vorlith_host::runtime::write_event_frame(output, "pty:t1", "pty.exit", nullptr));
  EXPECT_EQ(pipe.drain(), frame_of(R"({"v":3,"id":"a","ok":true,"result":"r"})") +
                              frame_of(R"({"v":3,"streamId":"pty:t1","seq":1,"kind":"pty.exit","payload":null})"));
  pipe.fill();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_io(vorlith_host::router::write_response_frame(output, answer("b")), kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

// A result its writer sizes up front: over the limit it is refused with the
// length the frame would have had, without the writer being called; up to
// the limit it goes out as the same result given as a value would.
TEST(HostOutput, ResultOfKnownSizeIsRefusedUnwrittenOverTheLimitAndWrittenAsAValueUpToIt) {
  const std::string id = "known size";
  const auto value_payload = [&](std::size_t bytes) {
    return vorlith_host::router::response_json(HostResponse::make_success(id, std::string(bytes, 'a')));
  };
  // The result "aaa…" whose response is exactly `total` bytes long.
  const std::size_t overhead = value_payload(0).size();
  bool called = false;
  const auto sized = [&](std::size_t total) {
    auto response = HostResponse::make_empty_success(id);
    const std::size_t bytes = total - overhead;
    response.write_result = [&called, bytes](std::string& out) {
      called = true;
      out += '"';
      out.append(bytes, 'a');
      out += '"';
    };
    response.result_size = bytes + 2;
    return response;
  };

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  HostOutput output(fds[1]);
  const std::size_t limit = vorlith_host::router::kMaxFrameLength;
  auto refused = vorlith_host::router::write_response_frame(output, sized(limit + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FrameError::Kind::TooLarge);
  EXPECT_EQ(refused.error().display(), "frame length 2097153 exceeds maximum 2097152");
  EXPECT_FALSE(called);

  // The frame at the limit is read whole while it is written.
  auto read = std::async(std::launch::async, [fd = fds[0], n = limit + 4] {
    std::string in(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, in.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    in.resize(got);
    return in;
  });
  ASSERT_TRUE(vorlith_host::router::write_response_frame(output, sized(limit)));
  EXPECT_TRUE(called);
  const std::string got = read.get();
  EXPECT_TRUE(got == frame_of(value_payload(limit - overhead))) << got.substr(0, 80);
  ASSERT_TRUE(vorlith_host::router::write_response_frame(output, sized(overhead + 3)));
  char small[64];
  const ssize_t n = ::read(fds[0], small, sizeof small);
  EXPECT_EQ(std::string(small, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), frame_of(value_payload(3)));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
