// The terminal reader on real PTYs, the program status observer against a
// private tmux server, and the byte-level pieces of the observer (octal
// unescaping, the escape scanner, the control-client line reader).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/thread.hpp"
#include "program_status.hpp"
#include "vorlith_core/log.hpp"
#include "pty_test_support.hpp"
#include "vorlith_pty/reader.hpp"

// POSIX leaves this declaration to the program; environment_with_term copies the array to build a
// child's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vorlith_pty::ControlAction;
using Kind = vorlith_pty::ControlAction::Kind;

// Joined with + rather than written inside longer literals, because a hex escape takes in every
// hex digit after it: "\x07b" would be the single byte 0x7b, not BEL followed by b.
const std::string kEsc = "\x1b";
const std::string kBel = "\x07";
// The two-byte string terminator. A sequence may end with it or with a lone BEL, so the tables
// below use both.
const std::string kSt = "\x1b\\";

using pty_test::base64_decode;
using pty_test::CapturingLog;
using pty_test::RecordingSink;
using Event = RecordingSink::Event;

// Keeps order and duplicates, so that a test can look at the last names and count how often one
// occurs.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.name);
  return out;
}

// The decoded payloads of the events called `name`, each checked to be one
// read's worth at most.
std::string decoded_stream(const std::vector<Event>& events, const std::string& name) {
  std::string out;
  for (const Event& e : events) {
    if (e.name != name) continue;
    // An output event without a payload fails here, and value_or then lets the loop go on with an
    // empty string, which fails the lower bound below as well.
    EXPECT_TRUE(e.payload);
    std::string bytes = base64_decode(e.payload.value_or(""));
    EXPECT_GE(bytes.size(), 1u);
    EXPECT_LE(bytes.size(), 4096u);
    out += bytes;
  }
  return out;
}

// One entry per event, so a status sequence split over two events or merged into one would show.
// An absent payload turns into an empty string and fails the caller's comparison.
std::vector<std::string> decoded_each(const std::vector<Event>& events, const std::string& name) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.name == name) out.push_back(base64_decode(e.payload.value_or("")));
  return out;
}

// Drops an inherited TERM before adding the fixed one. With two entries it would be up to the
// child which of them counts, and the result would depend on the terminal the tests run in.
std::vector<std::string> environment_with_term() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with("TERM=")) env.emplace_back(*entry);
  env.emplace_back("TERM=xterm-256color");
  return env;
}

// A child on a fresh PTY with its reader thread running.
struct Terminal {
  // Shared with the reader thread through ReaderArgs: the thread records events while the test
  // waits on them.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Set from the test thread while the reader runs, hence atomic, and shared so that both sides
  // own it.
  std::shared_ptr<std::atomic<bool>> suppressed = std::make_shared<std::atomic<bool>>(false);
  vorlith_platform::UniqueFd input;  // the master, for typing into the child
  vorlith_platform::ChildProcess child;
  vorlith_platform::ThreadHandle reader;

