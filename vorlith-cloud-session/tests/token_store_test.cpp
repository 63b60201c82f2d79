// The refresh-token store on real profile directories: reading and writing
// the file, what a planted link or directory does, the intent states, the
// compare-and-swap writes, the locks against another process, and crashes
// in the middle of a write.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace cloud = vorlith_cloud_session;
namespace fs = std::filesystem;
using cloud::StoreError;
using Kind = StoreError::Kind;
using Clock = std::chrono::steady_clock;

const std::string kSizeLimit = "Refresh-token store exceeded the size limit";
const std::string kDeadline = "Cloud session operation deadline exceeded";

// A deadline for calls that are expected to succeed, long enough that a slow machine does not fail
// the test.
cloud::Deadline far() { return Clock::now() + vorlith_testkit::kLongWait; }
// A deadline that has already gone by. It shows what a call still does when it may not wait at
// all.
cloud::Deadline past() { return Clock::now() - std::chrono::seconds(1); }

// A file that is missing or cannot be opened reads as "", so a comparison with "" does not prove
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of its statement, so the content is written before chmod
// runs. The explicit chmod is needed because the umask affects a new file and an existing file
// keeps its old mode.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Returns 0 when stat fails, so a missing file cannot pass for one with mode 0600. stat follows
// links, and the mask removes the file type bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_v4_intent(const std::string& text) {
  // Matches the one form the store writes: lower case with hyphens, version digit 4 and a variant
  // digit from 8 to b.
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, shape);
}

// The storeIntent of a file this store wrote.
std::string intent_in(const std::string& document) {
  // Takes the first match from the raw text instead of parsing JSON, and gives "" when there is
  // none. That suits the intents written here, which contain no escaped characters.
  static const std::regex intent("\"storeIntent\":\"([^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(document, match, intent)) return {};
  return match[1];
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: the directory, then the layout inside
  // it, then the store on that layout. Reordering them would make this constructor use a member
  // that does not exist yet.
  TokenStoreTest() : layout_(cloud::ProfileLayout::primary(dir_.path() / "data")), store_(layout_) {}

  fs::path root() const { return layout_.profile_root(); }
  fs::path file() const { return root() / "cloud-refresh.json"; }
  fs::path lock_file() const { return root() / "cloud-refresh.lock"; }
  // This lock is separate from the store lock above, and one process can hold both at once, as the
  // last test does.
  fs::path flight_file() const { return root() / "cloud-refresh-flight.lock"; }
  std::string content() const { return read_file(file()); }
  // Plants a document without going through the store or its locks. The root is created first
  // because no store call may have run yet.
  void put(std::string_view document, mode_t mode = 0600) {
    fs::create_directories(root());
    write_file(file(), document, mode);
  }

  // Signs in: reserve, then store "t" (expiry "e"); returns the owner mark.
  std::string sign_in(std::string_view token = "t", std::optional<std::string_view> expiry = "e") {
    // EXPECT is used because ASSERT needs a function that returns void. The owner mark is read
    // from the file afterwards, as storing reports only whether it wrote.
    auto intent = cloud::reserve_store_intent_until(store_, far());
    EXPECT_TRUE(intent) << intent.error().display();
    auto stored = cloud::store_refresh_token(store_, *intent, token, expiry);
    EXPECT_TRUE(stored && *stored);
    return intent_in(content());
  }

  vorlith_testkit::TempDir dir_{"cloud-token-store"};
  cloud::ProfileLayout layout_;
  cloud::CloudSessionStore store_;
};

// ------------------------------------------------------------------- file

TEST_F(TokenStoreTest, NoFileIsSignedOutAndReserveWritesOnlyTheIntent) {
  // A missing file is an ordinary state for token_present, which succeeds with false. Loading an
  // owned token reports the same state as an error of kind NoSession.
  auto present = cloud::token_present(store_);
  ASSERT_TRUE(present) << present.error().display();
  EXPECT_FALSE(*present);
  auto owned = cloud::load_owned_refresh_token(store_, far());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().kind, cloud::OwnedTokenError::Kind::NoSession);
  EXPECT_EQ(owned.error().display(), "No stored cloud session. Sign in again.");

  auto intent = cloud::reserve_store_intent_until(store_, far());
  ASSERT_TRUE(intent) << intent.error().display();
  EXPECT_TRUE(is_v4_intent(*intent)) << *intent;
  // The whole text is compared, so a token or expiry key written as null would fail here.
  EXPECT_EQ(content(), R"({"storeIntent":")" + *intent + R"("})");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
}

