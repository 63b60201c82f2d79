// vorlith-tests: one thread
// Finding and pinning tmux against real temporary trees: search
// directories, executables, links and permission bits, a PATH the test
// chooses, and the machine's own directories kept out unless named.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "fixed_tmux_candidates.hpp"
#include "team_test_support.hpp"

namespace {

using namespace team_test;
using vorlith_team::FixedTmux;
namespace discovery = vorlith_team::discovery;

using Resolution = std::expected<std::optional<FixedTmux>, std::string>;

// Gives the three outcomes one comparable text: an error, a search that found nothing, and the
// path that was pinned. A test can then tell a search that went on to a later candidate from one
// that stopped.
std::string outcome_of(const Resolution& r) {
  if (!r) return r.error();
  return *r ? "pinned " + (*r)->executable_path : std::string("absent");
}

class TmuxResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    good = make_dir(tmp / "good");
    make_file(good + "/tmux", 0755);
  }

  Resolution resolve(std::string path, std::optional<std::string> tmpdir = std::nullopt) {
    std::map<std::string, std::string> env{{"PATH", std::move(path)}};
    // The key is set only when a value is given, so an empty string reaches the resolver as a
    // variable that is set but empty, which is not the same as unset.
    if (tmpdir) env["TMUX_TMPDIR"] = *tmpdir;
    return discovery::resolve_fixed_tmux(env_of(env));
  }

  // Holds the list of fixed candidates empty for the whole test. Otherwise a tmux installed on the
  // machine could turn an expected "absent" into a pin.
  FixedCandidates no_fixed_candidates;
  TempDir tmp;
  std::string good;
};

TEST_F(TmuxResolution, PinsTheFirstUsableCandidateByItsCanonicalPath) {
  make_dir(tmp / "empty");
  make_dir(tmp / "holder/tmux");                   // a directory named tmux
  make_link(tmp / "gone", tmp / "dangling/tmux");  // a dangling link
  make_file(tmp / "real/tmux-3.4", 0755);
  // The link text is relative to the directory that holds the link, so from linked/ it leads to
  // real/tmux-3.4.
  make_link("../real/tmux-3.4", tmp / "linked/tmux");
  // Every entry before "linked" has to be passed over without an error: a relative one, an empty
  // one, a missing directory, an empty directory, a directory named tmux and a dangling link. The
  // usable tmux in good comes last, so pinning the linked one shows that the first match wins.
  std::string path = "relative/bin::" + (tmp / "missing") + ":" + (tmp / "empty") + ":" + (tmp / "holder") + ":" +
                     (tmp / "dangling") + ":" + (tmp / "linked") + ":" + good;

  auto r = resolve(path);
  ASSERT_TRUE(r && *r) << outcome_of(r);
  const FixedTmux& tmux = **r;
  EXPECT_EQ(tmux.executable_path, tmp / "real/tmux-3.4");
  // Device, inode and mode are those of the file the link leads to, matching the recorded path.
  auto exe = stat_of(tmp / "real/tmux-3.4");
  EXPECT_EQ(tmux.executable_device, static_cast<std::int64_t>(exe.st_dev));
  EXPECT_EQ(tmux.executable_inode, static_cast<std::uint64_t>(exe.st_ino));
  EXPECT_EQ(tmux.executable_mode, static_cast<std::uint32_t>(S_IFREG | 0755));
  EXPECT_FALSE(tmux.tmpdir);

  // Special bits are part of the recorded mode; the file type bits beyond
  // "regular" are not.
  make_file(tmp / "setgid/tmux", 02755);
  auto special = resolve(tmp / "setgid");
  ASSERT_TRUE(special && *special);
  EXPECT_EQ((*special)->executable_mode, static_cast<std::uint32_t>(S_IFREG | 02755));
}

