#pragma once
// Knowing that a process ended without asking the system about it again
// and again: a descriptor that the kernel makes readable at its exit.
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace vorlith_platform {

// A descriptor that turns readable once process `pid` has exited, a child
// of ours or not; empty when the process is gone or the system offers none.
// The caller confirms that `pid` still names the process it means.
UniqueFd process_exit_descriptor(pid_t pid);

}  // namespace vorlith_platform
