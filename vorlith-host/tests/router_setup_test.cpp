// The router's construction checks against real files: temporary trees of
// directories, executables, links and permission bits, a fake tmux found
// through a PATH the test chooses, and "which" run as a real process.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/log.hpp"
#include "vorlith_host/router_setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace router = vorlith_host::router;
using router::CliHome;
using router::FixedTmuxInputs;

// A private directory, by its canonical path, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-router-setup-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    char resolved[PATH_MAX];
    EXPECT_NE(::realpath(pattern.c_str(), resolved), nullptr);
    path_ = resolved;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(std::string_view rest) const { return (path_ / rest).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

std::string make_dir(const std::string& path) {
  fs::create_directories(path);
  return path;
}

std::string make_file(const std::string& path, mode_t mode, std::string_view content = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // the umask does not apply to chmod
  return path;
}

void make_link(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

router::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", std::error_code(error_number, std::system_category()).message(),
                     error_number);
}

// Records what reaches the logger, for as long as the process lives.
class CapturedLog : public vorlith_core::log::Backend {
 public:
  bool enabled(vorlith_core::log::Level) const override { return true; }
  void log(const vorlith_core::log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(std::string(record.target), std::string(record.message));
  }
  void flush() override {}
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

CapturedLog* captured_log() {
  static CapturedLog log;
  static bool installed = vorlith_core::log::install(&log, vorlith_core::log::Level::Info);
  return installed ? &log : nullptr;
}

// ---------------------------------------------------------------- tmux probe

TEST(RouterSetupTmuxProbe, WhichDecidesAndLogsTheSessionKind) {
  auto* log = captured_log();
  if (!log) GTEST_SKIP() << "another logger is installed in this process";
  TempDir tmp;
  make_file(tmp / "with/tmux", 0755);
  make_dir(tmp / "without");

  log->take();
  std::vector<std::string> found_env{"PATH=" + (tmp / "with")};
  EXPECT_TRUE(router::probe_tmux_available(found_env));
  std::vector<std::string> missing_env{"PATH=" + (tmp / "without")};
  EXPECT_FALSE(router::probe_tmux_available(missing_env));

  using Line = std::pair<std::string, std::string>;
  EXPECT_EQ(log->take(), (std::vector<Line>{{"vorlith_pty::manager", "tmux detected, terminal sessions will persist"},
                                            {"vorlith_pty::manager", "tmux not found, using raw shell sessions"}}));

  // Only an executable regular file counts, in any entry of PATH.
  make_file(tmp / "noexec/tmux", 0644);
  make_dir(tmp / "dir/tmux");
  make_dir(tmp / "real");
  make_file(tmp / "real/tmux-3.4", 0755);
  make_link(tmp / "real/tmux-3.4", tmp / "linked/tmux");
  const std::vector<std::pair<std::string, bool>> cases{
      {tmp / "noexec", false},
      {tmp / "dir", false},
      {tmp / "without:" + (tmp / "with"), true},
      {tmp / "linked", true},
  };
  for (const auto& [path, found] : cases)
    EXPECT_EQ(router::probe_tmux_available(std::vector<std::string>{"PATH=" + path}), found) << path;
  EXPECT_FALSE(router::probe_tmux_available(std::vector<std::string>{}));
  log->take();
}

// ------------------------------------------------------------- CLI discovery

TEST(RouterSetupCliDiscovery, OnlyTheExactValueOneEnables) {
  EXPECT_TRUE(router::cli_discovery_enabled_from_env(env_of({{"VORLITH_CLI_DISCOVERY", "1"}})));
  for (const char* value : {"true", "01", " 1", "1 ", "", "0", "yes"})
    EXPECT_FALSE(router::cli_discovery_enabled_from_env(env_of({{"VORLITH_CLI_DISCOVERY", value}}))) << value;
  EXPECT_FALSE(router::cli_discovery_enabled_from_env(env_of({})));
}

TEST(RouterSetupCliHome, HomeIsResolvedAndProvenByIdentity) {
  TempDir tmp;
  make_dir(tmp / "real/home");
  make_link(tmp / "real", tmp / "via");

  auto home = router::resolve_cli_home(tmp / "via/home");
  ASSERT_EQ(home.state, CliHome::State::Resolved);
  EXPECT_EQ(home.path, tmp / "real/home");
  auto st = stat_of(tmp / "real/home");
  EXPECT_EQ(home.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(home.inode, static_cast<std::uint64_t>(st.st_ino));

  EXPECT_EQ(router::resolve_cli_home(std::nullopt).state, CliHome::State::Absent);
}

TEST(RouterSetupCliHome, UnusableHomeIsRecordedAsFailed) {
  TempDir tmp;
  make_dir(tmp / "home");
  make_link(tmp / "home", tmp / "home-link");
  make_file(tmp / "file", 0644);
  for (const auto& path : {tmp / "home-link", tmp / "missing", tmp / "file", std::string("relative")})
    EXPECT_EQ(router::resolve_cli_home(path).state, CliHome::State::Failed) << path;
}

TEST(RouterSetupCliHome, EmptyHomeFallsBackToTheUserDatabase) {
  std::optional<std::string> expected;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) expected = pw->pw_dir;
  EXPECT_EQ(router::user_home_directory(env_of({{"HOME", "/somewhere/else"}})), "/somewhere/else");
  EXPECT_EQ(router::user_home_directory(env_of({{"HOME", ""}})), expected);
  EXPECT_EQ(router::user_home_directory(env_of({})), expected);
}

// ---------------------------------------------------------------- fixed tmux

// A home directory and search directories in a temporary tree; the fixed
// directories stay out unless a test names them, so the machine's own
// tmux never takes part.
class RouterSetupFixedTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    home = make_dir(tmp / "home");
    good = make_dir(tmp / "good");
    make_file(good + "/tmux", 0755);
  }

  FixedTmuxInputs inputs(std::string path, std::optional<std::string> tmpdir = std::nullopt) const {
    return FixedTmuxInputs{home, std::move(tmpdir), std::move(path), {}};
  }
  static std::string error_of(const router::FixedTmuxOutcome& outcome) {
    return outcome ? std::string("pinned ") + (*outcome)->executable_path : outcome.error();
  }

  TempDir tmp;
  std::string home;
  std::string good;
};