  // Failures throw, because the fatal assertions of GoogleTest return from the function and cannot
  // be used in a constructor. The steps run in a fixed order: open the PTY, start the child on its
  // slave side, duplicate the master, set the flag, start the reader.
  Terminal(const std::string& tile, std::optional<std::string> tmux_name, std::vector<std::string> argv,
           bool suppress_first = false, bool nonblocking_master = false) {
    auto pty = vorlith_platform::open_pty(24, 80);
    if (!pty) throw std::runtime_error("open_pty: " + pty.error().message());
    // As the host has it: its writer shares the master's description.
    if (nonblocking_master) ::fcntl(pty->master.get(), F_SETFL, ::fcntl(pty->master.get(), F_GETFL) | O_NONBLOCK);
    vorlith_platform::ProcessSpec launch;
    // Copied before the next line moves the vector away.
    launch.program = argv.front();
    launch.argv = std::move(argv);
    launch.search_path = true;
    launch.env = environment_with_term();
    // Only a session leader can take a controlling terminal, so the line after next depends on
    // this one.
    launch.new_session = true;
    launch.controlling_tty = pty->slave_path;
    auto spawned = vorlith_platform::spawn_process(launch);
    if (!spawned) throw std::runtime_error("spawn: " + spawned.error().message());
    child = std::move(*spawned);
    // Taken before the master is moved into the reader's arguments. A duplicate shares the open
    // file description, so O_NONBLOCK set above applies to this descriptor too.
    input.reset(::dup(pty->master.get()));
    // Stored before the thread exists, so a reader started with suppress_first sees the flag at
    // its very first look.
    suppressed->store(suppress_first);
    // The lambda below holds the arguments through this pointer and moves them out when it runs,
    // so the thread body can run only once.
    auto args = std::make_shared<vorlith_pty::ReaderArgs>(
        vorlith_pty::ReaderArgs{tile, std::move(tmux_name), std::move(pty->master), {}, suppressed, sink});
    auto thread = vorlith_platform::spawn_named_thread("pty-reader-test",
                                                       [args] { vorlith_pty::run_pty_reader(std::move(*args)); });
    if (!thread) throw std::runtime_error("spawn thread: " + thread.error().message());
    reader = std::move(*thread);
  }

  // Bytes written to the master reach the child as keyboard input, and the terminal may echo them
  // back as output. A true result from write_all means an error. The assertion returns from this
  // helper only, so the calling test goes on after a failure.
  void type(std::string_view bytes) {
    ASSERT_FALSE(vorlith_platform::write_all(input.get(), bytes));
  }

  ~Terminal() {
    // A test that failed midway may leave the child running: ending it ends
    // the reader.
    (void)child.kill(SIGKILL);
    // Many tests have already waited for the child themselves, so this is often a second wait on
    // the same process. It comes before the join, because a reader that is not suppressed ends
    // only when its child does.
    child.wait();
    input.reset();
    // Tests that joined the reader themselves leave nothing to join here.
    if (reader.joinable()) reader.join();
  }
};

// ---------------------------------------------------------------------------
// Pure pieces

