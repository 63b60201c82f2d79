// The Claude integration through the built host, run as a throwaway user
// made for this test program: the authority checks ownership against the
// effective user, so the host must not run as the root that owns the test's
// own files. The user's home holds the profile and a fake `claude`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "native_service_support.hpp"
#include "platform/process.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_testkit/throwaway_user.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a program to its end; its exit status.
int run(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt) {
  vorlith_platform::ProcessSpec spec;
  // The program name is copied out before the next line moves argv away, so the two lines cannot
  // change places. argv must hold at least the program: front() of an empty vector is undefined.
  spec.program = argv.front();
  spec.argv = std::move(argv);
  // No env and an empty env are different values here: the script test passes an empty list, which
  // is how it runs the script without VORLITH_TILE_ID.
  spec.env = std::move(env);
  vorlith_platform::RunLimits limits;
  limits.timeout = 60s;
  auto r = vorlith_platform::run_process(spec, limits);
  // When run_process yields no result the status is -1, so a caller that expects 0 fails on it as
  // it would on a nonzero exit.
  return r ? r->status : -1;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Uses lstat, so a link is described itself and not what it points to. If the call fails, the
// failure is recorded and a zeroed struct comes back; the caller goes on and compares with zeros.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The conflict test uses this same file name under another root to pose as another profile's hook,
// so a change here has to be made there too.
const std::string kScriptName = "claude-stop-notify.sh";

// Fixture for a host that runs as the throwaway user. The usual order in a test is SetUp, then
// files laid out with put() or fake_claude(), then start(), then call(). Tests with a case table
// run that round once per case, calling SetUp themselves. The members are public because the
// tables hold functions that take a ClaudeHost&, and C++ does not let a derived test class reach
// protected members through a reference to its base.
class ClaudeHost : public ::testing::Test {
 public:
  // Can be called again within a test to begin a new case. It does not end a running host, so the
  // loops reset the host first; otherwise the home would be emptied under a live process.
  void SetUp() override {
    user = &vorlith_testkit::ThrowawayUser::get(testkit::host_options().binary);
    // The skip comes before home is set and emptied: without a user there is no directory to
    // iterate.
    if (!user->made()) GTEST_SKIP() << "needs root to make a throwaway user";
    home = user->home();
    // The home is the user's for the whole program: start every test from
    // an empty one.
    for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
    set_root(home + "/data/profile");
  }

  // Has to be called before start(), which hands root to the host in the handshake. The
  // directories are made here so that they belong to the user and not to the root that runs the
  // test.
  void set_root(std::string r) {
    root = std::move(r);
    make_dirs(root);
  }

  // Directories owned by the user, 0700, made down from the home.
  void make_dirs(const std::string& path, mode_t mode = 0700) {
    fs::path p(path);
    fs::path at = p.root_path();
    for (const auto& part : p.relative_path()) {
      at /= part;
      // The parts down to the home are passed over by length alone, which works because the paths
      // given lie below the home. With home "/tmp/u" and path "/tmp/u/data/profile", "/tmp" and
      // "/tmp/u" are skipped, then "/tmp/u/data" and "/tmp/u/data/profile" are made.
      if (at.string().size() <= home.size()) continue;
      // A directory that already exists keeps its mode and owner, so the mode argument counts just
      // for those made by this call.
      if (!fs::exists(at)) {
        // The umask cuts the mode a new directory gets, so the mode is set explicitly afterwards,
        // and then the owner is changed from root to the user.
        fs::create_directory(at);
        ::chmod(at.c_str(), mode);
        ::lchown(at.c_str(), user->uid(), user->gid());
      }
    }
  }

  // Makes the missing parents as 0700 directories of the user, writes the bytes, then sets mode
  // and owner. Setting the mode by chmod keeps the umask out of it, which the 0666 case among the
  // planted files depends on.
  void put(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
    make_dirs(fs::path(path).parent_path().string());
    testkit::write_file(path, bytes);
    ::chmod(path.c_str(), mode);
    ::lchown(path.c_str(), user->uid(), user->gid());
  }

  // The tests call this before start(): an executable exchanged after the handshake is no longer
  // run, as a test further down shows.
  void fake_claude(std::string_view body) { put(home + "/.local/bin/claude", "#!/bin/sh\n" + std::string(body), 0755); }

  // The process started is setpriv, which drops to the user's ids and then runs the host in its
  // place. The handshake is part of starting, so a test can send its commands as soon as this
  // returns.
  void start(std::map<std::string, std::string> env = {}) {
    testkit::HostOptions o;
    o.binary = "/usr/bin/setpriv";
    o.args = user->setpriv_args();
    // The host binary comes after setpriv's own options, because setpriv takes the first argument
    // that is not an option as the program to run.
    o.args.push_back(user->host_binary());
    o.env = std::move(env);
    // try_emplace leaves a HOME the caller gave as it is; the tests that send the host to another
    // home rely on that.
    o.env.try_emplace("HOME", home);
    o.cwd = home;
    // The new process is created before the assignment destroys the old one. A test that starts a
    // second host resets the first beforehand, so that two hosts do not run on one profile.
    host = std::make_unique<testkit::HostProcess>(std::move(o));
    auto r = host->call("handshake", testkit::handshake_params(root));
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << host->stderr_text();
  }

  json call(std::string_view method, const json& params = json::object(), std::uint64_t deadline_ms = 60'000) {
    return host->call(method, params, deadline_ms);
  }

  // Builds the whole error object, so a comparison with it also fails on a changed message, a
  // changed retryable flag or an added field.
  static json error(const char* code, const char* message, bool retryable, const char* operation) {
    return {{"code", code}, {"message", message}, {"retryable", retryable}, {"details", {{"operation", operation}}}};
  }
  static json conflict(const char* operation) {
    return error("claude_host_ownership_conflict", "Claude integration refused a non-Vorlith-owned filesystem object",
                 false, operation);
  }
  static json output_limit(const char* operation) {
    return error("claude_host_output_limit", "Claude integration exceeded a safe output limit", false, operation);
  }

  // The settings lie under the home while the script and the notifications lie under root, so a
  // test can move either one without the other.
  std::string settings_path() const { return home + "/.claude/settings.json"; }
  std::string script_path() const { return root + "/hooks/" + kScriptName; }
  // The bare path is the right command just as long as root holds no character the shell treats
  // specially; the test with a space and a quote in its root builds the quoted form itself.
  std::string command() const { return root + "/hooks/" + kScriptName; }
  std::string notifications() const { return root + "/notifications"; }

  // The entry in the Stop list that install is expected to write. Key order does not matter in
  // comparisons, since a json object keeps its keys sorted.
  static json stop_entry(const std::string& command) {
    return {{"hooks", json::array({{{"command", command}, {"type", "command"}}})}, {"matcher", "*"}};
  }

  // Borrowed from ThrowawayUser::get and not owned by the fixture; one user serves the tests of
  // the program in turn.
  vorlith_testkit::ThrowawayUser* user = nullptr;
  std::string home, root;
  std::unique_ptr<testkit::HostProcess> host;
};

// ------------------------------------------------------------ the test home

// What lies below a directory: each entry's path, kind, size and
// modification time; "absent" when it does not exist.
std::string tree_state(const fs::path& dir) {
  // With an error code the walk ends at the first directory it cannot read instead of throwing.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "absent";
  // Directory order is unspecified, so the lines are sorted by the set; two calls on an unchanged
  // tree then give the same text.
  std::set<std::string> lines;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // An entry that vanished between the listing and the lstat is left out. Links are described
    // themselves and, by the iterator's default, not descended into.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The modification time is kept to the nanosecond, so a file rewritten with the same bytes and
    // size still shows as changed.
    lines.insert(it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A test build takes the integration's home from the test: the hook is
// installed and removed there, as whoever runs the tests, and the home of
// the user database is never touched.
TEST(ClaudeTestHome, TheHookGoesIntoTheTestsHomeAndNeverIntoTheUsers) {
  // Looked up in the user database and not in $HOME, since this is the home that must stay as it
  // was. The snapshot is taken before the host starts and compared as the last step.
  const fs::path real_home = ::getpwuid(::geteuid())->pw_dir;
  const std::string before = tree_state(real_home / ".claude");
  testkit::TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string root = dir.path() + "/data";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  // Declared before the host, so it ends the execution service the host
  // leaves for a later one once the host is gone: that service would
  // otherwise make the removed folder again and serve it for good.
  native_test::ServiceGuard end_services{root};

  // This test runs the host as whoever runs the test program, without the throwaway user, so it is
  // not skipped when root is missing.
  testkit::HostProcess host(testkit::host_options({{"VORLITH_TEST_CLAUDE_HOME", home}, {"HOME", home}}));
  ASSERT_EQ(host.call("handshake", testkit::handshake_params(root)).value("ok", false), true) << host.stderr_text();
  auto installed = host.call("claude_hook_install");
  ASSERT_EQ(installed.value("ok", false), true) << installed.dump() << host.stderr_text();
  const json settings = json::parse(testkit::read_file(home + "/.claude/settings.json"));
  // The command is used directly as a path below, which holds because the temporary root needs no
  // shell quoting.
  const std::string command = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
  EXPECT_TRUE(command.starts_with(root + "/")) << command;
  EXPECT_TRUE(fs::exists(command));
  auto removed = host.call("claude_hook_remove");
  ASSERT_EQ(removed.value("ok", false), true) << removed.dump();
  EXPECT_FALSE(fs::exists(command));
  EXPECT_EQ(json::parse(testkit::read_file(home + "/.claude/settings.json")),
            json({{"hooks", {{"Stop", json::array()}}}}));
  EXPECT_EQ(tree_state(real_home / ".claude"), before);
}

// ------------------------------------------------------------ install, remove

// Claude Code reads its settings in $HOME, as the transcript readers read
// its projects there: the hook goes there, not to the user database's home,
// and never through a link out of it.
TEST_F(ClaudeHost, TheHookGoesIntoTheHomeClaudeCodeReads) {
  const std::string elsewhere = home + "/elsewhere";
  make_dirs(elsewhere);
  start({{"HOME", elsewhere}});
  auto r = call("claude_hook_install");
  ASSERT_EQ(r["ok"], true) << r.dump() << host->stderr_text();
  const json settings = json::parse(testkit::read_file(elsewhere + "/.claude/settings.json"));
  EXPECT_EQ(settings, json({{"hooks", {{"Stop", json::array({stop_entry(command())})}}}}));
  EXPECT_FALSE(fs::exists(settings_path()));
  // The first host has to be gone before the second is started on the same root.
  host.reset();

  const std::string link = home + "/link";
  fs::create_symlink(elsewhere, link);
  ::lchown(link.c_str(), user->uid(), user->gid());
  // Clears what the first install wrote, so that the later check on this directory can tell
  // whether anything was written through the link.
  fs::remove_all(elsewhere + "/.claude");
  start({{"HOME", link}});
  r = call("claude_hook_install");
  // A HOME that is itself a link gives the unavailable error, while a link at .claude inside a
  // proper home gives the ownership conflict tested below.
  EXPECT_EQ(r["error"], error("claude_host_unavailable", "Claude integration authority is unavailable", false,
                              "install_hook"))
      << r.dump();
  EXPECT_FALSE(fs::exists(elsewhere + "/.claude"));
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ClaudeHost, InstallWritesTheScriptAndTheStopEntryOnceAndRemoveTakesThemAway) {
  start();
  auto r = call("claude_hook_install");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"], nullptr);

  std::string script = testkit::read_file(script_path());
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 12);
  // rfind with position 0 matches at the very start or not at all, so 0 means the script begins
  // with these two lines.
  EXPECT_EQ(script.rfind("#!/bin/bash\n# Vorlith-managed Claude Stop hook v1\n", 0), 0u);
  EXPECT_NE(script.find("NOTIFICATIONS='" + notifications() + "'\n"), std::string::npos);
  // The mask drops the file type bits from st_mode and leaves the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(lstat_of(script_path()).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(script_path()).st_uid, user->uid());
  EXPECT_EQ(lstat_of(home + "/.claude").st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(settings_path()).st_mode & 07777, 0600u);
  json settings = json::parse(testkit::read_file(settings_path()));
  EXPECT_EQ(settings, json({{"hooks", {{"Stop", json::array({stop_entry(command())})}}}}));
  std::string text = testkit::read_file(settings_path());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"hooks\": {"), std::string::npos) << text;

  // A second install must not touch files that are already right. An unchanged inode rules out
  // replacement by a rename, and an unchanged modification time rules out a write in place.
  auto script_before = lstat_of(script_path());
  auto settings_before = lstat_of(settings_path());
  ASSERT_EQ(call("claude_hook_install")["ok"], true);
  auto script_after = lstat_of(script_path());
  auto settings_after = lstat_of(settings_path());
  EXPECT_EQ(script_after.st_ino, script_before.st_ino);
  EXPECT_EQ(script_after.st_mtim.tv_nsec, script_before.st_mtim.tv_nsec);
  EXPECT_EQ(settings_after.st_ino, settings_before.st_ino);
  EXPECT_EQ(settings_after.st_mtim.tv_nsec, settings_before.st_mtim.tv_nsec);

  auto removed = call("claude_hook_remove");
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_FALSE(fs::exists(script_path()));
  EXPECT_TRUE(fs::is_directory(root + "/hooks"));
  // Empty containers stay.
  EXPECT_EQ(json::parse(testkit::read_file(settings_path())), json({{"hooks", {{"Stop", json::array()}}}}));
  // Removing twice succeeds: with no script and an empty Stop list there is nothing left to take
  // away, and that is not an error.
  EXPECT_EQ(call("claude_hook_remove")["ok"], true);
  EXPECT_EQ(call("claude_hook_install", {{"x", 1}})["error"]["code"], "invalid_params");
}

