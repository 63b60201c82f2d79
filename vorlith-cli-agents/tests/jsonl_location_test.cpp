// vorlith-tests: one thread
// From a tmux session to its agent, the agent's kind and its transcript,
// and the observation and capture built on them: fake agents run in a tmux
// server of the test's own, with a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/agent_fakes.hpp"
#include "test_support.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

using namespace vorlith_cli_agents::jsonl;
using vorlith_cli_agents::resolve_agent_pid;
using vorlith_cli_agents::resolve_codex_jsonl_by_pid;
using testkit::FakeAgents;
using testkit::shell_quote;
using vorlith_testkit::ScopedEnv;
using Path = std::expected<std::string, std::string>;
using nlohmann::json;

// Truncates in place rather than replacing the file, so an agent that already holds it open keeps
// a descriptor on the same file and path.
void put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void append(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
std::string line(const json& record) { return record.dump() + "\n"; }

class AgentTerminals : public ::testing::Test {
 protected:
  // The transcript caches outlive a test within the process, so they are emptied on both sides of
  // each one; otherwise an answer cached for one test could serve another.
  void SetUp() override { reset_transcript_caches_for_tests(); }
  void TearDown() override { reset_transcript_caches_for_tests(); }

  void start(const std::string& session, const std::string& command) {
    ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", session, command})) << tmux_.last_error();
  }
  std::uint32_t pane_pid(const std::string& session) {
    auto out = tmux_.run({"list-panes", "-t", session, "-F", "#{pane_pid}"});
    return out ? static_cast<std::uint32_t>(std::stoul(*out)) : 0;
  }
  // A Claude session file and transcript for `pid` under the fake HOME.
  std::string claude_transcript(std::uint32_t pid, const std::string& session_id, std::string_view content) {
    // Lays down both links of the lookup: the pid names the session file, whose sessionId names
    // the transcript. The project directory's name is free, because the lookup goes by session id
    // and not by directory.
    put(fakes_.home() + "/.claude/sessions/" + std::to_string(pid) + ".json", json{{"sessionId", session_id}}.dump());
    const std::string path = fakes_.home() + "/.claude/projects/-work-project/" + session_id + ".jsonl";
    put(path, content);
    return path;
  }

  FakeAgents fakes_;
  testkit::PrivateTmux tmux_;
  // Declaration order matters from here up: these values come from tmux_ and fakes_, which must be
  // built first and, as members are destroyed in reverse, outlive the variables that point at
  // them.
  ScopedEnv tmpdir_{"TMUX_TMPDIR", tmux_.dir()};
  // A tmux client takes its server from TMUX when that is set, so a run started inside somebody's
  // tmux session would otherwise talk to that server.
  ScopedEnv outer_tmux_{"TMUX", std::nullopt};
  ScopedEnv home_{"HOME", fakes_.home()};
};

TEST_F(AgentTerminals, TheAgentBelowEachPane) {
  start("direct", fakes_.agent("claude"));
  const auto claude = fakes_.pid_of("claude");
  EXPECT_EQ(pane_pid("direct"), claude);
  EXPECT_EQ(resolve_agent_pid("direct"), claude);
  EXPECT_EQ(detect_agent_kind(claude), AgentKind::Claude);

  // Any name containing "amp" counts, below a shell.
  start("below-shell", "sh -c " + shell_quote(fakes_.agent("sample") + "; true"));
  // With another command to run after the agent, sh stays alive as the pane's process and the
  // agent becomes its child; had the agent come last, the shell could have replaced itself with it
  // and the two pids would be equal.
  const auto sample = fakes_.pid_of("sample");
  EXPECT_NE(pane_pid("below-shell"), sample);
  EXPECT_EQ(resolve_agent_pid("below-shell"), sample);
  EXPECT_EQ(detect_agent_kind(sample), AgentKind::Amp);

  // The shallower of two agents wins.
  const std::string codex = fakes_.agent("codex", "", "nested-codex");
  // The fake claude starts codex in the background from its own body, which gives a chain of
  // shell, claude, codex: claude is one step below the pane and codex two.
  start("two-deep", "sh -c " + shell_quote(fakes_.agent("claude", codex + " &", "outer-claude") + "; true"));
  const auto outer = fakes_.pid_of("outer-claude");
  const auto nested = fakes_.pid_of("nested-codex");
  EXPECT_EQ(resolve_agent_pid("two-deep"), outer);
  EXPECT_EQ(detect_agent_kind(nested), AgentKind::Codex);
}

TEST_F(AgentTerminals, AnUnknownSessionIsAbsentWithOneLogLine) {
  auto* log = vorlith_cli_agents::testing::captured_log();
  ASSERT_NE(log, nullptr);
  start("present", "sh -c 'while :; do sleep 1; done'");
  // Drops what was logged up to here, so that the count of two below covers just the two lookups.
  log->take();
  EXPECT_EQ(resolve_agent_pid("no-such-session"), std::nullopt);
  EXPECT_EQ(resolve_agent_pid("present"), std::nullopt);
  std::vector<std::string> lines;
  for (const auto& l : log->take()) lines.push_back(l.message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[agent] tmux list-panes failed for session=no-such-session: ")) << lines[0];
  // The session name first appears at index 43, so a search from 50 skips it and can match only a
  // second mention, the one in tmux's own error text.
  EXPECT_NE(lines[0].find("no-such-session", 50), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "[agent] resolve_agent_pid: no agent process found in session=present");
}

TEST_F(AgentTerminals, TheClaudeTranscriptOfAProcess) {
  // No process has to run under this number: for Claude the pid merely names the session file.
  const std::uint32_t pid = 4242;
  const std::string sessions = fakes_.home() + "/.claude/sessions/";
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid), Path(std::unexpected("Session file not found: " + sessions + "4242.json")));
  put(sessions + "4242.json", R"({"sessionId":5})");
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid), Path(std::unexpected("No sessionId in session file")));
  // The text is 13 characters long and ends where a value should begin, hence column 13.
  put(sessions + "4242.json", R"({"sessionId":)");
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid),
            Path(std::unexpected("Failed to parse session file: EOF while parsing a value at line 1 column 13")));
  put(sessions + "4242.json", R"({"sessionId":"abc","cwd":"/w"})");
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid), Path(std::unexpected("~/.claude/projects/ not found")));
  std::filesystem::create_directories(fakes_.home() + "/.claude/projects/one");
  put(fakes_.home() + "/.claude/projects/plain-file", "");
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid), Path(std::unexpected("No JSONL file found for sessionId: abc")));
  // The transcript sits in two although the session file gives /w as cwd: the file is found by its
  // session id, not at a place worked out from cwd.
  const std::string transcript = fakes_.home() + "/.claude/projects/two/abc.jsonl";
  put(transcript, "");
  EXPECT_EQ(resolve_claude_jsonl_by_pid(pid), Path(transcript));
  {
    // Without HOME the user database says where home is.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(resolve_claude_jsonl_by_pid(pid).error().find("Session file not found: "), 0u);
  }
}

