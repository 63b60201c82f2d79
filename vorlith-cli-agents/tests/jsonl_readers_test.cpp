// The transcript readers, the state reader and their shared cache, on real
// files that grow in a temporary directory the way agents write them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_cli_agents::jsonl;
using Answer = std::expected<std::string, std::string>;
using nlohmann::json;

std::string line(const json& record) { return record.dump() + "\n"; }

void append(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
void put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- Claude records
std::string user() { return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "go"}}}}); }
std::string assistant(std::vector<json> content) {
  return line({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}});
}
json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }
json tool(std::string name, json input) {
  return {{"type", "tool_use"}, {"id", "t1"}, {"name", std::move(name)}, {"input", std::move(input)}};
}
std::string typed(std::string type) { return line({{"type", std::move(type)}}); }

// ---- Codex records
std::string event(std::string type, json extra = json::object()) {
  // The type is merged into extra, so the payload is one flat object, for example message and type
  // side by side.
  extra["type"] = std::move(type);
  return line({{"type", "event_msg"}, {"payload", extra}});
}
std::string item(std::string type, json extra = json::object()) {
  extra["type"] = std::move(type);
  return line({{"type", "response_item"}, {"payload", extra}});
}

struct Step {
  std::string appended;
  Answer reply;
  std::string state;
};
struct Case {
  // Also the name of the transcript file, so it must be unique within a table; a repeated one
  // would meet the cache entry of the case before it.
  std::string name;
  AgentKind kind;
  std::vector<Step> steps;
};

class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override { reset_transcript_caches_for_tests(); }
  // Run after the test as well, since one test leaves the cache lock poisoned and others leave
  // entries behind.
  void TearDown() override { reset_transcript_caches_for_tests(); }

  Answer reply(AgentKind kind, const std::string& path) {
    return kind == AgentKind::Claude ? read_claude_last_response(path) : read_codex_last_response(path);
  }

  // After each append: the reply and the state, read alternately through
  // the cache, equal what a first read of a copy of the file gives.
  void play(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (c.name + ".jsonl");
    put(path, "");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      append(path, step.appended);
      // Even steps read the state first and odd steps the reply, so each reader in turn comes to
      // lines the other has already taken into the shared cache entry.
      const bool state_first = i % 2 == 0;
      TranscriptState state;
      Answer answer;
      if (state_first) state = read_transcript_state(path, c.kind);
      // Asked once per step, after the file has grown. A second call on the unchanged file would
      // answer a missing Codex reply with " (cached)" at its end, and the comparison with the step
      // would fail.
      answer = reply(c.kind, path);
      if (!state_first) state = read_transcript_state(path, c.kind);
      EXPECT_EQ(answer, step.reply);
      EXPECT_EQ(state.state, step.state);

      // A new name per step has no cache entry, so this copy is scanned from its first byte. The
      // state is then compared as a whole, not only its word, which catches leftovers from an
      // earlier step in the other fields.
      const std::string fresh = dir_ / (c.name + "-fresh-" + std::to_string(i) + ".jsonl");
      put(fresh, contents(path));
      EXPECT_EQ(read_transcript_state(fresh, c.kind), state);
      Answer fresh_answer = reply(c.kind, fresh);
      EXPECT_EQ(fresh_answer, answer);
    }
  }

  vorlith_testkit::TempDir dir_{"vorlith-transcripts"};
};

