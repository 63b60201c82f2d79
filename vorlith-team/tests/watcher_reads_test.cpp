// vorlith-tests: one thread
// The agent watcher's reads on real files in a temporary tree: what is
// skipped and what is read, the head and tail of large transcripts, and the
// budgets that one scan shares across every listing and read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent_files_support.hpp"
#include "vorlith_team/watcher_reads.hpp"

namespace {

using namespace agent_files;
using namespace std::chrono_literals;
using vorlith_team::Clock;
using vorlith_team::FileTime;
using vorlith_team::WatcherScanBudget;
using vorlith_team::WatcherSourceLabels;
namespace discovery = vorlith_team::discovery;

constexpr std::uint64_t MiB = 1 << 20;

WatcherScanBudget fresh_budget() {
  WatcherScanBudget budget;
  budget.cancel = std::make_shared<std::atomic<bool>>(false);
  budget.deadline = Clock::now() + kLongWait;
  budget.not_before = FileTime{0, 0};
  return budget;
}

WatcherSourceLabels labels(std::string key) {
  return WatcherSourceLabels{key, "/claude/p/" + key, "thread", "project", std::string("wf_1")};
}

// Lines of 99 bytes and a newline, numbered so that any cut is visible.
std::string numbered_lines(std::uint64_t size) {
  std::string text;
  text.reserve(size);
  for (std::uint64_t i = 0; text.size() < size; ++i) {
    std::string line = std::to_string(i);
    line.resize(99, 'x');
    text += line;
    text += '\n';
  }
  text.resize(size);
  return text;
}

class WatcherReads : public ::testing::Test {
 protected:
  std::expected<std::optional<vorlith_team::WatcherSourceSnapshot>, std::string> read(std::string_view name,
                                                                                      bool whole_file = false) {
    auto dir = open_dir(tree.root());
    return discovery::read_watcher_file(dir.get(), name, 2, labels(std::string(name)), whole_file, budget);
  }

