// vorlith-tests: one thread
// The pinned home against real temporary homes: links on the way, modes
// and directories changed after pinning, and the authority built from an
// environment.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "team_test_support.hpp"

namespace {

using namespace team_test;
namespace discovery = vorlith_team::discovery;

// Folds a result into one text, so that a success and every failure message can stand side by side
// in a case table. A held value is not looked at: it gives "ok", and only an error keeps its own
// words.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

TEST(HomeAnchor, PinsTheHomeThroughPlainDirectoriesOnly) {
  TempDir tmp;
  std::string home = make_dir(tmp / "users/me");
  make_link(home, tmp / "home-link");
  make_link(tmp / "users", tmp / "users-link");
  make_file(tmp / "file", 0644);
  // A link and a plain file end in the same ENOTDIR text, so the message alone does not tell which
  // of the two stood on the way.
  const std::string through_link = "open bounded Claude team directory: " + os_error(ENOTDIR);
  struct Case {
    std::string path;
    std::string expected;
  };
  // Doubled separators, "." components and a trailing slash are accepted, but ".." is refused even
  // where it would lead back to the same home. The long path has 4,097 bytes and is turned down as
  // invalid text, before any component is reported as missing. Links are tried both as the last
  // component and in the middle.
  const std::vector<Case> cases{
      {home, "ok"},
      {home + "/", "ok"},
      {tmp.str() + "//users/./me/.", "ok"},
      {"", "effective-user home path is invalid"},
      {"relative/home", "effective-user home path is invalid"},
      {"/" + std::string(4096, 'h'), "effective-user home path is invalid"},
      {home + "/../me", "effective-user home path contains an unsafe component"},
      {tmp / "missing/me", "effective-user home component is unavailable"},
      {tmp / "home-link", through_link},
      {tmp / "users-link/me", through_link},
      {tmp / "file", "open bounded Claude team directory: " + os_error(ENOTDIR)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(discovery::pin_home_anchor(c.path)), c.expected) << c.path;

  auto anchor = discovery::pin_home_anchor(home);
  ASSERT_TRUE(anchor) << anchor.error();
  auto st = stat_of(home);
  // The anchor must carry the numbers of the directory itself, since later checks compare against
  // them and not against the path.
  EXPECT_EQ(anchor->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(anchor->inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(anchor->mode, static_cast<std::uint32_t>(st.st_mode));
  EXPECT_GE(::fcntl(anchor->descriptor->get(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(HomeAnchor, AHomeOwnedBySomeoneElseIsRefused) {
  // Only root may give a directory to another user, so the refusal can't be set up in an ordinary
  // run.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  TempDir tmp;
  std::string other = make_dir(tmp / "other-home");
  // The effective user is root at this point, so any id other than 0 makes this someone else's
  // directory.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(discovery::pin_home_anchor(other)), "effective-user home is not a safe owned directory");
}

TEST(HomeAnchor, EveryCheckGivesAFreshDuplicateOfAnUnchangedHome) {
  TempDir tmp;
  std::string home = make_dir(tmp / "home", 0755);
  auto anchor = discovery::pin_home_anchor(home);
  ASSERT_TRUE(anchor) << anchor.error();

  // Both results stay alive until they are compared. Had the first been closed, its number could
  // have been handed out again and the comparison would prove nothing.
  auto first = discovery::check_home_anchor(*anchor);
  auto second = discovery::check_home_anchor(*anchor);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), anchor->descriptor->get());
  EXPECT_NE(first->get(), second->get());
  // The duplicate must stay clear of 0, 1 and 2, the standard streams.
  EXPECT_GE(first->get(), 3);
  EXPECT_EQ(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::fstat(first->get(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), anchor->inode);

  // A mode change fails every check until the mode is back.
  ASSERT_EQ(::chmod(home.c_str(), 0750), 0);
  // Asked twice, because a failed check must neither take over the new mode nor use up the anchor.
  EXPECT_EQ(error_of(discovery::check_home_anchor(*anchor)), "effective-user home authority changed");
  EXPECT_EQ(error_of(discovery::check_home_anchor(*anchor)), "effective-user home authority changed");
  // With the pinned mode restored the same anchor passes again, so a failure is not remembered.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  EXPECT_EQ(error_of(discovery::check_home_anchor(*anchor)), "ok");

  // The anchor is the directory itself, not its path: a replacement at the
  // same path does not count as the home, and the old one keeps failing.
  fs::rename(home, home + "-old");
  // The path now names a new inode, while the anchor's descriptor still holds the renamed
  // directory. Its device, inode and mode are those that were pinned, so the check passes.
  make_dir(home, 0755);
  EXPECT_EQ(error_of(discovery::check_home_anchor(*anchor)), "ok") << "still the pinned directory";
  // Removing the name does not free a directory that is still open: fstat on the descriptor goes
  // on reporting the same inode.
  fs::remove_all(home + "-old");
  EXPECT_EQ(error_of(discovery::check_home_anchor(*anchor)), "ok") << "a removed directory keeps its identity";

  // The path leads to the replacement directory by now, so it is pinned anew. After that only the
  // owner changes, which shows that ownership is compared as well as the mode.
  if (::geteuid() == 0) {
    auto mine = discovery::pin_home_anchor(home);
    ASSERT_TRUE(mine);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(discovery::check_home_anchor(*mine)), "effective-user home authority changed");
  }

  // An anchor that was never pinned has no open descriptor. Duplicating it fails with EBADF, which
  // comes back as an ordinary error.
  vorlith_team::HomeAnchor empty;
  EXPECT_EQ(error_of(discovery::check_home_anchor(empty)), "duplicate effective-user home anchor: " + os_error(EBADF));
}

TEST(HomeAnchor, OneLevelOpensRefuseLinksAndReportMissingNames) {
  TempDir tmp;
  std::string home = make_dir(tmp / "home");
  make_dir(home + "/.claude/teams");
  make_dir(tmp / "elsewhere");
  make_link(tmp / "elsewhere", home + "/linked");
  make_file(home + "/plain", 0644);
  vorlith_platform::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  // The result has two layers: the outer one tells failure from success, the inner one whether the
  // name exists. Each call goes down one level, so "teams" is opened relative to the descriptor
  // just obtained for ".claude".
  auto claude = discovery::open_claude_authority_dir(dir.get(), ".claude");
  ASSERT_TRUE(claude && *claude);
  auto teams = discovery::open_claude_authority_dir((*claude)->get(), "teams");
  ASSERT_TRUE(teams && *teams);
  EXPECT_GE(::fcntl(dir.get(), F_GETFD), 0) << "the given directory stays open";

  // A missing name is a success that holds nothing, which lets a caller tell "not there" from
  // "could not be opened".
  auto missing = discovery::open_claude_authority_dir(dir.get(), "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(error_of(discovery::open_claude_authority_dir(dir.get(), "linked")),
            "open bounded Claude team directory: " + os_error(ENOTDIR));
  EXPECT_EQ(error_of(discovery::open_claude_authority_dir(dir.get(), "plain")),
            "open bounded Claude team directory: " + os_error(ENOTDIR));
  // The explicit length of 3 keeps the NUL inside the string. Passed on as a C string it would end
  // there, and the name looked up would be "a".
  EXPECT_EQ(error_of(discovery::open_claude_authority_dir(dir.get(), std::string("a\0b", 3))),
            "Claude authority path contains NUL");
}

TEST(TeamAuthority, BuiltFromTheEnvironmentOrTheFirstFailure) {
  TempDir tmp;
  FixedCandidates no_fixed_candidates;
  std::string home = make_dir(tmp / "home");
  std::string bin = make_dir(tmp / "bin");
  make_file(bin + "/tmux", 0755);

  auto built = discovery::build_team_authority(env_of({{"HOME", home}, {"PATH", bin}}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->home_path, home);
  ASSERT_TRUE((*built)->tmux);
  EXPECT_EQ((*built)->tmux->executable_path, bin + "/tmux");
  EXPECT_EQ((*built)->anchor.inode, static_cast<std::uint64_t>(stat_of(home).st_ino));

  // No tmux anywhere is no failure: the authority holds none.
  auto without_tmux = discovery::build_team_authority(env_of({{"HOME", home}, {"PATH", tmp / "empty"}}));
  ASSERT_TRUE(without_tmux) << without_tmux.error();
  EXPECT_FALSE((*without_tmux)->tmux);

  // The home path is kept exactly as given, though the anchor ignores the
  // extra separators.
  auto spelled = discovery::build_team_authority(env_of({{"HOME", home + "//"}, {"PATH", bin}}));
  ASSERT_TRUE(spelled) << spelled.error();
  EXPECT_EQ((*spelled)->home_path, home + "//");

  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // The third case breaks HOME and TMUX_TMPDIR together, and the message shows which one is looked
  // at first. It also shows that an empty TMUX_TMPDIR is refused and not taken as unset.
  const std::vector<Case> cases{
      {{{"HOME", "relative"}, {"PATH", bin}}, "effective-user home path is invalid"},
      {{{"HOME", home}, {"PATH", bin}, {"TMUX_TMPDIR", "tmp"}}, "TMUX_TMPDIR must be a bounded absolute directory"},
      // tmux is resolved before the home is pinned.
      {{{"HOME", "relative"}, {"PATH", bin}, {"TMUX_TMPDIR", ""}}, "TMUX_TMPDIR must be a bounded absolute directory"},
      {{{"HOME", tmp / "missing"}, {"PATH", bin}}, "effective-user home component is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(discovery::build_team_authority(env_of(c.env))), c.expected);
}

TEST(TeamAuthority, AnEmptyHomeFallsBackToTheUserDatabase) {
  std::optional<std::string> expected;
  // The entry belongs to the C library and may be overwritten by a later lookup, so the path is
  // copied out at once. Without an entry, or with an empty directory in it, the expected answer is
  // no home at all.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) expected = pw->pw_dir;
  // A HOME that is set is returned as it stands, whether or not the directory exists.
  EXPECT_EQ(discovery::resolve_user_home(env_of({{"HOME", "/somewhere/else"}})), "/somewhere/else");
  EXPECT_EQ(discovery::resolve_user_home(env_of({{"HOME", ""}})), expected);
  EXPECT_EQ(discovery::resolve_user_home(env_of({})), expected);
}

TEST(TeamAuthority, TheAnchorIsClosedWithItsLastHolder) {
  TempDir tmp;
  FixedCandidates no_fixed_candidates;
  std::string sockets = make_dir(tmp / "sockets");
  auto built = discovery::build_team_authority(env_of({{"HOME", make_dir(tmp / "home")}, {"TMUX_TMPDIR", sockets}}));
  ASSERT_TRUE(built) << built.error();
  // Only the bare number is kept, because once the last holder is gone there is no object left to
  // ask.
  int anchor_fd = (*built)->anchor.descriptor->get();
  auto copy = *built;
  // Assigning the error destroys the pointer held in the result. The copy still shares the
  // authority, so the descriptor must stay open.
  built = std::unexpected(std::string("replaced"));
  EXPECT_GE(::fcntl(anchor_fd, F_GETFD), 0);
  copy.reset();
  // The number is free now, and any file opened in between could be given it. This check therefore
  // relies on nothing else in the process opening files meanwhile.
  EXPECT_EQ(::fcntl(anchor_fd, F_GETFD), -1);
}

}  // namespace