TEST_F(RouterSetupFixedTmux, PinsTheFirstPresentCandidateWithItsIdentities) {
  make_dir(tmp / "empty");
  make_dir(tmp / "holder/tmux");                            // a directory named tmux
  make_link(tmp / "gone", tmp / "dangling/tmux");           // a dangling link
  make_file(tmp / "real/tmux-3.4", 0755);
  make_link("../real/tmux-3.4", tmp / "linked/tmux");
  std::string path = "relative/bin::" + (tmp / "missing") + ":" + (tmp / "empty") + ":" + (tmp / "holder") + ":" +
                     (tmp / "dangling") + ":" + (tmp / "linked") + ":" + good;

  auto outcome = router::pin_fixed_tmux(inputs(path));
  ASSERT_TRUE(outcome) << outcome.error();
  const auto& fixed = **outcome;
  EXPECT_EQ(fixed.executable_path, tmp / "linked/tmux");
  EXPECT_EQ(fixed.canonical_path, tmp / "real/tmux-3.4");
  EXPECT_EQ(fixed.search_dir, tmp / "linked");
  EXPECT_TRUE(fixed.search_entry.is_symlink());
  auto dir = stat_of(tmp / "linked");
  EXPECT_EQ(fixed.search_dir_identity.device, static_cast<std::uint64_t>(dir.st_dev));
  EXPECT_EQ(fixed.search_dir_identity.inode, static_cast<std::uint64_t>(dir.st_ino));
  auto exe = stat_of(tmp / "real/tmux-3.4");
  EXPECT_EQ(fixed.executable.inode, static_cast<std::uint64_t>(exe.st_ino));
  EXPECT_TRUE(fixed.executable.is_regular());
  EXPECT_FALSE(fixed.tmux_tmpdir);

  EXPECT_EQ(fixed.home_path, home);
  ASSERT_TRUE(static_cast<bool>(fixed.home_anchor));
  struct stat anchor {};
  ASSERT_EQ(::fstat(fixed.home_anchor.get(), &anchor), 0);
  auto home_st = stat_of(home);
  EXPECT_EQ(anchor.st_ino, home_st.st_ino);
  EXPECT_EQ(fixed.home_identity.inode, static_cast<std::uint64_t>(home_st.st_ino));
}

