// Team discovery against a real tmux server of the test's own (a private
// TMUX_TMPDIR) and team files in a temporary home, read through the
// authority the host builds at start.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/teams.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_testkit::kLongWait;
using vorlith_team::TeamConfig;
using vorlith_team::TeamMember;
using vorlith_team::TmuxPaneIndex;
namespace discovery = vorlith_team::discovery;

// Checks team discovery, which joins a listing of tmux panes with the config.json files under a
// home directory and keeps the members whose pane is live. The plain tests feed the parser, the
// liveness rule, the validator and the encoder with values built in memory. The fixture tests go
// the whole way: a session is started to get a real pane id, the id is written into a config, and
// detect() reads both back through the authority built in SetUp. Sessions and files meet only
// through the fixture's two temporary directories, so the session has to exist before a config can
// name its pane. File times matter as well, because a config is compared with the creation time of
// the session.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-teams-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it holds
    // the real name only after the call succeeds. On failure path_ stays empty.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    // Links inside the tree are removed as links, and their targets are left alone.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on file before a
  // caller goes on to set the modification time. A later write would move that time again.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a file's modification time to `seconds` since the epoch.
void set_mtime(const fs::path& path, std::time_t seconds) {
  // The first entry is the access time and the second the modification time, both in whole seconds
  // with no nanoseconds.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::time_t now_seconds() { return std::time(nullptr); }

// The agent id is the name with a fixed suffix, so "lead" gives "lead@team" whatever team the
// member is put in. The defaults describe a member that counts as live if its pane does.
json member(std::string name, std::string pane, bool active = true, std::string backend = "tmux") {
  return {{"agentId", name + "@team"}, {"name", name},       {"tmuxPaneId", pane}, {"color", "blue"},
          {"backendType", backend},    {"isActive", active}, {"cwd", "/work"}};
}

// A tmux server on a socket of the test's own and a home holding
// .claude/teams, with the authority the host would build for them.
class TeamDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".claude" / "teams");
    // The lookup answers three names and reports others as unset, so a tmux session or a home
    // directory of the person running the tests does not reach the authority.
    auto built = discovery::build_team_authority([this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home_.path().string();
      if (name == "TMUX_TMPDIR") return sockets_.path().string();
      if (name == "PATH") return "/usr/bin:/bin";
      return std::nullopt;
    });
    // The error has to be ruled out before the result is dereferenced. A fatal failure in SetUp
    // also keeps the test body from running with a null authority_.
    ASSERT_TRUE(built) << built.error();
    authority_ = *built;
  }
  // The body runs before the members are destroyed, so the socket directory is still there for
  // kill-server to find the server. A test that started no server gets a non-zero status here,
  // which is ignored; only a tmux that cannot be run counts as a failure.
  ~TeamDiscovery() override { (void)tmux({"kill-server"}); }

  vorlith_platform::RunResult tmux(std::vector<std::string> args) {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/usr/bin/tmux";
    launch.argv = {"tmux"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    // The same HOME and TMUX_TMPDIR as in SetUp, so these commands and the authority under test
    // talk to one server. TMUX is not in the list, so an outer session is not picked up.
    launch.env = std::vector<std::string>{"HOME=" + home_.path().string(), "TMUX_TMPDIR=" + sockets_.path().string(),
                                        "PATH=/usr/bin:/bin"};
    auto run = vorlith_platform::run_process(launch, {.timeout = kLongWait});
    EXPECT_TRUE(run.has_value());
    // A run that gave no result becomes status -1, so a caller that checks for 0 fails instead of
    // reading an absent value.
    return run.value_or(vorlith_platform::RunResult{.status = -1});
  }

  // A new detached session; its one pane's id.
  std::string new_session(const std::string& name) {
    // -P with this format makes tmux print the id of the new pane, such as "%0" and a newline. The
    // sleep keeps the pane open while the test runs; a command that ended would take its pane with
    // it.
    auto run = tmux({"new-session", "-d", "-s", name, "-P", "-F", "#{pane_id}", "sleep 600"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string pane = run.out;
    while (!pane.empty() && pane.back() == '\n') pane.pop_back();
    return pane;
  }

  fs::path teams() const { return home_.path() / ".claude" / "teams"; }

  // A team directory holding `config` as config.json, made older than any
  // live session unless `modified` says otherwise.
  void write_team(const std::string& dir, const json& config, std::optional<std::time_t> modified = std::nullopt) {
    write_file(teams() / dir / "config.json", config.dump());
    // The default time is an hour ahead, which makes the config newer than a session started by
    // the test, as liveness requires. It is set after the write because writing stamps the file
    // with the current time.
    set_mtime(teams() / dir / "config.json", modified.value_or(now_seconds() + 3600));
  }

  std::expected<std::vector<TeamConfig>, std::string> detect(std::chrono::milliseconds within = kLongWait) {
    // The budget becomes an absolute deadline at the moment of the call, so a second detect() in
    // the same test starts with a full budget again.
    return discovery::detect_claude_teams(*authority_, vorlith_team::Clock::now() + within);
  }

  // Keeps the order of the result, so comparing the names also checks the sorting.
  std::vector<std::string> names_of(const std::vector<TeamConfig>& teams) {
    std::vector<std::string> names;
    for (const auto& t : teams) names.push_back(t.name);
    return names;
  }

  // Destroyed in reverse order: the fixture lets go of authority_ first, and the directories it
  // was built over are removed after that.
  TempDir home_, sockets_;
  std::shared_ptr<const vorlith_team::TeamAuthority> authority_;
};

// ------------------------------------------------------------ pane index

TEST(TmuxPaneIndex, ReadsIdsAndCreationTimes) {
  // Seven lines give six entries, because the second %1 replaces the first. A carriage return
  // before the newline is dropped, and a signed number is read with its sign. A time that is
  // missing, empty or not a number leaves the pane listed with an unknown time and does not spoil
  // the listing.
  auto index = discovery::parse_tmux_pane_index("%1 1700000000\r\n%2 abc\n%3\n%4 -5\n%5 +7\n%1 1700000001\n%6 ");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, (TmuxPaneIndex{{"%1", 1700000001},
                                   {"%2", std::nullopt},
                                   {"%3", std::nullopt},
                                   {"%4", -5},
                                   {"%5", 7},
                                   {"%6", std::nullopt}}));
  // Empty output is a valid listing of no panes, unlike an empty line between two panes, which is
  // refused below.
  EXPECT_EQ(discovery::parse_tmux_pane_index("")->size(), 0u);
}

TEST(TmuxPaneIndex, RefusesWhatIsNotAPaneListing) {
  // One bad line refuses the whole listing. The time field is forgiving about "abc", but a byte
  // that is not UTF-8 is an error there too, with a message of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"%", "tmux pane output is invalid"},
      {"1 100", "tmux pane output is invalid"},
      {"%1 100\n\n%2 100", "tmux pane output is invalid"},
      {"%1x 100", "tmux pane output is invalid"},
      {"%" + std::string(21, '1'), "tmux pane output is invalid"},
      {"%1 \xff", "tmux pane output is not UTF-8"},
  };
  for (const auto& [output, error] : cases) {
    auto index = discovery::parse_tmux_pane_index(output);
    ASSERT_FALSE(index) << output;
    EXPECT_EQ(index.error(), error) << output;
  }
  // Twenty digits pass and twenty-one do not. Twenty ones are already more than
  // 9223372036854775807, so a parser that read the id into a signed 64-bit number would wrongly
  // refuse this one.
  EXPECT_TRUE(discovery::parse_tmux_pane_index("%" + std::string(20, '1')));
}