TEST_F(AgentTerminals, OpenTranscriptsOfCodexAndAmp) {
  const std::string rollout = fakes_.home() + "/.codex/sessions/2025/05/07/rollout-2025-05-07T10-00-00-abc.jsonl";
  const std::string codex_json = fakes_.home() + "/.codex/sessions/2025/05/07/settings.json";
  const std::string thread = fakes_.home() + "/.local/share/amp/threads/T-1.json";
  const std::string not_thread = fakes_.home() + "/.local/share/amp/x.json";
  // The files and their directories must exist before the agents start: the shell's >> creates a
  // missing file but no missing directory.
  for (const auto& file : {rollout, codex_json, thread, not_thread}) put(file, "");
  // Both files are open at once, the wrong one on the lower descriptor, so taking the first open
  // file under the Codex directory would answer settings.json.
  auto codex_holding = FakeAgents::run(
      fakes_.agent("codex", "exec 3>>" + shell_quote(codex_json) + " 4>>" + shell_quote(rollout), "codex-with-rollout"));
  auto codex_json_only = FakeAgents::run(fakes_.agent("codex", "exec 3>>" + shell_quote(codex_json), "codex-json-only"));
  auto amp_holding = FakeAgents::run(
      fakes_.agent("amp", "exec 3>>" + shell_quote(not_thread) + " 4>>" + shell_quote(thread), "amp-with-thread"));
  auto amp_other = FakeAgents::run(fakes_.agent("amp", "exec 3>>" + shell_quote(not_thread), "amp-other"));

  const auto with_rollout = fakes_.pid_of("codex-with-rollout");
  const auto json_only = fakes_.pid_of("codex-json-only");
  EXPECT_EQ(resolve_codex_jsonl_by_pid(with_rollout), Path(rollout));
  EXPECT_EQ(resolve_codex_jsonl_by_pid(json_only),
            Path(std::unexpected("No open Codex JSONL file found for pid " + std::to_string(json_only))));
  const auto with_thread = fakes_.pid_of("amp-with-thread");
  const auto other = fakes_.pid_of("amp-other");
  EXPECT_EQ(resolve_amp_thread_by_pid(with_thread), Path(thread));
  EXPECT_EQ(resolve_amp_thread_by_pid(other),
            Path(std::unexpected("No open Amp thread file found for pid " + std::to_string(other))));

  // A pid that does not exist makes lsof fail.
  EXPECT_EQ(resolve_codex_jsonl_by_pid(0x7ffffff0u), Path(std::unexpected("lsof returned non-zero for pid 2147483632")));
}