TEST(UnescapeControlOutput, OctalEscapesOnly) {
  // The C++ literals double each backslash: "\\033" is the four characters the function reads, a
  // backslash and three octal digits.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // One bad escape refuses the whole text, not just the escape. "\\000\\134\\377" is twelve
  // characters and gives three bytes, 0x00, 0x5c and 0xff; its expected string states the length 3
  // because a plain literal would end at the NUL. Octal 377 is 255, the highest value that fits,
  // and 400 is 256.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\\033]133;A\\007b", "a" + kEsc + "]133;A" + kBel + "b"},
      {"\\000\\134\\377", std::string("\0\\\xff", 3)},
      {"\\400", std::nullopt},   // above one byte
      {"\\q12", std::nullopt},   // a letter
      {"\\n", std::nullopt},
      {"\\800", std::nullopt},   // not octal
      {"\\018", std::nullopt},
      {"\\\\", std::nullopt},
      {"ab\\03", std::nullopt},  // cut short
      {"ab\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vorlith_pty::unescape_control_output(c.text), c.bytes) << c.text;
}

TEST(EscapeScanner, YieldsOnlyProgramStatusSequences) {
  // The chunks go to one scanner in order, and sequences lists what it must have appended after
  // the last of them.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> sequences;
  };
  const std::string long_body(4087, 'x');  // "7501;" + this = 4092 bytes, the most kept
  // The terminator does not count towards the body: 5 + 4087 = 4092 bytes are kept, and the added
  // y makes 4093, which drops the whole sequence instead of cutting it. A fresh ESC inside an open
  // string gives that string up and starts over, so a mark or a reset right after it is still
  // found. A string of another kind hides what it contains until it ends or is cancelled by 0x18
  // or 0x1a.
  const std::vector<Case> cases = {
      {"prompt mark", {kEsc + "]133;A" + kBel}, {kEsc + "]133;A" + kBel}},
      {"prompt mark with options", {"x" + kEsc + "]133;A;cl=m" + kSt}, {kEsc + "]133;A;cl=m" + kSt}},
      {"other prompt marks", {kEsc + "]133;B" + kBel + kEsc + "]133;AB" + kBel + kEsc + "]133;" + kBel}, {}},
      {"report", {kEsc + "]7501;state=busy" + kBel}, {kEsc + "]7501;state=busy" + kBel}},
      {"too short", {kEsc + "]7501" + kBel}, {}},
      {"window title", {kEsc + "]0;7501;title" + kBel + kEsc + "]2;t" + kSt}, {}},
      {"reset", {kEsc + "c", kEsc + kEsc + "c"}, {kEsc + "c", kEsc + "c"}},
      {"split over chunks", {kEsc + "]75", "01;?" + kEsc, "\\"}, {kEsc + "]7501;?" + kSt}},
      {"longest body kept", {kEsc + "]7501;" + long_body + kBel}, {kEsc + "]7501;" + long_body + kBel}},
      {"body over the cap dropped, the next one kept",
       {kEsc + "]7501;" + long_body + "y" + kBel + kEsc + "]7501;ok" + kBel},
       {kEsc + "]7501;ok" + kBel}},
      {"5000-byte body", {kEsc + "]7501;" + std::string(4995, 'z') + kSt}, {}},
      {"cancelled", {kEsc + "]7501;a\x18" + kEsc + "]7501;b\x1a" + kEsc + "]7501;c" + kBel}, {kEsc + "]7501;c" + kBel}},
      {"inside a device control string",
       {kEsc + "P" + kEsc + "]133;A" + kBel + kSt + kEsc + "]133;A" + kBel},
       {kEsc + "]133;A" + kBel}},
      {"string ended by cancel", {kEsc + "_x\x18" + kEsc + "]133;A" + kBel}, {kEsc + "]133;A" + kBel}},
      {"new OSC inside an OSC", {kEsc + "]0;t" + kEsc + "]133;A" + kBel}, {kEsc + "]133;A" + kBel}},
      {"ESC BEL ends with BEL", {kEsc + "]133;A" + kEsc + kBel}, {kEsc + "]133;A" + kBel}},
      {"reset inside an OSC", {kEsc + "]133;A" + kEsc + "c"}, {kEsc + "c"}},
      {"ESC ESC inside an OSC", {kEsc + "]133;A" + kEsc + kEsc + "]133;A" + kBel}, {kEsc + "]133;A" + kBel}},
      {"escape then other byte", {kEsc + "[31m" + kEsc + "\\" + kBel}, {}},
  };
  for (const Case& c : cases) {
    // New for each case but kept across its chunks: "split over chunks" passes ESC ]75, then 01;?
    // with an ESC, then the backslash, and only the third completes the sequence.
    vorlith_pty::EscapeScanner scanner;
    std::vector<std::string> out;
    for (const std::string& chunk : c.chunks) scanner.feed(chunk, out);
    EXPECT_EQ(out, c.sequences) << c.name;
  }
}

TEST(EscapeScanner, ResetForgetsAnOpenSequence) {
  vorlith_pty::EscapeScanner scanner;
  std::vector<std::string> out;
  scanner.feed(kEsc + "]133;A", out);
  scanner.reset();
  // Had the reset not dropped the open mark, this leading BEL would complete it and two sequences
  // would come out.
  scanner.feed(kBel + kEsc + "]7501;x" + kBel, out);
  EXPECT_EQ(out, std::vector<std::string>{kEsc + "]7501;x" + kBel});
}

