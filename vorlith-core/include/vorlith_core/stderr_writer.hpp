#pragma once
// The process's lines on standard error. Every line is sanitised first
// (sanitize_log_text). Once start_stderr_writer() has run, lines go through
// a bounded queue to a writing thread, so a reader that stops reading
// standard error never blocks the thread that logs; before that, and where
// the thread could not start, they are written on the caller's thread.
#include <chrono>
#include <string_view>
#include <system_error>

namespace vorlith_core {

// How long a leaving process waits for queued lines to be written, and then
// again for room for its last line, before it goes without them.
inline constexpr std::chrono::milliseconds kStderrExitBound{1'000};

// Starts the writing thread "vorlith-log-writer". Once per process; a
// second call changes nothing and returns no error.
std::error_code start_stderr_writer();

// Writes `message` and one newline as one whole line; concurrent lines
// never interleave. A failed write is dropped: the line is lost, the caller
// goes on.
void write_stderr_line(std::string_view message);

// The process's last line (a fatal stop): the queue is given
// kStderrExitBound to drain, then the line is written on the caller's
// thread, waiting at most as long again for room.
void write_final_stderr_line(std::string_view message);

// Waits at most kStderrExitBound for the queued lines to be written; every
// normal exit calls it before the process ends.
void flush_stderr_lines();

}  // namespace vorlith_core
