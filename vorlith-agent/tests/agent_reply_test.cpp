// Replies of outside agents to a question, read from Claude Code and Codex
// transcripts that the tests write and append to in temporary directories:
// which text is the reply, when there is none yet, when ownership is
// refused; the transcript state gate; opening a transcript and checking a
// late-found one; and the asks-in-flight set.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "vorlith_agent/tools/builtin/agent/reply.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace agent = vorlith_agent::tools::builtin::agent;
using agent::AgentKind;
using agent::Reply;
using agent::ReplyBoundary;
using nlohmann::json;
using vorlith_platform::UniqueFd;
using vorlith_testkit::kLongWait;
using vorlith_testkit::TempDir;

using Correlation = std::expected<std::optional<std::string>, std::string>;
using ReplyState = std::expected<std::optional<Reply>, std::string>;

// ------------------------------------------------------------ records

std::string line(const json& record) { return record.dump() + "\n"; }

// Claude records carry the speaker twice, as the record type and as the message role; both are set
// from the same argument.
json claude(std::string_view type, json content) {
  return {{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}};
}
// json::array keeps the content a list of blocks. Plain nested braces with string-first pairs may
// be taken by nlohmann as an object.
json claude_text(std::string_view type, std::string_view text) {
  return claude(type, json::array({{{"type", "text"}, {"text", text}}}));
}
// An assistant turn that ends in a tool call: its text can already be read, but the agent counts
// as still working. With empty text it adds nothing to the reply, not even a blank line.
json claude_tool_use(std::string_view text) {
  return claude("assistant", json::array({{{"type", "text"}, {"text", text}},
                                          {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", json::object()}}}));
}
// Has the type "user" although nobody typed it. Correlation must not take it for another question,
// or a reply that spans a tool call would be refused as ambiguous.
json claude_tool_result() {
  return claude("user", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}}));
}

// Without a message the payload holds just its type, which is enough for the state events
// task_complete, error and turn_aborted.
json codex_event(std::string_view type, std::optional<std::string_view> message = std::nullopt) {
  json payload = {{"type", type}};
  if (message) payload["message"] = *message;
  return {{"type", "event_msg"}, {"payload", std::move(payload)}};
}
// The second form in which Codex records a message. The block type depends on the speaker:
// input_text for the user, output_text otherwise.
json codex_item(std::string_view role, std::string_view text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", role},
            {"content", json::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}}}};
}

std::string lines(const std::vector<json>& records) {
  std::string out;
  for (const auto& r : records) out += line(r);
  return out;
}

// ----------------------------------------------------------- a transcript

// A session file the test writes as the agent would, and the boundary the
// asking tool takes just before it types its question.
class Transcript {
 public:
  // Appending even an empty `before` creates the file, so take_boundary() has something to open.
  Transcript(const TempDir& dir, std::string_view name, std::string_view before = {}) : path_(dir / name) {
    append(before);
  }
  const std::string& path() const { return path_; }
  // Opens by path on each call. After a rename over that path, the bytes go to the new file and
  // not to the one the boundary pins.
  void append(std::string_view bytes) const { std::ofstream(path_, std::ios::binary | std::ios::app) << bytes; }
  // Marks where the question begins: the file size now, plus an open descriptor of the file. Call
  // it before appending the question, because records before that offset cannot supply a reply.
  ReplyBoundary take_boundary() {
    auto fd = agent::open_transcript(path_);
    EXPECT_TRUE(fd) << fd.error();
    // Keeps the descriptor open for the life of the Transcript. The boundary holds the bare
    // number, so it is valid only that long. An open file's inode is not reused, so a replacement
    // at the same path stays distinguishable.
    pin_ = std::move(*fd);
    struct stat st {};
    EXPECT_EQ(::fstat(pin_.get(), &st), 0);
    boundary_ = ReplyBoundary{static_cast<std::uint64_t>(st.st_size), pin_.get()};
    return boundary_;
  }
  // Looks for the reply text alone and ignores whether the agent is still working; state() adds
  // that gate. Both read by path and use the boundary taken last.
  Correlation correlate(AgentKind kind, std::string_view question) const {
    return agent::correlate_reply(path_, kind, boundary_, question);
  }
  ReplyBoundary boundary() const { return boundary_; }
  ReplyState state(AgentKind kind, std::string_view question) const {
    return agent::check_reply_state(path_, kind, boundary_, question);
  }