TEST_F(AgentTerminals, TheProcessListingAsPsPrintsIt) {
  // The string literal is split before AMP because a hex escape swallows every following hex
  // digit, and A is one.
  fakes_.script("ps", "printf '%s\\n' '12 1 my agent  bin' 'x 1 bad' '+13 1 y' ' 14 2' '21 1 /usr/local/bin/Claude' "
                      "'22 1 codex-claude' '23 1 sample' '24 1 OPENCODE' '25 1 vim' '26 1 /opt/\xce\xa9" "AMP' "
                      "'12 3 again'");
  ScopedEnv path("PATH", fakes_.bin() + ":/usr/bin:/bin");
  auto table = read_process_table();
  ASSERT_TRUE(table) << table.error();
  // Eleven rows leave eight entries: the pid x is no number, 14 has no command, and 12 is listed
  // twice, the later row replacing the earlier.
  EXPECT_EQ(table->size(), 8u);
  EXPECT_EQ(table->at(12), (ProcessEntry{3, "again"}));
  EXPECT_EQ(table->at(13), (ProcessEntry{1, "y"}));
  EXPECT_FALSE(table->contains(14));
  struct Row {
    std::uint32_t pid;
    AgentKind kind;
  };
  // The kind is looked up in the scripted listing by pid alone. In codex-claude the claude match
  // wins over codex, letter case is ignored, and pid 99, which is not listed, gives Other instead
  // of an error.
  for (auto [pid, kind] : {Row{21, AgentKind::Claude}, Row{22, AgentKind::Claude}, Row{23, AgentKind::Amp},
                           Row{24, AgentKind::OpenCode}, Row{25, AgentKind::Other}, Row{26, AgentKind::Amp},
                           Row{99, AgentKind::Other}})
    EXPECT_EQ(detect_agent_kind(pid), kind) << pid;
  // The last path component is lowercased beyond ASCII: a capital omega, bytes ce a9, becomes the
  // small one, cf 89.
  EXPECT_EQ(agent_name_of("/opt/\xce\xa9" "AMP"), "\xcf\x89" "amp");
  EXPECT_EQ(agent_name_of("/usr/bin/"), "");

  fakes_.script("ps", "printf '%s\\n' '12 1 my agent  bin'");
  EXPECT_EQ(read_process_table()->at(12), (ProcessEntry{1, "my agent bin"}));
  {
    // The limit of 5000 ms lies far below the script's 60 seconds, so the outcome is the time
    // limit and not the end of sleep.
    ScopedEnv real_deadline("VORLITH_TEST_OUTSIDE_PROGRAM_MS", "5000");
    fakes_.script("ps", "sleep 60");
    EXPECT_EQ(read_process_table(),
              (std::expected<ProcessTable, std::string>(std::unexpected("ps failed: timed out"))));
  }
  ScopedEnv nowhere("PATH", fakes_.path("empty"));
  EXPECT_EQ(read_process_table(),
            (std::expected<ProcessTable, std::string>(std::unexpected("ps failed: No such file or directory (os error 2)"))));
  // Pid 21 was Claude a moment ago; without a listing the kind falls back to Other, and the agent
  // lookup answers absent rather than failing.
  EXPECT_EQ(detect_agent_kind(21), AgentKind::Other);
  EXPECT_EQ(resolve_agent_pid("anything"), std::nullopt);
}