TEST_F(RouterSetupFixedTmux, SuspiciousCandidateStopsTheSearch) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"world-writable", [](const std::string& d) { make_file(d + "/tmux", 0757); },
       "fixed tmux executable permissions are unsafe"},
      {"group-writable", [](const std::string& d) { make_file(d + "/tmux", 0775); },
       "fixed tmux executable permissions are unsafe"},
      {"not executable", [](const std::string& d) { make_file(d + "/tmux", 0644); },
       "fixed tmux executable permissions are unsafe"},
      {"link to a directory",
       [](const std::string& d) {
         make_dir(d + "-target");
         make_link(d + "-target", d + "/tmux");
       },
       "fixed tmux executable is not a regular file"},
      {"search directory is a link to a directory others can write",
       [](const std::string& d) {
         fs::remove(d);
         std::string real = make_dir(d + "-real");
         ::chmod(real.c_str(), 0777);
         make_link(real, d);
       },
       "open fixed executable search directory: " + os_error(ENOTDIR)},
  };
  for (const auto& c : cases) {
    std::string first = make_dir(tmp / ("first-" + std::to_string(&c - cases.data())));
    c.setup(first);
    // The safe tmux after it is never reached.
    EXPECT_EQ(error_of(router::pin_fixed_tmux(inputs(first + ":" + good))), c.expected) << c.name;
  }
}

#ifdef VORLITH_TEST_SEAMS
TEST_F(RouterSetupFixedTmux, ChangesBetweenTheTwoLooksAreCaught) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string expected;
  };
  const std::string changed = "tmux search authority changed during initialization";
  const std::vector<Case> cases{
      {"entry removed", [](const std::string& d) { fs::remove(d + "/tmux"); }, "tmux search entry disappeared"},
      {"entry replaced",
       [](const std::string& d) {
         fs::remove(d + "/tmux");
         make_file(d + "/tmux", 0755);
       },
       changed},
      {"entry rewritten in place",
       [](const std::string& d) { std::ofstream(d + "/tmux", std::ios::app) << "# more\n"; }, changed},
      {"directory replaced",
       [](const std::string& d) {
         fs::rename(d, d + "-old");
         make_file(d + "/tmux", 0755);
       },
       changed},
      {"directory removed", [](const std::string& d) { fs::rename(d, d + "-old"); },
       "reinspect tmux search directory: " + os_error(ENOENT)},
  };
  struct ResetHook {
    ~ResetHook() { router::set_tmux_reinspection_hook(nullptr); }
  } reset;
  for (const auto& c : cases) {
    std::string dir = make_dir(tmp / ("race-" + std::to_string(&c - cases.data())));
    make_file(dir + "/tmux", 0755);
    router::set_tmux_reinspection_hook([&](const std::string& search_dir) {
      if (search_dir == dir) c.change(dir);
    });
    EXPECT_EQ(error_of(router::pin_fixed_tmux(inputs(dir + ":" + good))), c.expected) << c.name;
  }
}
#endif

TEST_F(RouterSetupFixedTmux, FixedDirectoriesAreSearchedAfterPath) {
  std::string later = make_dir(tmp / "later");
  make_file(later + "/tmux", 0755);
  std::string empty = make_dir(tmp / "empty");
  const std::vector<std::string_view> fixed{later};

  EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{home, std::nullopt, good, fixed})),
            "pinned " + good + "/tmux");
  EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{home, std::nullopt, empty, fixed})),
            "pinned " + later + "/tmux");
  EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{home, std::nullopt, std::nullopt, fixed})),
            "pinned " + later + "/tmux");
  EXPECT_EQ(error_of(router::pin_fixed_tmux(inputs(empty))), router::kNoTmuxCandidate);
}