 private:
  std::string path_;
  UniqueFd pin_;
  ReplyBoundary boundary_;
};

// Turns the three outcomes into distinct strings, so one comparison covers refusal, no reply yet
// and a reply, and a failed check prints readable text.
std::string shown(const Correlation& c) {
  if (!c) return "error: " + c.error();
  return *c ? "reply: " + **c : "none";
}
// A failed turn without text shows as "failed reply: ", which stays distinct from "not ready": the
// first ends the wait, the second does not.
std::string shown(const ReplyState& s) {
  if (!s) return "error: " + s.error();
  if (!*s) return "not ready";
  return std::string((*s)->failed ? "failed " : "") + "reply: " + (*s)->text;
}

const std::string kIncomplete(agent::kIncompleteTurnsText);
const std::string kAmbiguous(agent::kAmbiguousReplyText);

// A question and its answer, written before the boundary: the agent's
// earlier work, which no reply may come from.
const std::string kClaudeEarlier = lines({claude_text("user", "q"), claude_text("assistant", "stale answer")});
// Ends with task_complete, so the agent is at rest when the boundary is taken. A check that looked
// at the state alone would take this old completion for the end of the new question.
const std::string kCodexEarlier = lines({codex_event("user_message", "q"), codex_event("agent_message", "stale answer"),
                                         codex_event("task_complete")});

// `earlier` public turns (user and assistant in turn), then the question
// and its answer.
std::string turns_then_answer(int earlier) {
  // Adds the question and its answer to the earlier turns, so the total is earlier + 2: 48 gives
  // 50 turns, the largest count accepted in the table below, and 49 gives 51, which is refused.
  std::string out;
  for (int i = 0; i < earlier; ++i)
    out += line(claude_text(i % 2 ? "assistant" : "user", "old " + std::to_string(i)));
  return out + line(claude_text("user", "q")) + line(claude_text("assistant", "A"));
}

// ------------------------------------------------------------ correlation

TEST(ReplyCorrelation, WhichTextAnswersTheQuestion) {
  // `expected` is the strict result. What the lenient variant must return is derived from it in
  // the loop.
  struct Case {
    std::string label;
    AgentKind kind;
    std::string after;  // written after the boundary
    std::string question;
    Correlation expected;
  };
  // A complete record without its newline, as seen when the agent is in the middle of a write. It
  // holds back the whole result: the finished answer "A" before it is not returned yet, since more
  // text is on its way.
  const std::string partial = claude_text("assistant", "B").dump();
  // Matching ignores white space around the question on both sides, including a no-break space.
  // After the match, a further user turn makes ownership ambiguous, whatever it says. Assistant
  // texts after the question are joined with newlines, while text before it is left out. A
  // malformed complete line refuses the reply, unlike an unfinished last line, which just means
  // waiting.
  const Case cases[] = {
      {"claude answer", AgentKind::Claude, lines({claude_text("user", "q"), claude_text("assistant", "A")}), "q",
       std::optional<std::string>("A")},
      {"the question pasted again", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_text("assistant", "A"), claude_text("user", "q")}), "q",
       std::unexpected(kAmbiguous)},
      {"any user turn after the question", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("user_message", "something else"),
              codex_event("agent_message", "A")}),
       "q", std::unexpected(kAmbiguous)},
      {"typed with surrounding white space", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_text("assistant", "A")}), "  q\n", std::optional<std::string>("A")},
      {"recorded with surrounding white space", AgentKind::Codex,
       lines({codex_event("user_message", "\u00a0q \n"), codex_event("agent_message", "A")}), "q",
       std::optional<std::string>("A")},
      {"two assistant turns", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_tool_use("A"), claude_tool_result(), claude_text("assistant", "B")}), "q",
       std::optional<std::string>("A\nB")},
      {"two codex answers", AgentKind::Codex,
       lines({codex_item("user", "q"), codex_item("assistant", "A"), codex_item("assistant", "B")}), "q",
       std::optional<std::string>("A\nB")},
      {"a tool call without text adds nothing", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_tool_use(""), claude_tool_result(), claude_text("assistant", "A")}), "q",
       std::optional<std::string>("A")},
      {"assistant text before the question", AgentKind::Claude,
       lines({claude_text("assistant", "before"), claude_text("user", "q"), claude_text("assistant", "A")}), "q",
       std::optional<std::string>("A")},
      {"another question was answered", AgentKind::Claude,
       lines({claude_text("user", "other"), claude_text("assistant", "A")}), "q", std::optional<std::string>()},
      {"the question without an answer yet", AgentKind::Codex, lines({codex_event("user_message", "q")}), "q",
       std::optional<std::string>()},
      {"nothing after the boundary", AgentKind::Claude, "", "q", std::optional<std::string>()},
      {"the last line still being written", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_text("assistant", "A")}) + partial, "q", std::optional<std::string>()},
      {"a malformed record", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_text("assistant", "A")}) + "{not json\n", "q",
       std::unexpected(kIncomplete)},
      {"51 public turns", AgentKind::Claude, turns_then_answer(49), "q", std::unexpected(kIncomplete)},
      {"50 public turns", AgentKind::Claude, turns_then_answer(48), "q", std::optional<std::string>("A")},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Each file begins with the same question "q" and a stale answer. Reading from before the
    // boundary would therefore show up as "stale answer" or as an ambiguous repeat.
    Transcript t(dir, "s" + std::to_string(n++) + ".jsonl", c.kind == AgentKind::Claude ? kClaudeEarlier : kCodexEarlier);
    t.take_boundary();
    t.append(c.after);
    EXPECT_EQ(shown(t.correlate(c.kind, c.question)), shown(c.expected)) << c.label;
    // The lenient variant reports a refusal as no reply, so "error: ..." becomes "none", while a
    // reply or its absence stays the same.
    const std::optional<std::string> lenient = c.expected ? *c.expected : std::nullopt;
    // Wrapped in a Correlation so that the same shown() overload formats both sides.
    EXPECT_EQ(shown(Correlation(agent::correlate_reply_lenient(t.path(), c.kind, t.boundary(), c.question))),
              shown(Correlation(lenient)))
        << c.label << " (lenient)";
  }
}