TEST_F(Transcripts, ClaudeRepliesAndStatesAsTheTranscriptGrows) {
  // The two lengths stand on either side of the limit for file content as a reply: a Write of 100
  // characters gives none, one of 101 does.
  const std::string hundred(100, 'w'), hundred_one(101, 'W');
  // Assistant texts in a row are one reply joined by a blank line, and a user record ends the run
  // but keeps the old reply until new text comes: idle-markers ends with A and working. Blank text
  // is no reply. In the writes case the reply is there while the state stays working, because the
  // last block is still a tool call.
  const std::vector<Case> cases = {
      {"run", AgentKind::Claude,
       {{user(), "", "working"}, {assistant({text("A")}), "A", "stopped"}, {assistant({text("B")}), "A\n\nB", "stopped"}}},
      {"system-keeps-the-run", AgentKind::Claude,
       {{user() + assistant({text("A")}), "A", "stopped"},
        {typed("system"), "A", "stopped"},
        {assistant({text("B")}), "A\n\nB", "stopped"}}},
      {"progress-keeps-the-run", AgentKind::Claude,
       {{user() + assistant({text("A")}), "A", "stopped"},
        {typed("progress"), "A", "stopped"},
        {assistant({text("B")}), "A\n\nB", "stopped"}}},
      {"tool-call", AgentKind::Claude,
       {{user() + assistant({text("  \n"), tool("Bash", {{"command", "ls"}})}), "", "working"},
        {user(), "", "working"},
        {assistant({text("done")}), "done", "stopped"}}},
      {"writes", AgentKind::Claude,
       {{user() + assistant({tool("Write", {{"file_path", "/x"}, {"content", hundred}})}), "", "working"},
        {assistant({tool("Write", {{"file_path", "/x"}, {"content", hundred_one}})}), hundred_one, "working"},
        {assistant({tool("Edit", {{"file_path", "/x"}, {"old_string", "a"}, {"new_string", hundred_one + "e"}})}),
         hundred_one + "\n\n" + hundred_one + "e", "working"}}},
      {"idle-markers", AgentKind::Claude,
       {{user() + assistant({text("A")}) + typed("summary"), "A", "idle"},
        {typed("file-history-snapshot"), "A", "idle"},
        {user(), "A", "working"}}},
  };
  for (const auto& c : cases) play(c);
}

TEST_F(Transcripts, CodexRepliesAndStatesAsTheTranscriptGrows) {
  const Answer none = std::unexpected(std::string("No Codex response found"));
  // Only the blocks of type output_text and text count, and they are joined by a single newline,
  // giving part one and part two on two lines. Claude's blocks are joined by a blank line instead.
  const json content = json::array({{{"type", "output_text"}, {"text", "part one"}},
                                    {{"type", "image"}, {"text", "skipped"}},
                                    {{"type", "text"}, {"text", "part two"}}});
  // A final_answer item makes the state stopped; completed waits for task_complete, whose
  // last_agent_message replaces the reply unless it is empty. Commentary leaves the reply alone.
  // An abort turns the state to failed and keeps the half reply. Without turn events the last item
  // decides: function_call_output is working, web_search_call idle.
  const std::vector<Case> cases = {
      {"turn", AgentKind::Codex,
       {{event("task_started"), none, "working"},
        {event("agent_message", {{"message", "looking"}}), "looking", "working"},
        {event("agent_message", {{"message", "aside"}, {"phase", "commentary"}}) + item("reasoning") +
             item("function_call"),
         "looking", "working"},
        {item("message", {{"role", "assistant"}, {"phase", "final_answer"}, {"content", content}}),
         "part one\npart two", "stopped"},
        {event("task_complete", {{"last_agent_message", "all done"}}), "all done", "completed"},
        {event("task_complete", {{"last_agent_message", ""}}), "all done", "completed"}}},
      {"aborted", AgentKind::Codex,
       {{event("task_started") + event("agent_message", {{"message", "half"}}), "half", "working"},
        {event("turn_aborted"), "half", "failed"}}},
      {"no-turn-events", AgentKind::Codex,
       {{item("function_call_output"), none, "working"}, {item("web_search_call"), none, "idle"}}},
      {"claude-file-read-as-codex", AgentKind::Codex, {{user() + assistant({text("A")}), none, "idle"}}},
  };
  for (const auto& c : cases) play(c);
}

// Records that current versions of the agents write beside the
// conversation: after a turn's last reply, between the parts of one, and
// around a turn.
std::string progress(std::string kind, json data = json::object()) {
  data["type"] = std::move(kind);
  return line({{"type", "progress"}, {"data", data}, {"toolUseID", "t1"}});
}
// Unlike event and item, extra is the record itself here, so its fields stand at the top level
// beside type and subtype.
std::string system(std::string subtype, json extra = json::object()) {
  extra["type"] = "system";
  extra["subtype"] = std::move(subtype);
  return line(extra);
}
// A prompt waiting in the queue is not a user record yet, so it must not open a new run or turn
// the state to working.
std::string queued(std::string prompt) {
  return line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", std::move(prompt)}});
}
std::string codex_record(std::string type, json payload) {
  return line({{"type", std::move(type)}, {"payload", std::move(payload)}});
}
json said(std::string words) { return json::array({{{"type", "output_text"}, {"text", std::move(words)}}}); }
// An assistant message as both its event and its item, in `event_first` order.
std::string codex_says(std::string words, std::optional<std::string> phase, bool event_first = true) {
  // Only the item is given the phase. The event with the same words carries none, so a reader
  // cannot tell from the event alone that they are commentary.
  json payload = {{"role", "assistant"}, {"content", said(words)}};
  if (phase) payload["phase"] = *phase;
  const std::string as_event = event("agent_message", {{"message", words}});
  const std::string as_item = item("message", payload);
  return event_first ? as_event + as_item : as_item + as_event;
}

