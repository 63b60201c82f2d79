// Descriptor ownership, whole reads and writes over real pipes, and file
// identity over real files in a temp dir.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_identity.hpp"
#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

namespace {

using vorlith_platform::UniqueFd;

// F_GETFD changes nothing and fails with EBADF on a closed number. It tells only that the number
// is in use, so a later open that reuses the number would also count as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends are owners, so a test that leaves early at a failed ASSERT still closes them.
// Resetting the write end is how the tests give the reader its end of input.
struct PipePair {
  UniqueFd read, write;
};

// The flags apply to both ends. With O_NONBLOCK the read end is non-blocking too, and a test that
// wants a blocking reader has to clear that itself. EXPECT is used because ASSERT needs a function
// returning void.
PipePair make_pipe(int flags = 0) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Neighbouring bytes step by 7 letters, and the i / 4096 term adds one more step per 4096 bytes,
// so lost or swapped blocks change the text. Byte 0 is 'a', byte 1 is 'h', and byte 4096 is 'v',
// since (28672 + 1) % 26 = 21.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// The raw numbers are noted before ownership moves, because an emptied owner only reports -1 and
// could not say which descriptor to probe.
TEST(UniqueFd, OwnsClosesMovesAndReleases) {
  auto p = make_pipe();
  int r = p.read.get();
  int w = p.write.get();
  {
    UniqueFd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    EXPECT_EQ(p.read.get(), -1);
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.get(), r);
  }
  EXPECT_FALSE(is_open(r)) << "dropping the owner closes";

  // After release the number belongs to nobody; it stays open until holder adopts it below.
  int released = p.write.release();
  EXPECT_EQ(released, w);
  EXPECT_FALSE(p.write);
  EXPECT_TRUE(is_open(w)) << "release gives the descriptor up without closing it";

  UniqueFd holder(released);
  // Made while w is still open, so the new pipe cannot be given w's number. Otherwise the
  // is_open(w) check after reset could see the replacement instead.
  auto other = make_pipe();
  int replacement = other.read.release();
  holder.reset(replacement);
  EXPECT_FALSE(is_open(w)) << "reset closes the old descriptor";
  EXPECT_EQ(holder.get(), replacement);
  holder = std::move(other.write);
  EXPECT_FALSE(is_open(replacement)) << "assignment closes what was held";
  holder.reset();
  EXPECT_FALSE(holder);
}

