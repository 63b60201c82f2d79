#pragma once
// The companion's private files: the pairing token and the trusted-device
// list decide who may steer the workspace from the local network, so every
// access to them works relative to an open descriptor of their directory,
// never follows a symbolic link, re-checks before and after each step that
// the directory is still the same directory at the same path, and forces
// each file it opens to a single link and mode 0600. Damaged files are not
// quarantined here; each file's owner says what happens to them.
//
// Every failure is a plain text; a failed system call appears in it as the
// system's message for the error.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_identity.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_companion::private_files {

// The companion profile directory's identity as recorded when the profile
// was configured: only its device and inode numbers are compared.
using ExpectedIdentity = std::optional<vorlith_platform::FileIdentity>;

// An opened private directory. Owns its descriptor, which is closed when the
// record goes.
struct PrivateDirectory {
  // The path exactly as the caller passed it.
  std::filesystem::path given_path;
  // The given path fully resolved when the directory was opened.
  std::string canonical_path;
  dev_t device = 0;
  ino_t inode = 0;
  // The directory, opened read-only.
  vorlith_platform::UniqueFd descriptor;
};

// What a name inside a private directory refers to, links not followed.
enum class PrivateFileState {
  Missing,
  // A regular file with exactly one link.
  SafeRegular,
  // Anything else: a link, a directory, a FIFO or other special file, or a
  // regular file with two or more links.
  Unsafe,
};

// The process-wide half of a file kind's lock. Poisoned when a holder
// unwinds from a failure while it holds it.
struct FileKindLockState {};
using FileKindLock = vorlith_core::PoisonMutex<FileKindLockState>;

// Held while a companion file is read or written: the file kind's
// process-wide lock (which orders this process's threads) and an exclusive
// flock on the kind's lock file (which orders host processes sharing the
// profile). Dropping it releases, in this order, the process-wide lock
// (poisoning it when the holder is unwinding from a failure and was not when
// it took the lock), the lock file (closing ends the flock), the directory.
struct PrivateFileLock {
  PrivateDirectory directory;
  vorlith_platform::UniqueFd lock_file;
  std::optional<FileKindLock::Guard> process_lock;
};

std::expected<PrivateDirectory, std::string> open_private_directory(const std::filesystem::path& path,
                                                                    const ExpectedIdentity& expected);
// Fails when the directory at the stored canonical path is no longer the one
// opened, or when the given path now resolves elsewhere. The stored
// descriptor is not consulted.
std::expected<void, std::string> revalidate_private_directory(const PrivateDirectory& directory);
// The name as a NUL-terminated string when it is exactly one normal
// component (not empty, ".", "..", a root, nor two components).
std::expected<std::string, std::string> private_file_name(std::string_view name);
// Checks that `fd` is a singly-linked regular file and makes its mode 0600.
std::expected<void, std::string> secure_private_file(const PrivateDirectory& directory, int fd);
std::expected<PrivateFileState, std::string> stat_private_file_at(const PrivateDirectory& directory,
                                                                  std::string_view name);
// openat with the caller's flags plus O_NOFOLLOW.
std::expected<vorlith_platform::UniqueFd, std::string> open_private_file_at(const PrivateDirectory& directory,
                                                                            std::string_view name, int flags,
                                                                            mode_t mode);
std::expected<void, std::string> unlink_private_file_at(const PrivateDirectory& directory, std::string_view name);
std::expected<void, std::string> rename_private_file_at(const PrivateDirectory& directory, std::string_view from,
                                                        std::string_view to);
// Makes the directory's entries durable.
std::expected<void, std::string> persist_private_directory(const PrivateDirectory& directory);
// Releases the guard as dropping it would; never fails.
void release_private_file_lock(PrivateFileLock lock) noexcept;

std::expected<void, std::string> read_secure_random(std::span<std::uint8_t> buffer);
// 32 random bytes as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> random_hex_nonce();
// A 36-byte hyphenated UUID of version 1 to 5 with the RFC 4122 variant,
// hex digits of either case.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace vorlith_companion::private_files