TEST_F(TokenStoreTest, ReadsWhatTheFileHolds) {
  auto parse = [](std::string reader) { return "Failed to parse refresh-token store: " + std::move(reader); };
  struct Case {
    std::string document;
    std::string outcome;  // token|expiry|intent with "-" for absent, or the error
  };
  // An empty or blank file is an empty store, but "null" is an error. The columns count from one
  // to where reading stopped: in the duplicate row, 19 characters come before the second key and
  // its 13 end at column 32. A null expiry reads as absent, and unknown keys are skipped.
  const std::vector<Case> cases{
      {"", "-|-|-"},
      {" \n\t\r", "-|-|-"},
      {"null", parse("invalid type: null, expected struct TokenStore at line 1 column 4")},
      {"{} x", parse("trailing characters at line 1 column 4")},
      {R"({"storeIntent":"a","storeIntent":"b"})", parse("duplicate field `storeIntent` at line 1 column 32")},
      {R"({"refreshToken":5})", parse("invalid type: integer `5`, expected a string at line 1 column 17")},
      {R"({"refreshToken":"t","refreshTokenExpiresAt":null,"other":[1],"storeIntent":"i"})", "t|-|i"},
      {R"( {"refreshTokenExpiresAt":"e"} )", "-|e|-"},
  };
  for (const auto& c : cases) {
    put(c.document);
    auto loaded = cloud::TokenStore::load(layout_);
    std::string outcome;
    if (!loaded) {
      outcome = loaded.error().display();
    } else {
      // Works on anything with data() and size(). The dash keeps an absent value apart from an
      // empty one, which would show as nothing.
      auto show = [](const auto& v) { return v ? std::string(v->data(), v->size()) : std::string("-"); };
      std::optional<std::string_view> token;
      if (loaded->refresh_token) token = loaded->refresh_token->view();
      outcome = show(token) + "|" + show(loaded->refresh_token_expires_at) + "|" + show(loaded->store_intent);
    }
    EXPECT_EQ(outcome, c.outcome) << c.document;
  }
}

TEST_F(TokenStoreTest, ReadsUpToTheSizeLimit) {
  const std::string head = R"({"other":")";
  const std::string tail = R"("})";
  // Head and tail take 12 bytes, so 262,132 fillers bring the file to exactly 262,144. The filler
  // sits under an unknown key, so the document stays valid and size is the only thing tested.
  put(head + std::string(cloud::kTokenStoreLimit - head.size() - tail.size(), 'x') + tail);
  ASSERT_EQ(fs::file_size(file()), 262'144u);
  auto at_limit = cloud::TokenStore::load(layout_);
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_FALSE(at_limit->store_intent);

  put(head + std::string(cloud::kTokenStoreLimit - head.size() - tail.size() + 1, 'x') + tail);
  auto over = cloud::TokenStore::load(layout_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), kSizeLimit);
  // Every operation that loads fails the same way; nothing is written.
  auto before = content();
  // Reserving has to load the old file first, so it fails as well and the oversized file stays as
  // it was.
  auto reserve = cloud::reserve_store_intent_until(store_, far());
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().display(), kSizeLimit);
  EXPECT_EQ(content(), before);
}

