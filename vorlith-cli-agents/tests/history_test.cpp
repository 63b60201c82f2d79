// vorlith-tests: one thread
// The bounded session history reader over real files in a temporary
// directory: where it starts, what it refuses, and how records become turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_cli_agents::history {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of HistoryTurn; inside the unnamed namespace it would not be found. The turn is wrapped in a
// list of one to reuse the JSON writer.
void PrintTo(const HistoryTurn& t, std::ostream* os) { *os << write_turns_json({t}); }

namespace {

namespace fs = std::filesystem;
using jsonl::AgentKind;
using nlohmann::json;
using vorlith_platform::UniqueFd;
using vorlith_testkit::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// reader opens it. An existing file is overwritten, which lets a test reuse one path.
void write_file(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// dump() without an indent escapes line breaks inside strings, so one record is exactly one line.
// Tests that need an unfinished line leave this helper out.
std::string line(const json& record) { return record.dump() + "\n"; }

// The content may be a plain string or an array of blocks; tests use both forms. The role repeats
// the record type.
json claude(std::string_view type, json content) {
  return {{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}};
}
json text_block(std::string_view text) { return {{"type", "text"}, {"text", text}}; }
json tool_use() { return {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", json::object()}}; }
json tool_result() { return {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}; }

// The turn id can be varied because a tool item is told apart by its turn and its own id together.
json codex_completed(json item, std::string_view turn = "turn-1") {
  return {{"type", "event_msg"},
          {"payload", {{"type", "item_completed"}, {"thread_id", "th"}, {"turn_id", turn}, {"item", std::move(item)}}}};
}
json codex_event(std::string_view type, std::string_view message) {
  return {{"type", "event_msg"}, {"payload", {{"type", type}, {"message", message}}}};
}
// The explicit json::array keeps a single block as a list of one, where bare braces could be read
// as the object itself.
json codex_response_message(std::string_view role, std::string_view text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"}, {"role", role}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}}};
}

// Tool counts are left out on purpose; tests that care about them compare whole turns.
std::vector<std::pair<std::string, std::string>> roles_and_texts(const SessionHistory& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : h.turns) out.emplace_back(t.role, t.text);
  return out;
}

// The caller owns the descriptor. A pin carries just the raw number from get(), so the UniqueFd
// has to outlive the read.
UniqueFd open_pin(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// ------------------------------------------------------------ the byte range

// The line at the scan's start is padded with spaces, so the part of it
// that falls inside the scan is still a whole JSON record: parsed, it
// would give the turn "CUT".
TEST(SessionHistoryRange, ALargeFileIsReadFromItsLastFourMebibytesWithoutTheCutLine) {
  TempDir dir;
  std::string path = dir / "big.jsonl";
  // The file will be 5,000,000 bytes long, so a scan of the last 4,194,304 starts at byte 805,696.
  // That lies inside these 900,000 spaces, ahead of the record itself.
  std::string text = std::string(900'000, ' ') + line(claude("user", "CUT"));
  // Records that give no turn, so a parsed "CUT" could not be pushed out.
  std::string filler = line(json{{"type", "progress"}, {"data", std::string(200, 'p')}});
  while (text.size() + filler.size() < 4'999'000) text += filler;
  // The filler loop stops below 4,999,000 bytes, which leaves at least 1,000 for this line and its
  // padding. Were there less room than the line needs, the unsigned subtraction below would wrap
  // around. Leading spaces are legal JSON whitespace, so the padded record still parses.
  std::string last = line(claude("assistant", json::array({text_block("last answer")})));
  text += std::string(5'000'000 - text.size() - last.size(), ' ') + last;
  ASSERT_EQ(text.size(), 5'000'000u);
  write_file(path, text);

  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  // Four times 1,048,576 bytes. The count covers the whole range read, including the cut line that
  // is then skipped.
  EXPECT_EQ(h->scan_bytes, 4'194'304u);
  EXPECT_TRUE(h->scan_truncated);
  EXPECT_FALSE(h->incomplete_line);
  // The cut line is left out by design, so it must not count as malformed.
  EXPECT_EQ(h->malformed_records, 0u);
  EXPECT_EQ(roles_and_texts(*h), (std::vector<std::pair<std::string, std::string>>{{"assistant", "last answer"}}));
  EXPECT_EQ(h->source, "claude_jsonl");
  EXPECT_EQ(h->tool_calls_scope, "observed_supported_items");
  EXPECT_FALSE(h->complete_transcript);
  EXPECT_FALSE(h->tile_id);
}

TEST(SessionHistoryRange, APinStartsTheReadAndSkipsALineItCuts) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  std::string first = line(claude("user", "first"));
  std::string second = line(claude("user", "second"));
  write_file(path, first + second);
  UniqueFd pinned = open_pin(path);
  ASSERT_TRUE(pinned);
  struct Case {
    std::uint64_t offset;
    std::vector<std::string> texts;
    std::uint64_t scan_bytes;
  };
  // Offset 5 falls inside the first line, whose rest is skipped but still counted in scan_bytes.
  // Offset first.size() sits right after a newline, so nothing is cut and the second line must be
  // kept; a reader that dropped a line after any non-zero offset would return no turns there.
  for (const Case& c : {Case{0, {"first", "second"}, first.size() + second.size()},
                        Case{5, {"second"}, first.size() + second.size() - 5},
                        Case{first.size(), {"second"}, second.size()}}) {
    auto h = read_session_history(path, AgentKind::Claude, 50, TranscriptPin{c.offset, pinned.get()});
    ASSERT_TRUE(h) << h.error();
    std::vector<std::string> texts;
    for (const auto& t : h->turns) texts.push_back(t.text);
    EXPECT_EQ(texts, c.texts) << "offset " << c.offset;
    EXPECT_EQ(h->scan_bytes, c.scan_bytes) << "offset " << c.offset;
    // Any start after byte 0 counts as a truncated scan, even one exactly on a line boundary.
    EXPECT_EQ(h->scan_truncated, c.offset != 0);
    EXPECT_EQ(h->malformed_records, 0u);
  }
}

TEST(SessionHistoryRange, APinRefusesAReplacedShrunkOrOverlongFile) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  write_file(path, line(claude("user", "one")) + line(claude("user", "two")));
  UniqueFd pinned = open_pin(path);
  ASSERT_TRUE(pinned);

  // The two short lines come to far less than 1000 bytes, so the pin points past the end, as it
  // would after the file had shrunk.
  EXPECT_EQ(read_session_history(path, AgentKind::Claude, 50, TranscriptPin{1000, pinned.get()}).error(),
            "Transcript was truncated or the reply exceeds the bounded scan");

  std::string big = dir / "big.jsonl";
  // One byte more than the bound. Without a pin the reader moves its start forward, as in the big
  // file test; with a pin it must refuse, since moving on would silently lose part of the
  // requested range.
  write_file(big, std::string(kHistoryScanBytes + 1, '\n'));
  UniqueFd big_pin = open_pin(big);
  EXPECT_EQ(read_session_history(big, AgentKind::Claude, 50, TranscriptPin{0, big_pin.get()}).error(),
            "Transcript was truncated or the reply exceeds the bounded scan");
  // Starting one byte later leaves exactly kHistoryScanBytes, so the bound itself is still
  // allowed.
  auto just_fits = read_session_history(big, AgentKind::Claude, 50, TranscriptPin{1, big_pin.get()});
  ASSERT_TRUE(just_fits) << just_fits.error();
  EXPECT_EQ(just_fits->scan_bytes, kHistoryScanBytes);

  std::string other = dir / "other.jsonl";
  write_file(other, line(claude("user", "new")));
  // The rename puts a different file under the same path while the pinned descriptor still refers
  // to the old one. The old file stays open, so its inode number cannot be reused and the two
  // remain distinguishable. This step comes last because it replaces the file used above.
  fs::rename(other, path);
  EXPECT_EQ(read_session_history(path, AgentKind::Claude, 50, TranscriptPin{0, pinned.get()}).error(),
            "Transcript file was replaced while waiting for the answer");
}

TEST(SessionHistoryRange, AnUnfinishedLastLineIsReportedAndNotParsed) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  // The record is complete JSON and lacks just its newline, so it is the line ending, not a parse
  // failure, that keeps it out of the turns.
  std::string partial = claude("user", "still writing").dump();
  write_file(path, line(claude("user", "done")) + partial);
  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->incomplete_line);
  EXPECT_EQ(roles_and_texts(*h), (std::vector<std::pair<std::string, std::string>>{{"user", "done"}}));
  // An unfinished line has its own flag and is not counted as malformed as well.
  EXPECT_EQ(h->malformed_records, 0u);
}

TEST(SessionHistoryRange, RefusesBadRequestsAndPathsThatAreNotRegularFiles) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  write_file(path, line(claude("user", "x")));
  const std::string unsupported = "Unsupported history provider or invalid message limit";
  // The limit runs from 1 to 50: both neighbours, 0 and 51, are refused, and 50 is accepted at the
  // end of this test.
  EXPECT_EQ(read_session_history(path, AgentKind::Claude, 0).error(), unsupported);
  EXPECT_EQ(read_session_history(path, AgentKind::Claude, 51).error(), unsupported);
  EXPECT_EQ(read_session_history(path, AgentKind::Amp, 10).error(), unsupported);
  EXPECT_EQ(read_session_history(path, AgentKind::OpenCode, 10).error(), unsupported);
  EXPECT_EQ(read_session_history(dir.path().string(), AgentKind::Claude, 10).error(),
            "Session history must be a regular file");
  // An ordinary read-only open of a FIFO waits for a writer, and none ever comes here. The refusal
  // therefore has to arrive without such a wait, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_session_history(dir / "fifo", AgentKind::Codex, 10).error(), "Session history must be a regular file");
  // The system's error text and number are part of the message, so a change in its format shows up
  // here.
  EXPECT_EQ(read_session_history(dir / "missing", AgentKind::Claude, 10).error(),
            "Cannot open exact session history: No such file or directory (os error 2)");
  // A Claude file read as Codex is no error: records that the chosen rules do not know are passed
  // over.
  EXPECT_TRUE(read_session_history(path, AgentKind::Codex, 50));
}

