// vorlith-tests: one thread
// Frozen trees written as plain files and the validation checkouts that own
// them: listings fed to the parser directly for the bounds, real
// repositories and a real fork worktree for the writing, a restrictive
// umask set by the test for the modes, and a child that crashes inside a
// cleanup.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervised_test::crashes_at;
using supervised_test::git_out;
using supervised_test::read_whole;
using supervised_test::supervision_for;
using supervised_test::trimmed;
using vorlith_git::FrozenTreeEntry;
using vorlith_git::GitSupervision;
using vorlith_git::ValidationCheckout;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

// Forty hex digits have the form of an object id, which is all the parser checks. No test stores
// an object under this id, so it only serves listings that are parsed and gitlinks, whose object
// is not read.
const std::string kOid(40, 'a');

// Joins the fields as given and checks none of them, so that a test can build a wrong record as
// easily as a right one. The size is padded on the left to at least seven columns, as git ls-tree
// pads it with its long format: size "1" becomes six spaces and the digit. The closing NUL ends
// the record, so records can be joined by plain concatenation.
std::string record(std::string_view mode, std::string_view type, std::string_view oid, std::string_view size,
                   std::string_view path) {
  return fmt::format("{} {} {} {:>7}\t{}", mode, type, oid, size, path) + '\0';
}

// The size is only what the listing claims. The parser sees text and no repository, so sizes of
// gigabytes cost nothing here.
std::string blob_record(std::string_view path, std::uint64_t size = 1, std::string_view mode = "100644") {
  return record(mode, "blob", kOid, std::to_string(size), path);
}

// Folds both outcomes into one string, so that a table can hold "ok" and the expected refusals
// side by side.
std::string parse_error(const std::string& listing) {
  auto parsed = vorlith_git::parse_frozen_tree(listing);
  return parsed ? std::string("ok") : parsed.error();
}

// The umask belongs to the whole process, so while an object of this class lives it also applies
// to the files the test itself makes and to child processes started meanwhile. Setting it last
// before the call under test keeps the fixture's files out of its reach.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the former one, so the one call both applies and saves.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat reports on a symbolic link itself and not on its target. The mask drops the file type and
// keeps the permission and set-id bits: 0100644 becomes 0644. If the call fails, the test is
// marked as failed and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Lists direct children only, names with a leading dot included. A directory iterator promises no
// order, so the names are sorted before anyone compares them.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Resets the frozen tree's entry bound when a test that lowered it ends.
struct LoweredEntryBound {
  // The bound is shared by the whole process, so the object must go out of scope before a test
  // checks the product's own bound. The destructor also runs when an ASSERT leaves the block
  // early.
  explicit LoweredEntryBound(std::size_t entries) { vorlith_git::test_seams::set_frozen_max_entries(entries); }
  ~LoweredEntryBound() { vorlith_git::test_seams::set_frozen_max_entries(0); }
};

// Six zero-padded digits keep the paths distinct, since a repeated path is refused with another
// message. Each entry claims one byte, so the total size stays far below the 4 GiB limit and only
// the number of entries counts.
std::string blob_listing(std::size_t entries) {
  std::string listing;
  // A record takes 69 bytes: 62 up to and including the tab, 7 for the path and 1 for the NUL come
  // to 70 at most, so 72 each avoids regrowth. The extra entry leaves room for one more record.
  listing.reserve((entries + 1) * 72);
  for (std::size_t i = 0; i < entries; ++i) listing += blob_record(fmt::format("f{:06}", i));
  return listing;
}