// Each case is a script of results, one pair per call, and the call count shows where the
// repeating stopped. In "other failure is returned" the second pair {3, 0} must stay unused.
TEST(RetryEintr, RepeatsOnlyInterruptedFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> results;  // (return value, errno) per call
    int expected;
    std::size_t calls;
  };
  const Case cases[] = {
      {"success at once", {{5, 0}}, 5, 1},
      {"interrupted twice then success", {{-1, EINTR}, {-1, EINTR}, {7, 0}}, 7, 3},
      {"other failure is returned", {{-1, EAGAIN}, {3, 0}}, -1, 1},
      {"interrupted then other failure", {{-1, EINTR}, {-1, EBADF}}, -1, 2},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    int r = vorlith_platform::retry_eintr([&] {
      auto [value, error] = c.results[calls++];
      // Set on each call, as the system would: -1 alone does not tell an interruption from a real
      // failure.
      errno = error;
      return value;
    });
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// More than a pipe holds, so the writer meets a full pipe many times; the
// non-blocking case must wait for room rather than fail with EAGAIN.
TEST(WriteAll, DeliversEverythingInOrderThroughAFullPipe) {
  for (int flags : {0, O_NONBLOCK}) {
    auto p = make_pipe(flags);
    // The two ends of a pipe have separate status flags, so the writer stays non-blocking. A
    // non-blocking reader would get EAGAIN on an empty pipe, take it for the end and leave its
    // loop early.
    ASSERT_EQ(::fcntl(p.read.get(), F_SETFL, 0), 0);  // only the writer's side is under test
    // The extra 17 bytes keep the size from being a multiple of the page or of the reader's
    // 8192-byte buffer, so the last transfer is a partial one.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    std::string received;
    // The reader has to run before the first write: with nobody emptying the pipe, write_all would
    // wait for room forever.
    std::thread reader([&] {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(p.read.get(), buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
      }
    });
    EXPECT_FALSE(vorlith_platform::write_all(p.write.get(), data)) << "flags " << flags;
    // Pieces, empty ones among them, whose boundaries fall inside partial
    // writes: each must resume at the right byte of the right piece.
    const std::string_view whole(data);
    // The pieces join up to the whole: 5 + 0 + 70,000 bytes reach offset 70,005, one byte more
    // reaches 70,006, and the last piece takes the rest. The stream must therefore match that of
    // the single write above.
    const std::string_view pieces[] = {whole.substr(0, 5), {}, whole.substr(5, 70'000),
                                       whole.substr(70'005, 1), whole.substr(70'006)};
    EXPECT_FALSE(vorlith_platform::write_all(p.write.get(), pieces)) << "flags " << flags;
    // Closing the only write end ends the reader's loop; joining before this would hang.
    p.write.reset();
    reader.join();
    EXPECT_EQ(received.size(), 2 * data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, over 6 MB each.
    EXPECT_TRUE(received == data + data) << "flags " << flags;
  }
}

TEST(WriteAll, ReportsTheSystemError) {
  EXPECT_EQ(vorlith_platform::write_all(-1, "x"), std::error_code(EBADF, std::system_category()));
  auto p = make_pipe();
  // The read end is open but not for writing, which the system also reports as EBADF.
  EXPECT_EQ(vorlith_platform::write_all(p.read.get(), "x"), std::error_code(EBADF, std::system_category()));
  EXPECT_FALSE(vorlith_platform::write_all(p.write.get(), "")) << "nothing to write is no error";
}

// Fills a non-blocking pipe until it takes nothing more; returns the bytes.
std::size_t fill_pipe(int fd) {
  // The descriptor must be non-blocking, or the last write would never return. A chunk of 4096
  // bytes is within Linux's PIPE_BUF, so each write is taken whole or refused, and no small gap is
  // left behind.
  const std::string chunk(4096, 'f');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Stops at an empty pipe as well as at end of input. The caller still holds the write end open, so
// on a blocking descriptor the last read would hang.
std::string drain_pipe(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(WriteAllUntil, StopsAtTheDeadlineOrTheCancellationAndSaysHowFarItGot) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool full_first;        // the pipe is full before the write
    std::size_t size;       // bytes to write, into a pipe of one page
    bool cancelled;         // the cancellation descriptor is readable
    // The time allowed from the start of the call. The cancelled cases without enough room get a
    // whole minute, so a prompt operation_canceled can only come from the cancellation descriptor.
    std::chrono::milliseconds bound;
    std::error_code error;
    std::size_t written;
  };
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  const std::error_code canceled = std::make_error_code(std::errc::operation_canceled);
  // The first two cases show that data which fits is written even when the deadline has passed or
  // the cancellation is raised: both count only once the writer would have to wait. The last two
  // fit one page of 10,000 bytes, so 4096 is reported along with the error.
  const Case cases[] = {
      {"room for all, deadline already passed", false, 100, false, 0ms, {}, 100},
      {"room for all, cancelled", false, 100, true, 0ms, {}, 100},
      {"no room, deadline passes", true, 100, false, 50ms, timed_out, 0},
      {"no room, cancelled", true, 100, true, 60'000ms, canceled, 0},
      {"room for part, deadline passes", false, 10'000, false, 50ms, timed_out, 4096},
      {"room for part, cancelled", false, 10'000, true, 60'000ms, canceled, 4096},
  };
  for (const auto& c : cases) {
    auto p = make_pipe(O_NONBLOCK);
    // The call returns the capacity actually set, which the kernel may round up. The expected
    // count of 4096 in the partial cases depends on getting exactly this size.
    ASSERT_EQ(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096) << c.name;
    auto cancel = make_pipe();
    if (c.cancelled) {
      // The byte is never read, so the descriptor is readable before the write starts and stays
      // so.
      ASSERT_FALSE(vorlith_platform::write_all(cancel.write.get(), "x"));
    }
    if (c.full_first) fill_pipe(p.write.get());
    const std::string data = pattern(c.size);
    // Split after three bytes, so that the count has to be a total over the pieces: 3 from the
    // first and 4093 from the second make 4096.
    const std::string_view pieces[] = {std::string_view(data).substr(0, 3), std::string_view(data).substr(3)};
    auto start = Clock::now();
    auto r = vorlith_platform::write_all_until(p.write.get(), pieces, start + c.bound, cancel.read.get());
    auto took = Clock::now() - start;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.written, c.written) << c.name;
    if (c.error == timed_out) {
      // Only a lower bound is checked; a loaded machine may return much later than the deadline.
      EXPECT_GE(took, c.bound) << c.name;
    }
    std::string got = drain_pipe(p.read.get());
    // A pipe filled beforehand holds only the filler bytes, so there is nothing of data to
    // compare.
    if (!c.full_first) {
      EXPECT_TRUE(got == data.substr(0, c.written)) << c.name;
    }
  }
}

// A reader that frees room while the writer waits lets it finish.
TEST(WriteAllUntil, WaitsForRoomUntilEverythingIsWritten) {
  auto p = make_pipe(O_NONBLOCK);
  // Only the reader becomes blocking, so it waits for data instead of stopping at the first empty
  // pipe.
  ASSERT_EQ(::fcntl(p.read.get(), F_SETFL, 0), 0);
  const std::string data = pattern(1024 * 1024 + 3);
  std::string received;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(p.read.get(), buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string_view pieces[] = {data};
  // No cancellation descriptor is passed here. The minute is a ceiling against a hang and not a
  // time the test expects to use.
  auto r = vorlith_platform::write_all_until(p.write.get(), pieces,
                                             std::chrono::steady_clock::now() + std::chrono::minutes(1));
  p.write.reset();
  reader.join();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.written, data.size());
  EXPECT_TRUE(received == data);
}

TEST(ReadUpTo, FillsTheBufferOrStopsAtEndOfInput) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one by one, then the pipe is closed
    std::size_t buffer;
    std::string expected;
  };
  const Case cases[] = {
      {"full buffer from several writes", {"ab", "cde", "fgh"}, 6, "abcdef"},
      {"short count at end of input", {"ab", "c"}, 8, "abc"},
      {"empty input", {}, 4, ""},
      {"exact fit", {"abcd"}, 4, "abcd"},
  };
  for (const auto& c : cases) {
    // With O_NONBLOCK the read end can be found empty while the writer thread has yet to run;
    // read_up_to must wait then, not return EAGAIN or a short count.
    for (int flags : {0, O_NONBLOCK}) {
      auto p = make_pipe(flags);
      std::thread writer([&] {
        for (const auto& piece : c.pieces) ASSERT_FALSE(vorlith_platform::write_all(p.write.get(), piece));
        // Gives the end of input that the short and empty cases wait for. In the first case the
        // buffer fills at 6 of 8 bytes, and "gh" is left in the pipe.
        p.write.reset();
      });
      std::string buf(c.buffer, '\0');
      auto got = vorlith_platform::read_up_to(p.read.get(), buf);
      // Joined before the ASSERT below, since leaving the scope with a joinable std::thread calls
      // std::terminate.
      writer.join();
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(buf.substr(0, *got), c.expected) << c.name << " flags " << flags;
    }
  }
}

TEST(ReadSome, TakesWhatIsThereAndReportsAnEmptyNonBlockingPipe) {
  auto p = make_pipe(O_NONBLOCK);
  char buf[16];
  // The write end is still open, so the empty pipe is an error to try again. Once it is closed,
  // the same read succeeds with a count of 0, which is how callers tell "nothing yet" from
  // "finished".
  auto empty = vorlith_platform::read_some(p.read.get(), buf);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);

  ASSERT_FALSE(vorlith_platform::write_all(p.write.get(), "abc"));
  auto got = vorlith_platform::read_some(p.read.get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "abc");

  p.write.reset();
  auto end = vorlith_platform::read_some(p.read.get(), buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorlith-identity-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so dir_ can be taken from tmpl only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  UniqueFd create(const std::string& name) {
    // O_EXCL makes a repeated name fail, so each descriptor handed out refers to a newly created
    // file.
    return UniqueFd(::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  std::filesystem::path dir_;
};

TEST_F(FileIdentityTest, NamesTheObjectAndRecordsModeAndOwner) {
  auto a = create("a");
  auto b = create("b");
  ASSERT_TRUE(a && b);
  auto ia = vorlith_platform::identity_of_fd(a.get());
  auto ib = vorlith_platform::identity_of_fd(b.get());
  ASSERT_TRUE(ia && ib);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(*ia, vorlith_platform::FileIdentity::of(st));
  EXPECT_EQ(ia->owner, ::geteuid());
  // The mode also carries the file type; the mask keeps only the permission bits, and S_ISREG
  // checks the type.
  EXPECT_EQ(ia->mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(ia->mode));
  EXPECT_FALSE(ia->same_object(*ib));

  // A second name and a mode change: still the same object, no longer equal.
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "a2").c_str()), 0);
  // Changed through the second name, but the mode belongs to the file that both names share. It
  // goes from 0600 to 0644, which is what makes the two identities unequal.
  ASSERT_EQ(::chmod((dir_ / "a2").c_str(), 0644), 0);
  ASSERT_EQ(::stat((dir_ / "a2").c_str(), &st), 0);
  auto again = vorlith_platform::FileIdentity::of(st);
  EXPECT_TRUE(again.same_object(*ia));
  EXPECT_NE(again, *ia);
  EXPECT_EQ(again.mode & 07777, 0644u);
}

TEST_F(FileIdentityTest, ReportsABadDescriptor) {
  auto r = vorlith_platform::identity_of_fd(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EBADF, std::system_category()));
}