TEST(TmuxPaneIndex, HoldsAtMost1024Panes) {
  std::string output;
  for (int i = 0; i < 1024; ++i) output += "%" + std::to_string(i) + " 1\n";
  output += "%5 2\n";  // a repeated id is no new pane
  auto full = discovery::parse_tmux_pane_index(output);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 1024u);
  // The ids %0 to %1023 fill the index and the repeated %5 only replaces its time. %1024 is the
  // 1025th distinct id, and it turns the whole result into an error, not a shortened list.
  auto over = discovery::parse_tmux_pane_index(output + "%1024 1\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "tmux pane result exceeds the item limit");
}

// ------------------------------------------------------------ liveness

TEST(LiveMember, NeedsAnActiveTmuxMemberInAPaneNotNewerThanTheConfig) {
  // The cases below use a config time of 100, so these panes are exactly as old as the config, of
  // unknown age, and one second newer.
  const TmuxPaneIndex panes{{"%1", 100}, {"%2", std::nullopt}, {"%3", 101}};
  // Sets only the three fields that decide liveness; the others keep their defaults.
  auto make = [](std::string pane, bool active = true, std::string backend = "tmux") {
    TeamMember m;
    m.tmuxPaneId = std::move(pane);
    m.isActive = active;
    m.backendType = std::move(backend);
    return m;
  };
  struct Case {
    TeamMember member;
    bool live;
  };
  const Case cases[] = {
      {make("%1"), true},                   // session as old as the config
      {make("%2"), true},                   // creation time unknown
      {make("%3"), false},                  // session newer than the config
      {make("%4"), false},                  // no such pane
      {make("%1", false), false},           // not active
      {make("%1", true, "in-process"), false},
      {make("%1", true, "Tmux"), false},
      {make("%"), false},
      {make("1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::is_live_member(panes, 100, c.member), c.live) << c.member.tmuxPaneId;

  TeamConfig team;
  team.members = {make("%4"), make("%2"), make("%1", false), make("%1")};
  // The filter works on the team in place and keeps the order of those that stay. %4 has no pane
  // and the first %1 is inactive, while the second %1 stays: the decision is made for each member,
  // not for each pane.
  discovery::retain_live_members(panes, 100, team);
  ASSERT_EQ(team.members.size(), 2u);
  EXPECT_EQ(team.members[0].tmuxPaneId, "%2");
  EXPECT_EQ(team.members[1].tmuxPaneId, "%1");
}

// ------------------------------------------------------------ validation

TEST(TeamConfigValidation, BoundsNamesAndControlCharacters) {
  // A config that passes validation, with one member whose texts are left at their defaults. Each
  // case changes one thing in a fresh copy, so a refusal can be put down to that change.
  auto base = [] {
    TeamConfig c;
    c.name = "alpha";
    c.members.resize(1);
    return c;
  };
  struct Case {
    const char* what;
    void (*change)(TeamConfig&);
    bool valid;
  };
  // Lengths are counted in bytes and the stated maximum itself is allowed, as with 16384 and 16385
  // for the description. Line feed, tab and DEL are refused as control characters, but bytes above
  // 0x7f pass when they form UTF-8 text.
  const Case cases[] = {
      {"plain", [](TeamConfig&) {}, true},
      {"other name", [](TeamConfig& c) { c.name = "beta"; }, false},
      {"description of 16384 bytes", [](TeamConfig& c) { c.description.assign(16384, 'd'); }, true},
      {"description of 16385 bytes", [](TeamConfig& c) { c.description.assign(16385, 'd'); }, false},
      {"line feed in description", [](TeamConfig& c) { c.description = "a\nb"; }, false},
      {"DEL in lead id", [](TeamConfig& c) { c.leadAgentId = "a\x7f"; }, false},
      {"lead id of 513 bytes", [](TeamConfig& c) { c.leadAgentId.assign(513, 'l'); }, false},
      {"non-ASCII text", [](TeamConfig& c) { c.description = "caf\xc3\xa9 \xe2\x80\x94"; }, true},
      {"128 members", [](TeamConfig& c) { c.members.resize(128); }, true},
      {"129 members", [](TeamConfig& c) { c.members.resize(129); }, false},
      {"agent id of 513 bytes", [](TeamConfig& c) { c.members[0].agentId.assign(513, 'a'); }, false},
      {"member name of 512 bytes", [](TeamConfig& c) { c.members[0].name.assign(512, 'n'); }, true},
      {"pane id of 65 bytes", [](TeamConfig& c) { c.members[0].tmuxPaneId.assign(65, '1'); }, false},
      {"colour of 65 bytes", [](TeamConfig& c) { c.members[0].color.assign(65, 'c'); }, false},
      {"backend of 65 bytes", [](TeamConfig& c) { c.members[0].backendType.assign(65, 'b'); }, false},
      {"cwd of 4096 bytes", [](TeamConfig& c) { c.members[0].cwd.assign(4096, '/'); }, true},
      {"cwd of 4097 bytes", [](TeamConfig& c) { c.members[0].cwd.assign(4097, '/'); }, false},
      {"tab in member name", [](TeamConfig& c) { c.members[0].name = "a\tb"; }, false},
  };
  for (const auto& c : cases) {
    auto config = base();
    c.change(config);
    // The second argument stands for the directory the config was found in. The name inside has to
    // equal it, which is why "beta" fails.
    EXPECT_EQ(discovery::validate_team_config(config, "alpha"), c.valid) << c.what;
  }
  TeamConfig dots;
  dots.name = "a..b";
  // Both names agree here, so the refusal cannot come from a mismatch between them.
  EXPECT_FALSE(discovery::validate_team_config(dots, "a..b"));
}

// ------------------------------------------------------------ discovery

TEST_F(TeamDiscovery, WithoutATmuxServerNothingIsListedEvenWithTeamFiles) {
  // No session is started, so no server listens in the private socket directory. That counts as a
  // successful run with no teams, not as an error.
  write_team("alpha", {{"name", "alpha"}, {"members", {member("lead", "%0")}}});
  auto teams = detect();
  ASSERT_TRUE(teams) << teams.error();
  EXPECT_TRUE(teams->empty());
}

TEST_F(TeamDiscovery, WithoutTmuxAtStartNothingIsListed) {
  std::string pane = new_session("work");
  write_team("alpha", {{"name", "alpha"}, {"members", {member("lead", pane)}}});
  // The session and the config would make alpha live, so only the missing tmux can empty the
  // result. The authority is shared as const, hence the change is made to a copy.
  auto no_tmux = std::make_shared<vorlith_team::TeamAuthority>(*authority_);
  no_tmux->tmux.reset();
  auto teams = discovery::detect_claude_teams(*no_tmux, vorlith_team::Clock::now() + kLongWait);
  ASSERT_TRUE(teams) << teams.error();
  EXPECT_TRUE(teams->empty());
}

TEST_F(TeamDiscovery, KeepsLiveMembersOfTeamsSortedByName) {
  std::string p1 = new_session("one");
  std::string p2 = new_session("two");
  // Written out of order: the result is sorted whatever the directory says.
  write_team("zeta", {{"name", "zeta"}, {"members", {member("z", p2)}}});
  // Only lead and second qualify. The others are inactive, run on another backend, or give a pane
  // id that is a bare "%", lacks its "%", or is not in the listing. Several of them use p2 as
  // second does, so it is not the pane that rules them out.
  write_team("alpha", {{"name", "alpha"},
                       {"description", "the first"},
                       {"leadAgentId", "lead@alpha"},
                       {"members",
                        {member("lead", p1), member("idle", p2, false), member("inproc", p2, true, "in-process"),
                         member("bare", "%"), member("nopercent", p2.substr(1)), member("gone", "%99999"),
                         member("second", p2)}}});
  // A team left with no live member is dropped altogether, not returned empty.
  write_team("empty", {{"name", "empty"}, {"members", {member("idle", p1, false)}}});
  auto teams = detect();
  ASSERT_TRUE(teams) << teams.error();
  ASSERT_EQ(names_of(*teams), (std::vector<std::string>{"alpha", "zeta"}));
  const auto& alpha = (*teams)[0];
  EXPECT_EQ(alpha.description, "the first");
  EXPECT_EQ(alpha.leadAgentId, "lead@alpha");
  ASSERT_EQ(alpha.members.size(), 2u);
  EXPECT_EQ(alpha.members[0].name, "lead");
  // This id comes from the member entry and leadAgentId from the team's own field; the two differ
  // here and each is passed on as written.
  EXPECT_EQ(alpha.members[0].agentId, "lead@team");
  EXPECT_EQ(alpha.members[0].tmuxPaneId, p1);
  EXPECT_EQ(alpha.members[0].color, "blue");
  EXPECT_EQ(alpha.members[0].cwd, "/work");
  EXPECT_EQ(alpha.members[1].name, "second");
}

TEST_F(TeamDiscovery, LeavesOutAMemberWhoseSessionIsNewerThanTheConfig) {
  std::string pane = new_session("work");
  // Both configs name the same pane and differ in their time alone. This one is an hour older than
  // the session, so its pane id may have been given out again since it was written.
  write_team("stale", {{"name", "stale"}, {"members", {member("m", pane)}}}, now_seconds() - 3600);
  write_team("fresh", {{"name", "fresh"}, {"members", {member("m", pane)}}});
  auto teams = detect();
  ASSERT_TRUE(teams) << teams.error();
  EXPECT_EQ(names_of(*teams), std::vector<std::string>{"fresh"});
}

// All the files are read in one run, so the test also shows that an unusable config costs only its
// own team and does not stop the rest.
TEST_F(TeamDiscovery, ReadsConfigsAsGenericJsonAndSkipsTheUnusable) {
  std::string pane = new_session("work");
  const std::string live = member("m", pane).dump();
  // Each key is the directory name, which the config's name has to match. Of two equal keys the
  // last one counts, so "repeated" passes although "other" comes first. An array is read by
  // position: name, description, lead id, members, with nothing after them; a member array follows
  // the order of the member's fields. For depth the outer object is one level, so 127 brackets
  // inside it make 128 and are read, while 128 make 129 and are not.
  const std::map<std::string, std::string> files = {
      {"unknown-key", R"({"name":"unknown-key","extra":{"deep":[1]},"members":[)" + live + "]}"},
      {"repeated", R"({"name":"other","members":[)" + live + R"(],"name":"repeated"})"},
      {"array-form", R"(["array-form","","",[)" + live + "]]"},
      {"deep", R"({"name":"deep","members":[)" + live + R"(],"x":)" + std::string(127, '[') +
                   std::string(127, ']') + "}"},  // 128 levels
      {"member-array", R"({"name":"member-array","members":[["a","m",")" + pane + R"(","","tmux",true,"/"]]})"},
      // Skipped with a warning each:
      {"wrong-type", R"({"name":"wrong-type","members":[{"isActive":"true","backendType":"tmux","tmuxPaneId":")" +
                         pane + R"("}]})"},
      {"null-text", R"({"name":"null-text","description":null,"members":[)" + live + "]}"},
      {"long-array", R"(["long-array","","",[)" + live + "],1]"},
      {"renamed", R"({"name":"other","members":[)" + live + "]}"},
      {"line-feed", R"({"name":"line-feed","description":"a\nb","members":[)" + live + "]}"},
      {"malformed", R"({"name":"malformed","members":[)" + live + "]"},
      {"trailing", R"({"name":"trailing","members":[)" + live + "]} x"},
      {"too-deep", R"({"name":"too-deep","members":[)" + live + R"(],"x":)" + std::string(128, '[') +
                       std::string(128, ']') + "}"},  // 129 levels
      {"not-utf8", "{\"name\":\"not-utf8\",\"description\":\"\xff\",\"members\":[" + live + "]}"},
  };
  for (const auto& [dir, text] : files) {
    write_file(teams() / dir / "config.json", text);
    set_mtime(teams() / dir / "config.json", now_seconds() + 3600);
  }
  // A directory without a config.json is passed over.
  fs::create_directories(teams() / "no-config");
  auto teams_found = detect();
  ASSERT_TRUE(teams_found) << teams_found.error();
  EXPECT_EQ(names_of(*teams_found),
            (std::vector<std::string>{"array-form", "deep", "member-array", "repeated", "unknown-key"}));
}

