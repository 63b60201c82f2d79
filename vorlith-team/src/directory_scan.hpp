#pragma once
// The one way the team code lists a directory it holds open: from its first
// entry, through a duplicate descriptor so the caller's keeps its position
// and stays open, "." and ".." left out, with the caller's supervision
// checked before every read.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "failure_text.hpp"

namespace vorlith_team::discovery {

enum class ScanStep { Next, Stop };

struct DirectoryScanTexts {
  // "{}: {system error}" when the descriptor cannot be duplicated.
  std::string_view duplicate_failure;
  // The same when the stream cannot be opened or an entry cannot be read.
  std::string_view read_failure;
  // A failed read ends the scan as the end of the stream does.
  bool read_failure_ends_scan = false;
};

// `before_read()` answers std::expected<void, std::string>; an error ends the
// scan with it. `visit(name)` answers std::expected<ScanStep, std::string>.
template <class BeforeRead, class Visit>
std::expected<void, std::string> for_each_directory_name(int directory_fd, const DirectoryScanTexts& texts,
                                                         BeforeRead&& before_read, Visit&& visit) {
  int duplicate = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return std::unexpected(with_os_error(texts.duplicate_failure, errno));
  DIR* stream = ::fdopendir(duplicate);
  if (!stream) {
    int error_number = errno;
    ::close(duplicate);
    return std::unexpected(with_os_error(texts.read_failure, error_number));
  }
  struct StreamCloser {
    DIR* stream;
    ~StreamCloser() { ::closedir(stream); }
  } closer{stream};
  // The duplicate shares the caller's offset: start from the first entry
  // whatever was read through it before.
  ::rewinddir(stream);

  for (;;) {
    if (auto go_on = before_read(); !go_on) return std::unexpected(std::move(go_on.error()));
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0 && !texts.read_failure_ends_scan)
        return std::unexpected(with_os_error(texts.read_failure, errno));
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    auto step = visit(name);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == ScanStep::Stop) return {};
  }
}

}  // namespace vorlith_team::discovery