TEST_F(ClaudeHost, InstallKeepsTheUsersSettingsAndWritesThemSorted) {
  // The key "z" appears twice, and the later value 1.5 is the one kept. The nested keys are out of
  // order as well, to show that sorting reaches below the top level.
  put(settings_path(), R"({"z":1,"a":{"y":2,"b":3},"z":1.5})");
  start();
  ASSERT_EQ(call("claude_hook_install")["ok"], true);
  // Compared byte by byte: sorted keys, two spaces per level and no newline at the end.
  std::string expected = "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"hooks\": {\n    \"Stop\": [\n"
                         "      {\n        \"hooks\": [\n          {\n            \"command\": \"" +
                         command() +
                         "\",\n            \"type\": \"command\"\n          }\n        ],\n"
                         "        \"matcher\": \"*\"\n      }\n    ]\n  },\n  \"z\": 1.5\n}";
  EXPECT_EQ(testkit::read_file(settings_path()), expected);
}

TEST_F(ClaudeHost, SettingsOfAnotherShapeAreInvalidDataAndTheScriptStays) {
  // "hooks" is an array where an object is needed. The install fails and leaves the file's bytes
  // alone, yet the script is on disk afterwards.
  put(settings_path(), R"({"hooks":[]})");
  start();
  EXPECT_EQ(call("claude_hook_install")["error"],
            error("claude_host_invalid_data", "Claude integration data is outside the closed contract", false,
                  "install_hook"));
  EXPECT_TRUE(fs::exists(script_path()));
  EXPECT_EQ(testkit::read_file(settings_path()), R"({"hooks":[]})");
}

