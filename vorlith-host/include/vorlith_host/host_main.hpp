#pragma once
// The program's entry: the PTY launch gate, the native execution service or
// the host, chosen once when the process starts.
#include <string>
#include <vector>

#include "vorlith_core/log.hpp"

namespace vorlith_host {

// The process logger: "[LEVEL] message" lines on standard error for Error,
// Warn and Info records, through the sanitising, queued line writer of
// vorlith_core/stderr_writer.hpp.
class HostLogger final : public vorlith_core::log::Backend {
 public:
  bool enabled(vorlith_core::log::Level level) const override;
  void log(const vorlith_core::log::Record& record) override;
  void flush() override;
};

// Runs the mode the arguments and environment select and returns the
// process's exit status (the gate does not return when it succeeds).
int host_main(int argc, char** argv);

// The native execution service's argument and data-root checks and set-up.
// Returns the exit status.
int run_native_execution_service(const std::vector<std::string>& args);

}  // namespace vorlith_host
