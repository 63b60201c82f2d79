// vorlith-tests: one thread
// An agent's last reply from its tmux session, its process or its working
// directory: fake agents in a tmux server of the test's own, transcripts
// and an OpenCode database below a temporary HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "testkit/agent_fakes.hpp"
#include "agent_files_support.hpp"
#include "test_support.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_testkit/env.hpp"

namespace vorlith_cli_agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::FakeAgents;
using testing::run_sqlite;
using testing::write_file;
using vorlith_testkit::ScopedEnv;
using Reply = std::expected<std::string, std::string>;

// dump() without an indent writes no line breaks and escapes those inside strings, so each record
// stays on one line as JSON Lines requires.
std::string line(const json& record) { return record.dump() + "\n"; }

// These entries carry no cwd. Such a transcript answers when its folder is named after the
// directory or a process points to it, but not when the folder was found by its last segment
// alone.
std::string claude_reply(std::string_view text) {
  return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "question"}}}}) +
         line({{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}
// A conversation as Claude Code records it: its entries name the
// directory it was had in.
std::string claude_reply_in(std::string_view cwd, std::string_view text) {
  // The first entry has no cwd, so a reader looking for the recorded directory has to go past it
  // to the user entry.
  return line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", "question"}}) +
         line({{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", "question"}}}}) +
         line({{"type", "assistant"},
               {"cwd", cwd},
               {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}
// Holds a question and no assistant entry: a readable transcript that yields no reply.
std::string claude_no_reply() { return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "q"}}}}); }

// The first record ties the session to a directory and the second holds the reply, so a test can
// vary either one alone.
std::string codex_session(std::string_view cwd, std::string_view reply) {
  return line({{"type", "session_meta"}, {"payload", {{"id", "s"}, {"cwd", cwd}}}}) +
         line({{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", reply}}}});
}

std::string amp_thread(std::string_view uri, std::string_view reply) {
  json tree = json::object();
  tree["uri"] = uri;
  json text = json::object();
  text["type"] = "text";
  text["text"] = reply;
  json message = json::object();
  message["role"] = "assistant";
  message["content"] = json::array({text});
  json thread = json::object();
  thread["v"] = 1;
  // Indexing a json object with a missing key creates it, so this one line builds env and initial
  // on the way to trees.
  thread["env"]["initial"]["trees"] = json::array({tree});
  thread["messages"] = json::array({message});
  return thread.dump();
}

// Sets a file's modification time, in seconds.
void set_mtime(const fs::path& path, long seconds) {
  // The first element is the access time and the second the modification time; both get the same
  // value. A failed ASSERT leaves only this helper, and the calling test runs on.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives each test a HOME, a tmux server and store locations of its own. Members are built in the
// order declared, and the environment overrides take their values from fakes_ and tmux_, so those
// two must stay above them; at the end the overrides go first, while what they name still exists.
class AgentLastResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transcript caches outlive a single test, so they are cleared before and after each one;
    // otherwise what one test had read could bear on the next.
    jsonl::reset_transcript_caches_for_tests();
    // Takes and drops what was logged earlier, so that logged() returns only this test's messages.
    if (auto* log = testing::captured_log()) log->take();
  }
  void TearDown() override { jsonl::reset_transcript_caches_for_tests(); }

  fs::path home() const { return fakes_.home(); }
  // Each call takes the messages out of the log, so a second call in the same test sees only what
  // was logged since the first. Entries have the form target|message.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& l : testing::captured_log()->take()) out.push_back(l.target + "|" + l.message);
    return out;
  }
  // Compares whole entries, so an expected line must include the target and the full message text.
  static bool has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // A fake Claude whose session file names a transcript holding `reply`.
  std::uint32_t claude_with_reply(const std::string& tag, std::string_view reply) {
    // The fake must already be running under this tag, since its pid names the session file. The
    // chain is pid to sessionId to the transcript of that name; the project folder -elsewhere
    // matches no directory the tests ask for, so the reply can be reached only through the
    // process.
    auto pid = fakes_.pid_of(tag);
    write_file(home() / ".claude/sessions" / (std::to_string(pid) + ".json"), json{{"sessionId", tag}}.dump());
    write_file(home() / ".claude/projects/-elsewhere" / (tag + ".jsonl"), claude_reply(reply));
    return pid;
  }

  FakeAgents fakes_;
  testkit::PrivateTmux tmux_;
  // tmux looks for its socket below TMUX_TMPDIR, so the code under test reaches the test's own
  // server and not the user's.
  ScopedEnv tmpdir_{"TMUX_TMPDIR", tmux_.dir()};
  // Within a tmux session TMUX names the outer server's socket and would take precedence over the
  // directory set above.
  ScopedEnv outer_tmux_{"TMUX", std::nullopt};
  ScopedEnv home_{"HOME", fakes_.home()};
  // Unset, so that Codex sessions are looked for in .codex below the temporary HOME.
  ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  // Names a file that is not created, which keeps OpenCode out of the search until a test sets the
  // variable to a database of its own.
  ScopedEnv opencode_{"OPENCODE_DB_PATH", fakes_.path("no-opencode.db")};
};

TEST_F(AgentLastResponse, TheTmuxSessionsAgentAnswersFirst) {
  fakes_.agent("claude");
  // The agent is the session's own command, and it has to be started before claude_with_reply can
  // look up its pid.
  ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", "tile-1", fakes_.path("agents/claude/claude")})) << tmux_.last_error();
  auto pid = claude_with_reply("claude", "from tmux");
  // With no pid given and a directory that no transcript belongs to, the tmux session is the one
  // way to this reply.
  EXPECT_EQ(resolve_agent_last_response("/nowhere", std::nullopt, "tile-1"), Reply("from tmux"));
  auto lines = logged();
  EXPECT_TRUE(has(lines, "vorlith_agent|[agent] Tmux session resolved agent PID: " + std::to_string(pid)));
  // The count is the length of the reply: "from tmux" has 9 characters.
  EXPECT_TRUE(has(lines, "vorlith_agent|[agent] Claude PID-resolved: 9 chars"));
}

TEST_F(AgentLastResponse, ASessionWithoutAnAgentFallsBackToThePid) {
  // The session exists but runs only sleep, so the lookup gets as far as its processes and finds
  // no agent among them.
  ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", "plain", "sleep 600"})) << tmux_.last_error();
  fakes_.agent("claude");
  auto child = FakeAgents::run(fakes_.path("agents/claude/claude"));
  auto pid = claude_with_reply("claude", "from the pid");
  EXPECT_EQ(resolve_agent_last_response("/nowhere", pid, "plain"), Reply("from the pid"));
  auto lines = logged();
  EXPECT_TRUE(has(lines, "vorlith_agent|[agent] Tmux session resolution found no agent process, trying pid fallback"));
  EXPECT_TRUE(has(lines, "vorlith_agent|[agent] Attempting PID-based session resolution: pid=" + std::to_string(pid)));
  // This message belongs to calls that give neither a pid nor a session; reaching the directory
  // search by falling through does not log it.
  EXPECT_FALSE(has(lines, "vorlith_agent|[agent] No PID or tmux session provided, using cwd-based resolution"));

  // A session alone that yields nothing goes straight to the directory.
  EXPECT_EQ(resolve_agent_last_response("/nowhere", std::nullopt, "plain"),
            Reply(std::unexpected("No agent response found for cwd: /nowhere")));
  lines = logged();
  // The message speaks of a pid fallback even though this call gave no pid; it is logged whenever
  // the session yields no agent.
  EXPECT_TRUE(has(lines, "vorlith_agent|[agent] Tmux session resolution found no agent process, trying pid fallback"));
  EXPECT_FALSE(has(lines, "vorlith_agent|[agent] No PID or tmux session provided, using cwd-based resolution"));
}

TEST_F(AgentLastResponse, NothingAnywhereIsTheOneError) {
  EXPECT_EQ(resolve_agent_last_response("/nowhere", std::nullopt, std::nullopt),
            Reply(std::unexpected("No agent response found for cwd: /nowhere")));
  auto lines = logged();
  ASSERT_FALSE(lines.empty());
  // The message comes first because the choice of route is logged before any store is searched.
  EXPECT_EQ(lines.front(), "vorlith_agent|[agent] No PID or tmux session provided, using cwd-based resolution");
}

TEST_F(AgentLastResponse, ClaudeProjectDirectories) {
  struct Case {
    std::string label;
    std::string project;
    std::string cwd;
  };
  const Case cases[] = {
      {"exact name", "-w-app", "/w/app"},
      {"named as Claude Code names it", "-w-run-toolu-1-my-app", "/w/run-toolu_1/my.app"},
      {"without the leading dash", "w-app", "/w/app"},
      {"containing the last segment", "something-app-x", "/w/app"},
      {"a cwd ending in / takes a folder of that directory", "whatever", "/w/app/"},
  };
  for (const auto& c : cases) {
    // Clears the folder of the case before; left in place, -w-app would go on answering for /w/app
    // in the later cases.
    fs::remove_all(home() / ".claude");
    // A folder found by the segment alone counts by the directory its
    // conversation records.
    write_file(home() / ".claude/projects" / c.project / "s.jsonl", claude_reply_in("/w/app", "from " + c.project));
    EXPECT_EQ(resolve_agent_last_response(c.cwd, std::nullopt, std::nullopt), Reply("from " + c.project)) << c.label;
  }
  // Taken once after the loop, so these are the messages of all the cases together.
  auto lines = logged();
  EXPECT_TRUE(has(lines, "vorlith_agent::jsonl|[agent] Looking for project dir: " + (home() / ".claude/projects/-w-app").string() +
                             " (exists: false)"));
  // "from whatever", the reply of the last case, has 13 characters.
  EXPECT_TRUE(has(lines, "vorlith_agent::jsonl|[agent] Final text: 13 chars, preview: from whatever"));
}

// The branch worktrees of a run all end in the same segment: each finds its
// own conversation, and one without a folder of its own gets no other's.
TEST_F(AgentLastResponse, EachBranchReadsItsOwnClaudeFolderAndNeverAnotherBranchs) {
  // The transcripts record no directory, so b1 and b2 below can be answered only through the exact
  // folder name.
  for (const std::string branch : {"b1", "b2"})
    write_file(home() / ".claude/projects" / ("-w-run-toolu-1-" + branch + "-attempt-1") / "s.jsonl",
               claude_reply("from " + branch));
  EXPECT_EQ(resolve_agent_last_response("/w/run-toolu_1/b2/attempt-1", std::nullopt, std::nullopt), Reply("from b2"));
  EXPECT_EQ(resolve_agent_last_response("/w/run-toolu_1/b1/attempt-1", std::nullopt, std::nullopt), Reply("from b1"));
  // b3 has no folder. Both existing folders contain its last segment, attempt-1, but neither
  // conversation records a directory, so neither may answer.
  EXPECT_EQ(resolve_agent_last_response("/w/run-toolu_1/b3/attempt-1", std::nullopt, std::nullopt),
            Reply(std::unexpected("No agent response found for cwd: /w/run-toolu_1/b3/attempt-1")));
  // The final slash leaves an empty last segment, which every folder name contains; that must not
  // let another branch's folder answer.
  EXPECT_EQ(resolve_agent_last_response("/w/run-toolu_1/b3/", std::nullopt, std::nullopt),
            Reply(std::unexpected("No agent response found for cwd: /w/run-toolu_1/b3/")));
}

// The one Claude Code folder of a run holds a branch's worktree's last
// segment, as every worktree of the run does: the conversation it records
// is that branch's, and no other directory's answer.
TEST_F(AgentLastResponse, AFolderFoundByTheLastSegmentAnswersOnlyForTheDirectoryItsConversationRecords) {
  write_file(home() / ".claude/projects/-w-run-toolu-1-b1-attempt-1/s.jsonl",
             claude_reply_in("/w/run-toolu_1/b1/attempt-1", "from b1"));
  // No tmux session named b2-tile exists, so the search falls through to the directory. There b1's
  // folder matches by attempt-1 but records b1's path, and the result is the error rather than
  // b1's reply.
  EXPECT_EQ(resolve_agent_last_response("/w/run-toolu_1/b2/attempt-1", std::nullopt, "b2-tile"),
            Reply(std::unexpected("No agent response found for cwd: /w/run-toolu_1/b2/attempt-1")));
  // A folder that records nothing is no answer either.
  write_file(home() / ".claude/projects/-w-elsewhere-attempt-1/s.jsonl", claude_reply("unrecorded"));
  EXPECT_FALSE(resolve_agent_last_response("/w/run-toolu_1/b2/attempt-1", std::nullopt, std::nullopt));

  // A directory reached through a link is the one Claude Code recorded by
  // its real path.
  const fs::path real = fs::path(fakes_.path("real")) / "app";
  fs::create_directories(real);
  fs::create_directory_symlink(fakes_.path("real"), fakes_.path("link"));
  write_file(home() / ".claude/projects/-the-real-path-of-app/s.jsonl",
             claude_reply_in(real.string(), "from the real path"));
  EXPECT_EQ(resolve_agent_last_response(fakes_.path("link") + "/app", std::nullopt, std::nullopt),
            Reply("from the real path"));
}

TEST_F(AgentLastResponse, OnlyTheThreeNewestClaudeTranscriptsAreRead) {
  fs::path project = home() / ".claude/projects/-w-app";
  write_file(project / "a-oldest.jsonl", claude_reply("too old to be read"));
  // The times are set by hand because files written in quick succession may not differ reliably.
  // At 1000 this file is older than the others at 2001 to 2003, which makes it fourth and out of
  // reach.
  set_mtime(project / "a-oldest.jsonl", 1000);
  for (int i = 1; i <= 3; ++i) {
    auto name = "newer-" + std::to_string(i) + ".jsonl";
    write_file(project / name, claude_no_reply());
    set_mtime(project / name, 2000 + i);
  }
  // Shows what happens once the Claude transcripts give nothing: the search goes on to Codex
  // instead of stopping with an error.
  write_file(home() / ".codex/sessions/2026/01/rollout.jsonl", codex_session("/w/app", "codex answered"));
  EXPECT_EQ(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt), Reply("codex answered"));
  auto lines = logged();
  // A transcript that was read without finding a reply is logged with 0 characters and an empty
  // preview.
  EXPECT_TRUE(has(lines, "vorlith_agent::jsonl|[agent] Final text: 0 chars, preview: "));

  // With one fewer unanswering transcript the oldest is read.
  fs::remove(project / "newer-1.jsonl");
  // Two unanswering files remain, so the oldest is now third and is read. The Codex session still
  // matches, but Claude's stores are asked first and their answer stands.
  EXPECT_EQ(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt), Reply("too old to be read"));
}

TEST_F(AgentLastResponse, CodexSessionsCoverTheirDirectoryAndBelow) {
  write_file(home() / ".codex/sessions/2026/01/02/rollout.jsonl", codex_session("/w/app", "codex reply"));
  // Neither an unparsable session file nor the link cycle below may end the search; the good
  // session must still be found.
  write_file(home() / ".codex/sessions/broken.jsonl", "{not json\n");
  fs::create_directory_symlink(".", home() / ".codex/sessions/loop");
  for (std::string cwd : {"/w/app", "/w/app/src"})
    EXPECT_EQ(resolve_agent_last_response(cwd, std::nullopt, std::nullopt), Reply("codex reply")) << cwd;
  // The match goes by whole path segments and only downwards: /w/app2 merely starts with the same
  // text, and /w is the parent of the session's directory.
  for (std::string cwd : {"/w/app2", "/w"})
    EXPECT_EQ(resolve_agent_last_response(cwd, std::nullopt, std::nullopt),
              Reply(std::unexpected("No agent response found for cwd: " + cwd)))
        << cwd;

  // CODEX_HOME moves the sessions.
  ScopedEnv codex_home("CODEX_HOME", fakes_.path("codex-home"));
  // The session below HOME still exists, so getting no answer shows that CODEX_HOME replaces the
  // default location and is not searched in addition to it.
  EXPECT_FALSE(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt));
  write_file(fakes_.path("codex-home/sessions/x.jsonl"), codex_session("/w/app", "moved"));
  EXPECT_EQ(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt), Reply("moved"));
}

