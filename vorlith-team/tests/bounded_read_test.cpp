// vorlith-tests: one thread
// The bounded read of a private file and the entry-name rule, against real
// files, links, FIFOs and files that change while they are read.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

#include "team_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace team_test;
using vorlith_team::Clock;
using vorlith_team::DiscoverySupervision;
namespace discovery = vorlith_team::discovery;

// The label goes into each read and comes back inside most of the error texts, so changing it also
// means changing the expectations that spell it out, such as "Claude team task cancelled".
constexpr std::string_view kLabel = "Claude team task";

// Files are made by path under tmp but read by name relative to the descriptor in dir. Members are
// destroyed in reverse order, so the descriptor goes before the temporary directory it refers to.
class BoundedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.reset(::open(tmp.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
  }

  // Folds both outcomes into one string to compare. The "read: " prefix keeps an empty file, which
  // gives just the prefix, apart from an error text.
  std::string read(std::string_view name, std::uint64_t limit, const DiscoverySupervision& supervision) {
    auto r = discovery::read_bounded_private_file(dir.get(), name, limit, supervision, kLabel);
    return r ? "read: " + *r : r.error();
  }
  std::string read(std::string_view name, std::uint64_t limit) { return read(name, limit, supervision()); }

  // Each call makes a new cancel flag, so setting one does not reach another read. A negative
  // budget gives a deadline that has already passed.
  DiscoverySupervision supervision(Clock::duration budget = kLongWait) const {
    return DiscoverySupervision{std::make_shared<std::atomic<bool>>(false), Clock::now() + budget};
  }

  TempDir tmp;
  vorlith_platform::UniqueFd dir;
};

TEST_F(BoundedRead, OnlyPrivateRegularFilesWithinTheLimitAreRead) {
  make_file(tmp / "task.json", 0600, R"({"id":"1"})");
  make_file(tmp / "exact", 0644, std::string(100, 'x'));
  make_file(tmp / "one-more", 0644, std::string(101, 'x'));
  make_file(tmp / "empty", 0600, "");
  make_file(tmp / "shared", 0600, "two names");
  // A hard link raises the link count of the one inode to 2, so the file is refused under both
  // names, not just under the later one.
  ASSERT_EQ(::link((tmp / "shared").c_str(), (tmp / "second-name").c_str()), 0);
  make_link(tmp / "task.json", tmp / "linked");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  make_dir(tmp / "directory");
  const std::string not_private = std::string(kLabel) + " is not a private regular file";
  struct Case {
    std::string name;
    std::string expected;
  };
  // The limit is inclusive: with 100, the file of 100 bytes is read and the one of 101 is refused.
  // "linked" fails in the open although its target, task.json, is readable by its own name. The
  // last name needs its explicit length of 10 (4 + NUL + 5); without it the string would end at
  // "task" and only be missing.
  const std::vector<Case> cases{
      {"task.json", R"(read: {"id":"1"})"},
      {"exact", "read: " + std::string(100, 'x')},
      {"one-more", std::string(kLabel) + " exceeds the byte limit"},
      {"empty", "read: "},
      {"shared", not_private},
      {"second-name", not_private},
      {"fifo", not_private},
      {"directory", not_private},
      {"linked", "open bounded Claude team task: " + os_error(ELOOP)},
      {"missing", "open bounded Claude team task: " + os_error(ENOENT)},
      {std::string("task\0.json", 10), "Claude authority path contains NUL"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name, 100), c.expected) << c.name;
  // The same file passes once the limit is 101, so the refusal above came from the limit alone.
  EXPECT_EQ(read("one-more", 101), "read: " + std::string(101, 'x'));
}

TEST_F(BoundedRead, CancellationAndTheDeadlineStopTheReadBeforeAnyByte) {
  make_file(tmp / "task.json", 0600, "{}");
  auto cancelled = supervision();
  cancelled.cancel->store(true);
  EXPECT_EQ(read("task.json", 100, cancelled), "Claude team task cancelled");
  // The deadline is already 1 ms in the past when the read begins. Setting the flag as well,
  // further down, makes both conditions true at once and so fixes which one is reported.
  auto late = supervision(-1ms);
  EXPECT_EQ(read("task.json", 100, late), "Claude team task deadline exceeded");
  late.cancel->store(true);
  EXPECT_EQ(read("task.json", 100, late), "Claude team task cancelled") << "cancellation is named first";
  // A null cancel pointer is accepted and means that the read cannot be cancelled; the deadline
  // still has to be given.
  EXPECT_EQ(read("task.json", 100, DiscoverySupervision{nullptr, Clock::now() + kLongWait}), "read: {}");
}