TEST_F(AgentTerminals, AHungOrFloodingProgramCountsAsFailing) {
  auto* log = vorlith_cli_agents::testing::captured_log();
  ASSERT_NE(log, nullptr);
  ScopedEnv path("PATH", fakes_.bin() + ":/usr/bin:/bin");
  {
    ScopedEnv real_deadline("VORLITH_TEST_OUTSIDE_PROGRAM_MS", "5000");
    fakes_.script("tmux", "sleep 60");
    fakes_.script("lsof", "sleep 60");
    log->take();
    EXPECT_EQ(resolve_agent_pid("stuck"), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& l : log->take()) lines.push_back(l.message);
    EXPECT_EQ(lines, std::vector<std::string>{"[agent] tmux list-panes failed for session=stuck: timed out"});
    // A timed-out lsof is reported in the words used for a non-zero exit, so callers cannot tell
    // the two apart by the message.
    EXPECT_EQ(resolve_amp_thread_by_pid(77), Path(std::unexpected("lsof returned non-zero for pid 77")));
  }

  // 8'388'608 bytes are 8 MiB and this is one more. Exactly 8 MiB passes below even though zero
  // bytes contain no process row: output within the limit that cannot be parsed is no failure.
  fakes_.script("ps", "head -c 8388609 /dev/zero");
  EXPECT_EQ(read_process_table(),
            (std::expected<ProcessTable, std::string>(std::unexpected("ps failed: output exceeds 8388608 bytes"))));
  fakes_.script("ps", "head -c 8388608 /dev/zero");
  EXPECT_TRUE(read_process_table());
  fakes_.script("lsof", "printf 'n/x/amp/T-1.json\\n'; exit 1");
  EXPECT_EQ(resolve_amp_thread_by_pid(77), Path(std::unexpected("lsof returned non-zero for pid 77")));
}

// ---- the agent that vouches for a signal naming its tile

