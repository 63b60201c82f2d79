// The companion token file in a profile directory of the test's own:
// creation, the files it keeps or replaces, files it refuses, concurrent
// readers in one process and across two, and writes ended at a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "companion_files_support.hpp"
#include "platform/io.hpp"
#include "vorlith_companion/token_file.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_companion::token_file {
namespace {

using namespace companion_test;
using private_files::ExpectedIdentity;

// Exercises reading, creating and replacing the token on real files, comparing bytes, modes and
// error texts exactly. Tests read through the fixture's profile, and reset() stands in for the
// caller that wants a new token. The two DISABLED_ tests are bodies for child processes: run_self
// names one of them and passes the fixture's profile in kDirVariable, without which they skip.
// Parent and child meet only in that directory, the child's exit status and, for the lock test,
// its pipes.
constexpr const char* kDirVariable = "VORLITH_TEST_COMPANION_DIR";

// The exact form the writer must produce. The token goes in unescaped, which holds for the
// hexadecimal tokens the tests pass here.
std::string file_text(const std::string& token) { return "{\n  \"token\": \"" + token + "\"\n}"; }

bool is_new_token(const std::string& token) {
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// companion_reset_token's steps: the path, the lock, a write, the release.
std::expected<std::string, std::string> reset(const fs::path& dir, const ExpectedIdentity& identity = std::nullopt) {
  auto path = companion_token_path(dir);
  if (!path) return std::unexpected(path.error());
  // The identity is checked when the lock is taken, so a wrong directory ends the reset before any
  // write.
  auto lock = lock_companion_token(*path, identity);
  if (!lock) return std::unexpected(lock.error());
  // The result is kept rather than returned at once, so the lock is released after a failed write
  // too. The write uses the lock's directory and therefore has to come before the move below.
  auto token = write_companion_token(*path, lock->directory);
  private_files::release_private_file_lock(std::move(*lock));
  return token;
}

class TokenFile : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> read() { return read_companion_token(profile_, std::nullopt); }
  fs::path token_file() const { return profile_ / "companion.json"; }

  vorlith_testkit::TempDir temp_{"companion-token"};
  // Declared after temp_ because its value is built from temp_.path(). Nothing creates this
  // directory up front: a test either lets the first read do it or makes it itself.
  const fs::path profile_ = temp_.path() / "data" / "companion";
};

TEST_F(TokenFile, AnEmptyProfileGetsA32DigitTokenThatLaterReadsReturn) {
  auto token = read();
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(is_new_token(*token)) << *token;
  EXPECT_EQ(slurp(token_file()), file_text(*token));
  // 14 bytes before the token, 32 digits and 3 bytes after it make 49, so there is no line feed at
  // the end.
  EXPECT_EQ(slurp(token_file()).size(), 49u);
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(profile_ / "companion.lock"), 0600u);
  // Comparing the whole expected with a string also fails when the read returns an error.
  EXPECT_EQ(read(), *token);
  EXPECT_EQ(names_starting(profile_, ".companion."), std::vector<std::string>{});

  auto replaced = reset(profile_);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(*replaced, *token);
  EXPECT_EQ(read(), *replaced);
}