// The limits are tested at the last accepted value and one step past it. They must not mask each
// other: 200,001 short records come to about 14 MB, well under the 64 MiB listing cap, so the
// entry bound is what answers.
TEST(FrozenTreeListing, EntryAndSizeBounds) {
  // The bound itself, exactly, with a lowered bound: a full listing is read,
  // one more entry is refused.
  {
    LoweredEntryBound lowered(1'000);
    const std::string listing = blob_listing(1'000);
    auto full = vorlith_git::parse_frozen_tree(listing);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 1'000u);
    // The wording is fixed and names 200,000 even while the bound in force is 1,000.
    EXPECT_EQ(parse_error(listing + blob_record("one-more")), "frozen tree inventory exceeded 200,000 files");
  }
  // The product's bound holds: a listing of 200,001 files is refused.
  EXPECT_EQ(parse_error(blob_listing(200'000) + blob_record("one-more")),
            "frozen tree inventory exceeded 200,000 files");

  const std::string half = std::to_string(2'147'483'648ULL);
  // Twice 2,147,483,648 is 4,294,967,296, exactly 4 GiB. The limit is inclusive, so this pair
  // passes and a single further byte is refused.
  const std::string four_gib = blob_record("a", 2'147'483'648ULL) + blob_record("b", 2'147'483'648ULL);
  EXPECT_EQ(parse_error(four_gib), "ok");
  EXPECT_EQ(parse_error(four_gib + blob_record("c", 1)), "frozen tree exceeded 4 GiB materialization limit");
  // The second size is the largest 64-bit value; adding 1 wraps the sum to 0, which would pass as
  // a tiny tree. The overflow has its own message, so it must be noticed before the sum is held
  // against the 4 GiB limit.
  EXPECT_EQ(parse_error(blob_record("a", 1) + blob_record("b", 18'446'744'073'709'551'615ULL)),
            "frozen tree size overflow");
  // Empty records are otherwise skipped, as the next test shows, so nothing but the length can
  // refuse a listing made of separators alone.
  EXPECT_EQ(parse_error(std::string(vorlith_git::kFrozenListingCap + 1, '\0')), "frozen tree inventory exceeded 64 MiB");
}

// Pins the parser's exact wording for each refusal, and with it which check answers first when a
// record could fail several.
TEST(FrozenTreeListing, RecordsAndPaths) {
  struct Case {
    std::string listing;
    std::string expected;
  };
  // Only a whole path component equal to .git is refused, so .gitignore and .github pass. A "." is
  // refused at the start of a path but accepted inside one, as are doubled and trailing slashes.
  // Ids may have 64 digits and capitals, and a size may carry a plus sign. 18446744073709551616 is
  // one more than 64 bits hold, and "caf\xc3" ends in the middle of a UTF-8 character. Strings
  // that begin with NUL need an explicit length, or they would be cut off there.
  const std::vector<Case> cases{
      {blob_record(".gitignore") + blob_record(".github/x") + blob_record("a/.gitkeep"), "ok"},
      {blob_record("a//b/") + blob_record("a/./c"), "ok"},
      {record("160000", "commit", kOid, "-", "sub"), "ok"},
      {record("100755", "blob", std::string(64, 'B'), "+12", "x"), "ok"},
      {std::string("\0\0", 2) + blob_record("x") + std::string("\0", 1), "ok"},
      {blob_record("a/.git/x"), "unsafe frozen tree path"},
      {blob_record(".git"), "unsafe frozen tree path"},
      {blob_record("a/../b"), "unsafe frozen tree path"},
      {blob_record("./a"), "unsafe frozen tree path"},
      {blob_record("/etc/passwd"), "unsafe frozen tree path"},
      {blob_record("x") + blob_record("x"), "invalid or oversized frozen tree path inventory"},
      {std::string("100644 blob ") + kOid + " 1 x" + '\0', "invalid frozen tree entry"},
      {std::string("100644 blob ") + kOid + "\tx" + '\0', "invalid frozen tree entry header"},
      {std::string("100644 blob \xff ") + "1\tx" + '\0', "invalid frozen tree entry header"},
      {record("100644", "blob", "abc", "1", "x"), "invalid frozen snapshot object id"},
      {record("040000", "tree", kOid, "-", "x"), "frozen tree contains an unsupported entry"},
      {record("160000", "blob", kOid, "1", "x"), "frozen tree contains an unsupported entry"},
      {record("100644", "commit", kOid, "1", "x"), "frozen tree contains an unsupported entry"},
      {record("160000", "commit", kOid, "0", "x"), "invalid frozen gitlink size"},
      {record("100644", "blob", kOid, "-", "x"), "invalid frozen blob size"},
      {record("100644", "blob", kOid, "18446744073709551616", "x"), "invalid frozen blob size"},
      {record("100644", "blob", kOid, "1", "caf\xc3"), "frozen tree path is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(parse_error(c.listing), c.expected);
  }
  // The first tab ends the header; a later one belongs to the path.
  auto tabbed = vorlith_git::parse_frozen_tree(record("100644", "blob", kOid, "3", "a\tb"));
  ASSERT_TRUE(tabbed);
  EXPECT_EQ(tabbed->front(), (FrozenTreeEntry{3, "100644", kOid, "a\tb"}));
}

// A repository whose commits are written out below `dest_`.
class FrozenWrite : public ::testing::Test {
 protected:
  // canonical fails on a path that does not exist, so the directory is made first. The write is
  // then given a root with no symbolic links in it.
  void SetUp() override {
    init_git_repo(repo_);
    fs::create_directories(dest_);
    dest_ = fs::canonical(dest_).string();
  }

  // Writes the content as a loose blob and returns its id without the newline git prints. Neither
  // index nor commit is touched, so a test can list blobs that no commit refers to.
  std::string store(const std::string& content) {
    return trimmed(git_out(repo_, {"hash-object", "-w", "--stdin"}, content));
  }

  // A listing that does not parse marks the test as failed and yields no entries, so the write
  // after it has nothing to do. ASSERT cannot be used here because the function returns a value.
  std::vector<FrozenTreeEntry> inventory(const std::string& listing) {
    auto parsed = vorlith_git::parse_frozen_tree(listing);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(std::vector<FrozenTreeEntry>{});
  }

  // Writes into the same dest_ on each call and clears nothing between calls. Files and links of
  // an earlier write in the same test are still there for the next one, and some tests depend on
  // that.
  std::string write(const std::vector<FrozenTreeEntry>& entries) {
    auto written = vorlith_git::write_frozen_checkout(repo_, dest_, entries, supervision_);
    return written ? std::string("ok") : written.error();
  }

  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir dir_{"vorlith-frozen-write"};
  std::string repo_ = dir_ / "repo";
  std::string dest_ = dir_ / "dest";
  GitSupervision supervision_ = supervision_for(10min);
};

TEST_F(FrozenWrite, ATreeBecomesPlainFilesWithExactModes) {
  write_file(repo_ + "/a.txt", "alpha\n");
  write_file(repo_ + "/run.sh", "#!/bin/sh\n");
  // Git records of the permissions only whether the file is executable, here as mode 100755.
  fs::permissions(repo_ + "/run.sh", fs::perms(0755));
  write_file(repo_ + "/dir/deep/b.bin", std::string("\0\1\2", 3));
  // An ordinary checkout would apply this and write a.txt as "alpha\r\n". The frozen file must
  // hold the stored bytes.
  write_file(repo_ + "/.gitattributes", "*.txt text eol=crlf\n");
  write_file(repo_ + "/.github/workflow", "w");
  fs::create_symlink("a.txt", repo_ + "/link");
  commit_all(repo_);
  const auto tree = trimmed(git_out(repo_, {"rev-parse", "HEAD^{tree}"}));

  // Under this mask a plain create would leave 0600 and 0700 instead of 0644 and 0755, so the
  // modes checked below hold only if the write sets them regardless of the mask.
  ScopedUmask restrictive(077);
  auto written = vorlith_git::materialize_frozen_tree(repo_, dest_, tree, supervision_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(names_in(dest_), (std::vector<std::string>{".gitattributes", ".github", "a.txt", "dir", "link", "run.sh"}));
  EXPECT_EQ(read_whole(dest_ + "/a.txt"), "alpha\n") << "no attribute or line ending has a say";
  EXPECT_EQ(read_whole(dest_ + "/dir/deep/b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(dest_ + "/a.txt"), 0644u);
  EXPECT_EQ(mode_of(dest_ + "/dir/deep/b.bin"), 0644u);
  EXPECT_EQ(mode_of(dest_ + "/run.sh"), 0755u);
  EXPECT_EQ(fs::read_symlink(dest_ + "/link"), "a.txt");

  // The empty tree writes nothing.
  fs::create_directory(dir_ / "empty");
  // Git knows this id without a stored object, so the repository need not contain an empty tree.
  ASSERT_TRUE(vorlith_git::materialize_frozen_tree(repo_, dir_ / "empty", "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
                                                   supervision_));
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
}

// A validation checkout of many files reads every blob and link target
// through one git run, not one run per entry.
TEST_F(FrozenWrite, ATreeOfManyFilesIsReadInOneGitRun) {
  // The files are spread over d0 to d3 by remainder: file 59 lands in d3, because 59 % 4 is 3.
  for (int i = 0; i < 60; ++i) write_file(repo_ + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
  fs::create_symlink("d0/f0", repo_ + "/link");
  commit_all(repo_);
  const auto tree = trimmed(git_out(repo_, {"rev-parse", "HEAD^{tree}"}));
  // Set up after the commit and the rev-parse, so that the runs counted below are those of the
  // materialisation.
  supervised_test::SpyGit spy(dir_.path());
  auto written = vorlith_git::materialize_frozen_tree(repo_, dest_, tree, supervision_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_whole(dest_ + "/d3/f59"), "x");
  EXPECT_EQ(fs::read_symlink(dest_ + "/link"), "d0/f0");
  // Taken together the two counts say that the only cat-file run is the batch one; a single extra
  // read for the link would make this count 2.
  EXPECT_EQ(spy.runs_with(" cat-file ").size(), 1u);
  EXPECT_EQ(spy.runs_with(" cat-file --batch").size(), 1u);
}

TEST_F(FrozenWrite, SymbolicLinkTargetsWithinTheirBound) {
  // Linux limits a path to 4,096 bytes with its closing NUL, so 4,095 is the longest target a link
  // can have there.
  const std::string target(4'095, 't');
  const auto fits = store(target);
  const auto largest = store(std::string(65'536, 'l'));
  const auto over = store(std::string(65'537, 'o'));
  EXPECT_EQ(write(inventory(record("120000", "blob", fits, "4095", "fits"))), "ok");
  EXPECT_EQ(fs::read_symlink(dest_ + "/fits").string(), target);
  // 65,536 bytes pass the bound and reach the link's creation; this
  // system's own limit on a link target is what refuses it.
  auto largest_write = write(inventory(record("120000", "blob", largest, "65536", "largest")));
  EXPECT_TRUE(largest_write == "ok" || largest_write.starts_with("create frozen symlink: ")) << largest_write;
  // 65,537 is one byte past 64 KiB. The refusal is the bound's own message and not the system's,
  // so the link's creation is never reached.
  EXPECT_EQ(write(inventory(record("120000", "blob", over, "65537", "over"))), "frozen symlink exceeded 64 KiB");
  // The blob has 4,095 bytes and the listing says 4,094. That fails the read; it must not yield a
  // link with a shortened target.
  EXPECT_EQ(write(inventory(record("120000", "blob", fits, "4094", "short"))), "failed to read frozen symlink");
}

TEST_F(FrozenWrite, NothingIsWrittenThroughALinkThatLeavesTheCheckout) {
  fs::create_directories(dir_ / "outside");
  const auto out = store(dir_ / "outside");
  const auto blob = store("x");
  // The size is taken from the path itself because a link whose listed size is wrong fails before
  // it is made, and the escape would go untested.
  const auto outward = record("120000", "blob", out, std::to_string((dir_ / "outside").size()), "out");
  // Entries are written in listing order: the link "out" is made first, and then "out/x" is
  // refused because its parent resolves outside the checkout.
  EXPECT_EQ(write(inventory(outward + record("100644", "blob", blob, "1", "out/x"))), "frozen tree path escapes checkout");
  // This inventory holds no link. It meets the one the previous write left in dest_, so the check
  // must look at what is on disk and not just at the entries. "deeper" must not be made on the far
  // side either.
  EXPECT_EQ(write(inventory(record("100644", "blob", blob, "1", "out/deeper/x"))), "frozen tree path escapes checkout");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside")) << "no file and no directory made outside";

  // A link that stays inside may be passed through.
  const auto inward = store("inner");
  // "inner/z" comes first so that the directory exists before the link "in" points to it; "in/y"
  // then lands as "inner/y".
  EXPECT_EQ(write(inventory(record("100644", "blob", blob, "1", "inner/z") + record("120000", "blob", inward, "5", "in") +
                            record("100644", "blob", blob, "1", "in/y"))),
            "ok");
  EXPECT_EQ(read_whole(dest_ + "/inner/y"), "x");
}

// The write goes through the entries in order and does not look ahead for gitlinks, so "one" and
// "two" are on disk when "sub" stops it and "three" is not reached. Removing such a partial result
// is left to the caller.
TEST_F(FrozenWrite, AGitlinkStopsTheWriteAfterTheEntriesBeforeIt) {
  const auto one = store("1");
  const auto two = store("22");
  const auto listing = record("100644", "blob", one, "1", "one") + record("100755", "blob", two, "2", "two") +
                       record("160000", "commit", kOid, "-", "sub") + record("100644", "blob", one, "1", "three");
  EXPECT_EQ(write(inventory(listing)), "project validation is unsupported for frozen snapshots containing submodules");
  EXPECT_EQ(names_in(dest_), (std::vector<std::string>{"one", "two"}));
}

TEST_F(FrozenWrite, ABlobThatIsNotWhatTheListingSays) {
  const auto five = store("fives");
  // The blob has five bytes. Listed as ten or as three, it is refused either way: a file is
  // neither cut to the listed size nor accepted short.
  EXPECT_EQ(write(inventory(record("100644", "blob", five, "10", "longer"))), "frozen blob size mismatch");
  EXPECT_EQ(write(inventory(record("100644", "blob", five, "3", "shorter"))), "frozen blob size mismatch");
  // The id is well formed, so the parser accepts it and the failure comes from the read, with
  // git's own words after the prefix.
  auto missing = write(inventory(record("100644", "blob", std::string(40, 'e'), "1", "missing")));
  EXPECT_TRUE(missing.starts_with("failed to read frozen blob: fatal: ")) << missing;
  // The path is taken exclusively: something already there stops it.
  write_file(dest_ + "/taken", "mine");
  EXPECT_TRUE(write(inventory(record("100644", "blob", five, "5", "taken"))).starts_with("create frozen file: "));
  EXPECT_EQ(read_whole(dest_ + "/taken"), "mine");

  std::atomic<bool> cancelled{false};
  // The callback holds a reference to the flag, so the flag has to be declared first and outlive
  // the supervision. It is set before the write begins, which is why not even the first file may
  // appear.
  auto supervision = supervision_for(10min, [&cancelled] { return cancelled.load(); });
  cancelled = true;
  EXPECT_EQ(vorlith_git::write_frozen_checkout(repo_, dest_, inventory(record("100644", "blob", five, "5", "late")),
                                               supervision)
                .error(),
            "supervised snapshot cancelled");
  EXPECT_FALSE(fs::exists(dest_ + "/late"));
}

// What a write leaves below a directory: each path with its kind, mode and
// content or target.
std::vector<std::string> written_below(const std::string& root) {
  std::vector<std::string> seen;
  // The iterator lists a symbolic link but does not descend through it, so what lies behind a link
  // is not counted as written here.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // Cutting off the root leaves names such as "/one", so the results for two different roots can
    // be compared directly.
    const std::string name = path.substr(root.size());
    // Has to be asked first: is_directory follows links, so a link to a directory would otherwise
    // be recorded as a directory and its target lost.
    if (entry.is_symlink()) {
      seen.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      seen.push_back(name + "/");
    } else {
      // A file "one" with mode 0644 and content "1" is recorded as "/one 644 1".
      seen.push_back(fmt::format("{} {:o} {}", name, mode_of(path), read_whole(path)));
    }
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

// The write that reads every blob through one git answers each inventory
// exactly as the write with one git per blob: the same outcome, the same
// words, the same files left behind.
TEST_F(FrozenWrite, OneBatchedReadAnswersAsSingleReadsDo) {
  const auto one = store("1");
  const auto five = store("fives");
  // 300,003 bytes are more than a Linux pipe holds by default, so the blob cannot arrive in one
  // read. The distinct ending would show a lost tail.
  const auto big = store(std::string(300'000, 'b') + "end");
  const auto target = store("one");
  const auto tree = trimmed(git_out(repo_, {"mktree"}, "100644 blob " + one + "\tinside\n"));
  // The annotated tag is an object of its own that points to the blob, and rev-parse gives the
  // tag's id. Git's cat-file follows a tag when asked for a blob but reports the tag itself in a
  // batch, so the two ways of reading could easily differ here.
  git_in(repo_, {"tag", "-a", "-m", "tag", "tagged", five});
  const auto tag = trimmed(git_out(repo_, {"rev-parse", "tagged"}));
  const std::string absent(40, 'e');

  // No expected outcome is spelt out, because the write with single reads is the reference.
  // Several cases put a good entry after the bad one, so that a batched write which went on too
  // far would leave an extra file.
  const struct {
    const char* name;
    std::string listing;
  } cases[] = {
      {"files, modes and links",
       record("100644", "blob", one, "1", "one") + record("100755", "blob", five, "5", "bin/five") +
           record("100644", "blob", big, "300003", "deep/er/big") + record("120000", "blob", target, "3", "link") +
           record("100644", "blob", one, "1", "deep/again")},
      {"a file longer than listed",
       record("100644", "blob", one, "1", "a") + record("100644", "blob", five, "10", "b")},
      {"a file shorter than listed",
       record("100644", "blob", five, "3", "b") + record("100644", "blob", one, "1", "c")},
      {"a missing file", record("100644", "blob", one, "1", "a") + record("100644", "blob", absent, "1", "gone")},
      {"a missing link", record("120000", "blob", absent, "3", "gone")},
      {"a link shorter than listed", record("120000", "blob", target, "2", "link")},
      {"a link far longer than listed", record("120000", "blob", big, "3", "link")},
      {"a tree listed as a file", record("100644", "blob", tree, "30", "t") + record("100644", "blob", one, "1", "z")},
      {"a tag listed as a file", record("100644", "blob", tag, "5", "t") + record("100644", "blob", one, "1", "z")},
      {"a tag listed as a link", record("120000", "blob", tag, "5", "t")},
      {"a gitlink after files", record("100644", "blob", one, "1", "a") + record("160000", "commit", kOid, "-", "sub") +
                                    record("100644", "blob", one, "1", "b")},
      {"an escaping path",
       record("120000", "blob", store(dir_ / "outside"), std::to_string((dir_ / "outside").size()), "out") +
           record("100644", "blob", one, "1", "out/x")},
  };
  fs::create_directories(dir_ / "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = inventory(c.listing);
    const std::string single = dir_ / "single", batched = dir_ / "batched";
    // Files are created exclusively, so leftovers of the previous case would stop this one.
    fs::remove_all(single);
    fs::remove_all(batched);
    fs::create_directories(single);
    fs::create_directories(batched);
    auto by_one = vorlith_git::write_frozen_checkout(repo_, fs::canonical(single).string(), entries, supervision_);
    auto by_batch =
        vorlith_git::write_frozen_checkout_batched(repo_, fs::canonical(batched).string(), entries, supervision_);
    EXPECT_EQ(by_batch ? std::string("ok") : by_batch.error(), by_one ? std::string("ok") : by_one.error());
    EXPECT_EQ(written_below(batched), written_below(single));
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  }
}

// A source repository with a fork's attempt worktree beside it; the
// snapshot is the worktree's committed tree.
class Checkout : public ::testing::Test {
 protected:
  void SetUp() override {
    init_git_repo(repo_);
    write_file(repo_ + "/sub/dir/file.txt", "base\n");
    commit_all(repo_);
    // The branch name is made of the run, the fork and the attempt. create() below passes the same
    // three values, and a checkout is refused if they do not match the branch.
    git_in(repo_, {"worktree", "add", "-q", "-b", "vorlith/ensemble/run-1/fork_a/attempt-1", worktree_});
    // Differs from the content in the source repository, so reading "changed" proves that the
    // snapshot came from the worktree.
    write_file(worktree_ + "/sub/dir/file.txt", "changed\n");
    write_file(worktree_ + "/tool.sh", "#!/bin/sh\n");
    fs::permissions(worktree_ + "/tool.sh", fs::perms(0755));
    commit_all(worktree_);
    snapshot_ = trimmed(git_out(worktree_, {"rev-parse", "HEAD^{tree}"}));
    // A linked worktree has only a file named .git; the object store it shares is the source
    // repository's, and that directory is the one create() expects.
    common_ = fs::canonical(repo_ + "/.git").string();
  }

  // Fixes the identity to the worktree made in SetUp. Tests that need a wrong run or attempt call
  // ValidationCheckout::create themselves.
  std::expected<ValidationCheckout, std::string> create(const std::string& root, const std::string& cwd,
                                                        const std::string& snapshot) {
    return ValidationCheckout::create(root, cwd, common_, "run-1", "fork_a", 1, snapshot, supervision_);
  }

  TempDir dir_{"vorlith-validation-checkout"};
  std::string repo_ = dir_ / "repo";
  // The worktrees and the checkouts lie beside the repository, none inside another, because an
  // overlapping checkout root is refused.
  std::string worktree_ = dir_ / "worktrees/run-1/fork_a/attempt-1";
  std::string checkouts_ = dir_ / "profile/validation-checkouts";
  std::string snapshot_, common_;
  GitSupervision supervision_ = supervision_for(10min);
};

TEST_F(Checkout, ASnapshotIsWrittenIntoAPrivateDirectoryAndRemovedAgain) {
  // With this mask a plainly made directory would be 0755, so the 0700 checked below has to be set
  // on purpose.
  ScopedUmask usual(022);
  auto checkout = create(checkouts_, worktree_ + "/sub/dir", snapshot_);
  ASSERT_TRUE(checkout) << checkout.error();
  EXPECT_TRUE(checkout->armed());
  EXPECT_EQ(fs::path(checkout->root()).parent_path(), fs::canonical(checkouts_));
  EXPECT_TRUE(fs::path(checkout->root()).filename().string().starts_with("vorlith-frozen-"));
  // The prefix has 15 characters, which leaves six for the part that tells checkouts apart.
  EXPECT_EQ(fs::path(checkout->root()).filename().string().size(), 21u);
  // The directory asked for lay at sub/dir in the worktree and is mapped to the same place in the
  // checkout.
  EXPECT_EQ(checkout->cwd(), checkout->root() + "/sub/dir");
  EXPECT_EQ(checkout->worktree(), fs::canonical(worktree_).string());
  EXPECT_EQ(checkout->snapshot_oid(), snapshot_);
  EXPECT_EQ(read_whole(checkout->cwd() + "/file.txt"), "changed\n");
  EXPECT_EQ(mode_of(checkout->root() + "/tool.sh"), 0755u);
  EXPECT_EQ(mode_of(checkout->cwd() + "/file.txt"), 0644u);
  // Snapshots of the user's work are kept from other accounts.
  EXPECT_EQ(mode_of(checkouts_), 0700u);
  EXPECT_EQ(mode_of(checkout->root()), 0700u);

  // Takes the checkout over by move, so it must not be used afterwards.
  auto removed = ValidationCheckout::remove(std::move(*checkout));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(fs::is_empty(checkouts_)) << "no checkout and no quarantine left";
}

TEST_F(Checkout, RefusalsLeaveNothingBehind) {
  // Overlap counts in both directions: a root inside the git directory, one inside the worktree,
  // and one that contains both.
  EXPECT_EQ(create(repo_ + "/.git/checkouts", worktree_, snapshot_).error(),
            "validation checkout root overlaps the supervised repository");
  EXPECT_EQ(create(worktree_ + "/checkouts", worktree_, snapshot_).error(),
            "validation checkout root overlaps the supervised repository");
  EXPECT_EQ(create(dir_.path().string(), worktree_, snapshot_).error(),
            "validation checkout root overlaps the supervised repository");
  // The source repository shares the common git directory, so that alone is not enough: its branch
  // is not the attempt's.
  EXPECT_EQ(create(checkouts_, repo_, snapshot_).error(), "canonical repository or branch identity mismatch");
  EXPECT_EQ(ValidationCheckout::create(checkouts_, worktree_, common_, "run-1", "fork_a", 2, snapshot_, supervision_)
                .error(),
            "canonical repository or branch identity mismatch");
  EXPECT_EQ(ValidationCheckout::create(checkouts_, worktree_, common_, "run.1", "fork_a", 1, snapshot_, supervision_)
                .error(),
            "invalid run id");

  // A snapshot that cannot be written: the partial checkout is removed.
  const auto blob = trimmed(git_out(repo_, {"hash-object", "-w", "--stdin"}, std::string("x")));
  // "a" comes before the gitlink and is therefore written before the refusal, so there really is a
  // partial checkout to remove.
  const auto with_gitlink = trimmed(git_out(
      repo_, {"mktree"},
      fmt::format("100644 blob {}\ta\n160000 commit {}\tsub\n", blob, trimmed(git_out(repo_, {"rev-parse", "HEAD"})))));
  EXPECT_EQ(create(checkouts_, worktree_, with_gitlink).error(),
            "project validation is unsupported for frozen snapshots containing submodules");
  EXPECT_TRUE(fs::is_empty(checkouts_));
  // A cwd the snapshot holds as a file cannot be entered.
  const auto flat = trimmed(git_out(repo_, {"mktree"}, fmt::format("100644 blob {}\tsub\n", blob)));
  EXPECT_TRUE(create(checkouts_, worktree_ + "/sub/dir", flat).error().starts_with("create frozen validation cwd: "));
  EXPECT_TRUE(fs::is_empty(checkouts_));
  // Nor one the snapshot leads out of through a link.
  const auto outward = trimmed(git_out(repo_, {"hash-object", "-w", "--stdin"}, dir_.path().string()));
  const auto linked = trimmed(git_out(repo_, {"mktree"}, fmt::format("120000 blob {}\tsub\n", outward)));
  // The link's target exists, so the cwd is refused for where it leads and not because the link
  // dangles.
  EXPECT_EQ(create(checkouts_, worktree_ + "/sub/dir", linked).error(), "frozen validation cwd escapes checkout");
  EXPECT_TRUE(fs::is_empty(checkouts_));
}

TEST_F(Checkout, CleanupStopsAtItsEntryCapAndLeavesTheQuarantine) {
  // The cap lowered from a quarter of a million steps to a thousand, so the
  // files that reach it are few. Each file is one step and each directory
  // two (entering it and removing it): the snapshot's root, tool.sh, sub,
  // sub/dir and file.txt take eight.
  constexpr std::size_t kCap = 1'000;
  vorlith_git::test_seams::set_cleanup_steps(kCap);
  // Zero brings back the normal cap. The destructor does it, so a failed ASSERT cannot leave the
  // lowered cap to later tests.
  struct Restore {
    ~Restore() { vorlith_git::test_seams::set_cleanup_steps(0); }
  } restore;
  // Made and removed in memory: on a disk other builds keep busy a thousand
  // files can take seconds.
  const auto memory = vorlith_testkit::TempDir::in_memory("vorlith-checkout-cap");
  const std::string checkouts = memory / "validation-checkouts";
  const auto checkout_with_files = [&](std::size_t files) {
    auto checkout = create(checkouts, worktree_, snapshot_);
    EXPECT_TRUE(checkout) << checkout.error();
    // The loop also tests the checkout, so after a failed create no file is opened through an
    // empty result.
    for (std::size_t i = 0; checkout && i < files; ++i) {
      const auto path = fmt::format("{}/f{}", checkout->root(), i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << path;
      ::close(fd);
    }
    return checkout;
  };
  // At the cap, everything goes.
  {
    // 992 files and the snapshot's eight steps make exactly 1,000, which is still allowed.
    auto checkout = checkout_with_files(kCap - 8);
    ASSERT_TRUE(checkout);
    auto cleaned = checkout->cleanup(10min);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_TRUE(fs::is_empty(checkouts));
  }
  // 993 files make 1,001 steps, one too many.
  auto checkout = checkout_with_files(kCap - 7);
  ASSERT_TRUE(checkout);
  auto cleaned = checkout->cleanup(10min);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "validation checkout cleanup exceeded entry cap");
  // A failed cleanup disarms the checkout as well, so calling it again does not resume the
  // removal.
  EXPECT_FALSE(checkout->armed());
  const auto left = names_in(checkouts);
  ASSERT_EQ(left.size(), 1u);
  // The directory was renamed before anything was deleted. What remains therefore sits under a
  // hidden name, and the checkout's own name is free.
  EXPECT_TRUE(left[0].starts_with("." + fs::path(checkout->root()).filename().string() + ".quarantine-")) << left[0];

  // Disarmed, it touches nothing: not even a directory that took its name.
  fs::create_directory(checkout->root());
  EXPECT_TRUE(checkout->cleanup());
  EXPECT_TRUE(fs::exists(checkout->root()));
  // The two are the quarantine left by the failed cleanup and the directory just made.
  EXPECT_EQ(names_in(checkouts).size(), 2u);
  fs::remove_all(checkouts);
}

TEST_F(Checkout, ACleanupThatDiedAfterItsRenameIsFinishedByTheNextOfThatName) {
  auto checkout = create(checkouts_, worktree_, snapshot_);
  ASSERT_TRUE(checkout) << checkout.error();
  const auto name = fs::path(checkout->root()).filename().string();
  // The crash happens in a child process, so the rename on disk is real while this process's
  // checkout object is unchanged and still armed. That is why it can be cleaned up again below.
  ASSERT_TRUE(crashes_at("git.validation_checkout.after_quarantine", [&] { (void)checkout->cleanup(); }));
  auto left = names_in(checkouts_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("." + name + ".quarantine-"));
  // The content is still there, so the crash fell between the rename and the removal.
  EXPECT_TRUE(fs::exists(checkouts_ + "/" + left[0] + "/tool.sh"));

  // The name is free again and a later checkout of it cleans up after the
  // dead one too.
  fs::create_directory(checkout->root());
  write_file(checkout->root() + "/new", "n");
  // Has two things to remove: the new directory under the checkout's name, and the dead cleanup's
  // quarantine, which it can recognise because that name contains the checkout's.
  auto cleaned = checkout->cleanup();
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_TRUE(fs::is_empty(checkouts_));
}

}  // namespace
