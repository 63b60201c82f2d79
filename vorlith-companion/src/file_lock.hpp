#pragma once
// Taking a companion file kind's lock, shared by the token file and the
// trusted-device list: the process-wide lock first, then, in the opened
// directory, the kind's lock file secured and flocked.
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_companion/private_files.hpp"

namespace vorlith_companion::detail {

// The process-wide lock, or `poisoned_text` when an earlier holder unwound
// while holding it (the lock is let go again).
std::expected<private_files::FileKindLock::Guard, std::string> take_kind_lock(private_files::FileKindLock& lock,
                                                                               std::string_view poisoned_text);

struct LockFileTexts {
  // Prefixes of the system message: "{open_failed}: {}".
  std::string_view open_failed;
  std::string_view flock_failed;
};

// Opens `lock_name` (read-write, created with mode 0600) in `directory`,
// secures it, waits for an exclusive flock without a limit and revalidates
// the directory. A failure releases what was taken, the guard last.
std::expected<private_files::PrivateFileLock, std::string> finish_kind_lock(
    private_files::FileKindLock::Guard guard, private_files::PrivateDirectory directory, std::string_view lock_name,
    LockFileTexts texts);

}  // namespace vorlith_companion::detail