// ------------------------------------------------------------- turn rules

TEST(SessionHistoryTurns, ClaudeAssistantRecordsMergeUntilAUserRecord) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  // "A" and "B" merge because no user record lies between them. The tool result has no text and
  // gives no turn, yet as a user record it ends the merge, so "C" starts a new turn. The blank
  // line and the summary record change nothing.
  write_file(path, line(claude("assistant", json::array({text_block("A")}))) +
                       line(claude("assistant", json::array({text_block("B"), tool_use()}))) +
                       line(claude("user", json::array({tool_result()}))) + "not json\n\n" +
                       line(claude("assistant", json::array({text_block("C")}))) +
                       line(json{{"type", "summary"}, {"summary", "s"}}));
  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->turns.size(), 2u);
  // Merged texts are joined with a newline, and the tool call of the second record is counted on
  // the merged turn.
  EXPECT_EQ(h->turns[0], (HistoryTurn{"assistant", "A\nB", 1}));
  EXPECT_EQ(h->turns[1], (HistoryTurn{"assistant", "C", 0}));
  EXPECT_EQ(h->turns_returned, 2u);
  // Just "not json" counts; the empty line after it does not.
  EXPECT_EQ(h->malformed_records, 1u);
  EXPECT_FALSE(h->content_truncated);
}

