#pragma once
#include <string>
#include <string_view>

namespace vorlith_platform {

// Names the calling thread. The kernel keeps at most 15 bytes of a thread
// name, so it gets a truncated copy; the full name stays readable through
// current_thread_name() for our own bookkeeping and logs.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// The kernel's copy of the name (what `ps -L` shows), read back from /proc.
std::string kernel_thread_name();

}  // namespace vorlith_platform
