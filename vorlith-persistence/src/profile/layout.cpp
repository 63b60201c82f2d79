/*
 * Works out where a profile's files live, checks the ids and paths that lead there, and creates
 * the directories with mode 0700. A ProfileLayout holds the data root and profile root, and
 * ensure_profile_layout walks from the first down to the second, passing each directory through
 * ensure_private_directory. While a DirectoryCheckScope is alive, directories that already passed
 * are remembered and not checked on disk again. Apart from any layout, one process-wide slot holds
 * a data root for logging; it must be set before logs_dir or append_routing_log can produce
 * anything.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/profile/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "profile/sys.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

namespace fs = std::filesystem;

// ----------------------------------------------------------------- errors

SystemError SystemError::from_errno(int error_number) {
  return SystemError{std::error_code(error_number, std::system_category()), {}};
}

SystemError SystemError::made(std::errc kind, std::string message) {
  return SystemError{std::make_error_code(kind), std::move(message)};
}

// An explicit message wins. Errors from from_errno have none, so they show the system's text and
// number, such as "No such file or directory (os error 2)" for ENOENT.
std::string SystemError::display() const {
  if (!message.empty()) return message;
  return fmt::format("{} (os error {})", code.message(), code.value());
}

ProfileError ProfileError::invalid_data_root(std::string_view reason) {
  ProfileError e;
  e.kind = Kind::InvalidDataRoot;
  e.reason = reason;
  return e;
}
ProfileError ProfileError::invalid_profile_id() {
  ProfileError e;
  e.kind = Kind::InvalidProfileId;
  return e;
}
ProfileError ProfileError::invalid_relative_path() {
  ProfileError e;
  e.kind = Kind::InvalidRelativePath;
  return e;
}
ProfileError ProfileError::already_locked(fs::path path) {
  ProfileError e;
  e.kind = Kind::AlreadyLocked;
  e.path = std::move(path);
  return e;
}
ProfileError ProfileError::unsafe_path(std::string_view label, fs::path path) {
  ProfileError e;
  e.kind = Kind::UnsafePath;
  e.label = label;
  e.path = std::move(path);
  return e;
}
ProfileError ProfileError::io(std::string_view label, fs::path path, SystemError error) {
  ProfileError e;
  e.kind = Kind::Io;
  e.label = label;
  e.path = std::move(path);
  e.error = std::move(error);
  return e;
}
ProfileError ProfileError::io_errno(std::string_view label, fs::path path, int error_number) {
  return io(label, std::move(path), SystemError::from_errno(error_number));
}

std::string ProfileError::display() const {
  switch (kind) {
    case Kind::InvalidDataRoot: return fmt::format("invalid data root: {}", reason);
    case Kind::InvalidProfileId: return "invalid isolated profile id";
    case Kind::InvalidRelativePath: return "invalid profile-relative path";
    case Kind::AlreadyLocked: return fmt::format("profile is already locked: {}", utf8_lossy(path.native()));
    case Kind::UnsafePath: return fmt::format("{} rejected unsafe path: {}", label, utf8_lossy(path.native()));
    case Kind::Io: return fmt::format("{} at {}: {}", label, utf8_lossy(path.native()), error.display());
  }
  return {};
}

// ----------------------------------------------------------------- layout

ProfileLayout ProfileLayout::primary(fs::path data_root) {
  // Copied first because data_root is moved from in the next statement. A primary profile lives
  // directly in the data root and has no id.
  fs::path profile_root = data_root;
  return ProfileLayout(std::move(data_root), std::move(profile_root), std::nullopt);
}

// The id is validated before it is joined, so it adds exactly one path component: /srv/app/data
// with "work-1" gives /srv/app/data/profiles/work-1.
ProfileResult<ProfileLayout> ProfileLayout::isolated(fs::path data_root, std::string_view profile_id) {
  if (auto ok = validate_profile_id(profile_id); !ok) return std::unexpected(ok.error());
  fs::path profile_root = data_root / "profiles" / std::string(profile_id);
  return ProfileLayout(std::move(data_root), std::move(profile_root), std::string(profile_id));
}

ProfileResult<fs::path> ProfileLayout::session_db_path() const {
  auto relative = validate_profile_relative_path("sessions.db");
  if (!relative) return std::unexpected(relative.error());
  return profile_root_ / *relative;
}

namespace {
// Written out as ranges so that the locale cannot widen the set, and bytes above 127 are simply
// refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// Accepts 1 to 64 bytes that start with a letter or digit. "a_b-1" passes, while "-x", ".." and
// anything with a slash fail, which keeps an id usable as a single directory name.
ProfileResult<void> validate_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !ascii_alnum(id.front())) return std::unexpected(ProfileError::invalid_profile_id());
  for (char c : id)
    if (!ascii_alnum(c) && c != '_' && c != '-') return std::unexpected(ProfileError::invalid_profile_id());
  return {};
}

// Works on the text alone: symlinks are not resolved and nothing has to exist. "/a/./b/../c" grows
// to "/a/b", drops back to "/a" and ends as "/a/c". The names counter tracks how many names the
// result currently holds, so a ".." with nothing left to remove is an error instead of being
// ignored.
ProfileResult<fs::path> normalize_absolute_path(const fs::path& path) {
  std::string result;
  std::size_t names = 0;
  for (const auto& c : split_components(path.native())) {
    switch (c.kind) {
      case ComponentKind::Root: result.assign(1, '/'); break;
      case ComponentKind::CurrentDir: break;
      case ComponentKind::Normal:
        if (!result.empty() && result.back() != '/') result.push_back('/');
        result.append(c.text);
        ++names;
        break;
      case ComponentKind::ParentDir: {
        if (names == 0) return std::unexpected(ProfileError::invalid_data_root(kTraversesAboveRoot));
        auto cut = result.rfind('/');
        // Removes the last name with its slash but keeps a leading root slash: "/a/b" is cut at 2
        // and becomes "/a", "/a" is cut at 0 and becomes "/", and a lone "a" becomes empty.
        result.erase(cut == std::string::npos ? 0 : (cut == 0 ? 1 : cut));
        --names;
        break;
      }
    }
  }
  return fs::path(result);
}

ProfileResult<fs::path> validate_data_root(std::string_view text) {
  // System calls stop reading a path at the first NUL, so a longer text would be checked here than
  // the one later used.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ProfileError::invalid_data_root("path contains NUL"));
  if (text.empty() || text.front() != '/')
    return std::unexpected(ProfileError::invalid_data_root("path must be absolute"));
  auto normalized = normalize_absolute_path(fs::path(std::string(text)));
  if (!normalized) return normalized;
  std::size_t names = 0;
  for (const auto& c : split_components(normalized->native()))
    if (c.kind == ComponentKind::Normal) ++names;
  // Counted after normalizing, so "/a/b/c/.." has two names and is refused, while "/home/u/app"
  // has three and passes.
  if (names < 3) return std::unexpected(ProfileError::invalid_data_root("path is a dangerous or overly broad root"));
  return normalized;
}

// Any ".." component fails, so joining the result to a profile root cannot climb out of it through
// the text. Up to 4096 bytes are allowed, and the text is returned unchanged.
ProfileResult<fs::path> validate_profile_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos || text.size() > 4096)
    return std::unexpected(ProfileError::invalid_relative_path());
  for (const auto& c : split_components(text))
    if (c.kind != ComponentKind::Normal) return std::unexpected(ProfileError::invalid_relative_path());
  return fs::path(std::string(text));
}

ProfileResult<void> reject_symlink(const fs::path& path, std::string_view label) {
  struct stat st {};
  // lstat examines the link itself instead of its target. A missing path is accepted, since
  // ensure_private_directory calls this just before creating the directory.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(ProfileError::io_errno(label, path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(ProfileError::unsafe_path(label, path));
  return {};
}

namespace {
// An existing private directory is confirmed with one open and one fstat;
// anything else (missing, a link, not a directory) takes the full path
// below, which makes it or reports exactly why it cannot.
bool existing_private_directory(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the last component is a symlink. The mode is then read and
  // changed through this descriptor, so both steps act on the same directory even if the path is
  // swapped meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask includes the setuid, setgid and sticky bits, so 02700 does not count as 0700. If the
  // fchmod below fails, the caller goes on to the slow path, which can report the error.
  if ((st.st_mode & 07777) == 0700) return true;
  return sys::retry_eintr([&] { return ::fchmod(fd.get(), 0700); }) == 0;
}
}  // namespace

ProfileResult<void> ensure_private_directory(const fs::path& path) {
  if (existing_private_directory(path)) return {};
  if (auto ok = reject_symlink(path, labels::kCreatePrivateDirectory); !ok) return ok;
  if (int e = sys::make_directories(path.native(), 0700); e != 0)
    return std::unexpected(ProfileError::io_errno(labels::kCreatePrivateDirectory, path, e));
  // The path may have changed since the symlink check, so it is opened again without following
  // links and judged by what the descriptor refers to.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateDirectory, path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(ProfileError::io_errno(labels::kInspectPrivateDirectory, path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ProfileError::unsafe_path(labels::kCreatePrivateDirectory, path));
  // Only a directory that is not already 0700 is changed: a redundant
  // fchmod still dirties the inode, which the next directory sync pays for.
  if ((st.st_mode & 07777) != 0700 && sys::retry_eintr([&] { return ::fchmod(fd.get(), 0700); }) != 0)
    return std::unexpected(ProfileError::io_errno(labels::kHardenPrivateDirectory, path, errno));
  return {};
}

// ------------------------------------------------ directory check scope

struct ProfileLayout::CheckedDirectories {
  std::mutex mutex;
  int scopes = 0;
  std::vector<std::string> paths;
};

ProfileLayout::ProfileLayout(fs::path data_root, fs::path profile_root, std::optional<std::string> profile_id)
    : data_root_(std::move(data_root)),
      profile_root_(std::move(profile_root)),
      profile_id_(std::move(profile_id)),
      checked_(std::make_shared<CheckedDirectories>()) {}

ProfileLayout::DirectoryCheckScope::DirectoryCheckScope(std::shared_ptr<CheckedDirectories> checked)
    : checked_(std::move(checked)) {
  std::lock_guard lock(checked_->mutex);
  ++checked_->scopes;
}

ProfileLayout::DirectoryCheckScope::~DirectoryCheckScope() {
  std::lock_guard lock(checked_->mutex);
  // Scopes may overlap. With two alive, ending one leaves a count of 1 and keeps the list; ending
  // the second clears it, and later calls look at the disk again.
  if (--checked_->scopes == 0) checked_->paths.clear();
}

// The caller must keep the returned object, because the remembering lasts only as long as it
// lives.
ProfileLayout::DirectoryCheckScope ProfileLayout::check_directories_once() const {
  return DirectoryCheckScope(checked_);
}

ProfileResult<void> ensure_private_directory(const ProfileLayout& layout, const fs::path& path) {
  auto& checked = *layout.checked_;
  {
    // The lock is not held during the file system calls, so two threads may check the same
    // directory at once and both record it; the duplicate only lengthens the list. Paths are
    // compared as exact text, so another spelling of the same directory is checked separately.
    std::lock_guard lock(checked.mutex);
    if (checked.scopes > 0 && std::find(checked.paths.begin(), checked.paths.end(), path.native()) !=
                                  checked.paths.end())
      return {};
  }
  if (auto ok = ensure_private_directory(path); !ok) return ok;
  std::lock_guard lock(checked.mutex);
  // Tested again because the last scope may have ended during the check, and nothing may be
  // recorded without one. A failed directory returned earlier, so it is retried next time.
  if (checked.scopes > 0) checked.paths.push_back(path.native());
  return {};
}

// Parents come first. For a primary profile both roots are the same path, so one check is enough;
// an isolated one also needs "profiles" and its own directory made private.
ProfileResult<void> ensure_profile_layout(const ProfileLayout& layout) {
  if (auto ok = ensure_private_directory(layout, layout.data_root()); !ok) return ok;
  if (layout.profile_id()) {
    if (auto ok = ensure_private_directory(layout, layout.data_root() / "profiles"); !ok) return ok;
    if (auto ok = ensure_private_directory(layout, layout.profile_root()); !ok) return ok;
  }
  return {};
}

ProfileResult<fs::path> ensure_profile_subdirectory(const ProfileLayout& layout, std::string_view relative) {
  auto checked = validate_profile_relative_path(relative);
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(ok.error());
  fs::path current = layout.profile_root();
  for (const auto& c : split_components(relative)) {
    // The relative-path rule admits plain names only.
    if (c.kind != ComponentKind::Normal) std::terminate();
    // Each level is checked in turn, because ensure_private_directory inspects only the last
    // component of its path. For "a/b" that means a and then a/b, so a symlink at a is refused
    // too.
    current /= std::string(c.text);
    if (auto ok = ensure_private_directory(layout, current); !ok) return std::unexpected(ok.error());
  }
  return current;
}

// ----------------------------------------------------- process data root

namespace {
// Readers share the mutex and writers hold it alone. Once poisoned is set, process_data_root
// reports the root as not configured and set_process_data_root refuses new values.
struct DataRootSlot {
  std::shared_mutex mutex;
  std::optional<std::string> value;
  bool poisoned = false;
};

DataRootSlot& data_root_slot() {
  static DataRootSlot slot;
  return slot;
}
}  // namespace

std::expected<void, std::string> set_process_data_root(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("Process data root must be an absolute path"));
  std::string text(path);
  // Mode 0777 leaves the permissions to the process umask, unlike the 0700 profile directories.
  if (int e = sys::make_directories(text, 0777); e != 0)
    return std::unexpected(fmt::format("Failed to create data root: {}", SystemError::from_errno(e).display()));
  struct stat st {};
  // lstat does not follow a final symlink, so a link to a directory fails the test below. All disk
  // work is done before the slot is locked, so readers never wait for it.
  if (::lstat(text.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Failed to inspect data root: {}", SystemError::from_errno(errno).display()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Process data root must be a real directory"));
  auto& slot = data_root_slot();
  std::unique_lock lock(slot.mutex);
  if (slot.poisoned) return std::unexpected(std::string("Process data root lock is poisoned"));
  try {
    slot.value = std::move(text);
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
  return {};
}

// Returns a copy made under the shared lock, so a later change of root does not affect a path
// already handed out.
std::expected<fs::path, std::string> process_data_root() {
  auto& slot = data_root_slot();
  std::shared_lock lock(slot.mutex);
  if (slot.poisoned || !slot.value) return std::unexpected(std::string("Electron Host data root is not configured"));
  return fs::path(*slot.value);
}

#if defined(VORLITH_TEST_SEAMS)
void reset_process_data_root_for_tests() {
  auto& slot = data_root_slot();
  std::unique_lock lock(slot.mutex);
  slot.value.reset();
  slot.poisoned = false;
}
#endif

// The root is looked up on each call and not cached, so logs follow a data root that is set again
// later.
std::expected<fs::path, std::string> logs_dir() {
  auto root = process_data_root();
  if (!root) return std::unexpected(root.error());
  fs::path dir = *root / "logs";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return dir;
  if (int e = sys::make_directories(dir.native(), 0777); e != 0)
    return std::unexpected(fmt::format("Failed to create log dir: {}", SystemError::from_errno(e).display()));
  return dir;
}

namespace routing {
// Logging is best effort: a missing root, a failed open or a failed write is dropped without
// telling the caller. The line must not contain a newline of its own, or it would span several
// records.
void append_routing_log(std::string_view line) {
  auto dir = logs_dir();
  if (!dir) return;
  fs::path file = *dir / "routing.jsonl";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  // Line and newline are joined so they can go out in one write. With O_APPEND each write lands at
  // the current end of the file, whereas writing them separately would let another writer's text
  // slip in between.
  std::string buffer(line);
  buffer.push_back('\n');
  (void)sys::write_all(fd.get(), buffer);
}
}  // namespace routing

}  // namespace vorlith_persistence::profile
