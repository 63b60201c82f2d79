// vorlith-tests: one thread
// The Claude integration's primitives on explicit paths in a temporary
// directory: owned directories and files, compare-and-replace, the kept
// directories' re-check, the pinned executable and its bounded run, the
// hook script's text and the notification reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/profile.hpp"
#include "vorlith_cli_agents/claude.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace claude = vorlith_cli_agents::claude;
using K = claude::ClaudeHostErrorKind;
using namespace std::chrono_literals;

claude::UniqueFd open_dir(const std::string& path) {
  return claude::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void write(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  testkit::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

class ClaudePrimitives : public ::testing::Test {
 protected:
  vorlith_testkit::TempDir tmp{"vorlith-claude"};
  std::string dir = tmp.path().string();
};

TEST_F(ClaudePrimitives, ReadsAnOwnedFileUpToItsLimit) {
  write(dir + "/f", "12345");
  auto fd = open_dir(dir);
  auto read = claude::read_owned_file(fd.get(), "f", 5);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bytes, "12345");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/f").c_str(), &st), 0);
  EXPECT_EQ((*read)->identity, claude::file_identity_of(st));
  EXPECT_EQ((*read)->identity.mode, S_IFREG | 0600);
  EXPECT_EQ(claude::read_owned_file(fd.get(), "f", 4).error(), K::OutputLimit);
  auto absent = claude::read_owned_file(fd.get(), "missing", 5);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // A file whose size says nothing of its content: the bytes read count.
  auto proc = open_dir("/proc/self");
  EXPECT_EQ(claude::read_owned_file(proc.get(), "status", 10).error(), K::OutputLimit);
}

TEST_F(ClaudePrimitives, WhatIsNotPlainlyOwnedIsAConflict) {
  write(dir + "/target", "x");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  write(dir + "/shared", "x", 0664);
  fs::create_directory(dir + "/open");
  ::chmod((dir + "/open").c_str(), 0775);
  ASSERT_EQ(::symlink((dir + "/open").c_str(), (dir + "/dirlink").c_str()), 0);
  auto fd = open_dir(dir);
  EXPECT_EQ(claude::read_owned_file(fd.get(), "link", 10).error(), K::OwnershipConflict);
  EXPECT_EQ(claude::read_owned_file(fd.get(), "shared", 10).error(), K::OwnershipConflict);
  EXPECT_EQ(claude::read_owned_file(fd.get(), std::string_view("a\0b", 3), 10).error(), K::InvalidData);
  EXPECT_EQ(claude::open_owned_directory(fd.get(), "open").error(), K::OwnershipConflict);
  EXPECT_EQ(claude::open_owned_directory(fd.get(), "dirlink").error(), K::OwnershipConflict);
  EXPECT_EQ(claude::open_owned_directory(fd.get(), "target").error(), K::OwnershipConflict);
  EXPECT_EQ(claude::open_or_create_owned_directory(fd.get(), "open").error(), K::OwnershipConflict);

  auto made = claude::open_or_create_owned_directory(fd.get(), "fresh");
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(claude::open_or_create_owned_directory(fd.get(), "fresh"));
}

TEST_F(ClaudePrimitives, OpensPathsWithoutLinksOrDots) {
  fs::create_directories(dir + "/a/b");
  write(dir + "/a/b/file", "x");
  ASSERT_EQ(::symlink((dir + "/a").c_str(), (dir + "/l").c_str()), 0);
  EXPECT_TRUE(claude::open_directory_nofollow(dir + "/a/b"));
  EXPECT_EQ(claude::open_directory_nofollow(dir + "/l/b").error(), K::Unavailable);
  EXPECT_EQ(claude::open_directory_nofollow(dir + "/a/../a/b").error(), K::Unavailable);
  EXPECT_EQ(claude::open_directory_nofollow("a/b").error(), K::Unavailable);
  EXPECT_TRUE(claude::open_regular_file_nofollow(dir + "/a/b/file"));
  EXPECT_EQ(claude::open_regular_file_nofollow(dir + "/l/b/file").error(), K::Unavailable);
  EXPECT_EQ(claude::open_regular_file_nofollow(dir + "/a/b").error(), K::Unavailable);
}

TEST_F(ClaudePrimitives, ReplacesOnlyWhatItRead) {
  auto fd = open_dir(dir);
  auto no_temporaries = [&] {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".vorlith-")) return false;
    return true;
  };
  ASSERT_TRUE(claude::replace_owned_file(fd.get(), "s", "one", 0640, claude::ExpectAbsent{}));
  EXPECT_EQ(testkit::read_file(dir + "/s"), "one");
  EXPECT_EQ(fs::status(dir + "/s").permissions(), fs::perms(0640));
  EXPECT_EQ(claude::replace_owned_file(fd.get(), "s", "two", 0600, claude::ExpectAbsent{}).error(),
            K::OwnershipConflict);

  auto read = claude::read_owned_file(fd.get(), "s", 100);
  ASSERT_TRUE(read && *read);
  // Changed by somebody else between the read and the replacement.
  write(dir + "/s", "theirs", 0640);
  EXPECT_EQ(claude::replace_owned_file(fd.get(), "s", "two", 0600, (*read)->identity).error(), K::OwnershipConflict);
  EXPECT_EQ(testkit::read_file(dir + "/s"), "theirs");
  EXPECT_TRUE(no_temporaries());

  read = claude::read_owned_file(fd.get(), "s", 100);
  ASSERT_TRUE(claude::replace_owned_file(fd.get(), "s", "two", 0600, (*read)->identity));
  EXPECT_EQ(testkit::read_file(dir + "/s"), "two");
  // The replacement made a new inode: the old identity no longer matches.
  EXPECT_EQ(claude::replace_owned_file(fd.get(), "s", "three", 0600, (*read)->identity).error(), K::OwnershipConflict);
  fs::remove(dir + "/s");
  EXPECT_EQ(claude::verify_file_identity(fd.get(), "s", (*read)->identity).error(), K::OwnershipConflict);
  EXPECT_TRUE(claude::verify_file_identity(fd.get(), "s", claude::ExpectAbsent{}));
  EXPECT_TRUE(no_temporaries());
}