#ifdef VORLITH_TEST_SEAMS
// Changes made to the file between two chunks of one read.
TEST_F(BoundedRead, AFileThatChangesWhileItIsReadIsRefused) {
  // The hooks below capture locals by reference. Clearing the hook in a destructor also covers an
  // ASSERT that returns early, so a later read cannot call into variables that are gone.
  struct ResetHook {
    ~ResetHook() { discovery::test_seams::set_bounded_read_hook(nullptr); }
  } reset;
  const std::size_t size = 40000;  // three chunks
  const std::string changed = std::string(kLabel) + " changed during the bounded read";
  const std::string over = std::string(kLabel) + " exceeds the byte limit";
  auto append = [](const std::string& path, std::size_t n) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(n, 'g');
  };
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::function<void(const std::string& path)> change;
    std::string expected;
  };
  // The first two cases make the same change and differ only in the limit. Growing from 40,000 to
  // 40,010 bytes fits a limit of 80,000 and is reported as a change; with a limit of 40,000 the
  // byte limit is reported instead.
  const std::vector<Case> cases{
      {"grows within the limit", size * 2, [&](const std::string& p) { append(p, 10); }, changed},
      {"grows past the limit", size, [&](const std::string& p) { append(p, 10); }, over},
      {"rewritten in place with the same size", size,
       [](const std::string& p) {
         // Opening for both input and output does not truncate, so the size stays at 40,000 bytes
         // and cannot give the rewrite away.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(0);
         f << "rewritten";
       },
       changed},
      {"shrinks", size,
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 20000), 0); }, changed},
      {"gets a second name", size,
       [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + "-second").c_str()), 0); }, changed},
      {"mode changed", size, [](const std::string& p) { ::chmod(p.c_str(), 0640); }, changed},
  };
  for (const auto& c : cases) {
    std::string name = "task-" + std::to_string(&c - cases.data());
    std::string path = make_file(tmp / name, 0600, std::string(size, 'x'));
    // An old modification time, so that a rewrite now cannot share it.
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    int calls = 0;
    discovery::test_seams::set_bounded_read_hook([&](std::size_t) {
      // The hook may run after several chunks, but the change is made once: a second append would
      // alter the sizes, and a second link to the same name would fail.
      if (++calls == 1) c.change(path);
    });
    EXPECT_EQ(read(name, c.limit), c.expected) << c.name;
    // Shows that the hook really ran, so the result belongs to a file changed during the read.
    EXPECT_GE(calls, 1) << c.name;
  }

  // Cancellation and the deadline are noticed before the next chunk.
  std::string path = make_file(tmp / "long", 0600, std::string(size, 'x'));
  auto supervised = supervision();
  // Replaces the loop's hook, whose captured counter and case no longer exist here.
  discovery::test_seams::set_bounded_read_hook([&](std::size_t) { supervised.cancel->store(true); });
  EXPECT_EQ(read("long", size, supervised), std::string(kLabel) + " cancelled");
  auto deadline = supervision();
  // This moves the deadline in the caller's own object. The expected error needs the reader to see
  // the new value between chunks; one remembered from the start would still lie far ahead.
  discovery::test_seams::set_bounded_read_hook([&](std::size_t) { deadline.deadline = Clock::now(); });
  EXPECT_EQ(read("long", size, deadline), std::string(kLabel) + " deadline exceeded");
}
#endif

TEST(EntryNames, TheSafeNameRule) {
  // Two dots in a row are refused anywhere in a name, while a single leading dot is fine. 128
  // characters pass and 129 do not. The explicit length of 4 keeps the NUL in the "nul" case;
  // without it the name would be three plain letters.
  const std::vector<std::pair<std::string, bool>> cases{
      {"team-alpha", true},
      {"a.b.c", true},
      {"Ünïcödé", true},
      {std::string("c1\xc2\x85", 4), true},  // C1 controls are allowed
      {std::string(128, 'n'), true},
      {std::string(129, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"..hidden", false},
      {".hidden", true},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {std::string("nul\0", 4), false},
      {"space is fine", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(discovery::is_safe_entry_name(name), safe) << name;
}

}  // namespace