TEST(ControlStream, ReadsTheControlClientLines) {
  const std::string out5 = "%output %5 ";
  const std::string mark = "\\033]133;A\\007";
  // The cap counts the newline, which is the 1 taken off. The prefix is 11 characters and the
  // escaped mark 14, so the filler is kMaxControlLine - 26 and the finished line is exactly as
  // long as the cap. One more y goes over it.
  const std::string filler_to_cap(vorlith_pty::kMaxControlLine - out5.size() - mark.size() - 1, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<ControlAction> actions;
  };
  // The action carries the decoded bytes, not the octal text of the line.
  const ControlAction prompt{Kind::Report, kEsc + "]133;A" + kBel};
  // Ids are compared whole, so $30 is not $3 and %51 is not %5. Nothing is acted on before the
  // newline arrives, and a bad escape drops its line even when a complete mark stands before it.
  // The query yields Answer rather than Report, whichever terminator ends it.
  const std::vector<Case> cases = {
      {"attached", {"%begin 1 2 0\n%end 1 2 0\n%session-changed $3 t1\n"}, {{Kind::Ready}}},
      {"another session", {"%session-changed $30 t1\n%session-changed $3\n"}, {}},
      {"pane output", {out5 + "a" + mark + "b\n"}, {prompt}},
      {"another pane", {"%output %51 " + mark + "\n%output %6 " + mark + "\n"}, {}},
      {"line cut across reads", {out5 + "\\03", "3]133;A\\0", "07\n"}, {prompt}},
      {"unfinished line", {out5 + mark}, {}},
      {"query split over two lines answered once",
       {out5 + "\\033]7501\n", out5 + ";?\\033\\134\n"},
       {{Kind::Answer}}},
      {"query ended by BEL", {out5 + "\\033]7501;?\\007\n"}, {{Kind::Answer}}},
      {"report and reset in order",
       {"%session-changed $3 t1\n" + out5 + "\\033]7501;s=1\\007\\033c\n"},
       {{Kind::Ready}, {Kind::Report, kEsc + "]7501;s=1" + kBel}, {Kind::Report, kEsc + "c"}}},
      {"backslash and letter drops the line", {out5 + mark + "\\q\n"}, {}},
      {"backslash and eight drops the line", {out5 + mark + "\\8\n"}, {}},
      {"line of exactly the cap", {out5 + mark + filler_to_cap + "\n"}, {prompt}},
      {"line over the cap", {out5 + mark + filler_to_cap + "y\n"}, {}},
      {"line over the cap across reads, next line kept",
       {out5 + mark, filler_to_cap, "y", "\n" + out5 + mark + "\n"},
       {prompt}},
      {"an over-long line resets the scanner",
       {out5 + "\\033]7501;a\n", out5 + std::string(vorlith_pty::kMaxControlLine, 'x') + "\n", out5 + "\\007\n"},
       {}},
      {"without the over-long line the sequence completes", {out5 + "\\033]7501;a\n", out5 + "\\007\n"},
       {{Kind::Report, kEsc + "]7501;a" + kBel}}},
  };
  for (const Case& c : cases) {
    // One stream per case, told which session and pane to follow. It carries two kinds of state:
    // the unfinished line between reads, and the scanner's open sequence between lines. That is
    // why a query cut over two output lines still gives one Answer, and why an over-long line in
    // between has to clear the scanner, as its lost bytes could have ended the sequence.
    vorlith_pty::ControlStream stream("$3", "%5");
    std::vector<ControlAction> out;
    for (const std::string& chunk : c.chunks) stream.feed(chunk, out);
    // Compared first, as this prints both counts, while the comparison below can only print the
    // case name.
    ASSERT_EQ(out.size(), c.actions.size()) << c.name;
    EXPECT_TRUE(out == c.actions) << c.name;
  }
}

