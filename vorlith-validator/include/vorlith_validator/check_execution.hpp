#pragma once
// Running one check: the sandboxed command is started in a session of its
// own, its two outputs are read without ever blocking into bounded tails,
// its exit is awaited in short slices under its deadline and the
// validation's cancellation flag, its whole group is cleaned up, what is
// left in the pipes is collected, and all of it becomes one check result.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_validator/sandbox.hpp"
#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

// The most bytes kept of each stream, and of both together read at all.
inline constexpr std::size_t kOutputTailBytes = 65536;
inline constexpr std::uint64_t kCombinedOutputLimit = 1048576;

// The last kOutputTailBytes bytes read from one stream.
class TailBuffer {
 public:
  TailBuffer();
  void append(std::string_view bytes);
  // The held bytes, oldest first.
  std::string bytes() const;

  // Older bytes were dropped, or reading the stream failed.
  bool dropped = false;
  // The stream ended (or reading it failed).
  bool ended = false;

 private:
  std::string ring_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Reads what the non-blocking pipe holds now into `tail`, counting every
// byte in `combined`. "failed draining validation output: {}", "combined
// output exceeded 1 MiB".
std::expected<void, std::string> drain_validation_output(int fd, TailBuffer& tail, std::uint64_t& combined);

struct CheckError {
  ValidationCheckStatus status = ValidationCheckStatus::InfrastructureError;
  std::string message;
};

// `text` cut to its last kOutputTailBytes bytes, moved forward to a
// character boundary, and whether it was cut.
std::pair<std::string, bool> output_tail(std::string text);

ValidationCheckResult finish_check_result(const ValidationCheck& check, std::uint64_t duration_ms,
                                          std::optional<int> wait_status, const std::optional<CheckError>& error,
                                          const TailBuffer& out, const TailBuffer& err);

// The result of a check that ended with `message` before anything ran.
ValidationCheckResult check_error_result(const ValidationCheck& check, std::uint64_t duration_ms,
                                         ValidationCheckStatus status, std::string message);

// A check whose sandbox could not be made: the launcher could not create
// its namespaces (where unprivileged user namespaces are switched off or
// used up), or failed later, before the program ran. The launcher's own
// words come before them in the check's standard error.
inline constexpr std::string_view kSandboxNamespacesRefused =
    "sandbox unavailable: bubblewrap could not create the check's namespaces (unprivileged user namespaces are "
    "disabled or exhausted on this system)";
inline constexpr std::string_view kSandboxSetupFailed = "sandbox setup failed before the check started";

// Process bounds a check runs under (also its pids control group's, when
// the host runs as an administrator).
inline constexpr std::uint64_t kCheckMaxProcesses = 1024;
inline constexpr std::uint64_t kCheckMaxOpenFiles = 8192;

// Spawns `command` and runs it to its result. `start` is when the check
// began (before its tool was chosen); `deadline` is `start` plus the
// smaller of the remaining budget and its timeout.
ValidationCheckResult run_check_command(const ValidationCheck& check, const CheckCommand& command,
                                        std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel);

// One check from its program to its result: the tool, the placeholder,
// the sandboxed command, the run. Every failure is the result.
ValidationCheckResult run_sandboxed_check(const PreparedValidation& prepared, const ValidationCheck& check,
                                          std::chrono::steady_clock::time_point start,
                                          std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel);

}  // namespace vorlith_validator