TEST_F(Transcripts, RecordsBesideTheConversationNeitherDecideTheStateNorSplitTheReply) {
  const Answer none = std::unexpected(std::string("No Codex response found"));
  const std::string tokens = event("token_count", {{"info", {{"total_token_usage", {{"input_tokens", 12}}}}}});
  const std::string turn_context = codex_record("turn_context", {{"cwd", "/w/app"}, {"model", "m"}});
  const std::string start = codex_record("session_meta", {{"cwd", "/w/app"}}) + turn_context + event("task_started");
  // Steps whose append holds only side records must repeat the reply and state before them. In the
  // event-first case the words of an event stand before their item, yet the reply is still missing
  // afterwards: the item's commentary phase overrules the event. In the tool case, system records
  // leave working in place, because the Bash call is still the last thing the assistant did.
  const std::vector<Case> cases = {
      {"claude-stop-hook-after-the-reply", AgentKind::Claude,
       {{user() + assistant({text("A")}), "A", "stopped"},
        {progress("hook_progress", {{"hookEvent", "Stop"}, {"hookName", "Stop"}}), "A", "stopped"},
        {system("stop_hook_summary", {{"hookCount", 1}}) + system("turn_duration", {{"durationMs", 5100}}), "A",
         "stopped"},
        {queued("and the tests"), "A", "stopped"},
        {user(), "A", "working"}}},
      {"claude-progress-inside-a-reply", AgentKind::Claude,
       {{user() + assistant({text("A")}), "A", "stopped"},
        {progress("bash_progress", {{"output", "building"}}) + queued("later"), "A", "stopped"},
        {assistant({text("B")}), "A\n\nB", "stopped"}}},
      {"claude-progress-while-a-tool-runs", AgentKind::Claude,
       {{user() + assistant({text("running it"), tool("Bash", {{"command", "make"}})}), "running it", "working"},
        {progress("bash_progress", {{"output", "building"}}), "running it", "working"},
        {system("turn_duration"), "running it", "working"}}},
      {"codex-commentary-event-first", AgentKind::Codex,
       {{start, none, "working"},
        {codex_says("Looking at the parser.", "commentary"), none, "working"},
        {item("reasoning") + item("function_call") + item("function_call_output") + tokens, none, "working"},
        {codex_says("The parser is fixed.", "final_answer"), "The parser is fixed.", "stopped"},
        {tokens, "The parser is fixed.", "stopped"},
        {event("task_complete", {{"last_agent_message", "The parser is fixed."}}), "The parser is fixed.",
         "completed"},
        {codex_record("compacted", {{"message", "summary"}}) + item("ghost_snapshot", {{"ghost_commit", "c1"}}),
         "The parser is fixed.", "completed"},
        {turn_context + event("task_started") + codex_says("Now the tests.", "commentary"), "The parser is fixed.",
         "working"},
        // Once items carry phases, an event alone is not taken as the reply.
        {event("agent_message", {{"message", "Still the tests."}}), "The parser is fixed.", "working"}}},
      {"codex-commentary-item-first", AgentKind::Codex,
       {{start, none, "working"},
        {codex_says("Reading.", "commentary", false), none, "working"},
        {item("function_call") + tokens, none, "working"},
        {item("message", {{"role", "assistant"}, {"phase", "final_answer"}, {"content", said("Done.")}}) + tokens,
         "Done.", "stopped"}}},
  };
  for (const auto& c : cases) play(c);
}