TEST_F(ClaudePrimitives, AKeptDirectoryIsRecheckedOnEveryUse) {
  auto make = [&] {
    fs::create_directory(dir + "/home");
    ::chmod((dir + "/home").c_str(), 0700);
  };
  make();
  fs::create_directory(dir + "/root");
  auto home = claude::open_directory_nofollow(dir + "/home");
  auto root = claude::open_directory_nofollow(dir + "/root");
  ASSERT_TRUE(home && root);
  auto identity = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return claude::DirectoryIdentity{st.st_dev, st.st_ino, st.st_uid, static_cast<std::uint16_t>(st.st_mode)};
  };
  auto home_identity = identity(home->get());
  auto root_identity = identity(root->get());
  claude::ClaudeHostAuthority authority(dir + "/home", dir + "/root", std::nullopt, home_identity, root_identity,
                                        std::move(*home), std::move(*root));
  EXPECT_TRUE(authority.reopen_home());
  fs::rename(dir + "/home", dir + "/moved");
  EXPECT_TRUE(authority.reopen_home());  // moved, still the same directory
  ::chmod((dir + "/moved").c_str(), 0770);
  EXPECT_EQ(authority.reopen_home().error(), K::OwnershipConflict);
  ::chmod((dir + "/moved").c_str(), 0700);
  EXPECT_TRUE(authority.reopen_home());
  fs::remove(dir + "/moved");
  make();
  EXPECT_EQ(authority.reopen_home().error(), K::OwnershipConflict);
  EXPECT_TRUE(authority.reopen_profile_root());
}

