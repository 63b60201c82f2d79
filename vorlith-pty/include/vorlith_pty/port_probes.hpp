#pragma once
// Which TCP ports the programs of a terminal listen on. Two fixed system
// utilities answer it, run the hardened way: executables checked at start
// and again before every run, an environment of LC_ALL=C alone, their own
// process group, bounded output, a deadline and cancellation. A listening
// socket is attributed to a terminal only through a frozen picture of the
// terminals' process sessions, taken three times, that must not change
// while the sockets are listed.
//
// A port root stands for one terminal (a tmux pane's process or a raw
// PTY's child); every process in its session belongs to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_pty/process_identity.hpp"

namespace vorlith_pty {

using ProbeClock = std::chrono::steady_clock;
// Set by the caller to stop the work at its next check; may be null.
using ProbeCancel = std::shared_ptr<std::atomic<bool>>;

// Debian's paths for the two utilities.
inline constexpr std::string_view kFixedPsPath = "/usr/bin/ps";
inline constexpr std::string_view kFixedLsofPath = "/usr/bin/lsof";

struct FixedProbeExecutable {
  std::string path;
  std::uint64_t device = 0;  // st_dev as is
  std::uint64_t inode = 0;
  // The regular-file type bit, set-id and sticky bits and permissions.
  std::uint32_t mode = 0;
  bool operator==(const FixedProbeExecutable&) const = default;
};

// Checked once when the router is built, shared read-only with workers.
struct FixedProbes {
  FixedProbeExecutable ps;
  FixedProbeExecutable lsof;
};

inline constexpr std::size_t kProbeStdoutLimit = 1'048'576;
inline constexpr std::size_t kProbeStderrLimit = 65'536;
inline constexpr std::size_t kMaxPortRoots = 256;
inline constexpr std::size_t kMaxPortsPerRoot = 256;

struct ProbeOutput {
  std::string stdout_bytes;
  int exit_status = 0;  // the raw wait status
};

struct ProcessDomainSnapshot {
  std::vector<ProcessStartIdentity> members;        // by pid ascending
  std::map<std::uint32_t, std::uint32_t> member_roots;  // member pid -> root pid
};

// Why a probe or a port detection failed. Work cut short by the deadline or
// the cancel flag is a kind of its own, so a caller decides on the kind and
// never on the text; any other text is a failure.
struct ProbeError {
  enum class Kind : std::uint8_t { Failed, CutShort };
  Kind kind = Kind::Failed;
  std::string text;

  // Implicit: a failure is its text, so the checks below the probes keep
  // their plain texts.
  ProbeError(std::string failure) : text(std::move(failure)) {}
  ProbeError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  bool cut_short() const noexcept { return kind == Kind::CutShort; }
  const std::string& display() const noexcept { return text; }
};

// Root pid -> its distinct listening ports, ascending; roots without a
// listening port have no entry.
using ListeningPorts = std::map<std::uint32_t, std::vector<std::uint16_t>>;

// A root-owned regular file (not a link) with an execute bit and neither
// group nor other write permission; its identity as found.
std::expected<FixedProbeExecutable, std::string> check_fixed_probe_executable(std::string_view path);

// Both utilities checked, ps first; the first failure otherwise.
std::expected<FixedProbes, std::string> pin_fixed_probes(std::string_view ps = kFixedPsPath,
                                                         std::string_view lsof = kFixedLsofPath);

// Runs the utility with exactly `args` after proving it is still the file
// that was checked. The probe's whole process group is killed and the
// probe reaped before this returns.
std::expected<ProbeOutput, ProbeError> run_fixed_terminal_probe(const FixedProbeExecutable& probe,
                                                                 std::span<const std::string_view> args,
                                                                 ProbeClock::time_point deadline,
                                                                 const ProbeCancel& cancel);

// The members of every root's session found in a "pid=" listing, each
// inspected twice.
std::expected<ProcessDomainSnapshot, ProbeError> freeze_process_domains(std::string_view ps_output,
                                                                         std::span<const ProcessStartIdentity> roots,
                                                                         ProbeClock::time_point deadline,
                                                                         const ProbeCancel& cancel);

std::expected<void, std::string> compare_process_domains(const ProcessDomainSnapshot& first,
                                                         const ProcessDomainSnapshot& second);

// Reads "-F pn" output: "p" lines name the process, "n" lines its
// listening address; only members of the snapshot count.
std::expected<ListeningPorts, std::string> parse_listening_ports(std::string_view lsof_output,
                                                                 const ProcessDomainSnapshot& snapshot);

// Whether the root's pid still names the same process in the same session.
std::expected<bool, std::string> root_identity_unchanged(const ProcessStartIdentity& root);

// The listening ports of every root's session. Work cut short by the
// deadline or the cancel flag fails with a CutShort error, whose text is
// "terminal process probe cancelled or expired", "terminal process probe
// cancelled", "terminal process probe deadline exceeded" or "terminal
// process-domain freeze cancelled or expired".
std::expected<ListeningPorts, ProbeError> detect_listening_ports(const FixedProbes& probes,
                                                                  std::span<const ProcessStartIdentity> roots,
                                                                  ProbeClock::time_point deadline,
                                                                  const ProbeCancel& cancel);

}  // namespace vorlith_pty