TEST(SessionHistoryTurns, TheLimitKeepsTheNewestTurns) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  std::string text;
  // Roles alternate so that no two records merge: 60 records make 60 turns, and a limit of 50
  // keeps those numbered 10 to 59.
  for (int i = 0; i < 60; ++i) text += line(claude(i % 2 ? "assistant" : "user", json::array({text_block(std::to_string(i))})));
  write_file(path, text);
  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->turns.size(), 50u);
  EXPECT_EQ(h->turns.front().text, "10");
  EXPECT_EQ(h->turns.back().text, "59");
  // Dropping whole turns sets this flag too, even though no single text was shortened.
  EXPECT_TRUE(h->content_truncated);
}

TEST(SessionHistoryTurns, TheResultCapDropsOldestTurnsThenHalvesALoneText) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  std::string text;
  for (int i = 0; i < 4; ++i)
    text += line(claude(i % 2 ? "assistant" : "user", std::string(1, static_cast<char>('a' + i)) + std::string(16'383, 'x')));
  write_file(path, text);
  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  // Each text is 1 + 16,383 = 16,384 bytes. Three of them, 49,152 bytes before any JSON around
  // them, are over the cap, while two, 32,768 bytes plus their JSON, fit. The oldest go first,
  // which leaves "c" and "d".
  ASSERT_EQ(h->turns.size(), 2u);
  EXPECT_EQ(h->turns[0].text.substr(0, 1), "c");
  EXPECT_EQ(h->turns[1].text.substr(0, 1), "d");
  EXPECT_LE(write_turns_json(h->turns).size(), kMaxHistoryJsonBytes);
  EXPECT_TRUE(h->content_truncated);

  // Escaped control characters render six bytes each: the lone turn's text
  // is halved twice before it fits.
  std::string lone = dir / "lone.jsonl";
  // The text is first cut to kMaxTurnTextBytes, 16,384. Rendered at six bytes each, that is 98,304
  // bytes; one halving gives 49,152, still too much, and the next gives 4,096 characters in 24,576
  // bytes. Dropping turns cannot help here, because a lone turn has to survive.
  write_file(lone, line(claude("user", std::string(kMaxTurnTextBytes + 10, '\x01'))));
  auto l = read_session_history(lone, AgentKind::Claude, 50);
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->turns.size(), 1u);
  EXPECT_EQ(l->turns[0].text.size(), 4096u);
  EXPECT_TRUE(l->content_truncated);
}

TEST(SessionHistoryTurns, TextIsCutAtACharacterBoundary) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  // The single leading byte shifts the two-byte characters to odd offsets, so the even limit falls
  // in the middle of one. The cut has to step back a byte, giving kMaxTurnTextBytes - 1, or the
  // text would end in half a character.
  std::string text = "a";
  while (text.size() < kMaxTurnTextBytes + 4) text += "\xc3\xa9";
  write_file(path, line(claude("user", text)));
  auto h = read_session_history(path, AgentKind::Claude, 50);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->turns[0].text.size(), kMaxTurnTextBytes - 1);
  EXPECT_TRUE(h->content_truncated);
}