// Repeats the lookup over one growing file with a fixed boundary. Each call must reflect the file
// as it is now, and an earlier reply does not protect against a later refusal.
TEST(ReplyCorrelation, AReplyGrowsAsTheAgentAppendsUntilAnotherQuestionComes) {
  TempDir dir;
  Transcript t(dir, "claude.jsonl", kClaudeEarlier);
  t.take_boundary();
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "none");
  t.append(line(claude_text("user", "q")));
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "none");
  const std::string answer = line(claude_tool_use("A"));
  // Ten bytes of a record without a newline, so there is no new line to read. The rest, appended
  // below, completes the same record.
  t.append(answer.substr(0, 10));
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "none");
  t.append(answer.substr(10));
  // The turn ends in a tool call, so the agent is still working, but correlation alone already
  // returns its text.
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "reply: A");
  t.append(lines({claude_tool_result(), claude_text("assistant", "B")}));
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "reply: A\nB");
  // Another user turn makes the reply ambiguous, although "A\nB" was returned a moment earlier.
  t.append(line(claude_text("user", "next")));
  EXPECT_EQ(shown(t.correlate(AgentKind::Claude, "q")), "error: " + kAmbiguous);
}

// The replacement holds a matching question and answer, so its content alone would pass. The
// refusal has to come from the file's identity, compared with the descriptor pinned at the
// boundary.
TEST(ReplyCorrelation, AFileReplacedAfterTheBoundaryGivesTheReadersRefusal) {
  TempDir dir;
  Transcript t(dir, "codex.jsonl", kCodexEarlier);
  t.take_boundary();
  Transcript other(dir, "other.jsonl", lines({codex_event("user_message", "q"), codex_event("agent_message", "A")}));
  // Puts a different inode at the watched path, while the pinned descriptor still refers to the
  // old file.
  std::filesystem::rename(other.path(), t.path());
  EXPECT_EQ(shown(t.correlate(AgentKind::Codex, "q")),
            "error: Transcript file was replaced while waiting for the answer");
  // The state gate reads whatever file is at the path and runs before correlation. The new file
  // has an answer but no task_complete, so the replacement is not reported until the agent rests.
  EXPECT_EQ(shown(t.state(AgentKind::Codex, "q")), "not ready") << "the new file's agent is still working";
  // Lands in the new file, since append() opens by path. Its agent now rests, and correlation gets
  // to report the replacement.
  t.append(line(codex_event("task_complete")));
  EXPECT_EQ(shown(t.state(AgentKind::Codex, "q")), "error: Transcript file was replaced while waiting for the answer");
}

