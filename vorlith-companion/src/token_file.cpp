/*
 * Keeps the companion's token in a small file of the profile directory and creates a new one when
 * there is none or its content is unusable. Reading takes the token lock and holds it to its end,
 * including when it goes on to write a replacement. Writing takes only an opened directory, so its
 * caller has to hold the lock already. File steps use bare names relative to that directory. A
 * file found unsafe is an error and is not replaced.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_companion/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_lock.hpp"
#include "path_parts.hpp"
#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/secret_string.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion::token_file {

using namespace private_files;
using vorlith_platform::UniqueFd;

namespace {

// One for the whole process; it is taken before the directory is opened and handed on to the
// finished lock.
FileKindLock g_token_lock;
std::atomic<std::uint64_t> g_temp_counter{0};

std::string os_text(std::error_code error) { return vorlith_platform::describe_os_error(error); }
std::string errno_text() { return os_text(std::error_code(errno, std::system_category())); }

// Gives the bare name that the file calls need next to the opened directory; a path without a
// usable last part becomes an error.
std::expected<std::string, std::string> token_file_name(const std::filesystem::path& token_path) {
  auto name = detail::last_normal_name(token_path);
  if (!name) return std::unexpected(std::string("Invalid Companion token path"));
  return std::move(*name);
}

void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

}  // namespace

// Asking for the path also creates the directory and its missing parents; one that already exists
// is no error.
std::expected<std::filesystem::path, std::string> companion_token_path(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected("Failed to create Companion profile directory: " + os_text(error));
  return directory / kTokenFileName;
}

// The result carries the opened directory along with the lock, so the caller works in the very
// directory that was checked against `expected`.
std::expected<PrivateFileLock, std::string> lock_companion_token(const std::filesystem::path& token_path,
                                                                 const ExpectedIdentity& expected) {
  auto guard = detail::take_kind_lock(g_token_lock, "Token lock poisoned");
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto parent = detail::parent_of(token_path);
  if (!parent) return std::unexpected(std::string("Invalid Companion token path"));
  auto directory = open_private_directory(*parent, expected);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return detail::finish_kind_lock(std::move(*guard), std::move(*directory), kTokenLockFileName,
                                  {"Failed to open companion lock file", "Failed to lock companion token file"});
}

std::expected<std::string, std::string> read_companion_token(const std::filesystem::path& directory_path,
                                                             const ExpectedIdentity& expected) {
  auto path = companion_token_path(directory_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = lock_companion_token(*path, expected);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The lock is released when `lock` goes, whatever the outcome.
  const PrivateDirectory& directory = lock->directory;
  auto name = token_file_name(*path);
  if (!name) return std::unexpected(std::move(name.error()));
  auto state = stat_private_file_at(directory, *name);
  if (!state) return std::unexpected(std::move(state.error()));
  // The lock is still held here, so the check for a missing file and the creation of a new one
  // count as one step for others who take it.
  if (*state == PrivateFileState::Missing) return write_companion_token(*path, directory);
  if (*state == PrivateFileState::Unsafe) return std::unexpected(std::string("Companion token file is unsafe"));

  auto fd = open_private_file_at(directory, *name, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected("Failed to open companion token file: " + fd.error());
  // The earlier look went by name, and the file could have been exchanged since; this check and
  // the fstat apply to the descriptor that is read.
  if (auto ok = secure_private_file(directory, fd->get()); !ok) return std::unexpected(std::move(ok.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected("Failed to inspect companion token file: " + errno_text());
  // A negative size would turn into a huge unsigned number and so be refused as well.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTokenFileBytes)
    return std::unexpected(std::string("Companion token file is unsafe"));
  // The extra byte reveals a file that grew after fstat: with a limit of N, reading N + 1 bytes
  // proves it is too long, while exactly N is still accepted.
  std::string bytes(kMaxTokenFileBytes + 1, '\0');
  vorlith_core::CleanseOnExit cleanse_bytes(bytes);
  auto read = vorlith_platform::read_up_to(fd->get(), bytes);
  if (!read) return std::unexpected("Failed to read companion token file: " + os_text(read.error()));
  if (*read > kMaxTokenFileBytes) return std::unexpected(std::string("Companion token file exceeds its size limit"));
  // Cuts off the unused zero bytes, which would otherwise reach the parser as part of the text.
  bytes.resize(*read);
  fd->reset();
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));

  auto file = vorlith_core::record::from_text<CompanionFile>(bytes);
  // A file that does not parse, or a token out of bounds, is replaced
  // without a warning: it holds no secret worth keeping.
  if (!file || file->token.size() < kMinTokenBytes || file->token.size() > kMaxTokenBytes)
    return write_companion_token(*path, directory);
  return std::move(file->token);
}

std::expected<std::string, std::string> write_companion_token(const std::filesystem::path& token_path,
                                                              const PrivateDirectory& directory) {
  auto name = token_file_name(token_path);
  if (!name) return std::unexpected(std::move(name.error()));
  // A missing file and an ordinary one both pass, since the rename below can create or replace
  // either.
  auto state = stat_private_file_at(directory, *name);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == PrivateFileState::Unsafe) return std::unexpected(std::string("Companion token file is not a regular file"));

  // 16 random bytes become a token of 32 hex digits, carrying 128 bits.
  std::array<std::uint8_t, 16> random{};
  if (auto ok = read_secure_random(random); !ok) return std::unexpected(std::move(ok.error()));
  std::string token = vorlith_core::hex_lower(random);
  random.fill(0);
  std::string content = vorlith_core::record::to_pretty_text(CompanionFile{token});
  vorlith_core::CleanseOnExit cleanse_content(content);

  // The process id separates processes and the counter separates writes within one, so process
  // 4242 uses ".companion.4242.0.tmp" first and ".companion.4242.1.tmp" next.
  const std::string temp_name =
      ".companion." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  // O_EXCL makes the open fail if the name exists, even as a link, so the token is not written
  // into a file someone else created.
  auto temp = open_private_file_at(directory, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!temp) return std::unexpected("Failed to open companion token temp file: " + temp.error());
  // A temporary file that could not be secured is left where it is: it may
  // not be ours to remove.
  if (auto ok = secure_private_file(directory, temp->get()); !ok) return std::unexpected(std::move(ok.error()));

  // Closes the temporary file and removes it, ignoring a failed removal so that the first error is
  // the one reported. After the rename that name is gone, so the new token stays installed even
  // though the call returns an error.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    temp->reset();
    (void)unlink_private_file_at(directory, temp_name);
    return std::unexpected(std::move(text));
  };
  if (auto error = vorlith_platform::write_all(temp->get(), content))
    return fail("Failed to write companion token temp file: " + os_text(error));
  // Synced before the rename, so the final name does not come to point at content that a power
  // loss could still take away.
  if (auto error = vorlith_platform::full_sync(temp->get()))
    return fail("Failed to persist companion token temp file: " + os_text(error));
  if (auto ok = revalidate_private_directory(directory); !ok) return fail(std::move(ok.error()));
  crash_point("companion_token.before_rename");
  if (auto ok = rename_private_file_at(directory, temp_name, *name); !ok)
    return fail("Failed to install companion.json: " + ok.error());
  // Opened again by its final name, so the check covers what readers will find there and not just
  // the descriptor that was written.
  auto installed = open_private_file_at(directory, *name, O_RDONLY | O_CLOEXEC, 0);
  if (!installed) return fail("Failed to verify companion.json: " + installed.error());
  if (auto ok = secure_private_file(directory, installed->get()); !ok) return fail(std::move(ok.error()));
  crash_point("companion_token.after_rename");
  // The token is returned only after the directory is persisted, so a caller does not hand out one
  // whose rename could still be lost.
  if (auto ok = persist_private_directory(directory); !ok) return fail(std::move(ok.error()));
  return token;
}

}  // namespace vorlith_companion::token_file