// The agent in a tile's own pane and the conversation it is in: found for
// the agent's kind only, never in a pane without an agent, and never in a
// session whose name merely begins with the tile's.
TEST_F(AgentTerminals, TheConversationOfTheAgentInATilesOwnPane) {
  using vorlith_cli_agents::watcher::pane_agent_conversation;
  // The tile id doubles as the tmux session name, which is how the lookup gets from a tile to a
  // pane.
  start("t-shell", "sh -c 'while :; do sleep 1; done'");
  start("t-claude", fakes_.agent("claude"));
  claude_transcript(fakes_.pid_of("claude"), "sess-1", line({{"type", "user"}, {"message", {{"content", "go"}}}}));
  // The conversation is abc, what is left of the file name after rollout- and the time stamp; for
  // Amp it is the file's stem, T-9.
  const std::string rollout = fakes_.home() + "/.codex/sessions/2025/05/07/rollout-2025-05-07T10-00-00-abc.jsonl";
  const std::string thread = fakes_.home() + "/.local/share/amp/threads/T-9.json";
  put(rollout, line({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}));
  put(thread, "{}");
  start("t-codex", fakes_.agent("codex", "exec 4>>" + shell_quote(rollout)));
  start("t-amp", fakes_.agent("amp", "exec 4>>" + shell_quote(thread)));
  for (const char* tag : {"codex", "amp"}) fakes_.pid_of(tag);

  struct Case {
    const char* tile;
    const char* agent;
    const char* answer;  // "conversation|state" when found, else the start of why not
  };
  // The t-cod row guards against tmux's own rule: a target name that matches no session exactly is
  // tried as a prefix, so a plain -t would land in t-codex and report its conversation.
  const Case cases[] = {
      {"t-claude", "claude", "sess-1|working"},
      {"t-codex", "codex", "abc|completed"},
      {"t-amp", "amp", "T-9|idle"},
      {"t-claude", "codex", "the pane of tile t-claude runs claude, not codex"},
      {"t-shell", "claude", "the pane of tile t-shell: Agent process is not currently detectable"},
      {"t-none", "claude", "the pane of tile t-none: Agent process is not currently detectable"},
      // Only t-codex begins with t-cod, and it is not that tile.
      {"t-cod", "codex", "the pane of tile t-cod: Agent process is not currently detectable"},
  };
  for (const auto& c : cases) {
    auto found = pane_agent_conversation(c.tile, c.agent);
    const std::string answer = found ? found->conversation + "|" + found->state : found.error();
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.tile << " " << c.agent << ": " << answer;
  }
  // The completion found closes no turn: nothing opened one before it. A
  // turn the agent began and completed says when it began.
  EXPECT_EQ(pane_agent_conversation("t-codex", "codex")->finished_turn_started_ms, std::nullopt);
  append(rollout, line({{"timestamp", "2025-05-07T10:00:00.250Z"},
                        {"type", "event_msg"},
                        {"payload", {{"type", "task_started"}, {"turn_id", "turn-1"}}}}) +
                      line({{"timestamp", "2025-05-07T10:00:02.000Z"},
                            {"type", "event_msg"},
                            {"payload", {{"type", "task_complete"}, {"turn_id", "turn-1"}}}}));
  auto turned = pane_agent_conversation("t-codex", "codex");
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->state, "completed");
  // 10:00:00Z on that day is 1746612000000 ms, plus the start record's 250 ms; the completion's
  // own time, 10:00:02, is not what is reported.
  EXPECT_EQ(turned->finished_turn_started_ms, std::optional<std::int64_t>(1746612000250));

  // An agent whose conversation cannot be found is in none.
  std::filesystem::remove(fakes_.home() + "/.claude/sessions/" + std::to_string(fakes_.pid_of("claude")) + ".json");
  auto unknown = pane_agent_conversation("t-claude", "claude");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("the pane of tile t-claude: Session file not found: ")) << unknown.error();
}

// ---- observation and capture