TEST_F(ClaudeHost, WhatTheHostDoesNotOwnIsAConflictAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(ClaudeHost&)> arrange;
  };
  const Case cases[] = {
      {"another profile's hook",
       [](ClaudeHost& t) {
         // The script's name is the host's own but the path is under another root, so the name
         // alone does not make an entry this profile's.
         json other = {{"hooks", {{"Stop", json::array({stop_entry("/elsewhere/hooks/claude-stop-notify.sh")})}}}};
         t.put(t.settings_path(), other.dump());
       }},
      {".claude a link",
       [](ClaudeHost& t) {
         // The target and the link both belong to the user, so what is refused is the link itself
         // and not a wrong owner.
         t.make_dirs(t.home + "/real-claude");
         ASSERT_EQ(::symlink((t.home + "/real-claude").c_str(), (t.home + "/.claude").c_str()), 0);
         ::lchown((t.home + "/.claude").c_str(), t.user->uid(), t.user->gid());
       }},
      {".claude group-writable", [](ClaudeHost& t) { t.make_dirs(t.home + "/.claude", 0775); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the home again, so that one case's .claude does not reach the next.
    SetUp();
    c.arrange(*this);
    // An absent file is recorded as an empty string, here and in the check after the call, so the
    // comparison also catches a settings file that the refused install created.
    std::string before = fs::exists(settings_path()) ? testkit::read_file(settings_path()) : "";
    start();
    EXPECT_EQ(call("claude_hook_install")["error"], conflict("install_hook"));
    EXPECT_EQ(fs::exists(settings_path()) ? testkit::read_file(settings_path()) : "", before);
    host.reset();
  }
}

TEST_F(ClaudeHost, RemoveTakesOnlyOurCommandOutOfASharedEntry) {
  // A hook of the user's in the same entry as the host's. Because it remains, the entry stays with
  // its matcher; in the install test, where the host's command was the sole one, the whole entry
  // goes.
  json mine = {{"command", "/usr/local/bin/notify-me"}, {"type", "command"}};
  json settings = {{"hooks",
                    {{"Stop", json::array({{{"hooks", json::array({mine, {{"command", command()}, {"type", "command"}}})},
                                            {"matcher", "*"}}})}}},
                   {"theme", "dark"}};
  put(settings_path(), settings.dump());
  // No install came before, so the script does not exist; remove still succeeds and cleans the
  // settings.
  start();
  ASSERT_EQ(call("claude_hook_remove")["ok"], true);
  json expected = {{"hooks", {{"Stop", json::array({{{"hooks", json::array({mine})}, {"matcher", "*"}}})}}},
                   {"theme", "dark"}};
  EXPECT_EQ(json::parse(testkit::read_file(settings_path())), expected);
}

TEST_F(ClaudeHost, AHandEditedScriptLosesItsEntryAndStays) {
  start();
  ASSERT_EQ(call("claude_hook_install")["ok"], true);
  // One added line is enough for the script to count as the user's. It is put back with mode 0700,
  // so the content is the difference and not the permissions.
  std::string edited = testkit::read_file(script_path()) + "echo mine\n";
  put(script_path(), edited, 0700);
  // The answer is an error although part of the work was done: the settings entry is gone, so
  // Claude Code no longer calls the script that was kept.
  EXPECT_EQ(call("claude_hook_remove")["error"], conflict("remove_hook"));
  EXPECT_EQ(testkit::read_file(script_path()), edited);
  EXPECT_EQ(json::parse(testkit::read_file(settings_path()))["hooks"]["Stop"], json::array());
}

// A root with a space would otherwise reach the shell Claude Code runs the
// command with as two words.
TEST_F(ClaudeHost, ARootWithAShellCharacterIsWrittenQuoted) {
  set_root(home + "/my data/it's/profile");
  start();
  ASSERT_EQ(call("claude_hook_install")["ok"], true);
  // Inside single quotes the shell cannot escape a quote, so the quoting is closed, a quote is
  // given in double quotes, and the single quotes are opened again: it's becomes 'it'"'"'s'.
  std::string quoted = "'" + home + "/my data/it'\"'\"'s/profile/hooks/" + kScriptName + "'";
  EXPECT_EQ(json::parse(testkit::read_file(settings_path()))["hooks"]["Stop"], json::array({stop_entry(quoted)}));
  // The command as the shell reads it runs the script.
  json settings = json::parse(testkit::read_file(settings_path()));
  std::string hook = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
  // The hook runs as the user and not as root, because the scan takes away a file owned by someone
  // else instead of reporting it.
  ASSERT_EQ(run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid()),
                 "--regid=" + std::to_string(user->gid()), "--clear-groups", "/bin/sh", "-c", hook},
                std::vector<std::string>{"VORLITH_TILE_ID=tile"}),
            0);
  auto scanned = call("claude_scan_notifications");
  ASSERT_EQ(scanned["result"].size(), 1u) << scanned.dump();
  EXPECT_EQ(scanned["result"][0]["tmux_session"], "tile");

  ASSERT_EQ(call("claude_hook_install")["ok"], true);  // recognised as ours
  ASSERT_EQ(call("claude_hook_remove")["ok"], true);
  EXPECT_EQ(json::parse(testkit::read_file(settings_path()))["hooks"]["Stop"], json::array());
  EXPECT_FALSE(fs::exists(script_path()));
}

