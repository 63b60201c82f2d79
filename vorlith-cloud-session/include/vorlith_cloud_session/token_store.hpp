#pragma once
// The refresh-token store: the one durable credential of the cloud account
// session, the file "cloud-refresh.json" in the profile root, with its two
// lock files beside it.
//
// The store intent is a random UUID that decides who may write a token
// next: a sign-in reserves one before it calls the cloud and stores its
// token only while the file still holds that intent; storing replaces the
// intent with a new one, the token's owner mark. Refreshes and pairings
// write back only what they read (compare and swap).
//
// Lock order: the flight lock, then the store mutex, then the flock on
// "cloud-refresh.lock". The store mutex orders this host's threads; the
// flock excludes other processes. Readers take no lock: the atomic rename
// shows them the whole old file or the whole new one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vorlith_core/secret_string.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_cloud_session {

using vorlith_persistence::profile::ProfileLayout;

inline constexpr std::string_view kTokenStoreFile = "cloud-refresh.json";
inline constexpr std::string_view kTokenLockFile = "cloud-refresh.lock";
inline constexpr std::string_view kRefreshFlightLockFile = "cloud-refresh-flight.lock";
// The most the store file may hold, read or written.
inline constexpr std::uint64_t kTokenStoreLimit = 262'144;

// A point on the monotonic clock; reached when the clock is at or past it.
using Deadline = std::chrono::steady_clock::time_point;

// The failure of a store operation. display() is the text callers put
// into their own errors and log lines; `detail` is the cause it quotes.
struct StoreError {
  enum class Kind {
    Read,               // "Failed to read refresh-token store: {}"
    SizeLimit,          // "Refresh-token store exceeded the size limit"
    Parse,              // "Failed to parse refresh-token store: {}"
    Replace,            // "Failed to replace refresh-token store: {}"
    Poisoned,           // "refresh-token store lock poisoned"
    OpenLock,           // "Failed to open token lock file: {}"
    AcquireLock,        // "Failed to acquire token file lock: {}"
    Deadline,           // "Cloud session operation deadline exceeded"
    EmptyToken,         // "Refusing to store an empty refresh token."
    InvalidIntent,      // "Invalid refresh-token store intent."
    OpenFlightLock,     // "Failed to open refresh-flight lock: {}"
    FlightDeadline,     // "Refresh-flight lock deadline exceeded"
    AcquireFlightLock,  // "Failed to acquire refresh-flight lock: {}"
  };
  Kind kind = Kind::Read;
  std::string detail;

  std::string display() const;
  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The record of cloud-refresh.json. Reading: a missing or null key is
// absent, other keys are ignored, a repeated key or text after the object
// is refused. Writing: compact, in this order, absent keys left out.
struct TokenStore {
  std::optional<vorlith_core::SecretString> refresh_token;  // "refreshToken"
  std::optional<std::string> refresh_token_expires_at;      // "refreshTokenExpiresAt", the cloud's text
  std::optional<std::string> store_intent;                  // "storeIntent"

  // Defined beside load and save, the only readers and writers of the
  // file, so this header stays free of the record machinery.
  static const auto& record_description();

  // The stored record; the empty store when there is no file or it holds
  // only spaces, tabs and line breaks. Takes no lock.
  static StoreResult<TokenStore> load(const ProfileLayout& layout);
  // Replaces the file atomically. The caller holds the store lock.
  static StoreResult<void> save(const ProfileLayout& layout, const TokenStore& store);
};

class TokenStoreGuard;

// The host's one handle on the store, shared by every thread that uses it.
class CloudSessionStore {
 public:
  explicit CloudSessionStore(ProfileLayout layout) : layout_(std::move(layout)) {}
  CloudSessionStore(const CloudSessionStore&) = delete;
  CloudSessionStore& operator=(const CloudSessionStore&) = delete;

  const ProfileLayout& layout() const { return layout_; }

 private:
  friend StoreResult<TokenStoreGuard> lock_token_store(const CloudSessionStore& store);
  friend StoreResult<TokenStoreGuard> lock_token_store_until(const CloudSessionStore& store, Deadline deadline);

  ProfileLayout layout_;
  // Guards no data: it queues this host's threads before the lock file. A
  // holder that unwinds while holding it poisons it for good.
  mutable vorlith_core::PoisonMutex<std::monostate> mutex_;
};

// The store lock, held: the store mutex and the open "cloud-refresh.lock"
// under an exclusive flock. Released on every path, at the latest when it
// is dropped: the flock first, then the mutex, then the descriptor.
class TokenStoreGuard {
 public:
  TokenStoreGuard(TokenStoreGuard&&) noexcept = default;
  TokenStoreGuard& operator=(TokenStoreGuard&&) = delete;
  TokenStoreGuard(const TokenStoreGuard&) = delete;
  TokenStoreGuard& operator=(const TokenStoreGuard&) = delete;
  ~TokenStoreGuard() { release(); }