TEST(ProgramStatusObserver, SessionAndPaneWordsAndAnswerLine) {
  using vorlith_pty::SessionAndPane;
  // Exactly two words are accepted, the session first and the pane second; nullopt stands for any
  // other output.
  struct Case {
    std::string output;
    std::optional<SessionAndPane> ids;
  };
  // The ids stay text and are never turned into numbers. Twenty digits pass and twenty-one do not,
  // at least one digit must follow the sign, and blanks or tabs around the words do not matter.
  const Case cases[] = {
      {"$3 %7\n", SessionAndPane{"$3", "%7"}},
      {"  $12\t%0  ", SessionAndPane{"$12", "%0"}},
      {"$12345678901234567890 %1\n", SessionAndPane{"$12345678901234567890", "%1"}},
      {"$123456789012345678901 %1\n", std::nullopt},
      {"$3\n", std::nullopt},
      {"$3 %7 x\n", std::nullopt},
      {"%7 $3\n", std::nullopt},
      {"$ %7\n", std::nullopt},
      {"$3a %7\n", std::nullopt},
      {"$3 %\xff\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vorlith_pty::parse_session_and_pane(c.output), c.ids) << c.output;
  // With -H tmux takes each argument as the hex code of a key. The ten codes spell ESC ]7501;? ESC
  // backslash, the query itself sent back as its answer.
  EXPECT_EQ(vorlith_pty::status_answer_line("%12"), "send-keys -t %12 -H 1b 5d 37 35 30 31 3b 3f 1b 5c\n");
}

// ---------------------------------------------------------------------------
// The reader on a real PTY

TEST(PtyReader, ReportsOutputThenTheLostPtyAndTheExitOnce) {
  // The child prints 16 + 10000 bytes, more than two reads of 4096 can hold, so the text has to be
  // put together from three events or more. It prints no newline, which the terminal would turn
  // into CR LF.
  Terminal term("tile-a", std::nullopt,
                {"/bin/sh", "-c", "printf hello-from-child; head -c 10000 /dev/zero | tr '\\0' x"});
  ASSERT_TRUE(term.sink->wait_for("pty-exit-tile-a"));
  // Joined before the events are read, so nothing can be added after the exit event unnoticed.
  term.reader.join();
  EXPECT_EQ(term.child.wait(), 0);

  auto events = term.sink->events();
  std::string output = decoded_stream(events, "pty-output-tile-a");
  EXPECT_EQ(output, "hello-from-child" + std::string(10000, 'x'));
  auto all = names(events);
  // The minimum keeps the iterator inside the vector when fewer than two events were recorded; the
  // comparison then fails without undefined behaviour.
  std::vector<std::string> tail(all.end() - std::min<std::size_t>(all.size(), 2), all.end());
  // Linux reports the closed slave side as EIO.
  EXPECT_EQ(tail, (std::vector<std::string>{"pty-disconnected-tile-a", "pty-exit-tile-a"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "pty-exit-tile-a"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "pty-disconnected-tile-a"), 1);
  // Only output carries a payload; the disconnect and exit events must come without one.
  for (const Event& e : events) {
    if (e.name != "pty-output-tile-a") {
      EXPECT_FALSE(e.payload) << e.name;
    }
  }
}

// On a non-blocking master a read that found output is followed by the
// next at once: streamed output still arrives whole and in order, the end
// is reported once, and suppression ends a reader that never waits while
// its child writes on.
TEST(PtyReader, ANonBlockingMasterReadsStreamedOutputWholeAndStopsWhenSuppressed) {
  {
    // The last two arguments are suppress_first and nonblocking_master. 1,000,003 bytes take at
    // least 245 reads, and the closing "end" shows that the tail is not lost when the child exits.
    Terminal term("tile-s", std::nullopt, {"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; printf end"},
                  false, true);
    ASSERT_TRUE(term.sink->wait_for("pty-exit-tile-s"));
    term.reader.join();
    EXPECT_EQ(term.child.wait(), 0);
    auto events = term.sink->events();
    EXPECT_EQ(decoded_stream(events, "pty-output-tile-s"), std::string(1000000, 'x') + "end");
    auto all = names(events);
    EXPECT_EQ(std::count(all.begin(), all.end(), "pty-exit-tile-s"), 1);
  }
  {
    // exec puts yes in the shell's place, so the SIGKILL in the destructor reaches the writer
    // itself.
    Terminal term("tile-y", std::nullopt, {"/bin/sh", "-c", "exec yes"}, false, true);
    ASSERT_TRUE(term.sink->wait_for("pty-output-tile-y"));
    term.suppressed->store(true);
    // yes never stops on its own, so only the flag can end this reader. The deadline turns a
    // reader that ignores it into a failed assertion instead of an endless wait.
    ASSERT_TRUE(term.reader.join_until(std::chrono::steady_clock::now() + pty_test::kLongWait));
    auto all = names(term.sink->events());
    EXPECT_EQ(std::count(all.begin(), all.end(), "pty-exit-tile-y"), 0);
  }
}

TEST(PtyReader, SuppressedEventsEndTheReaderSilently) {
  // Set while the child runs: the child's end is not reported.
  {
    // The shell blocks in read until a newline is typed, which lets the test set the flag with
    // certainty before the second printf runs.
    Terminal term("tile-b", std::nullopt, {"/bin/sh", "-c", "printf ready; read line; printf after-release"});
    ASSERT_TRUE(term.sink->wait_for("pty-output-tile-b"));
    term.suppressed->store(true);
    term.type("\n");
    EXPECT_EQ(term.child.wait(), 0);
    term.reader.join();
    auto events = term.sink->events();
    // Output read before the flag was seen is allowed; a disconnect or exit event is not.
    for (const Event& e : events) EXPECT_EQ(e.name, "pty-output-tile-b");
    EXPECT_EQ(decoded_stream(events, "pty-output-tile-b").find("after-release"), std::string::npos);
  }
  // Set before the reader starts: nothing is read or reported.
  {
    Terminal term("tile-c", std::nullopt, {"/bin/sh", "-c", "printf early; read line"}, true);
    // The join returns while the child still waits in read, so the flag alone has ended the
    // reader.
    term.reader.join();
    EXPECT_TRUE(term.sink->events().empty());
    // The duplicate in term.input keeps the master open after the reader has gone, so the child
    // still gets its newline and can exit with 0.
    term.type("\n");
    EXPECT_EQ(term.child.wait(), 0);
  }
}

// ---------------------------------------------------------------------------
// The observer against a private tmux server

class TmuxObserver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer may write to a client that has just been killed; the host
    // ignores SIGPIPE for the same reason.
    ::signal(SIGPIPE, SIG_IGN);
    // The log is shared by the tests in this process, so it is emptied next; otherwise warnings
    // from an earlier test would be counted in this one.
    log_ = &CapturingLog::installed();
    log_->take();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
    // pattern holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "vorlith-pty-reader-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    // Our own server, whatever the environment of the test run points at.
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    ::unsetenv("TMUX");
    tmux({"new-session", "-d", "-s", "t1", "-x", "80", "-y", "24", "sh"});
  }
  // The result is ignored because a test may have ended the server already, and kill-server then
  // fails. The server goes before the directory, which holds its socket.
  void TearDown() override {
    vorlith_platform::RunLimits limits;
    limits.timeout = pty_test::kLongWait;
    (void)vorlith_platform::run_process(
        vorlith_platform::ProcessSpec{.program = "tmux", .argv = {"tmux", "kill-server"}, .search_path = true},
        limits);
    // Passing an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void tmux(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    vorlith_platform::RunLimits limits;
    limits.timeout = pty_test::kLongWait;
    auto r = vorlith_platform::run_process(
        vorlith_platform::ProcessSpec{.program = "tmux", .argv = args, .search_path = true}, limits);
    // An error in r means the command could not be run to its end; a status other than 0 is tmux's
    // own refusal, with its message in err. Either one returns from this helper only, not from the
    // test.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 0) << r->err;
  }

  // Taking the lines empties the log, so a second call returns only what was logged since the
  // first.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (std::string& line : log_->take())
      if (line.starts_with("WARN|")) out.push_back(std::move(line));
    return out;
  }

  CapturingLog* log_ = nullptr;
  fs::path dir_;
};