TEST_F(TokenFile, FilesThatDoNotParseOrHoldATokenOutOfBoundsAreReplaced) {
  // 504 + 6 + 2 bytes once the escapes are decoded.
  const std::string arbitrary_512 = std::string(504, 'x') + "\\\"\\\\\\u00e9\\n\\t" + std::string(2, 'z');
  struct Case {
    std::string name;
    std::string content;
    std::string kept;  // the token returned unchanged, or empty when replaced
  };
  // The bounds are 16 to 512 bytes inclusive, counted after decoding: the 512-byte token takes 520
  // characters in the file and is still kept. The token that is not UTF-8 has 16 bytes, so its
  // length is not what gets it replaced, and the repeated key is rejected though both values
  // agree.
  const Case cases[] = {
      {"15 bytes", R"({"token":"0123456789abcde"})", ""},
      {"16 bytes", R"({"token":"0123456789abcdef"})", "0123456789abcdef"},
      {"512 arbitrary bytes", "{\"token\":\"" + arbitrary_512 + "\"}",
       std::string(504, 'x') + "\"\\\xc3\xa9\n\t" + "zz"},
      {"513 bytes", "{\"token\":\"" + std::string(513, 't') + "\"}", ""},
      {"not JSON", "{", ""},
      {"empty", "", ""},
      {"token not a string", R"({"token":12345678901234567890})", ""},
      {"token missing", R"({"other":"0123456789abcdef"})", ""},
      {"token twice", R"({"token":"0123456789abcdef","token":"0123456789abcdef"})", ""},
      {"text after the object", R"({"token":"0123456789abcdef"} x)", ""},
      {"not UTF-8", "{\"token\":\"0123456789abcde\xff\"}", ""},
      {"extra keys", R"({"token":"0123456789abcdef","paired":true,"n":[1]})", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    put(token_file(), c.content);
    auto token = read();
    ASSERT_TRUE(token) << c.name << ": " << token.error();
    // An empty string can mark replacement because no token that short is ever kept.
    if (c.kept.empty()) {
      EXPECT_TRUE(is_new_token(*token)) << c.name << ": " << *token;
      EXPECT_EQ(slurp(token_file()), file_text(*token)) << c.name;
    } else {
      EXPECT_EQ(*token, c.kept) << c.name;
      // A kept file stays byte for byte as it was; reading does not rewrite it in the writer's
      // layout or drop its extra keys.
      EXPECT_EQ(slurp(token_file()), c.content) << c.name;
    }
  }
  // The extra keys are gone after the next write.
  put(token_file(), R"({"token":"0123456789abcdef","paired":true})");
  auto fresh = reset(profile_);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(slurp(token_file()), file_text(*fresh));
}

TEST_F(TokenFile, ALooseModeIsTightenedAndTheTokenRead) {
  ASSERT_TRUE(read());
  put(token_file(), R"({"token":"0123456789abcdef"})");
  // Set after the content is written, so the read below meets a file that others may read. The
  // token survives: the mode is repaired and no new token is made.
  fs::permissions(token_file(), fs::perms(0644));
  EXPECT_EQ(read(), "0123456789abcdef");
  EXPECT_EQ(mode_of(token_file()), 0600u);
}

// Unlike damaged content, which is replaced, these kinds of file make the read fail and must stay
// in place.
TEST_F(TokenFile, AFileThatIsNotASafeRegularFileIsRefusedAndNeverReplaced) {
  fs::create_directories(profile_);
  const fs::path outside = temp_.path() / "outside.json";
  put(outside, R"({"token":"0123456789abcdef"})");
  struct Case {
    std::string name;
    void (*make)(const fs::path& file, const fs::path& outside);
    // Empty for the oversized files, for which the loop skips the reset.
    std::string reset_error;
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f); },
       "Companion token file is not a regular file"},
      {"directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "Companion token file is not a regular file"},
      {"second hard link", [](const fs::path& f, const fs::path& o) { fs::create_hard_link(o, f); },
       "Companion token file is not a regular file"},
      {"FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "Companion token file is not a regular file"},
      {"5,000 bytes",
       [](const fs::path& f, const fs::path&) {
         // The JSON object is 28 bytes, so 4,972 spaces bring the file to 5,000. Trailing spaces
         // keep it valid JSON, leaving its size as the only reason to refuse it.
         put(f, "{\"token\":\"0123456789abcdef\"}" + std::string(5000 - 28, ' '));
       },
       ""},
      {"4,097 bytes",
       [](const fs::path& f, const fs::path&) {
         put(f, "{\"token\":\"0123456789abcdef\"}" + std::string(4097 - 28, ' '));
       },
       ""},
  };
  for (const auto& c : cases) {
    c.make(token_file(), outside);
    // symlink_status looks at the link itself. Only links and regular files are read for
    // comparison: a directory has no text, and opening a FIFO for reading would block with no
    // writer.
    const bool plain = fs::is_regular_file(fs::symlink_status(token_file())) || fs::is_symlink(token_file());
    const std::string before = plain ? slurp(token_file()) : "";
    EXPECT_EQ(read(), std::unexpected(std::string("Companion token file is unsafe"))) << c.name;
    // The second read shows that the first refusal did not replace the file or otherwise clear the
    // way.
    EXPECT_EQ(read(), std::unexpected(std::string("Companion token file is unsafe"))) << c.name;
    if (!c.reset_error.empty()) {
      EXPECT_EQ(reset(profile_), std::unexpected(c.reset_error)) << c.name;
    }
    if (plain) {
      EXPECT_EQ(slurp(token_file()), before) << c.name;
    }
    // Both kinds of link lead to this file, so a write through either would show here.
    EXPECT_EQ(slurp(outside), R"({"token":"0123456789abcdef"})") << c.name;
    // Removes the link and not its target, which also brings the outside file back to a single
    // hard link for the next case.
    fs::remove(token_file());
  }
  // 4,096 bytes is still read.
  put(token_file(), "{\"token\":\"0123456789abcdef\"}" + std::string(4096 - 28, ' '));
  EXPECT_EQ(read(), "0123456789abcdef");
}