TEST_F(TokenStoreTest, WritesOnlyTheKnownKeysInOrderAndHardensOnRead) {
  // The file is planted readable by others, and a plain read is enough to tighten it to 0600.
  put(R"({"storeIntent":"0e4f5c52-8a5f-4c57-9d3e-a3b1f7f0c2d1","x":1,"refreshTokenExpiresAt":null})", 0644);
  auto present = cloud::token_present(store_);
  ASSERT_TRUE(present) << present.error().display();
  EXPECT_FALSE(*present);
  EXPECT_EQ(mode_of(file()), 0600u);

  // The planted intent matches, so the store rewrites the file. The unknown key and the null
  // expiry disappear, and a new owner mark takes the place of the intent.
  auto stored = cloud::store_refresh_token(store_, "0e4f5c52-8a5f-4c57-9d3e-a3b1f7f0c2d1", "t", std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(*stored);
  const auto owner = intent_in(content());
  EXPECT_TRUE(is_v4_intent(owner));
  EXPECT_EQ(content(), R"({"refreshToken":"t","storeIntent":")" + owner + R"("})");
}

// ---------------------------------------------------------------- hazards

TEST_F(TokenStoreTest, LinksAndDirectoriesAreRefusedWithoutOpeningTheTarget) {
  fs::create_directories(root());
  // The target holds a valid token and has mode 0644. If a read followed the link, the token would
  // count as present; if the tightening did, the mode would change. Both are checked below.
  const fs::path target = dir_.path() / "target";
  write_file(target, R"({"refreshToken":"elsewhere"})", 0644);

  fs::create_symlink(target, file());
  auto present = cloud::token_present(store_);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().display(),
            "Failed to read refresh-token store: open existing private file rejected unsafe path: " + file().string());
  // Clearing can replace a file it cannot parse, but it refuses to replace a link.
  auto cleared = cloud::clear(store_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().display(),
            "Failed to replace refresh-token store: replace private file rejected unsafe path: " + file().string());
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(read_file(target), R"({"refreshToken":"elsewhere"})");
  fs::remove(file());

  // Dangling links: following one would create its target.
  fs::remove(lock_file());
  // The link points at a name that does not exist, so an open that followed it with creation on
  // would leave a file there. The lock file is removed first because a link cannot be made over an
  // existing name.
  fs::create_symlink(dir_.path() / "made-by-lock", lock_file());
  auto reserve = cloud::reserve_store_intent_until(store_, far());
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().display(),
            "Failed to open token lock file: open private file rejected unsafe path: " + lock_file().string());
  EXPECT_FALSE(fs::exists(dir_.path() / "made-by-lock"));
  EXPECT_FALSE(fs::exists(file()));

  fs::create_symlink(dir_.path() / "made-by-flight", flight_file());
  auto flight = cloud::lock_refresh_flight(store_, far());
  ASSERT_FALSE(flight);
  EXPECT_EQ(flight.error().display(),
            "Failed to open refresh-flight lock: open private file rejected unsafe path: " + flight_file().string());
  EXPECT_FALSE(fs::exists(dir_.path() / "made-by-flight"));

  // A directory in place of the file gives the same message as a link. The name is free at this
  // point because the link was removed and the refused reservation wrote nothing.
  fs::create_directory(file());
  auto directory = cloud::token_present(store_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(),
            "Failed to read refresh-token store: open existing private file rejected unsafe path: " + file().string());
}

// ----------------------------------------------------------------- states