  TempTree tree;
  WatcherScanBudget budget = fresh_budget();
};

TEST_F(WatcherReads, EntriesThatAreNotRegularFilesAreSkippedWithoutCounting) {
  write_file(tree / "real.jsonl", "{}\n");
  fs::create_symlink(tree / "real.jsonl", tree / "link.jsonl");
  ASSERT_EQ(::mkfifo((tree / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(tree / "dir.jsonl");
  for (const char* name : {"missing.jsonl", "link.jsonl", "fifo.jsonl", "dir.jsonl", "real.jsonl/below"}) {
    for (bool whole : {false, true}) {
      auto r = read(name, whole);
      ASSERT_TRUE(r) << name << ": " << r.error();
      EXPECT_FALSE(*r) << name;
    }
  }
  EXPECT_EQ(budget.skipped, 0u);
  EXPECT_EQ(budget.files_inspected, 0u);
  EXPECT_EQ(budget.read_bytes, 0u);
}

TEST_F(WatcherReads, ALargeTranscriptGivesItsHeadAndItsLastWholeLines) {
  const std::string text = numbered_lines(10 * MiB);
  write_file(tree / "big.jsonl", text);
  auto r = read("big.jsonl");
  ASSERT_TRUE(r && *r) << (r ? "skipped" : r.error());
  const auto& s = **r;
  EXPECT_EQ(s.head, text.substr(0, MiB));
  std::string last = text.substr(text.size() - 4 * MiB);
  EXPECT_EQ(s.tail, last.substr(last.find('\n') + 1));
  EXPECT_LT(s.tail.size(), 4 * MiB);
  EXPECT_EQ(s.size, 10 * MiB);
  EXPECT_EQ(s.agent_kind, 2);
  EXPECT_EQ(s.labels, labels("big.jsonl"));
  EXPECT_EQ(budget.read_bytes, 5 * MiB);
  EXPECT_EQ(budget.inspected_bytes, 10 * MiB);
  EXPECT_EQ(budget.files_inspected, 1u);
  EXPECT_EQ(budget.skipped, 0u);
}

TEST_F(WatcherReads, TranscriptSizesAroundTheTailLimit) {
  struct Case {
    std::uint64_t size;
    bool line_feeds;
    std::uint64_t tail_size;
    std::uint64_t cost;
  };
  const Case cases[] = {
      {3 * MiB, true, 3 * MiB, 3 * MiB},          // whole file, nothing dropped
      {4 * MiB, false, 4 * MiB, 4 * MiB},         // exactly the limit is still whole
      {4 * MiB + 1, false, 0, 5 * MiB},           // cut, and no line starts in the tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = c.line_feeds ? numbered_lines(c.size) : std::string(c.size, 'a');
    write_file(tree / "t.jsonl", text);
    budget = fresh_budget();
    auto r = read("t.jsonl");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->tail.size(), c.tail_size);
    if (c.tail_size == c.size) {
      EXPECT_EQ((*r)->tail, text);
    }
    EXPECT_EQ((*r)->head.empty(), c.size <= 4 * MiB);
    EXPECT_EQ(budget.read_bytes, c.cost);
  }
}

TEST_F(WatcherReads, WholeFileReadsStopAtFourMebibytes) {
  write_file(tree / "T-a.json", std::string(4 * MiB, 'a'));
  write_file(tree / "T-b.json", std::string(4 * MiB + 1, 'b'));
  auto a = read("T-a.json", true);
  ASSERT_TRUE(a && *a);
  EXPECT_TRUE((*a)->head.empty());
  EXPECT_EQ((*a)->tail.size(), 4 * MiB);
  auto b = read("T-b.json", true);
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  // Too large is not a budget skip.
  EXPECT_EQ(budget.skipped, 0u);
}

TEST_F(WatcherReads, AFileThatYieldsMoreThanItsSizeIsSkippedAndCounted) {
  // Files of /proc report size 0 and still give bytes: a file that grew.
  auto proc = open_dir("/proc/" + std::to_string(::getpid()));
  auto r = discovery::read_watcher_file(proc.get(), "status", 2, labels("status"), true, budget);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(budget.skipped, 1u);
}

TEST_F(WatcherReads, FilesOlderThanTheNotBeforeTimeAreSkipped) {
  const FileTime at{1'700'000'000, 500};
  write_file(tree / "at.jsonl", "{}\n");
  write_file(tree / "before.jsonl", "{}\n");
  set_modified(tree / "at.jsonl", at);
  set_modified(tree / "before.jsonl", FileTime{at.seconds, at.nanoseconds - 1});
  budget.not_before = at;
  auto on_time = read("at.jsonl");
  ASSERT_TRUE(on_time && *on_time);
  EXPECT_EQ((*on_time)->modified, at);
  auto older = read("before.jsonl");
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
  EXPECT_EQ(budget.skipped, 0u);
  EXPECT_EQ(budget.files_inspected, 1u);
}

TEST_F(WatcherReads, SpentBudgetsSkipEveryFurtherFileAndCountIt) {
  write_file(tree / "a.jsonl", std::string(100, 'a'));
  write_file(tree / "b.jsonl", std::string(100, 'b'));
  struct Case {
    const char* what;
    std::uint64_t WatcherScanBudget::*counter;
    std::uint64_t start;
  };
  const Case cases[] = {
      {"read bytes", &WatcherScanBudget::read_bytes, 64 * MiB - 99},
      {"inspected bytes", &WatcherScanBudget::inspected_bytes, 1024 * MiB - 99},
  };
  for (const auto& c : cases) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (whole ? " whole" : " transcript"));
      budget = fresh_budget();
      budget.*c.counter = c.start;
      for (const char* name : {"a.jsonl", "b.jsonl"}) {
        auto r = read(name, whole);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
      }
      EXPECT_EQ(budget.skipped, 2u);
      EXPECT_EQ(budget.*c.counter, c.start);
    }
  }
  // Exactly at the limit still fits.
  budget = fresh_budget();
  budget.read_bytes = 64 * MiB - 100;
  auto fits = read("a.jsonl");
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ(budget.read_bytes, 64 * MiB);
}

TEST_F(WatcherReads, ListingsShareTheScansEntryBudget) {
  fs::create_directory(tree / "many");
  for (int i = 0; i < 5000; ++i) write_file(tree / "many" / ("n" + std::to_string(10000 + i)), "");
  auto dir = open_dir(tree / "many");
  auto names = discovery::scan_watcher_dir(dir.get(), budget);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->size(), 4096u);
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  EXPECT_EQ(budget.skipped, 1u);
  EXPECT_EQ(budget.entries_scanned, 4096u);