TEST_F(Transcripts, CodexSaysWhenTheMissingReplyCameFromTheCache) {
  const std::string path = dir_ / "codex.jsonl";
  put(path, event("task_started"));
  EXPECT_EQ(read_codex_last_response(path), Answer(std::unexpected("No Codex response found")));
  EXPECT_EQ(read_codex_last_response(path), Answer(std::unexpected("No Codex response found (cached)")));
  EXPECT_EQ(read_codex_last_response(dir_ / "missing.jsonl"),
            Answer(std::unexpected("Failed to stat Codex JSONL: No such file or directory (os error 2)")));
  EXPECT_EQ(read_claude_last_response(dir_ / "missing.jsonl"),
            Answer(std::unexpected("Failed to stat JSONL: No such file or directory (os error 2)")));
  // The state reader has no error to return: a missing file, like an empty one, gives idle and
  // false.
  EXPECT_EQ(read_transcript_state(dir_ / "missing.jsonl", AgentKind::Claude), (TranscriptState{"idle", false}));
  put(dir_ / "empty.jsonl", "");
  EXPECT_EQ(read_transcript_state(dir_ / "empty.jsonl", AgentKind::Codex), (TranscriptState{"idle", false}));
}

// A Codex completion closes a turn only when it names the turn the last
// start record opened, and says when that turn began (the start record's
// timestamp, as the CLI writes it). The two readers apply stretches of the
// transcript again over each other's state; the answer stays that of a
// first read.
TEST_F(Transcripts, ACodexCompletionClosesOnlyTheTurnItsStartOpened) {
  // The event is parsed back so that the timestamp can be put beside type at the top level, where
  // it belongs to the record, and not in the payload next to turn_id.
  auto at = [](std::string_view time, std::string type, std::string turn) {
    json record = json::parse(event(std::move(type), {{"turn_id", std::move(turn)}}));
    record["timestamp"] = time;
    return line(record);
  };
  // 2025-05-07T10:00:00Z in Unix milliseconds.
  constexpr std::int64_t kTen = 1746612000000;
  // closed is the start time expected after the step, in Unix milliseconds, and empty when no turn
  // stands closed.
  struct Turn {
    std::string appended;
    std::optional<std::int64_t> closed;
  };
  // A completion that matches nothing leaves the open turn alone: after the one without a turn_id,
  // t1 completes again and still gives 123 ms past ten. The t2 completion names a turn that was
  // not opened. In 12.5Z the single digit means tenths, so 500 ms. The last start falls on a leap
  // day, one millisecond before 2024-03-01T00:00:00Z.
  const Turn steps[] = {
      {event("session_meta") + at("2025-05-07T10:00:00.123Z", "task_started", "t1"), std::nullopt},
      {at("2025-05-07T10:00:09Z", "task_complete", "t1"), kTen + 123},
      // Appended on its own: no turn was opened for it.
      {event("task_complete"), std::nullopt},
      {at("2025-05-07T10:00:10Z", "task_complete", "t1"), kTen + 123},
      {at("2025-05-07T10:00:11Z", "task_complete", "t2"), std::nullopt},
      {at("2025-05-07T10:00:12.5Z", "turn_started", "t3") + at("2025-05-07T10:00:13Z", "turn_complete", "t3"),
       kTen + 12'500},
      {at("2025-05-07T10:00:14Z", "task_started", "t4") + event("turn_aborted"), std::nullopt},
      // A start whose time is not written as the CLI writes it has none.
      {at("2025-05-07T12:00:15+02:00", "task_started", "t5") + at("2025-05-07T10:00:16Z", "task_complete", "t5"),
       std::nullopt},
      {at("2024-02-29T23:59:59.999Z", "task_started", "t6") + at("2025-05-07T10:00:17Z", "task_complete", "t6"),
       1709251199999},
  };
  const std::string path = dir_ / "rollout.jsonl";
  put(path, "");
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    append(path, steps[i].appended);
    // The reply reader runs ahead of the state reader every other step.
    if (i % 2 == 1) (void)read_codex_last_response(path);
    (void)read_transcript_state(path, AgentKind::Codex);
    EXPECT_EQ(transcript_cache_entry_for_tests(path)->scan.closed_turn_started_ms, steps[i].closed);
    const std::string fresh = dir_ / ("fresh-" + std::to_string(i) + ".jsonl");
    put(fresh, contents(path));
    (void)read_transcript_state(fresh, AgentKind::Codex);
    EXPECT_EQ(transcript_cache_entry_for_tests(fresh)->scan.closed_turn_started_ms, steps[i].closed);
  }
}