TEST_F(AgentTerminals, ObservationsOfEachAgent) {
  using Code = ObservationError::Code;
  // An observation that unexpectedly succeeds comes back with the text observed, which none of the
  // expected messages equal, so the comparison fails instead of error() being called on a value.
  auto refusal = [](std::string_view session) {
    auto observed = observe_agent_transcript(session);
    return observed ? std::pair(Code::Unreadable, std::string("observed"))
                    : std::pair(observed.error().code, observed.error().display());
  };
  start("shell", "sh -c 'while :; do sleep 1; done'");
  EXPECT_EQ(refusal("shell"), std::pair(Code::NotDetectable, std::string("Agent process is not currently detectable")));
  start("open", fakes_.agent("opencode"));
  fakes_.pid_of("opencode");
  EXPECT_EQ(refusal("open"), std::pair(Code::NoVerifier, std::string("OpenCode task completion has no "
                                                                      "process-bound transcript verifier")));

  start("claude", fakes_.agent("claude"));
  const auto claude = fakes_.pid_of("claude");
  EXPECT_EQ(refusal("claude"),
            std::pair(Code::Unreadable, "Session file not found: " + fakes_.home() + "/.claude/sessions/" +
                                            std::to_string(claude) + ".json"));
  const std::string transcript = claude_transcript(
      claude, "s-1", line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "do it"}}}}));
  auto first = observe_agent_transcript("claude");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->kind, AgentKind::Claude);
  EXPECT_EQ(first->transcript_path, transcript);
  // For the line-based transcripts the revision is the file's size in bytes, so it grows with each
  // append; Amp below uses the number in the thread's v field.
  EXPECT_EQ(first->revision, std::filesystem::file_size(transcript));
  EXPECT_EQ(first->state, "working");
  EXPECT_EQ(first->reply, "");
  EXPECT_EQ(first->reply_hash, std::nullopt);
  // The extra pair of braces makes content an array with one block; with one pair fewer nlohmann
  // would build a plain object from the type and text pairs.
  append(transcript, line({{"type", "assistant"},
                           {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Done. "}}}}}}}));
  auto second = observe_agent_transcript("claude");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->revision, std::filesystem::file_size(transcript));
  EXPECT_EQ(second->state, "stopped");
  EXPECT_EQ(second->reply, "Done. ");
  EXPECT_EQ(second->reply_hash, reply_hash("Done. "));
  // The hash covers the reply exactly as read, trailing blank included, so the text must not be
  // trimmed before hashing.
  EXPECT_NE(second->reply_hash, reply_hash("Done."));

  const std::string rollout = fakes_.home() + "/.codex/sessions/2025/05/07/rollout-1.jsonl";
  put(rollout, line({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}}) +
                   line({{"type", "event_msg"},
                         {"payload", {{"type", "task_complete"}, {"last_agent_message", "codex done"}}}}));
  start("codex", fakes_.agent("codex", "exec 3>>" + shell_quote(rollout)));
  fakes_.pid_of("codex");
  auto codex = observe_agent_transcript("codex");
  ASSERT_TRUE(codex) << codex.error().display();
  EXPECT_EQ(codex->kind, AgentKind::Codex);
  EXPECT_EQ(codex->transcript_path, rollout);
  EXPECT_EQ(codex->revision, std::filesystem::file_size(rollout));
  EXPECT_EQ(codex->state, "completed");
  EXPECT_EQ(codex->reply, "codex done");
  EXPECT_EQ(codex->reply_hash, reply_hash("codex done"));

  const std::string thread = fakes_.home() + "/.local/share/amp/threads/T-9.json";
  put(thread, json{{"v", 3},
                   {"messages", {{{"role", "assistant"},
                                  {"content", {{{"type", "text"}, {"text", "amp says"}}}},
                                  {"state", {{"type", "complete"}, {"stopReason", "end_turn"}}}}}}}
                  .dump());
  start("amp", fakes_.agent("amp", "exec 3>>" + shell_quote(thread)));
  fakes_.pid_of("amp");
  auto amp = observe_agent_transcript("amp");
  ASSERT_TRUE(amp) << amp.error().display();
  EXPECT_EQ(amp->kind, AgentKind::Amp);
  EXPECT_EQ(amp->transcript_path, thread);
  EXPECT_EQ(amp->revision, 3u);
  EXPECT_EQ(amp->state, "completed");
  EXPECT_EQ(amp->reply, "amp says");
  // Cut off after 19 characters, inside the messages list. The agent still holds the thread open,
  // so the path is found and the failure comes from parsing.
  put(thread, R"({"v":4,"messages":[)");
  EXPECT_EQ(observe_agent_transcript("amp").error().display(),
            "Failed to parse Amp transcript: EOF while parsing a list at line 1 column 19");
}

TEST_F(AgentTerminals, CapturesOfEachTargetOfAnAction) {
  start("worker-a", fakes_.agent("claude"));
  const auto claude = fakes_.pid_of("claude");
  const std::string transcript = claude_transcript(
      claude, "s-2",
      line({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "ok"}}}}}}}));
  start("worker-b", "sh -c 'while :; do sleep 1; done'");
  const TranscriptBaseline baseline{reply_hash("ok"), transcript, std::filesystem::file_size(transcript),
                                    AgentKind::Claude};
  const std::string no_agent = "Agent process is not currently detectable";

  // Of three assignments two are captured: the one without a tile_id is skipped, and "yes" is not
  // a boolean, so worker-b counts as not reused. That is also why its missing agent leaves no
  // error there.
  auto captures = capture_target_transcripts(
      json{{"__action", "assign_tasks"},
           {"assignments", {{{"tile_id", "worker-a"}, {"reused", true}, {"task", "one"}},
                            {{"task", "two"}},
                            {{"tile_id", "worker-b"}, {"reused", "yes"}, {"task", "three"}}}}},
      "terminal-action-call-1-1");
  EXPECT_EQ(captures, (std::vector<TargetTranscriptCapture>{
                          {"terminal-action-call-1-1", "worker-a", true, false, baseline, std::nullopt},
                          {"terminal-action-call-1-1", "worker-b", false, false, std::nullopt, std::nullopt},
                      }));

  // The arguments say nothing of reuse, yet both broadcast targets come out with true, and so
  // worker-b's missing agent is recorded as an error. The tile_id 3 is no string and is skipped;
  // order follows the arguments.
  captures = capture_target_transcripts(
      json{{"__action", "broadcast_to_agents"},
           {"targets", {{{"tile_id", "worker-b"}}, {{"tile_id", 3}}, {{"tile_id", "worker-a"}}}}},
      "id-2");
  EXPECT_EQ(captures, (std::vector<TargetTranscriptCapture>{
                          {"id-2", "worker-b", true, false, std::nullopt, no_agent},
                          {"id-2", "worker-a", true, false, baseline, std::nullopt},
                      }));

  // A terminal that was not reused may well have no agent yet, so the lookup's failure is left
  // out; with reused true, in the next check, the same failure is kept.
  EXPECT_EQ(capture_target_transcripts(json{{"__action", "spawn_agent"}, {"tile_id", "worker-b"}, {"reused", false}}, "id-3"),
            (std::vector<TargetTranscriptCapture>{{"id-3", "worker-b", false, false, std::nullopt, std::nullopt}}));
  EXPECT_EQ(capture_target_transcripts(json{{"__action", "assign_task"}, {"tile_id", "worker-b"}, {"reused", true}}, "id-4"),
            (std::vector<TargetTranscriptCapture>{{"id-4", "worker-b", true, false, std::nullopt, no_agent}}));
  // A missing reused counts as false, but the baseline is still taken when an agent is found: the
  // flag decides about the error, not about whether to look.
  EXPECT_EQ(capture_target_transcripts(json{{"__action", "assign_task"}, {"tile_id", "worker-a"}}, "id-5"),
            (std::vector<TargetTranscriptCapture>{{"id-5", "worker-a", false, false, baseline, std::nullopt}}));
}