// ------------------------------------------------------------ the script

TEST_F(ClaudeHost, TheScriptNamesItsFileAfterTheSanitisedTile) {
  start();
  ASSERT_EQ(call("claude_hook_install")["ok"], true);
  // The environment is given whole: whatever is not in the list is not set for the script.
  auto run_script = [&](std::vector<std::string> env) {
    return run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid()), "--regid=" + std::to_string(user->gid()),
                "--clear-groups", script_path()},
               env);
  };
  // The script reads the clock itself, so its timestamp is checked against the seconds just before
  // and just after the two runs.
  auto before = now_seconds();
  // The space and the slash are dropped from the tile, so "ab c/d" gives "abcd" and the name
  // cannot lead into another directory. The run without the variable gives "unknown".
  ASSERT_EQ(run_script({"VORLITH_TILE_ID=ab c/d"}), 0);
  ASSERT_EQ(run_script({}), 0);
  auto after = now_seconds();
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(notifications())) files[e.path().filename()] = e.path();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(lstat_of(notifications()).st_mode & 07777, 0700u);
  for (const auto& [name, path] : files) {
    // The name is the tile, the timestamp and a further part, joined by "_". For
    // "abcd_1700000000_x.json" the tile is "abcd", the rest starts after five characters, and the
    // number read is 1700000000. This works because neither expected tile contains "_".
    std::string tile = name.substr(0, name.find('_'));
    ASSERT_TRUE(tile == "abcd" || tile == "unknown") << name;
    std::string rest = name.substr(tile.size() + 1);
    std::int64_t ts = std::stoll(rest.substr(0, rest.find('_')));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    EXPECT_EQ(testkit::read_file(path),
              "{\"tmux_session\":\"" + tile + "\",\"timestamp\":" + std::to_string(ts) + "}\n");
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u);
  }
}

