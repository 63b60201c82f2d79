#pragma once
#include <string_view>

namespace vorlith_core {

// Writes `message` and one newline to standard error as one whole line while
// holding the process's standard-error lock, so concurrent lines never
// interleave. A failed write is dropped: the line is lost, the caller goes on.
void write_stderr_line(std::string_view message);

// Takes and releases the standard-error lock without writing.
void sync_stderr();

}  // namespace vorlith_core