TEST_F(AgentTerminals, ActionsThatObserveNoTerminal) {
  // A tmux that leaves a mark shows whether any observation was tried.
  const std::string mark = fakes_.path("tmux-ran");
  fakes_.script("tmux", "touch " + shell_quote(mark) + "\nexit 1");
  ScopedEnv path("PATH", fakes_.bin() + ":/usr/bin:/bin");

  // dispatch_codex gets its own flag, the fourth field, and its third field stays false although
  // the arguments say reused.
  EXPECT_EQ(capture_target_transcripts(json{{"__action", "dispatch_codex"}, {"tile_id", "w-1"}, {"reused", true}}, "id"),
            (std::vector<TargetTranscriptCapture>{{"id", "w-1", false, true, std::nullopt, std::nullopt}}));
  // Each of these yields no target: an action not captured, no action, a tile_id that is a number,
  // a list that is a string or absent, a dispatch without a tile, and arguments that are not an
  // object.
  for (const json& arguments :
       {json{{"__action", "send_to_terminal"}, {"tile_id", "w-1"}}, json{{"tile_id", "w-1"}},
        json{{"__action", "assign_task"}, {"tile_id", 1}}, json{{"__action", "assign_tasks"}, {"assignments", "w-1"}},
        json{{"__action", "broadcast_to_agents"}}, json{{"__action", "dispatch_codex"}},
        json::array({{{"__action", "assign_task"}, {"tile_id", "w-1"}}}), json("assign_task")})
    EXPECT_TRUE(capture_target_transcripts(arguments, "id").empty()) << arguments;
  EXPECT_FALSE(std::filesystem::exists(mark));

  // The same tmux is what a real observation asks first.
  capture_target_transcripts(json{{"__action", "assign_task"}, {"tile_id", "w-1"}}, "id");
  // Proves that the fake tmux was reachable through PATH; otherwise the missing mark above would
  // say nothing.
  EXPECT_TRUE(std::filesystem::exists(mark));
}

}  // namespace