// ------------------------------------------------------------ scan

TEST_F(ClaudeHost, ScanReportsRecentNotificationsAndDeletesEveryJsonFile) {
  auto now = now_seconds();
  auto note = [](const char* tile, std::int64_t ts) {
    return "{\"tmux_session\":\"" + std::string(tile) + "\",\"timestamp\":" + std::to_string(ts) + "}\n";
  };
  // The window is 300 seconds: the ages 10 and 300 are reported and 301 is not. A time 120 seconds
  // ahead is not reported either, nor is an object with an extra key or an array in place of the
  // object.
  put(notifications() + "/a.json", note("recent", now - 10));
  put(notifications() + "/b.json", note("edge", now - 300));
  put(notifications() + "/c.json", note("old", now - 301));
  put(notifications() + "/d.json", note("future", now + 120));
  put(notifications() + "/e.json", R"({"tmux_session":"x","timestamp":1,"extra":1})");
  put(notifications() + "/f.json", R"(["pair", 5])");
  put(notifications() + "/.tile_1_2.tmp", "half written");
  start();
  auto r = call("claude_scan_notifications");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The clock may have moved a second between writing and scanning.
  json result = r["result"];
  ASSERT_GE(result.size(), 1u);
  EXPECT_EQ(result[0], json({{"timestamp", now - 10}, {"tmux_session", "recent"}}));
  // Exactly 300 seconds old is still reported, unless the clock moved on.
  if (now_seconds() == now) {
    // The clock is read after the scan. If it still shows the starting second, the scan saw an age
    // of exactly 300 and must have reported it.
    EXPECT_EQ(result.size(), 2u);
  }
  if (result.size() >= 2) {
    EXPECT_EQ(result[1], json({{"timestamp", now - 300}, {"tmux_session", "edge"}}));
  }
  // The upper bound holds whichever second the scan ran in, since time passing can only drop the
  // edge notification and not add one.
  EXPECT_LE(result.size(), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(notifications())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".tile_1_2.tmp"})) << "a hook may still be writing it";
  // A notification is handed out once: the first scan deleted the files it reported, so the second
  // finds none.
  EXPECT_EQ(call("claude_scan_notifications")["result"], json::array());
}