TEST_F(Transcripts, ALineStillBeingWrittenIsNeitherAppliedNorLost) {
  const std::string path = dir_ / "halves.jsonl";
  put(path, user());
  const std::string record = assistant({text("A")});
  const std::size_t half = record.size() / 2;
  append(path, record.substr(0, half));
  EXPECT_EQ(read_claude_last_response(path), Answer(""));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "working");
  // The resume point is the end of the last complete line.
  EXPECT_EQ(transcript_cache_entry_for_tests(path)->reply_offset, user().size());
  append(path, record.substr(half));
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "stopped");
  // Another append makes the reader resume once more: A must not be applied a second time, which
  // would give A twice with a blank line between.
  append(path, typed("system"));
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
}

TEST_F(Transcripts, UnreadableLinesAreSkippedAndCounted) {
  auto* log = vorlith_cli_agents::testing::captured_log();
  ASSERT_NE(log, nullptr);
  const std::string path = dir_ / "mixed.jsonl";
  // Six line ends but four counted lines: the empty line and the one holding just a carriage
  // return are left out, while the invalid UTF-8 and the text that is no JSON are counted and
  // skipped.
  put(path, user() + "\xff\xfe{}\n" + "not json\n\n\r\n" + assistant({text("A")}));
  log->take();
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude), (TranscriptState{"stopped", true}));
  // All three parse as JSON but are no records: an array, an object whose type is a number, and a
  // bare string. They count as new lines and leave the reply alone.
  append(path, "[1,2]\n" + line({{"type", 7}}) + line("assistant"));
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
  const auto size = std::filesystem::file_size(path);
  const auto first_size = size - std::string("[1,2]\n" + line({{"type", 7}}) + line("assistant")).size();
  const auto lines = log->take();
  std::vector<std::string> messages;
  for (const auto& l : lines)
    if (l.target == "vorlith_agent::jsonl") messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[agent] JSONL full read: " + path + ", 4 lines, 1 chars",
                          "[agent] JSONL incremental read: " + path + ", offset " + std::to_string(first_size) +
                              "\u2192" + std::to_string(size) + ", 3 new lines, 1 chars",
                          "[agent] JSONL cache hit: " + path + ", 1 chars (file unchanged at " + std::to_string(size) +
                              " bytes)",
                      }));
}

TEST_F(Transcripts, AShrunkFileIsReadAgainFromTheStart) {
  auto* log = vorlith_cli_agents::testing::captured_log();
  ASSERT_NE(log, nullptr);
  const std::string path = dir_ / "shrunk.jsonl";
  put(path, user() + assistant({text("a long first answer")}));
  EXPECT_EQ(read_claude_last_response(path), Answer("a long first answer"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "stopped");
  const auto was = std::filesystem::file_size(path);
  // Now shorter than the size both readers had seen, which is how the cache notices that its entry
  // no longer fits.
  put(path, user());
  log->take();
  EXPECT_EQ(read_claude_last_response(path), Answer(""));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "working");
  const auto lines = log->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "[agent] JSONL cache invalidated (file shrunk): " + path + ", was " +
                                       std::to_string(was) + " now " + std::to_string(user().size()) + " bytes");
  EXPECT_EQ(lines.back().message, "[agent] JSONL full read: " + path + ", 1 lines, 0 chars");
}