// ------------------------------------------------------------------ Codex

TEST(SessionHistoryCodex, SourcesAndItemRules) {
  struct Case {
    std::string label;
    std::vector<json> records;
    std::string source;
    std::vector<HistoryTurn> turns;
    std::uint64_t malformed = 0;
  };
  // The block type is "Text" here and "text" in the agent item below; both spellings have to be
  // read.
  json user_item = {{"type", "UserMessage"}, {"id", "u1"}, {"content", json::array({{{"type", "Text"}, {"text", "do it"}}})}};
  json agent_item = {{"type", "AgentMessage"}, {"id", "a1"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}};
  // Items in the analysis phase must give no turn, and this one also carries its content as a
  // plain string.
  json analysis_item = {{"type", "AgentMessage"}, {"id", "a0"}, {"phase", "analysis"}, {"content", "thinking"}};
  // This item is used twice in one turn, where it counts once, and in two turns, where it counts
  // twice.
  json tool_item = {{"type", "CommandExecution"}, {"id", "c1"}};
  json function_call = {{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"name", "shell"}}}};
  // One source is chosen for the whole file: completed messages first, then response items, then
  // event messages, so the same exchange is not reported twice. Tool items alone do not select the
  // completed source. A tool with no assistant turn to join opens one with empty text. The numeric
  // id 7 makes a completed item malformed and uncounted, while an unknown item type or a numeric
  // event message is passed over without being counted.
  const Case cases[] = {
      {"completed items beside response items",
       {codex_response_message("user", "ri question"), codex_completed(user_item), codex_completed(analysis_item),
        codex_completed(agent_item), codex_completed(tool_item), codex_completed(tool_item),
        codex_completed({{"type", "FileChange"}, {"id", 7}}), codex_response_message("assistant", "ri answer")},
       "codex_completed_items",
       {{"user", "do it", 0}, {"assistant", "done", 1}},
       1},
      {"the same id in another turn is another item",
       {codex_completed(user_item), codex_completed(tool_item, "t1"), codex_completed(tool_item, "t2"),
        codex_completed({{"type", "Unknown"}})},
       "codex_completed_items",
       {{"user", "do it", 0}, {"assistant", "", 2}}},
      {"tool items alone take no completed message", {codex_completed(tool_item)}, "codex_event_messages", {}},
      {"response items with a function call",
       {codex_response_message("user", "q"), codex_response_message("assistant", "a"), function_call,
        {{"type", "response_item"},
         {"payload", {{"type", "message"}, {"role", "assistant"}, {"phase", "analysis"}, {"content", "x"}}}},
        codex_event("agent_message", "event text")},
       "codex_response_items",
       {{"user", "q", 0}, {"assistant", "a", 1}}},
      {"only event messages",
       {codex_event("user_message", "hello"), codex_event("agent_message", "hi"),
        {{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"phase", "analysis"}, {"message", "no"}}}},
        {{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", 3}}}}},
       "codex_event_messages",
       {{"user", "hello", 0}, {"assistant", "hi", 0}}},
      {"nothing at all", {}, "codex_event_messages", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string text;
    for (const auto& r : c.records) text += line(r);
    std::string path = dir / "codex.jsonl";
    // Each case overwrites the same file, so no records carry over from the case before.
    write_file(path, text);
    auto h = read_session_history(path, AgentKind::Codex, 50);
    ASSERT_TRUE(h) << c.label << ": " << h.error();
    EXPECT_EQ(h->source, c.source) << c.label;
    EXPECT_EQ(h->turns, c.turns) << c.label;
    EXPECT_EQ(h->malformed_records, c.malformed) << c.label;
  }
}

}  // namespace
}  // namespace vorlith_cli_agents::history