// Whatever else lies among the notifications, the scan reports the ones it
// can read and takes away each entry it would never accept: a link (never
// its target), a FIFO, a directory (one that holds something is set aside
// whole), a file another user owns, one others may write, one too long,
// and any name that is not a notification nor a hook's file in the making.
TEST_F(ClaudeHost, PlantedEntriesAreTakenAwayAndTheNotificationsStillReported) {
  auto now = now_seconds();
  auto note = [&](const char* tile) {
    return "{\"tmux_session\":\"" + std::string(tile) + "\",\"timestamp\":" + std::to_string(now) + "}";
  };
  const std::string dir = notifications();
  const std::string outside = home + "/target.json";
  put(outside, note("outside"));
  struct Planted {
    const char* name;
    std::function<void(const std::string&)> make;
    bool stays;
  };
  // lchown changes the link itself, so the link belongs to the user and is refused for being a
  // link, not for its owner.
  auto owned = [&](const std::string& path) { ::lchown(path.c_str(), user->uid(), user->gid()); };
  const Planted planted[] = {
      {"link.json", [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); owned(p); }, false},
      {"fifo.json", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); owned(p); }, false},
      {"empty.json", [&](const std::string& p) { make_dirs(p); }, false},
      {"full.json", [&](const std::string& p) { put(p + "/inside.json", note("inside")); }, false},
      {"others.json", [&](const std::string& p) { testkit::write_file(p, note("others")); }, false},
      {"writable.json", [&](const std::string& p) { put(p, note("writable"), 0666); }, false},
      {"long.json", [&](const std::string& p) { put(p, note("long") + std::string(4097, ' ')); }, false},
      {"keep.txt", [&](const std::string& p) { put(p, "not a notification"); }, false},
      {"folder", [&](const std::string& p) { put(p + "/file", "x"); }, false},
      {".t_1_2.tmp", [&](const std::string& p) { put(p, "being written"); }, true},
      {".t_1_3.tmp",
       [&](const std::string& p) {
         put(p, "left by a hook that died");
         // One second past the 300 that a hook's unfinished file is given. The time is set after
         // the write, because writing would bring it back to the present.
         struct timespec times[2] = {{now - 301, 0}, {now - 301, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       false},
  };
  // Some of the makers call symlink, mkfifo or write_file directly, and these do not create the
  // directory or give it to the user.
  make_dirs(dir);
  for (const auto& entry : planted) entry.make(dir + "/" + entry.name);
  // Apart from the dot files, the planted names sort between "a.json" and "z.json", so a scan in
  // name order that stopped at a planted entry would miss the last notification.
  put(dir + "/a.json", note("first"));
  put(dir + "/z.json", note("last"));
  start();

  auto r = call("claude_scan_notifications");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"], json::array({{{"timestamp", now}, {"tmux_session", "first"}},
                                      {{"timestamp", now}, {"tmux_session", "last"}}}));
  std::set<std::string> left, expected_left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
  for (const auto& entry : planted)
    if (entry.stays) expected_left.insert(entry.name);
  EXPECT_EQ(left, expected_left);
  EXPECT_EQ(testkit::read_file(outside), note("outside")) << "a link's target is never touched";
  std::set<std::string> aside;
  // Cuts the name at the first dot after its first character, so "full.json" with or without a
  // suffix gives "full". The directory that was empty is missing here: it was deleted, not set
  // aside.
  for (const auto& e : fs::directory_iterator(root + "/notifications-set-aside"))
    aside.insert(e.path().filename().string().substr(0, e.path().filename().string().find('.', 1)));
  EXPECT_EQ(aside, (std::set<std::string>{"folder", "full"}));
  EXPECT_EQ(call("claude_scan_notifications")["result"], json::array());
}

