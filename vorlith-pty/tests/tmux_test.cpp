// vorlith-tests: one thread
// tmux sessions found and killed by their incarnation: against a real tmux
// server of the test's own, and against stand-in tmux programs placed first
// on PATH where a real server cannot be made to answer that way.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <variant>

#include "pty_test_support.hpp"
#include "vorlith_pty/launch.hpp"
#include "vorlith_pty/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty_test::ScopedEnv;
using pty_test::TempDir;
using vorlith_pty::FoundTmuxSession;
using vorlith_pty::TmuxOutput;

// A stand-in "tmux" (a shell script body) found before the real one.
class FakeTmux {
 public:
  // The initializer of path_ uses dir_, which works because dir_ is declared first. The old PATH
  // stays behind the new directory, so the scripts still find dirname and sleep; an unset PATH
  // counts as empty, since a null pointer must not be added to a string.
  explicit FakeTmux(const std::string& body)
      : path_("PATH", dir_.path().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "")) {
    // The execute bits in 0700 are needed for the PATH lookup to run the script.
    pty_test::write_file(dir_.path() / "tmux", "#!/bin/sh\n" + body, 0700);
  }
  // The scripts write next to themselves through dirname "$0", and tests find those files here.
  fs::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  // Must stay above path_: members are built in this order and destroyed in reverse, so the
  // directory outlives the PATH entry that names it.
  TempDir dir_;
  ScopedEnv path_;
};

const std::string kIncarnation = "0f8b3c2e-1a2b-4c3d-8e9f-0123456789ab";

// ------------------------------------------------------------------- names

TEST(TmuxIncarnation, OnlyTheDashedHexFormIsAcceptedAndOthersAreRefusedBeforeTmuxRuns) {
  // The accepted form has 36 characters with dashes at offsets 8, 13, 18 and 23, in either letter
  // case. The refused ones miss it narrowly: 35 or 37 characters, one dash moved, digits in place
  // of the dashes, or a final g.
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {kIncarnation, true},
      {"0F8B3C2E-1A2B-4C3D-8E9F-0123456789AB", true},
      {"0f8B3c2E-1a2B-4c3D-8e9F-0123456789aB", true},
      {kIncarnation.substr(0, 35), false},
      {kIncarnation + "0", false},
      {"0f8b3c2-e1a2b-4c3d-8e9f-0123456789ab", false},
      {"0f8b3c2e01a2b04c3d08e9f00123456789ab", false},
      {"0f8b3c2e-1a2b-4c3d-8e9f-0123456789ag", false},
      {"", false},
  };
  // Leaves a file named ran behind if anything starts it.
  FakeTmux fake("touch \"$(dirname \"$0\")/ran\"\n");
  for (const auto& c : cases) {
    EXPECT_EQ(vorlith_pty::is_valid_incarnation(c.text), c.valid) << c.text;
    if (c.valid) continue;
    // The first argument says that tmux is available, so the refusal can only come from the
    // incarnation.
    auto killed = vorlith_pty::kill_tmux_session_exact(true, "t1", c.text);
    ASSERT_FALSE(killed.has_value()) << c.text;
    EXPECT_EQ(killed.error(), "invalid tmux incarnation");
  }
  // Checked once after the loop, as a single run for any refused text would have left the file.
  EXPECT_FALSE(fs::exists(fake.file("ran"))) << "tmux ran for an invalid incarnation";
}

TEST(TmuxSessionName, SafeNamesAndTheQuotedRefusal) {
  // 128 characters is the limit; one more a makes 129 and is refused below.
  const std::string longest(128, 'a');
  for (const std::string& name : {std::string("a"), std::string("tile-1_x.y:z@W9"), longest})
    EXPECT_TRUE(vorlith_pty::is_safe_tmux_session_name(name)) << name;
  // The accented letter is two bytes outside ASCII. The slash, semicolon and dollar sign are
  // refused like the blank.
  for (const std::string& name : {std::string(""), longest + "a", std::string("a b"), std::string("caf\xC3\xA9"),
                                  std::string("a/b"), std::string("a;b"), std::string("a$b")})
    EXPECT_FALSE(vorlith_pty::is_safe_tmux_session_name(name)) << name;

  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"a b", R"("a b")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {std::string("q\"b\\n\nt\tr\re\x1bz\x7f") + '\0' + "x", R"("q\"b\\n\nt\tr\re\u{1b}z\u{7f}\0x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorlith_pty::unsafe_tmux_session_name_error(c.name),
              "Refusing to spawn: unsafe tmux session name " + c.shown +
                  ". Names must be alphanumeric with -_.:@ only, up to 128 chars.");
  }
}