namespace vorlith_cli_agents::history {
namespace {

TEST(TranscriptStateOfText, AppliesTheRecordRulesToTextInMemory) {
  struct Case {
    std::string label;
    std::string text;
    AgentKind kind;
    // The second value tells whether a typed record was seen at all: "idle" with true means typed
    // records that decided nothing, with false that there were none.
    jsonl::TranscriptState want;
  };
  const std::string tool_call = line(claude("assistant", json::array({text_block("x"), tool_use()})));
  const std::string reply = line(claude("assistant", json::array({text_block("done")})));
  // For Claude a tool call or a user record means "working" and a reply without a tool call
  // "stopped". Amp gives "idle" for that same reply, since Claude's rules are not applied to it.
  // For Codex the start of a task holds until something ends it, so a later agent message leaves
  // "working" in place.
  const Case cases[] = {
      {"claude calling a tool", line(claude("user", "q")) + tool_call, AgentKind::Claude, {"working", true}},
      {"claude replied, bad lines skipped", tool_call + "garbage\n\n" + reply + "{\"type\":", AgentKind::Claude,
       {"stopped", true}},
      {"codex turn complete", line(codex_event("task_started", "")) +
                                  line(json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}),
       AgentKind::Codex, {"completed", true}},
      {"claude text read as amp", reply, AgentKind::Amp, {"idle", true}},
      {"untyped records", "{\"a\":1}\n[1,2]\n", AgentKind::Claude, {"idle", false}},
      // The last record of a kind the rules know decides; later typed
      // records of other kinds, untyped ones and broken lines do not.
      {"claude tool call before unknown and untyped records",
       tool_call + line(json{{"type", "system"}}) + "{\"a\":1}\nnot json\n", AgentKind::Claude, {"working", true}},
      {"claude event without a payload type after a tool call",
       tool_call + line(json{{"type", "event_msg"}, {"payload", {{"x", 1}}}}), AgentKind::Claude, {"working", true}},
      {"claude event with a payload type ends the run", tool_call + line(codex_event("agent_message", "m")),
       AgentKind::Claude, {"idle", true}},
      {"claude user record after a reply", reply + line(claude("user", "again")) + "\n\n", AgentKind::Claude,
       {"working", true}},
      {"claude only unknown types", line(json{{"type", "system"}}) + "{\"a\":1}\n", AgentKind::Claude,
       {"idle", true}},
      {"amp typed record before untyped ones", reply + "{\"a\":1}\n[1]", AgentKind::Amp, {"idle", true}},
      {"codex start holds over a later message", line(codex_event("task_started", "")) +
                                                     line(codex_event("agent_message", "m")),
       AgentKind::Codex, {"working", true}},
      {"empty", "", AgentKind::Codex, {"idle", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_state_of_text(c.text, c.kind), c.want) << c.label;
}

// What current agent versions write beside the conversation changes
// neither the state the watcher reads nor the turns of the history.
TEST(TranscriptStateOfText, RecordsBesideTheConversationDecideNothing) {
  struct Case {
    std::string label;
    std::string text;
    AgentKind kind;
    jsonl::TranscriptState want;
  };
  const std::string reply = line(claude("assistant", json::array({text_block("done")})));
  const std::string tool_call = line(claude("assistant", json::array({text_block("x"), tool_use()})));
  // These records follow a finished reply. If any of them decided the state, a stopped agent would
  // seem to be idle or working again.
  const std::string stop_hook = line(json{{"type", "progress"}, {"data", {{"type", "hook_progress"}}}}) +
                                line(json{{"type", "system"}, {"subtype", "stop_hook_summary"}}) +
                                line(json{{"type", "system"}, {"subtype", "turn_duration"}, {"durationMs", 900}});
  const std::string bash_progress = line(json{{"type", "progress"}, {"data", {{"type", "bash_progress"}}}});
  const std::string queued = line(json{{"type", "queue-operation"}, {"operation", "enqueue"}});
  // A final answer without task_complete gives "stopped"; "completed" takes the explicit event.
  const std::string final_answer =
      line(json{{"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", "assistant"}, {"phase", "final_answer"}}}});
  const std::string tokens = line(json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}}}});
  // All three can follow a completed turn. The last is a response item, the same outer type as a
  // real answer, so its payload type has to be checked as well.
  const std::string after_turn =
      line(json{{"type", "turn_context"}, {"payload", {{"cwd", "/w"}}}}) +
      line(json{{"type", "compacted"}, {"payload", {{"message", "m"}}}}) +
      line(json{{"type", "response_item"}, {"payload", {{"type", "ghost_snapshot"}}}});
  const std::string started = line(codex_event("task_started", ""));
  const Case cases[] = {
      {"claude reply, then its stop hook", reply + stop_hook, AgentKind::Claude, {"stopped", true}},
      {"claude reply, then a queued prompt", reply + queued, AgentKind::Claude, {"stopped", true}},
      {"claude tool call, then its progress", tool_call + bash_progress, AgentKind::Claude, {"working", true}},
      {"claude progress alone", bash_progress, AgentKind::Claude, {"idle", true}},
      {"codex final answer, then its token count", started + final_answer + tokens, AgentKind::Codex,
       {"stopped", true}},
      {"codex completed, then the next turn's settings", started + line(codex_event("task_complete", "")) + after_turn,
       AgentKind::Codex, {"completed", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_state_of_text(c.text, c.kind), c.want) << c.label;

  TempDir dir;
  const std::string path = dir / "claude.jsonl";
  // The progress and queue records stand between "A" and "B", so the expected "A\nB" shows that
  // they do not break the merge as a user record would.
  write_file(path, line(claude("user", "q")) + line(claude("assistant", json::array({text_block("A")}))) +
                       bash_progress + queued + line(claude("assistant", json::array({text_block("B")}))) + stop_hook);
  auto history = read_session_history(path, AgentKind::Claude, 10, std::nullopt);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(roles_and_texts(*history),
            (std::vector<std::pair<std::string, std::string>>{{"user", "q"}, {"assistant", "A\nB"}}));
  // Typed records that give no turn are valid input and must not raise the malformed count.
  EXPECT_EQ(history->malformed_records, 0u);
}

}  // namespace
}  // namespace vorlith_cli_agents::history