TEST(RouterSetupTmuxCandidates, EachDirectoryIsTriedOnceInOrder) {
  std::string longest = "/" + std::string(4095, 'x');  // 4096 bytes: kept
  std::string too_long = "/" + std::string(4096, 'y');
  std::string path =
      "/a:/a/:rel::/b//:" + too_long + ":/opt/homebrew/bin:/usr/bin/./:" + longest + ":/a";
  EXPECT_EQ(router::tmux_candidates(path, router::kFixedTmuxDirs),
            (std::vector<std::string>{"/a/tmux", "/b//tmux", "/opt/homebrew/bin/tmux", "/usr/bin/./tmux",
                                      longest + "/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux"}));
  EXPECT_EQ(router::tmux_candidates(std::nullopt, router::kFixedTmuxDirs),
            (std::vector<std::string>{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux",
                                      "/usr/bin/tmux"}));
}

TEST_F(RouterSetupFixedTmux, RootsMergedUsrLinkIsTrustedAndOtherLinksAreNot) {
  struct stat bin {};
  if (::lstat("/bin", &bin) != 0 || !S_ISLNK(bin.st_mode) || bin.st_uid != 0 || ::access("/usr/bin/tmux", X_OK) != 0)
    GTEST_SKIP() << "needs a merged /usr with tmux installed";
  auto outcome = router::pin_fixed_tmux(inputs("/bin:/usr/bin"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)->executable_path, "/bin/tmux");
  EXPECT_EQ((*outcome)->canonical_path, "/usr/bin/tmux");
  auto usr_bin = stat_of("/usr/bin");
  EXPECT_EQ((*outcome)->search_dir_identity.inode, static_cast<std::uint64_t>(usr_bin.st_ino));

  // Any other link still ends the search: one whose target others can
  // write, one in a directory others can write, one that is not root's.
  std::string shared = make_dir(tmp / "shared");
  make_file(shared + "/tmux", 0755);
  ::chmod(shared.c_str(), 0775);
  make_link(shared, tmp / "to-shared");
  std::string open_dir = make_dir(tmp / "open");
  ::chmod(open_dir.c_str(), 0777);
  make_link(good, open_dir + "/bin");
  std::vector<std::string> untrusted{tmp / "to-shared", open_dir + "/bin"};
  if (::geteuid() == 0) {
    make_link(good, tmp / "not-roots");
    ASSERT_EQ(::lchown((tmp / "not-roots").c_str(), 65534, 65534), 0);
    untrusted.push_back(tmp / "not-roots");
  }
  for (const auto& link : untrusted)
    EXPECT_EQ(error_of(router::pin_fixed_tmux(inputs(link + ":" + good))),
              "open fixed executable search directory: " + os_error(ENOTDIR))
        << link;
}

TEST_F(RouterSetupFixedTmux, TmuxTmpdirIsPinnedByItsCanonicalPath) {
  std::string sockets = make_dir(tmp / "sockets");
  make_link(sockets, tmp / "sockets-link");

  auto outcome = router::pin_fixed_tmux(inputs(good, tmp / "sockets-link"));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE((*outcome)->tmux_tmpdir);
  EXPECT_EQ((*outcome)->tmux_tmpdir->path, sockets);
  auto st = stat_of(sockets);
  EXPECT_EQ((*outcome)->tmux_tmpdir->identity.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ((*outcome)->tmux_tmpdir->identity.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ((*outcome)->tmux_tmpdir->identity.mode, static_cast<std::uint32_t>(st.st_mode));
}

TEST_F(RouterSetupFixedTmux, BadTmuxTmpdirIsRecorded) {
  make_file(tmp / "file", 0644);
  const std::string bounded = "TMUX_TMPDIR must be a bounded absolute directory";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", bounded},
      {"relative/tmp", bounded},
      {"/" + std::string(4096, 'z'), bounded},
      {tmp / "missing", "resolve TMUX_TMPDIR: " + os_error(ENOENT)},
      {tmp / "file", "open fixed executable search directory: " + os_error(ENOTDIR)},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(error_of(router::pin_fixed_tmux(inputs(good, value))), expected) << value;
  // Without a home nothing else is looked at.
  EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{std::nullopt, "relative", good, {}})),
            "cannot resolve effective-user home");
}