// ------------------------------------------------------------ reply state

TEST(ReplyState, OnlyARestingAgentsReplyCounts) {
  // The question is "q" throughout, and `expected` is the text shown() gives, so a failed reply
  // can be told from a normal one.
  struct Case {
    std::string label;
    AgentKind kind;
    std::string after;
    std::string expected;
  };
  // Three rules meet here. A working agent is not ready even if its text is written. A completed
  // turn without text is also not ready, not an empty reply. A failure ends the wait with whatever
  // text there is, even none. An ambiguous question overrides both completion and failure, because
  // the text cannot be attributed.
  const Case cases[] = {
      {"working, with the reply already written", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_tool_use("A")}), "not ready"},
      {"working codex, with the reply already written", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("agent_message", "A")}), "not ready"},
      {"stopped", AgentKind::Claude, lines({claude_text("user", "q"), claude_text("assistant", "A")}), "reply: A"},
      {"idle", AgentKind::Claude,
       lines({claude_text("user", "q"), claude_text("assistant", "A"), json{{"type", "summary"}, {"summary", "s"}}}),
       "reply: A"},
      {"completed", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("agent_message", "A"), codex_event("task_complete")}),
       "reply: A"},
      {"completed without a reply", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("task_complete")}), "not ready"},
      {"failed without a reply", AgentKind::Codex, lines({codex_event("user_message", "q"), codex_event("error")}),
       "failed reply: "},
      {"failed after a reply", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("agent_message", "A"), codex_event("turn_aborted")}),
       "failed reply: A"},
      {"failed with the question unseen", AgentKind::Codex, lines({codex_event("error")}), "failed reply: "},
      {"failed and ambiguous", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("user_message", "q"), codex_event("error")}),
       "error: " + kAmbiguous},
      {"completed and ambiguous", AgentKind::Codex,
       lines({codex_event("user_message", "q"), codex_event("user_message", "q"), codex_event("task_complete")}),
       "error: " + kAmbiguous},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    Transcript t(dir, "s" + std::to_string(n++) + ".jsonl", c.kind == AgentKind::Claude ? kClaudeEarlier : kCodexEarlier);
    t.take_boundary();
    t.append(c.after);
    EXPECT_EQ(shown(t.state(c.kind, "q")), c.expected) << c.label;
  }
}

// Follows one turn from before the question to its end, showing that the text can be correlated
// earlier than the state check lets it through.
TEST(ReplyState, AWorkingAgentBecomesReadyWhenItsTurnEnds) {
  TempDir dir;
  Transcript t(dir, "codex.jsonl", kCodexEarlier);
  t.take_boundary();
  EXPECT_EQ(shown(t.state(AgentKind::Codex, "q")), "not ready")
      << "the earlier turn's completion is no reply to this question";
  t.append(lines({codex_event("user_message", "q"), codex_event("agent_message", "A")}));
  EXPECT_EQ(shown(t.state(AgentKind::Codex, "q")), "not ready");
  // Same file contents as the check above. The two results differ because correlation does not ask
  // whether the turn has ended.
  EXPECT_EQ(shown(t.correlate(AgentKind::Codex, "q")), "reply: A");
  t.append(line(codex_event("task_complete")));
  EXPECT_EQ(shown(t.state(AgentKind::Codex, "q")), "reply: A");
}

// ------------------------------------------------------- opening transcripts

struct statx birth_of(const std::string& path) {
  // statx succeeds even on a file system without creation times and just leaves STATX_BTIME out of
  // stx_mask. Callers must test that bit before using stx_btime. The `struct` keyword is needed
  // because a function has the same name.
  struct statx stx {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx), 0);
  return stx;
}