TEST_F(TokenStoreTest, AnIntentServesOneStoreOnly) {
  auto intent = cloud::reserve_store_intent_until(store_, far());
  ASSERT_TRUE(intent) << intent.error().display();
  // Storing uses up the intent: the file gets a new mark, which from then on names the owner of
  // the session.
  auto stored = cloud::store_refresh_token(store_, *intent, "t", "e");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(*stored);
  const auto owner = intent_in(content());
  EXPECT_TRUE(is_v4_intent(owner));
  EXPECT_NE(owner, *intent);
  EXPECT_EQ(content(), R"({"refreshToken":"t","refreshTokenExpiresAt":"e","storeIntent":")" + owner + R"("})");
  EXPECT_TRUE(*cloud::token_present(store_));

  const auto signed_in = content();
  // A used intent is no error. The call succeeds with false and leaves the file alone, so callers
  // have to look at the value as well as the result.
  auto again = cloud::store_refresh_token(store_, *intent, "t2", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(content(), signed_in);

  auto owned = cloud::load_owned_refresh_token(store_, far());
  ASSERT_TRUE(owned) << owned.error().display();
  EXPECT_EQ(owned->refresh_token.view(), "t");
  // The owner handed out is the storeIntent in the file, the same text that the owned rotate and
  // clear calls compare.
  EXPECT_EQ(owned->owner, owner);
}

TEST_F(TokenStoreTest, ANewerReservationOrAClearSupersedesASignIn) {
  auto first = cloud::reserve_store_intent_until(store_, far());
  auto second = cloud::reserve_store_intent_until(store_, far());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The second reservation replaced the first in the file, so a sign-in that finishes late with
  // the older intent cannot overwrite the newer attempt.
  auto late = cloud::store_refresh_token(store_, *first, "t", std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(content(), R"({"storeIntent":")" + *second + R"("})");

  auto third = cloud::reserve_store_intent_until(store_, far());
  ASSERT_TRUE(third);
  // Clearing writes a fresh intent, so a sign-in that was under way during a sign-out cannot bring
  // a session back.
  ASSERT_TRUE(cloud::clear(store_));
  auto after_clear = cloud::store_refresh_token(store_, *third, "t", std::nullopt);
  ASSERT_TRUE(after_clear);
  EXPECT_FALSE(*after_clear);
  EXPECT_FALSE(*cloud::token_present(store_));

  // Reserving ends a stored session.
  sign_in();
  // A reservation writes a document with nothing but the intent, so the stored token is gone
  // before the new sign-in has succeeded.
  ASSERT_TRUE(cloud::reserve_store_intent_until(store_, far()));
  EXPECT_FALSE(*cloud::token_present(store_));
}

TEST_F(TokenStoreTest, ClearReplacesAnUnreadableFile) {
  // token_present fails on this text and clear does not, which gives the user a way out of a
  // damaged file without deleting it by hand.
  put("{{{ not json");
  ASSERT_FALSE(cloud::token_present(store_));
  auto cleared = cloud::clear(store_);
  ASSERT_TRUE(cleared) << cleared.error().display();
  const auto intent = intent_in(content());
  EXPECT_TRUE(is_v4_intent(intent));
  EXPECT_EQ(content(), R"({"storeIntent":")" + intent + R"("})");
}

TEST_F(TokenStoreTest, StoredTokensWithoutASessionOrAnOwner) {
  // An empty token counts as no session, even though the key is there and an intent stands beside
  // it.
  put(R"({"refreshToken":"","storeIntent":"x"})");
  EXPECT_FALSE(*cloud::token_present(store_));
  auto empty = cloud::load_owned_refresh_token(store_, far());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, cloud::OwnedTokenError::Kind::NoSession);

  // Here a token is present, but its owner is empty. token_present says yes, while the owned load
  // refuses with NoOwner, so the two calls can disagree about one file.
  put(R"({"refreshToken":"t","storeIntent":""})");
  EXPECT_TRUE(*cloud::token_present(store_));
  auto ownerless = cloud::load_owned_refresh_token(store_, far());
  ASSERT_FALSE(ownerless);
  EXPECT_EQ(ownerless.error().kind, cloud::OwnedTokenError::Kind::NoOwner);
  EXPECT_EQ(ownerless.error().display(), "Stored cloud session has no owner. Sign in again.");

  // A missing intent is refused just as an empty one is.
  put(R"({"refreshToken":"t"})");
  ASSERT_FALSE(cloud::load_owned_refresh_token(store_, far()));
}

TEST_F(TokenStoreTest, BadArgumentsAreRefusedBeforeAnyLock) {
  const std::string intent = "0e4f5c52-8a5f-4c57-9d3e-a3b1f7f0c2d1";
  const std::string empty = "Refusing to store an empty refresh token.";
  const std::string bad_intent = "Invalid refresh-token store intent.";
  struct Case {
    std::string intent;
    std::string token;
    std::optional<std::string> expiry;
    std::string message;
  };
  // A token of nothing but white space, the no-break space included, gets the message for an empty
  // one. Other malformed tokens and expiries share the size limit text, even when they are short,
  // like " t". An intent with a space in front is not trimmed into a valid one.
  const std::vector<Case> cases{
      {intent, "", std::nullopt, empty},
      {intent, " \t\xC2\xA0", std::nullopt, empty},
      {intent, std::string(65'537, 't'), std::nullopt, kSizeLimit},
      {intent, "t\xC2\x85t", std::nullopt, kSizeLimit},
      {intent, " t", std::nullopt, kSizeLimit},
      {intent, "t", std::string(1'025, 'e'), kSizeLimit},
      {intent, "t", "", kSizeLimit},
      {" " + intent, "t", std::nullopt, bad_intent},
      {"not-a-uuid", "t", std::nullopt, bad_intent},
      {"", "t", std::nullopt, bad_intent},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call.
    std::optional<std::string_view> expiry;
    if (c.expiry) expiry = *c.expiry;
    auto stored = cloud::store_refresh_token(store_, c.intent, c.token, expiry);
    ASSERT_FALSE(stored) << c.message;
    EXPECT_EQ(stored.error().display(), c.message);
  }
  // Nothing is stored, so "old" could not match either. The bad new token is reported first,
  // before any comparison.
  auto rotate = cloud::rotate_refresh_token(store_, "old", "", std::nullopt, far());
  ASSERT_FALSE(rotate);
  EXPECT_EQ(rotate.error().display(), empty);
  auto owned = cloud::rotate_owned_refresh_token(store_, "old", intent, "t", "", far());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().display(), kSizeLimit);
  // Taking the store lock creates this file, so its absence shows that the arguments were refused
  // earlier.
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_FALSE(fs::exists(file()));

  // Every UUID form is an intent; only the stored text itself matches.
  for (const auto& form : {std::string("0E4F5C528A5F4C579D3EA3B1F7F0C2D1"), "{" + intent + "}", "urn:uuid:" + intent}) {
    auto stored = cloud::store_refresh_token(store_, form, "t", std::nullopt);
    ASSERT_TRUE(stored) << form << ": " << stored.error().display();
    EXPECT_FALSE(*stored) << form;
  }
}

// ------------------------------------------------------------------- CAS

TEST_F(TokenStoreTest, CompareAndSwapWritesOnlyWhatWasRead) {
  const auto owner = sign_in("t", "e");
  const auto signed_in = content();

  // One stale write with its deadline left open, so that each can run both in time and too late.
  struct Stale {
    std::string label;
    std::function<cloud::StoreResult<bool>(cloud::Deadline)> write;
  };
  const std::vector<Stale> stale{
      {"rotate from another token", [&](auto d) { return cloud::rotate_refresh_token(store_, "x", "n", std::nullopt, d); }},
      {"rotate with another owner",
       [&](auto d) { return cloud::rotate_owned_refresh_token(store_, "t", "other", "n", std::nullopt, d); }},
      {"rotate owned from another token",
       [&](auto d) { return cloud::rotate_owned_refresh_token(store_, "x", owner, "n", std::nullopt, d); }},
      {"clear another token", [&](auto d) { return cloud::clear_refresh_token(store_, "x", d); }},
      {"clear with another owner", [&](auto d) { return cloud::clear_owned_refresh_token(store_, "t", "other", d); }},
  };
  for (const auto& s : stale) {
    // A mismatch is reported as false even when the deadline has passed, so the comparison comes
    // before the deadline check. Swapping the two would turn "someone else changed it" into a
    // timeout.
    for (auto deadline : {far(), past()}) {
      auto result = s.write(deadline);
      ASSERT_TRUE(result) << s.label << ": " << result.error().display();
      EXPECT_FALSE(*result) << s.label;
      EXPECT_EQ(content(), signed_in) << s.label;
    }
  }

  // A match after the deadline writes nothing either.
  auto late = cloud::rotate_refresh_token(store_, "t", "n", std::nullopt, past());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), kDeadline);
  EXPECT_EQ(content(), signed_in);

  // Rotation replaces the token and the expiry but keeps the owner mark, so the holder of that
  // mark can go on rotating.
  auto rotated = cloud::rotate_refresh_token(store_, "t", "n", "e2", far());
  ASSERT_TRUE(rotated && *rotated);
  EXPECT_EQ(content(), R"({"refreshToken":"n","refreshTokenExpiresAt":"e2","storeIntent":")" + owner + R"("})");
  // Passing no expiry removes the old "e2" instead of keeping it.
  auto owned_rotation = cloud::rotate_owned_refresh_token(store_, "n", owner, "m", std::nullopt, far());
  ASSERT_TRUE(owned_rotation && *owned_rotation);
  EXPECT_EQ(content(), R"({"refreshToken":"m","storeIntent":")" + owner + R"("})");
  // Only the token is taken out and the mark stays, whereas clear() writes a new one.
  auto cleared = cloud::clear_owned_refresh_token(store_, "m", owner, far());
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ(content(), R"({"storeIntent":")" + owner + R"("})");

  sign_in("u", std::nullopt);
  auto plain_clear = cloud::clear_refresh_token(store_, "u", far());
  ASSERT_TRUE(plain_clear && *plain_clear);
  EXPECT_FALSE(*cloud::token_present(store_));
}

// ------------------------------------------------------------------ locks

// flock(1) holding `path` until the test ends.
class OtherProcessLock {
 public:
  explicit OtherProcessLock(const fs::path& path) {
    vorlith_platform::ProcessSpec spec;
    spec.program = "/usr/bin/flock";
    // The shell prints its line once flock has the lock, and then sleeps to keep it.
    spec.argv = {"flock", path.string(), "/bin/sh", "-c", "echo locked; exec sleep 600"};
    auto child = vorlith_platform::spawn_process(spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe,
                                                        vorlith_platform::Stdio::Null});
    if (!child) throw std::runtime_error("cannot start flock: " + child.error().message());
    child_ = std::move(*child);
    char buffer[16];
    // Blocks until that line arrives, so the constructor returns with the lock already held. Zero
    // or less means the child ended or the read failed, and the test must not go on as if the lock
    // were taken.
    auto n = ::read(child_.stdout_fd().get(), buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("flock did not take the lock");
  }
  // The wait after the kill reaps the child, so none is left behind as a zombie.
  ~OtherProcessLock() {
    child_.kill(SIGKILL);
    child_.wait();
  }

 private:
  vorlith_platform::ChildProcess child_;
};

TEST_F(TokenStoreTest, ALockHeldElsewhereEndsAtTheDeadline) {
  const auto owner = sign_in();
  const auto signed_in = content();
  {
    // The braces limit how long the other process holds the lock, so it is killed before the next
    // part starts.
    OtherProcessLock other(lock_file());
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    auto guard = cloud::lock_token_store_until(store_, deadline);
    // Shows that the call kept trying until the deadline and did not give up at the first refusal.
    EXPECT_GE(Clock::now(), deadline);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), kDeadline);

    auto owned = cloud::load_owned_refresh_token(store_, Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(owned);
    // A timeout has a kind of its own. Reporting NoSession here would tell a signed-in user to
    // sign in again just because another process was busy.
    EXPECT_EQ(owned.error().kind, cloud::OwnedTokenError::Kind::Failed);
    EXPECT_EQ(owned.error().display(), kDeadline);
    auto rotate = cloud::rotate_refresh_token(store_, "t", "n", std::nullopt, Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(rotate);
    EXPECT_EQ(rotate.error().display(), kDeadline);
    // Readers take no lock.
    EXPECT_TRUE(*cloud::token_present(store_));
  }
  EXPECT_EQ(content(), signed_in);
  {
    OtherProcessLock other(flight_file());
    auto flight = cloud::lock_refresh_flight(store_, Clock::now() + std::chrono::milliseconds(100));
    ASSERT_FALSE(flight);
    // The refresh-flight lock has its own text, so a log shows which of the two locks was busy.
    EXPECT_EQ(flight.error().display(), "Refresh-flight lock deadline exceeded");
  }
  // flock(1)'s command may outlive it by a moment with the descriptor open.
  auto flight = cloud::lock_refresh_flight(store_, far());
  EXPECT_TRUE(flight) << flight.error().display();
  (void)owner;
}

TEST_F(TokenStoreTest, AFreeLockAfterTheDeadlineWritesNothing) {
  sign_in();
  const auto before = content();
  // The lock is free, yet nothing is written: the operation looks at the deadline again after it
  // has the lock. The last line of the test shows that the lock call alone succeeds with the same
  // deadline, so it tries once before giving up.
  auto reserve = cloud::reserve_store_intent_until(store_, past());
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().display(), kDeadline);
  EXPECT_EQ(content(), before);
  // The lock itself was free and taken.
  EXPECT_TRUE(cloud::lock_token_store_until(store_, past()));
}

TEST_F(TokenStoreTest, FlightLocksOfTwoThreadsExcludeEachOther) {
  auto held = cloud::lock_refresh_flight(store_, far());
  ASSERT_TRUE(held) << held.error().display();
  // The main thread releases its lock only after the other thread has been refused, so that
  // attempt is certain to have met a held lock.
  std::latch refused(1);
  // Filled by the other thread and read after join, so no further synchronisation is needed.
  std::optional<cloud::StoreResult<cloud::RefreshFlightLock>> second;
  std::thread other([&] {
    auto attempt = cloud::lock_refresh_flight(store_, Clock::now() + std::chrono::milliseconds(50));
    EXPECT_FALSE(attempt);
    // An ASSERT here would return from the lambda before count_down, and the main thread would
    // then wait for ever.
    if (!attempt) {
      EXPECT_EQ(attempt.error().display(), "Refresh-flight lock deadline exceeded");
    }
    refused.count_down();
    // Waits with the long deadline and succeeds once the main thread releases. Moving the result
    // into second keeps the lock beyond the end of the thread.
    second.emplace(cloud::lock_refresh_flight(store_, far()));
  });
  refused.wait();
  held->release();
  other.join();
  ASSERT_TRUE(second && *second) << (*second).error().display();
}

TEST_F(TokenStoreTest, TheGuardIsReleasedWhenASaveFails) {
  fs::create_directories(file());  // rename cannot replace a directory
  // The failure comes at the last step, when the finished temporary file is renamed over the
  // directory.
  auto cleared = cloud::clear(store_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().display(), "Failed to replace refresh-token store: publish private file at " +
                                           file().string() + ": Is a directory (os error 21)");
  // Nothing but the directory and the lock file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before comparing. A
  // temporary file left by the failed save would show up here as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cloud-refresh.json", "cloud-refresh.lock"}));

  // With a deadline in the past there is no waiting, so this succeeds only if the failed clear has
  // already let go of the lock.
  auto guard = cloud::lock_token_store_until(store_, past());
  EXPECT_TRUE(guard) << guard.error().display();
}

TEST_F(TokenStoreTest, AHolderThatThrowsPoisonsTheStoreLock) {
  try {
    auto guard = cloud::lock_token_store(store_);
    ASSERT_TRUE(guard);
    // The guard is destroyed while the exception unwinds the stack, and this is what marks the
    // lock as poisoned. A guard that goes out of scope normally does not do so.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto waiting = cloud::lock_token_store(store_);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(), "refresh-token store lock poisoned");
  // Polling reports the poison at once and does not wait for its deadline.
  auto polling = cloud::lock_token_store_until(store_, far());
  ASSERT_FALSE(polling);
  EXPECT_EQ(polling.error().display(), "refresh-token store lock poisoned");
  auto cleared = cloud::clear(store_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().display(), "refresh-token store lock poisoned");
  // Another process's view of the same profile is unaffected.
  cloud::CloudSessionStore fresh(layout_);
  EXPECT_TRUE(cloud::clear(fresh));
}

#if defined(VORLITH_TEST_SEAMS)
TEST_F(TokenStoreTest, AFailingRandomSourceWritesNothing) {
  const auto owner = sign_in();
  const auto before = content();
  // A new intent needs random bytes, so both calls below fail before they replace the file.
  cloud::test_seams::set_random_failure(std::make_error_code(std::errc::resource_unavailable_try_again));
  const std::string message =
      "Failed to replace refresh-token store: secure random source failed: Resource temporarily unavailable (os error 11)";
  auto reserve = cloud::reserve_store_intent_until(store_, far());
  auto cleared = cloud::clear(store_);
  // Reset before the assertions, because a failing ASSERT would leave the test with the failure
  // still set for those that follow.
  cloud::test_seams::set_random_failure(std::nullopt);
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().display(), message);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().display(), message);
  EXPECT_EQ(content(), before);
  (void)owner;
}