TEST_F(RouterSetupFixedTmux, HomeAnchorRefusesUnsafeHomes) {
  make_dir(tmp / "real-home");
  make_link(tmp / "real-home", tmp / "home-link");
  make_file(tmp / "file", 0644);
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "cannot resolve effective-user home"},
      {"", "effective-user home path is invalid"},
      {"relative/home", "effective-user home path is invalid"},
      {"/" + std::string(4096, 'h'), "effective-user home path is invalid"},
      {home + "/../home", "effective-user home path contains an unsafe component"},
      {tmp / "missing", "effective-user home component is unavailable"},
      {tmp / "home-link", "effective-user home component is unavailable"},
      {tmp / "file", "effective-user home component is unavailable"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{value, std::nullopt, good, {}})), expected)
        << value.value_or("(none)");

  // Trailing separators and "." segments are harmless.
  EXPECT_TRUE(router::pin_fixed_tmux(FixedTmuxInputs{home + "/./", std::nullopt, good, {}}));
}

TEST_F(RouterSetupFixedTmux, HomeOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  std::string other = make_dir(tmp / "other-home");
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(router::pin_fixed_tmux(FixedTmuxInputs{other, std::nullopt, good, {}})),
            "effective-user home is not a safe owned directory");
}

TEST_F(RouterSetupFixedTmux, HomeAnchorIsClosedWithTheLastHolder) {
  auto outcome = router::pin_fixed_tmux(inputs(good));
  ASSERT_TRUE(outcome) << outcome.error();
  int fd = (*outcome)->home_anchor.get();
  ASSERT_GE(::fcntl(fd, F_GETFD), 0);
  auto copy = *outcome;
  outcome = std::unexpected(std::string("replaced"));
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  copy.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(RouterSetupAgentWatcher, SourcesFollowThePinnedTmux) {
  router::FixedTmuxOutcome pinned = std::make_shared<const router::FixedTmux>();
  router::FixedTmuxOutcome failed = std::unexpected(std::string("cannot resolve effective-user home"));
  EXPECT_EQ(router::agent_watcher_source_mode(pinned).dump(),
            R"({"amp":"enabled","claude":"enabled","codex":"enabled","opencode":"unavailable-safe-sqlite-snapshot"})");
  EXPECT_EQ(router::agent_watcher_source_mode(failed).dump(),
            R"({"amp":"unavailable-authority","claude":"unavailable-authority","codex":"unavailable-authority",)"
            R"("opencode":"unavailable-safe-sqlite-snapshot"})");
}

// --------------------------------------------------------------- port probes

// The checks themselves are vorlith_pty's; the router keeps their outcome.
TEST(RouterSetupPortProbes, ProbeExecutablesMustBeSafeRegularFiles) {
  TempDir tmp;
  std::string ok = make_file(tmp / "ok", 0755);
  make_dir(tmp / "dir");
  const std::string unsafe = "fixed terminal probe executable is unsafe";
  auto both = router::pin_port_probes(ok, tmp / "owner-only");
  EXPECT_FALSE(both);
  make_file(tmp / "owner-only", 0700);
  both = router::pin_port_probes(ok, tmp / "owner-only");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ((*both)->ps.path, ok);
  EXPECT_EQ((*both)->lsof.path, tmp / "owner-only");
  EXPECT_EQ((*both)->lsof.mode, 0100700u);
  EXPECT_EQ(router::pin_port_probes(tmp / "missing", tmp / "dir").error(),
            "inspect fixed terminal probe executable: " + os_error(ENOENT));
  EXPECT_EQ(router::pin_port_probes(ok, tmp / "dir").error(), unsafe);
  EXPECT_EQ(router::pin_port_probes(make_file(tmp / "group-writable", 0775), ok).error(), unsafe);
}

}  // namespace