TEST_F(Transcripts, ARewriteToTheSameSizeIsAnsweredFromTheCache) {
  const std::string path = dir_ / "same-size.jsonl";
  put(path, user() + assistant({text("AAAA")}));
  EXPECT_EQ(read_claude_last_response(path), Answer("AAAA"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "stopped");
  // The same two records in reverse order would read as BBBB and working. Since the size is
  // unchanged, the old answers stand: a cached file is taken as unchanged by its size, not by time
  // or content.
  put(path, assistant({text("BBBB")}) + user());
  ASSERT_EQ(std::filesystem::file_size(path), user().size() + assistant({text("AAAA")}).size());
  EXPECT_EQ(read_claude_last_response(path), Answer("AAAA"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude).state, "stopped");
}

TEST_F(Transcripts, ThePathIsTheKeyAsWrittenComponentByComponent) {
  const std::string path = dir_ / "key.jsonl";
  put(path, user() + assistant({text("A")}));
  EXPECT_EQ(read_claude_last_response(path), Answer("A"));
  // Two slashes separate the same components as one, so this finds the entry; the dot in the next
  // path is a component more and misses it, although both name the same file.
  const std::string doubled = dir_.path().string() + "//key.jsonl";
  EXPECT_TRUE(transcript_cache_entry_for_tests(doubled).has_value());
  const std::string dotted = dir_.path().string() + "/./key.jsonl";
  EXPECT_FALSE(transcript_cache_entry_for_tests(dotted).has_value());
}

TEST_F(Transcripts, TheCacheKeepsTheMostRecentlyUsedPaths) {
  std::vector<std::string> paths;
  // The bound is inclusive: one file more than the cache holds, so the last read must push an
  // entry out.
  for (std::size_t i = 0; i <= kTranscriptCacheCapacity; ++i) {
    paths.push_back(dir_ / ("t" + std::to_string(i) + ".jsonl"));
    put(paths.back(), user() + assistant({text("reply " + std::to_string(i))}));
  }
  EXPECT_EQ(read_claude_last_response(paths[0]), Answer("reply 0"));
  EXPECT_EQ(read_claude_last_response(paths[1]), Answer("reply 1"));
  for (std::size_t i = 2; i < kTranscriptCacheCapacity; ++i) ASSERT_TRUE(read_claude_last_response(paths[i]));
  // A hit counts as a use: path 0 is now more recent than path 1.
  EXPECT_EQ(read_claude_last_response(paths[0]), Answer("reply 0"));
  EXPECT_EQ(read_claude_last_response(paths.back()), Answer("reply 256"));
  EXPECT_TRUE(transcript_cache_entry_for_tests(paths[0]).has_value());
  // Eviction by age of entry would have removed path 0 instead, the first one read.
  EXPECT_FALSE(transcript_cache_entry_for_tests(paths[1]).has_value());
  EXPECT_EQ(read_claude_last_response(paths[1]), Answer("reply 1"));
  EXPECT_EQ(transcript_cache_entry_for_tests(paths[1])->reply_size, std::filesystem::file_size(paths[1]));
}

TEST_F(Transcripts, APoisonedCacheLockFailsTheReplyReadersAndIdlesTheState) {
  const std::string path = dir_ / "poisoned.jsonl";
  put(path, user() + assistant({text("A")}));
  poison_transcript_cache_for_tests();
  const Answer poisoned = std::unexpected(std::string("Cache lock poisoned: poisoned lock: another task failed inside"));
  EXPECT_EQ(read_claude_last_response(path), poisoned);
  EXPECT_EQ(read_codex_last_response(path), poisoned);
  // Both reply readers report the lock; the state reader, with no error to return, answers idle
  // for a file that would read as stopped.
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude), (TranscriptState{"idle", false}));
}

TEST_F(Transcripts, ReadersOnManyThreadsWhileTheFileGrows) {
  const std::string path = dir_ / "busy.jsonl";
  // Has to exist before the threads start, since a missing file is an error for the reply reader
  // and would end their loops.
  put(path, "");
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        auto answer = read_claude_last_response(path);
        ASSERT_TRUE(answer) << answer.error();
        // Never a mix of two runs, never a block twice.
        ASSERT_TRUE(answer->empty() || answer->starts_with("reply ")) << *answer;
        // Each round opens with a user record and adds one block, so a correct reply has no blank
        // line in it.
        ASSERT_EQ(answer->find("\n\n"), std::string::npos) << *answer;
        const auto state = read_transcript_state(path, i % 2 ? AgentKind::Claude : AgentKind::Codex).state;
        ASSERT_TRUE(state == "working" || state == "stopped" || state == "idle") << state;
      }
    });
  }
  for (int round = 0; round < 200; ++round) append(path, user() + assistant({text("reply " + std::to_string(round))}));
  // Must come before clear(): destroying a jthread joins it, and these loops watch done and not
  // the stop token, so the join would wait forever.
  done = true;
  readers.clear();
  EXPECT_EQ(read_claude_last_response(path), Answer("reply 199"));
  EXPECT_EQ(read_transcript_state(path, AgentKind::Claude), (TranscriptState{"stopped", true}));
}