// Keeps the nanoseconds, since one case below depends on a difference of exactly one.
agent::QuestionTime time_of(const struct statx_timestamp& t) {
  return agent::QuestionTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// A UNIX socket bound at `path`, kept while the test runs.
UniqueFd bind_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the directory's path has to be short. The zeroed struct
  // and the size less one leave a terminating null.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// Covers the file types that can stand at a transcript path. Opening must neither hang on a FIFO
// nor hand back a descriptor left in non-blocking mode.
TEST(TranscriptOpening, OnlyARegularFileOpensAndItsDescriptorBlocks) {
  TempDir dir;
  Transcript file(dir, "s.jsonl", kClaudeEarlier);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // open(2) on a socket fails with an errno of its own, yet the expected message is the same as
  // for the directory and the FIFO.
  UniqueFd socket = bind_socket(dir / "sock");
  const std::string not_regular(agent::kNotRegularTranscriptText);
  struct Case {
    std::string path;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {file.path(), ""},
      {dir / "dir", not_regular},
      {dir / "fifo", not_regular},
      {dir / "sock", not_regular},
      {dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // On its own thread: an open that waited for the FIFO's writer would
    // otherwise hold the test until it timed out.
    auto opened = std::async(std::launch::async, [&] { return agent::open_transcript(c.path); });
    if (opened.wait_for(kLongWait) != std::future_status::ready) {
      // A writer lets a reader stuck in open() go on. Without it the test would still hang here,
      // because the future from std::async waits for its thread when it is destroyed.
      UniqueFd writer(::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << c.path << " held the opening thread";
    }
    auto fd = opened.get();
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error();
      // One comparison checks two things. O_RDONLY is 0 on Linux, so the masked flags match only
      // if the access mode is read-only and O_NONBLOCK is clear.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY) << c.path;
      EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      // Reading '{' first shows that the offset is still at the start of the file, so opening
      // consumed nothing.
      char first = 0;
      EXPECT_EQ(::read(fd->get(), &first, 1), 1);
      EXPECT_EQ(first, '{');
    } else {
      EXPECT_EQ(fd ? std::string("opened") : fd.error(), c.error) << c.path;
    }
    // The plain variant gives no reason: an invalid descriptor stands for each of the failures
    // above. It runs on the test's own thread, after the guarded open of the same path has
    // returned.
    UniqueFd plain = agent::open_transcript_descriptor(c.path);
    EXPECT_EQ(plain.valid(), c.error.empty()) << c.path;
  }
}

// A transcript found after the question was sent can belong to it only if the file was not there
// before. The time compared is the creation time, not the last write, which would also move for an
// old session.
TEST(LateTranscript, ItMustHaveBeenCreatedNoEarlierThanTheQuestion) {
  TempDir dir;
  Transcript file(dir, "late.jsonl", kCodexEarlier);
  const struct statx stx = birth_of(file.path());
  // A file system may keep no creation time, and then there is nothing to compare with.
  if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "the temporary directory's file system keeps no creation time";
  const auto born = time_of(stx.stx_btime);
  const std::string predates(agent::kPredatesQuestionText);
  struct Case {
    std::string label;
    agent::QuestionTime asked_at;
    std::string error;
  };
  // The file stays the same and the question time moves around its creation. The limit is
  // inclusive: asked at `born` passes, asked at `born` plus one nanosecond is refused.
  const Case cases[] = {
      {"created a second before the question", born + std::chrono::seconds(1), predates},
      {"created a nanosecond before the question", born + std::chrono::nanoseconds(1), predates},
      {"created as the question was sent", born, ""},
      {"created after the question", born - std::chrono::seconds(1), ""},
  };
  for (const auto& c : cases) {
    auto fd = agent::check_late_transcript(file.path(), c.asked_at);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.label << ": " << fd.error();
      // Equal inodes show that the descriptor returned belongs to the file that was checked.
      struct stat opened {}, named {};
      ASSERT_EQ(::fstat(fd->get(), &opened), 0);
      ASSERT_EQ(::stat(file.path().c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino) << c.label;
    } else {
      EXPECT_EQ(fd ? std::string("opened") : fd.error(), c.error) << c.label;
    }
  }
}

TEST(LateTranscript, RefusesWhatCannotBeATranscriptOrHasNoCreationTime) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  UniqueFd socket = bind_socket(dir / "sock");
  // Taken after the three entries were created, so they also predate the question. The expected
  // refusal still names the file type, which means that the type is judged before the age.
  const auto now = std::chrono::system_clock::now();
  for (const std::string& path : {dir / "dir", dir / "fifo", dir / "sock"}) {
    auto checked = std::async(std::launch::async, [&] { return agent::check_late_transcript(path, now); });
    if (checked.wait_for(kLongWait) != std::future_status::ready) {
      // Frees a thread stuck in opening the FIFO, so that leaving the test does not wait for it
      // forever.
      UniqueFd writer(::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << path << " held the checking thread";
    }
    auto fd = checked.get();
    EXPECT_EQ(fd ? std::string("opened") : fd.error(), agent::kNotRegularTranscriptText) << path;
  }
  auto missing = agent::check_late_transcript(dir / "missing", now);
  EXPECT_EQ(missing ? std::string("opened") : missing.error(), "No such file or directory (os error 2)");

  // The process file system keeps no creation times for its regular files.
  const std::string proc_file = "/proc/self/status";
  if ((birth_of(proc_file).stx_mask & STATX_BTIME) != 0) GTEST_SKIP() << proc_file << " has a creation time here";
  // The default time is the clock's epoch, so a too-early creation is ruled out as the reason, and
  // the missing creation time alone explains the refusal.
  auto unavailable = agent::check_late_transcript(proc_file, agent::QuestionTime{});
  EXPECT_EQ(unavailable ? std::string("opened") : unavailable.error(), agent::kCreationTimeUnavailableText);
}

// ------------------------------------------------------------ asks in flight

std::chrono::steady_clock::time_point long_deadline() { return std::chrono::steady_clock::now() + kLongWait; }
// A deadline already passed: one look, no wait.
std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

// The asks in flight are shared by the whole process, so each of these tests uses tile names of
// its own and releases them before it ends.
TEST(AsksInFlight, ASecondAskToATileWaitsForTheFirstsRelease) {
  // A free tile is granted even though the deadline has already passed: the set is looked at
  // before the deadline counts.
  ASSERT_TRUE(agent::acquire_ask("tile-wait", passed()));
  EXPECT_TRUE(agent::acquire_ask("tile-other", passed())) << "other tiles are not held";
  // Shows that the second thread has started, not that it is already blocked. The outcome holds
  // either way, since a late thread finds the tile free and `released` already true.
  std::latch waiting(1);
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_after_release{false};
  std::thread second([&] {
    waiting.count_down();
    const bool acquired = agent::acquire_ask("tile-wait", long_deadline());
    acquired_after_release = acquired && released.load();
  });
  waiting.wait();
  EXPECT_FALSE(agent::acquire_ask("tile-wait", passed()));
  // Set before the release, so that a thread woken by it reads true. In the opposite order the
  // second ask could win the tile and still see false.
  released = true;
  agent::release_ask("tile-wait");
  // The join comes before the result is read, because the thread stores it as its last step.
  second.join();
  EXPECT_TRUE(acquired_after_release);
  EXPECT_FALSE(agent::acquire_ask("tile-wait", passed())) << "the second ask now holds the tile";
  agent::release_ask("tile-wait");
  agent::release_ask("tile-other");
  EXPECT_TRUE(agent::acquire_ask("tile-wait", passed()));
  agent::release_ask("tile-wait");
}

TEST(AsksInFlight, AnAsksOwnDeadlineEndsItsWait) {
  ASSERT_TRUE(agent::acquire_ask("tile-deadline", passed()));
  const auto start = std::chrono::steady_clock::now();
  // The holder asks again from the same thread, so a tile is not granted twice even to its owner.
  // With nobody to release it, the wait ends at the 60 ms deadline.
  EXPECT_FALSE(agent::acquire_ask("tile-deadline", start + std::chrono::milliseconds(60)));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  agent::release_ask("tile-deadline");
}

// A release without a matching ask is a no-op, also when repeated. It neither frees another tile
// nor leaves a mark behind that would affect the next ask for the same name.
TEST(AsksInFlight, ReleasingAnUnknownTileChangesNothing) {
  ASSERT_TRUE(agent::acquire_ask("tile-held", passed()));
  agent::release_ask("tile-never-asked");
  agent::release_ask("tile-never-asked");
  EXPECT_FALSE(agent::acquire_ask("tile-held", passed()));
  EXPECT_TRUE(agent::acquire_ask("tile-never-asked", passed()));
  agent::release_ask("tile-never-asked");
  agent::release_ask("tile-held");
}

// The tile is taken before the set is poisoned and released afterwards, so the release itself runs
// on the poisoned set. With a deadline already passed, the next ask fails at once if the tile was
// left held.
TEST(AsksInFlight, APoisonedSetStillReleases) {
  ASSERT_TRUE(agent::acquire_ask("tile-poisoned", passed()));
  agent::poison_asks_in_flight_for_tests();
  agent::release_ask("tile-poisoned");
  EXPECT_TRUE(agent::acquire_ask("tile-poisoned", passed()));
  agent::release_ask("tile-poisoned");
}

}  // namespace