// A pipe's own non-blocking writer leaves the descriptor it came from as it
// was; an alarm, once raised, is readable for good.
// A wake raised from another thread ends a wait with no time limit; wakes
// raised before a wait are taken by it, all at once; a readable descriptor
// ends the wait as itself; and without either the time passes.
TEST(WakeSignal, EndsAWaitByAWakeTheDescriptorOrTheTime) {
  using namespace std::chrono_literals;
  vorlith_platform::WakeSignal signal;
  {
    std::thread waker([&] {
      std::this_thread::sleep_for(20ms);
      signal.wake();
    });
    // -1 stands for no descriptor and nullopt for no limit, so only the wake can end this call; a
    // lost wake would hang the test. It does not matter whether the thread wakes before or after
    // the wait begins.
    const auto waited = signal.wait(-1, std::nullopt);
    waker.join();
    EXPECT_TRUE(waited.woken);
    EXPECT_FALSE(waited.ready);
  }
  signal.wake();
  signal.wake();
  EXPECT_TRUE(signal.wait(-1, 0ms).woken);
  const auto after = signal.wait(-1, 0ms);
  EXPECT_FALSE(after.woken) << "both wakes were taken by the one wait";
  EXPECT_TRUE(after.timed_out);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The pipe is open but empty, so it does not count as ready and the 10 ms run out.
  EXPECT_TRUE(signal.wait(read_end.get(), 10ms).timed_out);
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  const auto ready = signal.wait(read_end.get(), std::nullopt);
  EXPECT_TRUE(ready.ready);
  EXPECT_FALSE(ready.woken);
  EXPECT_FALSE(ready.timed_out);
}

TEST(NonblockingWriter, APipeGetsADescriptionOfItsOwnAndTheAlarmStaysRaised) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  // O_NONBLOCK belongs to the open file description, which dup would share. Setting it on a plain
  // duplicate would make write_end non-blocking too, and the second F_GETFL check below would
  // catch that.
  UniqueFd own = vorlith_platform::nonblocking_writer(write_end.get());
  ASSERT_TRUE(own);
  EXPECT_TRUE(::fcntl(own.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK);

  vorlith_platform::Alarm alarm;
  ASSERT_GE(alarm.fd(), 0);
  pollfd before{alarm.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&before, 1, 0), 0);
  alarm.raise();
  // Polled twice to show that seeing the alarm does not use it up, unlike a wake, which one wait
  // takes.
  for (int i = 0; i < 2; ++i) {
    pollfd after{alarm.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&after, 1, 0), 1);
  }
}

}  // namespace