// ------------------------------------------------------- classification

TEST(TmuxHasSession, ClassifiesTheOutcomeOfAHasSessionRun) {
  struct Case {
    TmuxOutput output;
    // Either whether the session is present or the full error text. A string literal picks the
    // string, because turning a pointer into bool counts as narrowing.
    std::variant<bool, std::string> expected;
  };
  // Status 0 means present whatever stderr says. With status 1 the message decides: known wordings
  // for a session or server that is not there give false, anything else is an error. The two
  // connection failures differ only in the reason in brackets, and "Permission denied" proves
  // nothing about the session. Outer blanks are trimmed, and the invalid byte 0xFF becomes the
  // three bytes of U+FFFD.
  const Case cases[] = {
      {{0, "", ""}, true},
      {{0, "", "anything at all"}, true},
      {{1, "", "can't find session: =t1\n"}, false},
      {{1, "", "no server running on /tmp/tmux-0/default\n"}, false},
      {{1, "", "no current target\n"}, false},
      {{1, "", "no sessions\n"}, false},
      {{1, "", "error connecting to /tmp/tmux-0/default (No such file or directory)\n"}, false},
      {{1, "", "server exited unexpectedly\n"}, false},
      {{1, "", "error connecting to /tmp/tmux-0/default (Permission denied)\n"},
       "Failed to inspect tmux session t1: error connecting to /tmp/tmux-0/default (Permission denied)"},
      {{1, "", " \tserver \xFF exited unexpectedly\n"},
       "Failed to inspect tmux session t1: server \xEF\xBF\xBD exited unexpectedly"},
      {{-9, "", ""}, "Failed to inspect tmux session t1: "},
  };
  for (const auto& c : cases) {
    // Works on a finished result, so no tmux is run here; t1 is used for the message.
    auto got = vorlith_pty::tmux_has_session("t1", c.output);
    if (const bool* present = std::get_if<bool>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.output.err << " -> " << got.error();
      EXPECT_EQ(*got, *present) << c.output.err;
    } else {
      ASSERT_FALSE(got.has_value()) << c.output.err;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// ------------------------------------------------- stand-in tmux programs

TEST(FindTmuxIncarnation, ReadsOnlyTheThirdFieldAndSkipsShortLines) {
  // Of the four lines only 'four' may match. 'short' has two fields, 'other' ends in aa instead of
  // ab, and 'tail' has the value in its fourth field. Were 'tail' counted as well, the result
  // would be an error about two matches. The single quotes keep the shell from expanding $1 to $4.
  FakeTmux fake(
      "printf '%s\\n' 'short|$1' 'other|$2|0f8b3c2e-1a2b-4c3d-8e9f-0123456789aa' "
      "'four|$3|0f8b3c2e-1a2b-4c3d-8e9f-0123456789ab|more' 'tail|$4|x|0f8b3c2e-1a2b-4c3d-8e9f-0123456789ab'\n");
  auto found = vorlith_pty::find_tmux_incarnation(kIncarnation);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (FoundTmuxSession{"four", "$3"}));
}

TEST(FindTmuxIncarnation, AFailedListingIsAbsentOnlyWhenNothingIsThere) {
  struct Case {
    std::string err;
    std::optional<std::string> error;
  };
  // "can't find session" means absent to tmux_has_session but is an error here, since a listing
  // asks for no particular session.
  const Case cases[] = {
      {"no server running on /tmp/tmux-0/default", std::nullopt},
      {"no sessions", std::nullopt},
      {"no current target", std::nullopt},
      {"error connecting to /tmp/tmux-0/default (No such file or directory)", std::nullopt},
      // What a listing meets while the server shuts down after its last session was killed.
      {"server exited unexpectedly", std::nullopt},
      {"lost server", std::nullopt},
      {"can't find session: x", "cannot locate exact tmux incarnation: can't find session: x"},
      {"error connecting to /tmp/tmux-0/default (Permission denied)",
       "cannot locate exact tmux incarnation: error connecting to /tmp/tmux-0/default (Permission denied)"},
  };
  for (const auto& c : cases) {
    // The script prints a line that would match and then exits with 1, so a lookup that reads
    // stdout in spite of the failure would find "ignored". The two blanks and the newline around
    // the message must be trimmed.
    FakeTmux fake("echo 'ignored|$1|" + kIncarnation + "'\nprintf '  %s\\n' " + vorlith_pty::shell_quote(c.err) +
                  " >&2\nexit 1\n");
    auto found = vorlith_pty::find_tmux_incarnation(kIncarnation);
    if (c.error) {
      ASSERT_FALSE(found.has_value()) << c.err;
      EXPECT_EQ(found.error(), *c.error);
    } else {
      ASSERT_TRUE(found.has_value()) << c.err << " -> " << found.error();
      // Two layers: the outer value says that the lookup worked, and the inner nullopt that no
      // session was found.
      EXPECT_EQ(*found, std::nullopt) << c.err;
    }
  }
}

TEST(KillTmuxSessionExact, KillsByTheFoundIdAndReportsASessionThatStays) {
  // Lists the session whatever happens; logs every call.
  FakeTmux fake(
      "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
      "case \"$1\" in\n"
      "  list-sessions) echo 'found|$7|" + kIncarnation + "' ;;\n"
      "  kill-session) ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n");
  // The listing calls the session "found" with id $7 while the caller says "asked". The kill goes
  // to the id, and the error names what the caller asked for.
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "asked", kIncarnation);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "tmux session asked did not exit");
  // The script logs the arguments of each call on a line of its own, so the order can be checked:
  // look up, kill, look up again.
  std::string calls = pty_test::read_file(fake.file("calls"));
  EXPECT_TRUE(calls.starts_with("list-sessions -F #{session_name}|#{session_id}|#{@vorlith_incarnation}\n"
                                "kill-session -t $7\n"
                                "list-sessions -F"))
      << calls;
  // The second search starts one past the first hit, so it finds any repeated kill: the session is
  // listed again, but killed only once.
  EXPECT_EQ(calls.find("kill-session", calls.find("kill-session") + 1), std::string::npos) << calls;
}