TEST_F(ClaudePrimitives, TheExecutableIsPinnedAtItsCanonicalPath) {
  if (fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude"))
    GTEST_SKIP() << "a system-wide claude is installed";
  std::string home = dir + "/home";
  fs::create_directories(home + "/.local/bin");
  fs::create_directories(home + "/versions");
  write(home + "/versions/1", "#!/bin/sh\necho one\n", 0755);
  write(home + "/versions/2", "#!/bin/sh\necho two\n", 0755);
  ASSERT_EQ(::symlink((home + "/versions/1").c_str(), (home + "/.local/bin/claude").c_str()), 0);
  auto executable = claude::find_claude_executable(home);
  ASSERT_TRUE(executable);
  EXPECT_EQ(executable->canonical_path, home + "/versions/1");
  std::atomic<bool> cancel{false};
  auto deadline = claude::Clock::now() + 60s;
  auto run = claude::claude_command_env(*executable, home, {}, deadline, cancel);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "one\n");
  EXPECT_EQ(run->wait_status, 0);

  // The link now names another version; the pinned file is still what runs.
  fs::remove(home + "/.local/bin/claude");
  ASSERT_EQ(::symlink((home + "/versions/2").c_str(), (home + "/.local/bin/claude").c_str()), 0);
  EXPECT_EQ(claude::claude_command_env(*executable, home, {}, deadline, cancel)->out, "one\n");
  // Replaced in place: no longer the pinned file.
  write(home + "/versions/1.new", "#!/bin/sh\necho one\n", 0755);
  fs::rename(home + "/versions/1.new", home + "/versions/1");
  EXPECT_EQ(claude::claude_command_env(*executable, home, {}, deadline, cancel).error(), K::Unavailable);

  ::chmod((home + "/versions/2").c_str(), 0775);
  EXPECT_FALSE(claude::find_claude_executable(home));
}

TEST_F(ClaudePrimitives, ARunIsBoundedAndSeesOnlyItsFourVariables) {
  std::string home = dir + "/home";
  fs::create_directories(home + "/.local/bin");
  std::string path = home + "/.local/bin/claude";
  write(path,
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  env) env | sort ;;\n"
        "  exact) head -c 262143 /dev/zero; head -c 1 /dev/zero >&2 ;;\n"
        "  over) head -c 262144 /dev/zero; head -c 1 /dev/zero >&2 ;;\n"
        "  fail) exit 3 ;;\n"
        "esac\n",
        0755);
  auto executable = claude::find_claude_executable(home);
  ASSERT_TRUE(executable);
  std::atomic<bool> cancel{false};
  auto deadline = claude::Clock::now() + 60s;
  auto env = claude::claude_command_env(*executable, home, {"env"}, deadline, cancel);
  ASSERT_TRUE(env);
  std::string expected = "HOME=" + home + "\nNO_COLOR=1\nPATH=" + claude::kRunPath + "\nPWD=" + fs::current_path().string() +
                         "\nTERM=dumb\n";
  EXPECT_EQ(env->out, expected);  // the shell adds PWD itself
  auto exact = claude::claude_command_env(*executable, home, {"exact"}, deadline, cancel);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->out.size() + exact->err.size(), claude::kRunOutputLimit);
  EXPECT_EQ(claude::claude_command_env(*executable, home, {"over"}, deadline, cancel).error(), K::OutputLimit);
  auto failed = claude::claude_command_env(*executable, home, {"fail"}, deadline, cancel);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(WIFEXITED(failed->wait_status) && WEXITSTATUS(failed->wait_status) == 3);
  cancel = true;
  EXPECT_EQ(claude::claude_command_env(*executable, home, {"env"}, deadline, cancel).error(), K::Deadline);
}

TEST(ClaudeHookText, TheScriptQuotesTheNotificationsPath) {
  auto script = claude::render_stop_hook_script("/Users/o'neil/p");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\nNOTIFICATIONS='/Users/o'\"'\"'neil/p/notifications'\n"), std::string::npos) << *script;
  EXPECT_FALSE(claude::render_stop_hook_script("/p/\xff"));
  EXPECT_EQ(claude::stop_hook_command("/a/b-c_d.e"), "/a/b-c_d.e/hooks/claude-stop-notify.sh");
  EXPECT_EQ(claude::stop_hook_command("/a b"), "'/a b/hooks/claude-stop-notify.sh'");
  EXPECT_EQ(claude::stop_hook_command("/a$b"), "'/a$b/hooks/claude-stop-notify.sh'");
  EXPECT_FALSE(claude::stop_hook_command("/p/\xff"));
}