TEST(TranscriptRecords, CodexMessageText) {
  auto text_of = [](json payload) { return codex_message_text({{"type", "event_msg"}, {"payload", payload}}); };
  // message wins over content when both are there; an empty message counts as missing, and the
  // text then comes from content.
  EXPECT_EQ(text_of({{"message", "m"}, {"content", {{{"type", "text"}, {"text", "c"}}}}}), "m");
  EXPECT_EQ(text_of({{"message", ""}, {"content", {{{"type", "text"}, {"text", "c"}}}}}), "c");
  EXPECT_EQ(text_of({{"content", {{{"type", "output_text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}),
            "a\nb");
  // input_text is not among the block types that count, and content that is a plain string has no
  // blocks at all.
  EXPECT_EQ(text_of({{"content", {{{"type", "input_text"}, {"text", "a"}}}}}), std::nullopt);
  EXPECT_EQ(text_of({{"content", "plain"}}), std::nullopt);
  EXPECT_EQ(codex_message_text({{"payload", "text"}}), std::nullopt);
}

TEST(TranscriptRecords, RecordsWithoutATypedPayloadChangeNothing) {
  TranscriptScanState state;
  // The payload's type is a number here and the payload is missing in the next call. Neither names
  // an event or item, but the records' own type is a non-empty string, which is enough to set
  // has_typed_records.
  apply_transcript_record("event_msg", {{"type", "event_msg"}, {"payload", {{"type", 3}}}}, state);
  apply_transcript_record("response_item", {{"type", "response_item"}}, state);
  EXPECT_EQ(state.last_record_type, "");
  EXPECT_EQ(state.last_event, "");
  EXPECT_TRUE(state.has_typed_records);
  TranscriptScanState untouched;
  // An empty type is no type: the state stays equal to a new one, has_typed_records included.
  apply_transcript_record("", {{"type", 1}}, untouched);
  EXPECT_EQ(untouched, TranscriptScanState{});
}

// ---- Amp

json amp_message(std::string role, json content, std::optional<json> state = std::nullopt) {
  json message = {{"role", std::move(role)}, {"content", std::move(content)}};
  if (state) message["state"] = *state;
  return message;
}

TEST(AmpThreads, StateOfTheLastMessage) {
  struct Row {
    json messages;
    std::string state;
  };
  const json says = json::array({{{"type", "text"}, {"text", "hi"}}});
  auto complete = [](json reason) { return json{{"type", "complete"}, {"stopReason", reason}}; };
  // The last message alone decides. An assistant message that is complete counts as completed
  // unless it stopped for a tool_use, which means more is to come. A state that is missing,
  // streaming or without a usable type is working, while a type the reader does not know, such as
  // paused, is idle. A last user message means working, and the other roles here idle.
  const std::vector<Row> rows = {
      {json::array({amp_message("assistant", says, complete("tool_use"))}), "working"},
      {json::array({amp_message("assistant", says, complete("end_turn"))}), "completed"},
      {json::array({amp_message("assistant", says, json{{"type", "complete"}})}), "completed"},
      {json::array({amp_message("assistant", says, json{{"type", "cancelled"}})}), "failed"},
      {json::array({amp_message("assistant", says, json{{"type", "interrupted"}})}), "failed"},
      {json::array({amp_message("assistant", says, json{{"type", "streaming"}})}), "working"},
      {json::array({amp_message("assistant", says, json{{"type", ""}})}), "working"},
      {json::array({amp_message("assistant", says, json{{"type", "paused"}})}), "idle"},
      {json::array({amp_message("assistant", says, json{{"kind", "complete"}})}), "working"},
      {json::array({amp_message("assistant", says)}), "working"},
      {json::array({amp_message("assistant", says, complete("end_turn")), amp_message("user", says)}), "working"},
      {json::array({amp_message("user", says), amp_message("assistant", says, complete("end_turn"))}), "completed"},
      {json::array({amp_message("system", says)}), "idle"},
      {json::array({json{{"role", 1}}}), "idle"},
      {json::array(), "idle"},
  };
  for (const auto& row : rows) EXPECT_EQ(amp_thread_state({{"messages", row.messages}}), row.state) << row.messages;
  EXPECT_EQ(amp_thread_state({{"messages", "none"}}), "idle");
  EXPECT_EQ(amp_thread_state(json::array()), "idle");
}

TEST(AmpThreads, Revision) {
  EXPECT_EQ(amp_thread_revision({{"v", 7}}), 7u);
  // Only a non-negative integer counts as a revision. The others, -1 and the string 3 among them,
  // become 0, the same as no v at all.
  EXPECT_EQ(amp_thread_revision({{"v", -1}}), 0u);
  EXPECT_EQ(amp_thread_revision({{"v", 1.5}}), 0u);
  EXPECT_EQ(amp_thread_revision({{"v", "3"}}), 0u);
  EXPECT_EQ(amp_thread_revision(json::object()), 0u);
}

class AmpReplies : public ::testing::Test {
 protected:
  void SetUp() override { reset_transcript_caches_for_tests(); }
  void TearDown() override { reset_transcript_caches_for_tests(); }
  vorlith_testkit::TempDir dir_{"vorlith-amp"};
  std::string path_ = dir_ / "amp/threads/T-1.json";
};

TEST_F(AmpReplies, TheLastAssistantMessageAnswersAndRevisionZeroStaysCached) {
  // The blank block and the thinking block are dropped and the rest joined by a blank line, hence
  // first, then end. With v left out, the thread's revision is 0.
  auto thread = [](std::string reply, std::optional<int> v) {
    json t = {{"messages", json::array({amp_message("user", "go"),
                                        amp_message("assistant", json::array({{{"type", "text"}, {"text", reply}},
                                                                              {{"type", "text"}, {"text", " "}},
                                                                              {{"type", "thinking"}, {"text", "x"}},
                                                                              {{"type", "text"}, {"text", "end"}}}))})}};
    if (v) t["v"] = *v;
    return t.dump();
  };
  put(path_, thread("first", std::nullopt));
  EXPECT_EQ(read_amp_last_response(path_), Answer("first\n\nend"));
  // The file is new but its revision is 0 again, equal to the cached one, so the first answer
  // returns; the cache goes by path and revision, not by content.
  put(path_, thread("second", std::nullopt));
  EXPECT_EQ(read_amp_last_response(path_), Answer("first\n\nend"));
  put(path_, thread("third", 1));
  EXPECT_EQ(read_amp_last_response(path_), Answer("third\n\nend"));
  // The text changes and v stays 1, so a reader that trusted the cache would return third. With
  // the lock poisoned, the Amp reader goes to the file, where the JSONL readers report an error.
  poison_amp_reply_cache_for_tests();
  put(path_, thread("fourth", 1));
  EXPECT_EQ(read_amp_last_response(path_), Answer("fourth\n\nend"));
}

TEST_F(AmpReplies, Failures) {
  const json tools_only = amp_message("assistant", json::array({{{"type", "tool_use"}, {"name", "Bash"}}}));
  // Older text that must not step in: the reader takes the last assistant message, and here that
  // holds just a tool call.
  const json earlier = amp_message("assistant", json::array({{{"type", "text"}, {"text", "older"}}}));
  put(path_, json{{"messages", json::array({earlier, amp_message("user", "more"), tools_only})}}.dump());
  EXPECT_EQ(read_amp_last_response(path_), Answer(std::unexpected("No assistant text in Amp thread")));
  put(path_, json{{"messages", json::array({amp_message("user", "go")})}}.dump());
  EXPECT_EQ(read_amp_last_response(path_), Answer(std::unexpected("No assistant text in Amp thread")));
  put(path_, json{{"v", 2}}.dump());
  EXPECT_EQ(read_amp_last_response(path_), Answer(std::unexpected("No messages array")));
  put(path_, "{\"messages\": [");
  EXPECT_EQ(read_amp_last_response(path_),
            Answer(std::unexpected("Failed to parse Amp JSON: EOF while parsing a list at line 1 column 14")));
  EXPECT_EQ(read_amp_last_response(dir_ / "none.json"),
            Answer(std::unexpected("Failed to read Amp thread: No such file or directory (os error 2)")));
}

// ---- reply hashes and the targets of terminal actions

TEST(ReplyHash, SipHashOfTheTextAndOneEndByte) {
  // Fixed numbers pin the function itself; comparing two calls, as below, would still pass if the
  // algorithm changed.
  EXPECT_EQ(reply_hash("hello"), std::optional<std::uint64_t>(16156531084128653017ULL));
  EXPECT_EQ(reply_hash("hello "), std::optional<std::uint64_t>(3430966162277601846ULL));
  EXPECT_EQ(reply_hash("hello"), reply_hash(std::string("hello")));
  EXPECT_EQ(reply_hash(""), std::nullopt);
  // The ideographic space U+3000 and the no-break space U+00A0 count as blank too, so the check
  // for an empty reply goes beyond ASCII.
  EXPECT_EQ(reply_hash(" \t\n\u3000\u00a0"), std::nullopt);
  // The hashed inputs above fit in one eight-byte word with their end byte; this one takes the
  // hash through several.
  EXPECT_NE(reply_hash("a reply long enough to fill more than one eight-byte word"), std::nullopt);
}

}  // namespace
