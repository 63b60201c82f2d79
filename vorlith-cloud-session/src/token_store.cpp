/*
 * Stores the cloud refresh token, its expiry and an owner id in one private file that several
 * threads and processes may share. Writers take an in-process mutex and then a file lock, load the
 * record, compare it with what the caller expects and save it whole. The owner id, called the
 * intent, ties a token to the sign-in that reserved it: reserving replaces the id, and a token is
 * stored only while that id is still in the file. A mismatch is reported as false, not as an
 * error. A second file lock, apart from the token lock, lets callers run one refresh at a time.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_session/token_store.hpp"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_cloud_session/credentials.hpp"
#include "vorlith_core/secret_record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_cloud_session {

namespace profile = vorlith_persistence::profile;
namespace record = vorlith_core::record;
using vorlith_core::SecretString;
using vorlith_persistence::UniqueFd;
using Kind = StoreError::Kind;

namespace {

// The upper bound on how long a waiter sleeps between two attempts at a busy lock.
constexpr auto kPollStep = std::chrono::milliseconds(10);

StoreError error(Kind kind, std::string detail = {}) { return StoreError{kind, std::move(detail)}; }

std::string os_error_text(int error_number) { return profile::SystemError::from_errno(error_number).display(); }

#if defined(VORLITH_TEST_SEAMS)
// Guards random_failure, which a test may set while another thread is in new_intent.
std::mutex random_failure_mutex;
std::optional<std::error_code> random_failure;
#endif

// A new version-4 UUID as 36 lower-case characters. When the random source
// fails the operation fails before it writes anything.
StoreResult<std::string> new_intent() {
#if defined(VORLITH_TEST_SEAMS)
  {
    std::lock_guard lock(random_failure_mutex);
    if (random_failure)
      return std::unexpected(error(
          Kind::Replace, fmt::format("secure random source failed: {}", vorlith_platform::describe_os_error(*random_failure))));
  }
#endif
  // Callers ask for the id before they save, so a failure here leaves the file as it was. It is
  // reported as Replace, the same kind as a failed write.
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes)
    return std::unexpected(error(
        Kind::Replace, fmt::format("secure random source failed: {}", vorlith_platform::describe_os_error(bytes.error()))));
  return vorlith_core::uuid::format_hyphenated(*bytes);
}

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Sleeps one poll step, never past the deadline; fails once it is reached.
StoreResult<void> wait_step(Deadline deadline, Kind on_deadline) {
  auto now = std::chrono::steady_clock::now();
  // Tested before sleeping, so a deadline already reached fails at once. With 4 ms left the thread
  // sleeps 4 ms and not 10, and the caller then gets one more attempt at the lock.
  if (now >= deadline) return std::unexpected(error(on_deadline));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollStep));
  return {};
}

// Steps 1 and 2 of every token write: what the store would refuse to hold.
StoreResult<void> check_new_token(std::string_view token, std::optional<std::string_view> expiry) {
  // Blank text is tested first because is_valid_refresh_token refuses it as well, and it would
  // then be reported as SizeLimit. That kind also covers malformed text, not only text that is too
  // long.
  if (vorlith_core::utf8::trim_white_space(token).empty()) return std::unexpected(error(Kind::EmptyToken));
  if (!is_valid_refresh_token(token) || !is_valid_token_expiry(expiry)) return std::unexpected(error(Kind::SizeLimit));
  return {};
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool holds_token(const TokenStore& stored, std::string_view token) {
  // An absent token matches nothing, not even an empty argument.
  return stored.refresh_token && stored.refresh_token->view() == token;
}

bool holds_owner(const TokenStore& stored, std::string_view owner) {
  // Likewise, a record without an intent has no owner and matches no caller.
  return stored.store_intent && *stored.store_intent == owner;
}

// Lock, load, compare, check the deadline, write: the shape of every
// compare-and-swap. The guard is released on every path.
template <class Matches, class Update>
StoreResult<bool> compare_and_swap(const CloudSessionStore& store, Deadline deadline, Matches matches, Update update) {
  // The guard lives until the function returns, so no other writer that takes the lock can get
  // between the load and the save.
  auto guard = lock_token_store_until(store, deadline);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stored = TokenStore::load(store.layout());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // False tells the caller that the file now holds something else; nothing has been written.
  if (!matches(*stored)) return false;
  // Waiting and loading may have used up the time, so this is the last point at which the
  // operation can still be given up without a change.
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  update(*stored);
  if (auto ok = TokenStore::save(store.layout(), *stored); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

}  // namespace

// ------------------------------------------------------------------ errors

std::string StoreError::display() const {
  // Kinds whose text has no placeholder ignore detail, so it may be left empty for them.
  switch (kind) {
    case Kind::Read: return fmt::format("Failed to read refresh-token store: {}", detail);
    case Kind::SizeLimit: return "Refresh-token store exceeded the size limit";
    case Kind::Parse: return fmt::format("Failed to parse refresh-token store: {}", detail);
    case Kind::Replace: return fmt::format("Failed to replace refresh-token store: {}", detail);
    case Kind::Poisoned: return "refresh-token store lock poisoned";
    case Kind::OpenLock: return fmt::format("Failed to open token lock file: {}", detail);
    case Kind::AcquireLock: return fmt::format("Failed to acquire token file lock: {}", detail);
    case Kind::Deadline: return "Cloud session operation deadline exceeded";
    case Kind::EmptyToken: return "Refusing to store an empty refresh token.";
    case Kind::InvalidIntent: return "Invalid refresh-token store intent.";
    case Kind::OpenFlightLock: return fmt::format("Failed to open refresh-flight lock: {}", detail);
    case Kind::FlightDeadline: return "Refresh-flight lock deadline exceeded";
    case Kind::AcquireFlightLock: return fmt::format("Failed to acquire refresh-flight lock: {}", detail);
  }
  return {};
}

std::string OwnedTokenError::display() const {
  switch (kind) {
    case Kind::NoSession: return "No stored cloud session. Sign in again.";
    case Kind::NoOwner: return "Stored cloud session has no owner. Sign in again.";
    // Only this kind uses the wrapped StoreError; the other two carry an empty one.
    case Kind::Failed: return failure.display();
  }
  return {};
}

// ------------------------------------------------------------------- file

const auto& TokenStore::record_description() {
  // These names are the keys in the file, so renaming one would cut the link to records already
  // written. The description is built once and shared by reading and writing.
  static const auto d = record::describe<TokenStore>(
      "TokenStore", record::UnknownKeys::Skip,
      record::omit_if_absent(record::field("refreshToken", &TokenStore::refresh_token)),
      record::omit_if_absent(record::field("refreshTokenExpiresAt", &TokenStore::refresh_token_expires_at)),
      record::omit_if_absent(record::field("storeIntent", &TokenStore::store_intent)));
  return d;
}

// A file without contents, or with blank contents, loads as an empty record and not as an error,
// so callers handle "never signed in" by looking at the fields.
StoreResult<TokenStore> TokenStore::load(const ProfileLayout& layout) {
  auto read = profile::read_private_file(layout, kTokenStoreFile, kTokenStoreLimit);
  if (!read) {
    if (read.error().kind == profile::ProfileStoreError::Kind::TooLarge) return std::unexpected(error(Kind::SizeLimit));
    return std::unexpected(error(Kind::Read, read.error().describe()));
  }
  if (!*read) return TokenStore{};
  std::string& bytes = **read;
  // Bound to the raw text, which contains the token, so it takes effect on each return below, a
  // parse failure included.
  vorlith_core::CleanseOnExit cleanse(bytes);
  if (is_blank(bytes)) return TokenStore{};
  auto parsed = record::from_text<TokenStore>(bytes);
  if (!parsed) return std::unexpected(error(Kind::Parse, parsed.error().display()));
  return std::move(*parsed);
}

StoreResult<void> TokenStore::save(const ProfileLayout& layout, const TokenStore& store) {
  // The serialized text holds the token in plain form, which is why it gets the same cleanup guard
  // as in load.
  std::string text = record::to_text(store);
  vorlith_core::CleanseOnExit cleanse(text);
  // load reads with the same limit, so an oversized record is refused here, before it replaces a
  // file that can still be read.
  if (text.size() > kTokenStoreLimit) return std::unexpected(error(Kind::SizeLimit));
  if (auto ok = profile::write_private_file(layout, kTokenStoreFile, text); !ok)
    return std::unexpected(error(Kind::Replace, ok.error().display()));
  return {};
}

// ------------------------------------------------------------------ locks

void TokenStoreGuard::release() noexcept {
  // The file lock goes first, so a thread that then gets the mutex does not find the file still
  // locked by this guard and sleep a poll step for nothing. The test on fd_ skips the unlock when
  // no descriptor is held, as after an earlier release.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  mutex_.reset();
  fd_.reset();
}

void RefreshFlightLock::release() noexcept {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// Waits without a time limit for both locks. The mutex comes before the file lock here and in
// lock_token_store_until; taking them in opposite orders could make two threads wait for each
// other.
StoreResult<TokenStoreGuard> lock_token_store(const CloudSessionStore& store) {
  auto mutex = store.mutex_.lock();
  if (mutex.poisoned()) return std::unexpected(error(Kind::Poisoned));
  auto fd = profile::open_private_lock_file(store.layout(), kTokenLockFile);
  if (!fd) return std::unexpected(error(Kind::OpenLock, fd.error().display()));
  if (vorlith_platform::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX); }) != 0)
    return std::unexpected(error(Kind::AcquireLock, os_error_text(errno)));
  // Both locks move into the guard together. On the error paths above, the local objects give up
  // whatever was already taken.
  return TokenStoreGuard(std::move(mutex), std::move(*fd));
}

StoreResult<TokenStoreGuard> lock_token_store_until(const CloudSessionStore& store, Deadline deadline) {
  // The first attempt is made before the deadline is looked at, so a free lock is taken even when
  // time has run out. Callers therefore test the deadline again before they write.
  auto mutex = store.mutex_.try_lock();
  while (!mutex) {
    if (auto ok = wait_step(deadline, Kind::Deadline); !ok) return std::unexpected(std::move(ok.error()));
    mutex.reset();
    if (auto again = store.mutex_.try_lock()) mutex.emplace(std::move(*again));
  }
  // Poisoning can only be seen once the mutex is held, so it is tested after the wait and before
  // the lock file is opened.
  if (mutex->poisoned()) return std::unexpected(error(Kind::Poisoned));
  auto fd = profile::open_private_lock_file(store.layout(), kTokenLockFile);
  if (!fd) return std::unexpected(error(Kind::OpenLock, fd.error().display()));
  // The mutex and the descriptor are kept while the flock is polled.
  for (;;) {
    if (vorlith_platform::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0) break;
    // EWOULDBLOCK means another holder, which is worth waiting for; any other error would not pass
    // with time and ends the wait at once.
    if (errno != EWOULDBLOCK) return std::unexpected(error(Kind::AcquireLock, os_error_text(errno)));
    if (auto ok = wait_step(deadline, Kind::Deadline); !ok) return std::unexpected(std::move(ok.error()));
  }
  return TokenStoreGuard(std::move(*mutex), std::move(*fd));
}

StoreResult<void> check_deadline(Deadline deadline) {
  // Reaching the deadline exactly counts as having missed it, the same rule as in wait_step.
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(error(Kind::Deadline));
  return {};
}

// Uses a lock file of its own and not the store mutex, so a refresh can hold it across a slow
// exchange while other calls still read and write the token. Its timeout has a separate kind, so
// callers can tell it from a timeout on the token lock.
StoreResult<RefreshFlightLock> lock_refresh_flight(const CloudSessionStore& store, Deadline deadline) {
  auto fd = profile::open_private_lock_file(store.layout(), kRefreshFlightLockFile);
  if (!fd) return std::unexpected(error(Kind::OpenFlightLock, fd.error().display()));
  for (;;) {
    if (vorlith_platform::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0)
      return RefreshFlightLock(std::move(*fd));
    if (errno != EWOULDBLOCK) return std::unexpected(error(Kind::AcquireFlightLock, os_error_text(errno)));
    if (auto ok = wait_step(deadline, Kind::FlightDeadline); !ok) return std::unexpected(std::move(ok.error()));
  }
}

// ------------------------------------------------------------- operations

StoreResult<bool> token_present(const CloudSessionStore& store) {
  // Reads without taking a lock, so the answer is a snapshot that may be outdated on return. It
  // only asks whether the token is non-empty; load_owned_refresh_token can still refuse that token
  // as invalid.
  auto stored = TokenStore::load(store.layout());
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->refresh_token && !stored->refresh_token->empty();
}

// Does not load the old record, so it also works when the file cannot be parsed. Writing a new
// intent, instead of none, makes a sign-in that reserved an id earlier fail its comparison, so it
// cannot bring a session back after the sign-out.
StoreResult<void> clear(const CloudSessionStore& store) {
  auto guard = lock_token_store(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto intent = new_intent();
  if (!intent) return std::unexpected(std::move(intent.error()));
  return TokenStore::save(store.layout(), TokenStore{std::nullopt, std::nullopt, std::move(*intent)});
}

// The unnamed guard is never read; it is there so that a caller must hold the token lock, which
// this function does not take itself.
StoreResult<std::string> reserve_store_intent(const CloudSessionStore& store, const TokenStoreGuard&) {
  auto stored = TokenStore::load(store.layout());
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto intent = new_intent();
  if (!intent) return std::unexpected(std::move(intent.error()));
  // Reserving ends the stored session at once: the old token is gone from the file even if the new
  // sign-in never finishes.
  stored->refresh_token.reset();
  stored->refresh_token_expires_at.reset();
  stored->store_intent = *intent;
  if (auto ok = TokenStore::save(store.layout(), *stored); !ok) return std::unexpected(std::move(ok.error()));
  // The caller passes this id back to store_refresh_token when the sign-in has produced a token.
  return std::move(*intent);
}

StoreResult<std::string> reserve_store_intent_until(const CloudSessionStore& store, Deadline deadline) {
  auto guard = lock_token_store_until(store, deadline);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The lock may have been obtained after the deadline, and the next call erases the stored token,
  // so time is tested once more.
  if (auto ok = check_deadline(deadline); !ok) return std::unexpected(std::move(ok.error()));
  return reserve_store_intent(store, *guard);
}

StoreResult<bool> store_refresh_token(const CloudSessionStore& store, std::string_view intent, std::string_view token,
                                      std::optional<std::string_view> expiry) {
  // Input is checked before the lock is taken, so a bad token or intent fails without waiting for
  // other holders.
  if (auto ok = check_new_token(token, expiry); !ok) return std::unexpected(std::move(ok.error()));
  // The intent must be a UUID with no white space around it; a malformed one is an error, while a
  // well-formed one that is out of date yields false.
  if (vorlith_core::utf8::trim_white_space(intent).size() != intent.size() || !vorlith_core::uuid::parse(intent))
    return std::unexpected(error(Kind::InvalidIntent));
  auto guard = lock_token_store(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return store_refresh_token_for_intent(store, *guard, intent, token, expiry);
}

StoreResult<bool> store_refresh_token_for_intent(const CloudSessionStore& store, const TokenStoreGuard&,
                                                 std::string_view intent, std::string_view token,
                                                 std::optional<std::string_view> expiry) {
  // Whatever is written must pass the token checks, whoever calls.
  if (auto ok = check_new_token(token, expiry); !ok) return std::unexpected(std::move(ok.error()));
  auto stored = TokenStore::load(store.layout());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // If one sign-in reserves A and another then reserves B, the file holds B. Storing with A
  // returns false and the later sign-in wins.
  if (!holds_owner(*stored, intent)) return false;
  // The reserved id is replaced on success, so it works once: a second store with the same intent
  // finds another owner and returns false.
  auto owner = new_intent();
  if (!owner) return std::unexpected(std::move(owner.error()));
  stored->refresh_token = SecretString(token);
  stored->refresh_token_expires_at = owned(expiry);
  stored->store_intent = std::move(*owner);
  if (auto ok = TokenStore::save(store.layout(), *stored); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

std::expected<OwnedRefreshToken, OwnedTokenError> load_owned_refresh_token(const CloudSessionStore& store,
                                                                           Deadline deadline) {
  using ErrorKind = OwnedTokenError::Kind;
  // Wraps any store error, a timeout included, as Failed, so that NoSession and NoOwner keep their
  // narrower meaning.
  auto failed = [](StoreError e) { return std::unexpected(OwnedTokenError{ErrorKind::Failed, std::move(e)}); };
  auto guard = lock_token_store_until(store, deadline);
  if (!guard) return failed(std::move(guard.error()));
  auto stored = TokenStore::load(store.layout());
  if (!stored) return failed(std::move(stored.error()));
  // The token is checked again after loading because the file may hold text that never passed
  // check_new_token. A missing and an invalid token give the same answer.
  if (!stored->refresh_token || !is_valid_refresh_token(stored->refresh_token->view()))
    return std::unexpected(OwnedTokenError{ErrorKind::NoSession, {}});
  if (!stored->store_intent || stored->store_intent->empty())
    return std::unexpected(OwnedTokenError{ErrorKind::NoOwner, {}});
  // Reading takes time as well, so a caller is not handed a token after its deadline.
  if (auto ok = check_deadline(deadline); !ok) return failed(std::move(ok.error()));
  // Moves out of the local copy only; the file keeps the token and its owner.
  return OwnedRefreshToken{std::move(*stored->refresh_token), std::move(*stored->store_intent)};
}

StoreResult<bool> rotate_refresh_token(const CloudSessionStore& store, std::string_view old_token,
                                       std::string_view new_token, std::optional<std::string_view> new_expiry,
                                       Deadline deadline) {
  // Replaces the token only if the file still holds old_token. If two processes both start from T1
  // and the first stores T2, the second finds T2, gets false and must not assume that its own
  // token was kept.
  if (auto ok = check_new_token(new_token, new_expiry); !ok) return std::unexpected(std::move(ok.error()));
  return compare_and_swap(
      store, deadline, [&](const TokenStore& s) { return holds_token(s, old_token); },
      [&](TokenStore& s) {
        s.refresh_token = SecretString(new_token);
        // An absent new expiry erases the old one, which belonged to the replaced token.
        s.refresh_token_expires_at = owned(new_expiry);
      });
}

StoreResult<bool> rotate_owned_refresh_token(const CloudSessionStore& store, std::string_view old_token,
                                             std::string_view owner, std::string_view new_token,
                                             std::optional<std::string_view> new_expiry, Deadline deadline) {
  // Requires the same owner besides the same token. The intent itself is not changed, so the owner
  // returned by load_owned_refresh_token stays valid over any number of rotations.
  if (auto ok = check_new_token(new_token, new_expiry); !ok) return std::unexpected(std::move(ok.error()));
  return compare_and_swap(
      store, deadline, [&](const TokenStore& s) { return holds_token(s, old_token) && holds_owner(s, owner); },
      [&](TokenStore& s) {
        s.refresh_token = SecretString(new_token);
        s.refresh_token_expires_at = owned(new_expiry);
      });
}

StoreResult<bool> clear_refresh_token(const CloudSessionStore& store, std::string_view token, Deadline deadline) {
  // Removes the token only if it is still the one the caller knows, so a newer one stored
  // meanwhile survives. Unlike clear, it keeps the intent in the file.
  return compare_and_swap(
      store, deadline, [&](const TokenStore& s) { return holds_token(s, token); },
      [](TokenStore& s) {
        s.refresh_token.reset();
        s.refresh_token_expires_at.reset();
      });
}

StoreResult<bool> clear_owned_refresh_token(const CloudSessionStore& store, std::string_view token,
                                            std::string_view owner, Deadline deadline) {
  // With the owner compared too, a caller from an earlier sign-in cannot remove the token of a
  // later one.
  return compare_and_swap(
      store, deadline, [&](const TokenStore& s) { return holds_token(s, token) && holds_owner(s, owner); },
      [](TokenStore& s) {
        s.refresh_token.reset();
        s.refresh_token_expires_at.reset();
      });
}

#if defined(VORLITH_TEST_SEAMS)
// The failure stays in force for every new intent until this is called again with an empty value.
void test_seams::set_random_failure(std::optional<std::error_code> failure) {
  std::lock_guard lock(random_failure_mutex);
  random_failure = failure;
}
#endif

}  // namespace vorlith_cloud_session