TEST(ClaudeHookText, ReadsOnlyValidNotifications) {
  struct Case {
    std::string bytes;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"{\"tmux_session\":\"abc\",\"timestamp\":5}\n", "abc"},
      {" [\"a.b_c-d\", 7] ", "a.b_c-d"},
      {"{\"tmux_session\":\"" + std::string(768, 'a') + "\",\"timestamp\":5}", std::string(768, 'a')},
      {"{\"tmux_session\":\"" + std::string(769, 'a') + "\",\"timestamp\":5}", std::nullopt},
      {R"({"tmux_session":"a","timestamp":5,"x":1})", std::nullopt},
      {R"({"tmux_session":"a","timestamp":-5})", std::nullopt},
      {R"({"tmux_session":"a","timestamp":5.5})", std::nullopt},
      {R"({"tmux_session":"a","timestamp":"5"})", std::nullopt},
      {R"({"tmux_session":"a","tmux_session":"b","timestamp":5})", std::nullopt},
      {R"({"tmux_session":"a b","timestamp":5})", std::nullopt},
      {R"({"tmux_session":"","timestamp":5})", std::nullopt},
      {R"({"tmux_session":"a","timestamp":5} {})", std::nullopt},
      {R"(["a"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = claude::read_notification(c.bytes);
    EXPECT_EQ(n ? std::optional(n->tmux_session) : std::nullopt, c.session) << c.bytes.substr(0, 60);
  }
}

TEST(ClaudeHookText, VersionsAndSettingsText) {
  auto v = claude::parse_claude_version("  2.1.224 (Claude Code)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, 224u);
  EXPECT_TRUE(claude::parse_claude_version("+3.+0.1.9"));
  for (const char* bad : {"v2.1.224", "2.1", "2.x.3", "", "-2.1.3", "2..3"}) EXPECT_FALSE(claude::parse_claude_version(bad)) << bad;
  auto doc = nlohmann::json::parse(R"({"b":[1,2.5,{"d":1e300,"c":"é"}],"a":1,"a":2})");
  EXPECT_EQ(claude::settings_text(doc),
            "{\n  \"a\": 2,\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": \"é\",\n      \"d\": 1e300\n    }\n  ]\n}");
}

}  // namespace

// A test build that reaches the hook's install or removal in a home outside
// a temporary directory (the real user's) stops before it writes anything;
// a throwaway user's home under /tmp goes ahead.
TEST(ClaudeTestBuildGuard, TheHookIsNeverInstalledOrRemovedInARealHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto authority_in = [](std::string home) {
    return claude::ClaudeHostAuthority(std::move(home), "/tmp/profile", std::nullopt, {}, {}, claude::UniqueFd(),
                                       claude::UniqueFd());
  };
  std::atomic<bool> cancel{false};
  const auto deadline = claude::Clock::now() + 1min;
  for (auto operation : {claude::Operation::InstallHook, claude::Operation::RemoveHook}) {
    for (const char* home : {"/root", "/home/someone", "/tmpfoo/home", "/tmp"}) {
      SCOPED_TRACE(home);
      EXPECT_DEATH((void)claude::run_host_operation({.operation = operation}, authority_in(home), deadline, cancel),
                   "refuses to change the Claude settings of the home");
    }
  }
  // Inside /tmp the guard lets the operation run: it fails on the missing
  // directories instead.
  auto ran = claude::run_host_operation({.operation = claude::Operation::InstallHook},
                                        authority_in("/tmp/vorlith-no-such-home"), deadline, cancel);
  EXPECT_FALSE(ran);
}