// A scan reads or takes away at most 256 entries and reports at most 128
// notifications; it answers with those and leaves the rest to the next.
TEST_F(ClaudeHost, AScanTakesABoundedShareAndLeavesTheRestToTheNext) {
  auto now = now_seconds();
  auto valid = [&](int i) {
    return "{\"tmux_session\":\"t" + std::to_string(i) + "\",\"timestamp\":" + std::to_string(now) + "}";
  };
  struct Case {
    const char* name;
    int valid_files;
    // "a-junk-" sorts before "n", so in name order these use up the scan's share before a
    // notification is reached.
    int junk_entries;  // named to come before the notifications
    std::vector<std::size_t> reported;  // per scan
  };
  // With 129 notifications the limit of 128 reported applies first, so one is left for the second
  // scan. With 300 other entries the first scan spends its 256 on them and reports nothing; the
  // second takes the remaining 44 and then both notifications.
  const Case cases[] = {
      {"129 notifications", 129, 0, {128, 1, 0}},
      {"300 other entries before 2 notifications", 2, 300, {0, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Adding 1000 keeps the numbers at four digits, so name order and number order agree.
    for (int i = 0; i < c.valid_files; ++i) put(notifications() + "/n" + std::to_string(1000 + i) + ".json", valid(i));
    for (int i = 0; i < c.junk_entries; ++i) put(notifications() + "/a-junk-" + std::to_string(1000 + i), "x");
    start();
    std::set<std::string> tiles;
    for (auto expected : c.reported) {
      auto r = call("claude_scan_notifications");
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["result"].size(), expected);
      // The set lives across the scans of a case, so a tile handed out again by a later scan fails
      // the insert.
      for (const auto& n : r["result"]) EXPECT_TRUE(tiles.insert(n["tmux_session"]).second) << "reported twice";
    }
    EXPECT_EQ(tiles.size(), static_cast<std::size_t>(c.valid_files));
    EXPECT_TRUE(fs::is_empty(notifications()));
    host.reset();
  }
}

// ------------------------------------------------------------ status

const char* kNotAvailable = "Claude Code is not available from a fixed executable location";

// The full expected answer. Passing nullptr for error or version gives JSON null, and sessions is
// an empty list, not null, when there are none to show.
json status(const json& error, bool installed, bool supported, const json& version, json sessions = json::array()) {
  return {{"error", error}, {"installed", installed}, {"sessions", sessions}, {"supported", supported},
          {"version", version}};
}

TEST_F(ClaudeHost, StatusWithoutAnExecutable) {
  start();
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", true}})["result"],
            status(kNotAvailable, false, false, nullptr)) << host->stderr_text();
  // includeSessions has no default and must be a boolean: leaving it out and giving the number 1
  // are both refused.
  EXPECT_EQ(call("claude_cross_session_status", json::object())["error"]["code"], "invalid_params");
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", 1}})["error"]["code"], "invalid_params");
}

TEST_F(ClaudeHost, StatusReadsTheVersionWithOnlyTheFourVariables) {
  struct Case {
    const char* version_line;
    json expected;
  };
  // 2.1.224 is supported and 2.1.223 is not, and a leading "v" makes even 2.1.300 unsupported,
  // though it is still reported as installed. The last case has the fake print its own environment
  // through the version line.
  const Case cases[] = {
      {"2.1.224 (Claude Code)", status(nullptr, true, true, "2.1.224 (Claude Code)")},
      {"2.1.223", status(nullptr, true, false, "2.1.223")},
      {"v2.1.300", status(nullptr, true, false, "v2.1.300")},
      {"2.1.224 key=${PROVIDER_API_KEY:-none} term=$TERM color=$NO_COLOR path=$PATH",
       status(nullptr, true, true,
              "2.1.224 key=none term=dumb color=1 path=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_line);
    SetUp();
    // The line is echoed in double quotes, so the fake's shell expands the variables in it and the
    // version string shows what the host passed on.
    fake_claude("echo \"" + std::string(c.version_line) + "\"\n");
    // The host itself is given a key. The fake prints "none" for it, which shows that the variable
    // did not reach the child.
    start({{"PROVIDER_API_KEY", "sk-secret"}});
    // Here the parameters are a positional array; the other status tests give them by name.
    EXPECT_EQ(call("claude_cross_session_status", json::array({false}))["result"], c.expected);
    host.reset();
  }
}

TEST_F(ClaudeHost, StatusListsSessionsWhenAskedAndTheirContractHolds) {
  fake_claude(R"(case "$1" in
  --version) echo 2.1.224 ;;
  agents) [ "$2 $3" = "--json --all" ] && cat "$HOME/sessions.json" ;;
esac
)");
  // The unknown field "other" is dropped and absent fields come out as null, so a session has the
  // same nine keys however little the program said about it.
  put(home + "/sessions.json", R"([{"id":"a","pid":12,"cwd":"/w","other":{"x":1}},{"name":null}])");
  start();
  json sessions = json::array(
      {{{"cwd", "/w"}, {"id", "a"}, {"kind", nullptr}, {"name", nullptr}, {"pid", 12}, {"sessionId", nullptr},
        {"state", nullptr}, {"status", nullptr}, {"waitingFor", nullptr}},
       {{"cwd", nullptr}, {"id", nullptr}, {"kind", nullptr}, {"name", nullptr}, {"pid", nullptr},
        {"sessionId", nullptr}, {"state", nullptr}, {"status", nullptr}, {"waitingFor", nullptr}}});
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", true}})["result"],
            status(nullptr, true, true, "2.1.224", sessions));
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", false}})["result"],
            status(nullptr, true, true, "2.1.224"));

  const char* kOutside = "Claude session inventory was outside the bounded contract";
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back({{"id", std::to_string(i)}});
  // Besides too many sessions these are a control character in a path, a negative pid, a key given
  // twice and two documents in one output. A repeated key is refused here, while in the user's
  // settings the later value wins.
  for (const std::string& bad : {many.dump(), std::string(R"([{"cwd":"a\tb"}])"), std::string(R"([{"pid":-1}])"),
                                 std::string(R"([{"id":"a","id":"b"}])"), std::string("[] []")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    // The fake reads the file anew on each call, so the one host can be used for the whole list.
    put(home + "/sessions.json", bad);
    // A bad inventory costs the sessions and sets the error, but the version check before it
    // stands: installed and supported stay true.
    EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", true}})["result"],
              status(kOutside, true, true, "2.1.224"));
  }
}

