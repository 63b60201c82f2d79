/*
 * Writes, copies, reads, locks and removes files of a profile, holding them at mode 0600 and
 * refusing a symbolic link at the target. Whole-file writes and copies go through
 * replace_private_file, which creates a uniquely named temporary beside the target;
 * publish_temporary then fills it, syncs it, renames it over the target and syncs the directory,
 * so a reader finds the old content or the new, not a mixture. Removing and opening existing files
 * share prepare_existing for their checks. The temporary's name format is shared knowledge:
 * is_private_temporary_name must keep matching what replace_private_file formats.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "profile/private_counter.hpp"
#include "profile/sys.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ errors

ProfileStoreError ProfileStoreError::of(Kind kind) {
  ProfileStoreError e;
  e.kind = kind;
  return e;
}
ProfileStoreError ProfileStoreError::too_large(std::uint64_t limit, std::uint64_t size) {
  ProfileStoreError e;
  e.kind = Kind::TooLarge;
  e.limit = limit;
  e.size = size;
  return e;
}
ProfileStoreError ProfileStoreError::from(ProfileError error) {
  ProfileStoreError e;
  e.kind = Kind::Profile;
  e.profile = std::move(error);
  return e;
}
ProfileStoreError ProfileStoreError::io_errno(int error_number) {
  ProfileStoreError e;
  e.kind = Kind::Io;
  e.io = SystemError::from_errno(error_number);
  return e;
}
ProfileStoreError ProfileStoreError::parse(vorlith_core::json::Error error) {
  ProfileStoreError e;
  e.kind = Kind::Parse;
  e.json = std::move(error);
  return e;
}
ProfileStoreError ProfileStoreError::serialize(vorlith_core::json::Error error) {
  ProfileStoreError e;
  e.kind = Kind::Serialize;
  e.json = std::move(error);
  return e;
}

// `of` sets nothing but the kind, so `profile` and `json` may be unset here; the text is then
// empty instead of an unset optional being read.
std::string ProfileStoreError::describe() const {
  switch (kind) {
    case Kind::LockNotOwned: return "runtime lock is not owned by this profile";
    case Kind::InvalidDocumentName: return "invalid document name";
    case Kind::NameAttemptsExhausted: return "no free document name is left";
    case Kind::TooManyEntries: return "too many directory entries";
    case Kind::TooLarge: return fmt::format("document of {} bytes exceeds the limit of {} bytes", size, limit);
    case Kind::Profile: return profile ? profile->display() : std::string();
    case Kind::Io: return io.display();
    case Kind::Serialize: return json ? json->display() : std::string();
    case Kind::Parse: return json ? json->display() : std::string();
    case Kind::InvalidDeviceId: return "invalid device id";
  }
  return {};
}

// ----------------------------------------------------------- the counter

namespace detail {
std::atomic<std::uint64_t>& private_temporary_counter() {
  // A function-local static is initialized once, on first use and thread-safely, so callers in
  // other sources do not depend on initialization order.
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}
}  // namespace detail

// --------------------------------------------------------------- helpers

namespace {

// The directory that holds `relative`: the profile root for a single name,
// else its parent made private on the way.
ProfileResult<fs::path> parent_directory_of(const ProfileLayout& layout, std::string_view relative) {
  auto parent = parent_path(relative);
  // `a.json` has an empty parent and lands in the root; `docs/a.json` has the parent `docs`, which
  // is ensured before use.
  if (!parent || parent->empty()) return layout.profile_root();
  return ensure_profile_subdirectory(layout, *parent);
}

// Steps shared by removal and opening: the path rule, the layout, the
// parent directory, then the link check of the target.
ProfileResult<std::pair<fs::path, fs::path>> prepare_existing(const ProfileLayout& layout, std::string_view relative,
                                                             std::string_view label) {
  // The text check comes first, so a refused path causes no file system work.
  auto checked = validate_profile_relative_path(relative);
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(ok.error());
  auto directory = parent_directory_of(layout, relative);
  if (!directory) return std::unexpected(directory.error());
  fs::path target = layout.profile_root() / *checked;
  // The answer can be outdated by the time the caller acts. The later open therefore passes
  // O_NOFOLLOW too, and unlink takes away a link itself, not what it points to.
  if (auto ok = reject_symlink(target, label); !ok) return std::unexpected(ok.error());
  return std::pair{std::move(target), std::move(*directory)};
}

}  // namespace

// ----------------------------------------------------------------- writes

namespace {
// Decimal digits without a leading zero (the form the writer produces).
std::optional<std::uint64_t> plain_decimal(std::string_view digits) {
  // Twenty digits is the length of the largest 64-bit value; a larger number of the same length is
  // refused by from_chars as out of range. `0` passes, `007` does not.
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit without an error, so `12a` is caught only by comparing
  // the end pointer.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}
}  // namespace

// Parses from the right, because the file name may itself contain dots: `.notes.json.tmp.412.7`
// gives the counter 7, then the process 412, then `.notes.json.tmp`, which leaves `notes.json`.
// `pid` may be null and is written only when the whole name matches.
bool is_private_temporary_name(std::string_view name, long* pid) {
  constexpr std::string_view kMarker = ".tmp";
  auto counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !plain_decimal(name.substr(counter_dot + 1))) return false;
  std::string_view rest = name.substr(0, counter_dot);
  auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return false;
  auto process = plain_decimal(rest.substr(pid_dot + 1));
  // The upper bound also keeps the later cast to long free of loss.
  if (!process || *process == 0 || *process > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return false;
  rest = rest.substr(0, pid_dot);
  // The length must exceed five, the leading dot plus `.tmp`, so that at least one character of a
  // file name remains; `..tmp` is refused.
  if (rest.size() <= 1 + kMarker.size() || rest.front() != '.' || !rest.ends_with(kMarker)) return false;
  std::string_view file = rest.substr(1, rest.size() - 1 - kMarker.size());
  // replace_private_file takes only a normal UTF-8 component as file name, so these forms cannot
  // come from it.
  if (file == "." || file == ".." || file.find('/') != std::string_view::npos || !is_utf8(file)) return false;
  if (pid) *pid = static_cast<long>(*process);
  return true;
}

ProfileError temporary_name_budget_error(const fs::path& directory) {
  return ProfileError::io(labels::kCreatePrivateTemporaryFile, directory,
                          SystemError::made(std::errc::file_exists, "temporary name budget exhausted"));
}

// Works on the descriptor, so the file that was opened is changed even if the path now names
// another. It is needed after an open with mode 0600 as well: that mode is reduced by the umask
// and has no effect on a file that already existed.
ProfileResult<void> harden_private_file(int fd, const fs::path& path) {
  if (sys::retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0)
    return std::unexpected(ProfileError::io_errno(labels::kHardenPrivateFile, path, errno));
  return {};
}

// A rename or an unlink changes the directory, not the file; until the directory is synced, a
// crash may bring the former entry back.
ProfileResult<void> sync_private_directory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateDirectoryForSync, directory, errno));
  if (auto ec = vorlith_platform::full_sync(fd.get()))
    return std::unexpected(ProfileError::io_errno(labels::kSyncPrivateDirectory, directory, ec.value()));
  return {};
}

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::mutex& before_publish_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const fs::path&)>& before_publish_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}
void run_before_publish_hook(const fs::path& temporary) {
  // The hook is copied under the mutex and called after it is released, so a hook that calls
  // set_before_publish_hook does not deadlock.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(before_publish_mutex());
    hook = before_publish_hook();
  }
  if (hook) hook(temporary);
}
#endif

// Writes the temporary's content through its descriptor; errors carry the
// "write private temporary file" label at the temporary.
using FillTemporary = std::function<ProfileResult<void>(int fd, const fs::path& temporary)>;

// Takes over the descriptor but does not remove the temporary on failure; that is left to the
// caller. An error does not prove that the target is unchanged: if only the final directory sync
// fails, the new content is already in place.
ProfileResult<void> publish_temporary(const fs::path& temporary, UniqueFd fd, const FillTemporary& fill,
                                      const fs::path& target, const fs::path& directory) {
  // The descriptor can come from outside through write_private_temp_file, so its position is not
  // assumed to be zero.
  if (::lseek(fd.get(), 0, SEEK_SET) == -1)
    return std::unexpected(ProfileError::io_errno(labels::kSeekPrivateTemporaryFile, temporary, errno));
  if (auto ok = fill(fd.get(), temporary); !ok) return ok;
  // Must precede the rename: otherwise a crash could leave the target's name on content that never
  // reached the disk.
  if (auto ec = vorlith_platform::full_sync(fd.get()))
    return std::unexpected(ProfileError::io_errno(labels::kSyncPrivateTemporaryFile, temporary, ec.value()));
  fd.reset();
#if defined(VORLITH_TEST_SEAMS)
  run_before_publish_hook(temporary);
#endif
  // rename replaces an existing target in one step, which requires both paths to be on the same
  // file system; replace_private_file ensures this by creating the temporary in the target's
  // directory.
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(ProfileError::io_errno(labels::kPublishPrivateFile, target, errno));
  return sync_private_directory(directory);
}

ProfileResult<void> write_payload(int fd, const fs::path& temporary, std::string_view payload) {
  // -1 means that a write transferred nothing and there is no error number to report, so an error
  // is made up for it; other non-zero values are error numbers.
  if (int e = sys::write_all(fd, payload); e != 0) {
    auto error = e == -1 ? SystemError::made(std::errc::io_error, "failed to write whole buffer")
                         : SystemError::from_errno(e);
    return std::unexpected(ProfileError::io(labels::kWritePrivateTemporaryFile, temporary, std::move(error)));
  }
  return {};
}

// On failure the temporary is unlinked, and until the rename the old target stays as it was.
// `fill` runs at most once, on a new, empty file.
ProfileResult<void> replace_private_file(const ProfileLayout& layout, std::string_view relative,
                                         const FillTemporary& fill) {
  auto checked = validate_profile_relative_path(relative);
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return ok;
  auto directory = parent_directory_of(layout, relative);
  if (!directory) return std::unexpected(directory.error());
  fs::path target = layout.profile_root() / *checked;
  if (auto ok = reject_symlink(target, labels::kReplacePrivateFile); !ok) return ok;

  // The last component becomes part of the temporary's name, so `.` and `..` are refused, as is
  // text that is not UTF-8.
  auto parts = split_components(relative);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal || !is_utf8(parts.back().text))
    return std::unexpected(ProfileError::invalid_relative_path());
  std::string_view file_name = parts.back().text;

  fs::path temporary;
  UniqueFd fd;
  const auto pid = ::getpid();
  // Only EEXIST leads to another round, with a fresh counter value; other errors end the write at
  // once. A collision can come from a leftover of an earlier process that had the same pid.
  for (unsigned attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
    // Relaxed order is enough: fetch_add gives concurrent callers different values, and no other
    // data is handed over through the counter.
    auto counter = detail::private_temporary_counter().fetch_add(1, std::memory_order_relaxed);
    temporary = *directory / fmt::format(".{}.tmp.{}.{}", file_name, pid, counter);
    // O_EXCL makes the open fail if the name exists in whatever form, a link included, so a file
    // made by someone else is never written to.
    fd.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
      return std::unexpected(ProfileError::io_errno(labels::kCreatePrivateTemporaryFile, temporary, errno));
  }
  if (!fd) return std::unexpected(temporary_name_budget_error(*directory));

  if (auto ok = harden_private_file(fd.get(), temporary); !ok) {
    // publish_temporary has not taken the descriptor yet, so it is closed here before the name is
    // removed.
    fd.reset();
    ::unlink(temporary.c_str());
    return ok;
  }
  if (auto ok = publish_temporary(temporary, std::move(fd), fill, target, *directory); !ok) {
    // After a failed directory sync the rename already moved the temporary
    // and this finds nothing.
    ::unlink(temporary.c_str());
    return ok;
  }
  return {};
}

}  // namespace

// For a caller that has created the temporary itself. On failure the file may remain under its
// temporary name, and removing it is up to that caller. `directory` must be the one holding
// `target`, since it is what gets synced after the rename.
ProfileResult<void> write_private_temp_file(const fs::path& temporary, UniqueFd fd, std::string_view payload,
                                            const fs::path& target, const fs::path& directory) {
  return publish_temporary(
      temporary, std::move(fd), [&](int out, const fs::path& path) { return write_payload(out, path, payload); },
      target, directory);
}

ProfileResult<void> write_private_file(const ProfileLayout& layout, std::string_view relative,
                                       std::string_view payload) {
  return replace_private_file(
      layout, relative, [&](int out, const fs::path& path) { return write_payload(out, path, payload); });
}

// `source` stays open and belongs to the caller. pread takes explicit offsets, so the copy starts
// at byte 0 wherever the descriptor stands and leaves its position alone.
ProfileResult<void> copy_private_file(const ProfileLayout& layout, std::string_view relative, int source) {
  return replace_private_file(layout, relative, [&](int out, const fs::path& temporary) -> ProfileResult<void> {
    std::string chunk(64 * 1024, '\0');
    for (off_t offset = 0;;) {
      auto n = sys::retry_eintr([&] { return ::pread(source, chunk.data(), chunk.size(), offset); });
      if (n < 0) return std::unexpected(ProfileError::io_errno(labels::kWritePrivateTemporaryFile, temporary, errno));
      // Only a count of zero ends the copy; a short read is written and followed by another. A
      // source of 100000 bytes is normally read as 65536, 34464 and 0, and an empty one gives an
      // empty target.
      if (n == 0) return {};
      if (auto ok = write_payload(out, temporary, std::string_view(chunk.data(), static_cast<std::size_t>(n))); !ok)
        return ok;
      offset += n;
    }
  });
}

#if defined(VORLITH_TEST_SEAMS)
// Replaces the previous hook; passing an empty function turns it off.
void test_seams::set_before_publish_hook(std::function<void(const fs::path& temporary)> hook) {
  std::lock_guard lock(before_publish_mutex());
  before_publish_hook() = std::move(hook);
}
#endif

// ------------------------------------------------------------ lock files

ProfileResult<UniqueFd> open_private_lock_path(const fs::path& path) {
  // Opens or creates the file without truncating it, so what it holds survives. No lock is taken
  // here.
  if (auto ok = reject_symlink(path, labels::kOpenPrivateFile); !ok) return std::unexpected(ok.error());
  // Non-blocking for the open only: a FIFO in its place must not stall it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateFile, path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ProfileError::io_errno(labels::kInspectPrivateFile, path, errno));
  // The type is read from the open descriptor, so the file checked is the one returned, whatever
  // happens to the path meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ProfileError::unsafe_path(labels::kOpenPrivateFile, path));
  if (int e = sys::clear_nonblocking(fd.get()); e != 0)
    return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateFile, path, e));
  if (auto ok = harden_private_file(fd.get(), path); !ok) return std::unexpected(ok.error());
  return fd;
}

ProfileResult<UniqueFd> open_private_lock_file(const ProfileLayout& layout, std::string_view relative) {
  auto checked = validate_profile_relative_path(relative);
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(ok.error());
  // The parent must be ensured first, as open_private_lock_path creates the file but no directory.
  auto directory = parent_directory_of(layout, relative);
  if (!directory) return std::unexpected(directory.error());
  return open_private_lock_path(layout.profile_root() / *checked);
}

// ------------------------------------------------------- remove and read

ProfileResult<bool> remove_private_file(const ProfileLayout& layout, std::string_view relative) {
  auto prepared = prepare_existing(layout, relative, labels::kRemovePrivateFile);
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [target, directory] = *prepared;
  if (::unlink(target.c_str()) != 0) {
    // A missing file is a normal outcome: false says that there was nothing to remove.
    if (errno == ENOENT) return false;
    return std::unexpected(ProfileError::io_errno(labels::kRemovePrivateFile, target, errno));
  }
  // If this sync fails, an error is returned although the entry is already gone, so a repeated
  // call would then yield false.
  if (auto ok = sync_private_directory(directory); !ok) return std::unexpected(ok.error());
  return true;
}

// Three outcomes: an error, an empty optional when the file does not exist, or an open read-only
// descriptor. Opening also sets the file's mode to 0600, so even a read can change its
// permissions.
ProfileResult<std::optional<UniqueFd>> open_existing_private_file(const ProfileLayout& layout,
                                                                   std::string_view relative) {
  auto prepared = prepare_existing(layout, relative, labels::kOpenExistingPrivateFile);
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path& target = prepared->first;
  // Non-blocking, so that a FIFO planted at the path cannot stall the open
  // before the type check below refuses it.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return std::unexpected(ProfileError::io_errno(labels::kOpenExistingPrivateFile, target, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(ProfileError::io_errno(labels::kInspectExistingPrivateFile, target, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ProfileError::unsafe_path(labels::kOpenExistingPrivateFile, target));
  if (int e = sys::clear_nonblocking(fd.get()); e != 0)
    return std::unexpected(ProfileError::io_errno(labels::kOpenExistingPrivateFile, target, e));
  if (auto ok = harden_private_file(fd.get(), target); !ok) return std::unexpected(ok.error());
  return std::optional<UniqueFd>(std::move(fd));
}

// A missing file gives an empty optional, an empty file an empty string. The limit is inclusive: a
// file of exactly `limit` bytes is returned.
StoreResult<std::optional<std::string>> read_private_file(const ProfileLayout& layout, std::string_view relative,
                                                         std::uint64_t limit) {
  auto opened = open_existing_private_file(layout, relative);
  if (!opened) return std::unexpected(ProfileStoreError::from(std::move(opened.error())));
  if (!*opened) return std::optional<std::string>{};
  UniqueFd fd = std::move(**opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ProfileStoreError::io_errno(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses by the reported size before memory is reserved for the content.
  if (size > limit) return std::unexpected(ProfileStoreError::too_large(limit, size));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size) + 1);
  // One byte beyond the limit is allowed in, to notice a file that grew after fstat. With a limit
  // of 10, a file that grows from 10 to 12 bytes yields 11 and is refused below; the error then
  // names 11, the bytes read, not the full size.
  if (int e = sys::read_up_to(fd.get(), bytes, limit + 1); e != 0)
    return std::unexpected(ProfileStoreError::io_errno(e));
  fd.reset();
  if (bytes.size() > limit) return std::unexpected(ProfileStoreError::too_large(limit, bytes.size()));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vorlith_persistence::profile
