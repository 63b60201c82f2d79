#pragma once
// The companion token: the pairing secret every run of the companion server
// starts with, kept in companion.json in the companion profile directory and
// created on first use. Reads, creations and replacements are serialised by
// the token lock, across threads and across host processes on one profile.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorlith_companion/private_files.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_companion::token_file {

inline constexpr std::string_view kTokenFileName = "companion.json";
inline constexpr std::string_view kTokenLockFileName = "companion.lock";
// Larger files are never read, and never replaced either.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;
inline constexpr std::size_t kMinTokenBytes = 16;
inline constexpr std::size_t kMaxTokenBytes = 512;

// companion.json; unknown keys are ignored and lost at the next write.
struct CompanionFile {
  std::string token;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<CompanionFile>("CompanionFile", r::UnknownKeys::Skip, r::field("token", &CompanionFile::token));
    return d;
  }
};

// Creates the directory (and missing parents) and names companion.json in it.
std::expected<std::filesystem::path, std::string> companion_token_path(const std::filesystem::path& directory);

// Takes the token lock for `token_path` (companion.json) in a directory that
// must already exist: the process-wide lock ("Token lock poisoned" once a
// holder unwound) and an exclusive flock on companion.lock, both waited for
// without a limit.
std::expected<private_files::PrivateFileLock, std::string> lock_companion_token(
    const std::filesystem::path& token_path, const private_files::ExpectedIdentity& expected);

// The stored token, creating it when there is none and replacing a file that
// does not parse or holds a token outside 16 to 512 bytes. A file that is not
// a single-linked regular file of at most 4,096 bytes is never replaced:
// every read fails until it is removed.
std::expected<std::string, std::string> read_companion_token(const std::filesystem::path& directory,
                                                             const private_files::ExpectedIdentity& expected);

// Writes a fresh token (32 lower-case hex digits) over companion.json through
// an exclusive temporary file, synced and renamed into place. The caller
// holds the token lock whose directory is `directory`. A failure leaves the
// previous file as it was.
std::expected<std::string, std::string> write_companion_token(const std::filesystem::path& token_path,
                                                              const private_files::PrivateDirectory& directory);

}  // namespace vorlith_companion::token_file