TEST_F(TmuxResolution, NoCandidateIsNoFailure) {
  make_dir(tmp / "empty");
  EXPECT_EQ(outcome_of(resolve(tmp / "empty")), "absent");
  EXPECT_EQ(outcome_of(discovery::resolve_fixed_tmux(env_of({}))), "absent") << "no PATH at all";

  // Takes the place of the fixture's empty list. The path is only a name at this point; the file
  // is made on the next line, before any search looks for it.
  FixedCandidates fixed({tmp / "later/tmux"});
  make_file(tmp / "later/tmux", 0755);
  EXPECT_EQ(outcome_of(resolve(tmp / "empty")), "pinned " + (tmp / "later/tmux")) << "fixed ones after PATH";
  EXPECT_EQ(outcome_of(resolve(good)), "pinned " + good + "/tmux");
  EXPECT_EQ(outcome_of(discovery::resolve_fixed_tmux(env_of({}))), "pinned " + (tmp / "later/tmux"));
}

TEST_F(TmuxResolution, ASuspiciousCandidateEndsTheSearch) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::string expected;
  };
  // Each of these entries stands in PATH before a usable tmux. The expected result is still the
  // error, since falling through to the next directory would hide that the first entry was
  // refused.
  const std::string unsafe = "fixed tmux executable permissions are unsafe";
  const std::vector<Case> cases{
      {"group-writable", [](const std::string& d) { make_file(d + "/tmux", 0775); }, unsafe},
      {"world-writable", [](const std::string& d) { make_file(d + "/tmux", 0757); }, unsafe},
      {"not executable", [](const std::string& d) { make_file(d + "/tmux", 0644); }, unsafe},
      {"a link to a group-writable file",
       [](const std::string& d) {
         make_file(d + "-target", 0775);
         make_link(d + "-target", d + "/tmux");
       },
       unsafe},
      {"a link to a directory",
       [](const std::string& d) {
         // A directory reached through a link ends the search, while a directory that is itself
         // named tmux is passed over, as "holder" is in the first test.
         make_dir(d + "-target");
         make_link(d + "-target", d + "/tmux");
       },
       "fixed tmux executable is not a regular file"},
      {"a FIFO named tmux",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/tmux").c_str(), 0755), 0); }, ""},
  };
  for (const auto& c : cases) {
    std::string first = make_dir(tmp / ("first-" + std::to_string(&c - cases.data())));
    c.setup(first);
    // The safe tmux after it is never reached, except past an entry that is
    // neither a file nor a link.
    std::string expected = c.expected.empty() ? "pinned " + good + "/tmux" : c.expected;
    EXPECT_EQ(outcome_of(resolve(first + ":" + good)), expected) << c.name;
  }
}