// ---------------------------------------------------------------- crashes

TEST_F(TokenStoreTest, ACrashBeforeTheRenameLeavesTheOldStore) {
  sign_in();
  const auto before = content();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The hook ends the child when the new content is ready but not yet renamed. _exit skips
    // destructors, so the child does not remove the temporary directory that the parent is still
    // using.
    vorlith_persistence::profile::test_seams::set_before_publish_hook([](const fs::path&) { ::_exit(42); });
    (void)cloud::clear(store_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 42 proves that the hook ran. A 0 would mean that clear returned without reaching it.
  ASSERT_EQ(WEXITSTATUS(status), 42);

  EXPECT_EQ(content(), before);
  // The crash leaves its temporary file behind, recognised by its name. The lines after this show
  // that the leftover disturbs neither reading nor the next write.
  bool stray = false;
  for (const auto& entry : fs::directory_iterator(root()))
    stray = stray || vorlith_persistence::profile::is_private_temporary_name(entry.path().filename().string());
  EXPECT_TRUE(stray);
  EXPECT_TRUE(*cloud::token_present(store_));
  auto intent = cloud::reserve_store_intent_until(store_, far());
  ASSERT_TRUE(intent) << intent.error().display();
  EXPECT_EQ(content(), R"({"storeIntent":")" + *intent + R"("})");
}
#endif

TEST_F(TokenStoreTest, AKilledHolderLeavesBothLocksFree) {
  sign_in();
  // The pipe lets the child say when it holds both locks, so the parent does not have to guess
  // with a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Both locks are taken after the fork, so the parent shares neither of them.
    auto flight = cloud::lock_refresh_flight(store_, far());
    auto guard = cloud::lock_token_store(store_);
    char ok = (flight && guard) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    // The child never leaves this loop by itself, so no guard is destroyed and only its death can
    // free the locks.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own writing end, so a child that dies early ends this read with 0
  // bytes instead of blocking it.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  // While it lives the locks are its.
  EXPECT_FALSE(cloud::lock_token_store_until(store_, past()));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waiting until the child has ended means that the kernel has closed its descriptors and dropped
  // the locks with them.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  auto flight = cloud::lock_refresh_flight(store_, far());
  EXPECT_TRUE(flight) << flight.error().display();
  auto guard = cloud::lock_token_store_until(store_, far());
  EXPECT_TRUE(guard) << guard.error().display();
}

}  // namespace