// Every case has the same valid reply after its first line, so only the metadata decides whether
// the session is found. A text search for the cwd would fail here on escapes, on nesting and on
// duplicate keys.
TEST_F(AgentLastResponse, CodexSessionMetadataIsReadAsJson) {
  const std::string reply = line({{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "ok"}}}});
  struct Case {
    std::string first_line;
    std::string cwd;
    bool matches;
  };
  const Case cases[] = {
      {R"({"type":"session_meta","payload":{"cwd":"\/w\/esc"}})", "/w/esc", true},
      {R"({"payload":{"id":[1,{"a":null}],"cwd":"/w/late"},"type":"session_meta"})", "/w/late", true},
      {R"({"type":"session_meta","payload":{"cwd":"/w/dup"},"payload":{"cwd":"/w/second"}})", "/w/second", true},
      {R"({"type":"session_meta","payload":{"cwd":"/w/dup2"},"payload":{"cwd":"/w/second2"}})", "/w/dup2", false},
      {R"({"type":"other","payload":{"cwd":"/w/type"}})", "/w/type", false},
      {R"({"type":"session_meta","payload":"/w/str"})", "/w/str", false},
      {R"({"type":"session_meta","payload":{"cwd":7}})", "/w/num", false},
      {R"({"type":"session_meta","payload":{"cwd":"/w/trail"}} x)", "/w/trail", false},
      {"[1]", "/w/array", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::remove_all(home() / ".codex");
    // The old sessions are removed and each case gets a new file name, s0.jsonl, s1.jsonl and so
    // on, so that nothing kept from an earlier case can answer.
    write_file(home() / ".codex/sessions" / ("s" + std::to_string(i++) + ".jsonl"), c.first_line + "\n" + reply);
    EXPECT_EQ(resolve_agent_last_response(c.cwd, std::nullopt, std::nullopt).has_value(), c.matches) << c.first_line;
  }
}