TEST_F(TmuxResolution, SearchDirectoriesThatAreLinksArePassedOver) {
  // A search directory is opened without following a final link; one that
  // cannot be opened is skipped like a missing one.
  std::string shared = make_dir(tmp / "shared", 0777);
  make_file(shared + "/tmux", 0755);
  make_link(shared, tmp / "to-shared");
  make_link(good, tmp / "to-good");
  // Only root's own links in directories no one else can write are
  // trusted (merged /usr); this one is not root's.
  if (::geteuid() == 0) {
    // lchown changes the link itself. chown would follow it and change the owner of good instead,
    // leaving the link root's.
    ASSERT_EQ(::lchown((tmp / "to-good").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(outcome_of(resolve(tmp / "to-shared" + ":" + good)), "pinned " + good + "/tmux");
  EXPECT_EQ(outcome_of(resolve(tmp / "to-good")), "absent");
  // A trailing separator does not make the open follow the link.
  EXPECT_EQ(outcome_of(resolve(tmp / "to-good/")), "absent");
  make_file(tmp / "a-file", 0755);
  // A regular file in PATH cannot be opened as a directory, and is skipped even though it is
  // executable.
  EXPECT_EQ(outcome_of(resolve(tmp / "a-file" + ":" + good)), "pinned " + good + "/tmux");
}

TEST_F(TmuxResolution, RootsMergedUsrLinksAreTrusted) {
  struct stat bin {};
  // The test needs /bin to be a link owned by root and a tmux behind it. On other machines there
  // is no trusted link to follow, so it is skipped.
  if (::lstat("/bin", &bin) != 0 || !S_ISLNK(bin.st_mode) || bin.st_uid != 0 || ::access("/usr/bin/tmux", X_OK) != 0)
    GTEST_SKIP() << "needs a merged /usr with tmux installed";
  auto r = resolve("/bin:" + good);
  ASSERT_TRUE(r && *r) << outcome_of(r);
  // /usr/bin/tmux may itself be a link, so the expected path is resolved to its end as well.
  EXPECT_EQ((*r)->executable_path, fs::canonical("/usr/bin/tmux").string());

  auto search = discovery::open_executable_search_dir("/bin");
  ASSERT_TRUE(search) << search.error();
  struct stat opened {};
  ASSERT_EQ(::fstat(search->get(), &opened), 0);
  EXPECT_EQ(opened.st_ino, stat_of("/usr/bin").st_ino) << "the link's target is what was opened";

  // Links that are not root's, or that live in a directory others can
  // write, are refused.
  std::vector<std::string> untrusted;
  // For root, the link made here is root's own, so only the 0777 mode of the directory around it
  // can be the reason for the refusal.
  std::string open_dir = make_dir(tmp / "open", 0777);
  make_link("/usr/bin", open_dir + "/bin");
  untrusted.push_back(open_dir + "/bin");
  // Only root can give a link away. For other users the link in the open directory already has an
  // owner that is not root.
  if (::geteuid() == 0) {
    make_link("/usr/bin", tmp / "not-roots");
    ASSERT_EQ(::lchown((tmp / "not-roots").c_str(), 65534, 65534), 0);
    untrusted.push_back(tmp / "not-roots");
  }
  for (const auto& link : untrusted) {
    auto refused = discovery::open_executable_search_dir(link);
    EXPECT_EQ(refused ? std::string("opened") : refused.error(),
              "open fixed executable search directory: " + os_error(ENOTDIR))
        << link;
  }
}

// This test does without the fixture and its empty list, so the real fixed directories show up
// after those from PATH.
TEST(TmuxCandidates, EachPathIsTriedOnceInOrder) {
  // The fixed directories themselves are tried once when PATH names them.
  EXPECT_EQ(discovery::fixed_tmux_candidates("/usr/local/bin::relative/bin:/usr/local/bin/"),
            (std::vector<std::string>{"/usr/local/bin/tmux", "/opt/homebrew/bin/tmux", "/opt/local/bin/tmux",
                                      "/usr/bin/tmux"}));
  std::string longest = "/" + std::string(4095, 'x');  // 4,096 bytes: kept
  std::string too_long = "/" + std::string(4096, 'y');
  // A slash is added only where the entry does not end in one, so "/b//" gives "/b//tmux" and "/"
  // gives "/tmux". The spelling is kept, but repeats are judged more loosely: "/usr/bin/./tmux"
  // stays as written and still keeps the fixed "/usr/bin/tmux" from being added at the end. The
  // entry of 4,097 bytes is dropped.
  EXPECT_EQ(discovery::fixed_tmux_candidates("/a:/a/:rel::/b//:" + too_long + ":/opt/homebrew/bin:/usr/bin/./:" +
                                             longest + ":/a:/"),
            (std::vector<std::string>{"/a/tmux", "/b//tmux", "/opt/homebrew/bin/tmux", "/usr/bin/./tmux",
                                      longest + "/tmux", "/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux"}));
  // Without a PATH the fixed directories stand in their own order. In the first call PATH had
  // moved /usr/local/bin to the front.
  EXPECT_EQ(discovery::fixed_tmux_candidates(std::nullopt),
            (std::vector<std::string>{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux",
                                      "/usr/bin/tmux"}));
}

#ifdef VORLITH_TEST_SEAMS
TEST_F(TmuxResolution, ChangesBetweenTheTwoLooksAreCaught) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string expected;
  };
  const std::string changed = "tmux search authority changed during initialization";
  // Every change leaves something that could pass on its own or is simply gone: mode 0700, for
  // example, is still executable and not writable by others. What is caught is the difference from
  // the first look.
  const std::vector<Case> cases{
      {"entry removed", [](const std::string& d) { fs::remove(d + "/tmux"); }, "tmux search entry disappeared"},
      {"entry replaced",
       [](const std::string& d) {
         // The new file is made while the old one still exists, so it cannot be given the same
         // inode; the rename then swaps it in under the old name.
         make_file(d + "/tmux.new", 0755);
         fs::rename(d + "/tmux.new", d + "/tmux");
       },
       changed},
      {"entry mode changed", [](const std::string& d) { ::chmod((d + "/tmux").c_str(), 0700); }, changed},
      {"directory mode changed", [](const std::string& d) { ::chmod(d.c_str(), 0700); }, changed},
      {"directory replaced",
       [](const std::string& d) {
         // The old directory lives on under another name, so the new one at this path has to have
         // a different inode.
         fs::rename(d, d + "-old");
         make_file(d + "/tmux", 0755);
       },
       changed},
      {"directory removed", [](const std::string& d) { fs::rename(d, d + "-old"); },
       "open fixed executable search directory: " + os_error(ENOENT)},
  };
  // The hook captures the loop's locals by reference, so it must be cleared before another test
  // resolves anything, also when a check ends this test early.
  struct ResetHook {
    ~ResetHook() { discovery::test_seams::set_tmux_reinspection_hook(nullptr); }
  } reset;
  for (const auto& c : cases) {
    std::string dir = make_dir(tmp / ("race-" + std::to_string(&c - cases.data())));
    make_file(dir + "/tmux", 0755);
    discovery::test_seams::set_tmux_reinspection_hook([&](const std::string& search_dir) {
      // The hook is told which directory is being looked at; the change is made only for the one
      // under test and not for good.
      if (search_dir == dir) c.change(dir);
    });
    EXPECT_EQ(outcome_of(resolve(dir + ":" + good)), c.expected) << c.name;
  }
}
#endif

TEST_F(TmuxResolution, TmuxTmpdirIsPinnedOpenByItsCanonicalPath) {
  std::string sockets = make_dir(tmp / "sockets", 0700);
  make_link(sockets, tmp / "sockets-link");
  // Both the link and the trailing "/." have to vanish from the recorded path.
  auto r = resolve(good, tmp / "sockets-link/.");
  ASSERT_TRUE(r && *r) << outcome_of(r);
  ASSERT_TRUE((*r)->tmpdir);
  const auto& pinned = *(*r)->tmpdir;
  EXPECT_EQ(pinned.path, sockets);
  auto st = stat_of(sockets);
  EXPECT_EQ(pinned.device, static_cast<std::int64_t>(st.st_dev));
  EXPECT_EQ(pinned.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(pinned.mode, static_cast<std::uint32_t>(S_IFDIR | 0700));
  ASSERT_TRUE(pinned.descriptor && *pinned.descriptor);
  struct stat held {};
  // The descriptor is still open after the resolution and refers to the directory itself, so its
  // inode can be compared with the one found by path.
  ASSERT_EQ(::fstat(pinned.descriptor->get(), &held), 0);
  EXPECT_EQ(held.st_ino, st.st_ino);
  // Close-on-exec keeps the pinned descriptor from being inherited by a program that is started
  // later.
  EXPECT_EQ(::fcntl(pinned.descriptor->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Owner and permission bits are not judged.
  make_dir(tmp / "open", 0777);
  EXPECT_TRUE(resolve(good, tmp / "open"));
}

TEST_F(TmuxResolution, ABadTmuxTmpdirEndsTheResolution) {
  make_file(tmp / "file", 0644);
  const std::string bounded = "TMUX_TMPDIR must be a bounded absolute directory";
  // A value that is set but empty is refused, not treated as unset. "/" and 4,096 letters make
  // 4,097 bytes, which is over the bound. A regular file resolves, but then fails to open as a
  // directory, with the same text a search directory gives.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", bounded},
      {"tmp", bounded},
      {"/" + std::string(4096, 'z'), bounded},
      {tmp / "missing", "resolve TMUX_TMPDIR: " + os_error(ENOENT)},
      {tmp / "file", "open fixed executable search directory: " + os_error(ENOTDIR)},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome_of(resolve(good, value)), expected) << value;
    // No such directory is ever made, so there is no tmux to find. The error still comes back in
    // place of "absent": a bad TMUX_TMPDIR is reported whether or not there is a candidate.
    EXPECT_EQ(outcome_of(resolve(tmp / "no-tmux-here", value)), expected) << value << " without any tmux";
  }
}

}  // namespace