TEST_F(TmuxObserver, ReportsStatusAndAnswersTheQuery) {
  // Marks the prompt, sets a title, asks the query, reads the ten bytes
  // typed back in raw mode and reports them in a status sequence of its own.
  const fs::path probe = dir_ / "probe.sh";
  // The stream is a temporary, closed at the end of this statement, so the script is complete
  // before sh opens it. Raw mode lets dd have the ten bytes without a newline, and -echo keeps
  // them out of the pane's output. od and tr then turn them into twenty hex digits.
  std::ofstream(probe) << "stty raw -echo\n"
                          "printf '\\033]133;A\\007'\n"
                          "printf '\\033]0;a-title\\007\\033]7501;?\\033\\\\'\n"
                          "answer=$(dd bs=1 count=10 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
                          "stty sane\n"
                          "printf '\\033]7501;answer=%s\\007' \"$answer\"\n";

  // The child is an ordinary tmux client. The second argument names the session that the observer
  // follows.
  Terminal term("t1", "t1", {"tmux", "attach-session", "-t", "t1"});
  ASSERT_TRUE(term.sink->wait_for("pty-output-t1"));
  EXPECT_TRUE(warnings().empty());

  tmux({"send-keys", "-t", "t1", "sh " + probe.string(), "Enter"});
  // Two events are due: the prompt mark and the script's own report.
  ASSERT_TRUE(term.sink->wait_until([](const std::vector<Event>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const Event& e) { return e.name == "pty-program-status-t1"; }) >= 2;
  }));
  // An exact comparison, so it also shows that neither the title nor the query was reported. The
  // hex digits are the ten bytes of status_answer_line: 1b 5d is ESC ], 37 35 30 31 is 7501, 3b 3f
  // is ;? and 1b 5c is ESC backslash.
  EXPECT_EQ(decoded_each(term.sink->events(), "pty-program-status-t1"),
            (std::vector<std::string>{kEsc + "]133;A" + kBel, kEsc + "]7501;answer=1b5d373530313b3f1b5c" + kBel}));

  // The observer is still up: another mark is reported.
  tmux({"send-keys", "-t", "t1", "printf '\\033]133;A;again\\007'", "Enter"});
  // The count runs over all events since the start, so the third one is the new mark.
  ASSERT_TRUE(term.sink->wait_until([](const std::vector<Event>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const Event& e) { return e.name == "pty-program-status-t1"; }) >= 3;
  }));
  EXPECT_EQ(decoded_each(term.sink->events(), "pty-program-status-t1").back(), kEsc + "]133;A;again" + kBel);

  // The session's end ends the client, the reader and the observer.
  tmux({"kill-server"});
  ASSERT_TRUE(term.sink->wait_for("pty-exit-t1"));
  term.reader.join();
  auto all = names(term.sink->events());
  EXPECT_EQ(std::count(all.begin(), all.end(), "pty-exit-t1"), 1);
  // Covers the time since the first call: losing the server after a good start must not log a
  // warning.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TmuxObserver, MissingSessionWarnsOnceAndOutputKeepsFlowing) {
  // "t" is a prefix of the existing "t1": only an exact name may match.
  Terminal term("tile-d", "t", {"/bin/sh", "-c", "printf one; read line; printf two"});
  ASSERT_TRUE(term.sink->wait_for("pty-output-tile-d"));
  // Typed only after the first output has been reported, so "two" can appear only if the reader
  // goes on without an observer.
  term.type("\n");
  ASSERT_TRUE(term.sink->wait_for("pty-exit-tile-d"));
  term.reader.join();

  auto events = term.sink->events();
  std::string output = decoded_stream(events, "pty-output-tile-d");
  // Searched for rather than compared whole, because the terminal echoes the typed newline between
  // the two words.
  EXPECT_NE(output.find("one"), std::string::npos);
  EXPECT_NE(output.find("two"), std::string::npos);
  // The reader has been joined, so the list is final, and equality allows exactly one warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{"WARN|vorlith_pty::session|Program status observer unavailable for "
                                                 "terminal tile-d; using existing state detection"});
  for (const Event& e : events) EXPECT_FALSE(e.name.starts_with("pty-program-status-")) << e.name;
}

}  // namespace