TEST_F(AgentLastResponse, AmpThreadsMatchByPlainPrefixEitherWay) {
  fs::path threads = home() / ".local/share/amp/threads";
  write_file(threads / "T-1.json", amp_thread("file:///w/app", "amp reply"));
  // Thread files are recognised by the T- at the start of their names. This one would match /other
  // by its content, so the missing answer below is due to its name.
  write_file(threads / "X-2.json", amp_thread("file:///other", "not a thread name"));
  // Unlike Codex sessions, either path may be a plain text prefix of the other: /w/app2 starts
  // with /w/app, and /w/app starts with /w.
  for (std::string cwd : {"/w/app", "/w/app/src", "/w/app2", "/w"})
    EXPECT_EQ(resolve_agent_last_response(cwd, std::nullopt, std::nullopt), Reply("amp reply")) << cwd;
  EXPECT_FALSE(resolve_agent_last_response("/other", std::nullopt, std::nullopt));
  EXPECT_FALSE(resolve_agent_last_response("/x", std::nullopt, std::nullopt));
}

// A supervised branch is read through its own agent: the conversation
// bound to it before any newer one, only its agent's store searched, and
// never a conversation had in another branch's worktree.
TEST_F(AgentLastResponse, ABranchIsReadThroughItsOwnAgent) {
  const std::string mine = "/w/run/f1/attempt-1", other = "/w/run/f2/attempt-1";
  const fs::path sessions = home() / ".codex/sessions/2026/12/30";
  write_file(sessions / "rollout-2026-12-30T10-00-00-0199aaaa-0000-7000-8000-00000000b0b1.jsonl",
             codex_session(mine, "bound codex reply"));
  write_file(sessions / "rollout-2026-12-30T11-00-00-0199aaaa-0000-7000-8000-0000000000c2.jsonl",
             codex_session(mine, "a later codex conversation"));
  // Makes the bound conversation the older one, so that the order by time alone would pick the
  // other file.
  set_mtime(sessions / "rollout-2026-12-30T10-00-00-0199aaaa-0000-7000-8000-00000000b0b1.jsonl", 1000);
  write_file(home() / ".claude/projects" / "-w-run-f1-attempt-1/s.jsonl", claude_reply_in(mine, "claude in f1"));
  write_file(home() / ".claude/projects" / "-w-run-f2-attempt-1/s.jsonl", claude_reply_in(other, "claude in f2"));

  // The fields are the kind of agent, the conversation bound to the branch, here the end of the
  // rollout file's name, and the worktrees of other branches, whose conversations must not be
  // used.
  const BranchAgent codex{jsonl::AgentKind::Codex, "00000000b0b1", {other}};
  EXPECT_EQ(resolve_branch_last_response(mine, std::nullopt, "f1-tile", codex), Reply("bound codex reply"));
  // Unbound, the newest of its own agent's conversations; a Claude
  // conversation in the same directory is not asked.
  EXPECT_EQ(resolve_branch_last_response(mine, std::nullopt, "f1-tile", {jsonl::AgentKind::Codex, {}, {other}}),
            Reply("a later codex conversation"));
  // The f2 worktree holds a Claude conversation, but the branch runs Codex and no Codex session
  // was had there, so the result is the error.
  EXPECT_EQ(resolve_branch_last_response(other, std::nullopt, "f2-tile", {jsonl::AgentKind::Codex, {}, {mine}}),
            Reply(std::unexpected("No agent response found for cwd: " + other)));
  // A bound conversation that is gone or holds no reply leaves the search.
  EXPECT_EQ(resolve_branch_last_response(mine, std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Codex, "0000000000ff", {other}}),
            Reply("a later codex conversation"));
  // A Claude Code branch reads its conversation from its own folder.
  EXPECT_EQ(resolve_branch_last_response(other, std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Claude, "s", {mine}}),
            Reply("claude in f2"));
  // A bound conversation had in another branch's worktree is refused.
  write_file(sessions / "rollout-2026-12-30T12-00-00-0199aaaa-0000-7000-8000-0000000000d3.jsonl",
             codex_session(mine, "f1's, bound to f2 by mistake"));
  // The id does find a file, but that session records f1's worktree, which is listed as another
  // branch's. The search that follows has no Codex session for f2 either.
  EXPECT_EQ(resolve_branch_last_response(other, std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Codex, "0000000000d3", {mine}}),
            Reply(std::unexpected("No agent response found for cwd: " + other)));

  // Amp's plain prefixes would take an earlier attempt's thread for
  // attempt-10; that worktree is another branch's.
  const fs::path threads = home() / ".local/share/amp/threads";
  write_file(threads / "T-first.json", amp_thread("file:///w/run/f3/attempt-1", "attempt 1's"));
  // /w/run/f3/attempt-1 is a text prefix of /w/run/f3/attempt-10, so the prefix rule alone would
  // accept this thread; the list of other worktrees rules it out.
  EXPECT_EQ(resolve_branch_last_response("/w/run/f3/attempt-10", std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Amp, {}, {"/w/run/f3/attempt-1"}}),
            Reply(std::unexpected("No agent response found for cwd: /w/run/f3/attempt-10")));
  write_file(threads / "T-tenth.json", amp_thread("file:///w/run/f3/attempt-10", "attempt 10's"));
  // Both threads now pass the prefix rule. Attempt 10's own is returned, bound by its file name
  // without the extension.
  EXPECT_EQ(resolve_branch_last_response("/w/run/f3/attempt-10", std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Amp, "T-tenth", {"/w/run/f3/attempt-1"}}),
            Reply("attempt 10's"));

  // An agent not known searches every store, still never another
  // branch's worktree.
  EXPECT_EQ(resolve_branch_last_response("/w/run/f9/attempt-1", std::nullopt, std::nullopt,
                                         {jsonl::AgentKind::Other, {}, {mine, other}}),
            Reply(std::unexpected("No agent response found for cwd: /w/run/f9/attempt-1")));
  EXPECT_EQ(branch_agent_kind("claude-code"), jsonl::AgentKind::Claude);
  EXPECT_EQ(branch_agent_kind("codex"), jsonl::AgentKind::Codex);
  // A name that stands for no known agent gives Other, which leads to the search of every store.
  EXPECT_EQ(branch_agent_kind("e2b-sandbox"), jsonl::AgentKind::Other);
}

