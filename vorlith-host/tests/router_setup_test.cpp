// vorlith-tests: one thread
// The router's construction checks against real files: temporary trees of
// directories, executables, links and permission bits, a fake tmux found
// through a PATH the test chooses, and "which" run as a real process. The
// team authority's own checks are tested with vorlith_team.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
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
  // Never destroyed: a thread the code under test left running may still
  // log while the program's statics are torn down at exit.
  static CapturedLog& log = *new CapturedLog;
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

// ------------------------------------------------------------ agent watcher

TEST(RouterSetupAgentWatcher, SourcesFollowTheTeamAuthority) {
  // An authority without tmux still enables them: only a failure to build
  // it does not.
  router::TeamAuthorityOutcome pinned = std::make_shared<const vorlith_team::TeamAuthority>();
  router::TeamAuthorityOutcome failed = std::unexpected(std::string("cannot resolve effective-user home"));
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
