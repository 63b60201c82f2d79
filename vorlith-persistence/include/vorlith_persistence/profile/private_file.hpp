#pragma once
// Private files: every file the host keeps in its profile is replaced
// atomically through an exclusive 0600 temporary in the same directory,
// fully synced, renamed over the target, and the directory synced; files
// are opened without following a final link and read within a bound.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/json.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::uint64_t kPrivateReadLimit = 1'048'576;
inline constexpr unsigned kTemporaryNameAttempts = 64;

// The error of bounded reads and of the profile documents. It has no text
// of its own for the front end: each method answers with its own response;
// `describe()` is for logs only.
struct ProfileStoreError {
  enum class Kind {
    LockNotOwned,
    InvalidDocumentName,
    NameAttemptsExhausted,
    TooManyEntries,
    TooLarge,
    Profile,
    Io,
    Serialize,
    Parse,
    InvalidDeviceId,
  };

  Kind kind = Kind::Io;
  std::uint64_t limit = 0;  // TooLarge
  std::uint64_t size = 0;   // TooLarge
  std::optional<ProfileError> profile;  // Profile
  SystemError io;                       // Io
  std::optional<vorlith_core::json::Error> json;  // Serialize, Parse

  static ProfileStoreError of(Kind kind);
  static ProfileStoreError too_large(std::uint64_t limit, std::uint64_t size);
  static ProfileStoreError from(ProfileError error);
  static ProfileStoreError io_errno(int error_number);
  static ProfileStoreError parse(vorlith_core::json::Error error);
  static ProfileStoreError serialize(vorlith_core::json::Error error);

  std::string describe() const;
};

template <class T>
using StoreResult = std::expected<T, ProfileStoreError>;

// Atomically replaces `relative` below the profile root with `payload`,
// creating missing parent directories.
ProfileResult<void> write_private_file(const ProfileLayout& layout, std::string_view relative, std::string_view payload);

// Atomically replaces `relative` with the whole content of the open file
// `source`, read from its start in bounded pieces whatever its size.
ProfileResult<void> copy_private_file(const ProfileLayout& layout, std::string_view relative, int source);

// The publishing step of a write: writes, syncs and renames the temporary
// over `target`, then syncs `directory`. Always closes `fd`.
ProfileResult<void> write_private_temp_file(const std::filesystem::path& temporary, UniqueFd fd,
                                            std::string_view payload, const std::filesystem::path& target,
                                            const std::filesystem::path& directory);

// Whether `name` is exactly the name of a write's temporary,
// ".{file}.tmp.{pid}.{counter}": a plain UTF-8 file name, a positive process
// id and the counter, both in decimal without leading zeros. `pid` receives
// the process id.
bool is_private_temporary_name(std::string_view name, long* pid = nullptr);

// "create private temporary file" at the directory, of the already-exists
// kind, with the message "temporary name budget exhausted".
ProfileError temporary_name_budget_error(const std::filesystem::path& directory);

ProfileResult<void> harden_private_file(int fd, const std::filesystem::path& path);
ProfileResult<void> sync_private_directory(const std::filesystem::path& directory);

// True when a file was removed, false when nothing was there.
ProfileResult<bool> remove_private_file(const ProfileLayout& layout, std::string_view relative);

// An open read-only descriptor of a regular file that now has mode 0600, or
// nullopt when nothing is there.
ProfileResult<std::optional<UniqueFd>> open_existing_private_file(const ProfileLayout& layout,
                                                                   std::string_view relative);

// A lock file beside the data it guards: refuses a link at the path, opens
// it read-write without following links or truncating, creating it 0600
// when missing, requires a regular file ("open private file" unsafe path
// otherwise) and forces 0600. The profile layout is ensured first. Its
// content is never read or written; callers flock the descriptor.
ProfileResult<UniqueFd> open_private_lock_file(const ProfileLayout& layout, std::string_view relative);
// The same for a path in a directory that already exists.
ProfileResult<UniqueFd> open_private_lock_path(const std::filesystem::path& path);

// The whole content, at most kPrivateReadLimit bytes, or nullopt.
StoreResult<std::optional<std::string>> read_private_file(const ProfileLayout& layout, std::string_view relative,
                                                         std::uint64_t limit = kPrivateReadLimit);

namespace test_seams {
// Runs in every atomic replace after the temporary is fully synced and
// before it is renamed over the target (a crash test ends the process
// there). Empty to remove.
void set_before_publish_hook(std::function<void(const std::filesystem::path& temporary)> hook);
}  // namespace test_seams

}  // namespace vorlith_persistence::profile