TEST_F(AgentLastResponse, OpenCodeAnswersLastAndMatchesItsDirectoryLiterally) {
  std::string db = fakes_.path("opencode.db");
  // The message m1 has three parts, the middle one only blanks. Blank parts are dropped and the
  // rest joined with an empty line between them, hence "A\n\nB" below.
  run_sqlite(db, std::string(testing::kOpenCodeSchema) + R"(
INSERT INTO session VALUES('app', '/w/app', 1);
INSERT INTO session VALUES('ab', '/w/a_b', 2);
INSERT INTO session VALUES('upper', '/W/Upper', 3);
INSERT INTO message VALUES('m1', 'app', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('p1', 'm1', '{"type":"text","content":"A"}', 1);
INSERT INTO part VALUES('p2', 'm1', '{"type":"text","content":"  "}', 2);
INSERT INTO part VALUES('p3', 'm1', '{"type":"text","content":"B"}', 3);
INSERT INTO message VALUES('m2', 'ab', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('p4', 'm2', '{"type":"text","content":"a_b reply"}', 1);
INSERT INTO message VALUES('m3', 'upper', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('p5', 'm3', '{"type":"text","content":"upper reply"}', 1);
)");
  // The default location is not tried when the variable names a missing file.
  fs::create_directories(home() / ".local/share/opencode");
  // The copy at the default location could answer for /w/app, so the failed lookup that follows
  // shows that the fixture's variable, though its file is missing, keeps the default from being
  // used.
  fs::copy_file(db, home() / ".local/share/opencode/opencode.db");
  EXPECT_FALSE(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt));

  ScopedEnv set("OPENCODE_DB_PATH", db);
  EXPECT_EQ(resolve_agent_last_response("/w/app", std::nullopt, std::nullopt), Reply("A\n\nB"));
  EXPECT_EQ(resolve_agent_last_response("/w/a_b", std::nullopt, std::nullopt), Reply("a_b reply"));
  // In an SQL LIKE pattern the underscore stands for any one character, so an unescaped /w/a_b
  // would also match /w/axb.
  EXPECT_EQ(resolve_agent_last_response("/w/axb", std::nullopt, std::nullopt),
            Reply(std::unexpected("No agent response found for cwd: /w/axb")));
  // SQLite's LIKE ignores the case of ASCII letters; the comparison here has to tell /w/upper from
  // /W/Upper.
  EXPECT_EQ(resolve_agent_last_response("/w/upper", std::nullopt, std::nullopt),
            Reply(std::unexpected("No agent response found for cwd: /w/upper")));
}

TEST_F(AgentLastResponse, ReadersByKind) {
  // OpenCode answers with the newest session whatever the process.
  std::string db = fakes_.path("opencode.db");
  run_sqlite(db, std::string(testing::kOpenCodeSchema) + R"(
INSERT INTO session VALUES('s', '/anywhere', 1);
INSERT INTO message VALUES('m', 's', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('p', 'm', '{"type":"text","content":"opencode reply"}', 1);
)");
  ScopedEnv set("OPENCODE_DB_PATH", db);
  // The call takes no directory, so the session's /anywhere plays no part, and process 1 need not
  // be an agent.
  EXPECT_EQ(read_agent_reply_by_pid(1, jsonl::AgentKind::OpenCode), "opencode reply");
  // A process that is no agent and has no transcripts: every reader is
  // tried in turn and OpenCode's answers.
  EXPECT_EQ(read_agent_reply_by_pid(1, jsonl::AgentKind::Other), "opencode reply");
  // Codex without an open Codex transcript: the Claude reader is tried.
  fakes_.agent("codex");
  auto child = FakeAgents::run(fakes_.path("agents/codex/codex"));
  auto pid = fakes_.pid_of("codex");
  // Gives the Codex process a Claude session file under its pid, so that the Claude reader has
  // something to find once the Codex reader comes back empty.
  write_file(home() / ".claude/sessions" / (std::to_string(pid) + ".json"), json{{"sessionId", "cx"}}.dump());
  write_file(home() / ".claude/projects/p/cx.jsonl", claude_reply("claude of codex"));
  // The OpenCode database could answer too, but the Claude reader's reply is the one returned.
  EXPECT_EQ(read_agent_reply_by_pid(pid, jsonl::AgentKind::Codex), "claude of codex");
  // Amp does not fall back: both the Claude transcript for this pid and the OpenCode session are
  // there, and still nothing is returned.
  EXPECT_EQ(read_agent_reply_by_pid(pid, jsonl::AgentKind::Amp), std::nullopt);
}

}  // namespace
}  // namespace vorlith_cli_agents