TEST_F(TeamDiscovery, MissingClaudeDirectoriesGiveNothing) {
  // The running session gives tmux a pane to list, so the empty results below come from the
  // missing directories and not from a missing server.
  new_session("work");
  fs::remove_all(teams());
  auto without_teams = detect();
  ASSERT_TRUE(without_teams) << without_teams.error();
  EXPECT_TRUE(without_teams->empty());
  fs::remove_all(home_.path() / ".claude");
  auto without_claude = detect();
  ASSERT_TRUE(without_claude) << without_claude.error();
  EXPECT_TRUE(without_claude->empty());
}

// Entries that end the whole run rather than being skipped; none of them
// may be followed or waited on.
TEST_F(TeamDiscovery, EntriesThatAreNotPlainTeamFilesEndDiscovery) {
  std::string pane = new_session("work");
  // Apart from its place in the tree this config is a live team, so a link that was followed would
  // show up as team "t" instead of an error.
  const std::string valid = json{{"name", "t"}, {"members", {member("m", pane)}}}.dump();
  struct Case {
    const char* what;
    std::function<void(const fs::path& team)> make;
    std::string error_prefix;
  };
  // The oversized case pads a valid config with spaces, which JSON allows after the value, so size
  // is the only thing wrong with it.
  const Case cases[] = {
      {"a plain file among the teams", [](const fs::path& team) { write_file(team, "{}"); },
       "open bounded Claude team directory: "},
      {"a linked team directory",
       [&](const fs::path& team) {
         write_file(home_.path() / "elsewhere" / "config.json", valid);
         fs::create_directory_symlink(home_.path() / "elsewhere", team);
       },
       "open bounded Claude team directory: "},
      {"a linked config",
       [&](const fs::path& team) {
         write_file(home_.path() / "real.json", valid);
         fs::create_directories(team);
         fs::create_symlink(home_.path() / "real.json", team / "config.json");
       },
       "open bounded Claude team config: "},
      {"a FIFO config",
       [](const fs::path& team) {
         fs::create_directories(team);
         // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang
         // the test.
         ASSERT_EQ(::mkfifo((team / "config.json").c_str(), 0600), 0);
       },
       "Claude team config is not a regular file"},
      {"a directory config", [](const fs::path& team) { fs::create_directories(team / "config.json"); },
       "Claude team config is not a regular file"},
      {"a config of 262,145 bytes",
       [&](const fs::path& team) { write_file(team / "config.json", valid + std::string(262145 - valid.size(), ' ')); },
       "Claude team config exceeds the byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The teams directory is rebuilt for each case, because an entry left from the case before
    // would end the run first.
    fs::remove_all(teams());
    fs::create_directories(teams());
    c.make(teams() / "t");
    auto teams_found = detect();
    ASSERT_FALSE(teams_found);
    // Only the start of the message is compared; after the colon the open errors carry further
    // detail.
    EXPECT_TRUE(teams_found.error().starts_with(c.error_prefix)) << teams_found.error();
  }
  // At the byte limit a config is read; malformed at any smaller size it is
  // only skipped.
  fs::remove_all(teams());
  // 262144 bytes is the largest size read, one less than in the refused case above.
  write_file(teams() / "t" / "config.json", valid + std::string(262144 - valid.size(), ' '));
  set_mtime(teams() / "t" / "config.json", now_seconds() + 3600);
  // One brace and 262143 spaces also make 262144 bytes, so this file is read in full and then
  // skipped as unfinished JSON, leaving "t" alone in the result.
  write_file(teams() / "u" / "config.json", "{" + std::string(262143, ' '));
  auto at_limit = detect();
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(names_of(*at_limit), std::vector<std::string>{"t"});
}

TEST_F(TeamDiscovery, HoldsAtMost64Teams) {
  std::string pane = new_session("work");
  for (int i = 0; i < 64; ++i) {
    std::string name = "team-" + std::to_string(100 + i);
    write_team(name, {{"name", name}, {"members", {member("m", pane)}}});
  }
  auto full = detect();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 64u);
  // One more entry after the 64th, even one that would be skipped.
  write_file(teams() / "zz-not-a-team", "");
  auto over = detect();
  ASSERT_FALSE(over);
  // In the test above a plain file among the teams gives an open error. Getting the limit here
  // shows that the count is checked before the entry is opened.
  EXPECT_EQ(over.error(), "Claude team result exceeds the item limit");
}

