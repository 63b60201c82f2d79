#pragma once
// Process identities: a pid is never trusted alone. Two observations with
// the same pid and the same process start text are the same incarnation of
// a process; a missing process is reported as absent, never guessed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlith_pty {

struct ProcessIdentity {
  // "{boot identity}:{start seconds}:{start microseconds}"
  std::string process_start;
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  std::int32_t session_id = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessStartIdentity {
  std::string process_start;
  std::uint32_t pid = 0;
  std::int32_t session_id = 0;
  bool operator==(const ProcessStartIdentity&) const = default;
};

struct PtyDescendant {
  std::string process_start;
  std::uint32_t pid = 0;
  bool operator==(const PtyDescendant&) const = default;
};

// The recorded identity of a raw PTY's process session. The child leads its
// process group and its session, so `pid` is also both of their ids.
struct PtyProcessIdentity {
  std::string process_start;
  std::uint32_t pid = 0;
  // Appended to only, never changed or shortened.
  std::vector<PtyDescendant> descendants;
  bool operator==(const PtyProcessIdentity&) const = default;
};

struct ProcessListingEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::int32_t session_id = 0;
  bool operator==(const ProcessListingEntry&) const = default;
};

// Present when the process exists (and is neither a zombie nor dead), absent
// when it does not, an error text when the answer cannot be known.
std::expected<std::optional<ProcessIdentity>, std::string> inspect_process_identity(std::uint32_t pid);

// This boot's identity, computed once per process; a failure is kept too.
std::expected<std::string, std::string> boot_identity();

std::expected<std::optional<ProcessStartIdentity>, std::string> process_start_identity(std::uint32_t pid);

// Whether `pid` is `ancestor` or, following each live process's parent, one
// of its descendants. A process gone on the way, or a chain ending at init,
// is not one; an error text when a parent cannot be read.
std::expected<bool, std::string> descends_from(std::uint32_t pid, std::uint32_t ancestor);

// The record with every current member of the session `record.pid` added to
// its descendants, once two listings and two inspections agree.
std::expected<PtyProcessIdentity, std::string> stabilize_session_identity(const PtyProcessIdentity& record);

// Every live process of the system that has a session id, in listing order.
std::expected<std::vector<ProcessListingEntry>, std::string> list_pty_descendants();

// The first two fields of one line of a "pid=,ppid=" style listing, when both
// parse as unsigned 32-bit decimals (an optional leading "+").
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_listing_line(std::string_view line);

// The file the boot identity is read from. Takes effect only before the
// boot identity's first use in this process.
void set_boot_identity_path_for_tests(std::string path);

}  // namespace vorlith_pty
