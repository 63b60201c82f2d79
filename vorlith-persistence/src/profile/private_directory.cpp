#include "vorlith_persistence/profile/private_directory.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <memory>

namespace vorlith_persistence::profile {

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
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(raw);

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
    if (++seen > kPrivateDirectoryEntryLimit)
      return std::unexpected(ProfileStoreError::of(ProfileStoreError::Kind::TooManyEntries));
    visit(name);
  }
}

}  // namespace vorlith_persistence::profile
