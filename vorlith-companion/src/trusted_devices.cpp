/*
 * Keeps a profile's list of trusted devices in a size-limited, versioned file that only its owner
 * may access. Adding a device is one read-modify-write cycle: take the lock, read and validate the
 * whole list, drop any entry for the same account and key, append the new one, then replace the
 * file through a synced temporary file and a rename. Queries take the same lock and read without
 * writing. The lock object also carries the opened directory, and the read and write steps reach
 * their files through it, so it has to outlive them. Failures come back as text, with nothing
 * thrown on purpose.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_companion/trusted_devices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_lock.hpp"
#include "path_parts.hpp"
#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/controls.hpp"
#include "vorlith_core/utf8.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion::trusted_devices {

using namespace private_files;
using vorlith_platform::UniqueFd;

namespace {

// One lock for the whole process, whatever list path is passed, so threads working on different
// profiles also wait for each other.
FileKindLock g_trusted_lock;
// Combined with the process id in temporary file names, so two writes in one process do not pick
// the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

// Reads errno, so it has to run directly after the failed call, before another call can overwrite
// the value.
std::string os_text(std::error_code error) { return vorlith_platform::describe_os_error(error); }
std::string errno_text() { return os_text(std::error_code(errno, std::system_category())); }

// A directory that already exists is not an error, so this may run before every lock and every
// write.
std::expected<void, std::string> create_with_parents(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(os_text(error));
  return {};
}

// Text that is not UTF-8 is refused too: the file's reader would refuse it,
// so a list written with it could never be read again.
bool valid_metadata(std::string_view text, std::size_t max_bytes) {
  // The limit counts bytes, not characters: 128 bytes hold 128 ASCII letters but only 64 two-byte
  // ones. The UTF-8 check comes before the trim and control checks, so those see only well-formed
  // text. Inner spaces pass, while " u1" differs from its trimmed form and is refused.
  return !text.empty() && text.size() <= max_bytes && vorlith_core::utf8::is_valid(text) &&
         vorlith_core::utf8::trim_white_space(text) == text && !vorlith_core::has_control(text);
}

// Does nothing unless VORLITH_TEST_SEAMS is defined, which is why the parameter may go unused.
void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

}  // namespace

// Takes the in-process lock first, then opens the directory, then locks a file inside it. The
// result owns the open directory, which callers hand to the read and write functions while they
// still hold the lock. An early return drops whatever was taken so far.
std::expected<PrivateFileLock, std::string> lock_trusted_devices(const std::filesystem::path& list_path,
                                                                 const ExpectedIdentity& expected) {
  auto guard = detail::take_kind_lock(g_trusted_lock, "Trusted device lock poisoned");
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto parent = detail::parent_of(list_path);
  if (!parent) return std::unexpected(std::string("Invalid trusted device path"));
  // The directory must exist before it can be opened, and on a profile's first use it may not.
  if (auto ok = create_with_parents(*parent); !ok) return std::unexpected(std::move(ok.error()));
  auto directory = open_private_directory(*parent, expected);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto lock_path = list_path;
  // The lock sits beside the list: "list.json" would give "list.lock". It needs its own name
  // because each write renames a new file over the list, and a lock on the list itself would stay
  // with the replaced file.
  lock_path.replace_extension("lock");
  auto lock_name = detail::last_normal_name(lock_path);
  if (!lock_name) return std::unexpected(std::string("Invalid trusted device lock path"));
  return detail::finish_kind_lock(std::move(*guard), std::move(*directory), *lock_name,
                                  {"Failed to open trusted device lock", "Failed to lock trusted devices"});
}

std::expected<std::vector<TrustedDevice>, std::string> read_trusted_devices(const std::filesystem::path& list_path,
                                                                          const PrivateDirectory& directory) {
  auto name = detail::last_normal_name(list_path);
  if (!name) return std::unexpected(std::string("Invalid trusted device file path"));
  auto state = stat_private_file_at(directory, *name);
  if (!state) return std::unexpected(std::move(state.error()));
  // No file yet means that nothing has been trusted so far, which is an empty list and not an
  // error.
  if (*state == PrivateFileState::Missing) return std::vector<TrustedDevice>{};
  if (*state == PrivateFileState::Unsafe) return std::unexpected(std::string("Trusted device file is unsafe"));

  auto fd = open_private_file_at(directory, *name, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected("Failed to open trusted device file: " + fd.error());
  // Asks the open descriptor, not the name, so size and mode belong to the file that is about to
  // be read.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_text());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTrustedFileBytes)
    return std::unexpected(std::string("Trusted device file exceeds its size limit"));
  // Reading reports a loosened mode rather than tightening it: the list is
  // the user's to repair.
  if ((st.st_mode & 077) != 0) return std::unexpected(std::string("Trusted device file has unsafe permissions"));
  // The spare byte reveals a file that grew after the size check: if the read fills it, the
  // content is over the limit. Without it, an oversized file would be cut off silently and parsed
  // as if complete.
  std::string bytes(kMaxTrustedFileBytes + 1, '\0');
  auto read = vorlith_platform::read_up_to(fd->get(), bytes);
  if (!read) return std::unexpected("Failed to read trusted device file: " + os_text(read.error()));
  if (*read > kMaxTrustedFileBytes) return std::unexpected(std::string("Trusted device file exceeds its size limit"));
  bytes.resize(*read);
  fd->reset();

  auto file = vorlith_core::record::from_text<TrustedFile>(bytes);
  if (!file) return std::unexpected(std::string("Trusted device file is corrupt"));
  if (file->version != 1) return std::unexpected(std::string("Unsupported trusted device file version"));
  if (file->devices.size() > kMaxTrustedDevices)
    return std::unexpected(std::string("Trusted device file exceeds its item limit"));
  // One invalid entry refuses the whole list. Skipping it here would make the next add write the
  // list back without it.
  for (const auto& device : file->devices)
    if (auto ok = validate_trusted_device(device); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(file->devices);
}

// Replaces the whole list. It takes no lock itself, so the caller must hold the one from
// lock_trusted_devices, from before its read until this returns. Count, entries and size are held
// to the reader's limits, so what is written can be read back.
std::expected<void, std::string> write_trusted_devices(const std::filesystem::path& list_path,
                                                       std::span<const TrustedDevice> devices,
                                                       const PrivateDirectory& directory) {
  auto parent = detail::parent_of(list_path);
  if (!parent) return std::unexpected(std::string("Invalid trusted device path"));
  if (auto ok = create_with_parents(*parent); !ok) return ok;
  if (devices.size() > kMaxTrustedDevices)
    return std::unexpected(std::string("Trusted device list exceeds its item limit"));
  for (const auto& device : devices)
    if (auto ok = validate_trusted_device(device); !ok) return ok;
  // The reader accepts version 1 and nothing else, so the two places have to change together.
  const std::string content = vorlith_core::record::to_pretty_text(
      TrustedFile{1, std::vector<TrustedDevice>(devices.begin(), devices.end())});
  if (content.size() > kMaxTrustedFileBytes)
    return std::unexpected(std::string("Trusted device list exceeds its size limit"));

  // Process 4120 would use ".companion-trusted-devices.4120.0.tmp" first and end the next name in
  // ".1.tmp".
  const std::string temp_name = ".companion-trusted-devices." + std::to_string(::getpid()) + "." +
                                std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  // O_EXCL makes an existing file of that name an error instead of reusing it. Mode 0600 sets none
  // of the 077 bits the reader rejects.
  auto temp = open_private_file_at(directory, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!temp) return std::unexpected("Failed to open trusted device temp file: " + temp.error());
  // A temporary file that could not be secured is left where it is: it may
  // not be ours to remove.
  if (auto ok = secure_private_file(directory, temp->get()); !ok) return ok;

  // Closes and removes the temporary file, then returns the given error. The result of the removal
  // is ignored so that it cannot hide the original cause.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    temp->reset();
    (void)unlink_private_file_at(directory, temp_name);
    return std::unexpected(std::move(text));
  };
  if (auto error = vorlith_platform::write_all(temp->get(), content)) return fail(os_text(error));
  // The content must reach the disk before the rename. Otherwise a power loss could leave the
  // final name pointing at an incomplete list.
  if (auto error = vorlith_platform::full_sync(temp->get())) return fail(os_text(error));
  if (auto ok = revalidate_private_directory(directory); !ok) return fail(std::move(ok.error()));
  auto name = detail::last_normal_name(list_path);
  if (!name) return fail("Invalid trusted device path");
  crash_point("trusted_devices.before_rename");
  if (auto ok = rename_private_file_at(directory, temp_name, *name); !ok) return fail(std::move(ok.error()));
  // The rename has happened, so a failure from here on is reported although the new list already
  // stands under its final name.
  auto installed = open_private_file_at(directory, *name, O_RDONLY | O_CLOEXEC, 0);
  if (!installed) return fail(std::move(installed.error()));
  if (auto ok = secure_private_file(directory, installed->get()); !ok) return fail(std::move(ok.error()));
  // The earlier sync covered the file's content. The rename changed the directory, which needs a
  // step of its own.
  if (auto ok = persist_private_directory(directory); !ok) return fail(std::move(ok.error()));
  return {};
}

std::expected<std::vector<TrustedDevice>, std::string> list_trusted_devices(const std::filesystem::path& directory,
                                                                          const ExpectedIdentity& expected) {
  const auto path = directory / kTrustedFileName;
  auto lock = lock_trusted_devices(path, expected);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return read_trusted_devices(path, lock->directory);
}

// Account and key must both match exactly: a key trusted for one account does not count for
// another, and the display name is not compared. A list that cannot be read gives an error, not
// false, so callers have to tell the two apart.
std::expected<bool, std::string> is_trusted_device(const std::filesystem::path& directory,
                                                   const ExpectedIdentity& expected, std::string_view account_user_id,
                                                   std::string_view public_key) {
  auto devices = list_trusted_devices(directory, expected);
  if (!devices) return std::unexpected(std::move(devices.error()));
  return std::any_of(devices->begin(), devices->end(), [&](const TrustedDevice& d) {
    return d.account_user_id == account_user_id && d.public_key == public_key;
  });
}

std::expected<void, std::string> add_trusted_device(const std::optional<std::filesystem::path>& directory,
                                                    const ExpectedIdentity& expected, const TrustedDevice& device) {
  if (!directory) return std::unexpected(std::string("Companion profile is not configured"));
  if (!expected) return std::unexpected(std::string("Companion profile identity is unavailable"));
  // Validated before the lock is taken, so bad input creates no directory and touches no file.
  if (auto ok = validate_trusted_device(device); !ok) return ok;
  const auto path = *directory / kTrustedFileName;
  auto lock = lock_trusted_devices(path, expected);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto devices = read_trusted_devices(path, lock->directory);
  if (!devices) return std::unexpected(std::move(devices.error()));
  // Adding a known device replaces its entry and moves it to the end: A, B, C plus a renamed A
  // gives B, C, A. Erasing first also lets a full list accept an update, while a new device on a
  // full list is refused by the write and the stored list stays as it was.
  std::erase_if(*devices, [&](const TrustedDevice& d) {
    return d.account_user_id == device.account_user_id && d.public_key == device.public_key;
  });
  devices->push_back(device);
  return write_trusted_devices(path, *devices, lock->directory);
}

// Must keep the same limit as the account check in validate_trusted_device, or an id accepted here
// could be refused when the device is stored.
bool is_account_user_id(std::string_view text) { return valid_metadata(text, 128); }

std::expected<void, std::string> validate_trusted_device(const TrustedDevice& device) {
  if (!valid_metadata(device.account_user_id, 128) || !valid_metadata(device.display_name, 256))
    return std::unexpected(std::string("Invalid trusted device metadata"));
  return validate_device_public_key(device.public_key);
}

std::expected<void, std::string> validate_device_public_key(std::string_view text) {
  // The strict decoder refuses padding, the standard alphabet and unused
  // bits that are not zero, so a text it accepts is the one encoding of its
  // bytes.
  auto bytes = vorlith_core::base64::decode_url(text);
  // 32 bytes are 256 bits, which take 43 characters without padding. Encoding the bytes again and
  // comparing keeps one spelling per key, which matters because is_trusted_device compares keys as
  // text.
  if (!bytes || bytes->size() != 32 || vorlith_core::base64::encode_url(*bytes) != text)
    return std::unexpected(std::string("Invalid device public key"));
  return {};
}

// The fixed extent of the span rules out other lengths by type, so the result has the form that
// validate_device_public_key accepts.
std::string encode_device_public_key(std::span<const std::uint8_t, 32> bytes) {
  return vorlith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vorlith_companion::trusted_devices