TEST_F(TokenFile, TheProfileIdentityIsChecked) {
  fs::create_directories(profile_);
  auto identity = identity_of(profile_);
  auto token = read_companion_token(profile_, identity);
  ASSERT_TRUE(token) << token.error();
  // The path is the same afterwards, but the identity taken above no longer fits the directory
  // found there.
  recreate(profile_);
  EXPECT_EQ(read_companion_token(profile_, identity),
            std::unexpected(std::string("Private directory does not match its profile authority")));
  // The mismatch is found before a token is created in the new directory.
  EXPECT_FALSE(fs::exists(token_file()));
  put(temp_.path() / "data" / "plain", "");
  // The parent is a plain file, so no directory can be made below it. Only the start of the
  // message is compared, as the rest depends on the system's error.
  EXPECT_EQ(read_companion_token(temp_.path() / "data" / "plain" / "companion", std::nullopt).error().rfind(
                "Failed to create Companion profile directory: ", 0),
            0u);
}

TEST_F(TokenFile, TwoThreadsOnAnEmptyProfileCreateOneToken) {
  // Holds each thread until both have arrived, so the two reads start as close together as
  // possible.
  std::latch start(2);
  std::string tokens[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      auto token = read();
      // Each thread writes its own element, and the elements are read only after the joins. An
      // error becomes text that is_new_token rejects, so two equal errors cannot pass as one
      // shared token.
      tokens[i] = token ? *token : "error: " + token.error();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(is_new_token(tokens[0])) << tokens[0];
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(slurp(token_file()), file_text(tokens[0]));
}

// ---------------------------------------------------------------- two processes

// Whether a thread of this process waits for a flock (a blocked request is
// listed in /proc/locks with "->" before it).
bool waiting_for_flock() {
  // Opened afresh on each call, since wait_until polls this function for a list that changes.
  std::ifstream locks("/proc/locks");
  // The spaces on both sides keep process 123 from matching 1234.
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) return true;
  return false;
}