TEST_F(ClaudeHost, AVersionCheckThatHangsEndsAtTheCappedDeadline) {
  // exec puts the sleep in the shell's place, so the process the host started is itself the one
  // that hangs.
  fake_claude("exec sleep 100\n");
  start();
  // Asked for 60 seconds, the check must last at least 5 and end well before 60; asked for 1
  // second, the shorter deadline counts.
  for (auto [deadline_ms, at_least] : {std::pair{60'000u, 5s}, std::pair{1'000u, 1s}}) {
    auto began = std::chrono::steady_clock::now();
    auto r = call("claude_cross_session_status", {{"includeSessions", false}}, deadline_ms);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r["result"], status("Claude Code version check failed: timed out or was cancelled", true, false,
                                  nullptr));
    EXPECT_GE(took, at_least);
    EXPECT_LT(took, 60s);  // the 60 s asked for were capped
  }
}

TEST_F(ClaudeHost, TooMuchOutputEndsTheRun) {
  // tr turns the zero bytes into letters, so the output is plain text and its length is what ends
  // the run.
  fake_claude("head -c 262145 /dev/zero | tr '\\0' a\n");
  start();
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", false}})["result"],
            status("Claude Code version check failed: exceeded an output limit", true, false, nullptr));
}

TEST_F(ClaudeHost, ABackgroundChildHoldingTheOutputIsKilledWithTheGroup) {
  // The sleep inherits the script's output, which therefore stays open after the script has ended.
  // Its pid is written before the version is printed, so the file is complete once the answer
  // arrives.
  fake_claude("sleep 100 &\necho $! > \"$HOME/sleep.pid\"\necho 2.1.224\n");
  start();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", false}})["result"],
            status(nullptr, true, true, "2.1.224"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 50s);  // the sleep would hold it 100 s
  pid_t sleeper = std::stoi(testkit::read_file(home + "/sleep.pid"));
  // SIGKILL was sent to the group before the answer; the sleeper ends (or
  // is already gone) the moment it is scheduled.
  vorlith_platform::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0U)));
  // A pidfd becomes readable when its process ends, so the poll waits for the exit without being
  // the parent. If no pidfd could be opened, the process must already be gone, which is ESRCH.
  if (exited) {
    pollfd fd{exited.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 60'000), 1) << "the background child is still running";
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(ClaudeHost, AnExecutableReplacedAfterTheHandshakeIsNotRun) {
  fake_claude("echo 2.1.224\n");
  start();
  // Shows that the first executable was accepted, so the refusal after the exchange is due to the
  // exchange.
  ASSERT_EQ(call("claude_cross_session_status", {{"includeSessions", false}})["result"]["installed"], true);
  std::string path = home + "/.local/bin/claude";
  put(path + ".new", "#!/bin/sh\necho 9.9.9\n", 0755);
  // The rename puts a different file at the same path in one step. The host answers that none is
  // available rather than running the new one and reporting 9.9.9.
  fs::rename(path + ".new", path);
  EXPECT_EQ(call("claude_cross_session_status", {{"includeSessions", false}})["result"],
            status(kNotAvailable, false, false, nullptr));
}

TEST_F(ClaudeHost, AThirdCallWhileTwoRunIsBusy) {
  // Each version check waits for the test to let it go.
  fake_claude("while [ ! -e \"$HOME/release\" ]; do sleep 0.02; done\necho 2.1.224\n");
  start();
  // send_request returns without waiting for the answer, so this call stays open, held by the
  // missing release file, while the next ones are sent.
  auto first = host->send_request("claude_cross_session_status", {{"includeSessions", false}}, 60'000);
  // A different command from the first, so the limit of two is shared by the integration's
  // commands and not counted for each one.
  auto second = host->send_request("claude_hook_install", json::object(), 60'000);
  // Busy before its params are read.
  auto third = call("claude_scan_notifications", {{"bad", 1}});
  // This error is retryable and names "claude_host" as its operation instead of the scan. The bad
  // parameter sent with it would otherwise have given invalid_params.
  EXPECT_EQ(third["error"], error("claude_host_busy", "Too many Claude integration operations are in progress", true,
                                  "claude_host"));
  // Has to come before waiting for the first answer, because the fake loops until this file
  // exists.
  put(home + "/release", "");
  // The answers are fetched by request id, so the test does not depend on which of the two calls
  // finishes first.
  auto a = host->response_for(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json["result"], status(nullptr, true, true, "2.1.224"));
  auto b = host->response_for(second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->json["ok"], true) << b->payload;
}

}  // namespace
