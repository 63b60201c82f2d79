#include "vorlith_persistence/profile/private_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace vorlith_persistence::profile {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// The entry's type without following a link; DT_UNKNOWN asks the file system.
unsigned char entry_type(DIR* stream, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(::dirfd(stream), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

}  // namespace

StoreResult<void> for_each_private_directory_entry(const ProfileLayout& layout, std::string_view relative,
                                                   const std::function<void(std::string_view name)>& visit) {
  auto directory = ensure_profile_subdirectory(layout, relative);
  if (!directory) return std::unexpected(ProfileStoreError::from(std::move(directory.error())));
  // A link planted in place of the directory after it was ensured is
  // refused here rather than followed out of the profile.
  UniqueFd fd(::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        ProfileStoreError::from(ProfileError::io_errno(labels::kOpenPrivateDirectory, *directory, errno)));
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return std::unexpected(ProfileStoreError::io_errno(errno));
  fd.release();  // the stream owns it now
  DirStream stream(raw);

  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(raw);
    if (!entry) {
      if (errno != 0) return std::unexpected(ProfileStoreError::io_errno(errno));
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A killed writer's temporary is removed at the next handshake; until
    // then it must not push the documents out of the listing.
    if (is_private_temporary_name(name) && entry_type(raw, *entry) == DT_REG) continue;
    if (++seen > kPrivateDirectoryEntryLimit)
      return std::unexpected(ProfileStoreError::of(ProfileStoreError::Kind::TooManyEntries));
    visit(name);
  }
}

namespace {

struct Sweep {
  pid_t self = ::getpid();
  std::size_t removed = 0;
};

// One directory, opened below `parent` without following a link, then its
// subdirectories in turn.
ProfileResult<void> sweep_directory(int parent, const std::string& name, const std::filesystem::path& path,
                                    bool skip_profiles, Sweep& sweep) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link (or an entry that vanished) is not a directory of this profile.
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return {};
    return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateDirectory, path, errno));
  }
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateDirectory, path, errno));
  fd.release();
  DirStream stream(raw);

  // Collected first: unlinking while the stream is read may skip entries.
  std::vector<std::string> stale;
  std::vector<std::string> directories;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(raw);
    if (!entry) {
      if (errno != 0) return std::unexpected(ProfileError::io_errno(labels::kInspectPrivateDirectory, path, errno));
      break;
    }
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    auto type = entry_type(raw, *entry);
    long pid = 0;
    if (type == DT_DIR) {
      if (!(skip_profiles && entry_name == "profiles")) directories.emplace_back(entry_name);
    } else if (type == DT_REG && is_private_temporary_name(entry_name, &pid) && pid != sweep.self) {
      stale.emplace_back(entry_name);
    }
  }
  for (const auto& file : stale) {
    // Checked again at the moment of removal: only a regular file goes.
    struct stat st {};
    if (::fstatat(::dirfd(raw), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(raw), file.c_str(), 0) == 0) {
      ++sweep.removed;
    } else if (errno != ENOENT) {
      return std::unexpected(ProfileError::io_errno(labels::kRemovePrivateFile, path / file, errno));
    }
  }
  for (const auto& directory : directories)
    if (auto ok = sweep_directory(::dirfd(raw), directory, path / directory, false, sweep); !ok) return ok;
  return {};
}

}  // namespace

StoreResult<std::size_t> remove_stale_private_temporaries(const ProfileLayout& layout,
                                                          const SharedRuntimeLock& lock) {
  if (auto owned = verify_profile_lock_owner(layout, lock); !owned) return std::unexpected(std::move(owned.error()));
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(ProfileStoreError::from(ok.error()));
  Sweep sweep;
  const auto& root = layout.profile_root();
  if (auto ok = sweep_directory(AT_FDCWD, root.native(), root, !layout.profile_id().has_value(), sweep); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return sweep.removed;
}

}  // namespace vorlith_persistence::profile