TEST(KillTmuxSessionExact, AFailedKillNamesTheFoundSession) {
  // Anything but a listing fails, with blanks around the message that the error must not keep.
  FakeTmux fake("case \"$1\" in\n  list-sessions) echo 'found|$7|" + kIncarnation +
                "' ;;\n  *) echo ' server refused ' >&2; exit 1 ;;\nesac\n");
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "asked", kIncarnation);
  ASSERT_FALSE(killed.has_value());
  // Here the error carries the name from the listing, because that is the session the kill was
  // aimed at.
  EXPECT_EQ(killed.error(), "tmux failed to kill session found: server refused");
  EXPECT_EQ(vorlith_pty::kill_tmux_session_exact(false, "asked", kIncarnation).error(),
            "tmux is unavailable for incarnation-safe termination");
}

TEST(TmuxDeadline, AHungTmuxIsKilledReapedAndReportedAsTimedOut) {
  vorlith_pty::set_tmux_command_deadline_for_tests(700ms);
  // A destructor puts the normal deadline back even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { vorlith_pty::set_tmux_command_deadline_for_tests(vorlith_pty::kTmuxCommandDeadline); }
  } restore;
  // $$ is the shell's process id, and exec lets sleep take over that process, so the file names
  // the very process that hangs.
  FakeTmux fake("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");

  auto found = vorlith_pty::find_tmux_incarnation(kIncarnation);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "Failed to list tmux sessions: timed out");
  std::string pid_text = pty_test::read_file(fake.file("pid"));
  // std::stoi throws on an empty string.
  ASSERT_FALSE(pid_text.empty());
  // Reaped, not only killed: a zombie would still answer.
  EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH says that it does
  // not; EPERM would mean that it does.
  EXPECT_EQ(errno, ESRCH);

  // Each call below runs into the deadline again. The kill already stops at its lookup, which is
  // why its error speaks of listing, and run_tmux returns the bare reason that the others put a
  // prefix to.
  EXPECT_EQ(vorlith_pty::tmux_has_session_exact("t1").error(), "Failed to inspect tmux session t1: timed out");
  EXPECT_EQ(vorlith_pty::kill_tmux_session_exact(true, "t1", kIncarnation).error(),
            "Failed to list tmux sessions: timed out");
  EXPECT_EQ(vorlith_pty::run_tmux({"list-sessions"}).error(), "timed out");
}

TEST(DetectTmux, AsksWhichThroughPath) {
  // Needs tmux on the PATH of the test run.
  EXPECT_TRUE(vorlith_pty::detect_tmux());
  TempDir dir;
  // which is the only program in the new PATH, so it does run and finds no tmux. In an empty
  // directory the lookup of which itself would fail, and that is another case.
  fs::create_symlink("/usr/bin/which", dir.path() / "which");
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_FALSE(vorlith_pty::detect_tmux());
}

