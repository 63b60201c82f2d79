#pragma once
// The profile directory: where a profile's files live below the data root,
// which profile-relative paths are accepted, owner-only directories, the
// error of profile storage, and the process-wide data root.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlith_persistence::profile {

// A system error as profile and workspace errors carry it: an operating
// system error number, or a message made by the program itself (which then
// has the error kind in `code` and is displayed alone).
struct SystemError {
  std::error_code code;
  std::string message;

  static SystemError from_errno(int error_number);
  static SystemError made(std::errc kind, std::string message);

  // "{system message} (os error {n})", or the program's message alone.
  std::string display() const;
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Fixed texts naming the step that failed.
namespace labels {
inline constexpr std::string_view kCreatePrivateDirectory = "create private directory";
inline constexpr std::string_view kOpenPrivateDirectory = "open private directory";
inline constexpr std::string_view kInspectPrivateDirectory = "inspect private directory";
inline constexpr std::string_view kHardenPrivateDirectory = "harden private directory";
inline constexpr std::string_view kReplacePrivateFile = "replace private file";
inline constexpr std::string_view kCreatePrivateTemporaryFile = "create private temporary file";
inline constexpr std::string_view kHardenPrivateFile = "harden private file";
inline constexpr std::string_view kSeekPrivateTemporaryFile = "seek private temporary file";
inline constexpr std::string_view kWritePrivateTemporaryFile = "write private temporary file";
inline constexpr std::string_view kSyncPrivateTemporaryFile = "sync private temporary file";
inline constexpr std::string_view kPublishPrivateFile = "publish private file";
inline constexpr std::string_view kOpenPrivateDirectoryForSync = "open private directory for sync";
inline constexpr std::string_view kSyncPrivateDirectory = "sync private directory";
inline constexpr std::string_view kRemovePrivateFile = "remove private file";
inline constexpr std::string_view kOpenExistingPrivateFile = "open existing private file";
inline constexpr std::string_view kInspectExistingPrivateFile = "inspect existing private file";
inline constexpr std::string_view kOpenPrivateFile = "open private file";
inline constexpr std::string_view kInspectPrivateFile = "inspect private file";
inline constexpr std::string_view kAcquireRuntimeLock = "acquire runtime lock";
}  // namespace labels

// The error of the profile-storage operations.
struct ProfileError {
  enum class Kind { InvalidDataRoot, InvalidProfileId, InvalidRelativePath, AlreadyLocked, UnsafePath, Io };

  Kind kind = Kind::InvalidRelativePath;
  std::string_view reason;  // InvalidDataRoot
  std::string_view label;   // UnsafePath, Io
  std::filesystem::path path;  // AlreadyLocked, UnsafePath, Io
  SystemError error;        // Io

  static ProfileError invalid_data_root(std::string_view reason);
  static ProfileError invalid_profile_id();
  static ProfileError invalid_relative_path();
  static ProfileError already_locked(std::filesystem::path path);
  static ProfileError unsafe_path(std::string_view label, std::filesystem::path path);
  static ProfileError io(std::string_view label, std::filesystem::path path, SystemError error);
  static ProfileError io_errno(std::string_view label, std::filesystem::path path, int error_number);

  std::string display() const;
};

template <class T>
using ProfileResult = std::expected<T, ProfileError>;

inline constexpr std::string_view kTraversesAboveRoot = "path traverses above the filesystem root";

// Where a profile lives: the primary profile is the data root itself, an
// isolated one is "profiles/<id>" below it. Immutable once built.
class ProfileLayout {
 public:
  static ProfileLayout primary(std::filesystem::path data_root);
  // Checks the id; touches no disk.
  static ProfileResult<ProfileLayout> isolated(std::filesystem::path data_root, std::string_view profile_id);

  const std::filesystem::path& data_root() const { return data_root_; }
  const std::filesystem::path& profile_root() const { return profile_root_; }
  const std::optional<std::string>& profile_id() const { return profile_id_; }

  // "sessions.db" in the profile root.
  ProfileResult<std::filesystem::path> session_db_path() const;

  struct CheckedDirectories;
  // While one of these lives, a profile directory that was made and
  // checked once (through this layout or a copy of it) is taken as checked:
  // the handshake touches the profile root from many steps, and re-checking
  // it each time was most of its system calls. Outside a scope every
  // operation checks its directories again, so a profile removed while the
  // host runs is made again by the next write.
  class DirectoryCheckScope {
   public:
    explicit DirectoryCheckScope(std::shared_ptr<CheckedDirectories> checked);
    DirectoryCheckScope(const DirectoryCheckScope&) = delete;
    DirectoryCheckScope& operator=(const DirectoryCheckScope&) = delete;
    ~DirectoryCheckScope();

   private:
    std::shared_ptr<CheckedDirectories> checked_;
  };
  [[nodiscard]] DirectoryCheckScope check_directories_once() const;

 private:
  friend ProfileResult<void> ensure_private_directory(const ProfileLayout& layout, const std::filesystem::path& path);

  ProfileLayout(std::filesystem::path data_root, std::filesystem::path profile_root,
                std::optional<std::string> profile_id);

  std::filesystem::path data_root_;
  std::filesystem::path profile_root_;
  std::optional<std::string> profile_id_;
  std::shared_ptr<CheckedDirectories> checked_;
};

ProfileResult<void> validate_profile_id(std::string_view id);

// Lexical normalisation of an absolute path; no link is resolved.
ProfileResult<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path);

// A data root as the handshake and the native execution service accept it:
// no NUL, absolute, normalised lexically, and at least three plain names
// deep, so that a home directory (or the disk root) is never taken whole.
// Errors are InvalidDataRoot with their reason.
ProfileResult<std::filesystem::path> validate_data_root(std::string_view text);

// A non-empty relative path of plain names, at most 4,096 bytes, without NUL.
ProfileResult<std::filesystem::path> validate_profile_relative_path(std::string_view text);

// Fails when the final component of `path` is a symbolic link.
ProfileResult<void> reject_symlink(const std::filesystem::path& path, std::string_view label);

// Creates the directory and its missing ancestors (0700) and sets 0700 on it.
ProfileResult<void> ensure_private_directory(const std::filesystem::path& path);
// The same, skipped for a directory already checked inside the layout's
// current DirectoryCheckScope.
ProfileResult<void> ensure_private_directory(const ProfileLayout& layout, const std::filesystem::path& path);
ProfileResult<void> ensure_profile_layout(const ProfileLayout& layout);
// The private directory `relative` below the profile root, made on the way.
ProfileResult<std::filesystem::path> ensure_profile_subdirectory(const ProfileLayout& layout, std::string_view relative);

// The process data root: absent until the handshake stores the profile root.
std::expected<void, std::string> set_process_data_root(std::string_view path);
std::expected<std::filesystem::path, std::string> process_data_root();
// "logs" below the process data root (not private: line logs go there).
std::expected<std::filesystem::path, std::string> logs_dir();

// Forgets the stored data root, so a test can observe the state before the
// handshake.
void reset_process_data_root_for_tests();

namespace routing {
// Appends one line to "routing.jsonl" in the logs directory; failures are
// silent by design: the routing log is a diagnostic aid, never a dependency.
void append_routing_log(std::string_view line);
}  // namespace routing

}  // namespace vorlith_persistence::profile
