#pragma once
// What identifies a file system object across two looks at it: the device
// and inode name the object; mode and owner say what it was when looked at.
// Linux `st_dev` is kept as the kernel reports it and compared as is.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <system_error>

namespace vorlith_platform {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;

  static FileIdentity of(const struct stat& st) noexcept { return {st.st_dev, st.st_ino, st.st_mode, st.st_uid}; }
  // The same object, whatever happened to its mode or owner meanwhile.
  bool same_object(const FileIdentity& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileIdentity&) const = default;
};

std::expected<FileIdentity, std::error_code> identity_of_fd(int fd) noexcept;

}  // namespace vorlith_platform