// ------------------------------------------------------------- real tmux

using RealTmux = pty_test::TmuxTest;

TEST_F(RealTmux, WithoutAServerNothingIsThereAndAKillSucceedsAtOnce) {
  auto found = vorlith_pty::find_tmux_incarnation(kIncarnation);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(has_session("t1"));
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "t1", kIncarnation);
  // A session that is already gone counts as killed.
  EXPECT_TRUE(killed.has_value()) << killed.error();
}

TEST_F(RealTmux, FindsTheOneSessionCarryingTheIncarnationAndNamesMatchExactly) {
  // Fresh values for each run, so neither can equal kIncarnation, which is looked up below as a
  // value that no session carries.
  const std::string mine = pty_test::new_incarnation(), other = pty_test::new_incarnation();
  new_session("t1", mine);
  new_session("t10", other);
  // Has no incarnation, so its third field in the listing is empty and must match nothing.
  new_session("plain");

  auto found = vorlith_pty::find_tmux_incarnation(mine);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (FoundTmuxSession{"t1", session_id("t1")}));
  auto upper = vorlith_pty::find_tmux_incarnation(kIncarnation);
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(*upper, std::nullopt);

  EXPECT_TRUE(has_session("t1"));
  EXPECT_TRUE(has_session("plain"));
  // tmux by itself takes an unambiguous prefix of a name as a target, as "pla" would be for
  // "plain"; an exact match has to refuse both.
  EXPECT_FALSE(has_session("t"));
  EXPECT_FALSE(has_session("pla"));
}

TEST_F(RealTmux, TwoSessionsWithOneIncarnationAreNotUniqueAndNeitherIsKilled) {
  const std::string shared = pty_test::new_incarnation();
  new_session("t1", shared);
  new_session("t2", shared);
  auto found = vorlith_pty::find_tmux_incarnation(shared);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "tmux incarnation is not unique");
  // The name t1 would settle which one is meant, but it is not used for that: the ambiguity ends
  // the call before any kill.
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "t1", shared);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "tmux incarnation is not unique");
  EXPECT_TRUE(has_session("t1"));
  EXPECT_TRUE(has_session("t2"));
}

TEST_F(RealTmux, TheKillFollowsTheIncarnationNotTheName) {
  const std::string mine = pty_test::new_incarnation();
  // The session was renamed after it was made; another took its old name.
  new_session("renamed", mine);
  new_session("t1");
  // The incarnation leads to "renamed", and that one is killed. The bystander t1 bears the name
  // asked for, yet its presence does not make the call fail.
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "t1", mine);
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_FALSE(has_session("renamed"));
  EXPECT_TRUE(has_session("t1"));
  // No session carries the incarnation now, so this succeeds without touching t1.
  auto again = vorlith_pty::kill_tmux_session_exact(true, "t1", mine);
  EXPECT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(has_session("t1"));
}

TEST_F(RealTmux, ANameReusedRightAfterTheKillFailsTheKillAndTheNewSessionStays) {
  const std::string mine = pty_test::new_incarnation();
  // Another session keeps the server up: killing its only session makes tmux
  // exit, and the new "t1" below could meet the server shutting down.
  new_session("keeper");
  new_session("t1", mine);
  // Someone makes a new "t1" the moment the old one is killed.
  FakeTmux wrapper(
      "/usr/bin/tmux \"$@\"; status=$?\n"
      "if [ \"$1\" = kill-session ]; then /usr/bin/tmux new-session -d -s t1 'sleep 600'; fi\n"
      "exit $status\n");
  // The wrapper calls tmux by its full path, because the bare name would find the wrapper again
  // through PATH. It saves the status first, since the test after it overwrites $?. The kill
  // itself succeeds, and only the check of the name afterwards can notice the new session.
  auto killed = vorlith_pty::kill_tmux_session_exact(true, "t1", mine);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "tmux session name t1 remained or was reused after termination");
  EXPECT_TRUE(has_session("t1"));
  // The leading = asks for the exact name. An empty value shows that the t1 left standing is the
  // new one and not the session that carried the incarnation.
  EXPECT_EQ(tmux_line({"display-message", "-p", "-t", "=t1:", "#{@vorlith_incarnation}"}), "");
}

}  // namespace