  // A later listing of the same scan gets what is left.
  budget = fresh_budget();
  budget.entries_scanned = 4000;
  auto rest = discovery::scan_watcher_dir(dir.get(), budget);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 96u);
  EXPECT_EQ(budget.entries_tallied, 96u);
}

TEST_F(WatcherReads, UnusableNamesAreLeftOutOfAListingButCharged) {
  for (const char* name : {"b.jsonl", "with\ttab", "with\nnewline", "del\x7f", "bad\xff", "a.jsonl"})
    write_file(tree / "d" / name, "");
  auto dir = open_dir(tree / "d");
  auto names = discovery::scan_watcher_dir(dir.get(), budget);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(budget.entries_scanned, 6u);
  EXPECT_EQ(budget.skipped, 0u);
}

TEST(WatcherEntryNames, OnlyShortPrintableUtf8NamesPass) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(512, 'n'), true},
      {std::string(513, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"tab\there", false},
      {"line\nfeed", false},
      {"del\x7f", false},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xc3", false},
      {"\xc2\x85", true},  // a C1 control passes; only C0 and DEL are refused
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::is_watcher_entry_name(c.name), c.ok) << c.name.size();
}

TEST_F(WatcherReads, OpeningADirectoryLevelSkipsWhatIsNotADirectory) {
  fs::create_directory(tree / "real");
  fs::create_directory_symlink(tree / "real", tree / "link");
  write_file(tree / "file", "x");
  auto dir = open_dir(tree.root());
  auto real = discovery::open_watcher_dir(dir.get(), "real");
  ASSERT_TRUE(real && *real);
  for (const char* name : {"link", "file", "missing", "file/below"}) {
    auto r = discovery::open_watcher_dir(dir.get(), name);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(*r) << name;
  }
  using namespace std::string_view_literals;
  EXPECT_EQ(error_of(discovery::open_watcher_dir(dir.get(), "a\0b"sv)), "Claude authority path contains NUL");
  EXPECT_EQ(error_of(read("a\0b"sv)), "Claude authority path contains NUL");
}

TEST_F(WatcherReads, CancellationAndTheDeadlineEndTheScanAtTheNextCheck) {
  write_file(tree / "a.jsonl", "{}\n");
  struct Case {
    bool cancel;
    Clock::time_point deadline;
    const char* text;
  };
  const Case cases[] = {
      {true, Clock::now() + kLongWait, "agent watcher scan cancelled"},
      {false, Clock::now() - 1ms, "agent watcher scan deadline exceeded"},
      {true, Clock::now() - 1ms, "agent watcher scan cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    budget = fresh_budget();
    budget.cancel->store(c.cancel);
    budget.deadline = c.deadline;
    auto dir = open_dir(tree.root());
    EXPECT_EQ(error_of(discovery::scan_watcher_dir(dir.get(), budget)), c.text);
    for (bool whole : {false, true}) EXPECT_EQ(error_of(read("a.jsonl", whole)), c.text);
    EXPECT_EQ(error_of(discovery::check_watcher_scan(budget)), c.text);
  }
}

TEST(NameBeforeDot, CutsAtTheLastDot) {
  EXPECT_EQ(discovery::name_before_dot("T-abc.json"), "T-abc");
  EXPECT_EQ(discovery::name_before_dot("a.b.jsonl"), "a.b");
  EXPECT_EQ(discovery::name_before_dot("plain"), "plain");
  EXPECT_EQ(discovery::name_before_dot(".hidden"), "");
}

}  // namespace