  void release() noexcept;

 private:
  using MutexGuard = vorlith_core::PoisonMutex<std::monostate>::Guard;
  friend StoreResult<TokenStoreGuard> lock_token_store(const CloudSessionStore& store);
  friend StoreResult<TokenStoreGuard> lock_token_store_until(const CloudSessionStore& store, Deadline deadline);
  TokenStoreGuard(MutexGuard mutex, vorlith_persistence::UniqueFd fd) : mutex_(std::move(mutex)), fd_(std::move(fd)) {}

  std::optional<MutexGuard> mutex_;
  vorlith_persistence::UniqueFd fd_;
};

// The single-flight lock of session refreshes: "cloud-refresh-flight.lock"
// under an exclusive flock, no mutex. Two threads of one host exclude each
// other through their separate descriptors, as two processes do.
class RefreshFlightLock {
 public:
  explicit RefreshFlightLock(vorlith_persistence::UniqueFd fd) : fd_(std::move(fd)) {}
  RefreshFlightLock(RefreshFlightLock&&) noexcept = default;
  RefreshFlightLock& operator=(RefreshFlightLock&&) = delete;
  ~RefreshFlightLock() { release(); }

  // Unlock, then close.
  void release() noexcept;

 private:
  vorlith_persistence::UniqueFd fd_;
};

struct OwnedRefreshToken {
  vorlith_core::SecretString refresh_token;
  std::string owner;  // the storeIntent stored beside the token
};

struct OwnedTokenError {
  enum class Kind { NoSession, NoOwner, Failed };
  Kind kind = Kind::Failed;
  StoreError failure;  // Failed

  std::string display() const;
};

// Waits as long as it takes.
StoreResult<TokenStoreGuard> lock_token_store(const CloudSessionStore& store);
// Polls every 10 ms at most and never sleeps past the deadline; a free
// lock is taken without looking at the deadline.
StoreResult<TokenStoreGuard> lock_token_store_until(const CloudSessionStore& store, Deadline deadline);
StoreResult<void> check_deadline(Deadline deadline);

// Whether a non-empty refresh token is stored. Takes no lock.
StoreResult<bool> token_present(const CloudSessionStore& store);
// Writes a store that holds only a new intent, without reading the old
// file: a pending sign-in is superseded and any session is gone.
StoreResult<void> clear(const CloudSessionStore& store);

// Ends any stored session and reserves a new intent, returned.
StoreResult<std::string> reserve_store_intent(const CloudSessionStore& store, const TokenStoreGuard& held);
StoreResult<std::string> reserve_store_intent_until(const CloudSessionStore& store, Deadline deadline);

// Stores the token while the file still holds `intent`, and answers
// whether it did; the intent is replaced by a new owner mark, so it serves
// one store only. Bad arguments are refused before any lock is taken.
StoreResult<bool> store_refresh_token(const CloudSessionStore& store, std::string_view intent, std::string_view token,
                                      std::optional<std::string_view> expiry);
StoreResult<bool> store_refresh_token_for_intent(const CloudSessionStore& store, const TokenStoreGuard& held,
                                                 std::string_view intent, std::string_view token,
                                                 std::optional<std::string_view> expiry);

std::expected<OwnedRefreshToken, OwnedTokenError> load_owned_refresh_token(const CloudSessionStore& store,
                                                                           Deadline deadline);

// Compare and swap: each answers false, writing nothing, when the store no
// longer holds what the caller read (also after the deadline, since the
// comparison comes first), and keeps the owner mark when it writes.
StoreResult<bool> rotate_refresh_token(const CloudSessionStore& store, std::string_view old_token,
                                       std::string_view new_token, std::optional<std::string_view> new_expiry,
                                       Deadline deadline);
StoreResult<bool> rotate_owned_refresh_token(const CloudSessionStore& store, std::string_view old_token,
                                             std::string_view owner, std::string_view new_token,
                                             std::optional<std::string_view> new_expiry, Deadline deadline);
StoreResult<bool> clear_refresh_token(const CloudSessionStore& store, std::string_view token, Deadline deadline);
StoreResult<bool> clear_owned_refresh_token(const CloudSessionStore& store, std::string_view token,
                                            std::string_view owner, Deadline deadline);

StoreResult<RefreshFlightLock> lock_refresh_flight(const CloudSessionStore& store, Deadline deadline);

namespace test_seams {
// While set, making an intent fails as if the system's random source had
// failed with this error.
void set_random_failure(std::optional<std::error_code> failure);
}  // namespace test_seams

}  // namespace vorlith_cloud_session