TEST_F(TeamDiscovery, ScansAt256EntriesCountingUnusableNames) {
  new_session("work");
  // Teams without config.json, and names that are never used.
  for (int i = 0; i < 254; ++i) fs::create_directories(teams() / ("t" + std::to_string(i)));
  // With the 254 directories these two names make 256 entries, the most that is scanned. Both are
  // plain files, which would end the run if they were opened, so the scan succeeds only because
  // they are ruled out by name first. They still count, and the next directory is the 257th entry.
  write_file(teams() / "a..b", "");
  write_file(teams() / "tab\tname", "");
  auto scanned = detect();
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->empty());
  fs::create_directories(teams() / "one-more");
  auto over = detect();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Claude teams directory exceeds the scan limit");
}

TEST_F(TeamDiscovery, BoundsTheBytesOfAllConfigsTogether) {
  std::string pane = new_session("work");
  // Nine configs of 240,000 bytes pass one by one but not together, and
  // a config skipped later counts as well.
  for (int i = 0; i < 9; ++i) {
    std::string name = "t" + std::to_string(i);
    // The first config is a lone brace, so it is skipped as malformed but its bytes are still
    // added to the total.
    std::string text = i == 0 ? std::string("{") : json{{"name", name}, {"members", {member("m", pane)}}}.dump();
    // The time is left as written; the session was started before, so these configs are not older
    // than it. Nine files make 2,160,000 bytes and are refused, eight make 1,920,000 and pass,
    // which gives seven teams because t0 is not one.
    write_file(teams() / name / "config.json", text + std::string(240000 - text.size(), ' '));
  }
  auto over = detect();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Claude team configs exceed the aggregate byte limit");
  fs::remove_all(teams() / "t8");
  auto within = detect();
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->size(), 7u);
}