// The other process of the test below: holds the token lock of an empty
// profile, says "entered", and on a byte from its input writes its token,
// prints it and lets go. It speaks on standard error, since the test
// framework writes its own lines to standard output.
TEST(TokenLockHolder, DISABLED_HoldsTheLock) {
  const char* dir = std::getenv(kDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the two-process test";
  auto path = companion_token_path(dir);
  // Each stage that can fail has its own exit status, 2 to 5, which tells the parent's failure
  // message how far the child came.
  if (!path) ::_exit(2);
  auto lock = lock_companion_token(*path, std::nullopt);
  if (!lock) ::_exit(2);
  if (vorlith_platform::write_all(2, "entered\n")) ::_exit(3);
  char go = 0;
  // End of input returns 0, so the child exits instead of holding the lock when the parent's end
  // of the pipe closes.
  if (::read(0, &go, 1) != 1) ::_exit(4);
  // The token is in place before the lock is released below, so the waiting reader finds it as
  // soon as it gets in.
  auto token = write_companion_token(*path, lock->directory);
  if (!token || vorlith_platform::write_all(2, *token)) ::_exit(5);
  private_files::release_private_file_lock(std::move(*lock));
  ::_exit(0);
}

TEST_F(TokenFile, AReadWaitsForTheLockAnotherProcessHoldsAndReturnsItsToken) {
  fs::create_directories(profile_);
  auto holder = run_self("TokenLockHolder.DISABLED_HoldsTheLock", {std::string(kDirVariable) + "=" + profile_.string()},
                         {vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe});
  // Exactly the 8 bytes of "entered\n", leaving the token in the pipe for the later read. Without
  // this wait the reader could take the lock before the child does.
  std::string said(8, '\0');
  ASSERT_EQ(vorlith_platform::read_up_to(holder.stderr_fd().get(), said), 8u);
  ASSERT_EQ(said, "entered\n");

  // A default-constructed expected would hold an empty string and look like a successful read.
  std::expected<std::string, std::string> ours = std::unexpected(std::string("not read"));
  std::thread reader([&] { ours = read(); });
  // Only once the read waits on the flock may the holder write: a read that
  // did not wait would find no file and make a token of its own.
  const bool waited = vorlith_testkit::wait_until(waiting_for_flock);
  // A timeout is recorded without leaving the test, so the go byte is still sent, the holder lets
  // go and the reader can be joined.
  EXPECT_TRUE(waited);
  ASSERT_FALSE(vorlith_platform::write_all(holder.stdin_fd().get(), "g"));
  reader.join();
  // Larger than the 32 digits expected, so extra output from the child would show up as a mismatch
  // rather than be cut off.
  std::string theirs(64, '\0');
  auto got = vorlith_platform::read_up_to(holder.stderr_fd().get(), theirs);
  ASSERT_TRUE(got);
  theirs.resize(*got);
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, theirs);
  EXPECT_TRUE(is_new_token(theirs)) << theirs;
}

// ---------------------------------------------------------------- crashes

// The other process of the crash tests: replaces the token of the profile,
// ending at the crash point its environment names.
TEST(TokenWriteCrash, DISABLED_ResetsTheToken) {
  const char* dir = std::getenv(kDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of a crash test";
  (void)reset(dir);
  ::_exit(1);
}

class TokenWriteCrashes : public TokenFile {
 protected:
  void crash_at(const std::string& point) {
    namespace seams = vorlith_persistence::session_db::test_seams;
    auto child = run_self("TokenWriteCrash.DISABLED_ResetsTheToken",
                          {std::string(kDirVariable) + "=" + profile_.string(),
                           std::string(seams::kCrashAtVariable) + "=" + point});
    // A child that never reaches the named point finishes its reset and exits with 1, so this
    // status proves the crash happened there.
    ASSERT_EQ(child.wait(), seams::kCrashExitStatus);
  }
};

TEST_F(TokenWriteCrashes, BeforeTheRenameTheOldTokenStaysAndTheTemporaryFileIsLeft) {
  auto old = read();
  ASSERT_TRUE(old) << old.error();
  crash_at("companion_token.before_rename");
  EXPECT_EQ(slurp(token_file()), file_text(*old));
  auto left = names_starting(profile_, ".companion.");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".0.tmp")) << left[0];
  // The synced temporary holds the new token in full.
  EXPECT_EQ(slurp(profile_ / left[0]).size(), 49u);
  // The leftover temporary is neither taken for the token nor a hindrance to reading the old one.
  EXPECT_EQ(read(), *old);
}

TEST_F(TokenWriteCrashes, AfterTheRenameTheNewTokenIsRead) {
  auto old = read();
  ASSERT_TRUE(old) << old.error();
  crash_at("companion_token.after_rename");
  auto now = read();
  ASSERT_TRUE(now) << now.error();
  EXPECT_NE(*now, *old);
  EXPECT_TRUE(is_new_token(*now));
  // The rename turned the temporary into the token file, so nothing is left under the temporary
  // name.
  EXPECT_EQ(names_starting(profile_, ".companion."), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlith_companion::token_file