TEST_F(TeamDiscovery, APassedDeadlineStopsBeforeTmuxRuns) {
  new_session("work");
  auto late = discovery::detect_claude_teams(*authority_, vorlith_team::Clock::now() - 1ms);
  ASSERT_FALSE(late);
  // The message is the one for the tmux step, which comes before any config is looked at. The
  // check used for the configs has its own text, tested next.
  EXPECT_EQ(late.error(), "tmux discovery deadline exceeded");
  EXPECT_EQ(discovery::check_discovery_deadline(vorlith_team::Clock::now() - 1ms).error(),
            "Claude team discovery deadline exceeded");
}

// A stopped server never answers: only the deadline ends the listing.
TEST_F(TeamDiscovery, AStuckTmuxServerIsEndedByTheDeadline) {
  new_session("work");
  auto pid = tmux({"display-message", "-p", "#{pid}"}).out;
  // stol stops at the newline that tmux prints after the number.
  pid_t server = static_cast<pid_t>(std::stol(pid));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Resumes the server however the test body ends, a failed assertion included. This has to happen
  // before the fixture's destructor sends kill-server, which a stopped server would not answer.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  auto stuck = detect(300ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "tmux discovery deadline exceeded");
}

TEST(TeamResult, EncodesMembersInDeclaredOrderWithEscapes) {
  TeamConfig team;
  team.name = "a";
  team.description = "q\"\\\x01";
  team.members.resize(1);
  team.members[0].isActive = true;
  auto text = discovery::encode_team_result({team});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"name":"a","description":"q\"\\\u0001","leadAgentId":"","members":[{"agentId":"","name":"",)"
            R"("tmuxPaneId":"","color":"","backendType":"","isActive":true,"cwd":""}]}])");
}

}  // namespace
